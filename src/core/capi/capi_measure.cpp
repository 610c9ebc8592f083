// Measurements of the C API: blocking, with a callback per frame, continuous and Timepix3
// data-driven runs, test pulses, and the copies of what the device acquired (frames,
// sub-frames, metadata, Timepix3 pixel events) into the caller's buffers.
//
// The device keeps the acquired data until its next acquisition; every copy takes a
// reference for the time it reads and gives it back on every way out.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "capi/capi_framecopy.h"
#include "capi/capi_internal.h"
#include "databuff.h"
#include "devices/devmpx.h"
#include "typedvalues.h"
#include "zv/IData.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMetaData.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"
#include "zv/ITpx3Pixels.h"
#include "zvlog.h"

using namespace zv;
using namespace zv::capi;

namespace {

// The device's own result for a stopped run. It is mapped to ZVC_ERR_ABORTED by hand, so that a
// caller can tell a stop from a failure; any other non-zero result goes through deviceError.
constexpr int kDeviceAborted = -1007;
constexpr const char* kFrameIndexTooLarge = "Frame index exeeds the number of measured frames.";
constexpr const char* kNoFrameBuffer = "Frame data buffer cannot be NULL and size cannot be 0.";
constexpr const char* kBufferTooSmall = "Frame data buffer size too small.";

// A reference taken from the device, given back when the copy is done.
template <class T>
class Ref {
public:
    // Adopts a reference the caller already owns, as the RefInc getters return it, and does not
    // count one itself. Wrapping a merely borrowed pointer would give back one reference too many.
    explicit Ref(T* object) : mObject(object) {}
    ~Ref()
    {
        // Null is a normal state: the device may have nothing to hand out, and the user tests the
        // Ref before reading through it.
        if (mObject)
            mObject->decRefCount();
    }
    // A copy would give the same reference back twice.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T* get() const { return mObject; }
    T* operator->() const { return mObject; }
    explicit operator bool() const { return mObject != nullptr; }

private:
    T* mObject;
};

// Adds the TDI flag when the device's record asks for it. Since it is an OR, applying it twice
// changes nothing: the callback form passes its mode through here and measureFrames adds the flag
// again. The continuous run does not go through measureFrames and depends on this call.
uint32_t modeOf(IDev* dev, uint32_t trgStg)
{
    return devInfo(dev).tdiEnabled ? (trgStg | ZV_ACQMODE_TDI) : trgStg;
}

// A caller's output buffer by its name in the call-log line; a form with one buffer leaves the
// second without a name.
struct Output {
    // The name, not the buffer, tells whether the output exists in this form; a null buffer under
    // a name is an output the caller left out.
    const char* name;
    const void* buffer;
};

// One frame measured on the held device, then copied by copy when outputsGiven.
template <class Copy>
int measureAndCopy(IDevMpx* dev, double frameTime, uint32_t trgStg, bool outputsGiven, Copy copy)
{
    // Covers the copy as well as the measurement, whereas the scope inside measureFrames ends with
    // the acquisition. The two nest on the same device.
    AcqRunningScope running(dev);
    const int rc = measureFrames(dev, 1, frameTime, trgStg);
    // Only an abort keeps its own code. Every other failure, such as the ZVC_ERR_NOT_SUPPORTED of
    // a refused test pulse, becomes ZVC_ERR_MEASUREMENT_FAILED, while the last error set by
    // measureFrames still tells the reason.
    if (rc == ZVC_ERR_ABORTED)
        return ZVC_ERR_ABORTED;
    if (rc != 0)
        return ZVC_ERR_MEASUREMENT_FAILED;
    // Left-out outputs are not an error: the frame is measured, 0 is returned, and the frame stays
    // on the device for a later zvcGetMeasured... call.
    return outputsGiven ? copy() : 0;
}

// What the single-frame forms share: -1, the call-log line, -2, the frame measured (the device
// kind is tested there), then handed to copy when every output is given. copy runs only after
// a successful measurement, on the device the index named at the start: a device listed
// before it that goes meanwhile shifts the list, and a second look-up would answer another
// device's frame.
template <class Copy>
int measureOneFrame(const char* function, uint32_t deviceIndex, double frameTime, Output first, Output second,
                    uint32_t* size, uint32_t trgStg, Copy copy)
{
    return guarded(function, [&] {
        if (!isInitialized())
            return notInitialized();
        // Tested by name so that a two-buffer form called with a null second buffer still logs
        // both arguments.
        if (second.name)
            callLog("%s(deviceIndex=%u, frameTime=%f, %s=%llu, %s=%llu, size=%llu, trgStg=%u)", function, deviceIndex,
                    frameTime, first.name, ptrArg(first.buffer), second.name, ptrArg(second.buffer), ptrArg(size),
                    trgStg);
        else
            callLog("%s(deviceIndex=%u, frameTime=%f, %s=%llu, size=%llu, trgStg=%u)", function, deviceIndex,
                    frameTime, first.name, ptrArg(first.buffer), ptrArg(size), trgStg);
        IDev* dev = nullptr;
        if (int rc = deviceAt(deviceIndex, &dev))
            return rc;
        auto* mpx = deviceAs<IDevMpx>(dev);
        // A device without the IDevMpx interface reports a failed measurement here. A wrong family
        // is noticed later: zvcMeasureSingleFrameTpx3 on another IDevMpx device first measures the
        // frame, then gets ZVC_ERR_WRONG_DEVICE from the copy.
        if (!mpx)
            return ZVC_ERR_MEASUREMENT_FAILED;
        // Looks only at the pointers. A size that points to 0 counts as given, so the frame is
        // measured first and the copy then refuses with kNoFrameBuffer.
        const bool outputsGiven = first.buffer && (!second.name || second.buffer) && size;
        return measureAndCopy(mpx, frameTime, trgStg, outputsGiven, [&] { return copy(dev); });
    });
}

// What the family copies share: the common checks with the family's interface, the two
// outputs and the capacity, preCheck (0 to go on), the frame index against the count
// (acqFrameCount or acqDataCount), the frame with a reference for the copy, its pixel count
// against the capacity (written back when too small), then copy with the reason of a
// refusal as the last error.
struct FamilyCopy {
    // The function and the two names serve only the log line of checkFrameCopy. The single-frame
    // forms log their own names and share just countsFrames with the exported getters.
    const char* function;
    const char* name1;
    const char* name2;
    // True checks the index against acqFrameCount, false against acqDataCount.
    bool countsFrames;
};

// The family copy on a device already looked up and held; the device kind is tested here
// (-1000, last error unchanged).
template <class Dev, class T1, class T2, class PreCheck, class Copy>
int copyFamilyFrameOf(const FamilyCopy& what, IDev* device, uint32_t frameIndex, T1* data1, T2* data2,
                      uint32_t* size, PreCheck preCheck, Copy copy)
{
    Dev* dev = deviceAs<Dev>(device);
    if (!dev)
        return ZVC_ERR_WRONG_DEVICE;
    // A capacity of 0 is refused without telling the needed size. To ask for it, pass real buffers
    // and a small non-zero capacity, and read *size after the refusal below.
    if (!data1 || !data2 || !size || *size == 0)
        return invalidArgument(kNoFrameBuffer);
    // preCheck sets its own last error and its code goes out unchanged.
    if (int rc = preCheck(dev))
        return rc;
    // With nothing measured the count is 0, so even index 0 is refused.
    if (frameIndex >= (what.countsFrames ? dev->acqFrameCount() : dev->acqDataCount()))
        return invalidArgument(kFrameIndexTooLarge);
    // The reference keeps the frame alive while it is read, and Ref returns it on each of the
    // exits below.
    Ref<IMpxFrame> frame(dev->acqFrameRefInc(frameIndex));
    // The index check does not guarantee a frame: the getter can still return null, and the reason
    // is then taken from the device.
    if (!frame)
        return deviceError(dev, ZVC_ERR_WRONG_DEVICE);
    // The capacity is in pixels for each of the two buffers. With *size = 1 and a frame of 65536
    // pixels, *size becomes 65536, neither buffer is touched and the call fails. On success *size
    // is left as the caller set it, unlike in copyFrame16.
    if (frame->size() > *size) {
        *size = static_cast<uint32_t>(std::min<uint64_t>(frame->size(), UINT32_MAX));
        return invalidArgument(kBufferTooSmall);
    }
    // The copy helper knows no device, so it hands its reason back as text. Its code is returned
    // as it is, and the last error changes only on failure.
    std::string error;
    const int rc = copy(dev, frame.get(), &error);
    if (rc != 0)
        setLastError(error);
    return rc;
}

// The look-up of the family copies: -1, the call-log line, -2; on 0 *dev is the held device.
template <class T1, class T2>
int checkFrameCopy(const FamilyCopy& what, uint32_t deviceIndex, uint32_t frameIndex, T1* data1, T2* data2,
                   uint32_t* size, IDev** dev)
{
    // Looks the device up as a plain IDev, with no test of its family. That test belongs to
    // copyFamilyFrameOf, which the single-frame forms reach without passing here.
    return checkIndex(deviceIndex, dev, "%s(deviceIndex=%u, frameIndex=%u, %s=%llu, %s=%llu, size=%llu)",
                      what.function, deviceIndex, frameIndex, what.name1, ptrArg(data1), what.name2, ptrArg(data2),
                      ptrArg(size));
}

// The family copies of the measured frames, as the exported functions and the single-frame
// measurements make them.
const FamilyCopy kTpx3Copy{"zvcGetMeasuredFrameTpx3", "frameToaITot", "frameTotEvent", false};
// The only family copy here whose index is checked against the frame count instead of the data
// count.
const FamilyCopy kMpx3Copy{"zvcGetMeasuredFrameMpx3", "frameData1", "frameData2", true};
const FamilyCopy kTpx2Copy{"zvcGetMeasuredFrameTpx2", "frameData1", "frameData2", false};
const FamilyCopy kTpx2CalibratedCopy{"zvcGetMeasuredCalibratedFrameTpx2", "frameData1", "frameData2", false};

int noPreCheck(IDev*) { return 0; }

// Calibration is asked for before the frame index is looked at.
int calibrationOn(IDevTpx2* dev)
{
    // Runs after the buffer checks and before the index check, so with calibration off a bad index
    // is reported as ZVC_ERR_BUSY too.
    if (dev->isUsingCalibration())
        return 0;
    setLastError("Calibration is not enabled.");
    return ZVC_ERR_BUSY;
}

// Joins the shared checks to the copy helper for two 32-bit outputs. It is used with IDevMpx3 and
// IDevTpx2 only.
template <class Dev>
int copyOf(const FamilyCopy& what, IDev* dev, uint32_t frameIndex, uint32_t* data1, uint32_t* data2, uint32_t* size)
{
    return copyFamilyFrameOf<Dev>(what, dev, frameIndex, data1, data2, size, noPreCheck,
                                  [&](Dev*, IMpxFrame* frame, std::string* error) {
                                      // Chosen at compile time. Any Dev other than IDevMpx3 falls
                                      // to the Tpx2 helper, so a further family needs its own
                                      // branch here.
                                      if constexpr (std::is_same_v<Dev, IDevMpx3>)
                                          return copyMpx3Frame(frame, data1, data2, error);
                                      else
                                          return copyTpx2Frame(frame, data1, data2, error);
                                  });
}

// The only family copy with a preCheck that can refuse. In the single-frame form it runs after the
// measurement, so a frame has been taken by the time missing calibration is reported.
int copyCalibratedTpx2(IDev* device, uint32_t frameIndex, double* data1, uint32_t* data2, uint32_t* size)
{
    return copyFamilyFrameOf<IDevTpx2>(
        kTpx2CalibratedCopy, device, frameIndex, data1, data2, size, calibrationOn,
        [&](IDevTpx2* dev, IMpxFrame* frame, std::string* error) {
            // The continuous 14-bit ToT modes calibrate the whole frame into energies.
            const int mode = dev->operationMode();
            // The mode is read at the time of the copy, not stored with the frame, so it has to be
            // still the one the frame was measured in.
            const bool energyFrame = mode == ZV_TPX2_OPM_CONT_TOT14 || mode == ZV_TPX2_OPM_CONT_ITOT14;
            return copyCalibratedTpx2Frame(frame, data1, data2, energyFrame, error);
        });
}

} // namespace

