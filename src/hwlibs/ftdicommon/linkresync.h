// Putting an FTDI link back in step after a fault: a failed, short or timed-out transfer may
// leave replies that come late, and the next command would read them as its own answer. The
// command managers mark their link on every such fault and, before the next exchange, drop
// what the board still sends until it is quiet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

class FtdiDev;

// Reads and drops what arrives until one round of reads (several latency periods) brings
// nothing, for at most maxSeconds; seen (when given) gets every dropped block. 0 with the
// count in *dropped; the transport's negative code when a read fails; 1 when the board was
// still sending at the bound.
int dropUntilQuiet(FtdiDev& transport, double maxSeconds, size_t* dropped,
                   const std::function<void(const uint8_t*, size_t)>& seen = {});
