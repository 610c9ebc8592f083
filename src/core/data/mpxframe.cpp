#include "data/mpxframe.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include "datamgr.h"
#include "data/multichiplayout.h"
#include "devices/devmpx.h"
#include "matrixmath.h"
#include "typedvalues.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv {

namespace {

constexpr uint32_t kNoType = DT_UNKNOWN;
constexpr uint32_t kChipSide = 256;
constexpr uint64_t kChipPixels = 65536;
// Byte sizes and counts travel as 32-bit numbers through the frame interfaces and files.
constexpr uint64_t kMaxFrameBytes = uint64_t(1) << 32;
// The largest array a thread keeps for the next frame conversion (a 20-chip frame of 64-bit
// pixels is 10 MB).
constexpr uint64_t kMaxKeptScratchBytes = uint64_t(64) << 20;

// Pixel arrays from this size on are worth keeping for the next frame that needs a fresh one.
constexpr uint64_t kMinSpareBytes = uint64_t(256) << 10;

// The largest pixel array a frame released or converted on this thread, kept for the next
// conversion of a frame to a wider type or to another chip layout on the same thread. Frames
// are made, converted and released one after another on the acquisition thread, and a fresh
// array of a large frame costs more in page faults than the conversion into it; the kept
// array was written before, so its pages are mapped already. Trivially destructible, so that
// a frame released late in the thread's exit still finds it (closed then, keeping nothing).
struct SpareArray {
    uint8_t* data = nullptr;
    uint64_t capacity = 0;
    bool closed = false;
};
thread_local SpareArray spare;

// Releases the kept array when the thread ends.
struct SpareRelease {
    ~SpareRelease()
    {
        delete[] spare.data;
        spare = SpareArray{nullptr, 0, true};
    }
};
thread_local SpareRelease spareRelease;

// Keeps the array when it is larger than the one kept (which is released then); else
// releases it. The buffer is empty afterwards.
void releaseToSpare(Buffer<uint8_t>& array)
{
    if (array.data && array.capacity >= kMinSpareBytes && array.capacity <= kMaxKeptScratchBytes &&
        array.capacity > spare.capacity && !array.exactSize && !spare.closed) {
        static_cast<void>(&spareRelease); // registers the release at the thread's end
        delete[] spare.data;
        spare.data = array.data;
        spare.capacity = array.capacity;
        array.data = nullptr;
    }
    array.release();
}

// The kept array (its capacity in *capacity) when it holds bytes without wasting more than
// half of itself; else null.
uint8_t* takeSpare(uint64_t bytes, uint64_t* capacity)
{
    if (!spare.data || spare.capacity < bytes || spare.capacity / 2 > bytes)
        return nullptr;
    uint8_t* taken = spare.data;
    *capacity = spare.capacity;
    spare.data = nullptr;
    spare.capacity = 0;
    return taken;
}

// An array for bytes: the kept one when it fits, else a fresh one (its capacity in
// *capacity); null when memory runs out.
uint8_t* takeArray(uint64_t bytes, uint64_t* capacity)
{
    *capacity = bytes;
    uint8_t* taken = takeSpare(bytes, capacity);
    return taken ? taken : new (std::nothrow) uint8_t[bytes];
}

// Makes fresh (capacity bytes, from takeArray) the pixel array of bytes, and keeps the old
// one for the next conversion on this thread.
void replaceArray(Buffer<uint8_t>& pixels, uint8_t* fresh, uint64_t capacity, uint64_t bytes)
{
    Buffer<uint8_t> old;
    std::swap(old.data, pixels.data);
    std::swap(old.capacity, pixels.capacity);
    old.exactSize = pixels.exactSize;
    pixels.adopt(fresh, capacity);
    pixels.size = bytes;
    releaseToSpare(old);
}

bool isFrameType(uint32_t type)
{
    return type == ZV_FRAMETYPE_I16 || type == ZV_FRAMETYPE_U32 || type == ZV_FRAMETYPE_U64 ||
           type == ZV_FRAMETYPE_DOUBLE;
}

// A value of S in the target type D: above D's range it becomes D's largest value; there is
// no lower limit except that doubles below a signed type's range stop at its smallest value
// and NaN gives 0, so that no conversion is left undefined.
template <typename D, typename S>
D clampElement(S value)
{
    if constexpr (std::is_floating_point_v<D>) {
        return static_cast<D>(value);
    } else if constexpr (std::is_floating_point_v<S>) {
        constexpr double top = static_cast<double>(std::numeric_limits<D>::max());
        if (std::isnan(value))
            return D(0);
        if (value >= top)
            return std::numeric_limits<D>::max();
        double t = std::trunc(value);
        if constexpr (std::is_signed_v<D>) {
            if (t <= static_cast<double>(std::numeric_limits<D>::min()))
                return std::numeric_limits<D>::min();
            return static_cast<D>(t);
        } else {
            if (t >= 0)
                return static_cast<D>(t);
            if (t <= -9223372036854775808.0)
                return static_cast<D>(INT64_MIN);
            return static_cast<D>(static_cast<int64_t>(t));
        }
    } else if constexpr (std::is_unsigned_v<S>) {
        if (uint64_t(value) >= uint64_t(std::numeric_limits<D>::max()))
            return std::numeric_limits<D>::max();
        return static_cast<D>(value);
    } else {
        return static_cast<D>(value);
    }
}

template <typename D, typename S>
void convertTyped(const void* source, void* target, uint64_t count)
{
    const S* src = static_cast<const S*>(source);
    D* dst = static_cast<D*>(target);
    for (uint64_t i = 0; i < count; ++i)
        dst[i] = clampElement<D>(src[i]);
}

template <typename S>
void convertFrom(const void* source, void* target, uint32_t targetType, uint64_t count)
{
    switch (targetType) {
    case ZV_FRAMETYPE_I16: convertTyped<int16_t, S>(source, target, count); break;
    case ZV_FRAMETYPE_U32: convertTyped<uint32_t, S>(source, target, count); break;
    case ZV_FRAMETYPE_U64: convertTyped<uint64_t, S>(source, target, count); break;
    case ZV_FRAMETYPE_DOUBLE: convertTyped<double, S>(source, target, count); break;
    default: break;
    }
}

// Converts count elements of one frame type into another inside one allocation that holds
// the wider of the two. Runs whose source and destination bytes do not overlap go through
// setMatrix, from the end when elements grow and from the start when they shrink; each run
// may be as long as the part already done, so there are few of them.
void convertInPlace(uint8_t* bytes, uint32_t from, uint32_t to, uint64_t count)
{
    const uint64_t s = MpxFrame::frameTypeSize(from);
    const uint64_t d = MpxFrame::frameTypeSize(to);
    if (!s || !d || count == 0)
        return;
    auto single = [&](uint64_t i) {
        uint8_t element[8];
        setMatrix(element, to, bytes + i * s, from, 1);
        std::memcpy(bytes + i * d, element, d);
    };
    if (s == d) {
        // Each element keeps its place and is read before it is written.
        setMatrix(bytes, to, bytes, from, static_cast<uint32_t>(count));
    } else if (d > s) {
        for (uint64_t end = count; end > 0;) {
            const uint64_t begin = (s * end + d - 1) / d; // d * begin >= s * end: no overlap
            if (begin >= end) {
                single(end - 1);
                --end;
                continue;
            }
            setMatrix(bytes + begin * d, to, bytes + begin * s, from, static_cast<uint32_t>(end - begin));
            end = begin;
        }
    } else {
        for (uint64_t begin = 0; begin < count;) {
            const uint64_t end = std::min<uint64_t>(count, s * begin / d); // d * end <= s * begin
            if (end <= begin) {
                single(begin);
                ++begin;
                continue;
            }
            setMatrix(bytes + begin * d, to, bytes + begin * s, from, static_cast<uint32_t>(end - begin));
            begin = end;
        }
    }
}

// How many recent layouts stay shared while no frame holds them: frames are made and
// released one after another, and a table of many chips costs as much to build as a
// conversion.
constexpr size_t kKeptLayouts = 8;

// A copy of the device's chip layout as it is now, shared with every frame given the same
// layout: setting a frame's device costs a comparison of a few numbers per chip, and a
// frame converts itself without its device.
std::shared_ptr<const MultiChipLayout> sharedLayout(const MultiChipLayout& source)
{
    struct Kept {
        uint32_t width;
        uint32_t height;
        std::vector<uint32_t> order;
        std::vector<uint32_t> angles;
        std::shared_ptr<const MultiChipLayout> layout;
    };
    // Never destroyed: a frame may be given its device during the process's exit.
    static std::mutex& keptLock = *new std::mutex;
    static std::vector<Kept>& kept = *new std::vector<Kept>; // most recent first
    Kept wanted{0, 0, std::vector<uint32_t>(source.chipCount()), std::vector<uint32_t>(source.chipCount()), {}};
    source.layout(&wanted.width, &wanted.height, wanted.order.data(), wanted.angles.data());
    std::lock_guard<std::mutex> hold(keptLock);
    for (size_t i = 0; i < kept.size(); ++i) {
        const Kept& k = kept[i];
        if (k.width == wanted.width && k.height == wanted.height && k.order == wanted.order &&
            k.angles == wanted.angles) {
            std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i),
                        kept.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return kept.front().layout;
        }
    }
    auto copy = std::make_shared<MultiChipLayout>();
    if (copy->setLayout(wanted.width, wanted.height, wanted.order.data(), wanted.angles.data()) != 0)
        copy->fillDefaultTable(source.chipCount(), 0);
    wanted.layout = copy;
    kept.insert(kept.begin(), std::move(wanted));
    if (kept.size() > kKeptLayouts)
        kept.pop_back();
    return kept.front().layout;
}

} // namespace

