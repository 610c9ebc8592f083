// The education device view on the simulated Timepix: rotation, colour maps per mode, the
// frame slider and progress of runs, the message badge, the configuration warning, the
// education scripts in the Scripting menu and the password lock.
#include <gtest/gtest.h>

#include <QActionGroup>
#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <memory>

#include "devviewmpx.h"
#include "modalscript.h"
#include "pnlmeas.h"
#include "qfancystatusbar.h"
#include "qmpxframe.h"
#include "qsmallwidgets.h"
#include "spectrapanels.h"
#include "tlhost.h"
#include "zv/IMenuItem.h"
#include "zv/ISettings.h"

#include <QCheckBox>
#include <QComboBox>

using namespace tltest;
using devhelmtest::ModalScript;
using PluginTutorlens::DevCtrlMpx;
using PluginTutorlens::DevViewMpx;

namespace {

// Drives the education device view against the simulated Timepix through its real widgets, actions
// and slots, and checks what the user would then see. ViewRig owns a parent widget and a view. Its
// run() fills the measurement panel, clicks start and waits until the controller's acqAllFinished
// has raised the finished counter. Tests that meet a dialog queue their answers in a ModalScript
// before the call that opens it, because that call returns only once the dialog is closed. The
// password digest is static in DevViewMpx, so it outlives a rig and is shared by views alive at
// the same time.
struct ViewRig {
    ViewRig() : view(new DevViewMpx(&parent, core(), timepixDevice()))
    {
        QObject::connect(view->controller(), &DevCtrlMpx::acqAllFinished, &parent, [this](int) { ++finished; });
    }
    ~ViewRig()
    {
        // The order matters: the acquisition is told to stop and the device is seen idle before
        // onExit() and the deletion of the view, so no frame arrives at a view half taken down.
        // The short spin lets events already posted run while the view still exists.
        view->controller()->stopAcq();
        waitUntil([&] { return !timepixDevice()->isAcquisitionRunning(); }, 10000);
        view->onExit();
        spin(20);
    }
    // Runs one acquisition of count frames through the panel and returns false if its end does not
    // come within the timeout. The start button also stops, so call it only while no run is
    // active.
    bool run(int count)
    {
        // Compared with the count before the click, so the end of an earlier run cannot satisfy
        // the wait: with finished at 1, only a 2 ends it.
        const int before = finished;
        view->pnlMeas->spCount->setValue(count);
        view->pnlMeas->edTime->setText("0.01");
        view->pnlMeas->btStartStop->click();
        const bool ended = waitUntil([&] { return finished > before; }, 20000);
        spin(50);
        return ended;
    }
    // Declared before view and so destroyed after it: the view removes itself from its parent's
    // children first, and the parent does not delete it a second time.
    QWidget parent;
    std::unique_ptr<DevViewMpx> view;
    int finished = 0;
};

// Answers the configuration warning of a shown view, whenever it comes.
devhelmtest::ModalStep answerConfigWarning(QString* text)
{
    // The title is not looked at; one string serves every call.
    static QString title;
    return devhelmtest::optional(devhelmtest::readMessage(&title, text));
}

int gScriptCalls = 0;
void scriptItem(unsigned long long) { ++gScriptCalls; }

} // namespace

