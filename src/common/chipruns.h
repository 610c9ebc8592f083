// The pixel index table of a multi-chip image and the moves it drives, shared by the core's
// chip layout and the hardware libraries' one.
//
// Chips are 256 x 256 pixels. Chip-by-chip data hold chip c's pixel (x, y) at element
// c * 65536 + y * 256 + x; entry i of the table is the chip-by-chip element of image pixel i.
// Header-only, so every library that uses it compiles its own copy. One thread at a time.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "databuff.h"

namespace chipruns {

constexpr uint32_t kChipSide = 256;
constexpr uint32_t kChipPixels = kChipSide * kChipSide;
constexpr uint32_t kRunLength = 256;

// The chip at each position of the default layout for chipCount chips, or null for the
// plain order 0, 1, 2, ...; and the turn codes of those positions, or null for all 0.
inline const uint32_t* defaultOrder(uint32_t chipCount)
{
    static const uint32_t order5[5] = {4, 3, 0, 1, 2};
    static const uint32_t order6[6] = {0, 1, 2, 5, 4, 3};
    static const uint32_t order8[8] = {0, 1, 2, 3, 7, 6, 5, 4};
    static const uint32_t order10[10] = {9, 7, 0, 2, 4, 8, 6, 1, 3, 5};
    static const uint32_t order20[20] = {19, 15, 3, 7, 11, 18, 14, 2, 6, 10, 17, 13, 1, 5, 9, 16, 12, 0, 4, 8};
    switch (chipCount) {
    case 5: return order5;
    case 6: return order6;
    case 8: return order8;
    case 10: return order10;
    case 20: return order20;
    default: return nullptr;
    }
}

inline const uint32_t* defaultTurns(uint32_t chipCount)
{
    // The lower row of the ten-chip module is mounted upside down.
    static const uint32_t turns10[10] = {0, 0, 0, 0, 0, 2, 2, 2, 2, 2};
    return chipCount == 10 ? turns10 : nullptr;
}

// Rows of the default grid: the largest divisor of chipCount that does not exceed its square
// root (single precision, rounded), so the grid is never taller than wide; 0 when there is
// none (chipCount 0).
inline uint32_t defaultRows(uint32_t chipCount)
{
    const uint32_t limit = static_cast<uint32_t>(std::sqrt(static_cast<float>(chipCount)) + 0.5f);
    uint32_t rows = 0;
    for (uint32_t r = 1; r <= limit; ++r)
        if (chipCount % r == 0)
            rows = r;
    return rows;
}

// Fills the 256 x 256 entries of one chip's block, whose first image index is blockOffset in
// an image rowLength pixels wide. Turn codes: 1 a quarter turn (chip pixel (x, y) at block
// column 255 - y, row x), 2 a half turn (255 - x, 255 - y), 3 three quarters (y, 255 - x),
// anything else none.
inline void fillBlock(unsigned int* table, uint64_t rowLength, uint64_t blockOffset, uint32_t chip, uint32_t turn)
{
    const int64_t chipBase = int64_t(chip) * kChipPixels;
    // Walking a block row (row fixed, column rising) walks the chip's elements with a
    // constant step, whatever the turn.
    for (int64_t row = 0; row < kChipSide; ++row) {
        int64_t start = 0;
        int64_t step = 1;
        switch (turn) {
        case 1: start = 255 * 256 + row; step = -256; break;
        case 2: start = (255 - row) * 256 + 255; step = -1; break;
        case 3: start = 255 - row; step = 256; break;
        default: start = row * 256; step = 1; break;
        }
        unsigned int* entries = table + blockOffset + uint64_t(row) * rowLength;
        for (int64_t column = 0; column < kChipSide; ++column)
            entries[column] = static_cast<unsigned int>(chipBase + start + column * step);
    }
}

// Every 256 table entries described as a run: its first entry and, when the entries are
// evenly spaced (every row of an upright or turned chip), the spacing; 0 for an uneven run.
struct Runs {
    Buffer<unsigned int> start;
    Buffer<int32_t> stride;

    void build(const unsigned int* table, uint64_t entries)
    {
        const uint64_t runs = entries / kRunLength;
        start.resize(runs);
        stride.resize(runs);
        for (uint64_t r = 0; r < runs; ++r) {
            const unsigned int* run = table + r * kRunLength;
            const int64_t step = int64_t(run[1]) - int64_t(run[0]);
            bool even = step != 0;
            for (uint32_t k = 2; even && k < kRunLength; ++k)
                even = int64_t(run[k]) - int64_t(run[k - 1]) == step;
            start.data[r] = run[0];
            stride.data[r] = even ? static_cast<int32_t>(step) : 0;
        }
    }
};

// Moves count elements of type T between image order (index i) and chip-by-chip order
// (table[i]): even runs as one plain or strided copy, others and a last partial run entry by
// entry. The runs must describe the table, and count must not exceed the table.
template <typename T>
void move(const void* source, void* destination, const unsigned int* table, const Runs& runs, uint64_t count,
          bool toChipByChip)
{
    const T* src = static_cast<const T*>(source);
    T* dst = static_cast<T*>(destination);
    const uint64_t fullRuns = count / kRunLength;
    for (uint64_t r = 0; r < fullRuns; ++r) {
        const uint64_t image = r * kRunLength;
        const int64_t stride = runs.stride.data[r];
        const int64_t start = runs.start.data[r];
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
    for (uint64_t i = fullRuns * kRunLength; i < count; ++i) {
        if (toChipByChip)
            dst[table[i]] = src[i];
        else
            dst[i] = src[table[i]];
    }
}

} // namespace chipruns
