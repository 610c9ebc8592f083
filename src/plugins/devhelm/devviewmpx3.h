// The tab of a Medipix3 device: the family tab with the Medipix3 controller, measurement panel
// and detector-settings panel, a reset menu with the THH bits too, and chip outlines of 128
// pixels in colour mode. GUI thread.
#pragma once

#include "devviewfamily.h"

namespace zv {
class IDevMpx3;
}

namespace PluginDevhelm {

class DevCtrlMpx3;
class PnlDevStgMpx3;
class PnlMeasurement;

class DevViewMpx3 : public DevViewFamily
{
    Q_OBJECT
public:
    DevViewMpx3(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device);

    void initialize() override;
    // The chips of the layout: 128 pixels a side in colour mode, else 256.
    void getChipRectsTexts(QList<QRect>& rects, QList<QString>& texts) override;

    DevCtrlMpx3* mpx3Controller() const { return mCtrl3; }
    PnlDevStgMpx3* devStgPanel() const { return mDevStg; }
    PnlMeasurement* measurementPanel() const { return mMeasurement; }

public slots:
    void on_acResetThhBits_triggered();

protected:
    PnlMeasurementBase* makeMeasurementPanel() override;
    QWidget* makeSettingsPanel() override;
    bool hasThhBits() const override;

private:
    DevCtrlMpx3* mCtrl3 = nullptr;
    zv::IDevMpx3* mDev3 = nullptr;
    PnlDevStgMpx3* mDevStg = nullptr;
    PnlMeasurement* mMeasurement = nullptr;
};

} // namespace PluginDevhelm
