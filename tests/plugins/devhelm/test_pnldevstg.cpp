// The compact settings panels of the Timepix and Timepix3 views on the simulated devices:
// threshold label and pending colour, bias and clock read back (a comma, text that is no
// number), the Timepix mode both ways, the bias sense display, the Timepix3 mode list per
// kind of measurement, a device mode the list does not offer, and the temperature every 5 s.
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

#include "devctrlmpx2.h"
#include "devctrltpx3.h"
#include "devhelmhost.h"
#include "numberfields.h"
#include "pnldevstgtpx.h"
#include "pnldevstgtpx3.h"
#include "qmpxframe.h"
#include "qsmallwidgets.h"
#include "simcontrol.h"
#include "ui_pnldevstgtpx.h"
#include "ui_pnldevstgtpx3.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxPixCfg.h"

using namespace devhelmtest;
using PluginDevhelm::DevCtrlMpx2;
using PluginDevhelm::DevCtrlTpx3;
using PluginDevhelm::PnlDevStgTpx;
using PluginDevhelm::PnlDevStgTpx3;

namespace {

zv::IDevMpx2* timepix() { return dynamic_cast<zv::IDevMpx2*>(timepixDevice()); }
zv::IDevTpx3* tpx3() { return dynamic_cast<zv::IDevTpx3*>(timepix3Device()); }

simhw::PixelSetup* setupOf(zv::IDev* dev)
{
    simhw::ISimDev* sim = simhw::control(dev->privateInterface());
    return sim ? sim->pixelSetup() : nullptr;
}

void finishEdit(QLineEdit* edit, const QString& text)
{
    edit->setText(text);
    QMetaObject::invokeMethod(edit, "editingFinished");
}

// Shows the panel in an active window, which the timers' displays need.
void showActive(QWidget* panel)
{
    panel->show();
    panel->activateWindow();
    QApplication::setActiveWindow(panel);
    waitUntil([&] { return panel->isActiveWindow(); }, 2000);
}

// Keeps the thresholds instead of writing them, as while a run goes on: the device's DACs do
// not change meanwhile.
class HoldingCtrl : public DevCtrlMpx2
{
public:
    using DevCtrlMpx2::DevCtrlMpx2;
    ~HoldingCtrl() override { endListenersAndWorkers(); }
    void setThresholdImpl(double value) override { held.push_back(value); }
    std::vector<double> held;
};

struct Mpx2Fixture {
    Mpx2Fixture(zv::IDevMpx2* dev) : ctrl(core(), dev, &frame, &tabs) {}
    QMpxFrame frame;
    QTabBar tabs;
    HoldingCtrl ctrl;
};

struct Tpx3Fixture {
    Tpx3Fixture(zv::IDevTpx3* dev) : ctrl(core(), dev, &frame, &tabs) {}
    // The controller's measurement kind, as the measurement panel sets it.
    void setType(uint32_t type)
    {
        PluginDevhelm::AcqParams p = ctrl.acqParams();
        p.type = type;
        ctrl.setAcqParams(p);
    }
    QMpxFrame frame;
    QTabBar tabs;
    DevCtrlTpx3 ctrl;
};

} // namespace

TEST(SettingsPanels, ThresholdLabelFollowsCalibrationAndChips)
{
    struct Case {
        bool calibrated;
        unsigned chips;
        const char* text;
    } cases[] = {{true, 1, "Thl [keV]:"}, {true, 4, "Thl [keV]:"}, {false, 0, "Thl:"},
                 {false, 1, "Thl:"},      {false, 2, "Rel. Thl:"},  {false, 3, "Rel. Thl:"}};
    for (const Case& c : cases)
        EXPECT_EQ(PluginDevhelm::thresholdLabelText(c.calibrated, c.chips), c.text) << c.chips;

    Tpx3Fixture three(dynamic_cast<zv::IDevTpx3*>(timepix3Device3Chips()));
    PnlDevStgTpx3 panel(nullptr, &three.ctrl);
    EXPECT_EQ(panel.form()->lThreshold->text(),
              three.ctrl.isThresholdCalibrated() ? "Thl [keV]:" : "Rel. Thl:");
}

