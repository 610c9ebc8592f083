// The Timepix chip chain of the simulated Timepix USB 3 board (okfpsim.h).
#include "okfpsim.h"

namespace okfpsim {

namespace {

constexpr uint32_t kTpxSerStg = 0x04000000;
constexpr uint32_t kTpxParStg = 0x05000000;
constexpr uint32_t kTpxParReadout = 0x05000002;
constexpr uint32_t kAcqStatus = 0x06000000;
constexpr uint32_t kAcqStart = 0x06000001;
constexpr uint32_t kAcqStop = 0x06000002;
constexpr uint32_t kAcqCount = 0x06000006;
constexpr unsigned kTpxSer = 4;
// 8 marker bytes, 256 * 256 pixels of 2 bytes, and 8 marker bytes: 8 + 131072 + 8.
constexpr size_t kFrameBlock = 131088;
// Most frames one start queues (a count from a test or a device gone wrong).
constexpr unsigned kMaxFramesPerStart = 4096;

} // namespace

bool TpxUsb3Model::pin(unsigned index) const
{
    // Indexes 0 to 8 match bits 0 to 8, while 9 and 10 map to bits 16 and 17. Larger indexes read
    // as false, and testing the index first keeps the shift within the word.
    unsigned bit = index < 9 ? index : index + 7;
    return index < 11 && ((pinWord() >> bit) & 1);
}

std::vector<uint8_t> TpxUsb3Model::frameBlock(unsigned frame) const
{
    std::vector<uint8_t> block(kFrameBlock, 0);
    for (unsigned i = 0; i < 8; ++i) {
        block[i] = uint8_t(0xA0 + i);
        block[kFrameBlock - 8 + i] = uint8_t(0xB0 + i);
    }
    uint8_t* p = block.data() + 8;
    for (unsigned y = 0; y < 256; ++y)
        for (unsigned x = 0; x < 256; ++x) {
            // Without a pixel function the image is a ramp. The corner at x = 255, y = 255 holds
            // 510 and is sent low byte first as 0xFE, 0x01.
            uint16_t v = pixel ? pixel(x, y, frame) : uint16_t(x + y);
            *p++ = uint8_t(v);
            *p++ = uint8_t(v >> 8);
        }
    return block;
}

std::vector<uint8_t> TpxUsb3Model::sparseFrame(unsigned frame) const
{
    // An 8-byte start mark, 4 bytes per hit and an 8-byte end mark make 16 + 4 * sparseHits bytes.
    // Frame 120 gives every hit the count 120 % 50 + 1 = 21.
    std::vector<uint8_t> out = {0x55, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0xAA};
    for (unsigned k = 0; k < sparseHits; ++k) {
        // Even indexes and counts below 0x55 never look like a mark.
        const uint16_t count = uint16_t(frame % 50 + 1);
        const uint16_t index = uint16_t((2 * k) & 0xFFFE);
        out.push_back(uint8_t(count));
        out.push_back(uint8_t(count >> 8));
        out.push_back(uint8_t(index));
        out.push_back(uint8_t(index >> 8));
    }
    const uint8_t end[8] = {0x55, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA};
    out.insert(out.end(), end, end + 8);
    return out;
}

void TpxUsb3Model::queueFrames(unsigned count)
{
    // The mode is read once, so all frames of a call share one format.
    const bool sparse = reg(kTpxParStg) == 7;
    count = std::min(count, kMaxFramesPerStart);
    for (unsigned f = 0; f < count; ++f) {
        // sparseSent advances only for sparse frames, while framesSent below counts both kinds.
        std::vector<uint8_t> bytes = sparse ? sparseFrame(sparseSent++) : frameBlock(framesSent);
        pushOutput(bytes.data(), bytes.size());
        ++framesSent;
    }
    // The status is set even when count is 0.
    mRegs[kAcqStatus] = sparse ? 0 : 12;
}

void TpxUsb3Model::trigger()
{
    unsigned n = mPending;
    // Cleared before queuing, so a second trigger doesn't send the same frames again.
    mPending = 0;
    queueFrames(n);
}

int TpxUsb3Model::writeRegister(uint32_t address, uint32_t value)
{
    int rc = BoardModel::writeRegister(address, value);
    switch (address) {
    case kTpxParReadout: {
        // Any value written here sends one full block at once, whatever the acquisition mode, and
        // uses up a frame number.
        std::vector<uint8_t> block = frameBlock(framesSent++);
        pushOutput(block.data(), block.size());
        break;
    }
    case kAcqStart:
        ++starts;
        if (holdStart) {
            // The frame count is taken now; changing the count register before the trigger has no
            // effect on this start. A second held start replaces the pending count instead of
            // adding to it.
            mPending = reg(kAcqCount);
            mRegs[kAcqStatus] = 4;
        } else {
            queueFrames(reg(kAcqCount));
        }
        break;
    case kAcqStop:
        // Drops only frames still waiting for a trigger; those already queued are not taken back
        // here.
        mPending = 0;
        mRegs[kAcqStatus] = 0;
        break;
    default:
        break;
    }
    return rc;
}

void TpxUsb3Model::dataIn(unsigned peripheral, const uint8_t* data, size_t length)
{
    if (peripheral != kTpxSer) {
        BoardModel::dataIn(peripheral, data, length);
        return;
    }
    const bool outputEnabled = (wireIn(0) >> 8) & 1;
    if (!outputEnabled) {
        // With output off the bytes are kept as a matrix write and nothing is answered.
        lastMatrixStream.assign(data, data + length);
        return;
    }
    if (reg(kTpxSerStg) != 1)
        return;
    std::vector<uint8_t> reply(length, 0);
    // A 12-byte transfer is answered with one 0xFF byte per chip: three chips give three such
    // bytes and nine zeros. An empty chain answers with 0xFF throughout.
    if (length == 12) {
        if (chips.empty())
            std::fill(reply.begin(), reply.end(), 0xFF);
        for (size_t c = 0; c < chips.size() && c < 12; ++c)
            reply[c] = 0xFF;
    } else {
        lastDacStream.assign(data, data + length);
        const size_t n = chips.size();
        for (size_t c = 0; c < n; ++c)
            for (size_t b = 0; b < 3 && b < chips[c].size(); ++b) {
                // Each chip's up to three bytes sit in its own 32-byte slot after 1 + n + 5
                // leading bytes. With two chips, the second chip's first byte goes to 1 + 2 + 32 +
                // 5 = 40. Positions past the end of the transfer are dropped, since the reply is
                // as long as the input.
                const size_t at = 1 + n + 32 * c + 5 + b;
                if (at < length)
                    reply[at] = chips[c][b];
            }
    }
    pushOutput(reply.data(), reply.size());
}

} // namespace okfpsim
