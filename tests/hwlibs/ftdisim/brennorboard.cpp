// The new-firmware Brennor readout board of the chip simulator.
#include "brennorboard.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ftdisim {

namespace {

constexpr int PIN_M1 = 4, PIN_OUTEN = 8;

// Mirrors the low eight bits, so bit 0 becomes bit 7: 0x13 gives 0xC8.
uint8_t reversed(unsigned value)
{
    unsigned b = value & 0xFF, r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i))
            r |= 0x80u >> i;
    return uint8_t(r);
}

// Writes from byte 2 on, without a terminator, and cuts text that does not fit. The reply must
// hold at least two bytes, or the unsigned subtraction wraps.
void putText(std::vector<uint8_t>& reply, const std::string& text)
{
    const size_t n = std::min(text.size(), reply.size() - 2);
    std::memcpy(reply.data() + 2, text.data(), n);
}

} // namespace

BrennorBoard::BrennorBoard()
{
    setModule(0, 1);
}

// The row is stored as 12 - row, so 12..-3 become 0..15 in the upper four bits. C, 11, 37 with the
// Timepix bit gives 0x13, 0x25, 0x08, mirrored to C8 A4 10.
std::array<uint8_t, 3> BrennorBoard::fusesFor(char letter, int row, int wafer, bool timepix)
{
    const unsigned a = unsigned(letter - 64) + 16u * unsigned(12 - row);
    const unsigned b = unsigned(wafer) & 0xFF;
    const unsigned c = ((unsigned(wafer) >> 8) & 7) | (timepix ? 8u : 0u);
    return {{reversed(a), reversed(b), reversed(c)}};
}

// Chips are replaced, not updated: their DACs and pixels are lost, and the emptied chain makes the
// next count probe start from zeros. m must be 0 to 4.
void BrennorBoard::setModule(int m, int chips, std::array<uint8_t, 3> fuses)
{
    std::lock_guard<std::recursive_mutex> hold(mModel);
    modules[size_t(m)].answersClockTest = true;
    modules[size_t(m)].chips.assign(size_t(chips), SimChip());
    for (SimChip& chip : modules[size_t(m)].chips)
        chip.fuses = fuses;
    mChains[size_t(m)].clear();
}

std::vector<int> BrennorBoard::selectedModules() const
{
    std::vector<int> selected;
    for (int m = 0; m < 5; ++m)
        if (mux & (1u << m))
            selected.push_back(m);
    return selected;
}

void BrennorBoard::onCommand(Chip& chip, const Packet& packet)
{
    std::lock_guard<std::recursive_mutex> hold(mModel);
    const uint8_t p = packet.peripheral, c = packet.command;
    // Held back until the command below finds chip select 4. This path returns early, so
    // PacketBoard never sees the command.
    if (p == 4 && c == 0 && (packet.flags & 0x01) && chipSelect() == 0) {
        // A byte for a device that is selected afterwards (the bias DAC).
        mPendingSpi = packet.block.empty() ? 0 : packet.block[0];
        return;
    }
    if (p == 4 && c == 3 && chipSelect() == 4)
        biasCodes.push_back(mPendingSpi);
    if (p == 2 && c == 1 && answerInfo) {
        // Zero-padded to 29 bytes; the default firmware text fills them exactly, leaving no
        // terminator.
        std::vector<uint8_t> reply(29, 0);
        std::memcpy(reply.data(), firmware.data(), std::min(firmware.size(), reply.size()));
        chip.reply(reply);
    } else if (p == 1 && c == 1) {
        pinWord = uint32_t(packet.d[2]) << 8 | packet.d[3];
    } else if (p == 1 && c == 2) {
        mux = packet.d[3];
    } else if (p == 1 && c == 3) {
        // Does not depend on mux. With modules 0 and 2 answering, each even byte from 2 to 14 is
        // 0x05.
        std::vector<uint8_t> reply(15, 0);
        for (int m = 0; m < 5; ++m)
            if (modules[size_t(m)].answersClockTest)
                for (int i = 2; i < 15; i += 2)
                    reply[size_t(i)] |= uint8_t(1u << m);
        reply[0] = 0x5A;
        chip.reply(reply);
    } else if (p == 1 && c == 0 && (packet.flags & 0x01)) {
        onData(chip, packet);
    } else if (p == 1 && c == 5) {
        mReadSize = packet.value();
    } else if (p == 1 && c == 4) {
        // A stored value of 1000 asks for 1010 bytes: 1001 of data and the 9 of the end packet.
        readout(chip, mReadSize + 10);
    } else if (p == 5) {
        acquisition(chip, packet);
    }
    // Commands handled above still reach the base class, except the held SPI byte.
    PacketBoard::onCommand(chip, packet);
}

