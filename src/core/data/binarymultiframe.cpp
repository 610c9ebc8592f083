/*
 * Holds many frames of one geometry as equal records, either together in a buffer or in a file
 * read one record at a time. init prepares the buffer and load attaches a file; whether filePath
 * is empty decides which way frameData goes. A record is a prefix of frameOffset bytes followed by
 * the pixels, and a file is a header followed by such records. save writes the records from
 * savedCnt up to frameCnt, so repeated saves append what is new. sync guards the reference and
 * frame counts, devLock the device pointer.
 */
#include "data/binarymultiframe.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>
#include <sstream>
#include <type_traits>

#include "namelock.h"
#include "replacefile.h"
#include "typedvalues.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv {

namespace {

// Pieces in which records come from files.
constexpr uint64_t kPiece = 4096;
// Pieces in which records go to files: the stream writes pieces larger than its own buffer
// straight from the caller's memory, so long saves run at the speed of plain writes.
constexpr uint64_t kWritePiece = uint64_t(1) << 20;
// Records read from files must stay addressable as one frame.
constexpr uint64_t kMaxFileRecord = uint64_t(1) << 32;

// Least significant byte first, whatever the host's byte order: 0x01020304 is stored as 04 03 02
// 01.
void putU32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getU32(const uint8_t* at)
{
    // Each byte is widened to uint32_t first; as a promoted int, 0x80 or more shifted by 24 would
    // not fit.
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// Measures a file by seeking to its end; false when it cannot be opened or measured.
bool measureFile(const char* path, uint64_t* size)
{
    FILE* file = std::fopen(path, "rb");
    if (!file)
        return false;
    bool ok = fseeko(file, 0, SEEK_END) == 0;
    off_t end = ok ? ftello(file) : -1;
    std::fclose(file);
    if (end < 0)
        return false;
    *size = static_cast<uint64_t>(end);
    return true;
}

// Moves count bytes in pieces; false when a piece does not move completely.
bool writeAll(FILE* file, const uint8_t* bytes, uint64_t count)
{
    // A count of 0 succeeds without touching bytes, so an empty buffer may be passed.
    while (count) {
        const size_t piece = static_cast<size_t>(count < kWritePiece ? count : kWritePiece);
        if (std::fwrite(bytes, 1, piece, file) != piece)
            return false;
        bytes += piece;
        count -= piece;
    }
    return true;
}

bool readAll(FILE* file, uint8_t* bytes, uint64_t count)
{
    while (count) {
        const size_t piece = static_cast<size_t>(count < kPiece ? count : kPiece);
        // A short read is a failure even at the end of the file, so a cut-off record is not taken
        // for a frame.
        if (std::fread(bytes, 1, piece, file) != piece)
            return false;
        bytes += piece;
        count -= piece;
    }
    return true;
}

} // namespace

BinaryMultiMpxFrame::BinaryMultiMpxFrame(uint32_t dataId) : dataId(dataId) {}

BinaryMultiMpxFrame::~BinaryMultiMpxFrame()
{
    buffer.release();
}

int BinaryMultiMpxFrame::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    zvLogMsgV(0, format, args);
    va_end(args);
    return code;
}

// A record is the prefix plus width x height elements: 256 x 256 elements of 2 bytes with a prefix
// of 16 make 131088 bytes. A zero side is accepted, so the result can be 0 and callers must test
// it before dividing.
bool BinaryMultiMpxFrame::computeRecordSize(uint32_t width, uint32_t height, uint8_t elementType,
                                            uint64_t prefix, uint64_t* bytes)
{
    if (elementType >= DT_UNKNOWN)
        return false;
    // Two 32-bit sides can nearly fill 64 bits before the element size comes in, so the sum is
    // formed in 128 bits and compared before it is narrowed.
    const unsigned __int128 total =
        static_cast<unsigned __int128>(width) * height * sizeofType[elementType] + prefix;
    if (total > UINT64_MAX)
        return false;
    *bytes = static_cast<uint64_t>(total);
    return true;
}

// ---- IData ----------------------------------------------------------------------------

uint32_t BinaryMultiMpxFrame::dataFormat()
{
    return ZV_DATAFORMAT_MULTIFRAME;
}

uint32_t BinaryMultiMpxFrame::dataFormatUID()
{
    return ZV_DFUID_BINARY_MULTIFRAME;
}

