/*
 * Runs Medipix3 devices from one stored chip configuration and a set of slots, each with a pixel
 * configuration and a DAC set. Setters change a field and send the configuration; selecting an
 * operation mode presets several fields and makes the slot of that mode current. setConfigField
 * then derives the mode again and announces it if it changed. Gain and depth select the threshold
 * calibration, so the current DAC set is told about them. The slots exist only after initDevice.
 * Loading fills the slots first, then selects the mode, then restores values the mode has
 * overwritten.
 */
#include "devices/devmpx3.h"

#include <cstring>
#include <string>
#include <vector>

#include "dacs/mpx3dacs.h"
#include "pixcfg/mpx3pixcfg.h"
#include "zv/ISettings.h"
#include "zverrors.h"

namespace zv {

namespace {

const char* const SETTINGS = "Settings";
const char* const LOCK_TIMEOUT_TEXT = "Could not lock device - lock timeouted!";
// The default-table index (operation-mode order) of each slot's DAC set: the slot's first mode.
constexpr int SLOT_DEFAULT_TABLE[MPX3_SLOT_COUNT] = {0, 2, 3, 5};
// Bits 3-12 of a pixel word reach the chips inverted.
constexpr uint16_t PIXCFG_INVERTED_BITS = 0x1FF8;

// The depths that selecting a mode leaves alone. Any other depth is replaced by 12 bits in
// setStgFromOpMode and counts as customised in mpx3ReportedOpMode.
bool isKeptDepth(uint8_t depth) { return depth == ZV_MPX3_CNTD_12B || depth == ZV_MPX3_CNTD_24B; }

// Counter, charge summing, colour and (where the mode fixes it) depth of modes 0-5.
struct ModeSetting {
    uint8_t counter;
    bool chargeSumming;
    bool colour;
    // If set, selecting the mode forces 12 bits; otherwise 12 and 24 bits both belong to the plain
    // mode.
    bool fixedDepth12;
    // Stored as given here; mpx3ConfigForChips turns it round on the way to the chips.
    bool discCsmSpm;
};
// Indexed by the operation mode, so the order of the rows matters. Mode 2, for example, is the
// high counter with charge summing, no colour and the discriminator bit set.
constexpr ModeSetting MODE_SETTINGS[MPX3_OPMODE_COUNT] = {
    {ZV_MPX3_CNT_LOW, false, false, false, false}, {ZV_MPX3_CNT_BOTH, false, false, true, false},
    {ZV_MPX3_CNT_HIGH, true, false, false, true},  {ZV_MPX3_CNT_LOW, false, true, false, false},
    {ZV_MPX3_CNT_BOTH, false, true, true, false},  {ZV_MPX3_CNT_HIGH, true, true, false, true}};

} // namespace

// The engine's busy-lock scope; a failed take (logged) returns failValue.
#define ZV_MPX3_BUSY_OR_RETURN(failValue)                                                                             \
    BusyHold busyHold(*this);                                                                                          \
    if (busyHold.result() != 0)                                                                                        \
        return failValue

// Works on a copy, so that the stored configuration keeps the bit in the sense which the mode test
// and the settings use. A stored 1 is sent as 0 and a stored 0 as 1; while equalizing it goes out
// unchanged.
_mpx3Config mpx3ConfigForChips(const _mpx3Config& config)
{
    _mpx3Config sent = config;
    // The chips read the discriminator bit the other way round except while equalizing.
    if (!config.equalize)
        sent.discCsmSpm = config.discCsmSpm ? 0 : 1;
    return sent;
}

// Gives the selected mode if the configuration still matches its preset, otherwise that mode plus
// ZV_MPX3_OPM_CUSTOM. Only the selected mode is compared, so settings that happen to equal another
// mode's preset still count as customised. Mode 1 is fixed at 12 bits: changing its depth to 24
// bits makes it report 11.
int mpx3ReportedOpMode(const _mpx3Config& config, int selectedMode)
{
    const int custom = selectedMode + ZV_MPX3_OPM_CUSTOM;
    if (config.gain == ZV_MPX3_GAIN_LOW || config.columnBlock != 0 || config.rowBlock != 0 || config.equalize ||
        !isKeptDepth(config.depth))
        return custom;
    // A mode outside the table has no preset to compare with.
    if (selectedMode < 0 || selectedMode >= MPX3_OPMODE_COUNT)
        return custom;
    const ModeSetting& mode = MODE_SETTINGS[selectedMode];
    bool matches = config.counter == mode.counter && (config.chargeSumming != 0) == mode.chargeSumming &&
                   (config.colorMode != 0) == mode.colour;
    if (mode.fixedDepth12)
        matches = matches && config.depth == ZV_MPX3_CNTD_12B;
    // Charge summing at 24 bits also needs the CSM discriminator.
    if (mode.chargeSumming && config.depth == ZV_MPX3_CNTD_24B)
        matches = matches && config.discCsmSpm;
    return matches ? selectedMode : custom;
}

DevMpx3::DevMpx3(IHwDevMpx3* hwDevice, DataMgr* dataMgr)
    : DevMpxFamily<IDevMpx3, Mpx3DacsOwner>(hwDevice, dataMgr), hwMpx3(*this, hwDevice)
{
    // No slots are made here: pixCfgs and dacSets stay empty until initDevice, which is why the
    // methods below test for a missing current pair.
    eventMgr.createEvent(ZV_EVENT_PIXCFG_CHANGED, &pixCfgChangedEvent, EVENT_SYNC);
    eventMgr.createEvent(ZV_EVENT_MPX3OPM_CHANGED, &opModeChangedEvent, EVENT_SYNC);
}

DevMpx3::~DevMpx3()
{
    // The sets unregister their busy listeners from this device, which still exists here.
    destroyPixCfgAndDacs();
}

// Sends a configuration without storing it: the config member stays as it is.
int DevMpx3::setMpx3Config(_mpx3Config cfg)
{
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    return hwMpx3->setConfig(mpx3ConfigForChips(cfg));
}

// ---------------------------------------------------------------------------------------
// Lifecycle

int DevMpx3::initDevice()
{
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    int result = DevMpx::initDevice();
    if (result != 0)
        return result;
    // Zeroed before the call, so that a limit the hardware does not fill in reads as 0 in
    // testPulseLimits.
    _devMpx3Info info3{};
    hwMpx3->devMpx3Info(&info3);
    mpx3Info = info3;
    sendConfig();
    // The slots have to exist before the next line, which passes on the current pair that is
    // chosen here. Neither call's result enters the return value.
    createPixCfgAndDacs();
    loadOrWriteConfig(currentPixCfg, currentDacs);
    return 0;
}

// Makes one pixel configuration and one DAC set for each slot and points the current pair at the
// slot of the selected mode.
int DevMpx3::createPixCfgAndDacs()
{
    // A reconnect keeps the configuration and the DAC set of a matrix of the same size: other
    // threads hold them (dacs(), pixCfg()), and freeing them under those threads' calls read
    // freed memory. The configuration loaded or written next fills them again.
    if (pixCfgs.size() == MPX3_SLOT_COUNT && dacSets.size() == MPX3_SLOT_COUNT &&
        pixCfgs.front()->size() == uint64_t(widthPx) * heightPx)
        return 0;
    // A set of slots that is incomplete or belongs to another matrix size is dropped as a whole.
    // Pointers given out earlier by dacs() or pixCfg() end here.
    if (!pixCfgs.empty() || !dacSets.empty())
        destroyPixCfgAndDacs();
    for (int slot = 0; slot < MPX3_SLOT_COUNT; ++slot) {
        // Both vectors own their objects; destroyPixCfgAndDacs frees them.
        pixCfgs.push_back(new Mpx3PixCfg(this, chipIds, widthPx, heightPx, &chipsLayout));
        dacSets.push_back(new Mpx3Dacs(this, SLOT_DEFAULT_TABLE[slot]));
    }
    const int mode = selectedOpMode;
    // A mode outside the table falls back to the slot of mode 0, so OPMODE_TOCFG is not indexed
    // beyond its modes.
    const int slot = OPMODE_TOCFG[mode >= 0 && mode < MPX3_OPMODE_COUNT ? mode : 0];
    currentPixCfg = pixCfgs[static_cast<size_t>(slot)];
    currentDacs = dacSets[static_cast<size_t>(slot)];
    return 0;
}

// Frees the objects of all slots. No other thread may be using them during this call. Afterwards
// the current pair is null, the state that the readers test for.
void DevMpx3::destroyPixCfgAndDacs()
{
    for (Mpx3PixCfg* cfg : pixCfgs) {
        // The device's own configuration refuses destroy() while it has an owner.
        cfg->detachFromOwner();
        cfg->destroy();
    }
    for (Mpx3Dacs* set : dacSets)
        delete set;
    pixCfgs.clear();
    dacSets.clear();
    currentPixCfg = nullptr;
    currentDacs = nullptr;
}

// ---------------------------------------------------------------------------------------
// Identity and hardware pass-through

int DevMpx3::deviceType()
{
    return hwMpx3.with([](IHwDevMpx3* hw) { return hw->deviceType(); }, int(ZV_DEVTYPE_MPX3));
}
uint32_t DevMpx3::dataType() { return ZV_FRAMETYPE_U32; }
// The current DAC set knows the chip type; before the slots exist the plain Medipix3 type is
// given.
uint32_t DevMpx3::chipType()
{
    return currentDacs ? static_cast<uint32_t>(currentDacs.load()->chipType()) : static_cast<uint32_t>(ZV_CHIPTYPE_MPX3);
}
bool DevMpx3::isTriggerMaster()
{
    return hwMpx3.with([](IHwDevMpx3* hw) { return hw->isTriggerMaster(); }, false);
}
bool DevMpx3::isFWReverted()
{
    return hwMpx3.with([](IHwDevMpx3* hw) { return hw->isFWReverted(); }, false);
}
// Here 1 means that the hardware call succeeded and 0 that it did not, unlike the other methods of
// this class, where 0 is success. Released hardware gives the error code of logRemovedError.
int DevMpx3::confirmFWReversion(bool revert)
{
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    return hwMpx3->confirmFWReversion(revert) ? 1 : 0;
}

bool DevMpx3::isColorModeSupported()
{
    // Colour mode joins 2 x 2 pixels, which the fine 55 um pitch does not allow.
    return sensorPitch(-1) != 55.0;
}

// Answers from the copy taken in initDevice, without a hardware call. Each output may be null if
// the caller does not need it.
void DevMpx3::testPulseLimits(uint32_t* maxPulseCount, double* maxCharge1, double* maxCharge2, double* maxPeriod)
{
    if (maxPulseCount)
        *maxPulseCount = mpx3Info.maxPulseCount;
    if (maxCharge1)
        *maxCharge1 = mpx3Info.maxCharge1;
    if (maxCharge2)
        *maxCharge2 = mpx3Info.maxCharge2;
    if (maxPeriod)
        *maxPeriod = mpx3Info.maxPeriod;
}

int DevMpx3::readMatrix(uint32_t* matrix, size_t size)
{
    ZV_MPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    // The hardware library would write the counters through the pointer as it stands.
    if (!matrix)
        return logError(ZV_ERR_INVALID_ARG, "Matrix buffer cannot be NULL.");
    return hwResult(hwMpx3->readMatrix(matrix, size, true), "Cannot read matrix");
}

int DevMpx3::resetMedipix()
{
    return lockedHwCall("Cannot reset chip", [&] { return hwMpx3->resetMedipix(); });
}

int DevMpx3::eraseMatrix()
{
    return lockedHwCall("Cannot erase matrix", [&] { return hwMpx3->eraseMatrix(); });
}

// ---------------------------------------------------------------------------------------
// Chip configuration

int DevMpx3::opModeFromStg() { return mpx3ReportedOpMode(config, selectedOpMode); }

// Derives the mode anew and fires only if it differs from the one last announced, so a setter that
// leaves the mode as it was causes no mode event.
void DevMpx3::checkReportedOpMode()
{
    int now = opModeFromStg();
    if (now == reportedOpMode)
        return;
    // Stored before the events are fired: a handler that changes a setting comes back here and
    // must compare with the new mode, or it would announce the same change again.
    reportedOpMode = now;
    fireEvent(opModeChangedEvent, 0);
    if (currentDacs)
        currentDacs.load()->onGainBitDepthChanged(config.gain, config.depth);
    fireEvent(evtDacsChanged, 0);
}

// The common path of the single-field setters: guard, range check, store, send, notify. field
// refers into config, so the assignment already changes what sendConfig sends. A null rangeMessage
// switches the range check off, as the setters with a bool do. thresholdsFollow is for gain and
// depth, by which the threshold calibration is chosen.
int DevMpx3::setConfigField(uint8_t& field, uint32_t value, uint32_t maxValue, const char* rangeMessage,
                            const char* failMessage, bool thresholdsFollow)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (rangeMessage && value > maxValue)
        return logError(ZV_ERR_INVALID_ARG, "%s", rangeMessage);
    field = static_cast<uint8_t>(value);
    // The value stays stored when the chips refuse it: the next send takes it along.
    int result = 0;
    if (sendConfig() != 0)
        result = logError(ZV_ERR_HW_FAILED, "%s (%s)", failMessage, hwLastError().c_str());
    // Done even if the chips refused the value: threshold() works with the stored gain and depth
    // from now on, and the DAC set has to agree with them.
    if (thresholdsFollow) {
        if (currentDacs)
            currentDacs.load()->onGainBitDepthChanged(config.gain, config.depth);
        fireEvent(evtDacsChanged, 0);
    }
    // Comes after the DAC set has been updated. If a new gain or depth also changes the reported
    // mode, evtDacsChanged is fired a second time from there.
    checkReportedOpMode();
    return result;
}

