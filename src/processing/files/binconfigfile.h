// A typed key/value store kept whole in one binary file ("STGB" format). Items are addressed
// by section and key (full key section/key, shorter than 255 bytes); values are 32-bit
// integers, doubles, booleans, texts or raw buffers.
//
// Layout (lengths big-endian, values of types 1-3 in host order): "STGB", version 1 (2
// bytes), payload length = total - 14 (4 bytes), the items in key order, "BGTS". An item is
// its type (1 byte), the key length with its zero (1 byte), the key and a zero byte, for types
// 4 and 5 the data length (4 bytes), then the data.
//
// One thread uses an object at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class BinConfigFile {
public:
    enum ItemType : uint8_t {
        ITEM_INT = 1,
        ITEM_DOUBLE = 2,
        ITEM_BOOL = 3,
        ITEM_STRING = 4,
        ITEM_BUFFER = 5,
    };

    struct Item {
        uint8_t type = 0;
        uint8_t keyLength = 0;      // the full key's length with its zero byte
        std::string key;
        std::unique_ptr<uint8_t[]> data;
        uint64_t size = 0;
    };

    explicit BinConfigFile(const char* filePath);
    BinConfigFile(const BinConfigFile&) = delete;
    BinConfigFile& operator=(const BinConfigFile&) = delete;
    virtual ~BinConfigFile();

    // Adds the items of the file (items already held stay unless replaced). 0; -1 when the
    // file does not exist; -2 when the path is empty or the file cannot be opened or
    // measured; -6 for a malformed file, which changes nothing.
    int load();
    // Replaces the file with all items: written to a temporary file beside it, which is then
    // renamed over it. 0; -2 when the path is empty or writing fails (the old file stays).
    int save();
    // Adds the items held in a buffer. 0; -6 (nothing changed) for a malformed buffer.
    int loadFromBinBuffer(const uint8_t* bytes, size_t length);
    // Writes the store into bytes. 0; -3 when capacity is below byteSize().
    int saveToBinBuffer(uint8_t* bytes, size_t capacity) const;
    uint64_t byteSize() const;
    uint64_t calculateTotalSize() const { return byteSize(); }

    // The value, or def when there is no item of the value's size (1, 4 or 8 bytes).
    bool getBool(const char* section, const char* key, bool def) const;
    int getInt(const char* section, const char* key, int def) const;
    double getDouble(const char* section, const char* key, double def) const;
    // The data up to its first zero byte, for an item of any type; def without an item.
    std::string getString(const char* section, const char* key, const std::string& def) const;
    // -5 for a null buffer or size; -1 without an item; else *size receives the data size
    // and -3 is returned when the room it gave was smaller, 0 after copying.
    int getBuffer(const char* section, const char* key, void* buffer, size_t* size) const;

    // Each replaces the item of that section and key; a full key of 255 bytes or more is
    // refused (the item is not stored).
    void setBool(const char* section, const char* key, bool value);
    void setInt(const char* section, const char* key, int value);
    void setDouble(const char* section, const char* key, double value);
    void setString(const char* section, const char* key, const char* value);
    void setBuffer(const char* section, const char* key, const void* data, size_t size);

    bool itemExists(const char* section, const char* key) const;
    void removeItemIfExists(const char* section, const char* key);
    // The empty path: the section names, sorted, without repeats. Another path: for every key
    // below it, in key order, the next component after it (repeats kept).
    std::vector<std::string> getPathItems(const char* path) const;

    const std::string& getFilePath() const { return filePath; }
    void setFilePath(const char* path) { filePath = path ? path : ""; }
    // The reason of the last failed save ("Cannot write file <path> (<reason>)"); empty before.
    const char* getLastError() const { return lastError.c_str(); }
    void clearItems() { items.clear(); }

private:
    using ItemMap = std::map<std::string, std::unique_ptr<Item>>;
    static std::string fullKey(const char* section, const char* key);
    const Item* find(const char* section, const char* key) const;
    void set(const char* section, const char* key, uint8_t type, const void* data, size_t size);
    static uint64_t itemSize(const Item& item);
    // Parses the items of a payload (the bytes between header and trailer) into out.
    static bool parseItems(const uint8_t* p, size_t length, ItemMap& out);

    std::string filePath;
    ItemMap items;
    std::string lastError;
};
