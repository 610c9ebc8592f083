/*
 * Runs functions on their own threads: createThread hands a heap copy through the void pointer to
 * runFunction, and createCountedThread wraps the function with a count before taking the same
 * path. waitForLeavingThreads stands apart and polls the process's thread count.
 */
#include "createthread.h"

#include "threads.h"
#include "zverrors.h"

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <thread>

namespace {

void runFunction(void* argument)
{
    // The thread owns its copy; it is freed here also when the function throws.
    std::unique_ptr<std::function<void()>> function(static_cast<std::function<void()>*>(argument));
    try {
        (*function)();
    } catch (...) {
    }
}

} // namespace

int createThread(std::function<void()> function)
{
    if (!function)
        return ZV_ERR_INVALID_ARG;
    auto* copy = new std::function<void()>(std::move(function));
    const int rc = ThreadWrapper::start(&runFunction, copy);
    // runFunction never ran, so the copy still belongs to this call.
    if (rc != 0)
        delete copy;
    return rc;
}

int createCountedThread(std::atomic<int>& running, std::function<void()> function)
{
    // Counted here, not in the new thread, or an owner could read 0 before that thread first runs.
    running.fetch_add(1);
    const int rc = createThread([&running, function = std::move(function)] {
        function();
        running.fetch_sub(1);
    });
    if (rc != 0)
        running.fetch_sub(1);
    return rc;
}

void waitForLeavingThreads(int boundMs)
{
    const auto threads = [] {
        // If the directory cannot be opened, the count is 0 each time and the wait ends after 20
        // ms.
        std::error_code ignored;
        return std::distance(std::filesystem::directory_iterator("/proc/self/task", ignored),
                             std::filesystem::directory_iterator());
    };
    const auto start = std::chrono::steady_clock::now();
    auto steadySince = start;
    auto count = threads();
    while (std::chrono::steady_clock::now() - steadySince < std::chrono::milliseconds(20) &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(boundMs)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto now = threads();
        if (now != count) {
            count = now;
            // Each change restarts the 20 ms: one seen at 15 ms puts the earliest return at 35 ms,
            // boundMs permitting.
            steadySince = std::chrono::steady_clock::now();
        }
    }
}
