// The old-firmware Brennor board model.
#include "brennoroldboard.h"

#include <algorithm>

namespace ftdisim {

namespace {

// CMD_MEAS_STATUS is used for replies only: it marks the two frames that report the start and end
// of an exposure.
constexpr uint8_t CMD_TEST = 0x00, CMD_TIMERH = 0x03, CMD_TIMERL = 0x04, CMD_CHIP_COUNT = 0x13,
                  CMD_READ_MATRIX = 0x20, CMD_WRITE_MATRIX = 0x21, CMD_MEAS_START = 0x22, CMD_MEAS_BREAK = 0x23,
                  CMD_WRITE_FSR = 0x24, CMD_ERASE = 0x27, CMD_SYS_FREQ = 0x35, CMD_MEAS_FREQ = 0x36,
                  CMD_READ_AD = 0x40, CMD_SWITCH_TAMMET = 0x43, CMD_SWITCH = 0x68, CMD_MEAS_STATUS = 0x06;

} // namespace

// Replaces the whole module: its chips start with zeroed DACs and pixels and share the same fuses.
// With 0 chips the code still counts as present, so Chip Count answers 0 for it instead of falling
// back to the first module.
void BrennorOldBoard::setModule(int code, int chips, std::array<uint8_t, 3> fuses)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::vector<SimChip>& module = modules[code];
    module.assign(size_t(chips), SimChip());
    for (SimChip& c : module)
        c.fuses = fuses;
}

std::vector<std::pair<int, std::vector<uint8_t>>> BrennorOldBoard::fsrWrites() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mFsr;
}

uint64_t BrennorOldBoard::timerTicks() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Both parts are 24 bits wide, so a high part of 1 with a low part of 0 is 16,777,216 ticks.
    return uint64_t(mTimerH) << 24 | mTimerL;
}

int BrennorOldBoard::exposures() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mExposures;
}

int BrennorOldBoard::selectedModule() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mSelected;
}

std::vector<BrennorOldBoard::SimChip>& BrennorOldBoard::selected()
{
    const auto it = modules.find(mSelected);
    if (it == modules.end()) {
        mNone.clear();
        return mNone;
    }
    return it->second;
}

// The way out for reply frames. A frame takes at most one fault, which then switches itself off;
// if several are set, they hit successive frames, check byte first, then start byte, then the
// dropped byte. Matrix and DAC data go to the chip directly and are not touched by these faults.
void BrennorOldBoard::answer(Chip& chip, std::vector<uint8_t> bytes, double delayMs)
{
    if (silent)
        return;
    if (bytes.size() >= 6) {
        if (badCheckNext) {
            badCheckNext = false;
            bytes[5] ^= 0x5A;
        } else if (badStartNext) {
            badStartNext = false;
            bytes[0] = 0xAA;
        } else if (dropByteNext) {
            dropByteNext = false;
            bytes.erase(bytes.begin() + 2);
        }
    }
    chip.reply(bytes, delayMs);
}

void BrennorOldBoard::answerFrame(Chip& chip, uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, double delayMs)
{
    answer(chip, frame(command, d0, d1, d2), delayMs);
}

// Handles the data that follows a write command; onFrame() has already acknowledged it and
// announced its length. The data are stored even when refuseData turns the closing frame into FF
// FF FF.
void BrennorOldBoard::onBlock(Chip& chip, const Frame& f)
{
    std::vector<SimChip>& module = selected();
    const size_t n = module.size();
    if (f.command == CMD_WRITE_FSR) {
        mFsr.emplace_back(mSelected, f.block);
        std::vector<uint8_t> out(n * 33, 0);
        for (size_t c = 0; c < n; ++c) {
            // The old DACs must be copied before the new ones overwrite them. The fuses go into
            // the copy, not the stored block. With two chips the reply has 66 bytes: two leading
            // zeros, then the blocks at 2 and 34, so the first chip's fuses are at 7-9.
            std::array<uint8_t, 32> previous = module[c].dacs;
            std::copy(module[c].fuses.begin(), module[c].fuses.end(), previous.begin() + 5);
            std::copy(previous.begin(), previous.end(), out.begin() + long(n + 32 * c));
            std::copy(f.block.begin() + long(1 + 32 * c), f.block.begin() + long(1 + 32 * c + 32),
                      module[c].dacs.begin());
        }
        if (!silent)
            chip.reply(out);
        const uint8_t v = refuseData == f.command ? 0xFF : 0;
        answerFrame(chip, f.command, v, v, v);
        return;
    }
    if (f.command == CMD_WRITE_MATRIX) {
        for (size_t c = 0; c < n; ++c)
            module[c].pixels.assign(f.block.begin() + long(1 + c * kChipBlock),
                                    f.block.begin() + long(1 + (c + 1) * kChipBlock));
        const uint8_t v = refuseData == f.command ? 0xFF : 0;
        answerFrame(chip, f.command, v, v, v);
    }
}

