// The Brennor Medipix3 readout board of the chip simulator.
#include "brennormpx3board.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace ftdisim {

namespace {

// Mirrors the bits, bit 0 to bit 7 and so on: 0x50 becomes 0x0A. The ID probe in chipData() sends
// its fuse bytes this way round.
uint8_t reversed(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i))
            r |= uint8_t(0x80u >> i);
    return r;
}

// Planes per pixel, indexed by counterDepth & 3. Depth 3 has 12 planes like depth 2, but tdiRow()
// also takes it to mean both counters.
const unsigned kBits[4] = {1, 6, 12, 12};

// Turns the OMR's readout fields into a pixel window. Rows run from 1 (block 0) to 128 (block 7),
// or 256 without row selection; columns are 256, 128, 64 or 32 for widths 0 to 3.
void window(const Mpx3Omr& o, unsigned* rows, unsigned* first, unsigned* columns)
{
    *rows = o.rowBlockSelect ? (1u << (o.rowBlock & 7)) : 256u;
    const unsigned width = o.readoutWidth & 3;
    *columns = 256u >> width;
    *first = 256u - *columns;
    // Without column selection the window stays at the highest columns. With it, the block number
    // is rounded down to a multiple of the window width: block 5 starts at column 160 for width 3,
    // and at 128 for widths 2 and 1.
    if (o.columnBlockSelect && width) {
        if (width == 3)
            *first = 32 * (o.columnBlock & 7);
        else if (width == 2)
            *first = 64 * ((o.columnBlock & 7) / 2);
        else
            *first = (o.columnBlock & 4) ? 128 : 0;
    }
}

// Appends the planes of one row of one chip's counter: bits from the highest down, groups of 8
// columns from the highest down, bit 7 the highest column of a group.
void rowPlanes(std::vector<uint8_t>& out, const std::vector<uint16_t>& counter, unsigned row, unsigned first,
               unsigned columns, unsigned bits)
{
    // Adds bits * columns / 8 bytes: 384 for a full row at 12 bits. chipData() decodes counter
    // writes in the same plane and column order, so a matrix written by the host reads back in the
    // order it was sent.
    for (int b = int(bits) - 1; b >= 0; --b)
        for (int g = int(columns / 8) - 1; g >= 0; --g) {
            uint8_t byte = 0;
            for (unsigned i = 0; i < 8; ++i)
                if ((counter[row * 256 + first + 8 * unsigned(g) + i] >> b) & 1)
                    byte |= uint8_t(1u << i);
            out.push_back(byte);
        }
}

} // namespace

BrennorMpx3Board::BrennorMpx3Board()
{
    modules = {};
    // Until the host sends its readout registers the chips read full 12-bit frames.
    readoutOmr.counterDepth = 2;
    // The readout code indexes these vectors without a size check, so they must stay at 256 x 256
    // entries even on channels without chips.
    for (Channel& c : channels)
        for (auto& chip : c.counters)
            for (auto& counter : chip)
                counter.assign(65536, 0);
    setChannel(0, 1);
}

// c must be 0 to 4. Sets the chip count and fuses but leaves counters, DAC blocks and sense code
// as they were. Both fuse sets are filled whatever the count, the second chip getting b0 + 1;
// wafer 64 gives the bytes 0x40 and 0x00, and wafer bits above the twelfth are dropped.
void BrennorMpx3Board::setChannel(int c, int chips, uint8_t b0, uint16_t wafer)
{
    std::lock_guard<std::recursive_mutex> hold(lock());
    Channel& ch = channels[size_t(c)];
    ch.chips = chips;
    for (int i = 0; i < 2; ++i)
        ch.fuses[size_t(i)] = {uint8_t(b0 + i), uint8_t(wafer & 0xFF), uint8_t((wafer >> 8) & 0x0F)};
}

