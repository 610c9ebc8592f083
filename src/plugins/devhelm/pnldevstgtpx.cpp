/*
 * Shows and edits one threshold, the bias, the Timepix clock and the pixel mode of a single
 * device. The clock goes straight to the device, the other edits through the controller;
 * controller signals then bring the widgets back in line, and a blocker keeps such a refresh from
 * being sent back as an edit. No method checks mCtrl or mDev, so both must exist for as long as
 * the panel is used. Where the bias can be sensed and is not fixed, a timer reads it every 3000
 * ms.
 */
#include "pnldevstgtpx.h"

#include <QSignalBlocker>
#include <QTimer>
#include <QToolTip>

#include <cmath>

#include "devctrlmpx2.h"
#include "thresholdrule.h"
#include "dlgdevstgmpx2.h"
#include "pnlimageprops.h"
#include "ui_pnldevstgtpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IMpxPixCfg.h"

// The warning sign lives in the window's resources, which a panel made on its own (without a
// device window) must register itself.
static void initDevViewQrc() { Q_INIT_RESOURCE(devview); }

namespace PluginDevhelm {

namespace {
const char* const kThresholdWarning = "Changing threshold will affect energy calibration!";
const char* const kPendingStyle = "background-color: #ffd3a1;";
} // namespace

// The order of the tests matters: four calibrated chips give "Thl [keV]:", four uncalibrated ones
// "Rel. Thl:", and one or none "Thl:".
QString thresholdLabelText(bool calibrated, unsigned chipCount)
{
    if (calibrated)
        return "Thl [keV]:";
    return chipCount < 2 ? "Thl:" : "Rel. Thl:";
}

void initSettingsPanelResources()
{
    // The static's initialiser runs both registrations once, on the first call. initDevViewQrc
    // stands outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
    static const bool done = (initDevViewQrc(), initPanelResources(), true);
    (void)done;
}

PnlDevStgTpx::PnlDevStgTpx(QWidget* parent, DevCtrlMpx2* ctrl)
    : QWidget(parent), ui(new Ui_PnlDevStgTpx), mCtrl(ctrl), mDev(ctrl->device())
{
    // Comes before setupUi, so that the pictures are registered when the form loads them.
    initSettingsPanelResources();
    ui->setupUi(this);
    showThresholdLabel();
    ui->edBias->setText(QString::number(mCtrl->bias(), 'g', 6));
    {
        const QSignalBlocker block(ui->edClock);
        ui->edClock->setText(QString::number(mDev->timepixClock(), 'g', 6));
    }
    if (mDev->isTimepix())
        showTpxMode();
    onDacsChanged();
    connect(mCtrl, &DevCtrlMpx::sigDacsChanged, this, &PnlDevStgTpx::onDacsChanged);
    connect(mCtrl, &DevCtrlMpx::sigPixCfgChanged, this, &PnlDevStgTpx::onPixCfgChanged);
    connect(mCtrl, &DevCtrlMpx::sigBiasChanged, this, &PnlDevStgTpx::onBiasChanged);
    connect(mCtrl, &DevCtrlMpx2::sigTpxClockChanged, this, &PnlDevStgTpx::onTpxClockChanged);
    connect(mCtrl, &DevCtrlMpx::sigDeviceStgChanged, this, &PnlDevStgTpx::onDevStgChanged);
    connect(mCtrl, &DevCtrlMpx::sigDevLockChanged, this, &PnlDevStgTpx::onDevLockChanged);
    const double biasMin = mDev->biasMin(), biasMax = mDev->biasMax();
    if (biasMin == 0 && biasMax == 0) {
        mBiasFixed = true;
        ui->edBias->setEnabled(false);
    }
    // Both labels stay hidden until onTimer has taken its first reading.
    ui->lBiasSenseCurrent->hide();
    ui->lBiasSenseVolt->hide();
    ui->edBias->validator->setRange(biasMin, biasMax, 4);
    if (mDev->isBiasSenseSupported() && !mBiasFixed) {
        mTimer = new QTimer(this);
        connect(mTimer, &QTimer::timeout, this, &PnlDevStgTpx::onTimer);
        mTimer->start(3000);
    }
}

PnlDevStgTpx::~PnlDevStgTpx() { delete ui; }

void PnlDevStgTpx::showThresholdLabel()
{
    ui->lThreshold->setText(thresholdLabelText(mCtrl->isThresholdCalibrated(), mDev->chipCount()));
    showThresholdUnit(ui->spThreshold, mCtrl->isThresholdCalibrated(), mDev->chipCount(), "Threshold");
}

void PnlDevStgTpx::showTpxMode()
{
    // The cast yields null for a missing configuration as well as for one of another type; the
    // list then stays as it is.
    auto* cfg = dynamic_cast<zv::IMpx2TpxPixCfg*>(mDev->pixCfg());
    if (!cfg)
        return;
    // Modes and entries part at the end of the list: mode 3 is entry 2, and
    // on_cmTpxMode_currentIndexChanged turns entry 2 back into 3. Other values are clamped into
    // the list, so 5 also shows as entry 2 and -1 as entry 0.
    const int mode = static_cast<int>(cfg->averageMode());
    const QSignalBlocker block(ui->cmTpxMode);
    ui->cmTpxMode->setCurrentIndex(mode == 3 ? 2 : std::clamp(mode, 0, 2));
}

void PnlDevStgTpx::enableGui(bool enable, bool)
{
    ui->edBias->setEnabled(enable && !mBiasFixed);
    ui->edClock->setEnabled(enable);
    ui->cmTpxMode->setEnabled(enable);
    ui->btnDevStg->setEnabled(enable);
}

void PnlDevStgTpx::onExit() {}

void PnlDevStgTpx::onPixConfTriggered(bool on) { ui->cmTpxMode->setEnabled(!on); }

void PnlDevStgTpx::onDacsChanged()
{
    ui->spThreshold->setStyleSheet(QString());
    const QSignalBlocker block(ui->spThreshold);
    ui->spThreshold->setValue(mCtrl->threshold());
}

void PnlDevStgTpx::onPixCfgChanged()
{
    if (mDev->isTimepix())
        showTpxMode();
}

void PnlDevStgTpx::onBiasChanged()
{
    const QSignalBlocker block(ui->edBias);
    ui->edBias->setText(QString::number(mCtrl->bias(), 'g', 6));
}

void PnlDevStgTpx::onTpxClockChanged()
{
    const QSignalBlocker block(ui->edClock);
    if (mDev->isTimepix())
        ui->edClock->setText(QString::number(mDev->timepixClock(), 'g', 6));
}

void PnlDevStgTpx::onDevStgChanged() { showThresholdLabel(); }

void PnlDevStgTpx::onDevLockChanged() { ui->pnlDevStg->setEnabled(!mCtrl->isDeviceLocked()); }

void PnlDevStgTpx::on_spThreshold_valueChanged(double value)
{
    // Orange means sent but not yet confirmed. It is set first, so that a sigDacsChanged raised
    // inside setThreshold can still clear it.
    ui->spThreshold->setStyleSheet(kPendingStyle);
    mCtrl->setThreshold(value);
}

void PnlDevStgTpx::on_cmTpxMode_currentIndexChanged(int index)
{
    if (index < 0)
        return;
    mCtrl->setTpxMode(index == 2 ? 3 : index);
}

void PnlDevStgTpx::on_edBias_editingFinished()
{
    mCtrl->setBias(ui->edBias->value());
    ui->edBias->setText(QString::number(mCtrl->bias(), 'g', 6));
}

void PnlDevStgTpx::on_edClock_editingFinished()
{
    const QSignalBlocker block(ui->edClock);
    // "12,5" is 12.5 MHz; text that is no number leaves the clock as it is.
    QString text = ui->edClock->text().trimmed();
    text.replace(',', '.');
    bool ok = false;
    const double clock = text.toDouble(&ok);
    if (ok && std::isfinite(clock))
        mDev->setTimepixClock(clock);
    // Read back from the device, so that rejected text gives way to the clock in use.
    ui->edClock->setText(QString::number(mDev->timepixClock(), 'g', 6));
}

void showThresholdWarning(QWidget* button)
{
    // The position must be global, but the rectangle is in the button's own coordinates; the tip
    // goes when the mouse leaves it.
    QToolTip::showText(button->mapToGlobal(button->rect().center()), kThresholdWarning, button, button->rect());
}

void PnlDevStgTpx::on_btnThlWarning_clicked() { showThresholdWarning(ui->btnThlWarning); }

void PnlDevStgTpx::on_btnDevStg_clicked()
{
    DlgDevStgMpx2 dialog(this, mDev);
    dialog.exec();
}

void PnlDevStgTpx::onTimer()
{
    // Leaves the device unread while the result would not be seen or a lock has disabled the
    // panel.
    if (!isVisible() || !ui->pnlDevStg->isVisible() || !ui->pnlDevStg->isEnabled() || !window()->isActiveWindow())
        return;
    const double current = mDev->biasCurrentSense();
    const double volts = mDev->biasVoltageSense();
    // -99.6 V shows as "Bias -100 V". A voltage of 0 is still shown, while a current of 0 hides
    // its label.
    ui->lBiasSenseVolt->setText(QString("Bias %1 V").arg(std::round(volts)));
    ui->lBiasSenseCurrent->setText(QString("Bias %1 uA").arg(current, 0, 'f', 1));
    ui->lBiasSenseCurrent->setVisible(!(current == 0)); // NaN shows
    ui->lBiasSenseVolt->show();
}

} // namespace PluginDevhelm
