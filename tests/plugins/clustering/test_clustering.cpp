// The clustering plug-in loaded by a real core from "zarvo.ini" (the simulated hardware
// library, the file device, the GUI services object of the program, offscreen), driven through
// the device menus and its command interface; and the clustering window itself, made by the
// test on the same core, driven through its widgets; and a window whose device is unplugged
// during a replay. Every wait is bounded.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "../common/t3pafixtures.h"
#include "startclickguard.h"
#include "clustermgr.h"
#include "eqhost.h"
#include "eqsimlib.h"
#include "iclustering.h"
#include "mainwindow.h"
#include "modalscript.h"
#include "qisettings.h"
#include "ui_mainwindow.h"
#include "zv/IDevTpx3.h"
#include "zv/IZvPlugin.h"

using namespace eqtest;
using devhelmtest::ModalScript;
using PluginClustering::ClusterMgr;
using PluginClustering::MainWindow;

namespace {

// Past the Start button's hold of the second half of a double click.
void pastTheHold() { std::this_thread::sleep_for(std::chrono::milliseconds(StartClickGuard::kHoldMs + 20)); }

} // namespace

namespace {

IClustering* interfaceOf()
{
    zv::IPlugin* plugin = core() ? core()->plugin("clustering") : nullptr;
    zv::IObject* object = plugin ? plugin->privateInterface() : nullptr;
    return object && object->getObjectID() == IClustering::OBJECT_ID ? static_cast<IClustering*>(object) : nullptr;
}

std::string dir()
{
    const std::string d = configsDir() + "/../clusterdata";
    std::filesystem::create_directories(d);
    return std::filesystem::canonical(d).string();
}

std::string writeText(const std::string& name, const std::string& text)
{
    const std::string path = dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Delivers what the replay thread posted before it ended (its last status and its end), which a
// wait that sees the end may not have run yet. Always true, to end a wait's condition.
bool deliverPosted()
{
    QCoreApplication::sendPostedEvents();
    return true;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const char* kTwoHits = "Index\tMatrix Index\t[ToA]\tToT\tFToA\tOverflow\n0 0 100 10 0 0\n1 1 101 20 0 0\n";

// The window the device's menu entry opens (made on first use).
QWidget* openWindow(zv::IDev* device)
{
    const zv::IMenuItem* item = menuEntry(device, "Clustering");
    if (!item)
        return nullptr;
    item->callFunc();
    for (QWidget* w : windowsOfClass("PluginClustering::MainWindow"))
        if (w->windowTitle() == QString::fromStdString("Clustering (" + device->fullName() + ")"))
            return w;
    return nullptr;
}

} // namespace

TEST(ClusteringPlugin, MenuEntriesAndInterface)
{
    ASSERT_NE(core(), nullptr);
    std::set<int> with;
    for (zv::IDev* device : devices()) {
        const zv::IMenuItem* item = menuEntry(device, "Clustering");
        if (item) {
            with.insert(device->deviceType());
            EXPECT_STREQ(item->module(), "clustering");
        }
    }
    EXPECT_EQ(with, (std::set<int>{ZV_DEVTYPE_MPX2, ZV_DEVTYPE_TPX3, ZV_DEVTYPE_TPX2, ZV_DEVTYPE_DATADEV}));
    zv::IPlugin* plugin = core()->plugin("clustering");
    ASSERT_NE(plugin, nullptr);
    zv::IObject* object = plugin->privateInterface();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->getObjectID(), 1466545200u);
    EXPECT_STREQ(object->getObjectName(), "ClusteringInterface");

    // A device whose window was never opened, or no device at all.
    IClustering* c = interfaceOf();
    ASSERT_NE(c, nullptr);
    zv::IDev* tpx2 = deviceOfType(ZV_DEVTYPE_TPX2);
    for (zv::IDev* d : {tpx2, static_cast<zv::IDev*>(nullptr)}) {
        EXPECT_EQ(c->start(d), -1);
        EXPECT_EQ(c->stop(d), -1);
        EXPECT_FALSE(c->isRunning(d));
        EXPECT_EQ(c->replayData(d, "x.t3pa"), -1);
        EXPECT_EQ(c->clearData(d), -1);
        EXPECT_EQ(c->saveFrames(d, 0, "x.txt", 0), -1);
        EXPECT_EQ(c->setLogAllClusterLogFile(d, "a.clog"), -1);
        EXPECT_EQ(c->setLogOKClusterLogFile(d, "a.clog"), -1);
        EXPECT_EQ(c->setLogBadClusterLogFile(d, "a.clog"), -1);
    }
}

TEST(ClusteringPlugin, CommandsReachTheirOwnWindows)
{
    IClustering* c = interfaceOf();
    ASSERT_NE(c, nullptr);
    zv::IDev* mpx2 = deviceOfType(ZV_DEVTYPE_MPX2);
    zv::IDev* file = deviceOfType(ZV_DEVTYPE_DATADEV);
    QWidget* w1 = openWindow(mpx2);
    QWidget* w2 = openWindow(file);
    ASSERT_NE(w1, nullptr);
    ASSERT_NE(w2, nullptr);
    EXPECT_NE(w1, w2);
    EXPECT_TRUE(w1->isVisible());
    auto* start = w1->findChild<QPushButton*>("btStart");
    ASSERT_NE(start, nullptr);

    // start only starts and stop only stops; the other window stays idle.
    EXPECT_EQ(c->start(mpx2), 0);
    EXPECT_TRUE(c->isRunning(mpx2));
    EXPECT_FALSE(c->isRunning(file));
    EXPECT_EQ(start->text(), "Stop");
    EXPECT_EQ(c->start(mpx2), 0);
    EXPECT_TRUE(c->isRunning(mpx2));
    EXPECT_EQ(c->stop(mpx2), 0);
    EXPECT_FALSE(c->isRunning(mpx2));
    EXPECT_EQ(start->text(), "Start");
    EXPECT_EQ(c->stop(mpx2), 0);
    EXPECT_FALSE(c->isRunning(mpx2));

    // A replay asked for from a worker thread: 0 at once, the replay follows on the GUI
    // thread and writes the log set from that thread.
    const std::string input = writeText("plug.t3pa", kTwoHits);
    const std::string log = dir() + "/plug.clog";
    int logResult = 1, replayResult = 1;
    ASSERT_TRUE(offGuiThread([&] {
        logResult = c->setLogAllClusterLogFile(mpx2, log.c_str());
        replayResult = c->replayData(mpx2, input.c_str());
    }));
    EXPECT_EQ(logResult, 0);
    EXPECT_EQ(replayResult, 0);
    auto* replay = w1->findChild<QPushButton*>("btReplay");
    EXPECT_TRUE(waitUntil([&] { return slurp(log).size() > 0 && replay->text() == "Replay data..."; }, 20000));
    EXPECT_EQ(slurp(log), "Frame 1 (2500.000000, 0.000000 s)\n[0, 0, 10, 0] [1, 0, 20, 25] \n");

    // Frames saved by command: a per-pixel type with flags 2 puts all bins into one file.
    const std::string frames = dir() + "/cmd.txt";
    EXPECT_EQ(c->saveFrames(mpx2, 10, frames.c_str(), 2), 0);
    const std::string text = slurp(frames);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 65536);
    EXPECT_EQ(c->clearData(mpx2), 0);
    EXPECT_EQ(c->replayData(file, (dir() + "/missing.t3pa").c_str()), 0);
    auto* status = w2->findChild<QLabel*>("statusLabel");
    ASSERT_NE(status, nullptr);
    // The reader's message, then the end of the replay naming the file.
    EXPECT_TRUE(waitUntil([&] { return status->text() == QString::fromStdString(
                                           "Replay finished; 1 of 1 files could not be read (first: " + dir() +
                                           "/missing.t3pa)"); }, 10000)) << status->text().toStdString();
}

