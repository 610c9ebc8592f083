// The Tammet Medipix2 board models.
#include "tammetboard.h"

#include <algorithm>

namespace ftdisim {

namespace {

// The values are bit numbers in the pin word, so the order matters: M1 is bit 4 (0x10) and OUTEN
// bit 8 (0x100).
enum Pin { PWR, RST, ENIN, M0, M1, SHTR, PS, POL, OUTEN, COMPRS, ACQOVER, DESER, DERAN };
constexpr size_t kChipBlock = 114720;
constexpr size_t kParMatrix = 131072;

bool pin(uint16_t word, int k)
{
    return (word >> k) & 1;
}

} // namespace

// The serial matrix starts with one chip's block; matrixAnswer() fills up with zeros if the test
// raises chips later.
TammetMpx2Board::TammetMpx2Board(bool parallel)
    : firmware(parallel ? "Firmware 1.5 TPA (01.06.2016)" : "Firmware 1.5 TSA (01.06.2016)"),
      fuses{{{0x00, 0x00, 0x00}}},
      mParallel(parallel),
      mMatrix(parallel ? kParMatrix : kChipBlock, 0)
{
}

std::vector<uint8_t> TammetMpx2Board::matrix() const
{
    std::lock_guard<std::mutex> lock(mState);
    return mMatrix;
}

// Takes any size, since matrixAnswer() cuts or pads a copy. It locks mState, so it must not be
// called with that mutex held.
void TammetMpx2Board::setMatrix(std::vector<uint8_t> bytes)
{
    std::lock_guard<std::mutex> lock(mState);
    mMatrix = std::move(bytes);
}

uint16_t TammetMpx2Board::pins() const
{
    std::lock_guard<std::mutex> lock(mState);
    return mPins;
}

uint64_t TammetMpx2Board::timerTicks() const
{
    std::lock_guard<std::mutex> lock(mState);
    return uint64_t(mTimerHigh) << 32 | mTimerLow;
}

int TammetMpx2Board::exposures() const
{
    std::lock_guard<std::mutex> lock(mState);
    return mExposures;
}

uint8_t TammetMpx2Board::biasCode() const
{
    std::lock_guard<std::mutex> lock(mState);
    return mBiasCode;
}

std::array<int, 4> TammetMpx2Board::interfaceDacs() const
{
    std::lock_guard<std::mutex> lock(mState);
    return mIfaceDacs;
}

std::vector<std::vector<uint8_t>> TammetMpx2Board::dacStreams() const
{
    std::lock_guard<std::mutex> lock(mState);
    return mDacStreams;
}

std::vector<uint8_t> TammetMpx2Board::lastStart() const
{
    std::lock_guard<std::mutex> lock(mState);
    return mLastStart;
}

// The ticks go out high byte first. For 1000 ticks the serial form is 55 00 00 00 00 00 03 E8 AA;
// the parallel form has one zero fewer and drops bits 40 and up.
std::vector<uint8_t> TammetMpx2Board::acqReply(uint64_t ticks) const
{
    const int tickBytes = mParallel ? 5 : 6;
    std::vector<uint8_t> out{0x55, 0x00};
    for (int i = tickBytes - 1; i >= 0; --i)
        out.push_back(uint8_t(ticks >> (8 * i)));
    out.push_back(0xAA);
    return out;
}

// Callers hold mState.
std::vector<uint8_t> TammetMpx2Board::matrixAnswer() const
{
    std::vector<uint8_t> out;
    if (mParallel) {
        out = mMatrix;
        out.resize(kParMatrix, 0);
    } else {
        // Two chips give 3 leading bytes, 229,440 stream bytes and the 8 closing ones below,
        // 229,451 in all.
        out.assign(1 + size_t(chips), 0);
        std::vector<uint8_t> blocks = mMatrix;
        blocks.resize(size_t(chips) * kChipBlock, 0);
        out.insert(out.end(), blocks.begin(), blocks.end());
    }
    out.insert(out.end(), 8, 0);
    return out;
}

// Reached from PacketBoard::onCommand() with mMutex held, and takes mState after it. The flash's
// chip select is handled there and does not arrive here.
std::vector<uint8_t> TammetMpx2Board::spiDevice(uint8_t chipSelect, const std::vector<uint8_t>& out)
{
    std::lock_guard<std::mutex> lock(mState);
    if (chipSelect == 1 || chipSelect == 5) {
        if (out.size() < 2)
            return std::vector<uint8_t>(out.size(), 0);
        // The channel's four bits straddle both bytes: 02 80 gives 2 x 2 + 1 = channel 5, or entry
        // 21 on chip select 5.
        const unsigned channel = unsigned(out[0] & 7) << 1 | out[1] >> 7;
        const uint16_t v = adc[channel + (chipSelect == 5 ? 16 : 0)] & 0xFFF;
        return {uint8_t(v >> 8), uint8_t(v)};
    }
    // Writes to other devices are only stored here; the later send packet (peripheral 4, command
    // 3) puts them into effect.
    mLastSpi = out;
    return {};
}

// The state changes and the answer is chosen under mState, but each call into the chip, the
// exposure hook and the base class runs without it. A lost exposure leaves send false.
void TammetMpx2Board::onCommand(Chip& chip, const Packet& p)
{
    std::vector<uint8_t> answer;
    double delayMs = 0;
    bool send = false;
    std::function<void(int, TammetMpx2Board&)> exposureHook;
    int exposureNumber = -1;
    {
        std::unique_lock<std::mutex> lock(mState);
        // The pin word from earlier packets decides what a data block means, so the host has to
        // set the pins first.
        const uint16_t w = mPins;
        if (p.peripheral == 2 && p.command == 1) {
            answer.assign(firmware.begin(), firmware.end());
            answer.resize(29, 0);
            send = true;
        } else if (p.peripheral == 1 && p.command == 1) {
            mPins = uint16_t(p.d[2] << 8 | p.d[3]);
        } else if (p.peripheral == 1 && p.command == 0 && (p.flags & 1)) {
            // Matrix write: the leading byte is not part of the matrix and is dropped, which needs
            // a block of at least one byte. The host gets no answer.
            if (pin(w, M1) && !pin(w, ENIN) && !pin(w, M0)) {
                if (!p.block.empty())
                    mMatrix.assign(p.block.begin() + 1, p.block.end());
            } else if (pin(w, M0) && !pin(w, M1) && pin(w, ENIN)) {
                // The answer is as long as the probe block. Two chips and a 5-byte block give 00
                // FF FF 00 00; a block shorter than chips + 1 shows fewer chips.
                if (pin(w, OUTEN) && !chipProbeFails) {
                    answer.assign(p.block.size(), 0);
                    for (size_t i = 1; i < answer.size() && int(i) <= chips; ++i)
                        answer[i] = 0xFF;
                    send = true;
                }
            } else if (pin(w, M0) && !pin(w, M1) && !pin(w, ENIN) && pin(w, OUTEN) && p.block.size() > 1) {
                mDacStreams.push_back(p.block);
                // One leading byte per chip, then the 32-byte blocks: 66 bytes for two chips. A
                // chip without an entry in fuses answers zeros.
                answer.assign(size_t(chips), 0);
                for (int c = 0; c < chips; ++c) {
                    std::vector<uint8_t> block(32, 0);
                    if (size_t(c) < fuses.size())
                        std::copy(fuses[size_t(c)].begin(), fuses[size_t(c)].end(), block.begin() + 5);
                    answer.insert(answer.end(), block.begin(), block.end());
                }
                send = true;
            }
        } else if ((!mParallel && p.peripheral == 3 && p.command == 3) ||
                   (mParallel && p.peripheral == 1 && p.command == 2)) {
            // The erase sends zeros and leaves mMatrix as it is.
            if (mParallel && !pin(w, DESER)) {
                answer.assign(114804, 0);
            } else {
                answer = matrixAnswer();
                // The cut applies once and never lengthens an answer. Burst frames, built further
                // down, neither obey it nor use it up.
                if (truncateMatrix >= 0) {
                    answer.resize(std::min(answer.size(), size_t(truncateMatrix)));
                    truncateMatrix = -1;
                }
            }
            send = true;
        } else if (p.peripheral == 5 && p.command == 3) {
            mTimerLow = p.value();
        } else if (p.peripheral == 5 && p.command == 4) {
            mTimerHigh = uint32_t(p.d[2]) << 8 | p.d[3];
        } else if (p.peripheral == 5 && p.command == 2) {
            lock.unlock();
            chip.clearReplies();
            lock.lock();
        } else if (p.peripheral == 4 && p.command == 3) {
            // PacketBoard::received() already holds mMutex on this thread, so chipSelect() merely
            // re-enters it while mState is held.
            const uint8_t cs = chipSelect();
            if (cs == 4 && !mLastSpi.empty())
                mBiasCode = mLastSpi[0];
            // The 12-bit code fills the second byte and the upper half of the third: 8F 50 is
            // 0x8F5 = 2293.
            if (cs == 2 && mLastSpi.size() >= 3)
                mIfaceDacs[(mLastSpi[0] & 0x0F) >> 1] = int(mLastSpi[1]) << 4 | mLastSpi[2] >> 4;
        } else if (p.peripheral == 5 && p.command == 1) {
            mLastStart.assign(p.d, p.d + 4);
            const uint64_t ticks = uint64_t(mTimerHigh) << 32 | mTimerLow;
            // 50,000 ticks make a millisecond, so 5,000,000 ticks last 100 ms at a timeScale of 1.
            delayMs = double(ticks) / 5e4 * timeScale;
            // This form answers at once, counts no exposure and does not use up loseAcqReplies.
            if (p.d[0] == 8) {
                answer = acqReply(ticks);
                send = true;
                delayMs = 0;
            } else if (mParallel && pin(w, COMPRS)) {
                const uint32_t count = uint32_t(p.d[1]) << 16 | uint32_t(p.d[2]) << 8 | p.d[3];
                auto records = compressedRecords;
                // One loss drops all frames of this start, and none of them is counted. The
                // preamble is still sent.
                const bool lost = loseAcqReplies > 0;
                if (lost)
                    --loseAcqReplies;
                lock.unlock();
                if (!compressedPreamble.empty())
                    chip.reply(compressedPreamble, 0);
                for (uint32_t f = 0; f < count && !lost; ++f) {
                    std::vector<uint8_t> frame = acqReply(ticks);
                    frame[1] = 0x05;
                    std::vector<uint8_t> body;
                    // Both numbers go low byte first, so frame 2 carries 03 00 02 00.
                    if (records)
                        body = records(f);
                    else
                        body = {uint8_t(f + 1), uint8_t((f + 1) >> 8), uint8_t(f), uint8_t(f >> 8)};
                    frame.insert(frame.end(), body.begin(), body.end());
                    const uint8_t marker[8] = {0x55, 0x01, 0x00, 0x00, 0x12, 0x34, 0x56, 0xAA};
                    frame.insert(frame.end(), marker, marker + 8);
                    // All frames are queued now with growing delays: at 10 ms per exposure, frame
                    // 0 is due after 10 ms and frame 2 after 30 ms.
                    chip.reply(frame, delayMs * (f + 1));
                }
                lock.lock();
                mExposures += lost ? 0 : int(count);
            } else if (loseAcqReplies > 0) {
                --loseAcqReplies;
            } else {
                // The hook is copied here and called after mState is released. It may call
                // setMatrix(), which would deadlock on this non-recursive mutex.
                exposureHook = onExposure;
                exposureNumber = mExposures++;
                send = true;
            }
        }
    }
    if (exposureNumber >= 0) {
        if (exposureHook)
            exposureHook(exposureNumber, *this);
        std::lock_guard<std::mutex> lock(mState);
        // Built after the hook, so a matrix it has just set belongs to this very frame.
        answer = acqReply(uint64_t(mTimerHigh) << 32 | mTimerLow);
        if (mLastStart[0] & 1) {
            const std::vector<uint8_t> block = matrixAnswer();
            answer.insert(answer.end(), block.begin(), block.end());
        }
    }
    if (send)
        chip.reply(answer, delayMs);
    // Runs last, so echoes and scripted replies queue behind the board's own answer. mState must
    // be free here, because SPI data lead back into spiDevice().
    PacketBoard::onCommand(chip, p);
}

} // namespace ftdisim
