// The real core (zvcore.so of the build, loaded like the program loads it) started in this
// test process with a temporary "zarvo.ini" that configures the file device, offscreen, and
// helpers for the console tests: bounded waits that run the GUI thread's events, a hook that
// closes every message box and records it, and a recorder of console output.
#pragma once

#include "qpyconsole.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zv {
class IZarvo;
}

class QWidget;

namespace pctest {

bool makeTestDir();
const std::string& testDir();
// "" or what failed.
std::string startCore();
void exitCore();
zv::IZarvo* core();

// Runs the GUI thread's events until pred holds or timeoutMs pass; pred's last answer.
inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

inline void spin(int ms)
{
    waitUntil([] { return false; }, ms);
}

struct Box
{
    QString title;
    QString text;
    int icon;
};

// Closes every message box as soon as it shows and records it; the boxes seen so far.
void installBoxHook();
std::vector<Box>& boxes();
// The buttons (QMessageBox::StandardButton) that the next boxes are closed with, in order;
// Ok once the queue is empty.
std::deque<int>& boxAnswers();
// Steps for other modal windows: the first step is offered every modal window until it
// answers true (it handled that window).
std::deque<std::function<bool(QWidget*)>>& modalSteps();

// Every addOutput of the console, in order. The console writes from its interpreter thread
// too, so the list is read and cleared under a lock.
struct Output
{
    QString text;
    int type;
};
class OutputRecorder
{
public:
    explicit OutputRecorder(QConsole* console);
    ~OutputRecorder();
    std::vector<Output> all() const;
    bool has(const QString& text, int type) const;
    bool hasText(const QString& text) const;
    bool containsText(const QString& part) const;
    void clear();

private:
    QMetaObject::Connection m_connection;
    mutable std::mutex m_mutex;
    std::vector<Output> m_outputs;
};

// Counts the emissions of a signal on whichever thread emits it (QSignalSpy records on the
// emitting thread without a lock, which the console's interpreter thread would race with).
class EmitCount
{
public:
    template <typename Signal>
    EmitCount(const typename QtPrivate::FunctionPointer<Signal>::Object* sender, Signal signal)
    {
        m_connection = QObject::connect(
            sender, signal, sender, [this] { m_count.fetch_add(1); }, Qt::DirectConnection);
    }
    ~EmitCount() { QObject::disconnect(m_connection); }
    EmitCount(const EmitCount&) = delete;
    EmitCount& operator=(const EmitCount&) = delete;
    int count() const { return m_count.load(); }
    void clear() { m_count.store(0); }

private:
    QMetaObject::Connection m_connection;
    std::atomic<int> m_count{0};
};

// The console of the process with the core, started and serving its queue (bounded).
QPyConsole* startedConsole();
// Queues code and waits (bounded) until it has run; false on time-out.
bool runQueued(QPyConsole* console, const QString& code, int timeoutMs = 20000);
// Types a line into the console and presses Return.
void typeLine(QConsole* console, const QString& line);

} // namespace pctest