// ---- the window -----------------------------------------------------------------------------

struct WindowTest : ::testing::Test {
    void SetUp() override
    {
        device = deviceOfType(ZV_DEVTYPE_MPX2);
        ASSERT_NE(device, nullptr);
        window = std::make_unique<MainWindow>(nullptr, core(), device, nullptr);
        window->show();
    }
    zv::IDev* device = nullptr;
    std::unique_ptr<MainWindow> window;
};

TEST_F(WindowTest, TextsOfTimesAndCounts)
{
    EXPECT_EQ(MainWindow::elapsedText(3725.9), "1:2:5");
    EXPECT_EQ(MainWindow::elapsedText(2 * 3600 + 5 * 60 + 7.2), "2:5:7");
    EXPECT_EQ(MainWindow::elapsedText(0.4), "0:0:0");
    EXPECT_EQ(MainWindow::groupedNumber(1234567), "1 234 567");
    EXPECT_EQ(MainWindow::groupedNumber(999), "999");
    EXPECT_EQ(MainWindow::groupedNumber(1000), "1 000");
    EXPECT_EQ(window->windowTitle(), QString::fromStdString("Clustering (" + device->fullName() + ")"));
    EXPECT_EQ(window->statusLabel->text(), "Idle");
    EXPECT_EQ(window->ui->tabParams->currentIndex(), 1);
    EXPECT_EQ(window->ui->cmbFrame->count(), 13);
    EXPECT_EQ(window->ui->cmbSpectrum->count(), 6);
}

