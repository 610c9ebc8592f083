/*
 * Keeps metadata items by name and turns their values into text. The map owns its items: add and
 * the copy constructor make them, and remove, clear and the destructor delete them. Failing calls
 * such as raw and remove go through fail, which stores the message in mError and hands back the
 * code. For the info file, writeInfoFile asks valueText for each item's text, and valueText picks
 * the element type and the matching toString.
 */
#include "data/metadatamap.h"
#include "cnumbers.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <locale>
#include <new>
#include <sstream>
#include <type_traits>

#include "replacefile.h"
#include "typedvalues.h"
#include "zverrors.h"

namespace {

// Items longer than this stay out of the ".info" file.
constexpr uint64_t kMaxInfoValue = 999;

// A null name is thereby the same key as the empty name.
const char* nz(const char* text)
{
    return text ? text : "";
}

// Bytes up to the first zero, at most size of them.
std::string textOf(const void* bytes, uint64_t size)
{
    const char* text = static_cast<const char*>(bytes);
    if (!text)
        return std::string();
    // The value needs no terminator: the bytes a, b, 0, d give "ab", while a, b, c, d with size 4
    // give all four letters.
    const void* zero = std::memchr(text, 0, size);
    return std::string(text, zero ? static_cast<const char*>(zero) - text : size);
}

template <typename T>
std::string joinFormatted(const T* values, uint64_t count, const char* format)
{
    const cnum::Scope numbers;
    std::string text;
    char item[64];
    for (uint64_t i = 0; i < count; ++i) {
        // Copied out byte by byte, since values is only a cast of raw item bytes and need not be
        // aligned for T.
        T value;
        std::memcpy(&value, values + i, sizeof(T));
        std::snprintf(item, sizeof(item), format, value);
        if (i)
            text += ' ';
        text += item;
    }
    return text;
}

} // namespace

// Deep copy, so both maps can delete their own items. A constructor that throws gets no destructor
// call, so the items copied so far must be deleted here before the exception goes on.
MetaDataMap::MetaDataMap(const MetaDataMap& other)
{
    try {
        for (const auto& item : other.mItems)
            mItems[item.first] = new MetaData(*item.second);
    } catch (const std::bad_alloc&) {
        clear();
        throw;
    }
}

MetaDataMap::~MetaDataMap()
{
    clear();
}

// Text beyond 511 characters is cut. A later success does not clear mError, so the text means
// something only right after a failing call.
int MetaDataMap::fail(int code, const char* format, ...)
{
    const cnum::Scope numbers;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    mError = text;
    return code;
}

bool MetaDataMap::has(const char* name) const
{
    return mItems.count(nz(name)) != 0;
}

int MetaDataMap::namesList(zv::IStrList* names)
{
    if (!names)
        return fail(ZV_ERR_INVALID_ARG, "metaDataNames cannot be NULL");
    for (const auto& item : mItems)
        names->add(item.first.c_str());
    return 0;
}

// The map keeps ownership: the pointer is good until the item is removed or the map is cleared or
// destroyed, and the caller must not delete it.
MetaData* MetaDataMap::get(const char* name)
{
    auto it = mItems.find(nz(name));
    if (it == mItems.end()) {
        fail(ZV_ERR_METADATA_NOT_FOUND, "Frame metaData with name %s not found.", nz(name));
        return nullptr;
    }
    return it->second;
}

// An existing name is refused rather than replaced, so pointers handed out by get stay valid. With
// bytes null the new item holds count zero bytes.
int MetaDataMap::add(const char* name, const char* desc, uint8_t type, const void* bytes, uint64_t count)
{
    if (type >= DT_UNKNOWN)
        return fail(ZV_ERR_INVALID_ARG, "Invalid data type (%u)", static_cast<unsigned>(type));
    const std::string key = nz(name);
    if (mItems.count(key))
        return fail(ZV_ERR_ALREADY_EXISTS, "Frame metaData with name %s already exists.", key.c_str());
    try {
        auto* item = new MetaData(key.c_str(), desc, type, bytes, count);
        mItems[key] = item;
    } catch (const std::bad_alloc&) {
        // Leaves no entry with a null item behind, which the other methods would follow without a
        // check.
        mItems.erase(key);
        return fail(ZV_ERR_NO_MEMORY, "Cannot allocate memory (%llu bytes) for metaData %s",
                    static_cast<unsigned long long>(count), key.c_str());
    }
    return 0;
}

