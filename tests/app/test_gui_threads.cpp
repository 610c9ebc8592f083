// The GUI services object from many threads: every call lands on the GUI thread, results
// belong to their own call, a GUI-thread call never waits for a worker that waits for the
// GUI thread, runInGuiThread's two modes, the menu built from the core's tree, the splash
// and about box, and the answers once the program exits.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dlgabout.h"
#include "gui.h"
#include "guitest.h"
#include "splash.h"
#include "testmenu.h"

using guitest::ScriptedUser;

namespace {

// Runs each test against a fresh GUI object created on the test's own thread, which is the GUI
// thread, while calls come in from worker threads. A ScriptedUser is given its steps before the
// call that opens a dialog, and each step then acts on the widget it is handed. Workers blocked in
// a call depend on the test thread serving events, so most tests wait with guitest::waitFor before
// they join. Tests that join straight away do so to show that the call comes back with no event
// loop turning. Results go into locals that the worker fills and the test reads once the worker is
// done.
class GuiThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt widgets need the application object to exist, so this comes before the GUI object is
        // made.
        guitest::app();
        gui = new ZarvoPro::GUI();
        gui->initialize();
    }
    void TearDown() override
    {
        // The about box is not modal and can outlive the test that opened it. topLevelWidgets()
        // returns its list by value, so deleting a widget inside the loop does not disturb the
        // iteration.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<DlgAbout*>(w))
                delete w;
        }
        gui->destroyWidgets();
        delete gui;
    }
    // Fails the test when scripted steps are left over, so a dialog that never opened cannot pass
    // unnoticed.
    void finish(ScriptedUser& user) { EXPECT_TRUE(guitest::waitFor([&] { return user.finished(); })); }

    ZarvoPro::GUI* gui = nullptr;
};

// Asks Qt directly instead of gui->isGuiThread(), so the checks do not lean on the object under
// test.
bool onGuiThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

} // namespace

TEST_F(GuiThreads, IsGuiThreadAnswersPerThread)
{
    EXPECT_TRUE(gui->isGuiThread());
    // Starts as the wrong answer: the check below passes only if the worker really wrote false.
    bool onWorker = true;
    guitest::runOnWorker([&] { onWorker = gui->isGuiThread(); });
    EXPECT_FALSE(onWorker);
}

TEST_F(GuiThreads, TwoWorkersEachGetTheirOwnAnswerAndTheirDialogsComeOneAfterTheOther)
{
    ScriptedUser user;
    std::atomic<int> openInputs{0};
    // The answer is built from the dialog's own title, so swapped results would show: the call
    // titled "one" must get "answer for one". The ASSERT leaves only this lambda, not the test.
    auto answerByTitle = [&](QWidget* w) {
        auto* input = qobject_cast<QInputDialog*>(w);
        ASSERT_NE(input, nullptr);
        int visible = 0;
        // Counts the visible input dialogs, this one included. The highest count is kept, so 1 at
        // the end means the two never overlapped, and 2 would mean both were open together.
        for (QWidget* top : QApplication::topLevelWidgets())
            visible += qobject_cast<QInputDialog*>(top) && top->isVisible() ? 1 : 0;
        openInputs = std::max(openInputs.load(), visible);
        input->setTextValue(QStringLiteral("answer for ") + input->windowTitle());
        input->accept();
    };
    // The same step is queued twice, once per dialog, because either worker may get its dialog
    // first.
    user.then(answerByTitle).then(answerByTitle);

    char first[ZarvoPro::GUI::OUTPUT_SIZE], second[ZarvoPro::GUI::OUTPUT_SIZE];
    std::atomic<int> done{0};
    std::thread one([&] {
        gui->showInputDialog("one", "", "", first);
        ++done;
    });
    std::thread two([&] {
        gui->showInputDialog("two", "", "", second);
        ++done;
    });
    // Events have to be served here until both workers are back. Joining first would block the GUI
    // thread that their dialogs need, and neither call could end.
    EXPECT_TRUE(guitest::waitFor([&] { return done.load() == 2; }));
    one.join();
    two.join();
    finish(user);
    EXPECT_STREQ(first, "answer for one");
    EXPECT_STREQ(second, "answer for two");
    EXPECT_EQ(openInputs.load(), 1);
}

