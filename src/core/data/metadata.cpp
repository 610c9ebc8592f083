/*
 * Builds, copies and frees metadata items, in which a null value goes with size 0. copy and
 * setValue have duplicate make the new bytes before the old ones are freed, so a failed allocation
 * leaves the item as it was.
 */
#include "data/metadata.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A copy of size bytes (zeros when data is null); null for size 0.
void* duplicate(const void* data, uint64_t size)
{
    if (size == 0)
        return nullptr;
    void* bytes = data ? std::malloc(size) : std::calloc(1, size);
    if (!bytes)
        throw std::bad_alloc();
    if (data)
        std::memcpy(bytes, data, size);
    return bytes;
}

const char* nz(const char* text)
{
    return text ? text : "";
}

} // namespace

MetaData::MetaData(const char* name, const char* desc, uint32_t type, const void* data, uint64_t size, bool adopt)
    : itemName(nz(name)), itemDesc(nz(desc)), itemType(type), itemSize(size)
{
    // With adopt set but data null there is nothing to take over, so the item gets size zero bytes
    // of its own.
    if (adopt && data)
        value = const_cast<void*>(data);
    else
        value = duplicate(data, size);
    if (!value)
        itemSize = 0;
}

MetaData::MetaData(const zv::IMetaData* other)
{
    copy(other);
}

MetaData::MetaData(const MetaData& other) : zv::IMetaData()
{
    copy(&other);
}

MetaData& MetaData::operator=(const MetaData& other)
{
    copy(&other);
    return *this;
}

MetaData::~MetaData()
{
    std::free(value);
}

void MetaData::copy(const zv::IMetaData* other)
{
    if (!other || other == this)
        return;
    // A source without data counts as empty; its size would otherwise yield zero bytes.
    void* bytes = duplicate(other->data(), other->data() ? other->size() : 0);
    std::string newName = nz(other->name());
    std::string newDesc = nz(other->desc());
    std::free(value);
    value = bytes;
    itemSize = bytes ? other->size() : 0;
    itemType = other->type();
    itemName.swap(newName);
    itemDesc.swap(newDesc);
}

void MetaData::setValue(const void* data, uint64_t size)
{
    // Copying before the free also lets data point into the current value.
    void* bytes = duplicate(data, size);
    std::free(value);
    value = bytes;
    itemSize = bytes ? size : 0;
}
