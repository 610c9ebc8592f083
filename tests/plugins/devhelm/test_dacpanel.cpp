// The DAC panel over the simulated Medipix3 devices of one and three chips: what it shows,
// single and all-chip writes (absolute and relative, clamped, sent as one DAC set), reloads on
// "DacsChanged" only while shown, the reset button, chip switching, and a panel that is gone.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QSpinBox>
#include <QTabBar>
#include <QToolButton>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "dacpanel.h"
#include "devhelmhost.h"
#include "qmpxframe.h"
#include "qsmallwidgets.h"
#include "zv/IMpxDacs.h"

using namespace devhelmtest;
using PluginDevhelm::DacPanel;

namespace {

// Counts the device's "DacsChanged" events: one per DAC set that reached the chips.
struct DacWrites {
    explicit DacWrites(zv::IDevMpx* device) : dev(device)
    {
        // The counter's own address travels as the user value and is cast back in count, so long
        // must be wide enough for a pointer, as it is on 64-bit Linux.
        dev->registerEvent("DacsChanged", &DacWrites::count, reinterpret_cast<long>(this));
    }
    // Unregisters with the same name, function and user value as the registration, so the device
    // does not keep the address of a counter that is gone.
    ~DacWrites() { dev->unregisterEvent("DacsChanged", &DacWrites::count, reinterpret_cast<long>(this)); }
    static void count(long, long user) { ++reinterpret_cast<DacWrites*>(user)->events; }
    // Waits for at least n events and a while longer for any further one; the count.
    int settle(int n)
    {
        // The first wait ends as soon as n events are in; the second can never be met and always
        // lasts its 150 ms, which brings an unwanted extra write to light. With n = 0 only the
        // second wait counts, which is how a test shows that nothing was written.
        waitUntil([&] { return events.load() >= n; }, 3000);
        waitUntil([] { return false; }, 150);
        return events.load();
    }
    zv::IDevMpx* dev;
    // Atomic, so the count holds even if an event arrives on another thread than the one reading
    // it.
    std::atomic<int> events{0};
};

// A panel on a controller of its own, shown.
struct PanelRig {
    // Members are initialised in the order of their declaration, so frame and tabs must stay above
    // ctrl, which takes their addresses, and ctrl above panel.
    explicit PanelRig(zv::IDevMpx* device)
        : dev(device), ctrl(new TestCtrl(core(), device, &frame, &tabs)),
          panel(new DacPanel(nullptr, device, ctrl.get()))
    {
        panel->show();
        waitUntil([&] { return panel->isVisible(); }, 2000);
    }
    ~PanelRig()
    {
        // The panel was given a bare pointer to the controller, so it goes first. The frame and
        // tab bar outlive both, as members are destroyed after this body.
        panel.reset();
        ctrl.reset();
    }
    zv::IMpxDacs* dacs() { return dev->dacs(); }
    zv::IDevMpx* dev;
    QMpxFrame frame;
    QTabBar tabs;
    std::unique_ptr<TestCtrl> ctrl;
    std::unique_ptr<DacPanel> panel;
};

// The first DAC of the set whose largest value is 255.
int dacOfMax255(zv::IMpxDacs* dacs)
{
    // The clamping cases count on a top of 255. The result is -1 if no DAC has that range, so
    // callers check it before using it as an index.
    for (unsigned k = 0; k < dacs->singleChipCount(); ++k)
        if (dacs->maxValue(k) == 255)
            return static_cast<int>(k);
    return -1;
}

} // namespace

TEST(DacPanel, OneChipDeviceShowsOneButtonNoRelativeAndNoAllBoxes)
{
    PanelRig r(simDevice());
    Ui_DacPanel* form = r.panel->form();
    EXPECT_TRUE(form->chbRelative->isHidden());
    ASSERT_EQ(form->sbbChips->switchButtons.size(), 1);
    EXPECT_EQ(form->sbbChips->switchButtons[0]->text(), "Chip 1");
    EXPECT_TRUE(r.panel->allBoxes().isEmpty());
    EXPECT_EQ(form->btResetDacs->toolTip(), "Set DACs to default values");
    EXPECT_FALSE(form->btResetDacs->icon().isNull());

    // One column per DAC, named, with the DAC's range and the device's value.
    const std::vector<std::string> names = r.dacs()->names();
    ASSERT_EQ(names.size(), r.dacs()->singleChipCount());
    ASSERT_EQ(r.panel->spinBoxes().size(), static_cast<qsizetype>(names.size()));
    const QList<QLabel*> labels = form->saDacs->widget()->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), static_cast<qsizetype>(names.size()));
    for (size_t k = 0; k < names.size(); ++k) {
        QSpinBox* box = r.panel->spinBoxes()[static_cast<qsizetype>(k)];
        EXPECT_EQ(labels[static_cast<qsizetype>(k)]->text().toStdString(), names[k]);
        EXPECT_EQ(box->minimum(), 0);
        EXPECT_EQ(box->maximum(), r.dacs()->maxValue(static_cast<unsigned>(k)));
        // With keyboard tracking off, typing 120 reports one change at the end instead of 1, 12
        // and 120, each of which would be a write to the device.
        EXPECT_FALSE(box->keyboardTracking());
        EXPECT_EQ(box->value(), r.dacs()->dac(static_cast<unsigned>(k), 0));
    }
}

