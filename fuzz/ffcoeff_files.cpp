// Flat-field coefficient files come from anywhere: the same bytes are read as a ".ffc" file
// of raw doubles and as an ASCII matrix, and whatever loads is turned into coefficients. No
// input may read past a buffer or hang the median (NaN and infinite values included).
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ffengine.h"

namespace {

std::string tempPath(const char* suffix)
{
    static std::string dir;
    if (dir.empty()) {
        char pattern[] = "/tmp/fuzz_ffc_XXXXXX";
        if (!mkdtemp(pattern))
            abort();
        dir = pattern;
    }
    return dir + "/input" + suffix;
}

void writeAll(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size && std::fwrite(data, 1, size, f) != size)
        abort();
    std::fclose(f);
}

void prepare(Buffer<double>& values, uint32_t width)
{
    Buffer<double> tdi;
    const uint64_t n = values.size;
    PluginSieveworks::prepareCoefficients(values, tdi, width, static_cast<uint32_t>(n / width + 1));
    if (values.size != n || tdi.size != width)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string ffc = tempPath(".ffc");
    const std::string txt = tempPath(".txt");
    writeAll(ffc, data, size);
    writeAll(txt, data, size);
    Buffer<double> values;
    const int rc = PluginSieveworks::readFfcFile(ffc.c_str(), values);
    if (rc == 0) {
        if (values.size != size / 8 || values.size == 0)
            abort();
        prepare(values, 1 + static_cast<uint32_t>(size % 7));
    } else if (size >= 8 && rc != -1) {
        abort();
    }
    Buffer<double> ascii;
    if (PluginSieveworks::readAsciiValues(txt.c_str(), 16, ascii) == 0) {
        if (ascii.size != 16)
            abort();
        prepare(ascii, 4);
    }
    return 0;
}
