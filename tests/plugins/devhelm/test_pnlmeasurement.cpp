// The measurement panels over controllers whose start and stop are only counted: the memory
// question, the file questions, times with a decimal comma or none at all, the setters from
// other threads, the run state of the controls, and the Timepix3 panel's pixel kinds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <thread>

#include "devctrltpx3.h"
#include "devhelmhost.h"
#include "devviewmpx2.h"
#include "modalscript.h"
#include "numberfields.h"
#include "pnlmeasurement.h"
#include "pnlmeasurementtpx3.h"
#include "qsmallwidgets.h"
#include "ui_pnlmeasurement.h"
#include "ui_pnlmeasurementtpx3.h"
#include "zv/IDevTpx3.h"

using namespace devhelmtest;
using PluginDevhelm::AcqParams;
using PluginDevhelm::AcqParamsTpx3;
using PluginDevhelm::PnlMeasurement;
using PluginDevhelm::PnlMeasurementTpx3;

namespace {

// Counts starts and stops instead of running acquisitions.
template <class Base>
class CountingCtrl : public Base
{
public:
    using Base::Base;
    ~CountingCtrl() override { this->endListenersAndWorkers(); }
    void startAcq() override { ++starts; }
    void stopAcq() override
    {
        ++stops;
        if (onStop)
            onStop();
    }
    // The save dialog's answer; what it was asked.
    QString getSaveFileName(zv::IFileType**, unsigned* flags, bool framesOnly) override
    {
        asked << QString("flags %1, frames only %2").arg(flags != nullptr).arg(framesOnly);
        return saveAnswer;
    }
    int starts = 0;
    int stops = 0;
    QString saveAnswer;
    QStringList asked;
    std::function<void()> onStop;
};
using PanelCtrl = CountingCtrl<TestCtrl>;
using PanelCtrlTpx3 = CountingCtrl<PluginDevhelm::DevCtrlTpx3>;

zv::IDevTpx3* tpx3() { return dynamic_cast<zv::IDevTpx3*>(timepix3Device()); }

std::string tempFile(const char* name) { return appDir() + "/" + name; }

// The controls that are enabled, by object name, among the panel's inputs.
QStringList enabledControls(QWidget* panel)
{
    QStringList names;
    for (const char* name : {"cmAcqType", "spCount", "edTime", "cbRepeat", "spRepeat", "cbFileOutput", "edFileOutput",
                             "btMeasStg", "btBrowseFile", "btStartStop"})
        if (panel->findChild<QWidget*>(name)->isEnabled())
            names << name;
    return names;
}

} // namespace

TEST(MeasurementPanel, FrameMemoryAndItsLimit)
{
    struct Case {
        uint64_t pixels;
        int deviceType;
        uint32_t type, count;
        uint64_t mb;
    };
    const Case cases[] = {{65536, ZV_DEVTYPE_MPX2, 0, 100, 12},         {262144, ZV_DEVTYPE_MPX3, 0, 2049, 2049},
                          {262144, ZV_DEVTYPE_MPX3, 0, 2048, 2048},     {262144, ZV_DEVTYPE_MPX3, 1, 100000000, 1},
                          {262144, ZV_DEVTYPE_MPX3, 4, 100000000, 1},   {262144, ZV_DEVTYPE_MPX3, 2, 3, 3},
                          {65536, ZV_DEVTYPE_TPX3, 0, 2048, 1024},      {65536, ZV_DEVTYPE_TPX2, 0, 8, 1},
                          {262144, ZV_DEVTYPE_MPX3, 0, 100000000, 100000000}};
    for (const Case& c : cases)
        EXPECT_EQ(PluginDevhelm::framesMemoryMB(c.pixels, c.deviceType, c.type, c.count), c.mb)
            << c.pixels << " " << c.deviceType << " " << c.type << " " << c.count;

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EXPECT_EQ(PluginDevhelm::maxFrameMemoryMB(dir.path()), 2048u); // no zarvo.ini
    const std::pair<const char*, unsigned> files[] = {{"[Settings]\nOther = 1\n", 2048},
                                                      {"[Settings]\nMaxFrameMemory = 100\n", 100},
                                                      {"[Settings]\nMaxFrameMemory = 0\n", 0},
                                                      {"[Settings]\nMaxFrameMemory = lots\n", 0},
                                                      {"[Other]\nMaxFrameMemory = 100\n", 2048}};
    for (const auto& [text, limit] : files) {
        std::ofstream((dir.path() + "/zarvo.ini").toStdString()) << text;
        EXPECT_EQ(PluginDevhelm::maxFrameMemoryMB(dir.path()), limit) << text;
    }

    const std::pair<const char*, double> times[] = {{"0,5", 0.5}, {"0.25", 0.25}, {" 2 ", 2}, {"1e-3", 0.001}};
    for (const auto& [text, seconds] : times) {
        double value = -1;
        EXPECT_TRUE(PluginDevhelm::parseTimeText(text, &value)) << text;
        EXPECT_DOUBLE_EQ(value, seconds) << text;
    }
    for (const char* text : {"", "abc", "1,2,3", "0.5s"}) {
        double value = -1;
        EXPECT_FALSE(PluginDevhelm::parseTimeText(text, &value)) << text;
        EXPECT_EQ(value, -1) << text;
    }
}

