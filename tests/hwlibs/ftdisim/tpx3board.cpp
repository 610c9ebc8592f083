// The Timepix3 readout model of the chip simulator.
#include "tpx3board.h"

#include <algorithm>
#include <chrono>

namespace ftdisim {

namespace {

double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Mirrors the byte: 0x16 becomes 0x68.
uint8_t reverseBits(uint8_t v)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (v & (1u << i))
            r |= uint8_t(0x80u >> i);
    return r;
}

// Configuration byte <-> the pixel's six stream bits (test, threshold 0-3, mask).
uint8_t cfgToBits(uint8_t c)
{
    // The four threshold bits change their order: configuration bit 1 goes to stream bit 4 and bit
    // 4 to bit 1, while bits 5 and 0 stay. 0x22 becomes 0x30.
    return uint8_t((c & 0x20) | ((c >> 1) & 1) << 4 | ((c >> 2) & 1) << 3 | ((c >> 3) & 1) << 2 | ((c >> 4) & 1) << 1 |
                   (c & 1));
}
// Exact inverse of cfgToBits() for six-bit values, so a configuration written and read back comes
// out unchanged.
uint8_t bitsToCfg(uint8_t b)
{
    return uint8_t((b & 0x20) | ((b >> 4) & 1) << 1 | ((b >> 3) & 1) << 2 | ((b >> 2) & 1) << 3 | ((b >> 1) & 1) << 4 |
                   (b & 1));
}

// Sends the low 48 bits, high byte first; bits above them are dropped.
void put48(uint64_t w, uint8_t out[6])
{
    for (int i = 0; i < 6; ++i)
        out[i] = uint8_t(w >> (40 - 8 * i));
}

} // namespace

// Both arrays are indexed row x 256 + column.
Tpx3Board::Tpx3Board() : pixCfg(65536, 0), matrix(65536, 0) {}

void Tpx3Board::overrideAnswer(uint8_t header, std::vector<uint8_t> bytes, int times)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    overrides.push_back({header, std::move(bytes), times});
}

// Steps a 10-bit shift register count times from 0x3FF, with bits 9 and 6 as feedback: 0 gives
// 0x3FF, 1 gives 0x3FE, 2 gives 0x3FC. Counts from 1023 up give 0, a state the register never
// reaches by stepping.
uint32_t Tpx3Board::totState(uint32_t count)
{
    if (count >= 1023)
        return 0;
    uint32_t s = 0x3FF;
    for (uint32_t i = 0; i < count; ++i)
        s = ((s << 1) & 0x3FF) | (((s >> 9) ^ (s >> 6)) & 1u);
    return s;
}

void Tpx3Board::pixelPacket(uint32_t column, uint32_t row, uint32_t toaCode, uint32_t totCode, uint32_t ftoa,
                            uint8_t header, uint8_t out[6])
{
    // The address splits into double column, group of four rows, and place within the 2 x 4 block.
    // Column 5, row 6 gives dcol 2, spix 1 and pix 6 (right column, third row).
    const uint64_t dcol = column / 2, spix = row / 4, pix = (column & 1) << 2 | (row & 3);
    const uint64_t w = uint64_t(header >> 4) << 44 | dcol << 37 | spix << 31 | pix << 28 | uint64_t(toaCode & 0x3FFF) << 14 |
                       uint64_t(totCode & 0x3FF) << 4 | (ftoa & 0xF);
    put48(w, out);
}

// Builds a 9-byte unit with 55 flags AA in the middle, where a hit unit has the start of its chip
// packet. With flag 4 it carries the two values and ignores time; otherwise it carries time bits
// 24 to 47 and ignores the values.
std::vector<uint8_t> Tpx3Board::boardRecord(uint8_t flags, uint64_t time, uint16_t first, uint16_t second)
{
    std::vector<uint8_t> u(9, 0);
    if (flags & 4) {
        // The first value is split around the 55 .. AA mark, its high byte in front and its low
        // byte behind.
        u[2] = uint8_t(first >> 8);
        u[6] = uint8_t(first);
        u[7] = uint8_t(second >> 8);
        u[8] = uint8_t(second);
    } else {
        u[0] = uint8_t(time >> 40);
        u[1] = uint8_t(time >> 32);
        u[2] = uint8_t(time >> 24);
    }
    u[3] = 0x55;
    u[4] = flags;
    u[5] = 0xAA;
    return u;
}

