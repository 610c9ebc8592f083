/*
 * Does arithmetic, thresholding, filtering and statistics on a flat vector of floats that carries
 * its own column and row counts. Element-wise methods pass a small lambda to one of two
 * elementwise helpers, one working in place, the other filling a freshly zeroed output. The public
 * methods take image operands by value, so an output may be the same image as an input. Single
 * elements and rectangles are checked by their linear index against the element count. Reshaping
 * changes just the two counts, so the vector can hold more elements than columns times rows.
 */
#include "aicimage.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

namespace PluginSieveworks {

namespace {

[[noreturn]] void outOfRange(const char* operation, int64_t index, int64_t count)
{
    throw std::out_of_range(std::string("AICImage::") + operation + ": index " + std::to_string(index)
                            + " outside the " + std::to_string(count) + " elements");
}

// Throws unless [first, first + count) lies inside the element array.
void checkRange(const char* operation, int64_t first, int64_t count, int64_t size)
{
    if (first < 0)
        outOfRange(operation, first, size);
    if (first + count > size)
        outOfRange(operation, first + count - 1, size);
}

template <typename Op>
void elementwise(std::vector<float>& lhs, const AICImage& rhs, Op op)
{
    const size_t n = std::min<size_t>(lhs.size(), size_t(rhs.size()));
    const float* r = rhs.data();
    for (size_t i = 0; i < n; ++i)
        lhs[i] = op(lhs[i], r[i]);
}

template <typename Op>
void elementwise(const AICImage& a, const AICImage& b, AICImage* out, Op op)
{
    if (!out)
        return;
    // Zeroing resizes out before its data pointer is taken, as the assignment may reallocate. It
    // also leaves 0 in elements past the shorter operand. The static callers hold a and b as
    // copies, so clearing out does not clear an operand.
    out->zeros(a.cols(), a.rows());
    const int64_t n = std::min({out->size(), a.size(), b.size()});
    const float* pa = a.data();
    const float* pb = b.data();
    float* po = out->data();
    for (int64_t i = 0; i < n; ++i)
        po[i] = op(pa[i], pb[i]);
}

// Both extremes in one pass; strict comparisons keep the first of equal values.
std::pair<float, float> extremes(const std::vector<float>& v)
{
    // Needs at least one element, so callers test for an empty image first. Comparisons with NaN
    // are false: a NaN further on is passed over, while one in front stays as both results.
    float lo = v[0], hi = v[0];
    for (float e : v) {
        if (e < lo)
            lo = e;
        if (e > hi)
            hi = e;
    }
    return {lo, hi};
}

} // namespace

AICImage::~AICImage()
{
    m_data.clear();
    m_cols = 0;
    m_rows = 0;
}

void AICImage::release()
{
    m_data.clear();
    m_cols = 0;
    m_rows = 0;
}

void AICImage::zeros(int cols, int rows)
{
    if (cols < 0 || rows < 0)
        throw std::length_error("AICImage::zeros: negative dimension " + std::to_string(cols) + " x "
                                + std::to_string(rows));
    // Widening one factor first keeps the product from overflowing int, as 65536 x 65536 would.
    // The dimensions follow the assignment, so a failed allocation leaves the old ones standing.
    m_data.assign(size_t(int64_t(cols) * rows), 0.0f);
    m_cols = cols;
    m_rows = rows;
}

void AICImage::ones(int cols, int rows)
{
    zeros(cols, rows);
    std::fill(m_data.begin(), m_data.end(), 1.0f);
}

void AICImage::push_back(float value)
{
    // The column count is an int: one row can hold no more.
    if (m_data.size() >= size_t(INT_MAX))
        throw std::length_error("AICImage::push_back: a row holds at most " + std::to_string(INT_MAX) + " values");
    m_data.push_back(value);
    m_cols = int(m_data.size());
    m_rows = 1;
}

void AICImage::reshape_r(int rows)
{
    if (rows <= 0)
        return;
    // The count comes from the dimensions, not from the vector. Seven values in one row reshaped
    // to 2 rows give 3 columns; the seventh stays stored but lies outside the shape, and a later
    // reshape starts from 6.
    const int64_t n = int64_t(m_cols) * m_rows;
    m_cols = int(n / rows);
    m_rows = rows;
}

void AICImage::reshape_c(int cols)
{
    if (cols <= 0)
        return;
    const int64_t n = int64_t(m_cols) * m_rows;
    m_rows = int(n / cols);
    m_cols = cols;
}

int64_t AICImage::checkedIndex(int x, int y) const
{
    // Computed in 64 bits and tested as one linear index, so x may run past its row: with 4
    // columns and 3 rows, (5, 0) is index 5, the element of (1, 1).
    const int64_t i = int64_t(x) + int64_t(y) * m_cols;
    if (i < 0 || i >= size())
        outOfRange("at", i, size());
    return i;
}

float AICImage::at(int x, int y) const
{
    return m_data[size_t(checkedIndex(x, y))];
}

void AICImage::at(int x, int y, float value)
{
    m_data[size_t(checkedIndex(x, y))] = value;
}

void AICImage::copyTo(AICImage* dst) const
{
    if (!dst)
        return;
    if (dst != this)
        dst->m_data = m_data;
    dst->m_cols = m_cols;
    dst->m_rows = m_rows;
}

void AICImage::copyTo(AICImage* dst, int x, int y, int width, int height) const
{
    if (!dst || width <= 0 || height <= 0)
        return;
    const int64_t limit = std::min(size(), dst->size());
    for (int64_t r = y; r < int64_t(y) + height; ++r)
        checkRange("copyTo", x + r * m_cols, width, limit);
    for (int64_t r = y; r < int64_t(y) + height; ++r) {
        const int64_t first = x + r * m_cols;
        std::copy_n(m_data.data() + first, width, dst->m_data.data() + first);
    }
}

void AICImage::sub(AICImage other)
{
    elementwise(m_data, other, [](float a, float b) { return a - b; });
}

void AICImage::add(AICImage other)
{
    elementwise(m_data, other, [](float a, float b) { return a + b; });
}

void AICImage::mul(AICImage other)
{
    elementwise(m_data, other, [](float a, float b) { return a * b; });
}

void AICImage::div(AICImage other)
{
    elementwise(m_data, other, [](float a, float b) { return a / b; });
}

void AICImage::mul(float factor)
{
    for (float& e : m_data)
        e *= factor;
}

void AICImage::div(float divisor)
{
    for (float& e : m_data)
        e /= divisor;
}

void AICImage::sub(AICImage a, AICImage b, AICImage* out)
{
    elementwise(a, b, out, [](float x, float y) { return x - y; });
}

void AICImage::add(AICImage a, AICImage b, AICImage* out)
{
    elementwise(a, b, out, [](float x, float y) { return x + y; });
}

void AICImage::mul(AICImage a, AICImage b, AICImage* out)
{
    elementwise(a, b, out, [](float x, float y) { return x * y; });
}

void AICImage::div(AICImage a, AICImage b, AICImage* out)
{
    elementwise(a, b, out, [](float x, float y) { return x / y; });
}

void AICImage::threshold_min(float t, float value)
{
    for (float& e : m_data)
        if (e < t)
            e = value;
}

void AICImage::threshold_max(float t, float value)
{
    for (float& e : m_data)
        if (e > t)
            e = value;
}

void AICImage::threshold_bin(float t, float value)
{
    for (float& e : m_data)
        e = e > t ? value : 0.0f;
}

void AICImage::threshold_ibin(float t, float value)
{
    for (float& e : m_data)
        e = e < t ? value : 0.0f;
}

void AICImage::generate_borders(int elementSize, int borderWidth, float value)
{
    if (borderWidth <= 0 || m_cols <= 0)
        return;
    const int64_t a = elementSize, b = borderWidth;
    // p lies in [k*a - b, k*a + b) for some k >= 0: the nearest multiple of a at or below
    // p + b must lie above p - b. Without a positive element size only k = 0 is a band.
    auto inBand = [a, b](int64_t p) {
        if (a <= 0)
            return p < b;
        // With a = 10 and b = 2, p = 8 gives k = 1 and 10 > 6, inside; p = 12 gives k = 1 and 10 >
        // 10, outside. The band around 10 is therefore 8 to 11.
        const int64_t k = (p + b) / a;
        return k * a > p - b;
    };
    for (int64_t i = 0; i < size(); ++i)
        if (inBand(i / m_cols) || inBand(i))
            m_data[size_t(i)] = value;
}

void AICImage::filter2D(AICImage src, AICImage* dst, const float* kernel, int ksize)
{
    if (!dst)
        return;
    // src is a copy, so dst may be the image the caller passed as source. Zeroing first also
    // supplies the margin that the loops below skip and the zero start that += needs.
    dst->zeros(src.m_cols, src.m_rows);
    if (!kernel || ksize <= 0 || ksize % 2 == 0)
        return;
    const int h = ksize / 2;
    const int cols = src.m_cols, rows = src.m_rows;
    if (cols <= 2 * h || rows <= 2 * h)
        return;
    const int64_t count = src.size();
    const float* in = src.m_data.data();
    float* out = dst->m_data.data();
    for (int y = h; y < rows - h; ++y) {
        // The rows this output row reads, checked once instead of at every element; the
        // destination has cols * rows elements by construction.
        checkRange("filter2D", int64_t(y - h) * cols, int64_t(2 * h + 1) * cols, count);
        float* o = out + int64_t(y) * cols;
        // Row by row over the kernel, the products of each output element added in the same
        // order as a sum over ky, then kx: the result is that of the element-wise loop, and
        // the inner loop runs along memory.
        for (int ky = 0; ky < ksize; ++ky) {
            const float* line = in + int64_t(y - h + ky) * cols - h;
            for (int kx = 0; kx < ksize; ++kx) {
                const float k = kernel[kx + ky * ksize];
                // p[x] stands for source column x - h + kx; for a 3 x 3 kernel and x = 1 the three
                // passes over kx read columns 0, 1 and 2.
                const float* p = line + kx;
                for (int x = h; x < cols - h; ++x)
                    o[x] += p[x] * k;
            }
        }
    }
}

float AICImage::median_3(int index) const
{
    if (index < 0 || index >= size() || m_cols <= 0)
        outOfRange("median_3", index, size());
    const int row = index / m_cols, col = index % m_cols;
    // The row count can be 0 while elements remain, as after reshape_c(8) on 5 values; max keeps
    // the upper bound from dropping below the lower one, which std::clamp requires.
    const int lastRow = std::max(m_rows - 1, 0), lastCol = m_cols - 1;
    std::array<float, 9> values;
    int n = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        // Clamping repeats the edge: for index 0 in an image of at least 2 x 2 the rows are 0, 0,
        // 1 and the columns likewise, so the corner value enters four times.
        const int r = std::clamp(row + dy, 0, lastRow);
        for (int dx = -1; dx <= 1; ++dx) {
            const int c = std::clamp(col + dx, 0, lastCol);
            values[n++] = at(c, r);
        }
    }
    std::sort(values.begin(), values.end());
    return values[5];
}