MpxFrame::MpxFrame(uint32_t dataId) : dataId(dataId) {}

MpxFrame::~MpxFrame()
{
    clear(true, true);
}

uint32_t MpxFrame::frameTypeSize(uint32_t type)
{
    return isFrameType(type) ? static_cast<uint32_t>(sizeofType[type]) : 0;
}

bool MpxFrame::checkedByteSize(uint32_t width, uint32_t height, uint32_t type, uint64_t* bytes)
{
    *bytes = uint64_t(width) * height * frameTypeSize(type);
    return *bytes < kMaxFrameBytes;
}

int MpxFrame::allocFailed(uint64_t bytes, uint32_t width, uint32_t height, uint32_t type)
{
    return logError(ZV_ERR_NO_MEMORY, "Cannot allocate memory (%llu bytes) for frame (width=%u, height=%u, type=%d)",
                    static_cast<unsigned long long>(bytes), width, height, static_cast<int>(type));
}

int MpxFrame::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    zvLogMsgV(0, format, args);
    va_end(args);
    return code;
}

void MpxFrame::setDataMgr(DataMgr* manager)
{
    dataMgr = manager;
}

// ---- IData ----------------------------------------------------------------------------

uint32_t MpxFrame::dataFormat()
{
    return ZV_DATAFORMAT_FRAME;
}

