// C API device queries and chip settings: identity, bias, thresholds in keV, clocks,
// calibration switches, operation modes and gains, configuration files.
#include <cstring>

#include "capi/capi_internal.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"

using namespace zv;
using namespace zv::capi;

namespace {

// The three threshold families, tested in this order; an empty entry matches none.
struct ThresholdFamily {
    // All three pointers start as null, so an entry for a device outside these families makes
    // any() false. They are borrowed from the device passed to thresholdFamily and may be used
    // only while that device is held.
    IDevMpx2* mpx2 = nullptr;
    IDevTpx3* tpx3 = nullptr;
    IDevMpx3* mpx3 = nullptr;
    bool any() const { return mpx2 || tpx3 || mpx3; }
};

// Runs the three casts independently and leaves the choice between them to the users of the entry.
// If a device matched more than one kind, thresholdCall and checkThresholdIndex would both settle
// on mpx2 first, then tpx3, then mpx3.
ThresholdFamily thresholdFamily(IDev* device)
{
    ThresholdFamily family;
    family.mpx2 = deviceAs<IDevMpx2>(device);
    family.tpx3 = deviceAs<IDevTpx3>(device);
    family.mpx3 = deviceAs<IDevMpx3>(device);
    return family;
}

// The family's threshold operation: Medipix2/Timepix and Timepix3 through common (the same
// call on both), Medipix3 through medipix3 (which takes the threshold index too); -1000 for
// any other device.
template <class Common, class Medipix3>
int thresholdCall(const ThresholdFamily& family, Common&& common, Medipix3&& medipix3)
{
    // The test order here must stay the same as in checkThresholdIndex. Otherwise an index could
    // be checked by one family's rule and then used in a call to another family's interface.
    if (family.mpx2)
        return common(family.mpx2);
    if (family.tpx3)
        return common(family.tpx3);
    if (family.mpx3)
        return medipix3(family.mpx3);
    // No last-error text is set on this path, so after a -1000 from here the caller still reads
    // whatever text was stored before.
    return ZVC_ERR_WRONG_DEVICE;
}

// The threshold index rule of the family: 0, or -3 with the family's text. Medipix3 has
// eight thresholds; the index is compared as unsigned, so negative ones fail too.
int checkThresholdIndex(const ThresholdFamily& family, int thresholdIndex)
{
    // A null refusal means the index is accepted. That includes an entry with no family at all:
    // this function returns 0 for it, and the -1000 has to come from any() or thresholdCall.
    const char* refusal = nullptr;
    if (family.mpx2)
        refusal = thresholdIndex != 0 ? "thresholdIndex has to be 0 for Timepix chips" : nullptr;
    else if (family.tpx3)
        refusal = thresholdIndex != 0 ? "thresholdIndex has to be 0 for Timepix3 chips" : nullptr;
    else if (family.mpx3)
        refusal = static_cast<unsigned>(thresholdIndex) >= 8u
                      ? "thresholdIndex has to be in range 0 to 7 for Medipix3 chips"
                      : nullptr;
    // For Medipix3, index 7 passes and 8 is refused. Index -1 becomes 4294967295 as a 32-bit
    // unsigned value and is refused by the same single comparison.
    return refusal ? invalidArgument(refusal) : 0;
}

// The sum of the four setter results of the Medipix3 parameter functions: all four always
// run; any failure gives -1000 with the device's text after the fourth.
int medipix3Settings(IDevMpx3* mpx3, const char* function, int first, int second, int third, int fourth)
{
    // Each result is tested on its own: a sum could let a positive and a negative answer
    // cancel out into a success.
    if (first != 0 || second != 0 || third != 0 || fourth != 0)
        return deviceResult(mpx3, first ? first : second ? second : third ? third : fourth, function,
                            ZVC_ERR_WRONG_DEVICE);
    // Reached only when all four results are 0. With results 0, -5, 0 and 5 the branch above is
    // taken: it hands on -5, the first nonzero in call order, for the fallback text, and the
    // caller gets -1000.
    return 0;
}

// The Timepix pixel configuration of a Timepix device: -1000 for a Medipix2 MXR device (last
// error unchanged) or a device without one.
int timepixPixCfg(IDevMpx2* mpx2, IMpx2TpxPixCfg** cfg)
{
    *cfg = nullptr;
    // Tested before the cast so that a Medipix2 MXR device leaves without touching the last error.
    // The output was set to null first, so callers see null on both refusals and may use it only
    // after a 0.
    if (!mpx2->isTimepix())
        return ZVC_ERR_WRONG_DEVICE;
    *cfg = dynamic_cast<IMpx2TpxPixCfg*>(mpx2->pixCfg());
    // A dynamic_cast of a null pointer gives null, so a device that returns no pixel configuration
    // and one that returns a different kind are both refused here.
    if (!*cfg) {
        setLastError("The device has no Timepix pixel configuration.");
        return ZVC_ERR_WRONG_DEVICE;
    }
    return 0;
}

// One value of a device of kind T into the caller's output: the common checks with the
// call-log line, -3 "<argName> cannot be NULL" for a null output, then *output = read(T*).
template <class T, class V, class Read>
int readInto(const char* function, uint32_t deviceIndex, const char* argName, V* output, Read read)
{
    return guarded(function, [&] {
        T* dev = nullptr;
        // The function name is the first argument of the format, so one format string serves each
        // getter and the log line still reads like the call itself.
        if (int rc = checkDevice(deviceIndex, &dev, "%s(deviceIndex=%u, %s=%llu)", function, deviceIndex, argName,
                                 ptrArg(output)))
            return rc;
        // Checked after the device, so a bad index together with a null output reports the index
        // error. The output is written only once both checks have passed, and a refused call
        // leaves it as it was.
        if (int rc = requireNotNull(output, argName))
            return rc;
        *output = read(dev);
        return 0;
    });
}

// The energy-calibration switch of the families that have one.
template <class T>
int setCalibrationEnabled(const char* function, uint32_t deviceIndex, bool enabled)
{
    return deviceSetting<T>(function, deviceIndex, "enabled", enabled, 0,
                            [&](T* dev) { return dev->useCalibration(enabled); });
}

template <class T>
int calibrationEnabled(const char* function, uint32_t deviceIndex)
{
    // The switch is returned as 1 or 0, which keeps it apart from the negative error codes: 0
    // means calibration is off, a value below 0 means the question could not be answered.
    return deviceQuery<T>(function, deviceIndex, [](T* dev) { return dev->isUsingCalibration() ? 1 : 0; });
}

// Loading or saving a device configuration file; the device's code passes through.
template <class Call>
int configFile(const char* function, uint32_t deviceIndex, const char* filePath, Call call)
{
    return guarded(function, [&] {
        IDev* dev = nullptr;
        // The path goes into the log line before it is checked for null, and a null pointer for %s
        // is undefined behaviour in printf-style formatting, hence the substitute text.
        if (int rc = checkDevice(deviceIndex, &dev, "%s(deviceIndex=%u, filePath=%s)", function, deviceIndex,
                                 filePath ? filePath : "(null)"))
            return rc;
        if (int rc = requireNotNull(filePath, "filePath"))
            return rc;
        // If the device answers -1013 and has no error text of its own, the last error becomes
        // "zvcLoadDeviceConfiguration failed (-1013)" and -1013 is returned. If it has a text,
        // that text is stored instead.
        return deviceResult(dev, call(dev), function);
    });
}

} // namespace

