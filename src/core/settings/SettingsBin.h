// The binary settings store: typed items in memory, serialised into one compact buffer.
// That buffer is what a pixel device keeps in its own memory, so its bytes are a contract
// with the hardware: devices store them and hand them back unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "settings/SettingsCommon.h"
#include "zv/ISettings.h"

namespace zv {

// Item type codes of the binary buffer (not _DataType codes).
enum : uint8_t {
    CFG_ITEM_INT = 1,    // signed 32-bit, little-endian
    CFG_ITEM_DOUBLE = 2, // binary64, little-endian
    CFG_ITEM_BOOL = 3,   // one byte, 0 or 1
    CFG_ITEM_STRING = 4, // text and its terminating zero
    CFG_ITEM_BUFFER = 5, // the caller's bytes
};

struct CfgItem {
    uint8_t type = 0;
    uint8_t nameLength = 0; // byte length of the name, modulo 256 as the buffer keeps it
    std::string name;       // section + "/" + key
    std::vector<uint8_t> data;
    uint64_t size() const { return data.size(); }
};

class SettingsBin : public stg::PathStore<ISettingsBin> {
public:
    // The longest item name the buffer can carry: its length byte counts the name's zero.
    static constexpr size_t MAX_NAME_LENGTH = 254;

    explicit SettingsBin(const char* filePath);

    int32_t load() override;
    int32_t save() override;
    // Setters replace any item of the name, whatever its type. A name (section, "/", key)
    // longer than MAX_NAME_LENGTH cannot be serialised: it is logged and not stored, and
    // setBuffer returns -1005 for it.
    void setString(const char* section, const char* key, const char* value) override;
    void setInt(const char* section, const char* key, int32_t value) override;
    void setDouble(const char* section, const char* key, double value) override;
    void setBool(const char* section, const char* key, bool value) override;
    int32_t setBuffer(const char* section, const char* key, const void* data, uint64_t size) override;
    void getStringStr(const char* section, const char* key, const char* defaultValue, IString* value) const override;
    // Typed reads go by the item's size alone (4, 8 or 1 bytes), not by its type code.
    int32_t getInt(const char* section, const char* key, int32_t defaultValue) const override;
    double getDouble(const char* section, const char* key, double defaultValue) const override;
    bool getBool(const char* section, const char* key, bool defaultValue) const override;
    // -1005 for a null destination or size, -1016 when missing, -1004 when too small.
    int32_t getBuffer(const char* section, const char* key, void* data, uint64_t* size) const override;
    int32_t getPathItemsList(const char* path, IStrList* items) const override;
    bool itemExists(const char* section, const char* key) const override;
    const char* getLastError() const override;

    uint64_t byteSize(bool reduce) const override;
    // Checks the whole buffer before it changes anything: any header field, item type,
    // name or length that does not fit gives -1017 and leaves the store as it was.
    int32_t loadFromBinBuffer(const void* buffer, uint64_t length, bool reduce) override;
    int32_t saveToBinBuffer(void* buffer, uint64_t capacity, bool reduce) override;

    virtual ~SettingsBin();

    using ISettings::getString;
    std::string getString(const char* section, const char* key, const std::string& defaultValue) const;
    const CfgItem* getItem(const char* section, const char* key) const;
    void removeItemIfExists(const char* section, const char* key);
    void clearItems();
    uint64_t calculateTotalSize(bool reduce) const;
    static bool isCalibBuffer(const std::string& name);
    // The caller owns the new array; a partial element at the end of the source is not
    // converted and its place in the result is zero.
    static void convertFloatArrayToDouble(const uint8_t* source, uint64_t sourceSize, std::unique_ptr<uint8_t[]>& result, uint64_t& resultSize);
    static void convertDoubleArrayToFloat(const uint8_t* source, uint64_t sourceSize, std::unique_ptr<uint8_t[]>& result, uint64_t& resultSize);

private:
    using ItemMap = std::map<std::string, std::unique_ptr<CfgItem>>;

    int32_t putItem(const char* section, const char* key, uint8_t type, const void* data, uint64_t size);
    static int32_t parseBuffer(const uint8_t* buffer, uint64_t length, bool reduce, ItemMap& items);

    ItemMap mItems;
    // The reason of the last failed save; empty before one.
    std::string mLastError;
};

} // namespace zv
