// The spectral-imaging plug-in loaded by a real core from "zarvo.ini" (the simulated hardware
// library, the file device, the GUI services object of the program, offscreen), driven
// through the device menus, its script interface and the window's widgets. Every wait is
// bounded.
#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <dlfcn.h>

#include "../common/t3pafixtures.h"
#include "binconfigfile.h"
#include "eqhost.h"
#include "modalscript.h"
#include "simhwlib/simcontrol.h"
#include "zv/IHwLib.h"
#include "huescan.h"
#include "ihuescan.h"
#include "mainwindow.h"
#include "qisettings.h"
#include "qmpxframepanel.h"
#include "ui_mainwindow.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zv/IZvPlugin.h"

using namespace eqtest;
using PluginHuescan::MainWindow;
using devhelmtest::ModalScript;

namespace {

IHuescan* api()
{
    zv::IPlugin* plugin = core() ? core()->plugin("huescan") : nullptr;
    zv::IObject* object = plugin ? plugin->privateInterface() : nullptr;
    return object && object->getObjectID() == IHuescan::OBJECT_ID ? static_cast<IHuescan*>(object) : nullptr;
}

std::string dir()
{
    const std::string d = configsDir() + "/../huescandata";
    std::filesystem::create_directories(d);
    return std::filesystem::canonical(d).string();
}

std::string writeText(const std::string& name, const std::string& text)
{
    const std::string path = dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Single-pixel hits spread over the matrix, ToT 95 to 395 (bins 10 to 40 of the default axis).
std::string hitRows(int count)
{
    std::ostringstream rows;
    rows << "Index\tMatrix Index\t[ToA]\tToT\tFToA\tOverflow\n";
    for (int i = 0; i < count; ++i)
        rows << i << '\t' << (i * 97) % 65536 << '\t' << 1000 + i * 500 << '\t' << 100 + (i % 30) * 10 << "\t0\t0\n";
    return rows.str();
}

MainWindow* openWindow(zv::IDev* device)
{
    const zv::IMenuItem* item = menuEntry(device, "Spectra Imaging");
    if (!item)
        return nullptr;
    item->callFunc();
    for (QWidget* w : windowsOfClass("PluginHuescan::MainWindow"))
        if (w->windowTitle() == QString::fromStdString("Spectra Imaging (" + device->fullName() + ")"))
            return static_cast<MainWindow*>(w);
    return nullptr;
}

// Replays the files through the script interface and waits for the window to be idle again.
bool replayAndWait(zv::IDev* device, MainWindow* w, const std::string& paths, int* rc = nullptr)
{
    const int result = api()->siReplayData(device, paths.c_str(), "");
    if (rc)
        *rc = result;
    return waitUntil([&] { return !api()->siIsRunning(device) && !w->replaying; }, 20000);
}

simhw::ISimDev* simControl(uint32_t serial)
{
    void* handle = dlopen(ZV_SIMHW_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return nullptr;
    auto factory = reinterpret_cast<zv::GetHwLibFunc>(dlsym(handle, "zvGetHwLib"));
    dlclose(handle);
    return factory ? simhw::control(factory())->device(serial) : nullptr;
}

// A matrix file of the calibration parameter ending the file's stem (a, b, c or t).
std::string writeMatrix(const std::string& name, int width, int height, double value)
{
    std::ostringstream text;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            text << value << (x + 1 < width ? " " : "\n");
    }
    return writeText(name, text.str());
}

// Opens the state file name of dir() through "Open Measurement"; a warning it gives is noted
// in title and text (when given; without them no warning may come).
void openStateFile(MainWindow* w, const std::string& name, QString* title = nullptr, QString* text = nullptr)
{
    ModalScript script;
    script.then(devhelmtest::chooseFiles(QString::fromStdString(dir()), {QString::fromStdString(name)}));
    if (title && text)
        script.then(devhelmtest::readMessage(title, text));
    w->ui->acOpen->trigger();
    EXPECT_FALSE(script.failed());
}

} // namespace

TEST(HuescanPlugin, MenuEntriesInterfaceAndNoWindowYet)
{
    ASSERT_NE(core(), nullptr);
    std::set<int> with;
    for (zv::IDev* device : devices()) {
        if (const zv::IMenuItem* item = menuEntry(device, "Spectra Imaging")) {
            with.insert(device->deviceType());
            EXPECT_STREQ(item->module(), "huescan");
        }
    }
    EXPECT_EQ(with, (std::set<int>{ZV_DEVTYPE_MPX2, ZV_DEVTYPE_TPX3, ZV_DEVTYPE_TPX2, ZV_DEVTYPE_DATADEV}));
    zv::IPlugin* plugin = core()->plugin("huescan");
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(plugin->name(), "huescan");
    EXPECT_STREQ(plugin->description(), "Spectra Imaging");
    zv::IObject* object = plugin->privateInterface();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->getObjectID(), 1590590684u);
    EXPECT_STREQ(object->getObjectName(), "HuescanInterface");

    // Before a window exists (the Timepix2 window is never opened here), and for no device.
    IHuescan* h = api();
    ASSERT_NE(h, nullptr);
    zv::IDev* mpx3 = deviceOfType(ZV_DEVTYPE_MPX3);
    for (zv::IDev* d : {deviceOfType(ZV_DEVTYPE_TPX2), mpx3, static_cast<zv::IDev*>(nullptr)}) {
        EXPECT_EQ(h->siStart(d, 0.1, 1, "", true), -1);
        EXPECT_EQ(h->siStop(d), -1);
        EXPECT_FALSE(h->siIsRunning(d));
        EXPECT_EQ(h->siReplayData(d, "a.t3pa", ""), -1);
        EXPECT_EQ(h->siSaveFrames(d, "a.txt", 0), -1);
        EXPECT_EQ(h->siSaveSumFrame(d, "a.txt", 1, true), -1);
        EXPECT_EQ(h->siSaveSpectra(d, "a.txt"), -1);
        EXPECT_EQ(h->siSetParameters(d, 0, 100, 10, 1, true), -1);
        EXPECT_EQ(h->siSetMaskNoisyPixels(d, true), -1);
    }
    EXPECT_EQ(mpx3 ? menuEntry(mpx3, "Spectra Imaging") : nullptr, nullptr);
}