int DevMpx3::setColorMode(bool enabled)
{
    return setConfigField(config.colorMode, enabled, 1, nullptr, "Setting Color mode failed", false);
}

int DevMpx3::setChargeSumming(bool enabled)
{
    return setConfigField(config.chargeSumming, enabled, 1, nullptr, "Setting Charge Summing mode failed", false);
}

int DevMpx3::setContinuousReadWrite(bool enabled)
{
    return setConfigField(config.continuousReadWrite, enabled, 1, nullptr, "Setting Continuous RW mode failed",
                          false);
}

// Like setGain it passes true for thresholdsFollow, as the same threshold in energy belongs to
// another calibration at another depth.
int DevMpx3::setCounterDepth(uint8_t depth)
{
    return setConfigField(config.depth, depth, ZV_MPX3_CNTD_24B, "Counter depth out of range.",
                          "Setting Counter Depth failed", true);
}

int DevMpx3::setSelectCounter(uint8_t counter)
{
    return setConfigField(config.counter, counter, ZV_MPX3_CNT_BOTH, "Counter select out of range.",
                          "Setting Counter Select failed", false);
}

int DevMpx3::setColumnBlock(uint8_t columnBlock)
{
    return setConfigField(config.columnBlock, columnBlock, ZV_MPX3_COLB_128_255, "Column block out of range.",
                          "Setting Column Block failed", false);
}

