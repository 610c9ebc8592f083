/*
 * Keeps metadata values as C allocator blocks and passes them around in maps of raw pointers.
 * putMetaData() hands an item to the map, which deletes it on replacement or in clearMetaData();
 * so an item belongs in one map only and must not be deleted elsewhere.
 */
#include "framemetadata.h"

#include <cstdlib>
#include <cstring>
#include <new>

FrameMetaData::FrameMetaData(const char* name, const char* desc, _DataType type, const void* data, size_t size,
                             bool adopt)
    : itemName(name ? name : ""), itemDesc(desc ? desc : ""), itemType(type), itemSize(size)
{
    if (adopt) {
        value = const_cast<void*>(data);
        return;
    }
    if (size == 0)
        return;
    value = std::calloc(1, size);
    if (!value)
        throw std::bad_alloc();
    if (data)
        std::memcpy(value, data, size);
}

FrameMetaData::~FrameMetaData()
{
    std::free(value);
}

void putMetaData(FrameMetaDataMap& map, FrameMetaData* item)
{
    auto [it, added] = map.emplace(item->name(), item);
    if (!added) {
        // Putting the same item again must not delete it, or the map would keep a dangling
        // pointer.
        if (it->second != item)
            delete it->second;
        it->second = item;
    }
}

void clearMetaData(FrameMetaDataMap& map)
{
    for (auto& entry : map)
        delete entry.second;
    map.clear();
}

bool metaDataDouble(const FrameMetaDataMap& map, const char* name, double* value)
{
    auto it = map.find(name);
    if (it == map.end() || !it->second || it->second->type() != DT_DOUBLE || it->second->size() < sizeof(double) ||
        !it->second->data())
        return false;
    std::memcpy(value, it->second->data(), sizeof(double));
    return true;
}
