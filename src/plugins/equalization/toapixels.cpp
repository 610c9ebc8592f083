#include "toapixels.h"

#include "t3parows.h"

namespace PluginEqualization {

uint64_t readToaPixels(FILE* file, Buffer<ToaPixel>& pixels, uint64_t maxEvents, const char* path,
                       std::string* failure)
{
    if (failure)
        failure->clear();
    if (!file)
        return 0;
    // The header is the first line (the seven words of the usual header), skipped character
    // by character: no word, however long, is copied anywhere.
    int ch = std::fgetc(file);
    if (ch == EOF)
        return 0;
    while (ch != EOF && ch != '\n')
        ch = std::fgetc(file);
    pixels.resize(maxEvents);
    tpx3::T3paRows rows(size_t(1) << 16);
    rows.reset(file);
    uint64_t count = 0;
    uint64_t v[6];
    while (count < maxEvents) {
        const tpx3::T3paRows::Result r = rows.next(v);
        if (r == tpx3::T3paRows::kBad && failure)
            *failure = tpx3::t3paBadRowText(rows.rows() + 1, path);
        if (r != tpx3::T3paRows::kRow)
            break;
        ToaPixel& event = pixels.data[count++];
        event.matrixIndex = uint32_t(v[1]);
        event.tot = float(uint32_t(v[3]));
        event.toa = 25.0 * double(v[2]) - 1.5625 * double(uint32_t(v[4]));
    }
    return count;
}

} // namespace PluginEqualization
