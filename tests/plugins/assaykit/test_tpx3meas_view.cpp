// The Timepix3 measurement window on the simulated Timepix3 device of the test core: every
// data-driven run of that device delivers 64 events (or the events a test gives it). Runs,
// previews and the optimise job end within bounded waits.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "huescanhost.h"
#include "qfancystatusbar.h"
#include "runbook.h"
#include "simhwlib/simcontrol.h"
#include "ui_viewtpx3meas.h"
#include "viewtpx3meas.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"
#include "zv/IParam.h"
#include "zv/IDataMgr.h"

using namespace hstest;
using PluginAssaykit::Tpx3VessaParams;
using PluginAssaykit::ViewTpx3Meas;

namespace {

// The device is looked up on every call, so no pointer is kept that could outlive it. The cast
// gives null when the device found lacks this interface; sim() uses the result unchecked, so it
// may be called only where a device is known to exist.
zv::IDevTpx3* tpx3() { return dynamic_cast<zv::IDevTpx3*>(deviceOfType(ZV_DEVTYPE_TPX3)); }
simhw::ISimDev* sim() { return simhw::control(tpx3()->privateInterface()); }

// A last line without a newline still counts. A file that cannot be opened gives 0, so a missing
// file looks like an empty one here.
int lineCount(const std::string& path)
{
    std::ifstream in(path);
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    return lines;
}

// Each test gets a new view on the one shared device. Members are destroyed in reverse order, so
// the view, declared last, goes before the runbook it points to.
struct Tpx3Meas : public ::testing::Test {
    void SetUp() override
    {
        ASSERT_NE(tpx3(), nullptr);
        dir = freshDir();
        // The mode is set before the view exists. Tests compare against it at their end to see
        // that a job has put the device's own mode back.
        tpx3()->setOperationMode(ZV_TPX3_OPM_TOATOT);
        view.reset(new ViewTpx3Meas(nullptr, core(), &runbook, tpx3()));
        // A new view takes over the fields the previous one saved, so what the tests rely on is
        // set explicitly. The short time keeps each acquisition brief.
        view->ui->edTime->setText("0.05");
        view->ui->chbCheckNoisy->setChecked(false);
    }
    void TearDown() override
    {
        // The view goes first because its destructor ends and waits for a running job. Only then
        // is the simulated device's setup changed; left as it was, it would carry over into the
        // next test.
        view.reset();
        sim()->pixelSetup()->ddEvents.clear();
        sim()->pixelSetup()->script.refuseStart = 0;
    }
    // Starts a run and waits for its end.
    void run(const std::string& file, int repeat)
    {
        // A timeout in ASSERT_TRUE leaves only this helper, not the test that called it. The short
        // spin after the wait lets updates still queued for the form arrive before the caller
        // reads it.
        view->ui->edFile->setText(QString::fromStdString(file));
        view->ui->sbRepeat->setValue(repeat);
        view->ui->btStartStop->click();
        ASSERT_TRUE(waitUntil([&] { return !view->isBusy(); }, 20000));
        spin(20);
    }
    std::string dir;
    PluginAssaykit::Runbook runbook;
    std::unique_ptr<ViewTpx3Meas> view;
};

} // namespace

TEST_F(Tpx3Meas, DefaultsOfTheForm)
{
    EXPECT_EQ(view->windowTitle(), "Timepix3 Measurement");
    // The form's initial text ends in a space, while the text set after a preview has none. That
    // difference shows later whether a preview ever ran.
    EXPECT_EQ(view->ui->btPreview->text(), "Preview ");
    EXPECT_EQ(view->ui->btStartStop->text(), "Start");
    EXPECT_EQ(view->ui->sbBlock->minimum(), 10);
    EXPECT_EQ(view->ui->sbTotal->minimum(), 500);
    EXPECT_EQ(view->ui->sbRepeat->maximum(), 10000);
    EXPECT_EQ(view->lastImage().size(), size_t(tpx3()->pixelCount()));
    // The progress bar is empty before the first run, also after the timer's first ticks.
    EXPECT_EQ(view->mProgressBar->value, 0);
    spin(1100);
    EXPECT_EQ(view->mProgressBar->value, 0);
}

TEST_F(Tpx3Meas, OneRunWritesTheNameAndASecondRunAppends)
{
    const std::string file = dir + "/run.t3pa";
    // With one repeat the name is used as typed, without a number.
    run(file, 1);
    ASSERT_TRUE(std::filesystem::exists(file));
    const int first = lineCount(file);
    EXPECT_EQ(first, 65) << "a header line and one line per event";
    run(file, 1);
    // Only the events are added, not a second header: 65 lines become 129.
    EXPECT_EQ(lineCount(file) - first, 64) << "the second run's events follow the first's";
    EXPECT_EQ(view->statusText(), "");
    EXPECT_EQ(view->ui->btStartStop->text(), "Start");
    EXPECT_TRUE(view->ui->btStartStop->isEnabled());
}

