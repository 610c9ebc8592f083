// The particle viewer's window on a core started in this program with the simulated hardware
// library: frames of scripted clusters from a continuous acquisition on the simulated
// Medipix2 device, the sounds of the highest particle types (through a recording output),
// buffer clearing, display ranges, the legend, settings that do not parse, a device that has
// gone, and no device at all. Every wait is bounded.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QSoundEffect>
#include <QUrl>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "colormap.h"
#include "eqhost.h"
#include "eqsimlib.h"
#include "mainwindow.h"
#include "modalscript.h"
#include "qmpxframe.h"
#include "simhwlib/simcontrol.h"
#include "soundqueue.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxFrame.h"

using namespace eqtest;
using PluginClickmeter::MainWindow;

namespace {

// Sounds as the window asks for them, each ending at once.
struct Recorder : PluginClickmeter::SoundOutput {
    // Shared because the recorder itself is moved into the window: a test keeps its own reference
    // and can read the list after the window is gone.
    std::shared_ptr<std::vector<int>> played = std::make_shared<std::vector<int>>();
    // Calling done() inside play() means that no sound is left unfinished, so the list fills as
    // fast as the window asks and does not depend on an audio device.
    void play(int index, double, std::function<void()> done) override
    {
        played->push_back(index);
        done();
    }
};

// The settings file of the windows that openWindow makes, in a folder of this process.
QString iniPath()
{
    // Static, so every call names the same file and the folder lasts until the program ends.
    static QTemporaryDir dir;
    return dir.filePath("clickmeter.ini");
}

// Opening the stream empties the old file, so no key of an earlier window carries over. The
// temporary stream is closed at the end of the statement, before a window can read the file.
void writeIni(const std::string& body) { std::ofstream(iniPath().toStdString()) << "[Settings]\n" << body; }

// Null when there is no such device, which the tests check before they use the result.
zv::IDevMpx* firstMpx2() { return dynamic_cast<zv::IDevMpx*>(deviceOfType(ZV_DEVTYPE_MPX2)); }

simhw::ISimDev* simOf(zv::IDev* device) { return device ? simhw::control(device->privateInterface()) : nullptr; }

struct Point {
    uint32_t x, y;
};

// Indexes are not checked: the frame must hold 65536 values and the points must lie below 256 in x
// and y. Points that are already set are overwritten.
void put(std::vector<uint32_t>& frame, const std::vector<Point>& pts, uint32_t value = 1)
{
    for (const Point& p : pts)
        frame[p.y * 256 + p.x] = value;
}

std::vector<Point> block(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h)
{
    std::vector<Point> pts;
    for (uint32_t y = y0; y < y0 + h; ++y)
        for (uint32_t x = x0; x < x0 + w; ++x)
            pts.push_back({x, y});
    return pts;
}

// Fifteen pixels along the top and fifteen down the left side. The side starts one row lower, so
// the corner is listed once and the track has 30 pixels.
std::vector<Point> ell(uint32_t x0, uint32_t y0)
{
    std::vector<Point> pts = block(x0, y0, 15, 1);
    for (uint32_t y = y0 + 1; y < y0 + 16; ++y)
        pts.push_back({x0, y});
    return pts;
}

// Seven clusters, found in the order of types 6, 3, 1, 5, 2, 3, 1.
std::vector<uint32_t> sevenClusters()
{
    // The clusters start in rows 5, 10, 30, 40, 60, 100 and 150, and a search row by row meets
    // them in that order. They do not touch each other, as a contact would merge two of them and
    // change the types.
    std::vector<uint32_t> f(65536, 0);
    put(f, block(10, 5, 25, 1));    // straight line: 6
    put(f, ell(200, 10));           // bent track: 3
    put(f, {{50, 30}});             // dot: 1
    put(f, block(60, 40, 12, 4));   // thick and long: 5
    put(f, block(100, 60, 2, 2));   // small blob: 2
    put(f, ell(10, 100));           // bent track: 3
    put(f, {{150, 150}});           // dot: 1
    return f;
}

// A frame of the core's data manager holding these values; the caller destroys it.
zv::IMpxFrame* coreFrame(const std::vector<uint32_t>& values, uint32_t width = 256, uint32_t height = 256,
                         uint8_t type = ZV_FRAMETYPE_U32)
{
    // Filled as U32 whatever type is asked for, and converted only after the values are in. This
    // way one source vector serves the frames of every type.
    zv::IMpxFrame* frame = core()->dataMgr()->createFrame(width, height, ZV_FRAMETYPE_U32);
    uint32_t* px = frame->dataU32();
    // Stops at the shorter of the two, so a vector that does not match the frame's size cannot
    // write past its end.
    for (size_t i = 0; i < values.size() && i < frame->size(); ++i)
        px[i] = values[i];
    if (type != ZV_FRAMETYPE_U32)
        frame->setFrameType(type);
    return frame;
}

// Counts pixels above zero, whether the buffer holds values or particle types.
size_t hits(const std::vector<double>& buffer)
{
    size_t n = 0;
    for (double v : buffer)
        n += v > 0;
    return n;
}

// A window with a recording sound output, initialised on the first Medipix2 device.
std::unique_ptr<MainWindow> openWindow(std::shared_ptr<std::vector<int>>* played = nullptr)
{
    auto w = std::make_unique<MainWindow>(nullptr, core());
    auto rec = std::make_unique<Recorder>();
    // The reference has to be taken before the recorder is moved into the window, as rec is null
    // after that.
    if (played)
        *played = rec->played;
    w->setSoundOutput(std::move(rec));
    // The sound output and the settings file are both in place before initialize(), which sets up
    // the device and can already lead to frames and sounds.
    w->setSettingsFile(iniPath());
    w->initialize();
    return w;
}

// Incremented before each use, so every device the tests add has a serial number of its own. The
// removal test unplugs its device by serial number.
uint32_t gSerial = 9300;

} // namespace