namespace zv::capi {

// The one Timepix3 frame copy, used by the exported getter, by zvcMeasureSingleFrameTpx3 and by
// measureSingleFrameTpx3 below. The caller has looked the device up and holds it; a device of
// another family gets ZVC_ERR_WRONG_DEVICE.
int copyMeasuredFrameTpx3(IDev* device, uint32_t frameIndex, double* frameToaITot, uint16_t* frameTotEvent,
                          uint32_t* size)
{
    return copyFamilyFrameOf<IDevTpx3>(kTpx3Copy, device, frameIndex, frameToaITot, frameTotEvent, size, noPreCheck,
                                       [&](IDevTpx3*, IMpxFrame* frame, std::string* error) {
                                           return copyTpx3Frame(frame, frameToaITot, frameTotEvent, error);
                                       });
}

// The single frame for a caller that already holds the device: no initialisation check, look-up or
// call-log line happens here, the caller has to see to them. A null output means measure only, and
// the copy reads index 0 because exactly one frame was requested.
int measureSingleFrameTpx3(IDevTpx3* dev, double frameTime, double* frameToaITot, uint16_t* frameTotEvent,
                           uint32_t* size, uint32_t trgStg)
{
    const bool outputsGiven = frameToaITot && frameTotEvent && size;
    return measureAndCopy(dev, frameTime, trgStg, outputsGiven,
                          [&] { return copyMeasuredFrameTpx3(dev, 0, frameToaITot, frameTotEvent, size); });
}

} // namespace zv::capi