TEST_F(GuiThreads, GuiThreadCallDuringAWorkersDialogRunsInsteadOfWaiting)
{
    // The worker holds the call mutex while its box is open; a timer on the GUI thread asks
    // for input meanwhile. Waiting for the mutex there would stop both threads for good.
    ScriptedUser user;
    int nestedCode = -1;
    char nestedOutput[ZarvoPro::GUI::OUTPUT_SIZE];
    // This step runs inside the loop of the worker's box. Its showInputDialog turns a further
    // loop, in which the second step answers the inner dialog; only then does this one go on and
    // click Yes. The first step therefore starts first and ends last.
    user.then([&](QWidget* workerBox) {
            // The nested loop could destroy the worker's box. A QPointer turns null when its
            // object is deleted, where a plain pointer would dangle.
            QPointer<QWidget> keep = workerBox;
            nestedCode = gui->showInputDialog("nested", "", "", nestedOutput);
            if (keep)
                qobject_cast<QMessageBox*>(keep.data())->button(QMessageBox::Yes)->click();
        })
        .then([](QWidget* w) {
            auto* input = qobject_cast<QInputDialog*>(w);
            ASSERT_NE(input, nullptr);
            input->setTextValue(QStringLiteral("inner"));
            input->accept();
        });
    int workerAnswer = -1;
    guitest::runOnWorker([&] { workerAnswer = gui->showConfirmMessageBox("outer", "", 1, 4); });
    finish(user);
    EXPECT_EQ(nestedCode, 0);
    EXPECT_STREQ(nestedOutput, "inner");
    EXPECT_EQ(workerAnswer, 4);
}

namespace {

// Written on the thread that runs the call and read from another, hence the atomics. A record must
// stay in scope until a posted call has run, since only its address travels with the call.
struct Record {
    std::atomic<int> calls{0};
    std::atomic<bool> onGui{false};
    std::atomic<bool> finished{false};
};

// The callback's one argument is an integer, so it carries the address of the Record and is cast
// back here.
void recordCall(unsigned long long user)
{
    auto* record = reinterpret_cast<Record*>(user);
    record->onGui = onGuiThread();
    // The pause makes an early return visible: a waiting call that came back before the callback
    // ended would find finished still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ++record->calls;
    // Set last, so that true means the whole callback has run.
    record->finished = true;
}

} // namespace

TEST_F(GuiThreads, RunInGuiThreadOnTheGuiThread)
{
    Record waited;
    gui->runInGuiThread(&recordCall, reinterpret_cast<unsigned long long>(&waited), true);
    EXPECT_EQ(waited.calls.load(), 1) << "wait true runs before returning";

    Record posted;
    gui->runInGuiThread(&recordCall, reinterpret_cast<unsigned long long>(&posted), false);
    // The posted call sits in the event queue, and nothing has served events since it was posted,
    // so the count must still be 0.
    EXPECT_EQ(posted.calls.load(), 0) << "wait false returns first";
    EXPECT_TRUE(guitest::waitFor([&] { return posted.calls.load() == 1; }));
    EXPECT_TRUE(posted.onGui.load());

    // No expectation follows these two calls: getting past a null function in both modes without a
    // crash is the whole check.
    gui->runInGuiThread(nullptr, 0, true);
    gui->runInGuiThread(nullptr, 0, false);
}

