/*
 * Turns register writes and pipe-in frames into chip state, and that state back into read-out
 * bytes. The pin word kept by writeRegister decides whether dataIn accepts a chip frame. The OMR
 * image from an earlier frame decides how later frames are decoded and what a counter read
 * streams, so it has to be sent before the data it governs. Shutter and test pulses are just end
 * times compared with the steady clock; running them changes no counter.
 */
#include "mpx3model.h"

#include <cstring>

namespace okfpsim {

namespace {

constexpr uint32_t kPins = 0x04000001;
constexpr uint32_t kReadData = 0x04000003;
constexpr uint32_t kTmrLow = 0x04000004;
constexpr uint32_t kTmrHigh = 0x04000005;
constexpr uint32_t kShutterOpen = 0x04000006;
constexpr uint32_t kTestPulses = 0x04000008;
constexpr uint32_t kEnOut = 0x04000002;
constexpr double kTicksPerSecond = 1.0081e8;
// Data bytes in one half of a counter load: 65536 pixels of 12 bits make 98304 bytes, sent as two
// frames.
constexpr size_t kHalf = 49152;

struct Tables {
    std::vector<uint16_t> to12 = std::vector<uint16_t>(4096), from12 = std::vector<uint16_t>(4096);
    std::vector<uint8_t> to6 = std::vector<uint8_t>(64);
    Tables()
    {
        // Steps the shift register once per count: counts 0 to 5 give states 0, 1, 3, 7, 15 and
        // 30. The term any brings state 0 into the cycle (0x800 steps to 0, and 0 to 1), so the
        // 4096 counts have 4096 different states and from12 is an exact inverse.
        unsigned s = 0;
        for (unsigned n = 0; n < 4096; ++n) {
            to12[n] = uint16_t(s);
            from12[s] = uint16_t(n);
            const unsigned any = (s & 0x7FF) != 0;
            s = ((s << 1) & 0xFFE) | (1 ^ ((s >> 11) & 1) ^ ((s >> 5) & 1) ^ ((s >> 3) & 1) ^ (s & 1) ^ any);
        }
        s = 0;
        for (unsigned n = 0; n < 64; ++n) {
            to6[n] = uint8_t(s);
            const unsigned any = (s & 0x1F) != 0;
            s = ((s << 1) & 0x3F) | (1 ^ ((s >> 5) & 1) ^ (s & 1) ^ any);
        }
    }
};

const Tables& tables()
{
    static const Tables t;
    return t;
}

uint8_t reverseBits(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1 << i))
            r |= uint8_t(0x80 >> i);
    return r;
}

} // namespace

Mpx3Model::Mpx3Model(const BoardSpec& spec) : BoardModel(spec)
{
    mStates[0].assign(kPixels, 0);
    mStates[1].assign(kPixels, 0);
}

void Mpx3Model::reset()
{
    BoardModel::reset();
    mPins = 0;
    // A half-finished counter load is dropped; the counters, the OMR image, the DACs and the frame
    // tallies are not touched here.
    mLoad.clear();
    mLoadHalves = 0;
    mShutterEnd = mTpEnd = std::chrono::steady_clock::now();
}

uint16_t Mpx3Model::state12(uint32_t count)
{
    return tables().to12[count & 0xFFF];
}

uint16_t Mpx3Model::count12(uint16_t state)
{
    return tables().from12[state & 0xFFF];
}

uint8_t Mpx3Model::state6(uint32_t count)
{
    return tables().to6[count & 0x3F];
}

void Mpx3Model::setCounts(int counter, const std::vector<uint32_t>& counts)
{
    auto& s = mStates[size_t(counter & 1)];
    // Pixels beyond the end of a short list keep their state; surplus values are ignored.
    for (size_t i = 0; i < kPixels && i < counts.size(); ++i)
        s[i] = state12(counts[i]);
}

std::vector<uint32_t> Mpx3Model::counts(int counter) const
{
    std::vector<uint32_t> out(kPixels);
    for (size_t i = 0; i < kPixels; ++i)
        out[i] = count12(mStates[size_t(counter & 1)][i]);
    return out;
}

unsigned Mpx3Model::omrField(unsigned first, unsigned bits) const
{
    // Position p is bit 7 - p % 8 of image byte p / 8; field bit 0 sits at the lowest position.
    unsigned v = 0;
    // Depth is field (9, 2), masks 0x40 and 0x20 of byte 1: a byte of 0x20 sets just the second
    // and gives code 2.
    for (unsigned k = 0; k < bits; ++k) {
        const unsigned p = first + k;
        if (mOmr[p / 8] & (0x80 >> (p % 8)))
            v |= 1u << k;
    }
    return v;
}

