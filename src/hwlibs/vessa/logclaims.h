// Device log files that live devices of this library have open. Two boards whose device-ID
// texts give the same serial text would otherwise write one file, the second start
// truncating the first's; the second device gets a name of its own instead.
#pragma once

#include <string>

namespace HwVessa {

// Claims `preferred` for `owner` and returns it; when another owner holds it, claims and
// returns `alternative` (with "_2", "_3", ... before ".log" should that be held too). A new
// claim of an owner replaces its old one. Any thread.
std::string claimLogPath(const void* owner, const std::string& preferred, const std::string& alternative);
// Drops the owner's claim (none: nothing happens).
void releaseLogPath(const void* owner);

} // namespace HwVessa
