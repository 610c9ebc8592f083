// The education plug-in loaded by the core of the test program from "zarvo.ini", with the
// GUI services object of the program: the "Zarvo Basic" item opens the window with one tab
// per eligible device; without "MainUi" it does not open at start.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QToolButton>

#include <cstdio>

#include "eqhost.h"
#include "quitmeter.h"
#include "simhwlib/simcontrol.h"
#include "zv/IMenuItem.h"
#include "zv/IZvPlugin.h"
#include "zv/containers.h"

using namespace eqtest;

namespace {

const zv::IMenuItem* topItem(const char* name)
{
    zv::IMenuItem* root = core()->zarvoMenu();
    zv::PtrList<const zv::IMenuItem*> children;
    root->children(&children);
    for (uint32_t i = 0; i < children.size(); ++i)
        if (std::string(children.get(i)->name()) == name)
            return children.get(i);
    return nullptr;
}

} // namespace

TEST(TutorlensPluginModule, ZarvoBasicOpensTheWindowWithTheEligibleDevices)
{
    // The views warn about the simulated devices' missing configuration a second after they
    // are shown: such boxes are closed as they come.
    QTimer closer;
    closer.setInterval(20);
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->close();
    });
    closer.start();
    ASSERT_NE(core()->plugin("tutorlens"), nullptr);
    EXPECT_TRUE(windowsOfClass("PluginTutorlens::MainWindow").empty()); // not the main UI
    const zv::IMenuItem* item = topItem("Zarvo Basic");
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->module(), "tutorlens");
    const_cast<zv::IMenuItem*>(item)->callFunc();
    ASSERT_TRUE(waitUntil([] {
        auto w = windowsOfClass("PluginTutorlens::MainWindow");
        return !w.empty() && w.front()->isVisible();
    }));
    // The module carries its own copy of the classes: they are known by name only.
    QWidget* w = windowsOfClass("PluginTutorlens::MainWindow").front();
    auto views = [w] {
        int n = 0;
        for (QWidget* c : w->findChildren<QWidget*>())
            n += c->inherits("PluginTutorlens::DevViewMpx") ? 1 : 0;
        return n;
    };
    // mpx2 and the single-chip tpx3 of "mpx2,mpx3,tpx3,tpx2,kv,motor"; not the others.
    EXPECT_EQ(views(), 2);
    EXPECT_TRUE(w->windowTitle().startsWith("Zarvo Basic "));
    w->close();
    spin(50);
    EXPECT_FALSE(w->isVisible());
    // Picked again: the same window with its tabs.
    const_cast<zv::IMenuItem*>(item)->callFunc();
    ASSERT_TRUE(waitUntil([&] { return w->isVisible(); }));
    EXPECT_EQ(views(), 2);
}

// Quit as the program runs it while a view of the education window measures in a start that
// never answers (every device's start takes far longer than the Quit's bound): the devices'
// close gives up on it, the window's controller stops waiting for its worker, and the GUI
// thread never waits long meanwhile. The core ends here: a process of its own.
TEST(TutorlensPluginModule, QuitDuringAStartThatNeverAnswersEndsInAFewSeconds)
{
    QTimer closer;
    closer.setInterval(20);
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->close();
    });
    closer.start();
    for (zv::IDev* d : devices())
        if (simhw::ISimDev* sim = simhw::control(d->privateInterface()))
            if (sim->pixelSetup())
                sim->pixelSetup()->script.startDelayMs = 10000;
    const zv::IMenuItem* item = topItem("Zarvo Basic");
    ASSERT_NE(item, nullptr);
    const_cast<zv::IMenuItem*>(item)->callFunc();
    ASSERT_TRUE(waitUntil([] {
        auto w = windowsOfClass("PluginTutorlens::MainWindow");
        return !w.empty() && w.front()->isVisible();
    }));
    QWidget* w = windowsOfClass("PluginTutorlens::MainWindow").front();
    spin(1500);
    QToolButton* start = nullptr;
    for (QToolButton* b : w->findChildren<QToolButton*>("btStartStop"))
        if (!start && b->isVisible() && b->isEnabled())
            start = b;
    ASSERT_NE(start, nullptr);
    start->click();
    spin(500);
    const corehost::QuitTimes quit = corehost::quitAsTheProgramDoes([] { exitCore(); });
    std::printf("Quit during the education view's start: %lld ms, longest GUI wait %lld ms\n",
                static_cast<long long>(quit.totalMs), static_cast<long long>(quit.longestGuiWaitMs));
    EXPECT_TRUE(quit.closed);
    EXPECT_LE(quit.totalMs, 5000);
    EXPECT_LE(quit.longestGuiWaitMs, 1500);
}
