/*
 * Keeps sparse Timepix frames in memory and moves them to and from text pixel logs that have a
 * binary index beside them. addPixels appends 4-byte records to one byte buffer and their offsets
 * to a frame table; frame() expands one table entry into a dense 16-bit image, and save() prints
 * the entries not yet saved. Buffers and counters change under dataSync, the reference count under
 * refSync. Writers take the name lock, check both files, then append through a helper that undoes
 * a failed write. load() goes the other way and replaces what is held with one frame from a log.
 */
#include "data/tpxpixels.h"
#include "cnumbers.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "data/binarymultiframe.h"
#include "fileutils.h"
#include "namelock.h"
#include "replacefile.h"
#include "strutils.h"
#include "typedvalues.h"
#include "zverrors.h"
#include "zvlog.h"

namespace {

// Used when init() is given 0: room for 10,000,000 records of 4 bytes.
constexpr uint64_t kDefaultDataSize = 40000000;
// Frame entries a list starts with; addPixels doubles the table as frames come. Sizing it to
// the store's whole capacity (one entry per 10 bytes, 52 million for 500 MB) zeroed 1.7 GB
// before a sparse run of a few frames could begin.
constexpr uint64_t kInitialFrameInfos = 65536;
// A record is two little-endian 16-bit numbers, the value first and the pixel index second. The
// bytes 05 00 02 01 mean value 5 at pixel 258.
constexpr uint64_t kRecordSize = 4;
// The record's pixel index is a 16-bit field.
constexpr int64_t kMaxRecordIndex = 0xFFFF;
// Header items longer than this are left out of the log.
constexpr uint64_t kMaxHeaderItemSize = 999;
// Counting without an index looks at the end of the log only.
constexpr int64_t kCountTailSize = 900000;
// Lines the frame search reads into a fixed buffer in other writers; longer ones are noise.
constexpr int32_t kMaxHeaderLineLength = 9997;
// Below this range the bisection gives way to a forward scan.
constexpr int64_t kLinearScanRange = 65536;

// frame() writes items under these names and itemDouble() looks them up by them, so a changed
// spelling would make saved frames lose their times.
const char* const kAcqTime = "Acq time";
const char* const kAcqTimeDesc = "Acquisition time [s]";
const char* const kStartTime = "Start time";
const char* const kStartTimeDesc = "Acquisition start time";

// A std::string must not be built from a null pointer, so a null path becomes an empty one.
const char* nz(const char* text)
{
    return text ? text : "";
}

// Owns an open stream, which may be null after a failed fopen; the caller tests file before use.
struct FileCloser {
    explicit FileCloser(FILE* file) : file(file) {}
    ~FileCloser()
    {
        if (file)
            std::fclose(file);
    }
    // Closes now; false when buffered writes could not be completed.
    bool close()
    {
        // The pointer is cleared before closing so that the destructor cannot close the same
        // stream twice.
        FILE* f = file;
        file = nullptr;
        return f && std::fclose(f) == 0;
    }
    FILE* file;
};

// Lines of any length from the current position, with the offset each starts at.
struct LineReader {
    // Offsets are counted from the stream's position at construction, so seek first and build the
    // reader afterwards. Reading or seeking the stream elsewhere while the reader is in use would
    // make start wrong.
    explicit LineReader(FILE* file) : file(file), following(ftello(file)) {}
    ~LineReader() { std::free(line); }
    // The reader owns the buffer that getline allocates; a copy would free it a second time.
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The length of the next line (line feed included), -1 at the end.
    int32_t next()
    {
        start = following;
        // getline may move the buffer when it grows, so a pointer into line holds only until the
        // next call.
        const int32_t length = ::getline(file, &line, &capacity);
        if (length > 0)
            following += length;
        return length;
    }

