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

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

#include "jobdevicehold.h"

namespace zvwin {

// How often a retiring window looks again whether the modal windows have ended.
constexpr int kModalPollMs = 50;

// The text a window's title ends with once its device is gone.
inline QString removedTitleSuffix() { return QStringLiteral(" - device removed"); }

// Adds the suffix to the window's title once.
inline void markDeviceRemoved(QWidget* window)
{
    if (!window)
        return;
    const QString title = window->windowTitle();
    if (!title.endsWith(removedTitleSuffix()))
        window->setWindowTitle(title + removedTitleSuffix());
}

// GUI thread: runs step once no modal window is open (at once when none is), looking again
// every kModalPollMs; dropped when context is deleted first.
inline void whenNoModalWindow(QObject* context, std::function<void()> step)
{
    if (!context)
        return;
    if (!QApplication::activeModalWidget()) {
        step();
        return;
    }
    QPointer<QObject> guard(context);
    QTimer::singleShot(kModalPollMs, context, [guard, step = std::move(step)]() mutable {
        if (guard)
            whenNoModalWindow(guard.data(), std::move(step));
    });
}

} // namespace zvwin
