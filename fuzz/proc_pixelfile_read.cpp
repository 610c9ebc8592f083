// Timepix3 pixel files as the processing library reads them: any bytes, taken as a ".t3pa",
// a ".t3p" and a ".t3r" file, must be read in batches without overrunning the caller's
// array, with every stored index inside the index range, and the reading loop must end. The
// 8-byte raw reader is held against the literal reader (same hits in the same order).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzzscratch.h"
#include "literalt3r.h"
#include "tpx3clusterer.h"
#include "tpx3pixelfilereader.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

using Reader = int (Tpx3PixelFile::*)(t3cl::Tpx3Pixel*, size_t);

std::vector<t3cl::Tpx3Pixel> readAll(const std::string& path, Reader read, size_t batch, uint64_t limit, size_t size)
{
    std::vector<t3cl::Tpx3Pixel> all;
    Tpx3PixelFile file;
    file.matrixIndexLimit = limit;
    if (file.openFile(path.c_str(), Tpx3PixelFile::TPX3_FILE_NONE) != 0)
        return all;
    // Guard cells behind the batch must stay untouched.
    std::vector<t3cl::Tpx3Pixel> buffer(batch + 2);
    buffer[batch].index = 0xDEADBEEF;
    buffer[batch + 1].index = 0xDEADBEEF;
    // Every call consumes at least one whole unit or ends the file.
    for (size_t calls = 0; !file.endOfFile; ++calls) {
        check(calls <= size + 2);
        const int n = (file.*read)(buffer.data(), batch);
        check(n >= -1 && n <= int(batch));
        check(buffer[batch].index == 0xDEADBEEF && buffer[batch + 1].index == 0xDEADBEEF);
        if (n < 0)
            break;
        for (int i = 0; i < n; ++i) {
            check(buffer[i].index < limit);
            all.push_back(buffer[i]);
        }
    }
    check(file.endOfFile);
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t batch = 1 + data[0] % 64;
    const uint64_t limit = (data[0] & 0x80) ? 4 * 65536 : 65536;
    ++data;
    --size;
    const std::string& dir = fuzzscratch::dir("proc_pixelfile");
    for (const char* ext : {"t3pa", "t3p", "t3r"}) {
        const std::string path = dir + "/input." + ext;
        fuzzscratch::writeFile(path, data, size);
        if (std::string(ext) == "t3pa") {
            readAll(path, &Tpx3PixelFile::loadPixelsFromT3pa<t3cl::Tpx3Pixel>, batch, limit, size);
        } else if (std::string(ext) == "t3p") {
            readAll(path, &Tpx3PixelFile::loadPixelsFromT3p<t3cl::Tpx3Pixel>, batch, limit, size);
        } else {
            readAll(path, &Tpx3PixelFile::loadPixelsFromKavloT3r<t3cl::Tpx3Pixel>, batch, 4 * 65536, size);
            const auto got = readAll(path, &Tpx3PixelFile::loadPixelsFromElvaskT3r<t3cl::Tpx3Pixel>, batch, limit, size);
            std::vector<literalt3r::Hit> want;
            if (literalt3r::readElvask(path.c_str(), want, 0, limit)) {
                check(got.size() == want.size());
                for (size_t i = 0; i < got.size(); ++i)
                    check(got[i].index == want[i].index && got[i].value == want[i].value && got[i].toa == want[i].time);
            } else {
                check(got.empty());
            }
        }
    }
    return 0;
}
