// One metadata item of a data object: a named, described, typed value held as bytes.
#pragma once

#include <cstdint>

namespace zv {

// Items belong to the data object that holds them: a pointer handed out by a data object
// stays valid until that item is removed or replaced, or the object ends. Getters may be
// called from any thread that keeps the owner from changing the item meanwhile (the owner's
// user lock).
class IMetaData {
public:
    // The item's key; zero-terminated, valid while the item lives.
    virtual const char* name() const = 0;
    // Free text shown to users; zero-terminated.
    virtual const char* desc() const = 0;
    // The _DataType code of the value's elements.
    virtual uint8_t type() const = 0;
    // Number of value bytes.
    virtual uint64_t size() const = 0;
    // The value bytes, in the machine's byte order; null when size() is 0.
    virtual void* data() const = 0;
    // Replaces name, description, type and value by copies of other's. Out of memory raises
    // std::bad_alloc and leaves this item unchanged.
    virtual void copy(const IMetaData* other) = 0;

    virtual ~IMetaData() = default;
};

} // namespace zv
