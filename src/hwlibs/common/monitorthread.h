// The polling thread of an instrument (a tube's or generator's monitor): started detached,
// told to stop by a flag that also cuts its pauses short, and waited for until it has made
// its last access, so that the owner never frees what the thread still uses.
#pragma once

#include <atomic>
#include <cstdint>

#include "threads.h"

class MonitorThread {
public:
    typedef void (*Body)(void* owner);

    MonitorThread() = default;
    // Stops the thread and waits for it.
    ~MonitorThread() { stop(); }
    MonitorThread(const MonitorThread&) = delete;
    MonitorThread& operator=(const MonitorThread&) = delete;

    // Runs body(owner) once on a new detached thread; the body loops while running() holds.
    // 0, or -1018 when the thread cannot be created (nothing runs, the flags stay clear).
    // A thread that still runs is stopped first.
    int start(Body body, void* owner);
    // Clears the flag, wakes a pause and waits until the body has returned. Harmless when
    // nothing runs. Not from the thread itself.
    void stop();
    // True while the body should go on.
    bool running() const { return mRun; }
    // True from start until the thread has ended.
    bool active() const { return mActive; }
    // Sleeps up to ms; false (at once) when the thread is told to stop.
    bool pause(uint32_t ms);

private:
    static void entry(void* self);

    std::atomic<bool> mRun{false};
    std::atomic<bool> mActive{false};
    Event mWake{true};
    Event mEnded{true};
    Body mBody = nullptr;
    void* mOwner = nullptr;
};
