// Placement of the chips of a multi-chip device in its assembled image, and the pixel index
// table that converts frames between the image and chip-by-chip order.
#pragma once

#include <cstdint>
#include <memory>

#include "chipruns.h"
#include "databuff.h"

#ifndef ZV_CHIPTYPE_TPX
#define ZV_CHIPTYPE_TPX 2
#endif

namespace zv {

class ISettings;

// The default chip order of four chips, position by position, row after row (the other
// default orders are those of chipruns.h).
extern const uint32_t default4[4];

// Chips are 256 x 256 pixels. Chip-by-chip data hold chip c's pixel (x, y) at element
// c * 65536 + y * 256 + x; the assembled image is width * 256 by height * 256 pixels with
// position p at column p % width, row p / width of the chip rectangle. Rotation codes of a
// position: 0 none, 1 90 degrees clockwise, 2 180 degrees, 3 270 degrees clockwise.
//
// The layout keeps width * height == chip count, an order that holds every chip once and a
// table whose entries all lie below chip count * 65536. It takes no lock: it belongs to one
// device, which changes it and takes its snapshots under its own lock.
class MultiChipLayout {
public:
    // The one-chip layout.
    MultiChipLayout();
    virtual ~MultiChipLayout() = default;

    // Replaces the layout by the default for chipCount chips (0 counts as 1). The chip type
    // does not change the result.
    void fillDefaultTable(uint32_t chipCount, uint32_t chipType);
    // Sets width x height chips with their order and angles, one entry per position; a null
    // order means 0, 1, 2, ..., null angles mean all 0. 0; -1005 (layout unchanged) for a
    // zero dimension or more than 65535 chips.
    int setLayout(uint32_t width, uint32_t height, const uint32_t* order, const uint32_t* angles);
    // Copies the layout to the outputs that are not null; the arrays need room for
    // chipCount() entries.
    void layout(uint32_t* width, uint32_t* height, uint32_t* order, uint32_t* angles) const;
    // Builds the pixel index table from the arguments (not from the stored layout, which
    // stays). Positions whose chip is not below width * height end the build; a width *
    // height larger than the table builds nothing.
    void fillTable(uint32_t width, uint32_t height, const uint32_t* order, const uint32_t* angles);
    // Reads section "Layout" (Angles, Chips, Width, Height). A one-chip layout keeps its
    // default without reading. 0; -1013 (the default layout for the chip count is restored)
    // when the section does not describe a valid layout of this chip count; -1005 for a null
    // store.
    int loadFromSettings(ISettings* settings);
    // Writes section "Layout". 0; -1005 for a null store.
    int saveToSettings(ISettings* settings);
    // Assembled image -> chip-by-chip order, and back. source and destination are distinct
    // buffers of pixelCount elements of type (ZV_FRAMETYPE_*; elements are copied bit for
    // bit). 0; -1005 (destination untouched) for another type, a pixel count other than
    // chipCount() * 65536, or null or identical buffers.
    int convertToChipByChip(const void* source, void* destination, uint32_t pixelCount, uint32_t type) const;
    int convertFromChipByChip(const void* source, void* destination, uint32_t pixelCount, uint32_t type) const;
    // Image coordinates of the top-left pixel of the chip's position (position 0 for a chip
    // that is not in the order).
    void getChipPos(uint32_t chip, uint32_t* x, uint32_t* y) const;

    uint32_t width() const { return layoutWidth; }
    uint32_t height() const { return layoutHeight; }
    uint32_t chipCount() const { return chipCnt; }

    // The pixel index table (entry i: chip-by-chip index of image pixel i; null when there is
    // none) and its runs of 256 entries (start, and stride or 0 for an uneven run), so that
    // pixel configurations walk image order a row run at a time. Valid until the layout
    // changes.
    const unsigned int* indexTable() const { return pixelTable.data; }
    uint64_t indexTableSize() const { return pixelTable.size; }
    const unsigned int* indexRunStarts() const { return runs.start.data; }
    const int32_t* indexRunStrides() const { return runs.stride.data; }

    // A copy of the layout as it is now that never changes, shared by every caller until the
    // layout changes: a caller's pixel configuration walks its own layout, not the device's.
    // Under the owner's lock, like every change.
    std::shared_ptr<const MultiChipLayout> snapshot() const;
    // Lets the pixel table go (a whole matrix of entries) for a device left as a shell: the
    // table is then empty (indexTable() null, indexTableSize() 0), which its readers refuse;
    // the chips' placement stays. Under the owning device's records lock.
    void releaseTable();

private:
    // Sizes the three buffers for chipCnt chips and makes the table the identity, so that
    // entries a build does not reach still point inside chip-by-chip data.
    void allocate();
    int convert(const void* source, void* destination, uint32_t pixelCount, uint32_t type, bool toChipByChip) const;
    // Describes every 256 entries of the table as a run: start and stride when the entries
    // are evenly spaced (so a rotated chip row moves as one strided copy), stride 0 when not.
    void indexRuns();

    // Entry i: the chip-by-chip element index of image pixel i.
    Buffer<unsigned int> pixelTable;
    // Entry p: the chip at position p.
    Buffer<unsigned int> chipOrder;
    // Entry p: the rotation code of the chip at position p.
    Buffer<unsigned int> chipAngles;
    uint32_t layoutWidth = 1;
    uint32_t layoutHeight = 1;
    uint32_t chipCnt = 1;
    // One entry per 256 table entries, rebuilt whenever the table changes.
    chipruns::Runs runs;
    // The last snapshot, dropped whenever the table changes; a copy of the layout starts
    // without one.
    struct Snapshot {
        std::shared_ptr<const MultiChipLayout> layout;
        Snapshot() = default;
        Snapshot(const Snapshot&) {}
        Snapshot& operator=(const Snapshot&)
        {
            layout.reset();
            return *this;
        }
    };
    mutable Snapshot kept;
};

} // namespace zv