TEST(HuescanWindow, DefaultsOfANewWindow)
{
    zv::IDev* tpx3 = deviceOfType(ZV_DEVTYPE_TPX3);
    MainWindow* w = openWindow(tpx3);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(openWindow(tpx3), w);  // one window per device
    PluginHuescan::Ui_MainWindow* ui = w->ui;
    EXPECT_EQ(ui->edFrom->text(), "0");
    EXPECT_EQ(ui->edTo->text(), "5000");
    EXPECT_EQ(ui->edStep->text(), "10");
    EXPECT_EQ(ui->edAcqTime->text(), "0.1");
    EXPECT_EQ(ui->edMeasTime->text(), "10");
    EXPECT_EQ(ui->sbZoom->value(), 1);
    EXPECT_FALSE(ui->sbZoom->isEnabled());
    EXPECT_TRUE(ui->chbOnline->isChecked());
    EXPECT_TRUE(ui->chbMaskNoisy->isChecked());
    EXPECT_FALSE(ui->chbSaveToFile->isChecked());
    EXPECT_EQ(ui->slEnergy->minimum(), 0);
    EXPECT_EQ(ui->slEnergy->maximum(), 499);
    EXPECT_FALSE(ui->edAcqTime->isEnabled());  // Timepix3: no frame time
    EXPECT_TRUE(ui->btStartStop->isEnabled());
    EXPECT_EQ(ui->btReplay->text(), "Replay data");
    EXPECT_FALSE(ui->btSaveDataFrames->isEnabled());
    EXPECT_FALSE(ui->btSaveDataSpectrum->isEnabled());
    EXPECT_EQ(ui->pltPlot->labelBottom->text, "Energy [keV]");

    // The file device's window can only replay; other devices hide the Timepix3 options.
    MainWindow* f = openWindow(deviceOfType(ZV_DEVTYPE_DATADEV));
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->ui->btStartStop->isEnabled());
    EXPECT_TRUE(f->ui->chbMaskNoisy->isHidden());
    EXPECT_TRUE(f->ui->chbOnline->isHidden());
}

TEST(HuescanWindow, SettingsAreWrittenAndReadBack)
{
    zv::IDev* tpx3 = deviceOfType(ZV_DEVTYPE_TPX3);
    zv::ISettings* store = core()->createPluginSettings("huescan_roundtrip", tpx3, ZV_STGTYPE_INI);
    ASSERT_NE(store, nullptr);
    QISettings settings(store, true);
    {
        MainWindow w(nullptr, core(), tpx3, &settings);
        w.ui->edFrom->setText("12.7");
        w.ui->edTo->setText("300");
        w.ui->edStep->setText("2.5");
        w.ui->edMeasTime->setText("3");
        w.ui->sbZoom->setValue(2);
        w.ui->chbOnline->setChecked(false);
        w.ui->chbMaskNoisy->setChecked(false);
    }
    MainWindow again(nullptr, core(), tpx3, &settings);
    EXPECT_EQ(again.ui->edFrom->text(), "12");
    EXPECT_EQ(again.ui->edTo->text(), "300");
    EXPECT_EQ(again.ui->edStep->text(), "2.5");
    EXPECT_EQ(again.ui->edMeasTime->text(), "3");
    EXPECT_EQ(again.ui->sbZoom->value(), 2);
    EXPECT_FALSE(again.ui->chbOnline->isChecked());
    EXPECT_FALSE(again.ui->chbMaskNoisy->isChecked());
    EXPECT_EQ(again.engine->spectFrom, 12);
    EXPECT_EQ(again.engine->spectTo, 300);
    EXPECT_EQ(again.ui->slEnergy->maximum(), 114);  // (300 - 12) / 2.5 = 115.2 bins
}

