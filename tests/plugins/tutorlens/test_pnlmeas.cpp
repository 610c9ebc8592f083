// The measurement panel against a controller on the simulated Timepix: the button states of
// a run from start to stop, lock changes, what reaches the controller, the settings round
// trip and exposures that start nothing.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabBar>
#include <QTest>
#include <QThread>
#include <QToolButton>

#include <filesystem>
#include <memory>

#include "pnlmeas.h"
#include "qmpxframe.h"
#include "qsmallwidgets.h"
#include "tlhost.h"
#include "zv/ISettings.h"
#include "zv/containers.h"

using namespace tltest;
using PluginTutorlens::DevCtrlMpx;
using PluginTutorlens::PnlMeas;

namespace {

// Drives the panel by clicking its buttons and compares how they look before and after each report
// from the controller. A Rig holds one controller with its panel and counts the started and
// finished reports; Look is a snapshot of the enabled states and button texts, taken by lookOf. A
// click changes the look at once, while later changes need the event loop, so the tests go through
// waitUntil or spin before they check those. The simulated device is shared by the tests, so a Rig
// stops its run before it goes away.
struct Rig {
    Rig() : ctrl(new TestCtrl(core(), timepixDevice(), &frame, &tabs)), panel(nullptr, ctrl.get())
    {
        QObject::connect(ctrl.get(), &DevCtrlMpx::acqMeasStarted, &frame, [this] { ++started; });
        QObject::connect(ctrl.get(), &DevCtrlMpx::acqAllFinished, &frame, [this](int) { ++finished; });
    }
    // The device outlives the Rig, so a run left going would reach into the next test. The last
    // spin delivers reports still queued while the counters and the panel exist.
    ~Rig()
    {
        ctrl->stopAcq();
        waitUntil([&] { return !timepixDevice()->isAcquisitionRunning(); }, 10000);
        spin(20);
    }
    QMpxFrame frame;
    QTabBar tabs;
    // Declared after the frame and tabs it points to and before the panel that points to it;
    // destruction runs in reverse, so no member outlives what it uses.
    std::unique_ptr<TestCtrl> ctrl;
    PnlMeas panel;
    int started = 0;
    int finished = 0;
};

// Fields enabled, Play enabled, Image enabled, Play's text, Image's text.
struct Look {
    bool fields, play, image;
    QString playText, imageText;
    bool operator==(const Look& o) const
    {
        return fields == o.fields && play == o.play && image == o.image && playText == o.playText &&
               imageText == o.imageText;
    }
};
// Lets gtest print both looks in words when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Look& l)
{
    return os << "{fields " << l.fields << ", play " << l.play << ", image " << l.image << ", '"
              << l.playText.toStdString() << "', '" << l.imageText.toStdString() << "'}";
}
Look lookOf(PnlMeas& p)
{
    // The three input fields count as one: a single disabled field makes "fields" false.
    return {p.cmbMode->isEnabled() && p.spCount->isEnabled() && p.edTime->isEnabled(), p.btStartStop->isEnabled(),
            p.btImage->isEnabled(), p.btStartStop->text(), p.btImage->text()};
}

} // namespace

TEST(TutorlensPnlMeas, PlayGoesThroughStartingRunningStoppingAndIdle)
{
    Rig r;
    EXPECT_EQ(lookOf(r.panel), (Look{true, true, true, "Play", "Image"}));
    // 250 frames of 0.5 s are nominally 125 s, so the run does not end by itself during the checks
    // below.
    r.panel.spCount->setValue(250);
    r.panel.edTime->setText("0.5");
    QSignalSpy starts(&r.panel, &PnlMeas::sigAcqStart);
    QSignalSpy stops(&r.panel, &PnlMeas::sigAcqStop);
    r.panel.btStartStop->click();
    // Read before the event loop runs again: Play already says "Stop" but stays disabled until the
    // controller reports the start.
    EXPECT_EQ(lookOf(r.panel), (Look{false, false, false, "Stop", "Image"}));
    EXPECT_EQ(starts.count(), 1);
    EXPECT_EQ(r.ctrl->mFrameCount.load(), 250);
    EXPECT_EQ(r.ctrl->frameTime(), 0.5);
    EXPECT_EQ(r.ctrl->measMode(), PluginTutorlens::MeasModeImaging);
    ASSERT_TRUE(waitUntil([&] { return r.started == 1; }));
    EXPECT_EQ(lookOf(r.panel), (Look{false, true, false, "Stop", "Image"}));

    // A lock during the run disables the fields and Play; unlocking enables everything.
    r.ctrl->setForcedLock(true);
    EXPECT_EQ(lookOf(r.panel), (Look{false, false, false, "Stop", "Image"}));
    r.ctrl->setForcedLock(false);
    // Unlocking does not look at the run: Image is enabled too, though Play still says "Stop".
    EXPECT_EQ(lookOf(r.panel), (Look{true, true, true, "Stop", "Image"}));

    QThread::msleep(StartClickGuard::kHoldMs + 20); // past the double-click hold of Play
    r.panel.btStartStop->click(); // "on": a stop request
    // After the stop request the button keeps its text and stays disabled until acqAllFinished
    // arrives.
    EXPECT_FALSE(r.panel.btStartStop->isEnabled());
    EXPECT_EQ(r.panel.btStartStop->text(), "Stop");
    ASSERT_TRUE(waitUntil([&] { return r.finished == 1; }));
    EXPECT_EQ(lookOf(r.panel), (Look{true, true, true, "Play", "Image"}));
    EXPECT_EQ(stops.count(), 1);
    EXPECT_FALSE(r.panel.btStartStop->property("on").toBool());
}