uint32_t MpxFrame::dataFormatUID()
{
    return ZV_DATAFORMAT_FRAME;
}

bool MpxFrame::canCastToDataFormat(uint32_t format)
{
    return format == ZV_DATAFORMAT_FRAME;
}

int MpxFrame::lock(uint32_t timeoutMs)
{
    if (!sync.lock(timeoutMs))
        return logError(ZV_ERR_ALREADY_LOCKED, "Cannot lock the frame, it's allready locked.");
    return 0;
}

int MpxFrame::unlock()
{
    if (sync.count.load() <= 0)
        return logError(ZV_ERR_OPERATION_FAILED, "Cannot unlock frame, it is not locked.");
    bool free = false;
    if (!release.unlock(sync, &free))
        return logError(ZV_ERR_OPERATION_FAILED, "Cannot unlock frame, thread is not owner of the lock.");
    if (free)
        delete this;
    return 0;
}

bool MpxFrame::isLocked()
{
    return sync.isLocked();
}

void MpxFrame::incRefCount()
{
    release.addRef();
}

void MpxFrame::decRefCount()
{
    if (release.dropRef())
        destroy();
}

uint32_t MpxFrame::refCount()
{
    return release.refCount();
}

uint32_t MpxFrame::dataID()
{
    return dataId;
}