TEST(PnlDevStgTpx, ShowsTheDeviceAndReadsBiasAndClockBack)
{
    Mpx2Fixture f(timepix());
    PnlDevStgTpx panel(nullptr, &f.ctrl);
    Ui_PnlDevStgTpx* ui = panel.form();
    EXPECT_EQ(ui->lDevStg->text(), " Detector Settings");
    EXPECT_EQ(ui->lThreshold->text(), f.ctrl.isThresholdCalibrated() ? "Thl [keV]:" : "Thl:");
    EXPECT_EQ(ui->edBias->text(), QString::number(f.ctrl.bias(), 'g', 6));
    EXPECT_EQ(ui->edClock->text(), QString::number(timepix()->timepixClock(), 'g', 6));
    EXPECT_DOUBLE_EQ(ui->spThreshold->value(), std::round(f.ctrl.threshold() * 10) / 10);
    EXPECT_TRUE(ui->lBiasSenseVolt->isHidden());

    // The clock: a comma is a decimal point; text that is no number keeps the clock.
    struct Case {
        const char* typed;
        double clock;
    } cases[] = {{"12,5", 12.5}, {"20", 20}, {"abc", 20}, {"", 20}, {"1e999", 20}, {" 33.25 ", 33.25}};
    for (const Case& c : cases) {
        finishEdit(ui->edClock, c.typed);
        EXPECT_DOUBLE_EQ(timepix()->timepixClock(), c.clock) << c.typed;
        EXPECT_EQ(ui->edClock->text(), QString::number(c.clock, 'g', 6)) << c.typed;
    }

    // The bias: a comma read as a decimal point, the device's value shown after the call.
    finishEdit(ui->edBias, "12,5");
    EXPECT_DOUBLE_EQ(f.ctrl.bias(), 12.5);
    EXPECT_EQ(ui->edBias->text(), QString::number(f.ctrl.bias(), 'g', 6));

    // A requested threshold is coloured until the device's DACs change.
    ui->spThreshold->setValue(ui->spThreshold->value() + 1);
    EXPECT_EQ(ui->spThreshold->styleSheet(), "background-color: #ffd3a1;");
    ASSERT_EQ(f.ctrl.held.size(), 1u);
    EXPECT_DOUBLE_EQ(f.ctrl.held[0], ui->spThreshold->value());
    panel.onDacsChanged();
    EXPECT_EQ(ui->spThreshold->styleSheet(), "");

    panel.enableGui(false, true);
    EXPECT_FALSE(ui->edBias->isEnabled());
    EXPECT_FALSE(ui->edClock->isEnabled());
    EXPECT_FALSE(ui->cmTpxMode->isEnabled());
    EXPECT_FALSE(ui->btnDevStg->isEnabled());
    EXPECT_TRUE(ui->spThreshold->isEnabled()) << "the controller holds a threshold set during a run";
    panel.enableGui(true, false);
    EXPECT_TRUE(ui->edBias->isEnabled());
    panel.onPixConfTriggered(true);
    EXPECT_FALSE(ui->cmTpxMode->isEnabled());
    panel.onPixConfTriggered(false);
    EXPECT_TRUE(ui->cmTpxMode->isEnabled());
}

// Types text into a field as a user does (all selected first) and ends with Return.
void typeAndEnter(QWidget* field, const QString& text)
{
    field->setFocus();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Delete);
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
}

TEST(PnlDevStgTpx, TypedDecimalsKeepTheirValueWithEitherMark)
{
    installDecimalFields(qApp);
    Mpx2Fixture f(timepix());
    PnlDevStgTpx panel(nullptr, &f.ctrl);
    panel.show();
    Ui_PnlDevStgTpx* ui = panel.form();
    struct Case {
        const char* typed;
        double value;
    } cases[] = {{"12,5", 12.5}, {"0,5", 0.5}, {"1.5", 1.5}, {"20,5", 20.5}};
    for (const Case& c : cases) {
        typeAndEnter(ui->edBias, c.typed);
        EXPECT_DOUBLE_EQ(f.ctrl.bias(), c.value) << c.typed;
        typeAndEnter(ui->spThreshold, c.typed);
        EXPECT_DOUBLE_EQ(ui->spThreshold->value(), c.value) << c.typed;
        ASSERT_FALSE(f.ctrl.held.empty()) << c.typed;
        EXPECT_DOUBLE_EQ(f.ctrl.held.back(), c.value) << c.typed;
    }
}

TEST(PnlDevStgTpx, TimepixModeBothWays)
{
    Mpx2Fixture f(timepix());
    PnlDevStgTpx panel(nullptr, &f.ctrl);
    QComboBox* mode = panel.form()->cmTpxMode;
    auto* cfg = dynamic_cast<zv::IMpx2TpxPixCfg*>(timepix()->pixCfg());
    ASSERT_NE(cfg, nullptr);
    struct Case {
        int index;
        double average;
    } cases[] = {{2, 3}, {1, 1}, {0, 0}, {2, 3}};
    for (const Case& c : cases) {
        mode->setCurrentIndex(c.index == 0 ? 1 : 0);
        mode->setCurrentIndex(c.index);
        EXPECT_DOUBLE_EQ(cfg->averageMode(), c.average) << c.index;
    }
    // Reading back: the average truncated, 3 and the 1-hit mode 2 both show "Time".
    const std::pair<uint8_t, int> back[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}};
    for (const auto& [set, index] : back) {
        cfg->setModeAll(set);
        panel.onPixCfgChanged();
        EXPECT_EQ(mode->currentIndex(), index) << int(set);
    }
    cfg->setModeAll(0);
}