bool BinaryMultiMpxFrame::canCastToDataFormat(uint32_t format)
{
    return format == ZV_DATAFORMAT_MULTIFRAME;
}

// Succeeds at once and keeps nobody out; isLocked accordingly stays false.
int BinaryMultiMpxFrame::lock(uint32_t)
{
    return 0;
}

int BinaryMultiMpxFrame::unlock()
{
    return 0;
}

bool BinaryMultiMpxFrame::isLocked()
{
    return false;
}

void BinaryMultiMpxFrame::incRefCount()
{
    Guard guard(sync);
    ++refCnt;
}

// The decision is taken under the lock, but destroy runs after its release: destroy takes sync
// itself and then deletes the object that contains it.
void BinaryMultiMpxFrame::decRefCount()
{
    bool last = false;
    {
        Guard guard(sync);
        --refCnt;
        last = refCnt < 1;
    }
    if (last)
        destroy();
}

uint32_t BinaryMultiMpxFrame::refCount()
{
    Guard guard(sync);
    return refCnt > 0 ? static_cast<uint32_t>(refCnt) : 0;
}

uint32_t BinaryMultiMpxFrame::dataID()
{
    return dataId;
}

int BinaryMultiMpxFrame::setDataID(uint32_t)
{
    // The identifier is fixed at construction; the manager constructs with the one it hands out.
    return 0;
}

// While other references exist, this gives up one of them, returns -1 and leaves the object alive.
// Otherwise the manager is told before the delete, while the pointer is still valid. The object
// must come from new, and no member may be touched afterwards.
int BinaryMultiMpxFrame::destroy()
{
    {
        Guard guard(sync);
        if (refCnt > 1) {
            --refCnt;
            return -1;
        }
    }
    if (dataMgr)
        dataMgr->removeData(this);
    delete this;
    return 0;
}

uint64_t BinaryMultiMpxFrame::frameCount()
{
    Guard guard(sync);
    return frameCnt;
}

// devLock covers the read of dev, not the caller's later use of the device.
IDev* BinaryMultiMpxFrame::device()
{
    std::lock_guard<std::mutex> hold(devLock);
    return dev.get();
}

void BinaryMultiMpxFrame::setDevice(IDev* device)
{
    std::lock_guard<std::mutex> hold(devLock);
    dev.set(device);
}

void BinaryMultiMpxFrame::onEvent(int32_t) {}

// ---- metadata -----------------------------------------------------------------------------

double BinaryMultiMpxFrame::startTime()
{
    return metaItems.firstDouble(ZV_METADATA_START_TIME);
}

double BinaryMultiMpxFrame::acqTime()
{
    return metaItems.firstDouble(ZV_METADATA_ACQ_TIME);
}

// ---- geometry and buffer ------------------------------------------------------------------

uint32_t BinaryMultiMpxFrame::multiFrameFormat()
{
    return ZV_MFFORMAT_BINARY_MULTIFRAME;
}

uint32_t BinaryMultiMpxFrame::width()
{
    return frameWidth;
}

uint32_t BinaryMultiMpxFrame::height()
{
    return frameHeight;
}

uint8_t BinaryMultiMpxFrame::frameType()
{
    return type;
}

// The geometry is stored after the allocation has succeeded. A refused geometry therefore leaves
// the object as it was, while a failed allocation leaves the old geometry with an empty buffer.
int BinaryMultiMpxFrame::init(uint32_t width, uint32_t height, uint8_t elementType, uint64_t bufferBytes,
                              uint64_t prefix)
{
    // The record size indexes the element-size table: an unknown type would read past it.
    uint64_t record = 0;
    if (!computeRecordSize(width, height, elementType, prefix, &record))
        return logError(ZV_ERR_INVALID_ARG, "Invalid frame geometry (%u x %u, type %u, offset %llu)", width, height,
                        static_cast<unsigned>(elementType), static_cast<unsigned long long>(prefix));
    try {
        buffer.resize(bufferBytes);
    } catch (const std::bad_alloc&) {
        buffer.release();
        return logError(ZV_ERR_NO_MEMORY, "Cannot allocate memory (%llu bytes) for multi frame",
                        static_cast<unsigned long long>(bufferBytes));
    }
    frameWidth = width;
    frameHeight = height;
    type = elementType;
    frameOffset = prefix;
    recordSize = record;
    {
        Guard guard(sync);
        frameCnt = 0;
    }
    // A savedCnt of 0 makes the next save start a new file, and an empty filePath sends frameData
    // to the buffer.
    savedCnt = 0;
    filePath.clear();
    return 0;
}

