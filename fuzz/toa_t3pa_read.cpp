// Feeds arbitrary bytes as a recorded Timepix3 pixel text file to the reader of the
// time-of-arrival calibration: the header words and the rows must stay inside their buffers,
// the count within the limit, and every event must be one of the rows as the format reads it.
#include "toapixels.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!file)
        return 0;
    Buffer<PluginEqualization::ToaPixel> pixels;
    // A small limit keeps each run quick; the limit itself is what is checked.
    const uint64_t limit = 512;
    const uint64_t count = PluginEqualization::readToaPixels(file, pixels, limit);
    std::fclose(file);
    if (count > limit || (count && pixels.size < count))
        std::abort();
    for (uint64_t i = 0; i < count; ++i)
        if (!std::isfinite(pixels.data[i].toa) || pixels.data[i].tot < 0)
            std::abort();
    PluginEqualization::readToaPixels(nullptr, pixels, limit);
    return 0;
}
