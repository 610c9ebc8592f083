// Timepix3 acquisitions: the checks before the engine runs, the data-driven event stream,
// the split of 64-bit frame words into the sub-frames of the operation mode, and the
// integral frame that sums them with the chips' counter widths.
#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "datamgr.h"
#include "devices/devtpx3.h"
#include "devices/devtpx3_busy.h"
#include "zv/IData.h"
#include "zv/IMpxFrame.h"
#include "zv/ITpx3Pixels.h"
#include "zverrors.h"

namespace zv {

namespace {

// The fields of a frame word (bits 29-63 carry nothing the core reads).
constexpr uint64_t LOW_MASK = 0x3FFF;  // bits 0-13: ToA or iToT
constexpr uint64_t MID_MASK = 0x3FF;   // bits 14-23: ToT or event count
constexpr uint64_t HIGH_MASK = 0x1F;   // bits 24-28: FToA or hit count
constexpr unsigned MID_SHIFT = 14;
constexpr unsigned HIGH_SHIFT = 24;
constexpr double TOA_STEP_NS = 25.0;
constexpr double FTOA_STEP_NS = 1.5625;
// "AcqNewData" is fired at most this often while chunks stream in.
constexpr double NEW_DATA_MIN_INTERVAL_S = 0.5;

inline uint64_t lowField(uint64_t w) { return w & LOW_MASK; }
inline uint64_t midField(uint64_t w) { return (w >> MID_SHIFT) & MID_MASK; }
inline uint64_t highField(uint64_t w) { return (w >> HIGH_SHIFT) & HIGH_MASK; }
inline double toaNs(uint64_t w) { return TOA_STEP_NS * double(lowField(w)) - FTOA_STEP_NS * double(highField(w)); }

double nowSeconds()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}

// A sub-frame of the frame's size and the element type, all zero.
IMpxFrame* addSized(IMpxFrame* frame, const char* name, uint8_t type)
{
    IMpxFrame* sub = frame->addSubFrame(name);
    if (sub && sub->init(frame->width(), frame->height(), type) != 0)
        return nullptr;
    return sub;
}

// The sub-frame of that name last added to the frame, or null.
IMpxFrame* findLastSubFrame(IMpxFrame* frame, const char* name)
{
    if (!frame)
        return nullptr;
    PtrList<IMpxFrame*> list;
    frame->subFrameList(&list);
    IMpxFrame* found = nullptr;
    for (uint32_t i = 0; i < list.size(); ++i)
        if (list.get(i)->frameName() == name)
            found = list.get(i);
    return found;
}

// The integral's sub-frame of that name, made (zeroed, of the type) when it is missing, of
// the type when an earlier frame left another one.
IMpxFrame* integralSub(IMpxFrame* integral, const char* name, uint8_t type)
{
    IMpxFrame* sub = findLastSubFrame(integral, name);
    if (!sub)
        return addSized(integral, name, type);
    if (sub->size() != integral->size())
        sub->init(integral->width(), integral->height(), type);
    else if (sub->frameType() != type)
        sub->setFrameType(type);
    return sub;
}

// Adds the frame's own values (its calibrated energies) of a sub-frame to a double sum;
// false when the frame has no such double sub-frame of the right size.
bool addCalibrated(double* sum, IMpxFrame* frameSub, uint64_t count)
{
    if (!frameSub || frameSub->size() != count || frameSub->frameType() != ZV_FRAMETYPE_DOUBLE)
        return false;
    const double* values = frameSub->dataDouble();
    if (!values)
        return false;
    for (uint64_t i = 0; i < count; ++i)
        sum[i] += values[i];
    return true;
}

} // namespace

IMpxFrame* DevTpx3::lastSubFrame(IMpxFrame* frame, const char* name) { return findLastSubFrame(frame, name); }

// ---------------------------------------------------------------------------------------
// Acquisition entry and engine hooks

