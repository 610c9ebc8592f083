// A Brennor row readout board for the chip simulator: the new-firmware board (firmware text,
// pins, SPI devices, board CPU, bias DAC, ADC, flash: BrennorBoard's) with up to seven data
// channels of one Timepix chip each instead of the chip modules.
//
// What the board answers, in brief:
//   TPX/MUX          d3 is the channel mask.
//   TPX/DATA block   with mask 255 and pin OUTEN set, the 5-byte channel test: 35 bytes, channel
//                    c with a chip answers 0xAA, 0xFF, 0x55, 0xAA at bytes 7 + c, 14 + c, 21 + c,
//                    28 + c (channelTestBytes cuts the reply, answerChannelTest drops it).
//                    With one channel selected and OUTEN set, a 33-byte DAC stream is answered
//                    with the chip's previous block one byte late (fuses at bytes 6..8); with M1
//                    set and OUTEN clear, a 114,721-byte stream loads the chip's pixels.
//   TPX/READOUT      the selected chips' 114,721-byte streams interleaved byte by byte, then
//                    the end packet 55 01 .. AA.
//   TPX/5            the TDI readout bit count: rows per piece = (value + 1) / 3592.
//   ACQ/START        top byte bit 0 clear: one exposure of ACQ/CNTLOW ticks at 100 MHz, ended
//                    by the end packet (triggers, lost end packets, ACQ/STOP and the count
//                    of exposures as BrennorBoard's). Bit 0 set: a TDI series of (low 24
//                    bits) steps, one piece of chips x rows x 449 + 18 bytes per step, a
//                    step every rows x ticks; the
//                    rows are the chips' pixel rows in turn (row g of a chip is row g % 256 of
//                    its pixels). ACQ/STOP ends the series: the pieces not yet sent are dropped
//                    and a short tail of tdiTailBytes is sent.
// Thread-safe like PacketBoard; tests change the model under lock().
#pragma once

#include "brennorboard.h"

namespace ftdisim {

class BrennorRowBoard : public BrennorBoard {
public:
    static constexpr size_t kRowBytes = 448;

    struct Channel {
        bool present = false;
        SimChip chip;
    };

    BrennorRowBoard();

    void onCommand(Chip& chip, const Packet& packet) override;

    // A chip with the given fuses on channel c.
    void setChannel(int c, std::array<uint8_t, 3> fuses = fusesFor('D', 10, 300, true));

    // Lock the model around these.
    std::array<Channel, 7> channels;
    bool answerChannelTest = true;
    size_t channelTestBytes = 35;
    uint32_t rowsPerPiece = 1;  // from TPX/5
    uint64_t tdiStepsAsked = 0; // the low 24 bits of the last TDI start
    size_t tdiPiecesSent = 0;
    size_t tdiTailBytes = 5000;
    size_t tdiPieceShortBy = 0; // bytes missing at the end of every piece

private:
    std::vector<int> selectedChannels() const;
    void onRowData(Chip& chip, const Packet& packet);
    void rowReadout(Chip& chip);
    void rowAcquisition(Chip& chip, const Packet& packet);
    std::shared_ptr<std::vector<uint8_t>> tdiPiece(uint64_t firstRow);

    bool mExposing = false;
    bool mTdiRunning = false;
    std::chrono::steady_clock::time_point mEnd{};
};

} // namespace ftdisim
