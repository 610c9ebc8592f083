/*
 * Fits curves to data by walking along the chi-square gradient until a step no longer pays.
 * FindTrialPoint, directly or through InitFit, puts start values in par; FinishFit then repeats
 * MakeNewtonStep, which takes the gradient, probes chi-square on both sides of par and moves it.
 * Function and GetChiSquare(p) are virtual, so the subclasses supply curve and data while the
 * stepping stays shared. chis and derNorm are caches in which -1 means stale; the trial points set
 * both to -1. trialPar is scratch space for the probes, derDir holds the last gradient, and the
 * data are referenced, not copied.
 */
#include "fitfunc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

double gaussDistrib(double x)
{
    // The upper tail beyond 6 is below 1e-9, so it is rounded away; through the reflection below,
    // x <= -6 gives exactly 0.
    if (x >= 6)
        return 1;
    // The polynomial holds for x >= 0 only. Negative x uses the symmetry of the curve, which
    // recurses once at most.
    if (x < 0)
        return 1 - gaussDistrib(-x);
    // At x = 0, k is 1 and the coefficients sum to about 1.25331; times 0.39894 that is 0.5, so
    // the result is 0.5 as symmetry demands.
    const double k = 1 / (1 + 0.2316419 * x);
    const double poly =
        k * (0.3193815 + k * (-0.3565638 + k * (1.781478 + k * (-1.821256 + k * 1.330274))));
    return 1 - 0.3989422803 * std::exp(-x * x / 2) * poly;
}

// ---- FitFunc --------------------------------------------------------------------------------

FitFunc::FitFunc() : FitFunc(1) {}

FitFunc::FitFunc(unsigned n)
{
    // Must come before CreateBuffers, which compares n with numPar and frees old arrays when
    // numPar is not 0.
    InitVariables();
    CreateBuffers(n);
    // With no parameters Initialize is not reached; the negative iteration keeps CanIterate false.
    if (n == 0)
        iteration = -2;
}

FitFunc::~FitFunc()
{
    freeBuffers();
}

void FitFunc::InitVariables()
{
    numPar = 0;
    par = parStep = lastPar = trialPar = derDir = nullptr;
    parFixed = nullptr;
    centralDiff = true;
    maxSmallSteps = 3;
    dataSigma = 0;
    chis = -1;
    lastChis = -1;
    derNorm = -1;
    stepNorm = 0;
    iteration = -1;
    smallSteps = 0;
    points = nullptr;
}

// Leaves null pointers and numPar = 0, so a repeated call does no harm: the subclass destructors
// free through CreateBuffers(0) and the base destructor comes here again.
void FitFunc::freeBuffers()
{
    delete[] par;
    delete[] parStep;
    delete[] parFixed;
    delete[] lastPar;
    delete[] trialPar;
    delete[] derDir;
    par = parStep = lastPar = trialPar = derDir = nullptr;
    parFixed = nullptr;
    numPar = 0;
}

void FitFunc::CreateBuffers(unsigned n)
{
    // An unchanged size keeps the arrays with their values, flags and steps; it does not reset
    // them.
    if (n == numPar)
        return;
    if (numPar != 0)
        freeBuffers();
    if (n == 0)
        return;
    // Every array starts at 0: a fit whose trial point fails goes on from defined values.
    par = new double[n]();
    parStep = new double[n]();
    parFixed = new bool[n]();
    lastPar = new double[n]();
    trialPar = new double[n]();
    derDir = new double[n]();
    // Set before Initialize, whose loops run over numPar. Called from a constructor, Initialize
    // resolves to the base version, so subclass constructors set their own flags afterwards.
    numPar = n;
    Initialize();
}

void FitFunc::Initialize()
{
    for (unsigned i = 0; i < numPar; ++i) {
        parFixed[i] = false;
        parStep[i] = 1e-5;
        lastPar[i] = 0;
    }
    lastChis = -1;
    ComputeStepNorm();
    iteration = -1;
}

