// The numerical library of the module pyknack: the spectrum calibration toolbox, the fitting
// engine with its three fits, and the feeding of pixel events to the clusterer.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "calibcalc.h"
#include "fitfunc.h"
#include "pixelstoclusters.h"

namespace {

double totOf(double E, double a, double b, double c, double t)
{
    return a * E + b - c / (E - t);
}

} // namespace

TEST(CalibCalc, QuadraticFitThroughThreePointsOrTheirMean)
{
    double a, b, c;
    CalibCalc::quadraticFit(1, 2, 2, 5, 3, 10, a, b, c);   // y = x^2 + 1
    EXPECT_NEAR(a, 1, 1e-12);
    EXPECT_NEAR(b, 0, 1e-12);
    EXPECT_NEAR(c, 1, 1e-12);
    CalibCalc::quadraticFit(1, 3, 1, 6, 4, 9, a, b, c);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c, 6);
}

TEST(CalibCalc, SingleSpectrumPeaks)
{
    struct Case {
        const char* what;
        std::vector<double> v;
        uint32_t first, last;
        bool found;
        double mean, sigma;
    };
    const Case cases[] = {
        {"the Part's peak", {0, 1, 4, 1, 0}, 0, 4, true, 2.0, (2.0 + 2.0 / 3 - (1 + 1.0 / 3)) / 2.35482004503},
        {"peak in channel 0", {5, 1, 1, 1, 1}, 0, 4, false, 0, 0},
        {"peak in a last channel", {0, 1, 2, 3, 9}, 0, 4, false, 0, 0},
        {"fewer than three values", {1, 5}, 0, 1, false, 0, 0},
        {"empty", {}, 0, 10, false, 0, 0},
        {"window past the end is clipped", {0, 1, 4, 1, 0, 0}, 0, 4000, true, 2.0, 0.56621},
        {"first beyond the spectrum", {0, 1, 4, 1, 0}, 4000000000u, 4, false, 0, 0},
        {"first above last takes first", {0, 1, 4, 1, 0, 0}, 2, 0, true, 2.0, 0.56621},
        // The right side never falls to half height: no crossing, no width.
        {"no right crossing", {0, 1, 4, 3, 3, 3}, 0, 3, true, -1, 0},
        {"no left crossing", {3, 3, 3, 4, 1, 0, 0}, 1, 6, true, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double mean = -7, sigma = -7;
        EXPECT_EQ(CalibCalc::fitSingleSpectrum(c.v.data(), c.v.size(), c.first, c.last, mean, sigma), c.found);
        if (c.mean >= 0)
            EXPECT_NEAR(mean, c.mean, 1e-9);
        EXPECT_NEAR(sigma, c.sigma, 1e-5);
    }
}

TEST(CalibCalc, WindowSearchesOverSampledData)
{
    const std::vector<double> x = {1, 2, 3, 4, 5};
    // No sample in [10, 20]: half the window's width.
    EXPECT_EQ(CalibCalc::getMaxIndex(x.data(), x.data(), 5, 10, 20), 5u);
    EXPECT_EQ(CalibCalc::calculateMax(x.data(), x.data(), 5, 10, 20), 5.0);
    const std::vector<double> high = {1, 9, 1, 4, 1}, low = {1, 9, 1, 2, 1};
    EXPECT_EQ(CalibCalc::getMaxIndexFromRight(x.data(), high.data(), 5, 0, 10), 3u);
    EXPECT_EQ(CalibCalc::getMaxIndexFromRight(x.data(), low.data(), 5, 0, 10), 1u);
    EXPECT_EQ(CalibCalc::getMaxIndex(x.data(), high.data(), 5, 0, 10), 1u);
    EXPECT_EQ(CalibCalc::calculateMax(x.data(), high.data(), 5, 0, 10), 2.0);
    const std::vector<double> equal = {2, 2, 2, 2, 2};
    EXPECT_DOUBLE_EQ(CalibCalc::calculateCentroid(x.data(), equal.data(), 5, 2, 4), 3.0);
    EXPECT_EQ(CalibCalc::calculateCentroid(x.data(), equal.data(), 5, 10, 20), 0.0);
    const std::vector<double> peak = {0, 1, 4, 1, 0};
    const std::vector<double> pos = {10, 11, 12, 13, 14};
    EXPECT_NEAR(CalibCalc::findPeakMeanX(pos.data(), peak.data(), 5, 0, 100), 12.0, 1e-12);
    EXPECT_NEAR(CalibCalc::getSigma(pos.data(), peak.data(), 5, 2), 0.56621, 1e-5);
    // A peak whose side never falls to half height has no width.
    const std::vector<double> shoulder = {0, 1, 4, 3, 3};
    EXPECT_EQ(CalibCalc::getSigma(pos.data(), shoulder.data(), 5, 2), 0.0);
}

TEST(CalibCalc, CoefficientsOfTheToTFunction)
{
    const double a = 1.7, b = 30, c = 250, t = 2.5;
    // The threshold energy: the larger root of a E^2 + (b - a t) E - (b t + c) = 0.
    const double A = a, B = b - a * t, C = -(b * t + c);
    const double Eth = (-B + std::sqrt(B * B - 4 * A * C)) / (2 * A);
    ASSERT_NEAR(totOf(Eth, a, b, c, t), 0, 1e-9);
    const double E1 = 20, E2 = 60, E0 = 9;
    double ga, gb, gc;
    CalibCalc::calcCalibCoeffs(t, gc, gb, ga, E1, totOf(E1, a, b, c, t), E2, totOf(E2, a, b, c, t), Eth);
    EXPECT_NEAR(ga, a, 1e-9);
    EXPECT_NEAR(gb, b, 1e-7);
    EXPECT_NEAR(gc, c, 1e-6);
    EXPECT_NEAR(CalibCalc::calcDiff(t, E0, totOf(E0, a, b, c, t), E1, totOf(E1, a, b, c, t), E2,
                                    totOf(E2, a, b, c, t), Eth),
                0, 1e-9);

    // A pair closer than eps: nothing to do.
    double t1 = 1.0, t2 = 1.005;
    EXPECT_EQ(CalibCalc::findT(t1, t2, 0.01, E0, 0, 50, E1, 0, E2, 0, Eth), 0);
    EXPECT_EQ(t1, 1.0);
    EXPECT_EQ(t2, 1.005);
    // The secant steps find t from a fourth point on the curve.
    t1 = 1.0;
    t2 = 3.0;
    const int n = CalibCalc::findT(t1, t2, 1e-9, E0, totOf(E0, a, b, c, t), 50, E1, totOf(E1, a, b, c, t), E2,
                                   totOf(E2, a, b, c, t), Eth);
    EXPECT_GT(n, 0);
    EXPECT_NEAR(t1, t, 1e-6);

    // Per pixel from peak positions (ToT + offset); -1 takes the defaults.
    const double E[3] = {E0, E1, E2};
    const double offset = 3;
    const double p0[2] = {totOf(E0, a, b, c, t) + offset, -1.0};
    const double p1[2] = {totOf(E1, a, b, c, t) + offset, 5.0};
    const double p2[2] = {totOf(E2, a, b, c, t) + offset, 6.0};
    const double defaults[3] = {p0[0], p1[0], p2[0]};
    double As[2] = {-9, -9}, Bs[2] = {-9, -9}, Cs[2] = {-9, -9}, Ts[2] = {-9, -9};
    bool abort = true;
    EXPECT_TRUE(CalibCalc::calculateCalibrationCoeffs(2, E, p0, p1, p2, Eth, offset, As, Bs, Cs, Ts, defaults, &abort));
    EXPECT_EQ(As[0], -9);
    EXPECT_EQ(Ts[1], -9);
    EXPECT_TRUE(CalibCalc::calculateCalibrationCoeffs(2, E, p0, p1, p2, Eth, offset, As, Bs, Cs, Ts, defaults, nullptr));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(As[i], a, 1e-3);
        EXPECT_NEAR(Ts[i], t, 1e-2);
    }
}

