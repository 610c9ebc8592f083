// The neutron-imaging plug-in loaded by a real core from "zarvo.ini" (the simulated hardware
// library, the file device, the GUI services object of the program, offscreen), and the
// neutron-imaging window made by the tests on that core: the cluster image, the worker shares,
// the noisy-pixel rule, Timepix3 runs on the simulated device, replays and saving. Every wait
// is bounded.
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../common/t3pafixtures.h"
#include "eqhost.h"
#include "eqsimlib.h"
#include "quitmeter.h"
#include "mainwindow.h"
#include "modalscript.h"
#include "simhwlib/simcontrol.h"
#include "ui_mainwindow.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"
#include "zv/IParam.h"
#include "zv/IZvPlugin.h"

using namespace eqtest;
using PluginSlowbeam::MainWindow;

namespace {

std::string freshDir(const std::string& name)
{
    const std::string d = configsDir() + "/../slowbeam/" + name;
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return std::filesystem::canonical(d).string();
}

// Under the image's lock: a run's cluster threads add into the image meanwhile.
uint64_t total(MainWindow& w)
{
    SyncHold hold(w.mImageSync);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < w.mImage.size; ++i)
        sum += w.mImage.data[i];
    return sum;
}

// A window of the first device of that type, on a 256 x 256 image at the zoom.
std::unique_ptr<MainWindow> window(int type, int zoom = 6)
{
    auto w = std::make_unique<MainWindow>(nullptr, core(), deviceOfType(type), nullptr);
    w->ui->sbZoom->setValue(zoom);
    w->mWidth = w->mHeight = 256;
    w->prepareData();
    return w;
}

struct Hit {
    uint32_t x, y;
    float value;
};

// A cluster of the window's clusterer with those hits at one time.
t3cl::Cluster* cluster(MainWindow& w, const std::vector<Hit>& hits)
{
    t3cl::Cluster* c = w.mClusterer.createCluster();
    for (const Hit& h : hits)
        c->insertAsLast(w.mClusterer.createPixel(h.y * 256 + h.x, h.value, 1000.0));
    return c;
}

std::vector<Hit> row(uint32_t n, uint32_t x, uint32_t y, float value)
{
    std::vector<Hit> hits;
    for (uint32_t i = 0; i < n; ++i)
        hits.push_back({x + i, y, value});
    return hits;
}

// A text pixel file: one event per line (matrix index, ToA in 25 ns ticks, ToT).
std::string t3pa(const std::string& path, const std::vector<std::array<uint64_t, 3>>& events)
{
    std::ofstream out(path);
    out << "Index\tMatrix Index\t[ToA]\tToT\tFToA\tOverflow\n";
    uint64_t i = 0;
    for (const auto& e : events)
        out << i++ << "\t" << e[0] << "\t" << e[1] << "\t" << e[2] << "\t0\t0\n";
    return path;
}

// Ten touching pixels of row y from column x at one time.
std::vector<std::array<uint64_t, 3>> tenPixels(uint32_t x, uint32_t y, uint64_t toa)
{
    std::vector<std::array<uint64_t, 3>> events;
    for (uint32_t i = 0; i < 10; ++i)
        events.push_back({uint64_t(y) * 256 + x + i, toa, 20});
    return events;
}

bool replayDone(MainWindow* w) { return waitUntil([w] { return !w->mReplaying; }, 20000); }

} // namespace

// ---- the plug-in ---------------------------------------------------------------------------

TEST(SlowbeamPlugin, OnlyTimepixAndTimepix3DevicesGetTheMenuItemAndTheirWindow)
{
    ASSERT_NE(core(), nullptr);
    zv::IPlugin* plugin = core()->plugin("slowbeam");
    ASSERT_NE(plugin, nullptr);
    const struct {
        int type;
        bool entry;
    } cases[] = {{ZV_DEVTYPE_MPX2, true},  {ZV_DEVTYPE_TPX3, true},    {ZV_DEVTYPE_MPX3, false},
                 {ZV_DEVTYPE_TPX2, false}, {ZV_DEVTYPE_DATADEV, false}};
    for (const auto& c : cases) {
        zv::IDev* device = deviceOfType(c.type);
        ASSERT_NE(device, nullptr) << c.type;
        const zv::IMenuItem* item = menuEntry(device, "Neutron Imaging");
        EXPECT_EQ(item != nullptr, c.entry) << c.type;
        if (!item)
            continue;
        item->callFunc();
        const QString title = QString::fromStdString("Neutron Imaging (" + device->fullName() + ")");
        bool found = false;
        for (QWidget* w : windowsOfClass("PluginSlowbeam::MainWindow"))
            found = found || (w->windowTitle() == title && w->isVisible());
        EXPECT_TRUE(found) << title.toStdString();
    }
    for (QWidget* w : windowsOfClass("PluginSlowbeam::MainWindow"))
        w->close();
}

TEST(SlowbeamPlugin, DevicesPluggedInLaterGetTheItemOnlyForTimepixAndTimepix3)
{
    simhw::ISimHwLib* lib = simLibrary();
    ASSERT_NE(lib, nullptr);
    simhw::ISimDev* tpx3 = lib->addFamilyDevice("tpx3", "HotTpx3", 9201);
    simhw::ISimDev* mpx2 = lib->addFamilyDevice("mpx2", "HotMpx2", 9202);
    simhw::ISimDev* tpx2 = lib->addFamilyDevice("tpx2", "HotTpx2", 9203);
    ASSERT_TRUE(tpx3 && mpx2 && tpx2);
    ASSERT_TRUE(waitUntil([&] { return tpx3->coreDevice() && mpx2->coreDevice() && tpx2->coreDevice(); }));
    EXPECT_NE(menuEntry(tpx3->coreDevice(), "Neutron Imaging"), nullptr);
    EXPECT_NE(menuEntry(mpx2->coreDevice(), "Neutron Imaging"), nullptr);
    EXPECT_EQ(menuEntry(tpx2->coreDevice(), "Neutron Imaging"), nullptr);
    EXPECT_TRUE(offGuiThread([&] {
        lib->unplug(9201);
        lib->unplug(9202);
        lib->unplug(9203);
    }));
}

// ---- the cluster image ---------------------------------------------------------------------

TEST(SlowbeamImage, ClustersOfTenPixelsWithEnergyCountAtTheirCentroid)
{
    auto w = window(ZV_DEVTYPE_TPX3, 6);
    ASSERT_EQ(w->mImage.size, 1536u * 1536u);
    // Centroid x (10 x 102 + 11 x 98) / 200 = 10.49, y (3 x 100 + 4 x 100) / 200 = 3.5.
    std::vector<Hit> offCentre;
    for (int k = 0; k < 3; ++k)
        for (const Hit& h : {Hit{10, 3, 51}, Hit{10, 4, 51}, Hit{11, 3, 49}, Hit{11, 4, 49}})
            offCentre.push_back(h);
    const struct {
        const char* name;
        std::vector<Hit> hits;
        uint64_t counts;
    } cases[] = {
        {"nine pixels", row(9, 100, 100, 20), 0},
        {"ten pixels", row(10, 100, 100, 20), 1},
        {"energy 0", row(10, 100, 100, 0), 0},
        {"negative energy", row(10, 100, 100, -5), 0},
        {"centroid (10.49, 3.5)", offCentre, 1},
    };
    for (const auto& c : cases) {
        w->prepareData();
        t3cl::DoubleLinkedList<t3cl::Cluster> list;
        list.insertAsLast(cluster(*w, c.hits));
        w->analyzeClusterProps(list);
        w->analyzeClusters(list);
        EXPECT_EQ(list.count, 0u) << c.name;
        EXPECT_EQ(total(*w), c.counts) << c.name;
    }
    EXPECT_EQ(w->mImage.data[21 * 1536 + 63], 1u);
    // Ten pixels from column 100 of row 100: centroid (104.5, 100) lands at (627, 600).
    w->prepareData();
    t3cl::DoubleLinkedList<t3cl::Cluster> list;
    list.insertAsLast(cluster(*w, row(10, 100, 100, 20)));
    w->analyzeClusterProps(list);
    w->analyzeClusters(list);
    EXPECT_EQ(w->mImage.data[600 * 1536 + 627], 1u);
}

