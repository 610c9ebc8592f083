// The Medipix3 readout model of the chip simulator.
#include "mpx3board.h"

#include <algorithm>
#include <chrono>

namespace ftdisim {

namespace {

// Milliseconds on the steady clock, whose zero is arbitrary: a value only means something against
// another one from here, as with mAcqUntil.
double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Mirrors a byte, bit i going to bit 7 - i: 0x23 becomes 0xC4. The fuse bytes go out mirrored
// because the host mirrors them back.
uint8_t reverseBits(uint8_t v)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (v & (1u << i))
            r |= uint8_t(0x80u >> i);
    return r;
}

// Bits per DAC, by DAC index. They add up to 226, so the packed codes fill 28 bytes and two bits
// of a 29th; the size check in chipTransfer and the layout of the read-back reply depend on that
// sum.
const unsigned kDacDepth[27] = {9, 9, 9, 9, 9, 9, 9, 9, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 9, 9};

// The selection of an OMR: columns per row, highest column, rows.
struct Sel {
    unsigned columns, top, rows;
};
Sel selection(const Mpx3Omr& o)
{
    const unsigned w = o.readoutWidth & 3u;
    Sel s;
    // Width codes 0 to 3 select 256, 128, 64 or 32 columns.
    s.columns = 256u >> w;
    // Without a column block the selection ends at column 255, so a narrow read takes the highest
    // columns.
    s.top = 255;
    if (o.columnBlockSelect && w != 0) {
        const unsigned block = o.columnBlock & 7u;
        // The block number counts in steps of 32 columns and is rounded down to the selected
        // width. With width code 2 and block 5, first is 64 * 2 = 128 and top is 191.
        const unsigned first = w == 3 ? 32 * block : w == 2 ? 64 * (block / 2) : ((block & 4u) ? 128 : 0);
        s.top = first + s.columns - 1;
    }
    // A row block code gives a number of rows, not a position: code 3 means 8 rows, and stream()
    // starts at row 0 whatever the code.
    s.rows = o.rowBlockSelect ? (1u << (o.rowBlock & 7u)) : 256u;
    return s;
}

// Reads `bits` bits of the register image starting at a position (bit 0 at `first`).
unsigned field(uint64_t image, unsigned first, unsigned bits)
{
    // Position 0 is the top bit of the 48-bit image, yet a field's lowest bit comes first. For the
    // two bits at position 5, image bit 42 gives value bit 0 and image bit 41 gives value bit 1.
    // first + bits must not exceed 48, or the shift count wraps.
    unsigned v = 0;
    for (unsigned k = 0; k < bits; ++k)
        if (image & (uint64_t(1) << (47 - (first + k))))
            v |= 1u << k;
    return v;
}

} // namespace

// Skips two leading bytes and packs the next six, most significant first, so the frame must hold
// at least 8 bytes. Positions 22 to 34 and 47 are not kept in any field.
Mpx3Omr Mpx3Omr::parse(const uint8_t* frame)
{
    uint64_t image = 0;
    for (int i = 0; i < 6; ++i)
        image = image << 8 | frame[2 + i];
    Mpx3Omr o;
    o.operationMode = field(image, 0, 3);
    o.readWrite = field(image, 3, 1);
    o.polarity = field(image, 4, 1);
    o.readoutWidth = field(image, 5, 2);
    o.discCsmSpm = field(image, 7, 1);
    o.testPulseEnable = field(image, 8, 1);
    o.counterDepth = field(image, 9, 2);
    o.columnBlock = field(image, 11, 3);
    o.columnBlockSelect = field(image, 14, 1);
    o.rowBlock = field(image, 15, 3);
    o.rowBlockSelect = field(image, 18, 1);
    o.equalization = field(image, 19, 1);
    o.colourMode = field(image, 20, 1);
    o.chargeSumming = field(image, 21, 1);
    o.gainMode = field(image, 35, 2);
    o.senseDac = field(image, 37, 5);
    o.extDac = field(image, 42, 5);
    return o;
}

Mpx3Board::Mpx3Board()
{
    // One entry for each of 256 x 256 pixels, indexed row * 256 + column. stream() and loadHalf()
    // index without a bounds check, so a test that replaces a counter must keep this size.
    counters[0].assign(65536, 0);
    counters[1].assign(65536, 0);
}

