/*
 * Turns pairs of threshold signals into pairs of material values by means of a calibration grid,
 * and smooths or summarises the matrices involved. buildCalibItems averages each field's area in
 * both calibration frames, takes the first field as origin and expresses every field in the basis
 * that basisOf derives from two corner fields. decomposePixels needs that list: it projects each
 * pixel into the same basis, has findRect choose a grid cell and lets interpolateMaterial blend or
 * extrapolate from the cell's corners. smoothData and rectStatsLine stand apart from this chain.
 * Nothing is kept between calls, so items, columns and rows must be passed on together and
 * unchanged.
 */
#include "mdmaterial.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace PluginAssaykit {

QRect clipToMatrix(const QRect& rect, int width, int height)
{
    // The empty test must come before the intersection: QRect::intersected normalizes an inverted
    // rectangle, which would then come back as a real area.
    if (width <= 0 || height <= 0 || rect.isEmpty())
        return QRect();
    return rect.intersected(QRect(0, 0, width, height));
}

double trimmedMean(const MdMatrix& m, const QRect& rect, double percent, double* median)
{
    const QRect r = m.valid() ? clipToMatrix(rect, m.width, m.height) : QRect();
    std::vector<double> values;
    if (!r.isEmpty()) {
        values.reserve(size_t(r.width()) * size_t(r.height()));
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                values.push_back(m.data[size_t(y) * size_t(m.width) + size_t(x)]);
    }
    std::sort(values.begin(), values.end(), std::greater<double>());
    const int64_t n = int64_t(values.size());
    // The cut is rounded down and taken from both ends of the sorted list. At 15 percent, 100
    // values lose 15 at each end and the mean covers indexes 15 to 84, while 6 values (0.9) lose
    // none.
    const auto cut = int64_t(double(n) * percent / 100.0);
    double mean = std::numeric_limits<double>::quiet_NaN();
    // Fails for an empty list and when the two cuts meet, as with 4 values at 50 percent (2 < 2);
    // mean then stays NaN and the division is never reached.
    if (cut < n - cut) {
        double sum = 0;
        for (int64_t i = cut; i < n - cut; ++i)
            sum += values[size_t(i)];
        mean = sum / double(n - 2 * cut);
    }
    // With three values or fewer *median is left untouched, so a caller that passes a pointer must
    // set it beforehand. For 10 values the index is 4, the larger of the two middle ones.
    if (median && n > 3)
        *median = values[size_t(n / 2 - 1)];
    return mean;
}

QString gridProblem(const Grid& grid, int width, int height)
{
    // Below 2 x 2 there is no cell with four corners, and one of the basis items would be the
    // first item itself, whose relative signal is zero.
    if (grid.columns < 2 || grid.rows < 2)
        return QStringLiteral("The calibration grid has %1 x %2 points; it needs at least 2 x 2.")
            .arg(grid.columns)
            .arg(grid.rows);
    // Catches a grid whose loading broke off, since loadFromFile then keeps the announced size
    // with fewer points. The product is taken in 64 bits because two large int sizes could
    // overflow.
    if (int64_t(grid.points.size()) != int64_t(grid.columns) * grid.rows)
        return QStringLiteral("The calibration grid holds %1 points instead of %2 x %3.")
            .arg(grid.points.size())
            .arg(grid.columns)
            .arg(grid.rows);
    const QRect frame(0, 0, width, height);
    for (int i = 0; i < grid.points.size(); ++i) {
        const QRect& a = grid.points[i].area;
        // Areas have to lie wholly inside the frame instead of being clipped, so each trimmed mean
        // in buildCalibItems has at least one value. The reported index counts from 0, row after
        // row.
        if (a.isEmpty() || !frame.contains(a))
            return QStringLiteral("The area of grid point %1 [%2,%3,%4,%5] is outside the %6 x %7 frame.")
                .arg(i)
                .arg(a.left())
                .arg(a.top())
                .arg(a.right())
                .arg(a.bottom())
                .arg(width)
                .arg(height);
    }
    return QString();
}