TEST(SlowbeamImage, WorkerSharesGiveTheRemainderToTheLastWorker)
{
    EXPECT_EQ(MainWindow::batchShares(499999, 8), std::vector<uint64_t>{499999});
    EXPECT_EQ(MainWindow::batchShares(500000, 8), std::vector<uint64_t>(8, 62500));
    const std::vector<uint64_t> odd = MainWindow::batchShares(500003, 8);
    ASSERT_EQ(odd.size(), 8u);
    EXPECT_EQ(odd.back(), 62503u);
    uint64_t sum = 0;
    for (uint64_t s : odd)
        sum += s;
    EXPECT_EQ(sum, 500003u);

    // Every event of the batch is clustered: 499 993 single hits and, as the last ten events,
    // one cluster of ten pixels that counts only when the remainder is clustered too.
    auto w = window(ZV_DEVTYPE_TPX3, 1);
    const uint64_t n = 500003;
    std::vector<zv::_Tpx3Pixel> events(n);
    for (uint64_t j = 0; j < n - 10; ++j)
        events[j] = {1000.0 + 1000.0 * double(j), 20.f, uint32_t((j * 2) % 65536)};
    for (uint64_t j = n - 10; j < n; ++j)
        events[j] = {1000.0 + 1000.0 * double(n), 20.f, uint32_t(200 * 256 + (j - (n - 10)))};
    std::vector<std::unique_ptr<t3cl::Tpx3Clusterer>> clusterers;
    uint64_t from = 0;
    for (uint64_t share : odd) {
        clusterers.emplace_back(new t3cl::Tpx3Clusterer(256, 256));
        w->analyzeTpx3Pixels(clusterers.back().get(), events.data() + from, share, true);
        from += share;
    }
    EXPECT_EQ(w->mProcessedCount.load(), n);
    EXPECT_EQ(total(*w), 1u);
    EXPECT_EQ(w->mImage.data[200 * 256 + 5], 1u);
}

TEST(SlowbeamImage, ABackwardJumpBeyondHalfAMillisecondClosesTheClustersAndDropsTheEvent)
{
    // Ten pixels at 1 ms, then ten at 1 ms - jump, the first of them the jumping event: only
    // a jump beyond 500 us drops that event, leaving nine.
    const struct {
        double jump;
        uint64_t counts;
    } cases[] = {{600000, 1}, {400000, 2}};
    for (const auto& c : cases) {
        auto w = window(ZV_DEVTYPE_TPX3, 1);
        std::vector<zv::_Tpx3Pixel> events;
        for (uint32_t i = 0; i < 10; ++i)
            events.push_back({1e6, 20.f, 10 * 256 + i});
        for (uint32_t i = 0; i < 10; ++i)
            events.push_back({1e6 - c.jump + (i ? 10 : 0), 20.f, 50 * 256 + i});
        t3cl::Tpx3Clusterer clusterer(256, 256);
        w->analyzeTpx3Pixels(&clusterer, events.data(), events.size(), true);
        EXPECT_EQ(total(*w), c.counts) << c.jump;
        EXPECT_EQ(w->mProcessedCount.load(), events.size()) << c.jump;
        EXPECT_EQ(w->mImage.data[10 * 256 + 5], 1u) << c.jump;
    }
}

TEST(SlowbeamImage, FramesAddEveryClusterButNegativeOrOutsideCentroids)
{
    auto w = window(ZV_DEVTYPE_MPX2, 2);
    zv::IDataMgr* data = core()->dataMgr();
    const auto make = [data](uint32_t size, uint8_t type) { return data->createFrame(size, size, type); };

    // A single pixel counts in the frame path; a signed cluster whose weighted centre lies
    // left of the matrix (10 at column 0, -9 at column 1: x = -9) would otherwise land at the
    // end of the row above.
    zv::IMpxFrame* i16 = make(256, ZV_FRAMETYPE_I16);
    ASSERT_NE(i16, nullptr);
    i16->dataI16()[3 * 256 + 4] = 7;
    i16->dataI16()[100 * 256 + 0] = 10;
    i16->dataI16()[100 * 256 + 1] = -9;
    // Opposite values: no weighted centre at all.
    i16->dataI16()[50 * 256 + 50] = 4;
    i16->dataI16()[50 * 256 + 51] = -4;
    w->analyzeFrame(i16);
    EXPECT_EQ(total(*w), 1u);
    EXPECT_EQ(w->mImage.data[6 * 512 + 8], 1u);
    i16->destroy();

    // Unsigned 16-bit frames add nothing.
    zv::IMpxFrame* u16 = make(256, 3);
    if (u16) {
        w->prepareData();
        if (auto* words = reinterpret_cast<uint16_t*>(u16->rawData()))
            words[10] = 5;
        w->analyzeFrame(u16);
        EXPECT_EQ(total(*w), 0u);
        u16->destroy();
    }

    // A frame larger than the image: its own matrix is searched, clusters beyond are dropped.
    zv::IMpxFrame* big = make(512, ZV_FRAMETYPE_DOUBLE);
    ASSERT_NE(big, nullptr);
    w->prepareData();
    big->dataDouble()[10 * 512 + 10] = 1.5;
    big->dataDouble()[400 * 512 + 400] = 1.5;
    big->dataDouble()[20 * 512 + 300] = 1.5;
    w->analyzeFrame(big);
    EXPECT_EQ(total(*w), 1u);
    EXPECT_EQ(w->mImage.data[20 * 512 + 20], 1u);
    big->destroy();
}

// ---- noisy pixels --------------------------------------------------------------------------

TEST(SlowbeamImage, NoisyPixelsAreThoseAboveTheFactorTimesTheMeanOfTheHitPixels)
{
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(deviceOfType(ZV_DEVTYPE_TPX3));
    ASSERT_NE(tpx3, nullptr);
    zv::IMpxPixCfg* kept = tpx3->createCopyOfPixCfg();
    ASSERT_NE(kept, nullptr);
    auto w = window(ZV_DEVTYPE_TPX3, 1);
    std::vector<zv::_Tpx3Pixel> events;
    for (uint32_t i = 0; i < 999; ++i)
        events.push_back({1000.0, 1.f, i});
    for (int k = 0; k < 1000; ++k)
        events.push_back({1000.0, 1.f, 5000});

    // Factor 10: mean 1.999, threshold 19.99: only the pixel of 1000 hits.
    EXPECT_EQ(w->maskNoisePixels(tpx3, events.data(), events.size(), 10), 0);
    EXPECT_TRUE(tpx3->pixCfg()->isMasked(5000));
    EXPECT_FALSE(tpx3->pixCfg()->isMasked(0));
    EXPECT_FALSE(tpx3->pixCfg()->isMasked(998));
    tpx3->setPixCfg(kept);

    // Factor 0 masks every pixel hit; pixels without a hit stay.
    EXPECT_EQ(w->maskNoisePixels(tpx3, events.data(), events.size(), 0), 0);
    EXPECT_TRUE(tpx3->pixCfg()->isMasked(0));
    EXPECT_TRUE(tpx3->pixCfg()->isMasked(998));
    EXPECT_FALSE(tpx3->pixCfg()->isMasked(999));
    tpx3->setPixCfg(kept);

    // No hit: nothing to mask and nothing written.
    EXPECT_EQ(w->maskNoisePixels(tpx3, nullptr, 0, 10), 0);
    EXPECT_FALSE(tpx3->pixCfg()->isMasked(5000));
    kept->destroy();
}

// ---- saving --------------------------------------------------------------------------------

TEST(SlowbeamImage, SaveWritesTheImageAsAMatrixAndNothingBeforeAnImage)
{
    auto fresh = std::make_unique<MainWindow>(nullptr, core(), deviceOfType(ZV_DEVTYPE_TPX3), nullptr);
    const std::string dir = freshDir("save");
    EXPECT_EQ(fresh->saveImage(QString::fromStdString(dir + "/none.txt")), -1005);
    EXPECT_FALSE(std::filesystem::exists(dir + "/none.txt"));
    fresh->on_btSaveFrame_clicked();
    EXPECT_FALSE(fresh->statusText().isEmpty());

    auto w = window(ZV_DEVTYPE_TPX3, 6);
    w->mImage.data[1536 * 2 + 7] = 3;
    const std::string path = dir + "/image.txt";
    ASSERT_EQ(w->saveImage(QString::fromStdString(path)), 0);
    std::ifstream in(path);
    std::string line;
    uint64_t lines = 0, sum = 0;
    bool widthsOk = true;
    while (std::getline(in, line)) {
        std::istringstream values(line);
        uint64_t v, n = 0;
        while (values >> v) {
            sum += v;
            ++n;
        }
        widthsOk = widthsOk && n == 1536;
        if (lines == 2) {
            EXPECT_EQ(line.substr(0, 15), "0 0 0 0 0 0 0 3");
        }
        ++lines;
    }
    EXPECT_EQ(lines, 1536u);
    EXPECT_TRUE(widthsOk);
    EXPECT_EQ(sum, 3u);
    // A folder that does not exist: the writer's failure code.
    EXPECT_LT(w->saveImage(QString::fromStdString(dir + "/missing/image.txt")), 0);
}

