/*
 * Edits a Medipix3 device through a private copy of its per-chip coefficients and polarities. The
 * constructor fills the widgets from the device, loads the copy and selects the first chip; the
 * coefficient table then shows the one set of the current chip that the threshold, gain and depth
 * combos pick. A cell edit goes back into that same set through shownIndex, so showing and storing
 * must agree on the index. enableGUI keeps the readout widgets consistent with each other and with
 * the operation mode. OK writes the widgets, the copy and the layout to the device; Cancel just
 * closes.
 */
#include "dlgdevstgmpx3.h"

#include <QHeaderView>
#include <QSignalBlocker>

#include <string>
#include <vector>

#include "pnlchiplayout.h"
#include "pnldevstgmpx3.h"
#include "ui_dlgdevstgmpx3.h"
#include "ui_pnldevstgmpx3.h"
#include "zv/IDevMpx3.h"
#include "zv/IMpxDacs.h"
#include "zv/IParam.h"
#include "qtutils.h"

namespace PluginDevhelm {

// The combo lists the gains in another order than the device numbers them: device gain 0 is shown
// at index 2, and index 2 goes back as gain 0. Gains 2 and 3 share index 1, which goes back as 3.
// Change both tables together.
const int GAIN_TO_GUI[4] = {2, 0, 1, 1};
const int GUI_TO_GAIN[4] = {1, 3, 0, 3};

namespace {

constexpr int kThresholds = 8;
constexpr int kGains = 4;
// The calibration's bit-depth argument of the two depth variants: 12 and 24 bits.
constexpr int kDepthOfVariant[2] = {ZV_MPX3_CNTD_12B, ZV_MPX3_CNTD_24B};
// Positions in the depth and counter combos. The device's values are used directly as combo
// indexes and back, so the items must keep the order of the device's numbering.
constexpr int kDepth24 = 3;
constexpr int kCounterBoth = 2;

// Six significant digits for display only: 1.23456789 is shown as 1.23457 while the chip data
// keeps the full value.
QString coeffText(double value) { return QString::number(value, 'g', 6); }

} // namespace

// Allocates 8 thresholds x 4 gains x 2 depths = 64 sets, all zero: 5 coefficients per set give 320
// values. A count of zero or less gives an empty list, so code that indexes it must check the
// count first.
ChipDataMpx3::ChipDataMpx3(bool positive, int coefficientCount)
    : coeffCount(coefficientCount), positivePolarity(positive),
      coeffs(QList<double>(64 * (coefficientCount > 0 ? coefficientCount : 0), 0.0))
{
}

DlgDevStgMpx3::DlgDevStgMpx3(QWidget* parent, zv::IDevMpx3* dev, zv::IZarvo* zarvo)
    : QDialog(parent), mParent(parent), mZarvo(zarvo), ui(new Ui_DlgDevStgMpx3), mDev(dev)
{
    ui->setupUi(this);
    // The box is hidden but still loaded below and written back on OK, so the device's charge
    // summing setting survives the dialog unchanged.
    ui->chbCSM->hide();
    {
        // These widgets call enableGUI when they change. It depends on mOperationMode, which is
        // read further down, so their signals stay blocked while the device's values go in.
        const QSignalBlocker b1(ui->cmbColumnBlock), b2(ui->cmbRowBlock), b3(ui->cmbGain), b4(ui->chbCrw),
            b5(ui->cmbDisc), b6(ui->cmbCounter), b7(ui->cmbDepth), b8(ui->chbCSM);
        ui->cmbColumnBlock->setCurrentIndex(mDev->columnBlock());
        ui->cmbRowBlock->setCurrentIndex(mDev->rowBlock());
        const uint8_t gain = mDev->gain();
        ui->cmbGain->setCurrentIndex(gain < 4 ? GAIN_TO_GUI[gain] : 0);
        ui->chbCrw->setChecked(mDev->isContinuousReadWriteEnabled());
        ui->cmbDisc->setCurrentIndex(mDev->isDiscCsmSpmEnabled() ? 1 : 0);
        ui->cmbCounter->setCurrentIndex(mDev->selectedCounter());
        ui->cmbDepth->setCurrentIndex(mDev->counterDepth());
        ui->chbCSM->setChecked(mDev->isChargeSummingEnabled());
    }
    setDevInfo();

    // Chips.
    QTableWidget* chips = ui->tblChips;
    const std::vector<std::string> ids = mDev->chipIDs();
    // clear() drops the header items as well as the cells, which is why the headers are made again
    // here.
    chips->clear();
    chips->setRowCount(static_cast<int>(mDev->chipCount()));
    chips->setHorizontalHeaderItem(0, new QTableWidgetItem("Chip Index"));
    chips->setHorizontalHeaderItem(1, new QTableWidgetItem("Chip ID"));
    chips->setColumnWidth(0, 90);
    chips->horizontalHeader()->setVisible(true);
    chips->horizontalHeader()->setStretchLastSection(true);
    // A device may list more IDs than it counts chips; the table has one row per chip.
    for (int i = 0; i < static_cast<int>(ids.size()) && i < chips->rowCount(); ++i) {
        chips->setItem(i, 0, new QTableWidgetItem(QString::number(i + 1)));
        chips->setItem(i, 1, new QTableWidgetItem(QString::fromStdString(ids[size_t(i)])));
    }
    chips->setEditTriggers(QAbstractItemView::NoEditTriggers);

    mLayout = new PnlChipLayout();
    ui->tabLayout->layout()->addWidget(mLayout);

    // Coefficients.
    const std::vector<std::string> names = mDev->thresholdCalibCoeffNames();
    QTableWidget* calib = ui->tblThlCalib;
    {
        // Filling cells emits cellChanged, which is the slot that stores user edits; the blocker
        // keeps the table's construction out of it.
        const QSignalBlocker block(calib);
        calib->clear();
        calib->setRowCount(static_cast<int>(names.size()));
        calib->setHorizontalHeaderItem(0, new QTableWidgetItem("Parameter"));
        calib->setHorizontalHeaderItem(1, new QTableWidgetItem("Value"));
        calib->setColumnWidth(0, 190);
        calib->setColumnWidth(1, 90);
        calib->horizontalHeader()->setStretchLastSection(true);
        for (int k = 0; k < static_cast<int>(names.size()); ++k) {
            auto* name = new QTableWidgetItem(QString::fromStdString(names[size_t(k)]));
            // Without the editable and selectable flags the name column is fixed text; only the
            // value column takes input.
            name->setFlags(Qt::ItemIsEnabled);
            calib->setItem(k, 0, name);
            auto* value = new QTableWidgetItem("0");
            value->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsEnabled);
            calib->setItem(k, 1, value);
        }
    }