int DevMpx3::setRowBlock(uint8_t rowBlock)
{
    return setConfigField(config.rowBlock, rowBlock, ZV_MPX3_ROWB_128, "Row block out of range.",
                          "Setting Row Block failed", false);
}

int DevMpx3::setGain(uint8_t gainMode)
{
    return setConfigField(config.gain, gainMode, ZV_MPX3_GAIN_SUPERLOW, "Gain out of range.", "Setting Gain failed",
                          true);
}

int DevMpx3::setEqualize(bool enabled)
{
    return setConfigField(config.equalize, enabled, 1, nullptr, "Setting Equalization failed", false);
}

int DevMpx3::setDiscCsmSpm(bool enabled)
{
    return setConfigField(config.discCsmSpm, enabled, 1, nullptr, "Setting DiscCsmSpm failed", false);
}

int DevMpx3::setPolarityPositive(int chip, bool positive)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    // The base gets the chip index, but config holds one polarity for the whole device. A call for
    // a single chip therefore changes that common value too.
    DevMpx::setPolarityPositive(chip, positive);
    config.polarityPositive = positive ? 1 : 0;
    if (sendConfig() != 0)
        return logError(ZV_ERR_HW_FAILED, "Setting Polarity failed (%s)", hwLastError().c_str());
    return 0;
}