TEST(SlowbeamImage, SaveButtonWritesTheImageOfTheClickAndWarnsWhenTheWriteFails)
{
    auto w = window(ZV_DEVTYPE_TPX3, 1);
    w->mImage.data[5] = 2;
    const std::string dir = freshDir("click");
    const QString path = QString::fromStdString(dir + "/clicked.txt");
    {
        devhelmtest::ModalScript script;
        // A worker adds while the dialog is open: the file keeps the image of the click.
        script.then(devhelmtest::stepOn<QFileDialog>("add, then save", [&](QFileDialog* dialog) {
            w->mImage.data[7] = 9;
            dialog->setDirectory(QString::fromStdString(dir));
            dialog->findChild<QLineEdit*>("fileNameEdit")->setText(path);
            static_cast<QDialog*>(dialog)->accept();
        }));
        w->on_btSaveFrame_clicked();
        EXPECT_FALSE(script.failed());
    }
    std::ifstream in(path.toStdString());
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first.substr(0, 16), "0 0 0 0 0 2 0 0 ");

    // The folder goes away while the dialog is open: the write fails with a warning.
    const std::string gone = freshDir("gone");
    QString title, text;
    {
        devhelmtest::ModalScript script;
        script.then(devhelmtest::stepOn<QFileDialog>("save into a folder removed meanwhile", [&](QFileDialog* dialog) {
            dialog->setDirectory(QString::fromStdString(dir));
            dialog->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(gone + "/lost.txt"));
            std::filesystem::remove_all(gone);
            static_cast<QDialog*>(dialog)->accept();
        }));
        script.then(devhelmtest::readMessage(&title, &text));
        w->on_btSaveFrame_clicked();
        EXPECT_FALSE(script.failed());
    }
    EXPECT_EQ(title, "Save image");
    EXPECT_TRUE(text.startsWith(QString::fromStdString("Cannot write the image to " + gone))) << text.toStdString();
}

TEST(SlowbeamReplay, ReplayButtonAsksForFilesAndAbortsAReplay)
{
    const std::string dir = freshDir("button");
    t3pa(dir + "/one.t3pa", tenPixels(0, 10, 1000));
    auto w = window(ZV_DEVTYPE_TPX3, 1);
    {
        devhelmtest::ModalScript script;
        script.then(devhelmtest::chooseFiles(QString::fromStdString(dir), {"one.t3pa"}));
        w->on_btReplay_clicked();
        EXPECT_FALSE(script.failed());
    }
    ASSERT_TRUE(replayDone(w.get()));
    EXPECT_EQ(w->mImage.data[10 * 256 + 5], 1u);
    // A cancelled dialog starts nothing.
    {
        devhelmtest::ModalScript script;
        script.then(devhelmtest::cancelDialog());
        w->on_btReplay_clicked();
    }
    EXPECT_FALSE(w->mReplaying.load());
    EXPECT_EQ(w->mImage.data[10 * 256 + 5], 1u);

    // While replaying, the button aborts: no dialog, disabled until the replay has ended.
    std::vector<std::array<uint64_t, 3>> events;
    for (uint64_t c = 0; c < 200000; ++c)
        for (const auto& e : tenPixels(uint32_t(c % 240), uint32_t((c / 240) % 250), 1000 + c * 40))
            events.push_back(e);
    const std::string big = t3pa(dir + "/big.t3pa", events);
    ASSERT_EQ(w->replayData({QString::fromStdString(big), QString::fromStdString(big)}), 0);
    {
        devhelmtest::ModalScript script;
        w->on_btReplay_clicked();
        EXPECT_FALSE(script.failed());
    }
    EXPECT_FALSE(w->ui->btReplay->isEnabled());
    ASSERT_TRUE(replayDone(w.get()));
    EXPECT_EQ(w->ui->btReplay->text(), "Replay data");
    EXPECT_TRUE(w->ui->btReplay->isEnabled());
    EXPECT_LT(total(*w), 400000u);
}

// ---- replay --------------------------------------------------------------------------------

TEST(SlowbeamReplay, PixelFileAndClusterLogAddIntoOneImage)
{
    const std::string dir = freshDir("mixed");
    const std::string pixels = t3pa(dir + "/a.t3pa", tenPixels(20, 30, 1000));
    const std::string log = dir + "/b.clog";
    {
        std::ofstream out(log);
        out << "Frame 1 (0.000000, 1.000000 s)\n";
        for (uint32_t i = 0; i < 10; ++i)
            out << "[" << 100 + i << ", 40, 20] ";
        out << "\n";
    }
    auto w = window(ZV_DEVTYPE_TPX3, 6);
    ASSERT_EQ(w->replayData({QString::fromStdString(pixels), QString::fromStdString(log)}), 0);
    EXPECT_EQ(w->ui->btReplay->text(), "Abort");
    EXPECT_FALSE(w->ui->btStartStop->isEnabled());
    EXPECT_FALSE(w->ui->sbZoom->isEnabled());
    ASSERT_TRUE(replayDone(w.get()));
    EXPECT_EQ(w->mImage.size, 1536u * 1536u);
    EXPECT_EQ(total(*w), 2u);
    // (24.5, 30) and (104.5, 40) at zoom 6.
    EXPECT_EQ(w->mImage.data[180 * 1536 + 147], 1u);
    EXPECT_EQ(w->mImage.data[240 * 1536 + 627], 1u);
    EXPECT_EQ(w->ui->btReplay->text(), "Replay data");
    EXPECT_TRUE(w->ui->btStartStop->isEnabled());
}

TEST(SlowbeamReplay, AFirstFrameFileOf512SetsTheImageSize)
{
    const std::string dir = freshDir("big");
    const std::string frame = dir + "/f.txt";
    {
        std::ofstream out(frame);
        for (int y = 0; y < 512; ++y) {
            for (int x = 0; x < 512; ++x)
                out << ((y == 300 && x == 400) ? 5 : 0) << (x + 1 < 512 ? " " : "");
            out << "\n";
        }
    }
    const std::string pixels = t3pa(dir + "/p.t3pa", tenPixels(0, 0, 1000));
    auto w = window(ZV_DEVTYPE_TPX3, 2);
    ASSERT_EQ(w->replayData({QString::fromStdString(frame), QString::fromStdString(pixels)}), 0);
    ASSERT_TRUE(replayDone(w.get()));
    EXPECT_EQ(w->mWidth, 512u);
    EXPECT_EQ(w->mHeight, 512u);
    EXPECT_EQ(w->mImage.size, 1024u * 1024u);
    EXPECT_EQ(total(*w), 2u);
    EXPECT_EQ(w->mImage.data[600 * 1024 + 800], 1u);
    // The pixel file's cluster at (4.5, 0) of its own 256 x 256 chip.
    EXPECT_EQ(w->mImage.data[0 * 1024 + 9], 1u);
}

TEST(SlowbeamReplay, NamesInCapitalsAndBrokenFilesAddNothingAndEnd)
{
    const std::string dir = freshDir("bad");
    const std::string capital = t3pa(dir + "/a.T3PA", tenPixels(0, 0, 1000));
    const std::string empty = dir + "/e.t3pa";
    std::ofstream(empty).close();
    const std::string truncated = dir + "/t.t3pa";
    std::ofstream(truncated) << "Index\tMatrix Index\t[ToA]\tToT\tFToA\tOverflow\n0\t12\t10";
    const std::string binary = dir + "/b.t3p";
    std::ofstream(binary, std::ios::binary) << std::string(7, '\x01');
    const std::string raw = dir + "/r.t3r";
    std::ofstream(raw, std::ios::binary) << std::string(5, '\x02');
    const std::string broken = dir + "/c.clog";
    std::ofstream(broken) << "Frame 1 (0.000000, 1.000000 s)\n[1, 1, \n[x, y, z]\n]]][[\n" << std::string(70000, '[')
                          << "\nFrame 2\n[300, 300, 5] [2, 2, 5]\n";
    const std::string missing = dir + "/none.zmf";
    auto w = window(ZV_DEVTYPE_TPX3, 1);
    ASSERT_EQ(w->replayData({QString::fromStdString(capital), QString::fromStdString(empty),
                             QString::fromStdString(truncated), QString::fromStdString(binary),
                             QString::fromStdString(raw), QString::fromStdString(broken),
                             QString::fromStdString(missing)}),
              0);
    ASSERT_TRUE(replayDone(w.get()));
    EXPECT_EQ(total(*w), 0u);
    EXPECT_EQ(w->ui->btReplay->text(), "Replay data");
}

