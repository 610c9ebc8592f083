// The bounded wait of the hardware libraries for their acquisition threads: a thread counter
// (or flag) that the thread itself lowers as its very last access.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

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
