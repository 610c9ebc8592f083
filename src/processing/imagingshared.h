// Pieces of the Timepix3 measurement and of the replay that the imaging windows of the plug-ins
// share (the neutron-imaging and the spectral-imaging window): the device settings of the
// one-second data-driven runs, the hit-rate test, the masking of noisy pixels, the pools of a
// cluster worker, the kind of a replayed file and the share of it read.
#pragma once

#include <cstdint>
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

// The road a replayed file takes, by its name's ending.
enum class ReplayKind { None, Pixels, ClusterLog, Frames };
ReplayKind replayKind(const char* path);

// The share of a file read, in percent; a file of unknown or no size counts as read.
int filePercent(int64_t position, int64_t size);

} // namespace zvproc
