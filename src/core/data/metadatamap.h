// The named metadata items a multi-frame keeps for all its frames, with the operations of
// zv::IData over them and the ".info" side file ("[File Meta Data]", one "name:value" line
// per item) that multi-frame files carry. Shared by the core's binary multi-frame and the
// hardware libraries' multi-channel multi-frame, which compile it in themselves.
//
// Operations return 0 or a negative code and leave the text of a failure in lastError(); the
// owner logs it its own way. No lock: the owner serialises.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "data/metadata.h"
#include "zv/IData.h"
#include "zv/IDataMgr.h"
#include "zverrors.h"

class MetaDataMap {
public:
    using Items = std::map<std::string, MetaData*>;

    MetaDataMap() = default;
    MetaDataMap(const MetaDataMap& other);
    MetaDataMap& operator=(const MetaDataMap&) = delete;
    ~MetaDataMap();

    uint32_t count() const { return uint32_t(mItems.size()); }
    bool has(const char* name) const;
    const Items& items() const { return mItems; }

    // The zv::IData metadata operations, with its codes and texts.
    int namesList(zv::IStrList* names);
    // Null (-1016 in lastError) when missing.
    MetaData* get(const char* name);
    int add(const char* name, const char* desc, uint8_t type, const void* bytes, uint64_t count);
    int remove(const char* name);
    void clear();
    int raw(const char* name, void* destination, uint64_t size);
    int setRaw(const char* name, const void* bytes, uint64_t count);
    const std::string& lastError() const { return mError; }

    // The first double of the item, 0 when absent or shorter than 8 bytes.
    double firstDouble(const char* name) const;
    // Adds every item except the two time items to the data object.
    void copyTo(zv::IData* data) const;

    // The text of an item's value in ".info" files: decimal integers, floats with six
    // decimals, doubles with 15 significant digits, values separated by single blanks, texts
    // up to their terminator and at most their size; empty for other types.
    static std::string valueText(const zv::IMetaData* item);
    static std::string doubleToString(const double* values, uint64_t count);
    template <typename T>
    static std::string toString(const T* values, uint64_t count);

    // Writes the side file: "[File Meta Data]", "name:value" for every item of 999 bytes or
    // less, in name order, and an empty line. 0; -1010 when it cannot be created; -1012 when
    // a write or the close fails.
    static int writeInfoFile(const std::string& path, const Items& items);

private:
    int fail(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

    Items mItems;
    std::string mError;
};

// zv::IData's metadata operations over a MetaDataMap, for a data class Self that derives from
// Iface through this template: a failure's text goes to Self's own log through its
// logError(code, format, ...), which this template must be able to reach.
template <class Self, class Iface>
class MetaDataMapOps : public Iface {
public:
    uint32_t metaDataCount() override { return metaItems.count(); }
    int metaDataNamesList(zv::IStrList* names) override { return logged(metaItems.namesList(names)); }
    bool hasMetaData(const char* name) override { return metaItems.has(name); }
    zv::IMetaData* metaData(const char* name) override
    {
        MetaData* item = metaItems.get(name);
        if (!item)
            logged(ZV_ERR_METADATA_NOT_FOUND);
        return item;
    }
    int addMetaData(const char* name, const char* desc, uint8_t type, const void* bytes, uint64_t count) override
    {
        return logged(metaItems.add(name, desc, type, bytes, count));
    }
    int removeMetaData(const char* name) override { return logged(metaItems.remove(name)); }
    int removeAllMetaData() override
    {
        metaItems.clear();
        return 0;
    }
    int metaDataRaw(const char* name, void* destination, uint64_t size) override
    {
        return logged(metaItems.raw(name, destination, size));
    }
    int setMetaDataRaw(const char* name, const void* bytes, uint64_t count) override
    {
        return logged(metaItems.setRaw(name, bytes, count));
    }

protected:
    MetaDataMapOps() = default;
    ~MetaDataMapOps() = default;

    // 0, or code after logging the map's last error text.
    int logged(int code)
    {
        return code ? static_cast<Self*>(this)->logError(code, "%s", metaItems.lastError().c_str()) : 0;
    }

    MetaDataMap metaItems;
};
