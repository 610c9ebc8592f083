/*
 * Decodes Timepix3 pixel files, one text form and three binary ones, into arrays the caller
 * provides, batch after batch. openFile settles the type and resets the reading state; each loader
 * then continues where the previous batch stopped and returns the number of pixels stored, or -1
 * when the open file is not of its type. The binary loaders take their bytes through fill, which
 * keeps a shared buffer, while position counts the bytes consumed so that it can be compared with
 * fileSize. The end of the data is told by endOfFile, not by a short batch.
 */
#include "tpx3pixelfilereader.h"

#include <cstring>
#include <string>

#include "tpx3clusterer.h"
#include "tpx3packet.h"
#include "tpx3pixelfile.h"

namespace {

constexpr size_t kRawHeaderSize = 16;
constexpr size_t kReadChunk = 1 << 20;
constexpr double kTick = 25.0;             // ns per ToA count
constexpr double kFineTick = 25.0 / 16.0;  // ns per FToA step

bool endsWith(const std::string& text, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The fine count is subtracted, since it moves the hit earlier than its coarse tick: coarse 100
// and fine 4 give 2500 - 6.25 = 2493.75 ns.
inline double pixelTime(uint64_t coarse, uint32_t fine)
{
    return double(coarse) * kTick - double(fine) * kFineTick;
}

// The two kinds of pixel record the readers fill.
inline void setPixel(t3cl::Tpx3Pixel& p, uint32_t index, float value, double toa)
{
    p.index = index;
    p.value = value;
    p.toa = toa;
}

inline void setPixel(zv::_Tpx3Pixel& p, uint32_t index, float value, double toa)
{
    p.index = index;
    p.tot = value;
    p.toa = toa;
}

} // namespace

Tpx3PixelFile::~Tpx3PixelFile()
{
    if (file)
        std::fclose(file);
    file = nullptr;
    opened = false;
}

// Returns 0, -1 when no type is given and the name's ending (matched case-sensitively) tells none,
// or -2 for a null path or a file that cannot be opened. Raw headers are checked only by the first
// load, so 0 does not yet mean that the content is readable.
int Tpx3PixelFile::openFile(const char* path, Tpx3FileType type)
{
    headerRead = false;
    kavloLayout = false;
    quadLayout = false;
    timeExtension = 0;
    if (!path)
        return -2;
    if (type == TPX3_FILE_NONE) {
        const std::string name(path);
        if (endsWith(name, "t3pa"))
            type = TPX3_FILE_T3PA;
        if (endsWith(name, "t3p"))
            type = TPX3_FILE_T3P;
        if (endsWith(name, "t3r"))
            type = TPX3_FILE_T3R;
        if (type == TPX3_FILE_NONE)
            return -1;
    }
    fileType = type;
    endOfFile = false;
    // Stays -1 when the size cannot be found; the binary loaders then rely on short reads alone to
    // notice the end.
    fileSize = -1;
    if (FILE* probe = std::fopen(path, "rb")) {
        if (std::fseek(probe, 0, SEEK_END) == 0)
            fileSize = std::ftell(probe);
        std::fclose(probe);
    }
    position = 0;
    bufPos = bufLen = 0;
    badRow = 0;
    recordsRead = badRecords = tailBytes = 0;
    // The row reader was handed the old FILE pointer, so it goes before that file is closed; the
    // next t3pa batch makes a new one.
    rows.reset();
    if (file) {
        std::fclose(file);
        file = nullptr;
        opened = false;
    }
    file = std::fopen(path, type == TPX3_FILE_T3PA ? "r" : "rb");
    if (!file)
        return -2;
    if (type == TPX3_FILE_T3R) {
        uint8_t header[kRawHeaderSize] = {};
        // Only a look ahead: the flag marks a file for loadPixelsFromKavloT3r, and the rewind lets
        // readRawHeader read the same bytes again.
        if (std::fread(header, 1, sizeof header, file) >= 3 && header[0] == 0xDA && header[1] == 0x02 &&
            header[2] == 0x01)
            kavloLayout = true;
        std::rewind(file);
    }
    opened = true;
    return 0;
}

// Makes at least want bytes available at bufPos and returns how many there are; fewer than want
// means the file has no more to give. want must not exceed kReadChunk. Pointers into buf taken
// before the call are stale afterwards, because the unread bytes move to the front and buf may be
// reallocated.
size_t Tpx3PixelFile::fill(size_t want)
{
    if (bufLen - bufPos >= want)
        return bufLen - bufPos;
    if (buf.size() < kReadChunk)
        buf.resize(kReadChunk);
    std::memmove(buf.data(), buf.data() + bufPos, bufLen - bufPos);
    bufLen -= bufPos;
    bufPos = 0;
    while (bufLen < want) {
        const size_t got = std::fread(buf.data() + bufLen, 1, buf.size() - bufLen, file);
        if (got == 0)
            break;
        bufLen += got;
    }
    return bufLen;
}

// Reads straight from the file, past the buffer, so it has to run before the first fill. On
// failure headerRead stays false, and the loader reports -1 with endOfFile set.
bool Tpx3PixelFile::readRawHeader(uint8_t layout)
{
    uint8_t header[kRawHeaderSize];
    if (std::fread(header, 1, sizeof header, file) != sizeof header)
        return false;
    if (header[0] != 0xDA || header[1] != layout || header[2] != 0x01)
        return false;
    // Five column-shift tables exist; any other index is a damaged header.
    if (header[7] >= tpx3::kColShiftTableCount)
        return false;
    if (layout == 0x01)
        quadLayout = std::memcmp(header + 3, "QUAD", 4) == 0;
    // The 9-byte units of "TAMT" recordings share the 6-byte layout's header bytes but are
    // not 6-byte packets: decoding them as such would give nothing but wrong hits.
    if (layout == 0x02 && std::memcmp(header + 3, "TAMT", 4) == 0)
        return false;
    colShiftIndex = header[7];
    position = kRawHeaderSize;
    bufPos = bufLen = 0;
    headerRead = true;
    return true;
}

// count limits the rows read, not the pixels stored: rows filtered out use it up too, so a batch
// may return 0 while more data follow.
template <typename T>
int Tpx3PixelFile::loadPixelsFromT3pa(T* pixels, size_t count)
{
    if (!file || fileType != TPX3_FILE_T3PA)
        return -1;
    if (!rows) {
        rows = std::make_unique<tpx3::T3paRows>(blockSize);
        rows->reset(file);
    }
    if (!headerRead) {
        rows->skipHeader();
        headerRead = true;
    }
    int stored = 0;
    uint64_t v[6];
    for (size_t row = 0; row < count; ++row) {
        const tpx3::T3paRows::Result r = endOfFile ? tpx3::T3paRows::kEnd : rows->next(v);
        if (r != tpx3::T3paRows::kRow) {
            if (r == tpx3::T3paRows::kBad && !endOfFile)
                badRow = rows->rows() + 1;
            endOfFile = true;
            break;
        }
        // As the numbers have always been stored: all but the ToA in 32 bits.
        const uint32_t matrixIndex = uint32_t(v[1]);
        const uint32_t tot = uint32_t(v[3]);
        // A zero ToT alone does not drop a row; the last column must be nonzero as well.
        if (tot == 0 && uint32_t(v[5]) != 0)
            continue;
        if (!inRange(matrixIndex))
            continue;
        setPixel(pixels[stored++], matrixIndex, float(tot), double(v[2]) * kTick - double(uint32_t(v[4])) * kFineTick);
    }
    // A batch that ends with the data's last row says so, sparing the caller a batch of
    // nothing.
    if (!endOfFile && rows->atEnd())
        endOfFile = true;
    position = rows->position();
    return stored;
}

template <typename T>
int Tpx3PixelFile::loadPixelsFromT3p(T* pixels, size_t count)
{
    constexpr size_t kRecord = 16;
    if (!file || fileType != TPX3_FILE_T3P)
        return -1;
    int stored = 0;
    size_t taken = 0;
    while (taken < count) {
        // fileSize is tested first, so bytes added since the opening are not read. A 40-byte file
        // gives two records and tailBytes 8.
        if ((fileSize >= 0 && position + int64_t(kRecord) > fileSize) || fill(kRecord) < kRecord) {
            // A record cut short by the end of the file is not one.
            tailBytes = fileSize >= 0 && fileSize > position ? uint64_t(fileSize - position) : uint64_t(bufLen - bufPos);
            endOfFile = true;
            break;
        }
        const uint8_t* r = buf.data() + bufPos;
        bufPos += kRecord;
        position += kRecord;
        ++taken;
        ++recordsRead;
        // A record is judged as the core's reader of these files judges it.
        zv::_RawTpx3Pixel raw{};
        // Only records that do not unpack or lie beyond matrixIndexLimit count as bad; a valid one
        // that inRange refuses is dropped uncounted. Both are in recordsRead and use up count.
        if (!tpx3::unpackT3pRecord(r, raw) || raw.index >= matrixIndexLimit)
            ++badRecords;
        else if (inRange(raw.index))
            setPixel(pixels[stored++], uint32_t(raw.index), float(unsigned(raw.tot)),
                     double(uint64_t(raw.toa)) * kTick - double(unsigned(raw.ftoa)) * kFineTick);
        if (fileSize >= 0 && position >= fileSize) {
            endOfFile = true;
            break;
        }
    }
    return stored;
}

template <typename T>
int Tpx3PixelFile::loadPixelsFromElvaskT3r(T* pixels, size_t count)
{
    constexpr size_t kPacket = 8;
    if (!file || fileType != TPX3_FILE_T3R)
        return -1;
    if (!headerRead && !readRawHeader(0x01)) {
        endOfFile = true;
        return -1;
    }
    if (fileSize >= 0 && position >= fileSize) {
        endOfFile = true;
        return 0;
    }
    const uint8_t* shift = tpx3::LUT_COLSHIFTS[colShiftIndex].data();
    // In quad files the top two bits of byte 6 select the chip, so timeMask keeps them out of the
    // time. Chip 2, row 1, column 5 gives 131072 + 256 + 5 = 131333.
    const uint64_t chipStep = quadLayout ? 65536 : 0;
    const uint8_t timeMask = quadLayout ? 0x3F : 0xFF;
    size_t stored = 0;
    bool done = false;
    while (!done && stored < count) {
        if (fill(kPacket) < kPacket) {
            // Less than a whole packet left: the data end here.
            endOfFile = true;
            break;
        }
        // The packets wholly inside the buffer, in one tight pass.
        const uint8_t* base = buf.data();
        size_t at = bufPos;
        // Cannot underflow, as fill has just assured a whole packet. Up to 7 bytes may remain
        // after the pass; the next fill joins them with what follows.
        const size_t last = bufLen - kPacket;
        while (at <= last) {
            const uint8_t* b = base + at;
            // A packet starts with the high nibble 0xB. Anything else is passed over in steps of 4
            // bytes, half a packet, so that reading finds its place again after a shift of 4
            // bytes.
            if ((b[0] >> 4) != 0xB) {
                at += 4;
                continue;
            }
            const uint32_t x = tpx3::packetColumn(b);
            const uint32_t y = tpx3::packetRow(b);
            const uint64_t index = uint64_t(y) * 256 + x + uint64_t(b[6] >> 6) * chipStep;
            at += kPacket;
            if (!inRange(index))
                continue;
            const uint32_t toa = tpx3::decodeToa(tpx3::packetToaCode(b));
            // Bytes 6 and 7 extend the ToA upwards: values 1 and 2 with toa 3 give 4194304 + 32768
            // + 3 = 4227075 ticks.
            const uint64_t coarse = (uint64_t(b[6] & timeMask) << 22) + (uint64_t(b[7]) << 14) + toa;
            const uint32_t fine = (tpx3::packetFtoa(b) + shift[x]) & 0xFF;
            setPixel(pixels[stored], uint32_t(index), float(tpx3::decodeTot(tpx3::packetTotCode(b))),
                     pixelTime(coarse, fine));
            if (++stored == count)
                break;
        }
        // Also reached when the array is full, so the next batch starts at the packet after the
        // last one stored.
        position += int64_t(at - bufPos);
        bufPos = at;
        if (fileSize >= 0 && position >= fileSize) {
            endOfFile = true;
            done = true;
        }
    }
    return int(stored);
}

// Here count limits stored pixels, and time packets do not use it up. When the file's last packet
// fills the batch, endOfFile is still false; the next call returns 0 and sets it.
template <typename T>
int Tpx3PixelFile::loadPixelsFromKavloT3r(T* pixels, size_t count)
{
    constexpr size_t kPacket = 6;
    if (!file || fileType != TPX3_FILE_T3R)
        return -1;
    if (!headerRead && !readRawHeader(0x02)) {
        endOfFile = true;
        return -1;
    }
    const uint8_t* shift = tpx3::LUT_COLSHIFTS[colShiftIndex].data();
    size_t stored = 0;
    while (stored < count) {
        if ((fileSize >= 0 && position + int64_t(kPacket) > fileSize) || fill(kPacket) < kPacket) {
            endOfFile = true;
            break;
        }
        const uint8_t* b = buf.data() + bufPos;
        bufPos += kPacket;
        position += kPacket;
        if (b[0] == 0xAA && b[1] == 0xBB && b[2] == 0xCC) {
            const uint64_t e = uint64_t(b[4]) << 8 | b[5];
            uint64_t r = timeExtension;
            // The packet carries the low part of a longer counter. A value below the stored low 12
            // bits means those wrapped, so 4096 is carried: 0x1FFE followed by 0x003 becomes
            // 0x2003. The result lasts across batches until openFile clears it.
            if ((r & 0xFFF) > e)
                r += 4096;
            r &= 0x0000FFFFFFFFF000ull;
            timeExtension = r | e;
            continue;
        }
        if (b[0] == 'D' || b[0] == 'q')
            continue;
        const uint32_t x = tpx3::packetColumn(b);
        const uint32_t y = tpx3::packetRow(b);
        const uint32_t toa = tpx3::decodeToa(tpx3::packetToaCode(b));
        const uint64_t r = timeExtension;
        uint64_t ticks = ((r >> 1) << 14) | toa;
        // The lowest bit of r runs alongside bit 13 of toa. If only toa has it set, the hit
        // belongs to the period before: r 4 and toa 16000 give 48768 - 16384 = 32384. With r 0
        // there is no earlier period, and the unsigned ticks would wrap.
        if (r != 0 && (r & 1) < ((toa >> 13) & 1))
            ticks -= 16384;
        setPixel(pixels[stored++], y * 256 + x, float(tpx3::decodeTot(tpx3::packetTotCode(b))),
                 pixelTime(ticks, (tpx3::packetFtoa(b) + shift[x]) & 0xFF));
    }
    return int(stored);
}

// The template bodies are in this source file, so callers elsewhere can link only the record types
// listed here. Another type needs its own setPixel overload and these four lines.
template int Tpx3PixelFile::loadPixelsFromT3pa<t3cl::Tpx3Pixel>(t3cl::Tpx3Pixel*, size_t);
template int Tpx3PixelFile::loadPixelsFromT3p<t3cl::Tpx3Pixel>(t3cl::Tpx3Pixel*, size_t);
template int Tpx3PixelFile::loadPixelsFromKavloT3r<t3cl::Tpx3Pixel>(t3cl::Tpx3Pixel*, size_t);
template int Tpx3PixelFile::loadPixelsFromElvaskT3r<t3cl::Tpx3Pixel>(t3cl::Tpx3Pixel*, size_t);
template int Tpx3PixelFile::loadPixelsFromT3pa<zv::_Tpx3Pixel>(zv::_Tpx3Pixel*, size_t);
template int Tpx3PixelFile::loadPixelsFromT3p<zv::_Tpx3Pixel>(zv::_Tpx3Pixel*, size_t);
template int Tpx3PixelFile::loadPixelsFromKavloT3r<zv::_Tpx3Pixel>(zv::_Tpx3Pixel*, size_t);
template int Tpx3PixelFile::loadPixelsFromElvaskT3r<zv::_Tpx3Pixel>(zv::_Tpx3Pixel*, size_t);
