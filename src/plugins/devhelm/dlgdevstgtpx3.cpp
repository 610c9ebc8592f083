/*
 * Keeps one record per chip in mChips and moves the data in three steps: the constructor reads the
 * device into records and widgets, the edit slots change the records, and OK sends them back
 * through saveChipData(). The selected row of tblChips decides which record
 * onChipTableIndexChanged() shows, and a row number serves both as chip number and as index into
 * mChips. The calibration matrices take another way and pass between device and files without
 * touching the records. The table must be filled and the records loaded before a chip can be
 * shown.
 */
#include "dlgdevstgtpx3.h"

#include <QTableWidget>

#include "dlgdevstgmpx2.h"
#include "pnlchiplayout.h"
#include "ui_dlgdevstgtpx3.h"
#include "zv/IDevTpx3.h"

namespace PluginDevhelm {

DlgDevStgTpx3::DlgDevStgTpx3(QWidget* parent, zv::IDevTpx3* dev) : QDialog(parent), ui(new Ui_DlgDevStgTpx3), mDev(dev)
{
    ui->setupUi(this);
    ui->chbConvertToa->setChecked(mDev->isConvertToaTimeEnabled());
    ui->cmbGrayCounter->setCurrentIndex(mDev->grayCounter());
    ui->cmbVCO->setCurrentIndex(mDev->VCO());
    setDevInfo();
    fillChipTable(ui->tblChips, mDev);
    mLayout = createChipLayoutPanel(ui->tabLayout, mDev);
    // Has to come before a row is shown, because onChipTableIndexChanged() returns early while
    // mChips is empty.
    loadChipData();
    if (mDev->chipIDs().empty() || ui->tblChips->rowCount() == 0) {
        // With no chip to select, the polarity is asked for chip number -1 instead of being summed
        // up from the records.
        ui->chbPolarity->setChecked(mDev->isPolarityPositive(-1));
    } else {
        ui->tblChips->selectRow(0);
        // selectRow() emits no clicked signal, so on_tblChips_clicked() does not run and the first
        // chip is shown from here.
        onChipTableIndexChanged();
        showAllChipsPolarity();
    }
}

DlgDevStgTpx3::~DlgDevStgTpx3() { delete ui; }

void DlgDevStgTpx3::setDevInfo()
{
    QTableWidget* table = ui->tblDevInfo;
    zv::_DevInfo info{};
    mDev->deviceInfo(&info);
    table->setItem(0, 1, new QTableWidgetItem(QString::fromStdString(mDev->fullName())));
    table->setItem(1, 1, new QTableWidgetItem(QString::number(info.serial)));
    table->setItem(2, 1, new QTableWidgetItem("Timepix 3"));
    addDevParamRows(table, mDev, 3);
}

void DlgDevStgTpx3::loadChipData()
{
    mChips.clear();
    // One record is appended per chip even when both reads fail, so that index i in mChips stays
    // chip i.
    for (unsigned i = 0; i < mDev->chipCount(); ++i) {
        const int chip = static_cast<int>(i);
        ChipDataTpx3 data;
        // A device that does not answer leaves the zeros.
        double a = 0, b = 0;
        if (mDev->thresholdCalibCoeffs(chip, &a, &b) == 0) {
            data.a = a;
            data.b = b;
        }
        // The results land in locals and reach the record only on return code 0, so a failed call
        // cannot leave half-written values in it.
        double c = 0, d = 0, e = 0, f = 0, max = 0;
        if (mDev->timeWalkCorrCoeffs(chip, &c, &d, &e, &f, &max) == 0) {
            data.c = c;
            data.d = d;
            data.e = e;
            data.f = f;
            data.max = max;
        }
        data.polarityPositive = mDev->isPolarityPositive(chip);
        mChips.append(data);
    }
}

void DlgDevStgTpx3::saveChipData()
{
    // Bounded by both counts: a device that reports more chips than were loaded does not lead to
    // an index past the end of mChips.
    for (int i = 0; i < static_cast<int>(mDev->chipCount()) && i < mChips.size(); ++i) {
        const ChipDataTpx3& data = mChips[i];
        mDev->setThresholdCalibCoeffs(i, data.a, data.b);
        mDev->setTimeWalkCorrCoeffs(i, data.c, data.d, data.e, data.f, data.max);
        mDev->setPolarityPositive(i, data.polarityPositive);
    }
}

int DlgDevStgTpx3::selectedChip() { return singleSelectedChip(ui->tblChips); }

bool DlgDevStgTpx3::chipHasCalibration(int chip)
{
    return chipCalibrationLoaded(mDev->hasCalibration(), chip, [this](int c, double* a, double* b, double* cc, double* t) {
        return mDev->calibrationDataAbct(c, a, b, cc, t);
    });
}

void DlgDevStgTpx3::onChipTableIndexChanged()
{
    const int chip = selectedChip();
    // Without a usable chip the widgets keep what they show.
    if (chip < 0 || chip >= mChips.size())
        return;
    const ChipDataTpx3& data = mChips[chip];
    ui->chbChipPolarity->setChecked(data.polarityPositive);
    const std::pair<QLineEdit*, double> fields[] = {{ui->edCoeffA, data.a},     {ui->edCoeffB, data.b},
                                                    {ui->edTimeWalkC, data.c},  {ui->edTimeWalkD, data.d},
                                                    {ui->edTimeWalkE, data.e},  {ui->edTimeWalkF, data.f},
                                                    {ui->edTimeWalkMax, data.max}};
    // The text has 6 significant digits, so 0.12345678 appears as 0.123457; showing it does not
    // change the record.
    for (const auto& [edit, value] : fields)
        edit->setText(QString::number(value, 'g', 6));
    const bool calibrated = chipHasCalibration(chip);
    ui->lCalibration->setText(calibrated ? "YES" : "NO");
    ui->btSaveCalib->setEnabled(calibrated);
}

// The member pointer lets the seven coefficient slots share one loop. The value goes to each
// selected chip, not just to one: with rows 0 and 2 selected, entering 1.5 for A sets a in both
// records and leaves row 1 alone.
void DlgDevStgTpx3::storeCoeff(double ChipDataTpx3::*field, double value)
{
    for (int row : selectedChipRows(ui->tblChips))
        if (row >= 0 && row < mChips.size())
            mChips[row].*field = value;
}

void DlgDevStgTpx3::on_edCoeffA_editingFinished() { storeCoeff(&ChipDataTpx3::a, ui->edCoeffA->value()); }
void DlgDevStgTpx3::on_edCoeffB_editingFinished() { storeCoeff(&ChipDataTpx3::b, ui->edCoeffB->value()); }
void DlgDevStgTpx3::on_edTimeWalkC_editingFinished() { storeCoeff(&ChipDataTpx3::c, ui->edTimeWalkC->value()); }
void DlgDevStgTpx3::on_edTimeWalkD_editingFinished() { storeCoeff(&ChipDataTpx3::d, ui->edTimeWalkD->value()); }
void DlgDevStgTpx3::on_edTimeWalkE_editingFinished() { storeCoeff(&ChipDataTpx3::e, ui->edTimeWalkE->value()); }
void DlgDevStgTpx3::on_edTimeWalkF_editingFinished() { storeCoeff(&ChipDataTpx3::f, ui->edTimeWalkF->value()); }
void DlgDevStgTpx3::on_edTimeWalkMax_editingFinished()
{
    storeCoeff(&ChipDataTpx3::max, ui->edTimeWalkMax->value());
}

void DlgDevStgTpx3::showAllChipsPolarity()
{
    int positive = 0;
    for (const ChipDataTpx3& data : mChips)
        positive += data.polarityPositive ? 1 : 0;
    Qt::CheckState state = Qt::PartiallyChecked;
    // Of 4 chips, 4 positive give checked, 3 partially checked and 0 unchecked. This test comes
    // first, so an empty list (0 == 0) shows as checked.
    if (positive == mChips.size())
        state = Qt::Checked;
    else if (positive == 0)
        state = Qt::Unchecked;
    ui->chbPolarity->setCheckState(state);
}

void DlgDevStgTpx3::on_chbChipPolarity_clicked()
{
    const int chip = selectedChip();
    if (chip >= 0 && chip < mChips.size())
        mChips[chip].polarityPositive = ui->chbChipPolarity->isChecked();
    showAllChipsPolarity();
}

void DlgDevStgTpx3::on_chbPolarity_clicked()
{
    // Showing the partial state makes the box tristate, and a click on an unchecked box then lands
    // on partial. One polarity for all chips has no such middle value, so it is moved on to
    // checked.
    if (ui->chbPolarity->checkState() == Qt::PartiallyChecked)
        ui->chbPolarity->setCheckState(Qt::Checked);
    const bool positive = ui->chbPolarity->checkState() == Qt::Checked;
    for (ChipDataTpx3& data : mChips)
        data.polarityPositive = positive;
    onChipTableIndexChanged();
}

void DlgDevStgTpx3::on_tblChips_clicked(const QModelIndex&) { onChipTableIndexChanged(); }

void DlgDevStgTpx3::on_btLoadCalib_clicked()
{
    const int chip = selectedChip();
    if (chip < 0)
        return;
    const bool loaded = loadChipCalibration(
        this, chip, "Load calibration matrices", "Calibration matrices", "Could not load the calibration matrices.",
        [this](int c, const double* a, const double* b, const double* cc, const double* t) {
            return mDev->setCalibrationDataAbct(c, a, b, cc, t);
        });
    // The new matrices change the answer of chipHasCalibration(), and with it the YES/NO label and
    // the export button.
    if (loaded)
        onChipTableIndexChanged();
}

void DlgDevStgTpx3::on_btSaveCalib_clicked()
{
    exportChipCalibration(this, selectedChip(), "Save calibration matrices",
                          [this](int c, double* a, double* b, double* cc, double* t) {
                              return mDev->calibrationDataAbct(c, a, b, cc, t);
                          });
}

void DlgDevStgTpx3::on_bbOKCancel_accepted()
{
    mDev->setConvertToaTime(ui->chbConvertToa->isChecked());
    // A setting the device reported outside the lists is left as it is.
    if (ui->cmbVCO->currentIndex() >= 0)
        mDev->setVCO(static_cast<uint8_t>(ui->cmbVCO->currentIndex()));
    if (ui->cmbGrayCounter->currentIndex() >= 0)
        mDev->setGrayCounter(static_cast<uint8_t>(ui->cmbGrayCounter->currentIndex()));
    applyChipLayout(mLayout, mDev);
    // A value still being typed counts.
    const std::pair<QLineEdit*, void (DlgDevStgTpx3::*)()> edits[] = {
        {ui->edCoeffA, &DlgDevStgTpx3::on_edCoeffA_editingFinished},
        {ui->edCoeffB, &DlgDevStgTpx3::on_edCoeffB_editingFinished},
        {ui->edTimeWalkC, &DlgDevStgTpx3::on_edTimeWalkC_editingFinished},
        {ui->edTimeWalkD, &DlgDevStgTpx3::on_edTimeWalkD_editingFinished},
        {ui->edTimeWalkE, &DlgDevStgTpx3::on_edTimeWalkE_editingFinished},
        {ui->edTimeWalkF, &DlgDevStgTpx3::on_edTimeWalkF_editingFinished},
        {ui->edTimeWalkMax, &DlgDevStgTpx3::on_edTimeWalkMax_editingFinished}};
    // Must run before saveChipData(), which sends the records and not the text of the edits.
    for (const auto& [edit, finish] : edits)
        if (edit->hasFocus())
            (this->*finish)();
    saveChipData();
    close();
}

// Coefficients and polarities need no undo, as they only changed in mChips; matrices already
// loaded stay in the device.
void DlgDevStgTpx3::on_bbOKCancel_rejected() { close(); }

} // namespace PluginDevhelm