TEST_F(GuiThreads, RunInGuiThreadFromAWorker)
{
    Record waited;
    bool finishedAtReturn = false;
    guitest::runOnWorker([&] {
        gui->runInGuiThread(&recordCall, reinterpret_cast<unsigned long long>(&waited), true);
        // Read on the worker right after the call returns. Read later from the test's thread, it
        // could be true even if the call had not waited.
        finishedAtReturn = waited.finished.load();
    });
    EXPECT_TRUE(finishedAtReturn);
    EXPECT_TRUE(waited.onGui.load());

    // Without wait the worker is back before the GUI thread serves its events again.
    Record posted;
    std::thread worker([&] { gui->runInGuiThread(&recordCall, reinterpret_cast<unsigned long long>(&posted), false); });
    // The GUI thread is blocked in this join and serves no events. A call that waited would hang
    // here, and one that was only posted cannot have run yet, which makes the 0 below certain.
    worker.join();
    EXPECT_EQ(posted.calls.load(), 0);
    EXPECT_TRUE(guitest::waitFor([&] { return posted.calls.load() == 1; }));
    EXPECT_TRUE(posted.onGui.load());
}

TEST_F(GuiThreads, ManyWaitingCallsFromSeveralWorkersAllRunOnce)
{
    constexpr int perWorker = 200;
    std::atomic<int> count{0};
    // The callback is handed over without captures, and a static can be used in a lambda without
    // capturing it. It is pointed at this run's counter before any worker starts.
    static std::atomic<int>* counter;
    counter = &count;
    auto bump = [](unsigned long long) { ++*counter; };
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            for (int i = 0; i < perWorker; ++i)
                gui->runInGuiThread(bump, 0, true);
            ++done;
        });
    }
    // Each worker blocks on each of its calls, so this wait is what runs them; the joins can only
    // come after it.
    EXPECT_TRUE(guitest::waitFor([&] { return done.load() == 4; }));
    for (std::thread& t : workers)
        t.join();
    // 4 workers times 200 calls make 800. A lost call would give less, a call run twice more.
    EXPECT_EQ(count.load(), 4 * perWorker);
}

// ---------------------------------------------------------------------------------------
// Menu

namespace {

using guitest::TestMenuItem;

// Counts the calls of an entry and notes the thread of the last one.
struct Picks {
    int calls = 0;
    bool onGui = false;
};

// The item's callback keeps a reference to picks, so the counter has to outlive the item.
TestMenuItem* entry(const char* text, Picks& picks, bool enabled = true)
{
    return new TestMenuItem(TestMenuItem::Entry, text, enabled, [&picks] {
        ++picks.calls;
        picks.onGui = onGuiThread();
    });
}

struct TestTree {
    TestTree()
    {
        TestMenuItem* devices = root.add(new TestMenuItem(TestMenuItem::Menu, "Devices"));
        TestMenuItem* sub = devices->add(new TestMenuItem(TestMenuItem::Menu, "Sub"));
        sub->add(entry("Deep item", deep));
        devices->add(entry("Item A", itemA));
        root.add(new TestMenuItem(TestMenuItem::Separator, ""));
        root.add(entry("Disabled", disabled, false));
        root.add(entry("Quit", quit));
    }
    // Declared before root and so destroyed after it: the callbacks in the tree refer to these
    // counters.
    Picks deep, itemA, disabled, quit;
    TestMenuItem root{TestMenuItem::Menu, "Zarvo"};
};

// Searches depth first and returns the first entry with the text, or null. An action that opens a
// submenu is only descended into and never compared, so looking for "Devices" finds nothing.
QAction* findAction(QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions()) {
        if (action->menu()) {
            if (QAction* found = findAction(action->menu(), text))
                return found;
        } else if (action->text() == text) {
            return action;
        }
    }
    return nullptr;
}

} // namespace

TEST_F(GuiThreads, SetMenuFromAWorkerBuildsTheTreeIntoTheTrayMenu)
{
    TestTree tree;
    EXPECT_EQ(gui->trayIcon()->contextMenu(), nullptr);
    guitest::runOnWorker([&] { gui->setMenu(&tree.root); });
    QMenu* menu = gui->trayIcon()->contextMenu();
    ASSERT_NE(menu, nullptr) << "built before setMenu returned";
    EXPECT_EQ(guitest::describeMenu(menu), "Zarvo[Devices[Sub[Deep item],Item A],-,Disabled,Quit]");
    EXPECT_TRUE(gui->trayIcon()->isVisible());

    QAction* disabled = findAction(menu, QStringLiteral("Disabled"));
    ASSERT_NE(disabled, nullptr);
    // With NoRole, Qt does not move an entry into the macOS application menu because of its text,
    // as it may do with a name such as "Quit".
    EXPECT_EQ(disabled->menuRole(), QAction::NoRole);
    disabled->trigger();
    // The entry was made with enabled false, yet its pick arrives: the flag does not keep the
    // action from being triggered.
    EXPECT_EQ(tree.disabled.calls, 1);
    EXPECT_TRUE(tree.disabled.onGui);
    findAction(menu, QStringLiteral("Deep item"))->trigger();
    EXPECT_EQ(tree.deep.calls, 1);
    EXPECT_EQ(tree.quit.calls, 0);
}

