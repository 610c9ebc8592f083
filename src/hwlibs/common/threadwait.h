// The bounded wait of the hardware libraries for their acquisition threads: a thread counter
// (or flag) that the thread itself lowers as its very last access.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

// Waits, at most seconds, until alive reads zero (false), looking every 2 ms. True when it
// did.
template <class T>
bool waitForThreads(const std::atomic<T>& alive, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (alive.load() != T{} && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return alive.load() == T{};
}

// A device's acquisition thread as its starts and its close see it. A run is open from its
// start until its thread is about to send the closing event, and the thread counts as alive
// until its very last access to the device. A start that comes between the two (from the
// closing event's handler, or from a thread that the handler woke, as the core's repeats do)
// waits, bounded, for that thread to leave instead of being refused as if the run went on.
class AcqRunState {
public:
    // Before the thread is created.
    void entered()
    {
        ++alive;
        open = true;
    }
    // Undoes entered() when the thread could not be created.
    void cancel()
    {
        open = false;
        --alive;
    }
    // The thread, just before its closing event: from here on it only reports and leaves.
    void runEnded()
    {
        {
            std::lock_guard<std::mutex> hold(closingLock);
            closing.push_back(std::this_thread::get_id());
        }
        open = false;
    }
    // The thread's very last access to the device. A thread that left without runEnded()
    // ends its run here, so that the device is not refused for ever.
    void left()
    {
        if (!takeClosing())
            open = false;
        --alive;
    }
    // A run has been started and has not yet reported its end.
    bool isOpen() const { return open; }
    bool threadAlive() const { return alive.load() > 0; }
    // For a start: true when no run is open and the last run's thread has left, waiting at
    // most seconds for a thread that has ended its run (with stopped, for one whose run was
    // stopped too). A start from that thread's own closing event does not wait: the thread
    // only returns after it.
    bool waitForEndedRun(double seconds, bool stopped = false) const
    {
        if (open && !stopped)
            return false;
        if (isClosingThread())
            return true;
        return waitForThreads(alive, seconds);
    }
    // For a close: waits, at most seconds, until every thread has left. True when they did.
    bool waitUntilLeft(double seconds) const { return waitForThreads(alive, seconds); }

private:
    // The threads between runEnded() and left(), kept by the state itself: each thread looks
    // only for its own id, and nothing of a thread's own storage outlives the thread.
    bool isClosingThread() const
    {
        std::lock_guard<std::mutex> hold(closingLock);
        return std::find(closing.begin(), closing.end(), std::this_thread::get_id()) != closing.end();
    }
    bool takeClosing()
    {
        std::lock_guard<std::mutex> hold(closingLock);
        const auto it = std::find(closing.begin(), closing.end(), std::this_thread::get_id());
        if (it == closing.end())
            return false;
        closing.erase(it);
        return true;
    }
    std::atomic<bool> open{false};
    std::atomic<int> alive{0};
    mutable std::mutex closingLock;
    std::vector<std::thread::id> closing;
};
