/*
 * Drives one Timepix2 matrix by keeping a copy of its settings in members and writing them to the
 * chips through hwTpx2. initDevice() has to run first, because it creates the DAC set and the
 * pixel configuration; until then both pointers are null, and the methods that use them test for
 * that. The option setters change the shared configuration word and then send it whole, so one
 * call also carries whatever earlier calls left in it. Clock, divider, DACs and pixel records have
 * hardware calls of their own. Loading and saving move the same members through an ISettings, and
 * the metadata method copies them into frames.
 */
#include "devices/devtpx2.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dacs/tpx2dacs.h"
#include "pixcfg/tpx2pixcfg.h"
#include "zv/IData.h"
#include "zv/IMpxFrame.h"
#include "zv/ISettings.h"
#include "zverrors.h"

namespace zv {

namespace {

// The section that holds the device-wide values. Load and save must use the same section and keys
// to find each other's values.
const char* const SETTINGS = "Settings";

// _DataType codes of the metadata items.
constexpr uint8_t DT_BYTE = 1;
constexpr uint8_t DT_U16 = 3;
constexpr uint8_t DT_DOUBLE = 9;
constexpr uint8_t DT_BOOL32 = 10;

// Exclusive bound: 30 is the largest divider accepted, and toaDividerCode() turns it into 28.
constexpr uint32_t TOA_DIVIDER_LIMIT = 31;
// ZV_TPX2_OPM_LIMIT is itself a valid mode, so the count is one more and a check with >= OPM_COUNT
// still lets the last mode through.
constexpr int OPM_COUNT = ZV_TPX2_OPM_LIMIT + 1;
// Replaces the 50.0 of the member initialisers, for both the ToT and the reference clock, on the
// one device type that initDevice() looks for.
constexpr double VESSA_CLOCK_MHZ = 40.0;

// Stored with every frame as the description of its mode number, so the numbers in the text must
// stay in step with the mode values.
const char* const OPM_DESCRIPTION =
    "Operation mode (0=TOT10_TOA18,1=TOT14_TOA14,2=TOT10_CNT4,3=TOT14,4=TOA10,5=TOA14,6=CNT10,7=CNT14,"
    "8=ITOT10_TOA18,9=ITOT14_TOA14,10=ITOT10_CNT4,11=ITOT14)";

// The chip options kept in the configuration word, with their settings keys.
struct ConfigKey {
    const char* key;
    // A pointer to member lets load and save walk one table, so an option added there is both read
    // and written without further code.
    uint8_t _tpx2Config::*field;
};
// The operation mode is left out because it needs a range check and goes through
// setOperationMode().
const ConfigKey CONFIG_KEYS[] = {
    {"SupPixelClkGate", &_tpx2Config::supPixelClkGate},   {"AnalogMasking", &_tpx2Config::analogMasking},
    {"AdaptiveGain", &_tpx2Config::adaptiveGain},         {"IoPixelProbe", &_tpx2Config::ioPixelProbe},
    {"IoDigPixIn", &_tpx2Config::ioDigPixIn},             {"StaggeredShutter", &_tpx2Config::staggeredShutter},
    {"ShutterTime", &_tpx2Config::shutterTime},           {"ColPairClkGate", &_tpx2Config::colPairClkGate},
    {"ToaOverflow", &_tpx2Config::toaOverflow},
};

} // namespace

DevTpx2::DevTpx2(IHwDevTpx2* hwDevice, DataMgr* dataMgr)
    : DevMpxFamily<IDevTpx2, Tpx2DacsOwner>(hwDevice, dataMgr), hwTpx2(*this, hwDevice)
{
    // Each call fills in the id that the setters later fire, so the events must exist before any
    // setter runs.
    eventMgr.createEvent(ZV_EVENT_PIXCFG_CHANGED, &pixCfgChangedEvent, EVENT_SYNC);
    eventMgr.createEvent(ZV_EVENT_TPX2CLOCKS_CHANGED, &clocksChangedEvent, EVENT_SYNC);
    eventMgr.createEvent(ZV_EVENT_TPX2STG_CHANGED, &stgChangedEvent, EVENT_SYNC);
}

DevTpx2::~DevTpx2()
{
    // The set unregisters its busy listener from this device, which still exists here.
    delete dacSet;
    dacSet = nullptr;
    releasePixCfg();
}

// Does nothing harmful when there is no configuration, so both the destructor and the first
// createPixCfgAndDacs() can call it unconditionally.
void DevTpx2::releasePixCfg()
{
    // The device's own configuration refuses destroy() while it has an owner.
    if (pixelConfig) {
        // Detaching has to come first, since destroy() is refused while the owner is still set.
        pixelConfig->detachFromOwner();
        pixelConfig->destroy();
    }
    pixelConfig = nullptr;
}

// Dividers from 2 to 30 become 0 to 28, which leaves 30 and 31 free for the two special cases.
// Without those cases the unsigned subtraction would wrap for 0 and 1.
uint32_t DevTpx2::toaDividerCode(uint32_t divider)
{
    if (divider == 0)
        return 31;
    if (divider == 1)
        return 30;
    return divider - 2;
}

// ---------------------------------------------------------------------------------------
// Lifecycle

int DevTpx2::initDevice()
{
    // Held until the method returns, so the direct hwTpx2 calls below all run inside the one
    // scope.
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    int result = DevMpx::initDevice();
    if (result != 0)
        return result;
    hwTpx2->devTpx2Info(&tpx2Info);
    // The clock default is chosen before the configuration is loaded, because the load passes
    // totClockMHz as the fallback for a missing "TotClock" key. A stored clock therefore still
    // wins over this default.
    _DevInfo info{};
    if (hwTpx2->devInfo(&info) == 0 && info.type == ZV_DEVINFO_TYPE_VESSA_DASKOR) {
        totClockMHz = VESSA_CLOCK_MHZ;
        referenceClockMHz = VESSA_CLOCK_MHZ;
    }
    // Must come before the next call, which is handed both pointers by this device; on a first
    // connect they are null up to here.
    createPixCfgAndDacs();
    loadOrWriteConfig(pixelConfig, dacSet);
    hwTpx2->eraseMatrix();
    // Loading only stores the clock and the divider, so these calls are what takes them to the
    // chips.
    setTotClock(totClockMHz);
    setToaDivider(toaDiv);
    // Sends the whole configuration word, not just the mode. The load reads the chip options after
    // its own mode write, so this call carries them to the hardware.
    setOperationMode(opMode);
    return 0;
}

int DevTpx2::createPixCfgAndDacs()
{
    // A reconnect keeps the configuration and the DAC set of a matrix of the same size: other
    // threads hold them (dacs(), pixCfg()), and freeing them under those threads' calls read
    // freed memory. The configuration loaded or written next fills them again.
    if (pixelConfig && dacSet && pixelConfig->size() == uint64_t(widthPx) * heightPx)
        return 0;
    // Reached on a first connect or when the pixel count has changed. Both old objects are dropped
    // together, and pointers handed out earlier by dacs() or pixCfg() are no longer valid.
    releasePixCfg();
    pixelConfig = new Tpx2PixCfg(this, chipIds, widthPx, heightPx, &chipsLayout);
    delete dacSet;
    dacSet = new Tpx2Dacs(this);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Identity

int DevTpx2::deviceType()
{
    return hwTpx2.with([](IHwDevTpx2* hw) { return hw->deviceType(); }, int(ZV_DEVTYPE_TPX2));
}
uint32_t DevTpx2::dataType() { return ZV_FRAMETYPE_U32; }
// Before initDevice() there is no DAC set to ask, so the general Timepix2 type is the answer.
uint32_t DevTpx2::chipType() { return dacSet ? static_cast<uint32_t>(dacSet->chipType()) : ZV_CHIPTYPE_TPX2; }

// ---------------------------------------------------------------------------------------
// DACs

IMpxDacs* DevTpx2::dacs() { return dacSet ? dacSet->iface() : nullptr; }

// The copy is built with a null owner, so it is not tied to this device. Nothing here keeps the
// pointer, so it is the caller's from then on.
IMpxDacs* DevTpx2::createCopyOfDacs()
{
    if (!dacSet)
        return nullptr;
    return (new Tpx2Dacs(nullptr, *dacSet))->iface();
}

int DevTpx2::setDacs(const IMpxDacs* source) { return copyDacsToDevice(dacSet, source); }

int DevTpx2::refreshDacs() { return rewriteDacs(dacSet); }

// Writes straight to the hardware and leaves the values held in dacSet alone. Passing false for
// fireEvt lets a caller write many DACs without an event for each one.
int DevTpx2::setDac(uint32_t chip, uint32_t dac, uint16_t value, bool fireEvt)
{
    BusyHold busy(*this);
    if (busy.result())
        return busy.result();
    int result = hwResult(hwTpx2->setDac(chip, dac, value), "Setting DACs failed");
    if (result != 0)
        return result;
    if (fireEvt)
        fireEvent(evtDacsChanged, 0);
    return 0;
}

int DevTpx2::analogDac(uint32_t channel, uint32_t chip, double* value, bool)
{
    BusyHold busy(*this);
    if (busy.result())
        return busy.result();
    // Valid channels run from 0 to ZV_TPX2_DACOUT_COUNT - 1, and the same holds for chips and
    // chipCnt.
    if (channel >= ZV_TPX2_DACOUT_COUNT)
        return logError(ZV_ERR_INVALID_ARG, "Invalid dac index (%u > %u)", channel, ZV_TPX2_DACOUT_COUNT);
    if (chip >= chipCnt)
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip number (%u > %u)", chip, chipCnt);
    // The helper takes the chip before the channel, the reverse of this method's own order.
    return senseDacValue(hwTpx2, chip, channel, value);
}

// ---------------------------------------------------------------------------------------
// Pixel configuration

IMpxPixCfg* DevTpx2::pixCfg() { return pixelConfig; }

// Returns null both when the device cannot be guarded and when there is no configuration yet, so a
// caller cannot tell the two apart from the result.
IMpxPixCfg* DevTpx2::createCopyOfPixCfg()
{
    Guard guard(*this);
    if (guard.result() || !pixelConfig)
        return nullptr;
    return new Tpx2PixCfg(static_cast<const IMpxPixCfg*>(pixelConfig));
}

int DevTpx2::setPixCfg(const IMpxPixCfg* cfg)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (!pixelConfig)
        return logError(ZV_ERR_NOT_SUPPORTED, "Cannot set pixel configuration: the device has none yet.");
    // Passing the device's own configuration is allowed: a caller may edit the records behind
    // pixCfg() and hand the same pointer back. The copy is then skipped and only the derived map
    // and the chips are updated.
    const IMpxPixCfg* own = pixelConfig;
    if (cfg != own) {
        // A configuration of another kind or size would read or write past one of the two.
        if (!cfg || cfg->pixCfgType() != ZV_PIXCFG_TPX2 || cfg->byteSize() != own->byteSize())
            return logError(ZV_ERR_INVALID_ARG, "Incompatible pixel configuration.");
        copyPixCfgRecords(pixelConfig, cfg, own->byteSize());
    }
    // The map follows the stored records, not the outcome of the write, so it matches the new
    // masks even if the hardware call below fails.
    fillInterpolationBadPixelsFromPixCfg();
    return setPixCfgToDevice();
}

int DevTpx2::refreshPixelCfg() { return setPixCfgToDevice(); }

int DevTpx2::setPixCfgToDevice()
{
    // The bytes leave through the virtual setPixelCfg(), so a subclass that overrides it also sees
    // the writes made here.
    return sendPixCfgUnderGuard(pixelConfig, pixCfgChangedEvent,
                                [&](const uint8_t* data, size_t size) { return setPixelCfg(data, size); });
}

int DevTpx2::setPixelCfg(const uint8_t* data, size_t size)
{
    return lockedHwCall("Cannot set pixel configuration", [&] { return hwTpx2->setPixelCfg(data, size); });
}

int DevTpx2::setSpacingPixCfg(uint32_t spacing, uint32_t index)
{
    return spacingOfPixCfg(pixelConfig, spacing, index);
}

int DevTpx2::setTestPulseSpacingPixCfg(uint32_t spacing, uint32_t index, bool manualTpBits)
{
    return testPulseSpacingOfPixCfg(pixelConfig, spacing, index, manualTpBits);
}

int DevTpx2::chipLayoutChanged()
{
    // The layout may change before the configuration exists, and then there is nothing to update.
    if (pixelConfig)
        pixelConfig->chipLayoutChanged();
    return 0;
}

void DevTpx2::dropToShell()
{
    // Before the base lets go of the layout's table the records are read through.
    if (pixelConfig)
        pixelConfig->dropRecords();
    DevMpx::dropToShell();
}

void DevTpx2::fillInterpolationBadPixelsFromPixCfg()
{
    // Kept up to date also while interpolation is off: turning it on later must not use the
    // masks of an older configuration.
    if (!pixelConfig)
        return;
    uint64_t count = pixelConfig->size();
    // One entry per pixel, 1 for masked and 0 for usable; four chips of 65536 pixels give 262144
    // entries. assign() also resizes the map, so nothing is left over from a matrix of another
    // size.
    badPixelMap.assign(count, 0);
    for (uint64_t i = 0; i < count; ++i)
        badPixelMap[i] = pixelConfig->isMasked(static_cast<uint32_t>(i)) ? 1 : 0;
}

bool DevTpx2::hasDefaultConfig()
{
    if (hardwareReleased())
        return false;
    // Both parts have to report a default; if either is missing the answer is false.
    return dacSet && pixelConfig && dacSet->hasDefault() && pixelConfig->hasDefault();
}

// ---------------------------------------------------------------------------------------
// Chips

int DevTpx2::resetMedipix()
{
    return lockedHwCall("Cannot reset chip", [&] { return hwTpx2->resetMedipix(); });
}

int DevTpx2::eraseMatrix()
{
    return lockedHwCall("Cannot erase matrix", [&] { return hwTpx2->eraseMatrix(); });
}

int DevTpx2::readMatrix(uint32_t* matrix, size_t size, bool convertPseudo)
{
    return lockedHwCall("Cannot read matrix", [&] { return hwTpx2->readMatrix(matrix, size, convertPseudo); });
}

int DevTpx2::burnChipID(const char* chipID)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    return hwTpx2->burnChipID(chipID);
}

