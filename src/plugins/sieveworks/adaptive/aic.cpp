// The engine's configuration, initialisation and preprocessing; the searches and the quality
// measure are in aic_search.cpp.
#include "aic.h"
#include "cnumbers.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace PluginSieveworks {

// Each piece is judged alone: "1,,x,2.5" gives {1, 2.5}, because the empty piece and "x" leave end
// at begin. A dropped piece moves the later values forward, so the kernel gets shorter rather than
// holding a gap, and Init then judges its shape by the count alone.
std::vector<float> c_AIC::parseKernel(const std::string& text)
{
    const cnum::Scope numbers;
    std::vector<float> values;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const char* begin = piece.c_str();
        char* end = nullptr;
        const float v = cnum::toFloat(begin, &end);
        // "nan", "inf" and overflowing numbers would make every quality meaningless.
        if (end != begin && std::isfinite(v))
            values.push_back(v);
        // Tested after the piece was handled, so the text behind the last comma is taken too, and
        // a text without a comma is one piece.
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return values.empty() ? defaultKernel() : values;
}

// Six decimals are kept, so {0, -1} becomes "0.000000,-1.000000" and a value such as 0.0000001 is
// stored as zero. The largest float needs 39 digits before the point, which with sign, point and
// decimals still fits the buffer. An empty kernel gives an empty text, which parseKernel turns
// into the default kernel.
std::string c_AIC::kernelText(const std::vector<float>& kernel)
{
    const cnum::Scope numbers;
    std::string text;
    char buffer[64];
    for (size_t i = 0; i < kernel.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, "%f", double(kernel[i]));
        if (i)
            text += ',';
        text += buffer;
    }
    return text;
}

c_AIC::c_AIC() = default;

c_AIC::~c_AIC()
{
    if (logStream.is_open())
        logStream.close();
}

// Callers need not ask whether a log is configured: without an open stream the line is dropped.
void c_AIC::log(const std::string& line)
{
    if (!logStream.is_open())
        return;
    logStream << line << '\n';
    logStream.flush();
}

