// The time-of-arrival calibration tools of a Timepix3: the charge one step of the fine
// test-pulse DAC gives, from the sensed DAC voltages; and, from recorded pixel files of a
// grid of test-pulsed pixels at 29 charges, per pixel and charge the mean ToA difference to
// a reference recording plus the ToT, written as "toa_curves.txt".
//
// The recorded files and the curves file lie in one folder (dataDir). Each task runs on a
// worker of its caller; one task runs at a time.
#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <string>

#include "databuff.h"
#include "toapixels.h"

namespace zv {
class IDevTpx3;
class IMpxPixCfg;
class IZarvo;
} // namespace zv

namespace PluginEqualization {

void lineFit(const QList<double>& x, const QList<double>& y, double& slope, double& offset);

class ToaCalibTpx3 : public QObject
{
    Q_OBJECT

public:
    ToaCalibTpx3(zv::IZarvo* core, zv::IDevTpx3* device);

    // false when another task of this object runs.
    bool calibrateTestPulses(double& slope, double& offset);
    bool measureToaAndTot();
    bool isRunning() const { return busy; }

    void readPixelsFromFile(const std::string& path);
    void processPixels(bool reference, int chargeIndex, double period, const std::string& path);
    void saveToaCurves(const std::string& path);
    bool doTpAcqsuition(bool digital, const char* fileName);
    void createSpacingPixCfg(int spacing, int index, zv::IMpxPixCfg* target, zv::IMpxPixCfg* source);

    // The name of a recorded file of set sp, charge and frame 0 (reference) or 1.
    static std::string recordedName(int set, double charge, int frame);
    static QList<double> createEnergies();

    // The folder of the recorded files and of "toa_curves.txt".
    std::string dataDir = "/d";

    // What the last file and the processing left; for the owner and tests.
    uint64_t eventCount() const { return mEventCount; }
    const Buffer<ToaPixel>& pixels() const { return mPixels; }
    // Why the last file was not read to its end (a damaged row); empty when it was.
    const std::string& readFailure() const { return mReadFailure; }
    const Buffer<double>& referenceToa() const { return mRefToa; }

private:
    bool enter();
    void leave() { busy = false; }

    zv::IZarvo* core;
    zv::IDevTpx3* device;
    Buffer<ToaPixel> mPixels;
    uint64_t mEventCount = 0;
    std::string mReadFailure;
    Buffer<double> mRefToa;
    Buffer<int> mHits;
    Buffer<double> mSums;
    uint32_t mPixelCount = 0;
    double electronsPerMv = 19.2;
    std::atomic<bool> busy{false};
};

} // namespace PluginEqualization
