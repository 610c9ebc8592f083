// Recorded ".t3pa" pixel lists for the replay tests of the plug-in windows: clusters of a few
// pixels in a row each, with or without a damaged row among them, and a file of random
// bytes. Header-only.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace t3pafix {

inline const char* header() { return "Index\tMatrix Index\t[ToA]\tToT\tFToA\tOverflow\n"; }

// Data row `row` (0 for the first): pixel row % width of cluster row / width. The clusters
// of `width` pixels in a row lie a pixel apart on a 256-wide matrix (lines of them four pixels
// apart), 1 us after each other, ToT 100 to 390.
inline std::string clusterRow(int row, int width = 3)
{
    const int cluster = row / width;
    const int perLine = 240 / (width + 1);
    const int x = (cluster % perLine) * (width + 1) + row % width;
    const int y = (cluster / perLine) * 4;
    const uint64_t toa = 1000 + uint64_t(cluster) * 40;
    return std::to_string(row) + "\t" + std::to_string(y * 256 + x) + "\t" + std::to_string(toa) + "\t" +
           std::to_string(100 + (cluster % 30) * 10) + "\t0\t0\n";
}

// The header and `rows` rows of whole clusters of `width` pixels; when damagedRow is above 0,
// that data row (1 for the first) holds a word where the matrix index should be, and the rows
// after it follow as usual.
inline std::string clusterRows(int rows, int damagedRow = 0, int width = 3)
{
    std::string text = header();
    for (int row = 0; row < rows; ++row)
        text += row + 1 == damagedRow ? std::to_string(row) + "\tabc\t1\t2\t3\t0\n" : clusterRow(row, width);
    return text;
}

// Bytes of any value, the same for the same seed.
inline std::string randomBytes(size_t count, unsigned seed = 173)
{
    std::mt19937 engine(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = char(engine() & 0xFF);
    return bytes;
}

} // namespace t3pafix
