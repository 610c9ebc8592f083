// The acquisition controller of a Medipix2 or Timepix device: the family's run (frames,
// integral frames, test pulses), one threshold for the whole device that waits while a run
// goes on, the Medipix2 test-pulse settings (section "TpPars"), and the fifth
// pixel-configuration tab: the Timepix mode of each pixel, or the THH adjustment of MXR chips.
#pragma once

#include <QString>

#include <atomic>
#include <mutex>

#include "devctrlmpx.h"
#include "thresholdrule.h"

namespace zv {
class IDevMpx2;
}

namespace PluginDevhelm {

// The texts of the Timepix per-pixel modes 0-3.
extern const QString MODES[4];

// The Medipix2 test-pulse block in section "TpPars" ("Count", "Height", "ManualTpBits",
// "Period"); absent keys keep the current values. The Medipix2 and Medipix3 controllers keep it.
void loadMpx2TpSettings(zv::ISettings* settings, TpParamsMpx2& tp);
void saveMpx2TpSettings(zv::ISettings* settings, const TpParamsMpx2& tp);

class DevCtrlMpx2 : public DevCtrlMpx
{
    Q_OBJECT
public:
    // Adds the tabs "Frame", "Mask", "Test", "THL" and "Mode" (Timepix) or "THH" (MXR) and
    // registers the device's "TpxClockChanged" (removed again by the destructor).
    DevCtrlMpx2(zv::IZarvo* zarvo, zv::IDevMpx2* dev, QMpxFrame* frame, QTabBar* tabBar);
    ~DevCtrlMpx2() override;

    virtual zv::IDevMpx2* device();
    // While a run goes on the value waits (a later one replaces it) and is set after the
    // run's next finished frame or when the run returns, whichever comes first. Any thread.
    virtual void setThreshold(double value);
    virtual double threshold();
    // Every chip's threshold is calibrated (true for no chips).
    virtual bool isThresholdCalibrated() const;
    // The device call with the family's chip and flags: chip 0 for one chip, otherwise all
    // chips; keV when calibrated, else relative for several chips, else DAC steps.
    virtual void setThresholdImpl(double value);

    void loadSettings(zv::ISettings* settings) override;
    void saveSettings(zv::ISettings* settings) override;
    void showPixCfgFrames(bool show) override;
    int togglePixCfg(unsigned x, unsigned y, PixelArea area, QList<QRect> rects) override;
    void showPixCfgFrame(PixCfgType type) override;
    // With the fifth tab's matrix (Timepix mode or THH adjustment) as text, and opening also
    // loads the DAC values of name + ".dacs" when that file exists.
    void savePixCfg() override;
    void openPixCfg() override;
    void run() override;
    void onAcqFinish(long frameNumber) override;
    QString onFrameTooltip(unsigned x, unsigned y, double value) override;
    void onDevStgChanged() override;

    // Every pixel's Timepix mode (low byte of mode) in the device's own configuration, when it
    // is a Timepix configuration; other kinds are left alone.
    void setTpxMode(int mode);
    // Computes the calibrated flag again and returns it.
    bool getThresholdCalibrated();

signals:
    void sigTpxClockChanged();

protected:
    void adjustAcqRecord(zv::_MpxAcqParams& acq, const AcqParams& params) override;
    int thresholdChip();
    unsigned thresholdFlags() const;

private:
    static void onTpxClockChangedFunc(long value, long user);
    // Sets a waiting threshold, if any (any thread).
    void applyPendingThreshold();
    void addPixCfgTabs();
    QString fifthTabFilter() const;
    uint32_t fifthTabKind() const;

    zv::IDevMpx2* mDev2;
    HeldThreshold mHeld;
    std::atomic<bool> mCalibrated{true};
};

} // namespace PluginDevhelm