bool Mpx3Model::shutterRunning() const
{
    return std::chrono::steady_clock::now() < mShutterEnd;
}

bool Mpx3Model::testPulsesRunning() const
{
    return stuckTestPulses ? mTpRuns > 0 : std::chrono::steady_clock::now() < mTpEnd;
}

bool Mpx3Model::takesCommands() const
{
    return chipPresent && (mPins & 1) && (mPins & 2) && !(mPins & 4);
}

int Mpx3Model::writeRegister(uint32_t address, uint32_t value)
{
    int rc = BoardModel::writeRegister(address, value);
    switch (address) {
    case kPins:
        mPins = value;
        if (value & 0x40)
            ++mSyncClocks;
        break;
    case kShutterOpen: {
        // The time is fixed at this write, so the timer registers must be set beforehand.
        // 100810000 ticks give 1000000 microseconds.
        const uint64_t ticks = uint64_t(reg(kTmrLow)) | uint64_t(reg(kTmrHigh) & 0xFF) << 32;
        mShutterEnd = std::chrono::steady_clock::now() +
                      std::chrono::microseconds(int64_t(double(ticks) / kTicksPerSecond * 1e6));
        break;
    }
    case kTestPulses: {
        ++mTpRuns;
        mTpWord = value;
        // A count of 1000 with a half period of 50405 ticks runs 100810000 ticks, which is one
        // second.
        const double seconds = double(value >> 17) * 2.0 * double(value & 0xFFFF) / kTicksPerSecond;
        mTpEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(int64_t(seconds * 1e6));
        break;
    }
    case kReadData: {
        if (!chipPresent || (value >> 24) != 0xA0 || reg(kEnOut) != 1)
            break;
        // Undoes the 32 x words - 2 coding: a full 12-bit read asks for 786462, giving 24577
        // words, the head word and 98304 stream bytes.
        const size_t words = ((value & 0xFFFFFF) + 2) / 32;
        std::vector<uint8_t> out(words * 4, 0);
        const unsigned m = mode();
        if (m == 0 || m == 4) {
            std::vector<uint8_t> stream = counterStream(m == 4 ? 1 : 0);
            // The smaller size wins: a short request cuts the stream, a long one keeps zeros
            // behind it, and one word or less copies nothing.
            std::copy_n(stream.begin(), std::min(stream.size(), out.size() > 4 ? out.size() - 4 : 0), out.begin() + 4);
        }
        pushOutput(out.data(), out.size());
        break;
    }
    default:
        break;
    }
    return rc;
}

int Mpx3Model::readRegister(uint32_t address, uint32_t* value)
{
    if (address == kPins) {
        *value = (shutterRunning() ? 1u : 0u) | (testPulsesRunning() ? 2u : 0u);
        return OKFP_NO_ERROR;
    }
    return BoardModel::readRegister(address, value);
}

std::vector<uint8_t> Mpx3Model::counterStream(int counter) const
{
    const unsigned depthCode = omrField(9, 2);
    const unsigned width = omrField(5, 2);
    const unsigned colBlock = omrField(11, 3);
    const unsigned colSelect = omrField(14, 1);
    const unsigned rowBlock = omrField(15, 3);
    const unsigned rowSelect = omrField(18, 1);
    const unsigned bits = depthCode == 0 ? 1 : depthCode == 1 ? 6 : 12;
    const unsigned columns = width == 0 ? 256 : 256u >> width;
    // Without column selection the block ends at column 255. With it, colBlock counts in 32
    // columns and is rounded down to the block width: block 5 starts at column 160 for 32 columns,
    // and at 128 for 64 or 128 columns.
    unsigned first = 256 - columns;
    if (width != 0 && colSelect)
        first = width == 3 ? 32 * colBlock : width == 2 ? 64 * (colBlock / 2) : ((colBlock & 4) ? 128 : 0);
    const unsigned rows = rowSelect ? 1u << rowBlock : 256;
    std::vector<uint8_t> out(size_t(rows) * bits * columns / 8, 0);
    size_t at = 0;
    for (unsigned r = 0; r < rows; ++r)
        for (int k = int(bits) - 1; k >= 0; --k)
            for (unsigned j = 0; j < columns / 8; ++j, ++at) {
                uint8_t byte = 0;
                for (unsigned i = 0; i < 8; ++i) {
                    // Columns run downward: at full width the first byte holds column 255 in bit 7
                    // and column 248 in bit 0.
                    const unsigned col = first + columns - 1 - 8 * j - (7 - i);
                    const uint16_t s = mStates[size_t(counter)][r * 256 + col];
                    // Depth 12 sends the stored state unchanged. Depth 6 encodes the count modulo
                    // 64 afresh: 70 becomes 6, whose state is 63.
                    uint32_t v = s;
                    if (bits == 6)
                        v = state6(count12(s));
                    else if (bits == 1)
                        v = count12(s) & 1;
                    if ((v >> k) & 1)
                        byte |= uint8_t(1u << i);
                }
                out[at] = byte;
            }
    return out;
}

