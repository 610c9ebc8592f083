// The tab of a Timepix2 device: the family tab with the Timepix2 controller, measurement panel
// and settings panel; its column leaves no room for a scroll bar. GUI thread.
#pragma once

#include "devviewfamily.h"

namespace zv {
class IDevTpx2;
}

namespace PluginDevhelm {

class DevCtrlTpx2;
class PnlDevStgTpx2;
class PnlMeasurement;

class DevViewTpx2 : public DevViewFamily
{
    Q_OBJECT
public:
    DevViewTpx2(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device);

    void initialize() override;

    DevCtrlTpx2* tpx2Controller() const { return mCtrlTpx2; }
    PnlDevStgTpx2* settingsPanel() const { return mSettings; }
    PnlMeasurement* measurementPanel() const { return mMeasurement; }

protected:
    PnlMeasurementBase* makeMeasurementPanel() override;
    QWidget* makeSettingsPanel() override;

private:
    DevCtrlTpx2* mCtrlTpx2 = nullptr;
    zv::IDevTpx2* mDevTpx2 = nullptr;
    PnlDevStgTpx2* mSettings = nullptr;
    PnlMeasurement* mMeasurement = nullptr;
};

} // namespace PluginDevhelm