    FILE* file;
    char* line = nullptr;
    size_t capacity = 0;
    off_t start = 0;
    off_t following;
};

bool exists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// mkdir -p with mode 0700.
void createDirs(const std::string& dir)
{
    if (dir.empty() || exists(dir))
        return;
    std::string partial;
    // Each pass takes a longer prefix of the path. For "/a/b" the search starts behind the leading
    // slash and gives "/a", then finds no further slash and gives "/a/b", which ends the loop.
    for (size_t at = 0; at != std::string::npos;) {
        const size_t slash = dir.find('/', at + 1);
        partial = dir.substr(0, slash);
        // The result of mkdir is not looked at; a directory that could not be made shows up when
        // the log in it is opened.
        if (!partial.empty() && !exists(partial))
            ::mkdir(partial.c_str(), 0700);
        at = slash;
    }
}

// Leaves the stream at its end, so a caller that wants to read must seek again. PlogAppend::open
// relies on this to start appending with a known position.
int64_t fileLength(FILE* file)
{
    if (fseeko(file, 0, SEEK_END) != 0)
        return -1;
    return static_cast<int64_t>(ftello(file));
}

bool writeU64(FILE* file, uint64_t value)
{
    // The low byte goes first whatever the machine's byte order: 300 is stored as 2C 01 followed
    // by six zero bytes. load() puts the number together in the same order.
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    return std::fwrite(bytes, 1, 8, file) == 8;
}

// One append of frames to a pixel log and its index. The log's lines go first; the index
// records, kept in memory meanwhile, are written only once the log's bytes are on disk, so
// an index never counts a frame whose data are missing. A failure puts both files back to
// what they held (removes them when they were new) and keeps the reason.
class PlogAppend {
public:
    PlogAppend(std::string logPath, std::string indexPath)
        : logPath(std::move(logPath)), indexPath(std::move(indexPath))
    {
        // Both sizes are taken before anything is opened, because opening a new log creates it. -1
        // stands for a file that does not exist, which is different from an empty one.
        logBefore = sizeOf(this->logPath);
        indexBefore = sizeOf(this->indexPath);
        rollback.add(this->logPath);
        rollback.add(this->indexPath);
    }
    ~PlogAppend()
    {
        // A log still open here means finish() was never reached, so the partial append is undone.
        // finish() clears the pointer itself, and after it this does nothing.
        if (log.file)
            putBack();
    }
    // Opens the log at its end (a log made here then carries the name's lock); false with the
    // reason kept.
    bool open(zv::NameLock& lock)
    {
        // Append mode keeps what the log holds; "w" is used only when the file was absent at
        // construction.
        log.file = std::fopen(logPath.c_str(), logBefore >= 0 ? "a" : "w");
        if (!log.file)
            return note(errno);
        if (!lock.lockMadeFile()) {
            // Another writer's now: left as it is.
            std::fclose(log.file);
            // With the pointer cleared the destructor skips the rollback, which would otherwise
            // alter a file that belongs to the other writer.
            log.file = nullptr;
            why = lock.error();
            return false;
        }
        size = fileLength(log.file);
        if (size < 0)
            return note(errno);
        return true;
    }
    FILE* file() const { return log.file; }
    // The log's size when it was opened (0 for a new log).
    int64_t startSize() const { return size; }
    // The frames the index held before this append.
    int64_t indexRecords() const { return indexBefore > 0 ? indexBefore / 8 : 0; }
    // The next frame starts here.
    void addRecord() { records.push_back(static_cast<uint64_t>(ftello(log.file))); }
    // The log closed, then the records appended to the index. False with everything put back.
    bool finish()
    {
        // A failed line left its reason in errno; the stream only keeps the flag.
        const int pending = errno;
        errno = 0;
        bool ok = !std::ferror(log.file) && std::fflush(log.file) == 0;
        int err = errno ? errno : pending;
        FILE* f = log.file;
        log.file = nullptr;
        // Closing can fail too. Its error is taken only when nothing failed before, so the first
        // cause is the one reported.
        if (std::fclose(f) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (ok) {
            // The index is created even when there are no records to add. prepareLog refuses a log
            // without an index, so a log holding just its header can still be continued later.
            FileCloser index(std::fopen(indexPath.c_str(), indexBefore >= 0 ? "ab" : "wb"));
            ok = index.file != nullptr;
            for (size_t i = 0; ok && i < records.size(); ++i)
                ok = writeU64(index.file, records[i]);
            err = errno;
            if (ok && std::ferror(index.file))
                ok = false;
            // Closing flushes the buffered records, so its result decides whether the index is
            // complete.
            if (index.file && !index.close() && ok) {
                ok = false;
                err = errno;
            }
        }
        if (!ok) {
            note(err);
            putBack();
        }
        return ok;
    }
    const std::string& reason() const { return why; }

private:
    static int64_t sizeOf(const std::string& path)
    {
        struct stat info;
        return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
    }
    // The log is closed before the rollback, so no buffered bytes can reach the file after it has
    // been restored.
    void putBack()
    {
        if (log.file) {
            std::fclose(log.file);
            log.file = nullptr;
        }
        rollback.restore();
    }
    bool note(int err)
    {
        // The first reason wins, and a missing error number is reported as a general input/output
        // error.
        if (why.empty())
            why = std::strerror(err ? err : EIO);
        return false;
    }

    std::string logPath, indexPath;
    int64_t logBefore = -1, indexBefore = -1, size = 0;
    FileCloser log{nullptr};
    std::vector<uint64_t> records;
    zv::AppendRollback rollback;
    std::string why;
};

// "[Frame %d" at the start of a line: the frame number.
bool parseFrameNumber(const char* line, int64_t* number)
{
    // The literal text must match up to the number, so the header's "[File Meta Data]" line is
    // turned down. On failure *number is left as it was.
    long long value = 0;
    if (std::sscanf(line, "[Frame %lld", &value) != 1)
        return false;
    *number = value;
    return true;
}

// Two integers separated by white space ("%d\t%d").
bool parseRecord(const char* line, long long* index, long long* value)
{
    char* end = nullptr;
    errno = 0;
    *index = std::strtoll(line, &end, 10);
    // strtoll leaves end at its start when it finds no digits. That is how a blank line, or a line
    // with an index but no value, is rejected.
    if (end == line)
        return false;
    const char* rest = end;
    *value = std::strtoll(rest, &end, 10);
    return end != rest;
}

// Whether every value of the element type reads back unchanged from a pixel record's
// 16-bit value (signed values through their two's complement bits).
bool fitsRecordValue(uint8_t type)
{
    return type == DT_BYTE || type == DT_U16 || type == DT_I16;
}

// Gives 0 when the item is missing, has no bytes or is shorter than a double. The bytes are copied
// because they need not be aligned.
double itemDouble(const std::map<std::string, MetaData*>& items, const char* name)
{
    auto it = items.find(name);
    double value = 0;
    if (it != items.end() && it->second && it->second->data() && it->second->size() >= sizeof(double))
        std::memcpy(&value, it->second->data(), sizeof(double));
    return value;
}

template <typename T>
std::string valuesText(const void* bytes, uint64_t size)
{
    // Bytes that do not fill a whole element are dropped: 10 bytes read as 32-bit integers give
    // two values.
    return zv::BinaryMultiMpxFrame::toString(static_cast<const T*>(bytes), size / sizeof(T));
}

} // namespace

TpxPixels::TpxPixels(uint32_t dataId, zv::IZarvo* core)
    : core(core), dataMgr(core ? core->dataMgr() : nullptr), dataId(dataId)
{
}

TpxPixels::~TpxPixels() = default;

// Hands the code back so that a caller can log and return in one statement.
int TpxPixels::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = zv::formatLogText(format, args);
    va_end(args);
    if (core)
        core->logMsg(nullptr, 0, "%s", text.c_str());
    else
        zv::zvLogMsg(0, "%s", text.c_str());
    return code;
}

// ---- IData ------------------------------------------------------------------------------

