/*
 * Finds peaks in spectra and turns their positions into per-pixel energy calibrations. The peak
 * functions search a window for a maximum, refine it with a parabola or centroid and take a width
 * at half height. calculateCalibrationCoeffs runs findT for each pixel, which varies t until
 * calcDiff, built on calcCalibCoeffs, nears zero. Separately, the calculateModel functions fill P,
 * Q, R and S from four measured corners, and calibrateData inverts that model for one pixel.
 * Nothing is kept between calls; results go to the caller's references and arrays.
 */
#include "calibcalc.h"

#include <algorithm>
#include <cmath>

namespace CalibCalc {

namespace {

uint32_t windowFallback(uint32_t lo, uint32_t hi)
{
    return (hi - lo) / 2;
}

bool inWindow(double x, uint32_t lo, uint32_t hi)
{
    return x >= double(lo) && x <= double(hi);
}

// The model's bend factor at (E, X).
double bend(double E, double X, double f, double g)
{
    // Rises towards 1 as X moves above E: with f = 2, g = 1 and X - E = 4 it is 1 - 2/8 = 0.75.
    return 1.0 - f / ((X - E) + (g + 1.0) * f);
}

} // namespace

void quadraticFit(double x1, double y1, double x2, double y2, double x3, double y3, double& a, double& b, double& c)
{
    // Two equal x values would divide by zero below, so the result becomes the flat mean of the y
    // values; callers recognise it by a == 0.
    if (x1 == x2 || x1 == x3 || x2 == x3) {
        a = 0;
        b = 0;
        c = (y1 + y2 + y3) / 3.0;
        return;
    }
    const double d = x1 - x3;
    const double s = x1 * x1 - x3 * x3;
    // Subtracting the third point removes c, then b is eliminated. Points (1,1), (2,4), (3,9) give
    // a = 2/2 = 1, then b = 0 and c = 0. b needs a, and c needs both.
    a = (d * (y2 - y3) - (x2 - x3) * (y1 - y3)) / (d * (x2 * x2 - x3 * x3) - (x2 - x3) * s);
    b = ((y1 - y3) - s * a) / d;
    c = y3 - (a * x3 + b) * x3;
}

// False means no usable maximum, with mean and sigma left at 0. True with sigma 0 means the
// parabola was fitted but no width could be measured.
template <typename T>
bool fitSingleSpectrum(const T* values, uint64_t count, uint32_t first, uint32_t last, double& mean, double& sigma)
{
    mean = 0;
    sigma = 0;
    if (!values || count == 0)
        return false;
    // The window never reaches past the spectrum.
    const uint64_t end = std::min<uint64_t>(last, count - 1);
    // When first lies beyond the spectrum or after last, the loop reads nothing and p stays at
    // first; the range checks below must come before values[p] is used for the fit.
    uint64_t p = first;
    if (first <= last) {
        for (uint64_t i = first; i <= end; ++i)
            if (double(values[i]) > double(values[p]))
                p = i;
    }
    if (p == 0)
        return false;
    // The count test comes first because count - 2 would wrap for an unsigned count below 2.
    if (count < 3 || p >= count - 2)
        return false;
    double a, b, c;
    quadraticFit(double(p - 1), double(values[p - 1]), double(p), double(values[p]), double(p + 1),
                 double(values[p + 1]), a, b, c);
    mean = a != 0 ? -b / (2 * a) : 0.0;
    // Adding 0.5 before truncation rounds to the nearest channel: mean 100.6 gives 101.1, so q is
    // 101.
    const double qd = mean + 0.5;
    // A position that is not a channel of the spectrum (negative, beyond it, not a number).
    if (!(qd >= 1.0) || qd >= double(count))
        return true;
    const uint64_t q = uint64_t(int32_t(qd >= 2147483647.0 ? 2147483647.0 : qd));
    if (q == 0 || q >= count)
        return true;
    const double h = 0.5 * double(values[q]);
    // Fails for a zero or negative height, where half the value is not below the value itself.
    if (!(double(values[q]) > h))
        return true;
    uint64_t r = q;
    while (r + 1 < count && double(values[r + 1]) > h)
        ++r;
    uint64_t l = q;
    while (l >= 1 && double(values[l - 1]) > h)
        --l;
    // A side that never falls to half height has no crossing: no width.
    if (r + 1 >= count || l == 0)
        return true;
    // r is the last channel above h and r + 1 is not above it, so the divisor is positive. With r
    // = 12, values 60 and 40 and h = 50, the crossing is 12 + 10/20 = 12.5.
    const double vrH = double(values[r]), vrL = double(values[r + 1]);
    const double xR = double(r) + (vrH - h) * 1.0 / (vrH - vrL);
    const double vlH = double(values[l]), vlL = double(values[l - 1]);
    const double xL = double(l - 1) + (h - vlL) * 1.0 / (vlH - vlL);
    sigma = (xR - xL) / kFwhmPerSigma;
    return true;
}

// The template body lives in this source file, so any other element type used elsewhere needs its
// own instantiation here.
template bool fitSingleSpectrum<double>(const double*, uint64_t, uint32_t, uint32_t, double&, double&);

uint32_t getMaxIndex(const double* x, const double* y, uint32_t count, uint32_t lo, uint32_t hi)
{
    bool found = false;
    uint32_t best = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (x[i] < double(lo))
            continue;
        // Stopping here relies on x being in ascending order.
        if (x[i] > double(hi))
            break;
        if (!found || y[i] > y[best]) {
            best = i;
            found = true;
        }
    }
    return found ? best : windowFallback(lo, hi);
}