// Answers one command and returns how many data bytes the host sends next, 0 for none.
size_t BrennorOldBoard::onFrame(Chip& chip, const Frame& f)
{
    const uint8_t c = f.command;
    // A refused command changes nothing and expects no data. A refuseTimes of 2 refuses twice and
    // then lets the command through; a negative value is never counted down.
    if (refuseCommand == c && refuseTimes != 0) {
        if (refuseTimes > 0)
            --refuseTimes;
        answerFrame(chip, c, 0xFF, 0xFF, 0xFF);
        return 0;
    }
    std::vector<SimChip>& module = selected();
    const size_t n = module.size();
    switch (c) {
    case CMD_TEST: answerFrame(chip, c, firmware[0], firmware[1], firmware[2]); return 0;
    case CMD_SYS_FREQ: answerFrame(chip, c, sysFreq, 0, 0); return 0;
    case CMD_MEAS_FREQ: answerFrame(chip, c, measFreq, 0, 0); return 0;
    case CMD_CHIP_COUNT: {
        // The modules of a chain are alike: a code without a module answers for the first.
        const size_t count = modules.count(mSelected) || modules.empty() ? n : modules.begin()->second.size();
        answerFrame(chip, c, 0, 0, f.d[2] ? f.d[2] : uint8_t(count));
        return 0;
    }
    case CMD_READ_AD: {
        const uint16_t v = f.d[2] < adc.size() ? adc[f.d[2]] : 0;
        answerFrame(chip, c, uint8_t((v >> 8) & 0x0F), uint8_t(v), 0);
        return 0;
    }
    case CMD_SWITCH: mSelected = f.d[0]; break;
    case CMD_SWITCH_TAMMET: mSelected = f.d[2]; break;
    case CMD_TIMERL: mTimerL = uint32_t(f.d[0]) << 16 | uint32_t(f.d[1]) << 8 | f.d[2]; break;
    case CMD_TIMERH: mTimerH = uint32_t(f.d[0]) << 16 | uint32_t(f.d[1]) << 8 | f.d[2]; break;
    case CMD_ERASE:
        for (SimChip& sc : module)
            std::fill(sc.pixels.begin(), sc.pixels.end(), 0);
        break;
    // The queue must be cleared before answering, or this reply would be dropped with the rest.
    case CMD_MEAS_BREAK:
        chip.clearReplies();
        answerFrame(chip, c, 0, 0, 0);
        return 0;
    default: break;
    }
    // The acknowledgement that precedes any data; for the switch, timer and erase commands it is
    // the whole reply.
    answerFrame(chip, c, f.d[0], f.d[1], f.d[2]);
    if (c == CMD_WRITE_FSR || c == CMD_WRITE_MATRIX) {
        return n * (c == CMD_WRITE_FSR ? 33 : kChipStream);
    }
    if (c == CMD_READ_MATRIX) {
        // One chip gives 1 + 114,720 + 12 = 114,733 bytes. A test that changes pixels must keep
        // them at kChipBlock bytes, as the copy relies on that size.
        auto out = std::make_shared<std::vector<uint8_t>>(n + n * kChipBlock + 12, 0);
        for (size_t i = 0; i < n; ++i)
            std::copy(module[i].pixels.begin(), module[i].pixels.end(), out->begin() + long(n + i * kChipBlock));
        out->resize(out->size() - std::min(out->size(), shortReadBy));
        shortReadBy = 0;
        if (!silent)
            chip.replyShared(out);
        const uint8_t v = refuseData == c ? 0xFF : 0;
        answerFrame(chip, c, v, v, v);
        return 0;
    }
    if (c == CMD_MEAS_START) {
        // The count goes up before the callback, so the first exposure has number 0 while
        // exposures() already returns 1.
        const int number = mExposures++;
        if (onExposure)
            onExposure(number, *this);
        answerFrame(chip, CMD_MEAS_STATUS, 0x22, 0x22, 0x22);
        if (loseExposures > 0) {
            --loseExposures;
            return 0;
        }
        // sysFreq is in MHz, so ticks / (sysFreq * 1000) is milliseconds: 2,000,000 ticks at 20
        // MHz end after 100 ms. A frequency of 0 ends the exposure without delay.
        const double ms = sysFreq ? double(uint64_t(mTimerH) << 24 | mTimerL) / (sysFreq * 1e3) : 0.0;
        answerFrame(chip, CMD_MEAS_STATUS, 0x44, 0x44, 0x44, ms);
    }
    return 0;
}

} // namespace ftdisim
