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

// A device result that is not 0 is returned with the device's text as the last error (or,
// when the device keeps none, the function's name and the code).
int passDeviceResult(IDev* device, int result, const char* function)
{
    return result != 0 ? deviceErrorOr(device, result, function, result) : 0;
}

// A refusal of the device reported with the C API's code.
int deviceRefused(IDev* device, int code, const char* function, int result)
{
    return deviceErrorOr(device, code, function, result);
}

// The three threshold families, tested in this order; an empty entry matches none.
struct ThresholdFamily {
    IDevMpx2* mpx2 = nullptr;
    IDevTpx3* tpx3 = nullptr;
    IDevMpx3* mpx3 = nullptr;
    bool any() const { return mpx2 || tpx3 || mpx3; }
};

ThresholdFamily thresholdFamily(IDev* device)
{
    ThresholdFamily family;
    family.mpx2 = deviceAs<IDevMpx2>(device);
    family.tpx3 = deviceAs<IDevTpx3>(device);
    family.mpx3 = deviceAs<IDevMpx3>(device);
    return family;
}

// The threshold index rule of the family: 0, or -3 with the family's text. Medipix3 has
// eight thresholds; the index is compared as unsigned, so negative ones fail too.
int checkThresholdIndex(const ThresholdFamily& family, int thresholdIndex)
{
    const char* refusal = nullptr;
    if (family.mpx2)
        refusal = thresholdIndex != 0 ? "thresholdIndex has to be 0 for Timepix chips" : nullptr;
    else if (family.tpx3)
        refusal = thresholdIndex != 0 ? "thresholdIndex has to be 0 for Timepix3 chips" : nullptr;
    else if (family.mpx3)
        refusal = static_cast<unsigned>(thresholdIndex) >= 8u
                      ? "thresholdIndex has to be in range 0 to 7 for Medipix3 chips"
                      : nullptr;
    if (!refusal)
        return 0;
    setLastError(refusal);
    return ZVC_ERR_INVALID_ARGUMENT;
}

// The sum of the four setter results of the Medipix3 parameter functions: all four always
// run; any failure gives -1000 with the device's text after the fourth.
int medipix3Settings(IDevMpx3* mpx3, const char* function, int first, int second, int third, int fourth)
{
    // Each result is tested on its own: a sum could let a positive and a negative answer
    // cancel out into a success.
    if (first != 0 || second != 0 || third != 0 || fourth != 0)
        return deviceRefused(mpx3, ZVC_ERR_WRONG_DEVICE, function,
                             first ? first : second ? second : third ? third : fourth);
    return 0;
}

// The Timepix pixel configuration of a Timepix device (not Medipix2 MXR), or null.
IMpx2TpxPixCfg* timepixPixCfg(IDevMpx2* mpx2)
{
    if (!mpx2 || !mpx2->isTimepix())
        return nullptr;
    return dynamic_cast<IMpx2TpxPixCfg*>(mpx2->pixCfg());
}

} // namespace

extern "C" {

// ---- Identity and connection --------------------------------------------------------------

int zvcReconnectDevice(uint32_t deviceIndex)
{
    return guarded("zvcReconnectDevice", [&] {
        if (!isInitialized())
            return notInitialized();
        IDev* dev = nullptr;
        if (int rc = deviceAt(deviceIndex, &dev))
            return rc;
        if (!dev)
            return ZVC_ERR_WRONG_DEVICE;
        int result = dev->reconnect();
        callLog("zvcReconnectDevice(deviceIndex=%u): %d", deviceIndex, result);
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
        auto* mpx = deviceAs<IDevMpx>(dev);
        if (!mpx)
            return ZVC_ERR_WRONG_DEVICE;
        int count = static_cast<int>(mpx->chipCount());
        callLog("zvcGetDeviceChipCount(deviceIndex=%u): %d", deviceIndex, count);
        return count;
    });
}

int zvcGetDeviceName(uint32_t deviceIndex, char* nameBuffer, uint32_t size)
{
    return guarded("zvcGetDeviceName", [&] {
        copyText(nameBuffer, size, std::string());
        IDev* dev = nullptr;
        if (int rc = checkDevice(deviceIndex, &dev, "zvcGetDeviceName(deviceIndex=%u, nameBuffer=%llu, size=%u)",
                                 deviceIndex, ptrArg(nameBuffer), size))
            return rc;
        if (!nameBuffer || size == 0) {
            setLastError("Name buffer cannot be NULL and size cannot be 0.");
            return ZVC_ERR_INVALID_ARGUMENT;
        }
        copyText(nameBuffer, size, dev->fullName());
        return 0;
    });
}

int zvcGetDeviceChipID(uint32_t deviceIndex, uint32_t chipIndex, char* chipIDBuffer, uint32_t size)
{
    return guarded("zvcGetDeviceChipID", [&] {
        copyText(chipIDBuffer, size, std::string());
        IDevMpx* mpx = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx,
                                 "zvcGetDeviceChipID(deviceIndex=%u, chipIndex=%u, chipIDBuffer=%llu, size=%u)",
                                 deviceIndex, chipIndex, ptrArg(chipIDBuffer), size))
            return rc;
        if (!chipIDBuffer || size == 0) {
            setLastError("ChipID buffer cannot be NULL and size cannot be 0.");
            return ZVC_ERR_INVALID_ARGUMENT;
        }
        StrList ids;
        mpx->chipIDsList(&ids);
        if (chipIndex >= ids.size()) {
            setLastError("Invalid chipIndex.");
            return ZVC_ERR_INVALID_ARGUMENT;
        }
        copyText(chipIDBuffer, size, ids.get(chipIndex));
        return 0;
    });
}

