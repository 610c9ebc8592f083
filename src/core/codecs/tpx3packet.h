// Timepix3 pixel packets and the raw ".t3r" file: packet fields, the decoding tables of the
// chip's counters, the column-shift tables, the 16-byte raw-file header and the time-of-arrival
// extensions of the readouts that write raw files. Hardware libraries, the frame viewer and
// the converters share this code so that every reader agrees on one decoding.
//
// Free functions and constant tables: safe from any thread. T3rDecoder and T3rReader are used
// by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "zv/ITpx3Pixels.h"

namespace tpx3 {

// ---- pixel packets ------------------------------------------------------------------------
//
// A pixel packet is 6 bytes, most significant first: header nibble 0xB, double column (7 bits),
// super pixel (6), pixel (3), ToA (14, Gray code), ToT (10, LFSR state), FToA (4).

constexpr size_t kPixelPacketSize = 6;
constexpr uint32_t kToaBits = 14;
constexpr uint32_t kToaRange = 1u << kToaBits;  // 16384 ticks of 25 ns
constexpr uint32_t kColShiftTableCount = 5;

// Gray code to binary for every 14-bit ToA code.
extern const std::array<uint16_t, 16384> LUT_TOA;
// Count at which the 10-bit ToT shift register (start 0x3FF, new bit 0 = bit 9 XOR bit 6)
// reaches each state; entry 0 (a state the register never takes) holds 0.
extern const std::array<uint16_t, 1024> LUT_TOT;
// FToA correction per column: index 0 none, indices 1-4 for 2, 4, 8 and 16 clock phases.
extern const std::array<std::array<uint8_t, 256>, kColShiftTableCount> LUT_COLSHIFTS;

inline bool isPixelHeader(uint8_t b0)
{
    return (b0 >> 4) == 0xB;
}
inline uint32_t packetColumn(const uint8_t* b)
{
    return uint32_t(b[0] & 0x0F) << 4 | uint32_t(b[1] >> 5) << 1 | ((b[2] >> 6) & 1u);
}
inline uint32_t packetRow(const uint8_t* b)
{
    return uint32_t(b[1] & 0x1F) << 3 | uint32_t(b[2] >> 7) << 2 | ((b[2] >> 4) & 3u);
}
inline uint32_t packetToaCode(const uint8_t* b)
{
    return uint32_t(b[2] & 0x0F) << 10 | uint32_t(b[3]) << 2 | uint32_t(b[4] >> 6);
}
inline uint32_t packetTotCode(const uint8_t* b)
{
    return uint32_t(b[4] & 0x3F) << 4 | uint32_t(b[5] >> 4);
}
inline uint32_t packetFtoa(const uint8_t* b)
{
    return b[5] & 0x0Fu;
}

// The 14-bit ToA of a Gray code.
inline uint32_t decodeToa(uint32_t code)
{
    return LUT_TOA[code & 0x3FFF];
}
// The ToT of a shift-register state; state 0 means the counter ran over and reads 1023.
inline uint32_t decodeTot(uint32_t code)
{
    code &= 0x3FF;
    return code ? LUT_TOT[code] : 1023u;
}
// The FToA correction of a column; an index beyond the tables corrects nothing.
inline uint32_t colShift(uint32_t tableIndex, uint32_t column)
{
    return tableIndex < kColShiftTableCount ? LUT_COLSHIFTS[tableIndex][column & 0xFF] : 0u;
}

// The decoded fields of one pixel packet.
struct PixelPacket {
    uint32_t column;
    uint32_t row;
    uint32_t toa;   // 14-bit ToA in 25 ns ticks
    uint32_t tot;   // 0-1023
    uint32_t ftoa;  // the chip's FToA plus the column shift, 0-30
};

inline PixelPacket decodePixelPacket(const uint8_t* b, uint32_t colShiftIndex)
{
    PixelPacket p;
    p.column = packetColumn(b);
    p.row = packetRow(b);
    p.toa = decodeToa(packetToaCode(b));
    p.tot = decodeTot(packetTotCode(b));
    p.ftoa = packetFtoa(b) + colShift(colShiftIndex, p.column);
    return p;
}

// ---- time-of-arrival extensions of the readouts -------------------------------------------

// 8-byte units ("USB3"): bytes 6 and 7 carry ToA bits 22-29 and 14-21.
inline uint64_t usb3Toa(uint8_t b6, uint8_t b7, uint32_t toa14)
{
    return uint64_t(b6) << 22 | uint64_t(b7) << 14 | toa14;
}
// 8-byte units of the four-chip readout ("QUAD"): byte 6 has ToA bits 22-27 below the channel.
inline uint64_t quadToa(uint8_t b6, uint8_t b7, uint32_t toa14)
{
    return uint64_t(b6 & 0x3F) << 22 | uint64_t(b7) << 14 | toa14;
}
// Chip number of a "QUAD" hit: the channels in use below its channel. A mask of 0 (none
// recorded) numbers the chips by channel.
inline uint32_t quadChip(uint8_t b6, uint32_t channelMask)
{
    const uint32_t channel = b6 >> 6;
    if ((channelMask & 0xF) == 0)
        return channel;
    return uint32_t(__builtin_popcount(channelMask & ((1u << channel) - 1u)));
}

// 6-byte units ("KAVL"): extension packets AA BB CC xx E E keep a running 48-bit register.
struct KavlTimeExt {
    uint64_t x = 0;

