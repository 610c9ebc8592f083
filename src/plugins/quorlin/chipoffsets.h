// The four chip offsets of the 2 x 2 detector and the transformation that moves each chip's
// 256 x 256 quadrant of a 512 x 512 frame by its offset into a larger frame filled with zeros.
// One ChipOffsets object is shared by the plug-in's filters and its window: it outlives the
// window, so the filter keeps correcting frames after the window has closed, and it is used
// from the thread that applies filters, the GUI thread and the converter's worker.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace zv {
class IDataMgr;
class IMpxFrame;
class IZarvo;
} // namespace zv

namespace PluginQuorlin {

// Chip1 X, Chip1 Y, Chip2 X, Chip2 Y, Chip3 X, Chip3 Y, Chip4 X, Chip4 Y. X counts columns to
// the right, Y rows towards higher row numbers.
using Offsets = std::array<int32_t, 8>;

inline constexpr uint32_t kChipSide = 256;
inline constexpr uint32_t kFrameSide = 512;
// The largest offset a user may enter (either sign). After normalisation an offset may reach
// twice that, which is why a stored offset may be up to kStoredOffsetLimit.
inline constexpr int32_t kOffsetLimit = 4096;
inline constexpr int32_t kStoredOffsetLimit = 2 * kOffsetLimit;

inline constexpr const char* kPluginName = "quorlin";

// The bounds of the transformed frame: the smallest left and top edges and the right and
// bottom edges (exclusive) of the four moved chips.
struct Bounds {
    int64_t minX = 0;
    int64_t minY = 0;
    int64_t right = 0;
    int64_t bottom = 0;
    int64_t width() const { return right - minX; }
    int64_t height() const { return bottom - minY; }
};
Bounds calcNewDimensions(const Offsets& offsets);

// Whether an offset is within what a user may enter / what a store may hold.
inline bool isValidOffset(int64_t value) { return value >= -kOffsetLimit && value <= kOffsetLimit; }
inline bool isValidStoredOffset(int64_t value) { return value >= -kStoredOffsetLimit && value <= kStoredOffsetLimit; }

// The transformation of source with the given offsets: a new frame of the data manager (the
// caller releases it with destroy()), or null when source is not 512 x 512 or the result
// cannot be created. For i16, u32, u64 and double frames the chips are copied and normalised
// receives the offsets shifted so that the smallest left and top edges are 0; for other element
// types the result stays all zeros and normalised receives the offsets unchanged. Only pixel
// values are carried over. The source's user lock is held while it is read.
zv::IMpxFrame* transformFrame(zv::IDataMgr* dataMgr, const Offsets& offsets, zv::IMpxFrame* source,
                              Offsets* normalised = nullptr);

class ChipOffsets {
public:
    Offsets get() const;
    void set(const Offsets& offsets);

    // Transforms source with a snapshot of the offsets and stores the normalised offsets,
    // unless the offsets were changed while the frame was transformed.
    zv::IMpxFrame* transform(zv::IDataMgr* dataMgr, zv::IMpxFrame* source);

    // Reads the eight offsets from the plug-in's INI store ("Chip1" ... "Chip4", keys "X" and
    // "Y", default 0); a stored value out of range leaves that offset 0. Without a store all
    // offsets are 0.
    void load(zv::IZarvo* core);
    // Writes the eight offsets into the plug-in's INI store. 0, or the store's code.
    int save(zv::IZarvo* core) const;

private:
    mutable std::mutex mMutex;
    Offsets mOffsets{};
};

} // namespace PluginQuorlin
