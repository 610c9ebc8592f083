// The DAC-scans plug-in on the core of the test program: its menu items, the window a pixel
// device's item opens with its title and status bar, and the analog scan tab driven through
// its controls (rows and colours, chip bar, start, abort, end, the tab destroyed mid-scan).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include <memory>

#include "devicejobs.h"
#include "eqhost.h"
#include "unplugwait.h"
#include "mainwindow.h"
#include "modalscript.h"
#include "qfancystatusbar.h"
#include "qisettings.h"
#include "simhwlib/simcontrol.h"
#include "tabanalogscan.h"
#include "ui_tabanalogscan.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IMpxDacs.h"

using namespace eqtest;
using namespace PluginBiassweep;

namespace {

// Builds the window directly instead of through the menu item, so the test owns it and decides
// when it dies: at the end of its scope, or earlier through reset().
std::unique_ptr<MainWindow> makeWindow(zv::IDev* device)
{
    return std::make_unique<MainWindow>(nullptr, core(), device, nullptr);
}

// Both halves are needed. An abort click clears "on" at once, while the button can stay disabled
// until the worker's end arrives, so "on" alone would report idle too early.
bool idle(Ui_TabAnalogScan* ui) { return !ui->abtStartAbort->property("on").toBool() && ui->abtStartAbort->isEnabled(); }

} // namespace

TEST(BiassweepPlugin, PixelDevicesGetTheItemAndItsWindow)
{
    for (zv::IDev* dev : devices()) {
        const int type = dev->deviceType();
        const bool pixel = type == ZV_DEVTYPE_MPX2 || type == ZV_DEVTYPE_MPX3 || type == ZV_DEVTYPE_TPX3 ||
                           type == ZV_DEVTYPE_TPX2;
        SCOPED_TRACE(dev->fullName());
        const zv::IMenuItem* item = menuEntry(dev, "DAC Scans");
        // Checked both ways: a pixel device without the item fails, and so does any other device
        // that has it.
        EXPECT_EQ(item != nullptr, pixel);
        if (item)
            EXPECT_STREQ(item->module(), "biassweep");
    }
    zv::IDev* dev = deviceOfType(ZV_DEVTYPE_MPX2);
    const zv::IMenuItem* item = menuEntry(dev, "DAC Scans");
    ASSERT_NE(item, nullptr);
    item->callFunc();
    QWidget* window = nullptr;
    // The window is looked up by class name and visibility, because nothing used here hands it
    // back from callFunc().
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget* w : windowsOfClass("PluginBiassweep::MainWindow"))
            if (w->isVisible())
                window = w;
        return window != nullptr;
    }));
    EXPECT_EQ(window->windowTitle().toStdString(), "DAC Scans (" + dev->fullName() + ")");
    QStringList texts;
    // The window is known only as a QWidget here, so its status bar labels are found by their
    // text.
    for (QLabel* label : window->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains("DAC: -"));
    EXPECT_TRUE(texts.contains("Value: -"));
    auto* tabs = window->findChild<QTabWidget*>("tabScans");
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->tabText(0), "Analog DAC Scan");
    EXPECT_EQ(tabs->tabText(1), "DAC Scan");
    EXPECT_EQ(tabs->currentIndex(), 0);
    // The item again: the same window.
    item->callFunc();
    // Visibility is not asked for this time, unlike in the wait above: a second window would count
    // even if it were not shown yet.
    EXPECT_EQ(windowsOfClass("PluginBiassweep::MainWindow").size(), 1u);
    // This test does not own the window, so it only hides it. Later tests that search the class
    // have to tell their own window apart by title or visibility.
    window->hide();
}

