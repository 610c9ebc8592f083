// "More Detector Settings" of a Medipix3 device: device information, the chip-level readout
// settings (gain range, continuous read/write, counter, counter depth, column and row blocks,
// the CSM/SPM discriminator), the threshold-calibration coefficients and polarity of each chip,
// and the chip layout. Nothing reaches the device before OK, which writes everything in one
// fixed order; Cancel discards. GUI thread only.
#pragma once

#include <QDialog>
#include <QList>

class QModelIndex;
class Ui_DlgDevStgMpx3;

namespace zv {
class IDevMpx3;
class IZarvo;
} // namespace zv

namespace PluginDevhelm {

class PnlChipLayout;

// Device gain (ZV_MPX3_GAIN_*) to the index of the gain combo, and back (index 3 has no item).
extern const int GAIN_TO_GUI[4];
extern const int GUI_TO_GAIN[4];

// The calibration coefficients and polarity of one chip: for threshold t (0-7), device gain g
// (0-3) and depth variant d (0: up to 12 bits, 1: 24 bits) coefficient k lies at
// (t * 8 + g * 2 + d) * coefficient count + k.
struct ChipDataMpx3 {
    ChipDataMpx3(bool positivePolarity, int coefficientCount);
    int index(int threshold, int gain, int depth, int coefficient) const
    {
        return (threshold * 8 + gain * 2 + depth) * coeffCount + coefficient;
    }

    int coeffCount;
    bool positivePolarity;
    QList<double> coeffs;
};

class DlgDevStgMpx3 : public QDialog
{
    Q_OBJECT
public:
    // parent: the opening settings panel (its 24-bit box follows continuous mode on OK); dev
    // must outlive the dialog.
    DlgDevStgMpx3(QWidget* parent, zv::IDevMpx3* dev, zv::IZarvo* zarvo);
    ~DlgDevStgMpx3() override;

    Ui_DlgDevStgMpx3* form() const { return ui; }
    const QList<ChipDataMpx3>& chipData() const { return mChips; }
    int currentChip() const { return mCurrentChip; }
    PnlChipLayout* chipLayoutPanel() const { return mLayout; }

public slots:
    void on_bbOKCancel_accepted();
    void on_bbOKCancel_rejected();
    void on_tblChips_clicked(const QModelIndex& index);
    void on_chbPolarity_clicked();
    void on_tblThlCalib_cellChanged(int row, int column);
    void on_cmbChipThl_currentIndexChanged(int index);
    void on_cmbChipGain_currentIndexChanged(int index);
    void on_cmbChipDepth_currentIndexChanged(int index);
    void on_cmbCounter_currentIndexChanged(int index);
    void on_cmbDepth_currentIndexChanged(int index);
    void on_chbCSM_clicked();
    void on_chbCrw_stateChanged(int state);
    void on_btnResetCalib_clicked();

private:
    void setDevInfo();
    void loadChipData();
    void saveChipData();
    void enableGUI();
    void onChipTableIndexChanged();
    void loadCurrentCalibParamsToGui(int chip);
    // The index into a chip's coefficients of the shown threshold, gain and depth.
    int shownIndex(const ChipDataMpx3& chip, int coefficient) const;
    QList<int> selectedChipRows() const;

    QWidget* mParent;
    zv::IZarvo* mZarvo;
    Ui_DlgDevStgMpx3* ui;
    zv::IDevMpx3* mDev;
    PnlChipLayout* mLayout = nullptr;
    QList<ChipDataMpx3> mChips;
    int mCurrentChip = -1;
    int mOperationMode = 0;
};

} // namespace PluginDevhelm
