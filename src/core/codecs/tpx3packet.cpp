/*
 * Builds the lookup tables for Timepix3 counters at compile time, writes and parses the 16-byte
 * raw-file header, and turns raw bodies into pixel events. T3rReader owns the stream and a fixed
 * buffer; it hands the unread bytes to T3rDecoder, which picks a loop by layout and reports how
 * many bytes it used. What the decoder leaves is moved to the front of the buffer and the next
 * block is read behind it. Time extensions and loss flags live in the decoder between calls, so
 * bytes must be fed in stream order, and open has to succeed before read.
 */
#include "tpx3packet.h"

#include <cstring>
#include <new>

#include "zverrors.h"

namespace tpx3 {

namespace {

// Gray code is undone by XORing the code with all its right shifts: code 6 gives 6 ^ 3 ^ 1 = 4,
// and 4 ^ (4 >> 1) is 6 again.
constexpr std::array<uint16_t, 16384> makeToaTable()
{
    std::array<uint16_t, 16384> table{};
    for (uint32_t code = 0; code < table.size(); ++code) {
        uint32_t value = code;
        for (uint32_t shift = code >> 1; shift; shift >>= 1)
            value ^= shift;
        table[code] = uint16_t(value);
    }
    return table;
}

// Runs the chip's shift register forward and notes at which step each state appears, which inverts
// the counter: 0x3FF maps to 0, 0x3FE to 1, 0x3FC to 2.
constexpr std::array<uint16_t, 1024> makeTotTable()
{
    std::array<uint16_t, 1024> table{};
    // The register visits all 1023 non-zero states once per period, starting at 0x3FF.
    uint32_t state = 0x3FF;
    for (uint32_t count = 0; count < 1023; ++count) {
        table[state] = uint16_t(count);
        state = ((state << 1) & 0x3FF) | (((state >> 9) ^ (state >> 6)) & 1u);
    }
    // decodeTot answers 1023 for state 0 itself and does not look this entry up.
    table[0] = 0;
    return table;
}

// The correction depends on the double column (column / 2) and falls by 16 / phases from one to
// the next. With 4 phases, columns 0-1 get 0, 2-3 get 12, 4-5 get 8, 6-7 get 4, then it repeats.
// Table 0 stays all zero because the loop starts at 1.
constexpr std::array<std::array<uint8_t, 256>, kColShiftTableCount> makeColShiftTables()
{
    std::array<std::array<uint8_t, 256>, kColShiftTableCount> tables{};
    for (uint32_t index = 1; index < kColShiftTableCount; ++index) {
        const uint32_t phases = 1u << index;
        // The outer modulo turns a full turn back into 0; without it column 0 would get 16 and the
        // sum with a 4-bit FToA could pass 30.
        for (uint32_t column = 0; column < 256; ++column)
            tables[index][column] = uint8_t(((phases - (column / 2) % phases) % phases) * 16 / phases);
    }
    return tables;
}

} // namespace

// constinit makes the compiler prove that the tables are filled before any code runs, so static
// objects elsewhere may decode in their constructors.
constinit const std::array<uint16_t, 16384> LUT_TOA = makeToaTable();
constinit const std::array<uint16_t, 1024> LUT_TOT = makeTotTable();
constinit const std::array<std::array<uint8_t, 256>, kColShiftTableCount> LUT_COLSHIFTS = makeColShiftTables();

// Compacts with a read and a write position; kept never passes pos, so no unread group is
// overwritten. Of three groups with filler in the middle, the third moves from offset 8 to 4 and 8
// is returned.
size_t removeFillerWords(uint8_t* data, size_t size)
{
    size_t kept = 0;
    size_t pos = 0;
    for (; pos + 4 <= size; pos += 4) {
        const uint8_t* w = data + pos;
        if (w[0] == 0xFF && w[1] == 0xFF && w[3] == 0xFF)
            continue;
        // Until the first filler is dropped, source and target are the same and the copy is
        // spared.
        if (kept != pos)
            std::memmove(data + kept, w, 4);
        kept += 4;
    }
    if (pos < size) {
        std::memmove(data + kept, data + pos, size - pos);
        kept += size - pos;
    }
    return kept;
}

// ---- header -------------------------------------------------------------------------------

const char* t3rTag(T3rLayout layout)
{
    switch (layout) {
    case T3rLayout::Usb3: return "USB3";
    case T3rLayout::Quad: return "QUAD";
    case T3rLayout::Kavl: return "KAVL";
    case T3rLayout::Tamt: return "TAMT";
    }
    // Reached just for a value cast from outside the enumerators.
    return "USB3";
}

// The 6-byte pixel packet is common to the layouts: the 8-byte units add two time bytes behind it,
// the 9-byte units three in front.
size_t t3rUnitSize(T3rLayout layout)
{
    switch (layout) {
    case T3rLayout::Usb3:
    case T3rLayout::Quad: return 8;
    case T3rLayout::Kavl: return 6;
    case T3rLayout::Tamt: return 9;
    }
    return 8;
}

void makeT3rHeader(T3rLayout layout, uint8_t colShiftIndex, uint32_t channelMask, uint8_t out[kT3rHeaderSize])
{
    // Clearing first keeps the bytes that are not set below at zero, among them the mask bytes of
    // layouts other than Quad.
    std::memset(out, 0, kT3rHeaderSize);
    out[0] = kT3rMagic;
    out[1] = layout == T3rLayout::Usb3 ? 1 : 2;
    out[2] = kT3rHeaderKind;
    std::memcpy(out + 3, t3rTag(layout), 4);
    out[7] = colShiftIndex;
    if (layout == T3rLayout::Quad) {
        // The mask goes out low byte first whatever the host's byte order, as parseT3rHeader puts
        // it together: 0xD becomes 0D 00 00 00.
        out[8] = uint8_t(channelMask);
        out[9] = uint8_t(channelMask >> 8);
        out[10] = uint8_t(channelMask >> 16);
        out[11] = uint8_t(channelMask >> 24);
    }
}

int writeT3rHeader(FILE* file, T3rLayout layout, uint8_t colShiftIndex, uint32_t channelMask)
{
    uint8_t header[kT3rHeaderSize];
    makeT3rHeader(layout, colShiftIndex, channelMask, header);
    if (!file || std::fwrite(header, 1, sizeof header, file) != sizeof header)
        return ZV_ERR_WRITE_FILE;
    return 0;
}

int parseT3rHeader(const uint8_t* bytes, size_t size, T3rHeader* header, std::string* error)
{
    auto fail = [error](const std::string& text) {
        if (error)
            *error = text;
        return ZV_ERR_FILE_FORMAT;
    };
    if (!bytes || !header || size < kT3rHeaderSize)
        return fail("Raw Timepix3 header is shorter than 16 bytes");
    if (bytes[0] != kT3rMagic)
        return fail("Not a raw Timepix3 file (first byte " + std::to_string(bytes[0]) + ", expected 218)");
    if (bytes[2] != kT3rHeaderKind)
        return fail("Unknown raw Timepix3 header kind " + std::to_string(bytes[2]));

    // Filled as a local and copied out at the end, so a refused header leaves the caller's *header
    // untouched.
    T3rHeader h;
    h.version = bytes[1];
    std::memcpy(h.tag, bytes + 3, 4);
    h.tag[4] = 0;
    h.colShiftIndex = bytes[7];
    // The tag names the readout and therefore the body; older readers went by the version,
    // which cannot tell the 6-, 8- and 9-byte layouts of version 2 apart.
    if (std::memcmp(h.tag, "USB3", 4) == 0)
        h.layout = T3rLayout::Usb3;
    else if (std::memcmp(h.tag, "QUAD", 4) == 0)
        h.layout = T3rLayout::Quad;
    else if (std::memcmp(h.tag, "KAVL", 4) == 0)
        h.layout = T3rLayout::Kavl;
    else if (std::memcmp(h.tag, "TAMT", 4) == 0)
        h.layout = T3rLayout::Tamt;
    else if (h.version == 1)
        h.layout = T3rLayout::Usb3;
    else if (h.version == 2)
        h.layout = T3rLayout::Kavl;
    else
        return fail("Unknown raw Timepix3 layout (version " + std::to_string(h.version) + ")");
    if (h.colShiftIndex >= kColShiftTableCount)
        return fail("Invalid column shift index " + std::to_string(h.colShiftIndex) + " in raw Timepix3 header");
    // The bytes are widened before shifting, since a byte of 128 or more shifted by 24 does not
    // fit a signed int.
    if (h.layout == T3rLayout::Quad)
        h.channelMask = uint32_t(bytes[8]) | uint32_t(bytes[9]) << 8 | uint32_t(bytes[10]) << 16 |
                        uint32_t(bytes[11]) << 24;
    *header = h;
    return 0;
}

// ---- decoder ------------------------------------------------------------------------------

namespace {

inline void storeHit(zv::_RawTpx3Pixel& out, uint32_t index, uint64_t toa, bool overflow, uint32_t ftoa, uint32_t tot)
{
    out.index = index;
    out.toa = toa;
    out.overflow = overflow ? 1 : 0;
    out.ftoa = ftoa;
    out.tot = tot;
}

} // namespace

T3rDecoder::T3rDecoder(const T3rHeader& header) : hdr(header), unit(t3rUnitSize(header.layout)) {}

size_t T3rDecoder::decode(const uint8_t* data, size_t size, zv::_RawTpx3Pixel* out, size_t capacity,
                          size_t* consumed)
{
    size_t used = 0;
    size_t stored = 0;
    // Unusable pointers give no events and zero bytes used; a null out is accepted with capacity
    // 0, where the loops below do not run at all.
    if (data && (out || capacity == 0)) {
        switch (hdr.layout) {
        case T3rLayout::Usb3:
        case T3rLayout::Quad: stored = decodeWide(data, size, out, capacity, &used); break;
        case T3rLayout::Kavl: stored = decodeKavl(data, size, out, capacity, &used); break;
        case T3rLayout::Tamt: stored = decodeTamt(data, size, out, capacity, &used); break;
        }
    }
    if (consumed)
        *consumed = used;
    return stored;
}

size_t T3rDecoder::decodeWide(const uint8_t* data, size_t size, zv::_RawTpx3Pixel* out, size_t capacity,
                              size_t* consumed)
{
    const bool quad = hdr.layout == T3rLayout::Quad;
    size_t pos = 0;
    size_t n = 0;
    // Both limits matter: a full output leaves the next unit unconsumed for the following call,
    // and a rest under 8 bytes waits for more data.
    while (n < capacity && pos + 8 <= size) {
        const uint8_t* b = data + pos;
        if (!isPixelHeader(b[0])) {
            // Filler words and lost steps: the readout aligns packets to 4-byte words.
            pos += 4;
            skipped += 4;
            continue;
        }
        const PixelPacket p = decodePixelPacket(b, hdr.colShiftIndex);
        // The index is row * 256 + column: row 2, column 5 gives 517.
        uint32_t index = p.row << 8 | p.column;
        uint64_t toa;
        if (quad) {
            // Chips follow each other in blocks of 65536 pixels. With mask 0xD (channels 0, 2 and
            // 3), a hit on channel 2 has one used channel below it, so it is chip 1 and 65536 is
            // added.
            index += quadChip(b[6], hdr.channelMask) << 16;
            toa = quadToa(b[6], b[7], p.toa);
        } else {
            toa = usb3Toa(b[6], b[7], p.toa);
        }
        storeHit(out[n++], index, toa, false, p.ftoa, p.tot);
        pos += 8;
    }
    *consumed = pos;
    return n;
}

size_t T3rDecoder::decodeKavl(const uint8_t* data, size_t size, zv::_RawTpx3Pixel* out, size_t capacity,
                              size_t* consumed)
{
    size_t pos = 0;
    size_t n = 0;
    while (n < capacity && pos + 6 <= size) {
        const uint8_t* b = data + pos;
        // Advancing before the unit is classified lets the continue paths below consume it too.
        pos += 6;
        // An extension changes the register for the hits behind it, so units must be handled
        // strictly in order.
        if (isKavlExtension(b)) {
            kavl.extend(uint32_t(b[4]) << 8 | b[5]);
            continue;
        }
        if (isKavlControl(b) || isKavlMarker(b))
            continue;
        const PixelPacket p = decodePixelPacket(b, hdr.colShiftIndex);
        // With register 5 and ToA 9000 the time is 2 * 16384 + 9000 = 41768; with register 4 the
        // same late ToA belongs one period earlier, 25384.
        storeHit(out[n++], p.row << 8 | p.column, kavl.toa(p.toa), false, p.ftoa, p.tot);
    }
    *consumed = pos;
    return n;
}

size_t T3rDecoder::decodeTamt(const uint8_t* data, size_t size, zv::_RawTpx3Pixel* out, size_t capacity,
                              size_t* consumed)
{
    size_t pos = 0;
    size_t n = 0;
    while (n < capacity && pos + 9 <= size) {
        const uint8_t* u = data + pos;
        // Tested before the resync branch, because a marker is what ends a resync. It also
        // replaces the overflow flag, so a flag set by a loss stays on the hits up to the next
        // marker.
        if (isTamtMarker(u)) {
            resync = false;
            tamtOverflow = (u[4] & 1) != 0;
            // A temperature reading carries ADC counts where other markers carry time.
            if (!(u[4] & 4))
                tamt.marker(u);
            pos += 9;
            continue;
        }
        // Goes byte by byte, as the loss may be any number of bytes and the next marker can start
        // at any offset.
        if (resync) {
            // Out of step: only a marker is a safe place to start again.
            ++pos;
            ++skipped;
            continue;
        }
        // Has to come before the pixel test: 0x71 lacks the 0xB nibble and would otherwise be
        // counted as a loss.
        if (u[3] == 0x71) {  // a chip's reply to a command
            pos += 9;
            continue;
        }
        if (!isPixelHeader(u[3])) {
            // Same as the readout does: flag the loss and look for the next marker.
            tamtOverflow = true;
            resync = true;
            ++pos;
            ++skipped;
            continue;
        }
        const PixelPacket p = decodePixelPacket(u + 3, hdr.colShiftIndex);
        const uint32_t t24 = uint32_t(u[0]) << 16 | uint32_t(u[1]) << 8 | u[2];
        // Without a marker so far, readout time 32773 and ToA 16368 give 32768 + 16368; the low 14
        // bits of the readout time (5) are below the ToA, so one period is taken off and 32752
        // results, 21 ticks before the readout.
        storeHit(out[n++], p.row << 8 | p.column, tamt.toa(t24, p.toa), tamtOverflow, p.ftoa, p.tot);
        pos += 9;
    }
    *consumed = pos;
    return n;
}

// ---- reader -------------------------------------------------------------------------------

namespace {
// Must stay larger than the longest unit: a carried rest that filled the buffer would make fread
// ask for 0 bytes, which read takes for the end of the stream.
constexpr size_t kReadBufferSize = 256 * 1024;
}

T3rReader::T3rReader() = default;

T3rReader::~T3rReader()
{
    close();
}

// May be called repeatedly and on a reader that never opened. The error text, name and header are
// kept, so lastError still answers after a failed open has closed everything.
void T3rReader::close()
{
    if (file)
        std::fclose(file);
    file = nullptr;
    delete decoder;
    decoder = nullptr;
    delete[] buf;
    buf = nullptr;
    bufFill = bufPos = 0;
    streamDone = false;
    endReached = false;
}

int T3rReader::fail(int code, std::string text)
{
    error = std::move(text);
    return code;
}

int T3rReader::open(const char* path)
{
    close();
    if (!path)
        return fail(ZV_ERR_OPEN_FILE, "Cannot open raw Timepix3 file (no name)");
    FILE* stream = std::fopen(path, "rb");
    if (!stream)
        return fail(ZV_ERR_OPEN_FILE, std::string("Cannot open raw Timepix3 file ") + path);
    return open(stream, path);
}

int T3rReader::open(FILE* stream, const char* streamName)
{
    close();
    name = streamName ? streamName : "";
    if (!stream)
        return fail(ZV_ERR_OPEN_FILE, "Cannot open raw Timepix3 file " + name);
    // Taken over before the first read, so that close() on the failure paths below also closes the
    // caller's stream.
    file = stream;
    uint8_t header[kT3rHeaderSize];
    if (std::fread(header, 1, sizeof header, file) != sizeof header) {
        close();
        return fail(ZV_ERR_READ_FILE, "Raw Timepix3 file " + name + " is shorter than its header");
    }
    std::string text;
    if (int rc = parseT3rHeader(header, sizeof header, &hdr, &text)) {
        close();
        return fail(rc, text + " (" + name + ")");
    }
    buf = new (std::nothrow) uint8_t[kReadBufferSize];
    // Needs the parsed header, from which the decoder takes its layout and unit size.
    decoder = new (std::nothrow) T3rDecoder(hdr);
    // Either allocation may have failed alone; close() frees the other one.
    if (!buf || !decoder) {
        close();
        return fail(ZV_ERR_NO_MEMORY, "Cannot allocate the read buffer for " + name);
    }
    return 0;
}

// The count lives in the decoder, so it has to be asked for before close().
uint64_t T3rReader::skippedBytes() const
{
    return decoder ? decoder->skippedBytes() : 0;
}

int64_t T3rReader::read(zv::_RawTpx3Pixel* out, size_t capacity)
{
    if (!file || !decoder)
        return fail(ZV_ERR_INVALID_ARG, "No raw Timepix3 file is open");
    if (!out && capacity)
        return fail(ZV_ERR_INVALID_ARG, "Pixels buffer cannot be NULL");
    size_t stored = 0;
    while (stored < capacity && !endReached) {
        size_t used = 0;
        stored += decoder->decode(buf + bufPos, bufFill - bufPos, out + stored, capacity - stored, &used);
        bufPos += used;
        // Checked before the end handling: bytes not yet decoded stay in the buffer, and atEnd()
        // may turn true only with a further read that returns 0.
        if (stored == capacity)
            break;
        // The decoder wants more bytes than the buffer holds: keep the rest, read behind it.
        if (streamDone) {
            // What is left is shorter than one unit: a unit cut off by the end of the file.
            endReached = true;
            break;
        }
        // A full buffer of 262144 bytes holds 43690 six-byte units; the 4 bytes left over move to
        // the front and the next fread adds up to 262140 behind them.
        const size_t rest = bufFill - bufPos;
        if (rest && bufPos)
            std::memmove(buf, buf + bufPos, rest);
        bufPos = 0;
        bufFill = rest;
        const size_t got = std::fread(buf + bufFill, 1, kReadBufferSize - bufFill, file);
        bufFill += got;
        // A short read is not the end, only one without any bytes is. The loop then runs the
        // decoder once more before it sets endReached.
        if (got == 0) {
            if (std::ferror(file))
                return fail(ZV_ERR_READ_FILE, "Cannot read raw Timepix3 file " + name);
            streamDone = true;
        }
    }
    return int64_t(stored);
}

} // namespace tpx3