TEST_F(WindowTest, SaveAllWritesEveryFrameType)
{
    const std::string base = dir() + "/saveall";
    std::filesystem::create_directories(base);
    {
        ModalScript script;
        script.then(devhelmtest::typeSaveName(QString::fromStdString(base + "/run.txt")));
        QTest::mouseClick(window->ui->btSaveAll, Qt::LeftButton);
        EXPECT_FALSE(script.failed());
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(base))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names.size(), 13u);
    for (int i = 0; i < window->ui->cmbFrame->count(); ++i) {
        const std::string file = base + "/run - " + window->ui->cmbFrame->itemText(i).toStdString() + ".txt";
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
    }
    EXPECT_TRUE(std::filesystem::exists(base + "/run - OK Data.txt"));
    EXPECT_TRUE(std::filesystem::exists(base + "/run - Const Volume Average Size.txt"));
}

TEST_F(WindowTest, ClickSelectsThePixelAndClearUnchecksTheLogs)
{
    emit window->ui->mpxFrame->mFrame->clicked(3, 2, 40, 50, Qt::RightButton);
    EXPECT_EQ(window->clusterMgr->selectedPixelIndex(), 3 + 2 * 256);
    // A real click in the middle of the shown frame picks a pixel near its middle.
    window->resize(1078, 632);
    window->onClearData();
    QWidget* image = window->ui->mpxFrame->mFrame->image;
    ASSERT_TRUE(waitUntil([&] { return image->width() > 50 && image->height() > 50; }, 3000));
    QTest::mouseClick(image, Qt::LeftButton, {}, QPoint(image->width() / 2, image->height() / 2));
    const int picked = window->clusterMgr->selectedPixelIndex();
    EXPECT_NEAR(picked % 256, 128, 24) << picked;
    EXPECT_NEAR(picked / 256, 128, 24) << picked;

    // A cancelled log dialog leaves its box unchecked and the log off; a chosen name is the
    // log's path.
    {
        ModalScript script;
        script.then(devhelmtest::cancelDialog());
        QTest::mouseClick(window->ui->chbLogAll, Qt::LeftButton);
    }
    EXPECT_FALSE(window->ui->chbLogAll->isChecked());
    EXPECT_EQ(window->clusterMgr->logAllPath(), "");
    const std::string log = dir() + "/ok.clog";
    {
        ModalScript script;
        script.then(devhelmtest::typeSaveName(QString::fromStdString(log)));
        QTest::mouseClick(window->ui->chbLogOK, Qt::LeftButton);
    }
    EXPECT_TRUE(window->ui->chbLogOK->isChecked());
    EXPECT_EQ(window->clusterMgr->logOkPath(), log);
    window->ui->chbLogAll->setChecked(true);
    window->ui->chbLogBad->setChecked(true);
    QTest::mouseClick(window->ui->btClear, Qt::LeftButton);
    EXPECT_FALSE(window->ui->chbLogAll->isChecked());
    EXPECT_FALSE(window->ui->chbLogOK->isChecked());
    EXPECT_FALSE(window->ui->chbLogBad->isChecked());
    // Unchecking a ticked box switches its log off without a dialog.
    {
        ModalScript script;
        script.then(devhelmtest::typeSaveName(QString::fromStdString(log)));
        QTest::mouseClick(window->ui->chbLogOK, Qt::LeftButton);
    }
    EXPECT_EQ(window->clusterMgr->logOkPath(), log);
    {
        ModalScript script;
        QTest::mouseClick(window->ui->chbLogOK, Qt::LeftButton);
    }
    EXPECT_EQ(window->clusterMgr->logOkPath(), "");
}