// The order matters. The log opens first so that later failures can be reported, the heap file
// comes before the masks because its image size is what they are checked against, and the search
// mode comes last because it depends on the layout of the loaded records. Everything an earlier
// Init set is reset on the way.
int c_AIC::Init(AICCfg config)
{
    calibrationImages = std::make_unique<c_CalibrationImages>();
    cfg = std::move(config);
    imageCols = imageRows = 0;

    if (logStream.is_open())
        logStream.close();
    // Error flags that a failed open or write left in the stream would otherwise outlive the old
    // configuration.
    logStream.clear();
    qfValuesPath.clear();
    if (!cfg.logFile.empty()) {
        logStream.open(cfg.logFile, std::ios::out | std::ios::trunc);
        if (!logStream.is_open())
            return -2;
    }

    borderMaskOn = qfCustomMaskOn = ppBadPixelMaskOn = false;
    borderMask.release();
    qfCustomMask.release();
    ppBadPixelMask.release();
    qfValuesOutputOn = !cfg.qfValuesFile.empty();
    searchMode = 0;

    kernelValues = cfg.kernel;
    kernelSize = 0;
    // The side is the largest whole number whose square fits the count: 9 values give 3, 10 to 15
    // also give 3, and 8 give 2, which is refused below. An empty kernel gives 0 and is refused as
    // even.
    while (int64_t(kernelSize + 1) * (kernelSize + 1) <= int64_t(kernelValues.size()))
        ++kernelSize;
    // An even side has no centre: the window would need values the kernel does not hold.
    if (kernelSize % 2 == 0) {
        log("c_AIC::Init the kernel of " + std::to_string(kernelValues.size())
            + " values has no odd side");
        return -1;
    }

    if (calibrationImages->Init(cfg.heapFile, c_CalibrationImages::InterpolationType(cfg.interpolation), logStream)
        != 0) {
        log("c_AIC::Init ci class inicialization error");
        return -1;
    }
    // This size is the reference for the masks here and for each frame the searches receive.
    calibrationImages->GetImagesSize(&imageCols, &imageRows);
    // Frames are compared with the first record's size: every other record must have it.
    {
        c_CalibrationImages::ImagePos pos;
        c_CalibrationImages::ResultType result;
        calibrationImages->GetFirstImage(pos, &result);
        int count = 0;
        calibrationImages->GetImagesNumber(&count);
        // Without a first image the condition on result skips the loop. Records without an image
        // pass the check.
        for (int i = 0; result == c_CalibrationImages::ResultOk && i < count; ++i) {
            const AICImage& image = (pos + i)->image;
            if (!image.empty() && (image.cols() != imageCols || image.rows() != imageRows)) {
                log("c_AIC::Init calibration image size differs from the first calibration image's");
                return -1;
            }
        }
    }

    // Masks are applied pixel by pixel, so one of another size is refused. Failures are logged
    // here, and callers just return.
    auto readMask = [&](const std::string& path, AICImage* mask) {
        if (calibrationImages->ReadImage(path.c_str(), mask) != 0) {
            log("c_AIC::Init custom mask reading error");
            return false;
        }
        if (mask->cols() != imageCols || mask->rows() != imageRows) {
            log("c_AIC::Init custom mask size does not match calibration image size");
            return false;
        }
        return true;
    };

    if (!cfg.qfCustomMaskFile.empty()) {
        qfCustomMaskOn = true;
        if (!readMask(cfg.qfCustomMaskFile, &qfCustomMask))
            return -1;
    }

    if (cfg.qfBorderMaskSize > 0) {
        borderMaskOn = true;
        int elementSize = 0;
        calibrationImages->GetSensorElementSize(&elementSize);
        // Starts as all ones, the neutral factor, because QualityFunctionPreProcess multiplies the
        // image by this mask.
        borderMask.ones(imageCols, imageRows);
        borderMask.generate_borders(elementSize, cfg.qfBorderMaskSize, 0.0f);
    }

    if (!cfg.ppBadPixelsCustomMaskFile.empty()) {
        ppBadPixelMaskOn = true;
        if (!readMask(cfg.ppBadPixelsCustomMaskFile, &ppBadPixelMask))
            return -1;
    }

    c_CalibrationImages::VectorsType vectors = c_CalibrationImages::VectorsOther;
    calibrationImages->GetVectorType(&vectors);
    // Look-around is used only with the two grid layouts. A configured 1 with other vectors, or an
    // unknown value such as 7, falls back to the linear search.
    if (cfg.search == 2)
        searchMode = 2;
    else if (cfg.search == 1
             && (vectors == c_CalibrationImages::Vectors3x3x3 || vectors == c_CalibrationImages::Vectors5x5x5))
        searchMode = 1;
    else
        searchMode = 0;
    return 0;
}

// ---- histogram and quantiles ----------------------------------------------------------------

int c_AIC::Histogram(AICImage input, std::vector<float>* bins, float range)
{
    if (input.empty()) {
        log("c_AIC::Histogram no data passed");
        return -1;
    }
    const int64_t pixels = int64_t(input.rows()) * input.cols();
    // A frame of 1024 x 1024 gets 8192 bins, one of 100 x 100 the minimum of 128. The minimum also
    // keeps n - 1 above zero for the division below.
    const int64_t n = std::max<int64_t>(128, pixels / 128);
    std::vector<uint32_t> counts(size_t(n), 0);
    // Dividing by n - 1 puts the top of the range at the last bin. With 128 bins and range 1, the
    // value 0.5 gives 63.5 and falls into bin 63.
    const float width = range / float(n - 1);
    const float last = float(n - 1);
    const float* p = input.data();
    const int64_t count = input.size();
    for (int64_t i = 0; i < count; ++i) {
        const float v = p[i];
        // Skipped values still count in the pixel total the quantiles divide by, so the fractions
        // of such a frame end below 1.
        if (std::isnan(v))
            continue;
        float q = std::floor(v / width);
        // 0 / 0 (a range of 0) belongs to the first bin.
        if (std::isnan(q))
            q = 0.0f;
        // Clamped while still a float: converting a negative, infinite or too large float to an
        // integer is undefined.
        q = std::clamp(q, 0.0f, last);
        ++counts[size_t(q)];
    }
    if (bins) {
        bins->resize(size_t(n));
        for (int64_t k = 0; k < n; ++k)
            (*bins)[size_t(k)] = float(counts[size_t(k)]);
    }
    return 0;
}

