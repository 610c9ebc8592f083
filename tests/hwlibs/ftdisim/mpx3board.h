// A Tammet readout with one Medipix3 chip, as its firmware and the chip answer over the FTDI
// bus: pins (MPX PINS), the firmware text (INF INFO), the chip's operation mode register
// (MPX 255 with a 10-byte block) and its transfers by operation mode (chip ID and e-fuses,
// DACs written and read back, CTPR, both counters loaded in two halves and read with any
// counter depth and row/column selection through MPX START), the acquisition counter and
// shutter (ACQ CNTLOW/CNTHIGH, START with its 9-byte reply after the shutter time, STOP), the
// SPI ADC (MPX DATA f2 answers the last conversion), the bias DAC, the interface DAC and the
// configuration flash on chip select 3. Fault knobs make it answer short, late or not at all.
#pragma once

#include "ftdisim.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ftdisim {

// The operation mode register fields the model reads from a 10-byte frame.
struct Mpx3Omr {
    unsigned operationMode = 0, readWrite = 0, polarity = 0, readoutWidth = 0, discCsmSpm = 0, testPulseEnable = 0,
             counterDepth = 0, columnBlock = 0, columnBlockSelect = 0, rowBlock = 0, rowBlockSelect = 0,
             equalization = 0, colourMode = 0, chargeSumming = 0, gainMode = 0, senseDac = 0, extDac = 0;
    static Mpx3Omr parse(const uint8_t* frame);
};

class Mpx3Board : public PacketBoard {
public:
    Mpx3Board();

    void onCommand(Chip& chip, const Packet& packet) override;

    // ---- model (lock with mutex() when changed while the host runs) ----
    std::string firmware = "M3 FW 1.7";
    // The e-fuse bytes as the chip holds them (the host reverses each one's bit order).
    uint8_t fuses[3] = {0x23, 0x34, 0x01};
    std::array<uint16_t, 27> dacs{};
    std::array<uint8_t, 32> ctpr{};
    // The two counters of every pixel as the chip holds them (12-bit states; 24-bit reads take
    // the high counter as bits 12-23), row by row.
    std::vector<uint32_t> counters[2];
    Mpx3Omr omr;
    std::vector<std::vector<uint8_t>> omrFrames; // every OMR frame sent
    std::vector<uint32_t> pinHistory;
    uint64_t timerTicks = 0;
    uint32_t testPulseHalf = 0;
    std::vector<uint8_t> acqStarts;  // d0 of every ACQ START
    int acqStops = 0;
    std::vector<uint32_t> readBitCounts; // bit count of every MPX START
    std::vector<uint8_t> biasCodes;
    std::vector<std::vector<uint8_t>> ifDacFrames;
    std::vector<std::vector<uint8_t>> adcFrames;
    // ADC counts by channel; channel 0 answers by the OMR's sense DAC code when listed here.
    std::array<uint16_t, 16> adc{};
    std::vector<std::pair<unsigned, uint16_t>> senseAdc;

    // ---- faults ----
    bool acqReply = true;          // ACQ START is answered (after the shutter time)
    long streamReplyLimit = -1;    // an MPX START reply is cut to this many bytes
    long chipIdReplyLimit = -1;    // a chip-ID reply is cut to this many bytes
    bool adcReply = true;          // MPX DATA f2 answers a conversion

    std::recursive_mutex& mutex() { return mMutex; }

    // The stream the chip sends for a selection and depth (planes of 1, 6 or 12; a depth code
    // of 3 sends 12 planes of the counter read).
    std::vector<uint8_t> stream(const Mpx3Omr& omr, unsigned counter) const;
    // How many matrix writes came (each 49190-byte block counts one).
    int matrixBlocks = 0;

private:
    void chipTransfer(Chip& chip, const Packet& packet);
    void loadHalf(unsigned counter, const std::vector<uint8_t>& block);

    std::recursive_mutex mMutex;
    int mLoadHalf = 0;
    bool mAdcPending = false;
    unsigned mAdcChannel = 0;
    uint8_t mSelect = 0;
    double mAcqUntil = 0;
};

} // namespace ftdisim
