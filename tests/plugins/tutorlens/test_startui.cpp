// The education plug-in at program start, loaded by a core with the program's GUI services
// object: which window opens (from an education device or "MainUi"), the tabs of the devices
// declared, and the lock's switch to the device-control window. Each program of this file
// starts one core (TL_DEVICES, TL_MAINUI, TL_DEVHELM given by the build).
#include <gtest/gtest.h>

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <thread>

#include "gui.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"
#include "zvcore.h"

namespace {

// Starts one core in a temporary directory and then looks at the windows that came up. main makes
// the directory and points HOME to it, Core::SetUp writes the settings and loads the core with its
// plug-ins, and the tests find windows by class name among the top-level widgets. Both variables
// are shared by the whole program: gDir must be set before SetUp runs, and gCore stays null if the
// start failed.
std::string gDir;
zv::IZarvo* gCore = nullptr;

// Runs the event loop in slices of up to 5 ms between checks, so timers and queued calls go on
// while a test waits. False means the time ran out.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Compares names through the meta-object, so the plug-in's classes need not be linked here;
// subclasses match too.
QWidget* topLevel(const char* className)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits(className))
            return w;
    return nullptr;
}

// A null window gives an empty list.
std::vector<QWidget*> views(QWidget* window)
{
    std::vector<QWidget*> out;
    if (window)
        for (QWidget* c : window->findChildren<QWidget*>())
            if (c->inherits("PluginTutorlens::DevViewMpx"))
                out.push_back(c);
    return out;
}

// gtest runs SetUp once before the first test and TearDown after the last, so the tests share one
// core.
class Core : public ::testing::Environment
{
public:
    void SetUp() override
    {
        std::filesystem::create_directories(gDir + "/configs");
        std::filesystem::create_directories(gDir + "/logs");
        ASSERT_EQ(chdir(gDir.c_str()), 0);
        // Set before the core starts, since the simulated devices are created while it loads.
        setenv("ZVSIMHW_DEVICES", TL_DEVICES, 1);
        // The lock's stored digest (of "letmein").
        std::ofstream(gDir + "/configs/tutorlens.ini") << "[Settings]\nPassword = 0d7494bec6b2c12e0cebf562d4cc656e\n";
        std::ofstream ini(gDir + "/zarvo.ini");
        ini << "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = false\n"
            << "FileDeviceWhenNoDevs = false\nAppDataDir = " << gDir << "\nConfigsDir = " << gDir
            << "/configs\nLogsDir = " << gDir << "/logs\n";
        if (std::string(TL_MAINUI) != "")
            ini << "MainUi = " << TL_MAINUI << "\n";
        ini << "[Hwlibs]\nHwlibs = " << ZV_SIMHW_LIBRARY << "\n[Plugins]\n";
        if (TL_DEVHELM)
            ini << "Plugins = " << ZV_DEVHELM_PLUGIN << "\n";
        // With TL_DEVHELM the key "Plugins" stands twice, one line per plug-in.
        ini << "Plugins = " << ZV_TUTORLENS_PLUGIN << "\n[DevMpx]\nReadCfgOnInit = false\nWriteCfgOnClose = false\n";
        // Closing flushes the text to disk before the core reads it.
        ini.close();
        auto* gui = new ZarvoPro::GUI();
        gui->initialize();
        zvSetGui(gui);
        // As in the program, the core starts on a thread of its own while the GUI thread runs.
        std::atomic<int> started{1};
        // Set after "started", so whoever sees it true also sees the result. "started" begins at
        // 1, which cannot pass for success.
        std::atomic<bool> done{false};
        std::thread loader([&] {
            // argv needs writable characters, so the arguments are strings that live as long as
            // the call.
            std::string program = "tltest", option = "-i", path = gDir + "/zarvo.ini";
            char* argv[] = {program.data(), option.data(), path.data(), nullptr};
            started = zvInitialize(3, argv);
            done = true;
        });
        // Waiting here instead of in join() keeps the GUI thread handling events while the core
        // loads.
        const bool ended = waitUntil([&] { return done.load(); }, 60000);
        // Comes before the asserts, which return from SetUp: destroying a thread neither joined
        // nor detached ends the program.
        if (ended)
            loader.join();
        else
            loader.detach();
        ASSERT_TRUE(ended);
        ASSERT_EQ(started.load(), 0);
        gCore = zvGetZarvo();
        ASSERT_NE(gCore, nullptr);
    }
    void TearDown() override
    {
        if (gCore)
            zvExit(0);
        gCore = nullptr;
    }
};

