#include "settings/McfFile.h"
#include "cnumbers.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "replacefile.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Blanks, carriage returns and line feeds at the end of a value line are not part of it.
void trimValueEnd(std::string& text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
}

// The four fields of a typed item header: name (up to 31 characters other than "("), blanks,
// "(", type name (up to 16 characters other than "["), "[", a decimal count, "]", blanks and
// the description (up to 128 characters other than ")"). What follows is not checked. The
// description may be empty so that an item written with one reads back as typed.
struct TypedHeader {
    std::string name;
    std::string typeName;
    int64_t count = 0;
    bool countValid = false;
    std::string description;
};

size_t takeUntil(const std::string& line, size_t pos, char stop, size_t maxLength, std::string& field)
{
    size_t start = pos;
    while (pos < line.size() && line[pos] != stop && pos - start < maxLength)
        ++pos;
    field.assign(line, start, pos - start);
    return pos;
}

size_t skipBlanks(const std::string& line, size_t pos)
{
    while (pos < line.size() && isBlank(line[pos]))
        ++pos;
    return pos;
}

bool scanTypedHeader(const std::string& line, TypedHeader& header)
{
    size_t pos = takeUntil(line, 0, '(', 31, header.name);
    if (header.name.empty())
        return false;
    pos = skipBlanks(line, pos);
    if (pos >= line.size() || line[pos] != '(')
        return false;
    pos = takeUntil(line, pos + 1, '[', 16, header.typeName);
    if (header.typeName.empty() || pos >= line.size() || line[pos] != '[')
        return false;
    pos = skipBlanks(line, pos + 1);
    bool negative = false;
    if (pos < line.size() && (line[pos] == '+' || line[pos] == '-')) {
        negative = line[pos] == '-';
        ++pos;
    }
    if (pos >= line.size() || line[pos] < '0' || line[pos] > '9')
        return false;
    // Counts beyond 32 bits are remembered as invalid rather than wrapped into a size.
    int64_t count = 0;
    header.countValid = true;
    for (; pos < line.size() && line[pos] >= '0' && line[pos] <= '9'; ++pos) {
        if (count > INT32_MAX)
            header.countValid = false;
        else
            count = count * 10 + (line[pos] - '0');
    }
    if (count > INT32_MAX || negative)
        header.countValid = false;
    header.count = negative ? -count : count;
    if (pos >= line.size() || line[pos] != ']')
        return false;
    pos = skipBlanks(line, pos + 1);
    takeUntil(line, pos, ')', 128, header.description);
    return true;
}

// A plain item: 1 to 31 characters other than ":", then ":".
bool scanPlainName(const std::string& line, size_t& colon)
{
    size_t limit = std::min<size_t>(line.size(), 32);
    for (size_t i = 0; i < limit; ++i) {
        if (line[i] == ':') {
            colon = i;
            return i > 0;
        }
    }
    return false;
}

bool isSectionHeader(const std::string& line) { return line.size() >= 2 && line[0] == '[' && line[1] != ']'; }

// 64-bit integers have no common text form; this file writes them with "%lld".
bool readInt64Values(const std::string& text, int64_t* values, uint64_t count)
{
    const char* p = text.c_str();
    for (uint64_t i = 0; i < count; ++i) {
        char* end = nullptr;
        errno = 0;
        long long value = strtoll(p, &end, 10);
        if (end == p || errno == ERANGE)
            return false;
        values[i] = value;
        p = end;
    }
    return true;
}

// The value text of a typed item (precise form) or a plain item, whole.
std::string valueText(const McfItem& item)
{
    if (item.type >= DT_UNKNOWN || !item.data)
        return std::string();
    const uint64_t count = item.size / sizeofType[item.type];
    if (item.type == DT_I64) {
        std::string text;
        const int64_t* values = static_cast<const int64_t*>(item.data);
        char number[32];
        for (uint64_t i = 0; i < count; ++i) {
            snprintf(number, sizeof(number), "%lld ", static_cast<long long>(values[i]));
            text += number;
        }
        return text;
    }
    uint64_t room;
    if (item.type == DT_CHAR || item.type == DT_STRING)
        room = item.size + 1;
    else if (item.type == DT_FLOAT || item.type == DT_DOUBLE)
        room = count * 330 + 1; // "%f " of the largest double is 318 characters
    else
        room = count * 32 + 1;
    std::string buffer(room, '\0');
    getStringFromData(item.type, item.data, item.type == DT_CHAR ? item.size : count, buffer.data(), room, true);
    buffer.resize(strlen(buffer.c_str()));
    return buffer;
}

