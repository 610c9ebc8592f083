// The resident memory of the test process, for tests that bound what an operation takes.
#pragma once

#include <malloc.h>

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

// residentBytes once the allocator has given back the free pages of its arenas: a thread
// that never ends keeps its arena, and pages others freed there stay resident otherwise.
inline int64_t residentBytesTrimmed()
{
    malloc_trim(0);
    return residentBytes();
}

// Bytes the process's allocator has handed out and not had back (every arena), which a
// thread's stack or the allocator's own reserve does not count.
inline int64_t heapBytesInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

} // namespace testsupport
