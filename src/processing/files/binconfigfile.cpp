/*
 * Turns a sorted map of typed items into one framed run of bytes and back, with the same parser
 * and writer serving both memory and files. Loading checks the frame first, parses into a scratch
 * map and only then merges that into the live items, so malformed input changes nothing. Saving
 * measures the items, writes the frame with that measure and swaps the finished file in for the
 * old one. Getters and setters meet in one lookup and one store routine, both keyed by the joined
 * section and key.
 */
#include "binconfigfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "replacefile.h"

namespace {

// Magic (4), version (2) and payload length (4); with the 4-byte trailer an empty store is 14
// bytes.
constexpr size_t kHeaderSize = 10;
constexpr size_t kTrailerSize = 4;
constexpr size_t kFrameSize = kHeaderSize + kTrailerSize;
constexpr size_t kMaxFullKey = 254;   // its length byte also counts the zero

// Shifting makes the result independent of the host's byte order: the bytes 0, 0, 1, 2 give 258.
uint32_t readBe32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void writeBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The payload of a buffer in memory.
struct MemSource {
    const uint8_t* p;
    size_t left;
    bool read(void* to, size_t n)
    {
        // Comparing n with what is left, before touching p, keeps a huge length from the input
        // from moving the pointer out of the buffer.
        if (n > left)
            return false;
        std::memcpy(to, p, n);
        p += n;
        left -= n;
        return true;
    }
    size_t remaining() const { return left; }
};

// The payload of a file, read straight into each item's own storage.
struct FileSource {
    FILE* file;
    // Counts payload bytes only, so the trailer can never be consumed as part of an item.
    size_t left;
    bool read(void* to, size_t n)
    {
        if (n > left || std::fread(to, 1, n, file) != n)
            return false;
        left -= n;
        return true;
    }
    size_t remaining() const { return left; }
};

// Has no bounds check of its own: the caller must have compared the capacity with byteSize()
// first.
struct MemSink {
    uint8_t* p;
    bool write(const void* from, size_t n)
    {
        std::memcpy(p, from, n);
        p += n;
        return true;
    }
};

struct FileSink {
    FILE* file;
    bool write(const void* from, size_t n) { return n == 0 || std::fwrite(from, 1, n, file) == n; }
};

// Source supplies read() and remaining(). On false, out may already hold the items parsed before
// the damage, so callers pass a scratch map and discard it.
template <typename Source>
bool parsePayload(Source& in, std::map<std::string, std::unique_ptr<BinConfigFile::Item>>& out)
{
    while (in.remaining() > 0) {
        uint8_t head[2];
        if (!in.read(head, 2))
            return false;
        // The length byte is at most 255, which leaves room for the zero added below.
        char key[256];
        if (!in.read(key, head[1]))
            return false;
        key[head[1]] = '\0';
        auto item = std::make_unique<BinConfigFile::Item>();
        item->type = head[0];
        // The stored length counts the zero byte, so the key is cut at its first zero: a length of
        // 4 with "a/b" and a zero gives a key of 3 characters.
        item->key.assign(key, strnlen(key, head[1]));
        item->keyLength = uint8_t(item->key.size() + 1);
        size_t n = 0;
        switch (item->type) {
        case BinConfigFile::ITEM_INT:
            n = 4;
            break;
        case BinConfigFile::ITEM_DOUBLE:
            n = 8;
            break;
        case BinConfigFile::ITEM_BOOL:
            n = 1;
            break;
        case BinConfigFile::ITEM_STRING:
        case BinConfigFile::ITEM_BUFFER: {
            uint8_t length[4];
            if (!in.read(length, 4))
                return false;
            n = readBe32(length);
            break;
        }
        default:
            // Unknown items carry nothing we could skip by; reading goes on after the key.
            continue;
        }
        // A length beyond the payload is a damaged file, found before anything is allocated.
        if (n > in.remaining())
            return false;
        // At least one byte is allocated, so data is never null, even for an empty item.
        item->data.reset(new uint8_t[n ? n : 1]);
        item->size = n;
        if (!in.read(item->data.get(), n))
            return false;
        // A key that occurs twice keeps its last item. std::move only casts here, so item->key is
        // still readable as the index; ownership passes in the assignment.
        out[item->key] = std::move(item);
    }
    return true;
}

// The length field must match the real size exactly, so truncated or extended data is refused: 24
// bytes in total need a field of 10. The sum is made in 64 bits and cannot wrap.
bool checkHeader(const uint8_t* header, uint64_t total)
{
    return std::memcmp(header, "STGB", 4) == 0 && header[4] == 0 && header[5] == 1 &&
           uint64_t(readBe32(header + 6)) + kFrameSize == total;
}


} // namespace