uint32_t TpxPixels::dataFormat()
{
    return ZV_DATAFORMAT_TPX_PIXELS;
}

uint32_t TpxPixels::dataFormatUID()
{
    return ZV_DATAFORMAT_TPX_PIXELS;
}

bool TpxPixels::canCastToDataFormat(uint32_t format)
{
    return format == ZV_DATAFORMAT_TPX_PIXELS;
}

// Gives the caller no exclusion. The methods that touch the buffers take dataSync themselves.
int TpxPixels::lock(uint32_t)
{
    return 0;
}

int TpxPixels::unlock()
{
    return 0;
}

bool TpxPixels::isLocked()
{
    return false;
}

void TpxPixels::incRefCount()
{
    refSync.lock(ZV_TIMEOUT_INFINITE);
    ++refCnt;
    refSync.unlock();
}

// The call that takes the count below one deletes the object, so a caller must not use it after
// giving up its reference.
void TpxPixels::decRefCount()
{
    refSync.lock(ZV_TIMEOUT_INFINITE);
    const int left = --refCnt;
    refSync.unlock();
    // Outside the lock: destroy deletes the lock with the object.
    if (left < 1)
        destroy();
}

uint32_t TpxPixels::refCount()
{
    refSync.lock(ZV_TIMEOUT_INFINITE);
    const int count = refCnt;
    refSync.unlock();
    return count > 0 ? static_cast<uint32_t>(count) : 0;
}

uint32_t TpxPixels::dataID()
{
    return dataId;
}

int TpxPixels::setDataID(uint32_t)
{
    return 0;
}

uint64_t TpxPixels::frameCount()
{
    return frameCnt;
}

zv::IMpxFrame* TpxPixels::asIMpxFrame(uint32_t index)
{
    if (!dataMgr)
        return nullptr;
    // This looks at the table's size, not at the number of frames. A store that has been
    // initialised but holds no frames gets past it and is turned down by the range check in
    // frame().
    if (frameInfos.size == 0) {
        logError(ZV_ERR_NO_DATA, "No pixels to convert to frame");
        return nullptr;
    }
    return frame(index);
}

zv::IDev* TpxPixels::device()
{
    return dev;
}

void TpxPixels::setDevice(zv::IDev* device)
{
    dev = device;
    // A null device, or one that is not a pixel detector, gives null here; the chip count and
    // frame size then keep their earlier values.
    devMpx = dynamic_cast<zv::IDevMpx*>(device);
    if (devMpx) {
        chipCnt = devMpx->chipCount();
        frameWidth = devMpx->width();
        frameHeight = devMpx->height();
    }
}

void TpxPixels::onEvent(int32_t) {}

// Gives up one reference when others remain and returns -1; otherwise the object is deleted and 0
// returned. With a count of 2 the first call leaves 1, and the second deletes.
int TpxPixels::destroy()
{
    if (refCount() > 1) {
        decRefCount();
        return -1;
    }
    // The data manager is told while the object is still whole; no member may be used once it has
    // been deleted.
    if (dataMgr)
        dataMgr->removeData(this);
    delete this;
    return 0;
}

// ---- metadata ---------------------------------------------------------------------------

void TpxPixels::setItem(const char* name, const char* desc, uint32_t type, const void* bytes, uint64_t size)
{
    // An old item is removed rather than overwritten, so the new one may differ in type, size and
    // description.
    if (metaItems.has(name))
        metaItems.remove(name);
    metaItems.add(name, desc, static_cast<uint8_t>(type), bytes, size);
}

// ---- frames in memory -------------------------------------------------------------------

uint64_t TpxPixels::heldFrames() const
{
    return std::min(frameCnt, frameInfos.size);
}

uint64_t TpxPixels::heldBytes() const
{
    return std::min(dataUsed, pixelData.size);
}

int TpxPixels::init(uint64_t size)
{
    if (size == 0)
        size = kDefaultDataSize;
    dataSync.lock(ZV_TIMEOUT_INFINITE);
    int rc = 0;
    try {
        pixelData.resize(size);
        // Never fewer entries than frames held: they stay.
        const uint64_t frames = std::max<uint64_t>(1, std::min(size / 10, std::max(kInitialFrameInfos, frameCnt)));
        if (frameInfos.capacity < frames) {
            frameInfos.resize(frames);
            std::memset(static_cast<void*>(frameInfos.data), 0, frames * sizeof(TpxPixelFrameInfo));
        } else {
            frameInfos.resize(frames);
        }
    } catch (const std::bad_alloc&) {
        rc = ZV_ERR_NO_MEMORY;
    }
    dataSync.unlock();
    if (rc)
        return logError(rc, "Cannot allocate memory (%llu bytes) for pixels", static_cast<unsigned long long>(size));
    return 0;
}