TEST_F(GuiThreads, TheCoresQuitPickedInsideABoxRunsOnceTheBoxIsClosedAndItsLoopHasReturned)
{
    // The exit deletes the plug-ins' windows: picked from code while a window's box runs its
    // loop, it would delete the window under the box. Any other entry runs at once.
    TestMenuItem root{TestMenuItem::Menu, "Zarvo"};
    bool insideBox = false;
    std::vector<std::pair<std::string, bool>> calls;
    // Makes a callback that logs its name and whether it ran inside the box. The flag covers the
    // time until exec() has returned, the modal widget a box that is still open. Only the name's
    // pointer is kept, which is enough for the string literals passed here.
    const auto record = [&](const char* name) {
        return [&calls, &insideBox, name] { calls.emplace_back(name, insideBox || QApplication::activeModalWidget()); };
    };
    root.add(new TestMenuItem(TestMenuItem::Entry, "Item A", true, record("Item A")));
    // The text "Quit" together with the module name "core" sets this entry apart; "Item A" gets no
    // module name and serves as the entry that is not deferred.
    root.add(new TestMenuItem(TestMenuItem::Entry, "Quit", true, record("Quit")))->moduleName = "core";
    gui->setMenu(&root);
    QMenu* menu = gui->trayIcon()->contextMenu();
    ASSERT_NE(menu, nullptr);
    QAction* item = findAction(menu, QStringLiteral("Item A"));
    QAction* quit = findAction(menu, QStringLiteral("Quit"));
    ASSERT_TRUE(item && quit);

    QMessageBox box(QMessageBox::Warning, QStringLiteral("Configuration"), QStringLiteral("A box of a window"),
                    QMessageBox::Ok);
    // Fires once box.exec() turns its loop, so both picks are made from code while the box is
    // open.
    QTimer::singleShot(0, &box, [&] {
        item->trigger();
        quit->trigger();
    });
    // Without the deferral nothing would close the box.
    QTimer::singleShot(10000, &box, [&] { box.done(QMessageBox::Ok); });
    insideBox = true;
    QElapsedTimer clock;
    clock.start();
    box.exec();
    insideBox = false;
    // The fallback timer closes the box only after 10000 ms, so a time below 5000 shows that the
    // pick closed it.
    EXPECT_LT(clock.elapsed(), 5000) << "the pick closed the box";
    // Quit has closed the box but not yet run: its callback needs a further turn of the event
    // loop, which the waitFor below provides.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(std::string("Item A"), true));
    EXPECT_TRUE(guitest::waitFor([&] { return calls.size() == 2; }));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], std::make_pair(std::string("Quit"), false));

    // Outside any box it runs at once.
    quit->trigger();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], std::make_pair(std::string("Quit"), false));
}

