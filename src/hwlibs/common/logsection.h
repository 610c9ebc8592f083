// A debug-level heading in a hardware library's log: an empty line, the title, and a line of
// 117 dashes. The caller holds whatever lock guards its log pointer.
#pragma once

#include <string>

#include "filelog.h"

inline void logSection(FileLog* log, const std::string& title)
{
    log->logNoTime(LL_DBG, "\n" + title + "\n" + std::string(117, '-') + "\n");
}
