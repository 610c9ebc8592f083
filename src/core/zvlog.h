// Logging for code inside the core: module "core", on the core object's log.
#pragma once

#include <cstdarg>
#include <cstdint>

#define ZV_LOGFLG_SPLASH_MSG 0x1u
#define ZV_LOGFLG_NO_CALLBACKS 0x10000000u

namespace zv {

// flags are the ZV_LOGFLG_ bits, never an error code. Always returns 0.
int zvLogMsg(uint32_t flags, const char* format, ...) __attribute__((format(printf, 2, 3)));
int zvLogMsgV(uint32_t flags, const char* format, va_list args);

} // namespace zv