TEST(ClickmeterRun, SevenClustersSoundTheFiveHighestTypesInOrder)
{
    zv::IDevMpx* dev = firstMpx2();
    ASSERT_TRUE(dev);
    simhw::ISimDev* sim = simOf(dev);
    ASSERT_TRUE(sim);
    // Set before the window opens, so that the first frame it acquires already carries the
    // clusters.
    sim->pixelSetup()->frameValues = sevenClusters();
    writeIni("AcqTime = 0.05\nAcqCount = 5\nShowParticleType = true\n");
    std::shared_ptr<std::vector<int>> played;
    auto w = openWindow(&played);
    EXPECT_EQ(w->device(), dev);
    ASSERT_TRUE(waitUntil([&] { return played->size() >= 5; }, 10000));
    // The window goes first, which ends the sounds. Then the scripted values are cleared, so the
    // device does not hand these clusters to a later test.
    w.reset();
    sim->pixelSetup()->frameValues.clear();
    const std::vector<int> firstFrame(played->begin(), played->begin() + 5);
    // The types found are 6, 3, 1, 5, 2, 3, 1. The five highest are 6, 5, 3, 3, 2, and both dots
    // drop out. They sound in ascending order with index type - 1: 2, 3, 3, 5, 6 become 1, 2, 2,
    // 4, 5.
    EXPECT_EQ(firstFrame, (std::vector<int>{1, 2, 2, 4, 5}));
    // Every frame is the same: the sounds repeat in blocks of five.
    EXPECT_EQ(played->size() % 5, 0u);
}

TEST(ClickmeterRun, BufferShowsTypesOrValuesAndFrameIsNotConverted)
{
    zv::IDevMpx* dev = firstMpx2();
    ASSERT_TRUE(dev);
    writeIni("AcqTime = 100\nShowParticleType = true\n");
    auto w = openWindow();
    std::vector<uint32_t> values = sevenClusters();
    // Differs from the 1 of its neighbours, so the buffer reveals whether it holds the value (40)
    // or the type of the cluster (6).
    values[5 * 256 + 10] = 40; // one pixel of the straight line
    zv::IMpxFrame* frame = coreFrame(values, 256, 256, ZV_FRAMETYPE_I16);
    w->processFrame(frame);
    // The window must read an I16 frame without changing the type of the caller's frame.
    EXPECT_EQ(frame->frameType(), ZV_FRAMETYPE_I16);
    std::vector<double> buffer = w->buffer();
    EXPECT_EQ(buffer[5 * 256 + 10], 6.0);
    EXPECT_EQ(buffer[60 + 40 * 256], 5.0);
    EXPECT_EQ(buffer[150 * 256 + 150], 1.0);
    // One term per cluster, 139 pixels together: the type is painted on every pixel of a cluster
    // and nowhere else.
    EXPECT_EQ(hits(buffer), 25u + 30 + 1 + 48 + 4 + 30 + 1);
    frame->destroy();
    // Ends the first window before the second one is made. Assignment alone would build the new
    // window while the old one still held the device.
    w.reset();

    // Without ShowParticleType the same frame shows its pixel values.
    writeIni("AcqTime = 100\n");
    w = openWindow();
    frame = coreFrame(values, 256, 256, ZV_FRAMETYPE_DOUBLE);
    w->processFrame(frame);
    EXPECT_EQ(w->buffer()[5 * 256 + 10], 40.0);
    EXPECT_EQ(w->buffer()[5 * 256 + 11], 1.0);
    frame->destroy();
}