    void extend(uint32_t e)
    {
        if (e < (x & 0xFFF))
            x += 4096;
        x = (x & 0xFFFFFFFFF000ull) | e;
    }
    uint64_t toa(uint32_t toa14) const
    {
        uint64_t t = (x >> 1) * kToaRange + toa14;
        // The register moves on half-way through the 14-bit period: a late ToA of an even
        // register value still belongs to the previous period.
        if (x != 0 && (x & 1) == 0 && (toa14 & 0x2000))
            t -= kToaRange;
        return t;
    }
};

// 9-byte units ("TAMT"): a 24-bit readout time in front of each packet and markers that carry
// ToA bits 24-47.
struct TamtTimeExt {
    uint64_t m = 0;  // bits 24-47 from the last marker, in place

    void marker(const uint8_t* unit)
    {
        m = uint64_t(unit[0]) << 40 | uint64_t(unit[1]) << 32 | uint64_t(unit[2]) << 24;
    }
    uint64_t toa(uint32_t t24, uint32_t toa14) const
    {
        const uint64_t base = m | (t24 & 0xFFC000u);
        uint64_t t = base | toa14;
        // The readout stamped the packet after its 14-bit counter wrapped.
        if ((t24 & 0x3FFFu) < toa14 && base != 0)
            t -= kToaRange;
        return t;
    }
};

inline bool isTamtMarker(const uint8_t* unit)
{
    return unit[3] == 0x55 && unit[4] <= 7 && unit[5] == 0xAA;
}
inline bool isKavlExtension(const uint8_t* unit)
{
    return unit[0] == 0xAA && unit[1] == 0xBB && unit[2] == 0xCC;
}
inline bool isKavlControl(const uint8_t* unit)
{
    return unit[0] == 0x71 || unit[0] == 0x44;
}
inline bool isKavlMarker(const uint8_t* unit)
{
    return (unit[0] == 0x61 && unit[1] == 0x0A && unit[2] == 0x0B) || (unit[0] == 0x74 && unit[1] == 0x74) ||
           (unit[0] == 0x75 && unit[1] == 0x75);
}

// Removes, in place, the 4-byte filler groups of an 8-byte readout stream (bytes 0, 1 and 3
// all 0xFF) and returns the bytes kept. size is taken in whole 4-byte groups; a tail of fewer
// than 4 bytes is kept.
size_t removeFillerWords(uint8_t* data, size_t size);

// ---- the raw file header ------------------------------------------------------------------

constexpr size_t kT3rHeaderSize = 16;
constexpr uint8_t kT3rMagic = 0xDA;
constexpr uint8_t kT3rHeaderKind = 1;

// Body layouts, named by their device tags.
enum class T3rLayout : uint8_t {
    Usb3,  // "USB3": 8-byte units, version 1
    Quad,  // "QUAD": 8-byte units with the readout channel, version 2
    Kavl,  // "KAVL": 6-byte units with extension packets, version 2
    Tamt,  // "TAMT": 9-byte units with readout time and markers, version 2
};

struct T3rHeader {
    T3rLayout layout = T3rLayout::Usb3;
    uint8_t version = 0;
    char tag[5] = {};            // the four tag bytes as read, zero-terminated
    uint8_t colShiftIndex = 4;
    uint32_t channelMask = 0;    // "QUAD" only: bit k set for readout channel k in use
};

// The four letters of a layout's tag.
const char* t3rTag(T3rLayout layout);
// Bytes per unit of a layout's body.
size_t t3rUnitSize(T3rLayout layout);
// Fills out with the header of a new raw file: magic, version by the tag, kind, tag, column
// shift index and, for "QUAD", the channel mask.
void makeT3rHeader(T3rLayout layout, uint8_t colShiftIndex, uint32_t channelMask, uint8_t out[kT3rHeaderSize]);
// Writes that header to an open stream. 0; -1012 when the stream takes fewer bytes.
int writeT3rHeader(FILE* file, T3rLayout layout, uint8_t colShiftIndex, uint32_t channelMask);
// Reads a header. The layout follows the device tag; an unknown tag falls back to the
// version (1: 8-byte "USB3" units, 2: 6-byte "KAVL" units). 0; -1013 with a text in *error
// (when error is given) for fewer than 16 bytes, a wrong magic or kind, an unknown tag with
// an unknown version, or a column-shift index above 4.
int parseT3rHeader(const uint8_t* bytes, size_t size, T3rHeader* header, std::string* error);

// ---- decoding raw bodies ------------------------------------------------------------------

// Turns the units of a raw body into events, keeping the state that spans units (the time
// extensions, the "TAMT" overflow state, resynchronisation) from one call to the next, so a
// body may be fed in pieces of any size.
class T3rDecoder {
public:
    explicit T3rDecoder(const T3rHeader& header);

