// The adaptive flat-field compensation of a 256 x 256 frame over the 27 calibration images of
// a 3 x 3 x 3 heap file (linear search, the filter's default configuration), against the
// same steps written out as plain loops over unchecked arrays, and against a literal version
// of them that goes through the checked element access for every read and write. All three
// are checked to pick the same calibration image and give the same values, then timed in turn
// over rounds:
//   x_plain   = the plain loops / ours
//   x_literal = the checked version / ours
//   records_s = calibration images evaluated a second by ours
#include "bench_ratio.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "aic.h"

using PluginSieveworks::AICImage;
using PluginSieveworks::c_AIC;
using PluginSieveworks::c_CalibrationImages;
using PluginSieveworks::ImageContainer;

namespace {

constexpr int kSide = 256;
constexpr int kRecords = 27;

void put(std::string& out, const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }

// A 3 x 3 x 3 heap file of smooth gain images with pixel noise; the frame is 900 times the
// 14th of them with a little counting noise and a few hot pixels.
struct Setup {
    std::string dir;
    c_AIC aic;
    AICImage frame;
    std::vector<AICImage> images;
    std::vector<float> v, t, e;

    Setup()
    {
        char name[] = "/tmp/zv_bench_aic.XXXXXX";
        if (!mkdtemp(name))
            std::abort();
        dir = name;
        std::mt19937 random(5);
        std::normal_distribution<float> pixel(0.0f, 0.02f);
        std::string bytes;
        const int32_t head[2] = {kSide, 0};
        put(bytes, head, sizeof head);
        for (int axis = 0; axis < 3; ++axis) {
            const uint64_t n = 3;
            const float values[3] = {10, 20, 30};
            put(bytes, &n, sizeof n);
            put(bytes, values, sizeof values);
        }
        for (int r = 0; r < kRecords; ++r) {
            const int32_t size[2] = {kSide, kSide};
            put(bytes, size, sizeof size);
            AICImage image;
            image.zeros(kSide, kSide);
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x) {
                    const float gain = 1.0f + 0.01f * float(r) * std::sin(float(x) / 20.0f) * std::cos(float(y) / 31.0f)
                                       + pixel(random);
                    image.data()[x + y * kSide] = gain;
                }
            put(bytes, image.data(), size_t(image.size()) * sizeof(float));
            images.push_back(image);
        }
        std::ofstream(dir + "/heap.bin", std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        c_AIC::AICCfg cfg;
        cfg.heapFile = dir + "/heap.bin";
        if (aic.Init(cfg) != 0)
            std::abort();
        frame = images[13];
        std::normal_distribution<float> counts(0.0f, 3.0f);
        for (int64_t i = 0; i < frame.size(); ++i)
            frame.data()[i] = frame.data()[i] * 900.0f + counts(random);
        for (int i = 0; i < 20; ++i)
            frame.data()[(i * 7919) % (kSide * kSide)] = 20000.0f;
    }
    ~Setup()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

// ---- the same steps written out ---------------------------------------------------------------
// Over AICImage every read and write goes through the checked element access (the literal
// version); over PlainImage it is the unchecked access a careful programmer writes in a plain
// loop (the baseline).

// The image of the plain loops: the values at x + y * cols, no check.
struct PlainImage {
    std::vector<float> values;
    int w = 0, h = 0;
    PlainImage() = default;
    explicit PlainImage(const AICImage& from)
        : values(from.data(), from.data() + from.size()), w(from.cols()), h(from.rows())
    {
    }
    int cols() const { return w; }
    int rows() const { return h; }
    int64_t size() const { return int64_t(values.size()); }
    const float* data() const { return values.data(); }
    void zeros(int c, int r)
    {
        values.assign(size_t(c) * size_t(r), 0.0f);
        w = c;
        h = r;
    }
    float at(int x, int y) const { return values[size_t(x) + size_t(y) * size_t(w)]; }
    void at(int x, int y, float v) { values[size_t(x) + size_t(y) * size_t(w)] = v; }
};


template <typename Image>
struct Steps {
    const c_AIC::AICCfg& cfg;
    const Image& borderMask;
    const std::vector<Image>& images;

    float median3(const Image& g, int x, int y) const
    {
        float values[9];
        int n = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                values[n++] = g.at(std::clamp(x + dx, 0, g.cols() - 1), std::clamp(y + dy, 0, g.rows() - 1));
        std::sort(values, values + 9);
        return values[5];
    }

