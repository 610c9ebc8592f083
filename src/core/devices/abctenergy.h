// The inversion of the per-pixel ABCT energy model, ToT = a x E + b - c / (E - t), that the
// Timepix and Timepix3 devices share.
#pragma once

#include <cmath>

namespace zv {

// The energy of a pixel whose ToT is tot; 0 for a ToT of 0, for a = 0 and where the model
// has no real solution.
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

} // namespace zv