TEST_F(WindowTest, StartShowsStopOnlyWhenTheManagerStarted)
{
    window->clusterMgr->globalSizeSpectStep = 0;
    QTest::mouseClick(window->ui->btStart, Qt::LeftButton);
    EXPECT_EQ(window->ui->btStart->text(), "Start");
    EXPECT_FALSE(window->clusterMgr->running.load());
    EXPECT_TRUE(waitUntil([&] { return window->statusLabel->text().startsWith("Invalid spectrum step"); }, 2000));
    EXPECT_EQ(window->statusLabel->styleSheet(), "color: rgb(255, 60, 0);");
    window->clusterMgr->globalSizeSpectStep = 1;
    // Each click past the button's hold of a double click's second half.
    pastTheHold();
    QTest::mouseClick(window->ui->btStart, Qt::LeftButton);
    EXPECT_EQ(window->ui->btStart->text(), "Stop");
    // A per-pixel type: the spin box counts its bins from 1, the slider from 0.
    window->ui->cmbFrame->setCurrentIndex(9);
    EXPECT_EQ(window->ui->sbFrame->maximum(), 300);
    EXPECT_EQ(window->ui->slFrames->maximum(), 299);
    // No replay while it runs: the button stays.
    window->onReplayData(QString::fromStdString(writeText("w.t3pa", kTwoHits)));
    EXPECT_EQ(window->ui->btReplay->text(), "Replay data...");
    pastTheHold();
    QTest::mouseClick(window->ui->btStart, Qt::LeftButton);
    EXPECT_EQ(window->ui->btStart->text(), "Start");
    EXPECT_TRUE(waitUntil([&] { return window->statusLabel->text() == "Idle"; }, 2000));
    EXPECT_EQ(window->statusLabel->styleSheet(), "color: white;");
}

TEST_F(WindowTest, ReplayShowsFrameSpectrumAndStatistics)
{
    std::string rows = "Index\tMatrix Index\t[ToA]\tToT\tFToA\tOverflow\n";
    for (int i = 0; i < 3000; ++i)
        rows += "0 " + std::to_string((i * 997) % 65536) + " " + std::to_string(i * 40) + " " + std::to_string(5 + i % 30) + " 0 0\n";
    window->onReplayData(QString::fromStdString(writeText("stats.t3pa", rows)));
    EXPECT_TRUE(waitUntil([&] { return window->ui->btReplay->text() == "Replay data..."; }, 20000));
    EXPECT_EQ(window->clusterMgr->pixelCount.load(), 3000u);
    EXPECT_NE(window->shownFrame.size(), 0u);
    double sum = 0;
    for (double v : window->shownFrame)
        sum += v;
    EXPECT_GT(sum, 0) << "the OK frame of the last batch is shown";
    QWDLayer* layer = window->ui->plot->dataArea->dataLayers.first();
    ASSERT_FALSE(layer->lines.isEmpty());
    EXPECT_EQ(window->ui->plot->labelTitle->text, "Global clstr size");
    window->ui->cmbSpectrum->setCurrentIndex(3);
    EXPECT_EQ(window->ui->plot->labelBottom->text, "Volume");
    EXPECT_EQ(layer->lines.size(), 9) << "one line per cluster size 1 to 9";
}

