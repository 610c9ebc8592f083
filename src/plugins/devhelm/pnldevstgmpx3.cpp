/*
 * Binds the widgets of a Medipix3 settings panel, and of a separate window for its colour
 * thresholds, to one controller and its device. User edits enter through the on_ slots and go to
 * the controller or the device; changes return as controller signals, whose slots rewrite the
 * widgets, with signals blocked where a rewrite would count as an edit. An edited threshold stays
 * orange until onDacsChanged shows the controller's value. The colour window holds no controller:
 * it reads and writes through the panel, so the panel must outlive it.
 */
#include "pnldevstgmpx3.h"

#include <QSignalBlocker>
#include <QTimer>

#include <cmath>

#include "devctrlmpx3.h"
#include "thresholdrule.h"
#include "dlgdevstgmpx3.h"
#include "pnlimageprops.h"
#include "ui_dlgcolorthlsetup.h"
#include "ui_pnldevstgmpx3.h"
#include "zv/IDevMpx3.h"
#include "zv/IMpxDacs.h"

namespace PluginDevhelm {

namespace {

const char* const kPendingStyle = "background-color: #ffd3a1;";

bool isColourMode(int mode)
{
    return mode == ZV_MPX3_OPM_SPM_1CH_COLOR || mode == ZV_MPX3_OPM_SPM_2CH_COLOR || mode == ZV_MPX3_OPM_CSM_COLOR;
}

bool isTwoCounterMode(int mode) { return mode == ZV_MPX3_OPM_SPM_2CH || mode == ZV_MPX3_OPM_SPM_2CH_COLOR; }

} // namespace

const QString OPMODE_TEXTS[7] = {"SPM 1 CH", "SPM 2 CH", "CSM", "SPM 1 CH Color", "SPM 2 CH Color", "CSM Color",
                                 "Custom"};
const QString CUSTOM_SUFFIX = " (Custom)";

// Calibration wins over the chip count. A count of 0, passed when there is no device, reads like a
// single chip: index 1 uncalibrated gives "THL 1:", and with four chips "Rel. THL 1:".
QString mpx3ThresholdLabel(int index, bool calibrated, unsigned chipCount)
{
    if (calibrated)
        return QString("THL %1 [keV]:").arg(index);
    return chipCount < 2 ? QString("THL %1:").arg(index) : QString("Rel. THL %1:").arg(index);
}

QString biasSenseText(double volts, double microAmps)
{
    // NaN is not 0: a reading the device could not make shows as such.
    QString text;
    if (!(volts == 0))
        text = QString("%1 V").arg(std::round(volts));
    if (!(microAmps == 0))
        text += QString("  %1 uA").arg(microAmps, 0, 'f', 1);
    return text;
}

// ---------------------------------------------------------------------------------------
// Panel

PnlDevStgMpx3::PnlDevStgMpx3(QWidget* parent, DevCtrlMpx3* ctrl, zv::IZarvo* zarvo)
    : QWidget(parent), ui(new Ui_PnlDevStgMpx3), mZarvo(zarvo), mCtrl(ctrl), mDev(ctrl->device())
{
    initPanelResources();
    // The generated setupUi also connects the on_ slots by name, so from here on a setValue or a
    // change of index reaches them unless signals are blocked.
    ui->setupUi(this);
    mBiasSense = mDev && mDev->isBiasSenseSupported();
    fillModes();
    ui->edBias->setEnabled(mBiasSense);
    if (mBiasSense)
        ui->edBias->setText(QString::number(mCtrl->bias(), 'g', 6));
    {
        const QSignalBlocker block(ui->chb24bit);
        ui->chb24bit->setChecked(mDev && mDev->counterDepth() == ZV_MPX3_CNTD_24B);
    }
    getThresholdCalibrated();
    onDacsChanged();
    onModeChanged();
    connect(mCtrl, &DevCtrlMpx::sigDacsChanged, this, &PnlDevStgMpx3::onDacsChanged);
    connect(mCtrl, &DevCtrlMpx::sigPixCfgChanged, this, &PnlDevStgMpx3::onPixCfgChanged);
    connect(mCtrl, &DevCtrlMpx::sigDeviceStgChanged, this, &PnlDevStgMpx3::onDevStgChanged);
    connect(mCtrl, &DevCtrlMpx::sigBiasChanged, this, &PnlDevStgMpx3::onBiasChanged);
    connect(mCtrl, &DevCtrlMpx::sigDevLockChanged, this, &PnlDevStgMpx3::onDevLockChanged);
    connect(mCtrl, &DevCtrlMpx3::sigOperationModeChanged, this, &PnlDevStgMpx3::onOperationModeChanged);
    // No device gives the range 0 to 0, which counts as a fixed bias. This stands after the
    // setEnabled above, whose result it must override.
    const double biasMin = mDev ? mDev->biasMin() : 0, biasMax = mDev ? mDev->biasMax() : 0;
    if (biasMin == 0 && biasMax == 0) {
        mBiasFixed = true;
        ui->edBias->setEnabled(false);
    }
    ui->edBias->validator->setRange(biasMin, biasMax, 4);
    if (mBiasSense) {
        mTimer = new QTimer(this);
        mTimer->start(3000);
        connect(mTimer, &QTimer::timeout, this, &PnlDevStgMpx3::onTimer);
    }
}

// The controller, the device and mZarvo are not deleted here. mColorDlg is null once the dialog is
// gone, and deleting null does nothing.
PnlDevStgMpx3::~PnlDevStgMpx3()
{
    // The dialog is a window of its own that refers to this panel: it goes with it.
    delete mColorDlg.data();
    delete ui;
}

// Rebuilds the list so that an entry's position is its mode number, which
// on_cbMode_currentIndexChanged passes straight to the device. Clearing and refilling moves the
// current index; unblocked, that would set a mode on the device. The selection and any suffix are
// lost, so callers run onModeChanged afterwards.
void PnlDevStgMpx3::fillModes()
{
    const QSignalBlocker block(ui->cbMode);
    ui->cbMode->clear();
    for (int mode = ZV_MPX3_OPM_SPM_1CH; mode <= ZV_MPX3_OPM_CSM; ++mode)
        ui->cbMode->addItem(OPMODE_TEXTS[mode]);
    if (mDev && mDev->isColorModeSupported())
        for (int mode = ZV_MPX3_OPM_SPM_1CH_COLOR; mode <= ZV_MPX3_OPM_CSM_COLOR; ++mode)
            ui->cbMode->addItem(OPMODE_TEXTS[mode]);
}

// Needs a device and a plain mode number. Medipix3 joins a pixel's two 12-bit counters for a
// 24-bit count, so modes that use both counters separately cannot offer it.
void PnlDevStgMpx3::enable24bit(int mode)
{
    ui->chb24bit->setEnabled(!isTwoCounterMode(mode) && !mDev->isContinuousReadWriteEnabled());
}

void PnlDevStgMpx3::onModeChanged()
{
    if (!mDev)
        return;
    const int opm = mDev->operationMode();
    const int counter = mDev->selectedCounter();
    {
        const QSignalBlocker blockMode(ui->cbMode);
        const QSignalBlocker block24(ui->chb24bit);
        for (int i = 0; i < ui->cbMode->count(); ++i) {
            QString text = ui->cbMode->itemText(i);
            if (text.contains(CUSTOM_SUFFIX))
                ui->cbMode->setItemText(i, text.remove(CUSTOM_SUFFIX));
        }
        int c = opm;
        // A custom value is its base mode plus ZV_MPX3_OPM_CUSTOM: base 1 selects entry 1 and
        // renames it "SPM 2 CH (Custom)".
        if (opm > 9) {
            c = opm - ZV_MPX3_OPM_CUSTOM;
            if (c >= 0 && c < ui->cbMode->count())
                ui->cbMode->setItemText(c, OPMODE_TEXTS[c] + CUSTOM_SUFFIX);
        }
        // A mode the list lacks, such as a colour mode on a device without colour support, leaves
        // the selection and the colour button as they were.
        if (c >= 0 && c < ui->cbMode->count()) {
            ui->cbMode->setCurrentIndex(c);
            ui->btColorModeThl->setEnabled(isColourMode(c));
        }
        ui->chb24bit->setChecked(mDev->counterDepth() == ZV_MPX3_CNTD_24B);
        enable24bit(c);
        // One counter: only its threshold; colour modes: the colour thresholds instead.
        ui->spThreshold0->setEnabled((counter != ZV_MPX3_CNT_HIGH || c != ZV_MPX3_OPM_SPM_1CH) && !isColourMode(c));
        ui->spThreshold1->setEnabled((counter == ZV_MPX3_CNT_HIGH || c != ZV_MPX3_OPM_SPM_1CH) && !isColourMode(c));
    }
    getThresholdCalibrated();
}

void PnlDevStgMpx3::getThresholdCalibrated()
{
    const unsigned chips = mDev ? mDev->chipCount() : 0;
    ui->lThreshold0->setText(mpx3ThresholdLabel(0, mCtrl->isThresholdCalibrated(0), chips));
    ui->lThreshold1->setText(mpx3ThresholdLabel(1, mCtrl->isThresholdCalibrated(1), chips));
    showThresholdUnit(ui->spThreshold0, mCtrl->isThresholdCalibrated(0), chips, "Threshold 0 (THL 0)");
    showThresholdUnit(ui->spThreshold1, mCtrl->isThresholdCalibrated(1), chips, "Threshold 1 (THL 1)");
}

void PnlDevStgMpx3::enableGui(bool enable, bool)
{
    ui->edBias->setEnabled(mBiasSense && enable && !mBiasFixed);
    ui->btnDevStg->setEnabled(enable);
    ui->cbMode->setEnabled(enable);
    const QSignalBlocker block(ui->chb24bit);
    const int opm = mDev ? mDev->operationMode() : 0;
    ui->chb24bit->setEnabled(enable && mDev && !isTwoCounterMode(opm) && !mDev->isContinuousReadWriteEnabled());
}

void PnlDevStgMpx3::onExit() {}

void PnlDevStgMpx3::onPixConfTriggered(bool on) { ui->cbMode->setEnabled(!on); }

// Shows what the controller holds and ends the orange mark. Without the blocker setValue would
// call the valueChanged slot, which would mark the box again and send the value back to the
// controller.
void PnlDevStgMpx3::onDacsChanged()
{
    QDoubleSpinBox* boxes[2] = {ui->spThreshold0, ui->spThreshold1};
    for (int index = 0; index < 2; ++index) {
        boxes[index]->setStyleSheet(QString());
        const QSignalBlocker block(boxes[index]);
        boxes[index]->setValue(mCtrl->threshold(index));
    }
    if (mColorDlg)
        mColorDlg->setUpThlValues();
}

void PnlDevStgMpx3::onPixCfgChanged() {}

void PnlDevStgMpx3::onDevStgChanged()
{
    fillModes();
    onModeChanged();
    getThresholdCalibrated();
}

void PnlDevStgMpx3::onOperationModeChanged() { onModeChanged(); }

void PnlDevStgMpx3::onBiasChanged()
{
    const QSignalBlocker block(ui->edBias);
    ui->edBias->setText(QString::number(mCtrl->bias(), 'g', 6));
}

void PnlDevStgMpx3::onDevLockChanged() { ui->pnlDevStg->setEnabled(!mCtrl->isDeviceLocked()); }

void PnlDevStgMpx3::on_spThreshold0_valueChanged(double value)
{
    // Mark before sending: if sigDacsChanged is raised inside setThreshold, onDacsChanged clears
    // the mark, and marking afterwards would leave the box orange.
    ui->spThreshold0->setStyleSheet(kPendingStyle);
    mCtrl->setThreshold(0, value);
}

void PnlDevStgMpx3::on_spThreshold1_valueChanged(double value)
{
    ui->spThreshold1->setStyleSheet(kPendingStyle);
    mCtrl->setThreshold(1, value);
}

void PnlDevStgMpx3::on_edBias_editingFinished()
{
    mCtrl->setBias(ui->edBias->value());
    ui->edBias->setText(QString::number(mCtrl->bias(), 'g', 6));
}

// The index is -1 when nothing is selected. The colour flag is sent with each mode, so leaving a
// colour mode also turns it off.
void PnlDevStgMpx3::on_cbMode_currentIndexChanged(int index)
{
    if (index < 0 || !mDev)
        return;
    mDev->setOperationMode(index);
    const bool colour = isColourMode(index) && mDev->isColorModeSupported();
    mDev->setColorMode(colour);
    ui->btColorModeThl->setEnabled(colour);
}

void PnlDevStgMpx3::on_chb24bit_clicked()
{
    if (mDev)
        mDev->setCounterDepth(ui->chb24bit->isChecked() ? ZV_MPX3_CNTD_24B : ZV_MPX3_CNTD_12B);
}

void PnlDevStgMpx3::on_btnDevStg_clicked()
{
    DlgDevStgMpx3 dialog(this, mDev, mZarvo);
    dialog.exec();
}

void PnlDevStgMpx3::on_btColorModeThl_clicked()
{
    // One dialog per panel: a second click brings the open one to the front.
    if (!mColorDlg) {
        // Without a parent it is a window of its own. WA_DeleteOnClose destroys it on closing and
        // the QPointer then turns null, so the next click builds a new one; onDacsChanged keeps an
        // open one current.
        mColorDlg = new DlgColorThlSetup(nullptr, this);
        mColorDlg->setAttribute(Qt::WA_DeleteOnClose);
        mColorDlg->setUpThlValues();
    }
    mColorDlg->show();
    mColorDlg->raise();
    mColorDlg->activateWindow();
}

void PnlDevStgMpx3::setThlValue(int index, double value) { mCtrl->setThreshold(index, value); }

double PnlDevStgMpx3::getThlValue(int index) { return mCtrl->threshold(index); }

// Polls the device only while the panel is in view, in the active window and not disabled by a
// lock. mBiasSense also implies a device, which is why mDev is used unchecked.
void PnlDevStgMpx3::onTimer()
{
    if (!isVisible() || !window()->isActiveWindow() || !ui->pnlDevStg->isVisible() || !ui->pnlDevStg->isEnabled() ||
        !mBiasSense)
        return;
    const double current = mDev->biasCurrentSense();
    const double volts = mDev->biasVoltageSense();
    ui->lBias->setText(biasSenseText(volts, current));
    ui->lBias->setVisible(!(volts == 0) || !(current == 0));
}

// ---------------------------------------------------------------------------------------
// Colour thresholds

DlgColorThlSetup::DlgColorThlSetup(QWidget* parent, PnlDevStgMpx3* panel)
    : QDialog(parent), ui(new Ui_DlgColorThlSetup), mPanel(panel)
{
    ui->setupUi(this);
    // Position i must be the box of threshold i: setUpThlValues and thresholdEdited use the
    // position as the controller's threshold index.
    mBoxes = {ui->spColorThl0, ui->spColorThl1, ui->spColorThl2, ui->spColorThl3,
              ui->spColorThl4, ui->spColorThl5, ui->spColorThl6, ui->spColorThl7};
}

DlgColorThlSetup::~DlgColorThlSetup() { delete ui; }

void DlgColorThlSetup::setUpThlValues()
{
    for (int index = 0; index < mBoxes.size(); ++index) {
        const double value = mPanel->getThlValue(index);
        mBoxes[index]->setStyleSheet(QString());
        const QSignalBlocker block(mBoxes[index]);
        mBoxes[index]->setValue(value);
    }
}

// The value goes through the panel to the controller; the orange ends when the panel's
// onDacsChanged calls setUpThlValues.
void DlgColorThlSetup::thresholdEdited(int index, double value)
{
    mBoxes[index]->setStyleSheet(kPendingStyle);
    mPanel->setThlValue(index, value);
}

// Each slot is bound by its name to one of the boxes spColorThl0 to spColorThl7; renaming either
// side breaks the link without a compile error.
void DlgColorThlSetup::on_spColorThl0_valueChanged(double value) { thresholdEdited(0, value); }
void DlgColorThlSetup::on_spColorThl1_valueChanged(double value) { thresholdEdited(1, value); }
void DlgColorThlSetup::on_spColorThl2_valueChanged(double value) { thresholdEdited(2, value); }
void DlgColorThlSetup::on_spColorThl3_valueChanged(double value) { thresholdEdited(3, value); }
void DlgColorThlSetup::on_spColorThl4_valueChanged(double value) { thresholdEdited(4, value); }
void DlgColorThlSetup::on_spColorThl5_valueChanged(double value) { thresholdEdited(5, value); }
void DlgColorThlSetup::on_spColorThl6_valueChanged(double value) { thresholdEdited(6, value); }
void DlgColorThlSetup::on_spColorThl7_valueChanged(double value) { thresholdEdited(7, value); }
void DlgColorThlSetup::on_btClose_clicked() { close(); }

} // namespace PluginDevhelm
