// The Medipix3 settings dialog and settings panel on the simulated Medipix3 devices: the gain
// mapping, the order in which OK writes (seen in the chip configurations the simulated
// hardware receives), the combo rules, coefficient edits (also text that is no number),
// polarity of several chips, Cancel; then the panel's mode list (custom variants, colour
// modes), threshold boxes, 24-bit box, sensed bias text and the colour-threshold dialog.
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QTabBar>
#include <QTableWidget>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

#include "devctrlmpx3.h"
#include "devhelmhost.h"
#include "dlgdevstgmpx3.h"
#include "pnldevstgmpx3.h"
#include "qmpxframe.h"
#include "simhwlib/simcontrol.h"
#include "simmpx3dev.h"
#include "ui_dlgcolorthlsetup.h"
#include "ui_dlgdevstgmpx3.h"
#include "ui_pnldevstgmpx3.h"
#include "zv/IDevMpx3.h"
#include "zv/IMpxDacs.h"

using namespace devhelmtest;
using namespace PluginDevhelm;

namespace {

zv::IDevMpx3* mpx3() { return dynamic_cast<zv::IDevMpx3*>(simDevice()); }
zv::IDevMpx3* mpx3Chips3() { return dynamic_cast<zv::IDevMpx3*>(simDevice3Chips()); }

// The simulated chips behind a core device: what they were sent.
simhw::SimMpx3Dev* chips(zv::IDevMpx3* dev)
{
    simhw::ISimDev* sim = simhw::control(dev->privateInterface());
    return sim ? dynamic_cast<simhw::SimMpx3Dev*>(sim->hwDevice()) : nullptr;
}

// Back to mode 0 with default chip settings, polarity and calibration kept as found.
struct DeviceRestore {
    // The polarities are read here and written back by the destructor, which also runs when an
    // assertion leaves a test early. Declared before the dialog in a test, the object is destroyed
    // after it.
    explicit DeviceRestore(zv::IDevMpx3* d) : dev(d)
    {
        for (uint32_t c = 0; c < dev->chipCount(); ++c)
            polarity.push_back(dev->isPolarityPositive(int(c)));
    }
    ~DeviceRestore()
    {
        // Setting the mode also takes a customised mode back to its plain form. Column block, row
        // block and counter depth have no call of their own here, so the tests that change them
        // reset them.
        dev->setOperationMode(ZV_MPX3_OPM_SPM_1CH);
        dev->setContinuousReadWrite(false);
        for (uint32_t c = 0; c < dev->chipCount(); ++c)
            dev->setPolarityPositive(int(c), polarity[c]);
        // The coefficients are set to zero, not to values read earlier. The loops cover 8
        // thresholds, 4 gains and the depth codes 2 and 3 with 4 coefficients each, 256 numbers
        // per chip, the same count as in ChipDataMpx3.
        double zeros[4] = {0, 0, 0, 0};
        for (uint32_t c = 0; c < dev->chipCount(); ++c)
            for (int t = 0; t < 8; ++t)
                for (int g = 0; g < 4; ++g)
                    for (int d : {2, 3})
                        dev->setThresholdCalibCoeffs(int(c), t, g, d, zeros, 4);
    }
    zv::IDevMpx3* dev;
    std::vector<bool> polarity;
};

QStringList items(QComboBox* combo)
{
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
        texts << combo->itemText(i);
    return texts;
}

// The fields in which two chip configurations differ.
QStringList changedFields(const zv::_mpx3Config& a, const zv::_mpx3Config& b)
{
    // The names follow the fixed order of the tests below, not the order of writing. Two fields
    // changed by one write give a list of two names, so a list of one proves that this write
    // changed nothing else that is compared here.
    QStringList names;
    if (a.columnBlock != b.columnBlock)
        names << "columnBlock";
    if (a.rowBlock != b.rowBlock)
        names << "rowBlock";
    if (a.gain != b.gain)
        names << "gain";
    if (a.discCsmSpm != b.discCsmSpm)
        names << "disc";
    if (a.continuousReadWrite != b.continuousReadWrite)
        names << "crw";
    if (a.chargeSumming != b.chargeSumming)
        names << "csm";
    if (a.depth != b.depth)
        names << "depth";
    if (a.counter != b.counter)
        names << "counter";
    if (a.polarityPositive != b.polarityPositive)
        names << "polarity";
    if (a.colorMode != b.colorMode)
        names << "colour";
    return names;
}

// Column 0 holds the coefficient's name and column 1 its value. Setting the item's text raises the
// table's change signals, so the dialog treats it as an edit.
void setCell(QTableWidget* table, int row, const QString& text) { table->item(row, 1)->setText(text); }

} // namespace