TEST_F(Tpx3Meas, RepeatedRunsNumberTheirFilesAndAnEmptyNameSavesNothing)
{
    // With more than one repeat, a three-digit number counting from 000 goes before the extension,
    // and the plain name is not written.
    run(dir + "/run.t3pa", 2);
    EXPECT_TRUE(std::filesystem::exists(dir + "/run000.t3pa"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/run001.t3pa"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/run.t3pa"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/run002.t3pa"));

    const std::string empty = freshDir();
    run("", 2);
    EXPECT_TRUE(std::filesystem::is_empty(empty));
    EXPECT_EQ(view->statusText(), "");
}

TEST_F(Tpx3Meas, RepeatZeroMeasuresUntilStopAndOnlyOneJobRunsAtATime)
{
    view->ui->edFile->setText(QString::fromStdString(dir + "/run.t3pa"));
    // Zero means no limit. The file numbered 002 is the third run's, so waiting for it shows that
    // the measurement goes on by itself.
    view->ui->sbRepeat->setValue(0);
    view->ui->btStartStop->click();
    EXPECT_EQ(view->ui->btStartStop->text(), "Stop");
    EXPECT_FALSE(view->ui->btPreview->isEnabled());
    EXPECT_FALSE(view->ui->btOptimize->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(dir + "/run002.t3pa"); }, 20000));
    // The same button now stops the job, which ends some time later, hence the wait.
    view->ui->btStartStop->click();
    ASSERT_TRUE(waitUntil([&] { return !view->isBusy(); }, 20000));
    spin(20);
    EXPECT_EQ(view->ui->btStartStop->text(), "Start");
    EXPECT_TRUE(view->ui->btPreview->isEnabled());
    EXPECT_TRUE(view->ui->btOptimize->isEnabled());
    EXPECT_EQ(tpx3()->operationMode(), ZV_TPX3_OPM_TOATOT);
}

TEST_F(Tpx3Meas, NoisyPixelsAreMaskedUntilTheRunEnds)
{
    // 40 pixels hit once, pixel 7000 hit 1000 times: the mean of the hit pixels is about 25.
    std::vector<zv::_RawTpx3Pixel> events;
    for (uint32_t k = 0; k < 40; ++k)
        events.push_back(simhw::ddEvent(k));
    // Each hot event copies an ordinary one and changes only its pixel index. That gives 1040 hits
    // on 41 pixels, a mean of 25.4, with pixel 7000 at about 39 times the mean.
    for (uint32_t k = 0; k < 1000; ++k) {
        zv::_RawTpx3Pixel hot = simhw::ddEvent(k);
        hot.index = 7000;
        events.push_back(hot);
    }
    sim()->pixelSetup()->ddEvents = events;
    // Without this precondition, a mask left from earlier would satisfy the check after the call.
    ASSERT_FALSE(tpx3()->pixCfg()->isMasked(7000));

    // The result is a status and not a count: it is 0 although one pixel gets masked.
    EXPECT_EQ(view->maskNoisePixels(10), 0);
    EXPECT_TRUE(tpx3()->pixCfg()->isMasked(7000));
    EXPECT_FALSE(tpx3()->pixCfg()->isMasked(simhw::ddEvent(3).index));
    // The configuration of before is back in place after a run with masking.
    zv::IMpxPixCfg* unmasked = tpx3()->createCopyOfPixCfg();
    // The pixel must be unmasked before the run, or the last check could not tell a restored
    // configuration from a leftover mask. The edited copy takes effect through setPixCfg() and is
    // the test's to destroy.
    unmasked->mask(7000, false);
    tpx3()->setPixCfg(unmasked);
    unmasked->destroy();
    view->ui->chbCheckNoisy->setChecked(true);
    run("", 1);
    EXPECT_FALSE(tpx3()->pixCfg()->isMasked(7000));
}

TEST_F(Tpx3Meas, OptimizeProposesSizesFromTheHitRate)
{
    view->ui->edTime->setText("5");
    view->ui->btOptimize->click();
    EXPECT_FALSE(view->ui->btOptimize->isEnabled());
    EXPECT_FALSE(view->ui->btStartStop->isEnabled());
    // Both conditions are needed: the proposed sizes are read from the form, and the enabled
    // button shows that the form has seen the job's end.
    ASSERT_TRUE(waitUntil([&] { return !view->isBusy() && view->ui->btOptimize->isEnabled(); }, 20000));
    // 64 events in half a second: block 10, total 5 x 10 x 1.5 = 75, kept at the minimum 500.
    EXPECT_EQ(view->ui->sbBlock->value(), 10);
    EXPECT_EQ(view->ui->sbTotal->value(), 500);
    EXPECT_EQ(tpx3()->operationMode(), ZV_TPX3_OPM_TOATOT);
}