BinConfigFile::BinConfigFile(const char* path) : filePath(path ? path : "") {}

BinConfigFile::~BinConfigFile() = default;

// Null parts count as empty. The slash is not escaped, so ("a/b", "c") and ("a", "b/c") name the
// same item.
std::string BinConfigFile::fullKey(const char* section, const char* key)
{
    return std::string(section ? section : "") + "/" + (key ? key : "");
}

// The pointer belongs to the map and holds only until that item is replaced, removed or cleared.
const BinConfigFile::Item* BinConfigFile::find(const char* section, const char* key) const
{
    auto it = items.find(fullKey(section, key));
    return it == items.end() ? nullptr : it->second.get();
}

// The 3 covers the type byte, the key length byte and the key's zero. An integer under "a/b" takes
// 3 + 3 + 4 = 10 bytes, the text "hi" there 3 + 3 + 3 + 4 = 13.
uint64_t BinConfigFile::itemSize(const Item& item)
{
    return 3 + item.key.size() + item.size + (item.type == ITEM_STRING || item.type == ITEM_BUFFER ? 4 : 0);
}

// Must agree byte for byte with what writeStore puts out, since the header's length field and the
// capacity check both rest on it.
uint64_t BinConfigFile::byteSize() const
{
    uint64_t total = kFrameSize;
    for (const auto& entry : items)
        total += itemSize(*entry.second);
    return total;
}

bool BinConfigFile::parseItems(const uint8_t* p, size_t length, ItemMap& out)
{
    MemSource in{p, length};
    return parsePayload(in, out);
}

int BinConfigFile::loadFromBinBuffer(const uint8_t* bytes, size_t length)
{
    // The length test comes first because the header and trailer comparisons read at fixed offsets
    // from both ends.
    if (!bytes || length < kFrameSize || !checkHeader(bytes, length) ||
        std::memcmp(bytes + length - kTrailerSize, "BGTS", 4) != 0)
        return -6;
    ItemMap loaded;
    if (!parseItems(bytes + kHeaderSize, length - kFrameSize, loaded))
        return -6;
    for (auto& entry : loaded)
        items[entry.first] = std::move(entry.second);
    return 0;
}

int BinConfigFile::load()
{
    if (filePath.empty())
        return -2;
    // Looking the path up before opening it separates -1 from the -2 of a file that is there but
    // cannot be opened.
    struct stat st;
    if (stat(filePath.c_str(), &st) != 0)
        return -1;
    FILE* file = std::fopen(filePath.c_str(), "rb");
    if (!file)
        return -2;
    // Starts as malformed; only a failed measurement or a complete parse changes it, so a short
    // read also ends as -6.
    int result = -6;
    long total = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        total = std::ftell(file);
    if (total < 0) {
        result = -2;
    } else if (size_t(total) >= kFrameSize) {
        uint8_t header[kHeaderSize], trailer[kTrailerSize];
        // The trailer is read before the header, because the header read leaves the position at
        // the first item, where FileSource has to start.
        if (std::fseek(file, total - long(kTrailerSize), SEEK_SET) == 0 &&
            std::fread(trailer, 1, sizeof trailer, file) == sizeof trailer && std::memcmp(trailer, "BGTS", 4) == 0 &&
            std::fseek(file, 0, SEEK_SET) == 0 && std::fread(header, 1, sizeof header, file) == sizeof header &&
            checkHeader(header, uint64_t(total))) {
            ItemMap loaded;
            FileSource in{file, size_t(total) - kFrameSize};
            if (parsePayload(in, loaded)) {
                for (auto& entry : loaded)
                    items[entry.first] = std::move(entry.second);
                result = 0;
            }
        }
    }
    std::fclose(file);
    return result;
}

