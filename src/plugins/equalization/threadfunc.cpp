#include "threadfunc.h"

#include <functional>

namespace PluginEqualization {

void threadFunc(void* function)
{
    auto* fn = static_cast<std::function<void()>*>(function);
    if (!fn || !*fn)
        return;
    // An exception leaving a detached thread would end the whole program.
    try {
        (*fn)();
    } catch (...) {
    }
}

} // namespace PluginEqualization
