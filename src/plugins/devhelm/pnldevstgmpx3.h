// The "Detector Settings" panel of a Medipix3 device view: thresholds THL 0 and THL 1, the
// bias voltage and the sensed bias, the operation mode (custom variants marked), 24-bit
// counting, the button of the full settings dialog and, in the colour modes, the dialog of the
// eight colour thresholds. GUI thread only; the controller's signals arrive through automatic
// connections.
#pragma once

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

class QDoubleSpinBox;
class QTimer;
class Ui_DlgColorThlSetup;
class Ui_PnlDevStgMpx3;

namespace zv {
class IDevMpx3;
class IZarvo;
} // namespace zv

namespace PluginDevhelm {

class DevCtrlMpx3;
class DlgColorThlSetup;

// The operation modes' texts in mode order (combo index i is mode i; 6 is the custom entry).
extern const QString OPMODE_TEXTS[7];
// Marks the custom variant of a mode in the mode list.
extern const QString CUSTOM_SUFFIX;

// The threshold label of threshold index (0 or 1): keV when calibrated, relative for several
// uncalibrated chips, plain for one.
QString mpx3ThresholdLabel(int index, bool calibrated, unsigned chipCount);
// The sensed-bias text: "<volts> V" (rounded) when the voltage is not 0, then "  <current> uA"
// (one decimal) when the current is not 0; empty when both are 0.
QString biasSenseText(double volts, double microAmps);

class PnlDevStgMpx3 : public QWidget
{
    Q_OBJECT
public:
    PnlDevStgMpx3(QWidget* parent, DevCtrlMpx3* ctrl, zv::IZarvo* zarvo);
    // Closes the colour-threshold dialog it opened.
    ~PnlDevStgMpx3() override;

    // enable false while a measurement runs or the device is locked; the threshold boxes stay
    // as they are (the controller holds a value set during a run).
    void enableGui(bool enable, bool unused);
    void onExit();

    // For the colour-threshold dialog: the controller's threshold of index.
    void setThlValue(int index, double value);
    double getThlValue(int index);

    Ui_PnlDevStgMpx3* form() const { return ui; }
    DevCtrlMpx3* controller() const { return mCtrl; }
    // The bias-sense timer, or null (no sensing).
    QTimer* senseTimer() const { return mTimer; }
    bool isBiasFixed() const { return mBiasFixed; }
    // The colour-threshold dialog while it is open, else null.
    DlgColorThlSetup* colorThlDialog() const { return mColorDlg; }

public slots:
    void onPixConfTriggered(bool on);
    void onDacsChanged();
    void onPixCfgChanged();
    void onDevStgChanged();
    void onBiasChanged();
    void onDevLockChanged();
    void onOperationModeChanged();
    void onTimer();
    void on_spThreshold0_valueChanged(double value);
    void on_spThreshold1_valueChanged(double value);
    void on_edBias_editingFinished();
    void on_cbMode_currentIndexChanged(int index);
    void on_chb24bit_clicked();
    void on_btColorModeThl_clicked();
    void on_btnDevStg_clicked();

private:
    void fillModes();
    void onModeChanged();
    void getThresholdCalibrated();
    void enable24bit(int mode);

    Ui_PnlDevStgMpx3* ui;
    zv::IZarvo* mZarvo;
    DevCtrlMpx3* mCtrl;
    zv::IDevMpx3* mDev;
    bool mBiasSense = false;
    bool mBiasFixed = false;
    QTimer* mTimer = nullptr;
    QPointer<DlgColorThlSetup> mColorDlg;
};

// The eight colour thresholds THL0-THL7 of a Medipix3 device in a colour mode; a window of its
// own, not modal, deleted when closed.
class DlgColorThlSetup : public QDialog
{
    Q_OBJECT
public:
    DlgColorThlSetup(QWidget* parent, PnlDevStgMpx3* panel);
    ~DlgColorThlSetup() override;

    // All eight values from the panel, shown plain.
    void setUpThlValues();

    Ui_DlgColorThlSetup* form() const { return ui; }
    QDoubleSpinBox* thresholdBox(int index) const { return mBoxes.value(index); }

public slots:
    void on_spColorThl0_valueChanged(double value);
    void on_spColorThl1_valueChanged(double value);
    void on_spColorThl2_valueChanged(double value);
    void on_spColorThl3_valueChanged(double value);
    void on_spColorThl4_valueChanged(double value);
    void on_spColorThl5_valueChanged(double value);
    void on_spColorThl6_valueChanged(double value);
    void on_spColorThl7_valueChanged(double value);
    void on_btClose_clicked();

private:
    void thresholdEdited(int index, double value);

    Ui_DlgColorThlSetup* ui;
    PnlDevStgMpx3* mPanel;
    QList<QDoubleSpinBox*> mBoxes;
};

} // namespace PluginDevhelm