extern "C" {

// ---- Identity and connection --------------------------------------------------------------

int zvcReconnectDevice(uint32_t deviceIndex)
{
    return guarded("zvcReconnectDevice", [&] {
        // The checks are written out here instead of using checkIndex, because checkIndex logs
        // before the device is looked up, while this log line carries the result and can only be
        // written afterwards.
        if (!isInitialized())
            return notInitialized();
        IDev* dev = nullptr;
        // deviceAt also gives its hold on the device to the current CallHolds, if there is one.
        // This keeps the device object alive until the end of the call even when the core removes
        // it meanwhile.
        if (int rc = deviceAt(deviceIndex, &dev))
            return rc;
        if (!dev)
            return ZVC_ERR_WRONG_DEVICE;
        int result = dev->reconnect();
        callLog("zvcReconnectDevice(deviceIndex=%u): %d", deviceIndex, result);
        // Any nonzero answer is turned into the one reconnect error. The device's own code appears
        // only in the call-log line above.
        return result != 0 ? ZVC_ERR_RECONNECT_FAILED : 0;
    });
}

int zvcGetDeviceChipCount(uint32_t deviceIndex)
{
    return guarded("zvcGetDeviceChipCount", [&] {
        if (!isInitialized())
            return notInitialized();
        IDev* dev = nullptr;
        if (int rc = deviceAt(deviceIndex, &dev))
            return rc;
        // The index may be valid while the device is not of the IDevMpx kind, so the cast is
        // tested before use. This refusal returns -1000 and sets no text.
        auto* mpx = deviceAs<IDevMpx>(dev);
        if (!mpx)
            return ZVC_ERR_WRONG_DEVICE;
        int count = static_cast<int>(mpx->chipCount());
        // Logged after the query because the line shows the count. Calls refused by the checks
        // above write no line.
        callLog("zvcGetDeviceChipCount(deviceIndex=%u): %d", deviceIndex, count);
        return count;
    });
}

int zvcGetDeviceName(uint32_t deviceIndex, char* nameBuffer, uint32_t size)
{
    return guarded("zvcGetDeviceName", [&] {
        // Emptied before any check, so that a failed call leaves an empty string instead of old
        // contents. This is possible before the buffer is validated because copyText does nothing
        // for a null buffer or a size of 0.
        copyText(nameBuffer, size, std::string());
        IDev* dev = nullptr;
        if (int rc = checkDevice(deviceIndex, &dev, "zvcGetDeviceName(deviceIndex=%u, nameBuffer=%llu, size=%u)",
                                 deviceIndex, ptrArg(nameBuffer), size))
            return rc;
        if (!nameBuffer || size == 0)
            return invalidArgument("Name buffer cannot be NULL and size cannot be 0.");
        // A name that does not fit is cut without an error: with a size of 8, a name of 10
        // characters gives 7 characters and the terminating zero, and the call still returns 0.
        copyText(nameBuffer, size, dev->fullName());
        return 0;
    });
}

int zvcGetDeviceChipID(uint32_t deviceIndex, uint32_t chipIndex, char* chipIDBuffer, uint32_t size)
{
    return guarded("zvcGetDeviceChipID", [&] {
        // The same early clearing as in zvcGetDeviceName: each refusal below, a bad chipIndex
        // included, leaves an empty string in a usable buffer.
        copyText(chipIDBuffer, size, std::string());
        IDevMpx* mpx = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx,
                                 "zvcGetDeviceChipID(deviceIndex=%u, chipIndex=%u, chipIDBuffer=%llu, size=%u)",
                                 deviceIndex, chipIndex, ptrArg(chipIDBuffer), size))
            return rc;
        if (!chipIDBuffer || size == 0)
            return invalidArgument("ChipID buffer cannot be NULL and size cannot be 0.");
        StrList ids;
        mpx->chipIDsList(&ids);
        // The bound is the length of the list just filled, not chipCount(). With one ID in the
        // list, index 0 passes and 1 is refused; with an empty list every index is refused.
        if (chipIndex >= ids.size())
            return invalidArgument("Invalid chipIndex.");
        copyText(chipIDBuffer, size, ids.get(chipIndex));
        return 0;
    });
}