// Items go out in map order, so equal contents give equal bytes. The total must be byteSize() of
// these same items.
template <typename Sink>
static bool writeStore(Sink& out, const std::map<std::string, std::unique_ptr<BinConfigFile::Item>>& items,
                       uint64_t total)
{
    uint8_t header[kHeaderSize] = {'S', 'T', 'G', 'B', 0, 1};
    writeBe32(header + 6, uint32_t(total - kFrameSize));
    if (!out.write(header, sizeof header))
        return false;
    for (const auto& entry : items) {
        const BinConfigFile::Item& item = *entry.second;
        uint8_t head[2 + 256 + 4];
        size_t n = 0;
        head[n++] = item.type;
        head[n++] = uint8_t(item.key.size() + 1);
        std::memcpy(head + n, item.key.c_str(), item.key.size() + 1);
        n += item.key.size() + 1;
        if (item.type == BinConfigFile::ITEM_STRING || item.type == BinConfigFile::ITEM_BUFFER) {
            writeBe32(head + n, uint32_t(item.size));
            n += 4;
        }
        if (!out.write(head, n) || !out.write(item.data.get(), item.size))
            return false;
    }
    return out.write("BGTS", 4);
}

int BinConfigFile::saveToBinBuffer(uint8_t* bytes, size_t capacity) const
{
    const uint64_t total = byteSize();
    if (!bytes || capacity < total)
        return -3;
    std::memset(bytes, 0, total);
    MemSink out{bytes};
    // The result can be ignored: writing to memory reports no failure, and the capacity was
    // checked above.
    writeStore(out, items, total);
    return 0;
}

int BinConfigFile::save()
{
    if (filePath.empty())
        return -2;
    const uint64_t total = byteSize();
    // The length field has 4 bytes, so a larger payload returns -3 before any file is touched and
    // leaves lastError as it was.
    if (total - kFrameSize > 0xFFFFFFFFull)
        return -3;
    // The new contents go to a file beside the old one, which is replaced only once they are
    // all written: a failure leaves the old file as it was.
    zv::ReplaceFile file(filePath, /*sync*/ true);
    FileSink out{nullptr};
    std::string reason;
    if (file.open()) {
        out.file = file.file();
        // Cleared so that an older error is not reported as the cause; a write that fails without
        // setting errno is reported as EIO.
        errno = 0;
        if (!writeStore(out, items, total))
            reason = std::strerror(errno ? errno : EIO);
        else if (file.commit())
            return 0;
    }
    // Reached by each failure, whether in opening, writing or committing. An empty reason then
    // means that the open or the commit failed, and the file object is asked for its text.
    file.abandon();
    if (reason.empty())
        reason = file.error().empty() ? std::strerror(EIO) : file.error();
    lastError = "Cannot write file " + filePath + " (" + reason + ")";
    return -2;
}

// The size decides, not the type: an empty text, stored as a single zero byte, reads as false.
bool BinConfigFile::getBool(const char* section, const char* key, bool def) const
{
    const Item* item = find(section, key);
    return item && item->size == 1 ? item->data[0] != 0 : def;
}

int BinConfigFile::getInt(const char* section, const char* key, int def) const
{
    const Item* item = find(section, key);
    if (!item || item->size != 4)
        return def;
    int32_t v;
    std::memcpy(&v, item->data.get(), 4);
    return v;
}

double BinConfigFile::getDouble(const char* section, const char* key, double def) const
{
    const Item* item = find(section, key);
    if (!item || item->size != 8)
        return def;
    double v;
    std::memcpy(&v, item->data.get(), 8);
    return v;
}

