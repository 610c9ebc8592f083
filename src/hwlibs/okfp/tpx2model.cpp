/*
 * Keeps the chip's pins, settings and matrices in memory and turns register writes and pipe-in
 * frames into blocks for the output FIFO. Readout goes from writeRegister through pushBlock and
 * encode; commands go from dataIn through handleFrame, which uses decode for matrix data. Counters
 * hold shift-register states, so setCounts translates plain counts on the way in and countOf
 * translates states back. Pins and output enable must be set before a read gives a block, and the
 * shutter registers before the start that samples them.
 */
#include "tpx2model.h"

#include <algorithm>
#include <cstring>

namespace okfpsim {

namespace {

constexpr uint32_t kTpx2 = 0x04000000;
constexpr uint32_t kPins = kTpx2 | 1;
constexpr uint32_t kEnOut = kTpx2 | 2;
constexpr uint32_t kReadData = kTpx2 | 4;
constexpr uint32_t kShutterLo = kTpx2 | 6;
constexpr uint32_t kShutterHi = kTpx2 | 7;
constexpr uint32_t kStart = kTpx2 | 8;
constexpr uint32_t kAbort = kTpx2 | 9;
constexpr uint32_t kReadCounters = kTpx2 | 10;
constexpr uint32_t kTestPulses = kTpx2 | 11;
constexpr unsigned kChipPeripheral = 4;
constexpr double kTickHz = 1.0081e8;
constexpr int kWidths[4] = {10, 10, 4, 4};

// Register states in counting order: state of count n.
struct StateTables {
    uint16_t s10[1024];
    uint16_t c10[1024];
    uint16_t s4[16];
    uint16_t c4[16];
    StateTables()
    {
        // State 0 stands for count 0 by itself, because the XOR feedback below can never reach it
        // or leave it.
        s10[0] = c10[0] = 0;
        unsigned s = 1;
        for (unsigned n = 1; n < 1024; ++n) {
            s10[n] = uint16_t(s);
            c10[s] = uint16_t(n);
            // Feedback from bits 9 and 6 visits all 1023 non-zero states once, so both tables are
            // filled completely. Counts 1 to 7 give 1, 2, 4 up to 64; then bit 6 is set and count
            // 8 gives 128 | 1 = 129.
            s = ((s << 1) & 0x3FF) | (((s >> 9) ^ (s >> 6)) & 1);
        }
        s4[0] = c4[0] = 0;
        s = 1;
        for (unsigned n = 1; n < 16; ++n) {
            s4[n] = uint16_t(s);
            c4[s] = uint16_t(n);
            // The 4-bit register works the same way with bits 3 and 2 and a period of 15: 1, 2, 4,
            // 9, 3, 6, 13 and so on.
            s = ((s << 1) & 0xF) | (((s >> 3) ^ (s >> 2)) & 1);
        }
    }
};

const StateTables& tables()
{
    // Built on first use, so the tables are ready even for a caller that runs during static
    // initialisation.
    static const StateTables t;
    return t;
}

// Bit planes of a matrix: row blocks of `width` planes of 32 bytes, most significant plane
// first, column c at bit c & 7 of byte 31 - c / 8.
void encode(const std::vector<uint16_t>& values, int width, uint8_t* out)
{
    // Bits are only ever set here, so the caller must pass a zeroed buffer. Example with width 4:
    // pixel 265 is row 1, column 9, and its bit 0 lands in byte 128 + 96 + 30 = 254, at bit 1.
    for (size_t p = 0; p < values.size(); ++p) {
        size_t row = p >> 8, col = p & 255;
        for (int j = 0; j < width; ++j) {
            if (values[p] >> j & 1)
                out[row * 32 * size_t(width) + size_t(width - 1 - j) * 32 + (31 - (col >> 3))] |= uint8_t(1u << (col & 7));
        }
    }
}

void decode(const uint8_t* in, int width, std::vector<uint16_t>& values)
{
    // The size of values decides how much is read: for a full matrix the input must hold
    // streamBytes(width) bytes, which callers check first.
    for (size_t p = 0; p < values.size(); ++p) {
        size_t row = p >> 8, col = p & 255;
        uint16_t v = 0;
        for (int j = 0; j < width; ++j) {
            if (in[row * 32 * size_t(width) + size_t(width - 1 - j) * 32 + (31 - (col >> 3))] >> (col & 7) & 1)
                v |= uint16_t(1u << j);
        }
        values[p] = v;
    }
}

// 65536 pixels of width bits each: 81920 bytes for width 10 and 32768 for width 4.
size_t streamBytes(int width) { return 8192 * size_t(width); }

} // namespace

Tpx2Model::Tpx2Model(const BoardSpec& spec)
    : BoardModel(spec)
{
    Tpx2Model::reset();
}

void Tpx2Model::reset()
{
    // Only pins, run flags, trim, configuration and counters are cleared below. DACs, OMR,
    // e-fuses, command logs and the test switches keep their values.
    BoardModel::reset();
    mPins = 0;
    mRunning = false;
    mWaitTrigger = false;
    mTrim.assign(kPixels, 0);
    mConf.assign(kPixels, 0);
    for (auto& c : mCounters)
        c.assign(kPixels, 0);
}

uint16_t Tpx2Model::countOf(uint16_t state, int width)
{
    // Bits above the register width are masked off, which keeps the index inside the table. A
    // width other than 10 is taken as 4.
    return width == 10 ? tables().c10[state & 0x3FF] : tables().c4[state & 0xF];
}

uint16_t Tpx2Model::stateOf(uint16_t count, int width)
{
    return width == 10 ? tables().s10[std::min<uint16_t>(count, 1023)] : tables().s4[std::min<uint16_t>(count, 15)];
}

void Tpx2Model::setCounts(int counter, const std::vector<uint16_t>& counts)
{
    // The index wraps, so counter 5 means counter 1. Pixels beyond the end of counts get state 0,
    // and surplus counts are ignored.
    auto& c = mCounters[size_t(counter & 3)];
    int width = kWidths[counter & 3];
    for (size_t p = 0; p < kPixels; ++p)
        c[p] = p < counts.size() ? stateOf(counts[p], width) : 0;
}

void Tpx2Model::trigger()
{
    if (mWaitTrigger) {
        mWaitTrigger = false;
        // The shutter time runs from the trigger, not from the register write that armed it.
        mRunStart = std::chrono::steady_clock::now();
    }
}

bool Tpx2Model::running() const
{
    // The stuck switch wins over everything, even an abort. No timer ends a run: mRunning stays
    // set after the shutter time and the comparison with the clock below decides.
    if (mStuckRunning)
        return true;
    if (!mRunning)
        return false;
    if (mWaitTrigger)
        return true;
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - mRunStart;
    return elapsed.count() < mRunSeconds;
}

int Tpx2Model::dac(uint8_t code) const
{
    // Uses find so that asking for a code never written doesn't add an entry.
    auto it = mDacs.find(code);
    return it == mDacs.end() ? -1 : it->second;
}

bool Tpx2Model::chipTakesCommands() const
{
    // Powered, out of reset (RST high) and enabled (ENIN low).
    return mChipPresent && (mPins & 1) && (mPins & 2) && !(mPins & 4);
}

bool Tpx2Model::outputEnabled() const
{
    return (wireIn(0) & 0x100) && reg(kEnOut) == 1;
}

void Tpx2Model::pushBlock(uint8_t code, size_t bytes)
{
    // The block starts as zeros and is pushed whatever happens below. An unknown code, or a size
    // too small for the stream, therefore gives a zero block of the requested length.
    std::vector<uint8_t> block(bytes, 0);
    int width = 0;
    std::vector<uint16_t> values(kPixels, 0);
    if (code >= 0xE0 && code <= 0xE3) {
        width = kWidths[code - 0xE0];
        values = mCounters[code - 0xE0];
    } else if (code == 0xD9) {
        // Trim has five bits but a stream carries four, so the fifth travels with the
        // configuration below. Trim 0x13 with configuration 5 reads back as 3 here and as 5 | 8 =
        // 13 under 0xD8.
        width = 4;
        for (size_t p = 0; p < kPixels; ++p)
            values[p] = mTrim[p] & 15;
    } else if (code == 0xD8) {
        width = 4;
        for (size_t p = 0; p < kPixels; ++p)
            values[p] = uint16_t((mConf[p] & 7) | (mTrim[p] >> 4 & 1) << 3);
    }
    if (width > 0 && bytes >= 9 + streamBytes(width))
        encode(values, width, block.data() + 9);
    pushOutput(block.data(), block.size());
}

int Tpx2Model::writeRegister(uint32_t address, uint32_t value)
{
    mRegWrites.emplace_back(address, value);
    int rc = BoardModel::writeRegister(address, value);
    switch (address) {
    case kPins:
        mPins = value;
        break;
    case kReadData:
        // The size field holds the bit count less 2. A 4-bit matrix needs 9 + 32768 + 3 = 32780
        // bytes or 262240 bits, so 262238 is written and (262238 + 2) / 8 gives 32780 again.
        if (chipTakesCommands() && outputEnabled())
            pushBlock(uint8_t(value >> 24), ((value & 0xFFFFFF) + 2) / 8);
        break;
    case kStart: {
        // The length is sampled at the start, so later shutter writes don't change a run in
        // progress. 100810000 ticks give one second.
        uint64_t ticks = uint64_t(reg(kShutterHi) & 0xFF) << 32 | reg(kShutterLo);
        mRunSeconds = double(ticks) / kTickHz;
        mRunning = true;
        mWaitTrigger = (value & 0x100) != 0;
        mRunStart = std::chrono::steady_clock::now();
        break;
    }
    case kAbort:
        mRunning = false;
        mWaitTrigger = false;
        break;
    case kReadCounters:
        // Unlike the single read above, this one looks only at the power pin, not at RST or ENIN.
        if (mChipPresent && (mPins & 1) && outputEnabled()) {
            for (int c = 0; c < 4; ++c) {
                if (value >> c & 1)
                    pushBlock(uint8_t(0xE0 + c), 12 + streamBytes(kWidths[c]));
            }
        }
        break;
    case kTestPulses:
        ++mTpRuns;
        mTpCode = int(value);
        break;
    default:
        break;
    }
    return rc;
}

int Tpx2Model::readRegister(uint32_t address, uint32_t* value)
{
    // The pin word is not read back here: the address returns a status of 2 when idle and 10 while
    // running.
    if (address == kPins) {
        *value = 2u | (running() ? 8u : 0u);
        return OKFP_NO_ERROR;
    }
    return BoardModel::readRegister(address, value);
}

void Tpx2Model::dataIn(unsigned peripheral, const uint8_t* data, size_t length)
{
    if (peripheral != kChipPeripheral) {
        BoardModel::dataIn(peripheral, data, length);
        return;
    }
    // A malformed frame vanishes without a log entry or an answer. The minimum of 12 bytes also
    // protects handleFrame, which reads d[0] and d[1] unchecked and subtracts 8 from the length.
    if (!chipTakesCommands() || length < 12 || length % 4 != 0 || data[0] != data[1] || data[2] != 0)
        return;
    handleFrame(data, length);
}

void Tpx2Model::handleFrame(const uint8_t* data, size_t length)
{
    const uint8_t code = data[0];
    const uint8_t* d = data + 3;
    // The count includes the padding, so matrix commands test for at least the stream size, not
    // for an exact match.
    const size_t n = length - 3;
    mCommands.emplace_back(code, std::vector<uint8_t>(d, d + n));
    std::vector<uint8_t> answer;
    switch (code) {
    case 0x80:
        mOmr = {d[0], d[1]};
        break;
    case 0xA0:
        answer = {mOmr[0], mOmr[1]};
        break;
    case 0x81:
        mToaDivider = d[0];
        break;
    case 0x82:
        mDacOut = d[0];
        break;
    case 0x83:
        mTpCount = d[0] << 8 | d[1];
        break;
    case 0x84:
        mTpWidth = d[0] << 8 | d[1];
        break;
    case 0x85:
        mColHit = (d[0] & 1) << 8 | d[1];
        break;
    case 0x86:
    case 0x87:
        mProbe[code - 0x86] = d[0];
        break;
    // These codes take two bytes, high byte first: 0x01, 0x2C is stored as 300. 0x97 needs its own
    // case because the default branch would keep just one byte.
    case 0x97:
    case 0x9F:
    case 0xFF:
        mDacs[code] = d[0] << 8 | d[1];
        break;
    case 0xC0:
        mFuseAddress = d[0];
        break;
    case 0xC2:
        mPreamp.assign(d, d + std::min<size_t>(32, n));
        break;
    case 0xC3:
        answer = {uint8_t(mEfuse >> 24), uint8_t(mEfuse >> 16), uint8_t(mEfuse >> 8), uint8_t(mEfuse), 0};
        break;
    case 0xC4:
        answer = {uint8_t(mFuseAddress + (mBadFuseAddress ? 1 : 0))};
        break;
    case 0xCD:
        // Fuse bits can be set but not cleared by this command. An address of 32 or more burns
        // nothing, yet the answer is still 1.
        if (mFuseAddress < 32) {
            mEfuse |= 1u << mFuseAddress;
            mBurned.push_back(mFuseAddress);
        }
        answer = {1};
        break;
    case 0xD0:
    case 0xD1: {
        int width = code == 0xD1 ? 10 : 4;
        // A short frame leaves the memory as it was but is still answered after the switch.
        if (n < streamBytes(width))
            break;
        std::vector<uint16_t> v(kPixels);
        decode(d, width, v);
        auto& memory = code == 0xD1 ? mTrim : mConf;
        for (size_t p = 0; p < kPixels; ++p)
            memory[p] = uint8_t(v[p] & (code == 0xD1 ? 0x1F : 0x0F));
        break;
    }
    case 0xF6:
    case 0xF7:
    case 0xF8:
    case 0xF9: {
        // The stream is stored as raw register states, with no conversion from counts.
        int c = code - 0xF6;
        if (n >= streamBytes(kWidths[c]))
            decode(d, kWidths[c], mCounters[size_t(c)]);
        break;
    }
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFD:
        std::fill(mCounters[size_t(code - 0xFA)].begin(), mCounters[size_t(code - 0xFA)].end(), 0);
        break;
    default:
        if ((code >= 0x88 && code <= 0x8A) || (code >= 0x90 && code <= 0x9E))
            mDacs[code] = d[0];
        break;
    }
    if (outputEnabled()) {
        std::vector<uint8_t> block(length, 0);
        // Commands without answer data still return a block of zeros. The copy is cut to the
        // frame: a 12-byte frame has room for 4 answer bytes, so the e-fuse word fits but its
        // trailing zero doesn't.
        std::copy_n(answer.begin(), std::min(answer.size(), length - 8), block.begin() + 8);
        pushOutput(block.data(), block.size());
    }
}

namespace {
// The family registers itself when the simulator library loads.
const bool kRegistered = [] {
    Registry::registerFamily("tpx2", [](const BoardSpec& s) { return std::make_unique<Tpx2Model>(s); });
    return true;
}();
} // namespace

} // namespace okfpsim
