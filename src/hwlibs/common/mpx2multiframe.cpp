/*
 * Handles the frames of a multi-chip detector, held in memory buffers or in a file. Memory has one
 * buffer per channel with its records back to back; the file has a fixed header and then, frame
 * after frame, one record per channel. init() or a file's header sets the channel count, record
 * sizes and chip placement that saving and picture building rely on. save() appends what came
 * since the last save, and asIMpxFrame() builds one picture from either source. Frame and saved
 * counts are shared between threads under mSync. The file type at the end works through
 * short-lived objects.
 */
#include "mpx2multiframe.h"
#include "cnumbers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "namelock.h"
#include "replacefile.h"
#include "typedvalues.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxFrame.h"
#include "zverrors.h"

namespace HwVessa {

// The one shared file type object; save() accepts only its id.
MultiChanMultiFrame Mpx2MultiFrame::FILE_TYPE;

namespace {

// Files are written and read in pieces of at most this many bytes.
constexpr uint64_t kPiece = 524288000;
// Fills the record header and trailer in saveMpxFrame(), where a single frame brings no such bytes
// of its own.
constexpr uint8_t kFillByte = 0xAA;

// Writes the lowest byte first whatever the host's byte order, so 260 (0x104) becomes 04 01 00 00.
// getU32() is the inverse.
void putU32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getU32(const uint8_t* at)
{
    // Each byte is widened before its shift: a plain uint8_t would be promoted to int, and a top
    // byte of 0x80 or more would be shifted into the sign bit.
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// False on the first short write, with part of the data possibly in the file already, so the
// caller must roll back. A count of 0 succeeds without touching bytes, which saveMpxFrame() relies
// on when the record header or trailer is empty.
bool writeAll(FILE* file, const uint8_t* bytes, uint64_t count)
{
    while (count) {
        const size_t piece = size_t(count < kPiece ? count : kPiece);
        if (std::fwrite(bytes, 1, piece, file) != piece)
            return false;
        bytes += piece;
        count -= piece;
    }
    return true;
}

// A file that ends before count bytes is a failure, the same as a read error; the buffer may then
// be partly filled.
bool readAll(FILE* file, uint8_t* bytes, uint64_t count)
{
    while (count) {
        const size_t piece = size_t(count < kPiece ? count : kPiece);
        if (std::fread(bytes, 1, piece, file) != piece)
            return false;
        bytes += piece;
        count -= piece;
    }
    return true;
}

// Size of the file at path, or -1 when there is none.
int64_t fileSize(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return int64_t(st.st_size);
}

// Puts a file back as it was before a failed write: removed when it was new, cut to its old
// size otherwise.
void restoreFile(const std::string& path, int64_t oldSize)
{
    // Only files: a path naming a device or anything else is left alone.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    if (oldSize < 0)
        std::remove(path.c_str());
    else if (::truncate(path.c_str(), off_t(oldSize)) != 0)
        return;
}

} // namespace

// ---- header ---------------------------------------------------------------------------------

void Mpx2MultiFrame::headerBytes(const Header& h, uint8_t* bytes)
{
    // The fields end at byte 24, the order table fills 24 to 279 and the orientations 280 to 535;
    // the rest is padded with 0xFF.
    std::memset(bytes, 0, EKM_HEADER_SIZE);
    std::memcpy(bytes, "EKM", 3);
    // Files are written as version 2 whatever h.version says, because the field positions below
    // are those of version 2.
    bytes[3] = 2;
    putU32(bytes + 4, h.channels);
    putU32(bytes + 8, h.headerSize);
    putU32(bytes + 12, h.trailerSize);
    putU32(bytes + 16, h.width);
    putU32(bytes + 20, h.height);
    std::memcpy(bytes + 24, h.order, 256);
    std::memcpy(bytes + 280, h.orientations, 256);
    std::memset(bytes + 536, 0xFF, EKM_HEADER_SIZE - 536);
}

int Mpx2MultiFrame::parseHeader(const uint8_t* bytes, Header* h)
{
    // Refuses any header whose values could lead later code outside its tables or into a division
    // by zero. h may be partly filled when -1 is returned, so callers use it only after 0.
    if (std::memcmp(bytes, "EKM", 3) != 0)
        return -1;
    h->version = bytes[3];
    h->channels = getU32(bytes + 4);
    if (h->version == 2) {
        h->headerSize = getU32(bytes + 8);
        h->trailerSize = getU32(bytes + 12);
    } else if (h->version == 1) {
        // Version 1 stores one total for header and trailer together, split evenly here: 512 gives
        // 256 each. With that single field in place of two, everything after it lies 4 bytes
        // earlier than in version 2.
        h->headerSize = h->trailerSize = getU32(bytes + 8) / 2;
    } else {
        return -1;
    }
    h->width = getU32(bytes + (h->version == 2 ? 16 : 12));
    h->height = getU32(bytes + (h->version == 2 ? 20 : 16));
    const uint8_t* tables = bytes + (h->version == 2 ? 24 : 20);
    std::memset(h->order, 0, sizeof(h->order));
    std::memset(h->orientations, 0, sizeof(h->orientations));
    // The tables hold 256 entries, the frame count divides by the channel count, and the
    // layout places every channel at exactly one position.
    if (h->channels == 0 || h->channels > 256 || uint64_t(h->width) * h->height != h->channels)
        return -1;
    if (h->headerSize > EKM_MAX_RECORD_EXTRA || h->trailerSize > EKM_MAX_RECORD_EXTRA)
        return -1;
    for (uint32_t i = 0; i < h->channels; ++i) {
        // Entries are used as channel indexes when a picture is built, so each must be below the
        // channel count.
        if (tables[i] >= h->channels)
            return -1;
        h->order[i] = tables[i];
        h->orientations[i] = tables[256 + i];
    }
    return 0;
}

// ---- object -----------------------------------------------------------------------------------

Mpx2MultiFrame::Mpx2MultiFrame(zv::IZarvo* core) : mCore(core), mDataMgr(core ? core->dataMgr() : nullptr)
{
    // One chip, unturned, at position 0, so the tables are never empty before init() or a load.
    mOrder.resize(1);
    mOrder.data[0] = 0;
    mOrientations.resize(1);
    mOrientations.data[0] = 0;
}

Mpx2MultiFrame::~Mpx2MultiFrame() = default;

// Formats the message, keeps it as the last error and returns code unchanged, so that callers can
// report and return in one statement. A negative code is logged at level 1 and zero at level 2; a
// positive code is only kept as text.
int Mpx2MultiFrame::logError(int code, const char* format, ...)
{
    const cnum::Scope numbers;
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(copy, args);
    std::vector<char> text(512);
    int needed = std::vsnprintf(text.data(), text.size(), format, args);
    // vsnprintf returns the length without the final zero. A text of 512 characters therefore does
    // not fit the 512 bytes, and the buffer grows to 513 for the second pass.
    if (needed >= int(text.size())) {
        text.resize(size_t(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, copy);
    }
    va_end(copy);
    va_end(args);
    mLastError = text.data();
    if (mLogFunc && code <= 0)
        mLogFunc(code < 0 ? 1 : 2, text.data(), mLogUser);
    return code;
}

void Mpx2MultiFrame::incRefCount()
{
    SyncHold hold(mSync);
    ++mRefCount;
}

void Mpx2MultiFrame::decRefCount()
{
    // The result is carried out of the block so that mSync is released before the delete: the lock
    // is a member and must not be unlocked after the object is gone.
    bool last = false;
    {
        SyncHold hold(mSync);
        last = --mRefCount <= 0;
    }
    if (last) {
        if (mDataMgr)
            mDataMgr->removeData(this);
        delete this;
    }
}

uint32_t Mpx2MultiFrame::refCount()
{
    SyncHold hold(mSync);
    return uint32_t(mRefCount);
}

int Mpx2MultiFrame::setDataID(uint32_t id)
{
    mDataId = id;
    return 0;
}

// With two or more references it only gives one up and returns -1, and the object lives on. With a
// count of 2, the first call leaves 1 and the second deletes. After a return of 0 the pointer must
// not be used.
int Mpx2MultiFrame::destroy()
{
    {
        SyncHold hold(mSync);
        if (mRefCount >= 2) {
            --mRefCount;
            return -1;
        }
    }
    if (mDataMgr)
        mDataMgr->removeData(this);
    delete this;
    return 0;
}

uint64_t Mpx2MultiFrame::frameCount()
{
    SyncHold hold(mSync);
    return mFrameCount;
}

// save() and asIMpxFrame() go by this count, so the records must be in every channel's buffer
// before it is raised.
int Mpx2MultiFrame::setFrameCount(uint64_t count)
{
    SyncHold hold(mSync);
    mFrameCount = count;
    return 0;
}

uint64_t Mpx2MultiFrame::bufferSize()
{
    return mBufferSize;
}

// Gives the start of a channel's first record, header included, or null for a channel without a
// buffer. The pointer is good only until init() resizes the buffers.
uint8_t* Mpx2MultiFrame::rawData(uint32_t channel)
{
    return channel < mBuffers.channels.size() ? mBuffers[channel] : nullptr;
}

// Forgets the frames and both file names but keeps the buffers and the layout. The next save()
// with a path starts a new file, and one without a path writes nothing.
void Mpx2MultiFrame::clear()
{
    SyncHold hold(mSync);
    mFrameCount = 0;
    mSavedCount = 0;
    mFileName.clear();
    mSavePath.clear();
}

void Mpx2MultiFrame::setLogMsgFunc(LogMsgFunc func, void* user)
{
    mLogFunc = func;
    mLogUser = user;
}

double Mpx2MultiFrame::startTime()
{
    return metaItems.firstDouble(ZV_METADATA_START_TIME);
}

double Mpx2MultiFrame::acqTime()
{
    return metaItems.firstDouble(ZV_METADATA_ACQ_TIME);
}

// Must follow every change of the size or the two tables, since mLayout does the conversions from
// what it was given here. The fallback changes mWidth and mHeight too, so headers written later
// describe the row of chips.
void Mpx2MultiFrame::setLayoutFromTables()
{
    if (mLayout.setLayout(mWidth, mHeight, mOrder.data, mOrientations.data) != 0) {
        // A layout that does not hold is replaced by the plain row of chips.
        mWidth = mChannels;
        mHeight = 1;
        for (uint32_t i = 0; i < mChannels; ++i) {
            mOrder.data[i] = i;
            mOrientations.data[i] = 0;
        }
        mLayout.setLayout(mWidth, mHeight, mOrder.data, mOrientations.data);
    }
}

void Mpx2MultiFrame::setDevice(zv::IDev* device)
{
    // Kept even if the layout is refused below: the channel count may not be known yet, and init()
    // calls this again for the kept device.
    mDevice = device;
    auto* mpx = dynamic_cast<zv::IDevMpx*>(device);
    if (!mpx)
        return;
    unsigned width = 0;
    unsigned height = 0;
    unsigned order[256] = {};
    unsigned angles[256] = {};
    // A layout for another number of chips is ignored and the present placement stays. A 2 x 2
    // layout, for example, is taken only when there are 4 channels.
    if (mpx->chipLayout(&width, &height, order, angles) != 0 || uint64_t(width) * height != mChannels)
        return;
    for (uint32_t i = 0; i < mChannels; ++i)
        if (order[i] >= mChannels)
            return;
    mWidth = width;
    mHeight = height;
    std::memcpy(mOrder.data, order, mChannels * sizeof(unsigned));
    std::memcpy(mOrientations.data, angles, mChannels * sizeof(unsigned));
    setLayoutFromTables();
}

// Sets sizes and buffers for a new measurement and drops the counts of the previous one.
// bufferSize is in bytes per channel, not for all channels together. Bad arguments are refused
// before anything is changed.
int Mpx2MultiFrame::init(uint64_t bufferSize, uint32_t combineCount, uint32_t channelCount, uint32_t headerSize,
                         uint32_t trailerSize)
{
    if (channelCount == 0 || channelCount > 256 || combineCount == 0 || headerSize > EKM_MAX_RECORD_EXTRA ||
        trailerSize > EKM_MAX_RECORD_EXTRA)
        return logError(ZV_ERR_INVALID_ARG, "Invalid multi-frame size (%u channels, %u frames per write).",
                        channelCount, combineCount);
    mHeaderSize = headerSize;
    mTrailerSize = trailerSize;
    mChannels = channelCount;
    mOrder.resize(channelCount);
    mOrientations.resize(channelCount);
    for (uint32_t i = 0; i < channelCount; ++i) {
        mOrder.data[i] = i;
        mOrientations.data[i] = 0;
    }
    mWidth = channelCount;
    mHeight = 1;
    // Room for combineCount whole frames of all channels, so save() can write them in one go. The
    // record size has to be final by now, which is why header and trailer sizes are stored first.
    mSaveBuffer.resize(uint64_t(channelCount) * combineCount * recordSize());
    mBuffers.resize(channelCount, bufferSize);
    mBufferSize = bufferSize;
    mCombine = combineCount;
    {
        SyncHold hold(mSync);
        mFrameCount = 0;
        mSavedCount = 0;
    }
    mFileName.clear();
    setLayoutFromTables();
    // The row of chips set above is only a default; a device set earlier can now supply its real
    // layout, as the channel count is known.
    if (mDevice)
        setDevice(mDevice);
    return 0;
}

// ---- files --------------------------------------------------------------------------------------

Mpx2MultiFrame::Header Mpx2MultiFrame::currentHeader() const
{
    Header h;
    h.channels = mChannels;
    h.headerSize = mHeaderSize;
    h.trailerSize = mTrailerSize;
    h.width = mWidth;
    h.height = mHeight;
    for (uint32_t i = 0; i < mChannels && i < 256; ++i) {
        // The narrowing loses nothing: there are at most 256 channels, so an index is at most 255.
        h.order[i] = static_cast<uint8_t>(mOrder.data[i]);
        h.orientations[i] = static_cast<uint8_t>(mOrientations.data[i]);
    }
    return h;
}

// Reads the header and derives the frame count from the file's size, as the header holds no count.
// The caller keeps ownership of file and closes it.
int Mpx2MultiFrame::loadHeader(FILE* file, Header* h, uint64_t* frames)
{
    if (fseeko(file, 0, SEEK_END) != 0)
        return -1;
    const off_t size = ftello(file);
    if (size < off_t(EKM_HEADER_SIZE) || fseeko(file, 0, SEEK_SET) != 0)
        return -1;
    uint8_t bytes[EKM_HEADER_SIZE];
    if (std::fread(bytes, 1, sizeof(bytes), file) != sizeof(bytes) || parseHeader(bytes, h) != 0)
        return -1;
    const uint64_t record = uint64_t(h->headerSize) + EKM_CHIP_BYTES + h->trailerSize;
    *frames = ((uint64_t(size) - EKM_HEADER_SIZE) / record) / h->channels;
    return 0;
}

void Mpx2MultiFrame::applyHeader(const Header& h)
{
    mLoadedVersion = h.version;
    mChannels = h.channels;
    mHeaderSize = h.headerSize;
    mTrailerSize = h.trailerSize;
    mWidth = h.width;
    mHeight = h.height;
    mOrder.resize(h.channels);
    mOrientations.resize(h.channels);
    for (uint32_t i = 0; i < h.channels; ++i) {
        mOrder.data[i] = h.order[i];
        mOrientations.data[i] = h.orientations[i];
    }
    setLayoutFromTables();
}

// Reads only the header; the pixels stay in the file until asIMpxFrame() asks for a frame. The
// object is changed only after the header has been accepted, so a failed load leaves the earlier
// state as it was.
int Mpx2MultiFrame::load(const char* path, uint32_t)
{
    if (!path)
        return logError(ZV_ERR_INVALID_ARG, "Filename cannot be NULL");
    FILE* file = std::fopen(path, "rb");
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, "Cannot open file.");
    Header h;
    uint64_t frames = 0;
    const int rc = loadHeader(file, &h, &frames);
    std::fclose(file);
    if (rc != 0)
        return logError(ZV_ERR_OPEN_FILE, "Invalid file content.");
    applyHeader(h);
    {
        SyncHold hold(mSync);
        mFrameCount = frames;
    }
    // A name set here makes asIMpxFrame() read from the file and not from the buffers.
    mFileName = path;
    return 0;
}

// Also takes over the file's layout, record sizes and frame count, so it is more than a query on
// an object in use. Unlike load() it does not set mFileName. A file that cannot be read gives 0,
// the same as one without frames.
uint64_t Mpx2MultiFrame::getCountInFile(const char* path)
{
    FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file) {
        logError(0, "Cannot open file.");
        return 0;
    }
    Header h;
    uint64_t frames = 0;
    const int rc = loadHeader(file, &h, &frames);
    std::fclose(file);
    if (rc != 0)
        return 0;
    applyHeader(h);
    {
        SyncHold hold(mSync);
        mFrameCount = frames;
    }
    return frames;
}

int Mpx2MultiFrame::saveMetas(const std::string& path, const MetaDataMap::Items& items)
{
    if (MetaDataMap::writeInfoFile(path, items) != 0)
        return logError(ZV_ERR_OPEN_FILE, "Cannot open filei %s.", path.c_str());
    return 0;
}

int Mpx2MultiFrame::saveMpxFrameMetas(const std::string& path, zv::IMpxFrame* frame)
{
    // The frame's items as a map of copies: the side file is written in name order.
    MetaDataMap copy;
    for (const std::string& name : frame->metaDataNames()) {
        const zv::IMetaData* item = frame->metaData(name.c_str());
        if (item)
            copy.add(item->name(), item->desc(), item->type(), item->data(), item->size());
    }
    return saveMetas(path, copy.items());
}

// Writes the frames added since the last save to the same path. Without a path the last one is
// used, and with none known there is nothing to do. With 10 frames saved and 25 present, records
// of frames 10 to 24 are appended.
int Mpx2MultiFrame::save(const char* path, uint32_t fileType, uint32_t)
{
    const std::string target = path ? std::string(path) : mSavePath;
    if (target.empty())
        return 0;
    if (target != mSavePath) {
        // Another file: it starts with the header and every frame.
        SyncHold hold(mSync);
        mSavedCount = 0;
    }
    mSavePath = target;
    // The path is already remembered above; nothing is written now.
    if (mSaveAfter)
        return 0;
    if (fileType != FILE_TYPE.id())
        return logError(ZV_ERR_INVALID_ARG, "Unsupported file type (%d).", int(fileType));

    // Both counts are taken together, and mSync is not held during the slow writing. Frames
    // counted meanwhile are left to the next save, as only this snapshot is recorded at the end.
    uint64_t frames = 0;
    uint64_t saved = 0;
    {
        SyncHold hold(mSync);
        frames = mFrameCount;
        saved = mSavedCount;
    }
    const uint64_t record = recordSize();
    // Guards the copying below against reading past a channel's buffer. With 1000000 bytes per
    // channel and records of 131072, 7 frames fit and 8 are refused.
    if (frames > 0 && (mBufferSize / record < frames || mBuffers.channels.size() < mChannels))
        return logError(ZV_ERR_INVALID_ARG, "The buffers do not hold %llu frames.", (unsigned long long)frames);
    // A first save replaces what was at the name through a temporary beside it, so a
    // failure leaves an earlier file whole; later saves append and are cut back on failure.
    // Another writer of this file waits until this one's frames are in (or its replace is
    // done): the size an append is cut back to is the one it found.
    zv::NameLock lock(target);
    if (!lock.held())
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file: %s (%s)", target.c_str(), lock.error().c_str());
    const int64_t oldSize = saved > 0 ? fileSize(target) : -1;
    zv::ReplaceFile replacement(target);
    FILE* file = nullptr;
    if (saved > 0)
        file = std::fopen(target.c_str(), "ab");
    else if (replacement.open())
        file = replacement.file();
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, "Cannot open file %s (%s).", target.c_str(),
                        saved > 0 ? std::strerror(errno) : replacement.error().c_str());
    bool ok = true;
    // Header and side file belong to the start of a file, so appending saves skip them.
    if (saved == 0) {
        uint8_t header[EKM_HEADER_SIZE];
        headerBytes(currentHeader(), header);
        ok = writeAll(file, header, sizeof(header));
        if (ok) {
            // Works on a copy of the items. Running out of memory is turned into an ordinary
            // failure, so the clean-up below still runs.
            try {
                const MetaDataMap items(metaItems);
                ok = saveMetas(target + ".info", items.items()) == 0;
            } catch (const std::bad_alloc&) {
                ok = false;
            }
        }
    }
    // Frames gathered combine-count at a time, channel after channel.
    const uint64_t frameBytes = record * mChannels;
    uint64_t gathered = 0;
    for (uint64_t k = saved; ok && k < frames; ++k) {
        // Turns the per-channel order of memory into the per-frame order of the file: record k of
        // channel 0, then record k of channel 1, and so on.
        for (uint32_t c = 0; c < mChannels; ++c)
            std::memcpy(mSaveBuffer.data + gathered + uint64_t(c) * record, mBuffers[c] + k * record, record);
        gathered += frameBytes;
        // Writes out when another frame would not fit, or after the last one. With room for 10
        // frames and 25 to save, the writes hold 10, 10 and 5 frames.
        if (gathered + frameBytes > mSaveBuffer.size || k + 1 == frames) {
            ok = writeAll(file, mSaveBuffer.data, gathered);
            gathered = 0;
        }
    }
    // Taken before the calls below can overwrite errno with a value of their own.
    const int pending = errno;
    std::string reason;
    if (saved > 0) {
        // Buffered data may reach the disk only at the close, so a failure here counts as a failed
        // write.
        if (std::fclose(file) != 0 && ok) {
            ok = false;
            reason = std::strerror(errno);
        }
        // Only after the close: data still buffered would otherwise be written behind the cut.
        if (!ok)
            restoreFile(target, oldSize);
    } else if (!ok || !replacement.commit()) {
        if (ok)
            reason = replacement.error();
        ok = false;
        replacement.abandon();
    }
    if (!ok) {
        // When errno was 0 the text of EIO is used, so the message does not report success as the
        // reason.
        if (reason.empty())
            reason = std::strerror(pending ? pending : EIO);
        return logError(ZV_ERR_OPEN_FILE, "Cannot write to file %s (%s).", target.c_str(), reason.c_str());
    }
    // Only a complete save moves the count on. After a failure the next call writes the same
    // frames again.
    SyncHold hold(mSync);
    mSavedCount = frames;
    return 0;
}