TEST(TutorlensDevView, RotateCyclesAndEachModeKeepsItsColourMap)
{
    ViewRig r;
    DevViewMpx& v = *r.view;
    EXPECT_TRUE(v.acRotate0->isChecked());
    // The angles in the order the clicks reach them, starting from 0. The image's own value is
    // half a turn further: 90 gives 270, while 270 gives 450 % 360 = 90.
    const int angles[] = {90, 180, 270, 0};
    QAction* actions[] = {v.acRotate90, v.acRotate180, v.acRotate270, v.acRotate0};
    for (int i = 0; i < 4; ++i) {
        v.acRotate->trigger();
        EXPECT_TRUE(actions[i]->isChecked()) << angles[i];
        // The image keeps the user's angle turned by half a circle.
        EXPECT_EQ(v.mpxFrame->image->rotation, (angles[i] + 180) % 360) << angles[i];
    }

    EXPECT_TRUE(v.acCmGray->isChecked());
    v.pnlMeas->cmbMode->setCurrentIndex(1); // tracking
    EXPECT_TRUE(v.acCmTracking->isChecked());
    EXPECT_NE(dynamic_cast<TrackingColorMap*>(v.mpxFrame->image->colorMap), nullptr);
    // The parent is never shown in this test, so isVisible() would be false in any case;
    // isVisibleTo() tells whether the histogram itself is hidden.
    EXPECT_FALSE(v.pnlHistogram->isVisibleTo(&r.parent));
    // Chosen while tracking is on, so it must leave the gray map of mode 0 alone; the hot map
    // chosen below must likewise leave this one alone.
    v.acCmJet->trigger();
    v.pnlMeas->cmbMode->setCurrentIndex(0);
    EXPECT_TRUE(v.acCmGray->isChecked());
    EXPECT_EQ(dynamic_cast<TrackingColorMap*>(v.mpxFrame->image->colorMap), nullptr);
    v.acCmHot->trigger();
    v.pnlMeas->cmbMode->setCurrentIndex(1);
    EXPECT_TRUE(v.acCmJet->isChecked());
    v.pnlMeas->cmbMode->setCurrentIndex(0);
    EXPECT_TRUE(v.acCmHot->isChecked());
}

TEST(TutorlensDevView, SliderProgressBadgeAndConfigurationWarning)
{
    ModalScript script(15000);
    QString warning;
    // Queued before the view is shown, since the warning comes from a delay and may open during
    // any of the waits below.
    script.then(answerConfigWarning(&warning));
    ViewRig r;
    DevViewMpx& v = *r.view;
    r.parent.resize(1000, 800);
    r.parent.show();
    v.show();
    ASSERT_TRUE(r.run(1));
    EXPECT_FALSE(v.slFrames->isVisible());
    v.pnlMeas->spCount->setValue(10);
    v.pnlMeas->edTime->setText("0.05");
    v.pnlMeas->btStartStop->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(v.acqLabel->text(), "A: 0/10");
    // The run(1) above made finished 1, so this run's end makes it 2.
    ASSERT_TRUE(waitUntil([&] { return r.finished == 2; }, 20000));
    spin(50);
    EXPECT_EQ(v.acqLabel->text(), "A: 10/10");
    EXPECT_EQ(v.progressBar->value, 100);
    // Ten frames of 0.05 s take about half a second; the prefix leaves the last digit open, so a
    // slow machine still passes below ten seconds.
    EXPECT_TRUE(v.timeLabel->text().startsWith("T: 0:00:0"));
    EXPECT_TRUE(v.slFrames->isVisible());
    EXPECT_EQ(v.lFrame->text(), "Frame: 10");
    // The slider counts from 0 and the label from 1: ten frames give positions 0 to 9, and
    // position 9 reads "Frame: 10".
    EXPECT_EQ(v.slFrames->maximum(), 9);
    EXPECT_EQ(v.slFrames->value(), 9);
    // The slot is called directly because sliderMoved is emitted for a user's drag, not for
    // setValue().
    v.on_slFrames_sliderMoved(0);
    EXPECT_EQ(v.lFrame->text(), "Frame: 1");
    zv::RefData<zv::IMpxFrame> cur;
    cur.adopt(v.controller()->currentFrame());
    ASSERT_TRUE(cur);
    EXPECT_EQ(cur->max(nullptr), 1);

    // The configuration warning came once, a second after the first show.
    ASSERT_TRUE(waitUntil([&] { return v.configWarnings == 1 && !warning.isEmpty(); }, 5000));
    EXPECT_TRUE(warning.startsWith("Device is missing configuration"));
    v.hide();
    v.show();
    // Longer than the one-second delay of the warning, so a second one would have come by now.
    spin(1300);
    EXPECT_EQ(v.configWarnings, 1);

    // Messages while the Messages window is closed raise its badge.
    v.msgPanel->chbOpen->setChecked(false);
    // Taken as a base, since the run and the warning may already have logged messages.
    const int badge = v.statusbar->buttons[0]->getIconBadgeNumber();
    emit v.sigLogEvent(0, "one");
    emit v.sigLogEvent(1, "two");
    spin(20);
    EXPECT_EQ(v.statusbar->buttons[0]->getIconBadgeNumber(), badge + 2);
}