uint64_t BinaryMultiMpxFrame::bufferSize()
{
    return buffer.size;
}

uint8_t* BinaryMultiMpxFrame::rawData()
{
    return buffer.data;
}

int BinaryMultiMpxFrame::setFrameCount(uint64_t count)
{
    Guard guard(sync);
    // save() writes the records straight from the buffer; a count past its end would write
    // whatever memory follows it.
    if (count > framesInBuffer())
        return logError(ZV_ERR_INVALID_ARG, "Invalid frame count (%llu > %llu)", static_cast<unsigned long long>(count),
                        static_cast<unsigned long long>(framesInBuffer()));
    frameCnt = count;
    return 0;
}

// Drops the frames and any attached file but keeps the buffer and geometry, so filling can start
// again without another init.
void BinaryMultiMpxFrame::clear()
{
    {
        Guard guard(sync);
        frameCnt = 0;
    }
    savedCnt = 0;
    filePath.clear();
}

uint64_t BinaryMultiMpxFrame::savedFrameCount()
{
    return savedCnt;
}

// save takes this as the first record still to be written: 0 makes it replace the file, and a
// number at or above the frame count makes it append no records.
int BinaryMultiMpxFrame::setSavedFrameCount(uint64_t count)
{
    savedCnt = count;
    return 0;
}

// ---- files ----------------------------------------------------------------------------------

int BinaryMultiMpxFrame::saveHeader(FILE* file, const Header& header)
{
    // Little-endian layout: width in bytes 0-3, height in 4-7, prefix length in 8-11, element type
    // in 12. Going field by field keeps structure padding out of the file.
    uint8_t bytes[kHeaderSize];
    putU32(bytes, header.width);
    putU32(bytes + 4, header.height);
    putU32(bytes + 8, header.frameOffset);
    bytes[12] = header.type;
    if (std::fseek(file, 0, SEEK_SET) != 0 || std::fwrite(bytes, 1, sizeof(bytes), file) != sizeof(bytes))
        return ZV_ERR_WRITE_FILE;
    return 0;
}

int BinaryMultiMpxFrame::loadHeader(FILE* file, Header* header)
{
    uint8_t bytes[kHeaderSize];
    if (std::fseek(file, 0, SEEK_SET) != 0 || std::fread(bytes, 1, sizeof(bytes), file) != sizeof(bytes))
        return ZV_ERR_READ_FILE;
    header->width = getU32(bytes);
    header->height = getU32(bytes + 4);
    header->frameOffset = getU32(bytes + 8);
    header->type = bytes[12];
    return 0;
}

// A file that cannot be measured gives the same error as an empty one. A record size of 0 passes,
// so load and getCountInFile test for it before dividing.
int BinaryMultiMpxFrame::readFileHeader(const char* path, uint64_t* fileSize, Header* header, uint64_t* recordBytes)
{
    if (!measureFile(path, fileSize) || *fileSize == 0)
        return logError(ZV_ERR_FILE_FORMAT, "File is empty.");
    FILE* file = std::fopen(path, "rb");
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, "Cannot open file.");
    const int rc = loadHeader(file, header);
    std::fclose(file);
    // The record size comes from the file: it must index the type table and stay below
    // 4 GiB, the most one frame of any type may take.
    if (rc != 0 || !computeRecordSize(header->width, header->height, header->type, header->frameOffset, recordBytes) ||
        *recordBytes >= kMaxFileRecord)
        return logError(ZV_ERR_FILE_FORMAT, "Invalid file.");
    return 0;
}

// Attaches the file without reading a frame; frameData fetches records later through filePath.
// Members are set once the header has passed, so a bad file leaves the former state.
int BinaryMultiMpxFrame::load(const char* path, uint32_t)
{
    if (!path)
        return logError(ZV_ERR_INVALID_ARG, "Filename cannot be NULL");
    uint64_t size = 0;
    Header header;
    uint64_t record = 0;
    const int rc = readFileHeader(path, &size, &header, &record);
    if (rc)
        return rc;
    frameWidth = header.width;
    frameHeight = header.height;
    type = header.type;
    frameOffset = header.frameOffset;
    recordSize = record;
    filePath = path;
    Guard guard(sync);
    // The division drops an incomplete last record: 300000 bytes after the header with records of
    // 131088 make 2 frames, and 37824 bytes are ignored.
    frameCnt = (record && size >= kHeaderSize) ? (size - kHeaderSize) / record : 0;
    return 0;
}

