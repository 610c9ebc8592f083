/*
 * Reads a sectioned text file of keys and values into mItems, answers typed queries from that map
 * and writes it back whole. load and save are the only steps that touch the file; the setters and
 * removers change memory alone, so their effect lasts only if save follows. Values are held as
 * text: the setters format into it, and the typed getters parse it on every call. Items are found
 * by the name that itemName builds from section and key. mSectionCount caches the number of
 * sections, with -1 meaning it must be counted again.
 */
#include "inifile.h"

#include "replacefile.h"
#include "strutils.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>

bool IniSortPredicate(const IniItem& a, const IniItem& b)
{
    return a.order < b.order;
}

// Only stores both arguments; nothing is read until load, and load and save fall back to this path
// when given null.
IniFile::IniFile(const std::string& path, const std::string& separator) : mPath(path), mSeparator(separator)
{
}

IniFile::~IniFile() = default;

// Reads one line, its newline included, and returns its length, or -1 at the end of the file or on
// failure. A buffer passed in may be moved by realloc, so the caller must go on with the updated
// pointer and size, and still frees it after -1. A buffer allocated here is freed on -1 and
// belongs to the caller otherwise.
int64_t IniFile::getline(FILE* file, char** buffer, size_t* size)
{
    if (!file || !buffer || !size) {
        errno = EINVAL;
        return -1;
    }
    const bool callerBuffer = *buffer && *size;
    if (!callerBuffer) {
        *buffer = nullptr;
        *size = 0;
    }
    auto dropOwnBuffer = [&] {
        if (!callerBuffer) {
            std::free(*buffer);
            *buffer = nullptr;
            *size = 0;
        }
    };

    size_t offset = 0;
    bool grow = *size < 61;
    for (;;) {
        if (grow) {
            size_t newSize = *size < 60 ? 120 : *size * 2;
            char* p = static_cast<char*>(std::realloc(*buffer, newSize));
            if (!p) {
                dropOwnBuffer();
                return -1;
            }
            *buffer = p;
            *size = newSize;
        }
        char* start = *buffer + offset;
        size_t room = *size - offset;
        // fgets takes an int count; a line longer than that is read in more rounds.
        int chunk = room > size_t(INT32_MAX) ? INT32_MAX : int(room);
        if (!std::fgets(start, chunk, file)) {
            // A last line without newline may end just where a round filled the buffer; this round
            // then finds nothing more, and the text gathered before is the line.
            if (std::feof(file) && offset > 0)
                return int64_t(offset);
            dropOwnBuffer();
            return -1;
        }
        size_t len = std::strlen(start);
        if (std::feof(file) || std::memchr(start, '\n', len))
            return int64_t(offset + len);
        // No newline yet: fgets filled the rest of the buffer, so continue behind it.
        offset += len;
        // fgets keeps one byte for the terminator: with 16384 bytes a round reads at most 16383,
        // and 16383 + 1 reaches the size, so the buffer doubles to 32768.
        grow = offset + 1 >= *size;
    }
}

int IniFile::load(const char* path)
{
    // The old items go before the file is opened, so a failed load leaves the object empty rather
    // than unchanged.
    mItems.clear();
    mSectionCount = 0;
    std::string filePath = path ? path : mPath;
    FILE* f = std::fopen(filePath.c_str(), "r");
    if (!f) {
        mLastError = str::format("Cannot open file %s", filePath.c_str());
        return -5;
    }

    // Keys ahead of the first header are filed under "!"; save starts from the same name and so
    // writes them without a header when they come first.
    std::string section = "!";
    int32_t order = 0;
    // On the heap and handed to getline, which grows it for longer lines: a line is always
    // read whole, whatever its length.
    size_t bufSize = 16384;
    char* buf = static_cast<char*>(std::malloc(bufSize));
    if (!buf) {
        std::fclose(f);
        mLastError = str::format("Cannot read file %s", filePath.c_str());
        return -5;
    }
    while (getline(f, &buf, &bufSize) >= 0) {
        std::string line = str::trim(buf, "\r \n");
        if (line.empty())
            continue;
        if (line.size() >= 2 && line[0] == '[') {
            section = line.substr(1, line.size() - 2);
            // Counts header lines, so a section without keys counts too, although it leaves no
            // item in mItems.
            ++mSectionCount;
            continue;
        }
        std::string key = line;
        std::string value;
        if (!mSeparator.empty()) {
            // Split at the first separator: with "=", the line "a=b=c" gives key "a" and value
            // "b=c". Blanks around the separator stay in key and value, and a line without one
            // becomes a key with an empty value.
            size_t sep = line.find(mSeparator);
            if (sep != std::string::npos) {
                key = line.substr(0, sep);
                value = line.substr(sep + mSeparator.size());
            }
        }
        // A repeated key replaces the earlier item and takes the later position.
        mItems[itemName(section, key)] = IniItem{section, key, value, order};
        ++order;
    }
    std::free(buf);
    // A read error (a directory, a failing device) must not pass for a short file.
    const bool readFailed = std::ferror(f) != 0;
    std::fclose(f);
    if (readFailed) {
        mItems.clear();
        mSectionCount = 0;
        mLastError = str::format("Cannot read file %s", filePath.c_str());
        return -5;
    }
    return 0;
}