MdBasis basisOf(const QList<CalibItem>& items, int columns, int rows)
{
    MdBasis b;
    // The early return leaves d at 0, which buildCalibItems treats as unusable; project would
    // divide by it.
    if (columns < 1 || rows < 1 || int64_t(items.size()) < int64_t(columns) * rows)
        return b;
    // For a 3 x 2 grid these are items 2 and 3: the end of the first row and the start of the
    // last. Their signals must already be relative to item 0, because only differences from the
    // origin span the basis.
    const CalibItem& a = items[columns - 1];
    const CalibItem& c = items[(rows - 1) * columns];
    b.a1 = a.signal1;
    b.a2 = a.signal2;
    b.b1 = c.signal1;
    b.b2 = c.signal2;
    b.d = b.a1 * b.b2 - b.a2 * b.b1;
    return b;
}

QList<CalibItem> buildCalibItems(const MdMatrix& cal1, const MdMatrix& cal2, const Grid& grid, double* angle,
                                 QString* problem)
{
    QList<CalibItem> items;
    if (!cal1.valid() || !cal2.valid() || cal1.width != cal2.width || cal1.height != cal2.height) {
        if (problem)
            *problem = QStringLiteral("The two calibration frames are missing or differ in size.");
        return items;
    }
    const QString why = gridProblem(grid, cal1.width, cal1.height);
    if (!why.isEmpty()) {
        if (problem)
            *problem = why;
        return items;
    }
    for (const GridPoint& p : grid.points) {
        CalibItem item;
        // The coordinates hold the raw signals only for now; the projection at the end replaces
        // them.
        item.signal1 = item.coord1 = trimmedMean(cal1, p.area, 15.0, nullptr);
        item.signal2 = item.coord2 = trimmedMean(cal2, p.area, 15.0, nullptr);
        item.value1 = p.value1;
        item.value2 = p.value2;
        items.append(item);
    }
    const CalibItem& ea = items[grid.columns - 1];
    const CalibItem& eb = items[(grid.rows - 1) * grid.columns];
    // The angle is taken between the signals as measured, so this has to run before the first
    // item's signals are subtracted. It is written even if the determinant test below then rejects
    // the grid.
    const double dot = ea.signal1 * eb.signal1 + ea.signal2 * eb.signal2;
    const double lengths = std::hypot(ea.signal1, ea.signal2) * std::hypot(eb.signal1, eb.signal2);
    if (angle)
        *angle = std::acos(dot / lengths) * 0.5 / 3.14159 * 360.0;
    const double first1 = items[0].signal1, first2 = items[0].signal2;
    for (int i = 1; i < items.size(); ++i) {
        items[i].signal1 -= first1;
        items[i].signal2 -= first2;
    }
    items[0].signal1 = items[0].signal2 = 0;
    const MdBasis basis = basisOf(items, grid.columns, grid.rows);
    // A NaN determinant compares unequal to 0, so the finite test is needed as well to keep
    // project from filling the items with NaN.
    if (basis.d == 0 || !std::isfinite(basis.d)) {
        if (problem)
            *problem = QStringLiteral("The calibration directions are parallel (determinant 0): no decomposition.");
        items.clear();
        return items;
    }
    // Only the coordinates change; the relative signals stay because decomposePixels derives the
    // basis from them again. The first item lands on (0, 0), the first-row end on (1, 0) and the
    // last-row start on (0, 1), up to rounding.
    for (CalibItem& item : items)
        basis.project(item.signal1, item.signal2, &item.coord1, &item.coord2);
    return items;
}

