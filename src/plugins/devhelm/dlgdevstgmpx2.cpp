/*
 * Shows and edits the settings of a Medipix2-type device chip by chip, and supplies helpers for
 * chip tables, calibration files and the chip layout. The constructor copies each chip's
 * coefficients and polarity into mChips; the form shows the selected chip, and edits change mChips
 * for the selected rows. OK writes the DAC delay, the layout and then mChips to the device.
 * Calibration matrices bypass that copy: loading them goes to the device at once, and Cancel does
 * not take it back.
 */
#include "dlgdevstgmpx2.h"

#include <QHeaderView>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>
#include <numeric>

#include "fileutils.h"
#include "pnlchiplayout.h"
#include "qmyfiledialog.h"
#include "ui_dlgdevstgmpx2.h"
#include "zv/IDevMpx2.h"
#include "zv/IParam.h"

namespace PluginDevhelm {

namespace {

// The largest uint16_t. The edit's validator, its slot and the clamp before saving share it, so
// that the final cast stays in range.
constexpr double kMaxIkrum = 65535.0;

// An untouched matrix sums to exactly 0.0. A single NaN makes the sum NaN, the comparison false
// and the result true, so such a matrix counts as loaded.
bool sumNonZero(const std::vector<double>& m)
{
    const double sum = std::accumulate(m.begin(), m.end(), 0.0);
    return !(sum == 0.0); // NaN is not 0
}

} // namespace

// Cuts the text from the last dot on: "/data.v1/chip_a.txt" gives "/data.v1/chip_a". In
// "/data.v1/chip" the last dot (5) lies before the last slash (8), so the path comes back
// unchanged, and so does a name such as ".cfg".
QString withoutExtension(const QString& path)
{
    const int slash = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    const int dot = path.lastIndexOf('.');
    // The dot must lie in the last component and not open it.
    if (dot <= slash + 1)
        return path;
    return path.left(dot);
}

// The last letter before the extension picks the matrix, so "chip_a.txt" goes into a, in whatever
// order the files were chosen. The letter must be in lower case. The readers' results are added
// up, and the caller takes 0 as success.
int CalibMatrices::readFiles(const QStringList& files)
{
    int sum = 0;
    for (const QString& file : files) {
        const QString base = withoutExtension(file);
        std::vector<double>* target = nullptr;
        if (base.endsWith('a'))
            target = &a;
        if (base.endsWith('b'))
            target = &b;
        if (base.endsWith('c'))
            target = &c;
        if (base.endsWith('t'))
            target = &t;
        if (target)
            sum += readAsciiMatrix(file.toUtf8().constData(), DT_DOUBLE, PIXELS, target->data());
    }
    return sum;
}

// Each name ends in the letter that readFiles looks for, so an exported set can be loaded again:
// base "chip1" gives "chip1_a.txt" to "chip1_t.txt".
void CalibMatrices::writeFiles(const QString& base) const
{
    const std::pair<const char*, const std::vector<double>*> parts[] = {
        {"_a.txt", &a}, {"_b.txt", &b}, {"_c.txt", &c}, {"_t.txt", &t}};
    for (const auto& [suffix, matrix] : parts)
        writeAsciiMatrix((base + suffix).toUtf8().constData(), DT_DOUBLE, matrix->data(), PIXELS, 256, false);
}

// One matrix with data is enough; the rest are then not summed.
bool CalibMatrices::anyNonZero() const
{
    return sumNonZero(a) || sumNonZero(b) || sumNonZero(c) || sumNonZero(t);
}

// The four files are read into a local set first, and write is called only after that succeeds, so
// a wrong number of files or a failed read leaves the device's calibration unchanged. A negative
// chip, meaning no single selection, ends it without a message.
bool loadChipCalibration(QWidget* parent, int chip, const QString& caption, const QString& title,
                         const QString& failText, const CalibWriter& write)
{
    if (chip < 0)
        return false;
    const QStringList files = QMyFileDialog::getOpenFileNames(parent, caption, QString(), QString());
    if (files.size() != 4) {
        QMessageBox::warning(parent, title, "Please select 4 calibration files.", QMessageBox::Ok);
        return false;
    }
    CalibMatrices m;
    if (m.readFiles(files) != 0) {
        QMessageBox::warning(parent, title, failText, QMessageBox::Ok);
        return false;
    }
    write(chip, m.a.data(), m.b.data(), m.c.data(), m.t.data());
    return true;
}

void exportChipCalibration(QWidget* parent, int chip, const QString& caption, const CalibReader& read)
{
    if (chip < 0)
        return;
    const QString name = QMyFileDialog::getSaveFileName(parent, caption, QString(), QString(), nullptr, {}, QString());
    if (name.isEmpty())
        return;
    CalibMatrices m;
    read(chip, m.a.data(), m.b.data(), m.c.data(), m.t.data());
    // The typed extension is dropped before the suffixes are added: "chip1.txt" becomes
    // "chip1_a.txt", not "chip1.txt_a.txt".
    m.writeFiles(withoutExtension(name));
}

// The device's own flag is asked first, which spares reading four matrices when there is no
// calibration at all. Otherwise the chip's data decides, as one chip may have none while another
// has.
bool chipCalibrationLoaded(bool deviceHasCalibration, int chip, const CalibReader& read)
{
    if (!deviceHasCalibration)
        return false;
    CalibMatrices m;
    // A failed read leaves the zeros, which count as no calibration.
    read(chip, m.a.data(), m.b.data(), m.c.data(), m.t.data());
    return m.anyNonZero();
}

void fillChipTable(QTableWidget* table, zv::IDevMpx* dev)
{
    const std::vector<std::string> ids = dev->chipIDs();
    // Clearing also removes the header items, so they are set again below; the column count is
    // kept.
    table->clear();
    table->setRowCount(static_cast<int>(dev->chipCount()));
    table->setHorizontalHeaderItem(0, new QTableWidgetItem("Chip Index"));
    table->setHorizontalHeaderItem(1, new QTableWidgetItem("Chip ID"));
    table->setColumnWidth(0, 90);
    table->horizontalHeader()->setVisible(true);
    table->horizontalHeader()->setStretchLastSection(true);
    // A device may list more IDs than it counts chips; the table has one row per chip.
    for (int i = 0; i < static_cast<int>(ids.size()) && i < table->rowCount(); ++i) {
        // The table counts chips from 1, while the row, which the other functions use as the chip
        // index, counts from 0.
        table->setItem(i, 0, new QTableWidgetItem(QString::number(i + 1)));
        table->setItem(i, 1, new QTableWidgetItem(QString::fromStdString(ids[size_t(i)])));
    }
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
}

// A selected row delivers an item for each filled cell; taking those of column 0 lists each row
// once. A row without items, where the device gave no ID, is not reported.
QList<int> selectedChipRows(QTableWidget* table)
{
    QList<int> rows;
    for (QTableWidgetItem* item : table->selectedItems())
        if (item->column() == 0)
            rows.append(item->row());
    return rows;
}

// Gives -1 both for no selection and for several rows, so callers that need exactly one chip test
// for a negative value.
int singleSelectedChip(QTableWidget* table)
{
    const QList<int> rows = selectedChipRows(table);
    return rows.size() == 1 ? rows.first() : -1;
}

// Adds the wanted parameters below the rows the caller filled, in the device's order. The table is
// enlarged first, because an item set outside the row count is not placed, and trimmed at the end:
// with firstRow 5 and four matches, rows 5 to 8 are used and 9 remain.
void addDevParamRows(QTableWidget* table, zv::IDev* dev, int firstRow)
{
    static const QStringList wanted = {"HwLibVer", "Firmware", "FirmwareCpu", "DeviceName"};
    int row = firstRow;
    table->setRowCount(firstRow + 5);
    if (zv::IParamMgr* params = dev->parameters()) {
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

// The panel is a child of the tab, which owns it. It is left empty if the device has no chips,
// does not report a layout, or reports one whose sides do not multiply to the chip count, such as
// 2 x 2 for 3 chips. The product is taken in 64 bits so that it cannot wrap to a matching number.
PnlChipLayout* createChipLayoutPanel(QWidget* tab, zv::IDevMpx* dev)
{
    auto* panel = new PnlChipLayout(tab);
    if (QLayout* layout = tab->layout())
        layout->addWidget(panel);
    const unsigned chips = dev->chipCount();
    unsigned width = 0, height = 0;
    std::vector<unsigned> order(chips, 0), angles(chips, 0);
    if (chips == 0 || dev->chipLayout(&width, &height, order.data(), angles.data()) != 0 ||
        uint64_t(width) * height != chips) {
        panel->setLayout(0, 0, nullptr, nullptr);
        return panel;
    }
    std::vector<int> orderInt(order.begin(), order.end()), anglesInt(angles.begin(), angles.end());
    panel->setLayout(width, height, orderInt.data(), anglesInt.data());
    return panel;
}

// Writes nothing unless the panel holds as many chips as the device. This keeps a panel left empty
// by createChipLayoutPanel from replacing the device's layout, and getLayout from filling arrays
// of the wrong size.
void applyChipLayout(PnlChipLayout* panel, zv::IDevMpx* dev)
{
    const unsigned chips = dev->chipCount();
    if (chips == 0 || panel->chipCount() != chips)
        return;
    unsigned width = 0, height = 0;
    std::vector<int> order(chips, 0), angles(chips, 0);
    panel->getLayout(&width, &height, order.data(), angles.data());
    std::vector<unsigned> orderU(order.begin(), order.end()), anglesU(angles.begin(), angles.end());
    dev->setChipLayout(width, height, orderU.data(), anglesU.data());
}

// ---------------------------------------------------------------------------------------

DlgDevStgMpx2::DlgDevStgMpx2(QWidget* parent, zv::IDevMpx2* dev)
    : QDialog(parent), ui(new Ui_DlgDevStgMpx2), mDev(dev)
{
    ui->setupUi(this);
    // The IKrum DAC is a 16-bit value.
    ui->edCoeffK->validator->setRange(0, kMaxIkrum, 9);
    // The box counts thousandths of the device's unit: 0.25 is shown as 250, and OK divides by
    // 1000 again.
    ui->sbDacDelay->setValue(static_cast<int>(mDev->afterSetDacDelay() * 1000));
    setDevInfo();
    fillChipTable(ui->tblChips, mDev);
    mLayout = createChipLayoutPanel(ui->tabLayout, mDev);
    // Must come before the first row is selected, since onChipTableIndexChanged shows values from
    // mChips.
    loadChipData();
    if (!mDev->chipIDs().empty() && ui->tblChips->rowCount() > 0) {
        ui->tblChips->selectRow(0);
        // Called by hand because the form is otherwise refreshed on a click in the table, which
        // selecting a row from code is not.
        onChipTableIndexChanged();
    }
}

DlgDevStgMpx2::~DlgDevStgMpx2() { delete ui; }

// Rows 0 to 4 get just their value column here. The parameter rows come last, from row 5, because
// addDevParamRows sets the final row count.
void DlgDevStgMpx2::setDevInfo()
{
    QTableWidget* table = ui->tblDevInfo;
    zv::_DevInfo info{};
    mDev->deviceInfo(&info);
    auto value = [&](int row, const QString& text) { table->setItem(row, 1, new QTableWidgetItem(text)); };
    value(0, QString::fromStdString(mDev->fullName()));
    value(1, QString::number(info.serial));
    value(2, mDev->isTimepix() ? "Timepix" : "Medipix2 MXR");
    value(3, mDev->hasCalibration() ? "Yes" : "No");
    value(4, QString::number(mDev->biasMax(), 'g', 6));
    addDevParamRows(table, mDev, 5);
}

// Rebuilds mChips with one entry for each chip, so that the index in the list, the table row and
// the device's chip number are the same.
void DlgDevStgMpx2::loadChipData()
{
    mChips.clear();
    for (unsigned i = 0; i < mDev->chipCount(); ++i) {
        ChipData chip;
        // A device that does not answer leaves the zeros.
        double a = 0, b = 0, w = 0, t = 0;
        uint16_t k = 0;
        // The results go through locals and are taken over only on success, so a call that fails
        // halfway leaves no mixed set of coefficients.
        if (mDev->thresholdCalibCoeffs(static_cast<int>(i), &a, &b, &w, &t, &k) == 0) {
            chip.a = a;
            chip.b = b;
            chip.w = w;
            chip.t = t;
            chip.k = k;
        }
        chip.polarityPositive = mDev->isPolarityPositive(static_cast<int>(i));
        mChips.append(chip);
    }
}

void DlgDevStgMpx2::saveChipData()
{
    // Bounded by both counts, in case the device's chip count has changed since mChips was filled.
    for (int i = 0; i < static_cast<int>(mDev->chipCount()) && i < mChips.size(); ++i) {
        const ChipData& chip = mChips[i];
        // The device takes a whole number: 5.7 is sent as 5. Converting a double outside the
        // uint16_t range is undefined in C++, hence the clamp before the cast.
        const double k = std::clamp(std::trunc(chip.k), 0.0, kMaxIkrum);
        mDev->setThresholdCalibCoeffs(i, chip.a, chip.b, chip.w, chip.t, static_cast<uint16_t>(k));
        mDev->setPolarityPositive(i, chip.polarityPositive);
    }
}

int DlgDevStgMpx2::selectedChip() { return singleSelectedChip(ui->tblChips); }

// The returned function holds this dialog's pointer, so it must not outlive the dialog; the
// callers here use it up within the call.
CalibReader DlgDevStgMpx2::calibReader()
{
    return [this](int chip, double* a, double* b, double* c, double* t) {
        return mDev->calibrationDataAbct(chip, a, b, c, t);
    };
}

bool DlgDevStgMpx2::chipHasCalibration(int chip)
{
    return chipCalibrationLoaded(mDev->hasCalibration(), chip, calibReader());
}

// Shows the one selected chip. With none or several selected it returns early, and the fields keep
// what they showed before.
void DlgDevStgMpx2::onChipTableIndexChanged()
{
    const int chip = selectedChip();
    if (chip < 0 || chip >= mChips.size())
        return;
    const ChipData& data = mChips[chip];
    // The edits show six significant digits: 0.123456789 appears as 0.123457, while mChips holds
    // the full value.
    ui->edCoeffA->setText(QString::number(data.a, 'g', 6));
    ui->edCoeffB->setText(QString::number(data.b, 'g', 6));
    ui->edCoeffW->setText(QString::number(data.w, 'g', 6));
    ui->edCoeffT->setText(QString::number(data.t, 'g', 6));
    ui->edCoeffK->setText(QString::number(data.k, 'g', 6));
    ui->chbPolarity->setChecked(data.polarityPositive);
    const bool calibrated = chipHasCalibration(chip);
    ui->lCalibration->setText(calibrated ? "YES" : "NO");
    // Saving is offered only if the chip has calibration data to export.
    ui->btSaveCalib->setEnabled(calibrated);
}

// The member pointer says which coefficient to set, so one loop serves all five edits. The value
// goes to each selected chip, not just to the one displayed: with rows 0 and 2 selected, both
// change.
void DlgDevStgMpx2::storeCoeff(double ChipData::*field, double value)
{
    for (int row : selectedChipRows(ui->tblChips))
        if (row >= 0 && row < mChips.size())
            mChips[row].*field = value;
}

// This slot and the next three change mChips alone; the device sees the values when OK calls
// saveChipData.
void DlgDevStgMpx2::on_edCoeffA_editingFinished() { storeCoeff(&ChipData::a, ui->edCoeffA->value()); }
void DlgDevStgMpx2::on_edCoeffB_editingFinished() { storeCoeff(&ChipData::b, ui->edCoeffB->value()); }
void DlgDevStgMpx2::on_edCoeffW_editingFinished() { storeCoeff(&ChipData::w, ui->edCoeffW->value()); }
void DlgDevStgMpx2::on_edCoeffT_editingFinished() { storeCoeff(&ChipData::t, ui->edCoeffT->value()); }

void DlgDevStgMpx2::on_edCoeffK_editingFinished()
{
    const double k = ui->edCoeffK->value();
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well.
    if (!(k >= 0 && k <= kMaxIkrum)) {
        // Out of the DAC's range: the chips keep their value, and the edit shows it again.
        const int chip = selectedChip();
        if (chip >= 0 && chip < mChips.size())
            ui->edCoeffK->setText(QString::number(mChips[chip].k, 'g', 6));
        return;
    }
    storeCoeff(&ChipData::k, k);
}

// Like the coefficients, the polarity goes to all selected chips and waits in mChips for OK.
void DlgDevStgMpx2::on_chbPolarity_clicked()
{
    for (int row : selectedChipRows(ui->tblChips))
        if (row >= 0 && row < mChips.size())
            mChips[row].polarityPositive = ui->chbPolarity->isChecked();
}

void DlgDevStgMpx2::on_tblChips_clicked(const QModelIndex&) { onChipTableIndexChanged(); }

void DlgDevStgMpx2::on_btLoadCalib_clicked()
{
    const int chip = selectedChip();
    if (chip < 0)
        return;
    const bool loaded = loadChipCalibration(
        this, chip, "Load calibration matrixes", "Calibration matrixes", "Could not load the calibration matrixes.",
        [this](int c, const double* a, const double* b, const double* cc, const double* t) {
            // Writes straight to the device, without waiting for OK.
            return mDev->setCalibrationDataAbct(c, a, b, cc, t);
        });
    // Reads the calibration state again, so that the YES/NO label and the save button match the
    // new data.
    if (loaded)
        onChipTableIndexChanged();
}

// Without a single selected chip the helper receives -1 and returns before it opens a file dialog.
void DlgDevStgMpx2::on_btSaveCalib_clicked()
{
    exportChipCalibration(this, selectedChip(), "Save calibration matrixes", calibReader());
}

// Takes over the focused edit before saveChipData runs; in the other order a coefficient still
// being typed would miss the write to the device.
void DlgDevStgMpx2::on_bbOKCancel_accepted()
{
    mDev->setAfterSetDacDelay(ui->sbDacDelay->value() / 1000.0);
    applyChipLayout(mLayout, mDev);
    // A value still being typed counts.
    if (ui->edCoeffA->hasFocus())
        on_edCoeffA_editingFinished();
    if (ui->edCoeffB->hasFocus())
        on_edCoeffB_editingFinished();
    if (ui->edCoeffW->hasFocus())
        on_edCoeffW_editingFinished();
    if (ui->edCoeffT->hasFocus())
        on_edCoeffT_editingFinished();
    if (ui->edCoeffK->hasFocus())
        on_edCoeffK_editingFinished();
    saveChipData();
    // Both buttons end in close(), so the dialog's result code does not tell OK from Cancel.
    close();
}

// Drops the edits held in mChips and in the layout panel; calibration loaded meanwhile stays in
// the device.
void DlgDevStgMpx2::on_bbOKCancel_rejected() { close(); }

} // namespace PluginDevhelm
