// The converter's walks over raw Timepix3 files take any bytes a user hands them: the body is
// read behind a header of each packet layout to a null sink (text and records), and through
// the filter, whose output must keep the header, drop every filler word and never grow.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "t3rwalk.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

FILE* memoryInput(std::vector<uint8_t>& bytes)
{
    // fmemopen refuses an empty buffer.
    bytes.push_back(0);
    return fmemopen(bytes.data(), bytes.size() - 1 ? bytes.size() - 1 : 1, "rb");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* sink = std::fopen("/dev/null", "wb");
    if (!sink)
        return 0;
    std::atomic<bool> abort{false};
    t3feed::WalkHooks hooks;
    double last = 0;
    hooks.progress = [&](double p) {
        check(p > last && p <= 100);
        last = p;
    };
    hooks.abort = &abort;
    const char* tags[] = {"KAVL", "USB3", "TAMT", "QUAD"};
    for (uint8_t layout = 1; layout <= 2; ++layout) {
        for (const char* tag : tags) {
            uint8_t header[16] = {0xDA, layout, 0x01};
            std::memcpy(header + 3, tag, 4);
            header[7] = size ? data[0] % 5 : 0;
            check(t3feed::headerLayout(header, sizeof header) == layout);
            std::vector<uint8_t> file(header, header + 16);
            file.insert(file.end(), data, data + size);
            for (bool text : {true, false}) {
                std::vector<uint8_t> copy = file;
                FILE* in = memoryInput(copy);
                if (!in)
                    continue;
                check(std::fseek(in, 16, SEEK_SET) == 0);
                unsigned index = 0;
                last = 0;
                const t3feed::WalkResult r = t3feed::convertPixels(in, file.size(), header, sink, text, index, hooks);
                check(r == t3feed::WalkResult::Done);
                check(index <= size / 6 + 1);
                std::fclose(in);
            }
        }
    }
    // The filter over an 8-byte-packet header.
    {
        uint8_t header[16] = {0xDA, 0x01, 0x01, 'U', 'S', 'B', '3'};
        std::vector<uint8_t> file(header, header + 16);
        file.insert(file.end(), data, data + size);
        std::vector<uint8_t> copy = file;
        FILE* in = memoryInput(copy);
        char* outBytes = nullptr;
        size_t outSize = 0;
        FILE* out = open_memstream(&outBytes, &outSize);
        if (in && out) {
            check(std::fseek(in, 16, SEEK_SET) == 0);
            last = 0;
            check(t3feed::filterRaw(in, file.size(), header, out, hooks) == t3feed::WalkResult::Done);
            std::fflush(out);
            check(outSize >= 16 && outSize <= file.size());
            check(std::memcmp(outBytes, header, 16) == 0);
            for (size_t at = 16; at + 4 <= outSize; at += 4) {
                const uint8_t* w = reinterpret_cast<const uint8_t*>(outBytes) + at;
                check(!(w[0] == 0xFF && w[1] == 0xFF && w[3] == 0xFF));
            }
        }
        if (in)
            std::fclose(in);
        if (out)
            std::fclose(out);
        std::free(outBytes);
    }
    // Headers: anything shorter than 16 bytes or with an index above 4 is refused.
    check(t3feed::headerLayout(data, size) == 0 || (size >= 16 && data[7] <= 4));
    std::fclose(sink);
    return 0;
}
