/*
 * Collects Timepix3 hits in one buffer, turns them into preview frames and moves them to and from
 * pixel files. Hits arrive through addPixels, load or a decoding subclass;
 * generatePreviewFramesFromPixData folds them into a sum and a fade accumulator, from which
 * createMpxFrame builds frames. save appends what lies beyond savedCount, while rawPixels and
 * pixels copy hits out. onEvent ties these together: a chunk that was saved or read is replaced by
 * the next addPixels, otherwise new hits go behind it. dataSync guards loading and preview
 * building, metaSync the metadata map.
 */
#include "data/tpx3pixels.h"
#include "cnumbers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "infofile.h"
#include "namelock.h"
#include "replacefile.h"
#include "tpx3pixelfile.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zverrors.h"

namespace {

constexpr uint64_t kChipPixels = 65536;
constexpr uint32_t kChipSide = 256;
constexpr int kTypeCount = 12;  // _DataType codes below DT_UNKNOWN

// The suffix is compared as it stands, without a dot: "run.t3pa" ends in "t3pa" but not in "t3p",
// so callers may test the two in either order. The length test comes first because text.size() - n
// would wrap for a shorter name.
bool endsWith(const std::string& text, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Every directory along the path, as far as it can be made; failures (existing
// directories, no permission) show up when the file itself is opened.
void makeDirectories(const std::string& path)
{
    // For "/data/run/a.t3pa" this tries "/", "/data/" and "/data/run/" in turn, parents before
    // children. The part after the last slash is the file name and is never made a directory. New
    // directories are open to their owner only.
    for (size_t i = 0; i < path.size(); ++i)
        if (path[i] == '/')
            mkdir(path.substr(0, i + 1).c_str(), 0700);
}

// Any failure of stat counts as absent, a directory that cannot be searched as much as a missing
// file. save then takes the path for a new file and fopen reports the reason.
bool fileExists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

} // namespace

// Without a core there is no data manager either: errors are then only returned, destroy has no
// table to leave, and createMpxFrame returns null.
Tpx3Pixels::Tpx3Pixels(zv::IZarvo* core) : core(core), dataMgr(core ? core->dataMgr() : nullptr) {}

// The map owns its items through plain pointers, so whatever metaData() handed out becomes invalid
// here.
Tpx3Pixels::~Tpx3Pixels()
{
    for (auto& item : metaDataMap)
        delete item.second;
    metaDataMap.clear();
}

// The message is cut at 4095 characters. The code comes back even when there is no core to log to,
// so callers can end with "return logError(...)" in every case.
int Tpx3Pixels::logErrorV(int code, const char* format, va_list args)
{
    const cnum::Scope numbers;
    char text[4096];
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    // The text is passed as data: a '%' in a file name must not be read as a format.
    if (core)
        core->logMsg(nullptr, 0, "%s", text);
    return code;
}

int Tpx3Pixels::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int rc = logErrorV(code, format, args);
    va_end(args);
    return rc;
}

// ---- IData: identity, lock, references ----------------------------------------------------

uint32_t Tpx3Pixels::dataFormat()
{
    return ZV_DATAFORMAT_TPX3_PIXELS;
}

uint32_t Tpx3Pixels::dataFormatUID()
{
    return ZV_DATAFORMAT_TPX3_PIXELS;
}

bool Tpx3Pixels::canCastToDataFormat(uint32_t format)
{
    return format == ZV_DATAFORMAT_TPX3_PIXELS;
}

int Tpx3Pixels::lock(uint32_t timeoutMs)
{
    if (!dataSync.lock(timeoutMs))
        return logError(ZV_ERR_ALREADY_LOCKED, "Cannot lock the data, it's allready locked.");
    return 0;
}

int Tpx3Pixels::unlock()
{
    // Tested apart from the ownership check below so that the log tells an unlocked object from
    // one locked by another thread; both return the same code.
    if (!dataSync.isLocked())
        return logError(ZV_ERR_OPERATION_FAILED, "Cannot unlock frame, it is not locked.");
    // Set when destroy ran while this lock was held and left the deletion to the holder. The
    // object is gone after the delete, so no member may be touched between it and the return.
    bool free = false;
    if (!release.unlock(dataSync, &free))
        return logError(ZV_ERR_OPERATION_FAILED, "Cannot unlock, thread is not owner of the lock.");
    if (free)
        delete this;
    return 0;
}

// Reads the lock's counter without taking the lock, so the answer may be out of date by the time
// the caller acts on it.
bool Tpx3Pixels::isLocked()
{
    return dataSync.count.load() > 0;
}

void Tpx3Pixels::incRefCount()
{
    release.addRef();
}

// The object may no longer exist when this returns; a caller must not use its pointer after giving
// up its reference.
void Tpx3Pixels::decRefCount()
{
    if (release.dropRef())
        destroy();
}

uint32_t Tpx3Pixels::refCount()
{
    return release.refCount();
}

// Ends the object in a fixed order: a shared one is left alive with -1, then the manager's table
// is cleared of it, then the lock is taken, then it is deleted. A 0 can also mean that the
// deletion is still to come, at the unlock of the thread holding the lock.
int Tpx3Pixels::destroy()
{
    if (release.dropIfShared())
        return -1;
    // A registered object must leave the manager's table before it goes, or the table
    // would hand out a dangling pointer.
    if (dataMgr && dataId != 0)
        dataMgr->removeData(this);
    // A holder that keeps the list locked (a script) must not stall the caller (a device
    // being removed) for as long as it likes: past the bound its unlock frees the list.
    if (!release.takeOrLetGo(dataSync))
        return 0;
    delete this;
    return 0;
}

uint32_t Tpx3Pixels::dataID()
{
    return dataId;
}

int Tpx3Pixels::setDataID(uint32_t id)
{
    dataId = id;
    return 0;
}

int Tpx3Pixels::load(const char* path, uint32_t index)
{
    const std::string name = path ? path : "";
    const bool text = endsWith(name, "t3pa");
    // A raw ".t3r" file holds a readout's own packet stream, which only its hardware library
    // knows how to decode.
    if (!text && !endsWith(name, "t3p"))
        return logError(ZV_ERR_NOT_SUPPORTED, "Cannot load data from file %s (only t3pa and t3p files can be loaded)",
                        name.c_str());
    // Read aside first: a file that cannot be read leaves the object as it was.
    Buffer<zv::_RawTpx3Pixel> events;
    uint64_t count = 0;
    std::string error;
    const int rc = text ? tpx3::readT3paFile(path, events, &count, &error)
                        : tpx3::readT3pFile(path, events, &count, &error);
    if (rc != 0)
        return logError(rc, "Cannot load data from file %s: %s", name.c_str(), error.c_str());
    // The lock is taken only after the file has been read, so previews are not held up by the
    // disk, and it covers the swap, the counters and the accumulators together. A preview
    // therefore shows either the old events or the new ones.
    Guard guard(dataSync);
    // Memory, size and capacity change hands together, so each buffer keeps describing its own
    // storage. No event is copied.
    std::swap(pixBuff.data, events.data);
    std::swap(pixBuff.size, events.size);
    std::swap(pixBuff.capacity, events.capacity);
    pixCount = count;
    totalPixCount = count;
    // None of the loaded events counts as saved, so a following save writes all of them, with the
    // row index starting at 0.
    savedCount = 0;
    nextRowIndex = 0;
    // Starting from 0 keeps the clock-restart test in generatePreviewFramesFromPixData from
    // firing: no toa is below 0, whatever the previous events had.
    lastToa = 0;
    chunkTaken = false;
    announcingTaken = false;
    // The preview frames of a loaded file show all its events.
    resetAccumulators();
    generatePreviewFramesFromPixData();
    return 0;
}

// Follows the running total and not the buffer, so the answer stays 1 after a chunk has been
// consumed.
uint64_t Tpx3Pixels::frameCount()
{
    return totalPixCount != 0 ? 1 : 0;
}

zv::IMpxFrame* Tpx3Pixels::asIMpxFrame(uint32_t index)
{
    return previewMpxFrame();
}

zv::IDev* Tpx3Pixels::device()
{
    return dev;
}

// Both pointers name the same device. tpx3Dev is null for a device of another kind, and sizes,
// mode and calibration then fall back to those of a single chip without a device.
void Tpx3Pixels::setDevice(zv::IDev* device)
{
    dev = device;
    tpx3Dev = dynamic_cast<zv::IDevTpx3*>(device);
}

// Suppose 500 events were saved: AFTER_ACQEVENT sets chunkTaken and they stay readable. If
// addPixels brings more, it clears the flag and starts again at 0. If nothing comes, the next
// BEFORE_ACQEVENT makes pixelCount report 0, so listeners do not get the same 500 twice, and
// AFTER_ACQEVENT makes them visible again.
void Tpx3Pixels::onEvent(int32_t eventCode)
{
    if (eventCode == ZV_DATAEVENT_BEFORE_SAVE) {
        pixelsRead = false;
        savedKind = 0;
    } else if (eventCode == ZV_DATAEVENT_BEFORE_ACQEVENT) {
        announcingTaken = chunkTaken;
    } else if (eventCode == ZV_DATAEVENT_AFTER_ACQEVENT) {
        announcingTaken = false;
        // A chunk that was saved or read is consumed: the next events replace it (addPixels).
        // Otherwise the next chunk goes behind it.
        if (savedKind != 0 || pixelsRead)
            chunkTaken = true;
    }
}

// ---- metadata -----------------------------------------------------------------------------

int Tpx3Pixels::metaDataMissing(const char* name)
{
    return logError(ZV_ERR_METADATA_NOT_FOUND, "Frame metaData with name %s not found.", name ? name : "(null)");
}

uint32_t Tpx3Pixels::metaDataCount()
{
    Guard guard(metaSync);
    return uint32_t(metaDataMap.size());
}

int Tpx3Pixels::metaDataNamesList(zv::IStrList* names)
{
    if (!names)
        return logError(ZV_ERR_INVALID_ARG, "metaDataNames cannot be NULL");
    Guard guard(metaSync);
    for (const auto& item : metaDataMap)
        names->add(item.first.c_str());
    return 0;
}

bool Tpx3Pixels::hasMetaData(const char* name)
{
    if (!name)
        return false;
    Guard guard(metaSync);
    return metaDataMap.count(name) != 0;
}

// The item stays owned by the map and the lock ends with this call, so the pointer is good only
// until the item is removed or the object goes.
zv::IMetaData* Tpx3Pixels::metaData(const char* name)
{
    Guard guard(metaSync);
    // A null name takes the not-found path, because find would have to build a std::string from
    // it, which is undefined.
    auto it = name ? metaDataMap.find(name) : metaDataMap.end();
    if (it == metaDataMap.end()) {
        metaDataMissing(name);
        return nullptr;
    }
    return it->second;
}

int Tpx3Pixels::addMetaData(const char* name, const char* desc, uint8_t type, const void* bytes, uint64_t count)
{
    if (type >= kTypeCount)
        return logError(ZV_ERR_INVALID_ARG, "Invalid data type (%u)", unsigned(type));
    if (!name)
        return logError(ZV_ERR_INVALID_ARG, "Metadata name cannot be NULL");
    Guard guard(metaSync);
    // A duplicate is refused and the existing item kept; setMetaDataRaw is the way to change a
    // value. The lock is held from this test to the insertion, so emplace cannot meet the same
    // name.
    if (metaDataMap.count(name))
        return logError(ZV_ERR_ALREADY_EXISTS, "Frame metaData with name %s already exists.", name);
    // Null until the item exists, so the handler can delete it in both cases: nothing happens when
    // creating the item failed, and the item is freed when the map could not take it.
    MetaData* item = nullptr;
    try {
        item = new MetaData(name, desc ? desc : "", type, bytes, count);
        metaDataMap.emplace(name, item);
    } catch (const std::bad_alloc&) {
        delete item;
        return logError(ZV_ERR_NO_MEMORY, "Cannot allocate metadata %s (%llu bytes)", name,
                        static_cast<unsigned long long>(count));
    }
    return 0;
}

int Tpx3Pixels::removeMetaData(const char* name)
{
    Guard guard(metaSync);
    auto it = name ? metaDataMap.find(name) : metaDataMap.end();
    if (it == metaDataMap.end())
        return metaDataMissing(name);
    // The map erases only its pointer, so the item has to be freed first, while the iterator still
    // leads to it.
    delete it->second;
    metaDataMap.erase(it);
    return 0;
}

int Tpx3Pixels::removeAllMetaData()
{
    Guard guard(metaSync);
    for (auto& item : metaDataMap)
        delete item.second;
    metaDataMap.clear();
    return 0;
}

int Tpx3Pixels::metaDataRaw(const char* name, void* destination, uint64_t size)
{
    if (!destination)
        return logError(ZV_ERR_INVALID_ARG, "data cannot be NULL");
    Guard guard(metaSync);
    auto it = name ? metaDataMap.find(name) : metaDataMap.end();
    if (it == metaDataMap.end())
        return metaDataMissing(name);
    // The whole item is copied or nothing. A larger buffer is accepted, and its bytes beyond the
    // item's size are left as they were.
    const uint64_t itemSize = it->second->size();
    if (size < itemSize)
        return logError(ZV_ERR_BUFFER_SMALL, "Buffer size is small %u < %u", unsigned(size), unsigned(itemSize));
    // An empty item may have no storage, and memcpy must not be given a null pointer even for 0
    // bytes.
    if (itemSize)
        std::memcpy(destination, it->second->data(), itemSize);
    return 0;
}

int Tpx3Pixels::setMetaDataRaw(const char* name, const void* bytes, uint64_t count)
{
    if (!bytes)
        return logError(ZV_ERR_INVALID_ARG, "data cannot be NULL");
    Guard guard(metaSync);
    auto it = name ? metaDataMap.find(name) : metaDataMap.end();
    if (it == metaDataMap.end())
        return metaDataMissing(name);
    try {
        it->second->setValue(bytes, count);
    } catch (const std::bad_alloc&) {
        return logError(ZV_ERR_NO_MEMORY, "Cannot allocate metadata %s (%llu bytes)", name,
                        static_cast<unsigned long long>(count));
    }
    return 0;
}

// ---- events -------------------------------------------------------------------------------

int Tpx3Pixels::rawPixels(zv::_RawTpx3Pixel* buffer, uint64_t count)
{
    if (int rc = checkCopyRequest(buffer, count))
        return rc;
    if (count)
        std::memcpy(static_cast<void*>(buffer), static_cast<const void*>(pixBuff.data),
                    count * sizeof(zv::_RawTpx3Pixel));
    // Any accepted copy marks the whole chunk as read, even 10 events out of 500 or a count of 0;
    // after the next AFTER_ACQEVENT new events replace all of it.
    pixelsRead = true;
    return 0;
}

int Tpx3Pixels::checkCopyRequest(const void* buffer, uint64_t count)
{
    if (!buffer)
        return logError(ZV_ERR_BUFFER_SMALL, "Pixels buffer cannot be NULL");
    // The limit is what readers may see now: it is 0 during an announcement that brought nothing
    // new, although the buffer still holds the old events.
    const uint64_t held = visiblePixelCount();
    if (count > held)
        return logError(ZV_ERR_BUFFER_SMALL, "Pixel count too big (%llu > %llu)",
                        static_cast<unsigned long long>(count), static_cast<unsigned long long>(held));
    return 0;
}

int Tpx3Pixels::pixels(zv::_Tpx3Pixel* buffer, uint64_t count)
{
    // More than the chunk holds is refused as the raw copy refuses it: a partial copy
    // reported as success would leave the rest of the caller's buffer as events.
    if (int rc = checkCopyRequest(buffer, count))
        return rc;
    const uint64_t n = count;
    const zv::_RawTpx3Pixel* raw = pixBuff.data;
    for (uint64_t i = 0; i < n; ++i) {
        const zv::_RawTpx3Pixel& r = raw[i];
        // toa counts 25 ns ticks and ftoa steps of 1.5625 ns back from that tick: toa 100 with
        // ftoa 8 gives 2500 - 12.5 = 2487.5 ns. With toa 0 the result can fall below zero, and the
        // next line raises it to 0.
        const double toa = 25.0 * double(uint64_t(r.toa)) - 1.5625 * double(unsigned(r.ftoa));
        buffer[i].toa = toa < 0.0 ? 0.0 : toa;
        buffer[i].tot = float(unsigned(r.tot));
        buffer[i].index = uint32_t(r.index);
    }
    pixelsRead = true;
    return 0;
}

uint64_t Tpx3Pixels::pixelCount()
{
    return visiblePixelCount();
}

uint64_t Tpx3Pixels::totalPixelCount()
{
    return totalPixCount;
}

void Tpx3Pixels::setFadeWindowSize(double seconds)
{
    fadeWindow = seconds;
}

double Tpx3Pixels::fadeWindowSize()
{
    return fadeWindow;
}

void Tpx3Pixels::setFrameType(int frameType)
{
    previewType = frameType;
}

int Tpx3Pixels::frameType()
{
    return previewType;
}

int Tpx3Pixels::addPixels(const zv::_RawTpx3Pixel* events, uint64_t count)
{
    if (count == 0)
        return 0;
    if (!events)
        return logError(ZV_ERR_BUFFER_SMALL, "Pixels buffer cannot be NULL");
    // The old chunk is dropped only now that new events are here. savedCount is a position in this
    // buffer and must restart with it: left at 500, it would make the next save skip the first 500
    // new events. nextRowIndex runs on, so rows stay numbered across chunks.
    if (chunkTaken) {
        pixCount = 0;
        savedCount = 0;
        chunkTaken = false;
    }
    // With 1000 places and 900 used, 150 new events leave room for 100: those are stored, 50 are
    // dropped and the full-buffer code is returned. A pixCount beyond the size gives no room
    // instead of a wrapped difference.
    const uint64_t room = pixBuff.size > pixCount ? pixBuff.size - pixCount : 0;
    const uint64_t n = count < room ? count : room;
    if (n)
        std::memcpy(static_cast<void*>(pixBuff.data + pixCount), static_cast<const void*>(events),
                    n * sizeof(zv::_RawTpx3Pixel));
    pixCount += n;
    if (n < count)
        return logError(ZV_ERR_BUFFER_FULL, "Buffer for pixels full.");
    return 0;
}

uint64_t Tpx3Pixels::devicePixelCount()
{
    if (!tpx3Dev)
        return kChipPixels;
    return tpx3Dev->pixelCount();
}

// Zero bytes make an empty cell, since a toa of 0 marks one. lastToa is left alone, so a caller
// starting a new time line resets it itself, as load does.
void Tpx3Pixels::resetAccumulators()
{
    const uint64_t cells = devicePixelCount();
    sumCells.resize(cells);
    fadeCells.resize(cells);
    if (cells) {
        std::memset(static_cast<void*>(sumCells.data), 0, cells * sizeof(Tpx3PreviewCell));
        std::memset(static_cast<void*>(fadeCells.data), 0, cells * sizeof(Tpx3PreviewCell));
    }
}

int Tpx3Pixels::setPixDataSize(uint64_t capacity)
{
    try {
        pixBuff.resize(capacity);
        resetAccumulators();
    } catch (const std::bad_alloc&) {
        // After a failed allocation all three buffers are given up, so the object holds no events
        // and no half-sized accumulators; it must be sized again before it can take hits.
        pixBuff.release();
        sumCells.release();
        fadeCells.release();
        pixCount = 0;
        return logError(ZV_ERR_NO_MEMORY, "Cannot allocate memory for %llu pixels",
                        static_cast<unsigned long long>(capacity));
    }
    // Only the buffer's fill state restarts here. totalPixCount, savedCount and nextRowIndex keep
    // their values and are for the producer to reset.
    pixCount = 0;
    chunkTaken = false;
    announcingTaken = false;
    return 0;
}

// Every call walks the whole buffer, so feeding the same events twice doubles their share in the
// sums. The sum cell adds up each hit, while the fade cell keeps the last one in buffer order.
void Tpx3Pixels::generatePreviewFramesFromPixData()
{
    if (sumCells.size == 0)
        resetAccumulators();
    const uint64_t cells = sumCells.size < fadeCells.size ? sumCells.size : fadeCells.size;
    const uint64_t n = pixCount < pixBuff.size ? pixCount : pixBuff.size;
    Tpx3PreviewCell* sum = sumCells.data;
    Tpx3PreviewCell* fade = fadeCells.data;
    const zv::_RawTpx3Pixel* raw = pixBuff.data;
    for (uint64_t i = 0; i < n; ++i) {
        const zv::_RawTpx3Pixel& r = raw[i];
        const uint64_t index = r.index;
        // The index comes from the event itself; one outside the accumulators is skipped, as it
        // would write past their end.
        if (index >= cells)
            continue;
        const uint64_t toa = r.toa;
        const uint32_t tot = uint32_t(r.tot);
        const uint32_t ftoa = uint32_t(r.ftoa);
        Tpx3PreviewCell& s = sum[index];
        s.toa += toa;
        s.tot += tot;
        s.ftoa += ftoa;
        ++s.count;
        Tpx3PreviewCell& f = fade[index];
        f.toa = toa;
        f.tot = tot;
        f.ftoa = ftoa;
        ++f.count;
    }

    uint64_t newLast = lastToa;
    if (n > 0) {
        // The last record in the buffer sets the current time, not the largest toa found in it.
        newLast = raw[n - 1].toa;
        // The clock restarted: everything in the fade belongs to the old time line.
        if (newLast < lastToa && cells)
            std::memset(static_cast<void*>(fade), 0, cells * sizeof(Tpx3PreviewCell));
    }

    // Cells older than the window fade out. The window is taken in whole ticks of 25 ns.
    const double ticks = std::trunc(fadeWindow / 25.0 * 1e9);
    // A threshold of 0 means that nothing fades, as when the window reaches back past the start of
    // the clock.
    uint64_t threshold = 0;
    // A negative window puts the threshold ahead of the last hit, which clears every fade cell
    // with a toa below it. The sum is held at the largest 64-bit value instead of wrapping to a
    // small one.
    if (ticks < 0.0) {
        const double above = -ticks;
        threshold = above >= double(std::numeric_limits<uint64_t>::max() - newLast)
                        ? std::numeric_limits<uint64_t>::max()
                        : newLast + uint64_t(above);
    } else if (ticks < double(newLast)) {
        // A window of 1 s is 40,000,000 ticks. With the last hit at 100,000,000 the threshold is
        // 60,000,000, and cells last hit before that are cleared.
        threshold = newLast - uint64_t(ticks);
    }
    if (threshold) {
        for (uint64_t i = 0; i < cells; ++i)
            if (fade[i].toa != 0 && fade[i].toa < threshold)
                fade[i] = Tpx3PreviewCell{};
    }
    lastToa = newLast;
}

// ---- preview ------------------------------------------------------------------------------

zv::IMpxFrame* Tpx3Pixels::previewMpxFrame()
{
    // Held for the whole build, because createMpxFrame reads the accumulators without locking. The
    // finished frame is a separate object and needs no lock.
    Guard guard(dataSync);
    return createMpxFrame(previewType);
}

zv::IMpxFrame* Tpx3Pixels::createMpxFrame(int frameType)
{
    if (!dataMgr) {
        logError(ZV_ERR_NOT_SUPPORTED, "Cannot create preview frame: no data manager");
        return nullptr;
    }
    uint32_t width = kChipSide;
    uint32_t height = kChipSide;
    uint8_t mode = ZV_TPX3_OPM_TOATOT;
    bool convert = true;
    if (tpx3Dev) {
        width = tpx3Dev->width();
        height = tpx3Dev->height();
        mode = tpx3Dev->operationMode();
        convert = tpx3Dev->isConvertToaTimeEnabled();
    }
    zv::IMpxFrame* frame = dataMgr->createFrame(width, height, ZV_FRAMETYPE_U64);
    if (!frame) {
        logError(ZV_ERR_NO_MEMORY, "Cannot create preview frame %u x %u", width, height);
        return nullptr;
    }
    // The frame is zeroed at once, since the copy below may cover only part of it or not run at
    // all.
    frame->setDevice(dev);
    frame->fillWithZeros();

    auto addSub = [&](const char* name, uint8_t type) {
        zv::IMpxFrame* sub = frame->addSubFrame(name);
        if (sub) {
            sub->init(width, height, type);
            sub->fillWithZeros();
        }
        return sub;
    };
    // A pointer stays null when the mode has no such sub-frame or it could not be added, and the
    // loop below skips it. FTOA appears only with unconverted times, because the conversion to
    // nanoseconds already takes the fine part into ToA.
    zv::IMpxFrame* toaSub = nullptr;
    zv::IMpxFrame* totSub = nullptr;
    zv::IMpxFrame* ftoaSub = nullptr;
    zv::IMpxFrame* energySub = nullptr;  // mode 3's "ToT" with the fine part
    zv::IMpxFrame* eventSub = nullptr;
    if (mode == ZV_TPX3_OPM_TOT_NOTOA) {
        energySub = addSub("ToT", ZV_FRAMETYPE_DOUBLE);
    } else {
        toaSub = addSub("ToA", convert ? ZV_FRAMETYPE_DOUBLE : ZV_FRAMETYPE_U64);
        if (mode != ZV_TPX3_OPM_TOA)
            totSub = addSub("ToT", ZV_FRAMETYPE_I16);
        if (!convert)
            ftoaSub = addSub("FTOA", ZV_FRAMETYPE_I16);
    }
    eventSub = addSub("Event", ZV_FRAMETYPE_U32);

    // Every type other than the sum selects the fade. Without cells the caller still gets a
    // complete frame, filled with zeros.
    const Buffer<Tpx3PreviewCell>& cells = frameType != ZV_TPX3_FRAMETYPE_SUM ? fadeCells : sumCells;
    if (cells.size == 0)
        return frame;

    // A device added after the accumulators were sized may have more pixels than they cover.
    const uint64_t frameSize = frame->size();
    const uint64_t n = frameSize < cells.size ? frameSize : cells.size;
    uint64_t* main = frame->dataU64();
    double* toaTime = toaSub && convert ? toaSub->dataDouble() : nullptr;
    uint64_t* toaTicks = toaSub && !convert ? toaSub->dataU64() : nullptr;
    int16_t* tot = totSub ? totSub->dataI16() : nullptr;
    int16_t* ftoa = ftoaSub ? ftoaSub->dataI16() : nullptr;
    double* energy = energySub ? energySub->dataDouble() : nullptr;
    uint32_t* events = eventSub ? eventSub->dataU32() : nullptr;
    const Tpx3PreviewCell* cell = cells.data;
    for (uint64_t i = 0; i < n && main; ++i) {
        const Tpx3PreviewCell& c = cell[i];
        // Packs one cell into 64 bits: toa in bits 0 to 31, tot in 32 to 41, ftoa in 42 to 46, the
        // hit count in 48 to 63. Each value is masked first so that it cannot spill into its
        // neighbour; a count of 65537 therefore shows as 1. The sub-frames carry the wider values.
        main[i] = (c.toa & 0xFFFFFFFFull) | (c.tot & 0x3FFull) << 32 | uint64_t(c.ftoa & 0x1F) << 42 |
                  uint64_t(c.count & 0xFFFF) << 48;
        if (events)
            events[i] = c.count;
        // The fine part moves the value around 8 in sixteenths: tot 10 with ftoa 12 gives 10 + 4 *
        // 0.0625 = 10.25. A cell without tot stays at 0, or an empty pixel would show -0.5.
        if (energy)
            energy[i] = c.tot ? double(c.tot) + (double(c.ftoa) - 8.0) * 0.0625 : 0.0;
        if (toaTime)
            toaTime[i] = 25.0 * double(c.toa) - 1.5625 * double(c.ftoa);
        if (toaTicks)
            toaTicks[i] = c.toa;
        if (tot)
            tot[i] = int16_t(uint16_t(c.tot));
        if (ftoa)
            ftoa[i] = int16_t(uint16_t(c.ftoa));
    }

    if (tpx3Dev && tpx3Dev->hasCalibration() && tpx3Dev->isUsingCalibration())
        tpx3Dev->calibrateFrame(frame);
    // Until here pixels lie in the order of the event index, and calibration has seen them that
    // way. Only frames of more than one chip are rearranged, and each sub-frame has to follow so
    // that a position means the same pixel in all of them.
    if (frameSize > kChipPixels) {
        frame->convertFromChipByChip();
        zv::PtrList<zv::IMpxFrame*> subs;
        frame->subFrameList(&subs);
        for (uint32_t i = 0; i < subs.size(); ++i)
            subs.get(i)->convertFromChipByChip();
    }
    return frame;
}

// ---- files --------------------------------------------------------------------------------

int Tpx3Pixels::createInfoFile(const char* path)
{
    // The ending is added to the full name: "run.t3pa" gets "run.t3pa.info".
    const std::string infoPath = std::string(path ? path : "") + ".info";
    std::string error;
    int rc;
    {
        // The list borrows the map's items, so the lock is held until the file is written; a
        // removal in between would leave it with freed pointers.
        Guard guard(metaSync);
        std::vector<const zv::IMetaData*> items;
        items.reserve(metaDataMap.size());
        for (const auto& item : metaDataMap)
            items.push_back(item.second);
        rc = infofile::writeInfoFile(infoPath.c_str(), items.data(), items.size(), &error);
    }
    if (rc)
        return logError(rc, "%s", error.c_str());
    return 0;
}

int Tpx3Pixels::saveRawDataToPixelFile(FILE* file, bool text)
{
    // Events the producer adds while this runs belong to the chunk and go out with it.
    for (;;) {
        // Read anew on each turn, so events that arrived during the last write are picked up. The
        // loop ends once a turn finds nothing beyond savedCount.
        const uint64_t end = pixCount < pixBuff.size ? pixCount : pixBuff.size;
        if (savedCount >= end)
            break;
        const zv::_RawTpx3Pixel* from = pixBuff.data + savedCount;
        const uint64_t n = end - savedCount;
        const int rc = text ? tpx3::writeT3paRows(file, from, n, &nextRowIndex) : tpx3::writeT3pRecords(file, from, n);
        if (rc)
            return rc;
        savedCount = end;
    }
    // When the producer counted more than the buffer holds, the surplus has no records to write
    // and is passed over: with 1000 places and a count of 1200, 1000 are written and savedCount
    // becomes 1200.
    savedCount = pixCount;
    return 0;
}

int Tpx3Pixels::savePixelDataToPixelFile(FILE* file, bool text)
{
    // Starts at the first event whatever savedCount says. The text form shares nextRowIndex with
    // the incremental writer, so its rows continue the same numbering.
    const uint64_t n = pixCount < pixBuff.size ? pixCount : pixBuff.size;
    return text ? tpx3::writeT3paRows(file, pixBuff.data, n, &nextRowIndex) : tpx3::writeT3pRecords(file, pixBuff.data, n);
}

int Tpx3Pixels::saveRawDataToFile(FILE* file, bool flag)
{
    return 0;
}

int Tpx3Pixels::saveRawDataHeader(FILE* file)
{
    return 0;
}

int Tpx3Pixels::save(const char* path, uint32_t fileType, uint32_t flags)
{
    // A null path becomes an empty name, which has none of the endings and is refused below; from
    // there on path can be used directly.
    const std::string name = path ? path : "";
    enum class Kind { Raw, Text, Binary };
    Kind kind;
    if (endsWith(name, "t3r"))
        kind = Kind::Raw;
    else if (endsWith(name, "t3pa"))
        kind = Kind::Text;
    else if (endsWith(name, "t3p"))
        kind = Kind::Binary;
    else
        // Writing nothing and reporting success would lose a whole data-driven run unnoticed.
        return logError(ZV_ERR_WRITE_FILE, "Cannot save data to file %s (the name does not end in t3pa, t3p or t3r)",
                        name.c_str());

    makeDirectories(name);
    // Another writer of this file waits until this one's events are in: the header is written
    // once, and no two appends interleave their records.
    zv::NameLock lock(name);
    if (!lock.held())
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file: %s (%s)", name.c_str(), lock.error().c_str());
    savedKind = kind == Kind::Raw ? 1 : 2;
    // Has to be known before fopen, which creates a missing file. It decides the mode, whether a
    // header and an info file are written, and what the rollback covers.
    const bool exists = fileExists(path);
    const char* mode = kind == Kind::Text ? (exists ? "a" : "w") : (exists ? "ab" : "wb");
    // Both names are registered before anything is written. The info file is included only for a
    // new data file, since an append does not touch it.
    zv::AppendRollback rollback;
    rollback.add(name);
    if (!exists)
        rollback.add(name + ".info");
    FILE* file = std::fopen(path, mode);
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, "Cannot save data to file %s (%s)", path, std::strerror(errno));
    if (!lock.lockMadeFile()) {
        std::fclose(file);
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file: %s (%s)", name.c_str(), lock.error().c_str());
    }

