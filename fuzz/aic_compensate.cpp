// The adaptive correction's settings come from files anyone may have edited: the input is
// a configuration (search, preprocessing, tile size, threshold, border, detector factor,
// quantiles, the kernel as its stored text) and a frame, corrected against a fixed grid of
// 3 x 3 x 3 calibration images of 16 x 16 pixels. Initialisation gives 0 or -1, a
// correction 0 or a negative code, never an exception, and a successful one an image of the
// calibration images' size.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "aic.h"
#include "fuzzscratch.h"

using PluginSieveworks::AICImage;
using PluginSieveworks::c_AIC;
using PluginSieveworks::ImageContainer;

namespace {

constexpr int kSide = 16;

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void put(std::string& out, const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }

// The grid, written once: little-endian int32 element size and mask flag, three counted
// lists of floats and 27 records of width, height and values.
const std::string& heapPath()
{
    static const std::string path = [] {
        std::string bytes;
        const int32_t head[2] = {kSide, 0};
        put(bytes, head, sizeof head);
        for (int axis = 0; axis < 3; ++axis) {
            const uint64_t n = 3;
            const float values[3] = {1, 2, 3};
            put(bytes, &n, sizeof n);
            put(bytes, values, sizeof values);
        }
        for (int r = 0; r < 27; ++r) {
            const int32_t size[2] = {kSide, kSide};
            put(bytes, size, sizeof size);
            for (int i = 0; i < kSide * kSide; ++i) {
                const float v = 1.0f + float((i * 7 + r * 13) % 17) / 40.0f - (r == 5 && i == 3 ? 1.0f : 0.0f);
                put(bytes, &v, sizeof v);
            }
        }
        const std::string p = fuzzscratch::dir("aic_compensate") + "/heap.bin";
        std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return p;
    }();
    return path;
}

template <typename T>
T take(const uint8_t*& p, const uint8_t* end)
{
    T value{};
    const size_t n = std::min<size_t>(sizeof(T), size_t(end - p));
    std::memcpy(&value, p, n);
    p += n;
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    c_AIC::AICCfg cfg;
    cfg.heapFile = heapPath();
    const uint8_t flags = take<uint8_t>(p, end);
    cfg.ppEnabled = flags & 1;
    cfg.search = (flags >> 1) & 3;
    cfg.interpolation = (flags >> 3) & 1;
    cfg.qfTileSize = take<int32_t>(p, end);
    cfg.qfTileThreshold = take<float>(p, end);
    cfg.qfBorderMaskSize = take<int8_t>(p, end);
    cfg.ppBadPixelsDetectorMultiplicator = take<float>(p, end);
    cfg.ppMedianMin = take<uint8_t>(p, end) / 255.0f;
    cfg.ppMedianMax = take<uint8_t>(p, end) / 255.0f;
    const uint8_t shape = take<uint8_t>(p, end);
    const int cols = shape & 0x80 ? 1 + (shape & 0x1f) : kSide;
    const int rows = shape & 0x80 ? 1 + ((shape >> 5) & 3) * 7 : kSide;
    const uint8_t* stop = static_cast<const uint8_t*>(std::memchr(p, 0, size_t(end - p)));
    if (!stop)
        stop = end;
    cfg.kernel = c_AIC::parseKernel(std::string(reinterpret_cast<const char*>(p), size_t(stop - p)));
    p = stop < end ? stop + 1 : end;

    AICImage frame;
    frame.zeros(cols, rows);
    float* v = frame.data();
    for (int i = 0; i < cols * rows; ++i)
        v[i] = p < end ? float(*p++) : float(i % 5 + 1);

    c_AIC aic;
    const int init = aic.Init(cfg);
    check(init == 0 || init == -1);
    if (init != 0)
        return 0;
    ImageContainer out;
    float quality = 0;
    const int rc = aic.CompensateImage(frame, &out, &quality, "", false);
    check(rc <= 0);
    if (rc == 0) {
        check(cols == kSide && rows == kSide);
        check(out.image.cols() == kSide && out.image.rows() == kSide && out.image.size() == kSide * kSide);
    }
    return 0;
}
