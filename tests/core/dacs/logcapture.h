// What the code under test writes to the core log, collected so that tests can check the
// exact messages. The core's log entry points are wrapped at link time (CMakeLists.txt).
#pragma once

#include <string>
#include <vector>

namespace logcapture {

void clear();
std::vector<std::string> messages();
// The newest message, or "" when there is none.
std::string last();

} // namespace logcapture
