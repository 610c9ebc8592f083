// What every window of a device needs when its device goes away, in one place for the
// per-device template and the plug-ins with windows of their own:
// - a job that outlives the removal holds its device (JobDeviceHold), so that the removal
//   only asks it to stop and goes on: the device stays in memory, closed, until the job ends;
// - a window is let go only once no modal window runs (whenNoModalWindow): a deletion from
//   within a dialog's or another window's message box loop would pull the window from under
//   the slot that opened it;
// - a window that stays without its device says so in its title (markDeviceRemoved), so that
//   it is never taken for the window of a new device of the same name.
// Header-only, like the template.
#pragma once

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <QThread>
#include <QTime>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <vector>

#include "jobdevicehold.h"
#include "zv/IGUI.h"
#include "zv/IZarvo.h"

namespace zvwin {

// How often a retiring window looks again whether the modal windows have ended.
constexpr int kModalPollMs = 50;

// The text that follows a window's own title once its device is gone.
inline QString removedTitleSuffix() { return QStringLiteral(" - device removed"); }

// Whether the window's title says that its device is gone.
inline bool isMarkedDeviceRemoved(const QWidget* window)
{
    return window && window->windowTitle().contains(removedTitleSuffix());
}

// GUI thread: adds the suffix to the window's title once, with the time the device went, so
// that windows kept from several removals of one device can be told apart; a title that
// another window already carries gets a number of its own.
inline void markDeviceRemoved(QWidget* window)
{
    if (!window || isMarkedDeviceRemoved(window))
        return;
    const QString base = window->windowTitle() + removedTitleSuffix() + QStringLiteral(" at ") +
                         QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    const auto taken = [window](const QString& title) {
        for (QWidget* other : QApplication::topLevelWidgets())
            if (other != window && other->windowTitle() == title)
                return true;
        return false;
    };
    QString title = base;
    for (int n = 2; taken(title); ++n)
        title = base + QStringLiteral(" (%1)").arg(n);
    window->setWindowTitle(title);
}

namespace detail {
// Keeps a widget that drives a device disabled once its device is gone, whatever the
// window's own code enables later (the end of a run it saw, a replay's end).
class KeepDisabled : public QObject
{
public:
    explicit KeepDisabled(QWidget* widget) : QObject(widget) { setObjectName(name()); }
    // Found by its name: the class has no meta-object of its own, so a search by type would
    // take any other helper object of the widget for it.
    static QString name() { return QStringLiteral("zvKeepDisabled"); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::EnabledChange && watched == parent()) {
            auto* widget = static_cast<QWidget*>(watched);
            if (!widget->testAttribute(Qt::WA_Disabled))
                widget->setEnabled(false);
        }
        return false;
    }
};
} // namespace detail

// The tool tip of a control that is off because its device is gone.
inline QString deviceGoneTip() { return QStringLiteral("The device was removed"); }

// GUI thread: the window's controls that would drive its device (Start, Preview, a
// measuring menu action) are disabled for good, each saying why in its tool tip. Nulls are
// skipped; a control given twice is handled once.
inline void disableDeviceActions(std::initializer_list<QWidget*> widgets, std::initializer_list<QAction*> actions = {})
{
    for (QWidget* widget : widgets) {
        if (!widget || widget->findChild<QObject*>(detail::KeepDisabled::name(), Qt::FindDirectChildrenOnly))
            continue;
        widget->setEnabled(false);
        widget->setToolTip(deviceGoneTip());
        widget->installEventFilter(new detail::KeepDisabled(widget));
    }
    for (QAction* action : actions) {
        if (!action || action->property("zvDeviceGone").toBool())
            continue;
        action->setProperty("zvDeviceGone", true);
        action->setEnabled(false);
        action->setToolTip(deviceGoneTip());
        QObject::connect(action, &QAction::enabledChanged, action, [action](bool enabled) {
            if (enabled)
                action->setEnabled(false);
        });
    }
}

namespace detail {
// A dialog closed from within its own loop (or one above it): its exec returns only once
// control is back in that loop, after the closing code has returned.
struct ClosedDialog {
    QPointer<QDialog> dialog;
    int level;
    qint64 closedAt;
};
// How long a closed dialog that neither goes nor sees its loop level drop (one shown without
// a loop of its own) is taken to be in its loop.
constexpr int kClosedDialogMs = 2000;
inline std::vector<ClosedDialog>& closedDialogs()
{
    static std::vector<ClosedDialog> list;
    return list;
}
inline qint64 nowMs()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}
} // namespace detail

