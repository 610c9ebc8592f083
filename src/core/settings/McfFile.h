// MCF configuration files: a version line, sections in square brackets, plain "name:value"
// items and typed items (type, element count, description) whose values follow on the next
// line, or as a Base64 block for large arrays.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "typedvalues.h"

namespace zv {

struct McfItem {
    // With adopt, source itself becomes data (it must come from malloc); otherwise size bytes
    // are allocated and source, when given, copied into them.
    McfItem(const char* name, const char* section, const char* description, _DataType type, void* source,
            uint64_t size, bool typed, bool adopt);
    ~McfItem();
    McfItem(const McfItem&) = delete;
    McfItem& operator=(const McfItem&) = delete;

    std::string name;
    std::string section;
    std::string description;
    _DataType type;
    uint64_t size;  // value bytes
    bool typed;     // written with type, count and description
    void* data;     // from malloc; null only when that allocation failed
};

class McfFile {
public:
    // The first line of every file.
    static constexpr const char* VERSION_LINE = "MpxCfgFileVer=1";
    // Element counts from this on are written as a Base64 block instead of a value line.
    static constexpr uint64_t BASE64_MIN_COUNT = 4096;
    static constexpr uint64_t BASE64_LINE_LENGTH = 1024;
    // The longest names that read back whole: a section, a plain item's name and a typed
    // item's name (the reader keeps 31 characters of the header and drops the blank).
    static constexpr size_t MAX_SECTION_LENGTH = 256;
    static constexpr size_t MAX_PLAIN_NAME_LENGTH = 31;
    static constexpr size_t MAX_TYPED_NAME_LENGTH = 30;
    static constexpr size_t MAX_DESCRIPTION_LENGTH = 128;

    McfFile() = default;
    virtual ~McfFile();
    McfFile(const McfFile&) = delete;
    McfFile& operator=(const McfFile&) = delete;

    // Replaces the items by the file's. 0; -1010 (cannot open), -1013 (not in the format:
    // first line, unknown line or type, bad count, missing value line, Base64 block not
    // exactly the item's size, read error), -1015 (memory). Items read before an error stay.
    // The reason of a failure is kept as lastError().
    int32_t loadFromFile(const char* path);
    // 0; -1010 (cannot create), -1012 (writing failed); the reason as lastError().
    int32_t saveToFile(const char* path) const;
    // Why the last loadFromFile, loadFromText or saveToFile failed ("No such file or
    // directory", "line 7 is neither a section nor an item"); empty after a success.
    const std::string& lastError() const { return mLastError; }
    // The file's bytes, as saveToFile writes them.
    std::string toText() const;
    // Parses the file's bytes (what loadFromFile does after reading the file).
    int32_t loadFromText(const char* text, uint64_t length);
    void clearItems();

    McfItem* getItem(const char* section, const char* name) const;
    // Any of data, size and type may be null. *data points at the item's own bytes (valid
    // while the item lives). *size is in and out: the capacity on entry, the item's size on
    // return. 0; -1016 (missing); -1004 (capacity smaller).
    int32_t getItemRaw(const char* section, const char* name, void** data, uint64_t* size, _DataType* type) const;
    // As getItemRaw, copying the bytes to destination when given (size is then required:
    // -1004 without it).
    int32_t getItemData(const char* section, const char* name, void* destination, uint64_t* size, _DataType* type) const;
    std::string getString(const char* section, const char* name, const std::string& defaultValue) const;
    int32_t getInt(const char* section, const char* name, int32_t defaultValue) const;
    double getDouble(const char* section, const char* name, double defaultValue) const;
    // Replaces the item's bytes (resized to count). 0; -1016 (missing); -1015 (memory);
    // -1005 (null bytes, or a line feed in the text of a char or string item).
    int32_t setItemData(const char* section, const char* name, const void* bytes, uint64_t count);
    // Plain items. 0; -1005 for a name, section or value that the file cannot carry (see
    // checkName); the old item is then left as it was.
    int32_t setString(const char* section, const char* name, const char* text);
    int32_t setInt(const char* section, const char* name, int32_t value);
    int32_t setDouble(const char* section, const char* name, double value);
    // 0; -1016 (missing).
    int32_t removeItem(const char* section, const char* name);
    // A typed item of count elements, filled from values when given. 0; -1005 (a name,
    // section or description the file cannot carry), -1015 (memory), -1018 (exists).
    int32_t addItem(const char* section, const char* name, const char* description, _DataType type,
                    const void* values, uint64_t count);
    // Section names of all items, sorted, without repeats.
    std::vector<std::string> sections() const;
    // Names of the items of one section, sorted.
    std::vector<std::string> sectionItems(const char* section) const;

private:
    using ItemMap = std::map<std::string, std::unique_ptr<McfItem>>;
    static std::string mapKey(const std::string& section, const std::string& name);
    void fileItem(std::unique_ptr<McfItem> item);
    int32_t setPlain(const char* section, const char* name, _DataType type, const void* bytes, uint64_t size);

    // Keeps the formatted reason as lastError() and returns code.
    int32_t fail(int32_t code, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    ItemMap mItems;
    mutable std::string mLastError;
};

} // namespace zv