// The unit starts with the low 24 bits of the arrival time; the higher bits come from the latest
// boardRecord(). The delay moves only the arrival, while the packet keeps the hit's own ToA, Gray
// coded and cut to 14 bits.
std::vector<uint8_t> Tpx3Board::hitUnit(const Tpx3Hit& hit)
{
    std::vector<uint8_t> u(9);
    const uint64_t arrival = hit.toa + hit.delay;
    u[0] = uint8_t(arrival >> 16);
    u[1] = uint8_t(arrival >> 8);
    u[2] = uint8_t(arrival);
    pixelPacket(hit.column, hit.row, grayCode(uint32_t(hit.toa & 0x3FFF)), totState(hit.tot), hit.ftoa, 0xB0,
                u.data() + 3);
    return u;
}

std::vector<uint8_t> Tpx3Board::endUnit()
{
    return {0, 0, 0, 0x71, 0xB0, 0x00, 0x00, 0x00, 0x00};
}

std::vector<uint8_t> Tpx3Board::ddStream() const
{
    std::vector<uint8_t> out;
    out.reserve(ddHits.size() * 9 + 64);
    // No shifted time can equal this value, so the first hit always gets a time record in front of
    // it.
    uint64_t ext = ~0ull;
    for (size_t i = 0; i < ddHits.size(); ++i) {
        // Inserts go in front of the hit with their index, ahead of a time record that hit may
        // need. Several with the same index keep their list order.
        for (const auto& insert : ddInserts)
            if (insert.first == i)
                out.insert(out.end(), insert.second.begin(), insert.second.end());
        const uint64_t arrival = ddHits[i].toa + ddHits[i].delay;
        // A new record is needed whenever the upper bits change, in either direction: a hit at
        // 0x1000000 after one at 0xFFFFFF gets one.
        if ((arrival >> 24) != ext) {
            ext = arrival >> 24;
            const auto record = boardRecord(0, arrival);
            out.insert(out.end(), record.begin(), record.end());
        }
        const auto unit = hitUnit(ddHits[i]);
        out.insert(out.end(), unit.begin(), unit.end());
    }
    // Inserts numbered past the last hit close the stream; without hits, all of them land here.
    for (const auto& insert : ddInserts)
        if (insert.first >= ddHits.size())
            out.insert(out.end(), insert.second.begin(), insert.second.end());
    return out;
}

// Queues the optional 6-byte data packet and then the end packet, 71 and the command group. A null
// data pointer leaves just the end packet.
void Tpx3Board::answer(Chip& chip, uint8_t header, const uint8_t* data)
{
    std::vector<uint8_t> bytes;
    if (data)
        bytes.insert(bytes.end(), data, data + 6);
    const uint8_t end[6] = {0x71, uint8_t(header & 0xF0), 0, 0, 0, 0};
    bytes.insert(bytes.end(), end, end + 6);
    // An override replaces the whole answer, end packet included. The first match wins and is
    // removed when its count reaches 0; one that starts at 0 or below stays for good.
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        if (it->header != (header & 0xF0))
            continue;
        bytes = it->bytes;
        if (--it->times == 0)
            overrides.erase(it);
        break;
    }
    if (ddActive) {
        // During a data-driven readout the chip's answers travel as stream units.
        std::vector<uint8_t> units;
        // Each 6-byte packet gets three zero bytes in front, so 12 bytes become 18. A remainder
        // shorter than 6 bytes, possible with an override, is not sent.
        for (size_t at = 0; at + 6 <= bytes.size(); at += 6) {
            units.insert(units.end(), {0, 0, 0});
            units.insert(units.end(), bytes.begin() + long(at), bytes.begin() + long(at) + 6);
        }
        chip.reply(units);
        return;
    }
    chip.reply(bytes);
}