// Closes the configuration warnings of the simulated devices as they come.
struct BoxCloser {
    BoxCloser()
    {
        timer.setInterval(20);
        // A modal box runs its own event loop, in which this timer still fires. Boxes with other
        // titles stay open.
        QObject::connect(&timer, &QTimer::timeout, [] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                if (box->windowTitle() == "Configuration")
                    box->close();
        });
        timer.start();
    }
    QTimer timer;
};

} // namespace

TEST(TL_SUITE, WindowAtStartAndTabs)
{
    BoxCloser closer;
    QWidget* edu = nullptr;
    // The result is not used: where no window is expected, the 500 ms only give a wrong one time
    // to appear. "edu" keeps the last window found, or null.
    waitUntil([&] { return (edu = topLevel("PluginTutorlens::MainWindow")) && edu->isVisible(); }, TL_EXPECT_EDU ? 10000 : 500);
    EXPECT_EQ(edu && edu->isVisible(), bool(TL_EXPECT_EDU));
    if (!TL_EXPECT_EDU)
        return;
    std::vector<QWidget*> v = views(edu);
    ASSERT_EQ(int(v.size()), TL_EXPECT_TABS);
    EXPECT_TRUE(edu->windowTitle().startsWith(QString("Zarvo Basic ") + gCore->zarvoVersion() + " - "))
        << edu->windowTitle().toStdString();
    EXPECT_EQ(edu->windowTitle().contains(" sn "), bool(TL_EXPECT_SERIAL)) << edu->windowTitle().toStdString();
}

#if TL_DEVHELM
TEST(TL_SUITE, RightPasswordShowsTheDeviceControlWindow)
{
    BoxCloser closer;
    QWidget* edu = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (edu = topLevel("PluginTutorlens::MainWindow")) && edu->isVisible(); }));
    std::vector<QWidget*> v = views(edu);
    ASSERT_FALSE(v.empty());
    QAction* pro = nullptr;
    for (QAction* a : v[0]->findChildren<QAction*>())
        if (a->objectName() == "acPro")
            pro = a;
    ASSERT_NE(pro, nullptr);
    QTimer answer;
    answer.setInterval(20);
    QObject::connect(&answer, &QTimer::timeout, [] {
        if (auto* d = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
            d->setTextValue("letmein");
            d->accept();
        }
    });
    // Started before the trigger, which may not return until the dialog is answered.
    answer.start();
    // Shift has to be down while the action is triggered, so the release comes after it.
    QTest::keyPress(v[0], Qt::Key_Shift, Qt::ShiftModifier);
    pro->trigger();
    QTest::keyRelease(v[0], Qt::Key_Shift, Qt::NoModifier);
    EXPECT_TRUE(waitUntil([] {
        QWidget* main = topLevel("PluginDevhelm::MainWindow");
        return main && main->isVisible();
    }));
    EXPECT_FALSE(edu->isVisible());
}
#endif

int main(int argc, char** argv)
{
    // A platform chosen by the caller is kept; otherwise no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // An array, not a pointer to a literal: mkdtemp writes the final name into it.
    char pattern[] = "/tmp/tutorlens_start_XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    gDir = pattern;
    std::filesystem::create_directories(gDir + "/home");
    // Before QApplication is created, so that settings of the user running the tests are neither
    // read nor changed.
    setenv("HOME", (gDir + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (gDir + "/home").c_str(), 1);
    int result = 0;
    {
        // The inner block destroys the application before the directory is removed.
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        ::testing::AddGlobalTestEnvironment(new Core);
        result = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    // With an error code the call does not throw, so a failed removal leaves the test result as it
    // is.
    std::filesystem::remove_all(gDir, ignored);
    return result;
}