TEST(DacPanel, ThreeChipDeviceShowsAChipButtonAndAnAllBoxPerDac)
{
    PanelRig r(simDevice3Chips());
    Ui_DacPanel* form = r.panel->form();
    EXPECT_FALSE(form->chbRelative->isHidden());
    ASSERT_EQ(form->sbbChips->switchButtons.size(), 3);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(form->sbbChips->switchButtons[c]->text(), QString("Chip %1").arg(c + 1));
    EXPECT_EQ(r.panel->allBoxes().size(), r.panel->spinBoxes().size());
    EXPECT_EQ(r.panel->allBoxes()[0]->text(), "All");
}

// Each case starts with the DAC at 10, 20 and 250 on chips 0, 1, 2 and sets it on one chip.
TEST(DacPanel, WritesOneChipOrAllChipsClampedAsOneDacSet)
{
    struct Case {
        const char* name;
        bool all;
        bool relative;
        int chip; // the chip shown when the value is entered
        int value;
        std::vector<int> expected;
    };
    // A relative entry moves all chips by the step from the shown chip's old value. Entering 15 on
    // chip 0 is +5 and gives 15, 25 and 255. Entering 5 on chip 1 is -15, so chip 0 would fall to
    // -5 and stops at 0. Without All only the shown chip takes the value.
    const Case cases[] = {
        {"relative up, the top clamped", true, true, 0, 15, {15, 25, 255}},
        {"relative down, the bottom clamped", true, true, 1, 5, {0, 5, 235}},
        {"absolute on all chips", true, false, 2, 77, {77, 77, 77}},
        {"only the chip shown", false, false, 1, 33, {10, 33, 250}},
        {"relative without All changes one chip", false, true, 2, 200, {10, 20, 200}},
    };
    zv::IDevMpx* dev = simDevice3Chips();
    const int k = dacOfMax255(dev->dacs());
    ASSERT_GE(k, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int start[3] = {10, 20, 250};
        for (int chip = 0; chip < 3; ++chip)
            ASSERT_EQ(dev->dacs()->setDac(static_cast<unsigned>(k), chip, start[chip]), 0);
        // The panel is built after the start values are set, so it loads them when shown.
        PanelRig r(dev);
        // The chip is chosen first, because a relative step is measured from the value the box
        // shows for it.
        r.panel->form()->sbbChips->switchButtons[c.chip]->click();
        ASSERT_EQ(r.panel->currentChip(), c.chip);
        QSpinBox* box = r.panel->spinBoxes()[k];
        EXPECT_EQ(box->value(), start[c.chip]);
        // Both options must be set before the value, since changing the box starts the write at
        // once.
        r.panel->allBoxes()[k]->setChecked(c.all);
        r.panel->form()->chbRelative->setChecked(c.relative);

        // Counting begins after the start values are written, so one event stands for the whole
        // entry, even where it changes three chips.
        DacWrites writes(dev);
        box->setValue(c.value);
        EXPECT_EQ(writes.settle(1), 1);
        std::vector<int> held;
        for (int chip = 0; chip < 3; ++chip)
            held.push_back(dev->dacs()->dac(static_cast<unsigned>(k), chip));
        EXPECT_EQ(held, c.expected);
        EXPECT_EQ(r.ctrl->pendingDacCount(), 0u);
        // The reload after the device's event shows the chip's value unmarked.
        EXPECT_TRUE(waitUntil([&] { return box->styleSheet().isEmpty(); }, 3000));
        EXPECT_EQ(box->value(), c.expected[static_cast<size_t>(c.chip)]);
    }
}

