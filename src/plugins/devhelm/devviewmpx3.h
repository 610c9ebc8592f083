// The tab of a Medipix3 device: the pixel-device window with the Medipix3 controller and its
// column of panels (image properties, measurement, detector settings, digital test, filters,
// image information, histogram), the Panels menu, the reset menu for pixel-configuration bits
// (THH bits too) and chip outlines of 128 pixels in colour mode. GUI thread.
#pragma once

#include "devview.h"

namespace zv {
class IDevMpx3;
}

namespace PluginDevhelm {

class DevCtrlMpx3;
class PnlDevStgMpx3;
class PnlFilters;
class PnlMeasurement;

class DevViewMpx3 : public DevViewMpx
{
    Q_OBJECT
public:
    DevViewMpx3(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device);
    ~DevViewMpx3() override;

    void onExit() override;
    void enableGui(bool enable, bool running) override;
    // The remote operations of the measurement panel; nothing without one.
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
    // The chips of the layout: 128 pixels a side in colour mode, else 256.
    void getChipRectsTexts(QList<QRect>& rects, QList<QString>& texts) override;
    QWidget* initResetBitsMenu() override;
    virtual void setupPanelsMenu();

    DevCtrlMpx3* mpx3Controller() const { return mCtrl3; }
    PnlDevStgMpx3* devStgPanel() const { return mDevStg; }
    PnlMeasurement* measurementPanel() const { return mMeasurement; }
    PnlFilters* filtersPanel() const { return mFilters; }
    PnlDigTest* digTestPanel() const { return digTest; }
    PnlImageProps* imagePropsPanel() const { return imageProps; }

public slots:
    void onAcqFinished();
    void on_acResetAllBits_triggered();
    void on_acResetMaskBits_triggered();
    void on_acResetTestBits_triggered();
    void on_acResetThlBits_triggered();
    void on_acResetThhBits_triggered();

private:
    DevCtrlMpx3* mCtrl3 = nullptr;
    zv::IDevMpx3* mDev3 = nullptr;
    PnlDevStgMpx3* mDevStg = nullptr;
    PnlMeasurement* mMeasurement = nullptr;
    PnlFilters* mFilters = nullptr;
};

} // namespace PluginDevhelm
