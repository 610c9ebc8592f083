/*
 * Keeps the Timepix3 panel's widgets and the controller in step. User edits go through the on_
 * slots to the controller, and the controller's signals bring its values back into the widgets.
 * The mode list does more than mirror: fillModeCombobox selects the position remembered for the
 * current kind of measurement and sends it to the controller through applyMode. The temperature,
 * the bias limits and the settings dialog use the device directly.
 */
#include "pnldevstgtpx3.h"

#include <QSignalBlocker>
#include <QTimer>

#include <algorithm>

#include "devctrltpx3.h"
#include "thresholdrule.h"
#include "dlgdevstgtpx3.h"
#include "pnldevstgtpx.h"
#include "ui_pnldevstgtpx3.h"
#include "zv/IDevTpx3.h"

namespace PluginDevhelm {

namespace {
const char* const kOnlyToT = "Only ToT";
const char* const kEventITot = "Event + iToT";
constexpr int kPixelsType = 3;
} // namespace

PnlDevStgTpx3::PnlDevStgTpx3(QWidget* parent, DevCtrlTpx3* ctrl)
    : QWidget(parent), ui(new Ui_PnlDevStgTpx3), mCtrl(ctrl), mDev(ctrl->device())
{
    initSettingsPanelResources();
    ui->setupUi(this);
    getThresholdCalibrated();
    onTpx3StgChanged();
    connect(mCtrl, &DevCtrlTpx3::sigTpx3StgChanged, this, &PnlDevStgTpx3::onTpx3StgChanged);
    connect(mCtrl, &DevCtrlMpx::sigDacsChanged, this, &PnlDevStgTpx3::onDacsChanged);
    connect(mCtrl, &DevCtrlMpx::sigDeviceStgChanged, this, &PnlDevStgTpx3::onDeviceStgChanged);
    connect(mCtrl, &DevCtrlMpx::sigBiasChanged, this, &PnlDevStgTpx3::onBiasChanged);
    connect(mCtrl, &DevCtrlMpx::sigAcqParamsChanged, this, &PnlDevStgTpx3::onAcqParamsChanged);
    connect(mCtrl, &DevCtrlMpx::sigDevLockChanged, this, &PnlDevStgTpx3::onDevLockChanged);
    mTimer = new QTimer(this);
    // Read once here, because the timer first fires only after a full interval.
    getTemperature();
    connect(mTimer, &QTimer::timeout, this, &PnlDevStgTpx3::onTempTimer);
    mTimer->start(5000);
    ui->edBias->validator->setRange(mDev->biasMin(), mDev->biasMax(), 4);
    // The remembered position has to be set before the list is filled: fillModeCombobox selects it
    // and applyMode sends it on, so a position left at 0 would switch the device to the first
    // mode. For pixels, a mode number above 2 lands on the third entry.
    if (isPixelMode())
        mPixelModeIndex = std::min(mCtrl->opMode(), 2);
    else
        mFrameModeIndex = mCtrl->opMode();
    fillModeCombobox(isPixelMode());
}

PnlDevStgTpx3::~PnlDevStgTpx3() { delete ui; }

bool PnlDevStgTpx3::isPixelMode() { return mCtrl->acqParams().type == kPixelsType; }

void PnlDevStgTpx3::enableGui(bool enable, bool)
{
    ui->edBias->setEnabled(enable);
    ui->sbThreshold->setEnabled(enable);
    ui->cmbMode->setEnabled(enable);
    ui->tbDevStg->setEnabled(enable);
}

void PnlDevStgTpx3::onExit() {}

void PnlDevStgTpx3::getThresholdCalibrated()
{
    ui->lThreshold->setText(thresholdLabelText(mCtrl->isThresholdCalibrated(), mDev->chipCount()));
    // The form's tool tip (the warning about the energy calibration) stays.
    showThresholdUnit(ui->sbThreshold, mCtrl->isThresholdCalibrated(), mDev->chipCount(), "Threshold", true);
}

void PnlDevStgTpx3::getTemperature()
{
    ui->lbTemperature->setText(QString("%1 %2C").arg(mDev->temperature(), 0, 'f', 1).arg(QChar(0x00B0)));
}

void PnlDevStgTpx3::onTpx3StgChanged()
{
    ui->edBias->setText(QString::number(mCtrl->bias(), 'g', 6));
    {
        // Without the blocker, selecting the entry would run applyMode and write back the mode
        // that was just read.
        const QSignalBlocker block(ui->cmbMode);
        const int mode = mCtrl->opMode();
        // In data-driven operation the third entry stands for ZV_TPX3_OPM_TOT_NOTOA; otherwise the
        // mode number is the list position. A mode beyond the list clears the selection.
        const int index = mCtrl->isDataDriven() && mode == ZV_TPX3_OPM_TOT_NOTOA ? 2 : mode;
        ui->cmbMode->setCurrentIndex(index < ui->cmbMode->count() ? index : -1);
    }
    onDacsChanged();
}

void PnlDevStgTpx3::onDacsChanged()
{
    ui->sbThreshold->setStyleSheet(QString());
    // An unblocked setValue would reach on_sbThreshold_valueChanged, which colours the box again
    // and sends the threshold back to the controller.
    const QSignalBlocker block(ui->sbThreshold);
    ui->sbThreshold->setValue(mCtrl->threshold());
}

void PnlDevStgTpx3::onDeviceStgChanged()
{
    getThresholdCalibrated();
    onDacsChanged();
}

void PnlDevStgTpx3::on_sbThreshold_valueChanged(double threshold)
{
    // Coloured until the device reports its DACs changed.
    ui->sbThreshold->setStyleSheet("background-color: #ffd3a1;");
    // Comes after the colouring, so that a DACs signal raised during this call can still clear the
    // colour.
    mCtrl->setThreshold(threshold);
}

void PnlDevStgTpx3::on_edBias_editingFinished()
{
    mCtrl->setBias(ui->edBias->value());
    // Read back, so that the field shows the bias the controller holds and not the typed text.
    ui->edBias->setText(QString::number(mCtrl->bias(), 'g', 6));
}

void PnlDevStgTpx3::onBiasChanged()
{
    const QSignalBlocker block(ui->edBias);
    ui->edBias->setText(QString::number(mCtrl->bias(), 'g', 6));
}

void PnlDevStgTpx3::onAcqParamsChanged() { fillModeCombobox(isPixelMode()); }

void PnlDevStgTpx3::fillModeCombobox(bool pixelMode)
{
    const QSignalBlocker block(ui->cmbMode);
    QComboBox* list = ui->cmbMode;
    const QString third = pixelMode ? kOnlyToT : kEventITot;
    // The list is rebuilt only when its third text is not the wanted one. Going from frames to
    // pixels replaces "Event + iToT" by "Only ToT" and then selects mPixelModeIndex.
    if (list->count() != 3 || list->itemText(2) != third) {
        list->clear();
        list->addItems({"ToA + ToT", "ToA", third});
    }
    const int remembered = pixelMode ? mPixelModeIndex : mFrameModeIndex;
    list->setCurrentIndex(remembered >= 0 && remembered < list->count() ? remembered : -1);
    // The blocker holds back currentIndexChanged, so the mode is applied by hand, on every call
    // and even when the list did not change.
    applyMode(list->currentIndex());
}

void PnlDevStgTpx3::applyMode(int index)
{
    // Without a selection (a device mode the list does not offer) the device keeps its mode.
    if (index < 0)
        return;
    // Positions 0 and 1 are the mode numbers themselves; position 2 is mode 2 unless the
    // controller is data-driven.
    mCtrl->setOpMode(mCtrl->isDataDriven() && index == 2 ? ZV_TPX3_OPM_TOT_NOTOA : index);
    if (isPixelMode())
        mPixelModeIndex = index;
    else
        mFrameModeIndex = index;
}

void PnlDevStgTpx3::on_cmbMode_currentIndexChanged(int index) { applyMode(index); }

void PnlDevStgTpx3::onTempTimer()
{
    // The device is asked only while the panel can be seen in the active window and is enabled;
    // onDevLockChanged disables it while the device is locked, which also pauses the readings.
    if (isVisible() && window()->isActiveWindow() && ui->pnlDevStg->isVisible() && ui->pnlDevStg->isEnabled())
        getTemperature();
}

void PnlDevStgTpx3::onDevLockChanged() { ui->pnlDevStg->setEnabled(!mCtrl->isDeviceLocked()); }

void PnlDevStgTpx3::onPixConfTriggered(bool toggled) { ui->cmbMode->setEnabled(!toggled); }

void PnlDevStgTpx3::on_btnThlWarning_clicked() { showThresholdWarning(ui->btnThlWarning); }

void PnlDevStgTpx3::on_tbDevStg_clicked()
{
    DlgDevStgTpx3 dialog(this, mDev);
    dialog.exec();
}

} // namespace PluginDevhelm