namespace {

// The 16-bit copy of a measured frame on a device looked up and held.
int copyFrame16(IDev* device, uint32_t frameIndex, int16_t* frameData, uint32_t* size)
{
    // Makes the same checks in the same order as copyFamilyFrameOf, but for one output, and always
    // counts frames.
    auto* dev = deviceAs<IDevMpx>(device);
    if (!dev)
        return ZVC_ERR_WRONG_DEVICE;
    if (!frameData || !size || *size == 0)
        return invalidArgument(kNoFrameBuffer);
    if (frameIndex >= dev->acqFrameCount())
        return invalidArgument(kFrameIndexTooLarge);
    Ref<IMpxFrame> frame(dev->acqFrameRefInc(frameIndex));
    if (!frame)
        return deviceError(dev, ZVC_ERR_WRONG_DEVICE);
    // The frame is viewed as bytes whatever its pixel type is, and copied without conversion.
    RefDataBuff<uint8_t> view;
    // A frame whose data cannot be had must not pass as an empty success.
    if (frame->data(&view) != 0)
        return deviceError(dev, ZVC_ERR_WRONG_DEVICE);
    // The unit is the 16-bit word, not the pixel. A frame of 65536 pixels of 2 bytes gives 65536
    // words; with 4 bytes per pixel it would give 131072.
    const uint64_t words = view.byteSize() / 2;
    // Kept aside because the next line overwrites *size with the frame's word count, on success as
    // well as on refusal. With a capacity of 1000 and 65536 words, *size returns 65536 and nothing
    // is copied.
    const uint32_t capacity = *size;
    *size = static_cast<uint32_t>(std::min<uint64_t>(words, UINT32_MAX));
    if (words > capacity)
        return invalidArgument(kBufferTooSmall);
    // An empty frame is a success with *size = 0; memcpy is skipped because its pointers must be
    // valid even for zero bytes.
    if (words)
        std::memcpy(frameData, view.data(), words * 2);
    return 0;
}

// The shared body of the two pixel getters: look-up, null check, count check, then copy with the
// record type of the caller. The buffer must have room for pixelCount records, which cannot be
// checked here.
template <class Record, class Copy>
int copyTpx3Pixels(uint32_t deviceIndex, const char* function, Record* buffer, uint32_t pixelCount, Copy copy)
{
    IDevTpx3* dev = nullptr;
    if (int rc = checkDevice(deviceIndex, &dev, "%s(deviceIndex=%u, pixels=%llu, pixelCount=%u)", function,
                             deviceIndex, ptrArg(buffer), pixelCount))
        return rc;
    if (int rc = requireNotNull(buffer, "pixels"))
        return rc;
    // Holds the events of the last acquisition while they are counted and copied, so both steps
    // see the same set.
    Ref<ITpx3Pixels> pixels(dev->lastAcqPixelsRefInc());
    const uint64_t held = pixels ? pixels->pixelCount() : 0;
    // A run that left no events (no chunk, or an empty one) has nothing to copy.
    if (!pixels || (held == 0 && pixelCount != 0)) {
        // Reached without any chunk even when pixelCount is 0. An existing but empty chunk with
        // pixelCount 0 passes and makes a copy of zero records.
        setLastError("No pixels measured.");
        return ZVC_ERR_WRONG_DEVICE;
    }
    // Asking for fewer events than are held is allowed, asking for more is not: with 300 held, 500
    // is refused before anything is written, and the message carries both numbers.
    if (pixelCount > held) {
        setLastErrorf("Pixel count too big (%u > %llu)", pixelCount, static_cast<unsigned long long>(held));
        return ZVC_ERR_WRONG_DEVICE;
    }
    // The helper's own code appears only in the error text; the caller gets the fixed
    // ZVC_ERR_WRONG_DEVICE.
    if (int rc = copy(pixels.get(), buffer, pixelCount)) {
        setLastErrorf("%s failed (%d)", function, rc);
        return ZVC_ERR_WRONG_DEVICE;
    }
    return 0;
}

// A measurement must not start while one runs on the device: the record's callback belongs to
// the running one. Its listeners (the caller's callbacks) hold the device's busy lock too, so
// the device cannot tell them from the measurement. code with the device's busy text, or 0.
int refuseWhileMeasuring(IDevMpx* dev, int code)
{
    // Callers must ask this before they touch the device's record, otherwise the running
    // measurement would lose its callback. The code is a parameter because the data-driven run
    // reports a busy device differently from the other two.
    if (!dev->isAcquisitionRunning())
        return 0;
    setLastError(MPX_DEVICE_LOCK_TEXT);
    return code;
}

// The listener of a data-driven run: the caller's callback of the device's record, marked as
// a callback (it must not shut the core down under the run). The record is looked up at each
// event, so an event that comes late reaches nobody.
void newDataListener(long value, long user)
{
    CallbackScope scope;
    const IDevInfo info = devInfo(reinterpret_cast<IDev*>(static_cast<intptr_t>(user)));
    // Called from the local copy of the record, so the function and its user data belong together
    // even if the record is cleared meanwhile.
    if (info.newDataCallback)
        info.newDataCallback(value, info.newDataUserData);
}

} // namespace

