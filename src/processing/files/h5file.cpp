#include "h5file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

// Element sizes of the _DataType codes 0-11.
const size_t kTypeSize[12] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 4, 8};

// HDF5 link names cannot hold '/' and "." names the group itself: such items have no
// dataset of their own name.
bool storableName(const std::string& name)
{
    return !name.empty() && name != "." && name.find('/') == std::string::npos;
}

std::mutex countLock;
std::unordered_map<std::string, size_t> counts; // file and base path: the count found last

// The frames listed under a base path of a file (by device and inode) in the state (size and
// times) the file had when they were counted, or when this process's own save of the last of
// them left it. A file in that state still holds them: every write to it changes its change
// time. What an own save left is known without a look at the file.
struct Listed {
    size_t count = 0;
    off_t size = 0;
    struct timespec mtime {}, ctime {};
};
std::unordered_map<std::string, Listed> listed;

std::string listedKey(const struct stat& st, const std::string& base)
{
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + base;
}

bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool knownListed(const struct stat& st, const std::string& base, size_t* count)
{
    std::lock_guard<std::mutex> hold(countLock);
    const auto at = listed.find(listedKey(st, base));
    if (at == listed.end() || at->second.size != st.st_size || !sameTime(at->second.mtime, st.st_mtim) ||
        !sameTime(at->second.ctime, st.st_ctim))
        return false;
    *count = at->second.count;
    return true;
}

void rememberListed(const struct stat& st, const std::string& base, size_t count)
{
    std::lock_guard<std::mutex> hold(countLock);
    if (listed.size() > 256)
        listed.clear();
    listed[listedKey(st, base)] = Listed {count, st.st_size, st.st_mtim, st.st_ctim};
}

size_t knownCount(const std::string& key)
{
    std::lock_guard<std::mutex> hold(countLock);
    const auto at = counts.find(key);
    return at == counts.end() ? 0 : at->second;
}

void rememberCount(const std::string& key, size_t count)
{
    std::lock_guard<std::mutex> hold(countLock);
    if (counts.size() > 256)
        counts.clear();
    counts[key] = count;
}

} // namespace

H5File::~H5File()
{
    close();
}

int H5File::logError(int code, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    lastErrorText = formatTextV(format, args);
    va_end(args);
    return code;
}

int H5File::open(const char* path, bool anew)
{
    close();
    auto file = std::make_unique<HDF>();
    if (!path || file->open(path, anew ? HDF::OVERWRITE : HDF::READWRITE, 0) != 0) {
        if (path && !file->lastError().empty())
            logError(-1, "%s", file->lastError().c_str());
        return -1;
    }
    hdf = std::move(file);
    this->path = path;
    return 0;
}

int H5File::openForReading(const char* path, int waitMs, std::unique_ptr<hdfjournal::Guard> held)
{
    close();
    auto file = std::make_unique<HDF>();
    if (!path || file->openReading(path, waitMs, std::move(held)) != 0) {
        if (path && !file->lastError().empty())
            logError(-1, "%s", file->lastError().c_str());
        return -1;
    }
    hdf = std::move(file);
    this->path = path;
    return 0;
}

void H5File::abandon()
{
    saved = false;
    if (hdf)
        hdf->close();
    hdf.reset();
}

int H5File::close()
{
    if (!hdf)
        return 0;
    // The library writes what it still holds at the close: a full disk shows here.
    const int rc = hdf->commit();
    if (rc != 0)
        logError(-1, "%s", hdf->lastError().empty() ? "the file could not be closed" : hdf->lastError().c_str());
    struct stat st {};
    if (rc == 0 && saved && hdf->committedState(&st))
        rememberListed(st, savedBase, savedCount);
    saved = false;
    hdf.reset();
    return rc != 0 ? -1 : 0;
}

