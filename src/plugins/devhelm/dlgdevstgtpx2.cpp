/*
 * Edits a Timepix2 device's clocks, gain mode, measurement options, threshold coefficients,
 * polarities, energy calibration and chip layout. Each chip keeps two sets of four coefficients,
 * and the adaptive gain box decides which set is shown, edited and saved, so most coefficient code
 * goes through shownSetOffset. Selecting one chip makes it the current chip, which loading and
 * exporting matrices need. Most settings wait for OK, but switching adaptive gain writes the
 * coefficients and polarities at once, loading matrices writes that chip's calibration at once,
 * and a measurement option is announced by a signal as soon as it is picked.
 */
#include "dlgdevstgtpx2.h"

#include <QFocusEvent>
#include <QHeaderView>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QTableWidgetItem>

#include <cmath>
#include <vector>

#include "dlgdevstgmpx2.h"
#include "fileutils.h"
#include "pnlchiplayout.h"
#include "qmyfiledialog.h"
#include "ui_dlgdevstgtpx2.h"
#include "zv/IDevTpx2.h"
#include "zv/IParam.h"
#include "zv/containers.h"


#ifndef ZV_DEVINFO_TYPE_KAVLO
// A fallback for device headers that do not define this type; an existing definition takes
// precedence.
#define ZV_DEVINFO_TYPE_KAVLO 4
#endif
#ifndef ZV_DEVINFO_TYPE_VESSA_DASKOR
#define ZV_DEVINFO_TYPE_VESSA_DASKOR 16
#endif

