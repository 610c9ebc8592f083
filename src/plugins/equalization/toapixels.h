// Reading of recorded Timepix3 pixel files in their text form (".t3pa"): a header line, then
// one event per row "index<TAB>matrix index<TAB>ToA<TAB>ToT<TAB>FToA<TAB>overflow".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "databuff.h"

namespace PluginEqualization {

struct ToaPixel {
    double toa;        // ns
    float tot;         // ToT counts as read
    uint32_t matrixIndex;
};

// The most events one file contributes.
constexpr uint64_t TOA_MAX_EVENTS = 1000000;

// Skips the header line, then reads rows until the end, a row that does not hold six numbers,
// or maxEvents rows. The events go to pixels (sized for maxEvents); the count read is returned.
// A bad row puts the reason, naming the row and path, in *failure (cleared otherwise).
// ToA in ns = 25 x ToA - 1.5625 x FToA.
uint64_t readToaPixels(FILE* file, Buffer<ToaPixel>& pixels, uint64_t maxEvents = TOA_MAX_EVENTS,
                       const char* path = nullptr, std::string* failure = nullptr);

} // namespace PluginEqualization