TEST_F(WindowTest, ShortReplayShowsItsEndAndItsStatistics)
{
    // Two hits replay in far less than the window's 500 ms refresh: the status and the
    // statistics still show how the replay ended, not "Running..." and zeros.
    window->onReplayData(QString::fromStdString(writeText("short.t3pa", kTwoHits)));
    ASSERT_TRUE(waitUntil([&] { return window->ui->btReplay->text() == "Replay data..."; }, 20000));
    ASSERT_TRUE(waitUntil([&] { return window->statusLabel->text() == "Replay finished"; }, 5000))
        << window->statusLabel->text().toStdString();
    EXPECT_EQ(window->statusLabel->styleSheet(), "color: white;");
    // The accumulated data name the file their clusters came from.
    EXPECT_EQ(window->fileLabel->text(), "File: short.t3pa");
    EXPECT_FALSE(window->fileLabel->isHidden());
    EXPECT_EQ(window->ui->lPrgPixels->text(), "2");
    EXPECT_EQ(window->ui->lPrgFrames->text(), QString::number(window->clusterMgr->frameCount.load()));
    EXPECT_EQ(window->ui->lPrgClusters->text(), QString::number(window->clusterMgr->clusterCount.load()));
    EXPECT_NE(window->ui->lPrgClusters->text(), "0");
    // The replay's own duration (a second at most unless the machine is very busy).
    EXPECT_TRUE(window->ui->lPrgTime->text().startsWith("0:0:")) << window->ui->lPrgTime->text().toStdString();
    EXPECT_EQ(window->ui->lPrgInvalid->text(), "0");
    // The time shown stays the time of the replay: later refreshes leave the labels alone.
    const QString shown = window->ui->lPrgPixels->text();
    QTest::qWait(600);
    EXPECT_EQ(window->ui->lPrgPixels->text(), shown);

    // A replay of which a file could not be read ends in orange-red, naming the file.
    const std::string missing = dir() + "/absent.t3pa";
    window->onReplayData(QString::fromStdString(missing));
    ASSERT_TRUE(waitUntil([&] { return window->ui->btReplay->text() == "Replay data..."; }, 20000));
    const QString expected = QString::fromStdString("Replay finished; 1 of 1 files could not be read (first: " + missing + ")");
    ASSERT_TRUE(waitUntil([&] { return window->statusLabel->text() == expected; }, 5000))
        << window->statusLabel->text().toStdString();
    EXPECT_EQ(window->statusLabel->styleSheet(), "color: rgb(255, 60, 0);");
    EXPECT_EQ(window->ui->lPrgPixels->text(), "0");
    // It added nothing: the name stays.
    EXPECT_EQ(window->fileLabel->text(), "File: short.t3pa");

    // Live clustering stopped: the statistics of its end.
    QTest::mouseClick(window->ui->btStart, Qt::LeftButton);
    ASSERT_EQ(window->ui->btStart->text(), "Stop");
    pastTheHold();
    QTest::mouseClick(window->ui->btStart, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return window->statusLabel->text() == "Idle"; }, 2000));
    EXPECT_EQ(window->ui->lPrgPixels->text(), "0");

    // Clear empties the data, and the name goes.
    window->ui->btClear->click();
    EXPECT_TRUE(window->fileLabel->isHidden());
}

TEST_F(WindowTest, ReplayOfADamagedOrForeignFileEndsInOrangeNamingFileAndRow)
{
    const auto replayAndWait = [&](const std::string& path) {
        window->onReplayData(QString::fromStdString(path));
        return waitUntil([&] { return window->ui->btReplay->text() == "Replay data..." &&
                                      window->statusLabel->text() != "Running..."; }, 20000);
    };
    const QString orange = QStringLiteral("color: rgb(255, 60, 0);");

    // Row 151 of 300 damaged: the 150 rows before it are clustered, the end says why.
    const std::string damaged = writeText("damaged.t3pa", t3pafix::clusterRows(300, 151));
    ASSERT_TRUE(replayAndWait(damaged));
    const QString expected = QString::fromStdString(
        "Replay finished; 1 of 1 files could not be read (first: " + damaged + "). Row 151 of the file (" + damaged +
        ") does not hold six numbers: the rest of the file is not read.");
    ASSERT_TRUE(waitUntil([&] { return window->statusLabel->text() == expected; }, 5000))
        << window->statusLabel->text().toStdString();
    EXPECT_EQ(window->statusLabel->styleSheet(), orange);
    // Cut at the window's edge, whole on hover.
    EXPECT_EQ(window->statusLabel->toolTip(), expected);
    EXPECT_EQ(window->ui->lPrgPixels->text(), "150");
    EXPECT_EQ(window->ui->lPrgClusters->text(), "50");

    // Random bytes are not a file that was read; a good file after them ends as usual.
    const std::string random = writeText("random.t3pa", t3pafix::randomBytes(4096));
    ASSERT_TRUE(replayAndWait(random));
    const QString head = QString::fromStdString("Replay finished; 1 of 1 files could not be read (first: " + random + "). ");
    ASSERT_TRUE(waitUntil([&] { return window->statusLabel->text().startsWith(head); }, 5000))
        << window->statusLabel->text().toStdString();
    EXPECT_TRUE(window->statusLabel->text().contains(QString::fromStdString("of the file (" + random + ")")))
        << window->statusLabel->text().toStdString();
    EXPECT_EQ(window->statusLabel->styleSheet(), orange);
    EXPECT_EQ(window->ui->lPrgPixels->text(), "0");

    ASSERT_TRUE(replayAndWait(writeText("good.t3pa", t3pafix::clusterRows(30))));
    ASSERT_TRUE(waitUntil([&] { return window->statusLabel->text() == "Replay finished"; }, 5000))
        << window->statusLabel->text().toStdString();
    EXPECT_EQ(window->ui->lPrgPixels->text(), "30");
    EXPECT_EQ(window->ui->lPrgClusters->text(), "10");
}