namespace PluginDevhelm {

namespace {

// The size of each of the four calibration matrices. Every buffer given to the device or the file
// routines here must hold this many doubles.
constexpr int kChipPixels = 256 * 256;
const char* const kCalibTitle = "Calibration matrices";

// Reuses an existing item, so its flags and formatting survive, and creates one only for an empty
// cell. The row must already exist, because setItem does nothing beyond the row count.
void setCell(QTableWidget* table, int row, int column, const QString& text)
{
    if (QTableWidgetItem* item = table->item(row, column))
        item->setText(text);
    else
        table->setItem(row, column, new QTableWidgetItem(text));
}

} // namespace

// Takes megahertz and picks the unit that keeps the number at 1 or above where possible, with
// three significant digits: 40 gives "40 MHz", 0.078125 gives "78.1 kHz" and 0.00061 gives "610
// Hz".
QString tpx2ClockText(double megahertz)
{
    // The markers begin at %2, which works because QString fills the lowest-numbered marker first.
    if (megahertz >= 1)
        return QString("%2 %3").arg(QString::number(megahertz, 'g', 3), "MHz");
    if (megahertz >= 0.001)
        return QString("%2 %3").arg(QString::number(megahertz * 1000, 'g', 3), "kHz");
    return QString("%2 %3").arg(QString::number(megahertz * 1000000, 'g', 3), "Hz");
}

// Finds the p from 0 to 5 for which reference / 2^p is the given clock. With a reference of 40, a
// clock of 10 gives 4 * 10 / 40 = 1 at p = 2. A clock of 12 matches nothing within 1 %, and the
// smallest distance, log2(1.2) = 0.26, again picks p = 2.
int tpx2MClockEntry(double totClock, double reference)
{
    // Written as negated comparisons so that NaN is rejected along with zero and negative values;
    // the logarithm below needs a positive, finite ratio.
    if (!(totClock > 0) || !std::isfinite(totClock) || !(reference > 0))
        return 0;
    int nearest = 0;
    double nearestDistance = 0;
    for (int p = 0; p < 6; ++p) {
        const double ratio = std::pow(2.0, p) * totClock / reference;
        if (ratio > 0.99 && ratio < 1.01)
            return p;
        // Not within 1 %: the clock nearest on a doubling scale.
        const double distance = std::fabs(std::log2(ratio));
        // The p == 0 case seeds the minimum, so the initial distance of 0 is never compared
        // against.
        if (p == 0 || distance < nearestDistance) {
            nearest = p;
            nearestDistance = distance;
        }
    }
    return nearest;
}

DlgDevStgTpx2::DlgDevStgTpx2(QWidget* parent, zv::IDevTpx2* dev, bool& integratedEnergy, bool& standardDepth)
    : QDialog(parent), ui(new Ui_DlgDevStgTpx2), mDev(dev), mIntegratedEnergy(integratedEnergy),
      mStandardDepth(standardDepth)
{
    ui->setupUi(this);
    // Without a device the widgets stay as the form made them, and OK only closes the dialog.
    if (!mDev)
        return;
    // Set before any chip is shown, since this box selects the coefficient set. Setting it from
    // code emits no clicked signal, so nothing is saved here.
    ui->chbAdaptiveGain->setChecked(mDev->isAdaptiveGainOn());
    ui->chbAnalogMasking->setChecked(mDev->isAnalogMasking());
    zv::_DevInfo info{};
    if (mDev->deviceInfo(&info) == 0) {
        if (info.type == ZV_DEVINFO_TYPE_KAVLO) {
            ui->chbAdaptiveGain->setEnabled(false);
            ui->cmbToaClock->setEnabled(false);
        } else if (info.type == ZV_DEVINFO_TYPE_VESSA_DASKOR) {
            // Must be settled before the M clock list is filled and its entry chosen, because both
            // divide this value.
            mReferenceClock = 40.0;
        }
    }
    setDevInfo();

    const std::vector<std::string> ids = mDev->chipIDs();
    ui->tblChips->clearContents();
    ui->tblChips->setRowCount(int(mDev->chipCount()));
    ui->tblChips->setHorizontalHeaderLabels({"Chip Index", "Chip ID"});
    ui->tblChips->setColumnWidth(0, 90);
    ui->tblChips->horizontalHeader()->setVisible(true);
    ui->tblChips->horizontalHeader()->setStretchLastSection(true);
    // Bounded by both counts: the device may list more IDs than there are rows, and a row without
    // an ID stays empty.
    for (size_t i = 0; i < ids.size() && int(i) < ui->tblChips->rowCount(); ++i) {
        setCell(ui->tblChips, int(i), 0, QString::number(i + 1));
        setCell(ui->tblChips, int(i), 1, QString::fromStdString(ids[i]));
    }

    mLayout = new PnlChipLayout(nullptr);
    ui->tabLayout->layout()->addWidget(mLayout);
    const uint32_t chips = mDev->chipCount();
    std::vector<unsigned> order(chips), angles(chips);
    unsigned width = 0, height = 0;
    // The layout is taken over only when it covers exactly the device's chips. The 64-bit product
    // keeps an overflowing width x height from passing the test.
    if (chips > 0 && mDev->chipLayout(&width, &height, order.data(), angles.data()) == 0 &&
        uint64_t(width) * height == chips) {
        const std::vector<int> chipOrder(order.begin(), order.end()), chipAngles(angles.begin(), angles.end());
        mLayout->setLayout(width, height, chipOrder.data(), chipAngles.data());
    }

    // Fills mChips, which the selection of the first chip below depends on.
    loadChipData();
    fillToaCombox();
    fillMClockCombox();
    ui->cmbMClock->setCurrentIndex(tpx2MClockEntry(mDev->totClock(), mReferenceClock));
    // Set after the M clock, whose change refills the ToA list. A divider beyond the list
    // leaves it without a selection, and OK then keeps the device's divider.
    const uint32_t divider = mDev->toaDivider();
    ui->cmbToaClock->setCurrentIndex(divider < uint32_t(ui->cmbToaClock->count()) ? int(divider) : -1);
    // Selecting from code emits no clicked signal, hence the explicit call. Without IDs the rows
    // have no items, so a selection would not be found.
    if (!ids.empty()) {
        ui->tblChips->selectRow(0);
        onChipTableIndexChanged();
    }
    // Connected by name at run time, so the parent needs a slot called onMeasOptChanged() although
    // the compiler does not check for it.
    if (parent)
        connect(this, SIGNAL(sigMeasOptChanged()), parent, SLOT(onMeasOptChanged()));
    fillMeasCmbOptions();
}

DlgDevStgTpx2::~DlgDevStgTpx2()
{
    delete ui;
}

// The first five rows hold fixed values beside the form's names; matching parameters follow from
// row 5 in the device's order, at most five of them.
void DlgDevStgTpx2::setDevInfo()
{
    QTableWidget* table = ui->tblDevInfo;
    zv::_DevInfo info{};
    mDev->deviceInfo(&info);
    setCell(table, 0, 1, QString::fromStdString(mDev->fullName()));
    setCell(table, 1, 1, QString::number(info.serial));
    setCell(table, 2, 1, "Timepix2");
    // "Yes" needs both: a calibration in the device and its use switched on.
    setCell(table, 3, 1, mDev->hasCalibration() && mDev->isUsingCalibration() ? "Yes" : "No");
    setCell(table, 4, 1, "No");
    // Rows must exist before setCell can fill them; the unused ones are cut off after the loop.
    table->setRowCount(10);
    int row = 5;
    if (zv::IParamMgr* params = mDev->parameters()) {
        zv::PtrList<zv::IParam*> list;
        params->paramList(&list);
        for (uint32_t i = 0; i < list.size() && row < 10; ++i) {
            zv::IParam* param = list.get(i);
            const QString name = QString::fromUtf8(param->name());
            if (name != "HwLibVer" && name != "Firmware" && name != "FirmwareCpu" && name != "DeviceName")
                continue;
            setCell(table, row, 0, name);
            setCell(table, row, 1, QString::fromStdString(param->getString()));
            ++row;
        }
    }
    table->setRowCount(row);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
}

// Reads both gain sets of every chip into one list: the set without adaptive gain at 0 to 3 and
// the one with it at 4 to 7, each in the order a, b, c, t. Values a read does not deliver stay 0.
void DlgDevStgTpx2::loadChipData()
{
    mChips.clear();
    for (uint32_t chip = 0; chip < mDev->chipCount(); ++chip) {
        ChipDataTpx2 data(mDev->isPolarityPositive(int(chip)), false);
        for (int gain = 0; gain < 2; ++gain) {
            double a = 0, b = 0, c = 0, t = 0;
            mDev->thresholdCalibCoeffs(int(chip), gain == 1, &a, &b, &c, &t);
            const int at = gain * 4;
            data.coeffs[at] = a;
            data.coeffs[at + 1] = b;
            data.coeffs[at + 2] = c;
            data.coeffs[at + 3] = t;
        }
        mChips.append(data);
    }
}

// The start of the shown set in a chip's coefficient list. Coefficient c is therefore at 2 with
// adaptive gain off and at 4 + 2 = 6 with it on.
int DlgDevStgTpx2::shownSetOffset() const { return ui->chbAdaptiveGain->isChecked() ? 4 : 0; }

// Writes only the set that belongs to the adaptive gain box, together with every chip's polarity.
// The gain flag and the offset come from the same box and must stay in step, or one set would be
// stored as the other.
void DlgDevStgTpx2::saveChipData()
{
    const bool gain = ui->chbAdaptiveGain->isChecked();
    const int at = shownSetOffset();
    for (int chip = 0; chip < mChips.size(); ++chip) {
        const QList<double>& k = mChips[chip].coeffs;
        mDev->setThresholdCalibCoeffs(chip, gain, k[at], k[at + 1], k[at + 2], k[at + 3]);
        mDev->setPolarityPositive(chip, mChips[chip].polarity);
    }
}

// Entry p stands for reference / 2^p, so 40 MHz lists 40, 20, 10, 5, 2.5 and 1.25 MHz. OK computes
// the clock from the index by the same formula, not from the text. Refilling changes the current
// index, which also refills the ToA list.
void DlgDevStgTpx2::fillMClockCombox()
{
    ui->cmbMClock->clear();
    for (int p = 0; p < 6; ++p)
        ui->cmbMClock->addItem(tpx2ClockText(mReferenceClock / std::pow(2.0, p)));
}

// The list index is the divider value itself. Entry 1 is the full clock the device reports and
// each further entry halves it: at 40 MHz, entry 2 reads "2 - 20 MHz" and entry 29 reads "29 -
// 0.149 Hz".
void DlgDevStgTpx2::fillToaCombox()
{
    ui->cmbToaClock->clear();
    ui->cmbToaClock->addItem("0 - Disabled");
    const double tot = mDev ? mDev->totClock() : 0.0;
    for (int k = 1; k <= 29; ++k) {
        const QString clock = tpx2ClockText(tot / std::pow(2.0, k - 1));
        ui->cmbToaClock->addItem(QString("%1 - %2").arg(k).arg(clock));
    }
}

// Rebuilds both option lists for the device's operation mode. In both, the first entry stands for
// a true flag and the second for a false one, so new entries must keep that order.
void DlgDevStgTpx2::fillMeasCmbOptions()
{
    ui->cmbCounterDepth->clear();
    ui->cmbEnMeasOpt->clear();
    // Enabled first, because some of the cases below lock a combo that offers no choice.
    ui->cmbCounterDepth->setEnabled(true);
    ui->cmbEnMeasOpt->setEnabled(true);
    switch (mDev->operationMode()) {
    case 3:
    case 11:
        ui->cmbCounterDepth->addItem("14 bits");
        ui->cmbCounterDepth->setEnabled(false);
        ui->cmbEnMeasOpt->addItems({"Integrated Energy", "Energy of first hit"});
        break;
    case 4:
    case 5:
        ui->cmbCounterDepth->addItems({"14 bits", "10 bits - high frame rate"});
        ui->cmbEnMeasOpt->addItem("N/A");
        ui->cmbEnMeasOpt->setEnabled(false);
        break;
    case 2:
    case 10:
        ui->cmbCounterDepth->addItem("10 bits (Energy) / 4 bits (Counts)");
        ui->cmbCounterDepth->setEnabled(false);
        ui->cmbEnMeasOpt->addItems({"Integrated Energy", "Energy of first hit"});
        break;
    case 0:
    case 1:
    case 8:
    case 9:
        ui->cmbCounterDepth->addItems({"14 bits (Energy) / 14 bits (Time)", "10 bits (Energy) / 18 bits (Time)"});
        ui->cmbEnMeasOpt->addItems({"Integrated energy", "Energy of first hit"});
        break;
    default:
        ui->cmbCounterDepth->addItems({"14 bits", "10 bits - high frame rate"});
        ui->cmbEnMeasOpt->addItem("N/A");
        ui->cmbEnMeasOpt->setEnabled(false);
        break;
    }
    // A list of one entry has no second one to show: it shows no selection then.
    ui->cmbCounterDepth->setCurrentIndex(mStandardDepth ? 0 : (ui->cmbCounterDepth->count() > 1 ? 1 : -1));
    // Setting the index from code does not emit activated, so showing the flags never changes them
    // or notifies the parent.
    ui->cmbEnMeasOpt->setCurrentIndex(mIntegratedEnergy ? 0 : (ui->cmbEnMeasOpt->count() > 1 ? 1 : -1));
}

// Tells whether the chip holds a calibration worth showing as present: at least one matrix must
// have a sum other than 0, and a NaN sum counts as such. It reads all four matrices, 4 x 65536
// doubles, each time it is called.
bool DlgDevStgTpx2::chipHasCalibration(int chip)
{
    if (!mDev->hasCalibration())
        return false;
    std::vector<double> m[4];
    // Zeros to start with, so a read that fills nothing counts as no calibration.
    for (auto& matrix : m)
        matrix.assign(kChipPixels, 0.0);
    mDev->calibrationDataAbct(chip, m[0].data(), m[1].data(), m[2].data(), m[3].data());
    for (const auto& matrix : m) {
        double sum = 0;
        for (double v : matrix)
            sum += v;
        if (sum != 0)
            return true;
    }
    return false;
}

// Looks only at column 0, because a selected row yields an item per column, and lists each row
// once in selection order.
QList<int> DlgDevStgTpx2::selectedChipRows() const
{
    QList<int> rows;
    for (QTableWidgetItem* item : ui->tblChips->selectedItems())
        if (item->column() == 0 && !rows.contains(item->row()))
            rows.append(item->row());
    return rows;
}

// Shows the values of a single selected chip. With none or several selected, the current chip
// becomes -1 and the fields keep their old text; loading and exporting then do nothing, while
// edits still go to every selected row.
void DlgDevStgTpx2::onChipTableIndexChanged()
{
    const QList<int> rows = selectedChipRows();
    if (rows.size() != 1 || rows.first() >= mChips.size()) {
        mCurrentChip = -1;
        return;
    }
    mCurrentChip = rows.first();
    const ChipDataTpx2& chip = mChips[mCurrentChip];
    const int at = shownSetOffset();
    // The order a, b, c, t must match the order in which loadChipData lays out a set.
    QLineEdit* edits[4] = {ui->edCoeffA, ui->edCoeffB, ui->edCoeffC, ui->edCoeffT};
    for (int i = 0; i < 4; ++i)
        edits[i]->setText(QString::number(chip.coeffs[at + i], 'g', 6));
    const bool calibrated = chipHasCalibration(mCurrentChip);
    ui->lCalibration->setText(calibrated ? "Yes" : "No");
    // Export is offered only when the chip has a non-zero matrix to write.
    ui->btSaveCalib->setEnabled(calibrated);
    ui->chbPolarity->setChecked(chip.polarity);
}

void DlgDevStgTpx2::on_tblChips_clicked(const QModelIndex&) { onChipTableIndexChanged(); }

// Puts one value into the shown set of all selected chips, so several chips can be given the same
// coefficient in one edit. The other gain set is left alone. The parameter which runs from 0 to 3
// for a, b, c, t.
void DlgDevStgTpx2::storeCoefficient(int which, double value)
{
    const int at = shownSetOffset() + which;
    for (int row : selectedChipRows())
        if (row < mChips.size())
            mChips[row].coeffs[at] = value;
}

void DlgDevStgTpx2::on_edCoeffA_editingFinished() { storeCoefficient(0, ui->edCoeffA->value()); }
void DlgDevStgTpx2::on_edCoeffB_editingFinished() { storeCoefficient(1, ui->edCoeffB->value()); }
void DlgDevStgTpx2::on_edCoeffC_editingFinished() { storeCoefficient(2, ui->edCoeffC->value()); }
void DlgDevStgTpx2::on_edCoeffT_editingFinished() { storeCoefficient(3, ui->edCoeffT->value()); }

void DlgDevStgTpx2::on_chbPolarity_clicked()
{
    for (int row : selectedChipRows())
        if (row < mChips.size())
            mChips[row].polarity = ui->chbPolarity->isChecked();
}

// The box has already switched when this runs, so the set saved is the one for the new state. The
// fields are then reloaded from that set, or left as they are without a current chip.
void DlgDevStgTpx2::on_chbAdaptiveGain_clicked()
{
    saveChipData();
    if (mCurrentChip >= 0)
        onChipTableIndexChanged();
}

// activated comes only from a user's choice, so filling the list does not get here.
void DlgDevStgTpx2::on_cmbCounterDepth_activated(int index)
{
    mStandardDepth = index == 0;
    emit sigMeasOptChanged();
}

void DlgDevStgTpx2::on_cmbEnMeasOpt_activated(int index)
{
    mIntegratedEnergy = index == 0;
    emit sigMeasOptChanged();
}

// The labels of the ToA list are derived from a clock, so they are built again whenever the M
// clock entry changes.
void DlgDevStgTpx2::on_cmbMClock_currentIndexChanged(int) { fillToaCombox(); }

void DlgDevStgTpx2::on_bbOKCancel_accepted()
{
    if (mDev) {
        mDev->setAdaptiveGain(ui->chbAdaptiveGain->isChecked());
        mDev->setAnalogMasking(ui->chbAnalogMasking->isChecked());
        // Index -1 means the device's divider had no entry in the list; skipping the call keeps
        // that divider instead of writing a converted -1.
        if (ui->cmbToaClock->currentIndex() >= 0)
            mDev->setToaDivider(uint32_t(ui->cmbToaClock->currentIndex()));
        // Turns the entry back into a clock: entry 2 with a reference of 40 sets 40 / 4 = 10.
        if (ui->cmbMClock->currentIndex() >= 0)
            mDev->setTotClock(mReferenceClock / std::pow(2.0, ui->cmbMClock->currentIndex()));
        // A value typed but not confirmed still counts.
        if (ui->edCoeffA->hasFocus())
            on_edCoeffA_editingFinished();
        if (ui->edCoeffB->hasFocus())
            on_edCoeffB_editingFinished();
        if (ui->edCoeffC->hasFocus())
            on_edCoeffC_editingFinished();
        if (ui->edCoeffT->hasFocus())
            on_edCoeffT_editingFinished();
        // Has to follow the focus checks above, which may still change the coefficients it writes.
        saveChipData();
        const uint32_t chips = mDev->chipCount();
        // Written back only when the editor holds one position per chip, which is also the size of
        // the two arrays it fills.
        if (mLayout && chips > 0 && mLayout->chipCount() == chips) {
            unsigned width = 0, height = 0;
            std::vector<int> order(chips), angles(chips);
            mLayout->getLayout(&width, &height, order.data(), angles.data());
            const std::vector<unsigned> chipOrder(order.begin(), order.end()), chipAngles(angles.begin(), angles.end());
            mDev->setChipLayout(width, height, chipOrder.data(), chipAngles.data());
        }
    }
    accept();
}

// Does not take back what has already reached the device, such as loaded matrices or the values
// saved by switching adaptive gain.
void DlgDevStgTpx2::on_bbOKCancel_rejected() { reject(); }

// Reads four text files into buffers and writes them to the current chip only when every read
// succeeded, so a failed read leaves the device's calibration untouched.
void DlgDevStgTpx2::on_btLoadCalib_clicked()
{
    if (mCurrentChip < 0)
        return;
    const QStringList files = QMyFileDialog::getOpenFileNames(this, "Load calibration matrices", "", "");
    if (files.size() != 4) {
        QMessageBox::warning(this, kCalibTitle, "Please select 4 calibration files.");
        return;
    }
    std::vector<double> m[4];
    for (auto& matrix : m)
        matrix.assign(kChipPixels, 0.0);
    const char endings[4] = {'a', 'b', 'c', 't'};
    int sum = 0;
    // The last letter of the name without its extension picks the matrix, case-sensitively:
    // "chip1_a.txt" becomes "chip1_a" and goes to the first one. A name with another ending is not
    // read.
    for (const QString& file : files) {
        const QString base = withoutExtension(file);
        for (int k = 0; k < 4; ++k)
            if (base.endsWith(QChar(endings[k])))
                sum += readAsciiMatrix(file.toUtf8().constData(), DT_DOUBLE, kChipPixels, m[k].data());
    }
    if (sum != 0) {
        QMessageBox::warning(this, kCalibTitle, "Could not load the calibration matrices");
        return;
    }
    mDev->setCalibrationDataAbct(mCurrentChip, m[0].data(), m[1].data(), m[2].data(), m[3].data());
    // Shows the chip again so that the calibration label and the export button follow the new
    // matrices.
    onChipTableIndexChanged();
}

// Writes the current chip's matrices to four files beside the chosen name: "cal.txt" gives
// "cal_a.txt", "cal_b.txt", "cal_c.txt" and "cal_t.txt". These endings are the ones loading looks
// for, so an exported set can be selected there as it is.
void DlgDevStgTpx2::on_btSaveCalib_clicked()
{
    if (mCurrentChip < 0)
        return;
    const QString name = QMyFileDialog::getSaveFileName(this, "Save calibration matrices", "", "");
    if (name.isEmpty())
        return;
    const QString base = withoutExtension(name);
    std::vector<double> m[4];
    for (auto& matrix : m)
        matrix.assign(kChipPixels, 0.0);
    mDev->calibrationDataAbct(mCurrentChip, m[0].data(), m[1].data(), m[2].data(), m[3].data());
    const char* suffixes[4] = {"_a.txt", "_b.txt", "_c.txt", "_t.txt"};
    for (int k = 0; k < 4; ++k)
        writeAsciiMatrix((base + suffixes[k]).toUtf8().constData(), DT_DOUBLE, m[k].data(), kChipPixels, 256, false);
}

} // namespace PluginDevhelm
