// The general inverse-distance interpolation of bad pixels, which fills clusters from their
// edges.
#include "badpixels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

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

// The map passes below run over every byte of a map that is mostly zeros: whole words of
// zeros are passed over at once, the bytes of the others looked at one by one.
inline uint64_t wordAt(const uint8_t* p)
{
    uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    return word;
}

// Lists the non-zero map bytes in ascending order.
void listMarked(const uint8_t* map, size_t total, std::vector<uint32_t>& list)
{
    list.clear();
    size_t i = 0;
    for (; i + 8 <= total; i += 8) {
        if (!wordAt(map + i))
            continue;
        for (size_t k = i; k < i + 8; ++k)
            if (map[k])
                list.push_back(static_cast<uint32_t>(k));
    }
    for (; i < total; ++i)
        if (map[i])
            list.push_back(static_cast<uint32_t>(i));
}

// The passes over the listed pixels (ascending, their map bytes 1). Each pass looks at the
// rows in order and at the pixels not yet settled in each: one interpolated in the previous
// pass settles, any other gets the weighted mean of its usable neighbours (untouched,
// settled or interpolated in the previous pass) when enough of them are usable. A pass ends
// at the first row with nothing to interpolate once something has changed; the next pass
// starts at the first row with something left. Only the pixels still unsettled are kept
// in the working list, so a pass costs what is left to do, not the size of the map.
template <typename T>
void interpolateListed(T* data, uint8_t* badMap, int w, int h, const uint32_t* listed, size_t count)
{
    thread_local std::vector<uint32_t> active;
    active.assign(listed, listed + count);
    const uint32_t width = static_cast<uint32_t>(w);
    for (unsigned pass = 0; !active.empty(); ++pass) {
        const uint8_t mark = (pass % 2 == 0) ? 2 : 3;
        const uint8_t previous = (pass % 2 == 0) ? 3 : 2;
        bool changed = false;
        bool candidatesSeen = false;
        size_t kept = 0;
        size_t i = 0;
        const size_t n = active.size();
        int lastRow = static_cast<int>(active[0] / width) - 1;
        while (i < n) {
            const int r = static_cast<int>(active[i] / width);
            // Rows between the last one looked at and this one hold nothing unsettled.
            if (r > lastRow + 1 && candidatesSeen && changed)
                break;
            bool rowCandidates = false;
            const size_t rowStart = static_cast<size_t>(r) * width;
            T* dataRow = data + rowStart;
            uint8_t* mapRow = badMap + rowStart;
            for (; i < n && active[i] < rowStart + width; ++i) {
                const int c = static_cast<int>(active[i] - rowStart);
                if (mapRow[c] == previous) {
                    mapRow[c] = SETTLED;
                    changed = true;
                    continue;
                }
                active[kept++] = active[i];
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
                        uint8_t v = m[x];
                        if (v == 0 || v == SETTLED || v == previous) {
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
            lastRow = r;
            if (rowCandidates) {
                candidatesSeen = true;
            } else if (candidatesSeen && changed) {
                break;
            }
        }
        // What a pass ended before stays as it was for the next one.
        for (; i < n; ++i)
            active[kept++] = active[i];
        active.resize(kept);
        if (!changed)
            break;
    }
    for (size_t k = 0; k < count; ++k)
        badMap[listed[k]] = 1;
}

} // namespace

template <typename T>
int tInterpolateBadPixels(T* data, uint8_t* badMap, uint32_t width, uint32_t height)
{
    const size_t total = static_cast<size_t>(width) * height;
    if (total == 0)
        return 0;
    thread_local std::vector<uint32_t> listed;
    listMarked(badMap, total, listed);
    if (listed.size() > total / 2)
        return -1;
    // Whatever marks the map came with, they all mean "bad, not yet interpolated".
    for (uint32_t k : listed)
        badMap[k] = 1;
    if (!listed.empty())
        interpolateListed(data, badMap, static_cast<int>(width), static_cast<int>(height), listed.data(),
                          listed.size());
    return 0;
}

template <typename T>
int tInterpolateListedBadPixels(T* data, uint8_t* badMap, uint32_t width, uint32_t height, const uint32_t* bad,
                                size_t count)
{
    const size_t total = static_cast<size_t>(width) * height;
    if (total == 0 || count == 0)
        return 0;
    if (count > total / 2)
        return -1;
    interpolateListed(data, badMap, static_cast<int>(width), static_cast<int>(height), bad, count);
    return 0;
}

template int tInterpolateBadPixels<short>(short*, uint8_t*, uint32_t, uint32_t);
template int tInterpolateBadPixels<unsigned int>(unsigned int*, uint8_t*, uint32_t, uint32_t);
template int tInterpolateBadPixels<unsigned long>(unsigned long*, uint8_t*, uint32_t, uint32_t);
template int tInterpolateBadPixels<unsigned long long>(unsigned long long*, uint8_t*, uint32_t, uint32_t);
template int tInterpolateBadPixels<double>(double*, uint8_t*, uint32_t, uint32_t);
template int tInterpolateListedBadPixels<double>(double*, uint8_t*, uint32_t, uint32_t, const uint32_t*, size_t);

} // namespace zv