void BrennorBoard::acquisition(Chip& chip, const Packet& packet)
{
    static const std::vector<uint8_t> endPacket = {0x55, 0x00, 0x05, 0, 0, 0, 0, 0, 0xAA};
    switch (packet.command) {
    case 1: {
        // Runs before the settings below are read, so a callback can still change the delay, the
        // ticks or the dropped packets of this very exposure.
        exposureBegins();
        const bool triggered = (packet.d[0] & 0x06) != 0;
        // Comes before the trigger test, so it also covers triggered starts. The exposure then
        // stays open until a stop, which does send the end packet.
        if (dropEndPackets > 0) {
            --dropEndPackets;
            exposing = true;
        } else if (triggered && triggerDelayMs < 0) {
            exposing = true;
        } else {
            // 50,000 ticks make one millisecond, so 5,000,000 ticks last 100 ms.
            const double ms = double(acqTicks) / 5e4 + (triggered ? triggerDelayMs : 0);
            chip.reply(endPacket, ms);
            mExposureEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(int64_t(ms * 1000));
        }
        break;
    }
    case 2:
        // A stop ends a running exposure at once: its end packet comes now.
        if (exposing || std::chrono::steady_clock::now() < mExposureEnd) {
            // The end packet queued at the start must go first, or the host would get two for one
            // exposure.
            chip.clearReplies();
            chip.reply(endPacket);
        }
        exposing = false;
        mExposureEnd = {};
        break;
    // Each half of the tick count keeps the other, so a new low word leaves the earlier high 16
    // bits in force.
    case 3: acqTicks = (acqTicks & ~0xFFFFFFFFull) | packet.value(); break;
    case 4: acqTicks = (acqTicks & 0xFFFFFFFFull) | uint64_t(packet.value() & 0xFFFF) << 32; break;
    case 5: trgStgValue = packet.value(); break;
    default: break;
    }
}

void BrennorBoard::exposureBegins()
{
    std::lock_guard<std::recursive_mutex> hold(mModel);
    // Numbers start at 0. The count is raised before the callback, which therefore sees
    // exposures() at number + 1; the recursive mutex lets it call back into the board.
    const int number = mExposures++;
    if (onExposure)
        onExposure(number, *this);
}

int BrennorBoard::exposures()
{
    std::lock_guard<std::recursive_mutex> hold(mModel);
    return mExposures;
}

void BrennorBoard::onData(Chip& chip, const Packet& packet)
{
    const std::vector<int> selected = selectedModules();
    // Data needs exactly one selected module; with none or several it is dropped without a reply.
    if (selected.size() != 1)
        return;
    Module& module = modules[size_t(selected[0])];
    const size_t n = module.chips.size();
    const std::vector<uint8_t>& block = packet.block;
    if (pin(PIN_M1) && !pin(PIN_OUTEN)) {
        // A block too short for all chips changes nothing. The leading byte is skipped, and no
        // reply is sent.
        if (block.size() < 1 + n * kChipBlock)
            return;
        for (size_t c = 0; c < n; ++c)
            module.chips[c].pixels.assign(block.begin() + long(1 + c * kChipBlock),
                                          block.begin() + long(1 + (c + 1) * kChipBlock));
        return;
    }
    std::vector<uint8_t> out(block.size(), 0);
    // Without the n > 0 test an empty block would pass as a DAC stream for a module without chips.
    if (n > 0 && block.size() == 33 * n) {
        for (size_t c = 0; c < n; ++c) {
            // The reply runs one write behind. Fuses go into this copy only, so the stored DAC
            // block stays as written.
            std::array<uint8_t, 32> previous = module.chips[c].dacs;
            std::copy(module.chips[c].fuses.begin(), module.chips[c].fuses.end(), previous.begin() + 5);
            // The reply starts with 1 + n zero bytes, but the input has one leading byte. For one
            // chip the block starts at byte 2 of 33, so its last byte falls off the end.
            for (size_t i = 0; i < 32; ++i)
                if (1 + n + 32 * c + i < out.size())
                    out[1 + n + 32 * c + i] = previous[i];
            std::copy(block.begin() + long(1 + 32 * c), block.begin() + long(1 + 32 * c + 32),
                      module.chips[c].dacs.begin());
        }
        out.resize(out.size() - std::min(out.size(), dacReplyShortBy));
    } else if (module.stuckHigh) {
        std::fill(out.begin(), out.end(), 0xFF);
    } else {
        std::vector<uint8_t>& chain = mChains[size_t(selected[0])];
        // The chain delays data by n + 1 bytes. With one chip and a zeroed chain, sending A B C
        // returns 0 0 A and keeps B C for the next block.
        chain.resize(n + 1, 0);
        std::vector<uint8_t> all(chain);
        all.insert(all.end(), block.begin(), block.end());
        std::copy(all.begin(), all.begin() + long(out.size()), out.begin());
        chain.assign(all.end() - long(n + 1), all.end());
    }
    // OUTEN gates only the reply; DACs and chain have already changed.
    if (pin(PIN_OUTEN))
        chip.reply(out);
}