// Length of the step vector over the free parameters. It is a stored value, so it has to be
// computed again after parStep or parFixed changes.
void FitFunc::ComputeStepNorm()
{
    double sum = 0;
    for (unsigned i = 0; i < numPar; ++i)
        if (!parFixed[i])
            sum += parStep[i] * parStep[i];
    stepNorm = sum < 1e-10 ? 0.0 : std::sqrt(sum);
}

unsigned FitFunc::GeetNumOfFreeParams() const
{
    unsigned n = 0;
    for (unsigned i = 0; i < numPar; ++i)
        n += !parFixed[i];
    return n;
}

// Picks the distance t at which the free parameter with the largest gradient component moves by
// exactly its own parStep. With derDir (0.6, 0.8) and steps (0.1, 0.2), t = 0.2 / 0.8 = 0.25,
// moving the parameters by 0.15 and 0.2. A zero gradient divides by 1 instead of 0.
double FitFunc::ComputeStepAlongDerDir() const
{
    unsigned k = 0;
    double best = -1;
    for (unsigned i = 0; i < numPar; ++i)
        if (!parFixed[i] && std::fabs(derDir[i]) > best) {
            best = std::fabs(derDir[i]);
            k = i;
        }
    if (numPar == 0)
        return 0;
    const double component = best > 0 ? best : 0.0;
    return parStep[k] / (component != 0 ? component : 1.0);
}

void FitFunc::BackupLastPar()
{
    for (unsigned i = 0; i < numPar; ++i)
        lastPar[i] = par[i];
    lastChis = chis;
}

double FitFunc::GetChiSquare(const double* p)
{
    // Without data the sum is 0, which MakeNewtonStepFunc takes as a finished fit.
    if (!points)
        return 0;
    double sum = 0;
    for (const Pixel& point : *points) {
        const double r = point.value - Function(point.position, p);
        sum += r * r;
    }
    return sum;
}

double FitFunc::GetChiSquare()
{
    // A sum of squares is never negative, so a negative chis can mark a value that has yet to be
    // computed.
    if (chis < 0)
        chis = GetChiSquare(par);
    return chis;
}

// Chi-square at distance t from par, with par untouched. Fixed parameters stay put because their
// derDir component is 0.
double FitFunc::GetChiSquareInDerDir(double t)
{
    for (unsigned i = 0; i < numPar; ++i)
        trialPar[i] = par[i] + t * derDir[i];
    return GetChiSquare(trialPar);
}

// Fills derDir with the unit gradient and returns its length before scaling. The direction points
// uphill, so chi-square falls at negative t near par.
double FitFunc::GetChisDerivative()
{
    if (derNorm > 0)
        return derNorm;
    for (unsigned i = 0; i < numPar; ++i)
        trialPar[i] = par[i];
    // Called for its side effect: it fills chis, which the one-sided difference below and
    // MakeNewtonStepFunc read directly.
    GetChiSquare();
    double sum = 0;
    for (unsigned i = 0; i < numPar; ++i) {
        if (parFixed[i]) {
            derDir[i] = 0;
            continue;
        }
        trialPar[i] = par[i] + parStep[i];
        const double plus = GetChiSquare(trialPar);
        if (centralDiff) {
            trialPar[i] = par[i] - parStep[i];
            const double minus = GetChiSquare(trialPar);
            derDir[i] = (plus - minus) / (2 * parStep[i]);
        } else {
            derDir[i] = (plus - chis) / parStep[i];
        }
        // Restored before the next parameter, so that each partial derivative is taken around par
        // itself.
        trialPar[i] = par[i];
        sum += derDir[i] * derDir[i];
    }
    // A length under 1e-5 counts as a flat spot; derDir is then left unscaled, which avoids
    // dividing by 0.
    derNorm = sum < 1e-10 ? 0.0 : std::sqrt(sum);
    if (derNorm != 0)
        for (unsigned i = 0; i < numPar; ++i)
            derDir[i] /= derNorm;
    return derNorm;
}

double FitFunc::GetNormalizedChis()
{
    double chi = GetChiSquare();
    const size_t n = points ? points->size() : 0;
    const unsigned free = GeetNumOfFreeParams();
    // Divides by the degrees of freedom only when there are more points than free parameters;
    // otherwise the unsigned difference would be 0 or wrap round.
    if (n > free)
        chi /= double(n - free);
    if (dataSigma > 0)
        chi /= dataSigma * dataSigma;
    return chi;
}

