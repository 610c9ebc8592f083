// The exit's view of the loops that windows turn by hand (a save's processEvents loop under a
// progress dialog): asked from inside such a loop, the exit runs only once the loop has
// returned, and the loop is asked to end (a loop that registered itself) or has its
// window-modal progress dialog cancelled (one that did not).
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProgressDialog>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <string>
#include <thread>

#include "windowend.h"

namespace {

// How a loop shows itself to the exit.
struct LoopKind {
    std::string name;
    bool registers;   // a zvwin::TurnedLoop lives while it runs
    bool windowModal; // its progress dialog is window-modal (else no modal window shows)
};

void PrintTo(const LoopKind& kind, std::ostream* out) { *out << kind.name; }

class TurnedLoopExit : public ::testing::TestWithParam<LoopKind>
{
};

TEST_P(TurnedLoopExit, TheExitRunsOnceTheLoopHasReturnedAndTheLoopEndsSoon)
{
    const LoopKind kind = GetParam();
    QWidget window;
    window.show();
    QObject context;
    bool exitRan = false, loopRunning = false, exitRanInsideLoop = false, askedSeen = false;
    qint64 loopMs = -1;
    QElapsedTimer sinceAsk;
    // The loop, as a window's slot turns it.
    QTimer::singleShot(0, &window, [&] {
        std::unique_ptr<zvwin::TurnedLoop> turned(kind.registers ? new zvwin::TurnedLoop : nullptr);
        QProgressDialog dialog("Saving files...", "Abort", 0, 100000, &window);
        if (kind.windowModal)
            dialog.setWindowModality(Qt::WindowModal);
        dialog.setMinimumDuration(0);
        loopRunning = true;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; clock.elapsed() < 10000; ++i) {
            dialog.setValue(i % 100000);
            QCoreApplication::processEvents();
            if (turned && turned->endAsked())
                askedSeen = true;
            if (dialog.wasCanceled() || askedSeen)
                break;
        }
        loopMs = sinceAsk.isValid() ? sinceAsk.elapsed() : -1;
        loopRunning = false;
    });
    // The exit, asked from a timer inside that loop.
    QTimer::singleShot(150, &context, [&] {
        ASSERT_TRUE(loopRunning) << kind.name << ": the loop was not running when the exit was asked";
        EXPECT_TRUE(zvwin::insideModalLoop()) << kind.name << ": the exit does not see the loop";
        sinceAsk.start();
        zvwin::exitOutsideModalLoops(&context, [&] {
            exitRan = true;
            exitRanInsideLoop = loopRunning;
        });
    });
    QElapsedTimer waited;
    waited.start();
    while (!exitRan && waited.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(exitRan) << kind.name << ": the exit never ran";
    EXPECT_FALSE(exitRanInsideLoop) << kind.name << ": the exit ran while the loop still turned";
    EXPECT_GE(loopMs, 0) << kind.name;
    EXPECT_LT(loopMs, 5000) << kind.name << ": the loop was not asked to end";
    EXPECT_EQ(askedSeen, kind.registers) << kind.name;
    EXPECT_TRUE(zvwin::turnedLoops().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Loops, TurnedLoopExit,
                         ::testing::Values(LoopKind{"RegisteredNonModal", true, false},
                                           LoopKind{"RegisteredWindowModal", true, true},
                                           LoopKind{"UnregisteredWindowModal", false, true}),
                         [](const ::testing::TestParamInfo<LoopKind>& info) { return info.param.name; });

// Closed by the program, a progress dialog is cancelled, not only hidden: the loop that
// drives it sees wasCanceled() at its next look.
TEST(TurnedLoop, AProgressDialogClosedByTheProgramIsCancelled)
{
    QWidget window;
    window.show();
    QProgressDialog dialog("Loading files...", "Abort", 0, 10, &window);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.show();
    QCoreApplication::processEvents();
    zvwin::closeModalWindow(&dialog);
    EXPECT_TRUE(dialog.wasCanceled());
    EXPECT_FALSE(dialog.isVisible());
}

// A loop registered elsewhere than on the GUI thread is none of the exit's loops, and the
// marks go with their loops.
TEST(TurnedLoop, OnlyTheGuiThreadsLoopsAreSeenAndEachGoesWithItsLoop)
{
    EXPECT_TRUE(zvwin::turnedLoops().isEmpty());
    {
        zvwin::TurnedLoop outer;
        zvwin::TurnedLoop inner;
        EXPECT_EQ(zvwin::turnedLoops().size(), 2);
        EXPECT_FALSE(inner.endAsked());
        EXPECT_EQ(zvwin::askTurnedLoopsToEnd(), 2);
        EXPECT_TRUE(outer.endAsked());
        EXPECT_TRUE(inner.endAsked());
        bool seenOnThread = true;
        std::thread other([&] {
            zvwin::TurnedLoop elsewhere;
            seenOnThread = elsewhere.endAsked();
        });
        other.join();
        EXPECT_FALSE(seenOnThread);
        EXPECT_EQ(zvwin::turnedLoops().size(), 2);
    }
    EXPECT_TRUE(zvwin::turnedLoops().isEmpty());
    EXPECT_FALSE(zvwin::insideModalLoop());
}

} // namespace