// Works on locals, so asking about a file does not disturb loaded data. A result of 0 means an
// unreadable file as well as one without frames.
uint64_t BinaryMultiMpxFrame::getCountInFile(const char* path)
{
    if (!path)
        return 0;
    uint64_t size = 0;
    Header header;
    uint64_t record = 0;
    if (readFileHeader(path, &size, &header, &record) != 0 || !record || size < kHeaderSize)
        return 0;
    return (size - kHeaderSize) / record;
}

int BinaryMultiMpxFrame::save(const char* path, uint32_t fileType, uint32_t)
{
    if (!path)
        return 0;
    if (fileType != ZV_FTYPE_BINARY_MULTIFRAME)
        return logError(ZV_ERR_INVALID_ARG, "Unsupported file type (%d).", static_cast<int>(fileType));
    uint64_t count = 0;
    uint64_t saved = 0;
    {
        // Both counts are read once and fix the range to write; frames counted later wait for the
        // next save.
        Guard guard(sync);
        count = frameCnt;
        saved = savedCnt;
    }
    // An attached file leaves only the last frame read in the buffer.
    if (count > framesInBuffer())
        return logError(ZV_ERR_INVALID_ARG, "The buffer does not hold %llu frames (only %llu).",
                        static_cast<unsigned long long>(count), static_cast<unsigned long long>(framesInBuffer()));
    // The first save replaces the file through a temporary beside it; a later one appends and
    // is cut back to what the file held when it fails.
    // Another writer of this file waits until this one's frames are in (or its replace is
    // done): no two appends interleave their records.
    zv::NameLock lock(path);
    if (!lock.held())
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file: %s (%s)", path, lock.error().c_str());
    ReplaceFile replacement(path);
    AppendRollback rollback;
    FILE* file = nullptr;
    if (saved > 0) {
        rollback.add(path);
        file = std::fopen(path, "ab");
    } else if (replacement.open()) {
        file = replacement.file();
    }
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, "Cannot open file %s (%s).", path,
                        saved > 0 ? std::strerror(errno) : replacement.error().c_str());
    bool ok = true;
    if (saved == 0) {
        Header header;
        header.width = frameWidth;
        header.height = frameHeight;
        header.frameOffset = static_cast<uint32_t>(frameOffset);
        header.type = type;
        ok = saveHeader(file, header) == 0;
        if (ok) {
            // Copies, so that the side file is written from a stable set of items.
            try {
                const MetaDataMap items(metaItems);
                // A failed side file is logged by saveMetas and does not stop the frames from
                // being saved.
                saveMetas(std::string(path) + ".info", items.items());
            } catch (const std::bad_alloc&) {
            }
        }
    }
    // With 5 frames held and 3 saved, this skips 3 records of the buffer and writes the last 2.
    if (ok && count > saved)
        ok = writeAll(file, buffer.data + saved * recordSize, (count - saved) * recordSize);
    // Kept at once, because the calls below may overwrite errno.
    int err = ok ? 0 : errno;
    if (saved > 0) {
        // fclose flushes what the stream still holds, so its failure is a write failure. The
        // rollback comes after it, or the flush could add bytes behind the cut.
        if (std::fclose(file) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok)
            rollback.restore();
    } else if (!ok || !replacement.commit()) {
        // If ok is still true here, the write went well and commit failed, so the reason comes
        // from the replacement. After a failed write commit is not tried at all.
        if (ok)
            err = replacement.errorNumber();
        ok = false;
        replacement.abandon();
    }
    if (!ok)
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file %s (%s).", path, std::strerror(err ? err : EIO));
    {
        Guard guard(sync);
        // Advanced after the file is complete; a failed save keeps the old count, so the same
        // records go out next time.
        if (count > saved)
            savedCnt = count;
    }
    return 0;
}

int BinaryMultiMpxFrame::saveMetas(const std::string& path, const MetaDataMap::Items& items)
{
    const int rc = MetaDataMap::writeInfoFile(path, items);
    if (rc == ZV_ERR_OPEN_FILE)
        return logError(rc, "Cannot open file %s.", path.c_str());
    if (rc != 0)
        return logError(rc, "Cannot write to file %s.", path.c_str());
    return 0;
}

std::string BinaryMultiMpxFrame::doubleToString(const double* values, uint64_t count)
{
    return MetaDataMap::doubleToString(values, count);
}

