// Where the core's cluster-log reader, compiled into the frame viewer, sends its log lines
// when no core is linked beside it: to a sink the plug-in installs (its core object's log).
#pragma once

#include <cstdint>

namespace slideviewlog {
using Sink = void (*)(uint32_t flags, const char* text);
// Any thread; null drops the lines.
void setSink(Sink sink);
} // namespace slideviewlog