    // Layout: the device's own, or an empty editor when it does not answer one.
    const unsigned chipCount = mDev->chipCount();
    unsigned width = 0, height = 0;
    std::vector<unsigned> order(chipCount, 0), angles(chipCount, 0);
    // The product is taken in 64 bits so that a wrapped 32-bit result cannot match the chip count:
    // 65536 x 65537 would wrap to 65536.
    const bool layoutRead = chipCount > 0 && mDev->chipLayout(&width, &height, order.data(), angles.data()) == 0 &&
                            uint64_t(width) * height == chipCount;
    mOperationMode = mDev->operationMode();
    if (layoutRead) {
        // The editor works with int arrays, the device with unsigned ones, so both lists are
        // converted here and back again on OK.
        std::vector<int> orderInt(order.begin(), order.end()), anglesInt(angles.begin(), angles.end());
        mLayout->setLayout(width, height, orderInt.data(), anglesInt.data());
    } else {
        mLayout->setLayout(0, 0, nullptr, nullptr);
    }

    // Must come before the first chip is selected, because onChipTableIndexChanged accepts only
    // rows that exist in mChips.
    loadChipData();

    // Single-counter modes cannot read both counters; two-counter modes cannot count 24 bits.
    {
        // An item is removed only when it is not the current one. Removing the current item would
        // move the combo to another entry, and OK would then write a setting nobody chose. Both
        // removable items have the highest index in use here, so the indexes below them keep their
        // meaning.
        const QSignalBlocker b1(ui->cmbCounter), b2(ui->cmbDepth);
        if ((mOperationMode == ZV_MPX3_OPM_SPM_1CH || mOperationMode == ZV_MPX3_OPM_SPM_1CH_COLOR) &&
            ui->cmbCounter->currentIndex() != kCounterBoth)
            ui->cmbCounter->removeItem(kCounterBoth);
        if ((mOperationMode == ZV_MPX3_OPM_SPM_2CH || mOperationMode == ZV_MPX3_OPM_SPM_2CH_COLOR) &&
            ui->cmbDepth->currentIndex() != kDepth24)
            ui->cmbDepth->removeItem(kDepth24);
    }
    enableGUI();
    if (chipCount > 0 && chips->rowCount() > 0) {
        // Selecting from code emits no clicked signal, so the chip's values have to be loaded by
        // the explicit call that follows.
        chips->selectRow(0);
        onChipTableIndexChanged();
    }
}