TEST(SlowbeamReplay, DamagedOrForeignPixelListEndsThereAndTheStatusBarSaysWhy)
{
    const std::string dir = freshDir("damaged");
    const auto write = [&](const char* name, const std::string& body) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << body;
        return path;
    };
    const auto replay = [&](const std::vector<std::string>& paths) {
        auto w = window(ZV_DEVTYPE_TPX3, 1);
        QList<QString> files;
        for (const std::string& p : paths)
            files.append(QString::fromStdString(p));
        EXPECT_EQ(w->replayData(files), 0);
        EXPECT_TRUE(replayDone(w.get()));
        return w;
    };
    // Clusters of ten pixels (the image takes no smaller ones); the image of the first 150
    // rows alone, to compare with.
    const int width = 10;
    const uint64_t first150 = total(*replay({write("first150.t3pa", t3pafix::clusterRows(150, 0, width))}));
    EXPECT_EQ(first150, 15u);

    // Row 151 of 300 damaged: the rows before it are in the image, the end says why.
    const std::string damaged = write("damaged.t3pa", t3pafix::clusterRows(300, 151, width));
    auto w = replay({damaged});
    EXPECT_EQ(total(*w), first150);
    EXPECT_EQ(w->statusText().toStdString(),
              "Replay finished; 1 of 1 files could not be read (first: " + damaged + "). Row 151 of the file (" +
                  damaged + ") does not hold six numbers: the rest of the file is not read.");

    // Random bytes beside a good file: the good one is in the image, the other is not read.
    const std::string random = write("random.t3pa", t3pafix::randomBytes(4096));
    w = replay({write("good.t3pa", t3pafix::clusterRows(150, 0, width)), random});
    EXPECT_EQ(total(*w), first150);
    const std::string status = w->statusText().toStdString();
    const std::string head = "Replay finished; 1 of 2 files could not be read (first: " + random + "). ";
    EXPECT_EQ(status.substr(0, head.size()), head) << status;
    EXPECT_NE(status.find("of the file (" + random + ")"), std::string::npos) << status;

    // A header without rows is a file not read either; a good file alone leaves no status.
    w = replay({write("header.t3pa", t3pafix::header())});
    EXPECT_EQ(w->statusText().toStdString(), "Replay finished; 1 of 1 files could not be read (first: " + dir +
                                                 "/header.t3pa). The file (" + dir + "/header.t3pa) holds no pixel rows.");
    w = replay({dir + "/good.t3pa"});
    EXPECT_EQ(w->statusText(), "");
}

TEST(SlowbeamReplay, ClosingTheWindowDuringAReplayStopsItAndWaits)
{
    const std::string dir = freshDir("close");
    std::vector<std::array<uint64_t, 3>> events;
    for (uint64_t c = 0; c < 300000; ++c)
        for (const auto& e : tenPixels(uint32_t(c % 240), uint32_t((c / 240) % 250), 1000 + c * 40))
            events.push_back(e);
    const std::string big = t3pa(dir + "/big.t3pa", events);
    auto w = window(ZV_DEVTYPE_TPX3, 1);
    ASSERT_EQ(w->replayData({QString::fromStdString(big), QString::fromStdString(big)}), 0);
    spin(30);
    EXPECT_TRUE(w->mReplaying.load());
    // The destructor stops the replay and returns only when its thread is done with the window.
    w.reset();
    SUCCEED();
}

TEST(SlowbeamReplay, AnAbortInTheSecondOfThreeFilesSkipsTheThird)
{
    const std::string dir = freshDir("abort");
    const std::string one = t3pa(dir + "/1.t3pa", tenPixels(0, 10, 1000));
    const std::string two = t3pa(dir + "/2.t3pa", tenPixels(0, 20, 1000));
    const std::string three = t3pa(dir + "/3.t3pa", tenPixels(0, 30, 1000));
    auto w = window(ZV_DEVTYPE_TPX3, 1);
    std::vector<QString> started;
    // On the replay thread, as the second file begins: the abort the button gives.
    QObject::connect(
        w.get(), &MainWindow::sigStatusText, w.get(),
        [&w, &started](QString text) {
            started.push_back(text);
            if (text.contains("2.t3pa")) {
                w->mClusterer.abort();
                w->mAbort = true;
            }
        },
        Qt::DirectConnection);
    ASSERT_EQ(w->replayData({QString::fromStdString(one), QString::fromStdString(two), QString::fromStdString(three)}),
              0);
    ASSERT_TRUE(replayDone(w.get()));
    ASSERT_EQ(started.size(), 2u);
    EXPECT_TRUE(started[0].startsWith("Procesing file ")) << started[0].toStdString();
    EXPECT_EQ(w->mImage.data[30 * 256 + 5], 0u);
    EXPECT_EQ(w->mImage.data[10 * 256 + 5], 1u);
    EXPECT_EQ(w->ui->btReplay->text(), "Replay data");
    EXPECT_TRUE(w->ui->btReplay->isEnabled());
}

// ---- Timepix3 runs on the simulated device ------------------------------------------------

namespace {

zv::IDevTpx3* readyTpx3()
{
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(deviceOfType(ZV_DEVTYPE_TPX3));
    if (!tpx3)
        return nullptr;
    zv::IParamMgr* params = tpx3->parameters();
    if (!params->hasParam("ProcessData")) {
        params->createBOOL("ProcessData", "", 1, nullptr, 0, 0);
        params->createU32("DDBuffSize", "", 7, nullptr, 0, 0);
        params->createU32("DDBlockSize", "", 8, nullptr, 0, 0);
        params->createU16("DDDummyDataSpeed", "", 9, nullptr, 0, 0);
    }
    params->get("ProcessData")->setBOOL(true);
    params->get("DDBuffSize")->setU32(7);
    params->get("DDBlockSize")->setU32(8);
    params->get("DDDummyDataSpeed")->setU16(9);
    return tpx3;
}

void expectRestored(zv::IDevTpx3* tpx3, uint8_t mode)
{
    zv::IParamMgr* params = tpx3->parameters();
    EXPECT_TRUE(params->get("ProcessData")->getBOOL());
    EXPECT_EQ(params->get("DDBuffSize")->getU32(), 7u);
    EXPECT_EQ(params->get("DDBlockSize")->getU32(), 8u);
    EXPECT_EQ(params->get("DDDummyDataSpeed")->getU16(), 9u);
    EXPECT_EQ(tpx3->operationMode(), mode);
    EXPECT_FALSE(tpx3->pixCfg()->isMasked(777));
}

// Each second: one cluster of ten pixels, 999 single hits and pixel 777 hit 1000 times
// (noisy).
std::vector<zv::_RawTpx3Pixel> secondOfEvents()
{
    std::vector<zv::_RawTpx3Pixel> events;
    const auto add = [&events](uint32_t index, uint64_t toa) {
        zv::_RawTpx3Pixel e{};
        e.index = index;
        e.toa = toa;
        e.tot = 20;
        events.push_back(e);
    };
    for (uint32_t i = 0; i < 10; ++i)
        add(128 * 256 + 60 + i, 100);
    for (uint32_t i = 0; i < 999; ++i)
        add(1024 + 2 * i, 1000 + 100 * i);
    for (uint32_t i = 0; i < 1000; ++i)
        add(777, 200000 + 100 * i);
    return events;
}

} // namespace

TEST(SlowbeamRun, MeasurementTimesGiveWholeSecondsAndTheDeviceIsRestored)
{
    zv::IDevTpx3* tpx3 = readyTpx3();
    ASSERT_NE(tpx3, nullptr);
    simhw::ISimDev* sim = simhw::control(tpx3->privateInterface());
    ASSERT_NE(sim, nullptr);
    sim->pixelSetup()->ddEvents = secondOfEvents();
    const uint8_t mode = tpx3->operationMode();
    const struct {
        double measTime;
        double seconds;
    } cases[] = {{2.5, 3}, {10, 10}, {0, 0}};
    for (const auto& c : cases) {
        auto w = window(ZV_DEVTYPE_TPX3, 1);
        w->mWorkerCount = 2;
        w->mPixelBufferCapacity = 100000;
        ASSERT_EQ(w->startMeasurement(0.1, c.measTime, true), 0) << c.measTime;
        EXPECT_EQ(w->ui->btStartStop->text(), "Stop");
        EXPECT_FALSE(w->ui->btReplay->isEnabled());
        EXPECT_EQ(w->startMeasurement(0.1, c.measTime, true), -1);
        if (c.measTime == 0) {
            ASSERT_TRUE(waitUntil([&w] { return w->mAcqSeconds.load() >= 2; }, 20000));
            // The noisy pixel is masked while the run goes on.
            EXPECT_TRUE(waitUntil([tpx3] { return tpx3->pixCfg()->isMasked(777); }, 5000));
            w->stopMeasurement();
        }
        ASSERT_TRUE(waitUntil([&w] { return !w->mMeasuring; }, 30000)) << c.measTime;
        spin(20);
        if (c.measTime != 0) {
            EXPECT_EQ(w->mAcqSeconds.load(), c.seconds);
        }
        EXPECT_EQ(w->mProcessedCount.load(), w->mPixelCount.load()) << c.measTime;
        if (c.measTime != 0) {
            EXPECT_EQ(w->mPixelCount.load(), uint64_t(c.seconds) * 2009u) << c.measTime;
            // The ten-pixel cluster of every second, at (64.5, 128).
            EXPECT_EQ(w->mImage.data[128 * 256 + 65], uint64_t(c.seconds)) << c.measTime;
        } else {
            // The stop ends the loop before the events of its second are taken, and aborts
            // the clustering of the second before it when that is still running.
            EXPECT_EQ(w->mPixelCount.load() % 2009u, 0u);
            EXPECT_LE(w->mImage.data[128 * 256 + 65], w->mPixelCount.load() / 2009u);
        }
        EXPECT_EQ(w->ui->btStartStop->text(), "Start");
        EXPECT_TRUE(w->ui->btStartStop->isEnabled());
        EXPECT_TRUE(w->rateText().startsWith("Pixels/s: ")) << w->rateText().toStdString();
        expectRestored(tpx3, mode);
    }
    sim->pixelSetup()->ddEvents.clear();
}