TEST(HuescanWindow, ReplayEnergyControlsAndSelections)
{
    zv::IDev* file = deviceOfType(ZV_DEVTYPE_DATADEV);
    MainWindow* w = openWindow(file);
    ASSERT_NE(w, nullptr);
    PluginHuescan::Ui_MainWindow* ui = w->ui;
    const std::string input = writeText("hits.t3pa", hitRows(3000));
    int rc = 1;
    ASSERT_TRUE(replayAndWait(file, w, input, &rc));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ui->btReplay->text(), "Replay data");
    EXPECT_TRUE(ui->btReplay->isEnabled());
    EXPECT_TRUE(ui->btSaveDataFrames->isEnabled());
    EXPECT_TRUE(ui->btSaveDataSpectrum->isEnabled());
    EXPECT_FALSE(ui->btStartStop->isEnabled());  // the file device never measures
    EXPECT_EQ(w->dataBinCount(), 500);
    // The views were redrawn: the frame of the matrix and a spectrum of every bin.
    EXPECT_EQ(ui->mpxFrame->mFrame->image->dataWidth, 256u);
    EXPECT_EQ(ui->mpxFrame->mFrame->image->dataHeight, 256u);
    EXPECT_EQ(w->spectrumLine->points.size(), 500u);
    EXPECT_EQ(ui->pltPlot->labelBottom->text, "ToT [-]");  // no calibration

    // Typed energies snap to their bin, the slider follows.
    ui->sbEnergy->setValue(5000);
    EXPECT_DOUBLE_EQ(ui->sbEnergy->value(), 4990);
    EXPECT_EQ(ui->slEnergy->value(), 499);
    EXPECT_EQ(w->curEnergyIndex(), 499);
    ui->sbEnergy->setValue(123);
    EXPECT_DOUBLE_EQ(ui->sbEnergy->value(), 120);
    EXPECT_EQ(ui->slEnergy->value(), 12);
    ui->slEnergy->setValue(30);
    EXPECT_DOUBLE_EQ(ui->sbEnergy->value(), 300);
    // The keyboard moves the slider without a drag: spin box, marker and frame follow every
    // value it takes.
    ui->slEnergy->setFocus();
    const auto markerX = [&] { return w->energyMarker->points.empty() ? -1.0 : w->energyMarker->points.front().x; };
    const struct {
        Qt::Key key;
        int bin;
    } keys[] = {{Qt::Key_End, 499}, {Qt::Key_Home, 0}, {Qt::Key_PageUp, ui->slEnergy->pageStep()}, {Qt::Key_Right, ui->slEnergy->pageStep() + 1}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.bin);
        QTest::keyClick(ui->slEnergy, k.key);
        EXPECT_EQ(ui->slEnergy->value(), k.bin);
        EXPECT_DOUBLE_EQ(ui->sbEnergy->value(), 10.0 * k.bin);
        EXPECT_EQ(w->curEnergyIndex(), k.bin);
        EXPECT_DOUBLE_EQ(markerX(), 10.0 * k.bin);
        // The hits lie in bins 10 to 39: the frame shows them there and nothing elsewhere.
        if (k.bin >= 10 && k.bin < 40)
            EXPECT_GT(ui->mpxFrame->mDataMax, 0);
        else
            EXPECT_EQ(ui->mpxFrame->mDataMax, 0);
    }

    // Sum with zoom 3 shows the sub-pixel frame; zoom 1 the pixel frame.
    ui->chbSum->click();
    EXPECT_TRUE(ui->sbZoom->isEnabled());
    ui->sbZoom->setValue(3);
    EXPECT_EQ(ui->mpxFrame->mFrame->image->dataWidth, 1024u);
    ui->sbZoom->setValue(1);
    EXPECT_EQ(ui->mpxFrame->mFrame->image->dataWidth, 256u);
    ui->chbSum->click();

    // Drags on the plot choose a band, each end to its nearest bin, ties going up.
    w->onFrameSelectionRectsChanged({QRect(QPoint(10, 10), QPoint(20, 20))});
    EXPECT_TRUE(w->selectedRect.isValid());
    w->onPlotSelection(95, 205, 0, 1);
    EXPECT_EQ(w->bandFirst, 10);
    EXPECT_EQ(w->bandLast, 21);
    w->onPlotSelection(205, 95, 0, 1);
    EXPECT_EQ(w->bandFirst, 10);
    EXPECT_EQ(w->bandLast, 21);
    w->onPlotSelection(4000, 90000, 0, 1);
    EXPECT_EQ(w->bandFirst, 400);
    EXPECT_EQ(w->bandLast, 499);
    // A rectangle ends the band; a click without drag clears band and rectangle.
    w->onFrameSelectionRectsChanged({QRect(QPoint(0, 0), QPoint(255, 255))});
    EXPECT_EQ(w->bandFirst, 0);
    EXPECT_EQ(w->bandLast, 0);
    w->onPlotSelection(95, 205, 0, 1);
    w->onPlotSelection(150, 150.0005, 0, 1);
    EXPECT_EQ(w->bandFirst, 0);
    EXPECT_EQ(w->bandLast, 0);
    EXPECT_FALSE(w->selectedRect.isValid());
}

