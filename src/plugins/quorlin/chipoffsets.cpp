#include "chipoffsets.h"

#include <algorithm>
#include <cstring>

#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"

namespace PluginQuorlin {

namespace {

const char* const kSections[4] = {"Chip1", "Chip2", "Chip3", "Chip4"};

// How long a frame that another thread holds (an acquisition filling it) is waited for.
constexpr uint32_t kSourceLockMs = 2000;

size_t elementSize(uint8_t type)
{
    switch (type) {
    case ZV_FRAMETYPE_I16:
        return 2;
    case ZV_FRAMETYPE_U32:
        return 4;
    case ZV_FRAMETYPE_U64:
    case ZV_FRAMETYPE_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

// Left and top edges of the four chips in the source's coordinates.
void edges(const Offsets& o, int64_t left[4], int64_t top[4])
{
    for (int chip = 0; chip < 4; ++chip) {
        left[chip] = int64_t(o[2 * chip]) + (chip % 2) * int64_t(kChipSide);
        top[chip] = int64_t(o[2 * chip + 1]) + (chip / 2) * int64_t(kChipSide);
    }
}

class SourceLock {
public:
    explicit SourceLock(zv::IMpxFrame* frame) : mFrame(frame), mLocked(frame->lock(kSourceLockMs) == 0) {}
    ~SourceLock()
    {
        if (mLocked)
            mFrame->unlock();
    }
    bool locked() const { return mLocked; }

private:
    zv::IMpxFrame* mFrame;
    bool mLocked;
};

} // namespace

Bounds calcNewDimensions(const Offsets& offsets)
{
    int64_t left[4], top[4];
    edges(offsets, left, top);
    Bounds b;
    b.minX = *std::min_element(left, left + 4);
    b.minY = *std::min_element(top, top + 4);
    b.right = *std::max_element(left, left + 4) + kChipSide;
    b.bottom = *std::max_element(top, top + 4) + kChipSide;
    return b;
}

zv::IMpxFrame* transformFrame(zv::IDataMgr* dataMgr, const Offsets& offsets, zv::IMpxFrame* source,
                              Offsets* normalised)
{
    if (normalised)
        *normalised = offsets;
    if (!dataMgr || !source)
        return nullptr;
    SourceLock lock(source);
    if (!lock.locked())
        return nullptr;
    // The quadrants are read at fixed places of a 512-wide buffer: any other size would be
    // read outside its pixels.
    if (source->width() != kFrameSide || source->height() != kFrameSide)
        return nullptr;
    const Bounds b = calcNewDimensions(offsets);
    if (b.width() <= 0 || b.height() <= 0 || b.width() > UINT32_MAX || b.height() > UINT32_MAX)
        return nullptr;
    const uint32_t width = uint32_t(b.width());
    const uint32_t height = uint32_t(b.height());
    const uint8_t type = source->frameType();
    // The data manager's frames start with zeros: what no chip covers stays 0.
    zv::IMpxFrame* result = dataMgr->createFrame(width, height, type);
    if (!result)
        return nullptr;
    const size_t es = elementSize(type);
    if (es == 0)
        return result;

    Offsets n = offsets;
    for (int chip = 0; chip < 4; ++chip) {
        n[2 * chip] = int32_t(n[2 * chip] - b.minX);
        n[2 * chip + 1] = int32_t(n[2 * chip + 1] - b.minY);
    }
    if (normalised)
        *normalised = n;

    const uint8_t* src = source->rawData();
    uint8_t* dst = result->rawData();
    if (!src || !dst || source->byteSize() < uint64_t(kFrameSide) * kFrameSide * es) {
        result->destroy();
        return nullptr;
    }
    // Row-major order of the source, half a row (one chip's row) at a time: where chips
    // overlap, the one copied later wins, exactly as element by element.
    const size_t rowBytes = kChipSide * es;
    for (uint32_t r = 0; r < kFrameSide; ++r) {
        for (uint32_t half = 0; half < 2; ++half) {
            const int chip = int(2 * (r / kChipSide) + half);
            const uint64_t dr = uint64_t(int64_t(r) + n[2 * chip + 1]);
            const uint64_t dc = uint64_t(int64_t(half * kChipSide) + n[2 * chip]);
            std::memcpy(dst + (dr * width + dc) * es, src + (uint64_t(r) * kFrameSide + half * kChipSide) * es, rowBytes);
        }
    }
    return result;
}

Offsets ChipOffsets::get() const
{
    std::lock_guard<std::mutex> guard(mMutex);
    return mOffsets;
}

void ChipOffsets::set(const Offsets& offsets)
{
    std::lock_guard<std::mutex> guard(mMutex);
    mOffsets = offsets;
}

zv::IMpxFrame* ChipOffsets::transform(zv::IDataMgr* dataMgr, zv::IMpxFrame* source)
{
    const Offsets snapshot = get();
    Offsets normalised;
    zv::IMpxFrame* result = transformFrame(dataMgr, snapshot, source, &normalised);
    if (result) {
        std::lock_guard<std::mutex> guard(mMutex);
        // An edit made meanwhile wins over the normalised form of what it replaced.
        if (mOffsets == snapshot)
            mOffsets = normalised;
    }
    return result;
}

void ChipOffsets::load(zv::IZarvo* core)
{
    Offsets loaded{};
    zv::ISettings* store = core ? core->createPluginSettings(kPluginName, nullptr, ZV_STGTYPE_INI) : nullptr;
    if (store) {
        store->load();
        for (int chip = 0; chip < 4; ++chip) {
            const int32_t x = store->getInt(kSections[chip], "X", 0);
            const int32_t y = store->getInt(kSections[chip], "Y", 0);
            loaded[2 * chip] = isValidStoredOffset(x) ? x : 0;
            loaded[2 * chip + 1] = isValidStoredOffset(y) ? y : 0;
        }
        store->destroy();
    }
    set(loaded);
}

int ChipOffsets::save(zv::IZarvo* core) const
{
    const Offsets offsets = get();
    zv::ISettings* store = core ? core->createPluginSettings(kPluginName, nullptr, ZV_STGTYPE_INI) : nullptr;
    if (!store)
        return -1;
    for (int chip = 0; chip < 4; ++chip) {
        store->setInt(kSections[chip], "X", offsets[2 * chip]);
        store->setInt(kSections[chip], "Y", offsets[2 * chip + 1]);
    }
    const int rc = store->save();
    store->destroy();
    return rc;
}

} // namespace PluginQuorlin
