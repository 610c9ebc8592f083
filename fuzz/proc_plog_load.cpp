// Pixel logs and their index come from disk: the input is a 16-bit index length (0xFFFF: no
// index), the index bytes, then the log. The reader must open or refuse with -1, load frames
// or refuse with its codes, write only pixels inside the caller's matrix, and every search
// for a frame line, with or without an index, must end.
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzzscratch.h"
#include "plogfile.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const std::string path = fuzzscratch::dir("proc_plog") + "/in.plog";
    const size_t indexLength = data[0] | data[1] << 8;
    size_t at = 2;
    unlink((path + ".idx").c_str());
    if (indexLength != 0xFFFF) {
        const size_t n = std::min(indexLength, size - at);
        fuzzscratch::writeFile(path + ".idx", data + at, n);
        at += n;
    }
    fuzzscratch::writeFile(path, data + at, size - at);

    PlogFile plog;
    const int rc = plog.open(path.c_str());
    check(rc == 0 || rc == -1);
    check(rc == 0 || plog.dataFile == nullptr);
    // A guard element on each side of the matrix catches writes outside it.
    std::vector<double> pixels(1024 + 2, -7.0);
    std::map<std::string, std::string> meta;
    for (unsigned long k = 0; k < 6; ++k) {
        double start = 0, acq = 0;
        const int got = plog.loadFrame(k, pixels.data() + 1, 1024, &start, &acq, meta);
        check(got == 0 || got == -1 || got == -2);
        check(pixels.front() == -7.0 && pixels.back() == -7.0);
    }
    FILE* file = std::fopen(path.c_str(), "r");
    if (file) {
        const long long length = (long long)(size - at);
        for (int number : {-1, 0, 1, 2, 3, 7, 1000})
            check(plog.findFrame(file, number, length) >= -1);
        std::fclose(file);
    }
    if (plog.dataFile)
        plog.frameCountInFile();
    return 0;
}