TEST(MeasurementPanel, MemoryQuestionBeforeAStart)
{
    zv::IDevMpx* dev = simDevice(); // Medipix3, 65,536 pixels of 4 bytes: 256 KB a frame
    const unsigned limit = PluginDevhelm::maxFrameMemoryMB(QString::fromUtf8(core()->appDir()));
    if (limit != 2048)
        GTEST_SKIP() << "the application directory's zarvo.ini sets its own limit";
    PanelCtrl ctrl(core(), dev, nullptr, nullptr);
    AcqParams p = ctrl.acqParams();
    p.type = 0;
    p.count = 10;
    p.fileOutputEnabled = false;
    ctrl.setAcqParams(p);
    PnlMeasurement panel(nullptr, &ctrl);
    Ui_PnlMeasurement* f = panel.form();

    // 8196 frames take 2049 MB: asked, and No changes nothing.
    f->spCount->setValue(8196);
    {
        BoxAnswerer no(QMessageBox::No);
        f->btStartStop->click();
        EXPECT_EQ(no.seen, QStringList({"Memory: The entered number of frames will take 2049 MB of memory. Are you "
                                        "sure you want to proceed ?"}));
    }
    EXPECT_EQ(ctrl.starts, 0);
    EXPECT_EQ(ctrl.acqParams().count, 10u);
    EXPECT_FALSE(panel.isRunning());
    {
        BoxAnswerer yes(QMessageBox::Yes);
        f->btStartStop->click();
        EXPECT_EQ(yes.seen.size(), 1);
    }
    EXPECT_EQ(ctrl.starts, 1);
    EXPECT_EQ(ctrl.acqParams().count, 8196u);
    emit ctrl.acqAllFinished(0);
    ASSERT_TRUE(waitUntil([&] { return !panel.isRunning(); }));

    // 2048 MB and the integral of any count pass without a question.
    for (auto [type, count] : {std::pair{0, 8192}, std::pair{1, 100000000}}) {
        f->cmAcqType->setCurrentIndex(type);
        f->spCount->setValue(count);
        BoxAnswerer none(QMessageBox::No);
        f->btStartStop->click();
        EXPECT_TRUE(none.seen.isEmpty()) << type;
        EXPECT_TRUE(panel.isRunning()) << type;
        emit ctrl.acqAllFinished(0);
        ASSERT_TRUE(waitUntil([&] { return !panel.isRunning(); }));
    }
    EXPECT_EQ(ctrl.starts, 3);
}