TEST(TutorlensDevView, NoFrameCountLeavesTheProgressBar)
{
    ViewRig r;
    r.view->progressBar->setValue(40);
    r.view->onStartAcq(); // the controller plans no frames
    EXPECT_EQ(r.view->progressBar->value, 0);
    r.view->progressBar->setValue(40);
    // With zero planned frames there is no percentage to work out, so the 40 set by hand must
    // survive the tick while the label is still written.
    r.view->onTimeProgress();
    EXPECT_EQ(r.view->progressBar->value, 40);
    EXPECT_EQ(r.view->acqLabel->text(), "A: 1/0");
    r.view->onStopAcq();
    EXPECT_FALSE(r.view->progressTimer.isActive());
}

TEST(TutorlensDevView, EducationScriptsAppearInTheScriptingMenu)
{
    unsigned id = 0;
    // Registered before the rig is built, so the item already exists when the view fills its menu.
    ASSERT_EQ(core()->addMenuItem("pyconsola_edu", "Edu Script One", "", 0, -1, &scriptItem, 7, &id), 0);
    ViewRig r;
    QAction* found = nullptr;
    for (QAction* a : r.view->menuScripting->actions())
        if (a->text() == "Edu Script One")
            found = a;
    ASSERT_NE(found, nullptr);
    found->trigger();
    // The counter is global and never reset; the exact 1 holds because no other test here triggers
    // this item.
    EXPECT_EQ(gScriptCalls, 1);
    // Without a "Python Scripting" item both scripting actions do nothing.
    r.view->acPythonScripting->trigger();
    r.view->actionPython_Scripting->trigger();
    EXPECT_EQ(gScriptCalls, 1);
}

TEST(TutorlensDevView, PasswordLock)
{
    // No installed digest: the lock stays shut.
    ViewRig r;
    EXPECT_TRUE(DevViewMpx::mStgPasswordHash.isEmpty());
    EXPECT_FALSE(DevViewMpx::passwordMatches("anything"));
    EXPECT_FALSE(DevViewMpx::passwordMatches(""));
    // Only 32 lower-case hex digits are a digest.
    const QString good = DevViewMpx::passwordDigest("classroom");
    EXPECT_EQ(good, "c756662595bb0948d9bbe352fef1c53a"); // MD5, as stored files have it
    EXPECT_EQ(good.size(), 32);
    // In turn: upper case, one digit short, one too many, the right length without hex digits, and
    // a null string.
    for (const QString& bad : {good.toUpper(), good.left(31), good + "0", QString("z").repeated(32), QString()})
        EXPECT_TRUE(DevViewMpx::validDigest(bad).isEmpty()) << bad.toStdString();
    EXPECT_EQ(DevViewMpx::validDigest(good), good);

    DevViewMpx::mStgPasswordHash = good;
    {
        // A plain click asks nothing.
        ModalScript script;
        r.view->on_acPro_triggered();
        EXPECT_EQ(script.pending(), 0u);
    }
    // Shift stays down until the release further below, so both password prompts in between see
    // it; the assertion makes sure the application really reports the modifier.
    QTest::keyPress(r.view.get(), Qt::Key_Shift, Qt::ShiftModifier);
    ASSERT_TRUE(QGuiApplication::keyboardModifiers() & Qt::ShiftModifier);
    {
        ModalScript script;
        QString title, text;
        script.then(devhelmtest::onWindow<QInputDialog>([](QInputDialog* d) {
            d->setTextValue("wrong");
            d->accept();
        }));
        script.then(devhelmtest::readMessage(&title, &text));
        r.view->on_acPro_triggered();
        EXPECT_EQ(title, "Invalid password");
        EXPECT_EQ(text, "Invalid password.");
    }
    {
        // The right password without the device-control plug-in: nothing happens.
        r.parent.show();
        ModalScript script;
        QString label;
        script.then(devhelmtest::onWindow<QInputDialog>([&](QInputDialog* d) {
            label = d->labelText();
            EXPECT_EQ(d->textEchoMode(), QLineEdit::Password);
            d->setTextValue("classroom");
            d->accept();
        }));
        r.view->on_acPro_triggered();
        EXPECT_EQ(label, "Enter password");
        EXPECT_TRUE(r.parent.isVisible());
    }
    QTest::keyRelease(r.view.get(), Qt::Key_Shift, Qt::NoModifier);
    {
        // Change: current, then new; stored and read back by the next view.
        ModalScript script;
        // Queues one answer per dialog, in the order they open. The entry is captured by value
        // because the loop variable is gone by the time the dialogs run.
        for (const char* entry : {"classroom", "newsecret"})
            script.then(devhelmtest::onWindow<QInputDialog>([entry](QInputDialog* d) {
                d->setTextValue(entry);
                d->accept();
            }));
        r.view->on_acChangePassword_triggered();
    }
    EXPECT_EQ(DevViewMpx::mStgPasswordHash, DevViewMpx::passwordDigest("newsecret"));
    {
        ModalScript script;
        script.then(devhelmtest::cancelDialog());
        r.view->on_acChangePassword_triggered();
        EXPECT_EQ(DevViewMpx::mStgPasswordHash, DevViewMpx::passwordDigest("newsecret"));
    }
    // Empties the copy in memory, so the digest found after the next view is built can only have
    // come from the settings.
    DevViewMpx::mStgPasswordHash.clear();
    {
        ViewRig again;
        EXPECT_EQ(DevViewMpx::mStgPasswordHash, DevViewMpx::passwordDigest("newsecret"));
        EXPECT_TRUE(DevViewMpx::passwordMatches("newsecret"));
        EXPECT_FALSE(DevViewMpx::passwordMatches("classroom"));
    }
    // An upper-case stored digest matches nothing.
    zv::ISettings* s = core()->createPluginSettings("tutorlens", nullptr, ZV_STGTYPE_INI);
    s->load();
    s->setString("Settings", "Password", DevViewMpx::passwordDigest("newsecret").toUpper().toUtf8().constData());
    s->save();
    s->destroy();
    {
        // The static still holds the valid digest when this view is built; the match fails only if
        // the rejected stored value replaces it.
        ViewRig again;
        EXPECT_FALSE(DevViewMpx::passwordMatches("newsecret"));
    }
}