    std::vector<float> histogram(const Image& in, float range) const
    {
        const int n = std::max(128, in.rows() * in.cols() / 128);
        std::vector<float> bins(size_t(n), 0.0f);
        const float w = range / float(n - 1);
        for (int y = 0; y < in.rows(); ++y)
            for (int x = 0; x < in.cols(); ++x) {
                float q = std::floor(in.at(x, y) / w);
                if (std::isnan(q))
                    q = 0;
                bins[size_t(std::clamp(q, 0.0f, float(n - 1)))] += 1.0f;
            }
        return bins;
    }

    float quantile(const Image& in, float q, float range) const
    {
        std::vector<float> bins = histogram(in, range);
        const float pixels = float(in.rows() * in.cols());
        float total = 0;
        for (float& b : bins) {
            total += b / pixels;
            b = total;
        }
        const int n = int(bins.size());
        int k = n - 1;
        for (int i = 0; i + 1 < n; ++i)
            if (bins[size_t(i)] >= q) {
                k = i;
                break;
            }
        return float(k) / float(n) * range;
    }

    Image preprocess(const Image& g, float* scale) const
    {
        const int w = g.cols(), h = g.rows();
        const float k = cfg.ppBadPixelsDetectorMultiplicator;
        Image a;
        a.zeros(w, h);
        for (int y = 1; y < h - 1; ++y)
            for (int x = 1; x < w - 1; ++x) {
                float s = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        s += g.at(x + dx, y + dy) * (dx || dy ? 0.125f : 0.0f);
                a.at(x, y, s);
            }
        const int r = w - 1, b = h - 1;
        a.at(0, 0, (g.at(1, 0) + g.at(0, 1) + g.at(1, 1)) / 3.0f);
        a.at(r, 0, (g.at(r - 1, 0) + g.at(r - 1, 1) + g.at(r, 1)) / 3.0f);
        a.at(0, b, (g.at(0, b - 1) + g.at(1, b - 1) + g.at(1, b)) / 3.0f);
        a.at(r, b, (g.at(r - 1, b) + g.at(r - 1, b - 1) + g.at(r, b - 1)) / 3.0f);
        for (int x = 1; x < r; ++x) {
            a.at(x, 0, (g.at(x - 1, 0) + g.at(x + 1, 0) + g.at(x - 1, 1) + g.at(x, 1) + g.at(x + 1, 1)) / 5.0f);
            a.at(x, b,
                 (g.at(x - 1, b - 1) + g.at(x, b - 1) + g.at(x + 1, b - 1) + g.at(x - 1, b) + g.at(x + 1, b)) / 5.0f);
        }
        for (int y = 1; y < b; ++y) {
            a.at(0, y, (g.at(0, y - 1) + g.at(1, y - 1) + g.at(1, y) + g.at(0, y + 1) + g.at(1, y + 1)) / 5.0f);
            a.at(r, y,
                 (g.at(r - 1, y - 1) + g.at(r, y - 1) + g.at(r - 1, y) + g.at(r - 1, y + 1) + g.at(r, y + 1)) / 5.0f);
        }
        Image out = g;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (g.at(x, y) > k * a.at(x, y) || g.at(x, y) < (1.0f / k) * a.at(x, y))
                    out.at(x, y, median3(g, x, y));
        float mn = out.at(0, 0), mx = out.at(0, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                mn = std::min(mn, out.at(x, y));
                mx = std::max(mx, out.at(x, y));
            }
        *scale = mx;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                out.at(x, y, (out.at(x, y) - mn) / (mx - mn) + FLT_MIN);
        const float lo = quantile(out, cfg.ppMedianMin, 1.0f), hi = quantile(out, cfg.ppMedianMax, 1.0f);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                out.at(x, y, std::min(std::max(out.at(x, y), lo), hi));
        return out;
    }