TEST(MeasurementPanel, ShowsTheRecordAndWritesTimesBack)
{
    PanelCtrl ctrl(core(), simDevice(), nullptr, nullptr);
    AcqParams p = ctrl.acqParams();
    p.type = 1;
    p.count = 42;
    p.time = 0.125;
    p.repeat = true;
    p.repeatCount = 3;
    p.fileOutputEnabled = true;
    p.fileName = "dir/ŕun.pmf";
    p.mode = 0x13;
    p.spacing = 6;
    ctrl.setAcqParams(p);
    PnlMeasurement panel(nullptr, &ctrl);
    Ui_PnlMeasurement* f = panel.form();
    EXPECT_EQ(f->cmAcqType->currentText(), "Integral");
    EXPECT_EQ(f->spCount->value(), 42);
    EXPECT_EQ(f->edTime->text(), "0.125");
    EXPECT_TRUE(f->cbRepeat->isChecked());
    EXPECT_EQ(f->spRepeat->value(), 3);
    EXPECT_TRUE(f->cbFileOutput->isChecked());
    EXPECT_EQ(f->edFileOutput->text(), QString::fromUtf8("dir/ŕun.pmf"));
    // The Medipix3 device offers test pulses.
    EXPECT_EQ(f->cmAcqType->count(), (simDevice()->supportedAcqTypes() & 1) ? 3 : 2);
    EXPECT_TRUE(ctrl.acqParams().fileOutputEnabled);

    f->edTime->setText("0,5");
    panel.onExit();
    EXPECT_DOUBLE_EQ(ctrl.acqParams().time, 0.5);
    // A text that is no number keeps the old time, shown again.
    f->edTime->setText("abc");
    panel.onExit();
    EXPECT_DOUBLE_EQ(ctrl.acqParams().time, 0.5);
    EXPECT_EQ(f->edTime->text(), "0.5");
    // Fields the panel does not show pass through.
    EXPECT_EQ(ctrl.acqParams().mode, 0x13u);
    EXPECT_EQ(ctrl.acqParams().spacing, 6u);
    // A change of kind writes back at once.
    f->cmAcqType->setCurrentIndex(0);
    EXPECT_EQ(ctrl.acqParams().type, 0u);

    // A kind the list does not offer shows as frames.
    p = ctrl.acqParams();
    p.type = 4;
    ctrl.setAcqParams(p);
    PnlMeasurement other(nullptr, &ctrl);
    EXPECT_EQ(other.form()->cmAcqType->currentIndex(), 0);

    // The file device offers no test pulses.
    PanelCtrl fileCtrl(core(), fileDevice(), nullptr, nullptr);
    PnlMeasurement filePanel(nullptr, &fileCtrl);
    EXPECT_EQ(filePanel.form()->cmAcqType->count(), (fileDevice()->supportedAcqTypes() & 1) ? 3 : 2);
}

TEST(MeasurementPanel, ATimeTypedWithEitherDecimalMarkIsStored)
{
    installDecimalFields(qApp);
    ASSERT_NE(tpx3(), nullptr);
    PanelCtrl ctrl(core(), simDevice(), nullptr, nullptr);
    PanelCtrlTpx3 ctrlTpx3(core(), tpx3(), nullptr, nullptr);
    PnlMeasurement panel(nullptr, &ctrl);
    PnlMeasurementTpx3 panelTpx3(nullptr, &ctrlTpx3);
    panel.show();
    panelTpx3.show();
    const std::pair<const char*, double> times[] = {{"0,5", 0.5}, {"0,25", 0.25}, {"12,5", 12.5}, {"1.5", 1.5}};
    for (const auto& [typed, seconds] : times) {
        for (QLineEdit* field : {static_cast<QLineEdit*>(panel.form()->edTime), static_cast<QLineEdit*>(panelTpx3.form()->edTime)}) {
            field->setFocus();
            QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(field, Qt::Key_Delete);
            QTest::keyClicks(field, typed);
        }
        panel.onExit();
        panelTpx3.onExit();
        EXPECT_DOUBLE_EQ(ctrl.acqParams().time, seconds) << typed;
        EXPECT_DOUBLE_EQ(ctrlTpx3.acqParams().time, seconds) << typed;
    }
}

TEST(MeasurementPanel, BrowseTakesTheChosenNameOnly)
{
    PanelCtrl ctrl(core(), simDevice(), nullptr, nullptr);
    PnlMeasurement panel(nullptr, &ctrl);
    Ui_PnlMeasurement* f = panel.form();
    f->edFileOutput->setText("before.pmf");
    f->btBrowseFile->click(); // disabled while file output is off
    EXPECT_TRUE(ctrl.asked.isEmpty());
    f->cbFileOutput->click();
    ASSERT_TRUE(f->btBrowseFile->isEnabled());
    f->btBrowseFile->click(); // cancelled
    EXPECT_EQ(f->edFileOutput->text(), "before.pmf");
    ctrl.saveAnswer = "/data/chosen.txt";
    f->btBrowseFile->click();
    EXPECT_EQ(f->edFileOutput->text(), "/data/chosen.txt");
    EXPECT_EQ(ctrl.asked, QStringList({"flags 0, frames only 0", "flags 0, frames only 0"}));
}