// Expects the 10-byte block that onCommand() checks for. The upper half of byte 6 selects the
// command group and the lower half the command within it. Commands that leave reply null are
// answered by the end packet alone.
void Tpx3Board::chipPacket(Chip& chip, const std::vector<uint8_t>& block)
{
    Tpx3Command c;
    c.header = block[6] & 0xF0;
    c.sub = block[6] & 0x0F;
    c.d1 = block[7];
    c.d2 = block[8];
    tpx3Commands.push_back(c);
    uint8_t data[6] = {uint8_t(c.header | c.sub), 0, 0, 0, 0, 0};
    auto word = [&](uint16_t w) {
        data[4] = uint8_t(w >> 8);
        data[5] = uint8_t(w);
    };
    auto be32 = [&](uint32_t v) {
        data[2] = uint8_t(v >> 24);
        data[3] = uint8_t(v >> 16);
        data[4] = uint8_t(v >> 8);
        data[5] = uint8_t(v);
    };
    const uint8_t* reply = nullptr;
    switch (c.header) {
    case 0x00:
        switch (c.sub) {
        case 0:
            sensedDac = c.d2 & 0x1F;
            break;
        case 2:
            // The low five bits are the DAC number and the rest its value: 0x0C85 sets DAC 5 to
            // 100. The read command returns the same layout.
            dacs[c.word() & 0x1F] = uint16_t(c.word() >> 5);
            break;
        case 3:
            word(uint16_t(dacs[c.word() & 0x1F] << 5 | (c.word() & 0x1F)));
            reply = data;
            break;
        case 9:
            std::copy(fuses, fuses + 4, data + 2);
            reply = data;
            break;
        case 12:
            tpPhase = c.d1;
            tpPeriod = c.d2;
            break;
        case 13:
            tpNumber = c.word();
            break;
        case 14:
            // The period comes before the phase here, although the write command carries the phase
            // first.
            data[2] = tpPeriod;
            data[3] = tpPhase;
            word(tpNumber);
            reply = data;
            break;
        default:
            break;
        }
        break;
    case 0x10:
    case 0x20:
    case 0x30: {
        // Commands 0 and 12 write and 1 and 13 read in all three groups, but only in group 0x30 do
        // 12 and 13 reach a register of their own.
        uint16_t* reg = c.header == 0x10 ? &outputWord : c.header == 0x20 ? &pllWord : &genWord;
        if (c.header == 0x30 && (c.sub == 12 || c.sub == 13))
            reg = &pwrPulsingWord;
        if (c.sub == 0 || c.sub == 12)
            *reg = c.word();
        else if (c.sub == 1 || c.sub == 13) {
            word(*reg);
            reply = data;
        }
        break;
    }
    case 0x40:
        switch (c.sub) {
        case 0:
            timer = 0;
            break;
        case 1:
            // The timer is loaded in three 16-bit parts; each write replaces its own part and
            // keeps the others.
            timer = (timer & ~0xFFFFull) | c.word();
            break;
        case 2:
            timer = (timer & ~0xFFFF0000ull) | uint64_t(c.word()) << 16;
            break;
        case 3:
            timer = (timer & ~0xFFFF00000000ull) | uint64_t(c.word()) << 32;
            break;
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9: {
            // Each 48-bit time is read in two halves: even commands give the low 32 bits, odd ones
            // the rest. Command 7, for instance, reads the upper part of shutterStart.
            const uint64_t v = c.sub < 6 ? timer : c.sub < 8 ? shutterStart : shutterEnd;
            be32(c.sub % 2 == 0 ? uint32_t(v) : uint32_t(v >> 32));
            reply = data;
            break;
        }
        default:
            break;
        }
        break;
    default:
        break;
    }
    // Reached by unknown commands too, so each chip command is acknowledged.
    answer(chip, c.header, reply);
}