// Appends one picture to the file at path, or starts the file if it is missing or empty. The
// picture is cut into chips of 256 x 256 pixels, and this object takes over its size and
// placement.
int Mpx2MultiFrame::saveMpxFrame(zv::IMpxFrame* frame, const char* path, uint32_t)
{
    if (!path)
        return logError(ZV_ERR_INVALID_ARG, "File name cannot be NULL");
    if (!frame)
        return logError(ZV_ERR_INVALID_ARG, "Frame cannot be NULL");
    if (frame->frameType() != ZV_FRAMETYPE_I16)
        return logError(ZV_ERR_INVALID_ARG, "Unsupported frame type (%d).", int(frame->frameType()));
    const uint32_t frameWidth = frame->width();
    const uint32_t frameHeight = frame->height();
    // A picture of 512 x 512 gives 2 x 2 = 4 chips. One 300 pixels wide would also divide to 1, so
    // the remainders are checked as well.
    const uint64_t chips = uint64_t(frameWidth / 256) * (frameHeight / 256);
    if (frameWidth % 256 || frameHeight % 256 || chips == 0 || chips > 256)
        return logError(ZV_ERR_INVALID_ARG, "Frame of %u x %u pixels does not fit the ekm format.", frameWidth,
                        frameHeight);

    // Placement: the frame's own when it carries a whole one, else chip i at position i.
    const uint32_t n = uint32_t(chips);
    std::vector<unsigned> order(n), angles(n, 0);
    for (uint32_t i = 0; i < n; ++i)
        order[i] = i;
    const zv::IMetaData* orderItem = frame->hasMetaData("Chips layout") ? frame->metaData("Chips layout") : nullptr;
    const zv::IMetaData* angleItem =
        frame->hasMetaData("Chips angles layout") ? frame->metaData("Chips angles layout") : nullptr;
    // Both items must hold at least one 4-byte value per chip, 16 bytes for 4 chips; a shorter one
    // would be read past its end. They are taken together or not at all.
    if (orderItem && angleItem && orderItem->data() && angleItem->data() && orderItem->size() >= n * 4ull &&
        angleItem->size() >= n * 4ull) {
        std::vector<unsigned> fromFrame(n), anglesFromFrame(n);
        std::memcpy(fromFrame.data(), orderItem->data(), n * 4ull);
        std::memcpy(anglesFromFrame.data(), angleItem->data(), n * 4ull);
        bool whole = true;
        for (unsigned chip : fromFrame)
            whole = whole && chip < n;
        if (whole) {
            order = fromFrame;
            angles = anglesFromFrame;
        }
    }

    // Held from the look at the file's header until the frame is in: another writer's frame
    // neither lands between nor is cut off by this one's rollback.
    zv::NameLock lock(path);
    if (!lock.held())
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file: %s (%s)", path, lock.error().c_str());
    Header fileHeader;
    const int64_t oldSize = fileSize(path);
    // An empty file counts as new: it gets a header, and a failure removes it.
    if (oldSize > 0) {
        FILE* existing = std::fopen(path, "rb");
        uint64_t frames = 0;
        const int rc = existing ? loadHeader(existing, &fileHeader, &frames) : -1;
        if (existing)
            std::fclose(existing);
        if (rc != 0)
            return logError(ZV_ERR_INVALID_ARG, "Cannot append to %s: not an ekm file.", path);
        // The file has a single header for all its records, so a frame with another grid or record
        // size would shift the position of every record after it.
        if (fileHeader.channels != n || fileHeader.width != frameWidth / 256 ||
            fileHeader.height != frameHeight / 256 || fileHeader.headerSize != mHeaderSize ||
            fileHeader.trailerSize != mTrailerSize)
            return logError(ZV_ERR_INVALID_ARG,
                            "Cannot append a frame of %u chips (%u x %u) to %s, which holds %u chips (%u x %u).", n,
                            frameWidth / 256, frameHeight / 256, path, fileHeader.channels, fileHeader.width,
                            fileHeader.height);
    }

    // Needed before the conversion and currentHeader(), which both work from these members and not
    // from the frame.
    mChannels = n;
    mWidth = frameWidth / 256;
    mHeight = frameHeight / 256;
    mOrder.resize(n);
    mOrientations.resize(n);
    std::memcpy(mOrder.data, order.data(), n * sizeof(unsigned));
    std::memcpy(mOrientations.data, angles.data(), n * sizeof(unsigned));
    setLayoutFromTables();

    std::vector<uint8_t> chipOrder(uint64_t(n) * EKM_CHIP_BYTES);
    // Held only while the pixels are copied out, so the frame is not blocked during the file
    // access.
    frame->lock(ZV_DEFAULT_LOCK_TIMEOUT);
    // Rearranges the picture's rows, which run across all chips of a row, into one block per chip.
    // The size is given in pixels: 4 chips make 262144.
    const int converted = mLayout.convertToChipByChip(frame->rawData(), chipOrder.data(), n * 65536u, DT_I16);
    frame->unlock();
    if (converted != 0)
        return logError(converted, "Cannot place the chips of the frame.");

    FILE* file = std::fopen(path, oldSize > 0 ? "ab" : "wb");
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, "Cannot open file.");
    bool ok = true;
    if (oldSize <= 0) {
        uint8_t header[EKM_HEADER_SIZE];
        headerBytes(currentHeader(), header);
        ok = writeAll(file, header, sizeof(header)) && saveMpxFrameMetas(std::string(path) + ".info", frame) == 0;
    }
    const std::vector<uint8_t> head(mHeaderSize, kFillByte), tail(mTrailerSize, kFillByte);
    for (uint32_t c = 0; ok && c < n; ++c)
        ok = writeAll(file, head.data(), head.size()) &&
             writeAll(file, chipOrder.data() + uint64_t(c) * EKM_CHIP_BYTES, EKM_CHIP_BYTES) &&
             writeAll(file, tail.data(), tail.size());
    // Closed even after a failed write, and before restoreFile() cuts the file, so no buffered
    // bytes follow the cut.
    if (std::fclose(file) != 0)
        ok = false;
    if (!ok) {
        restoreFile(path, oldSize > 0 ? oldSize : -1);
        return logError(ZV_ERR_OPEN_FILE, "Cannot write to file %s.", path);
    }
    return 0;
}

