// A Brennor readout board with Medipix3 chips for the chip simulator: what BrennorBoard
// serves (firmware text, board CPU, ADC, bias DAC, flash) and, on peripheral MPX and ACQ,
// five readout channels of zero, one or two chips each.
//
//   MPX CHAN        00 00 den sel: the selected channels and those whose data go out.
//   MPX 255 block   12 or 24 bytes: the OMR (its sense-DAC code kept per selected channel);
//                   36 bytes in mode 5: the CTPR of the selected channels; 38 or 76 bytes with flags 0x07: the chip-ID
//                   probe of the selected channel (byte 1 0x50 with two chips, the fuses
//                   bit-reversed at 23-26 and 62-64); 37 x n bytes: DACs (kept); 49,207 x n
//                   bytes: one half of a counter write (mode 2 counter 0, mode 6 counter 1).
//   MPX 5..8        the two readout OMRs; the mode-0 one gives the readout window.
//   MPX START       a readout of the data-enabled channels (code 0, 1 or 3 and the bit count).
//   MPX 4           the readout the acquisitions send after each exposure.
//   ACQ START       per frame: the 9-byte end packet after the exposure, then the readout; in
//                   TDI (one-row window) one row readout per row time; flag 8: continuous
//                   read-write, all frames from one start.
//   ACQ STOP        drops what is still queued.
//   MPX DATA block  (flags 0x05) clears every counter (fast clear).
//   ADC channel 0   the chips' analog output: the value listed for the sense code of the one
//                   channel whose OMR routes a sense DAC (adc[0] when none or several do or
//                   the code is not listed).
// Fault knobs make the end packet or the stream go missing or short.
#pragma once

#include "brennorboard.h"
#include "mpx3board.h"

#include <array>
#include <cstdint>
#include <vector>

namespace ftdisim {

class BrennorMpx3Board : public BrennorBoard {
public:
    struct Channel {
        int chips = 0;
        // Per chip: the fuse bytes b0 (letter << 4 | number), b1 (wafer low), b2 (wafer high).
        std::array<std::array<uint8_t, 3>, 2> fuses{};
        bool stuckHigh = false; // the ID probe reads all ones
        // Per chip and counter: 65,536 12-bit states, row by row.
        std::array<std::array<std::vector<uint16_t>, 2>, 2> counters;
        std::vector<std::vector<uint8_t>> dacBlocks; // every DAC block written, in order
        unsigned senseCode = 0;                      // sense-DAC code of the last OMR
        std::vector<std::pair<unsigned, uint16_t>> analog; // ADC counts by sense code
        std::vector<uint8_t> ctpr;                   // the last CTPR block (36 bytes)
    };

    BrennorMpx3Board();

    void onCommand(Chip& chip, const Packet& packet) override;
    std::vector<uint8_t> spiDevice(uint8_t chipSelect, const std::vector<uint8_t>& out) override;

    // n chips (0, 1 or 2) on channel c with the fuses of an ID such as "H00-W0064".
    void setChannel(int c, int chips, uint8_t b0 = 0x80, uint16_t wafer = 64);
    // The stream of one readout: counter code (0, 1, 3), bit count N, channel mask.
    std::vector<uint8_t> readoutStream(unsigned code, uint32_t bits, uint32_t mask) const;
    // One TDI row readout (row r of the window) of the data-enabled channels.
    std::vector<uint8_t> tdiRow(unsigned row) const;

    std::array<Channel, 5> channels;
    bool twoChipsSet = false;     // MPX 10 came
    uint32_t sel = 0, den = 0;
    Mpx3Omr omr;                  // the last OMR block
    Mpx3Omr readoutOmr;           // readout OMR of mode 0
    uint8_t readoutOmrBytes[8] = {0};
    uint8_t readCode = 0;
    uint32_t readBits = 0;
    uint64_t timerTicks = 0;
    uint8_t triggerSettings = 0;
    bool crwOn = false;
    std::vector<Packet> starts;   // every ACQ START
    size_t tdiRowLimit = 1024;    // rows queued at most per start (long series are cut here)
    double measuredTicksExtra = 0; // added to the end packet's tick count

    // ---- faults ----
    bool dropEndPacket = false;
    bool dropStream = false;
    size_t streamShortBy = 0;
    bool hugeEndTicks = false;

private:
    void chipData(Chip& chip, const Packet& packet);
    void acqStart(Chip& chip, const Packet& packet);
    std::vector<uint8_t> endPacket() const;
    int mWritePass[2] = {0, 0};
};

} // namespace ftdisim