// Files under a name that is not theirs end the replay in the error colour, saying how many
// files and records could not be read, and give no cluster: a text as a cluster log and random
// bytes as a pixel list.
TEST_F(WindowTest, ReplayOfFilesUnderTheWrongNameSaysWhatWasNotRead)
{
    const QString orange = QStringLiteral("color: rgb(255, 60, 0);");
    struct Case {
        std::string file;
        std::string says;
    };
    const Case cases[] = {
        {writeText("readme.clog", "# Zarvo\n\nA suite for hybrid pixel detectors.\n[not a pixel] at all\n"),
         "Replay finished; 1 of 1 files and 3 records could not be read (first: "},
        {writeText("random.t3p", t3pafix::randomBytes(4096 + 5)), "Replay finished; 1 of 1 files and 257 records could not be read (first: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        window->onReplayData(QString::fromStdString(c.file));
        ASSERT_TRUE(waitUntil([&] { return window->ui->btReplay->text() == "Replay data..." &&
                                           window->statusLabel->text().startsWith("Replay finished"); }, 20000))
            << window->statusLabel->text().toStdString();
        const QString head = QString::fromStdString(c.says + c.file + ")");
        EXPECT_TRUE(window->statusLabel->text().startsWith(head)) << window->statusLabel->text().toStdString();
        EXPECT_EQ(window->statusLabel->styleSheet(), orange);
        EXPECT_EQ(window->ui->lPrgClusters->text(), "0");
    }
}

TEST_F(WindowTest, SaveSelectedAsksOnlyForPerPixelTypes)
{
    const std::string base = dir() + "/savesel";
    std::filesystem::create_directories(base);
    const auto lines = [](const std::string& path) {
        const std::string text = slurp(path);
        return std::count(text.begin(), text.end(), '\n');
    };
    const auto answer = [](QMessageBox::StandardButton button) {
        return devhelmtest::onWindow<QMessageBox>([button](QMessageBox* box) { box->button(button)->click(); });
    };
    // "Raw Sum": no question (a message box would have no step and fail the script).
    window->ui->cmbFrame->setCurrentIndex(ClusterMgr::FRAME_RAW_SUM);
    {
        ModalScript script;
        script.then(devhelmtest::typeSaveName(QString::fromStdString(base + "/raw.txt")));
        QTest::mouseClick(window->ui->btSaveSelected, Qt::LeftButton);
    }
    EXPECT_EQ(lines(base + "/raw.txt"), 256);
    // A per-pixel type, "No" to all frames: the bin at the slider.
    window->ui->cmbFrame->setCurrentIndex(ClusterMgr::FRAME_PP_VOLUME_COUNT);
    window->ui->sbFrame->setValue(5);
    EXPECT_EQ(window->ui->slFrames->value(), 4);
    {
        ModalScript script;
        script.then(devhelmtest::typeSaveName(QString::fromStdString(base + "/bin.txt"))).then(answer(QMessageBox::No));
        QTest::mouseClick(window->ui->btSaveSelected, Qt::LeftButton);
    }
    EXPECT_EQ(lines(base + "/bin.txt"), 256);
    // "Yes" to all frames and "Yes" to spectra: every bin of every pixel in one file.
    {
        ModalScript script;
        script.then(devhelmtest::typeSaveName(QString::fromStdString(base + "/all.txt")))
            .then(answer(QMessageBox::Yes))
            .then(answer(QMessageBox::Yes));
        QTest::mouseClick(window->ui->btSaveSelected, Qt::LeftButton);
    }
    EXPECT_EQ(lines(base + "/all.txt"), 65536);
    // Cancelled: nothing.
    {
        ModalScript script;
        script.then(devhelmtest::cancelDialog());
        QTest::mouseClick(window->ui->btSaveSelected, Qt::LeftButton);
    }
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(base))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 3u);
}