int zvcGetDeviceSerial(uint32_t deviceIndex)
{
    return deviceQuery<IDevMpx>("zvcGetDeviceSerial", deviceIndex, [](IDevMpx* mpx) {
        _DevInfo info{};
        // Only a negative answer counts as a failure; 0 and positive answers are both taken as a
        // filled record.
        if (mpx->deviceInfo(&info) < 0)
            return ZVC_ERR_WRONG_DEVICE;
        return static_cast<int>(info.serial);
    });
}

int zvcGetDeviceDimensions(uint32_t deviceIndex, uint32_t* width, uint32_t* height)
{
    return guarded("zvcGetDeviceDimensions", [&] {
        IDevMpx* mpx = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx, "zvcGetDeviceDimensions(deviceIndex=%u, width=%llu, height=%llu)",
                                 deviceIndex, ptrArg(width), ptrArg(height)))
            return rc;
        // Either output may be null, unlike in the bias and threshold getters: a caller who needs
        // only one dimension passes null for the other and still gets 0.
        if (width)
            *width = mpx->width();
        if (height)
            *height = mpx->height();
        return 0;
    });
}

int zvcGetDeviceInfo(uint32_t deviceIndex, ZvcDevInfo* info)
{
    return guarded("zvcGetDeviceInfo", [&] {
        // This one writes no call-log line.
        if (!isInitialized())
            return notInitialized();
        // The device is fetched through deviceAt directly, since checkDevice would write a log
        // line.
        IDev* dev = nullptr;
        if (int rc = deviceAt(deviceIndex, &dev))
            return rc;
        auto* mpx = deviceAs<IDevMpx>(dev);
        if (!mpx)
            return ZVC_ERR_WRONG_DEVICE;
        int type = mpx->deviceType();
        // With a null info the call serves as a plain type query: the device's record is not read
        // and only the type is returned.
        if (info) {
            // Zeroed first, so a name the device leaves unset is a null pointer, which is replaced
            // by an empty string below.
            _DevInfo devInfo{};
            // A record the device could not fill must not reach the caller as a success.
            if (int rc = mpx->deviceInfo(&devInfo); rc < 0)
                return deviceResult(mpx, rc, "zvcGetDeviceInfo", ZVC_ERR_WRONG_DEVICE);
            // Cleared only after the device has answered, so a failed call leaves the caller's
            // structure untouched. Fields not assigned below read as zero.
            std::memset(info, 0, sizeof(*info));
            copyText(info->name, sizeof(info->name), devInfo.name ? devInfo.name : "");
            info->serial = devInfo.serial;
            info->type = static_cast<uint32_t>(type);
        }
        return type;
    });
}