int DevTpx3::doAcquisition(const _MpxAcqParams* params, const _MpxRepeatParams* repeat, const void* specific)
{
    if (!params)
        return logError(ZV_ERR_INVALID_ARG, "Invalid argument. acqPars cannot be NULL");
    // The data-driven switch goes to the chips before the engine takes the device: without
    // the busy lock here it would change the chips under another thread's running
    // acquisition.
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    lastNewDataTime = 0.0;
    const bool dataDriven = (params->type & ZV_ACQTYPE_DATADRIVEN) != 0;
    if (dataDriven && opMode == ZV_TPX3_OPM_EVENT_ITOT)
        return logError(ZV_ERR_INVALID_ARG, "Event+iTOT mode cannot be used in Data Driven mode !");
    setDataDrivenEnable(dataDriven);
    return DevMpx::doAcquisition(params, repeat, specific);
}

int DevTpx3::doNormalAcquisition()
{
    AcqInfo& acq = *acqInfo;
    if (acq.time == 0.0) {
        if (acq.type & ZV_ACQTYPE_DATADRIVEN)
            acq.time = TPX3_DATADRIVEN_STANDBY_S;
        else
            return logError(ZV_ERR_INVALID_ARG, "Acquisition time cannot be zero !");
    }
    return DevMpx::doNormalAcquisition();
}

void DevTpx3::onHwEventFunc(uint32_t event, long value)
{
    if (event == ZV_HWEVT_NEW_PIXELS) {
        readData();
        if (IData* data = lastAcqDataRefInc()) {
            // Listeners may call the device; the acquisition thread's busy lock would refuse
            // them on this thread.
            busyLock.temporaryUnlockStart();
            data->onEvent(ZV_DATAEVENT_BEFORE_SAVE);
            saveData();
            data->onEvent(ZV_DATAEVENT_AFTER_SAVE);
            double now = nowSeconds();
            if (now - lastNewDataTime > NEW_DATA_MIN_INTERVAL_S) {
                data->onEvent(ZV_DATAEVENT_BEFORE_ACQEVENT);
                fireEvent(evAcqNewData, static_cast<long>(acqInfo->frameIndex));
                data->onEvent(ZV_DATAEVENT_AFTER_ACQEVENT);
                lastNewDataTime = now;
            }
            busyLock.temporaryUnlockFinish();
            data->decRefCount();
        }
    } else if (event == ZV_HWEVT_DATA_READY && generalConfig.dataDriven) {
        readData();
        if (IData* data = lastAcqDataRefInc()) {
            busyLock.temporaryUnlockStart();
            data->onEvent(ZV_DATAEVENT_BEFORE_ACQEVENT);
            fireEvent(evAcqNewData, static_cast<long>(acqInfo->frameIndex));
            data->onEvent(ZV_DATAEVENT_AFTER_ACQEVENT);
            busyLock.temporaryUnlockFinish();
            data->decRefCount();
        }
    } else if (event == ZV_HWEVT_RECONNECT_NEEDED) {
        reconnectOnReadFailure = true;
    }
    DevMpx::onHwEventFunc(event, value);
}