int DevTpx2::setPolarityPositive(int chip, bool positive)
{
    // The base keeps the polarity also when the hardware refuses it (and says so); a refused
    // chip index or a busy device keeps nothing, and neither does the configuration word.
    const int result = DevMpx::setPolarityPositive(chip, positive);
    if (result == ZV_ERR_INVALID_ARG || result == ZV_ERR_DEVICE_BUSY)
        return result;
    // Sent with the next configuration write.
    config.polarityPositive = positive ? 1 : 0;
    return result;
}

// ---------------------------------------------------------------------------------------
// Clocks, mode and chip options

int DevTpx2::setOperationMode(int mode)
{
    BusyHold busy(*this);
    if (busy.result())
        return busy.result();
    if (mode >= OPM_COUNT)
        return logError(ZV_ERR_INVALID_ARG, "Invalid OPM value (%u).", static_cast<unsigned>(mode));
    if (mode < 0)
        return logError(ZV_ERR_INVALID_ARG, "Operation mode out of range (%d)", mode);
    // Narrowed only after the range checks, since 256 cast to a byte would pass as mode 0. opMode
    // and config.opm hold the same mode and must change together: the first is what
    // operationMode() returns, the second is what the chips and the frame metadata get.
    opMode = static_cast<uint8_t>(mode);
    config.opm = opMode;
    int result = sendConfig();
    // Fired whatever sendConfig() returned, because the stored mode has changed even if the
    // hardware refused it.
    fireEvent(stgChangedEvent, 0);
    return result;
}

