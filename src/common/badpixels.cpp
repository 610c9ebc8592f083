// The general inverse-distance interpolation of bad pixels, which fills clusters from their
// edges.
#include "badpixels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace zv {

namespace {

// Map values of the general method: 0 usable from the start, 1 bad and waiting, 2 and 3
// interpolated in the current or the previous pass, 4 interpolated and settled.
constexpr uint8_t SETTLED = 4;
constexpr int RADIUS = 2;

struct Weights {
    double w[2 * RADIUS + 1][2 * RADIUS + 1];
    Weights()
    {
        for (int dy = -RADIUS; dy <= RADIUS; ++dy)
            for (int dx = -RADIUS; dx <= RADIUS; ++dx)
                w[dy + RADIUS][dx + RADIUS] = (dx || dy) ? 1.0 / std::sqrt(double(dx * dx + dy * dy)) : 0.0;
    }
};

const Weights WEIGHTS;

template <typename T>
T fromDouble(double value)
{
    return static_cast<T>(value);
}

// The first column from c on whose map byte is not 0, or width. Maps are mostly zeros, so
// whole words of them are passed over at once.
uint32_t nextMarked(const uint8_t* row, uint32_t c, uint32_t width)
{
    while (c + 8 <= width) {
        uint64_t word;
        std::memcpy(&word, row + c, sizeof(word));
        if (word)
            break;
        c += 8;
    }
    while (c < width && row[c] == 0)
        ++c;
    return c;
}

// The map passes below run over every byte of a map that is mostly zeros: whole words of
// zeros are passed over at once, the bytes of the others looked at one by one.
inline uint64_t wordAt(const uint8_t* p)
{
    uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    return word;
}

// Every non-zero map byte becomes 1.
void normaliseMap(uint8_t* map, size_t total)
{
    size_t i = 0;
    for (; i + 8 <= total; i += 8)
        if (wordAt(map + i))
            for (size_t k = i; k < i + 8; ++k)
                map[k] = map[k] != 0;
    for (; i < total; ++i)
        map[i] = map[i] != 0;
}

// The number of non-zero map bytes.
size_t countMarked(const uint8_t* map, size_t total)
{
    size_t count = 0;
    size_t i = 0;
    for (; i + 8 <= total; i += 8)
        if (wordAt(map + i))
            for (size_t k = i; k < i + 8; ++k)
                count += map[k] != 0;
    for (; i < total; ++i)
        count += map[i] != 0;
    return count;
}

// Whether a row still holds something a pass must look at.
bool rowPending(const uint8_t* map, uint32_t width)
{
    for (uint32_t c = nextMarked(map, 0, width); c < width; c = nextMarked(map, c + 1, width))
        if (map[c] != SETTLED)
            return true;
    return false;
}

} // namespace

template <typename T>
int tInterpolateBadPixels(T* data, uint8_t* badMap, uint32_t width, uint32_t height)
{
    const size_t total = static_cast<size_t>(width) * height;
    if (total == 0)
        return 0;
    const size_t bad = countMarked(badMap, total);
    if (bad > total / 2)
        return -1;
    if (bad == 0)
        return 0;
    // Whatever marks the map came with, they all mean "bad, not yet interpolated".
    normaliseMap(badMap, total);

    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    uint32_t startRow = 0;
    for (unsigned pass = 0;; ++pass) {
        const uint8_t mark = (pass % 2 == 0) ? 2 : 3;
        const uint8_t previous = (pass % 2 == 0) ? 3 : 2;
        bool changed = false;
        bool candidatesSeen = false;
        for (int r = static_cast<int>(startRow); r < h; ++r) {
            bool rowCandidates = false;
            uint8_t* mapRow = badMap + static_cast<size_t>(r) * width;
            T* dataRow = data + static_cast<size_t>(r) * width;
            for (int c = static_cast<int>(nextMarked(mapRow, 0, width)); c < w;
                 c = static_cast<int>(nextMarked(mapRow, static_cast<uint32_t>(c) + 1, width))) {
                uint8_t v = mapRow[c];
                if (v == SETTLED)
                    continue;
                if (v == previous) {
                    mapRow[c] = SETTLED;
                    changed = true;
                    continue;
                }
                rowCandidates = true;
                const int r0 = std::max(r - RADIUS, 0), r1 = std::min(r + RADIUS, h - 1);
                const int c0 = std::max(c - RADIUS, 0), c1 = std::min(c + RADIUS, w - 1);
                const int all = (r1 - r0 + 1) * (c1 - c0 + 1);
                int good = 0;
                double sumW = 0.0;
                double sumWV = 0.0;
                for (int y = r0; y <= r1; ++y) {
                    const uint8_t* m = badMap + static_cast<size_t>(y) * width;
                    const T* d = data + static_cast<size_t>(y) * width;
                    const double* weights = WEIGHTS.w[y - r + RADIUS];
                    for (int x = c0; x <= c1; ++x) {
                        uint8_t n = m[x];
                        if (n == 0 || n == SETTLED || n == previous) {
                            sumW += weights[x - c + RADIUS];
                            sumWV += weights[x - c + RADIUS] * static_cast<double>(d[x]);
                            ++good;
                        }
                    }
                }
                if (8 * good > 3 * all) {
                    if (sumW != 0.0)
                        dataRow[c] = fromDouble<T>(sumWV / sumW);
                    mapRow[c] = mark;
                    changed = true;
                }
            }
            if (rowCandidates) {
                candidatesSeen = true;
            } else if (candidatesSeen && changed) {
                break;
            }
        }
        if (!changed)
            break;
        // Rows before the first one with something left (waiting, or marked in the pass
        // just ended) never need another look.
        while (startRow < height && !rowPending(badMap + static_cast<size_t>(startRow) * width, width))
            ++startRow;
        if (startRow >= height)
            break;
    }
    normaliseMap(badMap, total);
    return 0;
}

template int tInterpolateBadPixels<short>(short*, uint8_t*, uint32_t, uint32_t);
template int tInterpolateBadPixels<unsigned int>(unsigned int*, uint8_t*, uint32_t, uint32_t);
template int tInterpolateBadPixels<unsigned long>(unsigned long*, uint8_t*, uint32_t, uint32_t);
template int tInterpolateBadPixels<unsigned long long>(unsigned long long*, uint8_t*, uint32_t, uint32_t);
template int tInterpolateBadPixels<double>(double*, uint8_t*, uint32_t, uint32_t);

} // namespace zv
