/*
 * Formats printf-style log lines and passes each to the installed sink, or drops them while there
 * is none.
 */
#include "corelog.h"
#include "cnumbers.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace slideviewlog {
namespace {
std::atomic<Sink> gSink{nullptr};
}
void setSink(Sink sink)
{
    gSink.store(sink);
}
} // namespace slideviewlog

namespace zv {
int zvLogMsgV(uint32_t flags, const char* format, va_list args)
{
    const cnum::Scope numbers;
    const slideviewlog::Sink sink = slideviewlog::gSink.load();
    if (!sink || !format)
        return 0;
    // The first pass uses up the copy, leaving args unread for a second pass over longer texts.
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string text;
    if (n >= 0 && size_t(n) < sizeof small) {
        text = small;
    } else if (n > 0) {
        // The extra character holds the terminator: 600 characters need 601, then are cut back to
        // 600.
        text.resize(size_t(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(size_t(n));
    }
    sink(flags, text.c_str());
    return 0;
}
} // namespace zv