TEST_F(Tpx3Meas, PreviewRunsInEventModeAndPutsTheModeBack)
{
    view->ui->btPreview->click();
    EXPECT_EQ(view->ui->btPreview->text(), "Stop");
    EXPECT_FALSE(view->ui->btStartStop->isEnabled());
    // The job switches the mode some time after the click, so the mode is polled.
    ASSERT_TRUE(waitUntil([&] { return tpx3()->operationMode() == ZV_TPX3_OPM_EVENT_ITOT; }));
    view->ui->btPreview->click();
    // The button stays off until the job has ended, so a further click cannot start a second
    // preview meanwhile.
    EXPECT_FALSE(view->ui->btPreview->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !view->isBusy() && view->ui->btPreview->isEnabled(); }, 20000));
    EXPECT_EQ(view->ui->btPreview->text(), "Preview");
    EXPECT_EQ(tpx3()->operationMode(), ZV_TPX3_OPM_TOATOT);
}

TEST_F(Tpx3Meas, FailedAcquisitionSavesNothingAndEndsTheRun)
{
    // A nonzero value makes the simulated device refuse to start with this code, which must then
    // appear in the status text.
    sim()->pixelSetup()->script.refuseStart = -1008;
    run(dir + "/run.t3pa", 3);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    EXPECT_TRUE(view->statusText().contains("-1008")) << view->statusText().toStdString();
    EXPECT_EQ(tpx3()->operationMode(), ZV_TPX3_OPM_TOATOT);
    EXPECT_EQ(view->ui->btStartStop->text(), "Start");
}

TEST_F(Tpx3Meas, UnwritablePathEndsTheRunWithItsName)
{
    // A plain file where the folder should be.
    std::ofstream(dir + "/blocker") << "x";
    // A path that leads through a plain file cannot be opened whatever the user's rights, so this
    // fails for an administrator too.
    run(dir + "/blocker/run.t3pa", 3);
    // The name carries 000 although three repeats were asked for: the run ended at its first file,
    // since a later attempt would name 001 or 002.
    EXPECT_EQ(view->statusText(), QString::fromStdString("Cannot save data to file " + dir + "/blocker/run000.t3pa"));
    EXPECT_EQ(view->ui->btStartStop->text(), "Start");
    EXPECT_EQ(tpx3()->operationMode(), ZV_TPX3_OPM_TOATOT);
}

TEST_F(Tpx3Meas, ParameterGuardSetsOnlyWhatTheDeviceHasAndRestoresIt)
{
    zv::IParamMgr* params = tpx3()->parameters();
    ASSERT_NE(params, nullptr);
    // Other tests of this program may have given the device some of the parameters already.
    std::vector<zv::IParam*> made;
    // Returns an existing parameter or creates it. Only created ones are noted in the list, so the
    // clean-up leaves those of other tests in place.
    auto have = [&](const char* name, bool boolean) {
        if (params->hasParam(name))
            return params->get(name);
        zv::IParam* p = boolean ? params->createBOOL(name, "", 0, nullptr, 0, 0)
                                : params->createU32(name, "", 0, nullptr, 0, 0);
        made.push_back(p);
        return p;
    };
    zv::IParam* buff = have("DDBuffSize", false);
    zv::IParam* process = have("ProcessData", true);
    ASSERT_NE(buff, nullptr);
    ASSERT_NE(process, nullptr);
    // These values differ from the 600 and true given to the guard, so both the setting and the
    // restoring are visible.
    buff->setU32(77);
    process->setBOOL(false);
    const bool block = params->hasParam("DDBlockSize"), dummy = params->hasParam("DDDummyDataSpeed");
    {
        // The guard works by its lifetime: the constructor sets the values and the end of this
        // block puts 77 and false back.
        Tpx3VessaParams guard(tpx3(), true, 600, 350, 2001);
        EXPECT_EQ(buff->getU32(), 600u);
        EXPECT_TRUE(process->getBOOL());
        EXPECT_EQ(params->hasParam("DDBlockSize"), block) << "an absent parameter is not made";
        EXPECT_EQ(params->hasParam("DDDummyDataSpeed"), dummy);
    }
    EXPECT_EQ(buff->getU32(), 77u);
    EXPECT_FALSE(process->getBOOL());
    {
        // A size of 0 leaves the parameter as it is.
        Tpx3VessaParams guard(tpx3(), false, 0, 0, 0);
        // Checked while the guard still lives, so this shows a value left untouched and not one
        // restored.
        EXPECT_EQ(buff->getU32(), 77u);
    }
    for (zv::IParam* p : made)
        params->remove(p);
}