    // A failed write must not count as saved, so the next save writes these events again.
    const uint64_t savedBefore = savedCount;
    const uint64_t rowBefore = nextRowIndex;
    int rc = 0;
    if (kind == Kind::Raw) {
        if (!exists) {
            rc = saveRawDataHeader(file);
            // A failure here is logged by createInfoFile but does not fail the save: the events
            // matter more than their side file.
            createInfoFile(path);
        }
        // Only bit 0 of flags is used, and only for raw files; pixel files ignore it.
        if (rc == 0)
            rc = saveRawDataToFile(file, (flags & 1) != 0);
    } else {
        if (!exists) {
            if (kind == Kind::Text)
                rc = tpx3::writeT3paHeader(file);
            createInfoFile(path);
        }
        if (rc == 0)
            rc = saveRawDataToPixelFile(file, kind == Kind::Text);
    }
    // Buffered bytes reach the file only here: a full disk often shows up at the close.
    // Only a failure of the stream itself has a reason of the system's.
    int err = rc && std::ferror(file) ? (errno ? errno : EIO) : 0;
    // Flushing first lets a write error be caught with its own errno, before fclose can change it.
    if (rc == 0 && std::fflush(file) != 0) {
        rc = ZV_ERR_WRITE_FILE;
        err = errno ? errno : EIO;
    }
    // fclose stands first in the condition so that the stream is closed after an earlier failure
    // too, whose code and reason are then kept.
    if (std::fclose(file) != 0 && rc == 0) {
        rc = ZV_ERR_WRITE_FILE;
        err = errno ? errno : EIO;
    }
    // The rollback comes after the close, as bytes still buffered in the stream could otherwise
    // reach the file once it had been restored.
    if (rc) {
        savedCount = savedBefore;
        nextRowIndex = rowBefore;
        // An append keeps what was there; a new file and its info file go.
        rollback.restore();
        if (err == 0)
            return logError(ZV_ERR_WRITE_FILE, "Cannot save data to file %s", path);
        return logError(ZV_ERR_WRITE_FILE, "Cannot save data to file %s (%s)", path, std::strerror(err));
    }
    return 0;
}