// The first pass finds the window's highest value; the second walks in from the right and settles
// on the first peak that is high enough and has clearly ended.
uint32_t getMaxIndexFromRight(const double* x, const double* y, uint32_t count, uint32_t lo, uint32_t hi)
{
    bool any = false;
    uint32_t g = 0;
    for (uint32_t k = count; k-- > 0;) {
        if (!inWindow(x[k], lo, hi))
            continue;
        if (!any || y[k] > y[g])
            g = k;
        any = true;
    }
    if (!any)
        return windowFallback(lo, hi);
    bool haveM = false;
    uint32_t m = 0;
    for (uint32_t k = count; k-- > 0;) {
        if (!inWindow(x[k], lo, hi))
            continue;
        if (!haveM || y[k] > y[m]) {
            m = k;
            haveM = true;
        }
        // For values 100, 10, 40, 5 the walk stops at 10, since 10 < 20 and 40 > 33.3, and returns
        // the 40. With 30 in its place the walk would go on to the 100.
        if (y[k] < 0.5 * y[m] && y[m] > y[g] / 3.0)
            break;
    }
    return m;
}

double findPeakMeanX(const double* x, const double* y, uint32_t count, uint32_t lo, uint32_t hi)
{
    const int64_t p = getMaxIndex(x, y, count, lo, hi);
    // The signed comparison keeps count - 2 from wrapping for tiny counts. A result of 0 means
    // that no parabola vertex was available.
    if (p > 0 && p < int64_t(count) - 2 && x[p - 1] != x[p] && x[p] != x[p + 1] && x[p - 1] != x[p + 1]) {
        double a, b, c;
        quadraticFit(x[p - 1], y[p - 1], x[p], y[p], x[p + 1], y[p + 1], a, b, c);
        if (a != 0)
            return -b / (2 * a);
    }
    return 0;
}

// Same half-height walk as fitSingleSpectrum, but the crossings are interpolated in x, so uneven
// spacing is allowed. 0 means no width.
double getSigma(const double* x, const double* y, uint32_t count, uint32_t peak)
{
    if (peak >= count)
        return 0;
    const double h = 0.5 * y[peak];
    if (!(y[peak] > h))
        return 0;
    uint32_t r = peak;
    while (r + 1 < count && y[r + 1] > h)
        ++r;
    uint32_t l = peak;
    while (l >= 1 && y[l - 1] > h)
        --l;
    if (r + 1 >= count || l == 0)
        return 0;
    const double xR = x[r] + (y[r] - h) * (x[r + 1] - x[r]) / (y[r] - y[r + 1]);
    const double xL = x[l - 1] + (h - y[l - 1]) * (x[l] - x[l - 1]) / (y[l] - y[l - 1]);
    return (xR - xL) / kFwhmPerSigma;
}

double calculateMax(const double* x, const double* y, uint64_t count, uint32_t lo, uint32_t hi)
{
    bool found = false;
    uint64_t best = 0;
    for (uint64_t i = 0; i < count; ++i)
        if (inWindow(x[i], lo, hi) && (!found || y[i] > y[best])) {
            best = i;
            found = true;
        }
    return found ? x[best] : double(windowFallback(lo, hi));
}

