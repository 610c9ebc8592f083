// Collects what the code under test writes to the core log, so that tests can check the
// exact messages. The core's log entry points are wrapped at link time (see logcapture.cmake).
#pragma once

#include <string>
#include <vector>

namespace logcapture {

// Forgets everything collected so far.
void clear();
// Every message since the last clear(), oldest first.
std::vector<std::string> messages();
// The newest message, or "" when there is none.
std::string last();
// Whether any message since the last clear() equals text.
bool has(const std::string& text);

} // namespace logcapture