TEST(CalibCalc, TwoVariableModelAndItsInversion)
{
    const double P = 0.3, Q = 2.0, R = 0.01, S = 4.0;
    const auto Y = [&](double E, double X) { return (P * std::log(X) + Q) * std::log(E) + R * X + S; };
    const double E1 = 10, E2 = 40, X1 = 20, X2 = 80;
    const double MA = Y(E1, X1), MB = Y(E1, X2), MC = Y(E2, X1), MD = Y(E2, X2);
    double p, q, r, s;
    CalibCalc::calculateModelPlain(E1, E2, X1, X2, &MA, &MB, &MC, &MD, 1, &p, &q, &r, &s);
    EXPECT_NEAR(p, P, 1e-9);
    EXPECT_NEAR(q, Q, 1e-9);
    EXPECT_NEAR(r, R, 1e-9);
    EXPECT_NEAR(s, S, 1e-9);
    double bp, bq, br, bs;
    CalibCalc::calculateModelBend(E1, E2, X1, X2, &MA, &MB, &MC, &MD, 1, &bp, &bq, &br, &bs, 0.0, 1.0);
    EXPECT_EQ(bp, p);
    EXPECT_EQ(bs, s);

    EXPECT_EQ(CalibCalc::calibrateData(30, 0, 0, 10, &p, &q, &r, &s, 0, 0), 0.0);
    EXPECT_DOUBLE_EQ(CalibCalc::calibrateData(30, 0, 0, 0, &p, &q, &r, &s, 0, 5.0), 1.03 * 30);
    // Without bend the Newton steps find X back from Y(E, X).
    EXPECT_NEAR(CalibCalc::calibrateData(30, 0, 0, 30, &p, &q, &r, &s, 0, Y(30, 50)), 50, 1e-6);
}