// The bytes of a char or string item as a value line writes them: up to the first zero.
bool textHasLineFeed(_DataType type, const void* bytes, uint64_t size)
{
    if ((type != DT_CHAR && type != DT_STRING) || !bytes)
        return false;
    const char* text = static_cast<const char*>(bytes);
    uint64_t length = strnlen(text, size);
    return memchr(text, '\n', length) != nullptr;
}

} // namespace

McfItem::McfItem(const char* itemName, const char* itemSection, const char* itemDescription, _DataType itemType,
                 void* source, uint64_t itemSize, bool isTyped, bool adopt)
    : name(itemName ? itemName : ""),
      section(itemSection ? itemSection : ""),
      description(itemDescription ? itemDescription : ""),
      type(itemType),
      size(itemSize),
      typed(isTyped),
      data(nullptr)
{
    if (adopt) {
        data = source;
        return;
    }
    // One byte at least, so that an empty item is not mistaken for a failed allocation.
    data = malloc(size ? size : 1);
    if (data && source && size)
        memcpy(data, source, size);
    else if (data && size)
        memset(data, 0, size);
}

McfItem::~McfItem() { free(data); }

McfFile::~McfFile() = default;

std::string McfFile::mapKey(const std::string& section, const std::string& name) { return section + "|" + name; }

void McfFile::fileItem(std::unique_ptr<McfItem> item)
{
    std::string key = mapKey(item->section, item->name);
    mItems[key] = std::move(item);
}

void McfFile::clearItems() { mItems.clear(); }

int32_t McfFile::fail(int32_t code, const char* format, ...) const
{
    const cnum::Scope numbers;
    va_list args;
    va_start(args, format);
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    mLastError = text;
    return code;
}

int32_t McfFile::loadFromFile(const char* path)
{
    clearItems();
    mLastError.clear();
    if (!path)
        return fail(ZV_ERR_OPEN_FILE, "no file name");
    FILE* file = fopen(path, "rb");
    if (!file)
        return fail(ZV_ERR_OPEN_FILE, "%s", strerror(errno));
    std::string text;
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0)
        text.append(chunk, got);
    const int readError = ferror(file) ? errno : 0;
    fclose(file);
    if (readError)
        return fail(ZV_ERR_FILE_FORMAT, "reading failed: %s", strerror(readError));
    return loadFromText(text.data(), text.size());
}

