// The Brennor row readout board of the chip simulator.
#include "brennorrowboard.h"

#include <algorithm>
#include <cstring>

namespace ftdisim {

namespace {

// Models a board with up to seven data channels by answering row data, readout and acquisition
// packets itself and leaving the others to BrennorBoard. onCommand takes the model lock and picks
// the handler; the private methods rely on that lock already being held. The mux and pin words,
// set elsewhere, decide what a data block means and which chips answer. Pixels loaded by a data
// block come back later, interleaved by channel, through a full readout or the pieces of a TDI
// series.
constexpr int PIN_M1 = 4, PIN_OUTEN = 8;
const std::vector<uint8_t> kEndPacket = {0x55, 0x00, 0x05, 0, 0, 0, 0, 0, 0xAA};

} // namespace

BrennorRowBoard::BrennorRowBoard()
{
    firmware = "Firmware 1.2 TRA (11.10.2016)";
    for (Module& m : modules)
        m = Module();
}

// The channel gets a fresh chip, so pixels and DACs loaded earlier are gone. c must be 0 to 6, as
// the index is not checked.
void BrennorRowBoard::setChannel(int c, std::array<uint8_t, 3> fuses)
{
    std::lock_guard<std::recursive_mutex> hold(lock());
    channels[size_t(c)].present = true;
    channels[size_t(c)].chip = SimChip();
    channels[size_t(c)].chip.fuses = fuses;
}

// Channels come in ascending order, which fixes the interleaving in rowReadout. A mask of 0x05
// gives 0 and 2 if both hold a chip; bit 7 of the mask selects nothing.
std::vector<int> BrennorRowBoard::selectedChannels() const
{
    std::vector<int> selected;
    for (int c = 0; c < 7; ++c)
        if ((mux & (1u << c)) && channels[size_t(c)].present)
            selected.push_back(c);
    return selected;
}

void BrennorRowBoard::onCommand(Chip& chip, const Packet& packet)
{
    std::lock_guard<std::recursive_mutex> hold(lock());
    const uint8_t p = packet.peripheral, c = packet.command;
    // Packets handled here bypass BrennorBoard and go straight to PacketBoard at the end. For the
    // row count, 3592 is 449 * 8: a value of 919551 gives 919552 / 3592 = 256 rows, and a value
    // below 3591 gives 0.
    if (p == 1 && c == 0 && (packet.flags & 0x01))
        onRowData(chip, packet);
    else if (p == 1 && c == 4)
        rowReadout(chip);
    else if (p == 1 && c == 5)
        rowsPerPiece = (packet.value() + 1) / 3592;
    else if (p == 5 && (c == 1 || c == 2))
        rowAcquisition(chip, packet);
    else {
        BrennorBoard::onCommand(chip, packet);
        return;
    }
    PacketBoard::onCommand(chip, packet);
}

void BrennorRowBoard::onRowData(Chip& chip, const Packet& packet)
{
    const std::vector<uint8_t>& block = packet.block;
    const bool outen = (pinWord >> PIN_OUTEN) & 1;
    if (mux == 255) {
        if (!outen || !answerChannelTest || block.size() != 5)
            return;
        // Each present channel echoes the first four block bytes, seven positions apart: channel 2
        // returns block byte 1 at 7 + 7 + 2 = 16. Absent channels stay 0.
        std::vector<uint8_t> reply(35, 0);
        for (int ch = 0; ch < 7; ++ch)
            if (channels[size_t(ch)].present)
                for (int g = 0; g < 4; ++g)
                    reply[size_t(7 + 7 * g + ch)] = block[size_t(g)];
        reply.resize(std::min(reply.size(), channelTestBytes));
        if (!reply.empty())
            chip.reply(reply);
        return;
    }
    const std::vector<int> selected = selectedChannels();
    if (selected.size() != 1)
        return;
    SimChip& sim = channels[size_t(selected[0])].chip;
    // The first byte of the stream is skipped and anything past the chip block ignored; a shorter
    // block leaves the pixels as they were.
    if (((pinWord >> PIN_M1) & 1) && !outen) {
        if (block.size() >= 1 + kChipBlock)
            sim.pixels.assign(block.begin() + 1, block.begin() + long(1 + kChipBlock));
        return;
    }
    if (!outen || block.size() != 33)
        return;
    // The reply must be built before sim.dacs is overwritten, because a DAC write returns the
    // block of the write before it. The fuses overlay only this copy, not the stored DACs.
    std::array<uint8_t, 32> previous = sim.dacs;
    std::copy(sim.fuses.begin(), sim.fuses.end(), previous.begin() + 5);
    std::vector<uint8_t> out(33, 0);
    std::copy(previous.begin(), previous.end(), out.begin() + 1);
    std::copy(block.begin() + 1, block.end(), sim.dacs.begin());
    out.resize(out.size() - std::min(out.size(), dacReplyShortBy));
    chip.reply(out);
}

void BrennorRowBoard::rowReadout(Chip& chip)
{
    const std::vector<int> selected = selectedChannels();
    if (selected.empty())
        return;
    const size_t n = selected.size();
    // The n leading bytes come first, then byte j of chip k at k + (j + 1) * n; with two chips,
    // byte 0 of the second is at 3. A chip without a full pixel block reads as zeros.
    auto out = std::make_shared<std::vector<uint8_t>>(n * kChipStream + 9, 0);
    for (size_t k = 0; k < n; ++k) {
        const SimChip& sim = channels[size_t(selected[k])].chip;
        (*out)[k] = 0xFF; // the chip's leading byte
        if (sim.pixels.size() == kChipBlock)
            for (size_t j = 0; j < kChipBlock; ++j)
                (*out)[k + (j + 1) * n] = sim.pixels[j];
    }
    const uint8_t end[9] = {0x55, 0x01, 0, 0, 0, 0, 0, 0, 0xAA};
    std::copy(end, end + 9, out->end() - 9);
    // Cutting to 100 bytes also removes the end packet.
    if (truncateReadouts > 0) {
        --truncateReadouts;
        out->resize(std::min<size_t>(out->size(), 100));
    }
    chip.replyShared(out);
}

// Takes every present chip, whatever the mask selects. Two chips and 4 rows make 2 * 4 * 449 + 18
// = 3610 bytes: pixels start at 11, fill 3584 bytes and leave 15 zeros at the end.
std::shared_ptr<std::vector<uint8_t>> BrennorRowBoard::tdiPiece(uint64_t firstRow)
{
    std::vector<const SimChip*> chips;
    for (const Channel& ch : channels)
        if (ch.present)
            chips.push_back(&ch.chip);
    const size_t n = chips.size();
    auto out = std::make_shared<std::vector<uint8_t>>(n * rowsPerPiece * (kRowBytes + 1) + 18, 0);
    const size_t start = n + 9;
    for (size_t r = 0; r < rowsPerPiece; ++r) {
        // Rows wrap after 256, so a piece starting at row 250 has row 4 as its eleventh.
        const size_t row = size_t((firstRow + r) % 256);
        for (size_t k = 0; k < n; ++k) {
            if (chips[k]->pixels.size() != kChipBlock)
                continue;
            const uint8_t* from = chips[k]->pixels.data() + row * kRowBytes;
            uint8_t* to = out->data() + start + r * n * kRowBytes + k;
            for (size_t b = 0; b < kRowBytes; ++b)
                to[b * n] = from[b];
        }
    }
    out->resize(out->size() - std::min(out->size(), tdiPieceShortBy));
    return out;
}

void BrennorRowBoard::rowAcquisition(Chip& chip, const Packet& packet)
{
    const double msPerTick = 1e-5; // 100 MHz
    if (packet.command == 2) {
        // Stopping a series throws away every unread reply before the tail is queued; stopping a
        // running exposure brings its end packet forward. With neither running, nothing is sent.
        if (mTdiRunning) {
            chip.clearReplies();
            chip.reply(std::vector<uint8_t>(tdiTailBytes, 0x33));
        } else if (mExposing || std::chrono::steady_clock::now() < mEnd) {
            chip.clearReplies();
            chip.reply(kEndPacket);
        }
        mTdiRunning = false;
        mExposing = false;
        exposing = false;
        mEnd = {};
        return;
    }
    const bool triggered = (packet.d[0] & 0x06) != 0;
    if (packet.d[0] & 0x01) {
        tdiStepsAsked = packet.value() & 0xFFFFFF;
        mTdiRunning = true;
        // The whole series is queued now with rising delays. At 1000 ticks and 256 rows a piece
        // takes 2.56 ms, so the third becomes readable after 7.68 ms.
        const double pieceMs = double(acqTicks) * msPerTick * rowsPerPiece;
        for (uint64_t i = 0; i < tdiStepsAsked; ++i)
            chip.replyShared(tdiPiece(i * rowsPerPiece), pieceMs * double(i + 1));
        tdiPiecesSent += size_t(tdiStepsAsked);
        return;
    }
    exposureBegins();
    // A dropped end packet, or a negative trigger delay on a triggered start, leaves the exposure
    // open until a stop command.
    if (dropEndPackets > 0) {
        --dropEndPackets;
        mExposing = exposing = true;
    } else if (triggered && triggerDelayMs < 0) {
        mExposing = exposing = true;
    } else {
        const double ms = double(acqTicks) * msPerTick + (triggered ? triggerDelayMs : 0);
        chip.reply(kEndPacket, ms);
        // mEnd lets a later stop tell whether this exposure is still running.
        mEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(int64_t(ms * 1000));
    }
}

} // namespace ftdisim
