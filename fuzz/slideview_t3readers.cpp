// The frame viewer's Timepix3 pixel-file readers over arbitrary file bytes: the first byte
// picks the form (t3pa, t3p, t3r), the next four a byte position to seek to, the rest is the
// file. Every event up to the end is read (bounded). The binary records are checked against
// a plain decoding of the same bytes, and every text row's fast parse against the C
// library's scan of the same row.
#include "t3pixelfiles.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string& path()
{
    static std::string p = [] {
        char tmpl[] = "/tmp/slideviewt3fuzzXXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        std::atexit([] { std::remove(path().c_str()); });
        return std::string(tmpl);
    }();
    return p;
}

void checkRows(const uint8_t* data, size_t size)
{
    std::string line;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != '\n') {
            line.push_back(char(data[i]));
            continue;
        }
        if (line.size() <= Slideview::T3PAReader::kMaxLine && line.find('\0') == std::string::npos) {
            uint32_t mi = 0;
            uint64_t toa = 0;
            uint16_t tot = 0;
            uint8_t ftoa = 0, ov = 0;
            const bool fast = Slideview::T3PAReader::parseLine(line.c_str(), mi, toa, tot, ftoa, ov);
            unsigned idx = 0, smi = 0;
            unsigned long long stoa = 0;
            unsigned short stot = 0;
            unsigned char sftoa = 0, sov = 0;
            const bool scan = std::sscanf(line.c_str(), "%u%u%llu%hu%hhu%hhu", &idx, &smi, &stoa, &stot, &sftoa, &sov) == 6;
            if (fast != scan || (fast && (mi != smi || toa != stoa || tot != stot || ftoa != sftoa || ov != sov)))
                __builtin_trap();
        }
        line.clear();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const int kind = data[0] % 3;
    uint32_t seek = 0;
    std::memcpy(&seek, data + 1, 4);
    const uint8_t* body = data + 5;
    const size_t bodySize = size - 5;
    FILE* f = std::fopen(path().c_str(), "wb");
    if (!f)
        return 0;
    if (bodySize)
        std::fwrite(body, 1, bodySize, f);
    std::fclose(f);
    if (bodySize)
        seek %= uint32_t(bodySize + 8);

    const QByteArray name = QByteArray::fromStdString(path());
    Slideview::T3Reader* reader = nullptr;
    if (kind == 0)
        reader = new Slideview::T3PAReader(name);
    else if (kind == 1)
        reader = new Slideview::T3PReader(name);
    else
        reader = new Slideview::T3RReader(name);
    if (reader->open()) {
        if (reader->size() != int64_t(bodySize))
            __builtin_trap();
        if (reader->seekTo(seek)) {
            Slideview::T3Controller controller;
            controller.start();
            uint32_t index = 0;
            uint64_t toa = 0;
            uint8_t overflow = 0, ftoa = 0;
            uint16_t tot = 0;
            size_t at = size_t(seek) / 16 * 16;
            for (int n = 0; n < 100000 && reader->getPixel(index, toa, overflow, ftoa, tot, &controller); ++n) {
                if (kind == 1) {
                    // The record at the reader's place, decoded plainly.
                    if (at + 16 > bodySize)
                        __builtin_trap();
                    uint32_t ri;
                    uint64_t rt;
                    uint16_t rtot;
                    std::memcpy(&ri, body + at, 4);
                    std::memcpy(&rt, body + at + 4, 8);
                    std::memcpy(&rtot, body + at + 14, 2);
                    if (ri != index || rt != toa || body[at + 12] != overflow || body[at + 13] != ftoa || rtot != tot)
                        __builtin_trap();
                    at += 16;
                } else if (kind == 2) {
                    if (index > 0xFFFF || tot > 1023 || ftoa > 30 || overflow != 0 || toa >= (1ull << 30))
                        __builtin_trap();
                }
                const int64_t pos = reader->pos();
                if (pos > int64_t(bodySize))
                    __builtin_trap();
            }
            if (kind == 1 && at + 16 <= bodySize && !reader->readFailed())
                __builtin_trap(); // stopped before the data ended
        }
        reader->close();
    }
    delete reader;
    if (kind == 0)
        checkRows(body, bodySize);
    return 0;
}
