/*
 * Keeps typed settings in a map under "section/key" names and converts that map to and from one
 * contiguous byte buffer. Setters funnel into putItem, which stores raw bytes with a type code;
 * getters find the item and interpret its bytes again. Saving first computes the exact size, then
 * writes header, items and end marker; loading parses into a separate map and merges it only when
 * the whole buffer was valid. In the reduced form, items with calibration names travel as floats
 * and live in memory as doubles. Nothing in the buffer records which form it has, so both
 * directions must be called with the same reduce flag.
 */
#include "settings/SettingsBin.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "settings/SettingsCommon.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv {

namespace {

constexpr uint8_t MAGIC[4] = {'S', 'T', 'G', 'B'};
constexpr uint8_t END_MARKER[4] = {'B', 'G', 'T', 'S'};
constexpr uint64_t HEADER_SIZE = 10;
// Ten header bytes (magic 4, two fixed bytes, item area length 4) plus the end marker make 14, the
// smallest buffer that parseBuffer accepts.
constexpr uint64_t EMPTY_SIZE = HEADER_SIZE + 4;

// Section "a/b" with key "c" and section "a" with key "b/c" both give "a/b/c" and so address the
// same item.
std::string itemName(const char* section, const char* key)
{
    return std::string(stg::nz(section)) + "/" + stg::nz(key);
}

uint32_t readBe32(const uint8_t* p)
{
    // Lengths are big-endian: bytes 00 00 01 02 read as 258. Each byte is widened to unsigned
    // first, so shifting by 24 cannot reach a sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void writeBe32(uint8_t* p, uint32_t value)
{
    p[0] = uint8_t(value >> 24);
    p[1] = uint8_t(value >> 16);
    p[2] = uint8_t(value >> 8);
    p[3] = uint8_t(value);
}

// Returns 0 for types that carry their own length field; parseBuffer asks only for the other
// three.
uint64_t fixedValueSize(uint8_t type)
{
    switch (type) {
    case CFG_ITEM_INT: return 4;
    case CFG_ITEM_DOUBLE: return 8;
    case CFG_ITEM_BOOL: return 1;
    default: return 0;
    }
}

bool hasLengthField(uint8_t type) { return type == CFG_ITEM_STRING || type == CFG_ITEM_BUFFER; }

// The conversions of the reduced form write straight into their destination (sourceSize * 2
// or sourceSize / 2 bytes): calibration matrices are megabytes, and a temporary array per
// transfer costs more than the conversion. A partial element at the end becomes zeros.
void floatsToDoubles(const uint8_t* source, uint64_t sourceSize, uint8_t* destination)
{
    const uint64_t count = sourceSize / 4;
    for (uint64_t i = 0; i < count; ++i) {
        // The buffer gives no alignment guarantee for its values, so elements go through memcpy
        // instead of a pointer cast.
        float value;
        memcpy(&value, source + i * 4, 4);
        double wide = value;
        memcpy(destination + i * 8, &wide, 8);
    }
    // A source of 10 bytes holds 2 whole floats: 16 bytes are converted and the last 4 of the 20
    // result bytes are zeroed.
    if (sourceSize * 2 > count * 8)
        memset(destination + count * 8, 0, sourceSize * 2 - count * 8);
}

void doublesToFloats(const uint8_t* source, uint64_t sourceSize, uint8_t* destination)
{
    const uint64_t count = sourceSize / 8;
    for (uint64_t i = 0; i < count; ++i) {
        double value;
        memcpy(&value, source + i * 8, 8);
        float narrow = static_cast<float>(value);
        memcpy(destination + i * 4, &narrow, 4);
    }
    // A source of 20 bytes holds 2 whole doubles: 8 bytes are converted and the remaining 2 of the
    // 10 result bytes are zeroed.
    if (sourceSize / 2 > count * 4)
        memset(destination + count * 4, 0, sourceSize / 2 - count * 4);
}

} // namespace

SettingsBin::SettingsBin(const char* filePath) : PathStore(filePath) {}

SettingsBin::~SettingsBin() = default;

// Merges the file into the store: items the file does not name stay, those it names are replaced.
int32_t SettingsBin::load()
{
    FILE* file = fopen(mFilePath.c_str(), "rb");
    if (!file)
        return ZV_ERR_OPEN_FILE;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart and has
    // to be asked before fclose.
    bool failed = ferror(file);
    fclose(file);
    if (failed)
        return ZV_ERR_READ_FILE;
    return loadFromBinBuffer(bytes.data(), bytes.size(), false);
}

int32_t SettingsBin::save()
{
    // The file is written in the full form, so calibration doubles keep their precision. load
    // passes false as well, and the two must stay in step.
    uint64_t total = calculateTotalSize(false);
    std::vector<uint8_t> buffer(total);
    int32_t rc = saveToBinBuffer(buffer.data(), buffer.size(), false);
    if (rc < 0)
        return rc;
    switch (stg::replaceStoreFile(mFilePath, buffer.data(), buffer.size(), mLastError)) {
    case stg::StoreWrite::Done: return 0;
    case stg::StoreWrite::OpenFailed: return ZV_ERR_OPEN_FILE;
    default: return ZV_ERR_WRITE_FILE;
    }
    return 0;
}

int32_t SettingsBin::putItem(const char* section, const char* key, uint8_t type, const void* data, uint64_t size)
{
    std::string name = itemName(section, key);
    // The length byte stores the name's length plus one: 254 gives 255, while 255 would wrap to 0,
    // which parseBuffer rejects.
    if (name.size() > MAX_NAME_LENGTH) {
        // The buffer's length byte cannot describe the name; storing it would make every
        // later buffer of this store unreadable.
        zvLogMsg(0, "Binary settings item name too long (%zu > %zu bytes): %s", name.size(), MAX_NAME_LENGTH, name.c_str());
        return ZV_ERR_INVALID_ARG;
    }
    auto item = std::make_unique<CfgItem>();
    item->type = type;
    item->nameLength = static_cast<uint8_t>(name.size());
    item->name = name;
    // The bytes are copied before the old item is replaced, so data may point into the very item
    // being overwritten. With size 0 data is not touched and may be null.
    if (size > 0)
        item->data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    mItems[name] = std::move(item);
    return 0;
}

void SettingsBin::setString(const char* section, const char* key, const char* value)
{
    const char* text = stg::nz(value);
    // The terminating zero is stored too: "abc" becomes 4 bytes.
    putItem(section, key, CFG_ITEM_STRING, text, strlen(text) + 1);
}

void SettingsBin::setInt(const char* section, const char* key, int32_t value)
{
    // The value is stored in the machine's own byte order, unlike the length fields, so the
    // buffer's little-endian values rely on a little-endian host.
    putItem(section, key, CFG_ITEM_INT, &value, sizeof(value));
}

void SettingsBin::setDouble(const char* section, const char* key, double value)
{
    putItem(section, key, CFG_ITEM_DOUBLE, &value, sizeof(value));
}

void SettingsBin::setBool(const char* section, const char* key, bool value)
{
    uint8_t byte = value ? 1 : 0;
    putItem(section, key, CFG_ITEM_BOOL, &byte, 1);
}

int32_t SettingsBin::setBuffer(const char* section, const char* key, const void* data, uint64_t size)
{
    // Null with size 0 is accepted and stores an empty item.
    if (!data && size > 0)
        return ZV_ERR_INVALID_ARG;
    return putItem(section, key, CFG_ITEM_BUFFER, data, size);
}

// The store keeps ownership. The pointer is valid until the item is set again, removed, cleared or
// replaced by a load.
const CfgItem* SettingsBin::getItem(const char* section, const char* key) const
{
    auto it = mItems.find(itemName(section, key));
    return it == mItems.end() ? nullptr : it->second.get();
}

void SettingsBin::removeItemIfExists(const char* section, const char* key)
{
    mItems.erase(itemName(section, key));
}

void SettingsBin::clearItems() { mItems.clear(); }

std::string SettingsBin::getString(const char* section, const char* key, const std::string& defaultValue) const
{
    const CfgItem* item = getItem(section, key);
    if (!item)
        return defaultValue;
    // Items of other types may hold no zero byte: the text stops at the item's end.
    const char* bytes = reinterpret_cast<const char*>(item->data.data());
    return std::string(bytes, strnlen(bytes, item->data.size()));
}

void SettingsBin::getStringStr(const char* section, const char* key, const char* defaultValue, IString* value) const
{
    if (value)
        value->set(getString(section, key, std::string(stg::nz(defaultValue))).c_str());
}

int32_t SettingsBin::getInt(const char* section, const char* key, int32_t defaultValue) const
{
    const CfgItem* item = getItem(section, key);
    // The size check keeps memcpy inside the item. A string "abc" also occupies 4 bytes, so it is
    // returned as a number and not as the default.
    if (!item || item->size() != sizeof(int32_t))
        return defaultValue;
    int32_t value;
    memcpy(&value, item->data.data(), sizeof(value));
    return value;
}

double SettingsBin::getDouble(const char* section, const char* key, double defaultValue) const
{
    const CfgItem* item = getItem(section, key);
    if (!item || item->size() != sizeof(double))
        return defaultValue;
    double value;
    memcpy(&value, item->data.data(), sizeof(value));
    return value;
}

bool SettingsBin::getBool(const char* section, const char* key, bool defaultValue) const
{
    const CfgItem* item = getItem(section, key);
    if (!item || item->size() != 1)
        return defaultValue;
    // A loaded buffer may hold any byte here, since parseBuffer does not check the value; all but
    // 0 count as true.
    return item->data[0] != 0;
}

int32_t SettingsBin::getBuffer(const char* section, const char* key, void* data, uint64_t* size) const
{
    if (!data || !size)
        return ZV_ERR_INVALID_ARG;
    const CfgItem* item = getItem(section, key);
    if (!item)
        return ZV_ERR_METADATA_NOT_FOUND;
    // The needed size is reported before the capacity is judged: with an item of 100 bytes and
    // *size 40, nothing is copied and *size becomes 100. For a missing item *size stays unchanged.
    uint64_t capacity = *size;
    *size = item->size();
    if (capacity < item->size())
        return ZV_ERR_BUFFER_SMALL;
    if (item->size() > 0)
        memcpy(data, item->data.data(), item->size());
    return 0;
}

int32_t SettingsBin::getPathItemsList(const char* path, IStrList* items) const
{
    return stg::appendNameComponents(mItems, path, items);
}

bool SettingsBin::itemExists(const char* section, const char* key) const { return getItem(section, key) != nullptr; }

const char* SettingsBin::getLastError() const { return mLastError.c_str(); }

// Matches anywhere in the full name, section included, and is case-sensitive: "dev/calibc2"
// matches, "dev/Calibc" does not. The item's type plays no part, so both string and buffer items
// with such a name are converted in the reduced form.
bool SettingsBin::isCalibBuffer(const std::string& name)
{
    for (const char* mark : {"caliba", "calibb", "calibc", "calibt"})
        if (name.find(mark) != std::string::npos)
            return true;
    return false;
}

void SettingsBin::convertFloatArrayToDouble(const uint8_t* source, uint64_t sourceSize, std::unique_ptr<uint8_t[]>& result, uint64_t& resultSize)
{
    resultSize = sourceSize * 2;
    // An empty source gives resultSize 0, yet result still owns a one-byte array.
    result = std::make_unique<uint8_t[]>(resultSize ? resultSize : 1);
    floatsToDoubles(source, sourceSize, result.get());
}

void SettingsBin::convertDoubleArrayToFloat(const uint8_t* source, uint64_t sourceSize, std::unique_ptr<uint8_t[]>& result, uint64_t& resultSize)
{
    resultSize = sourceSize / 2;
    result = std::make_unique<uint8_t[]>(resultSize ? resultSize : 1);
    doublesToFloats(source, sourceSize, result.get());
}

// Must agree byte for byte with what saveToBinBuffer writes, because that method checks the
// capacity only once, against this total. One int item "a/b" gives 10 + 3 + 3 + 4 + 4 = 24.
uint64_t SettingsBin::calculateTotalSize(bool reduce) const
{
    if (mItems.empty())
        return EMPTY_SIZE;
    uint64_t total = HEADER_SIZE;
    for (const auto& [name, item] : mItems) {
        // The 3 stands for the type byte, the name length byte and the name's terminating zero.
        total += 3 + item->nameLength;
        if (hasLengthField(item->type)) {
            total += 4;
            total += (reduce && isCalibBuffer(item->name)) ? item->size() / 2 : item->size();
        } else {
            total += item->size();
        }
    }
    return total + 4;
}

uint64_t SettingsBin::byteSize(bool reduce) const { return calculateTotalSize(reduce); }

int32_t SettingsBin::saveToBinBuffer(void* buffer, uint64_t capacity, bool reduce)
{
    uint64_t total = calculateTotalSize(reduce);
    if (!buffer || capacity < total)
        return ZV_ERR_BUFFER_SMALL;
    // The item area's length and each value's length are 32-bit fields.
    if (total - EMPTY_SIZE > UINT32_MAX)
        return ZV_ERR_INVALID_ARG;
    // In the reduced form a calibration item counts only half in the total, so it could pass the
    // check above while its own size exceeds 32 bits; it is refused here.
    for (const auto& [name, item] : mItems)
        if (item->size() > UINT32_MAX)
            return ZV_ERR_INVALID_ARG;

    // Every byte of the first total bytes is written below, padding of partial calibration
    // elements included, so the buffer needs no clearing first.
    uint8_t* out = static_cast<uint8_t*>(buffer);
    memcpy(out, MAGIC, 4);
    out[4] = 0x00;
    out[5] = 0x01;
    // The field counts the item area alone, without header and end marker; parseBuffer adds the 14
    // bytes back.
    writeBe32(out + 6, static_cast<uint32_t>(total - EMPTY_SIZE));
    uint8_t* p = out + HEADER_SIZE;
    for (const auto& [name, item] : mItems) {
        *p++ = item->type;
        *p++ = static_cast<uint8_t>(item->nameLength + 1);
        memcpy(p, item->name.data(), item->name.size());
        p += item->name.size();
        *p++ = 0;
        // Int, double and bool values are written without a length; the reader derives it from the
        // type code.
        if (!hasLengthField(item->type)) {
            if (item->size() > 0)
                memcpy(p, item->data.data(), item->size());
            p += item->size();
            continue;
        }
        if (reduce && isCalibBuffer(item->name)) {
            // Rounds down just as calculateTotalSize does, so the write position stays in step
            // with the total.
            const uint64_t floatSize = item->size() / 2;
            writeBe32(p, static_cast<uint32_t>(floatSize));
            p += 4;
            doublesToFloats(item->data.data(), item->size(), p);
            p += floatSize;
        } else {
            writeBe32(p, static_cast<uint32_t>(item->size()));
            p += 4;
            if (item->size() > 0)
                memcpy(p, item->data.data(), item->size());
            p += item->size();
        }
    }
    memcpy(p, END_MARKER, 4);
    return 0;
}

// Every field is checked against the bytes left before it is read: the buffer comes from a
// device's memory, which may hold anything.
int32_t SettingsBin::parseBuffer(const uint8_t* in, uint64_t length, bool reduce, ItemMap& items)
{
    // This minimum makes the header reads and the end marker's position below valid.
    if (!in || length < EMPTY_SIZE)
        return ZV_ERR_BAD_BIN_SETTINGS;
    if (memcmp(in, MAGIC, 4) != 0 || in[4] != 0x00 || in[5] != 0x01)
        return ZV_ERR_BAD_BIN_SETTINGS;
    // The sum is 64-bit: a field of 0xFFFFFFFF gives 4294967309 instead of wrapping to 13. The
    // match must be exact, so surplus bytes after the end marker are refused.
    if (uint64_t(readBe32(in + 6)) + EMPTY_SIZE != length)
        return ZV_ERR_BAD_BIN_SETTINGS;
    if (memcmp(in + length - 4, END_MARKER, 4) != 0)
        return ZV_ERR_BAD_BIN_SETTINGS;

    // Items must stop where the end marker begins. pos never passes end, because each step forward
    // is checked first; the unsigned end - pos therefore cannot wrap.
    const uint64_t end = length - 4;
    uint64_t pos = HEADER_SIZE;
    while (pos < end) {
        if (end - pos < 2)
            return ZV_ERR_BAD_BIN_SETTINGS;
        uint8_t type = in[pos];
        uint8_t nameField = in[pos + 1]; // name length + 1
        if (type < CFG_ITEM_INT || type > CFG_ITEM_BUFFER || nameField == 0)
            return ZV_ERR_BAD_BIN_SETTINGS;
        pos += 2;
        if (end - pos < nameField)
            return ZV_ERR_BAD_BIN_SETTINGS;
        const char* nameStart = reinterpret_cast<const char*>(in + pos);
        // The name ends at its first zero, but pos moves over the whole field: five bytes "ab", 0,
        // "xy" give the name "ab" and advance by 5.
        const void* zero = memchr(nameStart, 0, nameField);
        if (!zero)
            return ZV_ERR_BAD_BIN_SETTINGS;
        std::string name(nameStart, static_cast<const char*>(zero) - nameStart);
        pos += nameField;

        auto item = std::make_unique<CfgItem>();
        item->type = type;
        item->nameLength = static_cast<uint8_t>(name.size());
        item->name = name;
        if (!hasLengthField(type)) {
            uint64_t valueSize = fixedValueSize(type);
            if (end - pos < valueSize)
                return ZV_ERR_BAD_BIN_SETTINGS;
            item->data.assign(in + pos, in + pos + valueSize);
            pos += valueSize;
        } else {
            if (end - pos < 4)
                return ZV_ERR_BAD_BIN_SETTINGS;
            uint64_t valueSize = readBe32(in + pos);
            pos += 4;
            if (end - pos < valueSize)
                return ZV_ERR_BAD_BIN_SETTINGS;
            if (reduce && isCalibBuffer(name)) {
                // valueSize comes from a 32-bit field, so doubling it cannot overflow 64 bits. The
                // resize must come first, as the conversion writes straight into the vector.
                item->data.resize(valueSize * 2);
                floatsToDoubles(in + pos, valueSize, item->data.data());
            } else {
                item->data.assign(in + pos, in + pos + valueSize);
            }
            pos += valueSize;
        }
        // When a name occurs twice in the buffer, the later item wins.
        items[name] = std::move(item);
    }
    return 0;
}

int32_t SettingsBin::loadFromBinBuffer(const void* buffer, uint64_t length, bool reduce)
{
    // Parsing fills this local map, so a fault in the last item still leaves mItems untouched.
    ItemMap parsed;
    int32_t rc = parseBuffer(static_cast<const uint8_t*>(buffer), length, reduce, parsed);
    if (rc < 0)
        return rc;
    // Items absent from the buffer survive the merge; call clearItems first when the store should
    // hold the buffer's items alone.
    for (auto& [name, item] : parsed)
        mItems[name] = std::move(item);
    return 0;
}

} // namespace zv