// ---- Bias -----------------------------------------------------------------------------------

int zvcGetBias(uint32_t deviceIndex, double* bias)
{
    return readInto<IDevMpx>("zvcGetBias", deviceIndex, "bias", bias, [](IDevMpx* mpx) { return mpx->bias(); });
}

int zvcGetBiasRange(uint32_t deviceIndex, double* minBias, double* maxBias)
{
    return guarded("zvcGetBiasRange", [&] {
        IDevMpx* mpx = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx, "zvcGetBiasRange(deviceIndex=%u, minBias=%llu, maxBias=%llu)",
                                 deviceIndex, ptrArg(minBias), ptrArg(maxBias)))
            return rc;
        // Both outputs are checked before either is written, so the caller cannot end up with only
        // one end of the range.
        if (int rc = requireNotNull(minBias, "minBias"))
            return rc;
        if (int rc = requireNotNull(maxBias, "maxBias"))
            return rc;
        *minBias = mpx->biasMin();
        *maxBias = mpx->biasMax();
        return 0;
    });
}

int zvcSetBias(uint32_t deviceIndex, double bias)
{
    return deviceSetting<IDevMpx>("zvcSetBias", deviceIndex, "bias", bias, 0,
                                  [&](IDevMpx* mpx) { return mpx->setBias(bias); });
}

// ---- Thresholds in keV on all chips -------------------------------------------------------