namespace {

// The quantile bin of q over accumulated fractions: the first of 0 ... n - 2 that reaches q.
int64_t quantileBin(const std::vector<float>& fractions, float q)
{
    const int64_t n = int64_t(fractions.size());
    for (int64_t k = 0; k + 1 < n; ++k)
        if (fractions[size_t(k)] >= q)
            return k;
    // Also reached when rounding or skipped NaN values leave the accumulated fractions just below
    // q.
    return n - 1;
}

// Turns counts into running fractions in place: {1, 2, 1} with 4 pixels becomes {0.25, 0.75, 1}.
void accumulate(std::vector<float>* bins, float pixels)
{
    float total = 0.0f;
    for (float& b : *bins) {
        total += b / pixels;
        b = total;
    }
}

} // namespace

int c_AIC::Quantile(AICImage input, float q, float* value, float range)
{
    std::vector<float> bins;
    // Taken before the image is moved into Histogram.
    const float pixels = float(int64_t(input.rows()) * input.cols());
    if (int r = Histogram(std::move(input), &bins, range)) {
        log("c_AIC::Quantile histogram calculation error");
        return r;
    }
    accumulate(&bins, pixels);
    const int64_t n = int64_t(bins.size());
    if (value)
        *value = float(quantileBin(bins, q)) / float(n) * range;
    return 0;
}

// Both limits come from one histogram, so the frame is scanned once. The fractions never fall, so
// qLow <= qHigh gives low <= high for a range that is not negative.
int c_AIC::Quantile2(AICImage input, float qLow, float qHigh, float* low, float* high, float range)
{
    std::vector<float> bins;
    const float pixels = float(int64_t(input.rows()) * input.cols());
    if (int r = Histogram(std::move(input), &bins, range)) {
        log("c_AIC::Quantile2 histogram calculation error");
        return r;
    }
    accumulate(&bins, pixels);
    const float n = float(bins.size());
    if (low)
        *low = float(quantileBin(bins, qLow)) / n * range;
    if (high)
        *high = float(quantileBin(bins, qHigh)) / n * range;
    return 0;
}

// Despite the name no median is taken: the values are clamped to the quantiles qMin and qMax.
// Quantile2 works on a copy, because the input itself is moved to out afterwards.
int c_AIC::TruncateToMedian(AICImage input, AICImage* out, float qMin, float qMax, float range)
{
    float lo = 0, hi = 0;
    if (int r = Quantile2(input, qMin, qMax, &lo, &hi, range)) {
        log("c_AIC::TruncateToMedian median calculation error");
        return r;
    }
    if (!out)
        return 0;
    *out = std::move(input);
    out->threshold_min(lo, lo);
    out->threshold_max(hi, hi);
    return 0;
}

// ---- preprocessing --------------------------------------------------------------------------

int c_AIC::MaskPixelByMedian(AICImage image, AICImage mask, AICImage* out)
{
    if (!out)
        return 0;
    *out = image;
    // The smallest of the three sizes bounds the loop, so a shorter mask covers only the pixels it
    // has.
    const int64_t n = std::min({int64_t(image.cols()) * image.rows(), image.size(), mask.size()});
    const float* m = mask.data();
    float* o = out->data();
    // Medians are read from image, not from out, so a replaced pixel never influences the next
    // one.
    for (int64_t i = 0; i < n; ++i)
        if (m[i] == 1.0f)
            o[i] = image.median_3(int(i));
    return 0;
}