TEST(DacPanel, OneChipWritesOnlyAChangedValue)
{
    PanelRig r(simDevice());
    const int k = dacOfMax255(r.dacs());
    ASSERT_GE(k, 0);
    // The wait lets the reload caused by this write pass, and the explicit load then makes sure
    // that the box starts from 40.
    ASSERT_EQ(r.dacs()->setDac(static_cast<unsigned>(k), 0, 40), 0);
    waitUntil([] { return false; }, 100);
    r.panel->loadDacValues();
    QSpinBox* box = r.panel->spinBoxes()[k];
    {
        // QSpinBox reports only a real change. Moving it to 39 with its signals blocked makes the
        // following 40 count as one, although the device holds 40 already.
        const QSignalBlocker quiet(box);
        box->setValue(39);
    }

    // Back to the value the device holds: nothing is written, the box stays marked.
    DacWrites writes(r.dev);
    box->setValue(40);
    EXPECT_EQ(writes.settle(0), 0);
    // The mark is cleared by the reload after a device event; as nothing was written, no event
    // comes and the colour stays.
    EXPECT_EQ(box->styleSheet(), "background-color: #ffd3a1;");

    box->setValue(41);
    EXPECT_EQ(writes.settle(1), 1);
    EXPECT_EQ(r.dacs()->dac(static_cast<unsigned>(k), 0), 41);
}

TEST(DacPanel, HiddenPanelReloadsOnlyWhenShown)
{
    PanelRig r(simDevice());
    const unsigned k = 1;
    ASSERT_EQ(r.dacs()->setDac(k, 0, 60), 0);
    // The box must show 60 before the panel is hidden, or the later check for an old value would
    // prove nothing.
    EXPECT_TRUE(waitUntil([&] { return r.panel->spinBoxes()[k]->value() == 60; }, 3000));

    r.panel->hide();
    DacWrites writes(r.dev);
    ASSERT_EQ(r.dacs()->setDac(k, 0, 61), 0);
    // Besides waiting for the event, this leaves 150 ms in which a hidden panel that still
    // reloaded would change its box to 61.
    writes.settle(1);
    EXPECT_EQ(r.panel->spinBoxes()[k]->value(), 60);

    // No further DAC is written here, so 61 can only come from the reload on showing.
    r.panel->show();
    EXPECT_TRUE(waitUntil([&] { return r.panel->spinBoxes()[k]->value() == 61; }, 3000));
}

TEST(DacPanel, ChipButtonsShowThatChipsValues)
{
    zv::IDevMpx* dev = simDevice3Chips();
    const unsigned k = 2;
    // The chips get 30, 31 and 32, so a box filled from the wrong chip is noticed. The values are
    // checked right after each click, without waiting for an event.
    for (int chip = 0; chip < 3; ++chip)
        ASSERT_EQ(dev->dacs()->setDac(k, chip, 30 + chip), 0);
    PanelRig r(dev);
    for (int chip : {2, 0, 1}) {
        r.panel->form()->sbbChips->switchButtons[chip]->click();
        EXPECT_EQ(r.panel->currentChip(), chip);
        EXPECT_EQ(r.panel->spinBoxes()[k]->value(), 30 + chip);
    }
}

TEST(DacPanel, ResetButtonSetsTheDefaultsAndTheEventShowsThem)
{
    PanelRig r(simDevice());
    const unsigned k = 1;
    // The default is read from a copy, which leaves the device's own DACs untouched. The copy must
    // be given back with destroy.
    zv::IMpxDacs* copy = r.dev->createCopyOfDacs();
    ASSERT_NE(copy, nullptr);
    copy->setDefault();
    const int defaultValue = copy->dac(k, 0);
    copy->destroy();
    // Three above the default, so the reset has a value to change and the box a change to show.
    ASSERT_EQ(r.dacs()->setDac(k, 0, defaultValue + 3), 0);
    ASSERT_TRUE(waitUntil([&] { return r.panel->spinBoxes()[k]->value() == defaultValue + 3; }, 3000));

    r.panel->form()->btResetDacs->click();
    // The device holds the default as soon as the click returns, while the box follows only with
    // the event and is waited for.
    EXPECT_EQ(r.dacs()->dac(k, 0), defaultValue);
    EXPECT_TRUE(waitUntil([&] { return r.panel->spinBoxes()[k]->value() == defaultValue; }, 3000));
}

TEST(DacPanel, EventsAfterThePanelIsGoneReachNothing)
{
    zv::IDevMpx* dev = simDevice();
    {
        // The rig lives only for this block; its destructor takes down the panel and then the
        // controller before any of the writes below.
        PanelRig r(dev);
    }
    DacWrites writes(dev);
    for (int v : {11, 12, 13})
        ASSERT_EQ(dev->dacs()->setDac(1, 0, v), 0);
    // Three separate calls make three events, and all must still reach the counter, which shows
    // that the device kept sending after the panel had gone.
    EXPECT_EQ(writes.settle(3), 3);
}