TEST(BiassweepWindow, RowsColoursChipBarAndStatusBar)
{
    zv::IDev* dev = deviceOfType(ZV_DEVTYPE_MPX3);
    auto window = makeWindow(dev);
    Ui_TabAnalogScan* ui = window->form()->widgetTabAnalogScan->form();
    EXPECT_EQ(ui->apltPlot->titleX, "DAC value");
    EXPECT_EQ(ui->apltPlot->titleY, "Sensed voltage (V)");
    // One row per DAC. This is an ASSERT because the loop and the checks below index rows up to
    // 26.
    ASSERT_EQ(ui->alstDacs->count(), 27);
    for (int i = 0; i < 27; ++i) {
        EXPECT_EQ(ui->alstDacs->item(i)->checkState(), Qt::Checked);
        EXPECT_EQ(ui->alstDacs->item(i)->background().color().rgb(), QColor::fromRgb(QPlot::COLORS[i % 21]).rgb());
    }
    // The wrap of the colour table in numbers, apart from the loop's formula: 21 % 21 = 0 and 26 %
    // 21 = 5.
    EXPECT_EQ(ui->alstDacs->item(21)->background().color().rgb(), QColor::fromRgb(QPlot::COLORS[0]).rgb());
    EXPECT_EQ(ui->alstDacs->item(26)->background().color().rgb(), QColor::fromRgb(QPlot::COLORS[5]).rgb());
    ui->abtClearAll->click();
    EXPECT_EQ(ui->alstDacs->item(3)->checkState(), Qt::Unchecked);
    ui->abtCheckAll->click();
    EXPECT_EQ(ui->alstDacs->item(3)->checkState(), Qt::Checked);
    // The path field and the browse button follow the check box. The second click on it below
    // switches the output off again.
    EXPECT_FALSE(ui->aedOutput->isEnabled());
    ui->achbOutput->click();
    EXPECT_TRUE(ui->aedOutput->isEnabled());
    EXPECT_TRUE(ui->abtBrowse->isEnabled());
    ui->achbOutput->click();

    // Two chips: two layers, the first shown, the bar with "Chip 1" pressed.
    window->show();
    ASSERT_EQ(ui->apltPlot->layers.size(), 2);
    EXPECT_TRUE(ui->apltPlot->layers[0]->visible);
    EXPECT_FALSE(ui->apltPlot->layers[1]->visible);
    // isVisible() is true only when the parents are shown too, so this check has to come after
    // show().
    EXPECT_TRUE(ui->awidgetChipBar->isVisible());
    QList<QToolButton*> chips = ui->awidgetChipBar->findChildren<QToolButton*>();
    ASSERT_EQ(chips.size(), 2);
    EXPECT_EQ(chips[0]->text(), "Chip 1");
    EXPECT_TRUE(chips[0]->isChecked());
    EXPECT_EQ(chips[1]->text(), "Chip 2");
    // Choosing a chip switches layers instead of adding one: the first must go dark as the second
    // appears.
    chips[1]->click();
    EXPECT_FALSE(ui->apltPlot->layers[0]->visible);
    EXPECT_TRUE(ui->apltPlot->layers[1]->visible);

    // Called by hand with no scan running, so only the conversion is tested: the fraction 0.5
    // becomes 50 on the bar, and both texts get their prefixes.
    window->onStatusBarProgress("THL", "7", 0.5);
    EXPECT_EQ(window->progressBar()->value, 50);
    EXPECT_EQ(window->dacLabel()->text(), "DAC: THL");
    EXPECT_EQ(window->valueLabel()->text(), "Value: 7");

    // A one-chip device has no bar.
    auto single = makeWindow(deviceOfType(ZV_DEVTYPE_TPX3));
    // Without show() the check below would pass for any device, since nothing in an unshown window
    // is visible.
    single->show();
    EXPECT_FALSE(single->form()->widgetTabAnalogScan->form()->awidgetChipBar->isVisible());
}

