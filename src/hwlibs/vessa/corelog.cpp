// The two logging helpers of the core that the core's Timepix pixel list (linked into this
// library) calls. Inside a hardware library there is no core log of its own: the pixel list
// logs through the core object it was given, and a message without one is dropped.
#include <cstdarg>
#include <cstdint>
#include <string>

#include "strutils.h"

namespace zv {

std::string formatLogText(const char* format, va_list args)
{
    return format ? str::formatV(format, args) : std::string();
}

int zvLogMsg(uint32_t, const char*, ...)
{
    return 0;
}

} // namespace zv
