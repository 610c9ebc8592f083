// Carries functions of other threads into the GUI thread's event loop for
// zv::IGUI::runInGuiThread.
#pragma once

#include <QEvent>
#include <QObject>

#include <atomic>

class Event;

namespace ZarvoPro {

// One function call posted to the GUI thread. done, when given, is set after the function
// has returned (or was skipped because the program exits); its owner waits for it and may
// destroy it as soon as it is set, so the event never touches it afterwards.
class QtGuiThreadEvent : public QEvent {
public:
    QtGuiThreadEvent(QEvent::Type type, void (*function)(unsigned long long), unsigned long long userData,
                     Event* done)
        : QEvent(type), function(function), userData(userData), done(done)
    {
    }

    void (*function)(unsigned long long);
    unsigned long long userData;
    Event* done;
};

// The one receiver of those events, living on the GUI thread as long as the GUI services
// object. Posting to a long-lived object means no receiver can vanish while Qt still
// delivers to it, whoever is woken first.
class QtGuiThreadFunc : public QObject {
    Q_OBJECT

public:
    // exiting: while set, posted functions are skipped (their waiters are still woken).
    explicit QtGuiThreadFunc(const std::atomic<bool>* exiting);

    // Queues function(userData) for the GUI thread at normal priority. Any thread.
    void post(void (*function)(unsigned long long), unsigned long long userData, Event* done);

    // The event type, registered with Qt on first use in the process.
    static QEvent::Type eventType();

protected:
    bool event(QEvent* event) override;

private:
    const std::atomic<bool>* mExiting;
};

} // namespace ZarvoPro