TEST(HuescanWindow, ScriptParametersAndBinsOfTheData)
{
    zv::IDev* file = deviceOfType(ZV_DEVTYPE_DATADEV);
    MainWindow* w = openWindow(file);
    ASSERT_NE(w, nullptr);
    IHuescan* h = api();
    EXPECT_EQ(h->siSetParameters(file, 0.5, 100.5, 10, 7, false), 0);
    ASSERT_TRUE(waitUntil([&] { return w->engine->spectTo == 100; }));
    EXPECT_EQ(w->engine->spectFrom, 0);
    EXPECT_DOUBLE_EQ(w->engine->spectStep, 10);
    EXPECT_FALSE(w->engine->subPixCorr);
    EXPECT_EQ(w->ui->sbZoom->value(), 3);
    EXPECT_EQ(w->ui->edFrom->text(), "0");
    EXPECT_EQ(w->ui->edTo->text(), "100");
    EXPECT_EQ(w->ui->edStep->text(), "10");

    // From a script thread, a queued change is applied before a later waiting replay.
    const std::string input = writeText("tenbins.t3pa", hitRows(500));
    int queued = 1, replayed = 1;
    ASSERT_TRUE(offGuiThread([&] {
        queued = h->siSetParameters(file, 0, 200, 20, 1, true);
        replayed = h->siReplayData(file, input.c_str(), "");
    }));
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(replayed, 0);
    ASSERT_TRUE(waitUntil([&] { return !h->siIsRunning(file) && !w->replaying; }));
    EXPECT_EQ(w->dataBinCount(), 20);
    EXPECT_EQ(w->ui->slEnergy->maximum(), 19);
    h->siSetParameters(file, 0, 100, 10, 1, true);
    spin(50);
    ASSERT_TRUE(replayAndWait(file, w, input));
    EXPECT_EQ(w->dataBinCount(), 10);
    EXPECT_EQ(w->ui->slEnergy->maximum(), 9);

    // Bad parameters change nothing and say so in red.
    for (auto [from, to, bins] : {std::tuple{0.0, 100.0, 0}, {0.0, 100.0, -3}, {50.0, 50.0, 10}, {60.0, 10.0, 10}}) {
        EXPECT_EQ(h->siSetParameters(file, from, to, bins, 2, true), 0);
        spin(50);
        EXPECT_EQ(w->engine->spectFrom, 0);
        EXPECT_EQ(w->engine->spectTo, 100);
        EXPECT_DOUBLE_EQ(w->engine->spectStep, 10);
        EXPECT_EQ(w->ui->sbZoom->value(), 1);
        EXPECT_EQ(w->messageLabel->styleSheet(), "color: red;");
    }

    // A script axis of more bins than the data: the window still asks only for bins the
    // data hold (the engine would refuse with "Invalid bin index.").
    EXPECT_EQ(h->siSetParameters(file, 0, 5000, 500, 1, true), 0);
    spin(50);
    w->messageLabel->clear();
    w->ui->sbEnergy->setValue(100);  // bin 10 of the new axis, one past the data
    w->onPlotSelection(50, 4000, 0, 1);
    w->updateFrame();
    EXPECT_FALSE(w->messageLabel->text().contains("Invalid"));
    w->onPlotSelection(1, 1, 0, 1);

    // Zoom 0 and 4 of a scripted sum frame: refused by the engine, in red.
    for (int zoom : {0, 4}) {
        w->messageLabel->clear();
        EXPECT_EQ(h->siSaveSumFrame(file, (dir() + "/sum.txt").c_str(), zoom, true), 0);
        ASSERT_TRUE(waitUntil([&] { return !w->messageLabel->text().isEmpty(); }));
        EXPECT_EQ(w->messageLabel->text(), "Invalid zoom parameter. Has to be between 1 and 3.");
        EXPECT_EQ(w->messageLabel->styleSheet(), "color: red;");
    }
    h->siSetParameters(file, 0, 5000, 500, 1, true);
    spin(50);
}

TEST(HuescanWindow, ReplayedPathsAndBadFiles)
{
    zv::IDev* file = deviceOfType(ZV_DEVTYPE_DATADEV);
    MainWindow* w = openWindow(file);
    ASSERT_NE(w, nullptr);
    QStringList processed;
    QStringList errors;
    auto link = QObject::connect(w, &MainWindow::sigMessage, w, [&](bool error, QString text) {
        if (text.startsWith("Processing file "))
            processed.append(text.mid(16));
        if (error)
            errors.append(text);
    });
    const std::string a = writeText("a.t3pa", hitRows(50)), b = writeText("b.t3pa", hitRows(50));
    int rc = 1;
    ASSERT_TRUE(replayAndWait(file, w, a + ";;" + b, &rc));
    EXPECT_EQ(rc, 0);
    spin(50);
    ASSERT_EQ(processed.size(), 3);
    EXPECT_EQ(processed[0], QString::fromStdString(a + "..."));
    EXPECT_EQ(processed[1], "...");
    EXPECT_EQ(processed[2], QString::fromStdString(b + "..."));

    // Missing, empty and truncated files: each is reported, the window ends idle.
    const std::string missing = dir() + "/missing.t3pa";
    const std::string empty = writeText("empty.t3pa", "");
    const std::string cut = writeText("cut.t3pa", "Index\tMatrix Index\t[ToA]\tToT\tFToA\tOverflow\n0\t5\t10");
    for (const std::string& path : {missing, empty, cut}) {
        errors.clear();
        ASSERT_TRUE(replayAndWait(file, w, path)) << path;
        spin(50);
        EXPECT_EQ(w->ui->btReplay->text(), "Replay data") << path;
        EXPECT_TRUE(w->ui->btReplay->isEnabled()) << path;
    }
    // A damaged row, a header without rows and random bytes: the replay ends there, the status
    // line keeps the reason in red, naming the file (and the row).
    const std::string damaged = writeText("damaged.t3pa", t3pafix::clusterRows(300, 151));
    const std::string headerOnly = writeText("header.t3pa", t3pafix::header());
    const std::string noise = writeText("noise.t3pa", t3pafix::randomBytes(4096));
    const struct {
        std::string path;
        QString expected;
    } failures[] = {
        {damaged, QString::fromStdString("Row 151 of the file (" + damaged +
                                         ") does not hold six numbers: the rest of the file is not read.")},
        {headerOnly, QString::fromStdString("The file (" + headerOnly + ") holds no pixel rows.")},
        {noise, QString::fromStdString(noise + ")")},
    };
    for (const auto& f : failures) {
        errors.clear();
        ASSERT_TRUE(replayAndWait(file, w, f.path)) << f.path;
        spin(50);
        ASSERT_FALSE(errors.isEmpty()) << f.path;
        EXPECT_TRUE(errors.last().contains(f.expected)) << errors.last().toStdString();
        EXPECT_TRUE(w->messageLabel->text().contains(f.expected)) << w->messageLabel->text().toStdString();
        EXPECT_EQ(w->messageLabel->toolTip(), w->messageLabel->text());
        EXPECT_EQ(w->messageLabel->styleSheet(), "color: red;") << f.path;
    }
    // A damaged file before a good one: the end still names it; after a replay of good files
    // alone nothing stays.
    const std::string good = writeText("good.t3pa", hitRows(50));
    ASSERT_TRUE(replayAndWait(file, w, damaged + ";" + good));
    spin(50);
    EXPECT_EQ(w->messageLabel->text(),
              QString::fromStdString("Replay finished; 1 of 2 files could not be read (first: " + damaged +
                                     "). Row 151 of the file (" + damaged +
                                     ") does not hold six numbers: the rest of the file is not read."));
    EXPECT_EQ(w->messageLabel->styleSheet(), "color: red;");
    ASSERT_TRUE(replayAndWait(file, w, good));
    spin(50);
    EXPECT_EQ(w->messageLabel->text(), "");
    // Null paths count as empty.
    ASSERT_TRUE(replayAndWait(file, w, ""));
    EXPECT_EQ(api()->siReplayData(file, nullptr, nullptr) <= 0, true);
    ASSERT_TRUE(waitUntil([&] { return !api()->siIsRunning(file) && !w->replaying; }));
    QObject::disconnect(link);
}