TEST(BiassweepWindow, AnalogScanPlotsAbortsAndEnds)
{
    zv::IDev* dev = deviceOfType(ZV_DEVTYPE_MPX3);
    auto* mpx = dynamic_cast<zv::IDevMpx*>(dev);
    auto window = makeWindow(dev);
    Ui_TabAnalogScan* ui = window->form()->widgetTabAnalogScan->form();
    // Leaves exactly one DAC to scan, so that the line of row 1 can be checked to stay empty.
    ui->abtClearAll->click();
    ui->alstDacs->item(0)->setCheckState(Qt::Checked);
    ui->asbFrom->setValue(0);
    ui->asbTo->setValue(20);
    ui->asbStep->setValue(2);
    ui->abtStartAbort->click();
    // No events have run since the click, so the button text and the locked fields must change
    // within the click itself.
    EXPECT_EQ(ui->abtStartAbort->text(), "Abort");
    EXPECT_FALSE(ui->asbFrom->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return idle(ui); }));
    EXPECT_EQ(ui->abtStartAbort->text(), "Start");
    EXPECT_TRUE(ui->asbFrom->isEnabled());
    // The layer holds a line for each of the 27 rows, ticked or not, which keeps the line index
    // equal to the row index.
    ASSERT_EQ(ui->apltPlot->layers[0]->lines.size(), 27);
    // The upper limit is left out: 0 to 20 in steps of 2 gives 0, 2, ... 18, which is 10 points.
    // The value label therefore ends at 18, not 20. Both chips get their points from the same
    // scan.
    EXPECT_EQ(ui->apltPlot->layers[0]->lines[0]->points.size(), 10u);
    EXPECT_EQ(ui->apltPlot->layers[1]->lines[0]->points.size(), 10u);
    EXPECT_TRUE(ui->apltPlot->layers[0]->lines[1]->points.empty());
    EXPECT_EQ(window->dacLabel()->text().toStdString(), "DAC: " + mpx->dacs()->names()[0]);
    EXPECT_EQ(window->valueLabel()->text(), "Value: 18");

    // Abort: Start stays disabled until the end arrives, then comes back.
    ui->abtCheckAll->click();
    // Now 500 values for each of 27 rows, so that the scan is still under way when it is aborted.
    ui->asbTo->setValue(500);
    ui->asbStep->setValue(1);
    ui->abtStartAbort->click();
    ASSERT_TRUE(waitUntil([&] { return !ui->apltPlot->layers[0]->lines[0]->points.empty(); }));
    // The device window names the scan while it runs.
    const QString key = devicejobs::keyOf(dev);
    EXPECT_EQ(devicejobs::current(key).name, "Analog scan");
    // How far the scan has come by now depends on timing, so only the range is checked.
    EXPECT_GE(devicejobs::current(key).percent, 0);
    EXPECT_LE(devicejobs::current(key).percent, 100);
    ui->abtStartAbort->click();
    EXPECT_EQ(ui->abtStartAbort->text(), "Start");
    EXPECT_FALSE(ui->abtStartAbort->property("on").toBool());
    EXPECT_TRUE(ui->asbFrom->isEnabled());
    // Two outcomes are right: the button is still disabled, or the worker had already finished and
    // the engine no longer runs. An enabled button beside a running engine is the one failure.
    const bool disabledAfterAbort = !ui->abtStartAbort->isEnabled() || !window->form()->widgetTabAnalogScan->engine()->isRunning();
    EXPECT_TRUE(disabledAfterAbort);
    // Qt ignores click() on a disabled button, which is what holds back a second start while the
    // first worker is still leaving.
    ui->abtStartAbort->click(); // pressed again at once: no second worker
    ASSERT_TRUE(waitUntil([&] { return idle(ui); }));
    EXPECT_FALSE(devicejobs::current(key).running());
    // The end is reported from the worker, which leaves right after.
    EXPECT_TRUE(waitUntil([&] { return window->form()->widgetTabAnalogScan->engine()->activeWorkers() == 0; }));
    // Asked only after the worker count reached 0: the interface turns idle before the worker has
    // left, so an earlier check could still find the lock held.
    EXPECT_FALSE(dev->isDeviceLocked());

    // No row ticked: the scan ends at once.
    ui->abtClearAll->click();
    ui->abtStartAbort->click();
    ASSERT_TRUE(waitUntil([&] { return idle(ui); }));
}

