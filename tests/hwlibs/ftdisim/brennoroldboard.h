// An old-firmware Brennor readout for the chip simulator: 6-byte frames (0x55, command, three
// argument bytes, XOR check byte), each answered by a frame of the same command that echoes
// the arguments unless the command has a reply of its own; chip modules selected by code.
// - Test answers the firmware bytes; Sys Freq / Meas Freq their MHz in the first byte; Chip
//   Count the selected module's chips in the third (the first module's when the selected code
//   has none; the configured count when one is sent);
//   Read AD the channel's 12-bit value ((high & 0x0F), low, 0).
// - SwitchModule (0x68 code code code, or 0x43 0 0 code) selects a module by code; a code
//   without a module selects no chips.
// - Write FSR: acknowledgement, then the module's chips x 33 bytes from the host, answered
//   with as many bytes (a leading byte per chip, then each chip's previous 32-byte block with
//   its fuse bytes at 5-7) and the closing frame.
// - Write Matrix: acknowledgement, chips x 114,721 bytes (0xFF, the chips' 114,720-byte
//   blocks, padding), closing frame. Read Matrix: acknowledgement, a leading byte per chip,
//   the blocks, a 12-byte trailer, closing frame. Erase Matrix clears the selected module.
// - MEAS START: acknowledgement, Meas Status 22 22 22, and 44 44 44 after the timer's ticks
//   at the system clock. MEAS BREAK drops what is queued and answers 23 00 00 00.
// Faults: commands answered FF FF FF, closings FF FF FF, a silent readout, a dropped byte or
// a bad check or start byte in the next reply frame, a short matrix block, lost exposures, and
// everything the chip's Faults offer.
#pragma once

#include "frameboard.h"

#include <array>
#include <functional>
#include <map>
#include <mutex>

namespace ftdisim {

class BrennorOldBoard : public FrameBoard {
public:
    static constexpr size_t kChipStream = 114721;
    static constexpr size_t kChipBlock = 114720;

    struct SimChip {
        std::array<uint8_t, 3> fuses{{0, 0, 0}};
        std::array<uint8_t, 32> dacs{};
        std::vector<uint8_t> pixels = std::vector<uint8_t>(kChipBlock, 0);
    };

    BrennorOldBoard() = default;

    // n chips with the given fuses on the module of that code.
    void setModule(int code, int chips, std::array<uint8_t, 3> fuses = {{0x86, 0x40, 0x19}});

    // ---- set up by the test (under lock()) ----
    std::array<uint8_t, 3> firmware{{0x95, 0x0C, 0x83}};
    uint8_t sysFreq = 20;
    uint8_t measFreq = 80;
    std::map<int, std::vector<SimChip>> modules;
    std::array<uint16_t, 17> adc{};
    int refuseCommand = -1;   // acknowledged FF FF FF ...
    int refuseTimes = -1;     // ... this many times (-1: always)
    int refuseData = -1;      // its closing frame is FF FF FF
    bool silent = false;      // answers nothing
    bool dropByteNext = false;   // the next reply frame loses its third byte
    bool badCheckNext = false;   // the next reply frame has a wrong check byte
    bool badStartNext = false;   // the next reply frame starts with 0xAA
    size_t shortReadBy = 0;      // the next matrix read sends this many bytes fewer
    int loseExposures = 0;       // the next this many exposures never end
    // Called at every exposure start with its number: may change the chips.
    std::function<void(int, BrennorOldBoard&)> onExposure;

    // ---- what the host did (and commands()) ----
    // The DAC streams written to each module code, in order.
    std::vector<std::pair<int, std::vector<uint8_t>>> fsrWrites() const;
    uint64_t timerTicks() const;
    int exposures() const;
    int selectedModule() const;

protected:
    size_t onFrame(Chip& chip, const Frame& f) override;
    void onBlock(Chip& chip, const Frame& f) override;
    void clearRecords() override { mFsr.clear(); }

private:
    void answer(Chip& chip, std::vector<uint8_t> bytes, double delayMs = 0);
    void answerFrame(Chip& chip, uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, double delayMs = 0);
    std::vector<SimChip>& selected();

    std::vector<std::pair<int, std::vector<uint8_t>>> mFsr;
    std::vector<SimChip> mNone;
    int mSelected = 0;
    uint32_t mTimerL = 0, mTimerH = 0;
    int mExposures = 0;
};

} // namespace ftdisim