double calculateCentroid(const double* x, const double* y, uint64_t count, uint32_t lo, uint32_t hi)
{
    double weighted = 0, sum = 0;
    for (uint64_t i = 0; i < count; ++i)
        if (inWindow(x[i], lo, hi)) {
            weighted += x[i] * y[i];
            sum += y[i];
        }
    // An empty window, or values cancelling to zero, gives 0. For x = 10, 11, 12 and y = 1, 2, 1
    // the result is 44/4 = 11.
    return sum != 0 ? weighted / sum : 0.0;
}

// For a given t, solves T = a*E + b - c/(E - t) through (E1, T1) and (E2, T2) with T = 0 at Eth. c
// must come first, then b, then a. The outputs are passed in the order c, b, a.
void calcCalibCoeffs(double t, double& c, double& b, double& a, double E1, double T1, double E2, double T2, double Eth)
{
    const double D = (E1 / (E2 - t) - E2 / (E1 - t)) * (E1 - Eth) + (Eth / (E1 - t) - E1 / (Eth - t)) * (E1 - E2);
    c = D != 0 ? (-Eth * T1 * (E1 - E2) - (E1 - Eth) * (T2 * E1 - T1 * E2)) / D : 0.0;
    b = E1 != E2 ? ((c / (E2 - t)) * E1 + T2 * E1 - (c / (E1 - t)) * E2 - T1 * E2) / (E1 - E2) : 0.0;
    a = (c / (E1 - t) + T1 - b) / E1;
}

// The remaining point (E0, T0) fixes t: the difference is zero when the curve also passes through
// it.
double calcDiff(double t, double E0, double T0, double E1, double T1, double E2, double T2, double Eth)
{
    double a, b, c;
    calcCalibCoeffs(t, c, b, a, E1, T1, E2, T2, Eth);
    return T0 - (a * E0 + b - c / (E0 - t));
}

// t1 and t2 are both the starting values and the result. A positive return is the number of rounds
// until they lie within eps; a negative one means it stopped early. Zero can mean either no round
// was needed or none was possible.
int findT(double& t1, double& t2, double eps, double E0, double T0, int limit, double E1, double T1, double E2,
          double T2, double Eth)
{
    double d1 = calcDiff(t1, E0, T0, E1, T1, E2, T2, Eth);
    double d2 = calcDiff(t2, E0, T0, E1, T1, E2, T2, Eth);
    int n = 0;
    if (std::fabs(t2 - t1) <= eps)
        return 0;
    if (limit < 0)
        limit = 0;
    do {
        if (d1 == d2)
            return -n;
        if (n == limit)
            return -limit;
        // Zero of the straight line through both differences; the equality test above keeps the
        // divisor from being zero. With t1 = 1, d1 = 2, t2 = 3, d2 = -2 it gives tn = 2.
        double tn = t1 - (t2 - t1) * d1 / (d2 - d1);
        tn = std::min(tn, Eth);
        const double dn = calcDiff(tn, E0, T0, E1, T1, E2, T2, Eth);
        if (d1 * dn >= 0) {
            t2 = tn;
            d2 = dn;
        } else {
            t1 = tn;
            d1 = dn;
        }
        // Each difference must move with its t, or the next line would be drawn through mismatched
        // points.
        if (t2 < t1) {
            std::swap(t1, t2);
            std::swap(d1, d2);
        }
        ++n;
    } while (std::fabs(t2 - t1) > eps);
    return n;
}

bool calculateCalibrationCoeffs(uint64_t count, const double E[3], const double* P0, const double* P1,
                                const double* P2, double Eth, double offset, double* A, double* B, double* C,
                                double* T, const double defaults[3], const bool* abort)
{
    // Only NaN is replaced by 0; a NaN from the search for t reaches all four outputs this way.
    const auto finite = [](double v) { return std::isnan(v) ? 0.0 : v; };
    for (uint64_t i = 0; i < count; ++i) {
        // Pixels not yet reached keep their previous output values, and the return value does not
        // reveal the stop.
        if (abort && *abort)
            return true;
        double t1 = 1.0, t2 = 3.0;
        double y0 = P0[i], y1 = P1[i], y2 = P2[i];
        // -1 marks a missing peak. One missing value replaces all three, so measured and default
        // positions are never mixed in one fit.
        if (y0 == -1.0 || y1 == -1.0 || y2 == -1.0) {
            y0 = defaults[0];
            y1 = defaults[1];
            y2 = defaults[2];
        }
        double T0 = y0 - offset, T1 = y1 - offset, T2 = y2 - offset;
        findT(t1, t2, 0.01, E[0], T0, 50, E[1], T1, E[2], T2, Eth);
        double t = t1;
        double a, b, c;
        calcCalibCoeffs(t, c, b, a, E[1], T1, E[2], T2, Eth);
        // A negative slope sends the pixel through a second solve with the default peaks; that
        // result is stored without another slope test.
        if (a < 0) {
            T0 = defaults[0] - offset;
            T1 = defaults[1] - offset;
            T2 = defaults[2] - offset;
            findT(t1, t2, 0.01, E[0], T0, 50, E[1], T1, E[2], T2, Eth);
            t = t1;
            calcCalibCoeffs(t, c, b, a, E[1], T1, E[2], T2, Eth);
        }
        A[i] = finite(a);
        B[i] = finite(b);
        C[i] = finite(c);
        T[i] = finite(t);
    }
    return true;
}