// Updates the board state, queues the replies particular to this board, then hands the packet on.
// Peripherals 1 and 5 go straight to PacketBoard, past BrennorBoard's own handling; the rest goes
// to BrennorBoard.
void BrennorMpx3Board::onCommand(Chip& chip, const Packet& packet)
{
    std::lock_guard<std::recursive_mutex> hold(lock());
    const uint8_t p = packet.peripheral, c = packet.command;
    if (p == 1) {
        switch (c) {
        case 0:
            if (packet.flags & 0x01) // fast clear
                for (Channel& ch : channels)
                    for (auto& chipCounters : ch.counters)
                        for (auto& counter : chipCounters)
                            std::fill(counter.begin(), counter.end(), 0);
            break;
        case 1: pinWord = packet.value(); break;
        // The code is kept in readCode, so it also applies to later acquisitions and TDI rows. The
        // bit count serves this readout alone; acquisitions use readBits from command 4.
        case 2: {
            readCode = packet.d[0];
            const uint32_t bits = uint32_t(packet.d[1]) << 16 | uint32_t(packet.d[2]) << 8 | packet.d[3];
            std::vector<uint8_t> s = readoutStream(packet.d[0], bits, den);
            if (!dropStream) {
                // The minimum keeps the unsigned subtraction from wrapping when the knob exceeds
                // the stream's length; the stream is then empty.
                s.resize(s.size() - std::min(s.size(), streamShortBy));
                chip.reply(s);
            }
            break;
        }
        case 3:
            sel = packet.d[3];
            den = packet.d[2];
            break;
        case 4:
            readCode = packet.d[0];
            readBits = uint32_t(packet.d[1]) << 16 | uint32_t(packet.d[2]) << 8 | packet.d[3];
            break;
        case 5: std::memcpy(readoutOmrBytes + 4, packet.d, 4); break;
        case 6: std::memcpy(readoutOmrBytes, packet.d, 4); break;
        case 9: crwOn = packet.d[3] != 0; break;
        case 10: twoChipsSet = packet.d[3] == 1; break;
        case 255: chipData(chip, packet); break;
        default: break;
        }
        // The register arrives as two 4-byte halves and is parsed again after either one, so until
        // the second comes the window mixes new and old fields. The first two stored bytes are
        // replaced by a fixed header.
        if (c == 5 || c == 6) {
            uint8_t frame[10] = {0x30, 0x00};
            std::memcpy(frame + 2, readoutOmrBytes + 2, 6);
            readoutOmr = Mpx3Omr::parse(frame);
        }
        PacketBoard::onCommand(chip, packet);
        return;
    }
    // The timer has 48 bits: command 3 replaces the low 32 and command 4 the upper 16, each
    // leaving the other part alone. Both must be set before the start, since acqStart() reads the
    // timer at once.
    if (p == 5) {
        if (c == 1)
            acqStart(chip, packet);
        else if (c == 2)
            chip.clearReplies();
        else if (c == 3)
            timerTicks = (timerTicks & ~0xFFFFFFFFull) | packet.value();
        else if (c == 4)
            timerTicks = (timerTicks & 0xFFFFFFFFull) | uint64_t(packet.value() & 0xFFFF) << 32;
        else if (c == 5)
            triggerSettings = packet.d[3];
        PacketBoard::onCommand(chip, packet);
        return;
    }
    BrennorBoard::onCommand(chip, packet);
}