std::string BinConfigFile::getString(const char* section, const char* key, const std::string& def) const
{
    const Item* item = find(section, key);
    if (!item)
        return def;
    const char* text = reinterpret_cast<const char*>(item->data.get());
    // Bounded by the item's size, because raw buffers and numbers need not contain a zero byte.
    return std::string(text, strnlen(text, item->size));
}

int BinConfigFile::getBuffer(const char* section, const char* key, void* buffer, size_t* size) const
{
    if (!buffer || !size)
        return -5;
    const Item* item = find(section, key);
    if (!item)
        return -1;
    // The caller's room is saved before *size is overwritten. Passing a room of 0 with a non-null
    // buffer is thus a way to ask for the size of a non-empty item: it returns -3 with *size
    // filled in.
    const size_t room = *size;
    *size = size_t(item->size);
    if (room < item->size)
        return -3;
    if (item->size)
        std::memcpy(buffer, item->data.get(), item->size);
    return 0;
}

// All setters end here. A refusal is silent and leaves the store unchanged, so a caller that must
// know has to look the item up afterwards. The data is copied; it may be null only when size is 0.
void BinConfigFile::set(const char* section, const char* key, uint8_t type, const void* data, size_t size)
{
    std::string full = fullKey(section, key);
    if (full.size() > kMaxFullKey || size > 0xFFFFFFFFull)
        return;
    auto item = std::make_unique<Item>();
    item->type = type;
    item->keyLength = uint8_t(full.size() + 1);
    item->key = full;
    item->data.reset(new uint8_t[size ? size : 1]);
    item->size = size;
    if (size)
        std::memcpy(item->data.get(), data, size);
    items[full] = std::move(item);
}

void BinConfigFile::setBool(const char* section, const char* key, bool value)
{
    const uint8_t v = value ? 1 : 0;
    set(section, key, ITEM_BOOL, &v, 1);
}

void BinConfigFile::setInt(const char* section, const char* key, int value)
{
    const int32_t v = value;
    set(section, key, ITEM_INT, &v, 4);
}

void BinConfigFile::setDouble(const char* section, const char* key, double value)
{
    set(section, key, ITEM_DOUBLE, &value, 8);
}

// The zero byte is stored too, so "abc" has size 4; null is stored as the empty text.
void BinConfigFile::setString(const char* section, const char* key, const char* value)
{
    const char* text = value ? value : "";
    set(section, key, ITEM_STRING, text, std::strlen(text) + 1);
}

// Null data with size 0 is accepted and stores an empty item, which itemExists() reports as
// present.
void BinConfigFile::setBuffer(const char* section, const char* key, const void* data, size_t size)
{
    if (!data && size)
        return;
    set(section, key, ITEM_BUFFER, data, size);
}

bool BinConfigFile::itemExists(const char* section, const char* key) const
{
    return find(section, key) != nullptr;
}

void BinConfigFile::removeItemIfExists(const char* section, const char* key)
{
    items.erase(fullKey(section, key));
}

std::vector<std::string> BinConfigFile::getPathItems(const char* path) const
{
    std::vector<std::string> names;
    const std::string p = path ? path : "";
    if (p.empty()) {
        // A set is needed for sorted names, as full keys sort differently: "a-b/x" comes before
        // "a/x", yet "a" comes before "a-b".
        std::set<std::string> sections;
        for (const auto& entry : items)
            sections.insert(entry.first.substr(0, entry.first.find('/')));
        names.assign(sections.begin(), sections.end());
        return names;
    }
    // The closing slash keeps the path "ab" from matching keys of a section "abc".
    const std::string prefix = p.back() == '/' ? p : p + "/";
    // Keys sharing a prefix are adjacent in the map, so the walk starts at the first and stops at
    // the first mismatch. With "a/b/c", "a/b/d" and "a/e", the path "a" gives b, b, e.
    for (auto it = items.lower_bound(prefix); it != items.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        const std::string rest = it->first.substr(prefix.size());
        names.push_back(rest.substr(0, rest.find('/')));
    }
    return names;
}