namespace {

// Truncation towards zero into the 32-bit range; NaN gives 0, so a non-finite pixel finds no
// cell and takes the first one.
int32_t thousandths(double value)
{
    const double v = value * 1000.0;
    if (!(v == v))
        return 0;
    // Converting a double outside the int range is undefined in C++, so far-away values are pinned
    // to the limits before the cast.
    if (v >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

void cellOutline(const QList<CalibItem>& items, unsigned j, unsigned columns, Point* outline)
{
    // The corners go round the cell, not row by row: with 3 columns, cell 0 gives items 0, 1, 4,
    // 3. Item j must not be in the last row or column, or the indexes leave the cell or the list.
    // The repeated first corner closes the outline for windingNumber, which reads corner k + 1.
    const unsigned corners[4] = {j, j + 1, j + columns + 1, j + columns};
    for (int k = 0; k < 4; ++k) {
        outline[k].x = thousandths(items[int(corners[k])].coord1);
        outline[k].y = thousandths(items[int(corners[k])].coord2);
    }
    outline[4] = outline[0];
}

// The winding number in 64-bit arithmetic: the 32-bit products of far-away corners would
// overflow.
int windingNumber(int32_t x, int32_t y, const Point* outline)
{
    int wn = 0;
    for (int k = 0; k < 4; ++k) {
        const int64_t x0 = outline[k].x, y0 = outline[k].y, x1 = outline[k + 1].x, y1 = outline[k + 1].y;
        // The sign tells on which side of the edge the point lies; it is positive on the left. For
        // the square from (0,0) to (1000,1000) and the point (500,500), the edge going up at x =
        // 1000 gives 500000 and counts +1, while the edge going down at x = 0 counts nothing, so
        // the result is 1.
        const int64_t l = (int64_t(y) - y0) * (x1 - x0) + (int64_t(x) - x0) * (y0 - y1);
        // Each edge covers its lower end but not its upper one, so a height shared by two edges is
        // not counted twice and horizontal edges never count. A point exactly on an edge has l = 0
        // and gets no count from it.
        if (y0 <= y) {
            if (y1 > y && l > 0)
                ++wn;
        } else if (y1 <= y && l < 0) {
            --wn;
        }
    }
    return wn;
}

} // namespace

bool findRect(const QList<CalibItem>& items, double coord1, double coord2, unsigned columns, unsigned rows,
              Point* outline, int* cell)
{
    if (columns < 2 || rows < 2 || uint64_t(items.size()) < uint64_t(columns) * rows) {
        // Not a grid with cells: nothing to search, no cell to extrapolate from.
        for (int k = 0; k < 5; ++k)
            outline[k] = Point();
        *cell = 0;
        return false;
    }
    const int32_t x = thousandths(coord1), y = thousandths(coord2);
    // One pass serves both outcomes: it tests every cell and meanwhile looks for the nearest item,
    // in case no cell holds the point. Item 0 is the first candidate.
    unsigned nearest = 0;
    double nearestDist = std::hypot(coord1 - items[0].coord1, coord2 - items[0].coord2);
    for (unsigned r = 0; r < rows; ++r) {
        for (unsigned c = 0; c < columns; ++c) {
            const unsigned j = r * columns + c;
            if (r < rows - 1 && c < columns - 1) {
                cellOutline(items, j, columns, outline);
                *cell = int(j);
                if (windingNumber(x, y, outline) != 0)
                    return true;
            } else {
                // Items of the last row and column start no cell, so they are compared by distance
                // instead, using the full coordinates and not the thousandths.
                const double d = std::hypot(coord1 - items[int(j)].coord1, coord2 - items[int(j)].coord2);
                if (d < nearestDist) {
                    nearestDist = d;
                    nearest = j;
                }
            }
        }
    }
    // Steps from the nearest item to the first corner of a cell. In a 3 x 3 grid with steps of
    // 0.5, the point (1.2, 0.4) is nearest to item 5 at (1, 0.5); it lies below, so n becomes 2,
    // and as that is in the last column, n becomes 1, the cell from (0.5, 0) to (1, 0.5). The last
    // two tests keep n off the last row and column, where cellOutline would read wrong items.
    unsigned n = nearest;
    if (coord1 < items[int(nearest)].coord1 && n % columns != 0)
        n -= 1;
    if (coord2 < items[int(n)].coord2 && n >= columns)
        n -= columns;
    if (n / columns == rows - 1)
        n -= columns;
    if (n % columns == columns - 1)
        n -= 1;
    cellOutline(items, n, columns, outline);
    *cell = int(n);
    return false;
}

void interpolateMaterial(const QList<CalibItem>& items, double coord1, double coord2, int cell, int columns,
                         bool inside, double* mat1, double* mat2)
{
    const double p1 = coord1, p2 = coord2;
    // The farthest corner read is cell + columns + 1, so checking that index covers all four.
    if (cell < 0 || columns < 1 || int64_t(cell) + columns + 1 >= int64_t(items.size())) {
        *mat1 = *mat2 = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    const CalibItem* c[4] = {&items[cell], &items[cell + 1], &items[cell + columns + 1], &items[cell + columns]};
    if (inside) {
        // Each corner counts by the inverse of its distance, and dividing by w makes the weights
        // sum to 1. At the centre of a square cell all four weigh the same, giving the plain mean
        // of the corner values.
        double w = 0, s1 = 0, s2 = 0;
        for (const CalibItem* k : c) {
            const double d1 = p1 - k->coord1, d2 = p2 - k->coord2;
            const double weight = (d1 == 0 && d2 == 0) ? 0.0 : 1.0 / std::sqrt(d1 * d1 + d2 * d2);
            w += weight;
            s1 += weight * k->value1;
            s2 += weight * k->value2;
        }
        *mat1 = s1 / w;
        *mat2 = s2 / w;
        return;
    }
    const double c10 = c[0]->coord1, c20 = c[0]->coord2;
    const double c11 = c[1]->coord1, c21 = c[1]->coord2;
    const double c13 = c[3]->coord1, c23 = c[3]->coord2;
    // Solves p - P0 = s (P1 - P0) + t (P3 - P0) by Cramer's rule; the corner opposite P0 is not
    // used. For P0 (0.5, 0), P1 (1, 0), P3 (0.5, 0.5) and the point (1.2, 0.4), s = 0.35 / 0.25 =
    // 1.4 and t = 0.8.
    const double s = ((p1 - c10) * (c23 - c20) - (p2 - c20) * (c13 - c10)) /
                     ((c11 - c10) * (c23 - c20) - (c13 - c10) * (c21 - c20));
    const double t = ((p1 - c10) * (c21 - c20) - (p2 - c20) * (c11 - c10)) /
                     ((c13 - c10) * (c21 - c20) - (c11 - c10) * (c23 - c20));
    // s counts steps of the cell along its first row, t along its first column; each step is
    // worth the values' change across the cell, so the result stays in the grid's own units
    // (a grid of 0.02 steps extrapolates by 0.02 per cell, not by 1).
    *mat1 = c[0]->value1 + s * (c[1]->value1 - c[0]->value1);
    *mat2 = c[0]->value2 + t * (c[3]->value2 - c[0]->value2);
}

void decomposePixels(const QList<CalibItem>& items, int columns, int rows, double* inOut1, double* inOut2,
                     uint64_t count)
{
    // The basis is the same for all pixels and is worked out once. Nothing is subtracted here, so
    // the arrays must already hold signals relative to the first calibration field, as the items
    // do.
    const MdBasis basis = basisOf(items, columns, rows);
    Point outline[5];
    int cell = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // The two arrays hold the signals, then the coordinates, then the materials of pixel i, so
        // the three calls cannot be reordered.
        basis.project(inOut1[i], inOut2[i], &inOut1[i], &inOut2[i]);
        const bool inside = findRect(items, inOut1[i], inOut2[i], unsigned(columns), unsigned(rows), outline, &cell);
        interpolateMaterial(items, inOut1[i], inOut2[i], cell, columns, inside, &inOut1[i], &inOut2[i]);
    }
}

namespace {

// One pass of the box filter along lines of n values, stride apart: the window of 2k + 1
// places slides by adding the value that enters and taking away the one that leaves.
void boxPass(const double* src, double* dst, int n, size_t stride, int k, double size)
{
    double sum = 0;
    // Stops at the line's end when the line is shorter than half the window.
    for (int i = 0; i <= std::min(k, n - 1); ++i)
        sum += src[size_t(i) * stride];
    for (int x = 0; x < n; ++x) {
        dst[size_t(x) * stride] = sum / size;
        // The value is stored before the window moves on to x + 1. With k = 1 and x = 1, value 3
        // enters and value 0 leaves.
        const int enter = x + k + 1, leave = x - k;
        if (enter < n)
            sum += src[size_t(enter) * stride];
        if (leave >= 0)
            sum -= src[size_t(leave) * stride];
    }
}

} // namespace

void smoothData(const double* source, double* destination, int width, int height, int size)
{
    if (!source || !destination || width <= 0 || height <= 0 || size <= 0)
        return;
    const int k = size / 2;
    const size_t w = size_t(width);
    // Holds the result of the row pass, which the column pass reads again when a row leaves the
    // window; it therefore cannot be overwritten in place.
    std::vector<double> temp(w * size_t(height));
    for (int y = 0; y < height; ++y)
        boxPass(source + size_t(y) * w, temp.data() + size_t(y) * w, width, 1, k, size);
    // The columns slide together, a row at a time, so that the pass reads and writes whole
    // rows: walking one column at a time steps a row's length through memory on every value
    // and took four times as long. Each column's sums keep the order of a single column's.
    std::vector<double> sums(w, 0.0);
    for (int j = 0; j <= std::min(k, height - 1); ++j)
        for (size_t x = 0; x < w; ++x)
            sums[x] += temp[size_t(j) * w + x];
    for (int y = 0; y < height; ++y) {
        double* out = destination + size_t(y) * w;
        for (size_t x = 0; x < w; ++x)
            out[x] = sums[x] / size;
        const int enter = y + k + 1, leave = y - k;
        if (enter < height)
            for (size_t x = 0; x < w; ++x)
                sums[x] += temp[size_t(enter) * w + x];
        if (leave >= 0)
            for (size_t x = 0; x < w; ++x)
                sums[x] -= temp[size_t(leave) * w + x];
    }
}

QString rectStatsLine(const QRect& area, const MdMatrix& cal1, const MdMatrix& cal2, const MdMatrix& mat1,
                      const MdMatrix& mat2)
{
    if (!cal1.valid())
        return QString();
    // The first calibration matrix alone sets the limits; the other three may be smaller or
    // missing.
    const QRect r = clipToMatrix(area, cal1.width, cal1.height);
    if (r.isEmpty())
        return QString();
    auto at = [](const MdMatrix& m, int x, int y) {
        // Places a matrix does not cover read as 0 but still count in the divisor. Negative
        // positions cannot occur because the area has been clipped.
        if (!m.valid() || x >= m.width || y >= m.height)
            return 0.0;
        return m.data[size_t(y) * size_t(m.width) + size_t(x)];
    };
    const double count = double(int64_t(r.width()) * r.height());
    double c1 = 0, c2 = 0, s1 = 0, s2 = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            c1 += at(cal1, x, y);
            c2 += at(cal2, x, y);
            s1 += at(mat1, x, y);
            s2 += at(mat2, x, y);
        }
    const double mean1 = s1 / count, mean2 = s2 / count;
    // A second pass is needed because the deviations refer to the finished means.
    double d1 = 0, d2 = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const double e1 = at(mat1, x, y) - mean1, e2 = at(mat2, x, y) - mean2;
            d1 += e1 * e1;
            d2 += e2 * e2;
        }
    // The clipped area is printed, not the one asked for: [-5,0,4,9] appears as [0,0,4,9]. The
    // closing line break lets the lines of several areas be joined directly.
    return QString::asprintf("[%d,%d,%d,%d] = {[%f, %f], [%f, %f], [%f, %f]}\n", r.left(), r.top(), r.right(),
                             r.bottom(), mean1, std::sqrt(d1), mean2, std::sqrt(d2), c1 / count, c2 / count);
}

} // namespace PluginAssaykit
