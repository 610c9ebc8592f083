// The Timepix3 equalization window as the loaded plug-in makes it for the core's simulated
// Timepix3, driven through its controls and through IEqualization, with the simulator's
// threshold model answering; failure boxes are closed by bounded scripts.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <string>

#include "wheelsweep.h"
#include "boxscript.h"
#include "eqhost.h"
#include "iequalization.h"
#include "qplot.h"
#include "simhwlib/simcontrol.h"
#include "simtpx3dev.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"
#include "zv/ISettings.h"
#include "zv/IZvPlugin.h"

using namespace eqtest;

namespace {

IEqualization* equalization()
{
    zv::IPlugin* plugin = core() ? core()->plugin("equalization") : nullptr;
    return plugin ? static_cast<IEqualization*>(plugin->privateInterface()) : nullptr;
}

zv::IDev* tpx3() { return deviceOfType(ZV_DEVTYPE_TPX3); }

simhw::SimTpx3Dev* chips(zv::IDev* device)
{
    simhw::ISimDev* sim = device ? simhw::control(device->privateInterface()) : nullptr;
    return sim ? dynamic_cast<simhw::SimTpx3Dev*>(sim->hwDevice()) : nullptr;
}

// Writes keys of the device's store before its window reads it.
void writeStore(zv::IDev* device, const std::function<void(zv::ISettings*)>& fill)
{
    std::ofstream(configsDir() + "/equalization_" + device->deviceID() + ".ini", std::ios::app).close();
    zv::ISettings* store = core()->createPluginSettings("equalization", device, ZV_STGTYPE_INI);
    ASSERT_NE(store, nullptr);
    store->load();
    fill(store);
    store->save();
    store->destroy();
}

// The device's window, opened through the scripting interface.
QWidget* openWindow(zv::IDev* device)
{
    IEqualization* eq = equalization();
    if (!eq)
        return nullptr;
    eq->showWindow(device, true);
    QWidget* found = nullptr;
    waitUntil([&] {
        for (QWidget* w : windowsOfClass("PluginEqualization::EqTpx3Form"))
            if (w->windowTitle().contains(QString::fromStdString(device->fullName())))
                found = w;
        return found != nullptr;
    });
    return found;
}

template <class W>
W* child(QWidget* window, const char* name)
{
    return window ? window->findChild<W*>(name) : nullptr;
}

QString cell(QWidget* window, int row)
{
    auto* table = child<QTableWidget>(window, "tblInfo");
    return table && table->item(row, 1) ? table->item(row, 1)->text() : QString();
}

// Fast settings for the model.
void quickControls(QWidget* w)
{
    child<QSpinBox>(w, "sbSpacing")->setValue(2);
    child<QSpinBox>(w, "sbStep")->setValue(2);
    child<QDoubleSpinBox>(w, "sbTime")->setValue(0.0001);
}

} // namespace

TEST(EqTpx3Form, NewWindowShowsTheEngineDefaultsAndRunsNothing)
{
    zv::IDev* device = tpx3();
    ASSERT_NE(device, nullptr);
    // A stored bias of 50.5 is shown and used as 50.
    writeStore(device, [](zv::ISettings* s) { s->setDouble("Equalization", "Bias", 50.5); });
    QWidget* w = openWindow(device);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->windowTitle().toStdString(), "Equalization (" + device->fullName() + ")");
    // Only the equalization page stays.
    auto* tabs = child<QTabWidget>(w, "tabWidget");
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), 1);
    EXPECT_EQ(tabs->tabText(0).toStdString(), "Equalization");
    EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(w, "sbTime")->value(), 0.005);
    EXPECT_EQ(child<QSpinBox>(w, "sbThCount")->value(), 5);
    EXPECT_EQ(child<QSpinBox>(w, "sbLoops")->value(), 2);
    EXPECT_EQ(child<QSpinBox>(w, "sbTarget")->value(), 0);
    EXPECT_EQ(child<QSpinBox>(w, "sbSpacing")->value(), 4);
    EXPECT_EQ(child<QSpinBox>(w, "sbFrom")->value(), 1300);
    EXPECT_EQ(child<QSpinBox>(w, "sbTo")->value(), 1900);
    EXPECT_EQ(child<QSpinBox>(w, "sbFbk")->value(), 128);
    EXPECT_EQ(child<QSpinBox>(w, "sbDiscsOn")->value(), 100);
    EXPECT_EQ(child<QSpinBox>(w, "sbBias")->value(), 50);
    EXPECT_TRUE(child<QCheckBox>(w, "chbAutorange")->isChecked());
    // Nothing runs: Abort is off and scripts are told so.
    EXPECT_FALSE(child<QPushButton>(w, "btAbort")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(w, "btStart")->isEnabled());
    EXPECT_FALSE(equalization()->isRunning(device));
    auto* table = child<QTableWidget>(w, "tblInfo");
    ASSERT_EQ(table->rowCount(), 15);
    EXPECT_EQ(table->item(0, 0)->text().toStdString(), "Operation:");
    EXPECT_EQ(table->item(14, 0)->text().toStdString(), "Std.Dev. Eq.:");
    EXPECT_EQ(cell(w, 0).toStdString(), "-");
    // The calibration pages exist, off the tabs.
    EXPECT_NE(child<QWidget>(w, "tabThCalib"), nullptr);
    EXPECT_EQ(child<QDoubleSpinBox>(w, "sbConvElEv")->value(), 3.61);
}

