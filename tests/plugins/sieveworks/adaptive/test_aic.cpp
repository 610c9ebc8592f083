// The compensation engine over heap files and mask files written by the test: its
// initialisation and refusals, the preprocessing chain (bad pixels, normalisation, quantiles),
// the quality measure and the three searches, the quality-values file and the log lines.
#include "aic.h"
#include "heapfile.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

using PluginSieveworks::AICImage;
using PluginSieveworks::c_AIC;
using PluginSieveworks::ImageContainer;
using heapfile::Heap;
using heapfile::Record;

namespace {

// A value in [0, 1) that differs from pixel to pixel and from seed to seed.
float noise(uint32_t seed, uint32_t i)
{
    uint32_t h = seed * 2654435761u ^ (i + 0x9e3779b9u) * 40503u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return float(h % 10000) / 10000.0f;
}

// A calibration-like image: 1 + 0.4 * noise.
Record textured(int w, int h, uint32_t seed)
{
    Record r{w, h, std::vector<float>(size_t(w) * h)};
    for (size_t i = 0; i < r.values.size(); ++i)
        r.values[i] = 1.0f + 0.4f * noise(seed, uint32_t(i));
    return r;
}

AICImage imageOf(int w, int h, const std::vector<float>& values)
{
    AICImage image;
    image.zeros(w, h);
    std::copy(values.begin(), values.end(), image.data());
    return image;
}

AICImage imageOf(const Record& r) { return imageOf(r.width, r.height, r.values); }

std::vector<float> valuesOf(const AICImage& image) { return std::vector<float>(image.data(), image.data() + image.size()); }

// A grid of nv x nt x ne textured records with the axis values 1, 2, 3 ...
Heap grid(int nv, int nt, int ne, int w, int h)
{
    Heap heap;
    heap.elementSize = w;
    for (int i = 0; i < nv; ++i)
        heap.v.push_back(float(i + 1));
    for (int i = 0; i < nt; ++i)
        heap.t.push_back(float(i + 1));
    for (int i = 0; i < ne; ++i)
        heap.e.push_back(float(i + 1));
    for (int i = 0; i < nv * nt * ne; ++i)
        heap.images.push_back(textured(w, h, uint32_t(i + 1)));
    return heap;
}

class AicEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/zv_aic.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        m_dir = name;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    // A configuration over the heap written to "heap.bin", logging to "log.txt".
    c_AIC::AICCfg config(const Heap& heap)
    {
        heapfile::writeFile(path("heap.bin"), heap.bytes());
        c_AIC::AICCfg cfg;
        cfg.heapFile = path("heap.bin");
        cfg.logFile = path("log.txt");
        return cfg;
    }