TEST(ClusteringWindow, ParametersComeFromAndGoBackToTheDeviceStore)
{
    zv::IDev* device = deviceOfType(ZV_DEVTYPE_TPX3);
    ASSERT_NE(device, nullptr);
    zv::ISettings* store = core()->createPluginSettings("clusteringwindow", device, 0);
    ASSERT_NE(store, nullptr);
    std::ofstream(store->getFilePath()).close();
    store->setInt("Timepix3", "parmaxframetoadiff", 321);
    auto* holder = new QISettings(store, true);
    {
        MainWindow w(nullptr, core(), device, holder);
        EXPECT_EQ(w.clusterMgr->maxFrameToaDiff, 321);
        w.clusterMgr->paramsResults.properties["Timepix3_parmaxframetoadiff"]->setValue(77);
    }
    EXPECT_EQ(store->getInt("Timepix3", "parmaxframetoadiff", -1), 77);
    delete holder;
}

// ---- a device that goes during a replay ---------------------------------------------------

namespace {

// Plugs a Timepix3 of the simulated library from another thread; the core's device once the
// plug-in gave it its menu entry, or null.
zv::IDev* plugTimepix3(const std::string& name, uint32_t serial)
{
    if (!offGuiThread([&] { simLibrary()->addFamilyDevice("tpx3", name.c_str(), serial); }, 20000))
        return nullptr;
    zv::IDev* device = nullptr;
    const auto find = [&] {
        for (zv::IDev* d : devices())
            if (d->fullName().rfind(name, 0) == 0)
                device = d;
        return device && menuEntry(device, "Clustering");
    };
    return waitUntil(find, 10000) ? device : nullptr;
}

} // namespace

// The plug-in's own window of a hot-plugged Timepix3, its device unplugged while the window
// replays a cluster log (held after the 37th cluster, in the middle of the eighth of twenty
// frames, until the removal is done): the replay needs no device and goes on to its end, its
// cluster log is the one the same replay wrote while the device was there, and the window
// stays, Start off, saying the device was removed, until it is closed.
TEST(ClusteringWindow, AFileReplayGoesOnToItsEndAfterTheDeviceWent)
{
    const uint32_t serial = 9471;
    const std::string name = "ReplayGoneTpx3";
    zv::IDev* device = plugTimepix3(name, serial);
    ASSERT_NE(device, nullptr);
    QPointer<MainWindow> window(static_cast<MainWindow*>(openWindow(device)));
    ASSERT_FALSE(window.isNull());
    std::string text;
    for (int frame = 0; frame < 20; ++frame) {
        text += "Frame " + std::to_string(frame + 1) + " (" + std::to_string(frame) + ".000000, 1.000000 s)\n";
        for (int i = 0; i < 5; ++i)
            text += "[" + std::to_string(i * 5 + frame) + ", " + std::to_string(i * 7 + 3) + ", 30] [" +
                    std::to_string(i * 5 + frame + 1) + ", " + std::to_string(i * 7 + 3) + ", 12] \n";
    }
    const std::string input = writeText("gone.clog", text);
    const auto replay = [&](const std::string& log) {
        window->cmdClearData();
        window->cmdSetLogAllClusterLogFile(log.c_str());
        window->cmdReplayData(input.c_str());
    };
    const auto replayEnded = [&] {
        return waitUntil([&] { return window && !window->clusterMgr->isReplaying() &&
                                      window->ui->btReplay->text() == "Replay data..."; }, 20000) &&
               deliverPosted();
    };
    const std::string reference = dir() + "/gone_reference.clog";
    replay(reference);
    ASSERT_TRUE(replayEnded());
    ASSERT_EQ(window->clusterMgr->frameCount.load(), 20u);

    std::atomic<bool> reached{false}, removed{false};
    int read = 0; // on the replay thread only
    window->clusterMgr->afterClusterLogCluster = [&] {
        if (++read != 37)
            return;
        reached = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!removed && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const std::string log = dir() + "/gone_after.clog";
    replay(log);
    ASSERT_TRUE(waitUntil([&] { return reached.load(); }, 20000));
    const bool unplugged = offGuiThread([&] { simLibrary()->unplug(serial); }, 40000);
    removed = true;
    ASSERT_TRUE(unplugged);
    ASSERT_TRUE(replayEnded()) << "the window went with its device";
    window->clusterMgr->afterClusterLogCluster = nullptr;
    EXPECT_EQ(window->clusterMgr->frameCount.load(), 20u);
    EXPECT_EQ(slurp(log), slurp(reference));
    // Time for the retirement a window without results gets.
    spin(300);
    ASSERT_FALSE(window.isNull());
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->ui->btStart->isEnabled());
    EXPECT_EQ(window->statusLabel->text(), "Replay finished (the device was removed)");
    // What it holds is still saved.
    const std::string frames = dir() + "/gone_frames.txt";
    std::filesystem::remove(frames);
    window->onSaveFrames(0, QString::fromStdString(frames), 0);
    EXPECT_GT(slurp(frames).size(), 0u);
    window->close();
    EXPECT_TRUE(waitUntil([&] { return window.isNull(); }, 5000)) << "a closed window stays";
}