size_t H5File::frameCount(const char* basePath) const
{
    const std::string base = basePath && std::strcmp(basePath, "/") != 0 ? basePath : "";
    if (!hdf || !hdf->exists(base.empty() ? "/" : base))
        return 0;
    // Frames are Frame_0, Frame_1, ... without gaps: the count is the first number without a
    // group, found by doubling and halving (a few lookups, whatever the frames already there)
    // instead of walking every member of the group.
    // The count found last for this file is only a guess to begin with, checked by two lookups:
    // the lookups of a large group are what a count costs.
    auto has = [&](size_t n) { return hdf->exists(formatText("%s/Frame_%zu", base.c_str(), n)); };
    const std::string key = path + ":" + base;
    size_t guess = knownCount(key);
    size_t count = 0;
    if (guess > 0 && has(guess - 1) && !has(guess)) {
        count = guess;
    } else if (has(0)) {
        size_t below = guess > 0 && has(guess - 1) ? guess - 1 : 0; // Frame_below stands
        size_t step = 1, above = below + 1;                         // Frame_above not known to
        while (has(above)) {
            below = above;
            if (step > (SIZE_MAX >> 2))
                break;
            step *= 2;
            above = below + step;
        }
        while (above - below > 1) {
            const size_t middle = below + (above - below) / 2;
            (has(middle) ? below : above) = middle;
        }
        count = below + 1;
    }
    rememberCount(key, count);
    return count;
}

size_t H5File::listedFrameCount(const char* basePath) const
{
    // The root is named by an empty base path as by "/".
    const std::string base = basePath && std::strcmp(basePath, "/") != 0 ? basePath : "";
    struct stat st {};
    const bool known = hdf && hdf->openedState(&st);
    size_t count = 0;
    // A file made anew at a freed inode within one tick of the file times' clock can stand in
    // the size and times of the one counted there: what is known is checked at its end (its
    // last frame there, none after it) before it is taken.
    if (known && knownListed(st, base, &count) &&
        (count == 0 || hdf->exists(formatText("%s/Frame_%zu", base.c_str(), count - 1))) &&
        !hdf->exists(formatText("%s/Frame_%zu", base.c_str(), count)))
        return count;
    count = frameCount(basePath);
    // A save stopped part-way (killed) leaves its frame's group without all of the frame:
    // that frame is not listed, since no load gives it, and the next save takes its place.
    if (count > 0 && !holdsWholeFrame(formatText("%s/Frame_%zu", base.c_str(), count - 1)))
        --count;
    if (known)
        rememberListed(st, base, count);
    return count;
}

bool H5File::holdsWholeFrame(const std::string& group) const
{
    // Each name is looked up once: the group is kept open for its items, and a missing Data
    // has no element count.
    if (!hdf || !hdf->isGroup(group))
        return false;
    const uint32_t width = hdf->getU32(group + "/Width", 0);
    const uint32_t height = hdf->getU32(group + "/Height", 0);
    if (width == 0 || height == 0)
        return false;
    const int64_t elements = hdf->elementCount(group + "/Data");
    return elements >= 0 && uint64_t(elements) == uint64_t(width) * height;
}

