// The arithmetic of the two-threshold material decomposition, on plain arrays of doubles
// (row after row, the value of column x and row y at y * width + x): trimmed means of
// regions, the calibration basis built from the calibration items, the grid cell that holds a
// pixel's coordinates, the interpolated material values, whole-frame decomposition, the box
// filter and the per-area statistics file. No state, no locks: callers own every array.
#pragma once

#include <QList>
#include <QRect>
#include <QString>

#include <cstdint>
#include <vector>

#include "mdgrid.h"

namespace PluginAssaykit {

// A width x height matrix borrowed from its owner.
struct MdMatrix {
    const double* data = nullptr;
    int width = 0;
    int height = 0;
    bool valid() const { return data && width > 0 && height > 0; }
};

// The rectangle (right and bottom inclusive) cut to the matrix; empty when nothing is left.
QRect clipToMatrix(const QRect& rect, int width, int height);

// The mean of the values of rect (clipped to the matrix) without the largest and smallest
// percent of them; NaN when nothing is left (an empty or outside rectangle). With more than
// 3 values and a median pointer, writes the value at position n/2 - 1 of the descending list.
double trimmedMean(const MdMatrix& m, const QRect& rect, double percent, double* median);

// The basis of the calibration: the relative signals of the first-row end item (a) and of the
// last-row start item (b), and their determinant.
struct MdBasis {
    double a1 = 0, a2 = 0, b1 = 0, b2 = 0, d = 0;
    // Coordinates of the signal pair (q1, q2) in the basis.
    void project(double q1, double q2, double* c1, double* c2) const
    {
        const double p1 = (b2 * q1 - b1 * q2) / d;
        const double p2 = (a1 * q2 - a2 * q1) / d;
        *c1 = p1;
        *c2 = p2;
    }
};

// Why a grid cannot decompose: empty text when it can.
QString gridProblem(const Grid& grid, int width, int height);

// Builds one item per grid point from the two calibration matrices (trimmed means at 15 %),
// makes the signals relative to the first item and places every item in the basis. angle
// receives the angle in degrees between the measured signal pairs of the basis items. Returns
// the items; an empty list when the grid cannot decompose (problem says why), including a
// zero determinant.
QList<CalibItem> buildCalibItems(const MdMatrix& cal1, const MdMatrix& cal2, const Grid& grid, double* angle,
                                 QString* problem);
// The basis of items made by buildCalibItems for a columns x rows grid; d = 0 when the list
// does not fit.
MdBasis basisOf(const QList<CalibItem>& items, int columns, int rows);

// Whether the point (coordinates in grid-plot units) lies in a cell of the columns x rows
// grid; writes the cell's outline (five corners in thousandths) and its first corner's index,
// for a point outside the one to extrapolate from. The grid must hold columns x rows items,
// both at least 2.
bool findRect(const QList<CalibItem>& items, double coord1, double coord2, unsigned columns, unsigned rows,
              Point* outline, int* cell);
// The two material values of the point in the cell with first corner cell: inverse-distance
// weights of the corners inside; outside, the affine coordinates (s, t) of the cell's first
// triangle scaled by the cell's steps: material 1 = v1(P0) + s (v1(P1) - v1(P0)), material
// 2 = v2(P0) + t (v2(P3) - v2(P0)). The outputs may alias the coordinates.
void interpolateMaterial(const QList<CalibItem>& items, double coord1, double coord2, int cell, int columns,
                         bool inside, double* mat1, double* mat2);

// Rewrites the sample pair in place into the material pair, pixel by pixel (count pixels).
void decomposePixels(const QList<CalibItem>& items, int columns, int rows, double* inOut1, double* inOut2,
                     uint64_t count);

// Box filter of size (window 2 * (size / 2) + 1 places, divided by size), rows then columns,
// from source into destination (which may not be the source). Running sums: the cost does not
// grow with the size.
void smoothData(const double* source, double* destination, int width, int height, int size);

// The statistics line of one area: "[l,t,r,b] = {[mean1, dev1], [mean2, dev2], [cal1, cal2]}".
// The area is clipped to the matrices; an empty one gives an empty text. A missing material
// matrix counts as zeros.
QString rectStatsLine(const QRect& area, const MdMatrix& cal1, const MdMatrix& cal2, const MdMatrix& mat1,
                      const MdMatrix& mat2);

} // namespace PluginAssaykit