// The test is written as !(clock > 0.0) so that NaN, for which every ordered comparison is false,
// is rejected as well; isfinite() then catches infinity. A rejected clock leaves the old one in
// place and fires no event.
int DevTpx2::setTotClock(double clock)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    // A clock of 0 or less would turn every calibrated energy and the ToA clock into nonsense.
    if (!(clock > 0.0) || !std::isfinite(clock))
        return logError(ZV_ERR_INVALID_ARG, "Invalid ToT clock (%f)", clock);
    totClockMHz = clock;
    // The member itself is passed by address, so a value the call stored there would be the one
    // that totClock() reports.
    int result = hwTpx2->setTotClock(&totClockMHz);
    fireEvent(clocksChangedEvent, 0);
    return hwResult(result, "Cannot set ToT clock");
}

int DevTpx2::setToaDivider(uint32_t divider)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (divider >= TOA_DIVIDER_LIMIT)
        return logError(ZV_ERR_INVALID_ARG, "ToA Clock divider out of range (%d)", static_cast<int>(divider));
    toaDiv = divider;
    // Only the hardware sees the code. The member keeps the plain divider, so 16 stays 16 in
    // toaDiv while 14 is sent.
    int result = hwTpx2->setToaDivider(toaDividerCode(divider));
    fireEvent(clocksChangedEvent, 0);
    return hwResult(result, "Cannot set ToA divider");
}