namespace {

// Everything the process writes to its standard output, and every Qt message, while it lives.
struct OutputCapture {
    std::string path;
    int saved = -1;
    static inline std::mutex lock;
    static inline QStringList messages;
    QtMessageHandler previous = nullptr;

    explicit OutputCapture(const std::string& file) : path(file)
    {
        std::fflush(stdout);
        saved = ::dup(1);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
        {
            std::lock_guard<std::mutex> hold(lock);
            messages.clear();
        }
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            std::lock_guard<std::mutex> hold(lock);
            messages << text;
        });
    }
    ~OutputCapture() { end(); }
    std::string end()
    {
        if (saved >= 0) {
            std::fflush(stdout);
            ::dup2(saved, 1);
            ::close(saved);
            saved = -1;
            qInstallMessageHandler(previous);
        }
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static QString allMessages()
    {
        std::lock_guard<std::mutex> hold(lock);
        return messages.join('\n');
    }
};

// The core log's lines of the plug-in, from every log file of the core.
std::string coreLogLinesOf(const std::string& module)
{
    std::string found;
    for (const auto& e : std::filesystem::directory_iterator(core()->logsDir())) {
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);)
            if (line.find("[" + module + "]") != std::string::npos)
                found += line + "\n";
    }
    return found;
}

} // namespace

TEST(SlowbeamRun, TheTraceOfARunGoesToTheCoreLogAtDebugLevelOnly)
{
    zv::IDevTpx3* tpx3 = readyTpx3();
    ASSERT_NE(tpx3, nullptr);
    simhw::ISimDev* sim = simhw::control(tpx3->privateInterface());
    ASSERT_NE(sim, nullptr);
    sim->pixelSetup()->ddEvents = secondOfEvents();
    const std::string dir = freshDir("trace");
    const auto run = [&](double seconds) {
        auto w = window(ZV_DEVTYPE_TPX3, 1);
        w->mWorkerCount = 2;
        w->mPixelBufferCapacity = 100000;
        EXPECT_EQ(w->startMeasurement(0.1, seconds, true), 0);
        EXPECT_TRUE(waitUntil([&w] { return !w->mMeasuring; }, 30000));
        spin(20);
        EXPECT_EQ(w->mAcqSeconds.load(), seconds);
    };
    const char* traced[] = {" Tpx3PixAcq", " Measuring", " Measured", "Started: ", "Finished: ", " Processed: ",
                            " Finished all"};

    // By default a run of two seconds prints nothing and logs none of its trace.
    const std::string before = coreLogLinesOf("slowbeam");
    {
        OutputCapture capture(dir + "/stdout.txt");
        run(2);
        const std::string printed = capture.end();
        for (const char* t : traced) {
            EXPECT_EQ(printed.find(t), std::string::npos) << t << " in: " << printed;
            EXPECT_FALSE(OutputCapture::allMessages().contains(t)) << t;
        }
    }
    EXPECT_EQ(coreLogLinesOf("slowbeam"), before);

    // With the plug-in's debug level on, the lines go to the core log under its name, still
    // nothing to the program's output.
    QLoggingCategory::setFilterRules("zarvo.slowbeam.debug=true");
    {
        OutputCapture capture(dir + "/stdout2.txt");
        run(1);
        const std::string printed = capture.end();
        EXPECT_EQ(printed.find(" Measuring"), std::string::npos) << printed;
    }
    QLoggingCategory::setFilterRules("zarvo.slowbeam.debug=false");
    const std::string logged = coreLogLinesOf("slowbeam").substr(before.size());
    for (const char* t : traced)
        EXPECT_NE(logged.find(t), std::string::npos) << t << " not in: " << logged;
    EXPECT_NE(logged.find("[slowbeam]: DBG "), std::string::npos) << logged;
    sim->pixelSetup()->ddEvents.clear();
}

TEST(SlowbeamFields, TimesThatAreNoFiniteNumberInRangeAreRefusedWithTheRange)
{
    auto w = window(ZV_DEVTYPE_MPX2, 1);
    auto* mpx = dynamic_cast<zv::IDevMpx*>(deviceOfType(ZV_DEVTYPE_MPX2));
    ASSERT_NE(mpx, nullptr);
    const QString range = QStringLiteral("a number from %1 to %2")
                              .arg(QString::number(mpx->acqTimeMin(), 'g', 10), QString::number(mpx->acqTimeMax(), 'g', 10));
    const struct {
        const char* frame;
        const char* integration;
        QString shown;
    } cases[] = {
        {"nan", "10", "Frame time: \"nan\" is not " + range},
        {"-1", "10", "Frame time: \"-1\" is not " + range},
        {"1e308", "10", "Frame time: \"1e308\" is not " + range},
        {"", "10", "Frame time: \"\" is not " + range},
        {"0,1", "nan", "Integration time: \"nan\" is not a number of at least 0"},
        {"0.1", "-5", "Integration time: \"-5\" is not a number of at least 0"},
        {"0.1", "inf", "Integration time: \"inf\" is not a number of at least 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.frame) + " / " + c.integration);
        // As a stored setting would put them there (the edits' validators keep most of these
        // from being typed).
        w->ui->edAcqTime->setText(c.frame);
        w->ui->edMeasTime->setText(c.integration);
        QString title, text;
        {
            devhelmtest::ModalScript script;
            script.then(devhelmtest::readMessage(&title, &text));
            w->ui->btStartStop->click();
        }
        EXPECT_EQ(title, "Error");
        EXPECT_EQ(text, c.shown);
        EXPECT_FALSE(w->mMeasuring);
        EXPECT_EQ(w->ui->btStartStop->text(), "Start");
        EXPECT_EQ(w->ui->edAcqTime->text(), c.frame);
    }
    if (const char* shot = getenv("SLOWBEAM_FIELDS_SHOT")) {
        w->show();
        QApplication::processEvents();
        EXPECT_TRUE(w->grab().save(shot));
    }
}

TEST(SlowbeamRun, CalibrationUseIsBackAfterTheRunAndAFailedBufferEndsTheRunWithAText)
{
    zv::IDevTpx3* tpx3 = readyTpx3();
    ASSERT_NE(tpx3, nullptr);
    const uint8_t mode = tpx3->operationMode();
    std::vector<double> a(65536, 1.0), zero(65536, 0.0);
    tpx3->setCalibrationDataAbct(0, a.data(), zero.data(), zero.data(), zero.data());
    ASSERT_TRUE(tpx3->hasCalibration());
    const struct {
        uint64_t capacity;
        bool fails;
    } cases[] = {{100000, false}, {uint64_t(1) << 60, true}};
    for (const auto& c : cases) {
        tpx3->useCalibration(true);
        auto w = window(ZV_DEVTYPE_TPX3, 1);
        w->mWorkerCount = 2;
        w->mPixelBufferCapacity = c.capacity;
        ASSERT_EQ(w->startMeasurement(0.1, 1, true), 0);
        ASSERT_TRUE(waitUntil([&w] { return !w->mMeasuring; }, 20000));
        spin(20);
        EXPECT_TRUE(tpx3->isUsingCalibration()) << c.capacity;
        EXPECT_EQ(w->statusText().startsWith("Cannot allocate the pixel buffer"), c.fails)
            << w->statusText().toStdString();
        EXPECT_EQ(w->mAcqSeconds.load(), c.fails ? 0 : 1);
        expectRestored(tpx3, mode);
    }
}

TEST(SlowbeamRun, TheIntensityQuestionComesWhenTheRateIsAboveTheMaximum)
{
    zv::IDevTpx3* tpx3 = readyTpx3();
    ASSERT_NE(tpx3, nullptr);
    const uint8_t mode = tpx3->operationMode();
    const struct {
        double maxRate;
        bool asked;
    } cases[] = {{1, true}, {1e15, false}};
    for (const auto& c : cases) {
        auto w = window(ZV_DEVTYPE_TPX3, 1);
        w->mMaxHitRate = c.maxRate;
        int questions = 0;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&questions] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
                    ++questions;
                    EXPECT_EQ(box->windowTitle(), "Maximum intensity");
                    box->button(QMessageBox::No)->click();
                }
        });
        poll.start(20);
        // The test frame and the question belong to the run: the start returns at once.
        EXPECT_EQ(w->startMeasurement(0.1, 1, true), 0);
        ASSERT_TRUE(waitUntil([&w] { return !w->mMeasuring; }, 20000));
        poll.stop();
        EXPECT_EQ(questions, c.asked ? 1 : 0) << c.maxRate;
        // Answered No: nothing measured.
        EXPECT_EQ(w->mAcqSeconds.load(), c.asked ? 0 : 1) << c.maxRate;
        EXPECT_EQ(w->ui->btStartStop->text(), "Start");
        EXPECT_EQ(tpx3->operationMode(), mode);
    }
}

