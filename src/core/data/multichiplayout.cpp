/*
 * Keeps the chip rectangle of a multi-chip device and converts frames between the assembled image
 * and chip-by-chip order through one index per pixel. Defaults, a caller's layout and stored
 * settings all end in fillTable(), which writes one block of the table per position. The table
 * feeds the runs that convert() hands to the copy and the shared snapshot; indexRuns() rebuilds
 * the first and drops the second. When the chip count changes, allocate() must come before the
 * build, since fillTable() does not enlarge the table.
 */
#include "data/multichiplayout.h"

#include <cstring>
#include <string>
#include <vector>

#include "chipruns.h"
#include "strutils.h"
#include "zv/ISettings.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv {

const uint32_t default4[4] = {0, 1, 3, 2};

namespace {

using chipruns::kChipPixels;
using chipruns::kChipSide;
// Table entries are 32-bit element indices, so chip count * 65536 must stay below 2^32.
constexpr uint32_t kMaxChips = 65535;

const char* const kSection = "Layout";

std::string joinNumbers(const unsigned int* values, uint32_t count)
{
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
        if (i)
            text += ' ';
        text += std::to_string(values[i]);
    }
    return text;
}

} // namespace

MultiChipLayout::MultiChipLayout()
{
    fillDefaultTable(1, ZV_CHIPTYPE_TPX);
}

void MultiChipLayout::allocate()
{
    chipOrder.resize(chipCnt);
    chipAngles.resize(chipCnt);
    pixelTable.resize(uint64_t(chipCnt) * kChipPixels);
    for (uint64_t i = 0; i < pixelTable.size; ++i)
        pixelTable.data[i] = static_cast<unsigned int>(i);
    indexRuns();
}

// Has to follow a change of pixelTable, because convert() reads the runs beside the table and
// stale ones would describe other entries. Callers holding the old snapshot keep it alive through
// their own shared pointer.
void MultiChipLayout::indexRuns()
{
    kept.layout.reset();
    runs.build(pixelTable.data, pixelTable.size);
}

// The copy is made on the first call after a change and handed out again until indexRuns() drops
// it. kept is mutable, so this const method does write to the object.
std::shared_ptr<const MultiChipLayout> MultiChipLayout::snapshot() const
{
    if (!kept.layout)
        kept.layout = std::make_shared<const MultiChipLayout>(*this);
    return kept.layout;
}

void MultiChipLayout::releaseTable()
{
    pixelTable.release();
    indexRuns();
}

void MultiChipLayout::fillDefaultTable(uint32_t chipCount, uint32_t chipType)
{
    if (chipCount == 0)
        chipCount = 1;
    // Out-of-range counts are clamped, not refused as in setLayout(): nothing is returned here,
    // and the constructor and the failure path of loadFromSettings() count on a valid layout
    // afterwards.
    if (chipCount > kMaxChips)
        chipCount = kMaxChips;
    chipCnt = chipCount;
    allocate();
    for (uint32_t p = 0; p < chipCnt; ++p) {
        chipAngles.data[p] = 0;
        chipOrder.data[p] = p;
    }

    // The most square rectangle whose height does not exceed its width.
    layoutHeight = chipruns::defaultRows(chipCnt);
    // Exact only when the row count divides chipCnt: 6 chips in 2 rows give 3 columns. A remainder
    // would break width * height == chip count.
    layoutWidth = chipCnt / layoutHeight;

    if (const uint32_t* fixed = chipruns::defaultOrder(chipCnt))
        for (uint32_t p = 0; p < chipCnt; ++p)
            chipOrder.data[p] = fixed[p];
    if (const uint32_t* turns = chipruns::defaultTurns(chipCnt))
        for (uint32_t p = 0; p < chipCnt; ++p)
            chipAngles.data[p] = turns[p];

    fillTable(layoutWidth, layoutHeight, chipOrder.data, chipAngles.data);
}