int MpxFrame::setDataID(uint32_t id)
{
    dataId = id;
    return 0;
}

uint64_t MpxFrame::frameCount()
{
    return 1;
}

IMpxFrame* MpxFrame::asIMpxFrame(uint32_t index)
{
    return this;
}

IDev* MpxFrame::device()
{
    std::lock_guard<std::mutex> hold(devLock);
    return dev.get();
}

void MpxFrame::setDevice(IDev* device)
{
    Guard guard(sync);
    const DevMpx* pixelDevice = dynamic_cast<DevMpx*>(device);
    std::shared_ptr<const MultiChipLayout> layout =
        pixelDevice ? sharedLayout(*pixelDevice->multiChipLayout()) : nullptr;
    std::lock_guard<std::mutex> hold(devLock);
    dev.set(device);
    chipLayout = std::move(layout);
}

void MpxFrame::onEvent(int32_t eventCode) {}

int MpxFrame::destroy()
{
    if (release.dropIfShared())
        return -1;
    if (dataMgr)
        dataMgr->removeData(this);
    // A holder that keeps the frame locked (a script) must not stall the caller (a device
    // being removed) for as long as it likes: past the bound its unlock frees the frame.
    if (!release.takeOrLetGo(sync)) {
        logError(0, "Frame %u is still locked by another thread; it is freed when that thread unlocks it.", dataId);
        return 0;
    }
    delete this;
    return 0;
}

// ---- creation and pixels ----------------------------------------------------------------

void MpxFrame::resetStats()
{
    frameStats.reset();
    regionStats.reset();
    hist.reset();
}

void MpxFrame::resetStatsRegions()
{
    resetStats();
    Region whole{0, 0, static_cast<int32_t>(frameWidth), static_cast<int32_t>(frameHeight)};
    frameStats.region = whole;
    regionStats.region = whole;
}

void MpxFrame::clear(bool metaData, bool subFrames)
{
    Guard guard(sync);
    frameWidth = 0;
    frameHeight = 0;
    pixelCount = 0;
    type = kNoType;
    releaseToSpare(pixels);
    mask.clear();
    ignoreMaskedOn = false;
    resetStats();
    if (metaData)
        removeAllMetaData();
    if (subFrames)
        removeAllSubFrames();
}

int MpxFrame::init(uint32_t width, uint32_t height, uint8_t frameType)
{
    Guard guard(sync);
    clear(false, false);
    if (!isFrameType(frameType))
        return logError(ZV_ERR_INVALID_ARG, "Invalid frame type (%d)", static_cast<int>(frameType));
    uint64_t bytes = 0;
    if (!checkedByteSize(width, height, frameType, &bytes))
        return allocFailed(bytes, width, height, frameType);
    try {
        pixels.resize(bytes);
    } catch (const std::bad_alloc&) {
        pixels.release();
        return allocFailed(bytes, width, height, frameType);
    }
    if (bytes)
        std::memset(pixels.data, 0, bytes);
    type = frameType;
    frameWidth = width;
    frameHeight = height;
    pixelCount = width * height;
    resetStatsRegions();
    return 0;
}

int MpxFrame::setData(const void* bytes, uint64_t count)
{
    Guard guard(sync);
    if (isEmpty())
        return logError(ZV_ERR_EMPTY, "Frame is empty.");
    if (count != pixels.size)
        return logError(ZV_ERR_BUFFER_SMALL, "Frame buffer is smaller than data  (%llu < %llu)",
                        static_cast<unsigned long long>(pixels.size), static_cast<unsigned long long>(count));
    if (!bytes)
        return logError(ZV_ERR_INVALID_ARG, "data cannot be NULL");
    std::memcpy(pixels.data, bytes, count);
    resetStats();
    return 0;
}

