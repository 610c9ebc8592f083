// ".bmf" files and their ".info" side file come from disk: the input is a 16-bit side-file
// length (0xFFFF: no side file), the side file, then the ".bmf" bytes. A bad header is
// refused with -2; every frame offered is exactly the bytes of its record; the reader front
// turns each into width x height doubles or refuses it with -11.
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "framefiles.h"
#include "fuzzscratch.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

uint32_t u32At(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

const uint64_t kSize[12] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 4, 8};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const std::string path = fuzzscratch::dir("proc_bmf") + "/in.bmf";
    const size_t infoLength = data[0] | data[1] << 8;
    size_t at = 2;
    unlink((path + ".info").c_str());
    if (infoLength != 0xFFFF) {
        const size_t n = std::min(infoLength, size - at);
        fuzzscratch::writeFile(path + ".info", data + at, n);
        at += n;
    }
    const uint8_t* file = data + at;
    const size_t fileSize = size - at;
    fuzzscratch::writeFile(path, file, fileSize);

    BMFFile bmf;
    const int rc = bmf.open(path.c_str());
    check(rc == 0 || rc == -2);
    if (rc != 0)
        return 0;
    check(fileSize >= 13 && file[12] < 12);
    const uint32_t prefix = u32At(file + 8);
    const uint64_t frameBytes = uint64_t(u32At(file)) * u32At(file + 4) * kSize[file[12]];
    check(bmf.frameSize() == frameBytes);
    check(bmf.frameCount == (fileSize - 13) / (frameBytes + prefix));
    const uint64_t n = uint64_t(bmf.width) * bmf.height * kSize[bmf.elementType()];
    for (size_t k = 0; k < std::min<size_t>(bmf.frameCount + 1, 4); ++k) {
        std::vector<short> buffer(size_t(std::min<uint64_t>((n + 1) / 2, 1 << 20)) + 1);
        const int got = bmf.loadFrame(k, buffer.data(), buffer.size(), nullptr, nullptr);
        check(got == 0 || got == -1);
        if (got == 0) {
            check(k < bmf.frameCount && n <= frameBytes);
            const uint64_t offset = 13 + prefix + (frameBytes + prefix) * k;
            check(std::memcmp(buffer.data(), file + offset, n) == 0);
        }
    }
    FrameFiles front;
    check(front.openFile(path) == 0);
    for (unsigned long k = 0; k < std::min<size_t>(front.frameCount + 1, 3); ++k) {
        const int got = front.loadFrame(k);
        check(got == 0 || got == -11);
        if (got == 0)
            check(front.frameData.size == front.width * front.height);
    }
    return 0;
}
