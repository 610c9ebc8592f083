// The digital-test panel on the simulated Timepix device: the counts of a working chip, a
// busy device, and a panel destroyed while its test runs.
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "devctrlmpx2.h"
#include "devhelmhost.h"
#include "pnldigtest.h"
#include "qmpxframe.h"
#include "ui_pnldigtest.h"
#include "zv/IDevMpx2.h"

using namespace devhelmtest;
using PluginDevhelm::DevCtrlMpx2;
using PluginDevhelm::PnlDigTest;

namespace {

zv::IDevMpx2* timepix() { return dynamic_cast<zv::IDevMpx2*>(timepixDevice()); }

// Counts the tests the controller runs, and can hold each one until released.
class CountingCtrl : public DevCtrlMpx2
{
public:
    using DevCtrlMpx2::DevCtrlMpx2;
    ~CountingCtrl() override { this->endListenersAndWorkers(); }
    void doDigitalTest(bool option, unsigned* bad, unsigned* good) override
    {
        ++started;
        while (hold)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        DevCtrlMpx2::doDigitalTest(option, bad, good);
        ++finished;
    }
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<bool> hold{false};
};

struct Fixture {
    QMpxFrame frame;
    QTabBar tabs;
    CountingCtrl ctrl{core(), timepix(), &frame, &tabs};
};

} // namespace

TEST(PnlDigTest, AWorkingChipHasOnlyGoodPixels)
{
    Fixture f;
    PnlDigTest panel(nullptr, &f.ctrl);
    Ui_PnlDigTest* ui = panel.form();
    EXPECT_EQ(ui->lDevStg->text(), " Digital Test");
    EXPECT_EQ(ui->btDoTest->text(), "Do Dig. Test");
    ui->lBadPixels->setText("7");
    f.ctrl.hold = true;
    ui->btDoTest->click();
    // At once: both counts 0 and the button off until the result.
    EXPECT_EQ(ui->lBadPixels->text(), "0");
    EXPECT_EQ(ui->lGoodPixels->text(), "0");
    EXPECT_FALSE(ui->btDoTest->isEnabled());
    f.ctrl.hold = false;
    ASSERT_TRUE(waitUntil([&] { return ui->btDoTest->isEnabled(); }));
    EXPECT_EQ(ui->lGoodPixels->text(), "65536");
    EXPECT_EQ(ui->lBadPixels->text(), "0");
    EXPECT_EQ(f.ctrl.started.load(), 1);
    EXPECT_TRUE(waitUntil([&] { return panel.runningTest() == nullptr; })) << "the thread deletes itself";

    panel.enableGui(false);
    EXPECT_FALSE(ui->btDoTest->isEnabled());
    panel.enableGui(true);
    EXPECT_TRUE(ui->btDoTest->isEnabled());
}

TEST(PnlDigTest, ABusyDeviceGivesZeroCounts)
{
    Fixture f;
    PnlDigTest panel(nullptr, &f.ctrl);
    std::atomic<bool> locked{false}, release{false};
    std::thread holder([&] {
        timepix()->lockDevice();
        locked = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        timepix()->unlockDevice(false);
    });
    ASSERT_TRUE(waitUntil([&] { return locked.load(); }));
    panel.form()->btDoTest->click();
    ASSERT_TRUE(waitUntil([&] { return panel.form()->btDoTest->isEnabled(); }));
    release = true;
    holder.join();
    EXPECT_EQ(panel.form()->lBadPixels->text(), "0");
    EXPECT_EQ(panel.form()->lGoodPixels->text(), "0");
}

// The panel goes while its test runs: it waits for the thread, and no result arrives.
TEST(PnlDigTest, DestroyedPanelWaitsForItsTest)
{
    Fixture f;
    auto* panel = new PnlDigTest(nullptr, &f.ctrl);
    f.ctrl.hold = true;
    panel->form()->btDoTest->click();
    ASSERT_TRUE(waitUntil([&] { return f.ctrl.started.load() == 1; }));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        f.ctrl.hold = false;
    });
    delete panel;
    EXPECT_EQ(f.ctrl.finished.load(), 1) << "the destructor returned only after the test";
    release.join();
    // Queued results of the thread find no panel.
    waitUntil([] { return false; }, 50);
}
