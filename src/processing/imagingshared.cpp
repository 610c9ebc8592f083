/*
 * Prepares a pixel device for data-driven measurement runs and puts it back afterwards, and sorts
 * and tracks files for a replay. A measurement is bracketed by a begin and an end call: the state
 * that the first returns holds the old readout values, operation mode and a copy of the pixel
 * configuration, and the second writes them back. The functions keep no state of their own between
 * calls, so the caller must hold that record until the end.
 */
#include "imagingshared.h"

#include "engineshared.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"
#include "zv/IParam.h"

namespace zvproc {

namespace {

// Null both without a parameter manager and for a name the device lacks, so callers skip that
// setting.
zv::IParam* param(zv::IParamMgr* params, const char* name)
{
    return params && params->hasParam(name) ? params->get(name) : nullptr;
}

} // namespace

ReadoutParams setReadout(zv::IDevMpx* device, bool processData, uint32_t buffSize, uint32_t blockSize,
                         uint32_t dummySpeed)
{
    ReadoutParams saved;
    zv::IParamMgr* params = device->parameters();
    if (zv::IParam* p = param(params, "ProcessData")) {
        saved.hasProcessData = true;
        saved.processData = p->getBOOL();
        p->setBOOL(processData);
    }
    if (zv::IParam* p = param(params, "DDBuffSize")) {
        saved.hasBuffSize = true;
        saved.buffSize = p->getU32();
        // A 0 leaves the parameter alone, but its value is already saved, so restoreReadout still
        // writes it back.
        if (buffSize > 0)
            p->setU32(buffSize);
    }
    if (zv::IParam* p = param(params, "DDBlockSize")) {
        saved.hasBlockSize = true;
        saved.blockSize = p->getU32();
        if (blockSize > 0)
            p->setU32(blockSize);
    }
    if (zv::IParam* p = param(params, "DDDummyDataSpeed")) {
        saved.hasDummySpeed = true;
        saved.dummySpeed = p->getU16();
        if (dummySpeed > 0)
            p->setU16(static_cast<uint16_t>(dummySpeed));
    }
    return saved;
}

ReadoutParams setMeasurementReadout(zv::IDevMpx* device, bool processData)
{
    return setReadout(device, processData, 1000, 50, 2001);
}

void restoreReadout(zv::IDevMpx* device, const ReadoutParams& saved)
{
    zv::IParamMgr* params = device->parameters();
    if (zv::IParam* p = saved.hasProcessData ? param(params, "ProcessData") : nullptr)
        p->setBOOL(saved.processData);
    if (zv::IParam* p = saved.hasBuffSize ? param(params, "DDBuffSize") : nullptr)
        p->setU32(saved.buffSize);
    if (zv::IParam* p = saved.hasBlockSize ? param(params, "DDBlockSize") : nullptr)
        p->setU32(saved.blockSize);
    if (zv::IParam* p = saved.hasDummySpeed ? param(params, "DDDummyDataSpeed") : nullptr)
        p->setU16(saved.dummySpeed);
}


Tpx3MeasurementState beginTpx3Measurement(zv::IDevTpx3* device, bool processData)
{
    Tpx3MeasurementState state;
    state.readout = setMeasurementReadout(device, processData);
    state.mode = device->operationMode();
    device->setOperationMode(ZV_TPX3_OPM_TOATOT);
    // Pixels masked in the device after this copy is taken are unmasked again by
    // endTpx3Measurement, which writes the copy back.
    state.pixCfg = device->createCopyOfPixCfg();
    return state;
}

void endTpx3Measurement(zv::IDevTpx3* device, Tpx3MeasurementState& state)
{
    restoreReadout(device, state.readout);
    device->setOperationMode(state.mode);
    if (state.pixCfg) {
        device->setPixCfg(state.pixCfg);
        state.pixCfg->destroy();
        // Cleared so that a second call with the same state neither writes nor destroys the copy
        // again.
        state.pixCfg = nullptr;
    }
}

double tpx3HitRate(zv::IDevTpx3* device, double frameTime)
{
    if (!device)
        return 0;
    const uint8_t kept = device->operationMode();
    device->setOperationMode(ZV_TPX3_OPM_EVENT_ITOT);
    device->doSimpleAcquisition(1, frameTime, ZV_FTYPE_NONE, "");
    device->setOperationMode(kept);
    zv::IMpxFrame* frame = device->lastAcqFrameRefInc();
    if (!frame)
        return 0;
    double rate = 0;
    const std::vector<zv::IMpxFrame*> subs = frame->subFrames();
    // The rate comes from the second sub-frame: a sum of 50000 over 0.01 s gives 5000000 hits per
    // second. A frame time of 0 leaves the rate at 0 instead of dividing by it.
    if (subs.size() >= 2 && subs[1] && frameTime > 0)
        rate = subs[1]->sum() / frameTime;
    // Released only after the sum is read, since the sub-frames belong to this frame.
    frame->decRefCount();
    return rate;
}

int maskPixels(zv::IDevMpx* device, const std::vector<uint32_t>& pixels)
{
    zv::IMpxPixCfg* copy = device ? device->createCopyOfPixCfg() : nullptr;
    if (!copy)
        return -1;
    // All masks are collected in the copy, so the device is written once however many pixels there
    // are; an empty list still writes it.
    for (uint32_t index : pixels)
        copy->mask(index, true);
    const int rc = device->setPixCfg(copy);
    copy->destroy();
    return rc;
}

void useWorkerPools(t3cl::Tpx3Clusterer& clusterer)
{
    clusterer.pixelPool.clear();
    clusterer.pixelPool.poolSize = 1000000;
    clusterer.clusterPool.clear();
    clusterer.clusterPool.poolSize = 500000;
}

// Judges by the name alone and never opens the file; a null path or another ending gives None.
ReplayKind replayKind(const char* path)
{
    if (!path)
        return ReplayKind::None;
    const std::string name(path);
    if (endsWith(name, ".t3pa") || endsWith(name, ".t3r") || endsWith(name, ".t3p"))
        return ReplayKind::Pixels;
    if (endsWith(name, ".clog"))
        return ReplayKind::ClusterLog;
    if (endsWith(name, ".zmf") || endsWith(name, ".txt") || endsWith(name, ".h5") || endsWith(name, ".bmf") ||
        endsWith(name, ".plog"))
        return ReplayKind::Frames;
    return ReplayKind::None;
}

int filePercent(int64_t position, int64_t size)
{
    if (size <= 0)
        return 100;
    // Computed in double, so the multiplication by 100 cannot overflow for huge files. The result
    // is cut, not rounded: 999 of 1000 bytes gives 99, and a position past the end stays at 100.
    const double p = double(position) * 100.0 / double(size);
    return p >= 100 ? 100 : int(p);
}

} // namespace zvproc