// Writes the preset of a mode into config and sends it once. It removes exactly what
// mpx3ReportedOpMode would call customised, so that the mode is then reported as itself. Gain and
// depth survive where the mode allows them; polarity and continuous read/write are not touched.
int DevMpx3::setStgFromOpMode(int opMode)
{
    // Low gain belongs to no plain mode and is replaced by super low; the other gains stay.
    if (config.gain == ZV_MPX3_GAIN_LOW)
        config.gain = ZV_MPX3_GAIN_SUPERLOW;
    if (!isKeptDepth(config.depth))
        config.depth = ZV_MPX3_CNTD_12B;
    config.columnBlock = 0;
    config.rowBlock = 0;
    config.equalize = 0;
    config.discCsmSpm = 0;
    if (opMode >= 0 && opMode < MPX3_OPMODE_COUNT) {
        const ModeSetting& mode = MODE_SETTINGS[opMode];
        config.counter = mode.counter;
        config.chargeSumming = mode.chargeSumming ? 1 : 0;
        config.colorMode = mode.colour ? 1 : 0;
        if (mode.fixedDepth12)
            config.depth = ZV_MPX3_CNTD_12B;
        // Needed for charge summing at 24 bits: modes 2 and 5 would be reported as customised with
        // the bit left at 0.
        config.discCsmSpm = mode.discCsmSpm ? 1 : 0;
    }
    int rc = sendConfig();
    if (rc != 0)
        logError(rc, "Setting Operation mode failed (%s)", hwLastError().c_str());
    return rc;
}

// Selects the slot of a mode, applies its preset and writes pixel configuration and DACs to the
// chips. Modes 0 to 5 are accepted, and ZV_MPX3_OPM_CUSTOM itself is replaced by
// ZV_MPX3_OPM_SPM_1CH; other values are refused before anything changes. The result is that of
// sending the configuration; the two refresh calls do not add to it.
int DevMpx3::setOperationMode(int opMode)
{
    ZV_MPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    if (opMode >= ZV_MPX3_OPM_CUSTOM + 1)
        return logError(ZV_ERR_INVALID_ARG, "Invalid OPM value (%u).", static_cast<unsigned>(opMode));
    MutexHold hold(*this);
    if (hold.result())
        return hold.result();
    if (opMode < 0 || (opMode >= MPX3_OPMODE_COUNT && opMode < ZV_MPX3_OPM_CUSTOM))
        return logError(ZV_ERR_INVALID_ARG, "Invalid operation mode index %d", opMode);
    if (opMode == ZV_MPX3_OPM_CUSTOM) {
        logError(0, "Custom operation mode index %d detected, setting mode index %d", ZV_MPX3_OPM_CUSTOM, 0);
        opMode = ZV_MPX3_OPM_SPM_1CH;
    }
    if (pixCfgs.empty() || dacSets.empty())
        return logError(ZV_ERR_NOT_SUPPORTED, "The device has no configuration slots yet.");
    const size_t slot = static_cast<size_t>(OPMODE_TOCFG[opMode]);
    // The pair is switched before anything is sent: the refresh calls below write whatever is
    // current, and setDacsFromMpx3Dacs drops the values of a set that is not.
    currentPixCfg = pixCfgs[slot];
    currentDacs = dacSets[slot];
    int result = setStgFromOpMode(opMode);
    selectedOpMode = opMode;
    // The preset was just applied, so the mode counts as plain. A later setter compares with this
    // value to see whether it customised the mode.
    reportedOpMode = opMode;
    // The set may have been told another gain or depth when its slot was last in use, so it is
    // brought up to date before its values are written.
    currentDacs.load()->onGainBitDepthChanged(config.gain, config.depth);
    refreshPixelCfg();
    refreshDacs();
    fireEvent(opModeChangedEvent, 0);
    fireEvent(evtCfgChanged, 0);
    return result;
}

// ---------------------------------------------------------------------------------------
// DACs

IMpxDacs* DevMpx3::dacs() { return currentDacs ? currentDacs.load()->iface() : nullptr; }

// Gives a new object that the caller owns. It is built with a null device, so it is not one of the
// device's slots.
IMpxDacs* DevMpx3::createCopyOfDacs()
{
    if (!currentDacs)
        return nullptr;
    return (new Mpx3Dacs(nullptr, *currentDacs, selectedOpMode))->iface();
}

int DevMpx3::setDacs(const IMpxDacs* source) { return copyDacsToDevice(currentDacs.load(), source); }

int DevMpx3::refreshDacs() { return rewriteDacs(currentDacs); }

// Hands the values straight to the hardware; nothing is stored in a DAC set here. Listeners hear
// of the change only if the write succeeded.
int DevMpx3::setDacsRaw(const uint16_t* values, size_t size, int chip)
{
    ZV_MPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    // The hardware library would read the values through the pointer as it stands.
    if (!values)
        return logError(ZV_ERR_INVALID_ARG, "DAC values cannot be NULL.");
    int rc = hwMpx3->setDacs(values, static_cast<uint32_t>(size), chip);
    if (rc != 0)
        return logError(rc, "Setting DACs failed (%s)", hwLastError().c_str());
    fireEvent(evtDacsChanged, 0);
    return 0;
}

// Passes the values of a DAC set on to the chips. A set of a slot that is not current gets 0
// without being sent; the current set, and one that belongs to no slot, are written.
int DevMpx3::setDacsFromMpx3Dacs(Mpx3Dacs* set, const uint16_t* values, size_t count, int chip)
{
    // The sets of the other slots keep their values until their slot is selected.
    if (set != currentDacs)
        for (Mpx3Dacs* own : dacSets)
            if (own == set)
                return 0;
    return setDacsRaw(values, count, chip);
}