int DevTpx3::adjustReadFrame(IMpxFrame* frame)
{
    int result = createSubFrames(frame);
    if (result != 0)
        return result;
    if (isUsingCalibration())
        calibrateFrame(frame);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Sub-frames

int DevTpx3::createSubFrames(IMpxFrame* frame)
{
    if (!frame)
        return logError(ZV_ERR_INVALID_ARG, "Frame cannot be NULL.");
    if (frame->frameType() != ZV_FRAMETYPE_U64)
        return logError(ZV_ERR_INVALID_ARG, "Cannot create sub-frames: the frame is not of 64-bit words (type %u).",
                        static_cast<unsigned>(frame->frameType()));
    const uint64_t* words = frame->dataU64();
    const uint64_t n = frame->size();
    if (!words || n == 0)
        return 0;
    const uint8_t mode = opMode;
    const bool vco = generalConfig.vcoEnabled != 0;
    const bool convert = convertToaTime;
    const bool withToa = mode == ZV_TPX3_OPM_TOATOT || mode == ZV_TPX3_OPM_TOA;
    const bool withHigh = !convert && !(mode == ZV_TPX3_OPM_EVENT_ITOT && vco);

    // The sub-frames are added in their fixed order and filled in one pass over the words.
    double* toaNsOut = nullptr;
    uint32_t* lowOut = nullptr;
    int16_t* midOut = nullptr;
    int16_t* highOut = nullptr;
    auto fail = [&](const char* name) {
        return logError(ZV_ERR_NO_MEMORY, "Cannot create sub-frame %s.", name);
    };
    if (withToa) {
        IMpxFrame* sub = addSized(frame, "ToA", convert ? ZV_FRAMETYPE_DOUBLE : ZV_FRAMETYPE_U32);
        if (!sub)
            return fail("ToA");
        if (convert)
            toaNsOut = sub->dataDouble();
        else
            lowOut = sub->dataU32();
    }
    if (mode == ZV_TPX3_OPM_EVENT_ITOT) {
        IMpxFrame* sub = addSized(frame, "iToT", ZV_FRAMETYPE_U32);
        if (!sub)
            return fail("iToT");
        lowOut = sub->dataU32();
    }
    if (mode == ZV_TPX3_OPM_TOATOT || mode == ZV_TPX3_OPM_EVENT_ITOT) {
        const char* name = mode == ZV_TPX3_OPM_TOATOT ? "ToT" : "Event";
        IMpxFrame* sub = addSized(frame, name, ZV_FRAMETYPE_I16);
        if (!sub)
            return fail(name);
        midOut = sub->dataI16();
    }
    if (withHigh) {
        const char* name = vco ? "FTOA" : "Hit";
        IMpxFrame* sub = addSized(frame, name, ZV_FRAMETYPE_I16);
        if (!sub)
            return fail(name);
        highOut = sub->dataI16();
    }

    if (toaNsOut)
        for (uint64_t i = 0; i < n; ++i)
            toaNsOut[i] = toaNs(words[i]);
    if (lowOut)
        for (uint64_t i = 0; i < n; ++i)
            lowOut[i] = static_cast<uint32_t>(lowField(words[i]));
    if (midOut)
        for (uint64_t i = 0; i < n; ++i)
            midOut[i] = static_cast<int16_t>(midField(words[i]));
    if (highOut)
        for (uint64_t i = 0; i < n; ++i)
            highOut[i] = static_cast<int16_t>(highField(words[i]));

    if (mode == ZV_TPX3_OPM_TOT_NOTOA) {
        uint64_t* own = frame->dataU64();
        for (uint64_t i = 0; i < n; ++i)
            own[i] = midField(own[i]);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Integral frame

IMpxFrame* DevTpx3::createIntegralFrame(IMpxFrame* frame)
{
    if (!frame || !dataMgr)
        return nullptr;
    return dataMgr->createFrame(frame->width(), frame->height(), ZV_FRAMETYPE_U64);
}

int DevTpx3::addToIntegralFrame(IMpxFrame* integral, IMpxFrame* frame)
{
    if (!integral || !frame)
        return logError(ZV_ERR_INVALID_ARG, "Frame cannot be NULL.");
    if (integral->frameType() != ZV_FRAMETYPE_U64 || frame->frameType() != ZV_FRAMETYPE_U64 ||
        integral->size() != frame->size())
        return logError(ZV_ERR_INVALID_ARG, "Cannot add the frame to the integral frame: sizes or types differ.");
    const uint64_t n = frame->size();
    const uint64_t* words = frame->dataU64();
    uint64_t* sum = integral->dataU64();
    if (!words || !sum)
        return 0;
    integral->setAcqTime(integral->acqTime() + frame->acqTime());

    const uint8_t mode = opMode;
    const bool vco = generalConfig.vcoEnabled != 0;
    const bool convert = convertToaTime;
    const bool calibrated = isUsingCalibration();

    if (mode == ZV_TPX3_OPM_TOT_NOTOA) {
        // The frame's words already are its ToT values.
        for (uint64_t i = 0; i < n; ++i)
            sum[i] += words[i];
    } else {
        // Each field saturates at its counter's width, so one field never carries into the
        // next.
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t w = words[i];
            const uint64_t s = sum[i];
            const uint64_t low = std::min<uint64_t>(lowField(s) + lowField(w), LOW_MASK);
            const uint64_t mid = std::min<uint64_t>(midField(s) + midField(w), MID_MASK);
            const uint64_t high = std::min<uint64_t>(highField(s) + highField(w), HIGH_MASK);
            sum[i] = low | (mid << MID_SHIFT) | (high << HIGH_SHIFT);
        }
    }

    std::vector<IMpxFrame*> touched;
    auto fail = [&](const char* name) {
        return logError(ZV_ERR_NO_MEMORY, "Cannot create sub-frame %s of the integral frame.", name);
    };
    if (mode == ZV_TPX3_OPM_TOATOT || mode == ZV_TPX3_OPM_TOA) {
        IMpxFrame* sub = integralSub(integral, "ToA", convert ? ZV_FRAMETYPE_DOUBLE : ZV_FRAMETYPE_U64);
        if (!sub)
            return fail("ToA");
        if (convert) {
            double* out = sub->dataDouble();
            for (uint64_t i = 0; i < n; ++i)
                out[i] += toaNs(words[i]);
        } else {
            uint64_t* out = sub->dataU64();
            for (uint64_t i = 0; i < n; ++i)
                out[i] += lowField(words[i]);
        }
        touched.push_back(sub);
    }
    if (mode == ZV_TPX3_OPM_EVENT_ITOT) {
        IMpxFrame* sub = integralSub(integral, "iToT", calibrated ? ZV_FRAMETYPE_DOUBLE : ZV_FRAMETYPE_U64);
        if (!sub)
            return fail("iToT");
        if (calibrated) {
            double* out = sub->dataDouble();
            if (!addCalibrated(out, lastSubFrame(frame, "iToT"), n))
                for (uint64_t i = 0; i < n; ++i)
                    out[i] += double(lowField(words[i]));
        } else {
            uint64_t* out = sub->dataU64();
            for (uint64_t i = 0; i < n; ++i)
                out[i] += lowField(words[i]);
        }
        touched.push_back(sub);
    }
    if (mode == ZV_TPX3_OPM_TOATOT) {
        IMpxFrame* sub = integralSub(integral, "ToT", calibrated ? ZV_FRAMETYPE_DOUBLE : ZV_FRAMETYPE_U32);
        if (!sub)
            return fail("ToT");
        if (calibrated) {
            double* out = sub->dataDouble();
            if (!addCalibrated(out, lastSubFrame(frame, "ToT"), n))
                for (uint64_t i = 0; i < n; ++i)
                    out[i] += double(midField(words[i]));
        } else {
            uint32_t* out = sub->dataU32();
            for (uint64_t i = 0; i < n; ++i)
                out[i] += static_cast<uint32_t>(midField(words[i]));
        }
        touched.push_back(sub);
    }
    if (mode == ZV_TPX3_OPM_EVENT_ITOT) {
        IMpxFrame* sub = integralSub(integral, "Event", ZV_FRAMETYPE_U32);
        if (!sub)
            return fail("Event");
        uint32_t* out = sub->dataU32();
        for (uint64_t i = 0; i < n; ++i)
            out[i] += static_cast<uint32_t>(midField(words[i]));
        touched.push_back(sub);
    }
    if (!convert && !(mode == ZV_TPX3_OPM_EVENT_ITOT && vco)) {
        const char* name = vco ? "FTOA" : "Hit";
        IMpxFrame* sub = integralSub(integral, name, ZV_FRAMETYPE_U32);
        if (!sub)
            return fail(name);
        uint32_t* out = sub->dataU32();
        for (uint64_t i = 0; i < n; ++i)
            out[i] += static_cast<uint32_t>(highField(words[i]));
        touched.push_back(sub);
    }

    const double time = integral->acqTime();
    for (IMpxFrame* sub : touched) {
        // Drops the sums' cached statistics; the values stay.
        sub->multiplyWithValue(1.0);
        sub->setAcqTime(time);
    }
    integral->multiplyWithValue(1.0);
    return 0;
}

} // namespace zv