TEST(ClickmeterRun, BufferClearedAfterOccupancyAndAfterRefreshTime)
{
    ASSERT_TRUE(firstMpx2());
    struct Case {
        uint32_t pixels;
        bool cleared;
    };
    // 0.08 of 65536 is 5242.88: 5242 hit pixels stay, 5243 clear the buffer at the next frame.
    for (const Case& c : {Case{5242, false}, Case{5243, true}}) {
        SCOPED_TRACE(c.pixels);
        writeIni("AcqTime = 100\n");
        auto w = openWindow();
        std::vector<uint32_t> many(65536, 0);
        // Fills the rows from the top. 5242 pixels are 20 full rows and 122 pixels of the next.
        for (uint32_t i = 0; i < c.pixels; ++i)
            many[i] = 1;
        zv::IMpxFrame* first = coreFrame(many);
        w->processFrame(first);
        // Holds for 5243 as well: the frame that passes the limit is still shown whole, and the
        // clearing waits for the next one.
        EXPECT_EQ(hits(w->buffer()), c.pixels);
        std::vector<uint32_t> one(65536, 0);
        // The last pixel lies outside the filled rows, so it adds exactly one hit if the buffer
        // was kept.
        one[65535] = 2;
        zv::IMpxFrame* second = coreFrame(one);
        const double before = w->lastClearing();
        w->processFrame(second);
        // Kept: 5242 + 1 = 5243 hits. Cleared: just the one pixel of the second frame.
        EXPECT_EQ(hits(w->buffer()), c.cleared ? 1u : c.pixels + 1);
        EXPECT_EQ(w->lastClearing() > before, c.cleared);
        first->destroy();
        second->destroy();
    }

    writeIni("AcqTime = 100\nRefreshTime = 0.2\n");
    auto w = openWindow();
    std::vector<uint32_t> one(65536, 0);
    one[100] = 1;
    zv::IMpxFrame* a = coreFrame(one);
    w->processFrame(a);
    // The same frame again within the refresh time lands on the same pixel, so the count stays 1.
    w->processFrame(a);
    EXPECT_EQ(hits(w->buffer()), 1u);
    // 300 ms is longer than the refresh time of 0.2 s, so the next frame finds the buffer due for
    // clearing.
    spin(300);
    one[100] = 0;
    // The hit moves from pixel 100 to pixel 200. A buffer that was not cleared would hold both and
    // count 2.
    one[200] = 1;
    zv::IMpxFrame* b = coreFrame(one);
    w->processFrame(b);
    const std::vector<double> buffer = w->buffer();
    EXPECT_EQ(hits(buffer), 1u);
    EXPECT_EQ(buffer[200], 1.0);
    a->destroy();
    b->destroy();
}