// Sends row by row and, within a row, one bit plane after another from the highest bit down. The
// caller holds the mutex if the host may be writing at the same time.
std::vector<uint8_t> Mpx3Board::stream(const Mpx3Omr& o, unsigned counter) const
{
    const Sel s = selection(o);
    const unsigned planes = o.counterDepth == 0 ? 1 : o.counterDepth == 1 ? 6 : 12;
    const unsigned planeBytes = s.columns / 8;
    std::vector<uint8_t> out(size_t(s.rows) * planes * planeBytes, 0);
    size_t k = 0;
    for (unsigned r = 0; r < s.rows; ++r)
        for (unsigned p = 0; p < planes; ++p) {
            const unsigned bit = planes - 1 - p;
            for (unsigned j = 0; j < planeBytes; ++j, ++k) {
                uint8_t byte = 0;
                for (unsigned i = 0; i < 8; ++i) {
                    // Bytes run from the highest column down, while bit 7 of each byte is its
                    // highest column. With top 255, byte 0 covers columns 248 (bit 0) to 255 (bit
                    // 7).
                    const unsigned column = s.top - 8 * j - 7 + i;
                    if ((counters[counter][r * 256 + column] >> bit) & 1u)
                        byte |= uint8_t(1u << i);
                }
                out[k] = byte;
            }
        }
    return out;
}

// Unpacks 128 rows of 12 planes of 32 bytes, whatever counter depth the OMR has. The bit order is
// that of a full-width stream(), so a loaded matrix reads back unchanged at 12 bits.
void Mpx3Board::loadHalf(unsigned counter, const std::vector<uint8_t>& block)
{
    const unsigned base = mLoadHalf == 0 ? 0 : 128;
    for (unsigned r = 0; r < 128; ++r)
        for (unsigned kk = 0; kk < 12; ++kk) {
            const unsigned k = 11 - kk;
            for (unsigned j = 0; j < 32; ++j) {
                const uint8_t byte = block[2 + (size_t(r) * 12 + kk) * 32 + j];
                for (unsigned i = 0; i < 8; ++i) {
                    uint32_t& v = counters[counter][(base + r) * 256 + 248 - 8 * j + i];
                    // The first plane clears the pixel; the later ones only OR their bits in, so
                    // old contents would otherwise show through.
                    if (kk == 0)
                        v = 0;
                    v |= uint32_t((byte >> i) & 1u) << k;
                }
            }
        }
    // The half is tracked once for both counters; the OMR frame sent before a load sets it back to
    // rows 0 to 127.
    mLoadHalf = (mLoadHalf + 1) % 2;
}

void Mpx3Board::chipTransfer(Chip& chip, const Packet& packet)
{
    const std::vector<uint8_t>& b = packet.block;
    // Size alone marks an OMR frame, in any mode. It decides what the following blocks mean, so it
    // has to come first. One sent between two matrix halves would direct the second half to rows 0
    // to 127 again.
    if (b.size() == 10) {
        omr = Mpx3Omr::parse(b.data());
        omrFrames.push_back(b);
        mLoadHalf = 0;
        return;
    }
    switch (omr.operationMode) {
    case 7: // chip ID and e-fuses
        if (b.size() == 38) {
            std::vector<uint8_t> reply(39, 0);
            reply[24] = reverseBits(fuses[0]);
            reply[25] = reverseBits(fuses[1]);
            reply[26] = reverseBits(fuses[2]);
            if (chipIdReplyLimit >= 0 && size_t(chipIdReplyLimit) < reply.size())
                reply.resize(size_t(chipIdReplyLimit));
            chip.reply(reply);
        }
        break;
    case 1: // DACs
        if (b.size() >= 31) {
            // The bit stream starts at byte 2 with DAC 26, most significant bit first. That DAC
            // has 9 bits, so it takes all of byte 2 and the top bit of byte 3, and DAC 25 follows
            // directly.
            unsigned bit = 0;
            for (int d = 26; d >= 0; --d) {
                unsigned v = 0;
                for (int k = int(kDacDepth[d]) - 1; k >= 0; --k, ++bit)
                    if ((b[2 + bit / 8] >> (7 - bit % 8)) & 1u)
                        v |= 1u << k;
                dacs[size_t(d)] = uint16_t(v);
            }
        }
        break;
    case 3: // DACs read back
        if (b.size() == 38) {
            std::vector<uint8_t> reply(39, 0);
            // Same order as the write, but the codes start at byte 4 of the reply.
            unsigned bit = 0;
            for (int d = 26; d >= 0; --d)
                for (int k = int(kDacDepth[d]) - 1; k >= 0; --k, ++bit)
                    if ((dacs[size_t(d)] >> k) & 1u)
                        reply[4 + bit / 8] |= uint8_t(0x80u >> (bit % 8));
            chip.reply(reply);
        }
        break;
    case 5: // CTPR
        if (b.size() >= 34)
            std::copy(b.begin() + 2, b.begin() + 34, ctpr.begin());
        break;
    case 2:
    case 6: // counter load, two halves
        if (b.size() >= 2 + 128 * 12 * 32) {
            ++matrixBlocks;
            loadHalf(omr.operationMode == 2 ? 0 : 1, b);
        }
        break;
    default:
        break;
    }
}