int H5File::loadFrame(const char* basePath, unsigned frame, Buffer<unsigned char>& data, _DataType& type,
                      unsigned& width, unsigned& height, FrameMetaDataMap& metaData)
{
    const std::string base = basePath ? basePath : "";
    if (!hdf)
        return logError(-2, "File not open.");
    const std::string group = formatText("%s/Frame_%u", base.c_str(), frame);
    if (!hdf->exists(group))
        return logError(-4, "Frame %d in path %s not found.", int(frame), base.c_str());

    const std::string dataPath = group + "/Data";
    const int t = hdf->type(dataPath);
    width = hdf->getU32(group + "/Width", 0);
    height = hdf->getU32(group + "/Height", 0);
    type = static_cast<_DataType>(t);
    if (width == 0 || height == 0)
        return logError(-3, "Invalid data for frame %u", frame);

    const int64_t elements = hdf->elementCount(dataPath);
    if (elements >= 0) {
        const uint64_t count = uint64_t(width) * uint64_t(height);
        size_t elementSize = 0;
        switch (t) {
        case DT_I16: elementSize = 2; break;
        case DT_I32:
        case DT_U32: elementSize = 4; break;
        case DT_U64:
        case DT_DOUBLE: elementSize = 8; break;
        default: break;
        }
        if (elementSize) {
            // Data must hold the frame exactly: a shorter one would leave the end of the
            // buffer unread, a longer one is not this frame.
            if (uint64_t(elements) != count || count > UINT64_MAX / elementSize)
                return logError(-3, "Invalid data for frame %u", frame);
            int rc = HDF::ERR_ERROR;
            try {
                data.resize(count * elementSize);
                switch (t) {
                case DT_I16: rc = hdf->getI16Buff(dataPath, reinterpret_cast<short*>(data.data), count); break;
                case DT_I32: rc = hdf->getI32Buff(dataPath, reinterpret_cast<int*>(data.data), count); break;
                case DT_U32: rc = hdf->getU32Buff(dataPath, reinterpret_cast<unsigned*>(data.data), count); break;
                case DT_U64:
                    rc = hdf->getU64Buff(dataPath, reinterpret_cast<unsigned long long*>(data.data), count);
                    break;
                case DT_DOUBLE: rc = hdf->getDoubleBuff(dataPath, reinterpret_cast<double*>(data.data), count); break;
                default: break;
                }
            } catch (const std::bad_alloc&) {
                rc = HDF::ERR_ERROR;
            }
            if (rc != 0)
                return logError(-3, "Invalid data for frame %u", frame);
        }
    }
    loadMetaDataFromHDF(group, metaData);
    return 0;
}

int H5File::saveFrame(const char* basePath, void* data, _DataType type, unsigned width, unsigned height,
                      FrameMetaDataMap& metaData, uint8_t /*compressLevel*/, const GroupWriter& extra)
{
    const std::string base = basePath ? basePath : "";
    if (!hdf)
        return logError(-2, "File not open.");
    if (type != DT_I16 && type != DT_I32 && type != DT_U32 && type != DT_U64 && type != DT_DOUBLE)
        return logError(-5, "Frames of data type %u cannot be stored.", unsigned(type));
    const uint64_t count = uint64_t(width) * uint64_t(height);
    if (!data && count > 0)
        return logError(-5, "No frame data to store.");
    const size_t n = listedFrameCount(base.c_str());
    const std::string group = formatText("%s/Frame_%zu", base.c_str(), n);
    // What a stopped save left of its frame (not counted) gives way to this one.
    if (hdf->exists(group) && !holdsWholeFrame(group) && hdf->remove(group) != 0)
        return logError(-5, "Cannot write frame %s: a save stopped part-way left it, and it cannot be removed.",
                        group.c_str());
    if (hdf->exists(group))
        return logError(-5, "Cannot write frame %s: the group exists already.", group.c_str());

    double acqTime = 0, startTime = 0;
    metaDataDouble(metaData, "Acq time", &acqTime);
    metaDataDouble(metaData, "Start time", &startTime);

    std::string failed;
    auto check = [&](int status, const char* item) {
        if (status < 0 && failed.empty())
            failed = group + "/" + item;
    };
    check(hdf->setU32(group + "/Width", width), "Width");
    check(hdf->setU32(group + "/Height", height), "Height");
    check(hdf->setDouble(group + "/AcqTime", acqTime), "AcqTime");
    check(hdf->setDouble(group + "/StartTime", startTime), "StartTime");
    if (failed.empty() && extra && !extra(*hdf, group))
        failed = group;
    if (failed.empty()) {
        const std::string dataPath = group + "/Data";
        int status = 0;
        switch (type) {
        case DT_I16: status = hdf->setI16Buff(dataPath, static_cast<const short*>(data), count); break;
        case DT_I32: status = hdf->setI32Buff(dataPath, static_cast<const int*>(data), count); break;
        case DT_U32: status = hdf->setU32Buff(dataPath, static_cast<const unsigned*>(data), count); break;
        case DT_U64: status = hdf->setU64Buff(dataPath, static_cast<const unsigned long long*>(data), count); break;
        default: status = hdf->setDoubleBuff(dataPath, static_cast<const double*>(data), count); break;
        }
        check(status, "Data");
    }
    if (failed.empty() && !addMetaDataToHDF(group, metaData))
        failed = group + "/MetaData";
    if (failed.empty() && width > 0 && height > 0) {
        // Whole, and the last: the next count of the file as this save leaves it needs no look.
        saved = true;
        savedBase = base;
        savedCount = n + 1;
    }
    if (!failed.empty()) {
        // A half-written group would count as a frame that cannot be loaded.
        if (hdf->exists(group))
            hdf->remove(group);
        // The library's own words, where it gave any ("File too large").
        const std::string reason = hdf->lastError();
        if (!reason.empty())
            return logError(-5, "Cannot write %s: %s.", failed.c_str(), reason.c_str());
        return logError(-5, "Cannot write %s.", failed.c_str());
    }
    return 0;
}