double FitFunc::Function(double, const double*)
{
    return 0;
}

bool FitFunc::FindTrialPoint()
{
    chis = -1;
    derNorm = -1;
    iteration = 0;
    smallSteps = 0;
    return points != nullptr;
}

// Compares addresses, not contents: the vector must be the very one the fit points to, and a trial
// point must have been set.
bool FitFunc::CanIterate(const std::vector<Pixel>* v)
{
    return v == points && iteration >= 0;
}

bool FitFunc::MakeStepInDerivDir(double t, double c)
{
    // Saves the point and its chi-square before the loop overwrites par.
    BackupLastPar();
    bool small = true;
    for (unsigned i = 0; i < numPar; ++i) {
        const double delta = derDir[i] * t;
        // A step never makes a parameter zero or negative.
        if (par[i] + delta > 0)
            par[i] = par[i] + delta;
        // A step counts as small only if no parameter's shift exceeds its parStep. One larger
        // shift sets the run of small steps back to 0.
        if (std::fabs(delta) > parStep[i])
            small = false;
    }
    ++iteration;
    chis = c;
    derNorm = -1;
    smallSteps = small ? smallSteps + 1 : 0;
    return c <= 0 || smallSteps >= maxSmallSteps;
}

bool FitFunc::MakeNewtonStep()
{
    return MakeNewtonStepFunc();
}

bool FitFunc::MakeNewtonStepFunc()
{
    // A negative iteration means no start values yet. The result is not checked, so after a failed
    // trial point the step works from whatever par holds.
    if (iteration < 0)
        FindTrialPoint();
    GetChisDerivative();
    const double c0 = chis;
    if (c0 <= 0)
        return false;
    const double h = ComputeStepAlongDerDir();
    if (h <= 0)
        return false;
    // c1 lies uphill at +h and c2 downhill at -h. A probe that reaches 0 is a perfect match, so it
    // is taken at once and ends the fit.
    const double c1 = GetChiSquareInDerDir(h);
    if (c1 <= 0) {
        MakeStepInDerivDir(h, c1);
        return false;
    }
    const double c2 = GetChiSquareInDerDir(-h);
    if (c2 <= 0) {
        MakeStepInDerivDir(-h, c2);
        return false;
    }
    // Turns the state after a move into the return value: true while chi-square is positive and
    // the run of small steps is below the limit.
    const auto goOn = [&](double c) { return c > 0 && smallSteps < maxSmallSteps; };
    double s = h;
    // A and B are the coefficients of the parabola A t^2 + B t + c0 through the three probes. With
    // h = 1, c0 = 5, c1 = 10 and c2 = 2, A = 1 and B = 4, so the minimum lies at t = -2. Without A
    // > 0 the parabola has no minimum and the doubling search takes over.
    const double A = ((c2 - c1) / (-2 * h) - (c0 - c1) / (-h)) / (-h);
    if (A > 0) {
        const double B = (c2 - c0) / (-h) + h * A;
        const double t = -B / (2 * A);
        const double c3 = GetChiSquareInDerDir(t);
        if (c3 < c0) {
            MakeStepInDerivDir(t, c3);
            return goOn(c3);
        }
        s = t;
    }
    // par is already lower than both neighbours at this step size, so the fit ends without moving.
    if (c0 < c1 && c0 < c2)
        return false;
    if (c2 < c1)
        s = -s;
    double prev = std::min(c1, c2);
    // Doubles the distance while chi-square does not rise, then takes the last good one. If 8 at
    // the first distance is followed by 5 at twice and 7 at four times that distance, the step is
    // twice the distance with 5. Equal values keep doubling, so the cap of 50 ends the search on a
    // flat chi-square.
    for (int k = 0;;) {
        const double c = GetChiSquareInDerDir(2 * s);
        if (c <= 0) {
            MakeStepInDerivDir(2 * s, c);
            return false;
        }
        if (c > prev) {
            MakeStepInDerivDir(s, prev);
            return goOn(prev);
        }
        prev = c;
        s = 2 * s;
        if (++k == 50) {
            MakeStepInDerivDir(s, prev);
            return goOn(prev);
        }
    }
}

