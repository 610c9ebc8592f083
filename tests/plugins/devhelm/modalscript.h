// Answers the modal windows that code under test opens (file dialogs, message boxes), one
// step per window in the order they appear, from a timer on the GUI thread. Also the steps
// used most: choose files in a file dialog, type a save name, record and close a message box.
//
// No script waits without a bound: a window of another kind than its step expects, a window
// that no step is left for, or a window still open a few seconds after its step ran fails the
// test with the step and the window named, and every modal window is then closed (also those
// opened later, while the script lives), so the code under test returns.
#pragma once

#ifdef DEVHELM_SHOTS
#include <cstdio>
#else
#include <gtest/gtest.h>
#endif

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace devhelmtest {

// A failure of the test; the screenshot program, which has no test, prints it.
inline void modalFailure(const std::string& message)
{
#ifdef DEVHELM_SHOTS
    fprintf(stderr, "%s\n", message.c_str());
#else
    ADD_FAILURE() << message;
#endif
}

// What a step is called in failures, the kind of window it answers and what it does to it.
struct ModalStep {
    std::string name;
    std::string kind;                  // class name, for failures
    std::function<bool(QWidget*)> fits; // the window is of the step's kind
    std::function<void(QWidget*)> act;
    bool optional = false; // its window may never come
};

// "QFileDialog 'Save calibration matrices'", with a box's text.
inline std::string describeWindow(QWidget* w)
{
    std::string text = std::string(w->metaObject()->className()) + " '" + w->windowTitle().toStdString() + "'";
    if (auto* box = qobject_cast<QMessageBox*>(w))
        text += " saying \"" + box->text().toStdString() + "\"";
    return text;
}

// Closes every modal window that is open; dialogs are rejected, so their exec returns.
inline void closeModalWindows()
{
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

class ModalScript
{
public:
    // boundMs: how long a window may stay open after its step ran, or wait without a step.
    explicit ModalScript(int boundMs = 4000) : mBoundMs(boundMs)
    {
        mTimer.setInterval(10);
        QObject::connect(&mTimer, &QTimer::timeout, [this] { poll(); });
        mTimer.start();
    }
    ~ModalScript()
    {
        for (const ModalStep& step : mSteps)
            if (!step.optional)
                modalFailure("modal step \"" + step.name + "\": its " + step.kind + " never came");
    }
    ModalScript(const ModalScript&) = delete;
    ModalScript& operator=(const ModalScript&) = delete;

    // The next modal window gets step.
    ModalScript& then(ModalStep step)
    {
        mSteps.push_back(std::move(step));
        return *this;
    }
    // Steps still waiting for their window.
    size_t pending() const { return mSteps.size(); }
    // Steps still waiting are no longer expected (their windows were meant not to come).
    void forget() { mSteps.clear(); }
    // Whether the script has failed the test and closes every modal window.
    bool failed() const { return mFailed; }

private:
    void fail(const std::string& message)
    {
        if (!mFailed)
            modalFailure(message);
        mFailed = true;
        mSteps.clear();
        closeModalWindows();
    }

    void poll()
    {
        if (mBusy)
            return;
        // A window hidden after its step may be shown again (a dialog object run twice).
        if (mLast && !mLast->isVisible())
            mLast = nullptr;
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible()) {
            mWaiting = nullptr;
            return;
        }
        if (mFailed) {
            closeModalWindows();
            return;
        }
        if (w == mLast.data()) {
            // A window its step left open.
            if (mClock.elapsed() > mBoundMs)
                fail("modal step \"" + mLastStep + "\" left " + describeWindow(w) + " open for " +
                     std::to_string(mClock.elapsed()) + " ms");
            return;
        }
        if (mSteps.empty()) {
            // A window that no step is left for: another answerer may be driving it; if it
            // stays, nothing will.
            if (w != mWaiting.data()) {
                mWaiting = w;
                mWaitClock.start();
            } else if (mWaitClock.elapsed() > mBoundMs) {
                fail("no modal step left for " + describeWindow(w) + (mLastStep.empty() ? "" : ", after step \"" + mLastStep + "\""));
            }
            return;
        }
        mWaiting = nullptr;
        ModalStep step = std::move(mSteps.front());
        mSteps.pop_front();
        mLast = w;
        mLastStep = step.name;
        if (!step.fits(w)) {
            fail("modal step \"" + step.name + "\" expected a " + step.kind + " but saw " + describeWindow(w));
            return;
        }
        // Outside the timer's own call: Qt does not run a timer again while its handler runs,
        // and a step may open a further modal window, whose loop the next step must reach.
        // The clock runs from the step's start and again from its end: a step that serves
        // events while it works keeps its window for no more than the bound either.
        mBusy = true;
        QPointer<QWidget> target = w;
        QTimer::singleShot(0, &mTimer, [this, target, act = std::move(step.act)] {
            mBusy = false;
            mClock.start();
            if (target)
                act(target.data());
            mClock.start();
        });
    }

    int mBoundMs;
    QTimer mTimer;
    std::deque<ModalStep> mSteps;
    QPointer<QWidget> mLast;
    std::string mLastStep;
    QElapsedTimer mClock;
    QPointer<QWidget> mWaiting;
    QElapsedTimer mWaitClock;
    bool mBusy = false;
    bool mFailed = false;
};

// While it lives, every modal window that opens fails the test, named with what was going
// on (during), and is closed at once, so that the code under test returns: for steps that
// must open none (an exit, which asks nobody).
class NoModalWindow
{
public:
    explicit NoModalWindow(std::string during) : mDuring(std::move(during))
    {
        mTimer.setInterval(5);
        QObject::connect(&mTimer, &QTimer::timeout, [this] { poll(); });
        mTimer.start();
    }
    ~NoModalWindow() { poll(); }
    NoModalWindow(const NoModalWindow&) = delete;
    NoModalWindow& operator=(const NoModalWindow&) = delete;
    // The modal windows seen so far.
    int seen() const { return mSeen; }

private:
    void poll()
    {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible())
            return;
        ++mSeen;
        modalFailure(mDuring + ": " + describeWindow(w) + " opened");
        closeModalWindows();
    }
    std::string mDuring;
    QTimer mTimer;
    int mSeen = 0;
};