int32_t McfFile::loadFromText(const char* text, uint64_t length)
{
    clearItems();
    mLastError.clear();
    if (!text)
        return fail(ZV_ERR_FILE_FORMAT, "no text");
    uint64_t pos = 0;
    // The number of the line read last, for the reasons of a refusal.
    unsigned long long lineNo = 0;
    // Lines end at a line feed; the last one may end at the end of the text.
    auto readLine = [&](std::string& line) {
        if (pos >= length)
            return false;
        ++lineNo;
        const void* lf = memchr(text + pos, '\n', length - pos);
        uint64_t end = lf ? static_cast<uint64_t>(static_cast<const char*>(lf) - text) : length;
        line.assign(text + pos, end - pos);
        pos = lf ? end + 1 : length;
        return true;
    };

    std::string line;
    if (!readLine(line) || line != VERSION_LINE)
        return fail(ZV_ERR_FILE_FORMAT, "the first line is not \"%s\"", VERSION_LINE);

    std::string section;
    while (readLine(line)) {
        if (line.empty())
            continue;
        // Names and values are zero-terminated texts everywhere else: a zero byte in a line
        // would silently cut them.
        if (line.find('\0') != std::string::npos)
            return fail(ZV_ERR_FILE_FORMAT, "line %llu holds a zero byte", lineNo);

        if (isSectionHeader(line)) {
            size_t close = line.find(']', 1);
            section = line.substr(1, std::min(close == std::string::npos ? line.size() - 1 : close - 1, MAX_SECTION_LENGTH));
            continue;
        }

        TypedHeader header;
        if (scanTypedHeader(line, header)) {
            _DataType type = getTypeFromStr(header.typeName.c_str());
            if (type >= DT_UNKNOWN || !header.countValid)
                return fail(ZV_ERR_FILE_FORMAT, "line %llu: unknown type or bad element count", lineNo);
            if (header.name.size() >= 2)
                header.name.pop_back();
            const uint64_t count = static_cast<uint64_t>(header.count);
            const uint64_t size = count * sizeofType[type];
            const uint64_t base64Length = (size + 2) / 3 * 4;
            // The file's claim is checked against the bytes the file really has before
            // anything is allocated by it.
            if (count >= BASE64_MIN_COUNT && base64Length > length - pos)
                return fail(ZV_ERR_FILE_FORMAT, "line %llu: the file ends before the item's %llu bytes", lineNo,
                            static_cast<unsigned long long>(size));
            auto item = std::make_unique<McfItem>(header.name.c_str(), section.c_str(), header.description.c_str(), type,
                                                  nullptr, size, true, false);
            if (!item->data)
                return fail(ZV_ERR_NO_MEMORY, "line %llu: no memory for %llu bytes", lineNo,
                            static_cast<unsigned long long>(size));

            if (count >= BASE64_MIN_COUNT) {
                const unsigned long long headerLine = lineNo;
                std::string block;
                block.reserve(base64Length);
                while (block.size() < base64Length && pos < length) {
                    char c = text[pos++];
                    if (c == '\n')
                        ++lineNo;
                    else if (c != '\r')
                        block.push_back(c);
                }
                // The line end after the block belongs to it.
                if (pos < length && text[pos] == '\n') {
                    ++pos;
                    ++lineNo;
                }
                std::string bytes;
                if (block.size() < base64Length || base64::decode(block, bytes) != 0 || bytes.size() != size)
                    return fail(ZV_ERR_FILE_FORMAT, "line %llu: the Base64 block is not the item's %llu bytes",
                                headerLine, static_cast<unsigned long long>(size));
                memcpy(item->data, bytes.data(), size);
            } else if (count > 0) {
                // A text item takes as many characters as it has bytes (a string element
                // counts 8), so what the writer printed reads back whole.
                const bool textType = type == DT_CHAR || type == DT_STRING;
                std::string values;
                if (!readLine(values))
                    return fail(ZV_ERR_FILE_FORMAT, "line %llu: the item's value line is missing", lineNo);
                trimValueEnd(values);
                bool ok = type == DT_I64
                              ? readInt64Values(values, static_cast<int64_t*>(item->data), count)
                              : getDataFromString(type, item->data, textType ? size : count, values.c_str()) == 0;
                if (!ok)
                    return fail(ZV_ERR_FILE_FORMAT, "line %llu: the values do not read as %llu of type %s", lineNo,
                                static_cast<unsigned long long>(count), header.typeName.c_str());
            }
            fileItem(std::move(item));
            continue;
        }

        size_t colon = 0;
        if (scanPlainName(line, colon)) {
            std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            auto item = std::make_unique<McfItem>(name.c_str(), section.c_str(), name.c_str(), DT_CHAR,
                                                  const_cast<char*>(value.c_str()), value.size() + 1, false, false);
            if (!item->data)
                return fail(ZV_ERR_NO_MEMORY, "line %llu: no memory for the value", lineNo);
            fileItem(std::move(item));
            continue;
        }

        return fail(ZV_ERR_FILE_FORMAT, "line %llu is neither a section nor an item", lineNo);
    }
    return 0;
}

std::string McfFile::toText() const
{
    std::string out = VERSION_LINE;
    std::string current;
    auto writeItem = [&](const McfItem& item) {
        if (item.section != current) {
            out += "\n\n[";
            out += item.section;
            out += "]";
            current = item.section;
        }
        if (!item.typed) {
            out += "\n";
            out += item.name;
            out += ":";
            out += valueText(item);
            return;
        }
        const uint64_t typeSize = item.type < DT_UNKNOWN ? sizeofType[item.type] : 1;
        const uint64_t count = item.size / typeSize;
        out += "\n";
        out += item.name;
        out += " (";
        out += typeNames[item.type <= DT_UNKNOWN ? item.type : DT_UNKNOWN];
        out += "[";
        out += std::to_string(count);
        out += "] ";
        out += item.description;
        out += "):\n";
        if (count >= BASE64_MIN_COUNT) {
            std::string encoded;
            base64::encode(std::string(static_cast<const char*>(item.data), item.size), encoded);
            for (size_t i = 0; i < encoded.size(); i += BASE64_LINE_LENGTH) {
                out.append(encoded, i, BASE64_LINE_LENGTH);
                if (i + BASE64_LINE_LENGTH <= encoded.size())
                    out += "\n";
            }
            out += "\n";
        } else {
            std::string values = valueText(item);
            trimValueEnd(values);
            out += values;
            out += "\n";
        }
    };
    // Items of the empty section go first: after a section header they would fall into it.
    for (const auto& [key, item] : mItems)
        if (item->section.empty())
            writeItem(*item);
    for (const auto& [key, item] : mItems)
        if (!item->section.empty())
            writeItem(*item);
    return out;
}