int IniFile::save(const char* path)
{
    std::string filePath = path ? path : mPath;
    // Through a temporary beside the file: a failed write leaves the old one as it was.
    zv::ReplaceFile file(filePath, /*sync*/ true);
    if (!file.open()) {
        mLastError = str::format("Cannot open file %s (%s)", filePath.c_str(), file.error().c_str());
        return -5;
    }
    FILE* f = file.file();
    std::string section = "!";
    bool first = true;
    // Items are written in the iteration order of mItems, not by their order field, and a header
    // is written wherever the section differs from that of the item before.
    for (const auto& [name, item] : mItems) {
        if (item.section != section) {
            if (!first)
                std::fputs("\n", f);
            std::fprintf(f, "[%s]\r\n", item.section.c_str());
            section = item.section;
        }
        std::fprintf(f, "%s%s%s\r\n", item.key.c_str(), mSeparator.c_str(), item.value.c_str());
        first = false;
    }
    // A full disk shows up only here; it must not be reported as a saved file.
    if (!file.commit()) {
        mLastError = str::format("Cannot write file %s (%s)", filePath.c_str(), file.error().c_str());
        return -5;
    }
    return 0;
}

void IniFile::setText(const std::string& section, const std::string& key, const std::string& value)
{
    std::string name = itemName(section, key);
    auto it = mItems.find(name);
    // An overwritten item keeps its position; a new one gets the present number of items.
    int32_t order = it != mItems.end() ? it->second.order : int32_t(mItems.size());
    mItems[name] = IniItem{section, key, value, order};
    mSectionCount = -1;
}

void IniFile::set(const std::string& section, const std::string& key, const std::string& value)
{
    setText(section, key, value);
}

void IniFile::set(const std::string& section, const std::string& key, double value)
{
    // "%f" keeps six decimals: 0.1234567 is stored as "0.123457".
    setText(section, key, str::format("%f", value));
}

void IniFile::set(const std::string& section, const std::string& key, int32_t value)
{
    setText(section, key, str::format("%d", value));
}

std::string IniFile::get(const std::string& section, const std::string& key, const std::string& def) const
{
    auto it = mItems.find(itemName(section, key));
    return it != mItems.end() ? it->second.value : def;
}

int32_t IniFile::getInt(const std::string& section, const std::string& key, int32_t def) const
{
    std::string value = get(section, key, "");
    // Only a lower-case "0x" at the very start selects hexadecimal; other text goes to the decimal
    // parser.
    if (value.size() >= 2 && value.compare(0, 2, "0x") == 0)
        return str::fromHexDef<int32_t>(value.substr(2), def);
    return str::toNumDef<int32_t>(value, def, false);
}

double IniFile::getDouble(const std::string& section, const std::string& key, double def) const
{
    std::string value = get(section, key, "");
    if (value.size() >= 2 && value.compare(0, 2, "0x") == 0) {
        // The hexadecimal reader works on unsigned integers; a default outside their range
        // is clamped rather than converted, which would be undefined.
        uint64_t hexDef;
        // The upper bound is 2^64, the first double too large for uint64_t; UINT64_MAX itself has
        // no exact double. A default of -3.5 becomes 0, and 2.9 becomes 2.
        if (std::isnan(def) || def <= 0)
            hexDef = 0;
        else if (def >= 18446744073709551616.0)
            hexDef = UINT64_MAX;
        else
            hexDef = uint64_t(def);
        return double(str::fromHexDef<uint64_t>(value.substr(2), hexDef));
    }
    return str::toNumDef<double>(value, def, false);
}

bool IniFile::getBool(const std::string& section, const std::string& key, bool def) const
{
    std::string value = get(section, key, "");
    // The default serves only a missing or empty value; other text such as "TRUE" or "yes" gives
    // false, whatever the default.
    if (value.empty())
        return def;
    return value == "true" || value == "1";
}

std::vector<IniItem> IniFile::getSectionItems(const std::string& section) const
{
    std::vector<IniItem> items;
    for (const auto& [name, item] : mItems) {
        if (item.section == section)
            items.push_back(item);
    }
    // The map does not iterate by position, so the order field restores it; items with equal order
    // keep their iteration order.
    std::stable_sort(items.begin(), items.end(), IniSortPredicate);
    return items;
}

std::vector<std::string> IniFile::getSectionKeys(const std::string& section) const
{
    std::vector<std::string> keys;
    for (const IniItem& item : getSectionItems(section))
        keys.push_back(item.key);
    return keys;
}

void IniFile::remove(const std::string& section, const std::string& key)
{
    mItems.erase(itemName(section, key));
    mSectionCount = -1;
}

void IniFile::removeSection(const std::string& section)
{
    for (auto it = mItems.begin(); it != mItems.end();) {
        // erase returns the next iterator, since the erased one may no longer be advanced.
        if (it->second.section == section)
            it = mItems.erase(it);
        else
            ++it;
    }
    mSectionCount = -1;
}

int32_t IniFile::getSectionCount()
{
    if (mSectionCount != -1)
        return mSectionCount;
    // Counts the changes of section along the iteration, so only sections that hold items are seen
    // here.
    int32_t count = 0;
    std::string previous;
    for (const auto& [name, item] : mItems) {
        if (item.section != previous) {
            ++count;
            previous = item.section;
        }
    }
    mSectionCount = count;
    return count;
}

bool IniFile::itemExists(const std::string& section, const std::string& key) const
{
    return mItems.count(itemName(section, key)) != 0;
}

int IniFile::print()
{
    for (const auto& [name, item] : mItems)
        std::cout << item.section << ": " << item.key << "=" << item.value << "\n";
    return 0;
}