DlgDevStgMpx3::~DlgDevStgMpx3() { delete ui; }

// Rows 0 to 4 get fixed values beside the names already in the form, and the wanted parameters
// follow from row 5 in the order the device lists them. The table must already have the first five
// rows, since setItem does nothing for a row beyond the row count.
void DlgDevStgMpx3::setDevInfo()
{
    QTableWidget* table = ui->tblDevInfo;
    // Zero-initialised, so the serial number reads 0 if the call below does not fill the
    // structure.
    zv::_DevInfo info{};
    mDev->deviceInfo(&info);
    auto value = [&](int row, const QString& text) { table->setItem(row, 1, new QTableWidgetItem(text)); };
    value(0, QString::fromStdString(mDev->fullName()));
    value(1, QString::number(info.serial));
    value(2, "Medipix3 RX");
    value(3, "No");
    value(4, "No");
    static const QStringList wanted = {"HwLibVer", "Firmware", "FirmwareCpu", "BiasFirmware", "BiasCalibDate",
                                       "DeviceName"};
    int row = 5;
    // Room is made before the rows are written; the loop adds more if needed, and the count is cut
    // to the rows really used at the end.
    table->setRowCount(15);
    if (zv::IParamMgr* params = mDev->parameters()) {
        zv::PtrList<zv::IParam*> list;
        params->paramList(&list);
        for (uint32_t i = 0; i < list.size(); ++i) {
            zv::IParam* param = list.get(i);
            const QString name = QString::fromUtf8(param->name());
            if (!wanted.contains(name))
                continue;
            if (row >= table->rowCount())
                table->setRowCount(row + 1);
            table->setItem(row, 0, new QTableWidgetItem(name));
            table->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(param->getString())));
            ++row;
        }
    }
    table->setRowCount(row);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
}

// Rebuilds mChips with one entry per chip, reading all 64 sets of each. With no coefficient names
// the reads are skipped and only the polarity is taken over.
void DlgDevStgMpx3::loadChipData()
{
    const int n = static_cast<int>(mDev->thresholdCalibCoeffNames().size());
    mChips.clear();
    std::vector<double> values(size_t(n > 0 ? n : 0), 0.0);
    for (int i = 0; i < static_cast<int>(mDev->chipCount()); ++i) {
        ChipDataMpx3 chip(mDev->isPolarityPositive(i), n);
        for (int t = 0; t < kThresholds && n > 0; ++t)
            for (int g = 0; g < kGains; ++g)
                for (int d = 0; d < 2; ++d) {
                    // A set the device refuses to read (busy, for example) stays at zeros.
                    std::fill(values.begin(), values.end(), 0.0);
                    // The buffer is shared by all reads, so without the fill before it a refused
                    // read would hand this set the numbers of the previous one.
                    mDev->thresholdCalibCoeffs(i, t, g, kDepthOfVariant[d], values.data(), values.size());
                    for (int k = 0; k < n; ++k)
                        chip.coeffs[chip.index(t, g, d, k)] = values[size_t(k)];
                }
        mChips.append(chip);
    }
}

// Writes every set of every chip, not just the shown or edited ones. The coefficient is the
// innermost part of the index, so the n values of a set lie side by side and the address of
// coefficient 0 is enough. A chip without coefficients still gets its polarity written.
void DlgDevStgMpx3::saveChipData()
{
    for (int i = 0; i < mChips.size(); ++i) {
        ChipDataMpx3& chip = mChips[i];
        const int n = chip.coeffCount;
        for (int t = 0; t < kThresholds && n > 0; ++t)
            for (int g = 0; g < kGains; ++g)
                for (int d = 0; d < 2; ++d)
                    mDev->setThresholdCalibCoeffs(i, t, g, kDepthOfVariant[d], &chip.coeffs[chip.index(t, g, d, 0)],
                                                  size_t(n));
        mDev->setPolarityPositive(i, chip.positivePolarity);
    }
}

