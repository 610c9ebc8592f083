// The tabs of Medipix2/Timepix and Timepix3 devices: the pixel-device window with the
// family's controller and its column of panels (image properties, measurement, detector
// settings, digital test, filters, image information, histogram), the Panels menu, and the
// reset menu for pixel-configuration bits. The Timepix3 tab also shows the pixel rate of
// data-driven measurements. GUI thread.
#pragma once

#include "devview.h"

class QAction;
class QToolButton;
class Ui_DevViewMpx;

namespace zv {
class IDevMpx2;
class IDevTpx3;
} // namespace zv

namespace PluginDevhelm {

class DevCtrlMpx2;
class DevCtrlTpx3;
class PnlDevStgTpx;
class PnlDevStgTpx3;
class PnlFilters;
class PnlMeasurement;
class PnlMeasurementTpx3;

// text with separator between groups of three digits before the decimal point (every
// character before it counts, a leading minus too): "1234567" gives "1 234 567".
QString separeGroups(QString text, QChar separator);
// The tool button of the pixel-configuration toolbar that opens the reset menu of actions
// (a menu parented to view; the button has no parent).
QToolButton* resetBitsButton(QWidget* view, const QList<QAction*>& actions);
// The first six panels of the column share its height; the column is wide enough for the
// widest panel and a vertical scroll bar.
void stretchPanels(Ui_DevViewMpx* ui, int settingsWidth);

class DevViewMpx2 : public DevViewMpx
{
    Q_OBJECT
public:
    DevViewMpx2(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device);
    // A digital test still running is waited for while the controller exists.
    ~DevViewMpx2() override;

    void onExit() override;
    void enableGui(bool enable, bool running) override;
    void initialize() override;
    void setupPanels() override;
    void loadSettings() override;
    void saveSettings() override;
    QWidget* initResetBitsMenu() override;
    virtual void setupPanelsMenu();
    // Passed to the measurement panel (nothing without one).
    void setAcqParams(int acqCount, double acqTime) override;
    void setAcqType(int acqType) override;
    void setOutputParams(const char* fileName, bool outputEnabled) override;
    void setRepeatParams(int repeatCount, bool repeatEnabled) override;
    void start() override;
    void stop() override;


    DevCtrlMpx2* mpx2Controller() const { return mCtrl2; }
    PnlDevStgTpx* devStgPanel() const { return mDevStg; }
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
    zv::IDevMpx2* mDev2 = nullptr;
    DevCtrlMpx2* mCtrl2 = nullptr;
    PnlDevStgTpx* mDevStg = nullptr;
    PnlMeasurement* mMeasurement = nullptr;
    PnlFilters* mFilters = nullptr;
};

class DevViewTpx3 : public DevViewMpx
{
    Q_OBJECT
public:
    DevViewTpx3(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device);
    ~DevViewTpx3() override;

    void onExit() override;
    void enableGui(bool enable, bool running) override;
    void initialize() override;
    void setupPanels() override;
    void loadSettings() override;
    void saveSettings() override;
    QWidget* initResetBitsMenu() override;
    virtual void setupPanelsMenu();
    // Passed to the measurement panel (nothing without one).
    void setAcqParams(int acqCount, double acqTime) override;
    void setAcqType(int acqType) override;
    void setOutputParams(const char* fileName, bool outputEnabled) override;
    void setRepeatParams(int repeatCount, bool repeatEnabled) override;
    void start() override;
    void stop() override;


    DevCtrlTpx3* tpx3Controller() const { return mCtrl3; }
    PnlDevStgTpx3* devStgPanel() const { return mDevStg; }
    PnlMeasurementTpx3* measurementPanel() const { return mMeasurement; }
    PnlFilters* filtersPanel() const { return mFilters; }
    PnlDigTest* digTestPanel() const { return digTest; }
    PnlImageProps* imagePropsPanel() const { return imageProps; }
    QLabel* timeLabel() const { return lTime; }
    QLabel* rateLabel() const { return lFps; }

public slots:
    void onTimeProgress() override;
    void on_acResetAllBits_triggered();
    void on_acResetMaskBits_triggered();
    void on_acResetTestBits_triggered();
    void on_acResetThlBits_triggered();

private:
    zv::IDevTpx3* mDev3 = nullptr;
    DevCtrlTpx3* mCtrl3 = nullptr;
    PnlDevStgTpx3* mDevStg = nullptr;
    PnlMeasurementTpx3* mMeasurement = nullptr;
    PnlFilters* mFilters = nullptr;
};

} // namespace PluginDevhelm
