// The acquisition controller of a Timepix2 device: the family's run (frames, integral frames,
// test pulses with the Timepix2 block), the pixel-configuration tabs "Frame", "Mask", "Test"
// and "THL", saving and opening the pixel configuration through file dialogs, one threshold
// for the whole device that waits while a run goes on, the operation mode, and
// sigTpx2StgChanged from the device's "Tpx2StgChanged".
#pragma once

#include <atomic>

#include "devctrlmpx.h"
#include "thresholdrule.h"

namespace zv {
class IDevTpx2;
}

namespace PluginDevhelm {

class DevCtrlTpx2 : public DevCtrlMpx
{
    Q_OBJECT
public:
    // Adds the four pixel-configuration tabs and registers "Tpx2StgChanged" (removed again by
    // the destructor). GUI thread.
    DevCtrlTpx2(zv::IZarvo* zarvo, zv::IDevTpx2* dev, QMpxFrame* frame, QTabBar* tabBar);
    ~DevCtrlTpx2() override;

    virtual zv::IDevTpx2* device();
    // While a run goes on the value waits (a later one replaces it) and is set after the
    // device's next finished acquisition or when the run returns. Any thread.
    virtual void setThreshold(double value);
    virtual double threshold();
    // Every chip's threshold is calibrated (true for no chips).
    virtual bool isThresholdCalibrated() const;
    // The device's operation mode (0-11) / sets it (the device checks the range).
    virtual int opMode();
    virtual void setOpMode(int mode);
    // The device call with the family's chip and flags, at once.
    virtual void setThresholdImpl(double value);

    // Computes the calibrated flag again and returns it.
    bool getThresholdCalibrated();
    // A threshold waits for the end of an acquisition.
    bool isThresholdPending() { return mHeld.isWaiting(); }

    void loadSettings(zv::ISettings* settings) override;
    void saveSettings(zv::ISettings* settings) override;
    void showPixCfgFrames(bool show) override;
    void savePixCfg() override;
    void openPixCfg() override;
    void run() override;
    void onAcqFinish(long frameNumber) override;
    void onDevStgChanged() override;

    // The device's listener of "Tpx2StgChanged"; user is the controller.
    static void onTpx2StgChangedWrapper(long event, long user);

signals:
    void sigTpx2StgChanged();

protected:
    void adjustAcqRecord(zv::_MpxAcqParams& acq, const AcqParams& params) override;

private:
    int thresholdChip();
    unsigned thresholdFlags() const;
    void applyHeldThreshold();

    zv::IDevTpx2* mDevTpx2;
    HeldThreshold mHeld;
    std::atomic<bool> mCalibrated{true};
};

// The file kind of a pixel-configuration filter: 0 binary, 1 mask, 2 test-bit and 3 THL
// matrix (0 for any other text).
int pixCfgFileKind(const QString& filter);
// The filter list of the pixel-configuration file dialogs while the kind shown is shown.
QString pixCfgFileFilters(DevCtrlMpx::PixCfgType shown);

} // namespace PluginDevhelm
