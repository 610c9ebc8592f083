// "More Detector Settings" of a Medipix2/Timepix device: device information, the delay after
// DAC writes, per-chip threshold calibration coefficients and polarity, the energy
// calibration matrices of one chip (loaded from and exported to four text files), and the
// chip layout. Edits stay in the dialog until OK; loading matrices writes to the device at
// once. Also the pieces the Timepix3 dialog shares with it: the chip table, the information
// rows of the device's parameters and the calibration files. GUI thread only.
#pragma once

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class QModelIndex;
class QTableWidget;
class Ui_DlgDevStgMpx2;

namespace zv {
class IDev;
class IDevMpx;
class IDevMpx2;
} // namespace zv

namespace PluginDevhelm {

class PnlChipLayout;

// The path with the extension of its last component cut off ("/data/cal.txt" gives
// "/data/cal"). A dot in a folder name ("dir.v2/file") and the leading dot of a hidden name
// (".cal") are not extensions; such paths come back unchanged.
QString withoutExtension(const QString& path);

// The four energy calibration matrices a, b, c, t of one 256 x 256 chip, zero-filled.
struct CalibMatrices {
    static constexpr int PIXELS = 65536;
    std::vector<double> a = std::vector<double>(PIXELS, 0.0);
    std::vector<double> b = std::vector<double>(PIXELS, 0.0);
    std::vector<double> c = std::vector<double>(PIXELS, 0.0);
    std::vector<double> t = std::vector<double>(PIXELS, 0.0);

    // Reads each file into the matrix its name without extension ends in ("a", "b", "c" or
    // "t", case-sensitive; others are skipped, a later file of the same letter wins). The sum
    // of the read codes: 0 when every read took 65536 numbers.
    int readFiles(const QStringList& files);
    // base + "_a.txt" ... "_t.txt", 256 values per line, replacing existing files.
    void writeFiles(const QString& base) const;
    // Some matrix sums to something other than 0 (a NaN sum counts as not 0).
    bool anyNonZero() const;
};

// The device side of the energy calibration: read or write one chip's matrices (a, b, c, t).
using CalibReader = std::function<int(int chip, double* a, double* b, double* c, double* t)>;
using CalibWriter = std::function<int(int chip, const double* a, const double* b, const double* c, const double* t)>;

// Load (caption "Load calibration ...") and export of one chip's calibration. Load asks for
// four files and warns under title with "Please select 4 calibration files." or failText;
// it returns true when the matrices went to the device.
bool loadChipCalibration(QWidget* parent, int chip, const QString& caption, const QString& title,
                         const QString& failText, const CalibWriter& write);
void exportChipCalibration(QWidget* parent, int chip, const QString& caption, const CalibReader& read);
// The device has a calibration and some of the chip's matrices is not all zeros.
bool chipCalibrationLoaded(bool deviceHasCalibration, int chip, const CalibReader& read);

// The chip table: one row per chip, "1", "2", ... and the chip's ID; the header shown, the
// index column 90 wide, the last column stretched.
void fillChipTable(QTableWidget* table, zv::IDevMpx* dev);
// The rows of the selected items of column 0, in selection order.
QList<int> selectedChipRows(QTableWidget* table);
// The one selected chip, or -1 (none or several).
int singleSelectedChip(QTableWidget* table);
// Rows from firstRow on for the device parameters "HwLibVer", "Firmware", "FirmwareCpu" and
// "DeviceName" (name, value text), in the device's order; the table then ends after them and
// is read-only.
void addDevParamRows(QTableWidget* table, zv::IDev* dev, int firstRow);
// The chip-layout editor of a "Layout" tab, filled from the device (empty when the device
// does not answer its layout).
PnlChipLayout* createChipLayoutPanel(QWidget* tab, zv::IDevMpx* dev);
// The editor's layout to the device; nothing for a device without chips, or when the editor
// does not hold one position per chip (the layout could not be read).
void applyChipLayout(PnlChipLayout* panel, zv::IDevMpx* dev);

// One chip's values as the dialog edits them.
struct ChipData {
    double a = 0;
    double b = 0;
    double w = 0;
    double t = 0;
    double k = 0; // the IKrum DAC value, 0-65535
    bool polarityPositive = true;
};

class DlgDevStgMpx2 : public QDialog
{
    Q_OBJECT
public:
    // dev must outlive the dialog.
    DlgDevStgMpx2(QWidget* parent, zv::IDevMpx2* dev);
    ~DlgDevStgMpx2() override;

    Ui_DlgDevStgMpx2* form() const { return ui; }
    const QList<ChipData>& chipData() const { return mChips; }
    PnlChipLayout* chipLayoutPanel() const { return mLayout; }

public slots:
    void on_bbOKCancel_accepted();
    void on_bbOKCancel_rejected();
    void on_edCoeffA_editingFinished();
    void on_edCoeffB_editingFinished();
    void on_edCoeffW_editingFinished();
    void on_edCoeffT_editingFinished();
    void on_edCoeffK_editingFinished();
    void on_tblChips_clicked(const QModelIndex& index);
    void on_btLoadCalib_clicked();
    void on_btSaveCalib_clicked();
    void on_chbPolarity_clicked();

private:
    void setDevInfo();
    void loadChipData();
    void saveChipData();
    void onChipTableIndexChanged();
    int selectedChip();
    bool chipHasCalibration(int chip);
    // Stores value into field of every selected chip.
    void storeCoeff(double ChipData::*field, double value);
    CalibReader calibReader();

    Ui_DlgDevStgMpx2* ui;
    zv::IDevMpx2* mDev;
    PnlChipLayout* mLayout = nullptr;
    QList<ChipData> mChips;
};

} // namespace PluginDevhelm