void Mpx3Model::dataIn(unsigned peripheral, const uint8_t* data, size_t length)
{
    if (peripheral != 4) {
        BoardModel::dataIn(peripheral, data, length);
        return;
    }
    if (!takesCommands())
        return;
    // Tested before the mode, so a new OMR is accepted in any mode. It also discards a first load
    // half, hence both halves belong to the same OMR.
    if (length == 12 && data[1] == 0x30) {
        std::copy_n(data + 3, 6, mOmr.begin());
        ++mOmrFrames;
        mLoadHalves = 0;
        mLoad.clear();
        return;
    }
    const unsigned m = mode();
    if (m == 1 && length >= 36) {
        // 226 bits from byte 2, DAC 26 first, each most significant bit first.
        static const unsigned char depth[27] = {9, 9, 9, 9, 9, 9, 9, 9, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
                                                8, 8, 8, 8, 8, 8, 8, 9, 9};
        // The values are packed without gaps: DAC 26 takes byte 2 and the top bit of byte 3, and
        // DAC 25 starts at the next bit.
        size_t bit = 16;
        for (int d = 26; d >= 0; --d) {
            unsigned v = 0;
            for (unsigned b = 0; b < depth[d]; ++b, ++bit)
                v = v << 1 | ((data[bit / 8] >> (7 - bit % 8)) & 1);
            mDacs[size_t(d)] = uint16_t(v);
        }
        ++mDacFrames;
    } else if (m == 5 && length >= 52) {
        // Byte order and bit order are both reversed: 0x01 in byte 3 of the frame puts 0x80 into
        // mCtpr[31].
        for (size_t i = 0; i < 32; ++i)
            mCtpr[31 - i] = reverseBits(data[3 + i]);
    } else if ((m == 2 || m == 6) && length >= 3 + kHalf) {
        mLoad.insert(mLoad.end(), data + 3, data + 3 + kHalf);
        if (++mLoadHalves == 2) {
            // A full-width 12-bit stream: rows, planes 11..0, columns 255 downward.
            auto& s = mStates[m == 6 ? 1 : 0];
            // The loop below only sets bits, so old states must go first. The bits are stored as
            // states, not counts, in the order counterStream sends them, so a full 12-bit read
            // returns the loaded bytes.
            std::fill(s.begin(), s.end(), 0);
            size_t at = 0;
            for (unsigned r = 0; r < 256; ++r)
                for (int k = 11; k >= 0; --k)
                    for (unsigned j = 0; j < 32; ++j, ++at)
                        for (unsigned i = 0; i < 8; ++i)
                            if (mLoad[at] & (1u << i))
                                s[r * 256 + 255 - 8 * j - 7 + i] |= uint16_t(1u << k);
            mLoad.clear();
            mLoadHalves = 0;
        }
    } else if (m == 7 && length == 40 && (wireIn(0) >> 8 & 1) && reg(kEnOut) == 1) {
        // The default fuses 0x1A, 0x2B and 0x03 leave as 0x58, 0xD4 and 0xC0.
        std::vector<uint8_t> answer(40, 0);
        for (size_t i = 0; i < 3; ++i)
            answer[24 + i] = reverseBits(fuses[i]);
        pushOutput(answer.data(), answer.size());
    }
}

namespace {
// The family registers itself when the simulator library loads.
const bool kRegistered = [] {
    Registry::registerFamily("mpx3", [](const BoardSpec& s) { return std::make_unique<Mpx3Model>(s); });
    return true;
}();
} // namespace

} // namespace okfpsim