TEST(EqTpx3Form, ScriptRunEqualizesAndASecondStartIsRefused)
{
    zv::IDev* device = tpx3();
    ASSERT_NE(device, nullptr);
    simhw::SimTpx3Dev* sim = chips(device);
    ASSERT_NE(sim, nullptr);
    sim->setThresholdModel(simhw::Tpx3ThresholdModel{});
    QWidget* w = openWindow(device);
    ASSERT_NE(w, nullptr);
    quickControls(w);
    IEqualization* eq = equalization();
    eq->start(device);
    // The posted start counts as running at once; the window's run has begun once Abort is on.
    EXPECT_TRUE(eq->isRunning(device));
    ASSERT_TRUE(waitUntil([&] { return child<QPushButton>(w, "btAbort")->isEnabled(); }));
    EXPECT_TRUE(eq->isRunning(device));
    // While it runs: no second Start, no Verify, and a script's start changes nothing.
    EXPECT_FALSE(child<QPushButton>(w, "btStart")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(w, "btVerify")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(w, "btAbort")->isEnabled());
    eq->start(device);
    child<QPushButton>(w, "btVerify")->click();
    ASSERT_TRUE(waitUntil([&] { return !eq->isRunning(device); }, 240000));
    spin(50);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(cell(w, 0).toStdString(), "Equalization");
    EXPECT_EQ(cell(w, 1).toStdString(), "100 %");
    EXPECT_EQ(cell(w, 4).toStdString(), "interpolated");
    EXPECT_EQ(cell(w, 5).toStdString(), "3/4");
    const double sigmaMin = cell(w, 10).toDouble();
    const double sigmaEq = cell(w, 14).toDouble();
    EXPECT_GT(sigmaMin, 0.0);
    EXPECT_LT(sigmaEq, sigmaMin / 3);
    const int meanEq = cell(w, 13).toInt();
    EXPECT_GT(meanEq, 1400);
    auto* dev = dynamic_cast<zv::IDevMpx*>(device);
    ASSERT_NE(dev, nullptr);
    EXPECT_LT(dev->dacs()->dac(ZV_TPX3_VTHRESHOLD, 0), meanEq);
    EXPECT_TRUE(child<QPushButton>(w, "btStart")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(w, "btVerify")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(w, "btAbort")->isEnabled());
    // The plot's text form: the chip's lines of the final stage, as x and y rows.
    const std::string path = configsDir() + "/distrib.txt";
    eq->saveDistribToFile(device, path.c_str());
    ASSERT_TRUE(waitUntil([&] { return std::ifstream(path).good(); }));
}

TEST(EqTpx3Form, FailedRunsShowTheirBoxAndVerifyRestores)
{
    zv::IDev* device = tpx3();
    ASSERT_NE(device, nullptr);
    simhw::SimTpx3Dev* sim = chips(device);
    ASSERT_NE(sim, nullptr);
    sim->setThresholdModel(simhw::Tpx3ThresholdModel{});
    QWidget* w = openWindow(device);
    ASSERT_NE(w, nullptr);
    quickControls(w);
    child<QSpinBox>(w, "sbStep")->setValue(0);
    // The box comes from the finished report; the script answers it within its bound.
    {
        BoxScript box;
        child<QPushButton>(w, "btStart")->click();
        EXPECT_EQ(box.wait(10000), "Equalization failed: Invalid threshold step 0.");
        EXPECT_EQ(box.title, "Error");
    }
    EXPECT_TRUE(child<QPushButton>(w, "btStart")->isEnabled());
    EXPECT_FALSE(equalization()->isRunning(device));

    // Verify with the manual range leaves DACs and configuration as they were.
    auto* dev = dynamic_cast<zv::IDevMpx*>(device);
    ASSERT_NE(dev, nullptr);
    dev->pixCfg()->setThlAll(6);
    ASSERT_EQ(dev->setPixCfg(dev->pixCfg()), 0);
    ASSERT_EQ(dev->dacs()->setDac(ZV_TPX3_VTHRESHOLD, 0, 1200), 0);
    child<QSpinBox>(w, "sbStep")->setValue(2);
    child<QSpinBox>(w, "sbFrom")->setValue(1440);
    child<QSpinBox>(w, "sbTo")->setValue(1500);
    child<QPushButton>(w, "btVerify")->click();
    ASSERT_TRUE(waitUntil([&] { return !equalization()->isRunning(device); }, 60000));
    spin(50);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(dev->dacs()->dac(ZV_TPX3_VTHRESHOLD, 0), 1200);
    EXPECT_EQ(dev->pixCfg()->averageThl(), 6.0);
    EXPECT_GT(cell(w, 13).toInt(), 1440);

    // A refused acquisition in the run: the box names the stage that failed.
    simhw::ISimDev* control = simhw::control(device->privateInterface());
    ASSERT_NE(control, nullptr);
    control->pixelSetup()->script.refuseStart = -1008;
    {
        BoxScript box;
        child<QPushButton>(w, "btStart")->click();
        EXPECT_EQ(box.wait(60000), "Equalization failed: Finding range failed");
    }
    control->pixelSetup()->script.refuseStart = 0;

    // An aborted run is no failure: no box.
    child<QDoubleSpinBox>(w, "sbTime")->setValue(0.01);
    child<QPushButton>(w, "btStart")->click();
    ASSERT_TRUE(waitUntil([&] { return cell(w, 0) == "Equalization"; }, 60000));
    child<QPushButton>(w, "btAbort")->click();
    ASSERT_TRUE(waitUntil([&] { return !equalization()->isRunning(device); }, 60000));
    spin(200);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(child<QPushButton>(w, "btStart")->isEnabled());
}