TEST(HuescanWindow, SavedSpectraFramesAndUnwritablePaths)
{
    zv::IDev* file = deviceOfType(ZV_DEVTYPE_DATADEV);
    MainWindow* w = openWindow(file);
    ASSERT_NE(w, nullptr);
    IHuescan* h = api();
    ASSERT_TRUE(replayAndWait(file, w, writeText("save.t3pa", hitRows(400))));

    // The caller frees its text at once: the queued call has its own copy.
    const std::string target = dir() + "/spectra.txt";
    std::filesystem::remove(target);
    char* path = strdup(target.c_str());
    EXPECT_EQ(h->siSaveSpectra(file, path), 0);
    memset(path, 'x', strlen(path));
    free(path);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(target) && std::filesystem::file_size(target) > 0; }));
    spin(100);
    const std::string text = slurp(target);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 65536);

    // Waiting saves return the window's result; an unwritable place (below a plain file, so
    // that also a privileged user cannot make it) gives a negative one.
    const std::string blocker = writeText("plainfile", "x");
    const std::string bad = blocker + "/sub";
    EXPECT_EQ(h->siSaveFrames(file, (dir() + "/frames.txt").c_str(), 0), 0);
    EXPECT_LT(h->siSaveFrames(file, (bad + "/frames.txt").c_str(), 1), 0);
    EXPECT_EQ(h->siSaveFrames(file, nullptr, 1) < 0, true);
    // Queued saves to unwritable places return 0 and write nothing.
    w->messageLabel->clear();
    EXPECT_EQ(h->siSaveSpectra(file, (bad + "/s.txt").c_str()), 0);
    EXPECT_EQ(h->siSaveSumFrame(file, (bad + "/sum.txt").c_str(), 1, true), 0);
    EXPECT_EQ(h->siSaveSpectra(file, nullptr), 0);
    spin(100);
    EXPECT_TRUE(std::filesystem::is_regular_file(blocker));
    EXPECT_TRUE(w->messageLabel->text().startsWith("Cannot save file")) << w->messageLabel->text().toStdString();
    const std::string sum = dir() + "/sum1.txt";
    EXPECT_EQ(h->siSaveSumFrame(file, sum.c_str(), 2, true), 0);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(sum); }));
}

TEST(HuescanWindow, SaveAsFramesWritesTheChosenMultiFrameForm)
{
    zv::IDev* file = deviceOfType(ZV_DEVTYPE_DATADEV);
    MainWindow* w = openWindow(file);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(replayAndWait(file, w, writeText("forms.t3pa", hitRows(400))));
    const int bins = w->dataBinCount();
    ASSERT_GT(bins, 0);
    // The form asked after the file name decides how the frames are written.
    const struct {
        const char* form;
        const char* name;
    } forms[] = {{"Binary Matrix", "binmatrix.zmf"}, {"ASCII Sparse", "asciisparse.zmf"}};
    for (const auto& f : forms) {
        SCOPED_TRACE(f.form);
        const std::string target = dir() + "/" + f.name;
        QString asked;
        {
            ModalScript script(8000);
            script.then(devhelmtest::stepOn<QFileDialog>("save as multi-frame", [&](QFileDialog* d) {
                d->selectNameFilter("Zarvo Multi Frame (*.zmf)");
                d->setDirectory(QString::fromStdString(dir()));
                d->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(target));
                static_cast<QDialog*>(d)->accept();
            }));
            script.then(devhelmtest::stepOn<QInputDialog>("choose the form", [&](QInputDialog* d) {
                asked = d->labelText();
                d->setTextValue(f.form);
                d->accept();
            }));
            QTest::mouseClick(w->ui->btSaveDataFrames, Qt::LeftButton);
            EXPECT_FALSE(script.failed());
        }
        EXPECT_EQ(asked, "Please select the type of multi frame file");
        ASSERT_TRUE(std::filesystem::exists(target));
        zv::IDataMgr* mgr = core()->dataMgr();
        EXPECT_EQ(mgr->frameCountInFile(target.c_str()), uint32_t(bins));
        // Every bin comes back as written: bin 10 holds the hits of ToT 100.
        zv::IMpxFrame* frame = mgr->loadFrame(target.c_str(), 10);
        ASSERT_NE(frame, nullptr);
        EXPECT_GT(frame->sum(), 0);
        frame->decRefCount();
        const std::string bytes = slurp(target).substr(0, 4096);
        const bool text = std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\n' || c == '\t' || c == '\r' || (c >= 32 && c < 127); });
        if (std::string(f.form) == "Binary Matrix") {
            EXPECT_FALSE(text);
            EXPECT_GE(std::filesystem::file_size(target), uint64_t(bins) * 65536u * 4u);
        } else {
            EXPECT_TRUE(text);
            EXPECT_LT(std::filesystem::file_size(target), uint64_t(bins) * 65536u);
        }
    }
}