// Four device gains share three entries: 2 and 3 both show as entry 1, and entry 1 goes back as 3.
// So 0 and 1 survive the round trip, while 2 comes back as 3.
TEST(DlgDevStgMpx3, TablesAndGainMapping)
{
    EXPECT_EQ(GAIN_TO_GUI[0], 2);
    EXPECT_EQ(GAIN_TO_GUI[1], 0);
    EXPECT_EQ(GAIN_TO_GUI[2], 1);
    EXPECT_EQ(GAIN_TO_GUI[3], 1);
    EXPECT_EQ(GUI_TO_GAIN[0], 1);
    EXPECT_EQ(GUI_TO_GAIN[1], 3);
    EXPECT_EQ(GUI_TO_GAIN[2], 0);
    ChipDataMpx3 chip(true, 4);
    EXPECT_EQ(chip.coeffs.size(), 256);
    // The arguments are threshold, gain, depth and coefficient. A threshold takes 4 gains times 2
    // depths, 8 groups of 4 numbers: (40 + 2 + 1) * 4 + 2 = 174. The last place is (56 + 6 + 1) *
    // 4 + 3 = 255, which fits the 256 checked above.
    EXPECT_EQ(chip.index(5, 1, 1, 2), (5 * 8 + 1 * 2 + 1) * 4 + 2);
}

TEST(DlgDevStgMpx3, BroadGainOpensAsSuperLowAndOkWritesIt)
{
    ASSERT_NE(mpx3(), nullptr);
    DeviceRestore restore(mpx3());
    // The low gain has no entry of its own and opens as the one for super low. OK writes the shown
    // entry back, so the device's gain changes although nobody touched the combo.
    ASSERT_EQ(mpx3()->setGain(ZV_MPX3_GAIN_LOW), 0);
    DlgDevStgMpx3 dlg(nullptr, mpx3(), core());
    EXPECT_EQ(dlg.form()->cmbGain->currentText(), "Broad (SLGM)");
    EXPECT_EQ(dlg.form()->tblDevInfo->item(2, 1)->text(), "Medipix3 RX");
    EXPECT_EQ(dlg.form()->tblDevInfo->item(0, 0)->text(), "Full Name:");
    EXPECT_EQ(dlg.form()->tblThlCalib->rowCount(), 4);
    EXPECT_EQ(dlg.form()->tblThlCalib->item(0, 0)->text(), "A");
    // isHidden tells whether the box itself was hidden. isVisible would be false for it anyway,
    // since this dialog is never shown.
    EXPECT_TRUE(dlg.form()->chbCSM->isHidden());
    dlg.on_bbOKCancel_accepted();
    EXPECT_EQ(mpx3()->gain(), ZV_MPX3_GAIN_SUPERLOW);
}

