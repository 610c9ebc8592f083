/*
 * Answers modal dialogs from inside the GUI thread's own event loop, so a test can call blocking
 * dialog code and still have it answered. A 20 ms timer polls for the active modal widget, pairs
 * each newly seen one with the next queued step and runs that step from a separate event. Anything
 * that stays open past the bound becomes a test failure and is closed, which lets the blocked call
 * return. The waiting helpers serve events in the meantime, so a worker thread can get calls
 * through to the GUI thread.
 */
#include "guitest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QDialog>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <thread>

namespace guitest {

std::string configHome()
{
    static std::string path = [] {
        // mkdtemp rewrites the trailing X characters in place, so the pattern has to be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/zvguitestXXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return path;
}

QApplication& app()
{
    static QApplication* instance = [] {
        if (!getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so these
        // must outlast the lambda.
        static int argc = 1;
        static char name[] = "test_app_gui";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *instance;
}

ScriptedUser::ScriptedUser(int boundMs) : mBoundMs(boundMs)
{
    mTimer.setInterval(20);
    QObject::connect(&mTimer, &QTimer::timeout, this, [this] { poll(); });
    mTimer.start();
}

ScriptedUser::~ScriptedUser() = default;

ScriptedUser& ScriptedUser::then(Step step)
{
    mSteps.push_back(std::move(step));
    return *this;
}

std::string describeWindow(QWidget* w)
{
    return std::string(w->metaObject()->className()) + " '" + w->windowTitle().toStdString() + "'";
}

void closeModalWindows()
{
    // Closing one modal window can uncover another beneath it, hence the loop; the limit keeps a
    // window that reopens itself from holding it forever. Each round goes from reject to close to
    // hide, because a dialog may override or ignore the gentler requests.
    for (int round = 0; round < 16; ++round) {
        QWidget* w = QApplication::activeModalWidget();
        if (!w)
            return;
        if (auto* dialog = qobject_cast<QDialog*>(w))
            dialog->reject();
        if (w->isVisible())
            w->close();
        if (w->isVisible())
            w->hide();
    }
}

void ScriptedUser::fail(const std::string& message)
{
    // Only the first failure is reported; later calls just clear the steps and close windows.
    if (!mFailed)
        ADD_FAILURE() << message;
    mFailed = true;
    mSteps.clear();
    closeModalWindows();
}

void ScriptedUser::poll()
{
    if (mBusy)
        return;
    // A dialog hidden after its step may be shown again (a dialog object run twice).
    if (mLast && !mLast->isVisible())
        mLast = nullptr;
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) {
        mWaiting = nullptr;
        return;
    }
    if (mFailed) {
        closeModalWindows();
        return;
    }
    if (modal == mLast.data()) {
        if (mClock.elapsed() > mBoundMs)
            fail("step " + std::to_string(mStepsRun) + " of the scripted user left " + describeWindow(modal) +
                 " open for " + std::to_string(mClock.elapsed()) + " ms");
        return;
    }
    if (mSteps.empty()) {
        // Another answerer may be driving it; if it stays, nothing will.
        if (modal != mWaiting.data()) {
            mWaiting = modal;
            mWaitClock.start();
        } else if (mWaitClock.elapsed() > mBoundMs) {
            fail("no step of the scripted user left for " + describeWindow(modal) + " (after " +
                 std::to_string(mStepsRun) + " steps)");
        }
        return;
    }
    mWaiting = nullptr;
    mLast = modal;
    Step step = std::move(mSteps.front());
    mSteps.pop_front();
    ++mStepsRun;
    seen.push_back(modal->windowTitle());
    // Keeps poll from judging the new dialog before its step starts, since until then mClock still
    // holds the previous step's time.
    mBusy = true;
    // Outside the timer's own call: a step that opens a further modal dialog runs its loop,
    // in which this timer must fire again.
    QPointer<QWidget> target = modal;
    QTimer::singleShot(0, this, [this, target, step] {
        // Cleared before the step runs, because a step that opens a nested dialog needs poll to
        // work inside that dialog's loop.
        mBusy = false;
        mClock.start();
        if (target)
            step(target.data());
        // Restarted so that the bound counts from the step's return, not from its start.
        mClock.start();
    });
}

bool runOnWorker(const std::function<void()>& body, int timeoutMs)
{
    // Shared ownership, because after a timeout the detached worker may still set the flag when
    // this function has already returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([body, done] {
        body();
        done->store(true);
    });
    if (!waitFor([&] { return done->load(); }, timeoutMs)) {
        ADD_FAILURE() << "worker call did not return within " << timeoutMs << " ms";
        worker.detach();
        return false;
    }
    worker.join();
    return true;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

void clickButton(QWidget* dialog, const QString& text)
{
    for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
        // text() returns a copy, so removing the mnemonic leaves the button as it is: "&Yes"
        // matches "Yes".
        if (button->text().remove(QLatin1Char('&')) == text && button->isVisible()) {
            button->click();
            return;
        }
    }
    ADD_FAILURE() << "no button " << text.toStdString() << " in " << dialog->windowTitle().toStdString();
}

} // namespace guitest