// Bad pixels are first collected in a map, from the detector and from the custom mask, and then
// replaced in one median pass. A multiplicator of 0 or less turns the detector off, but not the
// mask.
int c_AIC::RemoveBadPixels(AICImage input, AICImage* out)
{
    const float k = cfg.ppBadPixelsDetectorMultiplicator;
    const int w = input.cols(), h = input.rows();
    AICImage marks;
    marks.zeros(w, h);
    float* m = marks.data();
    const float* g = input.data();
    const int64_t n = std::min(marks.size(), input.size());

    // Without two rows and two columns no pixel has neighbours on both sides of a corner.
    if (k > 0 && w >= 2 && h >= 2 && n == int64_t(w) * h) {
        // The centre weighs nothing, so an outlier cannot raise the mean it is compared with.
        static const float neighbours[9] = {0.125f, 0.125f, 0.125f, 0.125f, 0.0f, 0.125f, 0.125f, 0.125f, 0.125f};
        AICImage mean;
        AICImage::filter2D(input, &mean, neighbours, 3);
        float* a = mean.data();
        auto G = [&](int x, int y) { return g[x + int64_t(y) * w]; };
        auto A = [&](int x, int y) -> float& { return a[x + int64_t(y) * w]; };
        const int r = w - 1, b = h - 1;
        // At the border the window reaches past the image, so those means are replaced by averages
        // of the neighbours that exist: three at a corner, five along an edge.
        A(0, 0) = (G(1, 0) + G(0, 1) + G(1, 1)) / 3.0f;
        A(r, 0) = (G(r - 1, 0) + G(r - 1, 1) + G(r, 1)) / 3.0f;
        A(0, b) = (G(0, b - 1) + G(1, b - 1) + G(1, b)) / 3.0f;
        A(r, b) = (G(r - 1, b) + G(r - 1, b - 1) + G(r, b - 1)) / 3.0f;
        if (w >= 3)
            for (int x = 1; x < r; ++x) {
                A(x, 0) = (G(x - 1, 0) + G(x + 1, 0) + G(x - 1, 1) + G(x, 1) + G(x + 1, 1)) / 5.0f;
                A(x, b) = (G(x - 1, b - 1) + G(x, b - 1) + G(x + 1, b - 1) + G(x - 1, b) + G(x + 1, b)) / 5.0f;
            }
        if (h >= 3)
            for (int y = 1; y < b; ++y) {
                A(0, y) = (G(0, y - 1) + G(1, y - 1) + G(1, y) + G(0, y + 1) + G(1, y + 1)) / 5.0f;
                A(r, y) = (G(r - 1, y - 1) + G(r, y - 1) + G(r - 1, y) + G(r - 1, y + 1) + G(r, y + 1)) / 5.0f;
            }
        // With k = 3 and a neighbour mean of 90, values above 270 or below 30 are marked.
        const float inverse = 1.0f / k;
        for (int64_t i = 0; i < n; ++i)
            if (g[i] > k * a[i] || g[i] < inverse * a[i])
                m[i] = 1.0f;
    }

    if (ppBadPixelMaskOn) {
        ppBadPixelMask.threshold_bin(0.5f, 1.0f);
        const float* c = ppBadPixelMask.data();
        const int64_t nc = std::min(n, ppBadPixelMask.size());
        for (int64_t i = 0; i < nc; ++i)
            if (c[i] == 1.0f)
                m[i] = 1.0f;
    }

    if (!out)
        return 0;
    if (k > 0 || ppBadPixelMaskOn)
        return MaskPixelByMedian(std::move(input), std::move(marks), out);
    *out = std::move(input);
    return 0;
}

// Leaves in scale the factor that CompensateImage multiplies the result by: the mean when
// preprocessing is disabled, otherwise the largest value after bad pixels were replaced.
int c_AIC::PreProcess(AICImage input, AICImage* out)
{
    if (!cfg.ppEnabled) {
        double sum = 0.0;
        const float* p = input.data();
        const int64_t n = input.size();
        for (int64_t i = 0; i < n; ++i)
            sum += p[i];
        const float mean = float(sum) / float(int64_t(input.cols()) * input.rows());
        scale = mean;
        input.mul(1.0f / mean);
        if (out)
            *out = std::move(input);
        return 0;
    }

    AICImage r;
    RemoveBadPixels(std::move(input), &r);
    const float mn = r.min_val(), mx = r.max_val();
    scale = mx;
    float* p = r.data();
    const int64_t n = r.size();
    if (mx == mn) {
        // A constant frame has no spread to normalise by, and no tail to cut: it is flat
        // already. Every value is its largest, which becomes 1, so that the rescale by that
        // largest value gives the frame back (an offset alone would correct it to zeros).
        std::fill(p, p + n, 1.0f);
        if (out)
            *out = std::move(r);
        return 0;
    }
    // Written as a negation so that a NaN difference also ends up as 1.
    float divisor = mx - mn;
    if (!(divisor > 0.0f))
        divisor = 1.0f;
    // Values from 100 to 300 map 100 to 0, 200 to 0.5 and 300 to 1. The added FLT_MIN lifts the
    // lowest value just above zero and is lost in rounding for the larger ones.
    for (int64_t i = 0; i < n; ++i)
        p[i] = (p[i] - mn) / divisor + FLT_MIN;
    AICImage truncated;
    if (int rc = TruncateToMedian(std::move(r), &truncated, cfg.ppMedianMin, cfg.ppMedianMax, 1.0f)) {
        log("c_AIC::PreProcess TruncateToMedian error");
        return rc;
    }
    if (out)
        *out = std::move(truncated);
    return 0;
}

} // namespace PluginSieveworks
