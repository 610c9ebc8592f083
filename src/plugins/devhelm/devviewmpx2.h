// The tabs of Medipix2/Timepix and Timepix3 devices: the family tab with the family's
// controller, measurement panel and detector-settings panel. The Medipix2 tab resets THH bits
// too (not on a Timepix); the Timepix3 tab places the filters above the digital test, hides
// them at first, resets THL bits to 0 and shows the pixel rate of data-driven measurements.
// GUI thread.
#pragma once

#include "devviewfamily.h"

namespace zv {
class IDevMpx2;
class IDevTpx3;
} // namespace zv

namespace PluginDevhelm {

class DevCtrlMpx2;
class DevCtrlTpx3;
class PnlDevStgTpx;
class PnlDevStgTpx3;
class PnlMeasurement;
class PnlMeasurementTpx3;

class DevViewMpx2 : public DevViewFamily
{
    Q_OBJECT
public:
    DevViewMpx2(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device);

    void initialize() override;

    DevCtrlMpx2* mpx2Controller() const { return mCtrl2; }
    PnlDevStgTpx* devStgPanel() const { return mDevStg; }
    PnlMeasurement* measurementPanel() const { return mMeasurement; }

public slots:
    void on_acResetThhBits_triggered();

protected:
    PnlMeasurementBase* makeMeasurementPanel() override;
    QWidget* makeSettingsPanel() override;
    // A Medipix2 MXR has THH bits, a Timepix none.
    bool hasThhBits() const override;

private:
    zv::IDevMpx2* mDev2 = nullptr;
    DevCtrlMpx2* mCtrl2 = nullptr;
    PnlDevStgTpx* mDevStg = nullptr;
    PnlMeasurement* mMeasurement = nullptr;
};

class DevViewTpx3 : public DevViewFamily
{
    Q_OBJECT
public:
    DevViewTpx3(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device);

    void initialize() override;
    // The image-properties panel follows the enabled state too.
    void enableGui(bool enable, bool running) override;

    DevCtrlTpx3* tpx3Controller() const { return mCtrl3; }
    PnlDevStgTpx3* devStgPanel() const { return mDevStg; }
    PnlMeasurementTpx3* measurementPanel() const { return mMeasurement; }
    QLabel* timeLabel() const { return lTime; }
    QLabel* rateLabel() const { return lFps; }

public slots:
    void onTimeProgress() override;

protected:
    PnlMeasurementBase* makeMeasurementPanel() override;
    QWidget* makeSettingsPanel() override;

private:
    zv::IDevTpx3* mDev3 = nullptr;
    DevCtrlTpx3* mCtrl3 = nullptr;
    PnlDevStgTpx3* mDevStg = nullptr;
    PnlMeasurementTpx3* mMeasurement = nullptr;
};

} // namespace PluginDevhelm
