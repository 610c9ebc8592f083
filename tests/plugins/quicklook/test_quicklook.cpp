// The live preview's window on a core started in this program with the simulated hardware
// library: live frames of a continuous acquisition, the display range from each frame, the
// image settings before the first frame, frames of other types and sizes, saving the view as
// PNG (read back with lodepng) and a cancelled save, and no device at all. Every wait is
// bounded.
#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <lodepng.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "eqhost.h"
#include "eqsimlib.h"
#include "mainwindow.h"
#include "modalscript.h"
#include "qmpxframe.h"
#include "simhwlib/simcontrol.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxFrame.h"

using namespace eqtest;
using PluginQuicklook::MainWindow;

namespace {

// One directory serves every test in this program, so files outlive the test that wrote them: each
// openWindow() overwrites quicklook.ini, and SaveAsPngAndCancel counts on no other test leaving a
// PNG here.
QTemporaryDir& folder()
{
    static QTemporaryDir dir;
    return dir;
}

// The caller passes only the key lines; the section header is added here. The stream is a
// temporary, so the file is flushed and closed at the end of its statement, before the window is
// given the path.
std::unique_ptr<MainWindow> openWindow(const std::string& ini)
{
    const QString path = folder().filePath("quicklook.ini");
    std::ofstream(path.toStdString()) << "[Settings]\n" << ini;
    auto w = std::make_unique<MainWindow>(nullptr, core());
    w->setSettingsFile(path);
    w->initialize();
    return w;
}

// Values are written as doubles and converted afterwards, so one loop serves all pixel types. The
// first of each pair is a linear index, row * width + column, and must lie below width * height,
// as nothing checks it. The caller owns the frame and calls destroy().
zv::IMpxFrame* frameOf(uint8_t type, const std::vector<std::pair<uint32_t, double>>& pixels, uint32_t width = 256,
                       uint32_t height = 256)
{
    zv::IMpxFrame* f = core()->dataMgr()->createFrame(width, height, ZV_FRAMETYPE_DOUBLE);
    double* v = f->dataDouble();
    for (const auto& [at, value] : pixels)
        v[at] = value;
    if (type != ZV_FRAMETYPE_DOUBLE)
        f->setFrameType(type);
    return f;
}

} // namespace

TEST(QuicklookRun, LiveFramesFromTheContinuousAcquisition)
{
    auto w = openWindow("AcqTime = 0.02\nAcqCount = 3\nAutorange = 1\n");
    ASSERT_TRUE(w->device());
    EXPECT_TRUE(w->windowTitle().startsWith("Zarvo Pro - "));
    // The simulated frames hold their index + 1 in every pixel.
    ASSERT_TRUE(waitUntil([&] { return w->mpxFrame->image->dataWidth == 256; }, 10000));
    // A lower bound, because timing decides which frame is on show by now; the first one holds 1.
    EXPECT_GE(w->mpxFrame->image->data[0], 1.0);
    w.reset();
}

TEST(QuicklookRun, AutorangeAndImageSettings)
{
    // The acquisition time is 5000 times that of the live test, to keep the device's own frames
    // from replacing the one handed in below.
    auto w = openWindow("AcqTime = 100\nAutorange = 2\nGamma = 3\nLogScale = true\nFrameMin = 2\nFrameMax = 9\n");
    // Taken before any frame was shown.
    EXPECT_EQ(w->mpxFrame->image->gamma, 3.0);
    EXPECT_TRUE(w->mpxFrame->image->logScale);
    EXPECT_EQ(w->mpxFrame->image->minimum, 2.0);
    EXPECT_EQ(w->mpxFrame->image->maximum, 9.0);
    zv::IMpxFrame* f = frameOf(ZV_FRAMETYPE_I16, {{500, 7}});
    w->processFrame(f);
    // Destroyed before the range and the image are checked, so processFrame() has to take over
    // what it needs from the frame before it returns.
    f->destroy();
    double lo = 0, hi = 0;
    w->range(lo, hi);
    EXPECT_EQ(lo, 7.0);
    EXPECT_EQ(hi, 7.0);
    // range() is checked straight after processFrame(), the image only after the event loop has
    // run. Its minimum then moves from the 2 of the settings to 7.
    QCoreApplication::processEvents();
    EXPECT_EQ(w->mpxFrame->image->minimum, 7.0);
    EXPECT_EQ(w->mpxFrame->image->data[500], 7.0);
}