TEST(DlgDevStgMpx3, OkWritesInItsOrderAndNothingBefore)
{
    DeviceRestore restore(mpx3());
    ASSERT_EQ(mpx3()->setOperationMode(ZV_MPX3_OPM_SPM_1CH), 0);
    simhw::SimMpx3Dev* sim = chips(mpx3());
    ASSERT_NE(sim, nullptr);
    DlgDevStgMpx3 dlg(nullptr, mpx3(), core());
    Ui_DlgDevStgMpx3* f = dlg.form();
    // The number of configurations received so far marks where OK starts. It must not be zero,
    // because the entry before it is the base for the first comparison.
    const size_t before = sim->configs.size();
    ASSERT_GT(before, 0u);
    f->cmbColumnBlock->setCurrentIndex(3);
    f->cmbRowBlock->setCurrentIndex(2);
    f->cmbGain->setCurrentIndex(0); // "Narrow (HGM)": device gain 1
    f->cmbDepth->setCurrentIndex(1);
    f->cmbCounter->setCurrentIndex(1);
    f->chbCrw->setChecked(true);
    // Entry 1 stands for enabled, so this picks the opposite of the device's state. The other
    // settings are changed as well, since a write of an unchanged value would give an empty step
    // below.
    f->cmbDisc->setCurrentIndex(mpx3()->isDiscCsmSpmEnabled() ? 0 : 1);
    f->chbCSM->setChecked(!mpx3()->isChargeSummingEnabled());
    f->tblChips->selectRow(0);
    // selectRow emits no clicked signal, so the slot is called by hand. An empty index will do, as
    // the slot goes by the selected rows.
    dlg.on_tblChips_clicked(QModelIndex());
    f->chbPolarity->setChecked(!mpx3()->isPolarityPositive(0));
    // setChecked emits no clicked either, so the polarity reaches the dialog's chip data through
    // this call.
    dlg.on_chbPolarity_clicked();
    setCell(f->tblThlCalib, 1, "1e-3");
    // The edits so far live in the dialog alone; not one configuration may have been sent.
    EXPECT_EQ(sim->configs.size(), before);

    const bool polarity = f->chbPolarity->isChecked();
    dlg.on_bbOKCancel_accepted();
    ASSERT_GE(sim->configs.size(), before + 9);
    QList<QStringList> steps;
    // Each configuration is compared with the one just before it, the first with the last one sent
    // before OK. Nine steps with one name each show both the order and that the settings are
    // written one at a time.
    for (size_t i = before; i < before + 9; ++i)
        steps << changedFields(sim->configs[i - 1], sim->configs[i]);
    const QList<QStringList> expected = {{"columnBlock"}, {"rowBlock"}, {"gain"},  {"disc"},    {"crw"},
                                         {"csm"},         {"depth"},    {"counter"}, {"polarity"}};
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(mpx3()->gain(), ZV_MPX3_GAIN_HIGH);
    EXPECT_EQ(mpx3()->columnBlock(), 3);
    EXPECT_EQ(mpx3()->rowBlock(), 2);
    EXPECT_EQ(mpx3()->counterDepth(), 1);
    EXPECT_EQ(mpx3()->selectedCounter(), 1);
    EXPECT_TRUE(mpx3()->isContinuousReadWriteEnabled());
    EXPECT_EQ(mpx3()->isPolarityPositive(0), polarity);
    // The coefficient went to threshold 0, gain 1 (the shown "Narrow"), 12 bits.
    double values[4] = {};
    ASSERT_EQ(mpx3()->thresholdCalibCoeffs(0, 0, ZV_MPX3_GAIN_HIGH, ZV_MPX3_CNTD_12B, values, 4), 0);
    EXPECT_DOUBLE_EQ(values[1], 0.001);
    // These three are not reset by DeviceRestore and would otherwise stay for the tests that
    // follow.
    mpx3()->setColumnBlock(0);
    mpx3()->setRowBlock(0);
    mpx3()->setCounterDepth(ZV_MPX3_CNTD_12B);
}

TEST(DlgDevStgMpx3, CancelLeavesTheDeviceAlone)
{
    DeviceRestore restore(mpx3());
    simhw::SimMpx3Dev* sim = chips(mpx3());
    ASSERT_NE(sim, nullptr);
    const size_t before = sim->configs.size();
    const uint8_t gain = mpx3()->gain();
    const bool polarity = mpx3()->isPolarityPositive(0);
    {
        DlgDevStgMpx3 dlg(nullptr, mpx3(), core());
        dlg.form()->cmbGain->setCurrentIndex(2);
        setCell(dlg.form()->tblThlCalib, 0, "7");
        dlg.form()->chbPolarity->setChecked(!polarity);
        dlg.on_chbPolarity_clicked();
        // Resetting the calibration must stay in the dialog too, just like the edits before it.
        dlg.on_btnResetCalib_clicked();
        dlg.on_bbOKCancel_rejected();
    }
    EXPECT_EQ(sim->configs.size(), before);
    EXPECT_EQ(mpx3()->gain(), gain);
    EXPECT_EQ(mpx3()->isPolarityPositive(0), polarity);
    // Filled with ones so that the zero expected below has to come from the device and not from
    // the array's start value.
    double values[4] = {1, 1, 1, 1};
    mpx3()->thresholdCalibCoeffs(0, 0, ZV_MPX3_GAIN_HIGH, ZV_MPX3_CNTD_12B, values, 4);
    EXPECT_EQ(values[0], 0);
}