int zvcGetDeviceSerial(uint32_t deviceIndex)
{
    return guarded("zvcGetDeviceSerial", [&] {
        IDevMpx* mpx = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx, "zvcGetDeviceSerial(deviceIndex=%u)", deviceIndex))
            return rc;
        _DevInfo info{};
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
        IDev* dev = nullptr;
        if (int rc = deviceAt(deviceIndex, &dev))
            return rc;
        auto* mpx = deviceAs<IDevMpx>(dev);
        if (!mpx)
            return ZVC_ERR_WRONG_DEVICE;
        int type = mpx->deviceType();
        if (info) {
            _DevInfo devInfo{};
            // A record the device could not fill must not reach the caller as a success.
            if (int rc = mpx->deviceInfo(&devInfo); rc < 0)
                return deviceRefused(mpx, ZVC_ERR_WRONG_DEVICE, "zvcGetDeviceInfo", rc);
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
    return guarded("zvcGetBias", [&] {
        IDevMpx* mpx = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx, "zvcGetBias(deviceIndex=%u, bias=%llu)", deviceIndex,
                                 ptrArg(bias)))
            return rc;
        if (int rc = requireNotNull(bias, "bias"))
            return rc;
        *bias = mpx->bias();
        return 0;
    });
}

int zvcGetBiasRange(uint32_t deviceIndex, double* minBias, double* maxBias)
{
    return guarded("zvcGetBiasRange", [&] {
        IDevMpx* mpx = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx, "zvcGetBiasRange(deviceIndex=%u, minBias=%llu, maxBias=%llu)",
                                 deviceIndex, ptrArg(minBias), ptrArg(maxBias)))
            return rc;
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
    return guarded("zvcSetBias", [&] {
        IDevMpx* mpx = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx, "zvcSetBias(deviceIndex=%u, bias=%f)", deviceIndex, bias))
            return rc;
        return passDeviceResult(mpx, mpx->setBias(bias), "zvcSetBias");
    });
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
        if (family.mpx2)
            *threshold = family.mpx2->threshold(ZV_CHIP_ALL, ZV_THLFLG_ENERGY);
        else if (family.tpx3)
            *threshold = family.tpx3->threshold(ZV_CHIP_ALL, ZV_THLFLG_ENERGY);
        else if (family.mpx3)
            *threshold = family.mpx3->threshold(ZV_CHIP_ALL, thresholdIndex, ZV_THLFLG_ENERGY);
        else
            return ZVC_ERR_WRONG_DEVICE;
        return 0;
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
        double minNoise = 0.0;
        double max = 0.0;
        if (family.mpx2)
            family.mpx2->thresholdRange(ZV_CHIP_ALL, ZV_THLFLG_ENERGY, &minPhysical, &minNoise, &max);
        else if (family.tpx3)
            family.tpx3->thresholdRange(ZV_CHIP_ALL, ZV_THLFLG_ENERGY, &minPhysical, &minNoise, &max);
        else if (family.mpx3)
            family.mpx3->thresholdRange(ZV_CHIP_ALL, thresholdIndex, ZV_THLFLG_ENERGY, &minPhysical, &minNoise, &max);
        else
            return ZVC_ERR_WRONG_DEVICE;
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
        if (!family.any())
            return ZVC_ERR_WRONG_DEVICE;
        if (int rc = checkThresholdIndex(family, thresholdIndex))
            return rc;
        if (family.mpx2)
            return passDeviceResult(dev, family.mpx2->setThreshold(ZV_CHIP_ALL, threshold, ZV_THLFLG_ENERGY),
                                    "zvcSetThreshold");
        if (family.tpx3)
            return passDeviceResult(dev, family.tpx3->setThreshold(ZV_CHIP_ALL, threshold, ZV_THLFLG_ENERGY),
                                    "zvcSetThreshold");
        return passDeviceResult(
            dev, family.mpx3->setThreshold(ZV_CHIP_ALL, thresholdIndex, threshold, ZV_THLFLG_ENERGY),
            "zvcSetThreshold");
    });
}