double DevTpx2::toaClock()
{
    // Zero needs its own answer: toaDiv - 1 would wrap, the exponent would come out as +1, and a
    // 50 MHz ToT clock would be reported as 100.
    if (toaDiv == 0)
        return 0.0;
    // Each step of the divider above 1 halves the clock: from 50 MHz, divider 1 gives 50, 2 gives
    // 25 and 3 gives 12.5.
    return std::ldexp(totClockMHz, -static_cast<int>(toaDiv - 1));
}

int DevTpx2::setAdaptiveGain(bool on)
{
    config.adaptiveGain = on ? 1 : 0;
    // Threshold calibration is kept per adaptive-gain state, so the set has to know the state to
    // pick the matching coefficients.
    if (dacSet)
        dacSet->setAdaptiveGain(on);
    int result = sendConfig();
    fireEvent(stgChangedEvent, 0);
    return result;
}

int DevTpx2::setAnalogMasking(bool on)
{
    config.analogMasking = on ? 1 : 0;
    int result = sendConfig();
    fireEvent(stgChangedEvent, 0);
    return result;
}

// Answers from the stored members without asking the chips. Adaptive gain, analog masking and the
// operation mode are not part of the record, as they have their own accessors.
int DevTpx2::tpx2AdvStg(Tpx2AdvStg* stg)
{
    if (hardwareReleased())
        return logRemovedError();
    if (!stg)
        return logError(ZV_ERR_INVALID_ARG, "Settings record cannot be NULL.");
    stg->supPixelClkGate = config.supPixelClkGate != 0;
    stg->ioPixelProbe = config.ioPixelProbe != 0;
    stg->ioDigPixIn = config.ioDigPixIn != 0;
    stg->staggeredShutter = config.staggeredShutter != 0;
    stg->shutterTime = config.shutterTime != 0;
    stg->colPairClkGate = config.colPairClkGate != 0;
    stg->toaOverflow = config.toaOverflow != 0;
    stg->digProbeSel0 = digProbeSel0;
    stg->digProbeSel1 = digProbeSel1;
    // preampOutSel is a member array, so sizeof gives its full 32 bytes; it would give a pointer's
    // size if the member became a pointer.
    std::memcpy(stg->preampOutSel, preampOutSel, sizeof(preampOutSel));
    return 0;
}

