// The wall clock in seconds with microseconds, which the measurement windows time their runs
// and progress by. Any thread.
#pragma once

#include <chrono>

namespace PluginAssaykit {

inline double wallSeconds()
{
    using namespace std::chrono;
    return double(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1e6;
}

} // namespace PluginAssaykit
