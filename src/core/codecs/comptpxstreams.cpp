/*
 * Splits a growing stream of readout bytes into frames, decodes single frames into pixel matrices,
 * and appends frames to a data file with a second file of start offsets. The producer writes at
 * the address from dataToWrite and calls processNewData, where scanMarkers turns marker hits into
 * frameIndex entries before the event behind waitForNewFrame is set. Access by index goes through
 * frameRange; streamAsMpxFrame and load both strip header and tail and meet in bufferAsMpxFrame.
 * save continues from savedFrameCount, and clear() rewinds that count together with the buffer
 * positions. reinit sizes the buffer, so it comes before the first received bytes.
 */
#include "comptpxstreams.h"
#include "cnumbers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "mpx2stream.h"
#include "namelock.h"
#include "replacefile.h"
#include "zv/IMpxFrame.h"
#include "zverrors.h"

namespace {

// A frame: six header bytes the object rewrites, the payload, then six bytes of the readout
// and the twelve-byte marker.
constexpr uint64_t kHeaderSize = 6;
constexpr uint64_t kTailSize = 18;
// Already contained in kTailSize: 6 readout bytes + 12 marker bytes = 18. With the header, a frame
// therefore needs at least 24 bytes before it can be decoded.
constexpr uint64_t kMarkerSize = 12;
constexpr uint64_t kUnitSize = 8;
constexpr size_t kBlockSize = 4096;

// The bytes are widened before the shift: an unsigned char would be promoted to int, and a top
// byte of 0x80 or more shifted by 24 would run into the sign bit.
uint32_t readLe32(const unsigned char* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// Goes from the highest byte down, so the result does not depend on the byte order of the machine.
// Counterpart of writeLe64; load reads the index entries with it.
uint64_t readLe64(const unsigned char* bytes)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

void writeLe64(unsigned char* bytes, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

bool fileSize(const std::string& path, uint64_t* size)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return false;
    *size = static_cast<uint64_t>(info.st_size);
    return true;
}

// True for whatever stat can reach, a directory included; false also when the path cannot be
// searched.
bool fileExists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Reads size bytes at offset in blocks; false when fewer are there.
bool readAt(FILE* file, uint64_t offset, unsigned char* bytes, uint64_t size)
{
    // The range check comes before the cast, since off_t is signed and a huge offset taken from an
    // index file would otherwise turn negative. A size of 0 only seeks and succeeds.
    if (offset > uint64_t(LLONG_MAX) || fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0)
        return false;
    while (size) {
        const size_t block = static_cast<size_t>(std::min<uint64_t>(size, kBlockSize));
        if (std::fread(bytes, 1, block, file) != block)
            return false;
        bytes += block;
        size -= block;
    }
    return true;
}

// True means that the C library took the bytes, not that they reached the file: buffered data can
// still fail in fclose, so save checks that result as well.
bool writeAll(FILE* file, const unsigned char* bytes, uint64_t size)
{
    while (size) {
        const size_t block = static_cast<size_t>(std::min<uint64_t>(size, kBlockSize));
        if (std::fwrite(bytes, 1, block, file) != block)
            return false;
        bytes += block;
        size -= block;
    }
    return true;
}

} // namespace

CompTpxStreams::CompTpxStreams(zv::IDataMgr* manager, uint32_t chips) : dataMgr(manager), chipCount(chips)
{
    // Room for 1000 index entries, which is the batch size in save: 2500 new frames go out as
    // 1000, 1000 and 500.
    scratch.resize(1000);
}

CompTpxStreams::~CompTpxStreams() = default;

// ---- IData ------------------------------------------------------------------------------

uint32_t CompTpxStreams::dataFormat()
{
    return ZV_DATAFORMAT_COMP_STREAM;
}

uint32_t CompTpxStreams::dataFormatUID()
{
    return ZV_DATAFORMAT_COMP_STREAM;
}

bool CompTpxStreams::canCastToDataFormat(uint32_t format)
{
    return format == ZV_DATAFORMAT_COMP_STREAM;
}

int CompTpxStreams::lock(uint32_t)
{
    // Does not touch sync, so a caller that "locks" the object keeps no other thread out.
    return 0;
}

int CompTpxStreams::unlock()
{
    return 0;
}

bool CompTpxStreams::isLocked()
{
    return false;
}

void CompTpxStreams::incRefCount() {}

void CompTpxStreams::decRefCount() {}

uint32_t CompTpxStreams::refCount()
{
    return 0;
}

uint32_t CompTpxStreams::dataID()
{
    return 0;
}

int CompTpxStreams::setDataID(uint32_t)
{
    return 0;
}

uint32_t CompTpxStreams::metaDataCount()
{
    return 0;
}

int CompTpxStreams::metaDataNamesList(zv::IStrList*)
{
    return 0;
}

bool CompTpxStreams::hasMetaData(const char*)
{
    return false;
}

zv::IMetaData* CompTpxStreams::metaData(const char*)
{
    return nullptr;
}

int CompTpxStreams::addMetaData(const char*, const char*, uint8_t, const void*, uint64_t)
{
    return 0;
}

int CompTpxStreams::removeMetaData(const char*)
{
    return 0;
}

int CompTpxStreams::removeAllMetaData()
{
    return 0;
}

int CompTpxStreams::metaDataRaw(const char*, void*, uint64_t)
{
    return 0;
}

int CompTpxStreams::setMetaDataRaw(const char*, const void*, uint64_t)
{
    return 0;
}

uint64_t CompTpxStreams::frameCount()
{
    return count();
}

zv::IMpxFrame* CompTpxStreams::asIMpxFrame(uint32_t index)
{
    return streamAsMpxFrame(index);
}

zv::IDev* CompTpxStreams::device()
{
    return dev;
}

void CompTpxStreams::setDevice(zv::IDev* device)
{
    // Only the pointer is kept; the destructor does not touch the device.
    dev = device;
}

void CompTpxStreams::onEvent(int32_t) {}

int CompTpxStreams::destroy()
{
    return 0;
}

int CompTpxStreams::logError(int code, const char* format, ...)
{
    const cnum::Scope numbers;
    std::vector<char> text(256);
    for (int attempt = 0; attempt < 8; ++attempt) {
        // The argument list is used up by vsnprintf, so it is started anew for each attempt. A
        // text of 300 characters reports 300 on the first pass, the buffer grows to 301 for the
        // terminating zero, and the second pass fits.
        va_list args;
        va_start(args, format);
        const int needed = std::vsnprintf(text.data(), text.size(), format, args);
        va_end(args);
        if (needed < 0)
            text.resize(text.size() * 2);
        else if (static_cast<size_t>(needed) >= text.size())
            text.resize(static_cast<size_t>(needed) + 1);
        else
            break;
    }
    lastError = text.data();
    return code;
}

// ---- frames in the buffer ---------------------------------------------------------------

uint32_t CompTpxStreams::count()
{
    Guard guard(sync);
    return static_cast<uint32_t>(std::min<size_t>(frameIndex.size(), UINT32_MAX));
}

// Frames lie back to back, so a frame ends where its successor starts, and the last complete one
// ends at frameStart. With frameIndex {0, 112} and frameStart 224, index 1 gives [112, 224).
// Header and marker are part of the range.
int CompTpxStreams::frameRange(uint32_t index, uint64_t* start, uint64_t* end)
{
    {
        Guard guard(sync);
        if (index >= frameIndex.size())
            return logError(ZV_ERR_INVALID_ARG, "Stream index %u out of range (%zu streams)", index,
                            frameIndex.size());
        *start = frameIndex[index];
        *end = index + 1 < frameIndex.size() ? frameIndex[index + 1] : frameStart;
    }
    // Only a buffer made smaller behind complete frames gets here.
    if (*start > *end || *end > streamBuff.size)
        return logError(ZV_ERR_INVALID_ARG, "Stream %u lies outside the buffer", index);
    return 0;
}

int CompTpxStreams::stream(uint32_t index, zv::IRefByteBuff* view)
{
    if (!view)
        return logError(ZV_ERR_INVALID_ARG, "Stream buffer cannot be NULL");
    uint64_t start = 0, end = 0;
    const int rc = frameRange(index, &start, &end);
    if (rc != 0)
        return rc;
    // The address lies in streamBuff itself and the range covers the whole frame, header and
    // marker included. After clear() the producer starts again at offset 0 and overwrites these
    // bytes.
    view->setByte(streamBuff.data + start, end - start);
    return 0;
}

zv::IMpxFrame* CompTpxStreams::streamAsMpxFrame(uint32_t index)
{
    uint64_t start = 0, end = 0;
    if (frameRange(index, &start, &end) != 0)
        return nullptr;
    // Checked before the subtraction below, which is unsigned and would wrap for a shorter frame.
    // Exactly 24 bytes pass with an empty payload.
    if (end - start < kHeaderSize + kTailSize) {
        logError(ZV_ERR_FILE_FORMAT, "Stream %u is too short (%llu bytes)", index,
                 static_cast<unsigned long long>(end - start));
        return nullptr;
    }
    return bufferAsMpxFrame(streamBuff.data + start + kHeaderSize, end - start - kHeaderSize - kTailSize);
}

zv::IMpxFrame* CompTpxStreams::loadedMpxFrame()
{
    // Null until a load has succeeded; a failed load leaves the pointer as it was.
    return loadedFrame;
}

int CompTpxStreams::lastErrorString(zv::IString* text)
{
    if (!text)
        return ZV_ERR_INVALID_ARG;
    // The text is that of the latest failure; successful calls do not clear it, so it means
    // something only after a call that reported an error.
    text->set(lastError.c_str());
    return 0;
}

// ---- producer ---------------------------------------------------------------------------

int CompTpxStreams::reinit(uint64_t size)
{
    Guard guard(sync);
    try {
        streamBuff.resize(size);
    } catch (const std::bad_alloc&) {
        // Leaves no buffer behind, so dataToWrite then returns null.
        streamBuff.release();
        logError(ZV_ERR_NO_MEMORY, "Cannot allocate memory (%llu bytes) for streams",
                 static_cast<unsigned long long>(size));
        return 1;
    }
    if (!streamBuff.data)
        return 1;
    // The fill value differs from 0x55, so bytes that were never written cannot look like the
    // start of a marker.
    std::memset(streamBuff.data, 0x01, streamBuff.size);
    return 0;
}

unsigned char* CompTpxStreams::dataToWrite(uint64_t* free)
{
    Guard guard(sync);
    // reinit keeps the positions, so bytesWritten can exceed a buffer that was made smaller. The
    // clamp then gives 0 free bytes instead of a wrapped, huge count.
    const uint64_t at = std::min(bytesWritten, streamBuff.size);
    if (free)
        *free = streamBuff.size - at;
    return streamBuff.data ? streamBuff.data + at : nullptr;
}

// Works in place on the bytes below bytesWritten. A hit at offset i closes the frame that began at
// frameStart, and the next frame begins right behind the marker's twelve bytes. A frame whose
// marker has not fully arrived stays open for a later call.
uint32_t CompTpxStreams::scanMarkers()
{
    const uint64_t written = bytesWritten;
    uint32_t found = 0;
    if (frameStart < written && written >= kMarkerSize) {
        unsigned char* bytes = streamBuff.data;
        // A marker needs all its twelve bytes: its first byte lies below written - 11.
        const uint64_t last = written - kMarkerSize;
        uint64_t i = std::max(scanFrom, frameStart);
        while (i <= last) {
            // The frame bytes between markers are mostly not 0x55, so a vectorised search for
            // the first marker byte keeps the scan close to memory speed.
            const void* hit = std::memchr(bytes + i, 0x55, static_cast<size_t>(last - i + 1));
            if (!hit)
                break;
            i = static_cast<uint64_t>(static_cast<const unsigned char*>(hit) - bytes);
            // Three of the twelve marker bytes decide: offsets 0, 1 and 7. The reads stay inside
            // the written bytes because i is at most written - 12. After a miss the search moves
            // on by one byte only, as the real marker may start right there.
            if (bytes[i + 1] != 0x17 || bytes[i + 7] != 0x20) {
                ++i;
                continue;
            }
            frameIndex.push_back(frameStart);
            // Counts from the frame's first byte through the eighth marker byte. With frameStart 0
            // and a marker at 100 the header gets 108 (6C 00 00 00), while the next frame starts
            // at 112.
            const uint32_t length = static_cast<uint32_t>(i + 8 - frameStart);
            unsigned char* header = bytes + frameStart;
            header[0] = static_cast<unsigned char>(length);
            header[1] = static_cast<unsigned char>(length >> 8);
            header[2] = static_cast<unsigned char>(length >> 16);
            header[3] = static_cast<unsigned char>(length >> 24);
            header[4] = 0x55;
            header[5] = 0x54;
            frameStart = i + kMarkerSize;
            // Skips the marker just found, and the rewritten header lies behind the search
            // position too, so its 0x55 is never taken for a marker.
            i = frameStart;
            ++found;
            if (frameStart == written - 1)
                break;
        }
    }
    // Every position below written - 11 had its whole marker to look at and keeps its answer,
    // since the producer never writes behind the announced end again.
    const uint64_t settled = written >= kMarkerSize - 1 ? written - (kMarkerSize - 1) : 0;
    // With 100 bytes written and no marker, positions 0 to 88 were tested and the next search
    // starts at 89. If a frame ended later than that, its end wins, so no search reaches back into
    // a finished frame.
    scanFrom = std::max(frameStart, settled);
    return found;
}

int CompTpxStreams::processNewData(uint64_t bytes)
{
    uint32_t found = 0;
    {
        Guard guard(sync);
        const uint64_t free = bytesWritten < streamBuff.size ? streamBuff.size - bytesWritten : 0;
        // An announcement beyond the free space is noted but not refused: the part that fits still
        // counts and is searched, and the return value tells only whether a frame was completed.
        if (bytes > free) {
            logError(ZV_ERR_BUFFER_FULL, "Announced %llu bytes, but only %llu bytes are free",
                     static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(free));
            bytes = free;
        }
        bytesWritten += bytes;
        if (frameStart >= bytesWritten)
            return 0;
        found = scanMarkers();
    }
    if (!found)
        return 0;
    // Set after the guard's block has ended, so a woken thread that calls count() does not run
    // into a lock still held here. One call sets the event once, however many frames it found.
    newFrame.set();
    return 1;
}

// Takes no lock, so the caller must own the object alone. The clamp keeps scanMarkers inside a
// buffer that is smaller than the written position.
uint32_t CompTpxStreams::findFrames()
{
    if (bytesWritten > streamBuff.size)
        bytesWritten = streamBuff.size;
    return scanMarkers();
}

int CompTpxStreams::waitForNewFrame(double seconds)
{
    const double ms = seconds * 1000.0;
    uint32_t timeoutMs = 0;
    // Large values are caught before the cast, because converting a double that does not fit into
    // uint32_t is undefined. 1.5 seconds become 1500; negative values, NaN and anything below one
    // millisecond become 0.
    if (ms >= double(ZV_TIMEOUT_INFINITE))
        timeoutMs = ZV_TIMEOUT_INFINITE;
    else if (ms > 0)
        timeoutMs = static_cast<uint32_t>(ms);
    return newFrame.wait(timeoutMs) ? 1 : 0;
}

void CompTpxStreams::clear()
{
    Guard guard(sync);
    bytesWritten = 0;
    // Counts entries of frameIndex, so it has to go back together with the list; otherwise save
    // would skip the first frames of the next acquisition.
    savedFrameCount = 0;
    frameStart = 0;
    scanFrom = 0;
    frameIndex.clear();
}

// ---- decoding ---------------------------------------------------------------------------

uint64_t CompTpxStreams::decompress(const unsigned char* source, uint64_t length, unsigned char* destination,
                                    uint64_t size)
{
    if (!source || !destination || size <= 5)
        return 0;
    // A copy starts only below size - 5 and writes four bytes, so it ends at size - 2 at the
    // latest. The inner loop therefore needs no check of its own for a partly fitting word.
    const uint64_t limit = size - 5;
    uint64_t out = 0;
    for (uint64_t at = 0; at + kUnitSize <= length && out < limit; at += kUnitSize) {
        // Widened before the addition, so a stored 0xFFFFFFFF becomes 4294967296 and ends the
        // decoding instead of wrapping to 0. A stored 2 followed by AA BB CC DD writes these four
        // bytes three times.
        const uint64_t repeat = uint64_t(readLe32(source + at)) + 1;
        if (repeat > COMPTPX_MAX_REPEAT)
            break;
        const unsigned char* word = source + at + 4;
        for (uint64_t r = 0; r < repeat && out < limit; ++r, out += 4)
            std::memcpy(destination + out, word, 4);
    }
    return out;
}

uint64_t CompTpxStreams::serialSize() const
{
    return uint64_t(chipCount) * COMPTPX_CHIP_SERIAL_SIZE + COMPTPX_SERIAL_EXTRA;
}

uint64_t CompTpxStreams::usefulPayloadSize() const
{
    // Every unit that is expanded yields at least four bytes, so after this many units the
    // output is full and the rest of a payload is never looked at.
    const uint64_t limit = serialSize() - 5;
    // For one chip serialSize() is 114731 and the limit 114726; rounded up that makes 28682 units,
    // or 229456 payload bytes. load uses this as a cap, so a wrong index entry cannot make it
    // allocate a payload as large as the file.
    return (limit + 3) / 4 * kUnitSize;
}

zv::IMpxFrame* CompTpxStreams::bufferAsMpxFrame(const unsigned char* payload, uint64_t length)
{
    if (!dataMgr) {
        logError(ZV_ERR_INVALID_ARG, "No data manager to create the frame");
        return nullptr;
    }
    // The frame is chipCount x 256 pixels wide, and the product has to fit into the 32-bit width
    // passed to createFrame.
    if (chipCount == 0 || uint64_t(chipCount) * 256 > UINT32_MAX) {
        logError(ZV_ERR_INVALID_ARG, "Invalid chip count (%u)", chipCount);
        return nullptr;
    }
    std::vector<unsigned char> serial;
    try {
        // Filled with zeros because a short or broken payload may expand to less than the full
        // length; the rest is then deserialised as zeros rather than as an error of its own.
        serial.assign(serialSize(), 0);
    } catch (const std::bad_alloc&) {
        logError(ZV_ERR_NO_MEMORY, "Cannot allocate memory (%llu bytes) for decoding",
                 static_cast<unsigned long long>(serialSize()));
        return nullptr;
    }
    decompress(payload, payload ? length : 0, serial.data(), serial.size());

    zv::IMpxFrame* frame = dataMgr->createFrame(chipCount * 256, 256, ZV_FRAMETYPE_I16);
    if (!frame) {
        logError(ZV_ERR_NO_MEMORY, "Cannot create frame (%u x 256)", chipCount * 256);
        return nullptr;
    }
    frame->fillWithZeros();
    uint16_t* values = reinterpret_cast<uint16_t*>(frame->dataI16());
    // From here on the frame exists, so a failure has to destroy it before returning null. On
    // success it goes to the caller, and this object keeps no pointer to it here.
    if (!values || deserializeMpx2(serial.data(), serial.size(), values, frame->size(), false) != 0) {
        frame->destroy();
        logError(ZV_ERR_FILE_FORMAT, "Cannot decode the stream into a frame");
        return nullptr;
    }
    // Runs in place on the deserialised values, so it must come after deserializeMpx2 and only
    // once per frame.
    convertCountsMpx2(values, frame->size(), true);
    return frame;
}

// ---- files ------------------------------------------------------------------------------

int CompTpxStreams::getCountInFile(const char* path)
{
    const std::string dataPath = path ? path : "";
    const std::string indexPath = dataPath + ".idx";
    if (!fileExists(dataPath))
        return logError(ZV_ERR_OPEN_FILE, "File %s does not exist", dataPath.c_str());
    if (!fileExists(indexPath))
        return logError(ZV_ERR_OPEN_FILE, "Index file %s does not exist", indexPath.c_str());
    uint64_t size = 0;
    if (!fileSize(indexPath, &size))
        return 0;
    // One entry takes 8 bytes and an incomplete last one is not counted: 20 bytes give 2. The data
    // file only has to exist; its content is not compared with the index.
    return static_cast<int>(std::min<uint64_t>(size / 8, INT_MAX));
}

int CompTpxStreams::load(const char* path, uint32_t index)
{
    const std::string dataPath = path ? path : "";
    const std::string indexPath = dataPath + ".idx";
    if (!fileExists(dataPath))
        return logError(ZV_ERR_OPEN_FILE, "File %s does not exist", dataPath.c_str());
    if (!fileExists(indexPath))
        return logError(ZV_ERR_OPEN_FILE, "Index file %s does not exist", indexPath.c_str());
    uint64_t indexSize = 0, dataSize = 0;
    if (!fileSize(indexPath, &indexSize))
        return logError(ZV_ERR_OPEN_FILE, "Could not get size of file %s", indexPath.c_str());
    if (!fileSize(dataPath, &dataSize))
        return logError(ZV_ERR_OPEN_FILE, "Could not get size of file %s", dataPath.c_str());

    // The index comes from disk like the data: every entry is checked before it is used.
    const uint64_t entries = indexSize / 8;
    if (index >= entries)
        return logError(ZV_ERR_FILE_FORMAT, "Corrupted index file.");
    unsigned char offsets[16];
    // The end of a frame is the start of the next entry, so two entries (16 bytes) are read where
    // possible. The last frame has no successor and runs to the end of the data file.
    const bool hasNext = index + 1 < entries;
    FILE* indexFile = std::fopen(indexPath.c_str(), "rb");
    const bool indexRead = indexFile && readAt(indexFile, uint64_t(index) * 8, offsets, hasNext ? 16 : 8);
    if (indexFile)
        std::fclose(indexFile);
    if (!indexRead)
        return logError(ZV_ERR_FILE_FORMAT, "Corrupted index file.");
    const uint64_t start = readLe64(offsets);
    const uint64_t end = hasNext ? readLe64(offsets + 8) : dataSize;
    // The first test also keeps end - start from wrapping when the entries are out of order. A
    // range of 6 to 23 bytes passes here but yields no frame below, and is reported as unreadable
    // rather than as a corrupted index.
    if (start >= end || end > dataSize || end - start < kHeaderSize)
        return logError(ZV_ERR_FILE_FORMAT, "Corrupted index file.");

    FILE* file = std::fopen(dataPath.c_str(), "rb");
    if (!file)
        return logError(ZV_ERR_FILE_FORMAT, "Could not read frame %d from file %s", static_cast<int>(index),
                        dataPath.c_str());
    unsigned char version = 0;
    if (!readAt(file, 0, &version, 1) || version != COMPTPX_FILE_VERSION) {
        std::fclose(file);
        return logError(ZV_ERR_FILE_FORMAT, "Unknown file (%s) version (%d)", dataPath.c_str(),
                        static_cast<int>(version));
    }
    zv::IMpxFrame* frame = nullptr;
    if (end - start >= kHeaderSize + kTailSize) {
        const uint64_t payloadSize = std::min(end - start - kHeaderSize - kTailSize, usefulPayloadSize());
        std::vector<unsigned char> payload;
        bool read = false;
        try {
            payload.resize(static_cast<size_t>(payloadSize));
            read = readAt(file, start + kHeaderSize, payload.data(), payloadSize);
        } catch (const std::bad_alloc&) {
        }
        if (read)
            frame = bufferAsMpxFrame(payload.data(), payloadSize);
    }
    std::fclose(file);
    if (!frame)
        return logError(ZV_ERR_FILE_FORMAT, "Could not read frame %d from file %s", static_cast<int>(index),
                        dataPath.c_str());
    // Reached only with a decoded frame, so the error paths above never replace the pointer.
    loadedFrame = frame;
    return 0;
}

int CompTpxStreams::save(const char* path, uint32_t, uint32_t)
{
    uint32_t frames = 0;
    uint64_t firstStart = 0, endPos = 0;
    std::vector<uint64_t> starts;
    {
        // Takes a snapshot of the new frames and releases the lock before any file work, so a slow
        // disk does not hold up processNewData. The bytes are read later without the lock, which
        // relies on the producer leaving complete frames alone: clear() or reinit must not run
        // meanwhile.
        Guard guard(sync);
        if (savedFrameCount >= frameIndex.size())
            return 0;
        frames = static_cast<uint32_t>(std::min<size_t>(frameIndex.size(), UINT32_MAX));
        firstStart = frameIndex[savedFrameCount];
        endPos = std::min(frameStart, streamBuff.size);
        starts.assign(frameIndex.begin() + savedFrameCount, frameIndex.begin() + frames);
    }
    if (firstStart > endPos)
        return logError(ZV_ERR_INVALID_ARG, "Streams lie outside the buffer");

    const std::string dataPath = path ? path : "";
    const std::string indexPath = dataPath + ".idx";
    // Both files are opened before anything is written: data appended without its index
    // entries would be read as the tail of the file's last frame.
    // A failure of either file cuts both back to what they held (removes them when new), so
    // that no frame stands in the data without its index entry or the other way round.
    // Another writer of these files waits until this one's streams and index entries are in:
    // the offsets it writes are of its own data.
    zv::NameLock lock(dataPath);
    if (!lock.held())
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file: %s (%s)", dataPath.c_str(), lock.error().c_str());
    zv::AppendRollback rollback;
    // Both paths are registered before fopen, since opening with "wb" already creates a missing
    // file.
    rollback.add(dataPath);
    rollback.add(indexPath);
    FILE* file = std::fopen(dataPath.c_str(), fileExists(dataPath) ? "ab" : "wb");
    if (!file)
        return ZV_ERR_OPEN_FILE;
    if (!lock.lockMadeFile()) {
        std::fclose(file);
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file: %s (%s)", dataPath.c_str(), lock.error().c_str());
    }
    FILE* indexFile = std::fopen(indexPath.c_str(), fileExists(indexPath) ? "ab" : "wb");
    if (!indexFile) {
        std::fclose(file);
        rollback.restore();
        return ZV_ERR_OPEN_FILE;
    }
    // In append mode the position before the first write is not the file's end on every platform,
    // so it is set explicitly; ftello then gives the offset at which the new frames will stand.
    if (fseeko(file, 0, SEEK_END) != 0) {
        std::fclose(file);
        std::fclose(indexFile);
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file %s", dataPath.c_str());
    }
    const off_t previousLength = ftello(file);
    uint64_t length = previousLength > 0 ? static_cast<uint64_t>(previousLength) : 0;
    bool written = previousLength >= 0;
    if (written && length == 0) {
        written = std::fputc(COMPTPX_FILE_VERSION, file) != EOF;
        // The version byte takes offset 0, so the first frame of a new file starts at 1.
        length = 1;
    }
    written = written && writeAll(file, streamBuff.data + firstStart, endPos - firstStart);
    // Kept because fclose may change errno, and the message should name the cause of the failed
    // write.
    const int pending = errno;
    // fclose stands first so that it runs even after a failed write; its result counts because
    // buffered bytes may reach the disk only now. The index is written only after the data has
    // passed this point.
    written = (std::fclose(file) == 0) && written;
    if (!written) {
        const int err = errno ? errno : pending;
        std::fclose(indexFile);
        // Cut the partial frames off again, so the file's last frame keeps its end.
        if (rollback.restore() != 0)
            logError(ZV_ERR_WRITE_FILE, "Cannot write to file %s", dataPath.c_str());
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file %s (%s)", dataPath.c_str(), std::strerror(err ? err : EIO));
    }

    bool indexed = true;
    for (size_t done = 0; done < starts.size() && indexed;) {
        const size_t batch = std::min<size_t>(starts.size() - done, scratch.size);
        // Turns buffer offsets into file offsets. Frames at 0 and 112 in a new file get 1 and 113;
        // if they end at 224 the file is 225 bytes long, and a later save with firstStart 224
        // continues with 225.
        for (size_t k = 0; k < batch; ++k)
            writeLe64(reinterpret_cast<unsigned char*>(scratch.data + k), length + starts[done + k] - firstStart);
        indexed = std::fwrite(scratch.data, 8, batch, indexFile) == batch;
        done += batch;
    }
    indexed = (std::fclose(indexFile) == 0) && indexed;
    if (!indexed) {
        const int err = errno;
        rollback.restore();
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file %s (%s)", indexPath.c_str(), std::strerror(err ? err : EIO));
    }
    Guard guard(sync);
    // Moves on only after both files are closed without error, so a failed save offers the same
    // frames again. It takes the count from the snapshot, not the current one: frames completed
    // during the writing belong to the next save.
    savedFrameCount = frames;
    return 0;
}
