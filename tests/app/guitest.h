// Helpers of the GUI services tests: the one offscreen Qt application of the test process, a
// scripted user who answers modal dialogs as they appear, and running a call on a worker
// thread while the GUI thread serves its event loop.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <string>

namespace guitest {

// Creates the application on first use (offscreen unless QT_QPA_PLATFORM says otherwise; Qt
// settings under a fresh temporary XDG_CONFIG_HOME).
QApplication& app();
// The temporary folder that holds the Qt settings of the test process.
std::string configHome();

// Answers modal dialogs in order: each step gets the next modal widget that appears and is
// run from the event loop (so a step may open a further modal dialog, which the next step
// answers). Never waits without a bound: a dialog still open boundMs after its step ran, or
// open that long with no step left, fails the test naming the step and the dialog, and every
// modal dialog is closed from then on while the user lives.
class ScriptedUser : public QObject {
public:
    using Step = std::function<void(QWidget*)>;
    explicit ScriptedUser(int boundMs = 5000);
    ~ScriptedUser() override;
    ScriptedUser& then(Step step);
    bool finished() const { return mSteps.empty() && !mBusy; }
    bool failed() const { return mFailed; }
    // Titles (window titles) of the dialogs the steps were given, in order.
    std::vector<QString> seen;

private:
    void poll();
    void fail(const std::string& message);
    std::deque<Step> mSteps;
    QPointer<QWidget> mLast;
    QPointer<QWidget> mWaiting;
    QElapsedTimer mClock;
    QElapsedTimer mWaitClock;
    QTimer mTimer;
    int mBoundMs;
    size_t mStepsRun = 0;
    bool mBusy = false;
    bool mFailed = false;
};

// "QMessageBox 'Title'": the class and the title of a window, for failures.
std::string describeWindow(QWidget* w);
// Rejects (or closes) every modal window that is open.
void closeModalWindows();

// Runs body on a new thread and serves the GUI thread's events until it has returned. The
// test fails (and the thread is left behind) when it does not return within timeoutMs.
bool runOnWorker(const std::function<void()>& body, int timeoutMs = 20000);

// Serves events until condition holds or timeoutMs passed; returns the condition.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000);

// Clicks the button of a box or dialog whose text is text (mnemonics ignored).
void clickButton(QWidget* dialog, const QString& text);

} // namespace guitest