TEST(QuicklookRun, OtherTypesAndSizes)
{
    auto w = openWindow("AcqTime = 100\n");
    struct Case {
        const char* name;
        uint8_t type;
        uint32_t width, height;
        double value;
        size_t size;
        int16_t shown;
    };
    // The order of the rows matters, since one window takes them all. The skipped 128 x 128 frame
    // must leave the previous row's buffer in place: 512 * 512 = 262144 values with 4 at index 1.
    // The first row's 70000 does not fit int16_t and is expected at its maximum, 32767.
    const std::vector<Case> cases = {
        {"u32 over the 16-bit range", ZV_FRAMETYPE_U32, 256, 256, 70000, 65536, 32767},
        {"double", ZV_FRAMETYPE_DOUBLE, 256, 256, 12.0, 65536, 12},
        {"u64", ZV_FRAMETYPE_U64, 256, 256, 5, 65536, 5},
        {"512 x 512", ZV_FRAMETYPE_I16, 512, 512, 4, 262144, 4},
        {"128 x 128 is skipped", ZV_FRAMETYPE_I16, 128, 128, 9, 262144, 4},
        {"all zero", ZV_FRAMETYPE_I16, 256, 256, 0, 65536, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zv::IMpxFrame* f = frameOf(c.type, {{1, c.value}}, c.width, c.height);
        w->processFrame(f);
        f->destroy();
        const std::vector<int16_t> b = w->buffer();
        ASSERT_EQ(b.size(), c.size);
        EXPECT_EQ(b[1], c.shown);
        QCoreApplication::processEvents();
        // Holds for the 512 x 512 frame too: its buffer has 262144 values, yet the image stays 256
        // wide.
        EXPECT_EQ(w->mpxFrame->image->dataWidth, 256u);
    }
}

TEST(QuicklookRun, SaveAsPngAndCancel)
{
    auto w = openWindow("AcqTime = 100\nFrameMax = 10\n");
    zv::IMpxFrame* f = frameOf(ZV_FRAMETYPE_I16, {{0, 10}, {300, 5}});
    w->processFrame(f);
    f->destroy();
    QCoreApplication::processEvents();
    const QString path = folder().filePath("shot.png");
    {
        // The dialog's answer is queued before trigger(), because a modal dialog holds the caller
        // until it is closed. The block ends this script before the next one is made.
        devhelmtest::ModalScript script;
        script.then(devhelmtest::typeSaveName(path));
        w->acSaveFrame->trigger();
    }
    std::vector<unsigned char> pixels;
    unsigned width = 0, height = 0;
    ASSERT_EQ(lodepng::decode(pixels, width, height, path.toStdString()), 0u);
    EXPECT_EQ(width, 256u);
    EXPECT_EQ(height, 256u);

    const QString other = folder().filePath("cancelled.png");
    {
        devhelmtest::ModalScript script;
        script.then(devhelmtest::cancelDialog());
        w->acSaveFrame->trigger();
    }
    EXPECT_FALSE(QFileInfo::exists(other));
    // The listing also catches a PNG saved under some other name; the first half's file must be
    // the only one.
    EXPECT_EQ(QDir(folder().path()).entryList({"*.png"}), QStringList{"shot.png"});
}

TEST(QuicklookRun, NoDeviceTellsSo)
{
    ASSERT_TRUE(unplugAllOfType(ZV_DEVTYPE_MPX2));
    QString title, text;
    {
        // Stands ready before openWindow(), as the message is expected while the window is being
        // opened.
        devhelmtest::ModalScript script;
        script.then(devhelmtest::readMessage(&title, &text));
        auto w = openWindow("AcqTime = 0.02\n");
        EXPECT_EQ(w->device(), nullptr);
        EXPECT_EQ(w->windowTitle(), "Zarvo");
    }
    EXPECT_EQ(title, "No Device");
    EXPECT_EQ(text, "No device is connected. Please connect the device and reopen the software.");
    // The core is shared, so a device is put back for the tests that follow. The checks above are
    // EXPECTs, which carry on after a failure, so this line is still reached.
    ASSERT_TRUE(simLibrary()->addFamilyDevice("mpx2", "AgainMpx2", 9601));
}

TEST(Quicklook, SettingsThatDoNotParseKeepDefaults)
{
    const QString path = folder().filePath("odd.ini");
    std::ofstream(path.toStdString()) << "[Settings]\nAcqTime = soon\nAutorange = two\nLogScale = maybe\nGamma = 2\n"
                                         "FrameMax = 40\n";
    // Read without a window or device. Gamma and FrameMax share the file with the unreadable
    // values and must still be taken, while AcqCount, absent from it, keeps its 50.
    PluginQuicklook::QuicklookSettings s;
    s.read(path);
    EXPECT_EQ(s.acqTime, 0.2);
    EXPECT_EQ(s.autorange, 0);
    EXPECT_FALSE(s.logScale);
    EXPECT_EQ(s.gamma, 2);
    EXPECT_EQ(s.frameMax, 40.0);
    EXPECT_EQ(s.acqCount, 50);
    PluginQuicklook::QuicklookSettings missing;
    missing.read(folder().filePath("absent.ini"));
    EXPECT_EQ(missing.frameMax, 1.0);
}