TEST(DlgDevStgMpx3, CombosOfTheOperationMode)
{
    DeviceRestore restore(mpx3());
    struct Case {
        int mode;
        uint8_t depth;
        QStringList counters;
        QStringList depths;
        bool counterEnabled;
    };
    const QStringList allCounters = {"Counter 0", "Counter 1", "Both"};
    const QStringList allDepths = {"1 bit", "6 bits", "12 bits", "24 bits"};
    // With one counter in use "Both" is not offered. With two counters the 24 bits are missing and
    // the counter choice is locked, because both are taken.
    const std::vector<Case> cases = {
        {ZV_MPX3_OPM_SPM_1CH, ZV_MPX3_CNTD_12B, {"Counter 0", "Counter 1"}, allDepths, true},
        {ZV_MPX3_OPM_SPM_2CH, ZV_MPX3_CNTD_12B, allCounters, {"1 bit", "6 bits", "12 bits"}, false},
        // 24 bits in the two-counter mode makes it a custom mode (11): nothing is trimmed.
        {ZV_MPX3_OPM_SPM_2CH, ZV_MPX3_CNTD_24B, allCounters, allDepths, false},
        {ZV_MPX3_OPM_CSM, ZV_MPX3_CNTD_12B, allCounters, allDepths, true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(mpx3()->setOperationMode(c.mode), 0);
        // The depth is set after the mode because it can turn the mode into a custom one, and the
        // dialog is opened last because the checks look at the lists as they are on opening.
        ASSERT_EQ(mpx3()->setCounterDepth(c.depth), 0);
        DlgDevStgMpx3 dlg(nullptr, mpx3(), core());
        EXPECT_EQ(items(dlg.form()->cmbCounter), c.counters) << c.mode;
        EXPECT_EQ(items(dlg.form()->cmbDepth), c.depths) << c.mode;
        // The counter can be chosen if the mode allows it and the depth is not 24 bits; the fourth
        // column covers the mode alone.
        EXPECT_EQ(dlg.form()->cmbCounter->isEnabled(), c.counterEnabled && c.depth != ZV_MPX3_CNTD_24B) << c.mode;
    }
    mpx3()->setCounterDepth(ZV_MPX3_CNTD_12B);
}

TEST(DlgDevStgMpx3, ContinuousModeRules)
{
    DeviceRestore restore(mpx3());
    // This mode offers all counters and all depths, so each rule can be reached in one dialog.
    ASSERT_EQ(mpx3()->setOperationMode(ZV_MPX3_OPM_CSM), 0);
    DlgDevStgMpx3 dlg(nullptr, mpx3(), core());
    Ui_DlgDevStgMpx3* f = dlg.form();
    f->cmbDepth->setCurrentIndex(2);
    f->chbCrw->setChecked(true);
    EXPECT_TRUE(f->cmbDisc->isEnabled());
    // 24 bits: no continuous mode, no counter choice, the discriminator choice.
    f->cmbDepth->setCurrentIndex(3);
    EXPECT_FALSE(f->chbCrw->isChecked());
    EXPECT_FALSE(f->chbCrw->isEnabled());
    EXPECT_FALSE(f->cmbCounter->isEnabled());
    EXPECT_TRUE(f->cmbDisc->isEnabled());
    // Both counters at 12 bits: no continuous mode, no discriminator choice.
    f->cmbDepth->setCurrentIndex(2);
    EXPECT_TRUE(f->chbCrw->isEnabled());
    // Going back to 12 bits enabled the box again but left it unchecked, so it has to be checked
    // once more before the next rule can clear it.
    f->chbCrw->setChecked(true);
    // Entry 2 is "Both". The counter combo itself stays enabled, otherwise the user could not
    // leave this choice again.
    f->cmbCounter->setCurrentIndex(2);
    EXPECT_FALSE(f->chbCrw->isChecked());
    EXPECT_FALSE(f->chbCrw->isEnabled());
    EXPECT_FALSE(f->cmbDisc->isEnabled());
    EXPECT_TRUE(f->cmbCounter->isEnabled());
}

TEST(DlgDevStgMpx3, CoefficientEdits)
{
    DeviceRestore restore(mpx3Chips3());
    zv::IDevMpx3* d = mpx3Chips3();
    double known[4] = {1.5, 2.5, 3.5, 4.5};
    // Four different values at one place, threshold 5 with gain 1 and 12 bits, show whether the
    // table picks the right group and keeps the order of the coefficients.
    ASSERT_EQ(d->setThresholdCalibCoeffs(0, 5, ZV_MPX3_GAIN_HIGH, ZV_MPX3_CNTD_12B, known, 4), 0);
    DlgDevStgMpx3 dlg(nullptr, d, core());
    Ui_DlgDevStgMpx3* f = dlg.form();
    ASSERT_EQ(dlg.chipData().size(), 3);
    EXPECT_EQ(dlg.chipData()[0].coeffs.size(), 256);
    EXPECT_EQ(dlg.currentChip(), 0);
    EXPECT_EQ(f->tblChips->item(2, 0)->text(), "3");
    EXPECT_EQ(f->tblChips->item(2, 1)->text().toStdString(), d->chipIDs()[2]);
    // TH5 and "Narrow (HGM)": the coefficients of threshold 5 at device gain 1.
    f->cmbChipThl->setCurrentIndex(5);
    f->cmbChipGain->setCurrentIndex(0);
    f->cmbChipDepth->setCurrentIndex(0);
    EXPECT_EQ(f->tblThlCalib->item(0, 1)->text(), "1.5");
    EXPECT_EQ(f->tblThlCalib->item(3, 1)->text(), "4.5");
    // Text that is no number comes back as the stored value; a number is stored.
    setCell(f->tblThlCalib, 1, "abc");
    EXPECT_EQ(f->tblThlCalib->item(1, 1)->text(), "2.5");
    setCell(f->tblThlCalib, 1, "1e-3");
    // Leaving threshold 5 and coming back fills the table anew from the chip data. The 0.001 seen
    // then is the stored number and not the typed text "1e-3" left in the cell.
    f->cmbChipThl->setCurrentIndex(0);
    EXPECT_EQ(f->tblThlCalib->item(1, 1)->text(), "0");
    f->cmbChipThl->setCurrentIndex(5);
    EXPECT_EQ(f->tblThlCalib->item(1, 1)->text(), "0.001");
    // Threshold 5, gain 1, depth entry 0, coefficient 1 is place (40 + 2 + 0) * 4 + 1 = 169.
    EXPECT_DOUBLE_EQ(dlg.chipData()[0].coeffs[dlg.chipData()[0].index(5, 1, 0, 1)], 0.001);

    // Two chips: the polarity goes to both; the table keeps the last single chip's values, and
    // edits go nowhere.
    f->tblChips->clearSelection();
    // The rows are added through the selection model, which leaves the first one selected when the
    // second follows.
    f->tblChips->selectionModel()->select(f->tblChips->model()->index(1, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    f->tblChips->selectionModel()->select(f->tblChips->model()->index(2, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    dlg.on_tblChips_clicked(QModelIndex());
    // -1 means that there is no single current chip, and table edits are then stored for none of
    // them. That is why the 9 typed below leaves chip 0 at 1.5.
    EXPECT_EQ(dlg.currentChip(), -1);
    f->chbPolarity->setChecked(!dlg.chipData()[1].positivePolarity);
    dlg.on_chbPolarity_clicked();
    EXPECT_EQ(dlg.chipData()[1].positivePolarity, f->chbPolarity->isChecked());
    EXPECT_EQ(dlg.chipData()[2].positivePolarity, f->chbPolarity->isChecked());
    EXPECT_EQ(f->tblThlCalib->item(0, 1)->text(), "1.5");
    setCell(f->tblThlCalib, 0, "9");
    EXPECT_DOUBLE_EQ(dlg.chipData()[0].coeffs[dlg.chipData()[0].index(5, 1, 0, 0)], 1.5);

    // Reset zeroes every chip's coefficients, the device keeps its own until OK.
    dlg.on_btnResetCalib_clicked();
    for (const ChipDataMpx3& chip : dlg.chipData())
        for (double v : chip.coeffs)
            ASSERT_EQ(v, 0.0);
    double values[4] = {};
    d->thresholdCalibCoeffs(0, 5, ZV_MPX3_GAIN_HIGH, ZV_MPX3_CNTD_12B, values, 4);
    EXPECT_DOUBLE_EQ(values[0], 1.5);
}

// ---------------------------------------------------------------------------------------
// Settings panel

namespace {

// A controller that can hold thresholds back, as it does while a run goes on.
class HoldingCtrl : public DevCtrlMpx3
{
public:
    using DevCtrlMpx3::DevCtrlMpx3;
    // Listeners and workers are ended here because the override and the held list exist only until
    // this destructor is done; in the base destructor a late call could no longer reach them.
    ~HoldingCtrl() override { endListenersAndWorkers(); }
    // While hold is set, a threshold is noted and success is returned, but the device gets nothing
    // and so reports no DAC change. Without hold the call goes on to the real controller.
    int setThresholdImpl(int index, double value) override
    {
        if (!hold)
            return DevCtrlMpx3::setThresholdImpl(index, value);
        held.push_back({index, value});
        return 0;
    }
    bool hold = false;
    std::vector<std::pair<int, double>> held;
};

// A panel over a controller of its own, with the device's sensor pitch set for the test.
struct PanelFixture {
    // A pitch of 0 leaves the sensor as it is. Another value is set before the controller and the
    // panel are made, because the device's colour support, and with it the mode list, follows from
    // it: 55 gives no colour modes, 110 gives them.
    explicit PanelFixture(zv::IDevMpx3* d, double pitch = 0) : dev(d), restore(d)
    {
        oldPitch = dev->sensorPitch(0);
        if (pitch > 0)
            dev->setSensorPitch(0, pitch);
        ctrl = std::make_unique<HoldingCtrl>(core(), dev, &frame, &tabs);
        panel = std::make_unique<PnlDevStgMpx3>(nullptr, ctrl.get(), core());
    }
    ~PanelFixture()
    {
        // The panel works with a bare pointer to the controller, so it goes first. The restore
        // member is destroyed after this body, when neither of the two is left to react to its
        // writes.
        panel.reset();
        ctrl.reset();
        dev->setSensorPitch(0, oldPitch);
    }
    Ui_PnlDevStgMpx3* f() { return panel->form(); }
    // Lets the queued operation-mode and DAC signals arrive.
    void settle() { waitUntil([] { return false; }, 50); }

    zv::IDevMpx3* dev;
    DeviceRestore restore;
    double oldPitch = 0;
    // Frame and tabs stand before the controller because it is given their addresses: members are
    // destroyed in reverse order, so both outlive it.
    QMpxFrame frame;
    QTabBar tabs;
    std::unique_ptr<HoldingCtrl> ctrl;
    std::unique_ptr<PnlDevStgMpx3> panel;
};

} // namespace

TEST(PnlDevStgMpx3, TextsOfTheLabelsAndTheSensedBias)
{
    // The second argument asks for the energy unit and the third is the number of chips. With
    // several chips the label says "Rel.", as the panel on three chips shows below.
    EXPECT_EQ(mpx3ThresholdLabel(0, true, 1), "THL 0 [keV]:");
    EXPECT_EQ(mpx3ThresholdLabel(1, false, 1), "THL 1:");
    EXPECT_EQ(mpx3ThresholdLabel(1, false, 3), "Rel. THL 1:");
    // The bias is rounded to whole volts and the current to one decimal: 80.4 gives 80 and 1.26
    // gives 1.3. A zero leaves its part out, but the two blanks before the current stay.
    EXPECT_EQ(biasSenseText(80.4, 1.26), "80 V  1.3 uA");
    EXPECT_EQ(biasSenseText(0, 1.26), "  1.3 uA");
    EXPECT_EQ(biasSenseText(-100.2, 0), "-100 V");
    EXPECT_EQ(biasSenseText(0, 0), "");
    PanelFixture one(mpx3());
    EXPECT_EQ(one.f()->lThreshold0->text(), "THL 0:");
    EXPECT_EQ(one.f()->lDevStg->text(), " Detector Settings");
    PanelFixture three(mpx3Chips3());
    EXPECT_EQ(three.f()->lThreshold1->text(), "Rel. THL 1:");
}

TEST(PnlDevStgMpx3, ModesWithoutColour)
{
    PanelFixture t(mpx3(), 55.0);
    ASSERT_FALSE(mpx3()->isColorModeSupported());
    EXPECT_EQ(items(t.f()->cbMode), QStringList({"SPM 1 CH", "SPM 2 CH", "CSM"}));
    // The order 2, 1, 0 makes every step a real change from the one before; selecting the present
    // entry again would emit no signal. The combo index equals the mode's code here.
    for (int index : {2, 1, 0}) {
        t.f()->cbMode->setCurrentIndex(index);
        t.settle();
        EXPECT_EQ(mpx3()->operationMode(), index);
        EXPECT_FALSE(t.f()->btColorModeThl->isEnabled());
        EXPECT_FALSE(mpx3()->isColorModeEnabled());
    }
    // Two counters: no 24 bits.
    t.f()->cbMode->setCurrentIndex(1);
    t.settle();
    EXPECT_FALSE(t.f()->chb24bit->isEnabled());
    EXPECT_TRUE(t.f()->spThreshold0->isEnabled());
    EXPECT_TRUE(t.f()->spThreshold1->isEnabled());
}

TEST(PnlDevStgMpx3, CustomModeIsMarkedAndUnmarked)
{
    PanelFixture t(mpx3());
    ASSERT_EQ(mpx3()->setOperationMode(ZV_MPX3_OPM_CSM), 0);
    // CSM has code 2, and changing the gain on top of it turns the mode into 12, as 24 bits turned
    // mode 1 into 11 in the dialog test. The panel keeps entry 2 and marks its text.
    ASSERT_EQ(mpx3()->setGain(ZV_MPX3_GAIN_LOW), 0);
    ASSERT_EQ(mpx3()->operationMode(), 12);
    t.settle();
    EXPECT_EQ(t.f()->cbMode->currentIndex(), 2);
    EXPECT_EQ(t.f()->cbMode->itemText(2), "CSM (Custom)");
    // Choosing a mode is refused beyond the custom code; the list stays as it was.
    EXPECT_NE(mpx3()->setOperationMode(12), 0);
    // Setting the plain mode undoes the customisation, and the mark must go from the entry again.
    ASSERT_EQ(mpx3()->setOperationMode(ZV_MPX3_OPM_CSM), 0);
    t.settle();
    EXPECT_EQ(t.f()->cbMode->itemText(2), "CSM");
    EXPECT_EQ(items(t.f()->cbMode).filter("Custom").size(), 0);
}

TEST(PnlDevStgMpx3, ThresholdBoxesFollowTheCounter)
{
    PanelFixture t(mpx3());
    ASSERT_EQ(mpx3()->setOperationMode(ZV_MPX3_OPM_SPM_1CH), 0);
    // With one counter in use, just the threshold belonging to that counter can be edited: the
    // high counter goes with threshold 1, the low one with threshold 0.
    ASSERT_EQ(mpx3()->setSelectCounter(ZV_MPX3_CNT_HIGH), 0);
    t.settle();
    EXPECT_FALSE(t.f()->spThreshold0->isEnabled());
    EXPECT_TRUE(t.f()->spThreshold1->isEnabled());
    ASSERT_EQ(mpx3()->setSelectCounter(ZV_MPX3_CNT_LOW), 0);
    t.settle();
    EXPECT_TRUE(t.f()->spThreshold0->isEnabled());
    EXPECT_FALSE(t.f()->spThreshold1->isEnabled());
    // Continuous read/write: no 24 bits.
    EXPECT_TRUE(t.f()->chb24bit->isEnabled());
    ASSERT_EQ(mpx3()->setContinuousReadWrite(true), 0);
    t.panel->onDevStgChanged();
    EXPECT_FALSE(t.f()->chb24bit->isEnabled());
    // Enabling the panel as a whole must not switch the 24-bit box on again while continuous
    // read/write forbids it.
    t.panel->enableGui(true, false);
    EXPECT_FALSE(t.f()->chb24bit->isEnabled());
    mpx3()->setContinuousReadWrite(false);
    t.panel->enableGui(false, false);
    EXPECT_FALSE(t.f()->cbMode->isEnabled());
    EXPECT_FALSE(t.f()->btnDevStg->isEnabled());
    EXPECT_FALSE(t.f()->chb24bit->isEnabled());
    // With continuous read/write off, the same call now enables the box, so the rule is worked out
    // again each time the panel is enabled.
    t.panel->enableGui(true, false);
    EXPECT_TRUE(t.f()->chb24bit->isEnabled());
    t.panel->onPixConfTriggered(true);
    EXPECT_FALSE(t.f()->cbMode->isEnabled());
}

TEST(PnlDevStgMpx3, TwentyFourBitBoxAndThresholdEdit)
{
    PanelFixture t(mpx3());
    t.f()->chb24bit->click();
    EXPECT_EQ(mpx3()->counterDepth(), ZV_MPX3_CNTD_24B);
    t.f()->chb24bit->click();
    EXPECT_EQ(mpx3()->counterDepth(), ZV_MPX3_CNTD_12B);

    // Idle: the device takes the value at once, and its DAC change shows it plain.
    const double old = t.ctrl->threshold(0);
    // setValue emits valueChanged, so the value takes the same way to the controller as one typed
    // by a user.
    t.f()->spThreshold0->setValue(old + 3);
    EXPECT_DOUBLE_EQ(t.ctrl->threshold(0), old + 3);
    t.settle();
    EXPECT_EQ(t.f()->spThreshold0->styleSheet(), "");
    // Held back: marked until the device reports its DACs again.
    t.ctrl->hold = true;
    t.f()->spThreshold1->setValue(t.f()->spThreshold1->value() + 2);
    t.settle();
    EXPECT_EQ(t.f()->spThreshold1->styleSheet(), "background-color: #ffd3a1;");
    // Exactly one entry shows that the edit was passed on once, and for threshold 1 alone.
    ASSERT_EQ(t.ctrl->held.size(), 1u);
    EXPECT_EQ(t.ctrl->held[0].first, 1);
    // The hold has to end first, otherwise the next call would be noted too and no DAC report
    // would come. The report for threshold 0 also clears the mark on threshold 1.
    t.ctrl->hold = false;
    t.ctrl->setThreshold(0, old);
    t.settle();
    EXPECT_EQ(t.f()->spThreshold1->styleSheet(), "");
}

TEST(PnlDevStgMpx3, ColourThresholdDialog)
{
    PanelFixture t(mpx3(), 110.0);
    ASSERT_TRUE(mpx3()->isColorModeSupported());
    t.panel->onDevStgChanged();
    // The three plain modes and three colour modes. The mode's code serves as the index into this
    // list in the next step.
    EXPECT_EQ(items(t.f()->cbMode).size(), 6);
    t.f()->cbMode->setCurrentIndex(ZV_MPX3_OPM_SPM_2CH_COLOR);
    t.settle();
    EXPECT_EQ(mpx3()->operationMode(), ZV_MPX3_OPM_SPM_2CH_COLOR);
    EXPECT_TRUE(mpx3()->isColorModeEnabled());
    EXPECT_TRUE(t.f()->btColorModeThl->isEnabled());
    EXPECT_FALSE(t.f()->spThreshold0->isEnabled());
    EXPECT_FALSE(t.f()->spThreshold1->isEnabled());
    EXPECT_FALSE(t.f()->chb24bit->isEnabled());

    t.f()->btColorModeThl->click();
    // QPointer turns null when the dialog is deleted, which the checks at the end rely on.
    QPointer<DlgColorThlSetup> dlg = t.panel->colorThlDialog();
    ASSERT_TRUE(dlg);
    EXPECT_TRUE(dlg->isVisible());
    // A second click raises the same dialog.
    t.f()->btColorModeThl->click();
    EXPECT_EQ(t.panel->colorThlDialog(), dlg.data());
    // It opens with the device's values; an edit goes to the device and is marked until the
    // next DAC change.
    EXPECT_DOUBLE_EQ(dlg->thresholdBox(6)->value(), std::round(t.ctrl->threshold(6) * 10) / 10);
    const double old = t.ctrl->threshold(6);
    dlg->thresholdBox(6)->setValue(old + 2);
    EXPECT_DOUBLE_EQ(t.ctrl->threshold(6), old + 2);
    t.ctrl->hold = true;
    dlg->thresholdBox(7)->setValue(dlg->thresholdBox(7)->value() + 1);
    EXPECT_EQ(dlg->thresholdBox(7)->styleSheet(), "background-color: #ffd3a1;");
    ASSERT_EQ(t.ctrl->held.size(), 1u);
    EXPECT_EQ(t.ctrl->held[0].first, 7);
    t.ctrl->hold = false;
    t.ctrl->setThreshold(6, old);
    t.settle();
    EXPECT_EQ(dlg->thresholdBox(7)->styleSheet(), "");

    // Closed: gone; the next click makes a new one.
    dlg->form()->btClose->click();
    // A deletion put off with deleteLater waits for the event loop, which does not run here, so
    // the pending deletions are carried out by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(dlg);
    EXPECT_EQ(t.panel->colorThlDialog(), nullptr);
    t.f()->btColorModeThl->click();
    dlg = t.panel->colorThlDialog();
    ASSERT_TRUE(dlg);
    // The panel takes an open dialog with it.
    t.panel.reset();
    EXPECT_FALSE(dlg);
}

TEST(PnlDevStgMpx3, SettingsDialogFromThePanel)
{
    PanelFixture t(mpx3());
    ASSERT_TRUE(t.f()->chb24bit->isEnabled());
    bool seen = false;
    // The click below does not return until the modal dialog is closed, so its answers must be
    // arranged first. The timer fires inside the dialog's own event loop. If no dialog is found,
    // seen stays false and the test fails.
    QTimer::singleShot(0, [&] {
        auto* dlg = qobject_cast<DlgDevStgMpx3*>(QApplication::activeModalWidget());
        if (!dlg)
            return;
        seen = true;
        // Entry 2 is 12 bits, set first because 24 bits would not allow the continuous mode chosen
        // next.
        dlg->form()->cmbDepth->setCurrentIndex(2);
        dlg->form()->chbCrw->setChecked(true);
        dlg->form()->bbOKCancel->button(QDialogButtonBox::Ok)->click();
    });
    t.f()->btnDevStg->click();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(mpx3()->isContinuousReadWriteEnabled());
    // The panel has to refresh itself after OK, without a call from the test, for the box to be
    // disabled here.
    EXPECT_FALSE(t.f()->chb24bit->isEnabled());
}