// Accepts chip -1 besides 0 to chipCnt - 1: with 4 chips, -1 to 3 pass and 4 is refused. Both
// setExtDac and the loading of a configuration rely on it.
int DevMpx3::checkExtDac(int index, int chip)
{
    // A DAC or chip the device does not have would be handed to the hardware as it stands.
    if (index < 0 || index >= ZV_MPX3_DAC_COUNT || chip < -1 || chip >= static_cast<int>(chipCnt))
        return logError(ZV_ERR_INVALID_ARG, "Invalid external DAC (code %d, chip %d; DAC count %d, chip count %u)",
                        index, chip, ZV_MPX3_DAC_COUNT, chipCnt);
    return 0;
}

int DevMpx3::setExtDac(int index, int chip, double value)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (int rc = checkExtDac(index, chip); rc != 0)
        return rc;
    // After the cast a chip of -1 reaches the hardware as 0xFFFFFFFF.
    int rc = hwMpx3->setExtDac(static_cast<uint32_t>(chip), static_cast<uint32_t>(index), value);
    if (rc != 0) {
        // Logged as a hardware failure; the caller learns the hardware's own code.
        logError(ZV_ERR_HW_FAILED, "Cannot set external DAC (%s)", hwLastError().c_str());
        return rc;
    }
    // Kept for the device configuration, so that a saved configuration sets it again.
    extDacCode = index;
    extDacChip = chip;
    extDacValue = value;
    return 0;
}

int DevMpx3::analogDac(uint32_t dacIndex, uint32_t chip, double* value, bool)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    // Indices count within one chip. Without a DAC set the count is 0, so each index is refused.
    uint32_t count = currentDacs ? currentDacs.load()->singleChipCount() : 0;
    if (dacIndex >= count)
        return logError(ZV_ERR_INVALID_ARG, "Invalid dac index (%u > %u)", dacIndex, count);
    if (chip >= chipCnt)
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip number (%u > %u)", chip, chipCnt);
    if (!value)
        return logError(ZV_ERR_INVALID_ARG, "Output value cannot be NULL.");
    return senseDacValue(hwMpx3, chip, dacIndex, value);
}

// ---------------------------------------------------------------------------------------
// Thresholds

// The threshold readers take the device mutex for the gain and depth of the configuration,
// which its changes and a configuration load replace under the device guard.
double DevMpx3::threshold(int chip, int thlIndex, unsigned flags)
{
    // If the mutex cannot be had, the error code itself comes back as the threshold value; a
    // device without a DAC set gives 0.0.
    MutexHold hold(*this);
    if (hold.result())
        return hold.result();
    return currentDacs ? currentDacs.load()->threshold(chip, thlIndex, config.gain, config.depth, flags) : 0.0;
}

// The gain and depth in force decide which calibration turns the value into DAC steps. Without a
// DAC set the call does nothing and returns 0.
int DevMpx3::setThreshold(int chip, int thlIndex, double value, unsigned flags)
{
    ZV_MPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    return currentDacs ? currentDacs.load()->setThreshold(chip, thlIndex, config.gain, config.depth, value, flags) : 0;
}

int DevMpx3::thresholdRange(int chip, int thlIndex, unsigned flags, double* minThlPhysical, double* minThlNoise,
                            double* maxThl)
{
    if (hardwareReleased())
        return logRemovedError();
    MutexHold hold(*this);
    if (hold.result())
        return hold.result();
    // Returns 0 without touching the outputs, so the caller has to set them beforehand if the
    // slots may not exist yet.
    if (!currentDacs)
        return 0;
    return currentDacs.load()->thresholdRange(chip, thlIndex, config.gain, config.depth, flags, minThlPhysical, minThlNoise,
                                       maxThl);
}

int DevMpx3::setMinThresholdNoise(int chip, int thlIndex, double thresholdKev)
{
    if (hardwareReleased())
        return logRemovedError();
    return currentDacs ? currentDacs.load()->setMinThresholdNoise(chip, thlIndex, config.gain, config.depth, thresholdKev)
                       : 0;
}

// A mutex that cannot be had and a missing DAC set both read as not calibrated, so false does not
// prove that coefficients are absent.
bool DevMpx3::isThresholdCalibrated(int chip, int thlIndex)
{
    MutexHold hold(*this);
    if (hold.result())
        return false;
    return currentDacs && currentDacs.load()->isThresholdCalibrated(chip, thlIndex, config.gain, config.depth);
}

// Gain and depth are arguments here, so the coefficients of a combination that is not in force can
// be set as well. They go into the current slot's set only.
int DevMpx3::setThresholdCalibCoeffs(int chip, int thlIndex, int gainMode, int bitDepth, double* calibParams,
                                     size_t size)
{
    ZV_MPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    if (!currentDacs)
        return 0;
    int rc = currentDacs.load()->setThresholdCalibCoeffs(chip, thlIndex, gainMode, bitDepth, calibParams, size);
    // New coefficients give the same DAC value another energy, so the DAC listeners are told along
    // with those of the configuration.
    if (rc == 0) {
        fireEvent(evtCfgChanged, 0);
        fireEvent(evtDacsChanged, 0);
    }
    return rc;
}

int DevMpx3::thresholdCalibCoeffs(int chip, int thlIndex, int gainMode, int bitDepth, double* calibParams,
                                  size_t size)
{
    if (hardwareReleased())
        return logRemovedError();
    ZV_MPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    return currentDacs ? currentDacs.load()->thresholdCalibCoeffs(chip, thlIndex, gainMode, bitDepth, calibParams, size)
                       : 0;
}