int DevTpx2::setTpx2AdvStg(Tpx2AdvStg* stg)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (!stg)
        return logError(ZV_ERR_INVALID_ARG, "Settings record cannot be NULL.");
    config.supPixelClkGate = stg->supPixelClkGate ? 1 : 0;
    config.ioPixelProbe = stg->ioPixelProbe ? 1 : 0;
    config.ioDigPixIn = stg->ioDigPixIn ? 1 : 0;
    config.staggeredShutter = stg->staggeredShutter ? 1 : 0;
    config.shutterTime = stg->shutterTime ? 1 : 0;
    config.colPairClkGate = stg->colPairClkGate ? 1 : 0;
    config.toaOverflow = stg->toaOverflow ? 1 : 0;
    // The two selections share one hardware call, so a change of either sends both, and no change
    // sends none. The configuration word at the end is sent in every case.
    if (stg->digProbeSel0 != digProbeSel0 || stg->digProbeSel1 != digProbeSel1) {
        digProbeSel0 = stg->digProbeSel0;
        digProbeSel1 = stg->digProbeSel1;
        hwTpx2->setDigProbeSel(digProbeSel0, digProbeSel1);
    }
    if (std::memcmp(stg->preampOutSel, preampOutSel, sizeof(preampOutSel)) != 0) {
        std::memcpy(preampOutSel, stg->preampOutSel, sizeof(preampOutSel));
        hwTpx2->setPreampOutSel(preampOutSel);
    }
    return sendConfig();
}

// ---------------------------------------------------------------------------------------
// Thresholds

