// Base of the private interfaces that plug-ins, devices and data filters hand out through
// privateInterface(): the identifier tells a caller which concrete interface it holds.
#pragma once

#include <cstdint>

namespace zv {

class IObject {
public:
    // Identifier of the interface's kind; fixed per interface, chosen by its author.
    virtual uint32_t getObjectID() = 0;
    // Human-readable name of the interface's kind; owned by the object.
    virtual const char* getObjectName() = 0;

protected:
    ~IObject() = default;
};

} // namespace zv
