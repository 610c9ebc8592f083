/*
 * Turns a grid of chip positions and turns into a per-pixel lookup table and reorders pixel
 * buffers through it. fillDefaultTable and setLayout size the tables, store the grid and end in
 * fillTable, which writes one block per position and then derives the runs from the table. Both
 * conversions go through convert, which reads the table and the runs together, so the two must
 * describe the same mapping. layout and getChipPos read only the stored grid.
 */
#include "chiplayout.h"

#include <cstring>
#include <new>

#include "zverrors.h"

namespace {

// Lookup entries are 32-bit chip-by-chip indices.
constexpr uint64_t kMaxPositions = 65535;

template <typename T>
void zeroed(Buffer<T>& buffer, uint64_t count)
{
    buffer.resize(count);
    // A count of 0 skips the memset, so the data pointer of an empty buffer is not used.
    if (count)
        std::memset(static_cast<void*>(buffer.data), 0, count * sizeof(T));
}

} // namespace

ChipLayout::ChipLayout()
{
    fillDefaultTable(1);
}

void ChipLayout::resizeTables(uint64_t positions)
{
    // The lookup table first: when it cannot be had, nothing has changed yet.
    zeroed(mLookup, positions * chipruns::kChipPixels);
    zeroed(mChips, positions);
    zeroed(mOrientations, positions);
}

void ChipLayout::fillDefaultTable(unsigned chipCount)
{
    mChipCount = chipCount;
    resizeTables(chipCount);
    if (uint32_t rows = chipruns::defaultRows(chipCount))
        mHeight = rows;
    if (mHeight == 0)
        mHeight = chipCount;
    // For example, 10 chips in 2 rows give a width of 5.
    mWidth = mHeight ? chipCount / mHeight : 0;

    // A null order means chip p at position p, and null turns mean no turn anywhere.
    const uint32_t* order = chipruns::defaultOrder(chipCount);
    const uint32_t* turns = chipruns::defaultTurns(chipCount);
    for (unsigned p = 0; p < chipCount; ++p) {
        mChips.data[p] = order ? order[p] : p;
        mOrientations.data[p] = turns ? turns[p] : 0;
    }
    fillTable(mWidth, mHeight, mChips.data, mOrientations.data);
}

// Changes only the lookup table and its runs; the stored grid is left to the callers.
int ChipLayout::fillTable(unsigned width, unsigned height, const unsigned* chips, const unsigned* orientations)
{
    const uint64_t positions = uint64_t(width) * height;
    if (positions == 0 || !chips || !orientations || positions * chipruns::kChipPixels > mLookup.size)
        return ZV_ERR_INVALID_ARG;
    const uint64_t rowLength = uint64_t(width) * chipruns::kChipSide;
    for (uint64_t p = 0; p < positions; ++p) {
        if (chips[p] >= positions)
            break;
        // Index of the block's top left pixel in the image. With width 5, position 7 is row 1,
        // column 2: 1 * 256 * 1280 + 2 * 256 = 328192.
        const uint64_t blockOffset = (p / width) * chipruns::kChipSide * rowLength + (p % width) * chipruns::kChipSide;
        chipruns::fillBlock(mLookup.data, rowLength, blockOffset, chips[p], orientations[p]);
    }
    // Done after an early stop too, and over the whole table, so that the runs also match the
    // entries that were not refilled.
    mRuns.build(mLookup.data, mLookup.size);
    return 0;
}

int ChipLayout::setLayout(unsigned width, unsigned height, const unsigned* chips, const unsigned* orientations)
{
    const uint64_t positions = uint64_t(width) * height;
    // At the limit the table has 65535 * 65536 = 4294901760 entries, so the largest index still
    // fits 32 bits.
    if (positions == 0 || positions > kMaxPositions || !chips || !orientations)
        return ZV_ERR_INVALID_ARG;
    // All chip indices are checked before anything is resized; a bad one leaves the old layout
    // whole, and fillTable cannot stop early.
    for (uint64_t p = 0; p < positions; ++p)
        if (chips[p] >= positions)
            return ZV_ERR_INVALID_ARG;
    try {
        resizeTables(positions);
    } catch (const std::bad_alloc&) {
        return ZV_ERR_NO_MEMORY;
    }
    mWidth = width;
    mHeight = height;
    std::memcpy(mChips.data, chips, positions * sizeof(uint32_t));
    std::memcpy(mOrientations.data, orientations, positions * sizeof(uint32_t));
    return fillTable(width, height, chips, orientations);
}

void ChipLayout::layout(unsigned* width, unsigned* height, unsigned* chips, unsigned* orientations) const
{
    if (width)
        *width = mWidth;
    if (height)
        *height = mHeight;
    // The caller's arrays need room for this many entries; a call with null arrays gets the grid
    // size first.
    const uint64_t positions = mChips.size;
    if (chips && positions)
        std::memcpy(chips, mChips.data, positions * sizeof(uint32_t));
    if (orientations && positions)
        std::memcpy(orientations, mOrientations.data, positions * sizeof(uint32_t));
}

int ChipLayout::convert(const uint8_t* source, uint8_t* destination, unsigned pixelCount, _DataType type,
                        bool toChipByChip) const
{
    // The type is checked before the count, so an unsupported type fails even for 0 pixels.
    if (type != DT_I16 && type != DT_U32 && type != DT_U64 && type != DT_DOUBLE)
        return ZV_ERR_INVALID_ARG;
    if (pixelCount == 0)
        return 0;
    // The count limits the image side only. With chips 0 and 1 side by side and unturned, image
    // pixel 256 is element 65536, so the chip-by-chip buffer must reach beyond a small count.
    if (pixelCount > mLookup.size || !source || !destination)
        return ZV_ERR_INVALID_ARG;
    switch (type) {
    case DT_I16:
        chipruns::move<uint16_t>(source, destination, mLookup.data, mRuns, pixelCount, toChipByChip);
        break;
    case DT_U32:
        chipruns::move<uint32_t>(source, destination, mLookup.data, mRuns, pixelCount, toChipByChip);
        break;
    // DT_U64 and DT_DOUBLE share the 64-bit move, since values are only relocated.
    default:
        chipruns::move<uint64_t>(source, destination, mLookup.data, mRuns, pixelCount, toChipByChip);
        break;
    }
    return 0;
}

int ChipLayout::convertToChipByChip(const uint8_t* source, uint8_t* destination, unsigned pixelCount,
                                    _DataType type) const
{
    return convert(source, destination, pixelCount, type, true);
}

int ChipLayout::convertFromChipByChip(const uint8_t* source, uint8_t* destination, unsigned pixelCount,
                                      _DataType type) const
{
    return convert(source, destination, pixelCount, type, false);
}

void ChipLayout::getChipPos(unsigned chip, unsigned* x, unsigned* y) const
{
    unsigned position = 0;
    for (uint64_t p = 0; p < mChips.size; ++p) {
        if (mChips.data[p] == chip) {
            position = static_cast<unsigned>(p);
            break;
        }
    }
    // In a grid 5 wide, position 7 gives x = 2 * 256 = 512 and y = 1 * 256 = 256.
    const unsigned px = mWidth ? (position % mWidth) * chipruns::kChipSide : 0;
    const unsigned py = mWidth ? (position / mWidth) * chipruns::kChipSide : 0;
    if (x)
        *x = px;
    if (y)
        *y = py;
}
