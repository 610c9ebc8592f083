// The ostrel-firmware Tammet board model.
#include "ostrelboard.h"

#include <algorithm>

namespace ftdisim {

namespace {

// These commands are followed by a data block; onFrame acknowledges them before the block comes
// and handle() completes them.
bool hasData(uint8_t command)
{
    return command == 33 || command == 36;
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more)
{
    out.insert(out.end(), more.begin(), more.end());
}

} // namespace

OstrelBoard::OstrelBoard(bool parallel) : mParallel(parallel)
{
    // The length of one chip's stream; handle() pads or cuts to this many bytes per chip when it
    // reads out.
    serialStream.assign(114721, 0);
    // A blank matrix: one record of 28,672 repeats of four zero bytes.
    parallelRecords = {0xFF, 0x6F, 0x00, 0x00, 0, 0, 0, 0};
}

uint64_t OstrelBoard::timerTicks() const
{
    // The mutex is recursive, so a thread that already holds it, such as one inside a callback,
    // can still call this.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return uint64_t(mTimerH) << 24 | mTimerL;
}

int OstrelBoard::exposures() const
{
    // Exposures dropped through loseExposures are not counted. A parallel run with readout adds
    // its whole frame count, any other start adds one.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mExposures;
}

// Applies the one-shot faults to a reply before queueing it. Corruption comes before cutting, so
// both can hit the same reply.
void OstrelBoard::answer(Chip& chip, std::vector<uint8_t> bytes, double delayMs)
{
    // A reply under 6 bytes leaves the fault armed for a later one.
    if (corruptNext && bytes.size() >= 6) {
        corruptNext = false;
        bytes[5] ^= 0x5A;
    }
    // A negative value means no cut; 0 empties the reply.
    if (cutNext >= 0) {
        bytes.resize(std::min(bytes.size(), size_t(cutNext)));
        cutNext = -1;
    }
    chip.reply(bytes, delayMs);
}

// Returns how many block bytes follow the frame, 0 for none.
size_t OstrelBoard::onFrame(Chip& chip, const Frame& f)
{
    if (!hasData(f.command)) {
        handle(chip, f);
        return 0;
    }
    // Acknowledge, then collect the block of the length the frame carries.
    if (failCommand == f.command) {
        // Returning 0 after the refusal means that no block is expected.
        answer(chip, frame(f.command, 0xFF, 0xFF, 0xFF));
        return 0;
    }
    answer(chip, frame(f.command, f.d[0], f.d[1], f.d[2]));
    // The length is 24 bits, high byte first: 0x01, 0xC0, 0x21 is 114721 bytes.
    const size_t length = size_t(f.d[0]) << 16 | size_t(f.d[1]) << 8 | f.d[2];
    // No block will follow to trigger the completion, so it is sent now.
    if (length == 0)
        handle(chip, f);
    return length;
}

void OstrelBoard::handle(Chip& chip, const Frame& f)
{
    const uint8_t c = f.command;
    if (failCommand == c) {
        answer(chip, frame(c, 0xFF, 0xFF, 0xFF));
        return;
    }
    // Only the closing frame of commands 33 and 36 and of a serial read 32 turns into a failure;
    // the data ahead of it still go out.
    const bool badCompletion = failCompletion == c;
    std::vector<uint8_t> out;
    switch (c) {
    case 0:
        answer(chip, frame(c, firmware[0], firmware[1], firmware[2]));
        return;
    case 53:
        answer(chip, frame(c, sysFreq, 0, 0));
        return;
    case 54:
        answer(chip, frame(c, measFreq, 0, 0));
        return;
    case 19:
        answer(chip, frame(c, 0, 0, uint8_t(chips)));
        return;
    case 64: {
        // A channel beyond the table reads 0. The value goes high byte first, while the
        // temperature below goes low byte first.
        const uint16_t v = f.d[0] < adc.size() ? adc[f.d[0]] : 0;
        answer(chip, frame(c, uint8_t(v >> 8), uint8_t(v), 0));
        return;
    }
    case 55:
        answer(chip, frame(c, uint8_t(temperature), uint8_t(temperature >> 8), 0));
        return;
    case 3:
        // Upper 24 bits of the 48-bit exposure time; command 4 sets the lower 24. Each leaves the
        // other alone.
        mTimerH = uint32_t(f.d[0]) << 16 | uint32_t(f.d[1]) << 8 | f.d[2];
        answer(chip, frame(c, f.d[0], f.d[1], f.d[2]));
        return;
    case 4:
        mTimerL = uint32_t(f.d[0]) << 16 | uint32_t(f.d[1]) << 8 | f.d[2];
        answer(chip, frame(c, f.d[0], f.d[1], f.d[2]));
        return;
    case 81:
        mTpCount = uint16_t(f.d[1] << 8 | f.d[2]);
        answer(chip, frame(c, f.d[0], f.d[1], f.d[2]));
        return;
    case 49:
        mTpPeriod = uint16_t(f.d[1] << 8 | f.d[2]);
        answer(chip, frame(c, f.d[0], f.d[1], f.d[2]));
        return;
    case 40: {
        answer(chip, frame(c, 0, 0, 0));
        // Two periods' worth of ticks per pulse, with sysFreq as ticks per microsecond. Period
        // 1000, count 100 and sysFreq 50 give 4 ms. A sysFreq of 0 counts as 1 to avoid dividing
        // by zero.
        const double ms = 2.0 * mTpPeriod * mTpCount / (sysFreq ? sysFreq : 1) / 1000.0;
        answer(chip, frame(50, 0, 0, 0), ms);
        return;
    }
    case 36: // Write FSR: the chain shifts the chips' blocks out
        if (!mParallel) {
            append(out, frame(c, f.d[0], f.d[1], f.d[2]));
            out.erase(out.begin(), out.end());
            // One zero byte per chip precedes the 32-byte blocks, so two chips give 2 + 64 = 66
            // bytes before the completion frame.
            out.assign(size_t(chips), 0);
            for (int k = 0; k < chips; ++k) {
                std::vector<uint8_t> block(32, 0);
                // A chip without an entry sends an all-zero block. An entry goes in at offset 5
                // and may have at most 27 bytes.
                if (size_t(k) < fuses.size())
                    std::copy(fuses[size_t(k)].begin(), fuses[size_t(k)].end(), block.begin() + 5);
                append(out, block);
            }
        }
        append(out, badCompletion ? frame(c, 0xFF, 0xFF, 0xFF) : frame(c, 0, 0, 0));
        answer(chip, out);
        return;
    case 33: // Write Matrix: the stream becomes the matrix
        // An empty block, or a parallel board, leaves the current matrix as it is.
        if (!mParallel && !f.block.empty())
            serialStream.assign(f.block.begin(), f.block.end());
        answer(chip, badCompletion ? frame(c, 0xFF, 0xFF, 0xFF) : frame(c, 0, 0, 0));
        return;
    case 32: { // Read Matrix
        append(out, frame(c, 0, 0, 0));
        const uint64_t ticks = uint64_t(mTimerH) << 24 | mTimerL;
        if (mParallel) {
            append(out, parallelRecords);
            append(out, frame(22, uint8_t(ticks >> 40), uint8_t(ticks >> 32), uint8_t(ticks >> 24)));
            append(out, frame(23, uint8_t(ticks >> 16), uint8_t(ticks >> 8), uint8_t(ticks)));
            append(out, frame(6, 0x44, 0x44, 0x44));
            append(out, {0x55, 0x20, 0xFF, 0xFF, 0xFF, 0xDF});
        } else {
            // Works on a copy, so that resizing for the chip count leaves serialStream at its own
            // length.
            std::vector<uint8_t> stream = serialStream;
            stream.resize(size_t(chips) * 114721, 0);
            append(out, stream);
            append(out, frame(22, uint8_t(ticks >> 40), uint8_t(ticks >> 32), uint8_t(ticks >> 24)));
            append(out, frame(23, uint8_t(ticks >> 16), uint8_t(ticks >> 8), uint8_t(ticks)));
            append(out, badCompletion ? frame(c, 0xFF, 0xFF, 0xFF) : frame(c, 0, 0, 0));
        }
        answer(chip, out);
        return;
    }
    case 34: { // MEAS START
        const uint64_t ticks = uint64_t(mTimerH) << 24 | mTimerL;
        // 5,000,000 ticks at a sysFreq of 50 last 100 ms before timeScale, which lets a test
        // shorten the wait. The tick count reported to the host is not scaled.
        const double ms = double(ticks) / (sysFreq ? sysFreq : 1) / 1000.0 * timeScale;
        // The frame carries the count less one: 0 asks for one frame and 0xFFFF for 65536, which
        // needs more than 16 bits.
        const uint32_t count = (uint32_t(f.d[1]) << 8 | f.d[2]) + 1;
        answer(chip, frame(c, f.d[0], f.d[1], f.d[2]));
        // The start is acknowledged but nothing follows, so the host waits for an exposure that
        // never ends.
        if (loseExposures > 0) {
            --loseExposures;
            return;
        }
        const bool readout = f.d[0] & 0x80;
        if (mParallel && readout) {
            // All frames are queued at once, frame k readable after k + 1 exposure times. They
            // skip answer(), so corruptNext and cutNext stay armed for a later reply.
            for (uint32_t k = 0; k < count; ++k) {
                std::vector<uint8_t> fr(6, 0);
                append(fr, {0x00, 0x00, 0x00, 0x00, uint8_t(k), uint8_t(k), uint8_t(k), uint8_t(k)});
                append(fr, {0x55, 0x17, 1, 2, 3, 4, 5, 0x20, 6, 7, 8, 9});
                chip.reply(fr, ms * (k + 1));
            }
            mExposures += int(count);
            return;
        }
        const int n = mExposures++;
        // Runs before serialStream is copied, so the callback can supply the data of this very
        // exposure. The duration is already fixed, so a timer change applies from the next start.
        if (onExposure)
            onExposure(n, *this);
        if (!readout) {
            answer(chip, frame(6, 0x22, 0x22, 0x22));
            answer(chip, frame(6, 0x44, 0x44, 0x44), ms);
            return;
        }
        // With readout, the opening frame, data and closing frame come as one reply after the
        // exposure; without it, the opening frame comes at once.
        append(out, frame(6, 0x22, 0x22, 0x22));
        std::vector<uint8_t> stream = serialStream;
        stream.resize(size_t(chips) * 114721, 0);
        append(out, stream);
        append(out, frame(22, uint8_t(ticks >> 40), uint8_t(ticks >> 32), uint8_t(ticks >> 24)));
        append(out, frame(23, uint8_t(ticks >> 16), uint8_t(ticks >> 8), uint8_t(ticks)));
        append(out, frame(6, 0x44, 0x44, 0x44));
        answer(chip, out, ms);
        return;
    }
    case 35: // MEAS BREAK
        // Clearing has to precede the answer, or the answer would be dropped along with the
        // aborted exposure's data.
        chip.clearReplies();
        answer(chip, frame(c, 0, 0, 0));
        return;
    default:
        // Any other command is acknowledged by echoing its three data bytes.
        answer(chip, frame(c, f.d[0], f.d[1], f.d[2]));
        return;
    }
}

} // namespace ftdisim