int zvcGetThreshold(uint32_t deviceIndex, int thresholdIndex, double* threshold)
{
    return guarded("zvcGetThreshold", [&] {
        IDev* dev = nullptr;
        if (int rc = checkIndex(deviceIndex, &dev, "zvcGetThreshold(deviceIndex=%u, thresholdIndex=%d, threshold=%llu)",
                                deviceIndex, thresholdIndex, ptrArg(threshold)))
            return rc;
        ThresholdFamily family = thresholdFamily(dev);
        // The output is checked before the device kind, also for an empty entry.
        if (int rc = requireNotNull(threshold, "threshold"))
            return rc;
        if (int rc = checkThresholdIndex(family, thresholdIndex))
            return rc;
        // The generic lambda is compiled once for IDevMpx2 and once for IDevTpx3, so it may use
        // only calls that both interfaces offer with the same arguments. Medipix3 has its own
        // because its call takes the threshold index.
        return thresholdCall(
            family,
            [&](auto* single) {
                *threshold = single->threshold(ZV_CHIP_ALL, ZV_THLFLG_ENERGY);
                // threshold() returns the value itself and no error code, so this branch has only
                // success to report.
                return 0;
            },
            [&](IDevMpx3* mpx3) {
                *threshold = mpx3->threshold(ZV_CHIP_ALL, thresholdIndex, ZV_THLFLG_ENERGY);
                return 0;
            });
    });
}

int zvcGetThresholdRange(uint32_t deviceIndex, int thresholdIndex, double* minThreshold, double* maxThreshold)
{
    return guarded("zvcGetThresholdRange", [&] {
        IDev* dev = nullptr;
        if (int rc = checkIndex(deviceIndex, &dev,
                                "zvcGetThresholdRange(deviceIndex=%u, thresholdIndex=%d, minThreshold=%llu, "
                                "maxThreshold=%llu)",
                                deviceIndex, thresholdIndex, ptrArg(minThreshold), ptrArg(maxThreshold)))
            return rc;
        ThresholdFamily family = thresholdFamily(dev);
        if (int rc = requireNotNull(minThreshold, "minThreshold"))
            return rc;
        if (int rc = requireNotNull(maxThreshold, "maxThreshold"))
            return rc;
        if (int rc = checkThresholdIndex(family, thresholdIndex))
            return rc;
        // The device's result is not looked at: a range it could not compute stays 0.
        double minPhysical = 0.0;
        // This is the value handed out as minThreshold. minPhysical is fetched because
        // thresholdRange has an output for it, and is then dropped.
        double minNoise = 0.0;
        double max = 0.0;
        const int rc = thresholdCall(
            family,
            [&](auto* single) {
                single->thresholdRange(ZV_CHIP_ALL, ZV_THLFLG_ENERGY, &minPhysical, &minNoise, &max);
                return 0;
            },
            [&](IDevMpx3* mpx3) {
                mpx3->thresholdRange(ZV_CHIP_ALL, thresholdIndex, ZV_THLFLG_ENERGY, &minPhysical, &minNoise, &max);
                return 0;
            });
        // Both lambdas return 0, so the only code that can arrive here is the -1000 for a device
        // without a threshold family. The caller's outputs are still untouched then, because the
        // range went into locals.
        if (rc != 0)
            return rc;
        *minThreshold = minNoise;
        *maxThreshold = max;
        return 0;
    });
}

int zvcSetThreshold(uint32_t deviceIndex, int thresholdIndex, double threshold)
{
    return guarded("zvcSetThreshold", [&] {
        IDev* dev = nullptr;
        if (int rc = checkIndex(deviceIndex, &dev, "zvcSetThreshold(deviceIndex=%u, thresholdIndex=%d, threshold=%f)",
                                deviceIndex, thresholdIndex, threshold))
            return rc;
        ThresholdFamily family = thresholdFamily(dev);
        // Tested up front so that the -1000 leaves the last error alone. Without this check the
        // code would come from thresholdCall and pass through deviceResult, which would overwrite
        // the last error.
        if (!family.any())
            return ZVC_ERR_WRONG_DEVICE;
        if (int rc = checkThresholdIndex(family, thresholdIndex))
            return rc;
        const int result = thresholdCall(
            family, [&](auto* single) { return single->setThreshold(ZV_CHIP_ALL, threshold, ZV_THLFLG_ENERGY); },
            [&](IDevMpx3* mpx3) {
                return mpx3->setThreshold(ZV_CHIP_ALL, thresholdIndex, threshold, ZV_THLFLG_ENERGY);
            });
        // No replacement code is given, so the device's own code reaches the caller: an answer of
        // -1005 is returned as -1005, with the device's text or a generated one as last error.
        return deviceResult(dev, result, "zvcSetThreshold");
    });
}