void Tpx3Board::dataFrame(Chip& chip, uint8_t header, const std::vector<uint8_t>& payload)
{
    tpx3Commands.push_back({header, 0, 0, 0});
    switch (header) {
    case 0x80:
        // A payload of another size changes no pixel but is still acknowledged. The full size is a
        // 32-byte column selection plus 64 columns of 192 bytes.
        if (payload.size() == 32 + 12288) {
            unsigned k = 0;
            // A zero byte in the selection marks the chosen quarter of the columns, counted from
            // the end: byte 24 is columns 0-63, byte 0 columns 192-255. Without a zero byte,
            // quarter 0 is written.
            for (unsigned i = 0; i < 4; ++i)
                if (payload[24 - 8 * i] == 0)
                    k = i;
            for (unsigned lc = 0; lc < 64; ++lc)
                for (unsigned g = 0; g < 64; ++g) {
                    // Each column sends its highest rows first, four pixels in three bytes. With k
                    // = 1, lc = 2 and g = 3 the bytes start at 32 + 384 + 180 = 596 and hold
                    // column 66, rows 12 to 15, with row 12 in the lowest six bits.
                    const uint8_t* b = payload.data() + 32 + lc * 192 + (63 - g) * 3;
                    const uint32_t v = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
                    const unsigned column = 64 * k + lc;
                    for (unsigned r = 0; r < 4; ++r)
                        pixCfg[(4 * g + r) * 256 + column] = bitsToCfg(uint8_t((v >> (6 * r)) & 0x3F));
                }
        }
        answer(chip, header, nullptr);
        break;
    case 0x90:
        // Switches only the next matrix read (0xA0) to pixel configurations; that read clears the
        // flag again.
        readingPixCfg = true;
        answer(chip, header, nullptr);
        break;
    case 0xA0: {
        lastMatrixPayload = payload;
        std::vector<uint8_t> out;
        out.reserve(65536 * 6 + 6);
        long sent = 0;
        for (uint32_t index = 0; index < 65536; ++index) {
            // With a limit set, the stream stops short and the end packet is left out as well,
            // even if the limit covers all pixels.
            if (matrixPacketLimit >= 0 && sent >= matrixPacketLimit)
                break;
            const uint32_t column = index % 256, row = index / 256;
            uint8_t p[6];
            if (readingPixCfg) {
                pixelPacket(column, row, 0, 0, 0, 0x90, p);
                const uint64_t bits = cfgToBits(pixCfg[index]);
                // The six bits fill the low end of the ToA field, which was passed as zero so that
                // OR is enough. Bits 0x2D put 0x0B into p[3] and 0x40 into p[4].
                p[3] = uint8_t(p[3] | (bits >> 2));
                p[4] = uint8_t(p[4] | (bits & 3) << 6);
            } else {
                // The matrix holds the codes as they are sent, with ToA in bits 0-13, ToT in 14-23
                // and fine ToA in 24-27. Unlike hitUnit(), nothing is Gray coded or run through
                // totState() here.
                const uint64_t v = matrix[index];
                pixelPacket(column, row, uint32_t(v & 0x3FFF), uint32_t((v >> 14) & 0x3FF), uint32_t((v >> 24) & 0xF),
                            0xA0, p);
            }
            out.insert(out.end(), p, p + 6);
            ++sent;
        }
        if (matrixPacketLimit < 0) {
            const uint8_t end[6] = {0x71, 0xA0, 0, 0, 0, 0};
            out.insert(out.end(), end, end + 6);
        }
        readingPixCfg = false;
        // Sent without answer(), so overrides do not apply and the packets are not wrapped as
        // stream units.
        chip.replyShared(std::make_shared<const std::vector<uint8_t>>(std::move(out)));
        break;
    }
    case 0xB0:
        // The acknowledgement has to go out before ddActive is set, or answer() would wrap it as a
        // 9-byte unit.
        answer(chip, header, nullptr);
        ddActive = true;
        break;
    case 0xC0:
        if (payload.size() == 32)
            for (int i = 0; i < 32; ++i)
                ctpr[31 - i] = reverseBits(payload[size_t(i)]);
        answer(chip, header, nullptr);
        break;
    case 0xD0: {
        std::vector<uint8_t> out;
        for (unsigned d = 0; d < 128; ++d) {
            // Each packet reports the two columns of one double column, highest bit first. For d =
            // 5 these are bits 5 and 4 of ctpr[1].
            const unsigned shift = 2 * (d % 4);
            const uint8_t bit0 = (ctpr[d / 4] >> (7 - shift)) & 1;
            const uint8_t bit1 = (ctpr[d / 4] >> (6 - shift)) & 1;
            const uint8_t p[6] = {uint8_t(0xD0 | (d >> 3)), uint8_t((d & 7) << 5), 0, 0, 0, uint8_t(bit0 | bit1 << 1)};
            out.insert(out.end(), p, p + 6);
        }
        const uint8_t end[6] = {0x71, 0xD0, 0, 0, 0, 0};
        out.insert(out.end(), end, end + 6);
        chip.reply(out);
        break;
    }
    default:
        answer(chip, header, nullptr);
        break;
    }
}

void Tpx3Board::startShutter(Chip& chip, uint8_t argument)
{
    acqStarts.push_back(argument);
    const double ms = double(shutterTicks) * 12.5e-6;
    // shutterEnd advances by one for every two shutter ticks: 80,000,000 ticks last 1000 ms and
    // add 40,000,000.
    shutterEnd = shutterStart + uint64_t(double(shutterTicks) / 2.0);
    if (argument & 1) {
        // A frame shutter answers when it ends; a hardware trigger ends it only at STOP.
        shutterPending = true;
        if (shutterAnswer && !(argument & 6)) {
            const uint8_t done[6] = {0x71, 0x5F, 0, 0, 0, 0};
            chip.reply(done, 6, ms);
            // Cleared as soon as the answer is queued, so a later STOP does not send a second one.
            shutterPending = false;
        }
        return;
    }
    // Hits flow only after a 0xB0 frame has started the data-driven readout.
    if (!ddActive)
        return;
    const std::vector<uint8_t> stream = ddStream();
    const size_t units = stream.size() / 9;
    // Rounds up so the last, partly filled chunk is sent too: 2500 units in chunks of 1000 make 3.
    const size_t chunks = units == 0 ? 0 : (units + chunkUnits - 1) / chunkUnits;
    for (size_t i = 0; i < chunks; ++i) {
        const size_t from = i * chunkUnits * 9;
        const size_t to = std::min(stream.size(), from + chunkUnits * 9);
        auto block = std::make_shared<const std::vector<uint8_t>>(stream.begin() + long(from), stream.begin() + long(to));
        // Chunks are spread over the shutter time: four chunks in 200 ms leave at 0, 50, 100 and
        // 150 ms, before the end unit at 200. A single chunk goes out at once.
        chip.replyShared(block, chunks > 1 ? ms * double(i) / double(chunks) : 0.0);
    }
    if (ddSendEnd)
        chip.reply(endUnit(), ms);
}

