// The core's log entry points that the Timepix pixel list carried in this module refers to.
// The module has no core library linked in: the list logs through the core object it was
// given, and only without one would it reach these, which then write to standard error.
#include <cstdio>

#include "strutils.h"
#include "zvlog.h"

namespace zv {

std::string formatLogText(const char* format, va_list args)
{
    return format ? str::formatV(format, args) : std::string();
}

int zvLogMsgV(uint32_t, const char* format, va_list args)
{
    std::fprintf(stderr, "%s\n", formatLogText(format, args).c_str());
    return 0;
}

int zvLogMsg(uint32_t flags, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    zvLogMsgV(flags, format, args);
    va_end(args);
    return 0;
}

} // namespace zv