// True does not tell why the fit ended: zero chi-square, small steps and no lower neighbour all
// look alike. With n = 0 it is false. MakeNewtonStep is virtual, so a subclass can prepare each
// step.
bool FitFunc::FinishFit(unsigned n)
{
    for (unsigned i = 0; i < n; ++i)
        if (!MakeNewtonStep())
            return true;
    return false;
}

// ---- shared by the spectrum fits --------------------------------------------------------------

namespace {

// The index in [from, to) whose value is closest to target (first of equals); empty when the
// range is.
uint32_t closestIndex(const double* v, uint32_t from, uint32_t to, double target, uint32_t empty)
{
    // Callers choose what an empty range means, and must keep to within the array, since no length
    // is known here.
    if (from >= to)
        return empty;
    uint32_t best = from;
    for (uint32_t i = from + 1; i < to; ++i)
        if (std::fabs(v[i] - target) < std::fabs(v[best] - target))
            best = i;
    return best;
}

// The index of the largest value in [from, to) (first of equals; from when the range is empty).
uint32_t maxIndex(const double* v, uint32_t from, uint32_t to)
{
    uint32_t best = from;
    for (uint32_t i = from; i < to; ++i)
        if (v[i] > v[best])
            best = i;
    return best;
}

// The sum of squared residuals over the fit range's channels that lie inside the values.
template <typename Fit>
double rangeChiSquare(Fit& fit, const double* p)
{
    if (!fit.values)
        return 0;
    // The channel number itself is the model's x, and the range is clipped to the data.
    const uint32_t end = std::min(fit.fitEnd, fit.valueCount);
    double sum = 0;
    for (uint32_t i = fit.fitFirst; i < end; ++i) {
        const double r = fit.values[i] - fit.Function(double(i), p);
        sum += r * r;
    }
    return sum;
}

} // namespace

// ---- GerfFit --------------------------------------------------------------------------------

GerfFit::GerfFit() : FitFunc(5)
{
    parFixed[4] = true;
    dataSigma = 2.0;
}

GerfFit::~GerfFit()
{
    CreateBuffers(0);
}

bool GerfFit::InitFit(const double* data, uint32_t count, uint32_t first, uint32_t end, bool fixRight)
{
    values = data;
    valueCount = count;
    fitFirst = first;
    fitEnd = end;
    iteration = -1;
    smallSteps = 0;
    // Set before FindTrialPoint, which uses the flag to choose between 0 and the measured right
    // level.
    parFixed[4] = fixRight;
    return FindTrialPoint();
}

double GerfFit::GetChiSquare(const double* p)
{
    return rangeChiSquare(*this, p);
}

double GerfFit::Function(double x, const double* p)
{
    p = orPar(p);
    const double mean = p[0], height = p[1], sigma = p[2], left = p[3], right = p[4];
    const double d = x - mean;
    // The edge runs from left far below the mean to right far above it and is halfway at the mean.
    // The peak adds only what is missing to height there: with left 10, right 4 and height 50 the
    // edge gives 7 and the peak 43.
    const double edge = sigma != 0 ? left - (left - right) * gaussDistrib(d / sigma) : 0.0;
    double g;
    if (std::fabs(sigma) < 1e-100) {
        g = d == 0 ? 1.0 : 0.0;
    } else {
        const double z = d / std::fabs(sigma);
        g = std::exp(-z * z / 2);
    }
    return edge + (height - (left + right) / 2) * g;
}

uint32_t GerfFit::findMaxIndex() const
{
    // The end must lie strictly below the value count, so a range up to the last channel is
    // refused too. The 0 returned then is also a valid index.
    if (fitEnd >= valueCount || fitFirst >= valueCount)
        return 0;
    return maxIndex(values, fitFirst, fitEnd);
}

uint32_t GerfFit::findMinIndex(uint32_t first, uint32_t end) const
{
    if (end >= valueCount || first >= valueCount)
        return 0;
    uint32_t best = first;
    for (uint32_t i = first; i < end; ++i)
        if (values[i] < values[best])
            best = i;
    return best;
}