float AICImage::min_val() const
{
    return m_data.empty() ? 0.0f : extremes(m_data).first;
}

float AICImage::max_val() const
{
    return m_data.empty() ? 0.0f : extremes(m_data).second;
}

float AICImage::sum() const
{
    // A float total stops growing by 1 at 16777216, which a large image can reach; double keeps
    // such small addends.
    double s = 0.0;
    for (float e : m_data)
        s += e;
    return float(s);
}

float AICImage::sum(int x, int y, int width, int height) const
{
    if (width <= 0 || height <= 0)
        return 0.0f;
    for (int64_t r = y; r < int64_t(y) + height; ++r)
        checkRange("sum", x + r * m_cols, width, size());
    float total = 0.0f;
    for (int64_t r = y; r < int64_t(y) + height; ++r) {
        const float* p = m_data.data() + x + r * m_cols;
        double rowSum = 0.0;
        for (int c = 0; c < width; ++c)
            rowSum += p[c];
        total = float(double(total) + rowSum);
    }
    return total;
}

void AICImage::normalize(float lo, float hi)
{
    if (m_data.empty())
        return;
    // mn and mx are copies, so overwriting elements in the loop does not shift the scale. For
    // values 2 to 6 with lo = 0 and hi = 10, 3 becomes (1 * 10) / 4 + 0 = 2.5.
    const auto [mn, mx] = extremes(m_data);
    for (float& e : m_data)
        e = ((e - mn) * (hi - lo)) / (mx - mn) + lo;
}

