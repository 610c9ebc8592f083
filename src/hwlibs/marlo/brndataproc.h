// The data processor of the board-driven acquisition: the acquisition thread writes raw frame
// streams into a raw ring buffer (dataToWrite / dataWritten, in place); a decoder thread turns
// each whole raw frame into counter values in a decoded ring buffer and queues its row times;
// an event thread announces every decoded frame once through the frame-ready function; the
// reader takes decoded frames out in order (readMatrix).
//
// Threads: the writer (dataToWrite, dataWritten), the decoder and the event thread (both owned,
// started by startProcessing and joined by stopProcessing), and one reader (readMatrix,
// readMatrixCount). The frame-ready function runs on the event thread without any lock held.
// The processor's lock is taken before a ring buffer's, never the reverse.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>

#include "circlebuffer.h"
#include "filelog.h"
#include "mpx3stream.h"
#include "threads.h"

namespace HwMarlo {

struct AcqTimes {
    double times[256];
};

class BrnDataProc {
public:
    // Both ring buffers hold size elements (bytes for the raw one, u32 values for the
    // decoded one). The function stays the caller's and must outlive the processor; the log
    // may be null.
    BrnDataProc(uint64_t size, std::function<void()> frameReady, FileLog* log);
    // Stops a running processor first.
    virtual ~BrnDataProc();
    BrnDataProc(const BrnDataProc&) = delete;
    BrnDataProc& operator=(const BrnDataProc&) = delete;

    // New buffer sizes; only while stopped.
    void reinit(uint64_t size);
    // Stores the decoding parameters, empties everything and starts both threads. 0; -1005
    // for a frame size of 0 or a decoded frame larger than the decoded buffer; -1018 when a
    // thread cannot be created (nothing keeps running then). A running processor is stopped
    // first.
    int startProcessing(uint32_t rawFrameBytes, uint32_t readBits, const OMR& omr, uint32_t channels,
                        uint32_t chipsPerChannel, uint32_t counters, bool tdi, bool convert, bool hwDeser);
    // Stops and joins both threads; returns after their "stopped" lines. Harmless when idle.
    void stopProcessing();

    // n contiguous free bytes of the raw buffer, or null. Writer thread.
    unsigned char* dataToWrite(size_t n);
    // Commits n bytes; every raw frame completed by the bytes committed since the start is
    // queued for decoding once. Writer thread.
    void dataWritten(size_t n);

    // The oldest decoded frame: count values into destination and its 256 row times when
    // rowTimes is given. 0; -1 no frame ready; -2 the decoded buffer holds fewer than count
    // values in one piece (nothing copied).
    int readMatrix(uint32_t* destination, size_t count, double* rowTimes);
    // Frames read since the start.
    uint32_t readMatrixCount();

    // Frames decoded and not yet read, and frames announced, for tests and logs.
    uint32_t framesReady();
    uint64_t framesAnnounced() const { return mAnnounced.load(); }

private:
    void deserializeThreadFunc();
    void eventThreadFunc();
    void logDbg(const char* format, ...) __attribute__((format(printf, 2, 3)));

    ThreadSyncObject mLock;
    Event mDataWritten;
    Event mFramesReadyEvent;
    CircleBuffer<unsigned char> mRaw;
    CircleBuffer<unsigned int> mDecoded;
    std::deque<AcqTimes> mRowTimes;
    std::function<void()> mFrameReady;
    FileLog* mLog;

    OMR mOmr;
    uint32_t mRawFrameBytes = 0;
    uint32_t mReadBits = 0;
    uint32_t mChannels = 0;
    uint32_t mChipsPerChannel = 1;
    uint32_t mCounters = 1;
    bool mTdi = false;
    bool mConvert = false;
    bool mHwDeser = false;

    // Under mLock.
    uint32_t mFramesToDecode = 0;
    uint32_t mFramesReady = 0;
    uint32_t mFramesRead = 0;
    uint64_t mBytesWritten = 0;
    uint64_t mFramesCounted = 0;
    uint64_t mFramesDecoded = 0;

    std::atomic<uint64_t> mAnnounced{0};
    std::atomic<uint32_t> mFinishedThreads{0};
    std::atomic<bool> mStop{false};
    std::thread mDecoder;
    std::thread mEvents;
};

} // namespace HwMarlo