double DevTpx2::threshold(int chip, uint32_t flags) { return dacSet ? dacSet->threshold(chip, flags) : 0.0; }

int DevTpx2::setThreshold(int chip, double value, uint32_t flags)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    // Without a DAC set this reports success and does nothing.
    return dacSet ? dacSet->setThreshold(chip, value, flags) : 0;
}

int DevTpx2::thresholdRange(int chip, uint32_t flags, double* minThlPhysical, double* minThlNoise, double* maxThl)
{
    if (hardwareReleased())
        return logRemovedError();
    return dacSet ? dacSet->thresholdRange(chip, flags, minThlPhysical, minThlNoise, maxThl) : 0;
}

int DevTpx2::setMinThresholdNoise(int chip, double thresholdKev)
{
    if (hardwareReleased())
        return logRemovedError();
    return dacSet ? dacSet->setMinThresholdNoise(chip, thresholdKev) : 0;
}

bool DevTpx2::isThresholdCalibrated(int chip) { return dacSet && dacSet->isThresholdCalibrated(chip); }

int DevTpx2::setThresholdCalibCoeffs(int chip, bool adaptiveGain, double a, double b, double c, double t)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (!dacSet)
        return 0;
    int result = dacSet->setThresholdCalibCoeffs(chip, adaptiveGain, a, b, c, t);
    // New coefficients change the configuration and also the energy that the same DAC values stand
    // for, so listeners to either event are told.
    if (result == 0) {
        fireEvent(evtCfgChanged, 0);
        fireEvent(evtDacsChanged, 0);
    }
    return result;
}

int DevTpx2::thresholdCalibCoeffs(int chip, bool adaptiveGain, double* a, double* b, double* c, double* t)
{
    if (hardwareReleased())
        return logRemovedError();
    return dacSet ? dacSet->thresholdCalibCoeffs(chip, adaptiveGain, a, b, c, t) : 0;
}

// ---------------------------------------------------------------------------------------
// Configuration

int DevTpx2::loadConfigFromSettings(ISettings* settings)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (!settings)
        return logError(ZV_ERR_INVALID_ARG, "Settings cannot be NULL.");
    // A failure in one part does not stop the others. The results are added up, so nonzero means
    // that something failed but need not be a single error code: two values refused with -1005
    // give -2010.
    int result = DevMpx::loadConfigFromSettings(settings);
    // The configuration's load takes the records lock itself and writes to the chips after it.
    if (pixelConfig)
        result += pixelConfig->loadFromSettings(settings);
    if (dacSet)
        result += dacSet->loadFromSettings(settings);
    loadCalibFromSettings(settings);

    // Here and below the current value is passed as the fallback, so a key absent from the
    // settings leaves its option as it was.
    usingCalibration = settings->getBool(SETTINGS, "UseCalibration", usingCalibration);
    // Clock and divider are only stored here; the next write of each takes them to the chips.
    const double clock = settings->getDouble(SETTINGS, "TotClock", totClockMHz);
    // A refused value adds its error and keeps the previous clock; the divider below is treated
    // the same way.
    if (!(clock > 0.0) || !std::isfinite(clock))
        result += logError(ZV_ERR_INVALID_ARG, "Invalid ToT clock (%f)", clock);
    else
        totClockMHz = clock;
    // Read as a signed number so that a negative entry is recognised and logged as it was written,
    // before any conversion to unsigned.
    int32_t divider = settings->getInt(SETTINGS, "ToaClockDivider", static_cast<int32_t>(toaDiv));
    if (divider < 0 || static_cast<uint32_t>(divider) >= TOA_DIVIDER_LIMIT)
        result += logError(ZV_ERR_INVALID_ARG, "ToA Clock divider out of range (%d)", divider);
    else
        toaDiv = static_cast<uint32_t>(divider);
    // An out-of-range mode goes through setOperationMode() for its logged error, which is added to
    // the result. For a valid mode the outcome of the hardware write is not added.
    int32_t mode = settings->getInt(SETTINGS, "OperationMode", opMode);
    if (mode < 0 || mode >= OPM_COUNT)
        result += setOperationMode(mode);
    else
        setOperationMode(mode);
    for (const ConfigKey& item : CONFIG_KEYS)
        config.*item.field = settings->getBool(SETTINGS, item.key, config.*item.field != 0) ? 1 : 0;
    // Has to follow the loop above, which is where the stored adaptive-gain option arrives in the
    // configuration word.
    if (dacSet)
        dacSet->setAdaptiveGain(config.adaptiveGain != 0);

    // Fired once everything is in place, so a listener that reads the device back sees the loaded
    // state and not a mixture. They are fired even when some part failed, as the other parts may
    // have changed.
    fireEvent(evtCfgChanged, 0);
    fireEvent(evtDacsChanged, 0);
    fireEvent(evtBiasChanged, 0);
    return result;
}

