// The acquisition controller of a Timepix3 device: frame and data-driven runs, the pixel data
// shown through the preview frame of the core's pixel objects, the Timepix3 test-pulse
// settings (section "TpPars"), the data-driven measurement time ("Acq"/"TimeDataDriven"),
// operation mode, threshold, and the threshold-adjustment shift that follows the polarity.
#pragma once

#include <QString>

#include <atomic>

#include "devctrlmpx.h"

namespace zv {
class IDevTpx3;
class ITpx3Clusters;
class ITpx3Pixels;
} // namespace zv

namespace PluginDevhelm {

class AcqParamsTpx3
{
public:
    virtual ~AcqParamsTpx3() = default;
    double timeDataDriven = 0; // seconds
};

class DevCtrlTpx3 : public DevCtrlMpx
{
    Q_OBJECT
public:
    // Adds the tabs "Frame", "Mask", "Test", "THL" and registers the device's
    // "Tpx3StgChanged" (removed again by the destructor).
    DevCtrlTpx3(zv::IZarvo* zarvo, zv::IDevTpx3* dev, QMpxFrame* frame, QTabBar* tabBar);
    ~DevCtrlTpx3() override;

    virtual zv::IDevTpx3* device();
    virtual int opMode();
    virtual void setOpMode(int mode);
    virtual double threshold();
    // Written at once, also during a run (the device serialises its own calls).
    virtual void setThreshold(double value);
    // Type 3 only; type 5 measures with the data-driven time but is not counted here.
    virtual bool isDataDriven();
    virtual unsigned pixelCount();
    // Pixel or cluster data with a reference for the caller, or null.
    virtual zv::ITpx3Pixels* lastTpx3Pixels() const;
    virtual zv::ITpx3Pixels* tpx3Pixels(unsigned long index) const;
    virtual zv::ITpx3Clusters* lastTpx3Clusters() const;
    virtual zv::ITpx3Clusters* tpx3Clusters(unsigned long index) const;
    virtual void setAcqParamsTpx3(AcqParamsTpx3 params);
    virtual AcqParamsTpx3 acqParamsTpx3();
    virtual void setFadeWindowSize(double seconds);
    virtual double fadeWindowSize() const;
    virtual void setFrameType(int type);
    virtual bool isThresholdCalibrated() const;
    // The name ends, case-sensitively, in "t3p", "t3pa", "t3r" or "zrd".
    virtual bool isPixelFile(QString name);
    virtual void onNewDataFunc(int value);
    virtual void onTpx3StgChangedFunc();

    void loadSettings(zv::ISettings* settings) override;
    void saveSettings(zv::ISettings* settings) override;
    void showAcqFrame(unsigned long index) override;
    void showPixCfgFrames(bool show) override;
    int shiftThlOver(double limit, int threshold) override;
    int shiftThlUnder(double limit, int threshold) override;
    // The data-driven time for types 3 and 5, the frame time otherwise; 0 reads as 1000.
    double acqTime() override;
    void run() override;
    void onDevStgChanged() override;

signals:
    void sigTpx3StgChanged();

public slots:
    void onNewData(int eventData) override;

protected:
    void adjustAcqRecord(zv::_MpxAcqParams& acq, const AcqParams& params) override;
    int thresholdChip();
    unsigned thresholdFlags() const;
    int shiftByPolarity(double limit, bool over);

private:
    static void onTpx3StgChangedWrapper(long value, long user);
    // Applies op to the last pixel data, else the last cluster data, and shows its preview.
    template <typename Op>
    void onLastPixelData(Op op);

    zv::IDevTpx3* mDev3;
    AcqParamsTpx3 mAcqParamsTpx3;
    std::atomic<bool> mCalibrated{true};
    std::atomic<unsigned> mPixelCount{0};
};

} // namespace PluginDevhelm