TEST(TutorlensPnlMeas, TheSecondClickOfADoubleClickDoesNotStopTheRun)
{
    Rig r;
    r.panel.spCount->setValue(250);
    // Long enough that Image's single frame, too, is still being exposed when the later clicks
    // come.
    r.panel.edTime->setText("2");
    r.panel.show();
    int runs = 0;
    for (QToolButton* button : {r.panel.btStartStop, r.panel.btImage}) {
        SCOPED_TRACE(button->objectName().toStdString());
        // Any hold left from the previous button's clicks runs out first, so this click counts as
        // a fresh one.
        QThread::msleep(StartClickGuard::kHoldMs + 20);
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(button->property("on").toBool());
        // The device's report of the start, which enables the running button, may come before
        // the second click does, which the window system sends as a double click.
        r.panel.onAcqMeasStarted();
        ASSERT_TRUE(button->isEnabled());
        QTest::mouseDClick(button, Qt::LeftButton);
        // A button acts on the release, so this completes the second click.
        QTest::mouseRelease(button, Qt::LeftButton);
        EXPECT_TRUE(button->isEnabled());
        EXPECT_TRUE(button->property("on").toBool());
        EXPECT_EQ(button->text(), "Stop");
        // Once the hold has passed a click stops.
        QThread::msleep(StartClickGuard::kHoldMs + 20);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_FALSE(button->isEnabled());
        ++runs;
        // The count adds up over both buttons: 1 after Play's run, 2 after Image's.
        ASSERT_TRUE(waitUntil([&] { return r.finished == runs; }, 10000));
        EXPECT_FALSE(button->property("on").toBool());
    }
}

TEST(TutorlensPnlMeas, ImageRunsOneFrameAndKeepsItsButtonWhileLocked)
{
    Rig r;
    r.panel.cmbMode->setCurrentIndex(1);
    r.panel.edTime->setText("0,5"); // a comma is a decimal point
    r.panel.btImage->click();
    EXPECT_EQ(lookOf(r.panel), (Look{false, false, false, "Play", "Stop"}));
    // Image sends 1 whatever the count box holds.
    EXPECT_EQ(r.ctrl->mFrameCount.load(), 1);
    EXPECT_EQ(r.ctrl->frameTime(), 0.5);
    EXPECT_EQ(r.ctrl->measMode(), PluginTutorlens::MeasModeTracking);
    ASSERT_TRUE(waitUntil([&] { return r.started == 1; }));
    EXPECT_EQ(lookOf(r.panel), (Look{false, false, true, "Play", "Stop"}));
    r.ctrl->setForcedLock(true);
    // Unlike Play in a continuous run, Image stays enabled under a lock, so a single exposure can
    // still be stopped.
    EXPECT_EQ(lookOf(r.panel), (Look{false, false, true, "Play", "Stop"}));
    // Finished while locked: nothing changes.
    r.panel.onAcqMeasFinished();
    EXPECT_EQ(lookOf(r.panel), (Look{false, false, true, "Play", "Stop"}));
    r.ctrl->setForcedLock(false);
    EXPECT_EQ(lookOf(r.panel), (Look{true, true, true, "Play", "Stop"}));
    // The text goes back to "Image" with the end of the run, not with the unlocking before it.
    ASSERT_TRUE(waitUntil([&] { return r.finished == 1; }));
    EXPECT_EQ(lookOf(r.panel), (Look{true, true, true, "Play", "Image"}));
    r.ctrl->setMode(PluginTutorlens::MeasModeImaging);
}

