// Placement of the chips of a multi-chip matrix in the assembled image, as the hardware
// libraries' multi-frame data objects keep it: a grid of width x height positions, the chip
// and its turn at each position, and the lookup table that converts whole buffers between
// image order and chip-by-chip order. No settings storage (the core keeps its own layout).
//
// Chips are 256 x 256 pixels; chip c's pixel (x, y) is chip-by-chip element
// c * 65536 + y * 256 + x. The image is width * 256 pixels wide and height * 256 high;
// position p sits at grid column p % width, grid row p / width. Turn codes: 0 none, 1 a
// quarter turn (chip pixel (x, y) at block column 255 - y, row x), 2 a half turn, 3 three
// quarters; any other code counts as 0.
//
// No lock: the owning data object changes and uses it under its own lock.
#pragma once

#include <cstdint>

#include "chipruns.h"
#include "databuff.h"
#include "typedvalues.h"

class ChipLayout {
public:
    // One chip: 1 x 1, the identity table of 65536 entries, turn 0.
    ChipLayout();
    virtual ~ChipLayout() = default;

    // The default grid and order for chipCount chips: the most square grid that is not
    // taller than wide (10 -> 5 x 2, 20 -> 5 x 4), fixed orders for 5, 6, 8, 10 and 20 chips
    // (the lower row of 10 turned by half), the plain order otherwise. All tables are sized
    // for chipCount and zeroed first.
    void fillDefaultTable(unsigned chipCount);

    // Rebuilds the lookup table from the caller's arrays (not kept), position by position;
    // a chip index of width * height or more stops the fill there, later positions keep their
    // entries. 0; -1005 (nothing changed) for a zero size, null arrays, or a grid larger than
    // the lookup table.
    int fillTable(unsigned width, unsigned height, const unsigned* chips, const unsigned* orientations);

    // Takes width x height positions with their chips and turns (width * height entries
    // each), resizing and zeroing the tables, then fills the lookup table. The chip count
    // stays. 0; -1005 (the old layout kept) for a zero size, more than 65535 positions, a
    // null array, or a chip index of width * height or more; -1015 when the tables cannot be
    // allocated.
    int setLayout(unsigned width, unsigned height, const unsigned* chips, const unsigned* orientations);

    // Copies the size and the tables (width * height entries each) to the outputs that are
    // not null.
    void layout(unsigned* width, unsigned* height, unsigned* chips, unsigned* orientations) const;

    // destination[lookup[i]] = source[i] (image to chip-by-chip), and destination[i] =
    // source[lookup[i]] (back), for i below pixelCount. Types 2 (16-bit), 5 (32-bit), 7 and 9
    // (64-bit) are moved bit for bit. 0 (also for a count of 0); -1005 (destination
    // untouched) for another type, a count larger than the lookup table, or a null buffer.
    int convertToChipByChip(const uint8_t* source, uint8_t* destination, unsigned pixelCount,
                            _DataType type) const;
    int convertFromChipByChip(const uint8_t* source, uint8_t* destination, unsigned pixelCount,
                              _DataType type) const;

    // Image offset of the block of the first position that holds the chip (position 0 when
    // none does); (0, 0) for a grid of width 0.
    void getChipPos(unsigned chip, unsigned* x, unsigned* y) const;

    unsigned width() const { return mWidth; }
    unsigned height() const { return mHeight; }
    unsigned chipCount() const { return mChipCount; }
    // Entry i: the chip-by-chip element of image pixel i. Valid until the layout changes.
    const uint32_t* lookupTable() const { return mLookup.data; }
    uint64_t lookupSize() const { return mLookup.size; }

private:
    // Sizes the position tables for `positions` entries and the lookup table for as many
    // chips, all zeroed.
    void resizeTables(uint64_t positions);
    int convert(const uint8_t* source, uint8_t* destination, unsigned pixelCount, _DataType type,
                bool toChipByChip) const;

    Buffer<uint32_t> mLookup;
    Buffer<uint32_t> mChips;
    Buffer<uint32_t> mOrientations;
    unsigned mWidth = 1;
    unsigned mHeight = 1;
    unsigned mChipCount = 1;
    // The lookup table as runs of 256 entries, rebuilt with it.
    chipruns::Runs mRuns;
};