namespace zv::capi {

// The common blocking run behind the single-frame, multi-frame and callback forms. It turns the
// device's record and the arguments into one acquisition request and maps the result; the frames
// stay on the device for the copies.
int measureFrames(IDevMpx* dev, uint32_t frameCount, double frameTime, uint32_t trgStg)
{
    if (frameCount == 0)
        return invalidArgument("Frame count cannot be 0");

    // One snapshot supplies the TDI flag and all test-pulse values, so a change of the record
    // during the set-up cannot mix old and new settings.
    const IDevInfo info = devInfo(dev);
    _MpxAcqParams params{};
    params.type = ZV_ACQTYPE_FRAMES;
    params.count = frameCount;
    params.time = frameTime;
    params.mode = info.tdiEnabled ? (trgStg | ZV_ACQMODE_TDI) : trgStg;
    // No file is written by this run, hence the empty name below.
    params.outputType = ZV_FTYPE_NONE;
    params.outputFlags = 0;
    params.spacing = 1;
    params.fileName = "";
    // Declared outside the branch because specific points to it until doAcquisition returns.
    _Mpx2TpParams tp{};
    const void* specific = nullptr;
    if (info.tpEnabled) {
        // The test-pulse request is the Medipix2/Timepix one; handed to another family's
        // device it would be read as that family's (larger) record.
        if (!deviceAs<IDevMpx2>(dev)) {
            // The request is dropped along with the refusal, so only this call fails: the next one
            // measures ordinary frames instead of failing again.
            editDevInfo(dev, [](IDevInfo& record) { record.tpEnabled = false; });
            setLastError("Test pulse measurement is supported only on Medipix2/Timepix devices.");
            return ZVC_ERR_NOT_SUPPORTED;
        }
        // A test-pulse run replaces the acquisition type and the spacing of 1; count, time and
        // mode stay those of the call.
        params.type = ZV_ACQTYPE_TESTPULSES;
        params.spacing = info.tpSpacing;
        tp.count = info.tpCount;
        tp.period = info.tpPeriod;
        tp.height = info.tpHeight;
        tp.manualTpBits = false;
        specific = &tp;
    }

    int rc;
    {
        AcqRunningScope running(dev);
        rc = dev->doAcquisition(&params, nullptr, specific);
    }
    // Tested before the general failure, which would otherwise swallow it. No last error is set
    // here for an abort.
    if (rc == kDeviceAborted)
        return ZVC_ERR_ABORTED;
    if (rc != 0)
        return deviceError(dev, ZVC_ERR_MEASUREMENT_FAILED);
    return 0;
}

} // namespace zv::capi