// ---- Clocks ---------------------------------------------------------------------------------

int zvcGetTimepixClock(uint32_t deviceIndex, double* clock)
{
    return guarded("zvcGetTimepixClock", [&] {
        IDevMpx2* mpx2 = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx2, "zvcGetTimepixClock(deviceIndex=%u, clock=%llu)", deviceIndex,
                                 ptrArg(clock)))
            return rc;
        if (int rc = requireNotNull(clock, "clock"))
            return rc;
        *clock = mpx2->timepixClock();
        return 0;
    });
}

int zvcSetTimepixClock(uint32_t deviceIndex, double clock)
{
    return guarded("zvcSetTimepixClock", [&] {
        IDevMpx2* mpx2 = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx2, "zvcSetTimepixClock(deviceIndex=%u, clock=%f)", deviceIndex,
                                 clock))
            return rc;
        return passDeviceResult(mpx2, mpx2->setTimepixClock(clock), "zvcSetTimepixClock");
    });
}

int zvcGetTimepix2Clock(uint32_t deviceIndex, double* totClock, double* toaClock, uint32_t* divider)
{
    return guarded("zvcGetTimepix2Clock", [&] {
        IDevTpx2* tpx2 = nullptr;
        if (int rc = checkDevice(deviceIndex, &tpx2,
                                 "zvcGetTimepix2Clock(deviceIndex=%u, totClock=%llu, toaClock=%llu, divider=%llu)",
                                 deviceIndex, ptrArg(totClock), ptrArg(toaClock), ptrArg(divider)))
            return rc;
        if (!totClock || !toaClock || !divider) {
            setLastError("totClock, toaClock and divider cannot be NULL");
            return ZVC_ERR_INVALID_ARGUMENT;
        }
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
        if (int rc = tpx2->setTotClock(clock))
            return passDeviceResult(tpx2, rc, "zvcSetTimepix2Clock");
        return passDeviceResult(tpx2, tpx2->setToaDivider(divider), "zvcSetTimepix2Clock");
    });
}

// ---- Energy calibration switches ------------------------------------------------------------

int zvcSetTimepixCalibrationEnabled(uint32_t deviceIndex, bool enabled)
{
    return guarded("zvcSetTimepixCalibrationEnabled", [&] {
        IDevMpx2* mpx2 = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx2, "zvcSetTimepixCalibrationEnabled(deviceIndex=%u, enabled=%d)",
                                 deviceIndex, enabled ? 1 : 0))
            return rc;
        return passDeviceResult(mpx2, mpx2->useCalibration(enabled), "zvcSetTimepixCalibrationEnabled");
    });
}

int zvcIsTimepixCalibrationEnabled(uint32_t deviceIndex)
{
    return guarded("zvcIsTimepixCalibrationEnabled", [&] {
        IDevMpx2* mpx2 = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx2, "zvcIsTimepixCalibrationEnabled(deviceIndex=%u)", deviceIndex))
            return rc;
        return mpx2->isUsingCalibration() ? 1 : 0;
    });
}

int zvcSetTimepix2CalibrationEnabled(uint32_t deviceIndex, bool enabled)
{
    return guarded("zvcSetTimepix2CalibrationEnabled", [&] {
        IDevTpx2* tpx2 = nullptr;
        if (int rc = checkDevice(deviceIndex, &tpx2, "zvcSetTimepix2CalibrationEnabled(deviceIndex=%u, enabled=%d)",
                                 deviceIndex, enabled ? 1 : 0))
            return rc;
        return passDeviceResult(tpx2, tpx2->useCalibration(enabled), "zvcSetTimepix2CalibrationEnabled");
    });
}