TEST_F(GuiThreads, AnEntryThatRebuildsTheMenuKeepsWorking)
{
    // The core refreshes its menu from inside an entry's callback (a plug-in added by
    // "Add Plugin..."): the menu being used must survive until control is back in the loop.
    TestTree tree;
    gui->setMenu(&tree.root);
    QMenu* before = gui->trayIcon()->contextMenu();
    // Turns null when the menu is deleted, which is how the end of the test sees that it was
    // freed.
    QPointer<QMenu> old = before;
    tree.root.add(new TestMenuItem(TestMenuItem::Entry, "Added"));
    QAction* quit = findAction(before, QStringLiteral("Quit"));
    // Qt runs slots in the order they were connected, so the entry's own callback counts the pick
    // first, and then this one replaces the menu whose action is still emitting its signal.
    QObject::connect(quit, &QAction::triggered, gui, [this, &tree] { gui->setMenu(&tree.root); });
    quit->trigger();
    EXPECT_EQ(tree.quit.calls, 1);
    EXPECT_NE(gui->trayIcon()->contextMenu(), before);
    EXPECT_EQ(guitest::describeMenu(gui->trayIcon()->contextMenu()),
              "Zarvo[Devices[Sub[Deep item],Item A],-,Disabled,Quit,Added]");
    EXPECT_TRUE(guitest::waitFor([&] {
        // Objects given to deleteLater() wait for control to return to an event loop. The test
        // runs no exec() of its own, so it delivers those events by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return old.isNull();
    })) << "the replaced menu is freed";
}

// ---------------------------------------------------------------------------------------
// Splash and about box

TEST_F(GuiThreads, SplashTakesItsTextsAlsoWhileHidden)
{
    // Without a splash both texts are dropped and none is created. The splash made later shows
    // "Initializing...", not "too early".
    gui->setSplashMessage("too early");
    gui->setSplashVersion("too early");
    EXPECT_EQ(gui->splash(), nullptr);

    guitest::runOnWorker([&] {
        gui->showSplash(true);
        gui->setSplashVersion("2.0.1");
        gui->setSplashBuild("251218");
    });
    Splash* splash = gui->splash();
    ASSERT_NE(splash, nullptr);
    EXPECT_TRUE(splash->isVisible());
    EXPECT_TRUE(splash->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(splash->windowFlags().testFlag(Qt::SplashScreen));
    EXPECT_EQ(splash->text(), QStringLiteral("Initializing..."));
    EXPECT_EQ(splash->version(), QStringLiteral("Version: 2.0.1"));
    EXPECT_EQ(splash->build(), QStringLiteral("Build: 251218"));
    EXPECT_EQ(splash->size(), QSize(640, 420));

    guitest::runOnWorker([&] {
        gui->showSplash(false);
        gui->setSplashMessage("Loading plugins...");
    });
    EXPECT_FALSE(splash->isVisible());
    EXPECT_EQ(splash->text(), QStringLiteral("Loading plugins..."));
}

TEST_F(GuiThreads, MultipleChoiceHidesTheSplashWhileItIsOpen)
{
    gui->showSplash(true);
    Splash* splash = gui->splash();
    ASSERT_NE(splash, nullptr);
    ScriptedUser user;
    // Starts true, so the check passes only if the step ran and saw the splash hidden.
    bool splashVisibleDuring = true;
    user.then([&](QWidget* w) {
        splashVisibleDuring = splash->isVisible();
        w->findChild<QWidget*>(QStringLiteral("btOK"))->setFocus();
        qobject_cast<QDialog*>(w)->close();
    });
    int flags[1] = {0};
    guitest::runOnWorker([&] { gui->showMultipleChoiceDialog("Choose", "", "A", "x", flags, 1, 0); });
    finish(user);
    EXPECT_FALSE(splashVisibleDuring);
    EXPECT_TRUE(splash->isVisible());
    EXPECT_TRUE(splash->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

TEST_F(GuiThreads, AboutBoxReturnsOnceShownWithVersionBuildAndDate)
{
    guitest::runOnWorker([&] { gui->showAboutBox("2.0.1", "not", "shown", "7f3a", "Jan 2 2026"); });
    // The worker's call is already back while the box stays open, so the box is looked up among
    // the top-level widgets.
    DlgAbout* about = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* candidate = qobject_cast<DlgAbout*>(w))
            about = candidate;
    }
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->isVisible());
    EXPECT_FALSE(about->isModal());
    EXPECT_EQ(about->windowTitle(), QStringLiteral("About"));
    EXPECT_EQ(about->versionLine(), QStringLiteral("Version 2.0.1 (Build 7f3a)"));
    EXPECT_EQ(about->dateLine(), QStringLiteral("Build Date: Jan 2 2026"));
    // The arguments "not" and "shown" serve as markers that no label may contain. The search also
    // matches inside words, so a label with a word such as "note" would fail it too.
    for (QLabel* label : about->findChildren<QLabel*>()) {
        EXPECT_FALSE(label->text().contains(QStringLiteral("not"))) << label->text().toStdString();
        EXPECT_FALSE(label->text().contains(QStringLiteral("shown"))) << label->text().toStdString();
    }
    // The click may hide the box or delete it. The QPointer makes both outcomes readable, and both
    // count as closed.
    QPointer<DlgAbout> watch = about;
    guitest::clickButton(about, QStringLiteral("OK"));
    EXPECT_TRUE(guitest::waitFor([&] { return watch.isNull() || !watch->isVisible(); }));
}