TEST(HuescanPlugin, LiveMeasurementEndsIdle)
{
    zv::IDev* mpx2 = deviceOfType(ZV_DEVTYPE_MPX2);
    MainWindow* w = openWindow(mpx2);
    ASSERT_NE(w, nullptr);
    IHuescan* h = api();
    const int rc = h->siStart(mpx2, 0.05, 0.5, "", true);
    if (rc == 0) {
        EXPECT_EQ(w->ui->btStartStop->text(), "Stop");
        EXPECT_EQ(h->siStart(mpx2, 0.05, 0.5, "", true), -1);  // already measuring
        ASSERT_TRUE(waitUntil([&] { return !h->siIsRunning(mpx2) && !w->measuring; }, 20000));
    } else {
        // A refused start leaves the window idle at once.
        EXPECT_LT(rc, 0);
        EXPECT_FALSE(w->measuring);
    }
    EXPECT_EQ(w->ui->btStartStop->text(), "Start");
    EXPECT_TRUE(w->ui->btStartStop->isEnabled());
    EXPECT_TRUE(w->ui->btReplay->isEnabled());
    EXPECT_EQ(h->siStop(mpx2), 0);
}

TEST(HuescanWindow, ReplayButtonWithACalibrationOfAnotherSize)
{
    zv::IDev* file = deviceOfType(ZV_DEVTYPE_DATADEV);
    MainWindow* w = openWindow(file);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(replayAndWait(file, w, writeText("first.t3pa", hitRows(100))));  // a 256 x 256 engine
    const std::string folder = dir() + "/calib";
    std::filesystem::create_directories(folder);
    for (const char* n : {"calib/cal_a.txt", "calib/cal_b.txt", "calib/cal_c.txt", "calib/cal_t.txt"})
        writeMatrix(n, 256, 256, n[10] == 'a' ? 1.0 : 0.0);
    writeMatrix("small.txt", 4, 3, 7);  // a frame of 4 x 3 pixels
    QString title, text;
    {
        ModalScript script(8000);
        script.then(devhelmtest::chooseFiles(QString::fromStdString(dir()), {"small.txt"}))
            .then(devhelmtest::stepOn<QMessageBox>("answer Yes", [&](QMessageBox* box) {
                title = box->windowTitle();
                text = box->text();
                box->button(QMessageBox::Yes)->click();
            }))
            .then(devhelmtest::chooseFiles(QString::fromStdString(folder),
                                           {"cal_a.txt", "cal_b.txt", "cal_c.txt", "cal_t.txt"}));
        QTest::mouseClick(w->ui->btReplay, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return script.pending() == 0; }, 15000));
        EXPECT_FALSE(script.failed());
    }
    EXPECT_EQ(title, "Calibration");
    EXPECT_EQ(text, "No energy calibration loaded. Do you want to load calibration (xml or abct files)?");
    ASSERT_TRUE(waitUntil([&] { return !w->isRunningOrReplaying() && !w->replaying; }));
    EXPECT_TRUE(w->engine->isCalibrationLoaded());
    EXPECT_EQ(w->messageLabel->text(), "Calibration and replayed data dimension mismatch.");
    EXPECT_EQ(w->messageLabel->styleSheet(), "color: red;");
    EXPECT_EQ(w->ui->btReplay->text(), "Replay data");
    EXPECT_TRUE(w->ui->btReplay->isEnabled());
}

TEST(HuescanWindow, MeasurementFilesOpenedAndSaved)
{
    zv::IDev* file = deviceOfType(ZV_DEVTYPE_DATADEV);
    MainWindow* w = openWindow(file);
    ASSERT_NE(w, nullptr);
    IHuescan* h = api();
    h->siSetParameters(file, 0, 100, 10, 1, true);
    spin(50);
    ASSERT_TRUE(replayAndWait(file, w, writeText("meas.t3pa", hitRows(200))));
    const std::string saved = dir() + "/run.bstg";
    std::filesystem::remove(saved);
    {
        ModalScript script;
        script.then(devhelmtest::typeSaveName(QString::fromStdString(saved)));
        w->ui->acSave->trigger();
        EXPECT_FALSE(script.failed());
    }
    ASSERT_TRUE(std::filesystem::exists(saved));

    // Back to 500 bins; opening the file brings its 10 bins to the energy controls.
    h->siSetParameters(file, 0, 5000, 500, 1, true);
    spin(50);
    ASSERT_TRUE(replayAndWait(file, w, writeText("meas2.t3pa", hitRows(50))));
    EXPECT_EQ(w->ui->slEnergy->maximum(), 499);
    openStateFile(w, "run.bstg");
    EXPECT_EQ(w->ui->slEnergy->maximum(), 9);
    EXPECT_EQ(w->ui->edTo->text(), "100");
    EXPECT_EQ(w->dataBinCount(), 10);

    // An unreadable file: the warning, and the data stay.
    writeText("bad.bstg", "not a measurement");
    QString title, text;
    openStateFile(w, "bad.bstg", &title, &text);
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(text, "Opening measuremenet failed.\n(-109)");
    EXPECT_EQ(w->dataBinCount(), 10);
    h->siSetParameters(file, 0, 5000, 500, 1, true);
    spin(50);
}