// The offsets in infos count from the start of data, not of the store. Frames and bytes are taken
// together or not at all, since both size checks come before the first change to the counters.
int TpxPixels::addPixels(const unsigned char* data, uint64_t size, const TpxPixelFrameInfo* infos, uint64_t count)
{
    if ((!data && size) || (!infos && count))
        return logError(ZV_ERR_INVALID_ARG, "Pixel data cannot be NULL");
    dataSync.lock(ZV_TIMEOUT_INFINITE);
    // The byte buffer does not grow here, unlike the frame table. A batch that would fill it to
    // the last byte is refused as well.
    if (dataUsed + size >= pixelData.size) {
        dataSync.unlock();
        return logError(ZV_ERR_BUFFER_FULL, "Memory for data from Timepix full.");
    }
    if (frameCnt + count >= frameInfos.size) {
        // Doubling keeps repeated calls cheap, and the second term covers one large batch. With
        // 65,536 entries and 65,535 frames held, adding one frame grows the table to 131,072.
        const uint64_t grown = std::max(2 * frameInfos.size, frameCnt + count);
        TpxPixelFrameInfo* fresh = new (std::nothrow) TpxPixelFrameInfo[grown];
        if (!fresh) {
            dataSync.unlock();
            return logError(ZV_ERR_NO_MEMORY, "Cannot allocate memory for %llu frames",
                            static_cast<unsigned long long>(grown));
        }
        std::memset(static_cast<void*>(fresh), 0, grown * sizeof(TpxPixelFrameInfo));
        // The old entries are copied before adopt() puts the new table in place of the old one.
        if (frameInfos.size)
            std::memcpy(static_cast<void*>(fresh), frameInfos.data, frameInfos.size * sizeof(TpxPixelFrameInfo));
        frameInfos.adopt(fresh, grown);
    }
    for (uint64_t i = 0; i < count; ++i) {
        TpxPixelFrameInfo info = infos[i];
        // Shifted from batch offsets to store offsets: with 400 bytes in use, a frame at 0 to 8
        // becomes 400 to 408.
        info.begin += dataUsed;
        info.end += dataUsed;
        frameInfos.data[frameCnt + i] = info;
    }
    if (size)
        std::memcpy(pixelData.data + dataUsed, data, size);
    // The counters move last, after the entries and bytes they cover are in place.
    frameCnt += count;
    dataUsed += size;
    dataSync.unlock();
    return 0;
}

int TpxPixels::setMatrixIndexSize(uint64_t size)
{
    // The record format has a two-byte pixel index, so no other size can be accepted.
    if (size != 2)
        return logError(ZV_ERR_INVALID_ARG, "Matrix index size must be 2");
    matrixIdxSize = size;
    return 0;
}

uint64_t TpxPixels::matrixIndexSize()
{
    return matrixIdxSize;
}

uint64_t TpxPixels::pixelsSize()
{
    return pixelData.size;
}

// Builds a new frame from one table entry and returns null on failure. The counters and the entry
// are copied under the lock, so the rest works on one consistent set of offsets.
zv::IMpxFrame* TpxPixels::frame(size_t index)
{
    if (!dataMgr)
        return nullptr;
    dataSync.lock(ZV_TIMEOUT_INFINITE);
    const uint64_t frames = heldFrames();
    const uint64_t used = heldBytes();
    TpxPixelFrameInfo info{};
    if (index < frames)
        info = frameInfos.data[index];
    dataSync.unlock();
    if (index >= frames) {
        logError(ZV_ERR_INVALID_ARG, "Frame index %zu out of range (%llu frames)", index,
                 static_cast<unsigned long long>(frames));
        return nullptr;
    }
    // A frame's values must fit in 4 GB; a log's header may claim any size.
    if (frameWidth > UINT32_MAX || frameHeight > UINT32_MAX || frameWidth * frameHeight > (uint64_t(1) << 31)) {
        logError(ZV_ERR_INVALID_ARG, "Frame size %llu x %llu is too large", static_cast<unsigned long long>(frameWidth),
                 static_cast<unsigned long long>(frameHeight));
        return nullptr;
    }
    zv::IMpxFrame* result =
        dataMgr->createFrame(static_cast<uint32_t>(frameWidth), static_cast<uint32_t>(frameHeight), ZV_FRAMETYPE_I16);
    if (!result)
        return nullptr;
    // Records name only some of the pixels; the others must read as zero.
    result->fillWithZeros();
    int16_t* values = result->dataI16();
    const uint64_t pixels = result->size();
    // Records the producer placed outside what it handed over are never read.
    const uint64_t end = std::min(info.end, used);
    if (values) {
        // The sum is compared, so an incomplete record at the end is not read. If a pixel occurs
        // twice, the later record wins.
        for (uint64_t at = info.begin; at + kRecordSize <= end; at += kRecordSize) {
            const unsigned char* record = pixelData.data + at;
            const uint16_t value = static_cast<uint16_t>(record[0] | record[1] << 8);
            const uint16_t pixel = static_cast<uint16_t>(record[2] | record[3] << 8);
            if (pixel < pixels)
                values[pixel] = static_cast<int16_t>(value);
        }
    }
    // The frame may already carry an item of this name; then only its value is replaced.
    const auto setTime = [result](const char* name, const char* desc, double value) {
        if (result->hasMetaData(name))
            result->setMetaDataRaw(name, &value, sizeof(value));
        else
            result->addMetaData(name, desc, DT_DOUBLE, &value, sizeof(value));
    };
    setTime(kAcqTime, kAcqTimeDesc, info.acqTime);
    setTime(kStartTime, kStartTimeDesc, info.startTime);
    for (const auto& item : metaItems.items()) {
        // The times belong to the single frame and were just set from its table entry. Items of
        // the same name in the store must not overwrite them.
        if (item.first == kAcqTime || item.first == kStartTime)
            continue;
        const MetaData* meta = item.second;
        if (result->hasMetaData(meta->name()))
            result->setMetaDataRaw(meta->name(), meta->data() ? meta->data() : "", meta->size());
        else
            result->addMetaData(meta->name(), meta->desc(), meta->type(), meta->data(), meta->size());
    }
    return result;
}

// The buffers stay allocated for further use. The saved counters must be reset too: with 10 frames
// marked as saved, the next 5 new ones would be taken for old and never written.
void TpxPixels::clear()
{
    dataSync.lock(ZV_TIMEOUT_INFINITE);
    frameCnt = 0;
    dataUsed = 0;
    savedFrameCnt = 0;
    savedDataSize = 0;
    dataSync.unlock();
}

// ---- pixel-log files --------------------------------------------------------------------

std::string TpxPixels::doubleToString(const double* values, uint64_t count)
{
    return MetaDataMap::doubleToString(values, count);
}