TEST(SlowbeamRun, ClosingTheWindowDuringARunStopsItAndWaitsForItsThreads)
{
    zv::IDevTpx3* tpx3 = readyTpx3();
    ASSERT_NE(tpx3, nullptr);
    const uint8_t mode = tpx3->operationMode();
    auto w = window(ZV_DEVTYPE_TPX3, 1);
    w->mWorkerCount = 2;
    w->mPixelBufferCapacity = 100000;
    ASSERT_EQ(w->startMeasurement(0.1, 0, true), 0);
    ASSERT_TRUE(waitUntil([&w] { return w->mAcqSeconds.load() >= 1; }, 20000));
    w.reset();
    EXPECT_FALSE(tpx3->isAcquisitionRunning());
    expectRestored(tpx3, mode);

    // A Timepix frame run too.
    auto* mpx = dynamic_cast<zv::IDevMpx*>(deviceOfType(ZV_DEVTYPE_MPX2));
    ASSERT_NE(mpx, nullptr);
    auto f = window(ZV_DEVTYPE_MPX2, 1);
    ASSERT_EQ(f->startMeasurement(0.05, 0, true), 0);
    ASSERT_TRUE(waitUntil([mpx] { return mpx->isAcquisitionRunning(); }, 5000));
    spin(200);
    f.reset();
    EXPECT_TRUE(waitUntil([mpx] { return !mpx->isAcquisitionRunning(); }, 5000));
}

TEST(SlowbeamRun, TimepixFramesAreClusteredUntilTheMeasurementTime)
{
    auto* mpx = dynamic_cast<zv::IDevMpx*>(deviceOfType(ZV_DEVTYPE_MPX2));
    ASSERT_NE(mpx, nullptr);
    auto w = window(ZV_DEVTYPE_MPX2, 1);
    ASSERT_EQ(w->startMeasurement(0.05, 0.5, true), 0);
    ASSERT_TRUE(waitUntil([&w] { return !w->mMeasuring; }, 20000));
    EXPECT_TRUE(waitUntil([mpx] { return !mpx->isAcquisitionRunning(); }, 5000));
    // Every simulated frame is one cluster over the whole matrix, centred at (127.5, 127.5).
    EXPECT_GT(total(*w), 0u);
    EXPECT_EQ(total(*w), w->mImage.data[128 * 256 + 128]);
    EXPECT_EQ(w->ui->btStartStop->text(), "Start");
}

// ---- multi-chip devices, failing and vanishing devices -----------------------------------

namespace {

// A ten-pixel row of events from column x of row y, on a matrix columns wide.
void addRow(std::vector<zv::_RawTpx3Pixel>& events, uint32_t columns, uint32_t x, uint32_t y, uint64_t toa)
{
    for (uint32_t i = 0; i < 10; ++i) {
        zv::_RawTpx3Pixel e{};
        e.index = y * columns + x + i;
        e.toa = toa;
        e.tot = 20;
        events.push_back(e);
    }
}

// The plug-in's window of the device (made through its menu item), or null. It is the
// plug-in's own object, reached through its widgets only.
QWidget* pluginWindow(zv::IDev* device)
{
    const zv::IMenuItem* item = menuEntry(device, "Neutron Imaging");
    if (!item)
        return nullptr;
    item->callFunc();
    const QString title = QString::fromStdString("Neutron Imaging (" + device->fullName() + ")");
    for (QWidget* w : windowsOfClass("PluginSlowbeam::MainWindow"))
        if (w->windowTitle() == title && w->isVisible())
            return w;
    return nullptr;
}

// A core listener that hands a removal of its device to a window of the test, as the
// plug-in does for its own windows.
struct RemovalHook {
    MainWindow* window;
    zv::IDev* device;
    std::atomic<int> calls{0};
    std::atomic<bool> ended{false};
    RemovalHook(MainWindow* w, zv::IDev* d) : window(w), device(d)
    {
        core()->registerEvent(ZV_EVENT_DEVICE_REMOVED, &RemovalHook::onRemoved, long(this));
    }
    ~RemovalHook() { core()->unregisterEvent(ZV_EVENT_DEVICE_REMOVED, &RemovalHook::onRemoved, long(this)); }
    static void onRemoved(long value, long user)
    {
        auto* self = reinterpret_cast<RemovalHook*>(user);
        if (reinterpret_cast<zv::IDev*>(value) != self->device)
            return;
        ++self->calls;
        self->ended = self->window->stopForRemoval(30000);
    }
};

bool unplugOffGui(uint32_t serial)
{
    return offGuiThread([serial] { simLibrary()->unplug(serial); }, 40000);
}

} // namespace

TEST(SlowbeamRun, EveryChipOfATwoChipTimepix3IsClustered)
{
    simhw::ISimDev* sim = simLibrary()->addFamilyDevice("tpx3:2", "PairTpx3", 9311);
    ASSERT_NE(sim, nullptr);
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(sim->coreDevice());
    ASSERT_NE(tpx3, nullptr);
    ASSERT_EQ(tpx3->width(), 512u);
    ASSERT_EQ(tpx3->height(), 256u);
    std::vector<zv::_RawTpx3Pixel> events;
    // One cluster on each chip; the second one's events have indexes beyond one chip's.
    addRow(events, 512, 60, 128, 100);
    addRow(events, 512, 300, 200, 5000);
    sim->pixelSetup()->ddEvents = events;
    {
        auto w = std::make_unique<MainWindow>(nullptr, core(), tpx3, nullptr);
        // A replay covers one chip only: the window says so before anything runs.
        EXPECT_EQ(w->statusText(), "Replayed pixel files and cluster logs are clustered as one 256 x 256 chip");
        EXPECT_EQ(w->ui->btReplay->toolTip(), w->statusText());
        w->ui->sbZoom->setValue(1);
        w->mWorkerCount = 2;
        w->mPixelBufferCapacity = 100000;
        ASSERT_EQ(w->startMeasurement(0.1, 1, true), 0);
        ASSERT_TRUE(waitUntil([&w] { return !w->mMeasuring; }, 20000));
        ASSERT_EQ(w->mImage.size, 512u * 256u);
        // Centroids (64.5, 128) and (304.5, 200), each counted once, and nothing else.
        EXPECT_EQ(w->mImage.data[128 * 512 + 65], 1u);
        EXPECT_EQ(w->mImage.data[200 * 512 + 305], 1u);
        EXPECT_EQ(total(*w), 2u);
        EXPECT_EQ(w->mProcessedCount.load(), 20u);
    }
    EXPECT_TRUE(unplugOffGui(9311));
}

TEST(SlowbeamRun, ADeviceThatFailsEveryAcquisitionEndsTheRunWithItsReason)
{
    simhw::ISimDev* sim = simLibrary()->addFamilyDevice("tpx3", "FailingTpx3", 9312);
    ASSERT_NE(sim, nullptr);
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(sim->coreDevice());
    ASSERT_NE(tpx3, nullptr);
    sim->pixelSetup()->script.refuseStart = -1008;
    sim->pixelSetup()->script.refuseText = "Readout does not answer";
    {
        auto w = std::make_unique<MainWindow>(nullptr, core(), tpx3, nullptr);
        w->ui->sbZoom->setValue(1);
        w->mWorkerCount = 1;
        w->mPixelBufferCapacity = 1000;
        // Until stopped, but the first failure ends it.
        ASSERT_EQ(w->startMeasurement(0.1, 0, true), 0);
        ASSERT_TRUE(waitUntil([&w] { return !w->mMeasuring; }, 20000));
        EXPECT_TRUE(w->statusText().startsWith("Measurement failed: ")) << w->statusText().toStdString();
        // The failed second measured nothing.
        EXPECT_EQ(w->mAcqSeconds.load(), 0);
        EXPECT_EQ(w->ui->btStartStop->text(), "Start");
        EXPECT_TRUE(w->ui->btStartStop->isEnabled());
    }
    EXPECT_TRUE(unplugOffGui(9312));
}