// ---- frames -------------------------------------------------------------------------------------

zv::IMpxFrame* Mpx2MultiFrame::asIMpxFrame(uint32_t index)
{
    if (!mDataMgr)
        return nullptr;
    const uint64_t frames = frameCount();
    if (index >= frames) {
        logError(ZV_ERR_INVALID_ARG, "Invalid frame index (%llu > %llu)", (unsigned long long)index,
                 (unsigned long long)frames);
        return nullptr;
    }
    const uint64_t record = recordSize();
    // Where each chip's 65536 pixels are: in the file's frame read here, or in the buffers.
    std::vector<const uint8_t*> chips(mChannels);
    Buffer<uint8_t> readBuffer;
    if (!mFileName.empty()) {
        FILE* file = std::fopen(mFileName.c_str(), "rb");
        if (!file) {
            logError(ZV_ERR_OPEN_FILE, "Cannot open file %s", mFileName.c_str());
            return nullptr;
        }
        // Holds exactly one frame; chips points into it, so it has to live until the pixels have
        // been copied.
        readBuffer.resize(uint64_t(mChannels) * record);
        // Every frame before this one takes one record per channel. With 4 channels and records of
        // 131072 bytes, frame 2 starts 1048576 bytes after the header.
        const uint64_t offset = EKM_HEADER_SIZE + uint64_t(index) * mChannels * record;
        const bool ok = fseeko(file, off_t(offset), SEEK_SET) == 0 && readAll(file, readBuffer.data, readBuffer.size);
        std::fclose(file);
        if (!ok) {
            logError(ZV_ERR_OPEN_FILE, "Cannot read frame %u of file %s", index, mFileName.c_str());
            return nullptr;
        }
        // Skips the record header, so each pointer is at the chip's first pixel.
        for (uint32_t c = 0; c < mChannels; ++c)
            chips[c] = readBuffer.data + c * record + mHeaderSize;
    } else {
        // The frame count alone does not show that the buffers are large enough, so the end of the
        // wanted record is checked against the size of a channel's buffer.
        if ((uint64_t(index) + 1) * record > mBufferSize || mBuffers.channels.size() < mChannels) {
            logError(ZV_ERR_INVALID_ARG, "Invalid frame index (%llu > %llu)", (unsigned long long)index,
                     (unsigned long long)(mBufferSize / record));
            return nullptr;
        }
        for (uint32_t c = 0; c < mChannels; ++c)
            chips[c] = mBuffers[c] + index * record + mHeaderSize;
    }

    zv::IMpxFrame* frame = mDataMgr->createFrame(mWidth * 256, mHeight * 256, ZV_FRAMETYPE_I16);
    if (!frame)
        return nullptr;
    // The data manager's frames start zeroed, and every pixel is placed below.
    frame->lock(ZV_DEFAULT_LOCK_TIMEOUT);
    uint8_t* pixels = frame->rawData();
    bool turned = false;
    // Orientations 1 to 3 need the layout's conversion; any other value counts as unturned.
    for (uint32_t p = 0; p < mChannels; ++p)
        turned = turned || (mOrientations.data[p] >= 1 && mOrientations.data[p] <= 3);
    if (!turned) {
        // Unturned chips go row by row straight into their blocks.
        const uint64_t rowBytes = uint64_t(mWidth) * 512;
        for (uint32_t p = 0; p < mChannels; ++p) {
            const uint8_t* chip = chips[mOrder.data[p]];
            // First byte of position p, counted row by row. In a 2 x 2 grid position 3 is row 1,
            // column 1: 1 * 256 * 1024 + 512 = 262656.
            uint8_t* block = pixels + uint64_t(p / mWidth) * 256 * rowBytes + uint64_t(p % mWidth) * 512;
            for (unsigned y = 0; y < 256; ++y)
                std::memcpy(block + y * rowBytes, chip + y * 512, 512);
        }
    } else {
        // The chips one after the other, as the layout converts them.
        Buffer<uint8_t> scratch;
        // The conversion expects the chips without gaps, while the sources have record headers and
        // trailers between them, so the pixels are packed first.
        scratch.resize(uint64_t(mChannels) * EKM_CHIP_BYTES);
        for (uint32_t c = 0; c < mChannels; ++c)
            std::memcpy(scratch.data + uint64_t(c) * EKM_CHIP_BYTES, chips[c], EKM_CHIP_BYTES);
        mLayout.convertFromChipByChip(scratch.data, pixels, mChannels * 65536u, DT_I16);
    }
    const double acq = acqTime();
    const double start = startTime();
    frame->addMetaData(ZV_METADATA_ACQ_TIME, "Acquisition time [s]", DT_DOUBLE, &acq, sizeof(acq));
    frame->addMetaData(ZV_METADATA_START_TIME, "Acquisition start time", DT_DOUBLE, &start, sizeof(start));
    metaItems.copyTo(frame);
    frame->unlock();
    return frame;
}