bool H5File::addMetaDataToHDF(std::string framePath, FrameMetaDataMap& metaData)
{
    if (!hdf)
        return false;
    bool ok = true;
    for (const auto& [key, item] : metaData) {
        if (!item || item->type() > DT_STRING || !storableName(item->name()))
            continue;
        const std::string path = framePath + "/MetaData/" + item->name();
        const _DataType t = item->type();
        const size_t count = item->size() / kTypeSize[t];
        const void* v = item->data();
        if (count > 0 && !v)
            continue;
        int status = 0;
        if (count == 1) {
            switch (t) {
            case DT_CHAR: status = hdf->setChar(path, *static_cast<const char*>(v)); break;
            case DT_BYTE: status = hdf->setByte(path, *static_cast<const unsigned char*>(v)); break;
            case DT_I16: status = hdf->setI16(path, *static_cast<const short*>(v)); break;
            case DT_U16: status = hdf->setU16(path, *static_cast<const unsigned short*>(v)); break;
            case DT_I32: status = hdf->setI32(path, *static_cast<const int*>(v)); break;
            case DT_U32: status = hdf->setU32(path, *static_cast<const unsigned*>(v)); break;
            case DT_I64: status = hdf->setI64(path, *static_cast<const long long*>(v)); break;
            case DT_U64: status = hdf->setU64(path, *static_cast<const unsigned long long*>(v)); break;
            case DT_FLOAT: status = hdf->setFloat(path, *static_cast<const float*>(v)); break;
            case DT_DOUBLE: status = hdf->setDouble(path, *static_cast<const double*>(v)); break;
            case DT_BOOL: {
                // The whole 32-bit value decides, not only its first byte.
                int32_t flag = 0;
                std::memcpy(&flag, v, sizeof(flag));
                status = hdf->setBool(path, flag != 0);
                break;
            }
            default: continue; // text items are not stored
            }
        } else {
            switch (t) {
            case DT_CHAR:
                status = hdf->setString(path, std::string(static_cast<const char*>(v), v ? item->size() : 0));
                break;
            case DT_BYTE: status = hdf->setByteBuff(path, static_cast<const unsigned char*>(v), count); break;
            case DT_I16: status = hdf->setI16Buff(path, static_cast<const short*>(v), count); break;
            case DT_U16: status = hdf->setU16Buff(path, static_cast<const unsigned short*>(v), count); break;
            case DT_I32: status = hdf->setI32Buff(path, static_cast<const int*>(v), count); break;
            case DT_U32: status = hdf->setU32Buff(path, static_cast<const unsigned*>(v), count); break;
            case DT_I64: status = hdf->setI64Buff(path, static_cast<const long long*>(v), count); break;
            case DT_U64: status = hdf->setU64Buff(path, static_cast<const unsigned long long*>(v), count); break;
            case DT_DOUBLE: status = hdf->setDoubleBuff(path, static_cast<const double*>(v), count); break;
            default: continue; // float and bool arrays and text items are not stored
            }
        }
        if (status < 0)
            ok = false;
    }
    return ok;
}