// Fits M = (P*ln X + Q)*ln E + R*X + S exactly through MA at (E1, X1), MB at (E1, X2), MC at (E2,
// X1) and MD at (E2, X2). The energies and X values must be positive, and each pair must differ.
void calculateModelPlain(double E1, double E2, double X1, double X2, const double* MA, const double* MB,
                         const double* MC, const double* MD, uint64_t count, double* P, double* Q, double* R,
                         double* S)
{
    const double LE1 = std::log(E1), LE2 = std::log(E2), LX1 = std::log(X1), LX2 = std::log(X2);
    for (uint64_t i = 0; i < count; ++i) {
        const double s1 = (MC[i] - MA[i]) / (LE2 - LE1);
        const double s2 = (MD[i] - MB[i]) / (LE2 - LE1);
        const double i1 = MA[i] - LE1 * s1;
        const double i2 = MB[i] - LE1 * s2;
        // The slopes in ln E are interpolated over ln X, the intercepts over X itself.
        P[i] = (s2 - s1) / (LX2 - LX1);
        Q[i] = s1 - P[i] * LX1;
        R[i] = (i2 - i1) / (X2 - X1);
        S[i] = i1 - R[i] * X1;
    }
}

void calculateModelBend(double E1, double E2, double X1, double X2, const double* MA, const double* MB,
                        const double* MC, const double* MD, uint64_t count, double* P, double* Q, double* R,
                        double* S, double f, double g)
{
    if (f <= 0) {
        calculateModelPlain(E1, E2, X1, X2, MA, MB, MC, MD, count, P, Q, R, S);
        return;
    }
    // Dividing each corner by its bend factor lets the plain fit times that factor reproduce the
    // measured corners.
    const double kA = bend(E1, X1, f, g), kB = bend(E1, X2, f, g), kC = bend(E2, X1, f, g), kD = bend(E2, X2, f, g);
    // One pixel at a time through the plain fit, so that no scratch arrays are needed.
    for (uint64_t i = 0; i < count; ++i) {
        const double a = MA[i] / kA, b = MB[i] / kB, c = MC[i] / kC, d = MD[i] / kD;
        calculateModelPlain(E1, E2, X1, X2, &a, &b, &c, &d, 1, P + i, Q + i, R + i, S + i);
    }
}

// Newton's method for the X at which bend factor times plain model equals target, starting from
// 1.03 * E. A fractional iterations rounds up: 2.5 runs three rounds.
double calibrateData(double E, double f, double g, double iterations, const double* P, const double* Q,
                     const double* R, const double* S, uint64_t pixel, double target)
{
    if (target == 0)
        return 0;
    double X = 1.03 * E;
    if (!(iterations > 0))
        return X;
    double k = 1, m = 1;
    const double LE = std::log(E);
    const double p = P[pixel], q = Q[pixel], r = R[pixel], s = S[pixel];
    for (double n = 0; n < iterations; n += 1) {
        if (f != 0) {
            const double u = X - E + g * f + f;
            m = std::max(f, u);
            // For positive f, below this limit the factor would turn negative. X is put back to
            // where u equals f, so k is 0.
            if (u < f)
                X = E - g * f;
            k = 1 - f / m;
        } else {
            // Without bending, X is held at E or above before its logarithm is taken.
            X = std::max(X, E);
        }
        const double Y = r * X + (p * std::log(X) + q) * LE + s;
        // The divisor is the product rule: f / (m * m) is the slope of k, and LE * p / X + r is
        // the slope of Y.
        X = X - (k * Y - target) / (Y * f / (m * m) + (LE * p / X + r) * k);
    }
    return X;
}

} // namespace CalibCalc