// Writes one "name:value" line per item and a blank line at the end. loadMetaData() splits the
// lines at the colon.
int TpxPixels::saveMetas(FILE* file, const std::map<std::string, MetaData*>& items)
{
    std::fputs("[File Meta Data]\n", file);
    for (const auto& entry : items) {
        const MetaData* item = entry.second;
        if (!item || item->size() > kMaxHeaderItemSize)
            continue;
        const void* bytes = item->data();
        // An item without bytes counts as empty, so the conversions below never read through a
        // null pointer.
        const uint64_t size = bytes ? item->size() : 0;
        std::string value;
        switch (item->type()) {
        case DT_CHAR:
            // Characters are written in full, while DT_STRING below stops at the first zero byte
            // and never goes past the item's size.
            if (size)
                value.assign(static_cast<const char*>(bytes), size);
            break;
        case DT_BYTE: value = valuesText<uint8_t>(bytes, size); break;
        case DT_I16: value = valuesText<int16_t>(bytes, size); break;
        case DT_U16: value = valuesText<uint16_t>(bytes, size); break;
        case DT_I32:
        case DT_BOOL: value = valuesText<int32_t>(bytes, size); break;
        case DT_U32: value = valuesText<uint32_t>(bytes, size); break;
        case DT_I64: value = valuesText<int64_t>(bytes, size); break;
        case DT_U64: value = valuesText<uint64_t>(bytes, size); break;
        case DT_FLOAT: value = valuesText<float>(bytes, size); break;
        case DT_DOUBLE: {
            // The value bytes of an item need not be aligned for doubles.
            std::vector<double> values(size / sizeof(double));
            if (!values.empty())
                std::memcpy(values.data(), bytes, values.size() * sizeof(double));
            value = doubleToString(values.data(), values.size());
            break;
        }
        case DT_STRING:
            if (size)
                value.assign(static_cast<const char*>(bytes), strnlen(static_cast<const char*>(bytes), size));
            break;
        default: break;
        }
        std::fprintf(file, "%s:%s\n", entry.first.c_str(), value.c_str());
    }
    std::fputs("\n", file);
    // The stream keeps its error flag, so callers may ignore this result and leave the check to
    // PlogAppend::finish().
    return std::ferror(file) ? ZV_ERR_WRITE_FILE : 0;
}

// Call with the log's name lock held, so that what is found here still holds when the log is
// opened.
int TpxPixels::prepareLog(const std::string& path, const std::string& indexPath)
{
    createDirs(getFileDir(path));
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return logError(ZV_ERR_OPEN_FILE, "Cannot open file: %s (%s)", path.c_str(),
                        S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "Not a regular file");
    // Frame numbers continue from the count in the index. Without it the next number is unknown,
    // so the log is not extended.
    if (exists(path) && !exists(indexPath))
        return logError(ZV_ERR_WRITE_FILE, "Cannot continue writting in to file %s. Missing index file.", path.c_str());
    return 0;
}

// Appends only the frames added since the last successful save, whichever path that one used. With
// 25 frames held and 10 saved, 15 are written.
int TpxPixels::save(const char* path, uint32_t, uint32_t)
{
    const cnum::Scope numbers;
    const std::string logPath = nz(path);
    if (logPath.size() < 4 || logPath.compare(logPath.size() - 4, 4, ZV_EXT_PIXEL_LOG) != 0) {
        const size_t dot = logPath.rfind('.');
        const size_t slash = logPath.rfind('/');
        std::string ext;
        // Only a dot in the file name counts: "run.txt" gives "txt", while "/data.v1/run" gives
        // nothing. The extension is needed just for the message.
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
            ext = logPath.substr(dot + 1);
        return logError(ZV_ERR_WRITE_FILE, "Invalid file type (*.%s). File type has to be pixel log (*.plog)",
                        ext.c_str());
    }

    // The producer may add frames meanwhile: take the counters, and copy the frame
    // information, whose buffer it may replace when it grows.
    std::vector<TpxPixelFrameInfo> infos;
    uint64_t frames = 0, used = 0;
    dataSync.lock(ZV_TIMEOUT_INFINITE);
    frames = heldFrames();
    used = heldBytes();
    if (savedFrameCnt < frames)
        infos.assign(frameInfos.data + savedFrameCnt, frameInfos.data + frames);
    dataSync.unlock();

    const std::string indexPath = logPath + ".idx";
    // Another writer of this log waits until these frames and their index records are in:
    // the sizes, the frame numbers and the offsets are this writer's alone.
    zv::NameLock lock(logPath);
    if (!lock.held())
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file: %s (%s)", logPath.c_str(), lock.error().c_str());
    int rc = prepareLog(logPath, indexPath);
    if (rc != 0)
        return rc;
    PlogAppend append(logPath, indexPath);
    if (!append.open(lock))
        return logError(ZV_ERR_OPEN_FILE, "Cannot open file: %s (%s)", logPath.c_str(), append.reason().c_str());
    FILE* log = append.file();
    // The header goes only into an empty log; when appending, the existing one stays.
    if (append.startSize() == 0) {
        if (!hasMetaData("Width")) {
            const int32_t width = static_cast<int32_t>(frameWidth);
            setItem("Width", "Width", DT_I32, &width, sizeof(width));
            if (!hasMetaData("Height")) {
                const int32_t height = static_cast<int32_t>(frameHeight);
                setItem("Height", "Height", DT_I32, &height, sizeof(height));
            }
        }
        saveMetas(log, metaItems.items());
    }
    // Frames are numbered from 1 across all appends: an index of 80 bytes holds 10 records, so the
    // next frame is 11.
    uint32_t number = static_cast<uint32_t>(append.indexRecords() + 1);

    for (const TpxPixelFrameInfo& info : infos) {
        // An empty frame gets no line, index record or number. If the second of three is empty,
        // the log holds frames 1 and 2, so numbers in the log can fall behind positions in memory.
        if (info.begin >= info.end)
            continue;
        append.addRecord();
        std::fprintf(log, "[Frame %u, %f, %f s]\n", number++, info.startTime, info.acqTime);
        // The end is capped to the bytes in use when the counters were taken.
        const uint64_t end = std::min(info.end, used);
        for (uint64_t at = info.begin; at + kRecordSize <= end; at += kRecordSize) {
            const unsigned char* record = pixelData.data + at;
            // The text has the pixel index first, the reverse of the order in memory: the bytes 05
            // 00 02 01 are printed as 258, a tab and 5.
            std::fprintf(log, "%u\t%u\n", static_cast<unsigned>(record[2] | record[3] << 8),
                         static_cast<unsigned>(record[0] | record[1] << 8));
        }
        std::fputs("\n", log);
    }
    // On failure both files are put back and the saved counters stay as they were, so the same
    // frames are written again by the next save.
    if (!append.finish())
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file: %s (%s)", logPath.c_str(), append.reason().c_str());

    dataSync.lock(ZV_TIMEOUT_INFINITE);
    // The counts taken at the start are stored, not the current ones; frames that arrived during
    // the writing are left for the next save.
    savedFrameCnt = frames;
    savedDataSize = used;
    dataSync.unlock();
    return 0;
}