TEST(MeasurementPanel, SettersFromAnotherThread)
{
    PanelCtrl ctrl(core(), simDevice(), nullptr, nullptr);
    AcqParams p = ctrl.acqParams();
    p.type = 0;
    p.count = 10;
    p.time = 1;
    p.fileOutputEnabled = false;
    ctrl.setAcqParams(p);
    PnlMeasurement panel(nullptr, &ctrl);
    Ui_PnlMeasurement* f = panel.form();
    std::thread worker([&] {
        panel.setAcqParams(5, 2.5);
        panel.setAcqType(1);
        panel.setOutputParams(nullptr, true);
        panel.setRepeatParams(4, true);
        panel.setAcqType(17); // no entry of the list: ignored
    });
    worker.join();
    ASSERT_TRUE(waitUntil([&] { return f->spRepeat->value() == 4; }));
    waitUntil([] { return false; }, 50);
    EXPECT_EQ(f->spCount->value(), 5);
    EXPECT_EQ(f->edTime->text(), "2.5");
    EXPECT_EQ(f->cmAcqType->currentIndex(), 1);
    EXPECT_TRUE(f->cbFileOutput->isChecked());
    EXPECT_EQ(f->edFileOutput->text(), "");
    EXPECT_TRUE(f->cbRepeat->isChecked());
    // The type change wrote back (with the form's values); the rest waits for the next write.
    EXPECT_EQ(ctrl.acqParams().type, 1u);
    p = ctrl.acqParams();
    p.count = 10;
    ctrl.setAcqParams(p);

    std::thread starter([&] { panel.start(); });
    starter.join();
    ASSERT_TRUE(waitUntil([&] { return ctrl.starts == 1; }));
    EXPECT_EQ(ctrl.acqParams().count, 5u);
    std::thread stopper([&] { panel.stop(); });
    stopper.join();
    ASSERT_TRUE(waitUntil([&] { return ctrl.stops == 1; }));
    // The general panel waits for the controller's end; the button stays usable.
    EXPECT_TRUE(panel.isRunning());
    EXPECT_TRUE(f->btStartStop->isEnabled());
    emit ctrl.acqAllFinished(0);
    ASSERT_TRUE(waitUntil([&] { return !panel.isRunning(); }));
}

TEST(MeasurementPanel, ControlsWhileRunningAndTheTriggerLine)
{
    PanelCtrl ctrl(core(), simDevice(), nullptr, nullptr);
    const std::pair<uint32_t, const char*> modes[] = {{0x1, " Trigger Measurement"}, {0x8, " Trigger Measurement"},
                                                      {0x10, ""},                    {0x20, ""},
                                                      {0x0, ""}};
    for (const auto& [mode, line] : modes) {
        AcqParams p = ctrl.acqParams();
        p.mode = mode;
        p.repeat = false;
        p.fileOutputEnabled = false;
        p.count = 2;
        ctrl.setAcqParams(p);
        PnlMeasurement panel(nullptr, &ctrl);
        Ui_PnlMeasurement* f = panel.form();
        int started = 0, stopped = 0;
        QObject::connect(&panel, &PnlMeasurement::sigAcqStart, [&] { ++started; });
        QObject::connect(&panel, &PnlMeasurement::sigAcqStop, [&] { ++stopped; });
        f->btStartStop->click();
        EXPECT_EQ(f->lInfo->text(), line) << mode;
        EXPECT_EQ(f->btStartStop->text(), "Stop");
        EXPECT_EQ(enabledControls(&panel), QStringList({"btStartStop"})) << mode;
        EXPECT_EQ(started, 1);
        // The device's measurement events keep the stop button usable.
        emit ctrl.acqMeasStarted();
        ASSERT_TRUE(waitUntil([&] { return !f->cmAcqType->isEnabled(); }));
        EXPECT_TRUE(f->btStartStop->isEnabled());
        // Stop (past the double-click hold of Start): the button waits for the controller's end.
        QThread::msleep(StartClickGuard::kHoldMs + 20);
        f->btStartStop->click();
        EXPECT_EQ(ctrl.stops, 1);
        EXPECT_FALSE(f->btStartStop->isEnabled());
        emit ctrl.acqAllFinished(0);
        ASSERT_TRUE(waitUntil([&] { return !panel.isRunning(); }));
        EXPECT_EQ(stopped, 1);
        EXPECT_EQ(f->btStartStop->text(), "Start");
        EXPECT_EQ(enabledControls(&panel),
                  QStringList({"cmAcqType", "spCount", "edTime", "cbRepeat", "spRepeat", "cbFileOutput", "btMeasStg",
                               "btStartStop"}));
        EXPECT_EQ(f->lInfo->text(), line); // kept until the next start
        ctrl.stops = 0;
    }

    // A ticked repeat box stays usable while running; clearing it ends the repetition.
    PnlMeasurement panel(nullptr, &ctrl);
    Ui_PnlMeasurement* f = panel.form();
    f->cbRepeat->setChecked(true);
    f->btStartStop->click();
    EXPECT_TRUE(f->cbRepeat->isEnabled());
    f->cbRepeat->click();
    EXPECT_FALSE(f->cbRepeat->isChecked());
    emit ctrl.acqAllFinished(0);
    ASSERT_TRUE(waitUntil([&] { return !panel.isRunning(); }));

    // A locked device: everything but nothing to stop is disabled, unlocking restores.
    PnlMeasurement locked(nullptr, &ctrl);
    locked.enableGui(false, false);
    EXPECT_TRUE(enabledControls(&locked) == QStringList({"cbRepeat"}));
    locked.onDeviceLockChanged();
    EXPECT_TRUE(locked.form()->btStartStop->isEnabled());
}