// A state file whose axis or size was changed after it was saved no longer matches its
// spectra: it is refused with the engine's code and reason, and the data shown stay.
TEST(HuescanWindow, StateFileWhoseParametersDisagreeWithItsDataIsRefused)
{
    zv::IDev* file = deviceOfType(ZV_DEVTYPE_DATADEV);
    MainWindow* w = openWindow(file);
    ASSERT_NE(w, nullptr);
    IHuescan* h = api();
    h->siSetParameters(file, 0, 100, 10, 1, true);
    spin(50);
    ASSERT_TRUE(replayAndWait(file, w, writeText("state.t3pa", hitRows(300))));
    ASSERT_EQ(w->dataBinCount(), 10);
    const std::string saved = dir() + "/good.bstg";
    ASSERT_EQ(w->engine->saveToFile(saved), 0);
    const std::string spectrumBefore = dir() + "/before.txt";
    ASSERT_EQ(w->saveDataAsSpectrumToFile(spectrumBefore.c_str()), 0);

    const struct {
        const char* name;
        std::function<void(BinConfigFile&)> change;
        const char* item;
    } cases[] = {
        {"to.bstg", [](BinConfigFile& f) { f.setInt("Pars", "SpectTo", 200); }, "SpectConstVolCount"},
        {"step.bstg", [](BinConfigFile& f) { f.setDouble("Pars", "SpectStep", 5.0); }, "SpectConstVolCount"},
        {"from.bstg", [](BinConfigFile& f) { f.setInt("Pars", "SpectFrom", 50); }, "SpectConstVolCount"},
        {"width.bstg", [](BinConfigFile& f) { f.setInt("Stg", "Width", 128); }, "SpectConstVolCount"},
        {"global.bstg",
         [](BinConfigFile& f) {
             const std::vector<uint32_t> eleven(11, 1);
             f.setBuffer("Stg", "SpectGlbClVolume", eleven.data(), eleven.size() * 4);
         },
         "SpectGlbClVolume"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BinConfigFile edited(saved.c_str());
        ASSERT_EQ(edited.load(), 0);
        c.change(edited);
        const std::string path = dir() + "/" + c.name;
        edited.setFilePath(path.c_str());
        ASSERT_EQ(edited.save(), 0);
        QString title, text;
        openStateFile(w, c.name, &title, &text);
        EXPECT_EQ(title, "Error");
        EXPECT_TRUE(text.startsWith(QString("Opening measuremenet failed.\n(-109) The state file %1 does not match its "
                                            "data: \"%2\" holds ")
                                        .arg(QString::fromStdString(path), c.item)))
            << text.toStdString();
        // Nothing of the refused file was taken: the spectra saved now are those from before.
        EXPECT_EQ(w->dataBinCount(), 10);
        EXPECT_EQ(w->engine->spectTo, 100);
        EXPECT_EQ(w->engine->spectStep, 10.0);
        const std::string spectrumAfter = dir() + "/after.txt";
        ASSERT_EQ(w->saveDataAsSpectrumToFile(spectrumAfter.c_str()), 0);
        EXPECT_EQ(slurp(spectrumAfter), slurp(spectrumBefore));
    }
    // The file as saved still opens.
    openStateFile(w, "good.bstg");
    EXPECT_EQ(w->dataBinCount(), 10);
    h->siSetParameters(file, 0, 5000, 500, 1, true);
    spin(50);
}

TEST(HuescanPlugin, TooHighIntensityAsksOrRefuses)
{
    zv::IDev* tpx3 = deviceOfType(ZV_DEVTYPE_TPX3);
    MainWindow* w = openWindow(tpx3);
    ASSERT_NE(w, nullptr);
    simhw::ISimDev* sim = simControl(simhw::DECLARED_FIRST_SERIAL + 2);
    ASSERT_NE(sim, nullptr);
    ASSERT_NE(sim->pixelSetup(), nullptr);
    std::vector<uint32_t> noisy;
    for (uint32_t i = 0; i < 2100; ++i)
        noisy.push_back(i * 31);
    sim->pixelSetup()->noisyPixels = noisy;
    {
        // The test frame and the question belong to the run, on its own thread.
        devhelmtest::BoxAnswerer answer(QMessageBox::No);
        QTest::mouseClick(w->ui->btStartStop, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return !answer.seen.isEmpty(); }, 10000));
        EXPECT_EQ(answer.seen.first(),
                  "Maximum intensity: The radiation intensity is too high for online processing. Do you want to "
                  "continue ?");
        ASSERT_TRUE(waitUntil([&] { return !w->measuring && !api()->siIsRunning(tpx3); }, 10000));
        // A script is never asked: the run ends without measuring.
        EXPECT_EQ(api()->siStart(tpx3, 0.1, 1, "", true), 0);
        ASSERT_TRUE(waitUntil([&] { return !w->measuring && !api()->siIsRunning(tpx3); }, 10000));
        EXPECT_EQ(answer.seen.size(), 1);
    }
    EXPECT_EQ(w->ui->btStartStop->text(), "Start");
    EXPECT_TRUE(w->ui->btStartStop->isEnabled());
    sim->pixelSetup()->noisyPixels.clear();
}

TEST(HuescanWindow, DestroyedDuringAReplay)
{
    zv::IDev* file = deviceOfType(ZV_DEVTYPE_DATADEV);
    zv::ISettings* store = core()->createPluginSettings("huescan_gone", file, ZV_STGTYPE_INI);
    ASSERT_NE(store, nullptr);
    QISettings settings(store, true);
    const std::string big = writeText("big.t3pa", hitRows(200000));
    auto* w = new MainWindow(nullptr, core(), file, &settings);
    ASSERT_EQ(w->replayData({QString::fromStdString(big), QString::fromStdString(big)}, QString()), 0);
    EXPECT_TRUE(w->isRunningOrReplaying());
    QElapsedTimer t;
    t.start();
    delete w;  // aborts and waits for the replay thread
    EXPECT_LT(t.elapsed(), 15000);
    spin(100);
}

