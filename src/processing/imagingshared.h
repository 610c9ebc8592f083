// Pieces of the Timepix3 measurement and of the replay that the imaging windows of the plug-ins
// share (the neutron-imaging and the spectral-imaging window): the device settings of the
// one-second data-driven runs, the hit-rate test, the masking of noisy pixels, the pools and
// the start of the cluster workers, the kind of a replayed file and the share of it read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "tpx3clusterer.h"

namespace zv {
class IDevMpx;
class IDevTpx3;
class IMpxPixCfg;
} // namespace zv

namespace zvproc {

// What the measurement's readout settings replaced; only the parameters the device has are
// set, and only those are given back.
struct ReadoutParams {
    bool hasProcessData = false, hasBuffSize = false, hasBlockSize = false, hasDummySpeed = false;
    bool processData = true;
    uint32_t buffSize = 0, blockSize = 0;
    uint16_t dummySpeed = 0;
};

// Sets the device's on-line processing of the data and the readout buffer, block and dummy
// data speed a measurement of one-second data-driven runs works with.
ReadoutParams setMeasurementReadout(zv::IDevMpx* device, bool processData);
// The same with the buffer, block and dummy data speed given; a size or speed of 0 leaves that
// parameter as it is (it is still given back), a speed is cut to 16 bits.
ReadoutParams setReadout(zv::IDevMpx* device, bool processData, uint32_t buffSize, uint32_t blockSize,
                         uint32_t dummySpeed);
void restoreReadout(zv::IDevMpx* device, const ReadoutParams& saved);

// What a Timepix3 measurement of one-second data-driven runs changes on its device, kept to be
// put back at its end: the readout parameters, the operation mode and the pixel configuration
// (a copy; none when the device gave none).
struct Tpx3MeasurementState {
    ReadoutParams readout;
    uint8_t mode = 0;
    zv::IMpxPixCfg* pixCfg = nullptr;
};

// Sets the device's on-line processing of the data, the readout buffer, block and dummy data
// speed the runs work with and the ToA/ToT mode, and copies the pixel configuration first.
Tpx3MeasurementState beginTpx3Measurement(zv::IDevTpx3* device, bool processData);
// Gives the readout parameters, the mode and the pixel configuration back, and frees the copy.
void endTpx3Measurement(zv::IDevTpx3* device, Tpx3MeasurementState& state);

// Hits per second of one event-mode test frame of frameTime seconds, the device's operation
// mode put back after it; 0 without a device, a frame or its event sub-frame.
double tpx3HitRate(zv::IDevTpx3* device, double frameTime);

// Masks the pixels in a copy of the device's pixel configuration and writes the copy: the
// device's result of setPixCfg; -1 without a device or a configuration copy.
int maskPixels(zv::IDevMpx* device, const std::vector<uint32_t>& pixels);

// Gives a cluster worker's clusterer large pool blocks, taken only when a second first needs
// them: a busy second fills them without growing block by block, a quiet one costs no memory.
void useWorkerPools(t3cl::Tpx3Clusterer& clusterer);

// The cluster workers of a measurement, each a runnable with its own clusterer, its share of
// the pixel buffer (pixels, count) and a finished flag that is true while it is idle.
template <class Worker>
bool anyWorkerBusy(const std::vector<std::unique_ptr<Worker>>& workers)
{
    for (const auto& w : workers)
        if (!w->finished.load())
            return true;
    return false;
}

template <class Worker>
void abortWorkers(const std::vector<std::unique_ptr<Worker>>& workers)
{
    for (const auto& w : workers)
        w->clusterer->abort();
}

// Gives the first workers their shares of the buffer, in order, and starts each on the pool;
// the measurement rewrites the buffer only once every one of them is idle again. Each share is
// handed over through the worker's finished flag, cleared after the share is written: the
// worker takes it with takeWorkerShare when it begins (the pool's own hand-over lies inside
// Qt, where a race checker does not see it).
template <class Pool, class Worker>
void startWorkerShares(Pool& pool, const std::vector<std::unique_ptr<Worker>>& workers, zv::_Tpx3Pixel* buffer,
                       const std::vector<uint64_t>& shares)
{
    uint64_t from = 0;
    for (size_t i = 0; i < shares.size() && i < workers.size(); ++i) {
        Worker* w = workers[i].get();
        w->count = shares[i];
        w->pixels = buffer + from;
        w->finished.store(false, std::memory_order_release);
        from += shares[i];
        pool.start(w);
    }
}

// First thing of a worker started by startWorkerShares, on the pool's thread: after it the
// worker sees its share, the pixels and whatever the measurement did before the start.
template <class Worker>
void takeWorkerShare(const Worker& worker)
{
    (void)worker.finished.load(std::memory_order_acquire);
}

// The road a replayed file takes, by its name's ending.
enum class ReplayKind { None, Pixels, ClusterLog, Frames };
ReplayKind replayKind(const char* path);

// The share of a file read, in percent; a file of unknown or no size counts as read.
int filePercent(int64_t position, int64_t size);

} // namespace zvproc
