// The calibration sample of the two-threshold material decomposition: columns x rows fields,
// each with a known amount of two materials and the area of the calibration frame it covers,
// and its text file:
//
//   2 1
//   [10,10,19,19]=[0.000000,0.000000]
//   [30,10,39,19]=[1.000000,0.500000]
//
// the size (columns, rows), then one field per line row after row: the area's left, top,
// right and bottom (inclusive) and the two material values. Numbers are read and written in
// the C numeric form whatever the user's locale.
#pragma once

#include <QList>
#include <QRect>

#include <cstdint>

namespace PluginAssaykit {

struct GridPoint {
    double value1 = 0;
    double value2 = 0;
    QRect area; // frame pixels, right and bottom inclusive
};

struct Grid {
    // The largest number of fields a file may announce.
    static constexpr int64_t maxPoints = 10000;

    int columns = 0;
    int rows = 0;
    QList<GridPoint> points; // row after row: column c of row r at r * columns + c

    // False when path is null or the file cannot be written; a failed save leaves an
    // existing file as it was.
    bool saveToFile(const char* path) const;
    // Reads the file's size and fields. False when the file cannot be opened or its size line
    // is unreadable, negative or announces more than maxPoints fields (the grid unchanged
    // then), and at the first field that cannot be read (the size and the fields read so far
    // are kept). True when every announced field was read.
    bool loadFromFile(const char* path);
};

// One calibration field as the decomposition computes it: the two thresholds' signals less
// those of the first field, the field's position in the grid plot and its material values.
struct CalibItem {
    double signal1 = 0;
    double signal2 = 0;
    double coord1 = 0;
    double coord2 = 0;
    double value1 = 0;
    double value2 = 0;
};

struct Point {
    int32_t x = 0;
    int32_t y = 0;
};

} // namespace PluginAssaykit