TEST(HuescanWindow, SaveButtonsReportPlacesThatCannotBeWritten)
{
    zv::IDev* file = deviceOfType(ZV_DEVTYPE_DATADEV);
    MainWindow* w = openWindow(file);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(replayAndWait(file, w, writeText("boxes.t3pa", hitRows(100))));
    ASSERT_TRUE(w->ui->btSaveDataSpectrum->isEnabled());
    // No file can be made in /proc, also by a privileged user, and the dialogs accept the
    // name since the folder exists.
    struct Case {
        const char* name;
        std::function<void()> press;
        const char* title;
        const char* text;
    };
    const Case cases[] = {
        {"/proc/huescan_spectrum.txt", [&] { QTest::mouseClick(w->ui->btSaveDataSpectrum, Qt::LeftButton); }, "Error",
         "Cannot save file."},
    };
    for (const Case& c : cases) {
        QString title, text;
        ModalScript script(8000);
        script.then(devhelmtest::typeSaveName(QString::fromUtf8(c.name))).then(devhelmtest::readMessage(&title, &text));
        c.press();
        ASSERT_TRUE(waitUntil([&] { return script.pending() == 0; }, 15000)) << c.name;
        EXPECT_FALSE(script.failed()) << c.name;
        EXPECT_EQ(title, c.title) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
    // Start (not for the file device) and Replay are usable again after the frame save.
    EXPECT_TRUE(w->ui->btReplay->isEnabled());
    EXPECT_FALSE(w->savingFrames);
}

TEST(HuescanPlugin, RefusedStartLeavesTheWindowIdle)
{
    // The engine refuses to measure with the file device at once.
    zv::IDev* file = deviceOfType(ZV_DEVTYPE_DATADEV);
    MainWindow* w = openWindow(file);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(replayAndWait(file, w, writeText("before.t3pa", hitRows(100))));
    const int rc = api()->siStart(file, 0.05, 0.5, "", true);
    EXPECT_LT(rc, 0);
    EXPECT_FALSE(w->measuring);
    EXPECT_FALSE(api()->siIsRunning(file));
    EXPECT_EQ(w->ui->btStartStop->text(), "Start");
    EXPECT_FALSE(w->ui->btStartStop->isEnabled());  // the file device never measures
    EXPECT_TRUE(w->ui->btReplay->isEnabled());
    EXPECT_TRUE(w->ui->btSaveDataSpectrum->isEnabled());  // the data of the replay are still there
    EXPECT_TRUE(w->ui->btSaveDataFrames->isEnabled());
    EXPECT_EQ(w->messageLabel->styleSheet(), "color: red;");
    EXPECT_TRUE(w->messageLabel->text().startsWith("Cannot start measurement")) << w->messageLabel->text().toStdString();
    // And the window replays as before.
    int again = 1;
    ASSERT_TRUE(replayAndWait(file, w, writeText("after.t3pa", hitRows(100)), &again));
    EXPECT_EQ(again, 0);
}

// The status bar names the measurement file opened or the files replayed: a file refused
// leaves the name of what is still shown (its box says why), a replay that read nothing names
// nothing and says why, and a live measurement takes the name away.
TEST(HuescanWindow, TheStatusBarNamesTheFileShown)
{
    zv::IDev* file = deviceOfType(ZV_DEVTYPE_DATADEV);
    MainWindow* w = openWindow(file);
    ASSERT_NE(w, nullptr);
    auto named = [&] { return w->fileLabel->isHidden() ? QString() : w->fileLabel->text(); };
    IHuescan* h = api();
    h->siSetParameters(file, 0, 100, 10, 1, true);
    spin(50);
    const std::string replayed = writeText("named.t3pa", hitRows(100));
    ASSERT_TRUE(replayAndWait(file, w, replayed));
    EXPECT_EQ(named(), "File: named.t3pa");
    EXPECT_EQ(w->fileLabel->toolTip(), QString::fromStdString(replayed));
    ASSERT_EQ(w->engine->saveToFile(dir() + "/named.bstg"), 0);

    openStateFile(w, "named.bstg");
    EXPECT_EQ(named(), "File: named.bstg");
    writeText("notastate.bstg", "not a measurement");
    QString title, text;
    openStateFile(w, "notastate.bstg", &title, &text);
    EXPECT_TRUE(text.startsWith("Opening measuremenet failed.")) << text.toStdString();
    EXPECT_EQ(named(), "File: named.bstg");

    // A replay replaces the data before it reads: one that read nothing names nothing.
    ASSERT_TRUE(replayAndWait(file, w, dir() + "/absent.t3pa"));
    EXPECT_EQ(named(), QString());
    EXPECT_TRUE(w->messageLabel->text().contains("absent.t3pa")) << w->messageLabel->text().toStdString();
    h->siSetParameters(file, 0, 5000, 500, 1, true);
    spin(50);

    // A measurement after a replay.
    zv::IDev* mpx2 = deviceOfType(ZV_DEVTYPE_MPX2);
    MainWindow* live = openWindow(mpx2);
    ASSERT_NE(live, nullptr);
    live->fileLabel->setFiles({QString::fromStdString(replayed)});
    ASSERT_EQ(h->siStart(mpx2, 0.05, 0.3, "", true), 0);
    EXPECT_TRUE(live->fileLabel->isHidden());
    ASSERT_TRUE(waitUntil([&] { return !h->siIsRunning(mpx2) && !live->measuring; }, 20000));
    EXPECT_TRUE(live->fileLabel->isHidden());
    EXPECT_EQ(h->siStop(mpx2), 0);
}