int DevTpx2::saveConfigToSettings(ISettings* settings)
{
    SaveHold hold(*this);
    if (hold.result())
        return hold.result();
    int result = 0;
    int calibResult = 0;
    if (!settings) {
        result = logError(ZV_ERR_INVALID_ARG, "Settings cannot be NULL.");
    } else {
        result = DevMpx::saveConfigToSettings(settings);
        if (pixelConfig)
            result += pixelConfig->saveToSettings(settings);
        if (dacSet)
            result += dacSet->saveToSettings(settings);
        calibResult = saveCalibToSettings(settings);
        settings->setBool(SETTINGS, "UseCalibration", usingCalibration);
        settings->setDouble(SETTINGS, "TotClock", totClockMHz);
        // The plain divider is saved, not the hardware code, which is what the range check of the
        // load expects.
        settings->setInt(SETTINGS, "ToaClockDivider", static_cast<int32_t>(toaDiv));
        settings->setInt(SETTINGS, "OperationMode", opMode);
        // Uses the same table as the load, so each option is written under the key it is read
        // from.
        for (const ConfigKey& item : CONFIG_KEYS)
            settings->setBool(SETTINGS, item.key, config.*item.field != 0);
    }
    // The calibration's result is kept out of the sum and returned only when everything else
    // succeeded, so an earlier failure is not hidden or altered by it.
    return result != 0 ? result : calibResult;
}

// ---------------------------------------------------------------------------------------
// Metadata

int DevTpx2::addMpxMetaDataToIData(IData* data, double time)
{
    int result = DevMpx::addMpxMetaDataToIData(data, time);
    // With no data object the base's result is passed on and nothing is added.
    if (result != 0 || !data)
        return result;
    if (dacSet) {
        // One set, copied under the DACs' lock: another thread may be setting DACs.
        const std::vector<uint16_t> dacValues = dacSet->valuesCopy();
        const uint64_t dacCount = std::min<uint64_t>(dacValues.size(), dacSet->count());
        // The size is given in bytes, two for each 16-bit value, so 40 values are announced as 80.
        // The smaller of the two counts is used, so the size never runs past the copied vector.
        data->addMetaData("DACs", "DACs", DT_U16, dacValues.data(), dacCount * 2);
    }
    data->addMetaData("ToT clock", "ToT clock", DT_DOUBLE, &totClockMHz, sizeof(double));
    // The frame records the clock as ToT clock over the divider itself.
    double toa = toaDiv == 0 ? 0.0 : totClockMHz / toaDiv;
    // With a 50 MHz ToT clock, divider 4 is recorded as 12.5, and divider 0 as 0.0 instead of
    // dividing by zero.
    data->addMetaData("ToA clock", "ToA clock", DT_DOUBLE, &toa, sizeof(double));
    uint8_t mode = config.opm;
    data->addMetaData("Operation mode", OPM_DESCRIPTION, DT_BYTE, &mode, 1);
    // Widened from the one-byte option to four bytes, because the item is declared with the 32-bit
    // boolean type and its size must match.
    uint32_t adaptive = config.adaptiveGain ? 1 : 0;
    data->addMetaData("Adaptive Gain", "Adaptive gain", DT_BOOL32, &adaptive, sizeof(adaptive));
    // The item is left out when the threshold is not calibrated, so a frame that lacks it has no
    // energy value, which is different from a threshold of 0 keV.
    if (dacSet && chipCnt > 0 && dacSet->isThresholdCalibrated(-1)) {
        double energy = dacSet->threshold(-1, ZV_THLFLG_ENERGY);
        data->addMetaData("Threshold", "Threshold [keV]", DT_DOUBLE, &energy, sizeof(energy));
    }
    return 0;
}

} // namespace zv
