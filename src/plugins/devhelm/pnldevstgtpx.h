// The "Detector Settings" panel of a Medipix2/Timepix device view: threshold, bias, Timepix
// clock and pixel mode, the sensed bias voltage and current, and the button that opens the
// full settings dialog. GUI thread only; the controller's signals arrive through automatic
// connections.
#pragma once

#include <QWidget>

class QTimer;
class Ui_PnlDevStgTpx;

namespace zv {
class IDevMpx2;
}

namespace PluginDevhelm {

class DevCtrlMpx2;

// The texts of the threshold label: keV when every chip is calibrated, a relative value for
// several uncalibrated chips, DAC steps for one.
QString thresholdLabelText(bool calibrated, unsigned chipCount);
// Makes the panel pictures (warning sign, wrench) available.
void initSettingsPanelResources();
// The threshold warning as a tooltip at the centre of the warning button.
void showThresholdWarning(QWidget* button);

class PnlDevStgTpx : public QWidget
{
    Q_OBJECT
public:
    PnlDevStgTpx(QWidget* parent, DevCtrlMpx2* ctrl);
    ~PnlDevStgTpx() override;

    // enable false while a measurement runs or the device is locked; the threshold stays
    // editable (the controller holds a value set during a run).
    void enableGui(bool enable, bool unused);
    void onExit();

    Ui_PnlDevStgTpx* form() const { return ui; }
    // The bias-sense timer, or null (no sensing, or a fixed bias).
    QTimer* senseTimer() const { return mTimer; }
    bool isBiasFixed() const { return mBiasFixed; }

public slots:
    void onPixConfTriggered(bool on);
    void onDacsChanged();
    void onPixCfgChanged();
    void onBiasChanged();
    void onTpxClockChanged();
    void onDevStgChanged();
    void onDevLockChanged();
    void onTimer();
    void on_spThreshold_valueChanged(double value);
    void on_cmTpxMode_currentIndexChanged(int index);
    void on_edBias_editingFinished();
    void on_edClock_editingFinished();
    void on_btnThlWarning_clicked();
    void on_btnDevStg_clicked();

private:
    void showThresholdLabel();
    // The mode list from the device's pixel configuration, without signals.
    void showTpxMode();

    Ui_PnlDevStgTpx* ui;
    DevCtrlMpx2* mCtrl;
    zv::IDevMpx2* mDev;
    QTimer* mTimer = nullptr;
    bool mBiasFixed = false;
};

} // namespace PluginDevhelm