TEST(PnlDevStgTpx, FixedBiasAndMxrDevice)
{
    zv::IDevMpx2* mxr = dynamic_cast<zv::IDevMpx2*>(mxrDevice());
    ASSERT_NE(mxr, nullptr);
    ASSERT_FALSE(mxr->isTimepix());
    Mpx2Fixture f(mxr);
    PnlDevStgTpx panel(nullptr, &f.ctrl);
    // No Timepix clock events for an MXR chip.
    panel.form()->edClock->setText("keep");
    panel.onTpxClockChanged();
    EXPECT_EQ(panel.form()->edClock->text(), "keep");
    if (mxr->biasMin() == 0 && mxr->biasMax() == 0) {
        EXPECT_TRUE(panel.isBiasFixed());
        panel.enableGui(true, false);
        EXPECT_FALSE(panel.form()->edBias->isEnabled());
        EXPECT_EQ(panel.senseTimer(), nullptr);
    } else {
        EXPECT_FALSE(panel.isBiasFixed());
    }
}

TEST(PnlDevStgTpx, BiasSenseEveryThreeSecondsWhileShown)
{
    simhw::PixelSetup* setup = setupOf(timepix());
    ASSERT_NE(setup, nullptr);
    setup->familySense = true;
    setup->biasSenseVolts = 99.6;
    setup->biasSenseMicroAmps = 0;
    Mpx2Fixture f(timepix());
    PnlDevStgTpx panel(nullptr, &f.ctrl);
    ASSERT_NE(panel.senseTimer(), nullptr);
    EXPECT_EQ(panel.senseTimer()->interval(), 3000);
    EXPECT_TRUE(panel.senseTimer()->isActive());
    Ui_PnlDevStgTpx* ui = panel.form();
    panel.onTimer();
    EXPECT_TRUE(ui->lBiasSenseVolt->isHidden()) << "nothing while the panel is hidden";
    showActive(&panel);
    if (!panel.isActiveWindow())
        GTEST_SKIP() << "the platform gives no active window";
    panel.onTimer();
    EXPECT_EQ(ui->lBiasSenseVolt->text(), "Bias 100 V");
    EXPECT_FALSE(ui->lBiasSenseVolt->isHidden());
    EXPECT_TRUE(ui->lBiasSenseCurrent->isHidden()) << "a current of 0 is not shown";
    setup->biasSenseMicroAmps = 1.26;
    panel.senseTimer()->setInterval(10);
    EXPECT_TRUE(waitUntil([&] { return !ui->lBiasSenseCurrent->isHidden(); }));
    EXPECT_EQ(ui->lBiasSenseCurrent->text(), "Bias 1.3 uA");
    setup->biasSenseVolts = 0;
    setup->biasSenseMicroAmps = 0;
    setup->familySense = false;
}

TEST(PnlDevStgTpx3, ModeListFollowsTheKindOfMeasurement)
{
    Tpx3Fixture f(tpx3());
    f.setType(0);
    f.ctrl.setOpMode(ZV_TPX3_OPM_TOATOT);
    PnlDevStgTpx3 panel(nullptr, &f.ctrl);
    QComboBox* mode = panel.form()->cmbMode;
    auto items = [&] {
        QStringList texts;
        for (int i = 0; i < mode->count(); ++i)
            texts << mode->itemText(i);
        return texts;
    };
    EXPECT_EQ(items(), QStringList({"ToA + ToT", "ToA", "Event + iToT"}));
    mode->setCurrentIndex(2);
    EXPECT_EQ(tpx3()->operationMode(), ZV_TPX3_OPM_EVENT_ITOT);

    // Pixels: the third entry changes, the first visit starts at position 0.
    f.setType(3);
    panel.onAcqParamsChanged();
    EXPECT_EQ(items(), QStringList({"ToA + ToT", "ToA", "Only ToT"}));
    EXPECT_EQ(mode->currentIndex(), 0);
    EXPECT_EQ(tpx3()->operationMode(), ZV_TPX3_OPM_TOATOT);
    mode->setCurrentIndex(2);
    EXPECT_EQ(tpx3()->operationMode(), ZV_TPX3_OPM_TOT_NOTOA);

    // Back to frames: the frame list and its position; then pixels again.
    f.setType(0);
    panel.onAcqParamsChanged();
    EXPECT_EQ(items(), QStringList({"ToA + ToT", "ToA", "Event + iToT"}));
    EXPECT_EQ(mode->currentIndex(), 2);
    EXPECT_EQ(tpx3()->operationMode(), ZV_TPX3_OPM_EVENT_ITOT);
    f.setType(3);
    panel.onAcqParamsChanged();
    EXPECT_EQ(mode->currentIndex(), 2);
    EXPECT_EQ(tpx3()->operationMode(), ZV_TPX3_OPM_TOT_NOTOA);
    panel.onTpx3StgChanged();
    EXPECT_EQ(mode->currentIndex(), 2) << "ToT only shows as the third pixel entry";

    // Test pulses in data-driven mode are no pixel measurement: the frame list.
    f.setType(5);
    panel.onAcqParamsChanged();
    EXPECT_EQ(items().last(), "Event + iToT");

    panel.onPixConfTriggered(true);
    EXPECT_FALSE(mode->isEnabled());
    panel.onPixConfTriggered(false);
    EXPECT_TRUE(mode->isEnabled());
    f.setType(0);
    f.ctrl.setOpMode(ZV_TPX3_OPM_TOATOT);
}