int DevMpx3::thresholdCalibCoeffNamesList(IStrList* list)
{
    ZV_MPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    return currentDacs ? currentDacs.load()->thresholdCalibCoeffNamesList(list) : 0;
}

// ---------------------------------------------------------------------------------------
// Pixel configuration

IMpxPixCfg* DevMpx3::pixCfg() { return currentPixCfg; }

// Gives a copy that the caller owns, made while the device mutex is held. Null means either that
// the mutex timed out, which is logged, or that there is no configuration yet, which is not.
IMpxPixCfg* DevMpx3::createCopyOfPixCfg()
{
    if (!devMutex.lock(MPX_DEVICE_MUTEX_WAIT_MS)) {
        logError(0, "%s", LOCK_TIMEOUT_TEXT);
        return nullptr;
    }
    IMpxPixCfg* copy = currentPixCfg ? new Mpx3PixCfg(static_cast<const IMpxPixCfg*>(currentPixCfg)) : nullptr;
    devMutex.unlock();
    return copy;
}

// Copies the records into one of the device's own configurations after checking kind, pixel count
// and byte size. Sending them is left to the caller.
int DevMpx3::copyIntoPixCfg(Mpx3PixCfg* target, const IMpxPixCfg* source)
{
    const IMpxPixCfg* own = target;
    // Records of another kind or count would be read as Medipix3 words or past their end.
    if (!source)
        return logError(ZV_ERR_INVALID_ARG, "Pixel configuration cannot be NULL.");
    if (source->pixCfgType() != ZV_PIXCFG_MPX3 || source->size() != own->size() ||
        source->byteSize() != own->byteSize())
        return logError(ZV_ERR_INVALID_ARG, "Incompatible pixel configuration (type %d, %llu pixels).",
                        source->pixCfgType(), static_cast<unsigned long long>(source->size()));
    copyPixCfgRecords(target, source, own->byteSize());
    return 0;
}

// Knows three kinds of argument. The current configuration is just sent, one of another slot gives
// 0 with nothing done, and a foreign one is copied into the current configuration and then sent.
int DevMpx3::setPixCfg(const IMpxPixCfg* cfg)
{
    ZV_MPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    if (!currentPixCfg)
        return logError(ZV_ERR_NOT_SUPPORTED, "The device has no pixel configuration yet.");
    if (cfg == static_cast<const IMpxPixCfg*>(currentPixCfg))
        return setPixCfgToDevice();
    // Another slot's configuration reaches the chips when its slot is selected.
    for (Mpx3PixCfg* own : pixCfgs)
        if (cfg == static_cast<const IMpxPixCfg*>(own))
            return 0;
    int rc = copyIntoPixCfg(currentPixCfg, cfg);
    if (rc != 0)
        return rc;
    // The map is built from the mask of the current configuration, so the new records must be in
    // place first.
    fillInterpolationBadPixelsFromPixCfg();
    return setPixCfgToDevice();
}

int DevMpx3::refreshPixelCfg() { return setPixCfgToDevice(); }

int DevMpx3::setPixCfgToDevice()
{
    // Hands over the stored records; the callback leads to setPixelCfg, which brings them into the
    // form the chips expect.
    return sendPixCfgUnderGuard(currentPixCfg, pixCfgChangedEvent,
                                [&](const uint8_t* data, size_t size) { return setPixelCfg(data, size); });
}

// Inverts the bits in a copy, as the stored records keep their plain values and would otherwise
// flip with each send. data must point to size readable bytes.
int DevMpx3::setPixelCfg(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> sent(data, data + size);
    // Words are stored low byte first.
    for (size_t i = 0; i + 1 < size; i += 2) {
        sent[i] ^= static_cast<uint8_t>(PIXCFG_INVERTED_BITS & 0xFF);
        sent[i + 1] ^= static_cast<uint8_t>(PIXCFG_INVERTED_BITS >> 8);
    }
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    return hwResult(hwMpx3->setPixelCfg(sent.data(), size), "Cannot set pixel configuration");
}

int DevMpx3::setSpacingPixCfg(uint32_t spacing, uint32_t index)
{
    return spacingOfPixCfg(currentPixCfg, spacing, index);
}

int DevMpx3::setTestPulseSpacingPixCfg(uint32_t spacing, uint32_t index, bool flag)
{
    return testPulseSpacingOfPixCfg(currentPixCfg, spacing, index, flag);
}

int DevMpx3::chipLayoutChanged()
{
    // Every slot: a slot selected later must map its pixels with the layout in force.
    for (Mpx3PixCfg* cfg : pixCfgs)
        cfg->chipLayoutChanged();
    return 0;
}

void DevMpx3::fillInterpolationBadPixelsFromPixCfg()
{
    // An empty map is left empty, so this only refreshes a map that is already there.
    if (badPixelMap.empty() || !currentPixCfg)
        return;
    badPixelMap.resize(pixelCnt);
    uint64_t count = currentPixCfg.load()->size();
    // Pixels beyond the configuration count as good.
    for (uint32_t i = 0; i < pixelCnt; ++i)
        badPixelMap[i] = (i < count && currentPixCfg.load()->isMasked(i)) ? 1 : 0;
}

bool DevMpx3::hasDefaultConfig()
{
    if (hardwareReleased())
        return false;
    // Looks at the current slot only, and both its DAC set and its pixel configuration must have a
    // default.
    return currentDacs && currentPixCfg && currentDacs.load()->hasDefault() && currentPixCfg.load()->hasDefault();
}