TEST(FitEngine, NormalDistributionFunction)
{
    EXPECT_NEAR(gaussDistrib(0), 0.50000017, 1e-8);
    EXPECT_NEAR(gaussDistrib(1), 0.8413448, 1e-7);
    EXPECT_EQ(gaussDistrib(7), 1.0);
    EXPECT_EQ(gaussDistrib(-7), 0.0);
}

TEST(FitEngine, StepsKeepParametersPositiveAndEndAfterSmallSteps)
{
    FitFunc fit(3);
    EXPECT_EQ(fit.iteration, -1);
    EXPECT_FALSE(fit.FinishFit(0));
    EXPECT_EQ(fit.iteration, -1);
    fit.par[0] = 0.2;
    fit.par[1] = 1.0;
    fit.par[2] = 1.0;
    fit.derDir[0] = -1;
    fit.derDir[1] = 1;
    fit.derDir[2] = 0;
    fit.parStep[0] = fit.parStep[1] = 1.0;
    EXPECT_FALSE(fit.MakeStepInDerivDir(0.3, 5.0));
    EXPECT_EQ(fit.par[0], 0.2);   // -0.3 would make it negative
    EXPECT_DOUBLE_EQ(fit.par[1], 1.3);
    EXPECT_EQ(fit.lastPar[1], 1.0);
    // Three steps no larger than the steps end the fit.
    EXPECT_FALSE(fit.MakeStepInDerivDir(0.5, 5.0));
    EXPECT_EQ(fit.smallSteps, 2);
    EXPECT_TRUE(fit.MakeStepInDerivDir(0.5, 5.0));
    EXPECT_FALSE(fit.MakeStepInDerivDir(2.0, 5.0));
    EXPECT_EQ(fit.smallSteps, 0);
    EXPECT_TRUE(fit.MakeStepInDerivDir(2.0, 0.0));   // a zero chi-square ends it at once
    // Built without parameters.
    FitFunc none(0);
    EXPECT_EQ(none.iteration, -2);
    EXPECT_EQ(none.numPar, 0u);
}