// A step for windows of class W.
template <class W>
ModalStep stepOn(std::string name, std::function<void(W*)> act)
{
    return ModalStep{std::move(name), W::staticMetaObject.className(),
                     [](QWidget* w) { return qobject_cast<W*>(w) != nullptr; },
                     [act = std::move(act)](QWidget* w) { act(qobject_cast<W*>(w)); }};
}

// The same step, whose window may never come.
inline ModalStep optional(ModalStep step)
{
    step.optional = true;
    return step;
}

// Picks the files (names in folder) in an open-files dialog and accepts it.
inline ModalStep chooseFiles(const QString& folder, const QStringList& names)
{
    return stepOn<QFileDialog>("choose " + names.join(", ").toStdString(), [=](QFileDialog* dialog) {
        dialog->setDirectory(folder);
        QString typed;
        for (const QString& name : names)
            typed += "\"" + name + "\" ";
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText(typed.trimmed());
        static_cast<QDialog*>(dialog)->accept();
    });
}

// Types path into a save dialog and accepts it. The name goes straight into the dialog's
// file-name field: selectFile() leaves that field alone once it has the keyboard focus, which
// it gets as soon as the dialog's window is activated, and a dialog accepted with an empty
// field only opens its folder and stays.
inline ModalStep typeSaveName(const QString& path)
{
    return stepOn<QFileDialog>("save as " + path.toStdString(), [=](QFileDialog* dialog) {
        dialog->setDirectory(QFileInfo(path).absolutePath());
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText(path);
        static_cast<QDialog*>(dialog)->accept();
    });
}

inline ModalStep cancelDialog()
{
    return stepOn<QDialog>("cancel", [](QDialog* dialog) { dialog->reject(); });
}

// Records the box's title and text and presses its Ok button.
inline ModalStep readMessage(QString* title, QString* text)
{
    return stepOn<QMessageBox>("read the message", [=](QMessageBox* box) {
        *title = box->windowTitle();
        *text = box->text();
        box->button(QMessageBox::Ok)->click();
    });
}

// Runs step on the window when it is a W; the step closes it.
template <class W>
ModalStep onWindow(std::function<void(W*)> step, std::string name = std::string("answer the ") +
                                                                    W::staticMetaObject.className())
{
    return stepOn<W>(std::move(name), std::move(step));
}

// While it lives, every message box is noted in seen ("Title: text") and answered with the
// button (Ok where the box has no such button).
class BoxAnswerer
{
public:
    explicit BoxAnswerer(QMessageBox::StandardButton answer) : mAnswer(answer) { arm(); }
    QStringList seen;

private:
    void arm()
    {
        mScript.then(optional(stepOn<QMessageBox>("answer a message box", [this](QMessageBox* box) {
            seen << box->windowTitle() + ": " + box->text();
            QAbstractButton* button = box->button(mAnswer);
            if (!button)
                button = box->button(QMessageBox::Ok);
            if (button)
                button->click();
            arm();
        })));
    }

    QMessageBox::StandardButton mAnswer;
    ModalScript mScript;
};

#ifndef DEVHELM_SHOTS
// A listener under which every test runs beside a script without steps: a modal window that
// stays open long with nothing driving it (one that a test's own timer missed, or of a kind it
// did not expect) fails the test and is closed, instead of holding the test until ctest kills it.
class ModalWatchdog : public ::testing::EmptyTestEventListener
{
public:
    void OnTestStart(const ::testing::TestInfo&) override { mScript = std::make_unique<ModalScript>(15000); }
    void OnTestEnd(const ::testing::TestInfo&) override { mScript.reset(); }

private:
    std::unique_ptr<ModalScript> mScript;
};
#endif

} // namespace devhelmtest
