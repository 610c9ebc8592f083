// The walks of the Timepix3 converter over a raw ".t3r" file: the header check, the decoding
// of either packet layout into pixel events for a pixel file, and the removal of filler words
// from an 8-byte-packet file. They work on streams the caller opened, so the converter's
// window and its fuzz target share one code path; packet knowledge itself is the core's
// (tpx3packet.h).
//
// Free functions without state: one stream pair per call, any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "tpx3packet.h"

namespace t3feed {

constexpr size_t kHeaderSize = tpx3::kT3rHeaderSize;
constexpr size_t kFilterBlock = 8192;

// 0 for a header the converter cannot read (short, wrong magic or kind, column-shift index
// above 4), else the packet layout: 1 for 8-byte packets, 2 for 6-byte packets.
int headerLayout(const uint8_t* header, size_t size);

// The decoding set-up of an accepted header. Byte 1 chooses the packet size; among the
// 6-byte-layout files the suite's own readouts also write 9-byte ("TAMT") and four-chip
// 8-byte ("QUAD") bodies, which their tag tells apart and which are decoded as such instead
// of being read as 6-byte packets.
tpx3::T3rHeader decodingHeader(const uint8_t* header);

enum class WalkResult {
    Done,        // the body was read to its end
    Aborted,     // the abort flag stopped the walk
    ReadFailed,  // the input stream failed
    WriteFailed, // the output took fewer bytes than given
};

// What the walks report and look at while they run.
struct WalkHooks {
    // Called with the integer percentage reached whenever it grows (starting above 0).
    std::function<void(double)> progress;
    // Looked at after every batch of packets (every block for the filter).
    const std::atomic<bool>* abort = nullptr;
};

// Progress of a walk over an input of size bytes: emits only growing integer percentages.
class ProgressSteps {
public:
    ProgressSteps(uint64_t inputSize, const WalkHooks& hooks) : size(inputSize), hooks(hooks) {}
    void reached(uint64_t offset);
    bool aborted() const { return hooks.abort && hooks.abort->load(std::memory_order_relaxed); }

private:
    uint64_t size;
    const WalkHooks& hooks;
    uint64_t last = 0;
};

// Decodes the body that follows the header in `in` (the header already read) and hands the
// events to `batch` in order, a few thousand at a time; `batch` returns false to stop with
// WriteFailed. inputSize is the whole file's size (for the progress). A last packet cut
// short by the end of the file is dropped.
using BatchFunc = std::function<bool(const zv::_RawTpx3Pixel* events, size_t count)>;
WalkResult walkPixels(FILE* in, uint64_t inputSize, const uint8_t* header, const BatchFunc& batch,
                      const WalkHooks& hooks);

// Writes the events of the body to `out` as ".t3pa" rows (text) or ".t3p" records, the rows
// numbered from index on; index is left at the next free number. The header line is the
// caller's.
WalkResult convertPixels(FILE* in, uint64_t inputSize, const uint8_t* header, FILE* out, bool text,
                         unsigned& index, const WalkHooks& hooks);

// Copies the header and the body to `out` without the 4-byte filler words (bytes 0, 1 and 3
// all 0xFF) at file offsets 16 + 4k, in blocks of 8192 bytes.
WalkResult filterRaw(FILE* in, uint64_t inputSize, const uint8_t* header, FILE* out, const WalkHooks& hooks);

} // namespace t3feed