void Tpx3Board::stopShutter(Chip& chip)
{
    ++acqStops;
    if (shutterPending) {
        shutterPending = false;
        if (shutterAnswer) {
            // Drops what is queued so the shutter's end answer comes next. Without a pending
            // shutter the queue is left alone, and data-driven units already queued still arrive.
            chip.clearReplies();
            const uint8_t done[6] = {0x71, 0x5F, 0, 0, 0, 0};
            chip.reply(done, 6);
        }
    }
    ddActive = false;
}

// Dispatches on this board's own peripheral numbers and does not pass packets on to
// PacketBoard::onCommand().
void Tpx3Board::onCommand(Chip& chip, const Packet& packet)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    switch (packet.peripheral) {
    case 1: // TPX
        if (packet.command == 1) {
            pins = packet.value();
            pinHistory.push_back(pins);
        } else if (packet.command == 0 && (packet.flags & 1) && packet.block.size() >= 8 && packet.block[1] == 0xAA) {
            // The length tells the two kinds apart: exactly 10 bytes is a chip command, anything
            // else a data frame whose payload lies between byte 7 and the last byte. The minimum
            // of 8 keeps that range valid, if empty.
            if (packet.block.size() == 10)
                chipPacket(chip, packet.block);
            else
                dataFrame(chip, packet.block[6] & 0xF0,
                          std::vector<uint8_t>(packet.block.begin() + 7, packet.block.end() - 1));
        }
        break;
    case 2: // ACQ
        if (packet.command == 1)
            shutterTicks = (shutterTicks & ~0xFFFFFFFFull) | packet.value();
        else if (packet.command == 2)
            shutterTicks = (shutterTicks & 0xFFFFFFFFull) | uint64_t(packet.value() & 0xFFFF) << 32;
        else if (packet.command == 3)
            startShutter(chip, packet.d[3]);
        else if (packet.command == 4)
            stopShutter(chip);
        else if (packet.command == 5)
            triggerSettings = packet.d[3];
        break;
    case 3: // SPI
        if (packet.command == 1)
            std::copy(packet.d, packet.d + 4, spiParams);
        else if (packet.command == 2)
            chipSelect = packet.d[3];
        else if (packet.command == 0)
            spiData = packet.block;
        else if (packet.command == 3) {
            if (chipSelect == 4 && !spiData.empty())
                biasCodes.push_back(spiData[0]);
            if (chipSelect == 1) {
                // While hits stream, the ADC answers with one board record holding both raw
                // values, and only when DAC 29 is sensed; for other DACs nothing is sent.
                if (ddActive) {
                    if (sensedDac == 29)
                        chip.reply(boardRecord(4, 0, adcRaw28, adcRaw29));
                } else {
                    const uint16_t raw = sensedDac == 28 ? adcRaw28 : sensedDac == 29 ? adcRaw29 : adcRawOther;
                    const uint8_t bytes[2] = {uint8_t((raw >> 8) & 0x0F), uint8_t(raw)};
                    // adcReplyBytes can shorten the answer to one byte or none; the cap of 2 keeps
                    // the read inside the array.
                    chip.reply(bytes, std::min<size_t>(adcReplyBytes, 2));
                }
            }
        }
        break;
    case 4: // RST
        if (packet.command == 1) {
            // This reset drops queued replies and leaves the running modes, while command 2 drops
            // only the replies. DACs, registers and pixel data survive both.
            chip.clearReplies();
            ddActive = false;
            shutterPending = false;
            readingPixCfg = false;
        } else if (packet.command == 2) {
            chip.clearReplies();
        }
        break;
    case 5: // INFO
        if (packet.command == 1) {
            std::vector<uint8_t> text(25, 0);
            // The text is cut or padded with zeros to 25 bytes.
            std::copy(firmware.begin(), firmware.begin() + long(std::min<size_t>(firmware.size(), 25)), text.begin());
            chip.reply(text);
        }
        break;
    default:
        break;
    }
}

} // namespace ftdisim
