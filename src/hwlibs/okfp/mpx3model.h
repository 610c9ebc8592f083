// Simulated Medipix3 board ("mpx3" family): the generic board protocol (okfpsim.h) plus
//   0x04000001  write: pin word (bit 0 PWR, 1 RST active low, 2 ENIN active low, 3 FCLR,
//               4 SHTR, 5 SHRCRW, 6 SYNCLK: every write with it set counts one clock pulse);
//               read: bit 0 shutter timer running, bit 1 test pulses running
//   0x04000002  chip data output enable
//   0x04000003  counter read: 0xA0000000 | (32 x words - 2) queues 4 x words bytes: 4 head
//               bytes, the counter stream the OMR selects, zeros
//   0x04000004/5  shutter time in ticks of the 100.81 MHz clock (40 bits)
//   0x04000006  opens the shutter for that time
//   0x04000008  test pulses: count in bits 31-17, half period (ticks) in bits 15-0; running
//               for count x 2 x half period (or for ever when stuck)
// and one Medipix3 chip behind peripheral 4: while powered, out of reset and with ENIN low it
// takes the pipe-in frames: an OMR frame (12 bytes, byte 1 = 0x30, the image in bytes 3-8),
// then by the OMR's mode a DAC frame (mode 1, 36 bytes), a CTPR frame (mode 5, 52 bytes), a
// counter-load half (mode 2 low / 6 high, 49212 bytes; two halves load the counter) or a chip
// ID request (mode 7, 40 bytes; with the output enabled it answers 40 bytes whose bytes 24-26
// hold the fuse bytes, bit order reversed). Counters are kept as 12-bit shift-register states;
// reads encode them in the OMR's depth (1: count bit 0, 6: the 6-bit state of the count, 12 and
// 24: the 12-bit state) and column and row selection.
#pragma once

#include "okfpsim.h"

#include <array>
#include <chrono>
#include <vector>

namespace okfpsim {

class OKFPSIM_API Mpx3Model : public BoardModel {
public:
    static constexpr size_t kPixels = 65536;

    explicit Mpx3Model(const BoardSpec& spec);

    void reset() override;
    int writeRegister(uint32_t address, uint32_t value) override;
    int readRegister(uint32_t address, uint32_t* value) override;
    void dataIn(unsigned peripheral, const uint8_t* data, size_t length) override;

    // Counter 0 (low) or 1 (high) counts the given values (the low 12 bits).
    void setCounts(int counter, const std::vector<uint32_t>& counts);
    // The counts the counter holds (decoded from its states).
    std::vector<uint32_t> counts(int counter) const;
    const std::vector<uint16_t>& states(int counter) const { return mStates[size_t(counter & 1)]; }
    static uint16_t state12(uint32_t count);
    static uint16_t count12(uint16_t state);
    static uint8_t state6(uint32_t count);

    // The OMR image as last loaded (6 bytes) and its fields.
    const std::array<uint8_t, 6>& omrImage() const { return mOmr; }
    unsigned omrField(unsigned first, unsigned bits) const;
    unsigned mode() const { return omrField(0, 3); }
    const std::array<uint16_t, 27>& dacs() const { return mDacs; }
    const std::array<uint8_t, 32>& ctpr() const { return mCtpr; }
    int dacFrames() const { return mDacFrames; }
    int omrFrames() const { return mOmrFrames; }
    uint32_t pinWord() const { return mPins; }
    unsigned syncClocks() const { return mSyncClocks; }
    bool shutterRunning() const;
    bool testPulsesRunning() const;
    int testPulseRuns() const { return mTpRuns; }
    uint32_t lastTestPulseWord() const { return mTpWord; }

    // Fuse bytes the chip ID read returns (before bit reversal): letter/number, wafer low,
    // wafer high.
    std::array<uint8_t, 3> fuses = {0x1A, 0x2B, 0x03};
    bool stuckTestPulses = false;
    bool chipPresent = true;

private:
    bool takesCommands() const;
    std::vector<uint8_t> counterStream(int counter) const;

    uint32_t mPins = 0;
    std::array<uint8_t, 6> mOmr = {};
    std::array<uint16_t, 27> mDacs = {};
    std::array<uint8_t, 32> mCtpr = {};
    std::array<std::vector<uint16_t>, 2> mStates;
    std::vector<uint8_t> mLoad;
    int mLoadHalves = 0;
    int mDacFrames = 0;
    int mOmrFrames = 0;
    unsigned mSyncClocks = 0;
    std::chrono::steady_clock::time_point mShutterEnd;
    std::chrono::steady_clock::time_point mTpEnd;
    int mTpRuns = 0;
    uint32_t mTpWord = 0;
};

} // namespace okfpsim
