// The metadata item class behind zv::IMetaData.
#pragma once

#include <cstdint>
#include <string>

#include "zv/IMetaData.h"

// An item always owns its value bytes, allocated with malloc and released with free, so an
// item may adopt bytes that a reader allocated the same way. Out of memory raises
// std::bad_alloc.
class MetaData : public zv::IMetaData {
public:
    // Copies size bytes from data; with data null the value is size zero bytes. With adopt
    // set the item takes over data (which must come from malloc) instead of copying it.
    MetaData(const char* name, const char* desc, uint32_t type, const void* data, uint64_t size,
             bool adopt = false);
    explicit MetaData(const zv::IMetaData* other);
    MetaData(const MetaData& other);
    MetaData& operator=(const MetaData& other);
    ~MetaData() override;

    const char* name() const override { return itemName.c_str(); }
    const char* desc() const override { return itemDesc.c_str(); }
    uint8_t type() const override { return static_cast<uint8_t>(itemType); }
    uint64_t size() const override { return itemSize; }
    void* data() const override { return value; }
    void copy(const zv::IMetaData* other) override;

    // Replaces the value by a copy of size bytes (none for 0); name, description and type
    // stay.
    void setValue(const void* data, uint64_t size);

private:
    std::string itemName;
    std::string itemDesc;
    uint32_t itemType = 0;
    uint64_t itemSize = 0;
    void* value = nullptr;
};
