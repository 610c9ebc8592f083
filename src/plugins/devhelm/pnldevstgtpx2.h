// The compact "Detector Settings" panel of a Timepix2 view: the threshold (orange until the
// device's DACs confirm it), the bias with its sensed voltage and current, and the operation
// mode as one of five measurements (three when the chips measure no time of arrival); the two
// option flags that, with the measurement, make the device's mode are changed in the settings
// dialog it opens. GUI thread; the controller's signals arrive queued.
#pragma once

#include <QWidget>

#include <cstdint>

class QTimer;
class Ui_PnlDevStgTpx2;

namespace zv {
class IDevTpx2;
}

namespace PluginDevhelm {

class DevCtrlTpx2;

// How a Timepix2 operation mode is shown: the list entry (five entries with time of arrival,
// three without), and the two option flags. Modes outside 0-11 show as standard counts.
struct Tpx2ModeLook {
    int entry;
    bool standardDepth;
    bool integratedEnergy;
};
Tpx2ModeLook tpx2ModeLook(int mode, bool withToa);
// The standard mode (both flags set) of a list entry chosen by the user.
int tpx2StandardMode(int entry, bool withToa);
// The mode of the selected entry (-1: none) with the two option flags.
int tpx2ModeOfOptions(int entry, bool withToa, bool standardDepth, bool integratedEnergy);

class PnlDevStgTpx2 : public QWidget
{
    Q_OBJECT
public:
    PnlDevStgTpx2(QWidget* parent, DevCtrlTpx2* ctrl);
    ~PnlDevStgTpx2() override;

    // The panel protocol of the view: the mode list (filled on the first call), the bias and
    // the settings button follow enable; the threshold stays editable. The flag is not used.
    void enableGui(bool enable, bool flag);
    void onExit();
    // Selects the entry and sets both flags for mode, then refreshes the entry texts.
    void setCmbOperationMode(int mode);

    Ui_PnlDevStgTpx2* form() const { return ui; }
    uint16_t toaVersion() const { return mToaVersion; }
    bool isStandardDepth() const { return mStandardDepth; }
    bool isIntegratedEnergy() const { return mIntegratedEnergy; }
    bool hasSenseTimer() const { return mSenseTimer != nullptr; }

public slots:
    void onDacsChanged();
    void onBiasChanged();
    void onDevStgChanged();
    void onDevLockChanged();
    void onTpx2StgChanged();
    void onTimer();
    void onMeasOptChanged();
    void onPixConfTriggered(bool shown);
    void on_spThreshold_valueChanged(double value);
    void on_edBias_editingFinished();
    void on_cmTpxMode_activated(int entry);
    void on_btnDevStg_clicked();
    void on_btnThlWarning_clicked();

private:
    void setThresholdLabel();
    void fillModeList();
    QStringList standardTexts() const;
    // The texts of the list as it is: the standard ones, and "Energy + Time" when a chip
    // without time of arrival reported such a mode and the entry was added for it.
    QStringList listTexts() const;
    // The table entry (of the five with time of arrival) that a list index stands for.
    int tableEntry(int index) const;
    // Standard texts when both flags are set; else entry's text gets " (Custom)".
    void checkCmbOperationModeLabels(int entry);
    void showMode(int mode);

    Ui_PnlDevStgTpx2* ui;
    DevCtrlTpx2* mCtrl;
    zv::IDevTpx2* mDev;
    QTimer* mSenseTimer = nullptr;
    bool mBiasFixed = false;
    bool mIntegratedEnergy = false;
    bool mStandardDepth = false;
    uint16_t mToaVersion = 0;
    bool mModeListFilled = false;
    bool mTimeEntryAdded = false;
};

} // namespace PluginDevhelm