std::string BinaryMultiMpxFrame::metaValueText(const IMetaData* item)
{
    return MetaDataMap::valueText(item);
}

// ---- frame access -------------------------------------------------------------------------

int BinaryMultiMpxFrame::loadFrameFromFile(uint64_t index)
{
    if (filePath.empty())
        return logError(ZV_ERR_NO_DATA, "No data loaded.");
    FILE* file = std::fopen(filePath.c_str(), "rb");
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, "Cannot open file %s.", filePath.c_str());
    try {
        // In file mode the buffer holds one record. Reading a frame overwrites the previous one
        // and may move the memory, so pointers from earlier frameData calls become stale.
        buffer.resize(recordSize);
    } catch (const std::bad_alloc&) {
        std::fclose(file);
        buffer.release();
        return logError(ZV_ERR_NO_MEMORY, "Cannot allocate memory (%llu bytes) for multi frame",
                        static_cast<unsigned long long>(recordSize));
    }
    // index x recordSize can exceed 64 bits, so the position is computed in 128 and held against
    // the largest signed offset. Seeking past the end can succeed; readAll then notices the absent
    // record.
    const unsigned __int128 at = static_cast<unsigned __int128>(index) * recordSize + kHeaderSize;
    if (at > static_cast<unsigned __int128>(INT64_MAX) || fseeko(file, static_cast<off_t>(at), SEEK_SET) != 0) {
        std::fclose(file);
        return logError(ZV_ERR_SEEK_FILE, "Cannot seek to frame %llu in file %s.",
                        static_cast<unsigned long long>(index), filePath.c_str());
    }
    const bool ok = readAll(file, buffer.data, recordSize);
    std::fclose(file);
    if (!ok)
        return logError(ZV_ERR_READ_FILE, "Cannot read frame %llu from file %s.",
                        static_cast<unsigned long long>(index), filePath.c_str());
    return 0;
}

// Gives the pixels, past the prefix. In a buffer with records of 131088 bytes and a prefix of 16,
// frame 2 starts at 2 x 131088 + 16 = 262192. The memory belongs to this object and lasts until
// the buffer is next resized or released.
uint8_t* BinaryMultiMpxFrame::frameData(uint64_t index)
{
    const uint64_t count = frameCount();
    if (index >= count) {
        logError(ZV_ERR_INVALID_ARG, "Invalid frame index (%llu > %llu)", static_cast<unsigned long long>(index),
                 static_cast<unsigned long long>(count));
        return nullptr;
    }
    if (!filePath.empty()) {
        if (loadFrameFromFile(index) != 0)
            return nullptr;
        return buffer.data + frameOffset;
    }
    // The frame count can exceed what the buffer holds, for instance after an init whose
    // allocation failed, so the buffer is checked as well.
    if (index >= framesInBuffer()) {
        logError(ZV_ERR_INVALID_ARG, "Invalid frame index (%llu > %llu)", static_cast<unsigned long long>(index),
                 static_cast<unsigned long long>(count));
        return nullptr;
    }
    return buffer.data + index * recordSize + frameOffset;
}

// The pixels are fetched before the new frame is created, so a bad index or read error leaves no
// half-made frame behind.
IMpxFrame* BinaryMultiMpxFrame::asIMpxFrame(uint32_t index)
{
    if (!dataMgr)
        return nullptr;
    const uint8_t* pixels = frameData(index);
    if (!pixels)
        return nullptr;
    IMpxFrame* frame = dataMgr->createFrame(frameWidth, frameHeight, type);
    if (!frame)
        return nullptr;
    frame->fillWithZeros();
    frame->lock(ZV_DEFAULT_LOCK_TIMEOUT);
    // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits. The record's prefix is
    // not copied.
    const uint64_t bytes = uint64_t(frameWidth) * frameHeight * sizeofType[type];
    if (bytes)
        std::memcpy(frame->rawData(), pixels, bytes);
    const double acq = acqTime();
    const double start = startTime();
    frame->addMetaData(ZV_METADATA_ACQ_TIME, "Acquisition time [s]", DT_DOUBLE, &acq, sizeof(acq));
    frame->addMetaData(ZV_METADATA_START_TIME, "Acquisition start time", DT_DOUBLE, &start, sizeof(start));
    metaItems.copyTo(frame);
    frame->unlock();
    return frame;
}

} // namespace zv
