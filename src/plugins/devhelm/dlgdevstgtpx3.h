// "More Detector Settings" of a Timepix3 device: device information, the readout options
// (ToA time conversion, VCO, gray counter), the polarity of all chips and of each chip, each
// chip's threshold calibration (A, B) and time-walk correction (C, D, E, F, Max)
// coefficients, the energy calibration matrices of one chip (loaded from and exported to
// four text files) and the chip layout. Edits stay in the dialog until OK; loading matrices
// writes to the device at once. GUI thread only.
#pragma once

#include <QDialog>
#include <QList>

class QModelIndex;
class Ui_DlgDevStgTpx3;

namespace zv {
class IDevTpx3;
}

namespace PluginDevhelm {

class PnlChipLayout;

struct ChipDataTpx3 {
    double a = 0;
    double b = 0;
    double c = 0;
    double d = 0;
    double e = 0;
    double f = 0;
    double max = 0;
    bool polarityPositive = true;
};

class DlgDevStgTpx3 : public QDialog
{
    Q_OBJECT
public:
    // dev must outlive the dialog.
    DlgDevStgTpx3(QWidget* parent, zv::IDevTpx3* dev);
    ~DlgDevStgTpx3() override;

    Ui_DlgDevStgTpx3* form() const { return ui; }
    const QList<ChipDataTpx3>& chipData() const { return mChips; }
    PnlChipLayout* chipLayoutPanel() const { return mLayout; }

public slots:
    void on_bbOKCancel_accepted();
    void on_bbOKCancel_rejected();
    void on_tblChips_clicked(const QModelIndex& index);
    void on_edCoeffA_editingFinished();
    void on_edCoeffB_editingFinished();
    void on_btLoadCalib_clicked();
    void on_btSaveCalib_clicked();
    void on_edTimeWalkC_editingFinished();
    void on_edTimeWalkD_editingFinished();
    void on_chbPolarity_clicked();
    void on_chbChipPolarity_clicked();
    void on_edTimeWalkE_editingFinished();
    void on_edTimeWalkF_editingFinished();
    void on_edTimeWalkMax_editingFinished();

private:
    void setDevInfo();
    void loadChipData();
    void saveChipData();
    void onChipTableIndexChanged();
    int selectedChip();
    bool chipHasCalibration(int chip);
    void storeCoeff(double ChipDataTpx3::*field, double value);
    // chbPolarity from the records: all positive checked, some partially, none unchecked.
    void showAllChipsPolarity();

    Ui_DlgDevStgTpx3* ui;
    zv::IDevTpx3* mDev;
    PnlChipLayout* mLayout = nullptr;
    QList<ChipDataTpx3> mChips;
};

} // namespace PluginDevhelm