    float quality(const Image& d) const
    {
        const int w = d.cols(), h = d.rows(), ks = 3, half = 1;
        Image tmp;
        tmp.zeros(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                tmp.at(x, y, d.at(x, y) * borderMask.at(x, y));
        Image hp;
        hp.zeros(w, h);
        for (int y = half; y < h - half; ++y)
            for (int x = half; x < w - half; ++x) {
                float s = 0;
                for (int ky = 0; ky < ks; ++ky)
                    for (int kx = 0; kx < ks; ++kx)
                        s += tmp.at(x - half + kx, y - half + ky) * cfg.kernel[size_t(kx + ky * ks)];
                hp.at(x, y, std::fabs(s));
            }
        const int t = cfg.qfTileSize, tx = w / t, ty = h / t;
        Image tiles;
        tiles.zeros(tx, ty);
        for (int x = 0; x < tx; ++x)
            for (int y = 0; y < ty; ++y) {
                float total = 0;
                for (int r = y * t; r < y * t + t; ++r) {
                    double row = 0;
                    for (int c = x * t; c < x * t + t; ++c)
                        row += hp.at(c, r);
                    total = float(double(total) + row);
                }
                tiles.at(x, y, total);
            }
        float largest = tiles.at(0, 0);
        for (int y = 0; y < ty; ++y)
            for (int x = 0; x < tx; ++x)
                largest = std::max(largest, tiles.at(x, y));
        const float thr = quantile(tiles, cfg.qfTileThreshold / 100.0f, largest);
        double sum = 0;
        for (int y = 0; y < ty; ++y)
            for (int x = 0; x < tx; ++x)
                if (!(tiles.at(x, y) > thr))
                    sum += tiles.at(x, y);
        return float(sum);
    }

    int compensate(const Image& input, Image* out) const
    {
        float scale = 1;
        const Image p = preprocess(input, &scale);
        float best = FLT_MAX;
        int bestIndex = -1;
        Image d;
        for (size_t i = 0; i < images.size(); ++i) {
            const Image& c = images[i];
            d.zeros(p.cols(), p.rows());
            for (int y = 0; y < p.rows(); ++y)
                for (int x = 0; x < p.cols(); ++x) {
                    const float g = c.at(x, y);
                    d.at(x, y, p.at(x, y) / (g < FLT_MIN ? 1.0f : g));
                }
            const float q = quality(d);
            if (q < best) {
                best = q;
                bestIndex = int(i);
                *out = d;
            }
        }
        for (int y = 0; y < out->rows(); ++y)
            for (int x = 0; x < out->cols(); ++x)
                out->at(x, y, out->at(x, y) * scale);
        return bestIndex;
    }
};

void fail(const char* what)
{
    std::fprintf(stderr, "aic_compensate bench: wrong result: %s\n", what);
    std::abort();
}

template <typename Image>
void checkSame(const ImageContainer& ours, int index, const Image& reference, const char* which)
{
    // Preprocessing normalises before the division, so the winner need not be the frame's
    // own image; every version must pick the same one.
    if (index < 0 || ours.v != 10.0f * float(index / 9 + 1) || ours.t != 10.0f * float(index / 3 % 3 + 1)
        || ours.e != 10.0f * float(index % 3 + 1))
        fail(which);
    if (reference.size() != ours.image.size())
        fail(which);
    for (int64_t i = 0; i < reference.size(); ++i)
        if (std::fabs(reference.data()[i] - ours.image.data()[i]) > 1e-3f * std::fabs(reference.data()[i]))
            fail(which);
}

void BM_CompensateLinear27(benchmark::State& state)
{
    Setup& s = setup();
    Steps<AICImage> literal{s.aic.config(), s.aic.getBorderMask(), s.images};
    const PlainImage plainMask(s.aic.getBorderMask()), plainFrame(s.frame);
    std::vector<PlainImage> plainImages;
    for (const AICImage& image : s.images)
        plainImages.emplace_back(image);
    Steps<PlainImage> plain{s.aic.config(), plainMask, plainImages};
    ImageContainer ours;
    float q = 0;
    if (s.aic.CompensateImage(s.frame, &ours, &q, "", false) != 0)
        fail("compensation failed");
    AICImage reference;
    checkSame(ours, literal.compensate(s.frame, &reference), reference, "the checked version differs");
    PlainImage plainOut;
    checkSame(ours, plain.compensate(plainFrame, &plainOut), plainOut, "the plain version differs");

    for (auto _ : state) {
        s.aic.CompensateImage(s.frame, &ours, &q, "", false);
        benchmark::DoNotOptimize(ours.image.data());
    }
    const std::vector<double> m = zvbench::roundRobinMedianNs(
        {{[&] {
              s.aic.CompensateImage(s.frame, &ours, &q, "", false);
              benchmark::DoNotOptimize(ours.image.data());
          },
          {}},
         {[&] {
              plain.compensate(plainFrame, &plainOut);
              benchmark::DoNotOptimize(plainOut.data());
          },
          {}},
         {[&] {
              literal.compensate(s.frame, &reference);
              benchmark::DoNotOptimize(reference.data());
          },
          {}}},
        9);
    zvbench::reportRatio(state, "plain", m[1], m[0]);
    zvbench::reportRatio(state, "literal", m[2], m[0]);
    state.counters["records_s"] = m[0] > 0 ? kRecords / m[0] * 1e9 : 0.0;
}

} // namespace

BENCHMARK(BM_CompensateLinear27)->Unit(benchmark::kMillisecond);
