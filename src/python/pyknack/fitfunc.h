// A small least-squares fitting engine: FitFunc holds the parameters with a fixed flag and a
// step per parameter, the chi-square of a model against data and its gradient by finite
// differences, and moves the parameters one step along the gradient per call (a parabola
// step, fallbacks and a doubling search), stopping after consecutive small steps, on a zero
// chi-square or at the caller's step limit. Subclasses give the model, the chi-square over
// their data and the start values (the trial point):
//   GerfFit      an error-function edge between two levels with a Gaussian peak on it;
//   FitFuncCalib the ToT calibration function a E + b - c / (E - t) through (ToT, energy)
//                points, the last ones weighted;
//   TpxGaussFit  a Gaussian peak in energy over a ToT spectrum, with f tied to two known
//                calibration points.
// One thread at a time per object; the arrays are allocated once, steps allocate nothing.
#pragma once

#include <cstdint>
#include <vector>

// The standard normal distribution function (Abramowitz and Stegun 26.2.17).
double gaussDistrib(double x);

// One data point of the base chi-square.
struct Pixel {
    double value;
    double position;
};

class FitFunc {
public:
    FitFunc();
    explicit FitFunc(unsigned n);
    FitFunc(const FitFunc&) = delete;
    FitFunc& operator=(const FitFunc&) = delete;
    virtual ~FitFunc();

    virtual double GetChiSquare(const double* p);
    virtual double GetChiSquare();
    virtual double GetNormalizedChis();
    virtual double Function(double x, const double* p);
    virtual void Initialize();
    virtual bool FindTrialPoint();
    virtual bool CanIterate(const std::vector<Pixel>* v);
    virtual bool MakeNewtonStep();
    // At most n steps; true when a step said the fit is over within them.
    virtual bool FinishFit(unsigned n);

    void InitVariables();
    void CreateBuffers(unsigned n);
    void ComputeStepNorm();
    unsigned GeetNumOfFreeParams() const;
    double ComputeStepAlongDerDir() const;
    void BackupLastPar();
    double GetChiSquareInDerDir(double t);
    double GetChisDerivative();
    // Moves par by t along derDir (a parameter only where the result stays positive); true
    // when the fit is over (c <= 0 or enough small steps).
    bool MakeStepInDerivDir(double t, double c);
    // One step; true while the fit should go on.
    bool MakeNewtonStepFunc();

    unsigned numPar = 0;
    double* par = nullptr;
    double* parStep = nullptr;
    bool* parFixed = nullptr;
    bool centralDiff = true;
    int maxSmallSteps = 3;
    double dataSigma = 0;
    double chis = -1;
    double* lastPar = nullptr;
    double lastChis = -1;
    double* trialPar = nullptr;
    double* derDir = nullptr;
    double derNorm = -1;
    double stepNorm = 0;
    int iteration = -1;
    int smallSteps = 0;
    const std::vector<Pixel>* points = nullptr;

protected:
    // The parameter vector a model is evaluated with: a null p means par.
    const double* orPar(const double* p) const { return p ? p : par; }

private:
    void freeBuffers();
};

class GerfFit : public FitFunc {
public:
    // The edge's right-level constant differs from the toolbox's on purpose.
    static constexpr double kFwhmPerSigma = 2.354820045;

    GerfFit();
    ~GerfFit() override;

    double GetChiSquare(const double* p) override;
    using FitFunc::GetChiSquare;
    double Function(double x, const double* p) override;
    bool FindTrialPoint() override;
    virtual bool InitFit(const double* data, uint32_t count, uint32_t first, uint32_t end, bool fixRight);

    uint32_t findMaxIndex() const;
    uint32_t findMinIndex(uint32_t first, uint32_t end) const;
    double calcAverage(uint32_t from, uint32_t to) const;
    double findSigma(uint32_t peak, double height, uint32_t first, double level) const;

    const double* values = nullptr;
    uint32_t valueCount = 0;
    uint32_t fitFirst = 0;
    uint32_t fitEnd = 0;
};

class FitFuncCalib : public FitFunc {
public:
    FitFuncCalib();
    ~FitFuncCalib() override;

    double GetChiSquare(const double* p) override;
    using FitFunc::GetChiSquare;
    double Function(double x, const double* p) override;
    bool FindTrialPoint() override;

    int tailCount = 3;
    double tailWeight = 5.0;
};

class TpxGaussFit : public FitFunc {
public:
    // Half width at half maximum over the width parameter of exp(-((E - m) / s)^2 / 4).
    static constexpr double kHwhmPerWidth = 1.665109222;

    TpxGaussFit();
    ~TpxGaussFit() override;

    double GetChiSquare(const double* p) override;
    using FitFunc::GetChiSquare;
    double Function(double x, const double* p) override;
    bool FindTrialPoint() override;
    bool MakeNewtonStep() override;
    virtual bool InitFit(const double* data, uint32_t count, uint32_t first, uint32_t end);

    static void averageData(const double* src, uint32_t n, double* dst, uint32_t w);
    uint32_t findMaxIndex(const double* v, uint32_t first, uint32_t end) const;
    uint32_t findIdxOfMiddleHeight(uint32_t end, double height, const double* v) const;

    const double* values = nullptr;
    uint32_t valueCount = 0;
    uint32_t fitFirst = 0;
    uint32_t fitEnd = 0;
};