// ---- Clocks ---------------------------------------------------------------------------------

int zvcGetTimepixClock(uint32_t deviceIndex, double* clock)
{
    return readInto<IDevMpx2>("zvcGetTimepixClock", deviceIndex, "clock", clock,
                              [](IDevMpx2* mpx2) { return mpx2->timepixClock(); });
}

int zvcSetTimepixClock(uint32_t deviceIndex, double clock)
{
    return deviceSetting<IDevMpx2>("zvcSetTimepixClock", deviceIndex, "clock", clock, 0,
                                   [&](IDevMpx2* mpx2) { return mpx2->setTimepixClock(clock); });
}

int zvcGetTimepix2Clock(uint32_t deviceIndex, double* totClock, double* toaClock, uint32_t* divider)
{
    return guarded("zvcGetTimepix2Clock", [&] {
        IDevTpx2* tpx2 = nullptr;
        if (int rc = checkDevice(deviceIndex, &tpx2,
                                 "zvcGetTimepix2Clock(deviceIndex=%u, totClock=%llu, toaClock=%llu, divider=%llu)",
                                 deviceIndex, ptrArg(totClock), ptrArg(toaClock), ptrArg(divider)))
            return rc;
        // One test covers all three pointers, so nothing is written unless all three values can be
        // delivered.
        if (!totClock || !toaClock || !divider)
            return invalidArgument("totClock, toaClock and divider cannot be NULL");
        *totClock = tpx2->totClock();
        *toaClock = tpx2->toaClock();
        *divider = tpx2->toaDivider();
        return 0;
    });
}

int zvcSetTimepix2Clock(uint32_t deviceIndex, double clock, uint32_t divider)
{
    return guarded("zvcSetTimepix2Clock", [&] {
        IDevTpx2* tpx2 = nullptr;
        if (int rc = checkDevice(deviceIndex, &tpx2, "zvcSetTimepix2Clock(deviceIndex=%u, clock=%f, divider=%u)",
                                 deviceIndex, clock, divider))
            return rc;
        // The clock is set first, and a refusal stops the call before the divider is touched. The
        // two are separate steps: when the divider is refused, the clock accepted just before is
        // not set back here.
        if (int rc = tpx2->setTotClock(clock))
            return deviceResult(tpx2, rc, "zvcSetTimepix2Clock");
        return deviceResult(tpx2, tpx2->setToaDivider(divider), "zvcSetTimepix2Clock");
    });
}

// ---- Energy calibration switches ------------------------------------------------------------

int zvcSetTimepixCalibrationEnabled(uint32_t deviceIndex, bool enabled)
{
    // Only the device kind is tested at this level. The isTimepix test that the mode functions
    // make through timepixPixCfg is not part of this path.
    return setCalibrationEnabled<IDevMpx2>("zvcSetTimepixCalibrationEnabled", deviceIndex, enabled);
}

int zvcIsTimepixCalibrationEnabled(uint32_t deviceIndex)
{
    return calibrationEnabled<IDevMpx2>("zvcIsTimepixCalibrationEnabled", deviceIndex);
}

int zvcSetTimepix2CalibrationEnabled(uint32_t deviceIndex, bool enabled)
{
    return setCalibrationEnabled<IDevTpx2>("zvcSetTimepix2CalibrationEnabled", deviceIndex, enabled);
}