// A double click on Start, or two clicks as fast, starts once: the second lands on Stop and is
// ignored. The same on Stop stops once: the button reads Start again as soon as the run ends,
// and the second click starts no new run. A click after the hold acts again, and a start from
// a script holds no click back.
TEST(MeasurementPanel, ADoubleClickOnStartOrStopActsOnce)
{
    PanelCtrl ctrl(core(), simDevice(), nullptr, nullptr);
    AcqParams p = ctrl.acqParams();
    p.type = 0;
    p.count = 100;
    p.repeat = false;
    p.fileOutputEnabled = false;
    ctrl.setAcqParams(p);
    PnlMeasurement panel(nullptr, &ctrl);
    panel.show();
    QToolButton* button = panel.form()->btStartStop;
    const auto pastTheHold = [] { QThread::msleep(StartClickGuard::kHoldMs + 30); };
    // As the window system sends a double click: a click, then the second press as a double
    // click and its release. Between the two the panel sees what the first one brought.
    const struct {
        const char* name;
        std::function<void()> gesture;
    } gestures[] = {
        {"double click",
         [button] {
             QTest::mouseClick(button, Qt::LeftButton);
             QCoreApplication::processEvents();
             QTest::mouseDClick(button, Qt::LeftButton);
             QTest::mouseRelease(button, Qt::LeftButton);
         }},
        {"two clicks",
         [button] {
             QTest::mouseClick(button, Qt::LeftButton);
             QCoreApplication::processEvents();
             QTest::mouseClick(button, Qt::LeftButton);
         }},
        {"space twice",
         [button] {
             button->setFocus();
             QTest::keyClick(button, Qt::Key_Space);
             QCoreApplication::processEvents();
             QTest::keyClick(button, Qt::Key_Space);
         }},
        {"enter twice",
         [button] {
             button->setFocus();
             QTest::keyClick(button, Qt::Key_Return);
             QCoreApplication::processEvents();
             QTest::keyClick(button, Qt::Key_Enter, Qt::KeypadModifier);
         }},
    };
    for (const auto& g : gestures) {
        SCOPED_TRACE(g.name);
        // On Start.
        pastTheHold();
        const int starts = ctrl.starts, stops = ctrl.stops;
        g.gesture();
        EXPECT_EQ(ctrl.starts, starts + 1);
        EXPECT_EQ(ctrl.stops, stops);
        EXPECT_TRUE(panel.isRunning());
        EXPECT_EQ(button->text(), "Stop");
        EXPECT_TRUE(button->isEnabled());
        // On Stop, the run ending right after the click, so that the second click meets Start.
        pastTheHold();
        ctrl.onStop = [&ctrl] {
            QMetaObject::invokeMethod(&ctrl, [&ctrl] { emit ctrl.acqAllFinished(0); }, Qt::QueuedConnection);
        };
        g.gesture();
        ctrl.onStop = nullptr;
        EXPECT_EQ(ctrl.stops, stops + 1);
        ASSERT_TRUE(waitUntil([&] { return !panel.isRunning(); }));
        EXPECT_EQ(ctrl.starts, starts + 1) << "the second click started a new run";
        EXPECT_EQ(button->text(), "Start");
    }
    // A click once the hold has passed stops.
    pastTheHold();
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(panel.isRunning());
    pastTheHold();
    const int stops = ctrl.stops;
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(ctrl.stops, stops + 1);
    EXPECT_FALSE(button->isEnabled());
    emit ctrl.acqAllFinished(0);
    ASSERT_TRUE(waitUntil([&] { return !panel.isRunning(); }));
    // A start from a script holds nothing back: a click right after it stops.
    pastTheHold();
    panel.start();
    ASSERT_TRUE(waitUntil([&] { return panel.isRunning(); }));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(ctrl.stops, stops + 2);
    emit ctrl.acqAllFinished(0);
    ASSERT_TRUE(waitUntil([&] { return !panel.isRunning(); }));
}

