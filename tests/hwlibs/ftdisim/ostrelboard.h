// Board model of the Tammet readouts with the ostrel-family firmware: 6-byte frames (0x55,
// command, three data bytes, check byte = XOR of bytes 1-4), each answered by a frame of the
// same command. Commands with data (Write FSR, Write Matrix) carry the block's length in their
// three bytes; the block follows the acknowledgement and a completion frame ends it.
// - Test answers the firmware bytes; Sys Freq / Meas Freq their MHz; Chip Count its count in
//   the third byte; Read AD the channel's 16-bit value; command 55 the temperature word.
// - Write FSR answers chip count x 33 bytes (a leading byte per chip, then each chip's 32-byte
//   block with its fuse bytes at 5-7) in the serial firmware, nothing in the parallel one.
// - Read Matrix: serial firmware: acknowledgement, the chips' stream (a leading byte per chip
//   and their 114,720-byte blocks), the tick frames H and L, the completion; parallel
//   firmware: acknowledgement, the run-length records of the matrix, 24 closing bytes ending
//   55 20 FF FF FF DF.
// - MEAS START 0x40: acknowledgement, Meas Status 22 22 22, and after the exposure 44 44 44;
//   0xC0 (serial burst): acknowledgement, start frame, stream, tick frames, closing frame;
//   0xC0 in the parallel firmware: count compressed frames, each closed by a marker
//   55 17 .. 20 ...; MEAS BREAK drops what is queued and answers 35 00 00 00.
// - TP Start: acknowledgement, then TP Status after count x period.
// Faults: a command answered FF FF FF, FF FF FF completions, a corrupt check byte, replies cut
// to a few bytes, lost exposures, and everything the chip's Faults offer.
#pragma once

#include "frameboard.h"
#include "ftdisim.h"

#include <array>
#include <functional>
#include <mutex>

namespace ftdisim {

class OstrelBoard : public FrameBoard {
public:
    explicit OstrelBoard(bool parallel);

    // ---- set up by the test ----
    std::array<uint8_t, 3> firmware{{0x35, 0x0C, 0x05}};
    uint8_t sysFreq = 48;
    uint8_t measFreq = 48;
    int chips = 1;
    std::vector<std::array<uint8_t, 3>> fuses{{{0x86, 0x40, 0x19}}};
    std::array<uint16_t, 17> adc{};
    uint16_t temperature = 0;
    // Commands answered FF FF FF (acknowledgement) or whose completion is FF FF FF.
    int failCommand = -1;
    int failCompletion = -1;
    // The next reply frame gets a wrong check byte.
    bool corruptNext = false;
    // The next reply is cut to this many bytes (-1: whole).
    int cutNext = -1;
    // The next this many exposures send nothing after the acknowledgement.
    int loseExposures = 0;
    double timeScale = 1.0;
    // Serial firmware: the stream of the chips (chips x 114,721 bytes); parallel: the
    // run-length records sent for the matrix.
    std::vector<uint8_t> serialStream;
    std::vector<uint8_t> parallelRecords;
    // Called at every exposure with its number: may change the matrix.
    std::function<void(int, OstrelBoard&)> onExposure;

    // ---- what the host did (and commands()) ----
    uint64_t timerTicks() const;
    int exposures() const;

protected:
    size_t onFrame(Chip& chip, const Frame& f) override;
    void onBlock(Chip& chip, const Frame& f) override { handle(chip, f); }

private:
    // A frame without a block, or one whose block is complete.
    void handle(Chip& chip, const Frame& f);
    void answer(Chip& chip, std::vector<uint8_t> bytes, double delayMs = 0);

    const bool mParallel;
    uint32_t mTimerL = 0, mTimerH = 0;
    uint16_t mTpCount = 0, mTpPeriod = 0;
    int mExposures = 0;
};

} // namespace ftdisim
