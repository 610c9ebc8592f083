/*
 * Keeps the decoder and the event thread in step with the writer and the reader through counters
 * held under mLock. Committed bytes become frames to decode, the decoder turns these into ready
 * frames, and readMatrix takes them off again, while the event thread compares its own number of
 * announcements with the number decoded. The two events just wake a waiting thread; how much there
 * is to do is read from the counters. startProcessing has to run first, because it sets the frame
 * sizes that the rest of the arithmetic uses.
 */
#include "brndataproc.h"
#include "cnumbers.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "brnmatrix.h"
#include "zverrors.h"

namespace HwMarlo {

namespace {

// A stop is seen within one slice.
constexpr uint32_t kSliceMs = 10;

} // namespace

BrnDataProc::BrnDataProc(uint64_t size, std::function<void()> frameReady, FileLog* log)
    : mRaw(size_t(size), false), mDecoded(size_t(size), false), mFrameReady(std::move(frameReady)), mLog(log)
{
}

BrnDataProc::~BrnDataProc()
{
    stopProcessing();
}

void BrnDataProc::reinit(uint64_t size)
{
    SyncHold hold(mLock);
    mRaw.reinit(size_t(size), false);
    mDecoded.reinit(size_t(size), false);
}

void BrnDataProc::logDbg(const char* format, ...)
{
    const cnum::Scope numbers;
    if (!mLog)
        return;
    va_list args;
    va_start(args, format);
    // vsnprintf ends the text within the buffer, so a longer message is cut to 255 characters.
    char text[256];
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    mLog->log(0, LL_DBG, std::string(text));
}

int BrnDataProc::startProcessing(uint32_t rawFrameBytes, uint32_t readBits, const OMR& omr, uint32_t channels,
                                 uint32_t chipsPerChannel, uint32_t counters, bool tdi, bool convert, bool hwDeser)
{
    // Both threads have to be gone before the parameters change, since the decoder reads the frame
    // size and the other decoding settings without the lock.
    stopProcessing();
    // The first factor is widened so that the whole product is computed in 64 bits; in 32 bits a
    // large channel or chip number could wrap and pass the size check below.
    const uint64_t values = uint64_t(channels) * chipsPerChannel * MPX3_CHIP_PIXELS;
    if (rawFrameBytes == 0 || rawFrameBytes > mRaw.size() || values == 0 || values > mDecoded.size()) {
        if (mLog)
            mLog->log(0, LL_ERR,
                      "Cannot process frames of %u bytes into %llu values with buffers of %zu bytes and %zu values.",
                      rawFrameBytes, static_cast<unsigned long long>(values), mRaw.size(), mDecoded.size());
        return ZV_ERR_INVALID_ARG;
    }
    {
        SyncHold hold(mLock);
        mOmr = omr;
        mRawFrameBytes = rawFrameBytes;
        mReadBits = readBits;
        mChannels = channels;
        mChipsPerChannel = chipsPerChannel;
        mCounters = counters;
        mTdi = tdi;
        mConvert = convert;
        mHwDeser = hwDeser;
        mFramesToDecode = mFramesReady = mFramesRead = 0;
        mBytesWritten = mFramesCounted = mFramesDecoded = 0;
        mAnnounced = 0;
        mFinishedThreads = 0;
        mStop = false;
        mRaw.clear();
        mRowTimes.clear();
        mDecoded.clear();
        // Stopping sets both events to wake the old threads, so they are cleared here; otherwise
        // the new threads would start with a wake-up left over from the last run.
        mDataWritten.reset();
        mFramesReadyEvent.reset();
    }
    try {
        mDecoder = std::thread([this] { deserializeThreadFunc(); });
    } catch (const std::system_error&) {
        return ZV_ERR_OPERATION_FAILED;
    }
    try {
        mEvents = std::thread([this] { eventThreadFunc(); });
    } catch (const std::system_error&) {
        // The decoder is already running at this point and must be joined before the failure is
        // returned.
        stopProcessing();
        return ZV_ERR_OPERATION_FAILED;
    }
    return 0;
}

void BrnDataProc::stopProcessing()
{
    // The flag goes up before the events, so that a thread woken by them already finds it set.
    // This must not be called from the frame-ready function: that runs on the event thread, which
    // would then try to join itself.
    mStop = true;
    mDataWritten.set();
    mFramesReadyEvent.set();
    // Each thread sees the flag within a slice (or after the decode or announcement under way).
    if (mDecoder.joinable())
        mDecoder.join();
    if (mEvents.joinable())
        mEvents.join();
}

unsigned char* BrnDataProc::dataToWrite(size_t n)
{
    return mRaw.dataToWrite(n);
}

void BrnDataProc::dataWritten(size_t n)
{
    {
        SyncHold hold(mLock);
        mRaw.dataWritten(n);
        mBytesWritten += n;
        // Frames from the running total, so a frame written in pieces counts once it is whole.
        if (mRawFrameBytes > 0) {
            // With frames of 1000 bytes and two writes of 600, the total is 600 after the first (0
            // whole frames) and 1200 after the second (1 frame), so the second write queues one
            // frame and its 200 extra bytes count towards the next.
            const uint64_t frames = mBytesWritten / mRawFrameBytes;
            mFramesToDecode += uint32_t(frames - mFramesCounted);
            mFramesCounted = frames;
        }
    }
    mDataWritten.set();
}

int BrnDataProc::readMatrix(uint32_t* destination, size_t count, double* rowTimes)
{
    size_t frameValues;
    {
        SyncHold hold(mLock);
        if (mFramesReady == 0)
            return -1;
        frameValues = size_t(mChannels) * mChipsPerChannel * MPX3_CHIP_PIXELS;
    }
    // Only whole frames leave the buffer, so the next read starts at the next frame.
    if (!destination || count > frameValues)
        return -2;
    // The size goes in as the number of values wanted and is compared afterwards as the number
    // available in one piece. The buffer is read without mLock because the frame counted above is
    // already committed and there is a single reader.
    size_t n = frameValues;
    const unsigned int* frame = mDecoded.dataToRead(&n);
    if (!frame || n < frameValues)
        return -2;
    std::memcpy(destination, frame, count * sizeof(uint32_t));
    // The space is given back only after the copy, since the decoder may overwrite it from here
    // on. The whole frame is dropped even when the caller asked for fewer values.
    mDecoded.dataRead(frameValues, true);
    uint32_t stillReady;
    {
        SyncHold hold(mLock);
        // Row times are queued in the order of the frames, so the front entry belongs to the frame
        // just copied. It is removed even when the caller passes no array, or later frames would
        // get the times of earlier ones.
        if (!mRowTimes.empty()) {
            if (rowTimes)
                std::memcpy(rowTimes, mRowTimes.front().times, sizeof(AcqTimes::times));
            mRowTimes.pop_front();
        }
        --mFramesReady;
        ++mFramesRead;
        stillReady = mFramesReady;
    }
    logDbg("ReadMatrix: Read FrameReady=%llu", static_cast<unsigned long long>(stillReady));
    // Space came free: a decoder waiting for it goes on.
    mDataWritten.set();
    return 0;
}

uint32_t BrnDataProc::readMatrixCount()
{
    SyncHold hold(mLock);
    return mFramesRead;
}

uint32_t BrnDataProc::framesReady()
{
    SyncHold hold(mLock);
    return mFramesReady;
}

void BrnDataProc::deserializeThreadFunc()
{
    // Computed once: the parameters stay fixed for as long as this thread runs.
    const size_t values = size_t(mChannels) * mChipsPerChannel * MPX3_CHIP_PIXELS;
    while (!mStop) {
        uint32_t toDecode;
        {
            SyncHold hold(mLock);
            // A snapshot: frames queued during the batch below are picked up on the next pass of
            // the outer loop.
            toDecode = mFramesToDecode;
        }
        // Tells a batch cut short by missing data or missing space from one that was finished,
        // which decides how long to wait below.
        bool stalled = false;
        if (toDecode > 0) {
            logDbg("Deser: FrameCount=%u", toDecode);
            for (uint32_t i = 0; i < toDecode && !mStop; ++i) {
                size_t n = mRawFrameBytes;
                const unsigned char* raw = mRaw.dataToRead(&n);
                if (!raw || n < mRawFrameBytes) {
                    stalled = true;
                    break;
                }
                unsigned int* out = mDecoded.dataToWrite(values);
                if (!out) {
                    stalled = true;
                    break;
                }
                // Board-deserialized frames store every value of their chips; others OR bits in.
                if (!mHwDeser)
                    std::memset(out, 0, values * sizeof(unsigned int));
                AcqTimes times{};
                const int rc = convertMatrixStream(raw, n, out, values, mChannels, mOmr, mReadBits, mCounters,
                                                   mChipsPerChannel >= 2, mTdi, mConvert, mHwDeser, times.times);
                if (rc != 0)
                    logDbg("Deser: cannot decode the frame (rc=%d)", rc);
                // The raw frame is consumed even if decoding failed, and it still counts as ready
                // below. Otherwise the decoder would meet the same frame again and again, and the
                // reader would lose step with the frames written.
                mRaw.dataRead(n, true);
                uint32_t left, ready;
                {
                    // Row times, values and counters change under one lock, so a reader that sees
                    // the frame as ready also finds its values and times.
                    SyncHold hold(mLock);
                    mRowTimes.push_back(times);
                    mDecoded.dataWritten(values);
                    --mFramesToDecode;
                    ++mFramesReady;
                    ++mFramesDecoded;
                    left = mFramesToDecode;
                    ready = mFramesReady;
                }
                logDbg("Deser: FrameToProcess=%u, FramesRready=%u", left, ready);
                mFramesReadyEvent.set();
            }
            // After a complete batch the count is looked at again before waiting, as more frames
            // may have been queued meanwhile.
            if (!stalled)
                continue;
        }
        logDbg("Deser: Before wait");
        // No work: wait for data. No space or a partial frame: one slice, then look again.
        while (!mStop && !mDataWritten.wait(kSliceMs))
            if (stalled)
                break;
        logDbg("Deser: After wait");
    }
    logDbg("Deser stopped.");
    ++mFinishedThreads;
}

void BrnDataProc::eventThreadFunc()
{
    while (!mStop) {
        logDbg("Event: Before wait");
        while (!mStop && !mFramesReadyEvent.wait(kSliceMs)) {
        }
        logDbg("Event: After wait");
        if (mStop)
            break;
        uint64_t decoded;
        uint32_t ready;
        {
            SyncHold hold(mLock);
            // If three frames are decoded before this thread wakes, the total is 3 against 0
            // announced and the function is called three times; a further wake-up with nothing new
            // calls it zero times.
            decoded = mFramesDecoded;
            ready = mFramesReady;
        }
        logDbg("Event: FrameCount=%u", ready);
        // Each decoded frame is announced once, however often the thread wakes.
        while (mAnnounced.load() < decoded && !mStop) {
            logDbg("Event: Event (fr=%u)", unsigned(mAnnounced.load()));
            if (mFrameReady)
                mFrameReady();
            ++mAnnounced;
        }
    }
    logDbg("Event stopped.");
    ++mFinishedThreads;
}

} // namespace HwMarlo