TEST(MeasurementPanel, ExistingOutputFileIsAskedFor)
{
    PanelCtrl ctrl(core(), simDevice(), nullptr, nullptr);
    AcqParams p = ctrl.acqParams();
    p.type = 0;
    p.count = 1;
    p.repeat = false;
    p.fileOutputEnabled = true;
    p.fileName = tempFile("exists.txt");
    ctrl.setAcqParams(p);
    const std::string first = ctrl.getFirstOutputFileName().toStdString();
    std::ofstream(first) << "0\n";
    PnlMeasurement panel(nullptr, &ctrl);
    Ui_PnlMeasurement* f = panel.form();
    f->spCount->setValue(1);
    {
        BoxAnswerer no(QMessageBox::No);
        f->btStartStop->click();
        ASSERT_EQ(no.seen.size(), 1);
        EXPECT_EQ(no.seen[0], QString::fromStdString("File Exists: File " + first +
                                                     " already exists. Are you sure you want to continue ?"));
    }
    EXPECT_EQ(ctrl.starts, 0);
    EXPECT_FALSE(panel.isRunning());
    // The form's values are in the controller already.
    f->spRepeat->setValue(9);
    {
        BoxAnswerer no(QMessageBox::No);
        f->btStartStop->click();
    }
    EXPECT_EQ(ctrl.acqParams().repeatCount, 9u);
    {
        BoxAnswerer yes(QMessageBox::Yes);
        f->btStartStop->click();
    }
    EXPECT_EQ(ctrl.starts, 1);
    emit ctrl.acqAllFinished(0);
    ASSERT_TRUE(waitUntil([&] { return !panel.isRunning(); }));
    std::filesystem::remove(first);
    // Without the file nothing is asked.
    {
        BoxAnswerer none(QMessageBox::No);
        f->btStartStop->click();
        EXPECT_TRUE(none.seen.isEmpty());
    }
    EXPECT_EQ(ctrl.starts, 2);
    emit ctrl.acqAllFinished(0);
    ASSERT_TRUE(waitUntil([&] { return !panel.isRunning(); }));
    // A link counts as taken, also one that leads nowhere (the run would write through it),
    // and so does any name the run makes besides the first.
    const std::string stem = first.substr(0, first.rfind('.'));
    const std::string cases[] = {first, first + ".dsc", stem + "_1.txt"};
    for (const std::string& taken : cases) {
        ASSERT_EQ(::symlink((taken + ".nowhere").c_str(), taken.c_str()), 0) << taken;
        {
            BoxAnswerer no(QMessageBox::No);
            f->btStartStop->click();
            ASSERT_EQ(no.seen.size(), 1) << taken;
            EXPECT_EQ(no.seen[0], QString::fromStdString("File Exists: File " + taken +
                                                         " already exists. Are you sure you want to continue ?"));
        }
        std::filesystem::remove(taken);
    }
    EXPECT_EQ(ctrl.starts, 2);
}