int zvcIsTimepix2CalibrationEnabled(uint32_t deviceIndex)
{
    return calibrationEnabled<IDevTpx2>("zvcIsTimepix2CalibrationEnabled", deviceIndex);
}

int zvcSetTimepix3CalibrationEnabled(uint32_t deviceIndex, bool enabled)
{
    return setCalibrationEnabled<IDevTpx3>("zvcSetTimepix3CalibrationEnabled", deviceIndex, enabled);
}

int zvcIsTimepix3CalibrationEnabled(uint32_t deviceIndex)
{
    return calibrationEnabled<IDevTpx3>("zvcIsTimepix3CalibrationEnabled", deviceIndex);
}

// ---- Operation modes and gains ------------------------------------------------------------

int zvcSetTimepixMode(uint32_t deviceIndex, int mode)
{
    return guarded("zvcSetTimepixMode", [&] {
        IDevMpx2* mpx2 = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx2, "zvcSetTimepixMode(deviceIndex=%u, mode=%d)", deviceIndex, mode))
            return rc;
        IMpx2TpxPixCfg* cfg = nullptr;
        // A Medipix2 MXR device passes the kind check above, since it is an IDevMpx2 as well, and
        // is turned away here before the mode is written.
        if (int rc = timepixPixCfg(mpx2, &cfg))
            return rc;
        // The configuration's own result, without a text.
        return cfg->setModeAll(static_cast<uint8_t>(mode & 0xff));
    });
}

int zvcGetTimepixMode(uint32_t deviceIndex)
{
    return deviceQuery<IDevMpx2>("zvcGetTimepixMode", deviceIndex, [](IDevMpx2* mpx2) {
        IMpx2TpxPixCfg* cfg = nullptr;
        if (int rc = timepixPixCfg(mpx2, &cfg))
            return rc;
        // The cast gives both return statements the type int, which a lambda with a deduced return
        // type requires.
        return static_cast<int>(cfg->modeAll());
    });
}

int zvcSetTimepix3Mode(uint32_t deviceIndex, int mode)
{
    // Only the low 8 bits of mode reach the device: 257 arrives as 1, and -1 as 255.
    return deviceSetting<IDevTpx3>(
        "zvcSetTimepix3Mode", deviceIndex, "mode", mode, ZVC_ERR_OPERATION_FAILED,
        [&](IDevTpx3* tpx3) { return tpx3->setOperationMode(static_cast<uint8_t>(mode & 0xff)); });
}

int zvcSetTimepix2Mode(uint32_t deviceIndex, int mode)
{
    return deviceSetting<IDevTpx2>("zvcSetTimepix2Mode", deviceIndex, "mode", mode, ZVC_ERR_OPERATION_FAILED,
                                   [&](IDevTpx2* tpx2) { return tpx2->setOperationMode(mode & 0xff); });
}

int zvcSetMedipix3OperationMode(uint32_t deviceIndex, int opMode)
{
    // The value is passed on unmasked, unlike in the Timepix mode setters, so judging its range is
    // left to the device.
    return deviceSetting<IDevMpx3>("zvcSetMedipix3OperationMode", deviceIndex, "opMode", opMode, ZVC_ERR_WRONG_DEVICE,
                                   [&](IDevMpx3* mpx3) { return mpx3->setOperationMode(opMode); });
}

int zvcSetMedipix3GainMode(uint32_t deviceIndex, int gain)
{
    return deviceSetting<IDevMpx3>("zvcSetMedipix3GainMode", deviceIndex, "gain", gain, ZVC_ERR_WRONG_DEVICE,
                                   [&](IDevMpx3* mpx3) { return mpx3->setGain(static_cast<uint8_t>(gain & 0xff)); });
}

int zvcSetTimepix2AdaptiveGainMode(uint32_t deviceIndex, bool gain)
{
    return deviceSetting<IDevTpx2>("zvcSetTimepix2AdaptiveGainMode", deviceIndex, "gain", gain, ZVC_ERR_WRONG_DEVICE,
                                   [&](IDevTpx2* tpx2) { return tpx2->setAdaptiveGain(gain); });
}