int MetaDataMap::remove(const char* name)
{
    auto it = mItems.find(nz(name));
    if (it == mItems.end())
        return fail(ZV_ERR_METADATA_NOT_FOUND, "Frame metaData with name %s not found.", nz(name));
    delete it->second;
    mItems.erase(it);
    return 0;
}

void MetaDataMap::clear()
{
    for (auto& item : mItems)
        delete item.second;
    mItems.clear();
}

// Copies the whole value or nothing. For an item of 8 bytes, a size of 4 fails, and a size of 16
// fills the first 8 bytes and leaves the rest of destination alone.
int MetaDataMap::raw(const char* name, void* destination, uint64_t size)
{
    if (!destination)
        return fail(ZV_ERR_INVALID_ARG, "data cannot be NULL");
    auto it = mItems.find(nz(name));
    if (it == mItems.end())
        return fail(ZV_ERR_METADATA_NOT_FOUND, "Frame metaData with name %s not found.", nz(name));
    const uint64_t itemSize = it->second->size();
    if (size < itemSize)
        return fail(ZV_ERR_BUFFER_SMALL, "Buffer size is small %u < %u", static_cast<unsigned>(size),
                    static_cast<unsigned>(itemSize));
    // An empty item may have null data, which must not go to memcpy.
    if (itemSize)
        std::memcpy(destination, it->second->data(), itemSize);
    return 0;
}

// Replaces the value of an existing item only; its type stays, so the new bytes have to suit it. A
// count of 0 empties the item, yet bytes must be non-null even then.
int MetaDataMap::setRaw(const char* name, const void* bytes, uint64_t count)
{
    if (!bytes)
        return fail(ZV_ERR_INVALID_ARG, "data cannot be NULL");
    auto it = mItems.find(nz(name));
    if (it == mItems.end())
        return fail(ZV_ERR_METADATA_NOT_FOUND, "Frame metaData with name %s not found.", nz(name));
    try {
        it->second->setValue(count ? bytes : nullptr, count);
    } catch (const std::bad_alloc&) {
        return fail(ZV_ERR_NO_MEMORY, "Cannot allocate memory (%llu bytes) for metaData %s",
                    static_cast<unsigned long long>(count), it->first.c_str());
    }
    return 0;
}

// Gives 0 for a missing item or one shorter than 8 bytes, without touching mError, so a stored 0
// looks the same. The item's type is not checked; of a longer value only the first 8 bytes count.
double MetaDataMap::firstDouble(const char* name) const
{
    auto it = mItems.find(nz(name));
    if (it == mItems.end() || it->second->size() < sizeof(double) || !it->second->data())
        return 0;
    double value;
    std::memcpy(&value, it->second->data(), sizeof(value));
    return value;
}

// Hands every item to data except the acquisition time and the start time.
void MetaDataMap::copyTo(zv::IData* data) const
{
    for (const auto& item : mItems) {
        if (item.first == ZV_METADATA_ACQ_TIME || item.first == ZV_METADATA_START_TIME)
            continue;
        const MetaData* meta = item.second;
        data->addMetaData(meta->name(), meta->desc(), meta->type(), meta->data(), meta->size());
    }
}

// Returns the bare code and sets no error text. Lines follow the order of items, one "name:value"
// each.
int MetaDataMap::writeInfoFile(const std::string& path, const Items& items)
{
    // Through a temporary beside the file: a failed write leaves the old one.
    zv::ReplaceFile replacement(path);
    if (!replacement.open())
        return ZV_ERR_OPEN_FILE;
    FILE* file = replacement.file();
    bool ok = std::fputs("[File Meta Data]\n", file) >= 0;
    for (const auto& item : items) {
        if (!ok)
            break;
        // The limit is on the stored bytes, not on the text: 124 doubles (992 bytes) are written,
        // 125 (1000 bytes) are left out.
        if (item.second->size() > kMaxInfoValue)
            continue;
        ok = std::fprintf(file, "%s:%s\n", item.first.c_str(), valueText(item.second).c_str()) >= 0;
    }
    if (ok)
        ok = std::fputs("\n", file) >= 0;
    // commit runs only when each write succeeded.
    return ok && replacement.commit() ? 0 : ZV_ERR_WRITE_FILE;
}