int MpxFrame::convertData(const void* source, uint64_t sourceBytes, uint32_t sourceType, void* target,
                          uint64_t targetBytes, uint32_t targetType)
{
    Guard guard(sync);
    const uint32_t sourceSize = frameTypeSize(sourceType);
    const uint32_t targetSize = frameTypeSize(targetType);
    if (!sourceSize || !targetSize)
        return logError(ZV_ERR_INVALID_ARG, "Invalid data type (%d)",
                        static_cast<int>(sourceSize ? targetType : sourceType));
    if (sourceType == targetType) {
        std::memcpy(target, source, std::min(sourceBytes, targetBytes));
        return 0;
    }
    uint64_t count = std::min<uint64_t>(pixelCount, std::min(sourceBytes / sourceSize, targetBytes / targetSize));
    switch (sourceType) {
    case ZV_FRAMETYPE_I16: convertFrom<int16_t>(source, target, targetType, count); break;
    case ZV_FRAMETYPE_U32: convertFrom<uint32_t>(source, target, targetType, count); break;
    case ZV_FRAMETYPE_U64: convertFrom<uint64_t>(source, target, targetType, count); break;
    case ZV_FRAMETYPE_DOUBLE: convertFrom<double>(source, target, targetType, count); break;
    default: break;
    }
    return 0;
}

int MpxFrame::dataCopy(IByteBuff* buffer, uint8_t targetType)
{
    Guard guard(sync);
    if (!buffer)
        return logError(ZV_ERR_INVALID_ARG, "buff cannot be NULL");
    if (isEmpty())
        return logError(ZV_ERR_EMPTY, "Frame is empty.");
    // Only the frame types have a conversion; handing back unconverted bytes would look like
    // success.
    if (!isFrameType(targetType))
        return logError(ZV_ERR_INVALID_ARG, "Invalid data type (%d)", static_cast<int>(targetType));
    const uint64_t bytes = pixels.size / frameTypeSize(type) * frameTypeSize(targetType);
    try {
        buffer->resizeByte(bytes);
    } catch (const std::bad_alloc&) {
        return allocFailed(bytes, frameWidth, frameHeight, targetType);
    }
    if (buffer->byteSize() < bytes || !buffer->dataByte())
        return allocFailed(bytes, frameWidth, frameHeight, targetType);
    return convertData(pixels.data, pixels.size, type, buffer->dataByte(), bytes, targetType);
}

int MpxFrame::data(IRefByteBuff* view, double timeout)
{
    Guard guard(sync);
    if (!view)
        return logError(ZV_ERR_INVALID_ARG, "buff cannot be NULL");
    if (isEmpty())
        return logError(ZV_ERR_EMPTY, "Frame is empty.");
    view->setByte(pixels.data, pixels.size);
    return 0;
}

int16_t* MpxFrame::dataI16(double timeout)
{
    Guard guard(sync);
    if (isEmpty()) {
        logError(0, "Frame is empty.");
        return nullptr;
    }
    if (type != ZV_FRAMETYPE_I16) {
        logError(ZV_ERR_INVALID_ARG, "Cannot get data. Buffer is not of type i16");
        return nullptr;
    }
    return reinterpret_cast<int16_t*>(pixels.data);
}

uint32_t* MpxFrame::dataU32(double timeout)
{
    Guard guard(sync);
    if (isEmpty()) {
        logError(0, "Frame is empty.");
        return nullptr;
    }
    if (type != ZV_FRAMETYPE_U32) {
        logError(ZV_ERR_INVALID_ARG, "Cannot get data. Buffer is not of type u32");
        return nullptr;
    }
    return reinterpret_cast<uint32_t*>(pixels.data);
}

uint64_t* MpxFrame::dataU64(double timeout)
{
    Guard guard(sync);
    if (isEmpty()) {
        logError(0, "Frame is empty.");
        return nullptr;
    }
    if (type != ZV_FRAMETYPE_U64) {
        logError(ZV_ERR_INVALID_ARG, "Cannot get data. Buffer is not of type u64");
        return nullptr;
    }
    return reinterpret_cast<uint64_t*>(pixels.data);
}

double* MpxFrame::dataDouble(double timeout)
{
    Guard guard(sync);
    if (isEmpty()) {
        logError(0, "Frame is empty.");
        return nullptr;
    }
    if (type != ZV_FRAMETYPE_DOUBLE) {
        logError(ZV_ERR_INVALID_ARG, "Cannot get data. Buffer is not of type double");
        return nullptr;
    }
    return reinterpret_cast<double*>(pixels.data);
}