double GerfFit::calcAverage(uint32_t from, uint32_t to) const
{
    if (to <= from)
        return 0;
    double sum = 0;
    for (uint32_t i = from; i < to && i < valueCount; ++i)
        sum += values[i];
    // Channels past the data add nothing but still count in the divisor, so they weigh in as 0.
    return sum / double(to - from);
}

// Takes the channels nearest to half height on both sides of the peak and converts their distance
// to sigma: 40 and 64 give 24 / 2.3548, about 10.19 channels.
double GerfFit::findSigma(uint32_t peak, double height, uint32_t first, double level) const
{
    const double mid = level + (height - level) / 2;
    const uint32_t end = std::min(fitEnd, valueCount);
    const uint32_t iL = closestIndex(values, first, std::min(peak, end), mid, 0);
    const uint32_t iR = closestIndex(values, peak, end, mid, peak);
    return (double(iR) - double(iL)) / kFwhmPerSigma;
}

bool GerfFit::FindTrialPoint()
{
    if (!values || fitEnd >= valueCount || fitFirst >= valueCount)
        return false;
    const uint32_t m = maxIndex(values, fitFirst, fitEnd);
    // Happens only when the range is empty, where maxIndex returns its start.
    if (m >= fitEnd)
        return false;
    // The left level is averaged around the lowest channel before the peak, from three below it to
    // two above, clipped to the fit range. The n >= 3 test keeps the unsigned subtraction from
    // wrapping.
    const uint32_t n = findMinIndex(fitFirst, m);
    const uint32_t lo = std::max(n >= 3 ? n - 3 : 0u, fitFirst);
    const uint32_t hi = std::min(n + 3, fitEnd);
    const double left = hi > lo ? calcAverage(lo, hi) : 0.0;
    const double right = fitEnd >= 5 ? calcAverage(fitEnd - 5, fitEnd) : 0.0;
    const double height = values[m];
    // Half height is measured from the higher of the two levels, so that it lies above the
    // background on both sides.
    const double base = std::max(left, right);
    const double mid = base + (height - base) / 2;
    const uint32_t iL = closestIndex(values, n, m, mid, 0);
    const uint32_t iR = closestIndex(values, m, fitEnd, mid, m);
    const double sigma = double(uint32_t(iR - iL)) / kFwhmPerSigma;
    if (sigma == 0)
        return false;
    par[0] = m;
    par[1] = height;
    par[2] = sigma;
    par[3] = left;
    par[4] = parFixed[4] ? 0.0 : right;
    const double steps[5] = {0.5, 1.0, 0.5, 0.09, 1.0};
    std::memcpy(parStep, steps, sizeof steps);
    ComputeStepNorm();
    chis = -1;
    derNorm = -1;
    iteration = 0;
    smallSteps = 0;
    // Prints the measured right level even when par[4] is held at 0.
    std::printf("TP: Mean:%f, Sigma: %f, Left: %f, RIght: %f, height: %f\n", double(m), sigma, left, right, height);
    std::fflush(stdout);
    return values != nullptr;
}

// ---- FitFuncCalib ---------------------------------------------------------------------------

FitFuncCalib::FitFuncCalib() : FitFunc(4) {}

FitFuncCalib::~FitFuncCalib()
{
    CreateBuffers(0);
}

double FitFuncCalib::Function(double x, const double* p)
{
    p = orPar(p);
    const double a = p[0], b = p[1], c = p[2], t = p[3];
    // At t the formula would divide by 0 and below it the last term changes sign, so the curve is
    // 0 there. With a = 2, b = 10, c = 50, t = 3, x = 8 gives 16, while x = 4 gives -32 and is cut
    // to 0.
    if (x <= t)
        return 0;
    const double v = a * x + b - c / (x - t);
    return v > 0 ? v : 0.0;
}