TEST(BiassweepWindow, ErrorsShowTheirBoxAndAClosingWindowEndsItsScan)
{
    zv::IDev* dev = deviceOfType(ZV_DEVTYPE_MPX3);
    {
        auto window = makeWindow(dev);
        Ui_TabAnalogScan* ui = window->form()->widgetTabAnalogScan->form();
        ui->achbOutput->click();
        // The folder does not exist, so the scan fails on its output file and not on the device.
        ui->aedOutput->setText("/nonexistent_folder_for_sure/a.txt");
        ui->abtClearAll->click();
        ui->alstDacs->item(0)->setCheckState(Qt::Checked);
        ui->asbTo->setValue(4);
        ui->asbStep->setValue(2);
        std::string shown, title;
        // The script must be in place before Start is clicked, because the box waits for an answer
        // that only the script gives.
        devhelmtest::ModalScript script;
        script.then(devhelmtest::stepOn<QMessageBox>("error box", [&](QMessageBox* box) {
            shown = box->text().toStdString();
            title = box->windowTitle().toStdString();
            box->accept();
        }));
        ui->abtStartAbort->click();
        // Waits for both, so the result does not depend on whether the box or the end of the scan
        // comes first.
        ASSERT_TRUE(waitUntil([&] { return !shown.empty() && idle(ui); }));
        // rfind() with position 0 can match only at the start, so this is a "starts with" test;
        // the rest of the message may vary.
        EXPECT_EQ(shown.rfind("Analog Scan failed: ", 0), 0u) << shown;
        // The file written is not the name typed in: a.txt becomes a000.txt, with the digits put
        // before the extension.
        EXPECT_NE(shown.find("a000.txt"), std::string::npos);
        EXPECT_EQ(title, "Analog Scan");
    }
    {
        // Destroyed while its scan runs: the scan is aborted and waited for, the device free.
        auto window = makeWindow(dev);
        Ui_TabAnalogScan* ui = window->form()->widgetTabAnalogScan->form();
        ui->asbTo->setValue(1000);
        ui->asbStep->setValue(1);
        ui->abtStartAbort->click();
        // The window is new and its plot empty, so a first point proves that the worker is really
        // measuring when the window is destroyed.
        ASSERT_TRUE(waitUntil([&] { return !ui->apltPlot->layers[0]->lines[0]->points.empty(); }));
        ASSERT_TRUE(devicejobs::current(devicejobs::keyOf(dev)).running());
        // From here on ui points to freed memory; only the device may still be asked.
        window.reset();
        EXPECT_TRUE(waitUntil([&] { return !dev->isDeviceLocked(); }, 5000));
        // Its scan is no longer shown as running on the device.
        EXPECT_FALSE(devicejobs::current(devicejobs::keyOf(dev)).running());
    }
}

TEST(BiassweepWindow, ADeviceUnpluggedMidScanStopsItsWindowFirst)
{
    simhw::ISimHwLib* lib = simhw::controlAt(ZV_SIMHW_LIBRARY);
    ASSERT_NE(lib, nullptr);
    const uint32_t serial = 4242;
    // Run on another thread while this one goes on serving events.
    ASSERT_TRUE(offGuiThread([&] { lib->addFamilyDevice("mpx3", "SimGone", serial); }));
    zv::IDev* dev = nullptr;
    // The device can be listed before its menu item exists, so the wait asks for both.
    ASSERT_TRUE(waitUntil([&] {
        for (zv::IDev* d : devices())
            if (d->fullName().rfind("SimGone", 0) == 0)
                dev = d;
        return dev != nullptr && menuEntry(dev, "DAC Scans") != nullptr;
    }));
    const std::string title = "DAC Scans (" + dev->fullName() + ")";
    menuEntry(dev, "DAC Scans")->callFunc();
    QWidget* window = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        // Matched by title, since windows of other devices have the same class.
        for (QWidget* w : windowsOfClass("PluginBiassweep::MainWindow"))
            if (w->windowTitle().toStdString() == title)
                window = w;
        return window != nullptr;
    }));
    auto* to = window->findChild<QSpinBox*>("asbTo");
    auto* step = window->findChild<QSpinBox*>("asbStep");
    auto* start = window->findChild<QPushButton*>("abtStartAbort");
    ASSERT_TRUE(to && step && start);
    // 3000 values per row keep the scan going until the device is pulled.
    to->setValue(3000);
    step->setValue(1);
    start->click();
    ASSERT_TRUE(start->property("on").toBool());
    // The label is found by its text now and kept by pointer, because the text changes as soon as
    // the scan reports a value.
    QLabel* value = nullptr;
    for (QLabel* label : window->findChildren<QLabel*>())
        if (label->text().startsWith("Value:"))
            value = label;
    ASSERT_NE(value, nullptr);
    ASSERT_TRUE(waitUntil([&] { return value->text() != "Value: -"; }));
    // The removal waits for the scan on the library's thread while this thread draws; then
    // the window goes.
    QPointer<QWidget> guard(window);
    ASSERT_TRUE(offGuiThread([&] { lib->unplug(serial); }, 40000));
    EXPECT_TRUE(waitUntil([&] { return guard.isNull(); }));
    // After the removal dev must not be touched any more, so the device is looked for by name in a
    // fresh list.
    for (zv::IDev* d : devices())
        EXPECT_NE(d->fullName().rfind("SimGone", 0), 0u);
}

