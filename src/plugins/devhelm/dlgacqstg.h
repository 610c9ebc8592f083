// The modal "Measurement Settings" dialog behind the gear button of the measurement panels:
// repeat delay, spacing, refresh flags, hardware trigger, compression and TDI, sensor
// refresh, the test pulses of the device's family, the device's trigger parameters, how
// repeated runs name their files and the options of the output file type. It edits copies of
// the controller's records and hands them back on OK; calibration use, sensor refresh and the
// trigger parameters go straight to the device then. GUI thread.
#pragma once

#include <QDialog>
#include <QList>

#include "devctrlmpx.h"

class Ui_DlgAcqStg;
class QGridLayout;

namespace zv {
class IParam;
class IParamMgr;
} // namespace zv

namespace PluginDevhelm {

class DlgAcqStg : public QDialog
{
    Q_OBJECT
public:
    // A trigger parameter's editor (a child of the trigger group) with its parameter and
    // editor kind (ParamKind).
    struct ParamWidget {
        QWidget* widget;
        zv::IParam* param;
        int kind;
    };

    DlgAcqStg(QWidget* parent, DevCtrlMpx* ctrl);
    ~DlgAcqStg() override;

    // Fills the dialog from the controller and the device, runs it modally and, when the user
    // confirms, writes everything back. Whether the user confirmed; false without running for
    // a device outside the four chip families.
    bool showDialog();

    Ui_DlgAcqStg* form() const { return ui; }
    const QList<ParamWidget>& triggerEditors() const { return mParamWidgets; }
    // The trigger list's index for the mode's hardware-trigger bits, and back.
    static int getTriggerIndexFromMode(unsigned mode);
    static uint32_t getModeFromTriggerIndex(int index);
    // The row label of a trigger parameter: "Trg" and "Trigger" taken out, words split at
    // capitals ("TriggerMasterIndex": "Master Index").
    static QString triggerParamLabel(const QString& name);

public slots:
    void on_bbOKCancel_accepted();
    void on_bbOKCancel_rejected();

private:
    void execMpx2();
    void execMpx3();
    void execTpx3();
    void execTpx2();
    void addTriggerParams();
    void saveParamValues();
    // A new grid in the test-pulse group, its editors added row by row.
    QGridLayout* testPulseGrid();
    // The dialog run on a finished test-pulse grid; the accepted flag.
    bool runWithGrid(QGridLayout* grid, int rows);
    // The calibration box of the families that calibrate (shown, its state from the device).
    template <typename Device>
    void showCalibration(Device* device);
    template <typename Device>
    void storeCalibration(Device* device);
    bool isTestPulseType() const;

    Ui_DlgAcqStg* ui;
    zv::IDevMpx* mDev;
    DevCtrlMpx* mCtrl;
    TpParams mTpParams;
    AcqParams mAcqParams;
    int mFileType = 0;
    bool mAccepted = false;
    QList<ParamWidget> mParamWidgets;
    QList<QWidget*> mTriggerLabels;
};

} // namespace PluginDevhelm
