// Energy calibration of pixel detectors from measured spectra: peaks of a spectrum or of
// sampled (position, value) data with their width, maximum and centroid, the per-pixel
// coefficients of the ToT calibration function f(E) = a E + b - c / (E - t), and the fit and
// inversion of the two-variable model Y(E, X) = (P ln X + Q) ln E + R X + S with its bend
// k(E, X) = 1 - f / ((X - E) + (g + 1) f).
//
// Free functions without state on the caller's arrays; nothing is allocated. A window
// [lo, hi] of sample positions is compared as doubles; where no sample lies in it the index
// functions answer (hi - lo) / 2, half the window's width.
#pragma once

#include <cstdint>

namespace CalibCalc {

// Full width at half maximum over sigma.
inline constexpr double kFwhmPerSigma = 2.35482004503;

// The parabola y = a x^2 + b x + c through three points; a = b = 0 and c the mean of the
// values when two positions are equal.
void quadraticFit(double x1, double y1, double x2, double y2, double x3, double y3, double& a, double& b, double& c);

// The peak of channels first..last (clipped to the spectrum): mean from the parabola through
// the highest channel and its neighbours, sigma from the half-height crossings (0 when a side
// has none). false (mean and sigma 0) when the peak lies in channel 0 or one of the last two.
template <typename T>
bool fitSingleSpectrum(const T* values, uint64_t count, uint32_t first, uint32_t last, double& mean, double& sigma);

uint32_t getMaxIndex(const double* x, const double* y, uint32_t count, uint32_t lo, uint32_t hi);
uint32_t getMaxIndexFromRight(const double* x, const double* y, uint32_t count, uint32_t lo, uint32_t hi);
double findPeakMeanX(const double* x, const double* y, uint32_t count, uint32_t lo, uint32_t hi);
// Sigma of the peak at index peak from its half-height crossings; 0 when a side has none.
double getSigma(const double* x, const double* y, uint32_t count, uint32_t peak);
double calculateMax(const double* x, const double* y, uint64_t count, uint32_t lo, uint32_t hi);
// 0 when the values in the window sum to 0 (or none lies in it).
double calculateCentroid(const double* x, const double* y, uint64_t count, uint32_t lo, uint32_t hi);

// a, b and c of f through (Eth, 0), (E1, T1) and (E2, T2) for the given t.
void calcCalibCoeffs(double t, double& c, double& b, double& a, double E1, double T1, double E2, double T2, double Eth);
// The residual T0 - f(E0) of a third point with the coefficients of calcCalibCoeffs.
double calcDiff(double t, double E0, double T0, double E1, double T1, double E2, double T2, double Eth);
// Secant steps from the pair t1, t2 towards the t at which calcDiff vanishes; t1 holds the
// result. The number of steps, 0 when the pair starts within eps, negative when the residuals
// became equal or the limit was reached.
int findT(double& t1, double& t2, double eps, double E0, double T0, int limit, double E1, double T1, double E2,
          double T2, double Eth);
// Per pixel the coefficients through the three peak positions (the defaults where a peak is
// -1, and again when a comes out negative). Stops at once, returning true, when *abort is set.
bool calculateCalibrationCoeffs(uint64_t count, const double E[3], const double* P0, const double* P1,
                                const double* P2, double Eth, double offset, double* A, double* B, double* C,
                                double* T, const double defaults[3], const bool* abort);

void calculateModelPlain(double E1, double E2, double X1, double X2, const double* MA, const double* MB,
                         const double* MC, const double* MD, uint64_t count, double* P, double* Q, double* R,
                         double* S);
void calculateModelBend(double E1, double E2, double X1, double X2, const double* MA, const double* MB,
                        const double* MC, const double* MD, uint64_t count, double* P, double* Q, double* R,
                        double* S, double f, double g);
// X such that the bent model of pixel i gives target at energy E, by iterations Newton steps.
double calibrateData(double E, double f, double g, double iterations, const double* P, const double* Q,
                     const double* R, const double* S, uint64_t pixel, double target);

} // namespace CalibCalc