// A start for a program (the remote control) asks nothing: what the window would ask a person
// refuses the start at once, with its code and reason; a start with nothing to ask runs.
TEST(MeasurementPanel, UnattendedStartRefusesWhatItWouldAsk)
{
    zv::IDevMpx* dev = simDevice();
    const unsigned limit = PluginDevhelm::maxFrameMemoryMB(QString::fromUtf8(core()->appDir()));
    if (limit != 2048)
        GTEST_SKIP() << "the application directory's zarvo.ini sets its own limit";
    PanelCtrl ctrl(core(), dev, nullptr, nullptr);
    AcqParams p = ctrl.acqParams();
    p.type = 0;
    p.count = 1;
    p.repeat = false;
    p.fileOutputEnabled = true;
    p.fileName = tempFile("unattended.txt");
    ctrl.setAcqParams(p);
    const std::string first = ctrl.getFirstOutputFileName().toStdString();
    PnlMeasurement panel(nullptr, &ctrl);
    Ui_PnlMeasurement* f = panel.form();
    struct Case {
        const char* what;
        bool fileExists;
        int count;
        int code;
        std::string refusal;
    };
    const Case cases[] = {
        {"a file of the run exists", true, 1, -1028, "File " + first + " already exists"},
        {"8196 frames pass the memory limit", false, 8196, -1015,
         "The entered number of frames would take 2049 MB of memory, more than the limit of 2048 MB"},
        {"both: the memory is asked first", true, 8196, -1015,
         "The entered number of frames would take 2049 MB of memory, more than the limit of 2048 MB"},
        {"nothing to ask", false, 1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fileExists)
            std::ofstream(first) << "0\n";
        else
            std::filesystem::remove(first);
        f->spCount->setValue(c.count);
        const int before = ctrl.starts;
        BoxAnswerer none(QMessageBox::No);
        QString refusal = "not set";
        EXPECT_EQ(panel.startUnattended(&refusal), c.code);
        EXPECT_EQ(refusal.toStdString(), c.refusal);
        EXPECT_TRUE(none.seen.isEmpty()) << none.seen.join("; ").toStdString();
        EXPECT_EQ(ctrl.starts - before, c.code == 0 ? 1 : 0);
        EXPECT_EQ(panel.isRunning(), c.code == 0);
    }
    // A run under way: nothing to start, nothing refused.
    QString refusal = "not set";
    EXPECT_EQ(panel.startUnattended(&refusal), 0);
    EXPECT_EQ(refusal, "");
    emit ctrl.acqAllFinished(0);
    ASSERT_TRUE(waitUntil([&] { return !panel.isRunning(); }));
    // The window still asks its person.
    std::ofstream(first) << "0\n";
    f->spCount->setValue(1);
    {
        BoxAnswerer no(QMessageBox::No);
        f->btStartStop->click();
        EXPECT_EQ(no.seen.size(), 1);
    }
    std::filesystem::remove(first);
}

TEST(MeasurementPanelTpx3, PixelKindsTakeTheDataDrivenTime)
{
    ASSERT_NE(tpx3(), nullptr);
    PanelCtrlTpx3 ctrl(core(), tpx3(), nullptr, nullptr);
    AcqParams p = ctrl.acqParams();
    p.type = 0;
    p.count = 7;
    p.time = 0.25;
    ctrl.setAcqParams(p);
    AcqParamsTpx3 dd;
    dd.timeDataDriven = 3;
    ctrl.setAcqParamsTpx3(dd);
    PnlMeasurementTpx3 panel(nullptr, &ctrl);
    Ui_PnlMeasurementTpx3* f = panel.form();
    EXPECT_EQ(f->cmAcqType->count(), 5);
    EXPECT_EQ(f->edTime->text(), "0.25");

    f->cmAcqType->setCurrentIndex(3);
    EXPECT_EQ(f->spCount->value(), 1);
    EXPECT_FALSE(f->spCount->isEnabled());
    EXPECT_EQ(f->edTime->text(), "3");
    EXPECT_EQ(ctrl.acqParams().type, 3u);
    f->edTime->setText("4,5");
    // "Pixels & Test pulses" is a pixel kind as well: nothing changes places.
    f->cmAcqType->setCurrentIndex(4);
    EXPECT_EQ(ctrl.acqParams().type, 5u);
    EXPECT_EQ(f->edTime->text(), "4,5");
    EXPECT_FALSE(f->spCount->isEnabled());
    f->cmAcqType->setCurrentIndex(0);
    EXPECT_EQ(f->spCount->value(), 7);
    EXPECT_TRUE(f->spCount->isEnabled());
    EXPECT_EQ(f->edTime->text(), "0.25");
    panel.onExit();
    EXPECT_DOUBLE_EQ(ctrl.acqParams().time, 0.25);
    EXPECT_DOUBLE_EQ(ctrl.acqParamsTpx3().timeDataDriven, 4.5); // the parked time is kept

    // A stored code 5 shows the last entry with the data-driven time.
    p = ctrl.acqParams();
    p.type = 5;
    ctrl.setAcqParams(p);
    PnlMeasurementTpx3 stored(nullptr, &ctrl);
    EXPECT_EQ(stored.form()->cmAcqType->currentIndex(), 4);
    EXPECT_FALSE(stored.form()->spCount->isEnabled());
    EXPECT_EQ(stored.form()->edTime->text(), "4.5");
    stored.enableGui(true, false);
    EXPECT_FALSE(stored.form()->spCount->isEnabled());

    // File output off gives the controller an empty name.
    stored.form()->edFileOutput->setText("kept.t3pa");
    stored.form()->cbFileOutput->setChecked(false);
    stored.onExit();
    EXPECT_EQ(ctrl.acqParams().fileName, "");
    stored.form()->cbFileOutput->setChecked(true);
    stored.onExit();
    EXPECT_EQ(ctrl.acqParams().fileName, "kept.t3pa");
}