// ---------------------------------------------------------------------------------------
// Mode slots

int DevMpx3::slotOfMode(int opMode)
{
    // Gives a slot index or an error code. The callers tell them apart by slot < 0, so the codes
    // returned here have to be negative. Customised mode numbers are not accepted.
    if (opMode < 0 || opMode >= MPX3_OPMODE_COUNT)
        return logError(ZV_ERR_INVALID_ARG, "Invalid operation mode index %d", opMode);
    if (static_cast<size_t>(OPMODE_TOCFG[opMode]) >= dacSets.size())
        return logError(ZV_ERR_NOT_SUPPORTED, "The device has no configuration slots yet.");
    return OPMODE_TOCFG[opMode];
}

// Returns the device's own set, not a copy. Modes that share a slot share this set too, so a
// change made for one shows in the other.
IMpxDacs* DevMpx3::dacsMode(int opMode)
{
    int slot = slotOfMode(opMode);
    return slot < 0 ? nullptr : dacSets[static_cast<size_t>(slot)]->iface();
}

IMpxPixCfg* DevMpx3::pixCfgMode(int opMode)
{
    int slot = slotOfMode(opMode);
    return slot < 0 ? nullptr : pixCfgs[static_cast<size_t>(slot)];
}

IMpxDacs* DevMpx3::createCopyOfDacsMode(int opMode)
{
    int slot = slotOfMode(opMode);
    if (slot < 0)
        return nullptr;
    if (!devMutex.lock(MPX_DEVICE_MUTEX_WAIT_MS)) {
        logError(0, "%s", LOCK_TIMEOUT_TEXT);
        return nullptr;
    }
    // The copy is made for the mode asked for, which need not be the selected one.
    IMpxDacs* copy = (new Mpx3Dacs(nullptr, *dacSets[static_cast<size_t>(slot)], opMode))->iface();
    devMutex.unlock();
    return copy;
}

IMpxPixCfg* DevMpx3::createCopyOfPixCfgMode(int opMode)
{
    int slot = slotOfMode(opMode);
    if (slot < 0)
        return nullptr;
    if (!devMutex.lock(MPX_DEVICE_MUTEX_WAIT_MS)) {
        logError(0, "%s", LOCK_TIMEOUT_TEXT);
        return nullptr;
    }
    IMpxPixCfg* copy = new Mpx3PixCfg(static_cast<const IMpxPixCfg*>(pixCfgs[static_cast<size_t>(slot)]));
    devMutex.unlock();
    return copy;
}

// Copies the values into the set of the mode's slot and leaves the source with the caller. An
// object that is not a Medipix3 DAC set is refused before anything is changed.
int DevMpx3::setDacsMode(int opMode, const IMpxDacs* source)
{
    MutexHold hold(*this);
    if (hold.result())
        return hold.result();
    int slot = slotOfMode(opMode);
    if (slot < 0)
        return slot;
    if (!source)
        return logError(ZV_ERR_INVALID_ARG, "Cannot set Dacs: dacs cannot be NULL");
    const Mpx3Dacs* other = Mpx3Dacs::fromDacs(source);
    if (!other)
        return logError(ZV_ERR_INVALID_ARG, "Cannot set Dacs: Incompatible IMpxDacs object.");
    dacSets[static_cast<size_t>(slot)]->copy(other);
    return 0;
}

// Fills the stored configuration of a slot. Unlike setPixCfg it has no sending step, not even for
// the current slot; passing the slot's own configuration changes nothing.
int DevMpx3::setPixCfgMode(int opMode, const IMpxPixCfg* cfg)
{
    if (hardwareReleased())
        return logRemovedError();
    int slot = slotOfMode(opMode);
    if (slot < 0)
        return slot;
    Mpx3PixCfg* target = pixCfgs[static_cast<size_t>(slot)];
    if (cfg == static_cast<const IMpxPixCfg*>(target))
        return 0;
    return copyIntoPixCfg(target, cfg);
}

// ---------------------------------------------------------------------------------------
// Device configuration in a settings store