    std::vector<std::string> lines(const std::string& name)
    {
        std::ifstream in(path(name));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    bool logHas(const std::string& text)
    {
        for (const std::string& line : lines("log.txt"))
            if (line == text)
                return true;
        return false;
    }

    void writeMask(const std::string& name, const Record& r)
    {
        std::string bytes;
        heapfile::putRecord(bytes, r);
        heapfile::writeFile(path(name), bytes);
    }

    std::string m_dir;
};

TEST_F(AicEngine, InitChoosesTheSearchAndKernelAndRefusesWhatItCannotUse)
{
    struct Case {
        int nv, nt, ne, search, mode;
    };
    for (const Case& c : {Case{4, 4, 4, 1, 0}, Case{3, 3, 3, 1, 1}, Case{5, 5, 5, 1, 1}, Case{4, 4, 4, 2, 2},
                          Case{3, 3, 3, 7, 0}, Case{3, 3, 3, 0, 0}}) {
        SCOPED_TRACE(c.nv * 100 + c.search);
        c_AIC aic;
        c_AIC::AICCfg cfg = config(grid(c.nv, c.nt, c.ne, 4, 4));
        cfg.search = c.search;
        ASSERT_EQ(aic.Init(cfg), 0);
        EXPECT_EQ(aic.getSearchMode(), c.mode);
        EXPECT_EQ(aic.getKernelSize(), 3);
        EXPECT_TRUE(aic.isBorderMaskOn());
    }

    c_AIC aic;
    c_AIC::AICCfg cfg = config(grid(2, 1, 1, 8, 8));
    cfg.kernel.push_back(7); // ten values: side 3, the first nine used
    cfg.qfBorderMaskSize = 0;
    ASSERT_EQ(aic.Init(cfg), 0);
    EXPECT_EQ(aic.getKernelSize(), 3);
    EXPECT_FALSE(aic.isBorderMaskOn());
    cfg.kernel.assign(25, 0.04f);
    ASSERT_EQ(aic.Init(cfg), 0);
    EXPECT_EQ(aic.getKernelSize(), 5);

    // Even sides have no centre.
    for (size_t n : {1u, 4u, 8u, 16u, 0u}) {
        SCOPED_TRACE(n);
        cfg.kernel.assign(n, 1.0f);
        if (n == 1) {
            EXPECT_EQ(aic.Init(cfg), 0);
            continue;
        }
        EXPECT_EQ(aic.Init(cfg), -1);
        EXPECT_TRUE(logHas("c_AIC::Init the kernel of " + std::to_string(n) + " values has no odd side"));
    }
    cfg.kernel = c_AIC::defaultKernel();

    // The log file cannot be opened: -2 before anything else.
    cfg.logFile = path("missing/dir/log.txt");
    EXPECT_EQ(aic.Init(cfg), -2);
    cfg.logFile = path("log.txt");

    cfg.heapFile = path("absent.bin");
    EXPECT_EQ(aic.Init(cfg), -1);
    EXPECT_EQ(lines("log.txt"), (std::vector<std::string>{"c_CalibrationImages::Init error opening ff heap file",
                                                          "c_AIC::Init ci class inicialization error"}));
    cfg.heapFile = path("heap.bin");

    // Masks: a missing file, and one of another size than the calibration images.
    writeMask("small.bin", heapfile::filled(4, 8, 1));
    writeMask("right.bin", heapfile::filled(8, 8, 1));
    for (int which = 0; which < 2; ++which) {
        c_AIC::AICCfg masked = cfg;
        std::string& file = which ? masked.ppBadPixelsCustomMaskFile : masked.qfCustomMaskFile;
        file = path("nothing.bin");
        EXPECT_EQ(aic.Init(masked), -1);
        EXPECT_TRUE(logHas("c_AIC::Init custom mask reading error"));
        file = path("small.bin");
        EXPECT_EQ(aic.Init(masked), -1);
        EXPECT_TRUE(logHas("c_AIC::Init custom mask size does not match calibration image size"));
        file = path("right.bin");
        EXPECT_EQ(aic.Init(masked), 0);
    }

    // A missing first image (a one-column record) leaves the others of another size.
    Heap holes = grid(3, 1, 1, 8, 8);
    holes.images[0] = heapfile::filled(1, 1, 0);
    EXPECT_EQ(aic.Init(config(holes)), -1);
    EXPECT_TRUE(logHas("c_AIC::Init calibration image size differs from the first calibration image's"));
}

TEST_F(AicEngine, HistogramBinsQuantilesAndTruncation)
{
    c_AIC aic;
    std::vector<float> bins;
    AICImage big;
    big.zeros(256, 256);
    ASSERT_EQ(aic.Histogram(big, &bins, 1.0f), 0);
    EXPECT_EQ(bins.size(), 512u);
    EXPECT_EQ(bins[0], 65536.0f);
    big.zeros(100, 100);
    ASSERT_EQ(aic.Histogram(big, &bins, 1.0f), 0);
    EXPECT_EQ(bins.size(), 128u);
    EXPECT_EQ(aic.Histogram(AICImage(), &bins, 1.0f), -1);

    // Out of range values are clamped into the end bins, NaN is skipped, the range itself
    // lands in the last bin.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    AICImage mixed = imageOf(6, 1, {-1.0f, 2.0f, nan, 0.5f, 1.0f, 0.0f});
    ASSERT_EQ(aic.Histogram(mixed, &bins, 1.0f), 0);
    ASSERT_EQ(bins.size(), 128u);
    EXPECT_EQ(bins[0], 2.0f);
    EXPECT_EQ(bins[63], 1.0f);
    EXPECT_EQ(bins[127], 2.0f);
    float total = 0;
    for (float b : bins)
        total += b;
    EXPECT_EQ(total, 5.0f);
    // A range of 0: every value that is a number still has a bin.
    ASSERT_EQ(aic.Histogram(imageOf(2, 1, {0.0f, 0.0f}), &bins, 0.0f), 0);
    EXPECT_EQ(bins[0], 2.0f);

    float q = -1;
    ASSERT_EQ(aic.Quantile(mixed, 0.0f, &q, 1.0f), 0);
    EXPECT_EQ(q, 0.0f);
    // The NaN is counted in the pixels but in no bin: 5/6 is the most any bin reaches.
    ASSERT_EQ(aic.Quantile(mixed, 0.9f, &q, 2.0f), 0);
    EXPECT_FLOAT_EQ(q, 127.0f / 128.0f * 2.0f);
    float lo = -1, hi = -1;
    ASSERT_EQ(aic.Quantile2(mixed, 0.0f, 0.9f, &lo, &hi, 1.0f), 0);
    EXPECT_EQ(lo, 0.0f);
    EXPECT_FLOAT_EQ(hi, 127.0f / 128.0f);
    EXPECT_EQ(aic.Quantile(AICImage(), 0.5f, &q, 1.0f), -1);
    EXPECT_EQ(aic.Quantile2(AICImage(), 0.5f, 0.5f, &lo, &hi, 1.0f), -1);

    // Truncation to the two quantiles.
    std::vector<float> ramp(10000);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = float(i) / 9999.0f;
    AICImage truncated;
    ASSERT_EQ(aic.TruncateToMedian(imageOf(100, 100, ramp), &truncated, 0.05f, 0.95f, 1.0f), 0);
    ASSERT_EQ(aic.Quantile2(imageOf(100, 100, ramp), 0.05f, 0.95f, &lo, &hi, 1.0f), 0);
    EXPECT_GT(lo, 0.03f);
    EXPECT_LT(hi, 0.96f);
    EXPECT_EQ(truncated.min_val(), lo);
    EXPECT_EQ(truncated.max_val(), hi);
    EXPECT_EQ(truncated.cols(), 100);
    AICImage untouched = imageOf(1, 1, {7});
    EXPECT_EQ(aic.TruncateToMedian(AICImage(), &untouched, 0, 1, 1), -1);
    EXPECT_EQ(valuesOf(untouched), (std::vector<float>{7}));
}

TEST_F(AicEngine, BadPixelsAreMarkedByTheirNeighboursOrTheCustomMask)
{
    c_AIC aic;
    // Hot pixels in the interior and on an edge; a 2 that is not hot, and a neighbour of the
    // hot pixel that a median would change but that is not marked either.
    std::vector<float> ones(8 * 8, 1.0f);
    ones[3 + 3 * 8] = 10;
    ones[0 + 5 * 8] = 10;
    ones[5 + 1 * 8] = 2;
    ones[4 + 3 * 8] = 1.5f;
    AICImage out;
    ASSERT_EQ(aic.RemoveBadPixels(imageOf(8, 8, ones), &out), 0);
    std::vector<float> expected(8 * 8, 1.0f);
    expected[5 + 1 * 8] = 2;
    expected[4 + 3 * 8] = 1.5f;
    EXPECT_EQ(valuesOf(out), expected);
    ones[4 + 3 * 8] = 1;

    // The detector off and no custom mask: unchanged.
    c_AIC::AICCfg cfg = config(grid(2, 1, 1, 8, 8));
    cfg.ppBadPixelsDetectorMultiplicator = 0;
    ASSERT_EQ(aic.Init(cfg), 0);
    ASSERT_EQ(aic.RemoveBadPixels(imageOf(8, 8, ones), &out), 0);
    EXPECT_EQ(valuesOf(out), ones);

    // The custom mask marks above 0.5 only.
    Record mask = heapfile::filled(8, 8, 0);
    mask.values[3 + 3 * 8] = 0.5f;
    mask.values[5 + 1 * 8] = 0.51f;
    writeMask("mask.bin", mask);
    cfg.ppBadPixelsCustomMaskFile = path("mask.bin");
    ASSERT_EQ(aic.Init(cfg), 0);
    ASSERT_EQ(aic.RemoveBadPixels(imageOf(8, 8, ones), &out), 0);
    expected = ones;
    expected[5 + 1 * 8] = 1; // replaced by the median of its neighbourhood
    EXPECT_EQ(valuesOf(out), expected);
    // Both the detector and the mask.
    cfg.ppBadPixelsDetectorMultiplicator = 3;
    ASSERT_EQ(aic.Init(cfg), 0);
    ASSERT_EQ(aic.RemoveBadPixels(imageOf(8, 8, ones), &out), 0);
    EXPECT_EQ(valuesOf(out), std::vector<float>(64, 1.0f));

    // Frames of one row or column have no neighbour means: nothing is marked.
    c_AIC plain;
    ASSERT_EQ(plain.RemoveBadPixels(imageOf(4, 1, {1, 10, 1, 1}), &out), 0);
    EXPECT_EQ(valuesOf(out), (std::vector<float>{1, 10, 1, 1}));
    ASSERT_EQ(plain.RemoveBadPixels(imageOf(3, 2, {1, 10, 1, 1, 1, 1}), &out), 0);
    EXPECT_EQ(valuesOf(out), (std::vector<float>{1, 1, 1, 1, 1, 1}));
}

TEST_F(AicEngine, PreProcessNormalisesOrDividesByTheMean)
{
    c_AIC aic;
    c_AIC::AICCfg cfg = config(grid(2, 1, 1, 16, 16));
    cfg.ppEnabled = false;
    ASSERT_EQ(aic.Init(cfg), 0);
    AICImage out;
    ASSERT_EQ(aic.PreProcess(imageOf(16, 16, std::vector<float>(256, 7.5f)), &out), 0);
    EXPECT_EQ(valuesOf(out), std::vector<float>(256, 1.0f));
    EXPECT_EQ(aic.getScale(), 7.5f);
    const Record r = textured(16, 16, 9);
    ASSERT_EQ(aic.PreProcess(imageOf(r), &out), 0);
    EXPECT_NEAR(out.sum() / 256.0f, 1.0f, 1e-5);
    EXPECT_NEAR(aic.getScale(), imageOf(r).sum() / 256.0f, 1e-5);

    cfg.ppEnabled = true;
    ASSERT_EQ(aic.Init(cfg), 0);
    std::vector<float> values = r.values;
    values[40] = 100; // hot: replaced before the maximum is taken
    ASSERT_EQ(aic.PreProcess(imageOf(16, 16, values), &out), 0);
    AICImage cleaned;
    aic.RemoveBadPixels(imageOf(16, 16, values), &cleaned);
    EXPECT_EQ(aic.getScale(), cleaned.max_val());
    EXPECT_LT(aic.getScale(), 1.5f);
    float lo = 0, hi = 0;
    AICImage normalised = cleaned;
    const float mn = cleaned.min_val(), mx = cleaned.max_val();
    for (int64_t i = 0; i < normalised.size(); ++i)
        normalised.data()[i] = (normalised.data()[i] - mn) / (mx - mn) + FLT_MIN;
    ASSERT_EQ(aic.Quantile2(normalised, 0.05f, 0.95f, &lo, &hi, 1.0f), 0);
    EXPECT_GT(hi, lo);
    for (float v : valuesOf(out)) {
        EXPECT_GE(v, lo);
        EXPECT_LE(v, hi);
    }
    EXPECT_EQ(out.min_val(), lo);
    EXPECT_EQ(out.max_val(), hi);

    // A constant frame has no spread: it is flat already and normalises to ones at the scale
    // of its value (an offset would have made it all zeros, and its correction with it).
    ASSERT_EQ(aic.PreProcess(imageOf(16, 16, std::vector<float>(256, 3.0f)), &out), 0);
    EXPECT_EQ(aic.getScale(), 3.0f);
    EXPECT_EQ(valuesOf(out), std::vector<float>(256, 1.0f));
    ASSERT_EQ(aic.Quantile2(imageOf(16, 16, std::vector<float>(256, FLT_MIN)), 0.05f, 0.95f, &lo, &hi, 1.0f), 0);
    EXPECT_EQ(hi, 0.0f);
}

TEST_F(AicEngine, QualityIsTheAbsoluteHighPassSumOverTheQuieterTiles)
{
    c_AIC aic;
    c_AIC::AICCfg cfg = config(grid(2, 1, 1, 32, 32));
    cfg.qfBorderMaskSize = 0;
    cfg.qfTileSize = 0;
    ASSERT_EQ(aic.Init(cfg), 0);
    std::vector<float> spike(32 * 32, 0.0f);
    spike[5 + 5 * 32] = 1;
    float q = -1;
    ASSERT_EQ(aic.QualityFunction(imageOf(32, 32, spike), &q), 0);
    EXPECT_EQ(q, 9.0f); // 5 in the centre, four times |-1|
    cfg.qfTileSize = -4; // also no tiles
    ASSERT_EQ(aic.Init(cfg), 0);
    ASSERT_EQ(aic.QualityFunction(imageOf(32, 32, spike), &q), 0);
    EXPECT_EQ(q, 9.0f);

    // Four tiles of 16: the only busy one is above the threshold of any quantile.
    cfg.qfTileSize = 16;
    for (float threshold : {80.0f, 100.0f, -20.0f}) {
        cfg.qfTileThreshold = threshold;
        ASSERT_EQ(aic.Init(cfg), 0);
        ASSERT_EQ(aic.QualityFunction(imageOf(32, 32, spike), &q), 0);
        EXPECT_EQ(q, 0.0f);
    }
    // A second, quieter spike in another tile counts.
    spike[20 + 20 * 32] = 0.5f;
    cfg.qfTileThreshold = 80;
    ASSERT_EQ(aic.Init(cfg), 0);
    ASSERT_EQ(aic.QualityFunction(imageOf(32, 32, spike), &q), 0);
    EXPECT_EQ(q, 4.5f);
    AICImage matrix;
    ASSERT_EQ(aic.QualityMatrix(imageOf(32, 32, spike), 99, &matrix), 0);
    EXPECT_EQ(matrix.cols(), 2);
    EXPECT_EQ(matrix.rows(), 2);
    EXPECT_EQ(valuesOf(matrix), (std::vector<float>{9, 0, 0, 4.5f}));

    // Tiles larger than the image: no tile, the quantile has nothing to work on.
    cfg.qfTileSize = 40;
    ASSERT_EQ(aic.Init(cfg), 0);
    EXPECT_NE(aic.QualityFunction(imageOf(32, 32, spike), &q), 0);
    EXPECT_TRUE(logHas("c_AIC::QuailityFunction preprocessing quantile"));
    cfg.qfTileSize = 0;
    ASSERT_EQ(aic.Init(cfg), 0);
    ASSERT_EQ(aic.QualityMatrix(imageOf(32, 32, spike), 0, &matrix), 0);
    EXPECT_TRUE(matrix.empty());
    EXPECT_TRUE(logHas("c_AIC::QualityMatrix size of windows = 0"));
}

TEST_F(AicEngine, LinearSearchFindsTheCalibrationImageOfTheFrame)
{
    Heap heap = grid(3, 3, 3, 64, 64);
    heap.images[17] = heap.images[8]; // equal records: the earlier one wins
    c_AIC::AICCfg cfg = config(heap);
    cfg.qfTileSize = 8;
    cfg.qfValuesFile = path("q.txt");
    for (bool pp : {false, true}) {
        SCOPED_TRACE(pp);
        cfg.ppEnabled = pp;
        c_AIC aic;
        ASSERT_EQ(aic.Init(cfg), 0);
        for (int k : {4, 8, 26}) {
            SCOPED_TRACE(k);
            AICImage frame = imageOf(heap.images[size_t(k)]);
            frame.mul(2.5f);
            ImageContainer out;
            float q = -1;
            ASSERT_EQ(aic.CompensateImage(frame, &out, &q, "", false), 0);
            EXPECT_EQ(out.v, float(k / 9 + 1));
            EXPECT_EQ(out.t, float(k / 3 % 3 + 1));
            EXPECT_EQ(out.e, float(k % 3 + 1));
            ASSERT_EQ(out.image.cols(), 64);
            ASSERT_EQ(out.image.rows(), 64);
            if (!pp) {
                // Divided by its own calibration image and rescaled: flat at the factor.
                for (float v : valuesOf(out.image))
                    ASSERT_NEAR(v, 2.5f, 1e-4f);
            }
            EXPECT_EQ(lines("q.txt").size(), 28u);
            EXPECT_EQ(lines("q.txt").back(), "");
        }
    }
}

TEST_F(AicEngine, QualityValuesFileZerosInCalibrationImagesAndFailures)
{
    Heap heap = grid(5, 1, 1, 32, 32);
    heap.images[2].values[33] = 0; // divides that pixel by 1
    heap.images[2].values[34] = -2;
    c_AIC::AICCfg cfg = config(heap);
    cfg.qfValuesFile = path("q.txt");
    cfg.ppEnabled = false;
    cfg.qfTileSize = 8;
    c_AIC aic;
    ASSERT_EQ(aic.Init(cfg), 0);
    AICImage frame = imageOf(heap.images[2]);
    frame.data()[33] = 3;
    frame.data()[34] = 4;
    ImageContainer out;
    float q = 0;
    ASSERT_EQ(aic.CompensateImage(frame, &out, &q, "", false), 0);
    EXPECT_EQ(out.v, 3.0f);
    EXPECT_NEAR(out.image.data()[33], 3.0f, 1e-4f);
    EXPECT_NEAR(out.image.data()[34], 4.0f, 1e-4f);
    // The stored calibration image keeps the 1s.
    PluginSieveworks::c_CalibrationImages::ImagePos first;
    PluginSieveworks::c_CalibrationImages::ResultType found;
    aic.images()->GetFirstImage(first, &found);
    const ImageContainer* stored = &*(first + 2);
    EXPECT_EQ(stored->image.data()[33], 1.0f);
    EXPECT_EQ(stored->image.data()[34], 1.0f);
    const std::vector<std::string> qf = lines("q.txt");
    ASSERT_EQ(qf.size(), 6u);
    EXPECT_EQ(qf[5], "");
    EXPECT_EQ(qf[0].rfind("[ 1, 1, 1, ", 0), 0u) << qf[0];
    EXPECT_EQ(qf[4].rfind("[ 5, 1, 1, ", 0), 0u) << qf[4];
    EXPECT_EQ(qf[0].back(), ']');

    // A frame of zeros divides by a mean of 0: no quality is a number, no record is kept.
    EXPECT_EQ(aic.CompensateImage(imageOf(32, 32, std::vector<float>(1024, 0.0f)), &out, &q, "", false), -1);
    EXPECT_TRUE(logHas("c_AIC::FindOptimalCompensationLinearSearch calibration image get error"));
    EXPECT_EQ(aic.CompensateImage(AICImage(), &out, &q, "", false), -1);
    EXPECT_TRUE(logHas("c_AIC::CompensateImage no image passed"));
    // The wrong size.
    EXPECT_EQ(aic.CompensateImage(imageOf(16, 64, std::vector<float>(1024, 1.0f)), &out, &q, "", false), -1);
    EXPECT_TRUE(logHas("c_AIC::FindOptimalCompensationLinearSearch image size does not match calibration image size"));

    // The quality-values file cannot be written: the search goes on.
    cfg.qfValuesFile = "missing/dir/q.txt";
    ASSERT_EQ(aic.Init(cfg), 0);
    ASSERT_EQ(aic.CompensateImage(frame, &out, &q, path(""), false), 0);
    EXPECT_EQ(out.v, 3.0f);
    EXPECT_TRUE(logHas("c_AIC::Init error opening quality_values_output_file file " + path("") +
                       "missing/dir/q.txt: No such file or directory"));

    // Dumps land under the prefix.
    cfg.qfValuesFile.clear();
    cfg.dumpCompensationImages = true;
    ASSERT_EQ(aic.Init(cfg), 0);
    ASSERT_EQ(aic.CompensateImage(frame, &out, &q, path("d_"), false), 0);
    EXPECT_TRUE(std::filesystem::exists(path("d_cs_v1.0_t1.0_e1.0.txt")));
    EXPECT_TRUE(std::filesystem::exists(path("d_ff_v5.0_t1.0_e1.0.txt")));
    EXPECT_EQ(lines("d_ff_v1.0_t1.0_e1.0.txt").size(), 32u);
}

TEST_F(AicEngine, LookAroundFromTheLowerEndsAndNotAfterAFailedLinearSearch)
{
    Heap heap = grid(3, 3, 3, 64, 64);
    c_AIC::AICCfg cfg = config(heap);
    cfg.search = 1;
    cfg.ppEnabled = false;
    cfg.qfTileSize = 8;
    cfg.qfValuesFile = path("q.txt");
    c_AIC aic;
    ASSERT_EQ(aic.Init(cfg), 0);
    ASSERT_EQ(aic.getSearchMode(), 1);
    // The first record: every "previous" candidate is missing.
    AICImage frame = imageOf(heap.images[0]);
    frame.mul(4);
    ImageContainer out;
    float q = 0;
    ASSERT_EQ(aic.CompensateImage(frame, &out, &q, "", false), 0);
    EXPECT_EQ(out.v, 1.0f);
    EXPECT_EQ(out.t, 1.0f);
    EXPECT_EQ(out.e, 1.0f);
    std::vector<std::string> qf = lines("q.txt");
    // Every second record (14), then the three next neighbours, each block closed.
    ASSERT_EQ(qf.size(), 14u + 1 + 3 + 1);
    EXPECT_EQ(qf[14], "");
    EXPECT_EQ(qf[15].rfind("[ 2, 1, 1, ", 0), 0u) << qf[15];
    EXPECT_EQ(qf[16].rfind("[ 1, 2, 1, ", 0), 0u) << qf[16];
    EXPECT_EQ(qf[17].rfind("[ 1, 1, 2, ", 0), 0u) << qf[17];
    EXPECT_EQ(qf[18], "");

    // The wrong size: the linear search fails and no look-around runs.
    std::filesystem::remove(path("q.txt"));
    EXPECT_EQ(aic.CompensateImage(imageOf(32, 32, std::vector<float>(1024, 1.0f)), &out, &q, "", false), -1);
    EXPECT_FALSE(std::filesystem::exists(path("q.txt")));
    EXPECT_FALSE(logHas("c_AIC::FindOptimalCompensationLookAround calibration image get error"));
}

TEST_F(AicEngine, MosaicTakesEveryTileFromItsBestImage)
{
    Heap heap = grid(3, 1, 1, 250, 250);
    c_AIC::AICCfg cfg = config(heap);
    cfg.search = 2;
    cfg.ppEnabled = false;
    c_AIC aic;
    ASSERT_EQ(aic.Init(cfg), 0);
    ASSERT_EQ(aic.getSearchMode(), 2);
    // The left half from the first record, the right half from the third.
    AICImage frame;
    frame.zeros(250, 250);
    for (int y = 0; y < 250; ++y)
        for (int x = 0; x < 250; ++x)
            frame.at(x, y, heap.images[x < 128 ? 0 : 2].values[size_t(x + y * 250)]);
    ImageContainer out;
    float q = 0;
    ASSERT_EQ(aic.CompensateImage(frame, &out, &q, "", false), 0);
    EXPECT_EQ(out.v, -1.0f);
    EXPECT_EQ(out.t, -1.0f);
    EXPECT_EQ(out.e, -1.0f);
    ASSERT_EQ(out.image.cols(), 250);
    ASSERT_EQ(out.image.rows(), 250);
    for (int y = 0; y < 250; ++y)
        for (int x = 0; x < 250; ++x) {
            const float v = out.image.at(x, y);
            if (x >= 240 || y >= 240) {
                ASSERT_EQ(v, 0.0f) << x << "," << y;
            } else if (x >= 16 && x < 224 && y >= 16 && y < 224 && (x < 112 || x >= 128)) {
                // Tiles away from the edge and the seam are divided by their own image.
                ASSERT_NEAR(v, 1.0f, 1e-4f) << x << "," << y;
            }
        }

    cfg.qfTileSize = 0;
    ASSERT_EQ(aic.Init(cfg), 0);
    EXPECT_EQ(aic.CompensateImage(frame, &out, &q, "", false), -1);
    EXPECT_TRUE(logHas("c_AIC::FindOptimalCompensationMosaic tile size below 1"));
    cfg.qfTileSize = 300;
    ASSERT_EQ(aic.Init(cfg), 0);
    EXPECT_EQ(aic.CompensateImage(frame, &out, &q, "", false), -1);
    EXPECT_TRUE(logHas("c_AIC::FindOptimalCompensationMosaic no whole tile in the image"));
    cfg.qfTileSize = 16;
    ASSERT_EQ(aic.Init(cfg), 0);
    EXPECT_EQ(aic.CompensateImage(imageOf(16, 16, std::vector<float>(256, 1.0f)), &out, &q, "", false), -1);
    EXPECT_TRUE(logHas("c_AIC::FindOptimalCompensationMosaic image size does not match calibration image size"));
    AICImage zeros;
    zeros.zeros(250, 250);
    EXPECT_EQ(aic.CompensateImage(zeros, &out, &q, "", false), -1);
    EXPECT_TRUE(logHas("c_AIC::FindOptimalCompensationMosaic calibration image get error"));
}

TEST(AicKernelText, ParsesPiecesAndFallsBackToTheDefault)
{
    EXPECT_EQ(c_AIC::parseKernel("a,b"), c_AIC::defaultKernel());
    EXPECT_EQ(c_AIC::parseKernel(""), c_AIC::defaultKernel());
    EXPECT_EQ(c_AIC::parseKernel("nan,inf,1e99"), c_AIC::defaultKernel());
    EXPECT_EQ(c_AIC::parseKernel("1,2,x,3"), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(c_AIC::parseKernel(" 1.5abc,, -2"), (std::vector<float>{1.5f, -2}));
    EXPECT_EQ(c_AIC::kernelText(c_AIC::defaultKernel()),
              "0.000000,-1.000000,0.000000,-1.000000,5.000000,-1.000000,0.000000,-1.000000,0.000000");
    EXPECT_EQ(c_AIC::parseKernel(c_AIC::kernelText({0.25f, -3})), (std::vector<float>{0.25f, -3}));
}

} // namespace