int zvcIsTimepix2CalibrationEnabled(uint32_t deviceIndex)
{
    return guarded("zvcIsTimepix2CalibrationEnabled", [&] {
        IDevTpx2* tpx2 = nullptr;
        if (int rc = checkDevice(deviceIndex, &tpx2, "zvcIsTimepix2CalibrationEnabled(deviceIndex=%u)", deviceIndex))
            return rc;
        return tpx2->isUsingCalibration() ? 1 : 0;
    });
}

int zvcSetTimepix3CalibrationEnabled(uint32_t deviceIndex, bool enabled)
{
    return guarded("zvcSetTimepix3CalibrationEnabled", [&] {
        IDevTpx3* tpx3 = nullptr;
        if (int rc = checkDevice(deviceIndex, &tpx3, "zvcSetTimepix3CalibrationEnabled(deviceIndex=%u, enabled=%d)",
                                 deviceIndex, enabled ? 1 : 0))
            return rc;
        return passDeviceResult(tpx3, tpx3->useCalibration(enabled), "zvcSetTimepix3CalibrationEnabled");
    });
}

int zvcIsTimepix3CalibrationEnabled(uint32_t deviceIndex)
{
    return guarded("zvcIsTimepix3CalibrationEnabled", [&] {
        IDevTpx3* tpx3 = nullptr;
        if (int rc = checkDevice(deviceIndex, &tpx3, "zvcIsTimepix3CalibrationEnabled(deviceIndex=%u)", deviceIndex))
            return rc;
        return tpx3->isUsingCalibration() ? 1 : 0;
    });
}

// ---- Operation modes and gains ------------------------------------------------------------

int zvcSetTimepixMode(uint32_t deviceIndex, int mode)
{
    return guarded("zvcSetTimepixMode", [&] {
        IDevMpx2* mpx2 = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx2, "zvcSetTimepixMode(deviceIndex=%u, mode=%d)", deviceIndex, mode))
            return rc;
        if (!mpx2->isTimepix())
            return ZVC_ERR_WRONG_DEVICE;
        IMpx2TpxPixCfg* cfg = timepixPixCfg(mpx2);
        if (!cfg) {
            setLastError("The device has no Timepix pixel configuration.");
            return ZVC_ERR_WRONG_DEVICE;
        }
        return cfg->setModeAll(static_cast<uint8_t>(mode & 0xff));
    });
}

int zvcGetTimepixMode(uint32_t deviceIndex)
{
    return guarded("zvcGetTimepixMode", [&] {
        IDevMpx2* mpx2 = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx2, "zvcGetTimepixMode(deviceIndex=%u)", deviceIndex))
            return rc;
        if (!mpx2->isTimepix())
            return ZVC_ERR_WRONG_DEVICE;
        IMpx2TpxPixCfg* cfg = timepixPixCfg(mpx2);
        if (!cfg) {
            setLastError("The device has no Timepix pixel configuration.");
            return ZVC_ERR_WRONG_DEVICE;
        }
        return static_cast<int>(cfg->modeAll());
    });
}

int zvcSetTimepix3Mode(uint32_t deviceIndex, int mode)
{
    return guarded("zvcSetTimepix3Mode", [&] {
        IDevTpx3* tpx3 = nullptr;
        if (int rc = checkDevice(deviceIndex, &tpx3, "zvcSetTimepix3Mode(deviceIndex=%u, mode=%d)", deviceIndex, mode))
            return rc;
        if (int rc = tpx3->setOperationMode(static_cast<uint8_t>(mode & 0xff)); rc != 0)
            return deviceRefused(tpx3, ZVC_ERR_OPERATION_FAILED, "zvcSetTimepix3Mode", rc);
        return 0;
    });
}

int zvcSetTimepix2Mode(uint32_t deviceIndex, int mode)
{
    return guarded("zvcSetTimepix2Mode", [&] {
        IDevTpx2* tpx2 = nullptr;
        if (int rc = checkDevice(deviceIndex, &tpx2, "zvcSetTimepix2Mode(deviceIndex=%u, mode=%d)", deviceIndex, mode))
            return rc;
        if (int rc = tpx2->setOperationMode(mode & 0xff); rc != 0)
            return deviceRefused(tpx2, ZVC_ERR_OPERATION_FAILED, "zvcSetTimepix2Mode", rc);
        return 0;
    });
}

