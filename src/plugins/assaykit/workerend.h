// Ending a measurement worker whose end is noted in a flag under a mutex, announced through a
// condition. A stop made before the worker's acquisition has started finds nothing to stop,
// so it is repeated, every 200 ms, until the worker is gone or the time is up. Any thread but
// the worker's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace PluginAssaykit {

// Calls stop (without the lock held) until running is false or limit has passed; whether the
// worker has ended.
template <class Stop>
bool stopAndAwaitWorker(std::mutex& lock, std::condition_variable& ended, const bool& running,
                        std::chrono::steady_clock::duration limit, Stop stop)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> hold(lock);
    while (running && std::chrono::steady_clock::now() < until) {
        hold.unlock();
        stop();
        hold.lock();
        ended.wait_for(hold, std::chrono::milliseconds(200), [&running] { return !running; });
    }
    return !running;
}

} // namespace PluginAssaykit