// ---- file type ------------------------------------------------------------------------------------

bool MultiChanMultiFrame::isDataFormatSupported(uint32_t format) const
{
    return format == ZV_DATAFORMAT_FRAME || format == MPX2_MULTIFRAME_FORMAT;
}

bool MultiChanMultiFrame::isDataSupported(zv::IData* data) const
{
    return data && isDataFormatSupported(data->dataFormat());
}

// Uses a temporary reader, so no loaded data is disturbed. A null path or an unreadable file gives
// 0.
uint32_t MultiChanMultiFrame::frameCountInFile(const char* path) const
{
    if (!path)
        return 0;
    Mpx2MultiFrame reader(mCore);
    const uint64_t frames = reader.getCountInFile(path);
    // The interface returns 32 bits; a larger count is capped, so 5000000000 becomes 4294967295
    // and does not wrap to a small number.
    return frames > UINT32_MAX ? UINT32_MAX : uint32_t(frames);
}

int32_t MultiChanMultiFrame::saveData(zv::IData* data, const char* path, uint32_t flags)
{
    if (!data)
        return ZV_ERR_INVALID_ARG;
    const uint32_t format = data->dataFormat();
    // Multi-frame data writes itself, and the id passed along is the one its save() checks.
    if (format == MPX2_MULTIFRAME_FORMAT)
        return data->save(path, mId, flags);
    if (format == ZV_DATAFORMAT_FRAME) {
        // A single picture goes through a temporary writer. Because saveMpxFrame() appends, saving
        // several pictures to one path collects them in one file.
        Mpx2MultiFrame writer(mCore);
        return writer.saveMpxFrame(data->asIMpxFrame(0), path, flags);
    }
    if (mCore)
        mCore->logMsg("vessa", 0, "Ekm file does not support saving of this data format (%u).", format);
    return ZV_ERR_UNKNOWN_FILE_TYPE;
}

// The reader takes the header first and then opens the file again for the one wanted frame. It
// lives only for this call, while the picture is created by the data manager and outlasts it.
zv::IData* MultiChanMultiFrame::loadData(const char* path, uint32_t index)
{
    Mpx2MultiFrame reader(mCore);
    reader.load(path, index);
    return reader.asIMpxFrame(index);
}

} // namespace HwVessa