double FitFuncCalib::GetChiSquare(const double* p)
{
    if (!points)
        return 0;
    const int64_t n = int64_t(points->size());
    double sum = 0;
    for (int64_t i = 0; i < n; ++i) {
        const Pixel& point = (*points)[size_t(i)];
        const double r = point.value - Function(point.position, p);
        // The last tailCount points weigh tailWeight times as much: of 10 points, numbers 7, 8 and
        // 9 counted from 0. The signed index lets n - tailCount go negative, in which case all
        // points get the weight.
        sum += (i >= n - tailCount) ? r * r * tailWeight : r * r;
    }
    return sum;
}

bool FitFuncCalib::FindTrialPoint()
{
    const size_t n = points ? points->size() : 0;
    if (n <= 2)
        return false;
    const Pixel& third = (*points)[n - 3];
    const Pixel& lastPoint = (*points)[n - 1];
    if (third.position == lastPoint.position)
        return false;
    // Far from t the term c / (x - t) fades, so the line through the third-last and last points
    // gives a and b. This relies on the high positions standing at the end of the vector.
    const double a = (third.value - lastPoint.value) / (third.position - lastPoint.position);
    const double b = lastPoint.value - a * lastPoint.position;
    size_t j = 0;
    while (j < n && !((*points)[j].value > 1.0))
        ++j;
    // The two points used for c and t are the first and fourth after the first value above 1, so
    // four more points must follow it.
    if (j == n || j + 4 >= n)
        return false;
    if (numPar > 3) {
        // What the line leaves over is -c / (x - t), and two such residuals determine c and t. For
        // x1 = 5, r1 = -10, x2 = 8, r2 = -4, c = 20 and t = 3.
        const double x1 = (*points)[j + 1].position, r1 = (*points)[j + 1].value - a * x1 - b;
        const double x2 = (*points)[j + 4].position, r2 = (*points)[j + 4].value - a * x2 - b;
        const double c = (x1 - x2) * r1 * r2 / (r1 - r2);
        const double t = (x1 * r1 + c) / r1;
        par[0] = a;
        par[1] = b;
        par[2] = c;
        par[3] = t;
    }
    chis = -1;
    derNorm = -1;
    iteration = 0;
    smallSteps = 0;
    return points != nullptr;
}

// ---- TpxGaussFit ----------------------------------------------------------------------------

TpxGaussFit::TpxGaussFit() : FitFunc(12)
{
    // Only c, t, the width and the peak height (2, 3, 5, 6) are free. Entries 0 and 1 are derived
    // from them in MakeNewtonStep, and 7 to 11 are constants that must be filled before InitFit,
    // as its trial point reads them.
    const bool fixed[12] = {true, true, false, false, true, false, false, true, true, true, true, true};
    std::memcpy(parFixed, fixed, sizeof fixed);
}

TpxGaussFit::~TpxGaussFit()
{
    CreateBuffers(0);
}

bool TpxGaussFit::InitFit(const double* data, uint32_t count, uint32_t first, uint32_t end)
{
    values = data;
    valueCount = count;
    fitFirst = first;
    fitEnd = end;
    iteration = -1;
    smallSteps = 0;
    return FindTrialPoint();
}

double TpxGaussFit::GetChiSquare(const double* p)
{
    return rangeChiSquare(*this, p);
}

double TpxGaussFit::Function(double x, const double* p)
{
    p = orPar(p);
    const double a = p[0], b = p[1], c = p[2], t = p[3];
    double E = 0;
    if (a != 0) {
        // Solves a E + b - c / (E - t) = x for E as a quadratic, taking the root with the plus
        // sign. With a = 2, b = 10, c = 50, t = 3 and x = 16, u = -12, the root is 20 and E = 8.
        const double u = b - a * t - x;
        E = (std::sqrt(-4 * a * (x * t - b * t - c) + u * u) - u) / (2 * a);
    }
    const double s = std::fabs(p[5]);
    if (s < 1e-100)
        return E == p[4] ? p[6] : 0.0;
    const double z = (E - p[4]) / s;
    return p[6] * std::exp(-z * z / 4);
}

