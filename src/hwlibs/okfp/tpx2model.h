// Simulated Timepix2 board ("tpx2" family): the generic board protocol (okfpsim.h) plus
//   0x04000001  write: pin word (bit 0 PWR, 1 RST, 2 ENIN, 3 SHTR); read: status word
//               (bit 0 matrix CC, bit 1 read ready, bit 3 acquisition running)
//   0x04000002  chip data output enable
//   0x04000004  chip read: command code in bits 31-24, bit count - 2 in bits 23-0; the block
//               (9 header bytes, the stream, 3 bytes) goes to the output FIFO
//   0x04000006/7  shutter length in ticks of the 100.81 MHz clock (40 bits)
//   0x04000008  starts an acquisition: running for the shutter length (bit 8 set: only after
//               trigger())
//   0x04000009  aborts the acquisition
//   0x0400000A  combined counter read: the blocks of the masked counters A-D in this order
//   0x0400000B  test-pulse run (0xF0 digital, 0xF1 analog)
// and one chip behind peripheral 4: while powered, out of reset and with ENIN low it parses
// the pipe-in frames (code twice, a zero byte, the data, zero padding to whole words) and,
// when output is enabled (wire-in 0 bit 8 and register 2), answers each with a block of the
// frame's size carrying its answer bytes from byte 8. The chip keeps its OMR, DACs, DAC-out
// code, test-pulse settings, e-fuse word and address, the trim and configuration memories
// and four counters as shift-register states; tests give counts, the model encodes them.
#pragma once

#include "okfpsim.h"

#include <array>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

namespace okfpsim {

class OKFPSIM_API Tpx2Model : public BoardModel {
public:
    static constexpr size_t kPixels = 65536;

    explicit Tpx2Model(const BoardSpec& spec);

    void reset() override;
    int writeRegister(uint32_t address, uint32_t value) override;
    int readRegister(uint32_t address, uint32_t* value) override;
    void dataIn(unsigned peripheral, const uint8_t* data, size_t length) override;

    // Counter 0-3 (A-D) counts the given values (10 bits for A and B, 4 for C and D; larger
    // counts saturate); the chip holds the matching register states.
    void setCounts(int counter, const std::vector<uint16_t>& counts);
    // The register states a counter holds (what a write left, or the encoded counts).
    const std::vector<uint16_t>& counterStates(int counter) const { return mCounters[size_t(counter & 3)]; }
    // The count a register state stands for (width 10 or 4).
    static uint16_t countOf(uint16_t state, int width);
    static uint16_t stateOf(uint16_t count, int width);

    // Chip: present (a missing chip never answers), its memories and settings.
    void setChipPresent(bool present) { mChipPresent = present; }
    void setStuckRunning(bool stuck) { mStuckRunning = stuck; }
    // Ends the trigger wait of an acquisition started with the hardware-start bit.
    void trigger();
    // The address read back is off by one (a chip whose fuse addressing fails).
    void setBadFuseAddress(bool bad) { mBadFuseAddress = bad; }

    uint32_t pinWord() const { return mPins; }
    bool running() const;
    std::array<uint8_t, 2> omr() const { return mOmr; }
    void setOmr(uint8_t b0, uint8_t b1) { mOmr = {b0, b1}; }
    // Value last written with a DAC command code (-1 when none).
    int dac(uint8_t code) const;
    int dacOut() const { return mDacOut; }
    int toaDivider() const { return mToaDivider; }
    int testPulseCount() const { return mTpCount; }
    int testPulseWidth() const { return mTpWidth; }
    int colHitThreshold() const { return mColHit; }
    int probe(int index) const { return mProbe[index & 1]; }
    const std::vector<uint8_t>& preamp() const { return mPreamp; }
    uint32_t efuses() const { return mEfuse; }
    void setEfuses(uint32_t word) { mEfuse = word; }
    // The order in which fuse bits were burned.
    const std::vector<int>& burned() const { return mBurned; }
    const std::vector<uint8_t>& trim() const { return mTrim; }
    const std::vector<uint8_t>& conf() const { return mConf; }
    int testPulseRuns() const { return mTpRuns; }
    int lastTestPulseCode() const { return mTpCode; }
    // Every chip command the chip took, in order: code and data bytes (padding included).
    const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& commands() const { return mCommands; }
    void clearCommands() { mCommands.clear(); }
    // Every register write, in order.
    const std::vector<std::pair<uint32_t, uint32_t>>& registerWrites() const { return mRegWrites; }
    void clearRegisterWrites() { mRegWrites.clear(); }

private:
    bool chipTakesCommands() const;
    bool outputEnabled() const;
    void pushBlock(uint8_t code, size_t bytes);
    void handleFrame(const uint8_t* data, size_t length);

    uint32_t mPins = 0;
    std::array<uint8_t, 2> mOmr = {0, 0};
    std::map<uint8_t, int> mDacs;
    int mDacOut = -1;
    int mToaDivider = -1;
    int mTpCount = -1;
    int mTpWidth = -1;
    int mColHit = -1;
    int mProbe[2] = {-1, -1};
    std::vector<uint8_t> mPreamp;
    uint32_t mEfuse = 0;
    uint8_t mFuseAddress = 0;
    std::vector<int> mBurned;
    std::vector<uint8_t> mTrim;
    std::vector<uint8_t> mConf;
    std::array<std::vector<uint16_t>, 4> mCounters;
    bool mChipPresent = true;
    bool mStuckRunning = false;
    bool mBadFuseAddress = false;
    bool mRunning = false;
    bool mWaitTrigger = false;
    double mRunSeconds = 0;
    std::chrono::steady_clock::time_point mRunStart;
    int mTpRuns = 0;
    int mTpCode = -1;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> mCommands;
    std::vector<std::pair<uint32_t, uint32_t>> mRegWrites;
};

} // namespace okfpsim