// A device in ToT-only mode while frames are measured: the list has no entry for it, shows
// no selection and leaves the device's mode alone.
TEST(PnlDevStgTpx3, AModeTheListDoesNotOfferIsKept)
{
    Tpx3Fixture f(tpx3());
    f.setType(0);
    f.ctrl.setOpMode(ZV_TPX3_OPM_TOT_NOTOA);
    ASSERT_EQ(tpx3()->operationMode(), ZV_TPX3_OPM_TOT_NOTOA);
    PnlDevStgTpx3 panel(nullptr, &f.ctrl);
    EXPECT_EQ(panel.form()->cmbMode->currentIndex(), -1);
    EXPECT_EQ(tpx3()->operationMode(), ZV_TPX3_OPM_TOT_NOTOA);
    panel.onAcqParamsChanged();
    panel.onTpx3StgChanged();
    EXPECT_EQ(tpx3()->operationMode(), ZV_TPX3_OPM_TOT_NOTOA);
    // A choice by the user sets it.
    panel.form()->cmbMode->setCurrentIndex(1);
    EXPECT_EQ(tpx3()->operationMode(), ZV_TPX3_OPM_TOA);
    f.ctrl.setOpMode(ZV_TPX3_OPM_TOATOT);
}

TEST(PnlDevStgTpx3, TemperatureEveryFiveSecondsWhileActive)
{
    Tpx3Fixture f(tpx3());
    PnlDevStgTpx3 panel(nullptr, &f.ctrl);
    Ui_PnlDevStgTpx3* ui = panel.form();
    const QString expected = QString("%1 %2C").arg(tpx3()->temperature(), 0, 'f', 1).arg(QChar(0x00B0));
    EXPECT_EQ(ui->lbTemperature->text(), expected);
    EXPECT_EQ(ui->lbTemperature->text(), QString::fromUtf8("41.5 \u00B0C"));
    ASSERT_NE(panel.temperatureTimer(), nullptr);
    EXPECT_EQ(panel.temperatureTimer()->interval(), 5000);
    EXPECT_TRUE(panel.temperatureTimer()->isActive());

    // Hidden: the label keeps its text.
    ui->lbTemperature->setText("old");
    panel.temperatureTimer()->setInterval(10);
    waitUntil([] { return false; }, 100);
    EXPECT_EQ(ui->lbTemperature->text(), "old");
    showActive(&panel);
    if (!panel.isActiveWindow())
        GTEST_SKIP() << "the platform gives no active window";
    EXPECT_TRUE(waitUntil([&] { return ui->lbTemperature->text() == expected; }));
    // Disabled body (a locked device): kept again.
    ui->lbTemperature->setText("old");
    ui->pnlDevStg->setEnabled(false);
    waitUntil([] { return false; }, 100);
    EXPECT_EQ(ui->lbTemperature->text(), "old");
}

TEST(PnlDevStgTpx3, BiasAndEnable)
{
    Tpx3Fixture f(tpx3());
    PnlDevStgTpx3 panel(nullptr, &f.ctrl);
    Ui_PnlDevStgTpx3* ui = panel.form();
    EXPECT_EQ(ui->lDevStg->text(), " Detector Settings");
    finishEdit(ui->edBias, "20,5");
    EXPECT_DOUBLE_EQ(f.ctrl.bias(), 20.5);
    EXPECT_EQ(ui->edBias->text(), QString::number(f.ctrl.bias(), 'g', 6));
    panel.enableGui(false, false);
    for (QWidget* w : std::initializer_list<QWidget*>{ui->edBias, ui->sbThreshold, ui->cmbMode, ui->tbDevStg})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    panel.enableGui(true, false);
    EXPECT_TRUE(ui->tbDevStg->isEnabled());
}