extern "C" {

ZVC_API int zvcMeasureMultipleFrames(uint32_t deviceIndex, uint32_t frameCount, double frameTime, uint32_t trgStg)
{
    return guarded("zvcMeasureMultipleFrames", [&] {
        IDevMpx* dev = nullptr;
        if (int rc = checkDevice(deviceIndex, &dev,
                                 "zvcMeasureMultipleFrames(deviceIndex=%u, frameCount=%u, frameTime=%f, trgStg=%u)",
                                 deviceIndex, frameCount, frameTime, trgStg))
            return rc;
        // The codes pass through unchanged, so this form can return ZVC_ERR_ABORTED or
        // ZVC_ERR_NOT_SUPPORTED where the callback form cannot. The raw trgStg is enough, as
        // measureFrames adds the TDI flag.
        return measureFrames(dev, frameCount, frameTime, trgStg);
    });
}

ZVC_API int zvcMeasureSingleFrame(uint32_t deviceIndex, double frameTime, int16_t* frameData, uint32_t* size,
                                  uint32_t trgStg)
{
    // The pair of nulls marks the second output as absent in this form. On success *size becomes
    // the number of 16-bit words copied.
    return measureOneFrame("zvcMeasureSingleFrame", deviceIndex, frameTime, {"frameData", frameData},
                           {nullptr, nullptr}, size, trgStg,
                           [&](IDev* dev) { return copyFrame16(dev, 0, frameData, size); });
}

ZVC_API int zvcMeasureSingleFrameTpx3(uint32_t deviceIndex, double frameTime, double* frameToaITot,
                                      uint16_t* frameTotEvent, uint32_t* size, uint32_t trgStg)
{
    return measureOneFrame("zvcMeasureSingleFrameTpx3", deviceIndex, frameTime, {"frameToaITot", frameToaITot},
                           {"frameTotEvent", frameTotEvent}, size, trgStg, [&](IDev* dev) {
                               // Index 0 is the frame just taken, since measureOneFrame asks for a
                               // single one; the other single-frame forms rely on this too.
                               return copyMeasuredFrameTpx3(dev, 0, frameToaITot, frameTotEvent, size);
                           });
}

ZVC_API int zvcMeasureSingleFrameMpx3(uint32_t deviceIndex, double frameTime, uint32_t* frameData1,
                                      uint32_t* frameData2, uint32_t* size, uint32_t trgStg)
{
    return measureOneFrame("zvcMeasureSingleFrameMpx3", deviceIndex, frameTime, {"frameData1", frameData1},
                           {"frameData2", frameData2}, size, trgStg, [&](IDev* dev) {
                               // The Mpx3 copy checks index 0 against acqFrameCount, the Timepix2
                               // and Timepix3 forms against acqDataCount.
                               return copyOf<IDevMpx3>(kMpx3Copy, dev, 0, frameData1, frameData2, size);
                           });
}

ZVC_API int zvcMeasureSingleFrameTpx2(uint32_t deviceIndex, double frameTime, uint32_t* frameToaTot,
                                      uint32_t* frameTotEvent, uint32_t* size, uint32_t trgStg)
{
    // The caller's buffers are logged under this function's parameter names; the names in
    // kTpx2Copy belong to the getter.
    return measureOneFrame("zvcMeasureSingleFrameTpx2", deviceIndex, frameTime, {"frameToaTot", frameToaTot},
                           {"frameTotEvent", frameTotEvent}, size, trgStg, [&](IDev* dev) {
                               return copyOf<IDevTpx2>(kTpx2Copy, dev, 0, frameToaTot, frameTotEvent, size);
                           });
}

// Calibration is looked at only in the copy. With it off, the frame is measured and stays on the
// device, and the call returns ZVC_ERR_BUSY; with an output left out there is no copy, so the call
// returns 0 without that test.
ZVC_API int zvcMeasureSingleCalibratedFrameTpx2(uint32_t deviceIndex, double frameTime, double* frameToaTot,
                                                uint32_t* frameTotEvent, uint32_t* size, uint32_t trgStg)
{
    return measureOneFrame("zvcMeasureSingleCalibratedFrameTpx2", deviceIndex, frameTime,
                           {"frameToaTot", frameToaTot}, {"frameTotEvent", frameTotEvent}, size, trgStg, [&](IDev* dev) {
                               return copyCalibratedTpx2(dev, 0, frameToaTot, frameTotEvent, size);
                           });
}

ZVC_API int zvcMeasureMultipleFramesWithCallback(uint32_t deviceIndex, uint32_t frameCount, double frameTime,
                                                 uint32_t trgStg, ZvcCallback callback, int64_t userData)
{
    return guarded("zvcMeasureMultipleFramesWithCallback", [&] {
        IDevMpx* dev = nullptr;
        if (int rc = checkDevice(deviceIndex, &dev,
                                 "zvcMeasureMultipleFramesWithCallback(deviceIndex=%u, frameCount=%u, frameTime=%f, "
                                 "trgStg=%u, callback=%llu, userData=%lld)",
                                 deviceIndex, frameCount, frameTime, trgStg, ptrArg(reinterpret_cast<void*>(callback)),
                                 static_cast<long long>(userData)))
            return rc;
        // Has to come before the record is edited below.
        if (int rc = refuseWhileMeasuring(dev, ZVC_ERR_MEASUREMENT_FAILED))
            return rc;
        // Stored before the start, so the callback is in place for the first frame. A test-pulse
        // set-up is switched off for good, not just for this run. A null callback is accepted.
        editDevInfo(dev, [&](IDevInfo& record) {
            record.tpEnabled = false;
            record.callback = callback;
            record.userData = userData;
        });
        const int rc = measureFrames(dev, frameCount, frameTime, modeOf(dev, trgStg));
        // Taken out after success and failure alike, before the result is looked at, so that a
        // later run without a callback does not call this one.
        editDevInfo(dev, [](IDevInfo& record) {
            record.callback = nullptr;
            record.userData = 0;
        });
        // Every failure becomes one code: an abort and a frameCount of 0 both come back as
        // ZVC_ERR_MEASUREMENT_FAILED, and the last error is the only place for the difference.
        return rc == 0 ? 0 : ZVC_ERR_MEASUREMENT_FAILED;
    });
}

ZVC_API int zvcMeasureContinuous(uint32_t deviceIndex, uint32_t frameBufferSize, double frameTime, uint32_t trgStg,
                                 ZvcCallback callback, int64_t userData)
{
    return guarded("zvcMeasureContinuous", [&] {
        IDevMpx* dev = nullptr;
        if (int rc = checkDevice(deviceIndex, &dev,
                                 "zvcMeasureContinuous(deviceIndex=%u, frameBufferSize=%u, frameTime=%f, trgStg=%u, "
                                 "callback=%llu, userData=%lld)",
                                 deviceIndex, frameBufferSize, frameTime, trgStg,
                                 ptrArg(reinterpret_cast<void*>(callback)), static_cast<long long>(userData)))
            return rc;
        if (frameBufferSize == 0)
            return invalidArgument("FrameBufferSize cannot be 0");
        if (int rc = refuseWhileMeasuring(dev, ZVC_ERR_MEASUREMENT_FAILED))
            return rc;
        // Without a callback the record stays as it was. With one, the callback remains in the
        // record after this function returns; nothing here takes it out, unlike in the counted
        // run.
        if (callback) {
            editDevInfo(dev, [&](IDevInfo& record) {
                record.tpEnabled = false;
                record.callback = callback;
                record.userData = userData;
            });
        }
        const uint32_t mode = modeOf(dev, trgStg);
        // Announced before the device is started and withdrawn if the start fails. Any new exit
        // between the two has to call continuousStartFailed as well.
        continuousStarting();
        if (dev->doContinuousAcquisition(frameBufferSize, frameTime, mode) != 0) {
            continuousStartFailed();
            return ZVC_ERR_MEASUREMENT_FAILED;
        }
        return 0;
    });
}

// Runs one blocking data-driven acquisition of measTime into fileName, and with a callback listens
// to the device's new-data event for as long as it lasts. The file name is required; the callback
// is not.
ZVC_API int zvcMeasureT3feedDrivenMode(uint32_t deviceIndex, double measTime, const char* fileName,
                                       uint32_t trgStg, ZvcCallback callback, int64_t userData)
{
    return guarded("zvcMeasureT3feedDrivenMode", [&] {
        IDevTpx3* dev = nullptr;
        if (int rc = checkDevice(deviceIndex, &dev,
                                 "zvcMeasureT3feedDrivenMode(deviceIndex=%u, measTime=%f, fileName=%s, trgStg=%u, "
                                 "callback=%llu, userData=%lld)",
                                 deviceIndex, measTime, fileName ? fileName : "(null)", trgStg,
                                 ptrArg(reinterpret_cast<void*>(callback)), static_cast<long long>(userData)))
            return rc;
        if (int rc = requireNotNull(fileName, "fileName"))
            return rc;

        _MpxAcqParams params{};
        params.type = ZV_ACQTYPE_DATADRIVEN;
        params.count = 1;
        params.time = measTime;
        // Passed as given: the TDI flag of the record is not added to a data-driven run.
        params.mode = trgStg;
        params.outputType = ZV_FTYPE_AUTODETECT; // the file's extension chooses the pixel file type
        params.outputFlags = 0;
        params.spacing = 1;
        params.fileName = fileName;

        // Precedes the registration and the change of the record, so a refused call leaves the
        // running measurement's listener alone.
        if (int rc = refuseWhileMeasuring(dev, ZV_ERR_DEVICE_BUSY))
            return rc;
        const long listenerUser = static_cast<long>(reinterpret_cast<intptr_t>(static_cast<IDev*>(dev)));
        if (callback) {
            // Registered before the record is filled, so a failure leaves nothing to undo. An
            // event arriving between the two steps finds no callback and is dropped by the
            // listener.
            if (dev->registerEvent("AcqNewData", newDataListener, listenerUser) < 0)
                return ZVC_ERR_WRONG_DEVICE;
            editDevInfo(dev, [&](IDevInfo& record) {
                record.newDataCallback = callback;
                record.newDataUserData = userData;
            });
        }
        int rc;
        {
            // The scope also covers the removal of the listener and callback, so the run is over
            // only when both are gone.
            AcqRunningScope running(dev);
            rc = dev->doAcquisition(&params, nullptr, nullptr);
            if (callback) {
                // Needs the same event name, function and user value as the registration. It runs
                // before the result is tested, so success, abort and failure all pass through it.
                dev->unregisterEvent("AcqNewData", newDataListener, listenerUser);
                editDevInfo(dev, [](IDevInfo& record) {
                    record.newDataCallback = nullptr;
                    record.newDataUserData = 0;
                });
            }
        }
        if (rc == kDeviceAborted)
            return ZVC_ERR_ABORTED;
        // Hands on the device's own code, where the frame runs would report
        // ZVC_ERR_MEASUREMENT_FAILED.
        if (rc != 0)
            return deviceError(dev, rc);
        return 0;
    });
}

// The result tells only whether the device accepted the request. The stopped run reports its end
// through its own call: as ZVC_ERR_ABORTED from the blocking forms, except the one with a
// callback.
ZVC_API int zvcAbortMeasurement(uint32_t deviceIndex)
{
    return deviceQuery<IDevMpx>("zvcAbortMeasurement", deviceIndex, [](IDevMpx* dev) {
        return dev->abortOperation() == 0 ? 0 : ZVC_ERR_OPERATION_FAILED;
    });
}

// Measures nothing: it stores the settings that measureFrames reads at the next run. The device
// family is not tested here, so a device without test pulses accepts the set-up and refuses at the
// measurement.
ZVC_API int zvcSetupTestPulseMeasurement(uint32_t deviceIndex, bool tpEnabled, double height, double period,
                                         uint32_t count, uint32_t spacing)
{
    return guarded("zvcSetupTestPulseMeasurement", [&] {
        IDevMpx* dev = nullptr;
        if (int rc = checkDevice(deviceIndex, &dev,
                                 "zvcSetupTestPulseMeasurement(deviceIndex=%u, tpEnabled=%d, height=%f, period=%f, "
                                 "count=%u, spacing=%u)",
                                 deviceIndex, tpEnabled ? 1 : 0, height, period, count, spacing))
            return rc;
        editDevInfo(dev, [&](IDevInfo& record) {
            record.tpEnabled = tpEnabled;
            record.tpHeight = height;
            record.tpPeriod = period;
            record.tpCount = count;
            record.tpSpacing = spacing;
            // A frame callback left in the record is removed, so the following test-pulse run
            // starts without one.
            record.callback = nullptr;
            record.userData = 0;
        });
        // The pixels' test bits follow the flag, so switching test pulses off clears them as well.
        // A device without a pixel configuration skips this step.
        if (IMpxPixCfg* cfg = dev->pixCfg())
            cfg->setTestBitAll(tpEnabled);
        return 0;
    });
}

// The count is the return value itself, sharing it with the negative error codes; 0 means no
// frames. The Timepix2 and Timepix3 getters check their index against acqDataCount, not against
// this number.
ZVC_API int zvcGetMeasuredFrameCount(uint32_t deviceIndex)
{
    return deviceQuery<IDevMpx>("zvcGetMeasuredFrameCount", deviceIndex,
                                [](IDevMpx* dev) { return static_cast<int>(dev->acqFrameCount()); });
}

// Valid indexes run from 0 to one below the frame count. *size goes in as the capacity in 16-bit
// words and comes back as the frame's word count, also when the buffer was too small.
ZVC_API int zvcGetMeasuredFrame(uint32_t deviceIndex, uint32_t frameIndex, int16_t* frameData, uint32_t* size)
{
    return guarded("zvcGetMeasuredFrame", [&] {
        IDev* dev = nullptr;
        if (int rc = checkIndex(deviceIndex, &dev,
                                "zvcGetMeasuredFrame(deviceIndex=%u, frameIndex=%u, frameData=%llu, size=%llu)",
                                deviceIndex, frameIndex, ptrArg(frameData), ptrArg(size)))
            return rc;
        return copyFrame16(dev, frameIndex, frameData, size);
    });
}

ZVC_API int zvcGetMeasuredFrameTpx3(uint32_t deviceIndex, uint32_t frameIndex, double* frameToaITot,
                                    uint16_t* frameTotEvent, uint32_t* size)
{
    return guarded("zvcGetMeasuredFrameTpx3", [&] {
        IDev* dev = nullptr;
        if (int rc = checkFrameCopy(kTpx3Copy, deviceIndex, frameIndex, frameToaITot, frameTotEvent, size, &dev))
            return rc;
        // The device found above is passed on instead of its index, so the list is consulted only
        // once per call; the other getters do the same.
        return copyMeasuredFrameTpx3(dev, frameIndex, frameToaITot, frameTotEvent, size);
    });
}

// Unlike the 16-bit getter, this and the other two-buffer getters write *size only when the
// buffers are too small.
ZVC_API int zvcGetMeasuredFrameMpx3(uint32_t deviceIndex, uint32_t frameIndex, uint32_t* frameData1,
                                    uint32_t* frameData2, uint32_t* size)
{
    return guarded("zvcGetMeasuredFrameMpx3", [&] {
        IDev* dev = nullptr;
        if (int rc = checkFrameCopy(kMpx3Copy, deviceIndex, frameIndex, frameData1, frameData2, size, &dev))
            return rc;
        return copyOf<IDevMpx3>(kMpx3Copy, dev, frameIndex, frameData1, frameData2, size);
    });
}

ZVC_API int zvcGetMeasuredFrameTpx2(uint32_t deviceIndex, uint32_t frameIndex, uint32_t* frameData1,
                                    uint32_t* frameData2, uint32_t* size)
{
    return guarded("zvcGetMeasuredFrameTpx2", [&] {
        IDev* dev = nullptr;
        if (int rc = checkFrameCopy(kTpx2Copy, deviceIndex, frameIndex, frameData1, frameData2, size, &dev))
            return rc;
        return copyOf<IDevTpx2>(kTpx2Copy, dev, frameIndex, frameData1, frameData2, size);
    });
}

// Needs calibration enabled at the time of the call, else ZVC_ERR_BUSY. The first output is of
// doubles, the second of 32-bit integers, each with room for *size pixels.
ZVC_API int zvcGetMeasuredCalibratedFrameTpx2(uint32_t deviceIndex, uint32_t frameIndex, double* frameData1,
                                              uint32_t* frameData2, uint32_t* size)
{
    return guarded("zvcGetMeasuredCalibratedFrameTpx2", [&] {
        IDev* dev = nullptr;
        if (int rc = checkFrameCopy(kTpx2CalibratedCopy, deviceIndex, frameIndex, frameData1, frameData2, size, &dev))
            return rc;
        return copyCalibratedTpx2(dev, frameIndex, frameData1, frameData2, size);
    });
}

ZVC_API int zvcSaveMeasuredFrame(uint32_t deviceIndex, uint32_t frameIndex, const char* filePath)
{
    return guarded("zvcSaveMeasuredFrame", [&] {
        IDevMpx* dev = nullptr;
        if (int rc = checkDevice(deviceIndex, &dev, "zvcSaveMeasuredFrame(deviceIndex=%u, frameIndex=%u, filePath=%s)",
                                 deviceIndex, frameIndex, filePath ? filePath : "(null)"))
            return rc;
        // The null path is logged above as (null) and refused only here, so the failed call still
        // shows in the log.
        if (int rc = requireNotNull(filePath, "filePath"))
            return rc;
        if (frameIndex >= dev->acqFrameCount())
            return invalidArgument(kFrameIndexTooLarge);
        Ref<IMpxFrame> frame(dev->acqFrameRefInc(frameIndex));
        if (!frame)
            return deviceError(dev, ZVC_ERR_WRONG_DEVICE);
        // The writers report their reasons only to the core log.
        zv::LogTextCapture capture;
        // The file type follows from the path. The capture above has to exist before this call to
        // catch what the writer logs, and must outlive reason, which refers to its text.
        if (frame->save(filePath, ZV_FTYPE_AUTODETECT, 0) != 0) {
            const std::string& reason = capture.lastText();
            setLastErrorf("Cannot save frame %u to file %s (%s)", frameIndex, filePath,
                          reason.empty() ? "the writer gave no reason" : reason.c_str());
            return ZVC_ERR_SAVE_FAILED;
        }
        return 0;
    });
}

ZVC_API int zvcGetMetaDataValue(uint32_t deviceIndex, uint32_t dataIndex, const char* metaDataName,
                                char* valueBuffer, uint32_t* size)
{
    return guarded("zvcGetMetaDataValue", [&] {
        IDevMpx* dev = nullptr;
        if (int rc = checkDevice(deviceIndex, &dev,
                                 "zvcGetMetaDataValue(deviceIndex=%u, dataIndex=%u, metaDataName=%s, valueBuffer=%llu, "
                                 "size=%llu)",
                                 deviceIndex, dataIndex, metaDataName ? metaDataName : "(null)", ptrArg(valueBuffer),
                                 ptrArg(size)))
            return rc;
        if (int rc = requireNotNull(metaDataName, "metaDataName"))
            return rc;
        // size is needed even by a caller who only wants the length, because that is where the
        // length is returned.
        if (int rc = requireNotNull(size, "size"))
            return rc;
        if (dataIndex >= dev->acqFrameCount())
            return invalidArgument(kFrameIndexTooLarge);
        Ref<IData> data(dev->acqDataRefInc(dataIndex));
        if (!data)
            return deviceError(dev, ZVC_ERR_WRONG_DEVICE);
        // The item is not wrapped in a Ref; it is used only while data holds the acquisition it
        // came from.
        IMetaData* item = data->metaData(metaDataName);
        if (!item)
            return invalidArgument("Meta data not found.");

        // Zero-filled working space for the text form. The value is converted here first, so the
        // caller's buffer is touched only once the whole text is known to fit.
        std::vector<char> text(16384, '\0');
        // A text item holds its bytes without a terminating zero: read as characters it
        // stops at its own size instead of running on past its end.
        const uint8_t type = item->type() == DT_STRING ? uint8_t(DT_CHAR) : item->type();
        // The order of the tests matters: the type must be in range before it indexes sizeofType,
        // and its size non-zero before it divides. An item of 8 bytes with 4-byte elements is
        // converted as 2 values.
        if (type >= DT_UNKNOWN || sizeofType[type] == 0 ||
            getStringFromData(static_cast<_DataType>(type), item->data(), item->size() / sizeofType[type], text.data(),
                              text.size(), true) != 0) {
            setLastError("Meta data value cannot be converted to string.");
            return ZVC_ERR_WRONG_DEVICE;
        }
        // Tested late on purpose of order: an unknown name or an unconvertible value is reported
        // before a missing buffer. The length therefore cannot be asked with a null buffer, only
        // with a small *size.
        if (!valueBuffer)
            return invalidArgument("valueBuffer buffer cannot be NULL.");
        // Counts the terminating zero: the text 12.5 needs 5 bytes. With *size = 4 the call stores
        // 5 there, copies nothing and returns ZVC_ERR_BUFFER_TOO_SMALL; with 5 or more it copies
        // and leaves *size alone.
        const size_t needed = std::strlen(text.data()) + 1;
        if (needed > *size) {
            *size = static_cast<uint32_t>(needed);
            return ZVC_ERR_BUFFER_TOO_SMALL;
        }
        std::memcpy(valueBuffer, text.data(), needed);
        return 0;
    });
}

ZVC_API int zvcGetMeasuredTpx3PixelsCount(uint32_t deviceIndex, uint32_t* pixelCount)
{
    return guarded("zvcGetMeasuredTpx3PixelsCount", [&] {
        IDevTpx3* dev = nullptr;
        if (int rc = checkDevice(deviceIndex, &dev, "zvcGetMeasuredTpx3PixelsCount(deviceIndex=%u, pixelCount=%llu)",
                                 deviceIndex, ptrArg(pixelCount)))
            return rc;
        if (int rc = requireNotNull(pixelCount, "pixelCount"))
            return rc;
        // No chunk is a count of 0 and a success here, whereas the getters below refuse the same
        // state with "No pixels measured."
        Ref<ITpx3Pixels> pixels(dev->lastAcqPixelsRefInc());
        *pixelCount = pixels ? static_cast<uint32_t>(pixels->pixelCount()) : 0;
        return 0;
    });
}


// pixelCount is the number of records wanted and also the room the buffer must have; take it from
// zvcGetMeasuredTpx3PixelsCount, after the same acquisition.
ZVC_API int zvcGetMeasuredTpx3Pixels(uint32_t deviceIndex, ZvcTpx3Pixel* pixels, uint32_t pixelCount)
{
    return guarded("zvcGetMeasuredTpx3Pixels", [&] {
        return copyTpx3Pixels(deviceIndex, "zvcGetMeasuredTpx3Pixels", pixels, pixelCount,
                              [](ITpx3Pixels* data, ZvcTpx3Pixel* out, uint32_t count) {
                                  return data->pixels(out, count);
                              });
    });
}

// Same rules as the getter above, but the events come as raw records.
// zvcCalibrateTpx3PixelsAndFilter takes the other record type, so these cannot be passed to it.
ZVC_API int zvcGetMeasuredRawTpx3Pixels(uint32_t deviceIndex, ZvcRawTpx3Pixel* pixels, uint32_t pixelCount)
{
    return guarded("zvcGetMeasuredRawTpx3Pixels", [&] {
        return copyTpx3Pixels(
            deviceIndex, "zvcGetMeasuredRawTpx3Pixels", pixels, pixelCount,
            [](ITpx3Pixels* data, ZvcRawTpx3Pixel* out, uint32_t count) { return data->rawPixels(out, count); });
    });
}

// Works on the caller's array alone: calibrates all records in place, then closes the gaps left by
// those outside the energy limits. The device supplies the calibration, not the events.
ZVC_API int zvcCalibrateTpx3PixelsAndFilter(uint32_t deviceIndex, ZvcTpx3Pixel* pixels, uint32_t* pixelCount,
                                            double minEnergy, double maxEnergy)
{
    return guarded("zvcCalibrateTpx3PixelsAndFilter", [&] {
        IDevTpx3* dev = nullptr;
        if (int rc = checkDevice(deviceIndex, &dev,
                                 "zvcCalibrateTpx3PixelsAndFilter(deviceIndex=%u, pixels=%llu, pixelCount=%llu, "
                                 "minEnergy=%f, maxEnergy=%f)",
                                 deviceIndex, ptrArg(pixels), ptrArg(pixelCount), minEnergy, maxEnergy))
            return rc;
        if (!pixelCount)
            return ZVC_ERR_INVALID_ARGUMENT;
        if (int rc = requireNotNull(pixels, "pixels"))
            return rc;
        // Must come before the filter, which reads the energy that calibration leaves in tot. Only
        // a negative result is a failure, and *pixelCount is then unchanged.
        if (dev->calibratePixels(pixels, *pixelCount, false) < 0)
            return ZVC_ERR_CALIBRATION_FAILED;
        // kept never runs ahead of i, so no record is overwritten before it is read, and the order
        // is preserved. Energies 3, 10, 50 with limits 5 and 20 leave the 10 at index 0 and
        // *pixelCount = 1; the records behind it are leftovers. Both limits are inclusive.
        uint32_t kept = 0;
        for (uint32_t i = 0; i < *pixelCount; ++i) {
            const double energy = pixels[i].tot;
            // An energy that is not a number passes both comparisons' negations: it is kept.
            if (std::isnan(energy) || (minEnergy <= energy && energy <= maxEnergy))
                pixels[kept++] = pixels[i];
        }
        *pixelCount = kept;
        return 0;
    });
}

} // extern "C"
