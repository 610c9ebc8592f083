#include "tpx3pixelfile.h"

#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "zverrors.h"

namespace tpx3 {

const char kT3paHeader[] = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";

namespace {

// Rows and records are formatted into a block of this many events and handed to the stream
// in one call: a data-driven chunk holds millions of events, and one stream call per row
// would cost more than the formatting.
constexpr size_t kBlockEvents = 4096;

constexpr char kDigitPairs[] = "00010203040506070809"
                               "10111213141516171819"
                               "20212223242526272829"
                               "30313233343536373839"
                               "40414243444546474849"
                               "50515253545556575859"
                               "60616263646566676869"
                               "70717273747576777879"
                               "80818283848586878889"
                               "90919293949596979899";

// Decimal digits of value at out; returns the position after them. The 32-bit columns use
// the 32-bit form, whose divisions are cheaper.
template <typename U>
char* putDecimal(char* out, U value)
{
    char tmp[20];
    char* end = tmp + sizeof tmp;
    char* s = end;
    while (value >= 100) {
        const U q = value / 100;
        s -= 2;
        std::memcpy(s, kDigitPairs + (value - q * 100) * 2, 2);
        value = q;
    }
    if (value >= 10) {
        s -= 2;
        std::memcpy(s, kDigitPairs + value * 2, 2);
    } else {
        *--s = char('0' + value);
    }
    const size_t n = size_t(end - s);
    std::memcpy(out, s, n);
    return out + n;
}

bool writeAll(FILE* file, const void* bytes, size_t size)
{
    return size == 0 || std::fwrite(bytes, 1, size, file) == size;
}

} // namespace

size_t formatT3paRow(char* out, uint64_t row, const zv::_RawTpx3Pixel& event)
{
    char* p = putDecimal(out, uint32_t(row));
    *p++ = '\t';
    p = putDecimal(p, uint32_t(event.index));
    *p++ = '\t';
    p = putDecimal(p, uint64_t(event.toa));
    *p++ = '\t';
    p = putDecimal(p, uint32_t(event.tot));
    *p++ = '\t';
    p = putDecimal(p, uint32_t(event.ftoa));
    *p++ = '\t';
    *p++ = char('0' + event.overflow);
    *p++ = '\n';
    return size_t(p - out);
}

void packT3pRecord(uint8_t* out, const zv::_RawTpx3Pixel& event)
{
    if constexpr (std::endian::native == std::endian::little) {
        // Both records are little-endian bit fields: move the fields with two loads and two
        // stores instead of one bit-field access per field, which costs more than the disk.
        const uint8_t* r = reinterpret_cast<const uint8_t*>(&event);
        uint64_t lo;
        uint64_t hi;
        std::memcpy(&lo, r, 8);       // index, ToA bits 0-39
        std::memcpy(&hi, r + 5, 8);   // bytes 5-12: ToA bits 40-63 in bytes 8-10, then 11 and 12
        hi >>= 24;                    // now bytes 8-12 from bit 0
        const uint64_t toa = (lo >> 24) | (hi & 0xFFFFFF) << 40;
        const uint64_t b11 = (hi >> 24) & 0xFF;
        const uint64_t tot = (b11 >> 6) | ((hi >> 32) & 0xFF) << 2;
        const uint64_t first = (lo & 0xFFFFFF) | toa << 32;
        const uint64_t second = toa >> 32 | (b11 & 1) << 32 | ((b11 >> 1) & 0x1F) << 40 | tot << 48;
        std::memcpy(out, &first, 8);
        std::memcpy(out + 8, &second, 8);
        return;
    }
    const uint32_t index = uint32_t(event.index);
    const uint64_t toa = event.toa;
    const uint16_t tot = uint16_t(event.tot);
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(index >> (8 * i));
    for (int i = 0; i < 8; ++i)
        out[4 + i] = uint8_t(toa >> (8 * i));
    out[12] = uint8_t(event.overflow);
    out[13] = uint8_t(event.ftoa);
    out[14] = uint8_t(tot);
    out[15] = uint8_t(tot >> 8);
}

int writeT3paHeader(FILE* file)
{
    if (!file || !writeAll(file, kT3paHeader, sizeof kT3paHeader - 1))
        return ZV_ERR_WRITE_FILE;
    return 0;
}

int writeT3paRows(FILE* file, const zv::_RawTpx3Pixel* events, uint64_t count, uint64_t* rowIndex)
{
    if (count == 0)
        return 0;
    if (!file || !events || !rowIndex)
        return ZV_ERR_WRITE_FILE;
    std::unique_ptr<char[]> block(new (std::nothrow) char[kBlockEvents * kT3paRowMax]);
    if (!block)
        return ZV_ERR_NO_MEMORY;
    uint64_t row = *rowIndex;
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = count - done < kBlockEvents ? count - done : kBlockEvents;
        char* p = block.get();
        for (uint64_t i = 0; i < n; ++i)
            p += formatT3paRow(p, row + i, events[done + i]);
        if (!writeAll(file, block.get(), size_t(p - block.get())))
            return ZV_ERR_WRITE_FILE;
        row += n;
        done += n;
        *rowIndex = row;
    }
    return 0;
}

int writeT3pRecords(FILE* file, const zv::_RawTpx3Pixel* events, uint64_t count)
{
    if (count == 0)
        return 0;
    if (!file || !events)
        return ZV_ERR_WRITE_FILE;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kBlockEvents * kT3pRecordSize]);
    if (!block)
        return ZV_ERR_NO_MEMORY;
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = count - done < kBlockEvents ? count - done : kBlockEvents;
        for (uint64_t i = 0; i < n; ++i)
            packT3pRecord(block.get() + i * kT3pRecordSize, events[done + i]);
        if (!writeAll(file, block.get(), size_t(n * kT3pRecordSize)))
            return ZV_ERR_WRITE_FILE;
        done += n;
    }
    return 0;
}

} // namespace tpx3
