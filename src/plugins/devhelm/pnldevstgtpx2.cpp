/*
 * Shows and edits the threshold, the bias and the operation mode of a device, and can also be
 * built without a controller or a device. tpx2ModeLook splits a mode number into a list entry and
 * two flags, kept in mStandardDepth and mIntegratedEnergy; tpx2ModeOfOptions builds the number
 * again. The mode list has five entries with time of arrival, otherwise three, plus a fourth once
 * the chip runs a mode that needs it. Because of that fourth entry a list position must pass
 * through tableEntry before it serves as a table entry. The shown entry is marked Custom unless
 * both flags are set.
 */
#include "pnldevstgtpx2.h"

#include <QSignalBlocker>
#include <QTimer>
#include <QToolTip>

#include <cmath>

#include "devctrltpx2.h"
#include "thresholdrule.h"
#include "dlgdevstgtpx2.h"
#include "ui_pnldevstgtpx2.h"
#include "zv/IDevTpx2.h"
#include "zv/IParam.h"


namespace PluginDevhelm {

namespace {

const char* const kWarning = "Changing threshold will affect energy calibration!";
const char* const kOrange = "background-color: #ffd3a1;";

QString numberText(double value) { return QString::number(value, 'g', 6); }

} // namespace

// With withToa true each mode from 0 to 11 has its own combination, and tpx2ModeOfOptions leads
// back to the same number: mode 3 gives entry 1 with standardDepth true and integratedEnergy
// false, which yields 3 again. A mode outside that range looks like 7.
Tpx2ModeLook tpx2ModeLook(int mode, bool withToa)
{
    // Entries with time of arrival: 0 Counts, 1 Energy, 2 Time, 3 Energy + Counts,
    // 4 Energy + Time; without: 0 Counts, 1 Energy, 2 Energy + Counts.
    switch (mode) {
    case 0: return {4, false, false};
    case 1: return {4, true, false};
    case 2: return {withToa ? 3 : 2, true, false};
    case 3: return {1, true, false};
    case 4: return {2, false, true};
    case 5: return {2, true, true};
    case 6: return {0, false, true};
    case 7: return {0, true, true};
    case 8: return {4, false, true};
    case 9: return {4, true, true};
    case 10: return {withToa ? 3 : 2, true, true};
    case 11: return {1, true, true};
    default: return {0, true, true};
    }
}

// Holds the modes for which tpx2ModeLook gives both flags true: entry 1 is 11 in both tables,
// while 10 is entry 3 with time of arrival and entry 2 without. An entry outside the table, -1
// included, gives 7.
int tpx2StandardMode(int entry, bool withToa)
{
    static const int withTime[5] = {7, 11, 5, 10, 9};
    static const int without[3] = {7, 11, 10};
    if (withToa)
        return entry >= 0 && entry < 5 ? withTime[entry] : 7;
    return entry >= 0 && entry < 3 ? without[entry] : 7;
}

int tpx2ModeOfOptions(int entry, bool withToa, bool standardDepth, bool integratedEnergy)
{
    // Without time of arrival the third entry is Energy + Counts.
    if (!withToa && entry == 2)
        entry = 3;
    // Entries 0 and 2 depend only on standardDepth, 1 and 3 only on integratedEnergy; entry 4 uses
    // both and yields 0, 1, 8 or 9.
    switch (entry) {
    case 0: return standardDepth ? 7 : 6;
    case 1: return integratedEnergy ? 11 : 3;
    case 2: return standardDepth ? 5 : 4;
    case 3: return integratedEnergy ? 10 : 2;
    case 4: return (integratedEnergy ? 8 : 0) + (standardDepth ? 1 : 0);
    default: return 7;
    }
}

PnlDevStgTpx2::PnlDevStgTpx2(QWidget* parent, DevCtrlTpx2* ctrl)
    : QWidget(parent), ui(new Ui_PnlDevStgTpx2), mCtrl(ctrl), mDev(ctrl ? ctrl->device() : nullptr)
{
    ui->setupUi(this);
    setThresholdLabel();
    if (mCtrl)
        ui->edBias->setText(numberText(mCtrl->bias()));
    onDacsChanged();
    if (mCtrl) {
        connect(mCtrl, &DevCtrlMpx::sigDacsChanged, this, &PnlDevStgTpx2::onDacsChanged);
        connect(mCtrl, &DevCtrlMpx::sigBiasChanged, this, &PnlDevStgTpx2::onBiasChanged);
        connect(mCtrl, &DevCtrlMpx::sigDeviceStgChanged, this, &PnlDevStgTpx2::onDevStgChanged);
        connect(mCtrl, &DevCtrlMpx::sigDevLockChanged, this, &PnlDevStgTpx2::onDevLockChanged);
        connect(mCtrl, &DevCtrlTpx2::sigTpx2StgChanged, this, &PnlDevStgTpx2::onTpx2StgChanged);
    }
    const double biasMin = mDev ? mDev->biasMin() : 0.0;
    const double biasMax = mDev ? mDev->biasMax() : 0.0;
    if (biasMin == 0 && biasMax == 0) {
        mBiasFixed = true;
        ui->edBias->setEnabled(false);
    }
    ui->lBiasSenseVolt->hide();
    ui->lBiasSenseCurrent->hide();
    ui->edBias->validator->setRange(biasMin, biasMax, 4);
    if (mDev && mDev->isBiasSenseSupported() && !mBiasFixed) {
        mSenseTimer = new QTimer(this);
        connect(mSenseTimer, &QTimer::timeout, this, &PnlDevStgTpx2::onTimer);
        mSenseTimer->start(3000);
    }
    // Must come before fillModeList, which fills the list only once and picks its texts by
    // mToaVersion.
    if (zv::IParamMgr* params = mDev ? mDev->parameters() : nullptr)
        if (zv::IParam* toa = params->get("ToAVersion"))
            mToaVersion = toa->getU16();
    fillModeList();
    if (mCtrl)
        showMode(mCtrl->opMode());
}

PnlDevStgTpx2::~PnlDevStgTpx2() { delete ui; }

// Without a controller and a device this falls back to uncalibrated and 0 chips, so the label
// reads "Thl:".
void PnlDevStgTpx2::setThresholdLabel()
{
    const bool calibrated = mCtrl && mCtrl->isThresholdCalibrated();
    const uint32_t chips = mDev ? mDev->chipCount() : 0;
    if (calibrated)
        ui->lThreshold->setText("Thl [keV]:");
    else
        ui->lThreshold->setText(chips >= 2 ? "Rel. Thl:" : "Thl:");
    showThresholdUnit(ui->spThreshold, calibrated, chips, "Threshold");
}

// The order of the texts is the entry numbering of tpx2ModeLook and tpx2StandardMode; they have to
// change together.
QStringList PnlDevStgTpx2::standardTexts() const
{
    if (mToaVersion != 0)
        return {"Counts", "Energy", "Time", "Energy + Counts", "Energy + Time"};
    return {"Counts", "Energy", "Energy + Counts"};
}

QStringList PnlDevStgTpx2::listTexts() const
{
    QStringList texts = standardTexts();
    if (mTimeEntryAdded)
        texts << "Energy + Time";
    return texts;
}

// In the list of four, position 3 becomes entry 4 and positions 0 to 2 stay. Untranslated, 3 would
// mean Energy + Counts to tpx2ModeOfOptions.
int PnlDevStgTpx2::tableEntry(int index) const
{
    // Without time of arrival the added entry is the table's last.
    return mTimeEntryAdded && index == ui->cmTpxMode->count() - 1 ? 4 : index;
}

void PnlDevStgTpx2::fillModeList()
{
    if (mModeListFilled)
        return;
    const QSignalBlocker block(ui->cmTpxMode);
    ui->cmTpxMode->addItems(standardTexts());
    mModeListFilled = true;
}

// Expects a list position, not a table entry, and both flags already updated.
void PnlDevStgTpx2::checkCmbOperationModeLabels(int entry)
{
    // With standard flags each text is written afresh, which also removes earlier suffixes.
    if (mStandardDepth && mIntegratedEnergy) {
        const QStringList texts = listTexts();
        for (int i = 0; i < texts.size() && i < ui->cmTpxMode->count(); ++i)
            ui->cmTpxMode->setItemText(i, texts[i]);
        return;
    }
    if (entry < 0 || entry >= ui->cmTpxMode->count())
        return;
    const QString text = ui->cmTpxMode->itemText(entry);
    if (!text.contains("Custom"))
        ui->cmTpxMode->setItemText(entry, text + " (Custom)");
}

// Take mode 1 without time of arrival: the look is entry 4 with integratedEnergy false, the list
// of three gains "Energy + Time" at position 3, and the label becomes "Energy + Time (Custom)". A
// later mode 9 selects position 3 again and the suffix goes, since both flags are true.
void PnlDevStgTpx2::showMode(int mode)
{
    const Tpx2ModeLook look = tpx2ModeLook(mode, mToaVersion != 0);
    mStandardDepth = look.standardDepth;
    mIntegratedEnergy = look.integratedEnergy;
    int index = look.entry;
    {
        const QSignalBlocker block(ui->cmTpxMode);
        fillModeList();
        // A chip without time of arrival may still run an "Energy + Time" mode, whose entry
        // the short list lacks: it gets one, so that the list shows the chip's mode.
        if (index >= ui->cmTpxMode->count()) {
            if (!mTimeEntryAdded) {
                ui->cmTpxMode->addItem("Energy + Time");
                mTimeEntryAdded = true;
            }
            index = ui->cmTpxMode->count() - 1;
        }
        ui->cmTpxMode->setCurrentIndex(index);
    }
    checkCmbOperationModeLabels(index);
}

void PnlDevStgTpx2::setCmbOperationMode(int mode) { showMode(mode); }

void PnlDevStgTpx2::enableGui(bool enable, bool)
{
    ui->edBias->setEnabled(enable && !mBiasFixed);
    fillModeList();
    ui->cmTpxMode->setEnabled(enable);
    ui->btnDevStg->setEnabled(enable);
}

void PnlDevStgTpx2::onExit() {}

void PnlDevStgTpx2::onDacsChanged()
{
    ui->spThreshold->setStyleSheet("");
    if (!mCtrl)
        return;
    const QSignalBlocker block(ui->spThreshold);
    ui->spThreshold->setValue(mCtrl->threshold());
}

void PnlDevStgTpx2::onBiasChanged()
{
    if (!mCtrl)
        return;
    const QSignalBlocker block(ui->edBias);
    ui->edBias->setText(numberText(mCtrl->bias()));
}

void PnlDevStgTpx2::onDevStgChanged() { setThresholdLabel(); }

void PnlDevStgTpx2::onDevLockChanged() { ui->pnlDevStg->setEnabled(!(mCtrl && mCtrl->isDeviceLocked())); }

void PnlDevStgTpx2::onTpx2StgChanged()
{
    if (mCtrl)
        showMode(mCtrl->opMode());
}

void PnlDevStgTpx2::onTimer()
{
    if (!mDev || !isVisible() || !ui->pnlDevStg->isVisible() || !ui->pnlDevStg->isEnabled() || !window()->isActiveWindow())
        return;
    const double microAmps = mDev->biasCurrentSense();
    const double volts = mDev->biasVoltageSense();
    // A reading that is not a number has no rounded form: the label says so instead.
    ui->lBiasSenseVolt->setText(std::isfinite(volts) ? QString("Bias %1 V").arg(std::llround(volts))
                                                     : QString("Bias - V"));
    ui->lBiasSenseCurrent->setText(QString("Bias %1 uA").arg(microAmps, 0, 'f', 1));
    // A current that is NaN differs from 0 and stays visible; exactly 0 hides the label.
    ui->lBiasSenseCurrent->setVisible(microAmps != 0);
    ui->lBiasSenseVolt->setVisible(true);
}

// Keeps the two flags, unlike a choice from the list: position 1 with mIntegratedEnergy false
// sends mode 3 and shows "Energy (Custom)".
void PnlDevStgTpx2::onMeasOptChanged()
{
    const int entry = ui->cmTpxMode->currentIndex();
    const int mode = tpx2ModeOfOptions(tableEntry(entry), mToaVersion != 0, mStandardDepth, mIntegratedEnergy);
    if (mCtrl)
        mCtrl->setOpMode(mode);
    checkCmbOperationModeLabels(entry);
}

void PnlDevStgTpx2::onPixConfTriggered(bool shown) { ui->cmTpxMode->setEnabled(!shown); }

void PnlDevStgTpx2::on_spThreshold_valueChanged(double value)
{
    ui->spThreshold->setStyleSheet(kOrange);
    if (mCtrl)
        mCtrl->setThreshold(value);
}

void PnlDevStgTpx2::on_edBias_editingFinished()
{
    if (!mCtrl)
        return;
    mCtrl->setBias(ui->edBias->value());
    ui->edBias->setText(numberText(mCtrl->bias()));
}

// The activated signal comes from the user only, and also when the same entry is chosen again, so
// picking a custom entry once more returns it to its standard mode.
void PnlDevStgTpx2::on_cmTpxMode_activated(int entry)
{
    // The added entry asks the longer table: entry 4 gives 9 there, while the short table would
    // fall back to 7.
    const int mode = tableEntry(entry) == 4 ? tpx2StandardMode(4, true) : tpx2StandardMode(entry, mToaVersion != 0);
    mStandardDepth = mIntegratedEnergy = true;
    // Runs after the flags are set, so that the suffixes go, and before setOpMode: if that raises
    // sigTpx2StgChanged, showMode has the last word on the list.
    checkCmbOperationModeLabels(entry);
    if (mCtrl)
        mCtrl->setOpMode(mode);
}

void PnlDevStgTpx2::on_btnDevStg_clicked()
{
    // The energy flag comes before the depth flag here, the reverse of tpx2ModeOfOptions; both are
    // bool, so a swap would compile unnoticed.
    DlgDevStgTpx2 dialog(this, mDev, mIntegratedEnergy, mStandardDepth);
    dialog.exec();
}

void PnlDevStgTpx2::on_btnThlWarning_clicked()
{
    QToolTip::showText(ui->btnThlWarning->mapToGlobal(ui->btnThlWarning->rect().center()), kWarning,
                       ui->btnThlWarning, ui->btnThlWarning->rect());
}

} // namespace PluginDevhelm