// A loop that a window turns by hand on the GUI thread (a save's, a load's or a scan's
// processEvents loop under a progress dialog): no modal window shows it, yet a window deleted
// while it runs is pulled from under the slot that turns it. While one lives the exit waits
// for it (insideModalLoop is true) and asks it to end; the loop looks at endAsked() at every
// turn and returns soon after. Kept as children of the application object, so that every
// library of the program (the GUI services, each plug-in) sees the same ones.
class TurnedLoop
{
public:
    // On the GUI thread; elsewhere (a loop of a thread of its own) nothing is registered.
    TurnedLoop()
    {
        QCoreApplication* app = QCoreApplication::instance();
        if (app && QThread::currentThread() == app->thread()) {
            mMark = new QObject(app);
            mMark->setObjectName(markName());
        }
    }
    ~TurnedLoop() { delete mMark.data(); }
    TurnedLoop(const TurnedLoop&) = delete;
    TurnedLoop& operator=(const TurnedLoop&) = delete;
    // Whether the program's exit has asked the loop to end.
    bool endAsked() const { return mMark && mMark->property(askedName()).toBool(); }
    // What the loop has done so far, in a few words ("12 of 300 files were written to x"):
    // the log tells it should the process end under the loop (the display gone), where the
    // loop never sees its end asked.
    void setProgress(const QString& text)
    {
        if (mMark)
            mMark->setProperty(progressName(), text);
    }
    // What the loop does should the process end under it (the shutdown inside exit(), see
    // runTurnedLoopsAtExit), where it never returns: a save delivers there what it wrote, as
    // it does on the roads where it returns, and sets its progress to say so. No event may be
    // processed in it, and no box shown.
    void setAtExit(std::function<void()> fn)
    {
        mAtExit = std::move(fn);
        if (mMark) {
            mMark->setProperty(atExitName(), QVariant::fromValue(reinterpret_cast<quintptr>(&TurnedLoop::runAtExit)));
            mMark->setProperty(atExitUserName(), QVariant::fromValue(reinterpret_cast<quintptr>(this)));
        }
    }

    static const char* askedName() { return "zvEndAsked"; }
    static const char* progressName() { return "zvProgress"; }
    static const char* atExitName() { return "zvAtExit"; }
    static const char* atExitUserName() { return "zvAtExitUser"; }
    static QString markName() { return QStringLiteral("zvwinTurnedLoop"); }

private:
    // Through a plain function: the mark is seen from every library of the program.
    static void runAtExit(void* self)
    {
        auto* loop = static_cast<TurnedLoop*>(self);
        std::function<void()> fn = std::move(loop->mAtExit);
        loop->mAtExit = nullptr;
        if (fn)
            fn();
    }
    QPointer<QObject> mMark;
    std::function<void()> mAtExit;
};

// GUI thread: the loops turned by hand that run now (see TurnedLoop).
inline QList<QObject*> turnedLoops()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app ? app->findChildren<QObject*>(TurnedLoop::markName(), Qt::FindDirectChildrenOnly) : QList<QObject*>();
}

// GUI thread, in the shutdown inside exit(): runs what each loop turned by hand does should the
// process end under it (TurnedLoop::setAtExit), innermost first.
inline void runTurnedLoopsAtExit()
{
    QList<QObject*> loops = turnedLoops();
    std::reverse(loops.begin(), loops.end());
    for (QObject* mark : loops) {
        const auto fn = reinterpret_cast<void (*)(void*)>(mark->property(TurnedLoop::atExitName()).value<quintptr>());
        void* user = reinterpret_cast<void*>(mark->property(TurnedLoop::atExitUserName()).value<quintptr>());
        if (fn && user)
            fn(user);
    }
}

// GUI thread: asks every loop turned by hand to end; the number asked.
inline int askTurnedLoopsToEnd()
{
    const QList<QObject*> loops = turnedLoops();
    for (QObject* mark : loops)
        mark->setProperty(TurnedLoop::askedName(), true);
    return static_cast<int>(loops.size());
}

// At a plug-in's load (its initialize, before the program registers its exit hook): builds the
// function-local state of this header that the shutdown uses, so that exit() destroys it only
// after the hook has run.
inline void buildExitState()
{
    detail::closedDialogs();
    detail::nowMs();
}