int MultiChipLayout::setLayout(uint32_t width, uint32_t height, const uint32_t* order, const uint32_t* angles)
{
    // The product is formed in 64 bits: in 32 bits 2147483649 x 2 would wrap to 2 and pass the
    // check. Nothing is stored until the check has passed, so a refused call leaves the table
    // intact too.
    uint64_t chips = uint64_t(width) * height;
    if (chips == 0 || chips > kMaxChips) {
        zvLogMsg(0, "Invalid chip layout size (%u x %u).", width, height);
        return ZV_ERR_INVALID_ARG;
    }
    layoutWidth = width;
    layoutHeight = height;
    chipCnt = static_cast<uint32_t>(chips);
    allocate();
    for (uint32_t p = 0; p < chipCnt; ++p) {
        chipOrder.data[p] = order ? order[p] : p;
        chipAngles.data[p] = angles ? angles[p] : 0;
    }
    fillTable(layoutWidth, layoutHeight, chipOrder.data, chipAngles.data);
    return 0;
}

void MultiChipLayout::layout(uint32_t* width, uint32_t* height, uint32_t* order, uint32_t* angles) const
{
    if (width)
        *width = layoutWidth;
    if (height)
        *height = layoutHeight;
    for (uint32_t p = 0; p < chipCnt; ++p) {
        if (order)
            order[p] = chipOrder.data[p];
        if (angles)
            angles[p] = chipAngles.data[p];
    }
}

void MultiChipLayout::fillTable(uint32_t width, uint32_t height, const uint32_t* order, const uint32_t* angles)
{
    const uint64_t positions = uint64_t(width) * height;
    // The size test keeps the blocks inside the table; after releaseTable(), when the size is 0,
    // it stops the build.
    if (positions == 0 || positions * kChipPixels > pixelTable.size || !order || !angles)
        return;
    const uint64_t rowLength = uint64_t(width) * kChipSide;
    for (uint64_t p = 0; p < positions; ++p) {
        const uint32_t chip = order[p];
        if (chip >= positions || chip >= chipCnt)
            break;
        // Image index of the block's top-left pixel. With width 2, position 3 lies in row 1,
        // column 1: rowLength is 512, so the offset is 1 * 256 * 512 + 1 * 256 = 131328.
        const uint64_t blockOffset = (p / width) * kChipSide * rowLength + (p % width) * kChipSide;
        chipruns::fillBlock(pixelTable.data, rowLength, blockOffset, chip, angles[p]);
    }
    indexRuns();
}

int MultiChipLayout::loadFromSettings(ISettings* settings)
{
    if (!settings)
        return ZV_ERR_INVALID_ARG;
    if (chipCnt == 1) {
        layoutWidth = 1;
        layoutHeight = 1;
        fillDefaultTable(1, ZV_CHIPTYPE_TPX);
        return 0;
    }

    std::string anglesText = str::trim(settings->getString(kSection, "Angles", ""), " ");
    std::string chipsText = str::trim(settings->getString(kSection, "Chips", ""), " ");
    // The present size is passed as the default. A negative number turns into a huge unsigned one,
    // -1 into 4294967295, and the 64-bit product below then cannot equal chipCnt, so it is
    // refused.
    layoutWidth = static_cast<uint32_t>(settings->getInt(kSection, "Width", static_cast<int32_t>(layoutWidth)));
    layoutHeight = static_cast<uint32_t>(settings->getInt(kSection, "Height", static_cast<int32_t>(layoutHeight)));

    // By the time this runs, width and height, and perhaps part of the order and angles, have been
    // overwritten, so the whole layout is rebuilt from chipCnt, which this method leaves alone.
    auto fail = [this](const char* message) {
        fillDefaultTable(chipCnt, ZV_CHIPTYPE_TPX);
        zvLogMsg(0, "%s", message);
        return ZV_ERR_FILE_FORMAT;
    };

    if (anglesText.empty() || chipsText.empty())
        return fail("Invalid layout parameters in settings (angles or chips empty).");

    std::vector<std::string> angleParts = str::split(anglesText, " ", false);
    std::vector<std::string> chipParts = str::split(chipsText, " ", false);
    // The table is indexed through width and height, so they must describe exactly the chips
    // listed, or a conversion would run past its buffers.
    if (angleParts.size() != chipCnt || chipParts.size() != angleParts.size() ||
        uint64_t(layoutWidth) * layoutHeight != chipCnt)
        return fail("Invalid layout parameters in settings (angles or chips size does not match chip count).");

    // The list has chipCnt entries, each in range and none repeated, so it must name every chip
    // once. For 4 chips, "0 1 1 3" is refused at position 2, where chip 1 comes up again.
    std::vector<bool> seen(chipCnt, false);
    for (uint32_t p = 0; p < chipCnt; ++p) {
        uint32_t angle = str::toNumDef<uint32_t>(angleParts[p], 0u);
        int32_t chip = str::toNumDef<int32_t>(chipParts[p], -1);
        // A chip missing from the order would leave part of every converted frame unwritten.
        if (chip < 0 || static_cast<uint32_t>(chip) >= chipCnt || seen[chip] || angle > 3)
            return fail("Invalid layout parameters in settings (invalid chip value).");
        seen[chip] = true;
        chipAngles.data[p] = angle;
        chipOrder.data[p] = static_cast<uint32_t>(chip);
    }
    fillTable(layoutWidth, layoutHeight, chipOrder.data, chipAngles.data);
    return 0;
}

