// Calibration of a Timepix3's global threshold in energy: test pulses of four known charges
// into the 256 diagonal pixels, a threshold scan upwards for each, the middle of each S-curve
// (the first threshold at which more than half of those pixels count), a straight line
// through (charge, middle) turned from electrons into keV and stored in the device.
//
// Runs on a detached worker; the signals reach receivers on other threads queued.
#pragma once

#include <QList>
#include <QObject>

#include <atomic>
#include <string>

#include "databuff.h"
#include "qprogresscalc.h"

namespace zv {
class IDevTpx3;
class IZarvo;
} // namespace zv

namespace PluginEqualization {

struct ThlCalibParams {
    int thlFrom = 600;
    int thlTo = 1600;
    int thlStep = 2;
    double acqTime = 0.3;
    double convElEv = 3.61;
};

struct SCurve {
    unsigned lineIdx = 0;
    double charge = 0.0;
    // Written by the calibration thread when the curve is done; the window reads it any time.
    std::atomic<int> middleThl{0};
    // Counting pixels per threshold value, indexed by the value; thlTo entries.
    Buffer<double> counts;
};

// The least-squares line through count points.
void linearFit(const double* x, const double* y, size_t count, double* slope, double* offset);

class ThlCalibTpx3 : public QObject
{
    Q_OBJECT

public:
    ThlCalibTpx3(zv::IZarvo* core, zv::IDevTpx3* device);
    // The owner ends a run first (abort, then waitIdle).
    ~ThlCalibTpx3() override;

    // false when a run is going on (nothing changes) or the worker cannot start (lastError
    // says so; no signal comes).
    bool start();
    void abort() { abortFlag = true; }
    bool isRunning() const { return running; }
    bool waitIdle(int timeoutMs);

    // Readable after sigFinished.
    const QList<SCurve*>& curves() const { return mCurves; }
    std::string lastErrorText() const { return lastError; }
    double slopeEl() const { return mSlopeEl; }
    double offsetEl() const { return mOffsetEl; }
    double slopeKeV() const { return mSlopeKeV; }
    double offsetKeV() const { return mOffsetKeV; }
    bool succeeded() const { return mSucceeded; }

    ThlCalibParams params;

signals:
    void sigProgress(double progress);
    void sigLineChange(int lineIdx, int thl, double pixCount);
    void sigFinished();

private:
    static void calibFuncWrapper(void* self);
    void calibFunc();
    bool setDiagonalPixCfg();
    bool doThresholdScan(SCurve* curve);
    int doAcquisition(double time, double charge);
    int findCurveMiddleThl(const SCurve* curve) const;
    bool calculateThlCalibCoeffs();
    bool logError(bool result, const char* format, ...);
    void deleteCurves();

    QProgressCalc progress;
    zv::IZarvo* core;
    zv::IDevTpx3* device;
    std::string lastError;
    QList<SCurve*> mCurves;
    std::atomic<bool> abortFlag{false};
    std::atomic<bool> running{false};
    bool mSucceeded = false;
    double mSlopeEl = 0.0, mOffsetEl = 0.0, mSlopeKeV = 0.0, mOffsetKeV = 0.0;
};

} // namespace PluginEqualization
