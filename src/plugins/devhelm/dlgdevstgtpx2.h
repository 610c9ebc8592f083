// The "More Detector Settings" dialog of a Timepix2 device: identity, adaptive gain, analogue
// masking, the counter depth and energy option of the operation mode (which the owning panel
// applies at once), the ToT ("M") clock and the ToA divider, per chip the polarity and the
// threshold calibration coefficients (both gain states), the per-pixel energy calibration
// matrices of a chip, and the chip layout. It talks to the device directly; most settings
// reach it on OK. GUI thread.
#pragma once

#include <QDialog>
#include <QList>
#include <QModelIndex>
#include <QString>

class Ui_DlgDevStgTpx2;

namespace zv {
class IDevTpx2;
}

namespace PluginDevhelm {

class PnlChipLayout;

// One chip's polarity (true: positive) and coefficients A, B, C, T without adaptive gain
// (0-3) and with it (4-7).
struct ChipDataTpx2 {
    ChipDataTpx2(bool positive, bool) : polarity(positive) {}
    bool polarity;
    QList<double> coeffs{0, 0, 0, 0, 0, 0, 0, 0};
};

// A frequency in MHz as the clock lists write it: 3 significant digits with "MHz", "kHz"
// (below 1 MHz) or "Hz" (below 1 kHz).
QString tpx2ClockText(double megahertz);
// The M clock entry (0-5) whose clock reference / 2^p is the ToT clock within 1 %; when none
// is, the entry of the nearest clock (0 for a clock that is no positive number).
int tpx2MClockEntry(double totClock, double reference);

class DlgDevStgTpx2 : public QDialog
{
    Q_OBJECT
public:
    // parent must be the panel that owns the two flags: the dialog's sigMeasOptChanged goes
    // to its onMeasOptChanged().
    DlgDevStgTpx2(QWidget* parent, zv::IDevTpx2* dev, bool& integratedEnergy, bool& standardDepth);
    ~DlgDevStgTpx2() override;

    Ui_DlgDevStgTpx2* form() const { return ui; }
    PnlChipLayout* chipLayoutPanel() const { return mLayout; }
    const QList<ChipDataTpx2>& chipData() const { return mChips; }
    int currentChip() const { return mCurrentChip; }
    double referenceClock() const { return mReferenceClock; }

signals:
    void sigMeasOptChanged();

public slots:
    void on_bbOKCancel_accepted();
    void on_bbOKCancel_rejected();
    void on_tblChips_clicked(const QModelIndex& index);
    void on_chbPolarity_clicked();
    void on_edCoeffA_editingFinished();
    void on_edCoeffB_editingFinished();
    void on_edCoeffC_editingFinished();
    void on_edCoeffT_editingFinished();
    void on_chbAdaptiveGain_clicked();
    void on_btLoadCalib_clicked();
    void on_btSaveCalib_clicked();
    void on_cmbCounterDepth_activated(int index);
    void on_cmbEnMeasOpt_activated(int index);
    void on_cmbMClock_currentIndexChanged(int index);

    // Refreshes the shown chip from the selection of tblChips.
    void onChipTableIndexChanged();

private:
    void setDevInfo();
    void loadChipData();
    void saveChipData();
    void fillMClockCombox();
    void fillToaCombox();
    void fillMeasCmbOptions();
    bool chipHasCalibration(int chip);
    // The rows whose column-0 item is selected, each once.
    QList<int> selectedChipRows() const;
    void storeCoefficient(int which, double value);
    int shownSetOffset() const;

    Ui_DlgDevStgTpx2* ui;
    zv::IDevTpx2* mDev;
    QList<ChipDataTpx2> mChips;
    int mCurrentChip = -1;
    double mReferenceClock = 50.0;
    PnlChipLayout* mLayout = nullptr;
    bool& mIntegratedEnergy;
    bool& mStandardDepth;
};

} // namespace PluginDevhelm
