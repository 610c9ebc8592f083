// Per-pixel ABCT energy calibration of ToT values, shared by the Medipix2/Timepix and the
// Timepix2 devices: the ToT value v of a pixel with matrices a, b, c, t solves
// v = a E + b - c / (E - t), and the energy is the larger root of
// a E^2 + (b - a t - v) E + (v t - b t - c) = 0.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace zv {

// Energy of a ToT value with one pixel's a, b, c, t; 0 for a value 0, a = 0 or no real root.
inline double abctEnergy(double tot, double a, double b, double c, double t)
{
    if (tot == 0.0 || a == 0.0)
        return 0.0;
    const double p = b - a * t - tot;
    const double q = tot * t - b * t - c;
    const double disc = p * p - 4.0 * a * q;
    if (!(disc >= 0.0))
        return 0.0;
    return (std::sqrt(disc) - p) * 0.5 / a;
}

// The four matrices of a device, each at least `size` values, chip after chip.
struct AbctMatrices {
    const double* a;
    const double* b;
    const double* c;
    const double* t;
    size_t size;
};

// Calibrates count values in place. Pixel i takes the matrices at position map[i] (a
// multi-chip image's pixel order to the chips' order) or at i when map is null. Values 0
// stay 0 and cost one comparison; a pixel whose position lies outside the map or the
// matrices keeps its value. Each value is multiplied by totScale first (the ratio of the
// calibration's ToT clock to the one the frame was taken with).
inline void abctCalibrate(double* values, uint64_t count, const unsigned* map, uint64_t mapSize,
                          const AbctMatrices& m, double totScale)
{
    for (uint64_t i = 0; i < count; ++i) {
        const double v = values[i];
        if (v == 0.0)
            continue;
        uint64_t k = i;
        if (map) {
            if (i >= mapSize)
                continue;
            k = map[i];
        }
        if (k >= m.size)
            continue;
        values[i] = abctEnergy(v * totScale, m.a[k], m.b[k], m.c[k], m.t[k]);
    }
}

} // namespace zv