TEST(EqTpx3Form, CalibrationPagesRunWhenCalledDirectly)
{
    zv::IDev* device = tpx3();
    ASSERT_NE(device, nullptr);
    simhw::SimTpx3Dev* sim = chips(device);
    ASSERT_NE(sim, nullptr);
    simhw::Tpx3ThresholdModel model;
    model.tpBase = 600;
    model.tpPerElectron = 0.1;
    sim->setThresholdModel(model);
    // The recorded files' folder comes from the store.
    const std::string folder = configsDir() + "/toa";
    std::filesystem::create_directories(folder);
    writeStore(device, [&](zv::ISettings* s) { s->setString("ToaCalib", "DataDir", folder.c_str()); });
    QWidget* w = openWindow(device);
    ASSERT_NE(w, nullptr);

    // The threshold calibration's page, though off the tabs, runs from its slot; the form
    // always gives 0.3 s frames, so the scan is kept short.
    child<QSpinBox>(w, "sbFromThlCalib")->setValue(700);
    child<QSpinBox>(w, "sbToThlCalib")->setValue(1401);
    child<QSpinBox>(w, "sbStepThlCalib")->setValue(50);
    auto* calibTable = child<QTableWidget>(w, "tblInfoThCalib");
    ASSERT_NE(calibTable, nullptr);
    // The plug-in carries its own copy of the plot class: found by name and class name.
    QWidget* plotWidget = child<QWidget>(w, "pltThlCalib");
    ASSERT_NE(plotWidget, nullptr);
    ASSERT_STREQ(plotWidget->metaObject()->className(), "QPlot");
    auto* calibPlot = static_cast<QPlot*>(plotWidget);
    EXPECT_EQ(calibPlot->titleX, "Threshold (DAC)");
    EXPECT_EQ(calibPlot->titleY, "Counts");
    ASSERT_TRUE(QMetaObject::invokeMethod(w, "on_btStartThlCalib_clicked"));
    EXPECT_FALSE(child<QPushButton>(w, "btStart")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(w, "btAbortThlCalib")->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return child<QPushButton>(w, "btStartThlCalib")->isEnabled(); }, 240000));
    EXPECT_EQ(calibTable->item(0, 1)->text().toStdString(), "700");
    EXPECT_EQ(calibTable->item(3, 1)->text().toStdString(), "1400");
    EXPECT_EQ(calibTable->item(4, 1)->text().toStdString(), "0.1");
    EXPECT_EQ(calibTable->item(5, 1)->text().toStdString(), "600");
    EXPECT_EQ(calibTable->item(6, 1)->text().toStdString(), QString::number(0.1 * 1000 / 3.61, 'g', 6).toStdString());
    // Each end enables its own Start only.
    EXPECT_FALSE(child<QPushButton>(w, "btStart")->isEnabled());

    // The time-of-arrival measurement writes its curves into the store's folder.
    ASSERT_TRUE(QMetaObject::invokeMethod(w, "on_pushButton_2_clicked"));
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(folder + "/toa_curves.txt"); }, 120000));
    // A second task while one runs is refused; the window waits for the running one when it
    // goes.
    QMetaObject::invokeMethod(w, "on_pushButton_clicked");
    spin(200);
}

// The wheel over "Bias" and every other spin box and list of the window leaves them as they
// are while they have no focus, also on a small screen where the window's page scrolls.
TEST(EqTpx3Form, WheelLeavesTheSettings)
{
    zv::IDev* device = tpx3();
    ASSERT_NE(device, nullptr);
    QWidget* w = openWindow(device);
    ASSERT_NE(w, nullptr);
    auto* bias = child<QSpinBox>(w, "sbBias");
    ASSERT_NE(bias, nullptr);
    const int before = bias->value();
    int tried = 0;
    const QStringList changed = wheeltest::controlsTheWheelChanges(w, &tried);
    EXPECT_TRUE(changed.isEmpty()) << changed.join("; ").toStdString();
    EXPECT_GE(tried, 10);
    EXPECT_EQ(bias->value(), before);
}
