// The tab of a Timepix2 device: the pixel-device window with the Timepix2 controller, a panel
// column of image properties, measurement, the Timepix2 settings panel, digital test, filters,
// image information and histogram, and a reset menu for the pixel-configuration bits. The
// remote operations go to the measurement panel once it exists. GUI thread.
#pragma once

#include "devview.h"

namespace zv {
class IDevTpx2;
}

namespace PluginDevhelm {

class DevCtrlTpx2;
class PnlDevStgTpx2;
class PnlFilters;
class PnlMeasurement;

class DevViewTpx2 : public DevViewMpx
{
    Q_OBJECT
public:
    DevViewTpx2(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device);

    void onExit() override;
    void enableGui(bool enable, bool flag) override;
    void setAcqParams(int acqCount, double acqTime) override;
    void setAcqType(int acqType) override;
    void setOutputParams(const char* fileName, bool outputEnabled) override;
    void setRepeatParams(int repeatCount, bool repeatEnabled) override;
    void start() override;
    void stop() override;
    void initialize() override;
    void setupPanels() override;
    void loadSettings() override;
    void saveSettings() override;
    // The tool button with the four reset actions (the caller places it).
    QWidget* initResetBitsMenu() override;
    virtual void setupPanelsMenu();

    DevCtrlTpx2* tpx2Controller() const { return mCtrlTpx2; }
    PnlDevStgTpx2* settingsPanel() const { return mSettings; }
    PnlMeasurement* measurementPanel() const { return mMeasurement; }
    PnlFilters* filtersPanel() const { return mFilters; }
    PnlImageProps* imagePropsPanel() const { return imageProps; }
    PnlImagePropsAdv* imagePropsAdvPanel() const { return imagePropsAdv; }

public slots:
    void onAcqFinished();
    void on_acResetAllBits_triggered();
    void on_acResetMaskBits_triggered();
    void on_acResetTestBits_triggered();
    void on_acResetThlBits_triggered();

private:
    DevCtrlTpx2* mCtrlTpx2 = nullptr;
    zv::IDevTpx2* mDevTpx2 = nullptr;
    PnlDevStgTpx2* mSettings = nullptr;
    PnlMeasurement* mMeasurement = nullptr;
    PnlFilters* mFilters = nullptr;
};

} // namespace PluginDevhelm
