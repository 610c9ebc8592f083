// A new-firmware Brennor readout board for the chip simulator: the firmware text (INF/INFO),
// up to five chip modules selected with TPX/MUX, the clock test, the chip chains (count probe,
// DAC streams with the chips' fuses in the read-back, matrix writes and readouts, serial or
// parallel), the board CPU on chip select 7, the ADC on chip select 1, the bias DAC on chip
// select 4 and the flash on chip select 3 (PacketBoard's).
//
// What the board answers, in brief:
//   TPX/CLKTEST      15 bytes; module m answers with bit m 0 in bytes 1, 3, ..., 13 and 1 in
//                    bytes 2, 4, ..., 14.
//   TPX/DATA block   only while pin OUTEN is set: a block of 33 x n bytes to a module of n
//                    chips is a DAC stream, answered with the chips' previous DAC blocks (one
//                    leading byte per chip, then 32 bytes per chip with the fuses at 5..7);
//                    other blocks pass through a chain of n + 1 bytes (the count probe).
//                    With M1 set (and OUTEN clear) a block of 114,721 x n bytes loads the
//                    module's chips (serial stream: 0xFF, then 114,720 bytes per chip).
//   TPX/5 + READOUT  value of TPX/5 + 10 bytes: the selected modules' chip streams, byte-
//                    interleaved when several are selected, ending with the end packet
//                    55 01 .. AA.
//   ACQ/START        the end packet 55 00 05 .. AA after the timer's exposure (ACQ/CNTLOW and
//                    CNTHIGH, 50 MHz ticks); a triggered start (trigger bits in d0) waits for
//                    the trigger (triggerDelayMs, never when negative) or for ACQ/STOP, which
//                    then sends the end packet.
// Thread-safe like PacketBoard; tests change the model under lock().
#pragma once

#include "ftdisim.h"

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ftdisim {

class BrennorBoard : public PacketBoard {
public:
    static constexpr size_t kChipStream = 114721;
    static constexpr size_t kChipBlock = 114720;

    struct SimChip {
        std::array<uint8_t, 3> fuses{{0, 0, 0}}; // bytes 5..7 of the chip's read-back block
        std::array<uint8_t, 32> dacs{};          // the last DAC block written
        std::vector<uint8_t> pixels;             // 114,720 bytes of pixel bits (zeros until loaded)
    };
    struct Module {
        bool answersClockTest = false;
        bool stuckHigh = false; // the count probe reads all ones
        std::vector<SimChip> chips;
    };
    struct Cpu {
        bool present = true;
        std::string version = "CPU 2.1";
        std::string names = "BiasVolt;BiasCurr;TempDet;*BiasSet";
        std::vector<std::string> values = {"10.5;0.25;31.0;10.0"}; // replies in turn, the last kept
        uint8_t status = 0;
        std::string statusText = "OK";
        std::vector<std::vector<uint8_t>> setRequests; // every 0x80 request
        int valueReplies = 0;
    };

    BrennorBoard();

    void onCommand(Chip& chip, const Packet& packet) override;
    std::vector<uint8_t> spiDevice(uint8_t chipSelect, const std::vector<uint8_t>& out) override;

    std::recursive_mutex& lock() { return mModel; }
    // Lock the model around these.
    std::string firmware = "Firmware 1.7 TLA (18.10.2016)";
    bool answerInfo = true;
    std::array<Module, 5> modules;
    Cpu cpu;
    std::array<uint16_t, 16> adc{};  // 12-bit readings per channel
    std::vector<uint8_t> biasCodes; // every code written to the bias DAC
    size_t readoutSurplus = 0;      // bytes put before the end packet beyond the asked length
    size_t dacReplyShortBy = 0;     // bytes missing at the end of every DAC read-back
    uint32_t mux = 0;
    uint32_t pinWord = 0;
    uint64_t acqTicks = 0;
    uint32_t trgStgValue = 0; // the last ACQ/TRGSTG value
    int dropEndPackets = 0;       // the next this many exposures end without an end packet
    double triggerDelayMs = -1;   // when a triggered exposure sees its trigger (-1: never)
    int truncateReadouts = 0;     // the next this many readouts send only their first 100 bytes
    bool exposing = false;        // an exposure waits for its trigger or its stop
    // Called at every exposure start (ACQ/START; each frame of a Medipix3 board's burst) with
    // its number: may change the chips.
    std::function<void(int, BrennorBoard&)> onExposure;
    int exposures();

    // Fuse bytes of a chip ID "Lrr-Wnnnn" (letter, row 12..-3, wafer) with the Timepix bit.
    static std::array<uint8_t, 3> fusesFor(char letter, int row, int wafer, bool timepix);
    // n chips with the given fuses on module m.
    void setModule(int m, int chips, std::array<uint8_t, 3> fuses = fusesFor('C', 11, 37, true));

protected:
    // Counts an exposure and hands it to onExposure (the model locked).
    void exposureBegins();

private:
    bool pin(int bit) const { return (pinWord >> bit) & 1; }
    std::vector<int> selectedModules() const;
    void onData(Chip& chip, const Packet& packet);
    void readout(Chip& chip, uint32_t length);
    void acquisition(Chip& chip, const Packet& packet);

    std::recursive_mutex mModel;
    uint32_t mReadSize = 0;
    std::chrono::steady_clock::time_point mExposureEnd{};
    int mExposures = 0;
    std::array<std::vector<uint8_t>, 5> mChains;
    uint8_t mPendingSpi = 0;
    int mAdcChannel = 0;
};

} // namespace ftdisim