void H5File::loadMetaDataFromHDF(std::string framePath, FrameMetaDataMap& metaData)
{
    if (!hdf)
        return;
    const std::string group = framePath + "/MetaData";
    if (!hdf->exists(group))
        return;
    for (const std::string& name : hdf->subItems(group)) {
        const std::string path = group + "/" + name;
        const int t = hdf->type(path);
        const int64_t elements = hdf->elementCount(path);
        if (elements < 0)
            continue;
        FrameMetaData* item = nullptr;
        try {
            if (t <= int(DT_DOUBLE) && elements == 1) {
                unsigned char value[8] = {};
                switch (t) {
                case DT_CHAR: { char v = hdf->getChar(path, 0); std::memcpy(value, &v, sizeof v); break; }
                case DT_BYTE: { unsigned char v = hdf->getByte(path, 0); std::memcpy(value, &v, sizeof v); break; }
                case DT_I16: { short v = hdf->getI16(path, 0); std::memcpy(value, &v, sizeof v); break; }
                case DT_U16: { unsigned short v = hdf->getU16(path, 0); std::memcpy(value, &v, sizeof v); break; }
                case DT_I32: { int v = hdf->getI32(path, 0); std::memcpy(value, &v, sizeof v); break; }
                case DT_U32: { unsigned v = hdf->getU32(path, 0); std::memcpy(value, &v, sizeof v); break; }
                case DT_I64: { long long v = hdf->getI64(path, 0); std::memcpy(value, &v, sizeof v); break; }
                case DT_U64: { unsigned long long v = hdf->getU64(path, 0); std::memcpy(value, &v, sizeof v); break; }
                case DT_FLOAT: { float v = hdf->getFloat(path, 0); std::memcpy(value, &v, sizeof v); break; }
                default: { double v = hdf->getDouble(path, 0); std::memcpy(value, &v, sizeof v); break; }
                }
                item = new FrameMetaData(name.c_str(), name.c_str(), static_cast<_DataType>(t), value, kTypeSize[t]);
            } else if (t == 10) { // any string dataset
                if (elements != 1)
                    continue;
                const std::string text = hdf->getString(path, "");
                item = new FrameMetaData(name.c_str(), name.c_str(), DT_CHAR, text.data(), text.size());
            } else if (t >= int(DT_BYTE) && t <= int(DT_DOUBLE) && t != int(DT_FLOAT)) {
                const uint64_t count = uint64_t(elements);
                const size_t bytes = count * kTypeSize[t];
                void* block = bytes ? std::malloc(bytes) : nullptr;
                if (bytes && !block)
                    continue;
                int rc = 0;
                switch (t) {
                case DT_BYTE: rc = hdf->getByteBuff(path, static_cast<unsigned char*>(block), count); break;
                case DT_I16: rc = hdf->getI16Buff(path, static_cast<short*>(block), count); break;
                case DT_U16: rc = hdf->getU16Buff(path, static_cast<unsigned short*>(block), count); break;
                case DT_I32: rc = hdf->getI32Buff(path, static_cast<int*>(block), count); break;
                case DT_U32: rc = hdf->getU32Buff(path, static_cast<unsigned*>(block), count); break;
                case DT_I64: rc = hdf->getI64Buff(path, static_cast<long long*>(block), count); break;
                case DT_U64: rc = hdf->getU64Buff(path, static_cast<unsigned long long*>(block), count); break;
                default: rc = hdf->getDoubleBuff(path, static_cast<double*>(block), count); break;
                }
                if (rc != 0) {
                    std::free(block);
                    continue;
                }
                item = new FrameMetaData(name.c_str(), name.c_str(), static_cast<_DataType>(t), block, bytes, true);
            }
        } catch (const std::bad_alloc&) {
            continue;
        }
        if (item)
            putMetaData(metaData, item);
    }
}