int zvcSetTimepix2AnalogueMaskingMode(uint32_t deviceIndex, bool mode)
{
    return deviceSetting<IDevTpx2>("zvcSetTimepix2AnalogueMaskingMode", deviceIndex, "mode", mode,
                                   ZVC_ERR_WRONG_DEVICE, [&](IDevTpx2* tpx2) { return tpx2->setAnalogMasking(mode); });
}

int zvcSetMedipix3AcqParams(uint32_t deviceIndex, bool colorMode, bool csm, uint8_t gain, bool equalize)
{
    return guarded("zvcSetMedipix3AcqParams", [&] {
        IDevMpx3* mpx3 = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx3,
                                 "zvcSetMedipix3AcqParams(deviceIndex=%u, colorMode=%d, csm=%d, gain=%u, equalize=%d)",
                                 deviceIndex, colorMode ? 1 : 0, csm ? 1 : 0, static_cast<unsigned>(gain),
                                 equalize ? 1 : 0))
            return rc;
        // Each result goes into a local first because C++ does not fix the order in which function
        // arguments are evaluated. Calls written directly into the argument list of
        // medipix3Settings could reach the chip settings in any order.
        int first = mpx3->setColorMode(colorMode);
        int second = mpx3->setChargeSumming(csm);
        int third = mpx3->setGain(gain);
        int fourth = mpx3->setEqualize(equalize);
        return medipix3Settings(mpx3, "zvcSetMedipix3AcqParams", first, second, third, fourth);
    });
}

int zvcSetMedipix3MatrixParams(uint32_t deviceIndex, uint8_t depth, uint8_t counter, uint8_t colBlock,
                               uint8_t rowBlock)
{
    return guarded("zvcSetMedipix3MatrixParams", [&] {
        IDevMpx3* mpx3 = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx3,
                                 "zvcSetMedipix3MatrixParams(deviceIndex=%u, depth=%u, counter=%u, colBlock=%u, "
                                 "rowBlock=%u)",
                                 deviceIndex, static_cast<unsigned>(depth), static_cast<unsigned>(counter),
                                 static_cast<unsigned>(colBlock), static_cast<unsigned>(rowBlock)))
            return rc;
        // A refused setter does not stop the ones after it, nor undo those before it. After a
        // -1000 some of the four settings may therefore have changed.
        int first = mpx3->setCounterDepth(depth);
        int second = mpx3->setSelectCounter(counter);
        int third = mpx3->setColumnBlock(colBlock);
        int fourth = mpx3->setRowBlock(rowBlock);
        return medipix3Settings(mpx3, "zvcSetMedipix3MatrixParams", first, second, third, fourth);
    });
}

// ---- Configuration files ------------------------------------------------------------------

int zvcLoadDeviceConfiguration(uint32_t deviceIndex, const char* filePath)
{
    // The lambda runs only after configFile has refused a null path, so it can pass filePath on
    // without a check of its own.
    return configFile("zvcLoadDeviceConfiguration", deviceIndex, filePath,
                      [&](IDev* dev) { return dev->loadConfigFromFile(filePath); });
}

int zvcSaveDeviceConfiguration(uint32_t deviceIndex, const char* filePath)
{
    return configFile("zvcSaveDeviceConfiguration", deviceIndex, filePath,
                      [&](IDev* dev) { return dev->saveConfigToFile(filePath); });
}

int zvcLoadFactoryConfig(uint32_t deviceIndex)
{
    // Asks for a plain IDev, so no chip family is required, and deviceResult turns the device's
    // answer into the return code and the last-error text.
    return deviceQuery<IDev>("zvcLoadFactoryConfig", deviceIndex, [](IDev* dev) {
        return deviceResult(dev, dev->loadFactoryConfig(), "zvcLoadFactoryConfig");
    });
}

} // extern "C"