// The program's shutdown runs inside a library's exit() (the display went away): the loops
// below on the GUI thread never return, and no event may be processed any more (the display's
// plug-in would call exit() again from within). Kept on the application object, so that
// every library of the program sees it. GUI thread.
inline const char* endingInExitName() { return "zvEndingInExit"; }
inline void markEndingInExit()
{
    if (QCoreApplication* app = QCoreApplication::instance())
        app->setProperty(endingInExitName(), true);
}
inline bool endingInExit()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && app->property(endingInExitName()).toBool();
}

// GUI thread, in the shutdown inside exit(): the dialogs, boxes and menus open in the loops
// below are taken out of the windows that own them, so that the plug-ins' close, which saves
// each window's settings by deleting it, frees none of them: most live on the stack of the
// slot that opened them, which never returns (the process ends right after the shutdown).
// The number taken out.
inline int releaseLoopWindows()
{
    int released = 0;
    // Innermost first, each out of its owner before that owner is looked at.
    for (int round = 0; round < 64; ++round) {
        QWidget* open = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->parentWidget() && top->isVisible() && (top->inherits("QDialog") || top->inherits("QMenu")))
                open = top;
        if (!open)
            break;
        open->setParent(nullptr, open->windowFlags());
        ++released;
    }
    return released;
}

// GUI thread: a dialog about to be closed (rejected) by the program rather than its user.
inline void noteClosedDialog(QDialog* dialog)
{
    if (dialog)
        detail::closedDialogs().push_back({dialog, QThread::currentThread()->loopLevel(), detail::nowMs()});
}

// GUI thread: whether a modal window is open, or control may still be inside the loop of one
// that the program has just closed (its exec returns once the closing code has returned, and
// the dialog goes or its loop level drops): a window deleted now could be pulled from under
// the slot that opened the dialog.
inline bool insideModalLoop()
{
    if (QApplication::activeModalWidget() || !turnedLoops().isEmpty())
        return true;
    const int level = QThread::currentThread()->loopLevel();
    const qint64 now = detail::nowMs();
    auto& list = detail::closedDialogs();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const detail::ClosedDialog& d) {
                                  return !d.dialog || level < d.level || now - d.closedAt > detail::kClosedDialogMs;
                              }),
               list.end());
    return !list.empty();
}

// GUI thread: closes one modal window as the program does for an exit or a removal: a dialog
// is rejected (and noted, see noteClosedDialog), another window closed, one that refuses
// hidden, so that it is no longer open afterwards.
inline void closeModalWindow(QWidget* w)
{
    if (!w)
        return;
    // Rejected, a progress dialog only hides: the loop that drives it would go on as if
    // nobody had asked. Cancelled, the loop sees it at its next look.
    if (auto* progress = qobject_cast<QProgressDialog*>(w))
        progress->cancel();
    if (auto* dialog = qobject_cast<QDialog*>(w)) {
        noteClosedDialog(dialog);
        dialog->reject();
    }
    if (w->isVisible())
        w->close();
    if (w->isVisible())
        w->hide();
}

// GUI thread: closes every open modal window, the topmost first (dialogs rejected, other
// windows closed, a window that refuses hidden); each exec returns once control is back in
// its loop. The number closed.
inline int closeModalWindows()
{
    int closed = 0;
    for (int round = 0; round < 64; ++round) {
        QWidget* w = QApplication::activeModalWidget();
        if (!w)
            for (QWidget* top : QApplication::topLevelWidgets())
                if (top->isVisible() && top->isModal()) {
                    w = top;
                    break;
                }
        if (!w)
            break;
        closeModalWindow(w);
        ++closed;
    }
    return closed;
}

// GUI thread: runs step once no modal window is open and every modal loop has returned (at
// once when none runs), looking again every kModalPollMs; dropped when context is deleted
// first.
inline void whenNoModalWindow(QObject* context, std::function<void()> step)
{
    if (!context)
        return;
    if (!insideModalLoop()) {
        step();
        return;
    }
    QPointer<QObject> guard(context);
    QTimer::singleShot(kModalPollMs, context, [guard, step = std::move(step)]() mutable {
        if (guard)
            whenNoModalWindow(guard.data(), std::move(step));
    });
}

// GUI thread: runs the program's exit, which deletes the plug-ins' windows, outside every
// modal loop. Asked for while a dialog or box runs its loop (a shortcut, a trigger from code,
// a slot of the box's own timer), the boxes are closed first and the exit runs once their
// loops have returned; dropped when context goes first.
inline void exitOutsideModalLoops(QObject* context, std::function<void()> exit)
{
    if (!context)
        return;
    if (!insideModalLoop()) {
        exit();
        return;
    }
    // Closed at every look: a box that a slot opens once its dialog has returned would hold
    // the exit until someone clicks; a loop turned by hand is asked to end.
    closeModalWindows();
    askTurnedLoopsToEnd();
    QPointer<QObject> guard(context);
    QTimer::singleShot(kModalPollMs, context, [guard, exit = std::move(exit)]() mutable {
        if (guard)
            exitOutsideModalLoops(guard.data(), std::move(exit));
    });
}