uint8_t* MpxFrame::rawData(double timeout)
{
    Guard guard(sync);
    if (isEmpty()) {
        logError(0, "Frame is empty.");
        return nullptr;
    }
    return pixels.data;
}

int MpxFrame::resize(uint32_t width, uint32_t height)
{
    Guard guard(sync);
    if (width == frameWidth && height == frameHeight)
        return 0;
    // A cleared frame has no element size to size its pixels by.
    if (!isFrameType(type))
        return logError(ZV_ERR_INVALID_ARG, "Invalid frame type (%d)", static_cast<int>(type));
    uint64_t bytes = 0;
    if (!checkedByteSize(width, height, type, &bytes))
        return allocFailed(bytes, width, height, type);
    const uint32_t newCount = width * height;
    if (newCount != pixelCount) {
        try {
            pixels.resize(bytes);
        } catch (const std::bad_alloc&) {
            return allocFailed(bytes, width, height, type);
        }
        pixelCount = newCount;
    }
    frameWidth = width;
    frameHeight = height;
    mask.clear();
    resetStatsRegions();
    return 0;
}

uint64_t MpxFrame::byteSize()
{
    return pixels.size;
}

uint64_t MpxFrame::size()
{
    return pixelCount;
}

uint32_t MpxFrame::width()
{
    return frameWidth;
}

uint32_t MpxFrame::height()
{
    return frameHeight;
}

uint8_t MpxFrame::frameType()
{
    return static_cast<uint8_t>(type);
}

int MpxFrame::setFrameType(uint8_t newType)
{
    Guard guard(sync);
    if (!isFrameType(newType))
        return logError(ZV_ERR_INVALID_ARG, "Invalid frame type (%d)", static_cast<int>(newType));
    uint64_t bytes = 0;
    if (!checkedByteSize(frameWidth, frameHeight, newType, &bytes))
        return allocFailed(bytes, frameWidth, frameHeight, newType);
    // An allocation left large enough by an earlier, wider type is converted in place: a
    // fresh buffer of a large frame costs more in page faults than the conversion itself.
    if (bytes && pixels.data && bytes <= pixels.capacity && !pixels.exactSize) {
        convertInPlace(pixels.data, type, newType, pixelCount);
        pixels.resize(bytes);
        type = newType;
        resetStats();
        return 0;
    }
    uint8_t* fresh = nullptr;
    uint64_t freshCapacity = bytes;
    if (bytes) {
        fresh = takeArray(bytes, &freshCapacity);
        if (!fresh)
            return allocFailed(bytes, frameWidth, frameHeight, newType);
        setMatrix(fresh, newType, pixels.data, type, pixelCount);
    }
    replaceArray(pixels, fresh, freshCapacity, bytes);
    type = newType;
    resetStats();
    return 0;
}

bool MpxFrame::isDeviceFrame()
{
    std::lock_guard<std::mutex> hold(devLock);
    return chipLayout != nullptr;
}

// ---- mask ---------------------------------------------------------------------------------

int MpxFrame::setMask(const uint8_t* bytes, uint64_t count)
{
    Guard guard(sync);
    if (count != uint64_t(frameWidth) * frameHeight)
        return logError(ZV_ERR_INVALID_ARG, "Size (%llu) does not correspond to frame dimensions (%u x %u)",
                        static_cast<unsigned long long>(count), frameWidth, frameHeight);
    if (count && !bytes)
        return logError(ZV_ERR_INVALID_ARG, "mask cannot be NULL");
    try {
        mask.assignData(bytes, count);
    } catch (const std::bad_alloc&) {
        return allocFailed(count, frameWidth, frameHeight, DT_BYTE);
    }
    // Statistics skip masked pixels while ignore-masked is on, so a new mask outdates them.
    resetStats();
    return 0;
}

