// Flash images with a parameter block, and a flash object that reads them from memory: shared
// by the flash tests and the flash fuzz target.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ibflash.h"

namespace flashimage {

struct Record {
    std::string name;
    uint8_t type;
    std::vector<uint8_t> value;
};

inline void putBE32(std::vector<uint8_t>& out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + size_t(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A version-1 block: records in order, long values packed into the value area.
inline std::vector<uint8_t> block(const std::vector<Record>& records, uint32_t version = 1)
{
    std::vector<uint8_t> recs, values;
    for (const Record& r : records) {
        std::vector<uint8_t> head(30, 0);
        std::memcpy(head.data(), r.name.data(), std::min<size_t>(r.name.size(), 25));
        head[25] = r.type;
        putBE32(head, 26, uint32_t(r.value.size()));
        recs.insert(recs.end(), head.begin(), head.end());
        if (r.value.size() <= 10) {
            recs.insert(recs.end(), r.value.begin(), r.value.end());
        } else {
            std::vector<uint8_t> offset(4);
            putBE32(offset, 0, uint32_t(values.size()));
            recs.insert(recs.end(), offset.begin(), offset.end());
            values.insert(values.end(), r.value.begin(), r.value.end());
        }
    }
    std::vector<uint8_t> out(16, 0);
    std::memcpy(out.data(), "IBMD", 4);
    putBE32(out, 4, version);
    putBE32(out, 8, uint32_t(recs.size() + values.size()));
    putBE32(out, 12, uint32_t(recs.size()));
    out.insert(out.end(), recs.begin(), recs.end());
    out.insert(out.end(), values.begin(), values.end());
    return out;
}

template <typename T>
std::vector<uint8_t> bytesOf(const T& v)
{
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &v, sizeof(T));
    return out;
}

// A serial flash in memory (0xFF beyond the image) answering READ commands; it can fail the
// transfer number failAt (counted from 0).
class MemFlash : public IBFlashCore {
public:
    int flashReadWrite(const unsigned char* send, unsigned char* receive, uint32_t length,
                       uint32_t* outLength) override
    {
        const int index = transfers++;
        lengths.push_back(length);
        statuses.push_back(statusText());
        if (index == failAt)
            return -77;
        if (length < 4 || send[0] != 0x03)
            return -78;
        const uint32_t address = uint32_t(send[1]) << 16 | uint32_t(send[2]) << 8 | send[3];
        std::memset(receive, 0, 4);
        for (uint32_t i = 0; i + 4 < length; ++i) {
            const uint64_t at = uint64_t(address) + i;
            receive[4 + i] = at < image.size() ? image[at] : 0xFF;
        }
        if (outLength)
            *outLength = length;
        return 0;
    }

    std::vector<uint8_t> image;
    int failAt = -1;
    int transfers = 0;
    std::vector<uint32_t> lengths;
    std::vector<std::string> statuses;
};

} // namespace flashimage