TEST(SlowbeamRun, UnplugDuringARunStopsItAndTheWindowNeverReachesTheDeviceAgain)
{
    const struct {
        const char* family;
        uint32_t serial;
    } cases[] = {{"tpx3", 9321}, {"mpx2", 9322}};
    for (const auto& c : cases) {
        simhw::ISimDev* sim = simLibrary()->addFamilyDevice(c.family, "GoneSoon", c.serial);
        ASSERT_NE(sim, nullptr) << c.family;
        zv::IDev* device = sim->coreDevice();
        ASSERT_NE(device, nullptr);
        if (std::string(c.family) == "tpx3")
            sim->pixelSetup()->ddEvents = secondOfEvents();
        auto w = std::make_unique<MainWindow>(nullptr, core(), device, nullptr);
        w->ui->sbZoom->setValue(1);
        w->mWorkerCount = 2;
        w->mPixelBufferCapacity = 100000;
        RemovalHook hook(w.get(), device);
        ASSERT_EQ(w->startMeasurement(0.05, 0, true), 0) << c.family;
        ASSERT_TRUE(waitUntil([&w] { return total(*w) > 0; }, 20000)) << c.family;
        // The removal waits for the run's threads on the library's thread.
        ASSERT_TRUE(unplugOffGui(c.serial)) << c.family;
        EXPECT_EQ(hook.calls.load(), 1);
        EXPECT_TRUE(hook.ended) << c.family;
        EXPECT_TRUE(w->isDeviceRemoved());
        EXPECT_EQ(w->device(), nullptr);
        EXPECT_EQ(w->threadsRunning(), 0) << c.family;
        spin(300);
        EXPECT_FALSE(w->mMeasuring) << c.family;
        EXPECT_GT(total(*w), 0u) << "the image measured so far stays";
        EXPECT_FALSE(w->ui->btStartStop->isEnabled());
        EXPECT_EQ(w->statusText(), "The device was removed");
        // Start, pressed anyway, does nothing; replay and save still work without a device.
        w->on_btStartStop_clicked();
        EXPECT_FALSE(w->mMeasuring);
        EXPECT_EQ(w->statusText(), "The device was removed");
        EXPECT_EQ(w->startMeasurement(0.05, 1, true), -1);
        w->onTimer();
        EXPECT_TRUE(w->ui->btReplay->isEnabled());
        const std::string saved = freshDir("gone") + "/image.txt";
        EXPECT_EQ(w->saveImage(QString::fromStdString(saved)), 0);
        EXPECT_TRUE(std::filesystem::exists(saved));
        // The window closes without reaching the device.
        w.reset();
    }
}

// The plug-in's own window of a Timepix: Start, unplug during the run, then what is left.
TEST(SlowbeamRun, ThePluginWindowOfADeviceUnpluggedDuringItsRunLetsItGo)
{
    simhw::ISimDev* sim = simLibrary()->addFamilyDevice("mpx2", "GoneMpx2", 9323);
    ASSERT_NE(sim, nullptr);
    zv::IDev* device = sim->coreDevice();
    ASSERT_NE(device, nullptr);
    QPointer<QWidget> w = pluginWindow(device);
    ASSERT_FALSE(w.isNull());
    auto* start = w->findChild<QPushButton*>("btStartStop");
    ASSERT_NE(start, nullptr);
    start->click();
    ASSERT_EQ(start->text(), "Stop");
    auto* mpx = dynamic_cast<zv::IDevMpx*>(device);
    ASSERT_TRUE(waitUntil([mpx] { return mpx->isAcquisitionRunning(); }, 5000));
    spin(300);
    ASSERT_TRUE(unplugOffGui(9323));
    // Time for the image timer (2 s) to fire on a window whose device has gone.
    spin(2300);
    if (w) {
        EXPECT_FALSE(start->isEnabled());
        start->setEnabled(true);
        start->click();
        EXPECT_EQ(start->text(), "Start");
        w->close();
    }
}


// The plug-in's own window of a Timepix (reached through its widgets), its device unplugged
// while the window is idle (then Start is pressed), during a run, under the replay's file
// dialog (then a file is chosen) and under the image's save dialog (then a name is given):
// nothing reaches the freed device, the dialog's work is done without it, and a device
// plugged in again measures in a new window.
TEST(SlowbeamRun, UnpluggedIdleRunningAndUnderEachDialogThenPluggedInAgain)
{
    enum class When { Idle, Running, UnderLoadData, UnderSaveImage };
    const struct {
        const char* name;
        When when;
    } cases[] = {{"idle", When::Idle},
                 {"running", When::Running},
                 {"under Load data", When::UnderLoadData},
                 {"under Save image", When::UnderSaveImage}};
    const std::string dir = freshDir("unplugtable");
    const std::string pixels = t3pa(dir + "/one.t3pa", tenPixels(20, 30, 100));
    uint32_t serial = 9340;
    // The run's time in the status bar, once a frame came.
    const auto measuredFor = [](QWidget* w) {
        for (QLabel* label : w->findChildren<QLabel*>())
            if (label->text().startsWith("Time: ") && label->text() != "Time: 0 s")
                return true;
        return false;
    };
    for (const auto& c : cases) {
        ++serial;
        simhw::ISimDev* sim = simLibrary()->addFamilyDevice("mpx2", "TableMpx2", serial);
        ASSERT_NE(sim, nullptr) << c.name;
        QPointer<QWidget> w = pluginWindow(sim->coreDevice());
        ASSERT_FALSE(w.isNull()) << c.name;
        auto* start = w->findChild<QPushButton*>("btStartStop");
        ASSERT_NE(start, nullptr);
        const std::string saved = dir + "/saved_" + std::to_string(serial) + ".txt";
        bool unplugged = false;
        devhelmtest::ModalScript script(20000);
        switch (c.when) {
        case When::Idle:
            unplugged = unplugOffGui(serial);
            spin(100);
            if (w && start->isEnabled())
                start->click();
            break;
        case When::Running:
            start->click();
            ASSERT_TRUE(waitUntil([&] { return start->text() == "Stop"; }, 5000));
            spin(300);
            unplugged = unplugOffGui(serial);
            break;
        case When::UnderLoadData:
        case When::UnderSaveImage: {
            if (c.when == When::UnderSaveImage) {
                // An image to save first: a replay of one cluster.
                script.then(devhelmtest::chooseFiles(QString::fromStdString(dir), {"one.t3pa"}));
                w->findChild<QPushButton*>("btReplay")->click();
                ASSERT_TRUE(waitUntil([&] { return w->findChild<QPushButton*>("btReplay")->text() == "Replay data"; },
                                      20000));
            }
            script.then(devhelmtest::stepOn<QFileDialog>("unplug, then accept", [&](QFileDialog* dialog) {
                unplugged = unplugOffGui(serial);
                QCoreApplication::sendPostedEvents();
                EXPECT_TRUE(dialog->isVisible()) << c.name;
                dialog->setDirectory(QString::fromStdString(dir));
                dialog->findChild<QLineEdit*>("fileNameEdit")
                    ->setText(c.when == When::UnderSaveImage ? QString::fromStdString(saved) : QString("one.t3pa"));
                static_cast<QDialog*>(dialog)->accept();
            }));
            w->findChild<QPushButton*>(c.when == When::UnderSaveImage ? "btSaveFrame" : "btReplay")->click();
            break;
        }
        }
        EXPECT_TRUE(unplugged) << c.name;
        EXPECT_EQ(script.pending(), 0u) << c.name;
        // The timers (the image every 2 s) come and go on a window without its device.
        spin(2200);
        if (c.when == When::UnderSaveImage) {
            // What the window measured before the device went is written all the same.
            std::ifstream file(saved);
            std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            EXPECT_NE(all.find('1'), std::string::npos) << "the saved image holds the replayed cluster";
        }
        if (w) {
            EXPECT_FALSE(start->isEnabled()) << c.name;
            w->close();
        }

        // Plugged in again: a new window measures.
        simhw::ISimDev* again = simLibrary()->addFamilyDevice("mpx2", "TableMpx2", serial);
        ASSERT_NE(again, nullptr);
        QPointer<QWidget> next = pluginWindow(again->coreDevice());
        ASSERT_FALSE(next.isNull()) << c.name;
        ASSERT_NE(next.data(), w.data());
        auto* nextStart = next->findChild<QPushButton*>("btStartStop");
        ASSERT_TRUE(nextStart && nextStart->isEnabled());
        nextStart->click();
        EXPECT_TRUE(waitUntil([&] { return measuredFor(next); }, 10000)) << c.name;
        nextStart->click();
        EXPECT_TRUE(waitUntil([&] { return nextStart->text() == "Start"; }, 10000));
        next->close();
        EXPECT_TRUE(unplugOffGui(serial));
    }
}

