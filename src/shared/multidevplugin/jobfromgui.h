// A question that a window's job puts to the person: the box runs on the GUI thread, queued
// there, while the job waits for the answer on its own thread. The GUI thread never waits for
// the job, and the job's abort (a Stop, a removal of its device, a Quit) ends the wait at once,
// whatever the box is doing. Header-only.
#pragma once

#include <QMessageBox>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace zvwin {

namespace detail {
// Kept by the job and by the queued call: the call's copies going away unanswered (its
// context deleted before the call ran) leave the job the only owner.
struct JobAnswer {
    // 0 open, 1 yes, 2 no.
    std::atomic<int> state{0};
};
} // namespace detail

// Job thread: runs ask on context's thread (queued) and waits for its answer, looking at
// aborted every few milliseconds. True only when ask said yes and aborted() is still false;
// false as well when the call was dropped because context went first. On context's own
// thread ask runs at once.
inline bool askFromJob(QObject* context, std::function<bool()> ask, const std::function<bool()>& aborted)
{
    if (!context || !ask)
        return false;
    const auto stopped = [&aborted] { return aborted && aborted(); };
    if (QThread::currentThread() == context->thread())
        return ask() && !stopped();
    auto answer = std::make_shared<detail::JobAnswer>();
    const bool posted = QMetaObject::invokeMethod(
        context, [answer, ask = std::move(ask)] { answer->state.store(ask() ? 1 : 2); }, Qt::QueuedConnection);
    if (!posted)
        return false;
    for (;;) {
        const int state = answer->state.load();
        if (state != 0)
            return state == 1 && !stopped();
        if (stopped())
            return false;
        // The call ran (its answer is there by now) or was dropped unanswered.
        if (answer.use_count() == 1)
            return answer->state.load() == 1 && !stopped();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// GUI thread: the question a Timepix3 measurement puts when its test frame counted more than
// the largest hit rate the on-line processing keeps up with; true for Yes.
inline bool askToMeasureAtHighIntensity(QWidget* parent)
{
    return QMessageBox::question(
               parent, QStringLiteral("Maximum intensity"),
               QStringLiteral("The radiation intensity is too high for online processing. Do you want to continue ?"),
               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

} // namespace zvwin
