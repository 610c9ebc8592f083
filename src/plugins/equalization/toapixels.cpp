#include "toapixels.h"

#include <cinttypes>

namespace PluginEqualization {

uint64_t readToaPixels(FILE* file, Buffer<ToaPixel>& pixels, uint64_t maxEvents)
{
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
    uint64_t count = 0;
    while (count < maxEvents) {
        unsigned index = 0, matrix = 0, tot = 0, ftoa = 0, overflow = 0;
        unsigned long long toa = 0;
        if (std::fscanf(file, "%u\t%u\t%llu\t%u\t%u\t%u\n", &index, &matrix, &toa, &tot, &ftoa, &overflow) != 6)
            break;
        ToaPixel& event = pixels.data[count++];
        event.matrixIndex = matrix;
        event.tot = float(tot);
        event.toa = 25.0 * double(toa) - 1.5625 * double(ftoa);
    }
    return count;
}

} // namespace PluginEqualization