void BrennorBoard::readout(Chip& chip, uint32_t length)
{
    const std::vector<int> selected = selectedModules();
    if (selected.empty() || length < 9)
        return;
    const size_t channels = selected.size();
    std::vector<std::vector<uint8_t>> streams;
    size_t longest = 0;
    for (int m : selected) {
        const Module& module = modules[size_t(m)];
        // Chips whose pixel block is not exactly kChipBlock bytes read as zeros.
        std::vector<uint8_t> s(1 + module.chips.size() * kChipStream, 0);
        const size_t n = module.chips.size();
        for (size_t c = 0; c < n; ++c)
            if (module.chips[c].pixels.size() == kChipBlock)
                std::copy(module.chips[c].pixels.begin(), module.chips[c].pixels.end(),
                          s.begin() + long(1 + n + c * kChipBlock));
        longest = std::max(longest, s.size());
        streams.push_back(std::move(s));
    }
    // Surplus bytes lengthen the data area, so the end packet stays last.
    auto out = std::make_shared<std::vector<uint8_t>>(length + readoutSurplus, 0);
    const size_t dataBytes = out->size() - 9;
    for (size_t k = 0; k < longest; ++k)
        for (size_t c = 0; c < channels; ++c) {
            // With two modules, even bytes come from the lower-numbered one and odd bytes from the
            // other. A shorter stream is filled with zeros to keep the interleave in step.
            const size_t at = k * channels + c;
            if (at >= dataBytes)
                break;
            (*out)[at] = k < streams[c].size() ? streams[c][k] : 0;
        }
    const uint8_t end[9] = {0x55, 0x01, 0, 0, 0, 0, 0, 0, 0xAA};
    std::copy(end, end + 9, out->end() - 9);
    if (truncateReadouts > 0) {
        --truncateReadouts;
        // Cutting after the end packet is in place removes it from any readout of 109 bytes or
        // more.
        out->resize(std::min<size_t>(out->size(), 100));
    }
    chip.replyShared(out);
}

std::vector<uint8_t> BrennorBoard::spiDevice(uint8_t chipSelect, const std::vector<uint8_t>& out)
{
    std::lock_guard<std::recursive_mutex> hold(mModel);
    std::vector<uint8_t> reply(out.size(), 0);
    if (out.empty())
        return reply;
    if (chipSelect == 1 && out.size() >= 2) {
        // The four channel bits span two bytes: channel 5 arrives as 2 in the low bits of the
        // first and a set top bit in the second.
        mAdcChannel = ((out[0] & 7) << 1) | (out[1] >> 7);
        const uint16_t v = adc[size_t(mAdcChannel)];
        reply[0] = uint8_t((v >> 8) & 0x0F);
        reply[1] = uint8_t(v);
        return reply;
    }
    // An absent CPU answers zeros of the full length, not a short reply.
    if (chipSelect != 7 || !cpu.present || reply.size() < 4)
        return reply;
    switch (out[0]) {
    case 0x02: reply[2] = cpu.status; break;
    case 0x03: putText(reply, cpu.names); break;
    case 0x04:
        // With two texts, the third and later requests repeat the second. The empty check keeps
        // size() - 1 from wrapping.
        if (!cpu.values.empty())
            putText(reply, cpu.values[std::min(size_t(cpu.valueReplies), cpu.values.size() - 1)]);
        ++cpu.valueReplies;
        break;
    case 0x05: putText(reply, cpu.version); break;
    case 0x06: putText(reply, cpu.statusText); break;
    case 0x80: cpu.setRequests.push_back(out); break;
    default: break;
    }
    return reply;
}

} // namespace ftdisim