// The plug-in's own window of a Timepix whose device is unplugged once it holds an image (a
// replay that has ended, and one still running): the window stays without its device, Start
// off, the replay goes on to its end (it reads files only, so its image is that of the same
// replay in a window that kept its device), and the image is saved through the window's
// button; closing the window then lets it go.
TEST(SlowbeamRun, AWindowWithAnImageStaysAfterItsDeviceWentAndTheImageIsSaved)
{
    const std::string dir = freshDir("keeps");
    // Clusters of ten pixels on a 20 x 20 grid, 1 us apart: none touches the one before.
    std::vector<std::array<uint64_t, 3>> events;
    for (uint64_t c = 0; c < 200000; ++c)
        for (const auto& e : tenPixels(uint32_t(c % 20) * 12, uint32_t((c / 20) % 20) * 12, 1000 + c * 40))
            events.push_back(e);
    const QString big = QString::fromStdString(t3pa(dir + "/big.t3pa", events));
    t3pa(dir + "/one.t3pa", tenPixels(20, 30, 100));
    uint64_t whole = 0;
    {
        auto reference = window(ZV_DEVTYPE_TPX3, 1);
        ASSERT_EQ(reference->replayData({big, big, big}), 0);
        ASSERT_TRUE(replayDone(reference.get()));
        whole = total(*reference);
    }
    ASSERT_GT(whole, 400000u);
    uint32_t serial = 9360;
    for (bool replaying : {false, true}) {
        SCOPED_TRACE(replaying ? "unplugged during a replay" : "unplugged after a replay");
        ++serial;
        simhw::ISimDev* sim = simLibrary()->addFamilyDevice("mpx2", "KeepsMpx2", serial);
        ASSERT_NE(sim, nullptr);
        QPointer<MainWindow> w(static_cast<MainWindow*>(pluginWindow(sim->coreDevice())));
        ASSERT_FALSE(w.isNull());
        w->ui->sbZoom->setValue(1);
        if (replaying) {
            ASSERT_EQ(w->replayData({big, big, big}), 0);
        } else {
            devhelmtest::ModalScript script(20000);
            script.then(devhelmtest::chooseFiles(QString::fromStdString(dir), {"one.t3pa"}));
            w->ui->btReplay->click();
            EXPECT_FALSE(script.failed());
        }
        if (!replaying)
            ASSERT_TRUE(replayDone(w.data()));
        ASSERT_TRUE(unplugOffGui(serial));
        if (replaying)
            EXPECT_TRUE(w && w->mReplaying) << "the replay ended before the device went";
        // Time for the retirement a window without results gets.
        spin(300);
        ASSERT_FALSE(w.isNull()) << "the window went with its device";
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(w->device(), nullptr);
        ASSERT_TRUE(replayDone(w.data()));
        EXPECT_EQ(total(*w), replaying ? whole : 1u);
        EXPECT_FALSE(w->ui->btStartStop->isEnabled());
        EXPECT_TRUE(w->ui->btReplay->isEnabled());
        EXPECT_TRUE(w->ui->btSaveFrame->isEnabled());
        EXPECT_EQ(w->statusText(), "The device was removed");
        const std::string saved = dir + "/saved_" + std::to_string(serial) + ".txt";
        {
            devhelmtest::ModalScript script(20000);
            script.then(devhelmtest::typeSaveName(QString::fromStdString(saved)));
            w->ui->btSaveFrame->click();
            EXPECT_FALSE(script.failed());
        }
        std::ifstream in(saved);
        uint64_t sum = 0;
        for (uint64_t value = 0; in >> value;)
            sum += value;
        EXPECT_EQ(sum, replaying ? whole : 1u) << saved;
        w->close();
        EXPECT_TRUE(waitUntil([&] { return w.isNull(); }, 5000)) << "a closed window stays";
    }
}

namespace {

// The plug-in's window of the Timepix3 (through its menu), its integration endless, while the
// device's starts take startDelayMs.
QPointer<MainWindow> pluginWindowWithSlowStarts(zv::IDevTpx3* tpx3, uint32_t startDelayMs)
{
    QPointer<MainWindow> w;
    simhw::ISimDev* sim = tpx3 ? simhw::control(tpx3->privateInterface()) : nullptr;
    const zv::IMenuItem* item = tpx3 ? menuEntry(tpx3, "Neutron Imaging") : nullptr;
    if (!sim || !item)
        return w;
    item->callFunc();
    for (QWidget* found : windowsOfClass("PluginSlowbeam::MainWindow"))
        w = static_cast<MainWindow*>(found);
    if (w) {
        sim->pixelSetup()->script.startDelayMs = startDelayMs;
        w->ui->edMeasTime->setText("0");
    }
    return w;
}

} // namespace

// Start and Stop while the Neutron Imaging window's measurement waits in its hit-rate test
// frame's start, which the device takes long to answer (and forgets a stop that comes before
// it): neither holds the GUI thread, the Stop ends the job at once, a new Start is refused with
// a reason while the test frame is still inside the device, and measures once it has left.
TEST(SlowbeamRun, StartAndStopDuringASlowStartLeaveTheGuiThreadFree)
{
    zv::IDevTpx3* tpx3 = readyTpx3();
    ASSERT_NE(tpx3, nullptr);
    QPointer<MainWindow> w = pluginWindowWithSlowStarts(tpx3, 3000);
    ASSERT_FALSE(w.isNull());
    corehost::GuiStallMeter meter;
    w->ui->btStartStop->click();
    spin(300);
    ASSERT_TRUE(w->mMeasuring);
    EXPECT_EQ(w->ui->btStartStop->text(), "Stop");
    w->ui->btStartStop->click();
    EXPECT_TRUE(waitUntil([&] { return !w->mMeasuring && w->threadsRunning() == 0; }, 1500));
    EXPECT_EQ(w->mAcqSeconds.load(), 0);
    simhw::control(tpx3->privateInterface())->pixelSetup()->script.startDelayMs = 0;
    ASSERT_TRUE(w->ui->btStartStop->isEnabled());
    w->ui->btStartStop->click();
    EXPECT_FALSE(w->mMeasuring);
    EXPECT_EQ(w->statusText(), "Cannot start measurement: the device has not finished the last start yet");
    const qint64 longest = meter.longestMs();
    std::printf("Start and Stop during a slow start: longest GUI wait %lld ms\n", static_cast<long long>(longest));
    EXPECT_LE(longest, 1000);
    // Once the test frame has left the device, a Start measures.
    spin(3500);
    w->ui->btStartStop->click();
    EXPECT_TRUE(w->mMeasuring);
    EXPECT_TRUE(waitUntil([&] { return w->mAcqSeconds.load() >= 1; }, 10000));
    w->ui->btStartStop->click();
    EXPECT_TRUE(waitUntil([&] { return !w->mMeasuring && w->threadsRunning() == 0; }, 10000));
}

// Start and then Quit as the program runs it while the Neutron Imaging window's measurement
// waits in a start that never answers (its hit-rate test frame's): the Start does not hold the
// GUI thread, the devices' close gives up on the start within its bound, and the GUI thread
// never waits long meanwhile. The core ends here: a process of its own.
TEST(SlowbeamRun, StartAndQuitDuringAStartThatNeverAnswersLeaveTheGuiThreadFree)
{
    zv::IDevTpx3* tpx3 = readyTpx3();
    ASSERT_NE(tpx3, nullptr);
    // Far beyond the Quit's bound; the process's own end waits for the start to return.
    QPointer<MainWindow> w = pluginWindowWithSlowStarts(tpx3, 10000);
    ASSERT_FALSE(w.isNull());
    {
        corehost::GuiStallMeter meter;
        w->ui->btStartStop->click();
        spin(500);
        const qint64 longest = meter.longestMs();
        std::printf("Start during a start that never answers: longest GUI wait %lld ms\n",
                    static_cast<long long>(longest));
        EXPECT_LE(longest, 1000);
    }
    ASSERT_TRUE(w->mMeasuring);
    corehost::expectQuitInAFewSeconds("neutron imaging", [] { exitCoreAsTheProgramDoes(); });
}

// The status bar names the files a replay read; a replay that read none names nothing and
// says why; a measurement takes the name away.
TEST(SlowbeamRun, TheStatusBarNamesTheReplayedFilesUntilARun)
{
    zv::IDevTpx3* tpx3 = readyTpx3();
    ASSERT_NE(tpx3, nullptr);
    const uint8_t mode = tpx3->operationMode();
    const std::string dir = freshDir("names");
    const std::string pixels = t3pa(dir + "/hits.t3pa", tenPixels(20, 30, 1000));
    auto w = window(ZV_DEVTYPE_TPX3, 1);
    auto named = [&w] { return w->mLblFile->isHidden() ? QString() : w->mLblFile->text(); };
    EXPECT_EQ(named(), QString());
    ASSERT_EQ(w->replayData({QString::fromStdString(pixels)}), 0);
    ASSERT_TRUE(replayDone(w.get()));
    EXPECT_EQ(named(), "File: hits.t3pa");
    EXPECT_EQ(w->mLblFile->toolTip(), QString::fromStdString(pixels));

    ASSERT_EQ(w->replayData({QString::fromStdString(dir + "/gone.t3pa")}), 0);
    ASSERT_TRUE(replayDone(w.get()));
    EXPECT_EQ(named(), QString());
    EXPECT_TRUE(w->statusText().contains("gone.t3pa")) << w->statusText().toStdString();

    ASSERT_EQ(w->replayData({QString::fromStdString(pixels), QString::fromStdString(dir + "/gone.t3pa")}), 0);
    ASSERT_TRUE(replayDone(w.get()));
    EXPECT_EQ(named(), "File: hits.t3pa");

    w->mWorkerCount = 2;
    w->mPixelBufferCapacity = 100000;
    ASSERT_EQ(w->startMeasurement(0.1, 1, true), 0);
    EXPECT_EQ(named(), QString());
    ASSERT_TRUE(waitUntil([&w] { return !w->mMeasuring; }, 20000));
    spin(20);
    EXPECT_EQ(named(), QString());
    expectRestored(tpx3, mode);
}