void AICImage::normalize(AICImage src, AICImage* dst, float lo, float hi)
{
    if (!dst)
        return;
    dst->zeros(src.m_cols, src.m_rows);
    if (src.m_data.empty())
        return;
    const auto [mn, mx] = extremes(src.m_data);
    const int64_t n = std::min(src.size(), dst->size());
    for (int64_t i = 0; i < n; ++i)
        dst->m_data[size_t(i)] = ((src.m_data[size_t(i)] - mn) * (hi - lo)) / (mx - mn) + lo;
}

void AICImage::abs()
{
    for (float& e : m_data)
        e = std::fabs(e);
}

void AICImage::convert_to_uchar(std::vector<unsigned char>* out) const
{
    if (!out)
        return;
    const int64_t n = int64_t(m_cols) * m_rows;
    if (n <= 0 || m_data.empty()) {
        out->clear();
        return;
    }
    if (n > size())
        outOfRange("convert_to_uchar", size(), size());
    out->assign(size_t(n), 0);
    const auto [mn, mx] = extremes(m_data);
    for (int64_t i = 0; i < n; ++i) {
        // For values 0, 1 and 2 the middle one gives 1 * 255 / 2 = 127.5 and is stored as 128. The
        // extremes cover the whole vector, elements outside the shape included.
        const float q = (m_data[size_t(i)] - mn) * 255.0f / (mx - mn);
        // NaN (a constant image) gives 0; the clamp only keeps lround defined for values
        // that cannot occur between min and max.
        if (std::isnan(q))
            continue;
        const long r = std::lround(std::clamp(q, -2147483648.0f, 2147483520.0f));
        (*out)[size_t(i)] = static_cast<unsigned char>(r & 0xff);
    }
}

} // namespace PluginSieveworks
