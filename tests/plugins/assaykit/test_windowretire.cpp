// Windows left by their device and closed by the user: a window closed while its job still
// runs is hidden at once and deleted only after the job has ended (its destructor then waits
// for nothing); a close the window refuses retires nothing.
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QAction>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "huescanhost.h"
#include "windowend.h"
#include "windowretire.h"

using hstest::spin;
using hstest::waitUntil;

namespace {

class RefusingWindow : public QMainWindow
{
protected:
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

} // namespace

TEST(RetireOnClose, AWindowClosedWhileItsJobRunsGoesOnlyOnceTheJobHasEnded)
{
    auto busy = std::make_shared<std::atomic<bool>>(true);
    QPointer<QMainWindow> window(new QMainWindow);
    window->setWindowTitle("kept");
    window->show();
    PluginAssaykit::retireOnClose(window, [busy] { return busy->load(); });
    QElapsedTimer closing;
    closing.start();
    window->close();
    EXPECT_LT(closing.elapsed(), 100);
    spin(300);
    ASSERT_FALSE(window.isNull()) << "deleted while its job ran";
    EXPECT_FALSE(window->isVisible());
    *busy = false;
    EXPECT_TRUE(waitUntil([&] { return window.isNull(); }, 5000)) << "never deleted after its job ended";
}

TEST(RetireOnClose, AnIdleWindowGoesAtOnceAndARefusedCloseKeepsIt)
{
    QPointer<QMainWindow> idle(new QMainWindow);
    idle->show();
    PluginAssaykit::retireOnClose(idle, [] { return false; });
    idle->close();
    EXPECT_TRUE(waitUntil([&] { return idle.isNull(); }, 2000));

    QPointer<QMainWindow> refusing(new RefusingWindow);
    refusing->show();
    PluginAssaykit::retireOnClose(refusing, [] { return false; });
    refusing->close();
    spin(200);
    ASSERT_FALSE(refusing.isNull()) << "a refused close retired the window";
    EXPECT_TRUE(refusing->isVisible());
    delete refusing.data();
}

namespace {
void anchor() {}
} // namespace

// The plug-in's close: retiring windows whose jobs have ended go at once (even before their
// deferred deletion came), one whose job ends within the bound goes then, and one whose job
// still runs after it is left alive (its library kept loaded) and still goes once its job ends.
TEST(RetireOnClose, ThePluginsCloseDeletesTheRetiringWindowsWhoseJobsEndAndLeavesTheOthers)
{
    QPointer<QMainWindow> idle(new QMainWindow);
    PluginAssaykit::retireWindow(idle, [] { return false; });
    auto soon = std::make_shared<std::atomic<bool>>(true);
    QPointer<QMainWindow> ending(new QMainWindow);
    PluginAssaykit::retireWindow(ending, [soon] { return soon->load(); });
    std::thread ender([soon] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        *soon = false;
    });
    EXPECT_TRUE(PluginAssaykit::endRetiredWindows(10000, reinterpret_cast<const void*>(&anchor)));
    ender.join();
    EXPECT_TRUE(idle.isNull());
    EXPECT_TRUE(ending.isNull());

    auto busy = std::make_shared<std::atomic<bool>>(true);
    QPointer<QMainWindow> running(new QMainWindow);
    PluginAssaykit::retireWindow(running, [busy] { return busy->load(); });
    EXPECT_FALSE(PluginAssaykit::endRetiredWindows(50, reinterpret_cast<const void*>(&anchor)));
    ASSERT_FALSE(running.isNull()) << "deleted while its job ran";
    *busy = false;
    EXPECT_TRUE(waitUntil([&] { return running.isNull(); }, 5000)) << "never deleted after its job ended";
}

// Windows kept after their device went: each title says so with the time it went, and two
// kept windows of one device never carry the same title.
TEST(DeviceGoneWindow, TitlesTellKeptWindowsApartAndDeviceActionsStayOff)
{
    QMainWindow first, second, other;
    for (QMainWindow* w : {&first, &second})
        w->setWindowTitle("Threshold Scan (SimA)");
    other.setWindowTitle("Threshold Scan (SimB)");
    zvwin::markDeviceRemoved(&first);
    zvwin::markDeviceRemoved(&second);
    zvwin::markDeviceRemoved(&other);
    const QRegularExpression marked(R"(^Threshold Scan \(Sim[AB]\) - device removed at \d\d:\d\d:\d\d( \(\d+\))?$)");
    for (QMainWindow* w : {&first, &second, &other})
        EXPECT_TRUE(marked.match(w->windowTitle()).hasMatch()) << w->windowTitle().toStdString();
    EXPECT_NE(first.windowTitle(), second.windowTitle());
    EXPECT_TRUE(zvwin::isMarkedDeviceRemoved(&second));
    // Marking again changes nothing.
    const QString title = second.windowTitle();
    zvwin::markDeviceRemoved(&second);
    EXPECT_EQ(second.windowTitle(), title);

    // Controls that would drive the device stay off, whatever the window's code enables
    // later; the others are left alone.
    auto* start = new QPushButton("Start", &first);
    auto* save = new QPushButton("Save", &first);
    auto* measure = new QAction("Measure", &first);
    zvwin::disableDeviceActions({start, nullptr, start}, {measure});
    EXPECT_FALSE(start->isEnabled());
    EXPECT_EQ(start->toolTip(), "The device was removed");
    start->setEnabled(true);
    EXPECT_FALSE(start->isEnabled());
    measure->setEnabled(true);
    EXPECT_FALSE(measure->isEnabled());
    EXPECT_TRUE(save->isEnabled());
}
