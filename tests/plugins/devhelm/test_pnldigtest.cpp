// The digital-test panel on the simulated Timepix device: the counts of a working chip, a
// busy device, and a panel destroyed while its test runs.
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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

// Counts the tests the controller's jobs run, and can hold each one until released. Shared
// with the jobs, which may outlive the panel and the controller.
struct Counts {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<bool> hold{false};
};

class CountingCtrl : public DevCtrlMpx2
{
public:
    using DevCtrlMpx2::DevCtrlMpx2;
    ~CountingCtrl() override { this->endListenersAndWorkers(); }
    DigitalTestJob digitalTestJob() override
    {
        DigitalTestJob job = DevCtrlMpx2::digitalTestJob();
        std::shared_ptr<Counts> c = counts;
        return [job, c](unsigned* bad, unsigned* good) {
            ++c->started;
            while (c->hold)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (job)
                job(bad, good);
            ++c->finished;
        };
    }
    std::shared_ptr<Counts> counts = std::make_shared<Counts>();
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
    f.ctrl.counts->hold = true;
    ui->btDoTest->click();
    // At once: both counts 0 and the button off until the result.
    EXPECT_EQ(ui->lBadPixels->text(), "0");
    EXPECT_EQ(ui->lGoodPixels->text(), "0");
    EXPECT_FALSE(ui->btDoTest->isEnabled());
    f.ctrl.counts->hold = false;
    ASSERT_TRUE(waitUntil([&] { return ui->btDoTest->isEnabled(); }));
    EXPECT_EQ(ui->lGoodPixels->text(), "65536");
    EXPECT_EQ(ui->lBadPixels->text(), "0");
    EXPECT_EQ(f.ctrl.counts->started.load(), 1);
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

// The panel goes while its test runs (a device that takes long to answer): it goes at once,
// and the test, let go later, reaches nothing of it; with its controller gone too, the map
// of bad pixels is let go unshown.
TEST(PnlDigTest, APanelDestroyedDuringItsTestGoesAtOnce)
{
    for (const bool controllerGoes : {false, true}) {
        auto f = std::make_unique<Fixture>();
        std::shared_ptr<Counts> counts = f->ctrl.counts;
        auto* panel = new PnlDigTest(nullptr, &f->ctrl);
        counts->hold = true;
        panel->form()->btDoTest->click();
        ASSERT_TRUE(waitUntil([&] { return counts->started.load() == 1; }));
        QElapsedTimer gone;
        gone.start();
        delete panel;
        if (controllerGoes)
            f.reset();
        const qint64 goneMs = gone.elapsed();
        EXPECT_EQ(counts->finished.load(), 0) << "the panel did not wait for its test";
        EXPECT_LE(goneMs, 1000) << controllerGoes;
        counts->hold = false;
        EXPECT_TRUE(waitUntil([&] { return counts->finished.load() == 1; }));
        // The queued results find no panel (and, with controllerGoes, no controller).
        waitUntil([] { return false; }, 100);
    }
}