TEST_F(Tpx3Meas, FramesWithoutAnEventSubFrameLeaveTheImage)
{
    zv::IMpxFrame* plain = core()->dataMgr()->createFrame(256, 256, ZV_FRAMETYPE_U32);
    plain->fillWithValue(5);
    // Had the frame been taken, the image would hold fives instead of the zeros of a view that has
    // seen no run.
    view->newFrame(plain);
    plain->destroy();
    for (uint32_t v : view->lastImage())
        ASSERT_EQ(v, 0u);
}

TEST_F(Tpx3Meas, SettingsComeBackInANewView)
{
    view->ui->edTime->setText("2.5");
    view->ui->sbRepeat->setValue(7);
    view->ui->edFile->setText("/tmp/x.t3pa");
    view->ui->sbBlock->setValue(120);
    view->ui->sbTotal->setValue(1500);
    view->ui->chbCheckNoisy->setChecked(true);
    // The old view must be gone before the new one is built. A single reset(new ...) would
    // construct the new view first, before the old one's destructor had run.
    view.reset();
    view.reset(new ViewTpx3Meas(nullptr, core(), &runbook, tpx3()));
    EXPECT_EQ(view->ui->edTime->text(), "2.5");
    EXPECT_EQ(view->ui->sbRepeat->value(), 7);
    EXPECT_EQ(view->ui->edFile->text(), "/tmp/x.t3pa");
    EXPECT_EQ(view->ui->sbBlock->value(), 120);
    EXPECT_EQ(view->ui->sbTotal->value(), 1500);
    EXPECT_TRUE(view->ui->chbCheckNoisy->isChecked());
    // Back to the defaults for the other tests.
    view->ui->edTime->setText("0.05");
    view->ui->sbRepeat->setValue(1);
    // A name left here would come back in the next view, and a test that sets none would then
    // write to that file.
    view->ui->edFile->clear();
    view->ui->chbCheckNoisy->setChecked(false);
}

TEST_F(Tpx3Meas, DestroyedDuringAnEndlessRunEndsAndWaitsForIt)
{
    view->ui->sbRepeat->setValue(0);
    view->ui->btStartStop->click();
    ASSERT_TRUE(view->isBusy());
    spin(100);
    // The destructor returns only after the run has ended, so the checks below need no wait.
    view.reset();
    EXPECT_FALSE(tpx3()->isAcquisitionRunning());
    EXPECT_EQ(tpx3()->operationMode(), ZV_TPX3_OPM_TOATOT);
    // A later data-driven run reaches no listener of the gone view.
    EXPECT_EQ(tpx3()->doAdvancedAcquisition(1, 0.05, ZV_ACQTYPE_DATADRIVEN, 0, ZV_FTYPE_NONE, 0, ""), 0);
}

TEST_F(Tpx3Meas, DeviceRemovalEndsTheRunAndLeavesTheDeviceAlone)
{
    view->ui->sbRepeat->setValue(0);
    view->ui->btStartStop->click();
    ASSERT_TRUE(view->isBusy());
    spin(50);
    // On the removing thread, as the Measurements window calls it before the device goes.
    std::thread removing([&] { view->deviceRemoved(); });
    // The removal waits for the run while the GUI thread goes on.
    spin(200);
    // join() blocks this thread's event loop, so the spin comes first: a run that needs the GUI
    // thread to finish could otherwise not end.
    removing.join();
    spin(50);
    EXPECT_FALSE(tpx3()->isAcquisitionRunning());
    // The buttons that would drive the device are off and say why, also once the run's end
    // has been seen.
    ASSERT_TRUE(waitUntil([&] { return !view->isBusy(); }, 20000));
    spin(50);
    for (QPushButton* button : {view->ui->btStartStop, view->ui->btPreview, view->ui->btOptimize}) {
        EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
        EXPECT_EQ(button->toolTip(), "The device was removed");
    }
    // What the view's own code does at the end of a job leaves them off.
    view->ui->btStartStop->setEnabled(true);
    EXPECT_FALSE(view->ui->btStartStop->isEnabled());
    // Clicking a disabled button does nothing. The unchanged mode and the initial text with its
    // trailing space confirm that no preview began.
    view->ui->btPreview->click();
    view->ui->btOptimize->click();
    EXPECT_EQ(tpx3()->operationMode(), ZV_TPX3_OPM_TOATOT);
    EXPECT_EQ(view->ui->btPreview->text(), "Preview ");
}
