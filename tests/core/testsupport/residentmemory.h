// The resident memory of the test process, for tests that bound what an operation takes.
#pragma once

#include <cstdint>
#include <cstdio>

namespace testsupport {

// Resident memory of this process in bytes, from the kernel's status file; -1 when unreadable.
inline int64_t residentBytes()
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long long kb = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmRSS: %lld kB", &kb) == 1)
            break;
    std::fclose(status);
    return kb < 0 ? -1 : kb * 1024;
}

} // namespace testsupport