TEST(FitEngine, ErrorFunctionEdge)
{
    GerfFit fit;
    EXPECT_TRUE(fit.parFixed[4]);
    EXPECT_EQ(fit.dataSigma, 2.0);
    const double p[5] = {5, 17, 0.8, 3, 9};
    // At the mean the edge is halfway (the distribution function's approximation gives 0.50000017).
    EXPECT_NEAR(fit.Function(5, p), 17, 1e-5);
    const std::vector<double> v = {0, 0, 8, 6, 4, 2, 2, 2, 20, 12, 12, 12, 12, 12, 12, 0};
    // The last channel is never inside a fit range.
    EXPECT_FALSE(fit.InitFit(v.data(), uint32_t(v.size()), 2, uint32_t(v.size()), false));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(fit.InitFit(v.data(), uint32_t(v.size()), 2, 15, true));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "TP: Mean:8.000000, Sigma: 1.273983, Left: 4.000000, RIght: 12.000000, height: 20.000000\n");
    EXPECT_EQ(fit.par[0], 8);
    EXPECT_EQ(fit.par[4], 0);   // fixed: starts at 0
    EXPECT_NEAR(fit.par[2], 3 / 2.354820045, 1e-12);
    EXPECT_EQ(fit.iteration, 0);
    // A fit whose trial point fails is deterministic: the parameters start at 0.
    GerfFit a, b;
    a.InitFit(v.data(), uint32_t(v.size()), 2, uint32_t(v.size()), false);
    b.InitFit(v.data(), uint32_t(v.size()), 2, uint32_t(v.size()), false);
    a.FinishFit(5);
    b.FinishFit(5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(a.par[i], b.par[i]);
}

TEST(FitEngine, CalibrationFunctionFit)
{
    FitFuncCalib fit;
    const double p[4] = {2, 10, 40, 3};
    EXPECT_EQ(fit.Function(3, p), 0.0);
    EXPECT_EQ(fit.Function(2, p), 0.0);
    EXPECT_EQ(fit.Function(4, p), 0.0);   // 8 + 10 - 40 < 0
    EXPECT_NEAR(fit.Function(13, p), 26 + 10 - 4, 1e-12);
    std::vector<Pixel> points;
    for (double e : {4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 12.0, 14.0, 20.0, 30.0, 45.0, 60.0})
        points.push_back({fit.Function(e, p), e});
    fit.points = &points;
    const double exact = fit.GetChiSquare(p);
    EXPECT_EQ(exact, 0.0);
    // A residual of 1 on one of the last three points counts five times.
    points.back().value += 1;
    EXPECT_NEAR(fit.GetChiSquare(p), 5.0, 1e-12);
    points.front().value += 1;
    EXPECT_NEAR(fit.GetChiSquare(p), 6.0, 1e-12);
    points.front().value -= 1;
    points.back().value -= 1;
    ASSERT_TRUE(fit.FindTrialPoint());
    EXPECT_FALSE(fit.FinishFit(0));
    EXPECT_NEAR(fit.par[0], 2.0, 0.1);
    const double start = fit.GetChiSquare();
    // Gradient steps from the trial point: the chi-square falls.
    fit.FinishFit(200);
    EXPECT_EQ(fit.iteration, 200);
    EXPECT_LT(fit.GetChiSquare(), start / 2);
    // Too few points, or none above 1.
    std::vector<Pixel> few(points.begin(), points.begin() + 2);
    fit.points = &few;
    EXPECT_FALSE(fit.FindTrialPoint());
    std::vector<Pixel> flat = {{0.5, 1}, {0.5, 2}, {0.5, 3}, {0.5, 4}, {0.5, 5}, {0.5, 6}};
    fit.points = &flat;
    EXPECT_FALSE(fit.FindTrialPoint());
}