// 15 significant digits hide binary rounding: 0.1 + 0.2 comes out as 0.3. The classic locale keeps
// the decimal point whatever the global locale is.
std::string MetaDataMap::doubleToString(const double* values, uint64_t count)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.precision(15);
    for (uint64_t i = 0; i < count; ++i) {
        double value;
        std::memcpy(&value, values + i, sizeof(value));
        if (i)
            text << ' ';
        text << value;
    }
    return text.str();
}

template <typename T>
std::string MetaDataMap::toString(const T* values, uint64_t count)
{
    if constexpr (std::is_same_v<T, float>) {
        std::string text;
        // Room for the longest float: "%f" writes up to 39 digits before the point and 6 after it,
        // 47 characters with point and sign.
        char item[64];
        const cnum::Scope numbers;
        for (uint64_t i = 0; i < count; ++i) {
            float value;
            std::memcpy(&value, values + i, sizeof(value));
            std::snprintf(item, sizeof(item), "%f", static_cast<double>(value));
            if (i)
                text += ' ';
            text += item;
        }
        return text;
    } else if constexpr (std::is_same_v<T, double>) {
        return doubleToString(values, count);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return joinFormatted<uint64_t>(values, count, "%" PRIu64);
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return joinFormatted<int64_t>(values, count, "%" PRId64);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return joinFormatted<uint32_t>(values, count, "%u");
    } else {
        // The narrow types and 32-bit integers print as signed decimals of their value.
        std::string text;
        char item[32];
        for (uint64_t i = 0; i < count; ++i) {
            T value;
            std::memcpy(&value, values + i, sizeof(value));
            std::snprintf(item, sizeof(item), "%d", static_cast<int>(value));
            if (i)
                text += ' ';
            text += item;
        }
        return text;
    }
}

// The template body is in this source file, so other sources can link only to the element types
// listed here; a new type needs its own line.
template std::string MetaDataMap::toString<uint8_t>(const uint8_t*, uint64_t);
template std::string MetaDataMap::toString<int16_t>(const int16_t*, uint64_t);
template std::string MetaDataMap::toString<uint16_t>(const uint16_t*, uint64_t);
template std::string MetaDataMap::toString<int32_t>(const int32_t*, uint64_t);
template std::string MetaDataMap::toString<uint32_t>(const uint32_t*, uint64_t);
template std::string MetaDataMap::toString<int64_t>(const int64_t*, uint64_t);
template std::string MetaDataMap::toString<uint64_t>(const uint64_t*, uint64_t);
template std::string MetaDataMap::toString<float>(const float*, uint64_t);
template std::string MetaDataMap::toString<double>(const double*, uint64_t);

// Null data counts as size 0 and gives empty text. The divisions drop an incomplete last element:
// 20 bytes of DT_DOUBLE print two numbers and ignore 4 bytes. A type without a case also gives
// empty text.
std::string MetaDataMap::valueText(const zv::IMetaData* item)
{
    const void* bytes = item->data();
    const uint64_t size = bytes ? item->size() : 0;
    switch (item->type()) {
    case DT_CHAR:
    case DT_STRING: return textOf(bytes, size);
    case DT_BYTE: return toString(static_cast<const uint8_t*>(bytes), size / 1);
    case DT_I16: return toString(static_cast<const int16_t*>(bytes), size / 2);
    case DT_U16: return toString(static_cast<const uint16_t*>(bytes), size / 2);
    case DT_I32:
    // DT_BOOL values are read as 4 bytes each, not one.
    case DT_BOOL: return toString(static_cast<const int32_t*>(bytes), size / 4);
    case DT_U32: return toString(static_cast<const uint32_t*>(bytes), size / 4);
    case DT_I64: return toString(static_cast<const int64_t*>(bytes), size / 8);
    case DT_U64: return toString(static_cast<const uint64_t*>(bytes), size / 8);
    case DT_FLOAT: return toString(static_cast<const float*>(bytes), size / 4);
    case DT_DOUBLE: return toString(static_cast<const double*>(bytes), size / 8);
    default: return std::string();
    }
}
