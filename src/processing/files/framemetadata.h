// One metadata item that travels with a frame between a caller and a frame file: a name, a
// description, a _DataType and the value bytes (C allocator storage).
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "typedvalues.h"

class FrameMetaData {
public:
    // adopt false: the value is a copy of size bytes at data (zeros when data is null);
    // adopt true: the item takes over data, which must come from malloc.
    FrameMetaData(const char* name, const char* desc, _DataType type, const void* data, size_t size, bool adopt = false);
    FrameMetaData(const FrameMetaData&) = delete;
    FrameMetaData& operator=(const FrameMetaData&) = delete;
    virtual ~FrameMetaData();

    virtual const char* name() const { return itemName.c_str(); }
    virtual const char* desc() const { return itemDesc.c_str(); }
    virtual _DataType type() const { return itemType; }
    virtual size_t size() const { return itemSize; }
    virtual void* data() const { return value; }

private:
    std::string itemName;
    std::string itemDesc;
    _DataType itemType;
    size_t itemSize = 0;
    void* value = nullptr;
};

// Frames exchange metadata as a map from item name to item. The map's owner owns the items;
// readers that put an item under a name already present delete the one they replace.
using FrameMetaDataMap = std::map<std::string, FrameMetaData*>;

// Stores item under its name, deleting an item it replaces.
void putMetaData(FrameMetaDataMap& map, FrameMetaData* item);
// Deletes every item and empties the map.
void clearMetaData(FrameMetaDataMap& map);
// The first double of the item of that name: only a double item of at least 8 bytes has one.
bool metaDataDouble(const FrameMetaDataMap& map, const char* name, double* value);