// How long the plug-ins' close waits for the modal loops to return before it goes on.
constexpr int kModalLoopsEndMs = 3000;

namespace detail {
struct ModalLoopsCheck {
    bool ran = false;
    bool settled = false;
    static void run(unsigned long long user)
    {
        auto* check = reinterpret_cast<ModalLoopsCheck*>(user);
        closeModalWindows();
        askTurnedLoopsToEnd();
        check->settled = !insideModalLoop();
        check->ran = true;
    }
};
} // namespace detail

// Before a plug-in's close deletes its windows (an exit request can come while a dialog of
// theirs is open): every modal window is closed and, from any other thread, the GUI thread
// is waited for, at most boundMs, until their loops have returned. On the GUI thread itself
// the loops below the caller cannot return: false then, and the windows must be let go later
// (whenNoModalWindow). True when no modal loop runs any more.
inline bool closeModalLoopsFirst(zv::IGUI* gui, int boundMs = kModalLoopsEndMs)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return true;
    if (QThread::currentThread() == app->thread()) {
        closeModalWindows();
        askTurnedLoopsToEnd();
        return !insideModalLoop();
    }
    if (!gui)
        return false;
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        detail::ModalLoopsCheck check;
        gui->runInGuiThread(&detail::ModalLoopsCheck::run, reinterpret_cast<unsigned long long>(&check), true);
        // Not run: the GUI thread's loop has ended, and no dialog's loop runs either.
        if (!check.ran || check.settled)
            return true;
        if (timer.elapsed() >= boundMs)
            return false;
        QThread::msleep(20);
    }
}

// How long a window being deleted at the plug-ins' close waits for its job: the exit has
// already closed the devices (their runs aborted and waited for, or given up on), so a job
// still inside a call by then is not waited for any longer than it takes to see its abort.
constexpr int kExitDeleteWaitMs = 200;

// Set once the plug-in's close for the exit has begun.
inline std::atomic<bool>& closingForExit()
{
    static std::atomic<bool> closing{false};
    return closing;
}

// Whether the program's exit has begun: the core's (its close of the devices aborts every
// run) or the plug-ins' close after it.
inline bool exitHasBegun(zv::IZarvo* core) { return closingForExit() || (core && core->isExiting()); }

// GUI thread: a window tells how its job failed. Once the exit has begun, or when the window's
// own close ended the job (endedByClose), the text only goes to the log (under module) and no
// window opens: a box in the exit's loop would hold the exit until someone clicks, and a box
// of a closed window would ask about what its user has already left. Otherwise show() opens
// the window's box.
inline void reportJobEnd(zv::IZarvo* core, const char* module, const QString& text, const std::function<void()>& show,
                         bool endedByClose = false)
{
    if (endedByClose || exitHasBegun(core)) {
        if (core)
            core->logMsg(module, 0, "%s", text.toUtf8().constData());
        return;
    }
    if (show)
        show();
}

// The bound of a window's wait for its job when it is deleted.
inline int deleteWaitMs() { return closingForExit() ? kExitDeleteWaitMs : kDeleteWaitMs; }

// A window's abort of its device's run as the window goes. The device's abort waits seconds
// for a run that does not answer; at the plug-ins' close the exit has already aborted every
// run of every device and given up on those that did not end, so it is not asked again then.
template <class Device>
void abortDeviceForDeletion(Device* device)
{
    if (device && !closingForExit())
        device->abortOperation();
}

// A window being deleted (GUI thread) whose job may still run: abort() asked once, then
// idle() looked at every few milliseconds for at most boundMs. False when the job still runs:
// the window then abandons it (leaves the job its engine and whatever the job calls back, cut
// off from the window, and holding its device) instead of waiting any longer on the GUI
// thread.
template <class Abort, class Idle>
bool endJobForOwner(Abort&& abort, Idle&& idle, int boundMs = deleteWaitMs())
{
    abort();
    QElapsedTimer timer;
    timer.start();
    while (!idle()) {
        if (timer.elapsed() >= boundMs)
            return false;
        QThread::msleep(2);
    }
    return true;
}

} // namespace zvwin
