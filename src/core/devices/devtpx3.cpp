#include "devices/devtpx3.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "dacs/tpx3dacs.h"
#include "devices/devtpx3_busy.h"
#include "pixcfg/tpx3pixcfg.h"
#include "zv/IData.h"
#include "zv/IMpxFrame.h"
#include "zv/ISettings.h"
#include "zv/ITpx3Clusters.h"
#include "zv/ITpx3Pixels.h"
#include "zverrors.h"

namespace zv {

namespace {

const char* const SETTINGS = "Settings";
// The record holds one polarity bit per chip.
constexpr uint32_t POLARITY_BITS = 8;
constexpr double ABORT_WAIT_SECONDS = 15.0;

} // namespace

DevTpx3::DevTpx3(IHwDevTpx3* hwDevice, DataMgr* dataMgr)
    : DevMpxFamily<IDevTpx3, Tpx3DacsOwner>(hwDevice, dataMgr), hwTpx3(*this, hwDevice)
{
    eventMgr.createEvent(ZV_EVENT_PIXCFG_CHANGED, &evPixCfgChanged, EVENT_SYNC);
    eventMgr.createEvent(ZV_EVENT_ACQ_NEW_DATA, &evAcqNewData, EVENT_SYNC);
    eventMgr.createEvent(ZV_EVENT_TPX3STG_CHANGED, &evTpx3StgChanged, EVENT_SYNC);
    generalConfig.vcoEnabled = 1;
    generalConfig.grayCounterEnabled = 1;
}

DevTpx3::~DevTpx3()
{
    // The set unregisters its busy listener from this device, which still exists here.
    delete dacSet;
    dacSet = nullptr;
    releasePixCfg();
}

void DevTpx3::releasePixCfg()
{
    // The device's own configuration refuses destroy() while it has an owner.
    if (pixelConfig) {
        pixelConfig->detachFromOwner();
        pixelConfig->destroy();
    }
    pixelConfig = nullptr;
}

int DevTpx3::sendGeneralConfig()
{
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    return hwTpx3->setGeneralConfig(generalConfig);
}

uint8_t DevTpx3::allChipsPolarityMask() const
{
    uint32_t bits = chipCnt < POLARITY_BITS ? chipCnt : POLARITY_BITS;
    return static_cast<uint8_t>((1u << bits) - 1u);
}

// ---------------------------------------------------------------------------------------
// Lifecycle

int DevTpx3::initDevice()
{
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    int result = DevMpx::initDevice();
    if (result != 0)
        return result;
    generalConfig.polarity = 0;
    for (uint32_t chip = 0; chip < chipCnt; ++chip) {
        twc.push_back(0.0);
        twd.push_back(0.0);
        twe.push_back(0.0);
        twf.push_back(0.0);
        twmax.push_back(0.0);
    }
    generalConfig.polarity = allChipsPolarityMask();

    hwTpx3->devTpx3Info(&tpLimits);
    sendGeneralConfig();

    createPixCfgAndDacs();
    loadOrWriteConfig(pixelConfig, dacSet);

    sendGeneralConfig();
    setOperationMode(opMode);
    return 0;
}

int DevTpx3::createPixCfgAndDacs()
{
    // A reconnect keeps the configuration and the DAC set of a matrix of the same size: other
    // threads hold them (dacs(), pixCfg()), and freeing them under those threads' calls read
    // freed memory. The configuration loaded or written next fills them again.
    if (pixelConfig && dacSet && pixelConfig->size() == uint64_t(widthPx) * heightPx)
        return 0;
    releasePixCfg();
    pixelConfig = new Tpx3PixCfg(this, chipIds, widthPx, heightPx, &chipsLayout);
    delete dacSet;
    dacSet = new Tpx3Dacs(this);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Identity

int DevTpx3::deviceType()
{
    return hwTpx3.with([](IHwDevTpx3* hw) { return hw->deviceType(); }, int(ZV_DEVTYPE_TPX3));
}
uint32_t DevTpx3::dataType() { return ZV_FRAMETYPE_U64; }
uint32_t DevTpx3::chipType() { return dacSet ? static_cast<uint32_t>(dacSet->chipType()) : ZV_CHIPTYPE_TPX3; }

// ---------------------------------------------------------------------------------------
// DACs

IMpxDacs* DevTpx3::dacs() { return dacSet ? dacSet->iface() : nullptr; }

IMpxDacs* DevTpx3::createCopyOfDacs()
{
    if (!dacSet)
        return nullptr;
    return (new Tpx3Dacs(nullptr, *dacSet))->iface();
}

int DevTpx3::setDacs(const IMpxDacs* source)
{
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    if (!source)
        return logError(ZV_ERR_INVALID_ARG, "Cannot set Dacs: dacs cannot be NULL");
    const Tpx3Dacs* other = Tpx3Dacs::fromDacs(source);
    if (!other || !dacSet)
        return logError(ZV_ERR_INVALID_ARG, "Cannot set Dacs: Incompatible IMpxDacs object.");
    dacSet->copy(other);
    dacSet->setToDevice();
    return 0;
}

int DevTpx3::refreshDacs()
{
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    if (!dacSet)
        return 0;
    int result = dacSet->setToDevice();
    if (result != 0)
        return logError(result, "Cannot refresh DACs (%s)", hwLastError().c_str());
    return 0;
}

int DevTpx3::setDac(uint32_t chip, uint32_t chipDac, uint16_t value, bool notify)
{
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    int result = hwTpx3->setDac(chip, chipDac, value);
    if (result != 0)
        return logError(result, "Setting DACs failed (%s)", hwLastError().c_str());
    if (notify)
        fireEvent(evtDacsChanged, 0);
    return 0;
}

int DevTpx3::analogDac(uint32_t dacIndex, uint32_t chip, double* value, bool)
{
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    uint32_t dacCount = dacSet ? dacSet->singleChipCount() : ZV_TPX3_DAC_COUNT;
    if (dacIndex >= dacCount)
        return logError(ZV_ERR_INVALID_ARG, "Invalid dac index (%u > %u)", dacIndex, dacCount);
    if (chip >= chipCnt)
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip number (%u > %u)", chip, chipCnt);
    // The threshold and its fine and coarse parts are sensed at the fine DAC; "Threshold"
    // itself is no chip DAC, so the indices above it move down by one.
    uint32_t sensed = dacIndex;
    if (dacIndex >= ZV_TPX3_VTHRESHOLD && dacIndex <= ZV_TPX3_VTHL_COARSE)
        sensed = ZV_TPX3_VTHRESHOLD;
    else if (dacIndex > ZV_TPX3_VTHL_COARSE)
        sensed = dacIndex - 1;
    return senseDacValue(hwTpx3, chip, sensed, value);
}

// ---------------------------------------------------------------------------------------
// Pixel configuration

IMpxPixCfg* DevTpx3::pixCfg() { return pixelConfig; }

IMpxPixCfg* DevTpx3::createCopyOfPixCfg()
{
    if (!devMutex.lock(MPX_DEVICE_MUTEX_WAIT_MS)) {
        logError(0, "Could not lock device - lock timeouted!");
        return nullptr;
    }
    IMpxPixCfg* copy = pixelConfig ? new Tpx3PixCfg(static_cast<const IMpxPixCfg*>(pixelConfig)) : nullptr;
    devMutex.unlock();
    return copy;
}

int DevTpx3::setPixCfg(const IMpxPixCfg* cfg)
{
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    if (!pixelConfig)
        return logError(ZV_ERR_INVALID_ARG, "Cannot set pixel configuration: the device has none yet.");
    const IMpxPixCfg* own = pixelConfig;
    if (cfg != own) {
        // A copy of another kind or size would read or write past one of the two records.
        if (!cfg || cfg->pixCfgType() != ZV_PIXCFG_TPX3 || cfg->byteSize() != own->byteSize())
            return logError(ZV_ERR_INVALID_ARG, "Incompatible pixel configuration.");
        copyPixCfgRecords(pixelConfig, cfg, own->byteSize());
    }
    fillInterpolationBadPixelsFromPixCfg();
    return setPixCfgToDevice();
}

int DevTpx3::refreshPixelCfg() { return setPixCfgToDevice(); }

int DevTpx3::setPixelCfg(const uint8_t* bytes, size_t size)
{
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    return hwResult(hwTpx3->setPixelCfg(bytes, size), "Cannot set pixel configuration");
}

int DevTpx3::setPixCfgToDevice()
{
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    if (!pixelConfig)
        return 0;
    std::vector<uint8_t> records = pixCfgRecordsCopy(pixelConfig);
    int result = setPixelCfg(records.data(), records.size());
    if (result == 0)
        fireEvent(evPixCfgChanged, 0);
    return result;
}

int DevTpx3::chipLayoutChanged()
{
    if (pixelConfig)
        pixelConfig->chipLayoutChanged();
    return 0;
}

void DevTpx3::dropToShell()
{
    // Before the base lets go of the layout's table the records are read through.
    if (pixelConfig)
        pixelConfig->dropRecords();
    DevMpx::dropToShell();
}

void DevTpx3::fillInterpolationBadPixelsFromPixCfg()
{
    // The map exists once interpolation has run; it is kept up to date from then on, also
    // while interpolation is off, so switching it on again never uses older masks.
    if (badPixelMap.empty() || !pixelConfig)
        return;
    uint64_t count = pixelConfig->size();
    badPixelMap.assign(count, 0);
    for (uint64_t i = 0; i < count; ++i)
        badPixelMap[i] = pixelConfig->isMasked(static_cast<uint32_t>(i)) ? 1 : 0;
}

bool DevTpx3::hasDefaultConfig()
{
    if (hardwareReleased())
        return false;
    return dacSet && pixelConfig && dacSet->hasDefault() && pixelConfig->hasDefault();
}

// ---------------------------------------------------------------------------------------
// Chips

int DevTpx3::readMatrix(uint64_t* buffer, size_t count)
{
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    return hwResult(hwTpx3->readMatrix(buffer, count), "Cannot read matrix");
}

int DevTpx3::resetMedipix()
{
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    return hwResult(hwTpx3->resetMedipix(), "Cannot reset chip");
}

int DevTpx3::eraseMatrix()
{
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    return hwResult(hwTpx3->eraseMatrix(), "Cannot erase matrix");
}

double DevTpx3::temperature()
{
    return hwTpx3.with([](IHwDevTpx3* hw) { return hw->temperature(); }, static_cast<double>(ZV_ERR_DEVICE_BUSY));
}

double DevTpx3::getShutterStartTime()
{
    ZV_TPX3_BUSY_OR_RETURN(static_cast<double>(ZV_ERR_DEVICE_BUSY));
    return hwTpx3->getShutterStartTime();
}

double DevTpx3::getShutterEndTime()
{
    ZV_TPX3_BUSY_OR_RETURN(static_cast<double>(ZV_ERR_DEVICE_BUSY));
    return hwTpx3->getShutterEndTime();
}

double DevTpx3::testPulseLimits(unsigned* a, double* b, uint8_t* c, unsigned* d)
{
    if (a)
        *a = tpLimits.maxPulseCount;
    if (b)
        *b = tpLimits.maxPeriod;
    if (c)
        *c = tpLimits.maxPhase;
    if (d)
        *d = tpLimits.maxCharge;
    return b ? *b : 0.0;
}

// ---------------------------------------------------------------------------------------
// General configuration

int DevTpx3::setOperationMode(uint8_t mode)
{
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    if (mode > ZV_TPX3_OPM_LIMIT)
        return logError(ZV_ERR_INVALID_ARG, "Invalid OPM value (%u).", static_cast<unsigned>(mode));
    storeOperationMode(mode);
    int result = sendGeneralConfig();
    fireEvent(evTpx3StgChanged, 0);
    return result;
}

void DevTpx3::storeOperationMode(uint8_t mode)
{
    opMode = mode;
    // The chips know no ToT-only mode: it runs as ToA and ToT, and the ToA part is dropped.
    generalConfig.hwOperationMode = mode == ZV_TPX3_OPM_TOT_NOTOA ? ZV_TPX3_OPM_TOATOT : mode;
    if (grayCounterSetting == ZV_TPX3_GRAYCNT_AUTO)
        generalConfig.grayCounterEnabled = (mode == ZV_TPX3_OPM_TOATOT || mode == ZV_TPX3_OPM_TOA) ? 1 : 0;
    if (vcoSetting == ZV_TPX3_VCO_AUTO)
        generalConfig.vcoEnabled = 1;
}

int DevTpx3::setVCO(uint8_t setting)
{
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    if (setting > ZV_TPX3_VCO_DISABLED)
        return logError(ZV_ERR_INVALID_ARG, "Invalid value of VCO (%u).", static_cast<unsigned>(setting));
    vcoSetting = setting;
    if (setting == ZV_TPX3_VCO_AUTO) {
        // Auto takes effect with the next operation-mode change.
        fireEvent(evTpx3StgChanged, 0);
        return 0;
    }
    generalConfig.vcoEnabled = setting == ZV_TPX3_VCO_ENABLED ? 1 : 0;
    return sendGeneralConfig();
}

int DevTpx3::setGrayCounter(uint8_t setting)
{
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    if (setting > ZV_TPX3_GRAYCNT_DISABLED)
        return logError(ZV_ERR_INVALID_ARG, "Invalid value of gray counter (%u).", static_cast<unsigned>(setting));
    grayCounterSetting = setting;
    if (setting == ZV_TPX3_GRAYCNT_AUTO) {
        fireEvent(evTpx3StgChanged, 0);
        return 0;
    }
    generalConfig.grayCounterEnabled = setting == ZV_TPX3_GRAYCNT_ENABLED ? 1 : 0;
    return sendGeneralConfig();
}

int DevTpx3::setPolarityPositive(int chip, bool positive)
{
    DevMpx::setPolarityPositive(chip, positive);
    if (chip == -1) {
        generalConfig.polarity = positive ? allChipsPolarityMask() : 0;
    } else if (chip >= 0 && static_cast<uint32_t>(chip) < POLARITY_BITS) {
        uint8_t bit = static_cast<uint8_t>(1u << chip);
        generalConfig.polarity = positive ? (generalConfig.polarity | bit) : (generalConfig.polarity & ~bit);
    }
    int result = sendGeneralConfig();
    fireEvent(evTpx3StgChanged, 0);
    return result;
}

int DevTpx3::enableTestPulses(bool enable)
{
    generalConfig.tpEnabled = enable ? 1 : 0;
    int result = sendGeneralConfig();
    fireEvent(evTpx3StgChanged, 0);
    return result;
}

int DevTpx3::setDataDrivenEnable(bool enable)
{
    generalConfig.dataDriven = enable ? 1 : 0;
    return sendGeneralConfig();
}

int DevTpx3::setConvertToaTime(bool convert)
{
    if (hardwareReleased())
        return logRemovedError();
    convertToaTime = convert;
    return convert ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Thresholds

double DevTpx3::threshold(int chip, unsigned flags) { return dacSet ? dacSet->threshold(chip, flags) : 0.0; }

int DevTpx3::setThreshold(int chip, double value, unsigned flags)
{
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    return dacSet ? dacSet->setThreshold(chip, value, flags) : 0;
}

int DevTpx3::thresholdRange(int chip, unsigned flags, double* minRangePhysical, double* minRangeNoise,
                            double* maxRange)
{
    if (hardwareReleased())
        return logRemovedError();
    return dacSet ? dacSet->thresholdRange(chip, flags, minRangePhysical, minRangeNoise, maxRange) : 0;
}

int DevTpx3::setMinThresholdNoise(int chip, double value)
{
    if (hardwareReleased())
        return logRemovedError();
    return dacSet ? dacSet->setMinThresholdNoise(chip, value) : 0;
}

bool DevTpx3::isThresholdCalibrated(int chip) { return dacSet && dacSet->isThresholdCalibrated(chip); }

int DevTpx3::setThresholdCalibCoeffs(int chip, double a, double b)
{
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    if (!dacSet)
        return 0;
    int result = dacSet->setThresholdCalibCoeffs(chip, a, b);
    if (result == 0) {
        fireEvent(evtCfgChanged, 0);
        fireEvent(evtDacsChanged, 0);
    }
    return result;
}

int DevTpx3::thresholdCalibCoeffs(int chip, double* a, double* b)
{
    if (hardwareReleased())
        return logRemovedError();
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    return dacSet ? dacSet->thresholdCalibCoeffs(chip, a, b) : 0;
}

// ---------------------------------------------------------------------------------------
// Acquisitions: the data-driven mode is only for the Timepix3 acquisitions. The switch goes
// to the chips under the busy lock, so that it cannot change the mode under another
// thread's running acquisition.

int DevTpx3::doSimpleAcquisition(uint32_t count, double time, uint32_t fileType, const char* fileName)
{
    ZV_TPX3_START_OR_RETURN();
    setDataDrivenEnable(false);
    return DevMpx::doSimpleAcquisition(count, time, fileType, fileName);
}

int DevTpx3::doSimpleIntegralAcquisition(uint32_t count, double time, uint32_t fileType, const char* fileName)
{
    ZV_TPX3_START_OR_RETURN();
    setDataDrivenEnable(false);
    return DevMpx::doSimpleIntegralAcquisition(count, time, fileType, fileName);
}

int DevTpx3::doContinuousAcquisition(uint32_t count, double time, uint32_t acqMode)
{
    ZV_TPX3_START_OR_RETURN();
    setDataDrivenEnable(false);
    return DevMpx::doContinuousAcquisition(count, time, acqMode);
}

int DevTpx3::abortOperation() { return abortOperationImpl(ABORT_WAIT_SECONDS, false); }

namespace {

// The preview frame of pixel events or clusters; the object's own reference is given back.
template <class T>
IMpxFrame* previewOf(IData* data)
{
    auto* typed = dynamic_cast<T*>(data);
    IMpxFrame* preview = typed ? typed->previewMpxFrame() : nullptr;
    data->decRefCount();
    return preview;
}

// A frame as it is; pixel events and clusters as their preview frame; anything else as none.
IMpxFrame* frameOrPreview(IData* data)
{
    if (!data)
        return nullptr;
    switch (data->dataFormat()) {
    case ZV_DATAFORMAT_FRAME:
        return dynamic_cast<IMpxFrame*>(data);
    case ZV_DATAFORMAT_TPX3_PIXELS:
        return previewOf<ITpx3Pixels>(data);
    case ZV_DATAFORMAT_TPX3_CLUSTERS:
        return previewOf<ITpx3Clusters>(data);
    default:
        data->decRefCount();
        return nullptr;
    }
}

// The object as T when it has that format, with its reference; otherwise null and the
// reference given back.
template <class T>
T* ofFormat(IData* data, uint32_t format)
{
    if (!data)
        return nullptr;
    if (data->dataFormat() == format)
        if (auto* typed = dynamic_cast<T*>(data))
            return typed;
    data->decRefCount();
    return nullptr;
}

} // namespace

IMpxFrame* DevTpx3::lastAcqFrameRefInc() { return frameOrPreview(DevMpx::lastAcqDataRefInc()); }

IMpxFrame* DevTpx3::acqFrameRefInc(uint32_t index) { return frameOrPreview(DevMpx::acqDataRefInc(index)); }

ITpx3Pixels* DevTpx3::lastAcqPixelsRefInc()
{
    return ofFormat<ITpx3Pixels>(DevMpx::lastAcqDataRefInc(), ZV_DATAFORMAT_TPX3_PIXELS);
}

ITpx3Clusters* DevTpx3::lastAcqClustersRefInc()
{
    return ofFormat<ITpx3Clusters>(DevMpx::lastAcqDataRefInc(), ZV_DATAFORMAT_TPX3_CLUSTERS);
}

// ---------------------------------------------------------------------------------------
// Configuration

int DevTpx3::loadConfigFromSettings(ISettings* settings)
{
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    int result = DevMpx::loadConfigFromSettings(settings);
    if (!settings)
        return result;
    // The configuration's load takes the records lock itself and writes to the chips after it.
    if (pixelConfig)
        result += pixelConfig->loadFromSettings(settings);
    if (dacSet)
        result += dacSet->loadFromSettings(settings);
    // Polarity and mode are only stored here; the next general-configuration send takes them
    // to the chips.
    generalConfig.polarity =
        static_cast<uint8_t>(settings->getInt(SETTINGS, "Polarity", generalConfig.polarity) & 0xff);
    convertToaTime = settings->getBool(SETTINGS, "ConvertToaTime", convertToaTime);
    loadCalibDataFromSettings(settings);
    useCalibrationFlag = settings->getBool(SETTINGS, "UseCalibration", useCalibrationFlag);
    // The record follows the loaded mode at once, so that the next send cannot take the old
    // mode to the chips while frames are already decoded in the new one.
    int32_t mode = settings->getInt(SETTINGS, "OperationMode", opMode);
    if (mode >= 0 && mode <= ZV_TPX3_OPM_LIMIT)
        storeOperationMode(static_cast<uint8_t>(mode));
    fireEvent(evtCfgChanged, 0);
    fireEvent(evtDacsChanged, 0);
    fireEvent(evtBiasChanged, 0);
    return result;
}

int DevTpx3::saveConfigToSettings(ISettings* settings)
{
    busyLock.guard.lock(ZV_TIMEOUT_INFINITE);
    int result = DevMpx::saveConfigToSettings(settings);
    if (settings) {
        if (pixelConfig)
            result += pixelConfig->saveToSettings(settings);
        if (dacSet)
            result += dacSet->saveToSettings(settings);
        // A store that cannot keep the matrices must not pass for a saved configuration.
        int calib = saveCalibDataToSettings(settings);
        if (result == 0)
            result = calib;
        settings->setBool(SETTINGS, "UseCalibration", useCalibrationFlag);
        settings->setInt(SETTINGS, "Polarity", generalConfig.polarity);
        settings->setBool(SETTINGS, "ConvertToaTime", convertToaTime);
        settings->setInt(SETTINGS, "OperationMode", opMode);
    }
    busyLock.guard.unlock();
    return result;
}

int DevTpx3::saveConfigToFile(const char* path)
{
    busyLock.guard.lock(ZV_TIMEOUT_INFINITE);
    int result = DevMpx::saveConfigToFile(path);
    busyLock.guard.unlock();
    return result;
}

// ---------------------------------------------------------------------------------------
// Metadata

int DevTpx3::addMpxMetaDataToIData(IData* data, double time)
{
    int result = DevMpx::addMpxMetaDataToIData(data, time);
    if (result != 0 || !data)
        return result;
    if (dacSet) {
        // One set, copied under the DACs' lock: another thread may be setting DACs.
        const std::vector<uint16_t> dacValues = dacSet->valuesCopy();
        const uint64_t dacCount = std::min<uint64_t>(dacValues.size(), dacSet->count());
        data->addMetaData("DACs", "DACs", 3, dacValues.data(), dacCount * 2);
        if (allChipsThresholdCalibrated()) {
            double energy = dacSet->threshold(-1, ZV_THLFLG_ENERGY);
            data->addMetaData("Threshold", "Threshold [keV]", 9, &energy, sizeof(energy));
        }
    }
    if ((acqRecord().type & ZV_ACQTYPE_DATADRIVEN) && data->dataFormat() == ZV_DATAFORMAT_TPX3_PIXELS) {
        double acqTime = acqRecord().time >= TPX3_DATADRIVEN_STANDBY_S ? 0.0 : acqRecord().time;
        data->setMetaDataRaw("Acq time", &acqTime, sizeof(acqTime));
    }
    return 0;
}

} // namespace zv