// The same with a replay of a pixel file that calibrates its pixels with the device's own
// calibration, which cannot go on once the device went: it ends between two chunks, its cluster
// log holds the first frames of the replay the device saw to its end, whole, and the status
// names how many frames were kept.
TEST(ClusteringWindow, AReplayThatCalibratesThroughTheDeviceEndsOnAWholeFrame)
{
    const uint32_t serial = 9472;
    const std::string name = "CalibGoneTpx3";
    zv::IDev* device = plugTimepix3(name, serial);
    ASSERT_NE(device, nullptr);
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(device);
    ASSERT_NE(tpx3, nullptr);
    // E = (x - 1) / 2 on every pixel.
    std::vector<double> a(65536, 2), b(65536, 1), zero(65536, 0);
    ASSERT_EQ(tpx3->setCalibrationDataAbct(0, a.data(), b.data(), zero.data(), zero.data()), 0);
    QPointer<MainWindow> window(static_cast<MainWindow*>(openWindow(device)));
    ASSERT_FALSE(window.isNull());
    window->clusterMgr->calibrate = true;
    window->clusterMgr->calibrateFromCfg = true;
    const std::string input = writeText("calibgone.t3pa", t3pafix::clusterRows(3 * 100000));
    const auto replayEnded = [&] {
        return waitUntil([&] { return window && !window->clusterMgr->isReplaying() &&
                                      window->ui->btReplay->text() == "Replay data..."; }, 30000) &&
               deliverPosted();
    };
    const std::string reference = dir() + "/calibgone_reference.clog";
    window->cmdClearData();
    window->cmdSetLogAllClusterLogFile(reference.c_str());
    ASSERT_EQ(window->clusterMgr->loadData(std::vector<std::string>(8, input)), 0);
    ASSERT_TRUE(replayEnded());
    EXPECT_EQ(window->statusLabel->text(), "Replay finished");
    const uint64_t allFrames = window->clusterMgr->frameCount.load();
    ASSERT_GT(allFrames, 2u);

    const std::string log = dir() + "/calibgone_after.clog";
    window->cmdClearData();
    window->cmdSetLogAllClusterLogFile(log.c_str());
    ASSERT_EQ(window->clusterMgr->loadData(std::vector<std::string>(8, input)), 0);
    ASSERT_TRUE(waitUntil([&] { return window->clusterMgr->frameCount.load() > 0; }, 20000));
    ASSERT_TRUE(offGuiThread([&] { simLibrary()->unplug(serial); }, 40000));
    ASSERT_TRUE(replayEnded()) << "the window went with its device";
    EXPECT_LT(window->clusterMgr->frameCount.load(), allFrames) << "the replay ended before the device went";
    const uint64_t kept = window->clusterMgr->clusterCount.load();
    const std::string all = slurp(reference), part = slurp(log);
    ASSERT_FALSE(part.empty());
    ASSERT_LE(part.size(), all.size());
    EXPECT_EQ(all.compare(0, part.size(), part), 0) << "the log is no start of the whole replay's log";
    if (part.size() < all.size()) {
        EXPECT_EQ(all.substr(part.size(), 7), "\nFrame ") << "the log ends in the middle of a frame";
    }
    // Every cluster kept is in the log (each of three pixels: "[x, y, e, t]" three times).
    EXPECT_EQ(uint64_t(std::count(part.begin(), part.end(), '[')), 3 * kept);
    spin(300);
    ASSERT_FALSE(window.isNull());
    EXPECT_FALSE(window->ui->btStart->isEnabled());
    EXPECT_EQ(window->statusLabel->text(),
              QString("Replay stopped: the device whose calibration it uses was removed; the %1 clusters replayed "
                      "before are kept (the cluster logs end on a whole frame)")
                  .arg(kept));
    window->close();
    EXPECT_TRUE(waitUntil([&] { return window.isNull(); }, 5000)) << "a closed window stays";
}
