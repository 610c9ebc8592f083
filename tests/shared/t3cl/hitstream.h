// A deterministic Timepix3 hit stream: photon clusters of 1-9 touching pixels within 50 ns
// (single hits included), and a share of the hits in straight tracks of 20-60 pixels. ToAs lie
// on the chip's 1.5625 ns grid. Each hit may be held back by a delay picked from `delaysNs`
// and the stream is then ordered by arrival, as a readout delivers it. Shared by the tests and
// the benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "zv/ITpx3Pixels.h"

namespace t3cltest {

struct StreamSpec {
    uint32_t width = 256;
    uint32_t height = 256;
    double hitsPerSecond = 80e6;
    size_t hits = 100000;
    double trackShare = 0.1;   // of the hits
    std::vector<double> delaysNs{0, 1000, 10000};
    double startNs = 1e6;
    uint64_t seed = 1;
};

inline std::vector<zv::_Tpx3Pixel> makeHitStream(const StreamSpec& spec)
{
    constexpr double kTick = 1.5625;
    std::mt19937_64 rng(spec.seed);
    std::discrete_distribution<int> photonSize({0, 30, 20, 15, 10, 8, 6, 5, 3, 3});   // 1..9
    const double photonMean = 3.18;
    const double trackMean = 40.0;
    // Chance of an event being a track so that trackShare of the hits are in tracks.
    const double s = spec.trackShare;
    const double trackChance = s * photonMean / (trackMean * (1 - s) + s * photonMean);
    const double meanHits = trackChance * trackMean + (1 - trackChance) * photonMean;
    std::exponential_distribution<double> gap(spec.hitsPerSecond / meanHits * 1e-9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<uint32_t> px(0, spec.width - 1), py(0, spec.height - 1);
    std::uniform_int_distribution<int> step(-1, 1);
    std::uniform_int_distribution<int> tot(1, 1022);
    std::uniform_int_distribution<size_t> delay(0, spec.delaysNs.empty() ? 0 : spec.delaysNs.size() - 1);

    struct Arrival {
        double at;
        zv::_Tpx3Pixel hit;
    };
    std::vector<Arrival> out;
    out.reserve(spec.hits + 64);
    std::vector<uint32_t> pixels;
    double t = spec.startNs;
    auto emit = [&](uint32_t x, uint32_t y) {
        const double toa = std::round((t + 50.0 * unit(rng)) / kTick) * kTick;
        const double d = spec.delaysNs.empty() ? 0.0 : spec.delaysNs[delay(rng)];
        out.push_back({toa + d, {toa, float(tot(rng)), y * spec.width + x}});
    };
    while (out.size() < spec.hits) {
        t += gap(rng);
        pixels.clear();
        if (unit(rng) < trackChance) {
            const int length = 20 + int(unit(rng) * 41);
            const double angle = unit(rng) * 2 * M_PI;
            double x = px(rng), y = py(rng);
            for (int i = 0; i < length; ++i) {
                const int ix = int(std::lround(x)), iy = int(std::lround(y));
                if (ix < 0 || iy < 0 || ix >= int(spec.width) || iy >= int(spec.height))
                    break;
                const uint32_t p = uint32_t(iy) * spec.width + uint32_t(ix);
                if (std::find(pixels.begin(), pixels.end(), p) == pixels.end())
                    pixels.push_back(p);
                x += std::cos(angle);
                y += std::sin(angle);
            }
        } else {
            const int size = photonSize(rng);
            pixels.push_back(py(rng) * spec.width + px(rng));
            for (int tries = 0; int(pixels.size()) < size && tries < 50; ++tries) {
                const uint32_t from = pixels[rng() % pixels.size()];
                const int x = int(from % spec.width) + step(rng), y = int(from / spec.width) + step(rng);
                if (x < 0 || y < 0 || x >= int(spec.width) || y >= int(spec.height))
                    continue;
                const uint32_t p = uint32_t(y) * spec.width + uint32_t(x);
                if (std::find(pixels.begin(), pixels.end(), p) == pixels.end())
                    pixels.push_back(p);
            }
        }
        for (uint32_t p : pixels)
            emit(p % spec.width, p / spec.width);
    }
    out.resize(spec.hits);
    std::stable_sort(out.begin(), out.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
    std::vector<zv::_Tpx3Pixel> hits(out.size());
    for (size_t i = 0; i < out.size(); ++i)
        hits[i] = out[i].hit;
    return hits;
}

} // namespace t3cltest
