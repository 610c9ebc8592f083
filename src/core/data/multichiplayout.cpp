#include "data/multichiplayout.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "strutils.h"
#include "zv/ISettings.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv {

const uint32_t default4[4] = {0, 1, 3, 2};
const uint32_t default5[5] = {4, 3, 0, 1, 2};
const uint32_t default6[6] = {0, 1, 2, 5, 4, 3};
const uint32_t default8[8] = {0, 1, 2, 3, 7, 6, 5, 4};
const uint32_t default10[10] = {9, 7, 0, 2, 4, 8, 6, 1, 3, 5};
const uint32_t default10Angl[10] = {0, 0, 0, 0, 0, 2, 2, 2, 2, 2};
const uint32_t default20[20] = {19, 15, 3, 7, 11, 18, 14, 2, 6, 10, 17, 13, 1, 5, 9, 16, 12, 0, 4, 8};

namespace {

constexpr uint32_t kChipSide = 256;
constexpr uint32_t kChipPixels = kChipSide * kChipSide;
// Table entries are 32-bit element indices, so chip count * 65536 must stay below 2^32.
constexpr uint32_t kMaxChips = 65535;

const char* const kSection = "Layout";

constexpr uint32_t kRunLength = 256;

// Moves pixelCount elements between image order (index i) and chip-by-chip order (table[i]),
// a run of 256 image elements at a time: evenly spaced runs (every row of an upright, turned
// or mirrored chip) as one strided copy, any other run element by element through the table.
template <typename T>
void moveRuns(const void* source, void* destination, const unsigned int* table, const unsigned int* starts,
              const int32_t* strides, uint32_t pixelCount, bool toChipByChip)
{
    const T* src = static_cast<const T*>(source);
    T* dst = static_cast<T*>(destination);
    const uint32_t runs = pixelCount / kRunLength;
    for (uint32_t r = 0; r < runs; ++r) {
        const uint64_t image = uint64_t(r) * kRunLength;
        const int64_t stride = strides[r];
        const int64_t start = starts[r];
        if (stride == 1) {
            if (toChipByChip)
                std::memcpy(dst + start, src + image, kRunLength * sizeof(T));
            else
                std::memcpy(dst + image, src + start, kRunLength * sizeof(T));
        } else if (stride != 0) {
            if (toChipByChip) {
                for (uint32_t k = 0; k < kRunLength; ++k)
                    dst[start + k * stride] = src[image + k];
            } else {
                for (uint32_t k = 0; k < kRunLength; ++k)
                    dst[image + k] = src[start + k * stride];
            }
        } else {
            const unsigned int* entries = table + image;
            if (toChipByChip) {
                for (uint32_t k = 0; k < kRunLength; ++k)
                    dst[entries[k]] = src[image + k];
            } else {
                for (uint32_t k = 0; k < kRunLength; ++k)
                    dst[image + k] = src[entries[k]];
            }
        }
    }
}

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

void MultiChipLayout::indexRuns()
{
    const uint64_t runs = pixelTable.size / kRunLength;
    runStart.resize(runs);
    runStride.resize(runs);
    for (uint64_t r = 0; r < runs; ++r) {
        const unsigned int* entries = pixelTable.data + r * kRunLength;
        const int64_t stride = int64_t(entries[1]) - int64_t(entries[0]);
        bool even = stride != 0;
        for (uint32_t k = 2; even && k < kRunLength; ++k)
            even = int64_t(entries[k]) - int64_t(entries[k - 1]) == stride;
        runStart.data[r] = entries[0];
        runStride.data[r] = even ? static_cast<int32_t>(stride) : 0;
    }
}

void MultiChipLayout::fillDefaultTable(uint32_t chipCount, uint32_t chipType)
{
    if (chipCount == 0)
        chipCount = 1;
    if (chipCount > kMaxChips)
        chipCount = kMaxChips;
    chipCnt = chipCount;
    allocate();
    for (uint32_t p = 0; p < chipCnt; ++p) {
        chipAngles.data[p] = 0;
        chipOrder.data[p] = p;
    }

    // The most square rectangle whose height does not exceed its width.
    uint32_t limit = static_cast<uint32_t>(std::sqrt(static_cast<float>(chipCnt)) + 0.5f);
    uint32_t rows = 1;
    for (uint32_t r = 1; r <= limit; ++r)
        if (chipCnt % r == 0)
            rows = r;
    layoutHeight = rows;
    layoutWidth = chipCnt / rows;

    const uint32_t* fixed = nullptr;
    switch (chipCnt) {
    case 5: fixed = default5; break;
    case 6: fixed = default6; break;
    case 8: fixed = default8; break;
    case 10: fixed = default10; break;
    case 20: fixed = default20; break;
    default: break;
    }
    if (fixed)
        for (uint32_t p = 0; p < chipCnt; ++p)
            chipOrder.data[p] = fixed[p];
    if (chipCnt == 10)
        for (uint32_t p = 0; p < chipCnt; ++p)
            chipAngles.data[p] = default10Angl[p];

    fillTable(layoutWidth, layoutHeight, chipOrder.data, chipAngles.data);
}

int MultiChipLayout::setLayout(uint32_t width, uint32_t height, const uint32_t* order, const uint32_t* angles)
{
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
    if (positions == 0 || positions * kChipPixels > pixelTable.size || !order || !angles)
        return;
    const uint64_t rowLength = uint64_t(width) * kChipSide;
    for (uint64_t p = 0; p < positions; ++p) {
        const uint32_t chip = order[p];
        if (chip >= positions || chip >= chipCnt)
            break;
        const uint32_t angle = angles[p];
        const uint64_t blockTop = (p / width) * kChipSide;
        const uint64_t blockLeft = (p % width) * kChipSide;
        const int64_t chipBase = int64_t(chip) * kChipPixels;
        // Chip pixel (x, y) lands at block pixel (X, Y) by the rotation; walking a block row
        // (Y fixed, X rising) therefore walks the chip's elements with a constant step.
        for (int64_t by = 0; by < kChipSide; ++by) {
            int64_t start = 0;
            int64_t step = 1;
            switch (angle) {
            case 1: start = 255 * 256 + by; step = -256; break;
            case 2: start = (255 - by) * 256 + 255; step = -1; break;
            case 3: start = 255 - by; step = 256; break;
            default: start = by * 256; step = 1; break;
            }
            unsigned int* row = pixelTable.data + (blockTop + by) * rowLength + blockLeft;
            for (int64_t bx = 0; bx < kChipSide; ++bx)
                row[bx] = static_cast<unsigned int>(chipBase + start + bx * step);
        }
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
    layoutWidth = static_cast<uint32_t>(settings->getInt(kSection, "Width", static_cast<int32_t>(layoutWidth)));
    layoutHeight = static_cast<uint32_t>(settings->getInt(kSection, "Height", static_cast<int32_t>(layoutHeight)));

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
    if (uint64_t(pixelCount) != uint64_t(chipCnt) * kChipPixels || pixelTable.size < pixelCount) {
        zvLogMsg(0, "Pixel count (%u) does not match the chip layout (%u chips).", pixelCount, chipCnt);
        return ZV_ERR_INVALID_ARG;
    }
    if (!source || !destination || source == destination) {
        zvLogMsg(0, "Chip layout conversion needs two distinct buffers.");
        return ZV_ERR_INVALID_ARG;
    }
    const unsigned int* table = pixelTable.data;
    const unsigned int* starts = runStart.data;
    const int32_t* strides = runStride.data;
    switch (elementSize) {
    case 2: moveRuns<uint16_t>(source, destination, table, starts, strides, pixelCount, toChipByChip); break;
    case 4: moveRuns<uint32_t>(source, destination, table, starts, strides, pixelCount, toChipByChip); break;
    default: moveRuns<uint64_t>(source, destination, table, starts, strides, pixelCount, toChipByChip); break;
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