// Runs after each change of the counter, depth or continuous read/write widgets. Continuous mode
// is ruled out by 24 bits or by reading both counters; the counter combo is locked at 24 bits and
// in the two-channel modes; the discriminator combo is open in continuous mode or at 24 bits.
// Choosing 24 bits therefore clears and disables the continuous box, locks the counter and opens
// the discriminator.
void DlgDevStgMpx3::enableGUI()
{
    // The depth and counter combos may have lost an item: read the texts' places, not counts.
    const bool depth24 = ui->cmbDepth->currentIndex() == kDepth24;
    const bool both = ui->cmbCounter->currentIndex() == kCounterBoth;
    const bool crwAllowed = !depth24 && !both;
    if (!crwAllowed) {
        // Clearing the box emits stateChanged, which would enter this method again.
        const QSignalBlocker block(ui->chbCrw);
        ui->chbCrw->setChecked(false);
    }
    ui->chbCrw->setEnabled(crwAllowed);
    if (depth24)
        ui->cmbCounter->setEnabled(false);
    else
        ui->cmbCounter->setEnabled(mOperationMode != ZV_MPX3_OPM_SPM_2CH && mOperationMode != ZV_MPX3_OPM_SPM_2CH_COLOR);
    // Comes last because it reads the continuous box, which may just have been cleared above.
    ui->cmbDisc->setEnabled(ui->chbCrw->isChecked() || depth24);
}

// A selected row contributes one item per column; counting only column 0 lists each row once. A
// row without an item there is not reported.
QList<int> DlgDevStgMpx3::selectedChipRows() const
{
    QList<int> rows;
    for (QTableWidgetItem* item : ui->tblChips->selectedItems())
        if (item->column() == 0)
            rows.append(item->row());
    return rows;
}

// Only a single selected chip has its coefficients shown. With none or several, mCurrentChip
// becomes -1: the table keeps its old numbers, but edits in it are ignored, while the polarity box
// still acts on all selected rows.
void DlgDevStgMpx3::onChipTableIndexChanged()
{
    const QList<int> rows = selectedChipRows();
    if (rows.size() != 1 || rows.first() < 0 || rows.first() >= mChips.size()) {
        mCurrentChip = -1;
        return;
    }
    mCurrentChip = rows.first();
    loadCurrentCalibParamsToGui(mCurrentChip);
    ui->chbPolarity->setChecked(mChips[mCurrentChip].positivePolarity);
}

// Translates the three combos into a place in the chip's list; a combo without a selection counts
// as 0. Threshold 2, gain item 0 (device gain 1), depth 1 and coefficient 4 of 6 give (2 * 8 + 1 *
// 2 + 1) * 6 + 4 = 118.
int DlgDevStgMpx3::shownIndex(const ChipDataMpx3& chip, int coefficient) const
{
    const int t = ui->cmbChipThl->currentIndex();
    const int gui = ui->cmbChipGain->currentIndex();
    const int g = gui >= 0 && gui < 4 ? GUI_TO_GAIN[gui] : 0;
    const int d = ui->cmbChipDepth->currentIndex();
    return chip.index(t < 0 ? 0 : t, g, d < 0 ? 0 : d, coefficient);
}

void DlgDevStgMpx3::loadCurrentCalibParamsToGui(int chip)
{
    if (chip < 0 || chip >= mChips.size())
        return;
    const ChipDataMpx3& data = mChips[chip];
    // setText emits cellChanged, whose slot would parse the six-digit text and overwrite the
    // full-precision value just by showing it.
    const QSignalBlocker block(ui->tblThlCalib);
    for (int k = 0; k < ui->tblThlCalib->rowCount() && k < data.coeffCount; ++k) {
        const int at = shownIndex(data, k);
        const double value = at >= 0 && at < data.coeffs.size() ? data.coeffs[at] : 0.0;
        if (QTableWidgetItem* item = ui->tblThlCalib->item(k, 1))
            item->setText(coeffText(value));
        else
            ui->tblThlCalib->setItem(k, 1, new QTableWidgetItem(coeffText(value)));
    }
}