int32_t McfFile::saveToFile(const char* path) const
{
    mLastError.clear();
    if (!path)
        return fail(ZV_ERR_OPEN_FILE, "no file name");
    const std::string text = toText();
    if (sameFileContents(path, text.data(), text.size()))
        return 0; // nothing to write again
    ReplaceFile file(path, /*sync*/ true);
    if (!file.open()) {
        zvLogMsg(0, "Cannot open file %s (%s)", path, file.error().c_str());
        return fail(ZV_ERR_OPEN_FILE, "%s", file.error().c_str());
    }
    if (!file.write(text) || !file.commit()) {
        zvLogMsg(0, "Cannot write file %s (%s)", path, file.error().c_str());
        return fail(ZV_ERR_WRITE_FILE, "writing failed: %s", file.error().c_str());
    }
    return 0;
}

McfItem* McfFile::getItem(const char* section, const char* name) const
{
    auto it = mItems.find(mapKey(section ? section : "", name ? name : ""));
    return it == mItems.end() ? nullptr : it->second.get();
}

int32_t McfFile::getItemRaw(const char* section, const char* name, void** data, uint64_t* size, _DataType* type) const
{
    McfItem* item = getItem(section, name);
    if (!item)
        return ZV_ERR_METADATA_NOT_FOUND;
    if (type)
        *type = item->type;
    if (size) {
        uint64_t capacity = *size;
        *size = item->size;
        if (capacity < item->size)
            return ZV_ERR_BUFFER_SMALL;
    }
    if (data)
        *data = item->data;
    return 0;
}

int32_t McfFile::getItemData(const char* section, const char* name, void* destination, uint64_t* size, _DataType* type) const
{
    if (destination && !size)
        return ZV_ERR_BUFFER_SMALL;
    void* bytes = nullptr;
    int32_t rc = getItemRaw(section, name, &bytes, size, type);
    if (rc != 0)
        return rc;
    if (destination && *size > 0 && bytes)
        memcpy(destination, bytes, *size);
    return 0;
}

std::string McfFile::getString(const char* section, const char* name, const std::string& defaultValue) const
{
    void* bytes = nullptr;
    uint64_t size = 4095;
    if (getItemRaw(section, name, &bytes, &size, nullptr) != 0 || !bytes)
        return defaultValue;
    const char* text = static_cast<const char*>(bytes);
    return std::string(text, strnlen(text, size));
}

int32_t McfFile::getInt(const char* section, const char* name, int32_t defaultValue) const
{
    McfItem* item = getItem(section, name);
    if (!item || !item->data)
        return defaultValue;
    if (item->typed || item->type != DT_CHAR) {
        // Raw bytes over the default's, from the lowest address up.
        if (item->size > sizeof(int32_t))
            return defaultValue;
        int32_t value = defaultValue;
        memcpy(&value, item->data, item->size);
        return value;
    }
    std::string text(static_cast<const char*>(item->data), strnlen(static_cast<const char*>(item->data), item->size));
    int32_t value = 0;
    return getDataFromString(DT_I32, &value, 1, text.c_str()) == 0 ? value : defaultValue;
}

double McfFile::getDouble(const char* section, const char* name, double defaultValue) const
{
    McfItem* item = getItem(section, name);
    if (!item || !item->data)
        return defaultValue;
    if (item->typed || item->type != DT_CHAR) {
        if (item->size > sizeof(double))
            return defaultValue;
        double value = defaultValue;
        memcpy(&value, item->data, item->size);
        return value;
    }
    std::string text(static_cast<const char*>(item->data), strnlen(static_cast<const char*>(item->data), item->size));
    double value = 0;
    return getDataFromString(DT_DOUBLE, &value, 1, text.c_str()) == 0 ? value : defaultValue;
}

int32_t McfFile::setItemData(const char* section, const char* name, const void* bytes, uint64_t count)
{
    McfItem* item = getItem(section, name);
    if (!item)
        return ZV_ERR_METADATA_NOT_FOUND;
    if (!bytes && count > 0)
        return ZV_ERR_INVALID_ARG;
    const uint64_t typeSize = item->type < DT_UNKNOWN ? sizeofType[item->type] : 1;
    if (item->typed && count / typeSize < BASE64_MIN_COUNT && textHasLineFeed(item->type, bytes, count))
        return ZV_ERR_INVALID_ARG;
    if (count != item->size) {
        void* resized = realloc(item->data, count ? count : 1);
        if (!resized)
            return ZV_ERR_NO_MEMORY;
        item->data = resized;
        item->size = count;
    }
    if (count > 0)
        memcpy(item->data, bytes, count);
    return 0;
}