    // Decodes the whole units at the start of data into out, at most capacity events. Returns
    // the events stored; *consumed is the number of bytes used (the caller keeps the rest and
    // hands it again with more bytes behind it). Units that carry no hit are consumed
    // without an event. Never reads beyond size.
    size_t decode(const uint8_t* data, size_t size, zv::_RawTpx3Pixel* out, size_t capacity, size_t* consumed);

    const T3rHeader& header() const { return hdr; }
    size_t unitSize() const { return unit; }
    // Bytes passed over because they held no unit of the layout (lost step, filler).
    uint64_t skippedBytes() const { return skipped; }

private:
    size_t decodeWide(const uint8_t* data, size_t size, zv::_RawTpx3Pixel* out, size_t capacity, size_t* consumed);
    size_t decodeKavl(const uint8_t* data, size_t size, zv::_RawTpx3Pixel* out, size_t capacity, size_t* consumed);
    size_t decodeTamt(const uint8_t* data, size_t size, zv::_RawTpx3Pixel* out, size_t capacity, size_t* consumed);

    T3rHeader hdr;
    size_t unit;
    KavlTimeExt kavl;
    TamtTimeExt tamt;
    bool tamtOverflow = false;
    bool resync = false;
    uint64_t skipped = 0;
};

// Reads a raw file in batches of events through a fixed buffer, so files of any size take
// constant memory. Usage: open, then read until atEnd() or a negative result.
class T3rReader {
public:
    T3rReader();
    ~T3rReader();

    T3rReader(const T3rReader&) = delete;
    T3rReader& operator=(const T3rReader&) = delete;

    // Opens the file and reads its header. 0; -1010 when it cannot be opened; -1011 when it
    // is shorter than a header; -1013 for a header that is not one (lastError tells which).
    int open(const char* path);
    // The same over a stream opened by the caller; the reader closes it.
    int open(FILE* stream, const char* name);
    // Stores up to capacity events of the body into out. The count stored (0 at the end of
    // the data); -1005 when nothing is open or out is null with a capacity; -1011 when the
    // stream fails. A last unit cut short by the end of the file is dropped.
    int64_t read(zv::_RawTpx3Pixel* out, size_t capacity);
    // Whether every byte of the body has been decoded.
    bool atEnd() const { return endReached; }
    const T3rHeader& header() const { return hdr; }
    // Body bytes that held no unit of the layout, so far.
    uint64_t skippedBytes() const;
    const std::string& lastError() const { return error; }
    void close();

private:
    int fail(int code, std::string text);

    FILE* file = nullptr;
    std::string name;
    T3rHeader hdr;
    T3rDecoder* decoder = nullptr;
    uint8_t* buf = nullptr;
    size_t bufFill = 0;
    size_t bufPos = 0;
    bool streamDone = false;
    bool endReached = false;
    std::string error;
};

} // namespace tpx3