TEST(MeasurementPanelTpx3, PixelDataGoToPixelFilesOnly)
{
    PanelCtrlTpx3 ctrl(core(), tpx3(), nullptr, nullptr);
    struct Case {
        int index;
        const char* name;
        bool starts;
    };
    const Case cases[] = {{3, "run.txt", false}, {3, "run.t3pa", true}, {3, "run.T3PA", false},
                          {3, "run.t3p", true},  {4, "run.txt", true},  {0, "run.txt", true}};
    for (const Case& c : cases) {
        AcqParams p = ctrl.acqParams();
        p.fileOutputEnabled = true;
        p.repeat = false;
        p.count = 1;
        p.fileName = tempFile(c.name);
        ctrl.setAcqParams(p);
        PnlMeasurementTpx3 panel(nullptr, &ctrl);
        panel.form()->cmAcqType->setCurrentIndex(c.index);
        const int before = ctrl.starts;
        {
            BoxAnswerer ok(QMessageBox::Ok);
            panel.form()->btStartStop->click();
            EXPECT_EQ(ctrl.starts - before, c.starts ? 1 : 0) << c.name << " " << c.index;
            EXPECT_EQ(panel.isRunning(), c.starts) << c.name;
            if (c.starts) {
                EXPECT_TRUE(ok.seen.isEmpty()) << c.name;
            } else {
                EXPECT_EQ(ok.seen, QStringList({"Warning: Data in pixel mode should be saved in pixel file format "
                                                "(*.t3pa, *.t3p, *.t3r)"}))
                    << c.name;
            }
        }
        // stop() ends at once here.
        panel.onStop();
        EXPECT_FALSE(panel.isRunning());
        // The same start for a program: refused with the warning's words, without a box.
        BoxAnswerer none(QMessageBox::Ok);
        QString refusal = "not set";
        EXPECT_EQ(panel.startUnattended(&refusal), c.starts ? 0 : -1023) << c.name;
        EXPECT_EQ(refusal, c.starts ? QString() : "Data in pixel mode should be saved in pixel file format (*.t3pa, "
                                                  "*.t3p, *.t3r)")
            << c.name;
        EXPECT_TRUE(none.seen.isEmpty()) << c.name;
        EXPECT_EQ(panel.isRunning(), c.starts) << c.name;
        panel.onStop();
    }
}

TEST(MeasurementPanel, TheTabsRemoteOperationsReachTheirPanels)
{
    PluginDevhelm::DevViewMpx2 timepix(nullptr, core(), timepixDevice());
    PluginDevhelm::DevViewTpx3 timepix3(nullptr, core(), tpx3());
    ASSERT_TRUE(timepix.measurementPanel() && timepix3.measurementPanel());
    std::thread remote([&] {
        timepix.setAcqParams(5, 2.5);
        timepix.setOutputParams("remote.pmf", true);
        timepix.setRepeatParams(3, true);
        timepix3.setAcqType(4); // "Pixels & Test pulses", code 5
    });
    remote.join();
    Ui_PnlMeasurement* f = timepix.measurementPanel()->form();
    Ui_PnlMeasurementTpx3* f3 = timepix3.measurementPanel()->form();
    ASSERT_TRUE(waitUntil([&] { return f->spRepeat->value() == 3 && f3->cmAcqType->currentIndex() == 4; }));
    EXPECT_EQ(f->spCount->value(), 5);
    EXPECT_EQ(f->edTime->text(), "2.5");
    EXPECT_EQ(f->edFileOutput->text(), "remote.pmf");
    EXPECT_TRUE(f->cbFileOutput->isChecked());
    EXPECT_EQ(timepix3.controller()->acqParams().type, 5u);
}