int MultiChipLayout::saveToSettings(ISettings* settings)
{
    if (!settings)
        return ZV_ERR_INVALID_ARG;
    settings->setString(kSection, "Angles", joinNumbers(chipAngles.data, chipCnt).c_str());
    settings->setString(kSection, "Chips", joinNumbers(chipOrder.data, chipCnt).c_str());
    settings->setInt(kSection, "Width", static_cast<int32_t>(layoutWidth));
    settings->setInt(kSection, "Height", static_cast<int32_t>(layoutHeight));
    return 0;
}

int MultiChipLayout::convert(const void* source, void* destination, uint32_t pixelCount, uint32_t type,
                             bool toChipByChip) const
{
    uint32_t elementSize = 0;
    switch (type) {
    case 2: elementSize = 2; break;
    case 5: elementSize = 4; break;
    case 7:
    case 9: elementSize = 8; break;
    default:
        zvLogMsg(0, "Frame type (%d) not supported for matrix conversion.", static_cast<int>(type));
        return ZV_ERR_INVALID_ARG;
    }
    // The second test catches a released table, for which chipCnt still matches the frame.
    if (uint64_t(pixelCount) != uint64_t(chipCnt) * kChipPixels || pixelTable.size < pixelCount) {
        zvLogMsg(0, "Pixel count (%u) does not match the chip layout (%u chips).", pixelCount, chipCnt);
        return ZV_ERR_INVALID_ARG;
    }
    // Pixels land at permuted places, so writing into the source itself would overwrite some that
    // are not yet read.
    if (!source || !destination || source == destination) {
        zvLogMsg(0, "Chip layout conversion needs two distinct buffers.");
        return ZV_ERR_INVALID_ARG;
    }
    const unsigned int* table = pixelTable.data;
    switch (elementSize) {
    case 2: chipruns::move<uint16_t>(source, destination, table, runs, pixelCount, toChipByChip); break;
    case 4: chipruns::move<uint32_t>(source, destination, table, runs, pixelCount, toChipByChip); break;
    default: chipruns::move<uint64_t>(source, destination, table, runs, pixelCount, toChipByChip); break;
    }
    return 0;
}

int MultiChipLayout::convertToChipByChip(const void* source, void* destination, uint32_t pixelCount,
                                         uint32_t type) const
{
    return convert(source, destination, pixelCount, type, true);
}

int MultiChipLayout::convertFromChipByChip(const void* source, void* destination, uint32_t pixelCount,
                                           uint32_t type) const
{
    return convert(source, destination, pixelCount, type, false);
}

void MultiChipLayout::getChipPos(uint32_t chip, uint32_t* x, uint32_t* y) const
{
    // Inverts chipOrder by a linear search. With the order 0, 1, 3, 2 in two columns, chip 2 is
    // found at position 3, which gives x = 256 and y = 256.
    uint32_t position = 0;
    for (uint32_t p = 0; p < chipCnt; ++p) {
        if (chipOrder.data[p] == chip) {
            position = p;
            break;
        }
    }
    const uint32_t columns = layoutWidth ? layoutWidth : 1;
    if (x)
        *x = (position % columns) * kChipSide;
    if (y)
        *y = (position / columns) * kChipSide;
}

} // namespace zv