// ---------------------------------------------------------------------------------------
// Exiting

TEST_F(GuiThreads, OnceExitingCallsFromOtherThreadsAnswerAtOnce)
{
    // A worker's call already waits for the GUI thread, which does not serve its loop.
    char pendingOutput[ZarvoPro::GUI::OUTPUT_SIZE];
    // Filled with 'x' so that a 0 in the first byte proves the refused call wrote an empty string,
    // and not the "default" text it was given.
    memset(pendingOutput, 'x', sizeof(pendingOutput));
    std::atomic<int> pendingCode{-100};
    std::thread pending([&] { pendingCode = gui->showInputDialog("pending", "", "default", pendingOutput); });
    // Gives the worker time to reach its wait. If it is slower, its call arrives after
    // setExiting() and has to give the same answer, so the expectations hold either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gui->setExiting();
    pending.join();
    EXPECT_EQ(pendingCode.load(), 1);
    EXPECT_EQ(pendingOutput[0], 0);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    Record record;
    // -100 is none of the answers expected below, so a result that was never written shows up.
    int confirm = -100, option = -100, progress = -100, choice = -100, open = -100;
    int flags[2] = {1, 0};
    std::thread later([&] {
        confirm = gui->showConfirmMessageBox("t", "m", 1, 4);
        option = gui->showOptionDialog("t", "m", "a|b", 0);
        progress = gui->showProgressDialog("t", "c", 0, 10, 1, 0);
        choice = gui->showMultipleChoiceDialog("t", "m", "A", "x|y", flags, 2, 0);
        char output[ZarvoPro::GUI::OUTPUT_SIZE];
        open = gui->showOpenFileDialog("t", "/", "", output);
        gui->showMessageBox("t", "m", 1);
        gui->showAboutBox("1", "", "", "2", "3");
        gui->runInGuiThread(&recordCall, reinterpret_cast<unsigned long long>(&record), true);
    });
    later.join();  // no event loop runs here: each call has to come back by itself
    // The answers differ by call: 0 for the confirmation and the progress dialog, -1 for the
    // option, and 1 for the multiple choice and the file dialog. The flags keep the values they
    // came with.
    EXPECT_EQ(confirm, 0);
    EXPECT_EQ(option, -1);
    EXPECT_EQ(progress, 0);
    EXPECT_EQ(choice, 1);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 0);
    EXPECT_EQ(open, 1);
    EXPECT_EQ(record.calls.load(), 0);

    // The GUI thread itself still gets its work done.
    gui->runInGuiThread(&recordCall, reinterpret_cast<unsigned long long>(&record), true);
    // The worker's refused call left the count at 0, so this 1 comes from the direct call alone.
    EXPECT_EQ(record.calls.load(), 1);
}

TEST_F(GuiThreads, ExitingReleasesAWorkerWaitingInRunInGuiThread)
{
    Record record;
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        gui->runInGuiThread(&recordCall, reinterpret_cast<unsigned long long>(&record), true);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gui->setExiting();
    // No events are served from here on, so only setExiting() can release the worker.
    worker.join();
    EXPECT_TRUE(returned.load());
    // The released call never ran its function: once the program exits, a return with wait true no
    // longer means that the work was done.
    EXPECT_EQ(record.calls.load(), 0);
}