int DevMpx3::loadConfigFromSettings(ISettings* settings)
{
    // The guard covers the whole load, so the steps below must keep their order: slots, mode, then
    // the values that selecting the mode overwrites. Result codes are added up, so a result other
    // than 0 says that something failed, not which item.
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (!settings)
        return logError(ZV_ERR_INVALID_ARG, "Settings cannot be NULL.");
    int result = DevMpx::loadConfigFromSettings(settings);
    if (pixCfgs.empty() || dacSets.empty())
        return result;
    {
        // The lock on the pixel records ends with this block, before the DAC sets are loaded.
        auto records = lockPixCfgRecords();
        for (int slot = 0; slot < MPX3_SLOT_COUNT; ++slot)
            result += pixCfgs[static_cast<size_t>(slot)]->loadFromSettingsPrefix(settings, OPMODECFG_PREFIXES[slot],
                                                                                 false);
    }
    for (int slot = 0; slot < MPX3_SLOT_COUNT; ++slot)
        result += dacSets[static_cast<size_t>(slot)]->loadFromSettingsPrefix(settings, OPMODECFG_PREFIXES[slot], false);
    const size_t current = static_cast<size_t>(OPMODE_TOCFG[selectedOpMode]);
    currentDacs = dacSets[current];
    currentPixCfg = pixCfgs[current];
    currentDacs.load()->setToDevice();
    currentPixCfg.load()->setToDevice();

    // The present values serve as defaults, so an item missing from the store changes nothing. All
    // of them are read before setOperationMode runs, since its preset replaces gain, depth and
    // discriminator choice.
    int code = settings->getInt(SETTINGS, "ExtDacCode", extDacCode);
    int chip = settings->getInt(SETTINGS, "ExtDacChip", extDacChip);
    double value = settings->getDouble(SETTINGS, "ExtDacValue", extDacValue);
    int storedGain = settings->getInt(SETTINGS, "Gain", config.gain);
    bool storedDisc = settings->getBool(SETTINGS, "DiscCsmSpm", config.discCsmSpm != 0);
    int storedMode = settings->getInt(SETTINGS, "OperationMode", opModeFromStg());
    int storedDepth = settings->getInt(SETTINGS, "CounterDepth", config.depth);

    // A gain the chips do not have would index the threshold calibration out of its range.
    if (storedGain < ZV_MPX3_GAIN_SUPERHIGH || storedGain > ZV_MPX3_GAIN_SUPERLOW) {
        result += logError(ZV_ERR_INVALID_ARG, "Gain out of range.");
        storedGain = config.gain;
    }
    config.gain = static_cast<uint8_t>(storedGain);
    config.discCsmSpm = storedDisc ? 1 : 0;

    // The reported mode is saved, so a customised mode m comes back as m + 10: it selects
    // mode m, and the stored gain and discriminator choice then customise it again.
    const bool custom = storedMode >= ZV_MPX3_OPM_CUSTOM && storedMode < ZV_MPX3_OPM_CUSTOM + MPX3_OPMODE_COUNT;
    // With the offset of 10, a stored 12 selects mode 2, while a stored 3 stays 3. Numbers outside
    // both ranges are left for setOperationMode to refuse.
    const int mode = custom ? storedMode - ZV_MPX3_OPM_CUSTOM : storedMode;
    int modeResult = setOperationMode(mode);
    if (modeResult == ZV_ERR_INVALID_ARG)
        result += modeResult;
    // The preset has just cleared or replaced these two. A stored low gain, for instance, was
    // turned into super low and comes back only here.
    if (custom) {
        config.gain = static_cast<uint8_t>(storedGain);
        config.discCsmSpm = storedDisc ? 1 : 0;
    }
    // Tested as an int, before the cast: 256 would become 0 as a uint8_t and pass the setter's own
    // check.
    if (storedDepth < 0 || storedDepth > ZV_MPX3_CNTD_24B)
        result += logError(ZV_ERR_INVALID_ARG, "Counter depth out of range.");
    else
        setCounterDepth(static_cast<uint8_t>(storedDepth));

    // A negative code stands for no external DAC, so it is neither checked nor sent.
    int extCheck = code >= 0 ? checkExtDac(code, chip) : 0;
    if (extCheck != 0) {
        result += extCheck;
    } else {
        // Stored before the hardware call, so the values are kept for the next save even if the
        // chips refuse them now.
        extDacCode = code;
        extDacChip = chip;
        extDacValue = value;
        if (extDacCode >= 0)
            setExtDac(extDacCode, extDacChip, extDacValue);
    }

    // Gain and discriminator choice were written to config directly, without a setter, so they
    // still have to reach the chips and the DAC set.
    sendConfig();
    currentDacs.load()->onGainBitDepthChanged(config.gain, config.depth);
    // The events below announce the mode as loaded; later setters compare against it.
    reportedOpMode = opModeFromStg();
    fireEvent(evtCfgChanged, 0);
    fireEvent(evtDacsChanged, 0);
    fireEvent(evtBiasChanged, 0);
    fireEvent(opModeChangedEvent, 0);
    fireEvent(pixCfgChangedEvent, 0);
    return result;
}

// Writes the base's items, then each slot under its own prefix, then the single values that
// loadConfigFromSettings reads back. The order of OPMODECFG_PREFIXES ties the stored items to
// their slots; changing it would load saved configurations into other slots. Without slots only
// the base's items are written.
int DevMpx3::saveConfigToSettings(ISettings* settings)
{
    SaveHold hold(*this);
    if (hold.result())
        return hold.result();
    int result = DevMpx::saveConfigToSettings(settings);
    if (settings && !pixCfgs.empty() && !dacSets.empty()) {
        for (int slot = 0; slot < MPX3_SLOT_COUNT; ++slot)
            result += pixCfgs[static_cast<size_t>(slot)]->saveToSettingsPrefix(settings, OPMODECFG_PREFIXES[slot]);
        for (int slot = 0; slot < MPX3_SLOT_COUNT; ++slot)
            result += dacSets[static_cast<size_t>(slot)]->saveToSettingsPrefix(settings, OPMODECFG_PREFIXES[slot]);
        settings->setInt(SETTINGS, "ExtDacCode", extDacCode);
        settings->setInt(SETTINGS, "ExtDacChip", extDacChip);
        settings->setDouble(SETTINGS, "ExtDacValue", extDacValue);
        settings->setInt(SETTINGS, "Gain", config.gain);
        settings->setBool(SETTINGS, "DiscCsmSpm", config.discCsmSpm != 0);
        // The reported mode is stored rather than the selected one: the added offset is how
        // loading recognises a customised mode.
        settings->setInt(SETTINGS, "OperationMode", opModeFromStg());
        settings->setInt(SETTINGS, "CounterDepth", config.depth);
    }
    return result;
}

int DevMpx3::saveConfigToFile(const char* path)
{
    // Taken here so that the hold spans the whole write of the file by the base.
    SaveHold hold(*this);
    if (hold.result())
        return hold.result();
    return DevMpx::saveConfigToFile(path);
}

} // namespace zv
