// A wait for work done off the GUI thread while the GUI thread handles no events: what the
// work posts to the GUI thread (a removed device's window going, say) is still waiting when
// the wait returns, so a test can act in between as a user could.
#pragma once

#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace corehost {

// Runs fn on a thread of its own (bounded); false when it did not end in time (the thread is
// then left to end on its own).
inline bool offGuiThreadWithoutEvents(const std::function<void()>& fn, int timeoutMs = 10000)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([fn, done] {
        fn();
        *done = true;
    });
    QElapsedTimer timer;
    timer.start();
    while (!done->load() && timer.elapsed() < timeoutMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool ended = done->load();
    if (ended)
        worker.join();
    else
        worker.detach();
    return ended;
}

} // namespace corehost
