// The simulated Elvask MTP board (okfpsim.h): acquisition frames served from one prepared block.
#include "okfpsim.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace okfpsim {

namespace {

constexpr uint32_t kPipeOutFifo = 0x02000001;
constexpr uint32_t kAcqStatus = 0x06000000;
constexpr uint32_t kAcqStart = 0x06000001;
constexpr uint32_t kAcqStop = 0x06000002;
constexpr uint32_t kAcqCount = 0x06000006;
constexpr uint64_t kFrameBlock = 131088;
constexpr uint32_t kDone = 12;
constexpr uint32_t kTriggerTimeoutBit = 1u << 30;
// Most frames one start queues.
constexpr unsigned kMaxFramesPerStart = 1u << 20;

} // namespace

MtpModel::MtpModel(const BoardSpec& spec) : TpxUsb3Model(spec)
{
    // One block serves all frames; pipeOut stamps the copies it hands out and leaves the block
    // itself unchanged.
    mBlock = frameBlock(0);
}

void MtpModel::reset()
{
    TpxUsb3Model::reset();
    mFirst = acqFrames;
    mCount = 0;
    mOffset = 0;
    mHeld = 0;
}

uint64_t MtpModel::queuedBytes() const
{
    // mOffset counts the bytes already read of the first queued frame: three frames with 1000
    // bytes read leave 392264.
    return mCount * kFrameBlock - mOffset;
}

void MtpModel::triggerHeld()
{
    const unsigned n = mHeld;
    mHeld = 0;
    // With an empty queue the numbering resumes at acqFrames. Otherwise the new frames follow
    // those still queued, so mFirst + mCount stays equal to acqFrames.
    if (mCount == 0) {
        mFirst = acqFrames;
        mOffset = 0;
    }
    mCount += n;
    acqFrames += n;
    mRegs[kAcqStatus] = kDone;
}

int MtpModel::writeRegister(uint32_t address, uint32_t value)
{
    if (address == kAcqStart) {
        if (startDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(startDelayMs));
        ++starts;
        mRegs[address] = value;
        mHeld = std::min<uint32_t>(reg(kAcqCount), kMaxFramesPerStart);
        if (holdStart) {
            mRegs[kAcqStatus] = 4;
            return OKFP_NO_ERROR;
        }
        triggerHeld();
        // Set after triggerHeld, which overwrites the status; the frames are queued all the same.
        if (triggerTimesOut)
            mRegs[kAcqStatus] = kDone | kTriggerTimeoutBit;
        return OKFP_NO_ERROR;
    }
    if (address == kAcqStop) {
        mRegs[address] = value;
        // Frames still held are dropped, while those already queued stay readable.
        mHeld = 0;
        mRegs[kAcqStatus] = 0;
        return OKFP_NO_ERROR;
    }
    return TpxUsb3Model::writeRegister(address, value);
}

int MtpModel::readRegister(uint32_t address, uint32_t* value)
{
    int rc = TpxUsb3Model::readRegister(address, value);
    if (address == kPipeOutFifo && mStuckFifoWords < 0)
        *value = uint32_t((outputBytes() + queuedBytes() + 3) / 4);
    // The FIFO level set above counts 32-bit words, rounded up: one queued frame reads as 32772.
    return rc;
}

long MtpModel::pipeOut(unsigned endpoint, uint8_t* data, size_t length, size_t blockSize)
{
    // Other data (matrix reads, flash answers) go first, as they were queued before.
    if (mCount == 0 || outputBytes() > 0 || mStuckFifoWords >= 0)
        return TpxUsb3Model::pipeOut(endpoint, data, length, blockSize);
    const uint64_t available = queuedBytes();
    // A read may exceed the queued data by less than one block. With one frame and 16384-byte
    // blocks, 147456 bytes are served with 16368 zeros at the end; 163840 time out and consume
    // nothing.
    if (length > 0 && available + blockSize <= length)
        return OKFP_TIMEOUT;
    size_t done = 0;
    while (done < length && mCount > 0) {
        const uint64_t piece = std::min<uint64_t>(length - done, kFrameBlock - mOffset);
        std::memcpy(data + done, mBlock.data() + mOffset, piece);
        // The two stamped pixels (bytes 8-11 of the block) where this piece covers them.
        const uint16_t stamps[2] = {stamp, uint16_t(mFirst)};
        // Low byte first: frame 0x1234 puts 0x34 in byte 10 and 0x12 in byte 11. The range test
        // lets a piece start or end inside the stamps.
        for (uint64_t b = 8; b < 12; ++b)
            if (b >= mOffset && b < mOffset + piece)
                data[done + (b - mOffset)] = uint8_t(stamps[(b - 8) / 2] >> (8 * ((b - 8) % 2)));
        done += piece;
        mOffset += piece;
        acqBytesRead += piece;
        if (mOffset == kFrameBlock) {
            mOffset = 0;
            ++mFirst;
            --mCount;
        }
    }
    std::memset(data + done, 0, length - done);
    // Counts the zero padding too, unlike acqBytesRead.
    mSentWords += length / 4;
    return long(length);
}

} // namespace okfpsim