TEST(BiassweepWindow, StartOnAWindowWhoseDeviceIsGoneDoesNothing)
{
    simhw::ISimHwLib* lib = simhw::controlAt(ZV_SIMHW_LIBRARY);
    ASSERT_NE(lib, nullptr);
    static uint32_t run = 0;
    // Gives 4246, 4346, 4446 and so on, so a repeated run in the same process gets a new serial.
    // The dialog test counts from 4244 in the same steps, and the two never meet.
    const uint32_t serial = 4246 + 100 * run++;
    ASSERT_TRUE(offGuiThread([&] { lib->addFamilyDevice("tpx3", "SimIdle", serial); }));
    zv::IDev* dev = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (zv::IDev* d : devices())
            if (d->fullName().rfind("SimIdle", 0) == 0)
                dev = d;
        return dev != nullptr && menuEntry(dev, "DAC Scans") != nullptr;
    }));
    const std::string title = "DAC Scans (" + dev->fullName() + ")";
    menuEntry(dev, "DAC Scans")->callFunc();
    QPointer<QWidget> window;
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget* w : windowsOfClass("PluginBiassweep::MainWindow"))
            if (w->windowTitle().toStdString() == title && w->isVisible())
                window = w;
        return !window.isNull();
    }));
    // Unplugged while this thread runs no events: the window is still there, its device gone.
    ASSERT_TRUE(corehost::offGuiThreadWithoutEvents([&] { lib->unplug(serial); }, 20000));
    ASSERT_FALSE(window.isNull());
    // Both tabs have a start button of their own, and each must refuse. The property is read right
    // after the click, before any event could close the window.
    for (const char* name : {"abtStartAbort", "dbtnStartAbort"}) {
        auto* start = window->findChild<QPushButton*>(name);
        ASSERT_NE(start, nullptr) << name;
        start->click();
        EXPECT_FALSE(start->property("on").toBool()) << name;
    }
    // Waiting runs events again, so the removal now reaches the window and it goes.
    EXPECT_TRUE(waitUntil([&] { return window.isNull(); }));
}

TEST(BiassweepWindow, ADeviceRemovedWhileItsTestPulseDialogIsOpen)
{
    simhw::ISimHwLib* lib = simhw::controlAt(ZV_SIMHW_LIBRARY);
    ASSERT_NE(lib, nullptr);
    // A device of its own each run (--gtest_repeat): the last run's is gone.
    static uint32_t run = 0;
    const uint32_t serial = 4244 + 100 * run++;
    ASSERT_TRUE(offGuiThread([&] { lib->addFamilyDevice("mpx2", "SimBrief", serial); }));
    zv::IDev* dev = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (zv::IDev* d : devices())
            if (d->fullName().rfind("SimBrief", 0) == 0)
                dev = d;
        return dev != nullptr && menuEntry(dev, "DAC Scans") != nullptr;
    }));
    const std::string title = "DAC Scans (" + dev->fullName() + ")";
    menuEntry(dev, "DAC Scans")->callFunc();
    QWidget* window = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        // The windows of devices of earlier runs, which had the same name, are hidden.
        for (QWidget* w : windowsOfClass("PluginBiassweep::MainWindow"))
            if (w->windowTitle().toStdString() == title && w->isVisible())
                window = w;
        return window != nullptr;
    }));
    auto* tpButton = window->findChild<QPushButton*>("dbtnTestPulses");
    auto* spacing = window->findChild<QSpinBox*>("dsbSpacing");
    ASSERT_TRUE(tpButton && spacing);
    bool unplugged = false;
    devhelmtest::ModalScript script(20000);
    // This step runs while the dialog is open, inside the click on the button below. It both pulls
    // the device and answers the dialog, or that click would not return.
    script.then(devhelmtest::stepOn<QDialog>("unplug, then OK", [&](QDialog* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "Test Pulse Settings");
        unplugged = offGuiThread([&] { lib->unplug(serial); });
        // What the removal left for the GUI thread runs now, before the dialog is answered,
        // and leaves the dialog answerable.
        QCoreApplication::sendPostedEvents();
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_TRUE(dialog->isEnabled());
        dialog->findChild<QSpinBox*>("sbSpacing")->setValue(4);
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    }));
    QPointer<QWidget> guard(window);
    // Returns only after the dialog has closed, so the flag set in the script can be read on the
    // next line.
    tpButton->click();
    EXPECT_TRUE(unplugged);
    // The window stood until the dialog ended: the answer reached it.
    ASSERT_FALSE(guard.isNull());
    // The 4 typed into the dialog has arrived in the tab's own field. That field is a child of the
    // window, which is why the window's survival is asserted before it is read.
    EXPECT_EQ(spacing->value(), 4);
    // Then it goes.
    EXPECT_TRUE(waitUntil([&] { return guard.isNull(); }));
}