TEST(ClickmeterRun, AutoRangeTypes)
{
    ASSERT_TRUE(firstMpx2());
    std::vector<uint32_t> values(65536, 0);
    // 3000 separate pixels, the last at 2999 * 7 = 20993, with values from 3 to 52. The other
    // pixels stay zero, which is what separates type 1 (minimum 0) from type 2 (smallest value
    // above zero, 3).
    for (uint32_t i = 0; i < 3000; ++i)
        values[i * 7] = 3 + i % 50;
    zv::IMpxFrame* frame = coreFrame(values);
    struct Case {
        int type;
        double min, max;
    };
    // Type 0 takes FrameMin and FrameMax from the settings. Types 3 to 6 cut 0.1, 0.5, 1 and 5
    // percent off each end, and the expected limits come from the frame's own fractile().
    const std::vector<Case> cases = {
        {0, 1.5, 4.5},
        {1, 0, 52},
        {2, 3, 52},
        {3, frame->fractile(0.001, 256), frame->fractile(0.999, 256)},
        {4, frame->fractile(0.005, 256), frame->fractile(0.995, 256)},
        {5, frame->fractile(0.01, 256), frame->fractile(0.99, 256)},
        {6, frame->fractile(0.05, 256), frame->fractile(0.95, 256)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // FrameMin and FrameMax are given in every case, so types 1 to 6 also show that they do
        // not use them.
        writeIni("AcqTime = 100\nFrameMin = 1.5\nFrameMax = 4.5\nAutoRangeType = " + std::to_string(c.type) + "\n");
        auto w = openWindow();
        w->processFrame(frame);
        double lo = -1, hi = -1;
        w->range(lo, hi);
        EXPECT_DOUBLE_EQ(lo, c.min);
        EXPECT_DOUBLE_EQ(hi, c.max);
        // The view takes the range when the frame is shown.
        QCoreApplication::processEvents();
        EXPECT_DOUBLE_EQ(w->mpxFrame->image->minimum, c.min);
        EXPECT_DOUBLE_EQ(w->mpxFrame->image->maximum, c.max);
    }
    frame->destroy();
}

TEST(ClickmeterRun, LegendEntriesAndColours)
{
    ASSERT_TRUE(firstMpx2());
    struct Case {
        std::string names;
        std::vector<QString> expected;
    };
    // A name between two commas may be blank and still keeps its place: the second list has three
    // entries and so six labels.
    const std::vector<Case> cases = {
        {"", {}},
        {"A,,B", {"A", "", "B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        writeIni("AcqTime = 100\nShowParticleNames = true\nLegendFontSize = 9\nParticleNames = " + c.names + "\n");
        auto w = openWindow();
        // Each entry has two labels, the colour patch at 2 * i and the name at 2 * i + 1. The
        // check is an ASSERT because the loop indexes the list by that rule.
        ASSERT_EQ(w->legendLabels.size(), 2 * c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(w->legendLabels[2 * i + 1]->text(), c.expected[i]);
            EXPECT_EQ(w->legendLabels[2 * i + 1]->font().pointSize(), 9);
            EXPECT_TRUE(w->legendLabels[2 * i]->styleSheet().startsWith("background-color: #"));
        }
    }

    // Six default names with FrameMax 6: the sixth gets the map's last colour, the colour the
    // image gives type 6.
    writeIni("AcqTime = 100\nShowParticleNames = true\nColorMap = 1\n");
    auto w = openWindow();
    ASSERT_EQ(w->legendLabels.size(), 12u);
    EXPECT_EQ(w->legendLabels[1]->text(), "Gammas");
    EXPECT_EQ(w->legendLabels[11]->text(), "Muons");
    ColorMap map(ColorMap::Jet);
    // name() gives the "#rrggbb" form that the style sheet of the patch contains.
    const QString last = QColor::fromRgb(map.getColors()[map.getCount() - 1]).name();
    EXPECT_EQ(w->legendLabels[10]->styleSheet(), "background-color: " + last + ";");
    EXPECT_EQ(w->legendLabels[11]->styleSheet(), "color: white;");
}

TEST(ClickmeterRun, SettingsThatDoNotParseKeepDefaults)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("clickmeter.ini");
    // Three values that cannot be read stand before three good ones, so the test also shows that a
    // bad value does not stop the reading of those after it.
    std::ofstream(path.toStdString()) << "[Settings]\nAcqTime = fast\nAcqCount = many\nKeepAspectRatio = perhaps\n"
                                         "FrameMax = 12\nSoundFile2 = /tmp/x.wav\nAutoRangeType = 3\n";
    PluginClickmeter::ClickmeterSettings s;
    s.read(path);
    EXPECT_EQ(s.acqTime, 1.0);
    EXPECT_EQ(s.acqCount, 50);
    EXPECT_TRUE(s.keepAspectRatio);
    EXPECT_EQ(s.frameMax, 12.0);
    EXPECT_EQ(s.autoRangeType, 3);
    EXPECT_EQ(s.soundFiles[2], "/tmp/x.wav");
    // Not in the file, so it keeps its default although another entry of the same array was set.
    EXPECT_EQ(s.soundFiles[5], "sound5.wav");
    PluginClickmeter::ClickmeterSettings missing;
    // A file that does not exist leaves the defaults in place.
    missing.read(dir.filePath("none.ini"));
    EXPECT_EQ(missing.particleNames, "Gammas,Alphas,Electrons,Protons,Heavy Particles,Muons");
}

TEST(ClickmeterRun, SmallAndOddFramesAreHandled)
{
    ASSERT_TRUE(firstMpx2());
    writeIni("AcqTime = 100\n");
    std::shared_ptr<std::vector<int>> played;
    // One window takes all the frames in turn. The last three cases hit the same buffer index, so
    // the count stays 1 although nothing clears the buffer between them.
    auto w = openWindow(&played);
    struct Case {
        const char* name;
        uint32_t width, height;
        uint8_t type;
        size_t hits;
    };
    // A 128 x 128 frame has 16384 values, fewer than the 65536 of the buffer, and is passed over.
    // Of a 512 x 512 frame the first 65536 values are taken as they lie in memory, so index 1000
    // counts there too.
    const std::vector<Case> cases = {
        {"128 x 128", 128, 128, ZV_FRAMETYPE_U32, 0},
        {"all zero", 256, 256, ZV_FRAMETYPE_U32, 0},
        {"512 x 512 (first 65536 values)", 512, 512, ZV_FRAMETYPE_U32, 1},
        {"u64", 256, 256, ZV_FRAMETYPE_U64, 1},
        {"i16", 256, 256, ZV_FRAMETYPE_I16, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> values(size_t(c.width) * c.height, 0);
        if (std::string(c.name) != "all zero")
            values[1000] = 9;
        zv::IMpxFrame* frame = coreFrame(values, c.width, c.height, c.type);
        w->processFrame(frame);
        EXPECT_EQ(hits(w->buffer()), c.hits);
        frame->destroy();
    }
    QCoreApplication::processEvents();
    // The three frames with a dot each sound type 1, index 0. The small frame and the empty one
    // sound nothing.
    EXPECT_EQ(*played, (std::vector<int>{0, 0, 0}));
}

TEST(ClickmeterRun, DeviceRemovedDuringContinuousAcquisition)
{
    zv::IDevMpx* dev = firstMpx2();
    ASSERT_TRUE(dev);
    // A second device takes over as the first Medipix2 device for the tests after this one.
    ASSERT_TRUE(simLibrary()->addFamilyDevice("mpx2", "SpareMpx2", ++gSerial));
    simOf(dev)->pixelSetup()->frameValues = sevenClusters();
    writeIni("AcqTime = 0.02\nAcqCount = 3\n");
    std::shared_ptr<std::vector<int>> played;
    auto w = openWindow(&played);
    // Five sounds prove that the acquisition is running and delivering frames before the device is
    // removed.
    ASSERT_TRUE(waitUntil([&] { return played->size() >= 5; }, 10000));
    zv::_DevInfo info{};
    dev->deviceInfo(&info);
    // The inner EXPECT checks what unplug returns, the outer ASSERT that the call came back within
    // its bound.
    ASSERT_TRUE(offGuiThread([&] { EXPECT_EQ(simLibrary()->unplug(info.serial), 0); }, 20000));
    EXPECT_EQ(w->device(), nullptr);
    // Lets anything already on its way arrive before the count is taken. The 200 ms after that
    // would be time for about ten frames of 0.02 s, so an acquisition still running would show.
    spin(100);
    const size_t after = played->size();
    spin(200);
    EXPECT_EQ(played->size(), after);
    // The window's end touches no device now (a close would also end the core).
    w.reset();
    spin(50);
    // The spare device added above is found now, so later tests still have a Medipix2 device.
    ASSERT_NE(firstMpx2(), nullptr);
}

TEST(ClickmeterRun, NoDeviceTellsSoAndStartsNothing)
{
    ASSERT_TRUE(unplugAllOfType(ZV_DEVTYPE_MPX2));
    ASSERT_EQ(firstMpx2(), nullptr);
    writeIni("AcqTime = 0.02\n");
    QString title, text;
    {
        devhelmtest::ModalScript script;
        // The answer to the message has to be scripted before the window opens, because the
        // message comes up while openWindow is still running.
        script.then(devhelmtest::readMessage(&title, &text));
        auto w = openWindow();
        EXPECT_EQ(w->device(), nullptr);
        EXPECT_EQ(w->windowTitle(), "Zarvo");
        EXPECT_TRUE(w->buffer().empty());
    }
    EXPECT_EQ(title, "No Device");
    EXPECT_EQ(text, "No device is connected. Please connect the device and reopen the software.");
    // Gives the tests that follow a device again, after all of this type were unplugged.
    simhw::ISimDev* fresh = simLibrary()->addFamilyDevice("mpx2", "AgainMpx2", ++gSerial);
    ASSERT_TRUE(fresh);
    // rfind with position 0 is a test for a prefix: the new device's first call, if it has any,
    // must not be a start.
    EXPECT_TRUE(fresh->calls().empty() || fresh->calls().front().rfind("startAcquisition", 0) != 0);
}

TEST(ClickmeterSounds, QueuePlaysOneAfterAnotherAndIgnoresOutOfRange)
{
    // An output that ends each sound only when told to.
    struct Held : PluginClickmeter::SoundOutput {
        // Pointers to the test's own vectors, because the output is moved into the queue and can
        // no longer be reached from here.
        std::vector<int>* started;
        std::vector<std::function<void()>>* pending;
        void play(int index, double, std::function<void()> done) override
        {
            started->push_back(index);
            pending->push_back(std::move(done));
        }
    };
    std::vector<int> started;
    std::vector<std::function<void()>> pending;
    auto out = std::make_unique<Held>();
    out->started = &started;
    out->pending = &pending;
    // With six sounds the valid indexes are 0 to 5, so -1 and 6 below are dropped without taking a
    // place.
    PluginClickmeter::SoundQueue queue(std::move(out), 6);
    queue.enqueue(3, 1.0);
    queue.enqueue(-1, 1.0);
    queue.enqueue(6, 1.0);
    queue.enqueue(5, 1.0);
    queue.enqueue(0, 1.0);
    // The first sound starts inside enqueue. 5 and 0 wait for its end, which gives the count of 2.
    EXPECT_EQ(started, std::vector<int>{3});
    EXPECT_EQ(queue.waiting(), 2u);
    pending.back()();
    // The end of one sound starts the next in the order of enqueueing, with no event loop needed.
    EXPECT_EQ(started, (std::vector<int>{3, 5}));
    pending.back()();
    EXPECT_EQ(started, (std::vector<int>{3, 5, 0}));
    pending.back()();
    EXPECT_TRUE(queue.idle());

    // A queue that cannot keep up drops what comes beyond its limit.
    queue.enqueue(1, 1.0);
    // Sound 1 is playing and does not count as waiting. The queue therefore takes kMaxWaiting of
    // these and drops the last ten.
    for (size_t i = 0; i < PluginClickmeter::SoundQueue::kMaxWaiting + 10; ++i)
        queue.enqueue(2, 1.0);
    EXPECT_EQ(queue.waiting(), PluginClickmeter::SoundQueue::kMaxWaiting);
}

TEST(ClickmeterSounds, MissingSoundFileEndsAtOnce)
{
    PluginClickmeter::EffectSoundOutput out({"/nonexistent/sound0.wav"});
    bool ended = false;
    // Loading fails asynchronously; the sound must end rather than hold the queue.
    out.play(0, 1.0, [&] { ended = true; });
    EXPECT_TRUE(waitUntil([&] { return ended; }, 5000));
    bool outside = false;
    out.play(4, 1.0, [&] { outside = true; });
    // Index 4 is beyond the single file of this output. Its end is reported inside play(), as no
    // events run between the call and this check.
    EXPECT_TRUE(outside);
}

TEST(ClickmeterSounds, BuiltSoundsDecodeAndEnd)
{
    // The tones the build makes next to the program: Qt's decoder takes them, and a played
    // tone ends (or, without an audio device, fails) instead of holding the queue.
    QSoundEffect effect;
    effect.setSource(QUrl::fromLocalFile(ZV_CLICK_SOUND0));
    // Waiting for either state lets a file that does not decode fail at the check below, with its
    // status shown, rather than as a timeout.
    ASSERT_TRUE(waitUntil([&] { return effect.status() == QSoundEffect::Ready || effect.status() == QSoundEffect::Error; }, 5000));
    EXPECT_EQ(effect.status(), QSoundEffect::Ready);
    PluginClickmeter::EffectSoundOutput out({ZV_CLICK_SOUND0});
    bool ended = false;
    // Gives the output time to load its own copy of the sound before it is asked to play.
    spin(200);
    out.play(0, 0.0, [&] { ended = true; });
    EXPECT_TRUE(waitUntil([&] { return ended; }, 5000));
}
