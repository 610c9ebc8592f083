#include "procthread.h"

#include <memory>

#include "threads.h"

namespace {

void runCallable(void* arg)
{
    // The thread owns its copy; it is freed here also when the callable throws.
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    try {
        (*fn)();
    } catch (...) {
        // A detached thread has nobody to hand the error to; it must not end the process.
    }
}

} // namespace

int createThread(std::function<void()> fn)
{
    auto* copy = new std::function<void()>(std::move(fn));
    const int result = ThreadWrapper::start(runCallable, copy);
    if (result != 0)
        delete copy;
    return result;
}