// Tells the kinds of block apart by length, flags and the mode of the last OMR, so the host must
// send the OMR before the data it describes. The order of the tests matters: 12 or 24 bytes count
// as an OMR in any mode.
void BrennorMpx3Board::chipData(Chip& chip, const Packet& packet)
{
    const std::vector<uint8_t>& block = packet.block;
    if (block.size() == 12 || block.size() == 24) {
        omr = Mpx3Omr::parse(block.data());
        // A new OMR starts matrix writing over, so the next write for either counter fills rows 0
        // to 127.
        mWritePass[0] = mWritePass[1] = 0;
        for (size_t i = 0; i < channels.size(); ++i)
            if (sel & (1u << i))
                channels[i].senseCode = omr.senseDac;
        return;
    }
    if (omr.operationMode == 5 && block.size() == 36) {
        for (size_t i = 0; i < channels.size(); ++i)
            if (sel & (1u << i))
                channels[i].ctpr = block;
        return;
    }
    // c is the channel when exactly one is selected: sel 4 gives 2, while sel 5 or 0 leaves -1. A
    // probe with c at -1 still gets a reply, all zeros; DAC and matrix blocks are then ignored.
    int c = -1;
    for (int i = 0; i < 5; ++i)
        if (sel == (1u << i))
            c = i;
    if ((packet.flags & 0x07) == 0x07 && (block.size() == 38 || block.size() == 76)) {
        std::vector<uint8_t> reply(block.size(), 0);
        if (c >= 0) {
            const Channel& ch = channels[size_t(c)];
            if (ch.stuckHigh) {
                std::fill(reply.begin(), reply.end(), 0xFF);
            } else if (ch.chips == 1) {
                for (int i = 0; i < 3; ++i)
                    reply[size_t(23 + i)] = reversed(ch.fuses[0][size_t(i)]);
            } else if (ch.chips == 2) {
                // With two chips the first chip's fuses move up one byte, to 24-26. The second
                // chip's sit 38 bytes later, at 62-64, so they are sent only in a 76-byte probe.
                reply[1] = 0x50;
                reply[23] = reversed(0x50);
                for (int i = 0; i < 3; ++i)
                    reply[size_t(24 + i)] = reversed(ch.fuses[0][size_t(i)]);
                if (reply.size() == 76)
                    for (int i = 0; i < 3; ++i)
                        reply[size_t(62 + i)] = reversed(ch.fuses[1][size_t(i)]);
            }
        }
        chip.reply(reply);
        return;
    }
    if (c < 0)
        return;
    Channel& ch = channels[size_t(c)];
    if (omr.operationMode == 1 && block.size() % 37 == 0) {
        for (size_t i = 0; i + 37 <= block.size(); i += 37)
            ch.dacBlocks.emplace_back(block.begin() + long(i), block.begin() + long(i + 37));
        return;
    }
    // One block carries half a matrix per chip: 3 bytes skipped, then 128 rows x 12 planes x 32
    // bytes = 49,152 bytes; the remaining 52 are ignored. Successive writes to a counter alternate
    // between the lower and upper rows, and the pass count is shared by the channels.
    if ((omr.operationMode == 2 || omr.operationMode == 6) && block.size() % 49207 == 0) {
        const int counter = omr.operationMode == 2 ? 0 : 1;
        const int pass = mWritePass[counter]++ & 1;
        for (size_t k = 0; k * 49207 < block.size() && k < 2; ++k) {
            const uint8_t* data = block.data() + k * 49207 + 3;
            std::vector<uint16_t>& values = ch.counters[k][size_t(counter)];
            for (unsigned i = 0; i < 128; ++i) {
                const unsigned row = pass == 0 ? i : 128 + i;
                for (unsigned b = 0; b < 12; ++b)
                    for (unsigned byte = 0; byte < 32; ++byte) {
                        const uint8_t v = data[(i * 12 + b) * 32 + byte];
                        for (unsigned bit = 0; bit < 8; ++bit) {
                            // Byte 0 bit 7 is column 255, byte 0 bit 0 column 248, byte 31 bit 0
                            // column 0. Plane 0 is bit 11 of the pixel. Bits are cleared as well
                            // as set, so old counts don't show through.
                            const unsigned col = 255 - 8 * byte - (7 - bit);
                            uint16_t& px = values[row * 256 + col];
                            const uint16_t mask = uint16_t(1u << (11 - b));
                            px = uint16_t((v >> bit) & 1 ? px | mask : px & ~mask);
                        }
                    }
            }
        }
    }
}