void Mpx3Board::onCommand(Chip& chip, const Packet& packet)
{
    // This is the lock behind mutex(); the base class's hold() takes a different one.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const uint8_t c = packet.command;
    switch (packet.peripheral) {
    case 1: // MPX
        if (c == 1) {
            pinHistory.push_back(packet.value());
        } else if (c == 255 && (packet.flags & 1)) {
            chipTransfer(chip, packet);
        } else if (c == 2) {
            const uint32_t n = packet.value() & 0xFFFFFF;
            readBitCounts.push_back(n);
            // The pixel data start at byte 4. A request for 65536 bits gets 8192 + 9 = 8201 bytes;
            // a selection with less data leaves zeros at the end, one with more is cut.
            std::vector<uint8_t> reply(n / 8 + 9, 0);
            const std::vector<uint8_t> bits = stream(omr, omr.operationMode == 4 ? 1 : 0);
            reply[0] = 0xA5;
            std::copy(bits.begin(), bits.begin() + long(std::min(bits.size(), reply.size() - 4)), reply.begin() + 4);
            if (streamReplyLimit >= 0 && size_t(streamReplyLimit) < reply.size())
                reply.resize(size_t(streamReplyLimit));
            chip.reply(reply);
        } else if (c == 0 && !(packet.flags & 1) && (packet.flags & 2)) {
            // Each conversion is answered at most once. With adcReply off, the request still uses
            // up the conversion.
            if (mAdcPending && adcReply) {
                uint16_t v = adc[mAdcChannel & 15];
                if (mAdcChannel == 0)
                    for (const auto& entry : senseAdc)
                        if (entry.first == omr.senseDac)
                            v = entry.second;
                const uint8_t reply[6] = {0, 0, 0, 0, uint8_t((v >> 8) & 0x0F), uint8_t(v)};
                chip.reply(reply, sizeof reply);
            }
            mAdcPending = false;
        }
        break;
    case 2: // INF
        if (c == 1) {
            // At most 28 characters are copied, which leaves the 29th byte as a terminating zero.
            std::vector<uint8_t> reply(29, 0);
            std::copy(firmware.begin(), firmware.begin() + long(std::min<size_t>(firmware.size(), 28)), reply.begin());
            chip.reply(reply);
        }
        break;
    case 4: // SPI
        if (c == 1) {
            mSelect = packet.d[0];
        } else if (c == 0 && (packet.flags & 1)) {
            if (mSelect == 0x04) {
                // The flash sees the transfer even when no reply is asked for, so writes and
                // erases still take effect.
                const std::vector<uint8_t> in = flash().transfer(packet.block);
                if (packet.flags & 2)
                    chip.reply(in);
            } else if (mSelect == 0x20 && packet.block.size() == 2) {
                adcFrames.push_back(packet.block);
                // The channel's lowest bit is the top bit of the second byte: 0x05, 0x80 gives 5 *
                // 2 + 1 = 11.
                mAdcChannel = unsigned(packet.block[0] & 7) << 1 | packet.block[1] >> 7;
                mAdcPending = true;
            } else if (mSelect == 0x10 && packet.block.size() == 1) {
                biasCodes.push_back(packet.block[0]);
            } else if (mSelect == 0x31) {
                ifDacFrames.push_back(packet.block);
            }
        }
        break;
    case 5: // ACQ
        if (c == 3) {
            // Each command replaces its own part of the 48-bit count and keeps the other, so they
            // may come in either order.
            timerTicks = (timerTicks & ~0xFFFFFFFFull) | packet.value();
        } else if (c == 4) {
            timerTicks = (timerTicks & 0xFFFFFFFFull) | uint64_t(packet.d[3]) << 32 | uint64_t(packet.d[2]) << 40;
        } else if (c == 6) {
            testPulseHalf = packet.value();
        } else if (c == 1) {
            acqStarts.push_back(packet.d[0]);
            if (acqReply) {
                // 50,000 ticks make one millisecond, so 5,000,000 ticks delay the reply by 100 ms.
                // A start with d0 of 8 ignores the timer.
                const double delay = packet.d[0] == 8 ? 1.0 : double(timerTicks) / 5e4;
                uint8_t reply[9] = {0xAA, 0x01};
                for (int i = 0; i < 6; ++i)
                    reply[2 + i] = uint8_t(timerTicks >> (40 - 8 * i));
                reply[8] = 0x55;
                chip.reply(reply, sizeof reply, delay);
                mAcqUntil = nowMs() + delay;
            }
        } else if (c == 2) {
            ++acqStops;
            // Only a stop during the shutter time is answered. The queued start reply has to go
            // first, or the host would get two. After that time the start reply stands and the
            // stop stays silent.
            if (nowMs() < mAcqUntil) {
                // The shutter closes now: the reply comes at once.
                chip.clearReplies();
                uint8_t reply[9] = {0xAA, 0x01, 0, 0, 0, 0, 0, 0x80, 0x55};
                chip.reply(reply, sizeof reply);
                // Makes a second stop silent.
                mAcqUntil = 0;
            }
        }
        break;
    default:
        break;
    }
}

} // namespace ftdisim