int zvcSetMedipix3OperationMode(uint32_t deviceIndex, int opMode)
{
    return guarded("zvcSetMedipix3OperationMode", [&] {
        IDevMpx3* mpx3 = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx3, "zvcSetMedipix3OperationMode(deviceIndex=%u, opMode=%d)",
                                 deviceIndex, opMode))
            return rc;
        if (int rc = mpx3->setOperationMode(opMode); rc != 0)
            return deviceRefused(mpx3, ZVC_ERR_WRONG_DEVICE, "zvcSetMedipix3OperationMode", rc);
        return 0;
    });
}

int zvcSetMedipix3GainMode(uint32_t deviceIndex, int gain)
{
    return guarded("zvcSetMedipix3GainMode", [&] {
        IDevMpx3* mpx3 = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx3, "zvcSetMedipix3GainMode(deviceIndex=%u, gain=%d)", deviceIndex,
                                 gain))
            return rc;
        if (int rc = mpx3->setGain(static_cast<uint8_t>(gain & 0xff)); rc != 0)
            return deviceRefused(mpx3, ZVC_ERR_WRONG_DEVICE, "zvcSetMedipix3GainMode", rc);
        return 0;
    });
}

int zvcSetTimepix2AdaptiveGainMode(uint32_t deviceIndex, bool gain)
{
    return guarded("zvcSetTimepix2AdaptiveGainMode", [&] {
        IDevTpx2* tpx2 = nullptr;
        if (int rc = checkDevice(deviceIndex, &tpx2, "zvcSetTimepix2AdaptiveGainMode(deviceIndex=%u, gain=%d)",
                                 deviceIndex, gain ? 1 : 0))
            return rc;
        if (int rc = tpx2->setAdaptiveGain(gain); rc != 0)
            return deviceRefused(tpx2, ZVC_ERR_WRONG_DEVICE, "zvcSetTimepix2AdaptiveGainMode", rc);
        return 0;
    });
}

int zvcSetTimepix2AnalogueMaskingMode(uint32_t deviceIndex, bool mode)
{
    return guarded("zvcSetTimepix2AnalogueMaskingMode", [&] {
        IDevTpx2* tpx2 = nullptr;
        if (int rc = checkDevice(deviceIndex, &tpx2, "zvcSetTimepix2AnalogueMaskingMode(deviceIndex=%u, mode=%d)",
                                 deviceIndex, mode ? 1 : 0))
            return rc;
        if (int rc = tpx2->setAnalogMasking(mode); rc != 0)
            return deviceRefused(tpx2, ZVC_ERR_WRONG_DEVICE, "zvcSetTimepix2AnalogueMaskingMode", rc);
        return 0;
    });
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
    return guarded("zvcLoadDeviceConfiguration", [&] {
        IDev* dev = nullptr;
        if (int rc = checkDevice(deviceIndex, &dev, "zvcLoadDeviceConfiguration(deviceIndex=%u, filePath=%s)",
                                 deviceIndex, filePath ? filePath : "(null)"))
            return rc;
        if (int rc = requireNotNull(filePath, "filePath"))
            return rc;
        return passDeviceResult(dev, dev->loadConfigFromFile(filePath), "zvcLoadDeviceConfiguration");
    });
}

int zvcSaveDeviceConfiguration(uint32_t deviceIndex, const char* filePath)
{
    return guarded("zvcSaveDeviceConfiguration", [&] {
        IDev* dev = nullptr;
        if (int rc = checkDevice(deviceIndex, &dev, "zvcSaveDeviceConfiguration(deviceIndex=%u, filePath=%s)",
                                 deviceIndex, filePath ? filePath : "(null)"))
            return rc;
        if (int rc = requireNotNull(filePath, "filePath"))
            return rc;
        return passDeviceResult(dev, dev->saveConfigToFile(filePath), "zvcSaveDeviceConfiguration");
    });
}

int zvcLoadFactoryConfig(uint32_t deviceIndex)
{
    return guarded("zvcLoadFactoryConfig", [&] {
        IDev* dev = nullptr;
        if (int rc = checkDevice(deviceIndex, &dev, "zvcLoadFactoryConfig(deviceIndex=%u)", deviceIndex))
            return rc;
        return passDeviceResult(dev, dev->loadFactoryConfig(), "zvcLoadFactoryConfig");
    });
}

} // extern "C"