TEST(FitEngine, GaussPeakInEnergyKeepsTheCalibrationPoints)
{
    TpxGaussFit fit;
    fit.par[7] = 20;    // T1
    fit.par[8] = 200;   // T2
    fit.par[9] = 10;    // E1
    fit.par[10] = 60;   // E2
    fit.par[11] = 30;   // E3
    for (double c : {0.0, 50.0, 400.0})
        for (double t : {0.0, 1.5}) {
            fit.par[2] = c;
            fit.par[3] = t;
            fit.iteration = 0;
            fit.MakeNewtonStep();
            // a and b were set before the step from the c and t of that moment; check with the
            // values the step left in a and b, recomputed for the current c and t.
            const double cc = fit.par[2], tt = fit.par[3];
            const double a = (cc / (10 - tt) + 20 - 200 - cc / (60 - tt)) / (10 - 60);
            const double b = 200 - 60 * a + cc / (60 - tt);
            EXPECT_NEAR(totOf(10, a, b, cc, tt), 20, 1e-9);
            EXPECT_NEAR(totOf(60, a, b, cc, tt), 200, 1e-9);
        }
    // Without a width the peak is its amplitude exactly at its energy.
    double p[12] = {2, 0, 0, 0, 15, 1e-200, 7};
    EXPECT_EQ(fit.Function(30, p), 7);   // channel 30 is energy 15 for f = 2 E
    EXPECT_EQ(fit.Function(31, p), 0);
    // A spectrum: the trial point lies on the peak; no read outside the values.
    std::vector<double> spectrum(120, 0.0);
    for (size_t i = 0; i < spectrum.size(); ++i)
        spectrum[i] = 100 * std::exp(-std::pow((double(i) - 60) / 6, 2) / 4);
    ASSERT_TRUE(fit.InitFit(spectrum.data(), uint32_t(spectrum.size()), 10, 110));
    EXPECT_EQ(fit.par[4], 30);
    EXPECT_GT(fit.par[6], 50);
    EXPECT_FALSE(fit.InitFit(spectrum.data(), 8, 0, 7 + 1));
}

TEST(PixelFeeding, BatchesJumpsAndEventsOutsideTheMatrix)
{
    std::vector<std::pair<size_t, bool>> handed;
    const auto observe = [&](size_t n, bool finish) { handed.emplace_back(n, finish); };
    {
        t3cl::Tpx3Clusterer clusterer(256, 256);
        pyknack::eventsToClusters(nullptr, 0, clusterer, observe);
        EXPECT_EQ(handed, (std::vector<std::pair<size_t, bool>>{{0, true}}));
        EXPECT_EQ(clusterer.finishedClusters.count, 0u);
    }
    {
        // 1000000 then 100 is a jump: the first event's cluster is finished before the second
        // one is clustered; a step back of exactly 500000, or after a time of 0, is none.
        handed.clear();
        t3cl::Tpx3Clusterer clusterer(256, 256);
        const std::vector<zv::_Tpx3Pixel> events = {
            {1000000, 5, 10}, {100, 6, 11}, {500100, 1, 700}, {100, 2, 900}, {0, 3, 1000}, {0, 4, 70000},
            {-600000, 1, 1200}};
        pyknack::eventsToClusters(events.data(), events.size(), clusterer, observe);
        EXPECT_EQ(handed, (std::vector<std::pair<size_t, bool>>{{1, true}, {5, true}}));
        size_t pixels = 0;
        for (t3cl::Cluster* c = clusterer.finishedClusters.first; c; c = c->next) {
            for (t3cl::Tpx3Pixel* p = c->first; p; p = p->next)
                EXPECT_LT(p->index, 65536u);
            pixels += c->count;
        }
        // The event at index 70000 is passed over; the clusterer itself drops a negative time.
        EXPECT_EQ(pixels + clusterer.stats.badHits, 6u);
        clusterer.finishedClusters.clear(true);
    }
    {
        handed.clear();
        t3cl::Tpx3Clusterer clusterer(256, 256);
        std::vector<zv::_Tpx3Pixel> events(2500000);
        for (size_t i = 0; i < events.size(); ++i)
            events[i] = {25.0 * double(i), 1.0f, uint32_t((i * 97) % 65536)};
        pyknack::eventsToClusters(events.data(), events.size(), clusterer, observe);
        EXPECT_EQ(handed, (std::vector<std::pair<size_t, bool>>{{1000001, false}, {1000001, false}, {499998, true}}));
        clusterer.finishedClusters.clear(true);
    }
}
