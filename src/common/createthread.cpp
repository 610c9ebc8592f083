#include "createthread.h"

#include "threads.h"
#include "zverrors.h"

#include <memory>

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
    if (rc != 0)
        delete copy;
    return rc;
}

int createCountedThread(std::atomic<int>& running, std::function<void()> function)
{
    running.fetch_add(1);
    const int rc = createThread([&running, function = std::move(function)] {
        function();
        running.fetch_sub(1);
    });
    if (rc != 0)
        running.fetch_sub(1);
    return rc;
}
