// The single-precision image of the adaptive flat-field correction: a row-major matrix of
// floats (column x, row y at x + y * cols) with the element-wise arithmetic, thresholds,
// small filters, statistics and conversions that the correction works with.
//
// A plain value type: standard library only, no files, no messages, no locking (one thread
// at a time per image). Checked accesses throw std::out_of_range; nothing else reports.
// Operations with two images run over the smaller of the two element counts.
#pragma once

#include <cstdint>
#include <vector>

namespace PluginSieveworks {

class AICImage {
public:
    AICImage() = default;
    AICImage(const AICImage&) = default;
    AICImage(AICImage&&) noexcept = default;
    AICImage& operator=(const AICImage&) = default;
    AICImage& operator=(AICImage&&) noexcept = default;
    ~AICImage();

    int cols() const { return m_cols; }
    int rows() const { return m_rows; }
    // Looks at the elements only: zeros(0, 5) is empty although rows() is 5.
    bool empty() const { return m_data.empty(); }
    // The element count, which reshape_r and reshape_c may leave larger than cols * rows.
    int64_t size() const { return int64_t(m_data.size()); }
    const float* data() const { return m_data.data(); }
    float* data() { return m_data.data(); }

    // Drops the elements (the capacity stays) and both dimensions.
    void release();
    // cols * rows values 0 (1); a product of 0 gives an empty image with these dimensions.
    // A negative dimension throws std::length_error and leaves the image as it was.
    void zeros(int cols, int rows);
    void ones(int cols, int rows);
    // Appends a value; the image becomes one row of all its values.
    void push_back(float value);
    // New dimensions over the same elements, the remainder of the division dropped;
    // a non-positive argument changes nothing.
    void reshape_r(int rows);
    void reshape_c(int cols);
    // The element at x + y * cols, checked against the element count (std::out_of_range).
    float at(int x, int y) const;
    void at(int x, int y, float value);

    // dst gets the elements and both dimensions (nothing is copied onto itself).
    void copyTo(AICImage* dst) const;
    // Copies width values of every row from y to y + height - 1, from linear index
    // x + r * cols here to the same index of dst (this image's stride for both). Nothing
    // happens for a non-positive width or height; a rectangle outside either image throws
    // std::out_of_range before anything is copied.
    void copyTo(AICImage* dst, int x, int y, int width, int height) const;

    void sub(AICImage other);
    void add(AICImage other);
    void mul(AICImage other);
    void div(AICImage other);
    void mul(float factor);
    void div(float divisor);
    // out becomes zeros of a's dimensions, then out[i] = a[i] op b[i].
    static void sub(AICImage a, AICImage b, AICImage* out);
    static void add(AICImage a, AICImage b, AICImage* out);
    static void mul(AICImage a, AICImage b, AICImage* out);
    static void div(AICImage a, AICImage b, AICImage* out);

    // Strict comparisons: NaN stays in threshold_min/_max and becomes 0 in the binary forms.
    void threshold_min(float t, float value);
    void threshold_max(float t, float value);
    void threshold_bin(float t, float value);
    void threshold_ibin(float t, float value);

    // Sets the bands of borderWidth rows and columns on each side of every boundary of the
    // square sensor elements of elementSize pixels (the image edges included) to value.
    void generate_borders(int elementSize, int borderWidth, float value);

    // Correlation of src with a ksize x ksize kernel (row-major, not flipped) into dst;
    // elements closer than ksize / 2 to an edge stay 0. An even or non-positive ksize, or no
    // kernel, leaves dst all zero. Reads outside src throw std::out_of_range.
    static void filter2D(AICImage src, AICImage* dst, const float* kernel, int ksize);
    // The sixth smallest (index 5 of 9) of the 3 x 3 neighbourhood of the element at the
    // linear index, edges repeated; an index outside the image throws std::out_of_range.
    float median_3(int index) const;

    // The first of equal extremes; 0 for an empty image.
    float min_val() const;
    float max_val() const;
    // Accumulated in double precision; 0 for an empty image.
    float sum() const;
    // The rectangle whose top-left element is (x, y): row sums in double precision, the
    // running total in single precision. 0 for a non-positive width or height; a rectangle
    // outside the image throws std::out_of_range.
    float sum(int x, int y, int width, int height) const;

    // Rescales so that the minimum maps to lo and the maximum to hi; a constant image becomes
    // NaN (0 / 0). An empty image is left as it is.
    void normalize(float lo, float hi);
    static void normalize(AICImage src, AICImage* dst, float lo, float hi);
    void abs();
    // An 8-bit rendering, min to 0 and max to 255, rounded half away from zero; a constant
    // image gives zeros, an empty one an empty vector.
    void convert_to_uchar(std::vector<unsigned char>* out) const;

private:
    int64_t checkedIndex(int x, int y) const;

    std::vector<float> m_data;
    int m_cols = 0;
    int m_rows = 0;
};

} // namespace PluginSieveworks
