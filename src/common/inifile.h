// The program's own small INI reader and writer (not a settings store): items kept sorted by
// section and key, each remembering the order in which it was read or added, a key/value
// separator chosen by the creator, files written with CR LF line ends.
// No locking: one object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct IniItem {
    std::string section;
    std::string key;
    std::string value;
    int32_t order = 0; // place in reading or insertion order
};

// Orders items by their reading or insertion order (used by getSectionItems).
bool IniSortPredicate(const IniItem& a, const IniItem& b);

class IniFile
{
public:
    // path is used by load and save when they get none; separator splits key from value when
    // reading and stands between them when writing.
    IniFile(const std::string& path, const std::string& separator);
    virtual ~IniFile();

    // Replaces all items with the file's. Lines before the first "[section]" header go to the
    // section "!". Returns 0, or -5 with lastError "Cannot open file <path>" (items then
    // empty). path null: the stored path.
    int load(const char* path = nullptr);

    // Writes all items in section/key byte order. Returns 0, or -5 with lastError
    // "Cannot open file <path>" (items unchanged). path null: the stored path.
    int save(const char* path = nullptr);

    // Adds or replaces an item; an existing item keeps its order. Doubles are written as "%f".
    void set(const std::string& section, const std::string& key, const std::string& value);
    void set(const std::string& section, const std::string& key, double value);
    void set(const std::string& section, const std::string& key, int32_t value);

    // The value, or def when the item is missing.
    std::string get(const std::string& section, const std::string& key, const std::string& def = "") const;
    // "0x" values are hexadecimal, others decimal (leading number); def when unreadable.
    int32_t getInt(const std::string& section, const std::string& key, int32_t def = 0) const;
    double getDouble(const std::string& section, const std::string& key, double def = 0.0) const;
    // True exactly for "true" or "1"; def for a missing or empty value.
    bool getBool(const std::string& section, const std::string& key, bool def = false) const;

    // Copies of the section's items, in reading or insertion order.
    std::vector<IniItem> getSectionItems(const std::string& section) const;
    // Keys of getSectionItems, in that order.
    std::vector<std::string> getSectionKeys(const std::string& section) const;

    void remove(const std::string& section, const std::string& key);
    void removeSection(const std::string& section);
    // After load and before any change: the number of header lines read; otherwise the number
    // of distinct sections held.
    int32_t getSectionCount();
    bool itemExists(const std::string& section, const std::string& key) const;

    // Writes every item as "section: key=value" to standard output. Returns 0.
    int print();
    // Kept for callers: the items are always sorted.
    void sort() {}

    const std::string& lastError() const { return mLastError; }

    // Reads one line (newline kept) into *buffer, growing it with realloc as needed; *buffer
    // and *size are updated. A buffer the caller passes (non-null, size not 0) stays the
    // caller's to free, also after it grew; otherwise this allocates it and frees it again on
    // failure. Returns the character count, or -1 at end of file, on a read error, on a
    // failed allocation, or with a null argument (errno EINVAL).
    static int64_t getline(FILE* file, char** buffer, size_t* size);

private:
    static std::string itemName(const std::string& section, const std::string& key)
    {
        return section + "|" + key;
    }
    void setText(const std::string& section, const std::string& key, const std::string& value);

    std::string mPath;
    std::string mSeparator;
    std::map<std::string, IniItem> mItems;
    std::string mLastError;
    int32_t mSectionCount = -1; // -1: not counted since the last change
};