TEST(TutorlensPnlMeas, ExposuresOutsideTheDeviceRangeStartNothing)
{
    Rig r;
    QSignalSpy starts(&r.panel, &PnlMeas::sigAcqStart);
    const double top = timepixDevice()->acqTimeMax();
    // Not a number, empty, ten times the device's maximum, and negative: each is refused before
    // any button changes.
    for (QString text : {QString("abc"), QString(""), QString::number(top * 10, 'g', 10), QString("-1")}) {
        SCOPED_TRACE(text.toStdString());
        r.panel.edTime->setText(text);
        r.panel.btStartStop->click();
        EXPECT_EQ(lookOf(r.panel), (Look{true, true, true, "Play", "Image"}));
        EXPECT_TRUE(r.panel.edTime->toolTip().startsWith("The number must be in range"));
    }
    EXPECT_EQ(starts.count(), 0);
    // A start that was only queued would show up within this time.
    spin(50);
    EXPECT_EQ(r.started, 0);
}

TEST(TutorlensPnlMeas, SettingsRoundTripAndSumBox)
{
    Rig r;
    // Both panels below use this controller's settings, so "next" reads what r.panel saved.
    zv::ISettings* s = r.ctrl->mPluginSettings;
    {
        PnlMeas fresh(nullptr, r.ctrl.get());
        fresh.loadSettings(); // no section: the defaults stay
        EXPECT_EQ(fresh.cmbMode->currentIndex(), 0);
        EXPECT_EQ(fresh.edTime->text(), "0.1");
        EXPECT_EQ(fresh.spCount->value(), 100);
    }
    r.panel.cmbMode->setCurrentIndex(1);
    r.panel.edTime->setText("0.25");
    r.panel.spCount->setValue(10);
    r.panel.saveSettings();
    // The fallback -1 differs from the saved values, so a missing key fails the check.
    EXPECT_EQ(s->getInt("MeasPanel", "Mode", -1), 1);
    EXPECT_EQ(s->getDouble("MeasPanel", "Time", -1), 0.25);
    EXPECT_EQ(s->getInt("MeasPanel", "Count", -1), 10);
    PnlMeas next(nullptr, r.ctrl.get());
    QSignalSpy modes(&next, &PnlMeas::sigModeChanged);
    next.loadSettings();
    // Loading mode 1 moves the box from index 0, which signals the change once.
    ASSERT_EQ(modes.count(), 1);
    EXPECT_EQ(modes.at(0).at(0).toInt(), 1);
    EXPECT_EQ(next.edTime->text(), "0.25");
    EXPECT_EQ(next.spCount->value(), 10);
    EXPECT_EQ(next.measMode(), PluginTutorlens::MeasModeTracking);
    // Counts beyond the spin box's range are clamped.
    s->setInt("MeasPanel", "Count", 2000000000);
    next.loadSettings();
    EXPECT_EQ(next.spCount->value(), 100000000);
    // Back to the panel's defaults, so the values of this test do not stay in the settings.
    s->setInt("MeasPanel", "Count", 100);
    s->setInt("MeasPanel", "Mode", 0);

    r.panel.chbSum->click();
    EXPECT_TRUE(r.ctrl->isShowingSumFrame());
    // Moving through single frames leaves the sum display, so the box unticks itself.
    r.panel.onFrameSliderMoved();
    EXPECT_FALSE(r.panel.chbSum->isChecked());
    r.panel.chbSum->click();
    EXPECT_TRUE(r.ctrl->isShowingSumFrame());
}

TEST(TutorlensPnlMeas, SettingsWrittenAtExitAreReadByTheNextController)
{
    std::string file;
    {
        Rig r;
        zv::String path;
        r.ctrl->mPluginSettings->getFilePathStr(&path);
        file = path.str();
        // Without an old file, the check for its existence below proves that onExit wrote it.
        std::filesystem::remove(file);
        r.panel.spCount->setValue(42);
        r.panel.saveSettings();
        r.ctrl->onExit(); // the store's file does not exist yet
    }
    ASSERT_TRUE(std::filesystem::exists(file));
    {
        // A new controller, so 42 can only come from the file; the default is 100.
        Rig next;
        next.panel.loadSettings();
        EXPECT_EQ(next.panel.spCount->value(), 42);
    }
    // A leftover file would give later controllers 42 in place of the default.
    std::filesystem::remove(file);
}