// The status bar names the files whose frames the view shows: a load that gives nothing
// leaves the name (a box says why), a run's frames take it away.
TEST(TutorlensDevView, TheStatusBarNamesTheLoadedFilesUntilARun)
{
    ViewRig r;
    DevViewMpx& v = *r.view;
    const std::string dir = freshDir("viewnames");
    const std::string good = dir + "/beam.zmf";
    // Both saves go to one path, and the multi-frame type appends: the file ends up with two
    // frames, of values 1 and 2.
    for (int i = 0; i < 2; ++i) {
        zv::RefData<zv::IMpxFrame> f;
        f.adopt(makeFrame(256, 256, ZV_FRAMETYPE_U32));
        f->fillWithValue(i + 1);
        ASSERT_EQ(f->save(good.c_str(), ZV_FTYPE_MULTI_FRAME, 0), 0);
    }
    std::ofstream(dir + "/broken.zmf") << "no frames here";
    // The window is never shown here, so isHidden() is used: it reports the label's own state,
    // whatever the parent's.
    EXPECT_TRUE(v.fileLabel->isHidden());
    {
        ModalScript script;
        script.then(devhelmtest::chooseFiles(QString::fromStdString(dir), {"beam.zmf"}));
        v.acOpenFrame->trigger();
        EXPECT_FALSE(script.failed());
    }
    EXPECT_EQ(v.fileLabel->text(), "File: beam.zmf");
    EXPECT_EQ(v.fileLabel->toolTip(), QString::fromStdString(good));
    EXPECT_FALSE(v.fileLabel->isHidden());

    QString title, text;
    {
        ModalScript script;
        script.then(devhelmtest::chooseFiles(QString::fromStdString(dir), {"broken.zmf"}));
        script.then(devhelmtest::readMessage(&title, &text));
        v.acOpenFrame->trigger();
        EXPECT_FALSE(script.failed());
    }
    EXPECT_EQ(text, QString::fromStdString("Cannot load " + dir + "/broken.zmf: it holds no frame this program reads"));
    EXPECT_EQ(v.fileLabel->text(), "File: beam.zmf");
    // Counts frames, not files: the two from beam.zmf are still loaded after the failed load.
    EXPECT_EQ(v.controller()->loadedFileCount(), 2u);

    ASSERT_TRUE(r.run(1));
    EXPECT_TRUE(v.fileLabel->isHidden());
    EXPECT_TRUE(v.fileLabel->files().isEmpty());
}