// Appends one dense frame given by the caller and does not use the frames held in memory. Only
// nonzero pixels are written, so a frame of zeros leaves just its frame line.
int TpxPixels::saveFrameToPixelLog(const char* path, const void* values, uint8_t type, uint32_t width,
                                   uint32_t height, const std::map<std::string, MetaData*>& items)
{
    const cnum::Scope numbers;
    const std::string logPath = nz(path);
    const std::string indexPath = logPath + ".idx";
    const uint64_t pixels = uint64_t(width) * height;
    // Refused before any file is touched: a frame line without its pixels would stand for an
    // empty frame.
    const bool known = type == DT_BYTE || type == DT_U16 || type == DT_U32 || type == DT_I16 || type == DT_I32 ||
                       type == DT_U64 || type == DT_DOUBLE;
    if (!known || (!values && pixels))
        return -1;
    // The log is read back into 16-bit records: wider values (a Timepix3 64-bit frame, sums,
    // calibrated doubles) would come back cut to their low bits.
    if (!fitsRecordValue(type))
        return logError(ZV_ERR_WRONG_TYPE,
                        "Cannot save a frame of type %s to the pixel log %s: the log holds 16-bit values only",
                        typeNames[type], logPath.c_str());

    zv::NameLock lock(logPath);
    if (!lock.held())
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file: %s (%s)", logPath.c_str(), lock.error().c_str());
    int rc = prepareLog(logPath, indexPath);
    if (rc != 0)
        return rc;
    PlogAppend append(logPath, indexPath);
    if (!append.open(lock))
        return logError(ZV_ERR_OPEN_FILE, "Cannot open file: %s (%s)", logPath.c_str(), append.reason().c_str());
    FILE* log = append.file();
    if (append.startSize() == 0) {
        // The header shows the frame's own size, whatever its items say.
        std::map<std::string, MetaData*> header(items);
        // The header map only points at these items, so they must live until saveMetas has
        // returned. Working on a copy of the map leaves the caller's items untouched.
        const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
        MetaData widthItem("Width", "Width", DT_I32, &w, sizeof(w));
        MetaData heightItem("Height", "Height", DT_I32, &h, sizeof(h));
        header["Width"] = &widthItem;
        header["Height"] = &heightItem;
        saveMetas(log, header);
    }
    const uint32_t number = static_cast<uint32_t>(append.indexRecords() + 1);

    append.addRecord();
    std::fprintf(log, "[Frame %u, %f, %f s]\n", number, itemDouble(items, kStartTime), itemDouble(items, kAcqTime));
    for (uint64_t i = 0; i < pixels; ++i) {
        const unsigned n = static_cast<unsigned>(i);
        switch (type) {
        case DT_BYTE:
            if (const uint8_t v = static_cast<const uint8_t*>(values)[i])
                std::fprintf(log, "%u\t%u\n", n, static_cast<unsigned>(v));
            break;
        case DT_U16:
            if (const uint16_t v = static_cast<const uint16_t*>(values)[i])
                std::fprintf(log, "%u\t%u\n", n, static_cast<unsigned>(v));
            break;
        case DT_U32:
            if (const uint32_t v = static_cast<const uint32_t*>(values)[i])
                std::fprintf(log, "%u\t%u\n", n, v);
            break;
        case DT_I16:
            // Negative values are printed with their sign. load() keeps the low 16 bits, so -1
            // becomes FF FF, which frame() reads as -1 again.
            if (const int16_t v = static_cast<const int16_t*>(values)[i])
                std::fprintf(log, "%u\t%d\n", n, static_cast<int>(v));
            break;
        case DT_I32:
            if (const int32_t v = static_cast<const int32_t*>(values)[i])
                std::fprintf(log, "%u\t%d\n", n, v);
            break;
        case DT_U64:
            if (const uint64_t v = static_cast<const uint64_t*>(values)[i])
                std::fprintf(log, "%u\t%lu\n", n, static_cast<unsigned long>(v));
            break;
        case DT_DOUBLE: {
            const double v = static_cast<const double*>(values)[i];
            if (v != 0)
                std::fprintf(log, "%u\t%lg\n", n, v);
            break;
        }
        default: break;
        }
    }
    std::fputs("\n", log);
    if (!append.finish())
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file: %s (%s)", logPath.c_str(), append.reason().c_str());
    return 0;
}