std::vector<uint8_t> BrennorMpx3Board::spiDevice(uint8_t chipSelect, const std::vector<uint8_t>& out)
{
    std::lock_guard<std::recursive_mutex> hold(lock());
    std::vector<uint8_t> reply = BrennorBoard::spiDevice(chipSelect, out);
    // The ADC channel is a 4-bit number split over the first two bytes: three bits from out[0],
    // the lowest from the top of out[1]. Other channels keep the base board's reply.
    if (chipSelect != 1 || out.size() < 2 || (((out[0] & 7) << 1) | (out[1] >> 7)) != 0)
        return reply;
    int routed = 0, listed = 0;
    uint16_t value = 0;
    for (const Channel& ch : channels)
        if (ch.chips > 0 && ch.senseCode != 0) {
            ++routed;
            for (const auto& entry : ch.analog)
                if (entry.first == ch.senseCode) {
                    value = entry.second;
                    ++listed;
                }
        }
    // A code listed twice in analog makes listed 2, and the base reply stays, as it does with
    // several routed channels. The value goes out as 12 bits: 0xABC becomes 0x0A 0xBC.
    if (routed == 1 && listed == 1) {
        reply[0] = uint8_t((value >> 8) & 0x0F);
        reply[1] = uint8_t(value);
    }
    return reply;
}

// Builds the bytes from the counters as they are now. The host's bit count sets the length and the
// readout OMR the content: surplus length stays zero, and data past the end is dropped. Takes no
// lock itself; onCommand() holds it.
std::vector<uint8_t> BrennorMpx3Board::readoutStream(unsigned code, uint32_t bits, uint32_t mask) const
{
    std::vector<int> chans;
    for (int i = 0; i < 5; ++i)
        if (mask & (1u << i))
            chans.push_back(i);
    const size_t k = chans.size();
    const bool two = twoChipsSet;
    const bool both = code == 3;
    if (k == 0)
        return std::vector<uint8_t>(18, 0);
    const size_t B = bits >> 3;
    const size_t half = (k * B + 9) * (two ? 2 : 1);
    std::vector<uint8_t> out(half * (both ? 2 : 1), 0);
    unsigned rows, first, columns;
    window(readoutOmr, &rows, &first, &columns);
    const unsigned planes = kBits[readoutOmr.counterDepth & 3];
    const size_t bitsPerChip = size_t(rows) * columns * planes;
    for (int pass = 0; pass < (both ? 2 : 1); ++pass) {
        const unsigned counter = both ? unsigned(pass) : (code & 1);
        const size_t base = size_t(pass) * half;
        for (int chipIndex = 0; chipIndex < (two ? 2 : 1); ++chipIndex) {
            // The second chip's data start after a gap. For one channel with a full 12-bit window,
            // chip 0 fills bytes 4 to 98,307 and chip 1 starts at (786,432 + 42) / 8 + 5 = 98,314.
            const size_t start = base + (chipIndex == 0 ? (two ? 4 : 3) * k : ((bitsPerChip + 42) >> 3) * k + 5 * k);
            for (size_t ci = 0; ci < k; ++ci) {
                const Channel& ch = channels[size_t(chans[ci])];
                std::vector<uint8_t> data;
                for (unsigned r = 0; r < rows; ++r)
                    rowPlanes(data, ch.counters[size_t(chipIndex)][counter], r, first, columns, planes);
                for (size_t j = 0; j < data.size(); ++j) {
                    // Channels are interleaved byte by byte: with two of them, the first takes
                    // offsets 0, 2, 4 and the second 1, 3, 5.
                    const size_t at = start + j * k + ci;
                    if (at < out.size())
                        out[at] = data[j];
                }
            }
        }
    }
    return out;
}

