// A Tammet readout with a Timepix3 chip, as the board firmware and the chip answer over the
// FTDI bus: board commands (pins, acquisition counter and shutter, SPI to the ADC and the
// bias DAC, resets, the firmware text), chip command packets with their 6-byte answers (data
// reply, then the command end 71 <group>), the register model (DACs, PLL, output, general
// configuration, power pulsing, test pulses, timer and shutter times, chip-ID fuses), the
// pixel configuration and test-pulse column register, the 0xA0 matrix readout of 65,536
// packets ending 71 A0, and the data-driven stream of 9-byte units (board records with
// flags and time extension, pixel units with the 24-bit arrival time, the end unit
// 71 B0 00 00). Fault knobs make it answer wrongly.
#pragma once

#include "ftdisim.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ftdisim {

// One chip packet the host sent (board command TPX 0 with a 10-byte block).
struct Tpx3Command {
    uint8_t header = 0, sub = 0, d1 = 0, d2 = 0;
    uint16_t word() const { return uint16_t(d1 << 8 | d2); }
};

// One hit of the data-driven stream.
struct Tpx3Hit {
    uint32_t column = 0, row = 0;
    uint64_t toa = 0;     // 25 ns ticks, full width
    uint32_t tot = 0;     // 0-1022 (1023 is sent as state 0)
    uint32_t ftoa = 0;    // 0-15
    uint32_t delay = 100; // readout delay of the arrival time behind the ToA (below 0x4000)
};

class Tpx3Board : public PacketBoard {
public:
    Tpx3Board();

    void onCommand(Chip& chip, const Packet& packet) override;

    // ---- model ----
    std::string firmware = "Firmware 3.1";
    std::array<uint16_t, 32> dacs{};
    uint16_t pllWord = 0, outputWord = 0, genWord = 0, pwrPulsingWord = 0;
    uint8_t tpPhase = 0, tpPeriod = 0;
    uint16_t tpNumber = 0;
    uint8_t sensedDac = 0xFF;
    uint8_t fuses[4] = {0x00, 0x00, 0x05, 0x21}; // data bytes 2-5 of the EF_READ reply
    uint64_t timer = 0;
    uint64_t shutterStart = 0x12345678ull, shutterEnd = 0x12345678ull + 40000000ull;
    std::vector<uint8_t> pixCfg;      // 65536 bytes as the host meant them
    std::vector<uint64_t> matrix;     // 65536 values: toa14 | tot10 << 14 | ftoa4 << 24 (raw codes)
    uint8_t ctpr[32] = {};            // as the host meant it
    uint32_t pins = 0;
    std::vector<uint32_t> pinHistory;
    uint8_t triggerSettings = 0;
    uint8_t spiParams[4] = {};
    uint8_t chipSelect = 0;
    std::vector<uint8_t> spiData;
    std::vector<uint8_t> biasCodes;   // every code sent to the bias DAC
    uint16_t adcRaw28 = 2048, adcRaw29 = 2048; // ADC counts with DAC 28 / 29 sensed
    uint16_t adcRawOther = 1000;
    uint64_t shutterTicks = 0;        // last counter, 12.5 ns units
    std::vector<uint8_t> acqStarts;   // argument of every ACQ START
    int acqStops = 0;
    std::vector<Tpx3Command> tpx3Commands;
    std::vector<uint8_t> lastMatrixPayload;

    // ---- data-driven stream ----
    // Hits sent during the next data-driven shutter, spread over it, in chunks of
    // chunkUnits units, with a board record before the first hit and whenever the time
    // extension changes. The end unit follows after the shutter time (or at ACQ STOP).
    std::vector<Tpx3Hit> ddHits;
    size_t chunkUnits = 4096;
    // Extra units put in front of hit number n (board records with flags, garbage).
    std::vector<std::pair<size_t, std::vector<uint8_t>>> ddInserts;
    bool ddSendEnd = true;   // false: the stream just stops (silence)
    bool ddActive = false;

    // ---- faults ----
    // The next `times` chip commands of this group header are answered with these bytes
    // instead of their answer.
    void overrideAnswer(uint8_t header, std::vector<uint8_t> bytes, int times = 1);
    long matrixPacketLimit = -1;  // matrix readout: send only this many packets and no end
    bool shutterAnswer = true;    // frame shutter: answer when it ends
    size_t adcReplyBytes = 2;     // bytes of an ADC answer that are sent

    // Wire forms, for tests and the generator.
    static void pixelPacket(uint32_t column, uint32_t row, uint32_t toaCode, uint32_t totCode, uint32_t ftoa,
                            uint8_t header, uint8_t out[6]);
    static uint32_t grayCode(uint32_t value) { return value ^ (value >> 1); }
    static uint32_t totState(uint32_t count); // the shift-register state of a ToT count
    static std::vector<uint8_t> boardRecord(uint8_t flags, uint64_t time, uint16_t first = 0, uint16_t second = 0);
    static std::vector<uint8_t> hitUnit(const Tpx3Hit& hit);
    static std::vector<uint8_t> endUnit();
    // The whole stream of a hit list (what the next data-driven shutter sends, end included).
    std::vector<uint8_t> ddStream() const;

private:
    void chipPacket(Chip& chip, const std::vector<uint8_t>& block);
    void dataFrame(Chip& chip, uint8_t header, const std::vector<uint8_t>& payload);
    void answer(Chip& chip, uint8_t header, const uint8_t* data);
    void startShutter(Chip& chip, uint8_t argument);
    void stopShutter(Chip& chip);

    std::recursive_mutex mutex;
    struct Override {
        uint8_t header;
        std::vector<uint8_t> bytes;
        int times;
    };
    std::vector<Override> overrides;
    bool readingPixCfg = false;
    bool shutterPending = false;
};

} // namespace ftdisim