// Returns -1 when a file cannot be read or no frame line is found, and -2 when the seek fails.
// With an index the answer is its number of 8-byte records.
int TpxPixels::getCountInFile(const char* path)
{
    const std::string logPath = nz(path);
    const std::string indexPath = logPath + ".idx";
    if (exists(indexPath)) {
        FileCloser index(std::fopen(indexPath.c_str(), "rb"));
        const int64_t size = index.file ? fileLength(index.file) : -1;
        if (size < 0)
            return -1;
        return static_cast<int>(std::min<int64_t>(size / 8, INT_MAX));
    }
    FileCloser log(std::fopen(logPath.c_str(), "rb"));
    if (!log.file)
        return -1;
    const int64_t size = fileLength(log.file);
    if (size < 0)
        return -1;
    // A log of 1,000,000 bytes is read from offset 100,000. The first line may then be cut, which
    // does no harm unless its remainder looks like a frame line.
    if (fseeko(log.file, size > kCountTailSize ? size - kCountTailSize : 0, SEEK_SET) != 0)
        return -2;
    int64_t last = -1;
    LineReader lines(log.file);
    for (int32_t length; (length = lines.next()) >= 0;) {
        int64_t number = 0;
        // The number of the last frame line is taken as the count, which relies on frames being
        // numbered from 1 without gaps.
        if (length > 6 && lines.line[0] == '[' && parseFrameNumber(lines.line, &number))
            last = number;
    }
    return static_cast<int>(std::clamp<int64_t>(last, INT_MIN, INT_MAX));
}

// Searches forward from the current position and returns the offset of the first frame line, with
// its number. At the end of the file both are -1.
int64_t TpxPixels::findNextFramePosition(FILE* file, int64_t* number)
{
    LineReader lines(file);
    for (int32_t length; (length = lines.next()) >= 0;) {
        if (lines.line[0] == '[' && parseFrameNumber(lines.line, number))
            return static_cast<int64_t>(lines.start);
    }
    *number = -1;
    return -1;
}

int64_t TpxPixels::findFramePosition(FILE* file, int64_t number)
{
    LineReader lines(file);
    for (int32_t length; (length = lines.next()) >= 0;) {
        int64_t found = 0;
        if (lines.line[0] == '[' && parseFrameNumber(lines.line, &found) && found == number)
            return static_cast<int64_t>(lines.start);
    }
    return -1;
}

int64_t TpxPixels::findFrame(FILE* file, int64_t number, int64_t size)
{
    // Also catches the -1 that fileLength() returns on failure.
    if (size <= 0)
        return -1;
    // Frame lines are numbered in file order, so the range shrinks by halves until the wanted
    // line is near; every step moves a bound, so hostile numbering still ends.
    int64_t low = 0, high = size;
    while (high - low > kLinearScanRange) {
        const int64_t middle = low + (high - low) / 2;
        if (fseeko(file, middle, SEEK_SET) != 0)
            break;
        int64_t found = -1;
        const int64_t position = findNextFramePosition(file, &found);
        if (position < 0) {
            // No frame line starts after the middle, so the wanted one can only lie before it.
            high = middle;
            continue;
        }
        if (found == number)
            return position;
        // When looking for frame 500, finding 498 moves low up to that line and finding 502 moves
        // high down to the middle. A hit on 499 or 501 means the wanted line is close, and the
        // scan from low takes over.
        if (found < number - 1)
            low = position;
        else if (found > number + 1)
            high = middle;
        else
            break;
    }
    if (fseeko(file, low, SEEK_SET) != 0)
        return -1;
    return findFramePosition(file, number);
}

// Width and height go into the frame size fields, the other known entries become items. Entries
// missing from the header leave the present values alone.
int TpxPixels::loadMetaData(const char* path)
{
    FileCloser log(std::fopen(nz(path), "r"));
    if (!log.file)
        return -1;
    std::map<std::string, std::string> values;
    LineReader lines(log.file);
    for (int32_t length; (length = lines.next()) >= 0;) {
        const char* line = lines.line;
        // The third character tells a frame line from the header's title: "[Frame" has an r there,
        // "[File" an l. The header ends at the first frame line.
        if (line[0] == '[' && length > 2 && line[2] == 'r')
            break;
        const char* colon = std::strchr(line, ':');
        if (!colon)
            continue;
        std::string value(colon + 1);
        // The value ends at the next colon or at the line end, whichever comes first. A name that
        // occurs twice keeps its last value.
        value = value.substr(0, value.find(':'));
        value = value.substr(0, value.find_first_of("\r\n"));
        values[std::string(line, colon)] = value;
    }
    const auto size = [&](const char* name, uint64_t* target) {
        auto it = values.find(name);
        if (it == values.end())
            return;
        // A size that is unreadable, negative or wider than 32 bits becomes 256; one that is
        // missing leaves the field unchanged.
        const int64_t number = str::toNumDef<int64_t>(it->second, -1);
        *target = number >= 0 && number <= int64_t(UINT32_MAX) ? static_cast<uint64_t>(number) : 256;
    };
    size("Width", &frameWidth);
    size("Height", &frameHeight);
    auto it = values.find("ChipboardID");
    if (it != values.end())
        setItem("ChipboardID", "Chipboard ID", DT_STRING, it->second.c_str(), it->second.size() + 1);
    it = values.find("HV");
    if (it != values.end()) {
        const double volts = str::toNumDef<double>(it->second, 0.0);
        setItem("HV", "High voltage [V]", DT_DOUBLE, &volts, sizeof(volts));
    }
    it = values.find("Zarvo version");
    if (it != values.end())
        setItem("Zarvo version", "Zarvo version", DT_STRING, it->second.c_str(), it->second.size() + 1);
    return 0;
}

