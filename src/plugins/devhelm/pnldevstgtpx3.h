// The "Detector Settings" panel of a Timepix3 device view: threshold, bias and operation
// mode through the controller, the chip temperature every 5 s, and the button that opens the
// full settings dialog. The third mode entry depends on the measurement: "Event + iToT" for
// frames, "Only ToT" for data-driven pixels; the list position is remembered per kind. GUI
// thread only.
#pragma once

#include <QWidget>

class QTimer;
class Ui_PnlDevStgTpx3;

namespace zv {
class IDevTpx3;
}

namespace PluginDevhelm {

class DevCtrlTpx3;

class PnlDevStgTpx3 : public QWidget
{
    Q_OBJECT
public:
    PnlDevStgTpx3(QWidget* parent, DevCtrlTpx3* ctrl);
    ~PnlDevStgTpx3() override;

    void enableGui(bool enable, bool unused);
    void onExit();

    Ui_PnlDevStgTpx3* form() const { return ui; }
    QTimer* temperatureTimer() const { return mTimer; }

public slots:
    void onTpx3StgChanged();
    void onDacsChanged();
    void onTempTimer();
    void onBiasChanged();
    void onAcqParamsChanged();
    void onDeviceStgChanged();
    void onDevLockChanged();
    void on_sbThreshold_valueChanged(double threshold);
    void on_edBias_editingFinished();
    void on_cmbMode_currentIndexChanged(int index);
    void on_tbDevStg_clicked();
    void on_btnThlWarning_clicked();
    void onPixConfTriggered(bool toggled);

private:
    void getThresholdCalibrated();
    void getTemperature();
    void fillModeCombobox(bool pixelMode);
    // The controller's operation mode from the list position, and the position remembered
    // for the controller's kind of measurement.
    void applyMode(int index);
    bool isPixelMode();

    Ui_PnlDevStgTpx3* ui;
    DevCtrlTpx3* mCtrl;
    zv::IDevTpx3* mDev;
    QTimer* mTimer = nullptr;
    int mPixelModeIndex = 0;
    int mFrameModeIndex = 0;
};

} // namespace PluginDevhelm