// Stores an edited value into the set the combos show at that moment. Changes outside the value
// column, or without a current chip, are ignored.
void DlgDevStgMpx3::on_tblThlCalib_cellChanged(int row, int column)
{
    if (column != 1 || mCurrentChip < 0 || mCurrentChip >= mChips.size())
        return;
    ChipDataMpx3& chip = mChips[mCurrentChip];
    if (row < 0 || row >= chip.coeffCount)
        return;
    QTableWidgetItem* item = ui->tblThlCalib->item(row, column);
    if (!item)
        return;
    const int at = shownIndex(chip, row);
    bool ok = false;
    const double value = decimalValue(item->text(), &ok);
    if (ok) {
        chip.coeffs[at] = value;
        return;
    }
    // Not a number: the stored value comes back.
    const QSignalBlocker block(ui->tblThlCalib);
    item->setText(coeffText(chip.coeffs[at]));
}

void DlgDevStgMpx3::on_tblChips_clicked(const QModelIndex&) { onChipTableIndexChanged(); }

// Applies to every selected chip, unlike a coefficient edit, which goes to the current chip alone.
void DlgDevStgMpx3::on_chbPolarity_clicked()
{
    for (int row : selectedChipRows())
        if (row >= 0 && row < mChips.size())
            mChips[row].positivePolarity = ui->chbPolarity->isChecked();
}

void DlgDevStgMpx3::on_cmbChipThl_currentIndexChanged(int) { loadCurrentCalibParamsToGui(mCurrentChip); }
void DlgDevStgMpx3::on_cmbChipGain_currentIndexChanged(int) { loadCurrentCalibParamsToGui(mCurrentChip); }
void DlgDevStgMpx3::on_cmbChipDepth_currentIndexChanged(int) { loadCurrentCalibParamsToGui(mCurrentChip); }
void DlgDevStgMpx3::on_cmbCounter_currentIndexChanged(int) { enableGUI(); }
void DlgDevStgMpx3::on_cmbDepth_currentIndexChanged(int) { enableGUI(); }
void DlgDevStgMpx3::on_chbCSM_clicked() { enableGUI(); }
void DlgDevStgMpx3::on_chbCrw_stateChanged(int) { enableGUI(); }

// Zeroes the coefficients of all chips in the dialog's copy and keeps their polarities. The device
// sees the zeros only on OK.
void DlgDevStgMpx3::on_btnResetCalib_clicked()
{
    for (ChipDataMpx3& chip : mChips)
        chip = ChipDataMpx3(chip.positivePolarity, chip.coeffCount);
    loadCurrentCalibParamsToGui(mCurrentChip);
}

// Disabled widgets are written too, with the index they show.
void DlgDevStgMpx3::on_bbOKCancel_accepted()
{
    mDev->setColumnBlock(static_cast<uint8_t>(ui->cmbColumnBlock->currentIndex()));
    mDev->setRowBlock(static_cast<uint8_t>(ui->cmbRowBlock->currentIndex()));
    const int gui = ui->cmbGain->currentIndex();
    mDev->setGain(static_cast<uint8_t>(GUI_TO_GAIN[gui >= 0 && gui < 4 ? gui : 0]));
    mDev->setDiscCsmSpm(ui->cmbDisc->currentIndex() == 1);
    mDev->setContinuousReadWrite(ui->chbCrw->isChecked());
    mDev->setChargeSumming(ui->chbCSM->isChecked());
    mDev->setCounterDepth(static_cast<uint8_t>(ui->cmbDepth->currentIndex()));
    mDev->setSelectCounter(static_cast<uint8_t>(ui->cmbCounter->currentIndex()));
    // The cast gives null when the dialog was opened by some other widget or without a parent, and
    // the step is then skipped.
    if (auto* panel = qobject_cast<PnlDevStgMpx3*>(mParent))
        panel->form()->chb24bit->setEnabled(!ui->chbCrw->isChecked());
    saveChipData();
    // The layout goes back only when the editor holds one position per chip (it could be read).
    const unsigned chips = mDev->chipCount();
    if (chips > 0 && mLayout->chipCount() == chips) {
        unsigned width = 0, height = 0;
        std::vector<int> order(chips, 0), angles(chips, 0);
        mLayout->getLayout(&width, &height, order.data(), angles.data());
        std::vector<unsigned> orderU(order.begin(), order.end()), anglesU(angles.begin(), angles.end());
        mDev->setChipLayout(width, height, orderU.data(), anglesU.data());
    }
    close();
}

void DlgDevStgMpx3::on_bbOKCancel_rejected() { close(); }

} // namespace PluginDevhelm