int TpxPixels::load(const char* path, uint32_t index)
{
    const cnum::Scope numbers;
    const std::string logPath = nz(path);
    const std::string indexPath = logPath + ".idx";
    // The parameter counts from 0, the frame lines from 1.
    const int64_t number = int64_t(index) + 1;
    uint64_t offset = 0;
    if (exists(indexPath)) {
        // For the first frame the offset stays 0 and the scan below simply passes over the header.
        if (index != 0) {
            FileCloser indexFile(std::fopen(indexPath.c_str(), "rb"));
            if (!indexFile.file)
                return logError(ZV_ERR_OPEN_FILE, "Cannot open index file: %s", indexPath.c_str());
            unsigned char bytes[8];
            if (fseeko(indexFile.file, static_cast<off_t>(uint64_t(index) * 8), SEEK_SET) != 0 ||
                std::fread(bytes, 1, 8, indexFile.file) != 8)
                return logError(ZV_ERR_OPEN_FILE, "Cannot read index file: %s", indexPath.c_str());
            // The bytes were stored low first, so they are joined from the last to the first.
            for (int i = 7; i >= 0; --i)
                offset = offset << 8 | bytes[i];
        }
    } else {
        FileCloser log(std::fopen(logPath.c_str(), "rb"));
        if (!log.file)
            return logError(ZV_ERR_OPEN_FILE, "Cannot open log file: %s", logPath.c_str());
        const int64_t found = findFrame(log.file, number, fileLength(log.file));
        if (found < 0)
            return logError(ZV_ERR_OPEN_FILE, "Cannot find frame in file %s.", logPath.c_str());
        offset = static_cast<uint64_t>(found);
    }
    // The header is read only while the store has no items. Otherwise the frame size already set
    // is used for this log too.
    if (!metaItems.count())
        loadMetaData(path);

    FileCloser log(std::fopen(logPath.c_str(), "r"));
    if (!log.file)
        return logError(ZV_ERR_OPEN_FILE, "Cannot open log file: %s", logPath.c_str());
    const int64_t logSize = fileLength(log.file);
    if (logSize < 0 || offset > uint64_t(INT64_MAX) || fseeko(log.file, static_cast<off_t>(offset), SEEK_SET) != 0)
        return logError(ZV_ERR_OPEN_FILE, "Cannot read log file: %s", logPath.c_str());

    LineReader lines(log.file);
    bool found = false;
    double startTime = 0, acqTime = 0;
    // found is tested before the next line is read; in the other order the frame's first record
    // would be swallowed.
    for (int32_t length; !found && (length = lines.next()) >= 0;) {
        if (length > kMaxHeaderLineLength || lines.line[0] != '[')
            continue;
        long long frameNumber = 0;
        double start = 0, acq = 0;
        // The number is checked even when the offset came from the index, so a wrong offset cannot
        // yield a different frame. A line with only the number is accepted and leaves the times at
        // 0.
        if (std::sscanf(lines.line, "[Frame %lld, %lg, %lg s]", &frameNumber, &start, &acq) >= 1 &&
            frameNumber == number) {
            found = true;
            startTime = start;
            acqTime = acq;
        }
    }
    if (!found)
        return logError(ZV_ERR_READ_FILE, "Frame %d not found in file %s", static_cast<int>(index), logPath.c_str());

    // At most width x height records, and never more than the rest of the log has lines for
    // (a record line takes at least three bytes), however large the header says the frame is.
    const uint64_t pixels = frameWidth * frameHeight;
    const off_t here = ftello(log.file);
    const uint64_t rest = here >= 0 && logSize > here ? static_cast<uint64_t>(logSize - here) : 0;
    // For a 256 x 256 frame with 300 bytes left in the log this gives room for 101 records, not
    // 65,536.
    const uint64_t capacity = std::min(pixels, rest / 3 + 1);

    dataSync.lock(ZV_TIMEOUT_INFINITE);
    int rc = 0;
    try {
        pixelData.resize(capacity * kRecordSize);
        frameInfos.resize(1);
        frameInfos.data[0] = TpxPixelFrameInfo{};
    } catch (const std::bad_alloc&) {
        rc = ZV_ERR_NO_MEMORY;
    }
    // From here the earlier frames are gone, even if the allocation or a record fails; the store
    // is then empty. Failures before this point leave them in place.
    frameCnt = 0;
    dataUsed = 0;
    savedFrameCnt = 0;
    savedDataSize = 0;
    uint64_t stored = 0;
    long long badIndex = -1;
    for (int32_t length; rc == 0 && (length = lines.next()) >= 0;) {
        // The next frame line ends this frame; blank lines are skipped by parseRecord.
        if (lines.line[0] == '[')
            break;
        long long pixel = 0, value = 0;
        if (!parseRecord(lines.line, &pixel, &value))
            continue;
        // Records outside the frame are dropped first, so the next check fails only for pixels
        // that belong to it. A 256 x 256 frame ends at index 65,535 and fits; in a 512 x 256
        // frame, index 65,536 does not.
        if (pixel < 0 || uint64_t(pixel) >= pixels)
            continue;
        if (pixel > kMaxRecordIndex) {
            badIndex = pixel;
            rc = ZV_ERR_FILE_FORMAT;
            break;
        }
        // Repeated pixels can give more records than the frame has pixels; the surplus is dropped
        // to stay inside the buffer.
        if (stored >= capacity)
            continue;
        unsigned char* record = pixelData.data + stored * kRecordSize;
        // The low 16 bits of value and index are stored in the layout that frame() and save()
        // read.
        record[0] = static_cast<unsigned char>(value);
        record[1] = static_cast<unsigned char>(value >> 8);
        record[2] = static_cast<unsigned char>(pixel);
        record[3] = static_cast<unsigned char>(pixel >> 8);
        ++stored;
    }
    if (rc == 0) {
        // The acquisition time comes before the start time here, the opposite of the order in the
        // frame line.
        frameInfos.data[0] = TpxPixelFrameInfo{acqTime, startTime, 0, stored * kRecordSize};
        frameCnt = 1;
        dataUsed = stored * kRecordSize;
    }
    dataSync.unlock();
    // Errors are logged after dataSync has been released, so the logger does not run under the
    // lock.
    if (rc == ZV_ERR_NO_MEMORY)
        return logError(rc, "Cannot allocate memory (%llu bytes) for pixels",
                        static_cast<unsigned long long>(capacity * kRecordSize));
    if (rc != 0)
        return logError(rc, "Pixel index %lld of frame %d does not fit a pixel record (file %s)", badIndex,
                        static_cast<int>(index), logPath.c_str());
    return 0;
}