namespace {

// What the reader would take for something else when it stands in a plain item's line:
// a section header, a typed header, a line with no colon in reach, a line break.
bool plainLineIsSafe(const std::string& section, const std::string& name, const std::string& value)
{
    if (section.size() > McfFile::MAX_SECTION_LENGTH || section.find_first_of("]\n") != std::string::npos)
        return false;
    if (name.empty() || name.size() > McfFile::MAX_PLAIN_NAME_LENGTH || name[0] == '[' ||
        name.find_first_of(":(\n") != std::string::npos)
        return false;
    if (value.find('\n') != std::string::npos)
        return false;
    TypedHeader header;
    return !scanTypedHeader(name + ":" + value, header);
}

} // namespace

int32_t McfFile::setPlain(const char* section, const char* name, _DataType type, const void* bytes, uint64_t size)
{
    std::string sectionText = section ? section : "";
    std::string nameText = name ? name : "";
    auto item = std::make_unique<McfItem>(nameText.c_str(), sectionText.c_str(), nameText.c_str(), type,
                                          const_cast<void*>(bytes), size, false, false);
    if (!item->data)
        return ZV_ERR_NO_MEMORY;
    if (!plainLineIsSafe(sectionText, nameText, valueText(*item)))
        return ZV_ERR_INVALID_ARG;
    removeItem(section, name);
    fileItem(std::move(item));
    return 0;
}

int32_t McfFile::setString(const char* section, const char* name, const char* text)
{
    const char* value = text ? text : "";
    return setPlain(section, name, DT_CHAR, value, strlen(value) + 1);
}

int32_t McfFile::setInt(const char* section, const char* name, int32_t value)
{
    return setPlain(section, name, DT_I32, &value, sizeof(value));
}

int32_t McfFile::setDouble(const char* section, const char* name, double value)
{
    return setPlain(section, name, DT_DOUBLE, &value, sizeof(value));
}

int32_t McfFile::removeItem(const char* section, const char* name)
{
    auto it = mItems.find(mapKey(section ? section : "", name ? name : ""));
    if (it == mItems.end())
        return ZV_ERR_METADATA_NOT_FOUND;
    mItems.erase(it);
    return 0;
}

int32_t McfFile::addItem(const char* section, const char* name, const char* description, _DataType type,
                         const void* values, uint64_t count)
{
    std::string sectionText = section ? section : "";
    std::string nameText = name ? name : "";
    std::string descriptionText = description ? description : "";
    if (type >= DT_UNKNOWN)
        return ZV_ERR_INVALID_ARG;
    if (sectionText.size() > MAX_SECTION_LENGTH || sectionText.find_first_of("]\n") != std::string::npos)
        return ZV_ERR_INVALID_ARG;
    if (nameText.empty() || nameText.size() > MAX_TYPED_NAME_LENGTH || nameText[0] == '[' ||
        nameText.find_first_of(":(\n") != std::string::npos)
        return ZV_ERR_INVALID_ARG;
    if (descriptionText.size() > MAX_DESCRIPTION_LENGTH || descriptionText.find('\n') != std::string::npos)
        return ZV_ERR_INVALID_ARG;
    const uint64_t size = count * sizeofType[type];
    if (count > 0 && size / count != sizeofType[type])
        return ZV_ERR_INVALID_ARG;
    if (values && count < BASE64_MIN_COUNT && textHasLineFeed(type, values, size))
        return ZV_ERR_INVALID_ARG;
    auto item = std::make_unique<McfItem>(nameText.c_str(), sectionText.c_str(), descriptionText.c_str(), type,
                                          const_cast<void*>(values), size, true, false);
    if (!item->data)
        return ZV_ERR_NO_MEMORY;
    if (getItem(section, name))
        return ZV_ERR_OPERATION_FAILED;
    fileItem(std::move(item));
    return 0;
}

std::vector<std::string> McfFile::sections() const
{
    std::set<std::string> names;
    for (const auto& [key, item] : mItems)
        names.insert(item->section);
    return std::vector<std::string>(names.begin(), names.end());
}

std::vector<std::string> McfFile::sectionItems(const char* section) const
{
    std::vector<std::string> names;
    std::string wanted = section ? section : "";
    for (const auto& [key, item] : mItems)
        if (item->section == wanted)
            names.push_back(item->name);
    return names;
}

} // namespace zv