int MpxFrame::ignoreMasked(bool ignore)
{
    Guard guard(sync);
    if (!ignore || mask.size()) {
        ignoreMaskedOn = ignore;
        resetStats();
        return 0;
    }
    static const char* const noMask = "Cannot set ignore mask pixels - no mask set and not device frame.";
    if (!chipLayout)
        return logError(ZV_ERR_NOT_SUPPORTED, "%s", noMask);
    // The mask is the device's as it is now: read only under a hold of the device.
    DeviceHold held = dev.hold();
    IDev* device = held ? held.device() : (dev.unmanaged() ? dev.get() : nullptr);
    if (!device)
        return logError(ZV_ERR_NOT_SUPPORTED,
                        "Cannot set ignore mask pixels - no mask set and the frame's device was removed.");
    auto* pixelDevice = dynamic_cast<DevMpx*>(device);
    IMpxPixCfg* cfg = pixelDevice ? pixelDevice->pixCfg() : nullptr;
    if (!cfg)
        return logError(ZV_ERR_NOT_SUPPORTED, "%s", noMask);
    int rc = 0;
    try {
        rc = cfg->maskMatrix(&mask, false);
    } catch (const std::bad_alloc&) {
        rc = ZV_ERR_NO_MEMORY;
    }
    // A device mask of another shape would let the statistics read past it.
    if (rc < 0 || mask.size() != uint64_t(frameWidth) * frameHeight || !mask.size()) {
        mask.clear();
        return logError(ZV_ERR_NOT_SUPPORTED, "%s", noMask);
    }
    ignoreMaskedOn = true;
    resetStats();
    return 0;
}

bool MpxFrame::isIgnoringMasked()
{
    return ignoreMaskedOn;
}

uint8_t* MpxFrame::maskData()
{
    return mask.data();
}

// ---- chip layout --------------------------------------------------------------------------

int MpxFrame::convertChipByChip(bool toChipByChip)
{
    Guard guard(sync);
    if (!chipLayout)
        return logError(ZV_ERR_NOT_SUPPORTED, "Cannot convert to chip by chip - it's not a device frame");
    // Kept for the call: a setDevice from another thread may replace the frame's copy.
    const std::shared_ptr<const MultiChipLayout> layout = chipLayout;
    const uint32_t chips = layout->chipCount();
    if (uint64_t(pixelCount) != chips * kChipPixels || !isFrameType(type))
        return logError(ZV_ERR_INVALID_ARG,
                        "Cannot convert to chip by chip - frame size (%u x %u) does not match the chip count (%u)",
                        frameWidth, frameHeight, chips);
    const uint64_t bytes = pixels.size;
    // Every acquired frame of a multi-chip device passes here, and a fresh array per frame
    // costs several times the conversion itself in page faults. The pixels therefore go to the
    // array this thread kept, and the frame's old array is kept in its place for the next one.
    uint64_t capacity = bytes;
    uint8_t* fresh = takeArray(bytes, &capacity);
    if (!fresh)
        return allocFailed(bytes, frameWidth, frameHeight, type);
    int rc = toChipByChip ? layout->convertToChipByChip(pixels.data, fresh, pixelCount, type)
                          : layout->convertFromChipByChip(pixels.data, fresh, pixelCount, type);
    if (rc) {
        Buffer<uint8_t> unused;
        unused.adopt(fresh, capacity);
        releaseToSpare(unused);
        return rc;
    }
    // Same pixel count, so resize only changes the shape (and drops the mask).
    if (toChipByChip)
        resize(chips * kChipSide, kChipSide);
    else
        resize(layout->width() * kChipSide, layout->height() * kChipSide);
    replaceArray(pixels, fresh, capacity, bytes);
    resetStats();
    return 0;
}

int MpxFrame::convertToChipByChip()
{
    return convertChipByChip(true);
}

int MpxFrame::convertFromChipByChip()
{
    return convertChipByChip(false);
}

int MpxFrame::chipRegion(uint32_t chip, Region* region)
{
    Guard guard(sync);
    if (!chipLayout)
        return logError(ZV_ERR_NOT_SUPPORTED, "Cannot get chip region - it's not a device frame");
    const uint32_t chips = chipLayout->chipCount();
    if (chip >= chips)
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip index (%u >= %u)", chip, chips);
    if (!region)
        return logError(ZV_ERR_INVALID_ARG, "region cannot be NULL");
    uint32_t x = 0;
    uint32_t y = 0;
    chipLayout->getChipPos(chip, &x, &y);
    *region = Region{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(kChipSide),
                     static_cast<int32_t>(kChipSide)};
    return 0;
}

} // namespace zv