bool TpxGaussFit::MakeNewtonStep()
{
    const double c = par[2], t = par[3], T1 = par[7], T2 = par[8], E1 = par[9], E2 = par[10];
    // Makes the calibration curve pass through (E1, T1) and (E2, T2) for the current c and t:
    // subtracting the two equations gives a, and the second then gives b. E1 and E2 must differ.
    // Both stay constant during the step.
    const double a = (c / (E1 - t) + T1 - T2 - c / (E2 - t)) / (E1 - E2);
    par[0] = a;
    par[1] = T2 - E2 * a + c / (E2 - t);
    return MakeNewtonStepFunc();
}

// Moving mean over w values starting w / 2 before j; an even w reaches one value less to the
// right. Entries of dst near both ends are left as they were, and src and dst must be separate
// arrays, since later windows read earlier values again.
void TpxGaussFit::averageData(const double* src, uint32_t n, double* dst, uint32_t w)
{
    if (w == 0)
        return;
    const uint32_t half = w / 2;
    for (uint32_t j = half; j + half < n; ++j) {
        double sum = 0;
        for (uint32_t k = 0; k < w && j - half + k < n; ++k)
            sum += src[j - half + k];
        dst[j] = sum / w;
    }
}

uint32_t TpxGaussFit::findMaxIndex(const double* v, uint32_t first, uint32_t end) const
{
    if (end >= valueCount || first >= valueCount)
        return 0;
    return maxIndex(v, first, end);
}

// Searches only the rising side, from the start of the fit range up to end.
uint32_t TpxGaussFit::findIdxOfMiddleHeight(uint32_t end, double height, const double* v) const
{
    return closestIndex(v, fitFirst, std::min(end, valueCount), height / 2, 0);
}

bool TpxGaussFit::FindTrialPoint()
{
    if (!values || fitEnd >= valueCount || fitFirst >= valueCount)
        return false;
    // The smoothed copy starts at 0, so that the channels it does not cover read as 0.
    std::vector<double> sm(valueCount, 0.0);
    if (valueCount > 10)
        for (uint32_t k = 5; k < valueCount - 5; ++k) {
            double sum = 0;
            for (uint32_t i = k - 5; i <= k + 4; ++i)
                sum += values[i];
            sm[k] = sum / 10;
        }
    const uint32_t mr = findMaxIndex(values, fitFirst, fitEnd);
    const uint32_t ms = findMaxIndex(sm.data(), fitFirst, fitEnd);
    if (mr >= fitEnd || ms >= fitEnd)
        return false;
    const double T1 = par[7], T2 = par[8], E1 = par[9], E2 = par[10], E3 = par[11];
    // Start values assume t = 0, where T E = a E^2 + b E - c is a plain parabola. The three points
    // (E1, T1), (E2, T2) and (E3, smoothed peak channel) fix it: a is the second divided
    // difference, and b and c follow. The three energies must be distinct.
    const double a = ((ms * E3 - T2 * E2) / (E3 - E2) - (T1 * E1 - T2 * E2) / (E1 - E2)) / (E3 - E1);
    const double b = (T1 * E1 - T2 * E2) / (E1 - E2) - (E1 + E2) * a;
    const double c = parFixed[2] ? par[2] : E2 * b + a * E2 * E2 - T2 * E2;
    // The raw maximum is lifted by noise and the smoothed one flattened, so the start height is
    // their mean.
    const double G = (values[mr] + sm[ms]) / 2;
    const uint32_t C = findIdxOfMiddleHeight(ms, G, sm.data());
    double D = 0;
    // Converts the half-height channel to energy with the same inversion as Function at t = 0; its
    // distance from E3 is the half width from which par[5] is made.
    if (a != 0) {
        const double u = b - C;
        D = (std::sqrt(4 * a * c + u * u) - u) / (2 * a);
    }
    par[0] = a;
    par[1] = b;
    par[2] = c;
    par[3] = 0;
    par[4] = E3;
    par[5] = (E3 - D) / kHwhmPerWidth;
    par[6] = G;
    // Only the free parameters get steps of their own; the others keep theirs, which the search
    // does not use.
    parStep[2] = 0.1;
    parStep[3] = 0.01;
    parStep[5] = 0.001;
    parStep[6] = 0.001;
    ComputeStepNorm();
    chis = -1;
    derNorm = -1;
    iteration = 0;
    smallSteps = 0;
    return values != nullptr;
}
