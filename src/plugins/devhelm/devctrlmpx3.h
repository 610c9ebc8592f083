// The acquisition controller of a Medipix3 device: the family's run (frames, integral frames,
// test pulses), eight thresholds addressed by index that wait while a run goes on, the frame
// and pixel-configuration tabs of the operation mode (two frame tabs with two counters, a THH
// tab with a second threshold), the THH adjustment bits shown and edited like the THL bits,
// and the Medipix2 test-pulse settings (section "TpPars").
#pragma once

#include <QStringList>

#include <array>
#include <atomic>
#include <mutex>

#include "devctrlmpx.h"

namespace zv {
class IDevMpx3;
}

namespace PluginDevhelm {

// The tab texts shown with the pixel-configuration tabs in an operation mode (the device's
// operationMode(), custom variants included).
QStringList mpx3TabTexts(int operationMode);

class DevCtrlMpx3 : public DevCtrlMpx
{
    Q_OBJECT
public:
    static constexpr int THRESHOLD_COUNT = 8;

    // Adds the tabs "Frame", "Mask", "Test", "TH0" and "TH1" and registers the device's
    // "OperationModeChanged" (removed again by the destructor). GUI thread.
    DevCtrlMpx3(zv::IZarvo* zarvo, zv::IDevMpx3* dev, QMpxFrame* frame, QTabBar* tabBar);
    ~DevCtrlMpx3() override;

    void loadSettings(zv::ISettings* settings) override;
    void saveSettings(zv::ISettings* settings) override;
    void showPixCfgFrames(bool show) override;
    int togglePixCfg(unsigned x, unsigned y, PixelArea area, QList<QRect> rects) override;
    // which 1: the THH adjustment bits; any other value: the THL bits. 0, or -1 without a
    // current frame of the device's size.
    int shiftThlOver(double value, int which) override;
    int shiftThlUnder(double value, int which) override;
    void showPixCfgFrame(PixCfgType type) override;
    // With the THH matrix as text on its tab; opening also loads the DAC values of
    // name + ".dacs" when that file exists.
    void savePixCfg() override;
    void openPixCfg() override;
    void run() override;
    void onAcqFinish(long frameNumber) override;
    void onDevStgChanged() override;

    virtual zv::IDevMpx3* device();
    // Threshold index 0-7 (others are ignored): set at once, or while a run goes on held until
    // the run's next finished frame or the end of the run, whichever comes first; a later value
    // for the same index replaces the held one. Any thread.
    virtual void setThreshold(int index, double value);
    // The device's threshold of that index with the family's chip and flags.
    virtual double threshold(int index);
    // Every chip reports threshold index as calibrated (true for no chips).
    virtual bool isThresholdCalibrated(int index) const;
    // The device call; its result.
    virtual int setThresholdImpl(int index, double value);

    // Computes the eight calibrated flags again.
    void getThresholdCalibrated();
    // Whether a value of threshold index waits for the end of a frame (tests, panels).
    bool isThresholdPending(int index) const;

signals:
    void sigOperationModeChanged();

public slots:
    void onCurrentTabChanged(int index) override;

protected:
    void adjustAcqRecord(zv::_MpxAcqParams& acq, const AcqParams& params) override;
    int thresholdChip();
    unsigned thresholdFlags(int index) const;

private:
    static void onOperationModeChangedFunc(long value, long user);
    // Sets the waiting thresholds, index 0 first (any thread).
    void applyPendingThresholds();
    void addTabs(const QStringList& texts);

    zv::IDevMpx3* mDev3;
    mutable std::mutex mThresholdLock;
    bool mThresholdRunning = false;
    std::array<double, THRESHOLD_COUNT> mPendingThresholds{};
    std::array<bool, THRESHOLD_COUNT> mPending{};
    std::array<std::atomic<bool>, THRESHOLD_COUNT> mCalibrated{};
};

} // namespace PluginDevhelm