// Reads the first chip of each channel only. One channel with 256 columns at 12 bits gives 12 +
// 384 + 14 = 410 bytes; reading both counters adds 401, since the second pass has no 9 extra
// leading bytes.
std::vector<uint8_t> BrennorMpx3Board::tdiRow(unsigned row) const
{
    std::vector<int> chans;
    for (int i = 0; i < 5; ++i)
        if (den & (1u << i))
            chans.push_back(i);
    const size_t k = chans.size();
    unsigned rows, first, columns;
    window(readoutOmr, &rows, &first, &columns);
    const bool both = readCode == 3 || (readoutOmr.counterDepth & 3) == 3;
    const unsigned planes = both ? 12 : kBits[readoutOmr.counterDepth & 3];
    std::vector<uint8_t> out;
    for (int pass = 0; pass < (both ? 2 : 1); ++pass) {
        out.insert(out.end(), pass == 0 ? 3 * k + 9 : 3 * k, 0);
        const unsigned counter = both ? unsigned(pass) : (readCode & 1);
        std::vector<std::vector<uint8_t>> data(k);
        for (size_t ci = 0; ci < k; ++ci)
            rowPlanes(data[ci], channels[size_t(chans[ci])].counters[0][counter], row, first, columns, planes);
        // Testing k first keeps data[0] from being read when no channel is enabled; the row is
        // then only filler zeros.
        for (size_t j = 0; k && j < data[0].size(); ++j)
            for (size_t ci = 0; ci < k; ++ci)
                out.push_back(data[ci][j]);
        out.insert(out.end(), 14, 0);
    }
    return out;
}

std::vector<uint8_t> BrennorMpx3Board::endPacket() const
{
    // The packet holds the low 40 bits of the count. The huge value, 1 << 32, just overflows 32
    // bits and is sent as 01 00 00 00 00. measuredTicksExtra must not be negative, as it is
    // converted to unsigned.
    const uint64_t ticks = hugeEndTicks ? (uint64_t(1) << 32) : timerTicks + uint64_t(measuredTicksExtra);
    return {0x55, 0x00, 0x05, uint8_t(ticks >> 32), uint8_t(ticks >> 24), uint8_t(ticks >> 16), uint8_t(ticks >> 8),
            uint8_t(ticks), 0xAA};
}

// Queues everything the acquisition will send at once, with growing delays. The timer counts
// 100,000 ticks per millisecond, so 5,000,000 ticks put the replies 50 ms apart. Triggered starts
// are recorded too.
void BrennorMpx3Board::acqStart(Chip& chip, const Packet& packet)
{
    starts.push_back(packet);
    const uint8_t flags = packet.d[0];
    const uint32_t count = uint32_t(packet.d[1]) << 16 | uint32_t(packet.d[2]) << 8 | packet.d[3];
    const double exposureMs = double(timerTicks) / 1e5;
    // Triggered starts wait for a trigger the simulator never gives.
    if (flags & 0x06)
        return;
    const bool tdiWindow = readoutOmr.rowBlockSelect && readoutOmr.rowBlock == 0;
    if (tdiWindow && !(flags & 0x08)) {
        // A count of n asks for n + 1 rows, up to tdiRowLimit. Row r is due after r + 1 exposure
        // times, and no end packets are sent in this mode.
        const size_t rows = std::min<size_t>(size_t(count) + 1, tdiRowLimit);
        for (size_t r = 0; r < rows; ++r) {
            if (dropStream)
                break;
            chip.reply(tdiRow(unsigned(r % 256)), exposureMs * double(r + 1));
        }
        return;
    }
    // Without flag 8 the count is ignored and one start gives one frame.
    const size_t frames = (flags & 0x08) ? size_t(count) + 1 : 1;
    for (size_t f = 0; f < frames && f < 4096; ++f) {
        // Must run before the stream is built, so that counters changed for this exposure show up
        // in its frame.
        exposureBegins();
        const double at = exposureMs * double(f + 1);
        // End packet and stream have the same delay, so the end packet is queued first to come
        // before the data.
        if (!dropEndPacket)
            chip.reply(endPacket(), at);
        if (!dropStream) {
            std::vector<uint8_t> s = readoutStream(readCode, readBits, den);
            s.resize(s.size() - std::min(s.size(), streamShortBy));
            chip.reply(s, at);
        }
    }
}

} // namespace ftdisim
