/*
 * Drives a detector built of Timepix or MXR chips: it keeps the chips' pixel configuration and DAC
 * set, writes them to the hardware and hands frames to clients. initDevice() has to come first,
 * because it creates the two owned objects that the threshold, DAC and settings calls work on. A
 * new pixel configuration is copied into the owned one and sent from there, while raw DAC values
 * go out in setDacsRaw(), which adds the external DAC routing. The pixel records last sent are
 * kept aside and later decide which frame pixels are zeroed. Guards nest, since the public calls
 * build on one another.
 */
#include "devices/devmpx2.h"
#include "devices/servedframes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "data/mpxframe.h"
#include "datamgr.h"
#include "pixcfg/mpx2mxrpixcfg.h"
#include "pixcfg/mpx2tpxpixcfg.h"
#include "settings/SettingsMcf.h"
#include "zv/IData.h"
#include "zv/IMpxFrame.h"
#include "zv/ISettings.h"
#include "zverrors.h"

namespace zv {

namespace {

// Section shared by loading and saving; both must use the same one, or saved values are not found
// again.
constexpr const char* SETTINGS = "Settings";

// _DataType codes of the metadata items.
constexpr uint8_t DT_BYTE = 1;
constexpr uint8_t DT_U16 = 3;
constexpr uint8_t DT_DOUBLE = 9;

// Bit 0 of a pixel's configuration byte decides: clear means the pixel is set to 0, set means it
// keeps its value. A byte of 0x01 keeps the pixel and 0xFE clears it, whatever the other bits say.
// Both arrays need at least count elements.
template <typename T>
void zeroUnmasked(T* pixels, const unsigned char* cfg, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i)
        if (!(cfg[i] & 1))
            pixels[i] = 0;
}

} // namespace

// The base and hwMpx2 refer to the same hardware device. The pixel configuration and DAC set are
// not made here but in initDevice(), so both pointers stay null until then and the calls used
// early have to allow for that.
DevMpx2::DevMpx2(IHwDevMpx2* hwDev, DataMgr* dataMgr)
    : DevMpxFamily<IDevMpx2, Mpx2DacsOwner>(hwDev, dataMgr), hwMpx2(*this, hwDev)
{
    // Each call fills in the event id that fireEvent() is given later.
    eventMgr.createEvent(ZV_EVENT_PIXCFG_CHANGED, &pixCfgChangedEvent, EVENT_SYNC);
    eventMgr.createEvent(ZV_EVENT_TPXCLOCK_CHANGED, &tpxClockChangedEvent, EVENT_SYNC);
}

// The two owned objects end differently: the DAC set is deleted directly, the pixel configuration
// has to be detached and then ends itself through destroy().
DevMpx2::~DevMpx2()
{
    delete ownDacs;
    ownDacs = nullptr;
    if (ownPixCfg) {
        // The configuration refuses destroy() while it has an owner.
        if (auto* tpx = dynamic_cast<Mpx2TpxPixCfg*>(ownPixCfg))
            tpx->detachFromOwner();
        else if (auto* mxr = dynamic_cast<Mpx2MxrPixCfg*>(ownPixCfg))
            mxr->detachFromOwner();
        ownPixCfg->destroy();
        ownPixCfg = nullptr;
    }
}

// ---------------------------------------------------------------------------------------
// Set-up

void DevMpx2::createPixCfgAndDacs()
{
    // Existing objects are kept, so a repeated initialisation neither leaks them nor invalidates
    // pointers handed out by pixCfg() and dacs(). The chip kind is therefore asked only when the
    // configuration is first created.
    if (!ownPixCfg) {
        if (isTimepix())
            ownPixCfg = new Mpx2TpxPixCfg(this, chipIds, widthPx, heightPx, &chipsLayout);
        else
            ownPixCfg = new Mpx2MxrPixCfg(this, chipIds, widthPx, heightPx, &chipsLayout);
    }
    if (!ownDacs)
        ownDacs = new Mpx2Dacs(this);
}

int DevMpx2::initDevice()
{
    // Tests that the hardware is still there before anything below uses it.
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    // The base goes first, and its failure ends the set-up before any configuration or DAC object
    // is created.
    int result = DevMpx::initDevice();
    if (result != 0)
        return result;
    _devMpx2Info info2{};
    hwMpx2->devMpx2Info(&info2);
    // Kept for testPulseLimits(), which answers from this copy without asking the hardware. Until
    // this point the limits read as zero.
    mpx2Info = info2;
    createPixCfgAndDacs();
    // Needs both objects, so it must stay after createPixCfgAndDacs().
    loadOrWriteConfig(ownPixCfg, ownDacs);
    return 0;
}

bool DevMpx2::hasDefaultConfig()
{
    // A removed device, or one not yet initialised, answers false. Otherwise the DAC set and the
    // pixel configuration must both report a default; one of them alone is not enough.
    if (hardwareReleased())
        return false;
    if (!ownDacs || !ownPixCfg)
        return false;
    if (auto* tpx = dynamic_cast<Mpx2TpxPixCfg*>(ownPixCfg))
        return ownDacs->hasDefault() && tpx->hasDefault();
    if (auto* mxr = dynamic_cast<Mpx2MxrPixCfg*>(ownPixCfg))
        return ownDacs->hasDefault() && mxr->hasDefault();
    return false;
}

long DevMpx2::averagePixelMode()
{
    auto* tpx = dynamic_cast<IMpx2TpxPixCfg*>(ownPixCfg);
    // Pixels may be in different modes, so the average is rounded to the nearest mode: 1.4 gives 1
    // and 1.5 gives 2. A mixed matrix thus counts as ToT when its average lies near 1. The cast
    // also yields null before the configuration exists, which gives -1 as for MXR chips.
    return tpx ? std::lround(tpx->averageMode()) : -1;
}

bool DevMpx2::isTimepix()
{
    // The last answer is passed as the fallback, so the chip kind stays stable after the hardware
    // is gone. If the hardware was never asked, the fallback is false.
    const bool timepix = hwMpx2.with([](IHwDevMpx2* hw) { return hw->isTimepix(); }, lastTimepix.load());
    lastTimepix = timepix;
    return timepix;
}
uint32_t DevMpx2::dataType() { return ZV_FRAMETYPE_I16; }
// The DAC set knows the chip kind once it exists; before that the base answers.
uint32_t DevMpx2::chipType() { return ownDacs ? static_cast<uint32_t>(ownDacs->chipType()) : DevMpx::chipType(); }

// ---------------------------------------------------------------------------------------
// Hardware operations

int DevMpx2::resetMedipix()
{
    return lockedHwCall("Cannot reset chip", [&] { return hwMpx2->resetMedipix(); });
}

int DevMpx2::eraseMatrix()
{
    return lockedHwCall("Cannot erase matrix", [&] { return hwMpx2->eraseMatrix(); });
}

// The bytes go to the hardware as given and are not recorded here. setPixCfgToDevice() is the path
// that also keeps them for supressMasked().
int DevMpx2::setPixelCfg(unsigned char* data, size_t size)
{
    return lockedHwCall("Cannot set pixel configuration", [&] { return hwMpx2->setPixelCfg(data, size); });
}

int DevMpx2::readMatrix(uint16_t* matrix, size_t size, bool convertPseudo)
{
    return lockedHwCall("Cannot read matrix", [&] { return hwMpx2->readMatrix(matrix, size, convertPseudo); });
}

int DevMpx2::writeMatrix(const uint16_t* matrix, size_t size, bool flag)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    int rc = hwMpx2->writeMatrix(matrix, size, flag);
    if (rc != 0)
        logError(rc, "Cannot write matrix (%s)", hwLastError().c_str());
    return rc;
}

int DevMpx2::sendTestPulses(uint32_t count, double period, double pulseHeight)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    int rc = hwMpx2->sendTestPulses(count, period, pulseHeight);
    if (rc != 0)
        logError(rc, "Cannot send test pulses (%s)", hwLastError().c_str());
    return rc;
}

int DevMpx2::refreshDacs() { return rewriteDacs(ownDacs); }

// Writes raw values for the given chip argument without storing them in the owned DAC set.
// Listeners are told only when the hardware took the values.
int DevMpx2::setDacsRaw(const uint16_t* dacs, size_t size, int chip)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    int rc;
    // A negative code means no external DAC, and a plain write is enough. Otherwise each write has
    // to name the routed DAC again: with extDacCode 3 and extDacChip 1, chipCode() turns table
    // index 3 into the chip's own code and the write selects it on chip 1.
    if (extDacCode < 0)
        rc = hwMpx2->setDacs(dacs, static_cast<uint32_t>(size), chip);
    else
        rc = hwMpx2->setMpx2Dacs(dacs, static_cast<uint32_t>(size), chip, extDacChip,
                                 Mpx2Dacs::chipCode(isTimepix(), static_cast<unsigned>(extDacCode)),
                                 MPX2_DACMODE_EXTDAC, 0);
    if (rc != 0)
        return logError(rc, "Setting DACs failed (%s)", hwLastError().c_str());
    fireEvent(evtDacsChanged, 0);
    return 0;
}

// Measures one DAC in two steps: the DAC set is written with the chosen DAC switched to the analog
// readout, then the ADC of that chip is read into value.
int DevMpx2::analogDac(unsigned dacIndex, unsigned chip, double* value, bool writeBack)
{
    // Without a DAC set the count is 0, which refuses every index, so the code below can rely on
    // ownDacs. Valid indexes run from 0 to count - 1.
    unsigned count = ownDacs ? ownDacs->singleChipCount() : 0;
    if (dacIndex >= count)
        return logError(ZV_ERR_INVALID_ARG, "Invalid dac index (%u > %u)", dacIndex, count);
    if (chip >= chipCnt)
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip number (%u > %u)", chip, chipCnt);
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    const uint16_t* values = ownDacs->raw();
    uint32_t total = ownDacs->count();
    // dacIndex is a position in the DAC table; the hardware wants the chip's code for it, which
    // depends on the chip kind.
    int code = Mpx2Dacs::chipCode(isTimepix(), dacIndex);
    if (hwMpx2->setMpx2Dacs(values, total, static_cast<int>(chip), static_cast<int>(chip), code,
                            MPX2_DACMODE_SENSE, 0) != 0)
        return logError(ZV_ERR_HW_FAILED, "Could not write DACs: %s", hwLastError().c_str());
    if (hwMpx2->analogValue(chip, value) != 0)
        return logError(ZV_ERR_HW_FAILED, "Could not read ADC: %s", hwLastError().c_str());
    // The plain write takes the chosen DAC off the analog readout again. With writeBack false the
    // sense selection stays, which spares a write when several DACs are read in a row.
    if (writeBack &&
        hwMpx2->setMpx2Dacs(values, total, static_cast<int>(chip), 0, 0, MPX2_DACMODE_PLAIN, 0) != 0)
        return logError(ZV_ERR_HW_FAILED, "Could not write DACs: %s", hwLastError().c_str());
    return 0;
}

int DevMpx2::checkExtDacCode(int code)
{
    // The code indexes the chip's DAC table; a code beyond it would route a DAC that does not
    // exist.
    unsigned dacCount = ownDacs ? ownDacs->singleChipCount() : 0;
    // The sign is tested first, because a negative code cast to unsigned would become a huge
    // number and be refused instead of meaning off. With 13 DACs per chip, 12 passes and 13 is
    // refused.
    if (code >= 0 && static_cast<unsigned>(code) >= dacCount)
        return logError(ZV_ERR_INVALID_ARG, "Invalid external DAC code (%d, DAC count: %u)", code, dacCount);
    return 0;
}

int DevMpx2::setExtDac(int code, int chip, double value)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (int rc = checkExtDacCode(code))
        return rc;
    // Code and chip are only remembered here, and the hardware gets just the value. The routing
    // itself reaches the chips with the next setDacsRaw(), so a caller who needs it at once has to
    // write the DACs again, for example with refreshDacs().
    extDacCode = code;
    extDacChip = chip;
    extDacValue = value;
    if (hwMpx2->setExtDacValue(value) != 0)
        return logError(ZV_ERR_HW_FAILED, "Could not set external DAC: %s", hwLastError().c_str());
    return 0;
}

int DevMpx2::setTimepixClock(double clock)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    // The member itself is passed by address, so a clock adjusted by the hardware device lands in
    // tpxClock and is what timepixClock() and the settings then report.
    tpxClock = clock;
    int rc = hwMpx2->setTimepixClock(&tpxClock);
    fireEvent(tpxClockChangedEvent, 0);
    if (rc != 0)
        logError(rc, "Cannot set timepix clock (%s)", hwLastError().c_str());
    return rc;
}

double DevMpx2::timepixClock() { return tpxClock; }

void DevMpx2::testPulseLimits(uint32_t* maxPulseCount, double* maxHeight, double* maxPeriod)
{
    // Each output is optional; a null pointer skips it.
    if (maxPulseCount)
        *maxPulseCount = mpx2Info.maxPulseCount;
    if (maxHeight)
        *maxHeight = mpx2Info.maxHeight;
    if (maxPeriod)
        *maxPeriod = mpx2Info.maxPeriod;
}

// ---------------------------------------------------------------------------------------
// Pixel configuration

IMpxPixCfg* DevMpx2::pixCfg() { return ownPixCfg; }

// The copy belongs to the caller. It is built from the owned configuration alone, without this
// device as owner, and matches the chip kind. Null is returned when the guard fails or no
// configuration exists yet.
IMpxPixCfg* DevMpx2::createCopyOfPixCfg()
{
    Guard guard(*this);
    if (guard.result() || !ownPixCfg)
        return nullptr;
    if (isTimepix())
        return new Mpx2TpxPixCfg(ownPixCfg);
    return new Mpx2MxrPixCfg(ownPixCfg);
}

// Takes over another configuration's records or, when given the device's own object, simply sends
// it again after it was edited in place. All checks come before the copy, so a refused
// configuration changes nothing.
int DevMpx2::setPixCfg(const IMpxPixCfg* cfg)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (!ownPixCfg)
        return logError(ZV_ERR_NOT_SUPPORTED, "The device has no pixel configuration yet.");
    if (!cfg)
        return logError(ZV_ERR_INVALID_ARG, "Pixel configuration cannot be NULL.");
    if (cfg != ownPixCfg) {
        // Bytes of another kind or size would be read as this kind's records or past their end.
        if (cfg->pixCfgType() != ownPixCfg->pixCfgType() || cfg->size() != ownPixCfg->size() ||
            cfg->byteSize() != ownPixCfg->byteSize())
            return logError(ZV_ERR_INVALID_ARG, "Incompatible pixel configuration (type %d, %llu pixels).",
                            cfg->pixCfgType(), static_cast<unsigned long long>(cfg->size()));
        copyPixCfgRecords(ownPixCfg, cfg, ownPixCfg->size());
    }
    // Has to follow the copy, as it reads the mask bits from the owned configuration.
    fillInterpolationBadPixelsFromPixCfg();
    return setPixCfgToDevice();
}

int DevMpx2::setPixCfgToDevice()
{
    // setPixCfg() already holds a guard here and setPixelCfg() locks once more below, so the lock
    // must remain re-entrant.
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    // Works on a copy, so the hardware call, which takes a non-const buffer, cannot alter the
    // owned records. The resize fixes the length at one byte per pixel; a longer copy is cut and a
    // shorter one filled with zeros.
    std::vector<uint8_t> records = pixCfgRecordsCopy(ownPixCfg);
    records.resize(ownPixCfg->size());
    int rc = setPixelCfg(records.data(), records.size());
    // Must come after the hardware call and use the same buffer: supressMasked() judges frames by
    // these bytes, not by the owned configuration, which a client may have edited since without
    // sending it.
    keepSentPixCfg(records.data(), records.size());
    if (rc == 0)
        fireEvent(pixCfgChangedEvent, 0);
    return rc;
}

int DevMpx2::refreshPixelCfg() { return setPixCfgToDevice(); }

int DevMpx2::setSpacingPixCfg(uint32_t spacing, uint32_t subIndex)
{
    return spacingOfPixCfg(ownPixCfg, spacing, subIndex);
}

int DevMpx2::setTestPulseSpacingPixCfg(uint32_t spacing, uint32_t subIndex, bool manualTpBits)
{
    return testPulseSpacingOfPixCfg(ownPixCfg, spacing, subIndex, manualTpBits);
}

int DevMpx2::chipLayoutChanged()
{
    // The concrete class is needed because each kind has its own chipLayoutChanged(). Before the
    // configuration exists both casts give null and nothing happens.
    if (auto* tpx = dynamic_cast<Mpx2TpxPixCfg*>(ownPixCfg))
        tpx->chipLayoutChanged();
    else if (auto* mxr = dynamic_cast<Mpx2MxrPixCfg*>(ownPixCfg))
        mxr->chipLayoutChanged();
    return 0;
}

void DevMpx2::fillInterpolationBadPixelsFromPixCfg()
{
    // An empty map is left empty, so this call never switches the map on; it only refreshes one in
    // use. Every entry is then rewritten, 1 for a masked pixel and 0 otherwise, and earlier marks
    // are lost.
    if (badPixelMap.empty() || !ownPixCfg)
        return;
    badPixelMap.resize(pixelCnt);
    for (uint32_t i = 0; i < pixelCnt; ++i)
        badPixelMap[i] = ownPixCfg->isMasked(i) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// DAC set and thresholds

IMpxDacs* DevMpx2::dacs() { return ownDacs; }

// The null owner keeps the copy detached from this device. The caller owns it, and null is
// returned while there is no DAC set.
IMpxDacs* DevMpx2::createCopyOfDacs() { return ownDacs ? new Mpx2Dacs(nullptr, *ownDacs) : nullptr; }

int DevMpx2::setDacs(const IMpxDacs* dacs)
{
    // A set of the other chip kind or another chip count would be written to chips it does
    // not describe (and with a value array of the wrong length).
    return copyDacsToDevice(ownDacs, dacs, [this](const Mpx2Dacs* other) {
        // The expected size comes from the device, not from the other set. On four chips of one
        // kind, count() must be four times that kind's per-chip count, so a set for a single chip
        // is refused.
        const bool timepix = isTimepix();
        const unsigned perChip = timepix ? ZV_TPX_DAC_COUNT : ZV_MXR_DAC_COUNT;
        return other->chipType() == (timepix ? ZV_CHIPTYPE_TPX : ZV_CHIPTYPE_MXR) &&
               other->singleChipCount() == perChip && other->count() == perChip * chipCnt;
    });
}

double DevMpx2::threshold(int chip, uint32_t flags) { return ownDacs->threshold(chip, flags); }

int DevMpx2::setThreshold(int chip, double threshold, uint32_t flags)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    return ownDacs->setThreshold(chip, threshold, flags);
}

int DevMpx2::thresholdRange(int chip, uint32_t flags, double* minThlPhysical, double* minThlNoise, double* maxThl)
{
    if (hardwareReleased())
        return logRemovedError();
    return ownDacs->thresholdRange(chip, flags, minThlPhysical, minThlNoise, maxThl);
}

int DevMpx2::setMinThresholdNoise(int chip, double thresholdKev)
{
    if (hardwareReleased())
        return logRemovedError();
    return ownDacs->setMinThresholdNoise(chip, thresholdKev);
}

bool DevMpx2::isThresholdCalibrated(int chip) { return ownDacs->isThresholdCalibrated(chip); }

int DevMpx2::setThresholdCalibCoeffs(int chip, double a, double b, double w, double t, uint16_t ikrum)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    int rc = ownDacs->setThresholdCalibCoeffs(chip, a, b, w, t, static_cast<double>(ikrum));
    if (rc == 0) {
        fireEvent(evtCfgChanged, 0);
        fireEvent(evtDacsChanged, 0);
    }
    return rc;
}

int DevMpx2::thresholdCalibCoeffs(int chip, double* a, double* b, double* w, double* t, uint16_t* ikrum)
{
    if (hardwareReleased())
        return logRemovedError();
    double ik = 0.0;
    int rc = ownDacs->thresholdCalibCoeffs(chip, a, b, w, t, &ik);
    // The coefficient may come from a settings store as any double; one outside the 16-bit
    // range is handed back at the nearest end (not a number as 0).
    if (rc == 0 && ikrum)
        *ikrum = !(ik > 0.0) ? 0 : ik >= 65535.0 ? 65535 : static_cast<uint16_t>(ik);
    return rc;
}

double DevMpx2::afterSetDacDelay() { return ownDacs->afterSetDacDelay(); }

int DevMpx2::abortOperation()
{
    // Done without a guard on purpose of order: the paused write holds the device's lock, so
    // taking a guard first would wait for the very pause this call is to end.
    if (ownDacs)
        ownDacs->cancelWritePause();
    return DevMpxFamily::abortOperation();
}

int DevMpx2::closeDevice()
{
    // The same order as in abortOperation(): the pause ends before the base starts closing.
    if (ownDacs)
        ownDacs->cancelWritePause();
    return DevMpxFamily::closeDevice();
}

int DevMpx2::setAfterSetDacDelay(double delay)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    return ownDacs->setAfterSetDacDelay(delay);
}

// ---------------------------------------------------------------------------------------
// Frames

int DevMpx2::supressMasked(IMpxFrame* frame)
{
    if (!frame)
        return 0;
    // One byte per pixel: the records as the chips were last given them.
    withSentPixCfg([&](const unsigned char* cfg, size_t bytes) {
        // No records have been sent yet, so nothing is known to be masked and the frame stays as
        // read.
        if (!cfg)
            return;
        // The shorter of the two bounds the loop: 65536 records and a frame of 131072 pixels leave
        // the second half untouched.
        const uint64_t count = std::min<uint64_t>(bytes, frame->size());
        switch (frame->frameType()) {
        case ZV_FRAMETYPE_I16:
            zeroUnmasked(frame->dataI16(), cfg, count);
            break;
        case ZV_FRAMETYPE_U32:
            zeroUnmasked(frame->dataU32(), cfg, count);
            break;
        case ZV_FRAMETYPE_U64:
            zeroUnmasked(frame->dataU64(), cfg, count);
            break;
        case ZV_FRAMETYPE_DOUBLE:
            zeroUnmasked(frame->dataDouble(), cfg, count);
            break;
        default:
            break;
        }
    });
    return 0;
}

int DevMpx2::adjustReadFrame(IMpxFrame* frame)
{
    if (calibrationInUse())
        return calibrateFrame(frame);
    return 0;
}

IMpxFrame* DevMpx2::createIntegralFrame(IMpxFrame* frame)
{
    if (!frame || !dataMgr)
        return nullptr;
    // Calibrated ToT frames hold energies with fractions, which an integer sum would lose. Other
    // frames are 16-bit counts that add up in 32 bits: ten frames of 10000 make 100000, too much
    // for the 16-bit type of a single frame.
    bool energy = isTimepix() && averagePixelMode() == 1 && useCalibrationFlag;
    return dataMgr->createFrame(frame->width(), frame->height(), energy ? ZV_FRAMETYPE_DOUBLE : ZV_FRAMETYPE_U32);
}

int DevMpx2::addMpxMetaDataToIData(IData* data, double time)
{
    int rc = DevMpx::addMpxMetaDataToIData(data, time);
    if (rc != 0)
        return rc;
    if (ownDacs) {
        // One set, copied under the DACs' lock: another thread may be setting DACs.
        const std::vector<uint16_t> dacValues = ownDacs->valuesCopy();
        // Limits the length to what was really copied, so the item never reads past the vector.
        // The size passed on is in bytes, hence the factor.
        const uint64_t dacCount = std::min<uint64_t>(dacValues.size(), ownDacs->count());
        data->addMetaData("DACs", "DACs", DT_U16, dacValues.data(), dacCount * sizeof(uint16_t));
    }
    data->addMetaData("Timepix clock", "Timepix clock", DT_DOUBLE, &tpxClock, sizeof(double));
    // The item is in keV, which only a calibrated threshold can supply; without calibration it is
    // left out instead of being written as a misleading number.
    if (ownDacs && isThresholdCalibrated(-1)) {
        double thl = threshold(-1, ZV_THLFLG_ENERGY);
        data->addMetaData("Threshold", "Threshold [keV]", DT_DOUBLE, &thl, sizeof(double));
    }
    if (isTimepix()) {
        if (auto* tpx = dynamic_cast<IMpx2TpxPixCfg*>(ownPixCfg)) {
            uint8_t mode = tpx->modeAll();
            data->addMetaData("Timepix mode", "Timepix mode (0-Medipix,1-ToT,2-1Hit,3-Timepix)", DT_BYTE, &mode, 1);
        }
    }
    return 0;
}

uint32_t DevMpx2::acqFrameCount()
{
    DataLockHold hold(*this);
    return servedAcqFrameCount();
}

// Both callers hold the data lock, and it must be held here too because the frame inside the data
// object is changed in place. An index without a frame gives null.
IMpxFrame* DevMpx2::clientFrame(IData* data, uint32_t index)
{
    IMpxFrame* frame = data->asIMpxFrame(index);
    if (!frame)
        return nullptr;
    frame->setDevice(idev());
    if (calibrationInUse())
        calibrateFrame(frame);
    return frame;
}

IMpxFrame* DevMpx2::acqFrameRefInc(uint32_t index)
{
    DataLockHold hold(*this);
    return servedFrameRefInc(acqData, index, [this](IData* data, uint32_t at) { return clientFrame(data, at); });
}

IMpxFrame* DevMpx2::lastAcqFrameRefInc()
{
    DataLockHold hold(*this);
    return lastServedFrameRefInc(acqData, [this](IData* data, uint32_t at) { return clientFrame(data, at); });
}

// ---------------------------------------------------------------------------------------
// Settings

int DevMpx2::loadConfigFromSettings(ISettings* settings)
{
    // Held for the whole load, so no other guarded call sees a half-loaded configuration. Nested
    // calls such as setTimepixClock() take it again.
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (!settings)
        return logError(ZV_ERR_INVALID_ARG, "Settings cannot be NULL.");
    // Codes are added up and loading goes on after a failure, so one bad part does not block the
    // rest. The result is only good for a test against 0: a refused delay and a refused external
    // DAC code, -1005 each, give -2010.
    int sum = DevMpx::loadConfigFromSettings(settings);
    // The configuration's load takes the records lock itself and writes to the chips after it.
    sum += ownPixCfg->loadFromSettings(settings);
    sum += ownDacs->loadFromSettings(settings);
    loadCalibDataFromSettings(settings);

    // The current value serves as default here and below, so a missing key leaves that setting
    // unchanged.
    useCalibrationFlag = settings->getBool(SETTINGS, "UseCalibration", useCalibrationFlag);
    // A value out of range is refused with its reason and the pause stays as it was.
    if (int rc = setAfterSetDacDelay(settings->getDouble(SETTINGS, "AfterSetDacDelay", afterSetDacDelay())))
        sum += rc;
    tpxClock = settings->getDouble(SETTINGS, "TimepixClock", tpxClock);
    int code = settings->getInt(SETTINGS, "ExtDacCode", extDacCode);
    int chip = settings->getInt(SETTINGS, "ExtDacChip", extDacChip);
    double value = settings->getDouble(SETTINGS, "ExtDacValue", extDacValue);
    if (dynamic_cast<SettingsMcf*>(settings))
        tpxClock = settings->getDouble("Interface", "Timepix clock", tpxClock);

    setTimepixClock(tpxClock);
    // A code the chips do not have leaves the external DAC off.
    if (int rc = checkExtDacCode(code)) {
        sum += rc;
        extDacCode = -1;
    } else {
        extDacCode = code;
        extDacChip = chip;
        extDacValue = value;
        if (extDacCode >= 0)
            setExtDac(extDacCode, extDacChip, extDacValue);
    }

    fireEvent(evtCfgChanged, 0);
    fireEvent(evtDacsChanged, 0);
    fireEvent(evtBiasChanged, 0);
    return sum;
}

int DevMpx2::saveConfigToSettings(ISettings* settings)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (!settings)
        return logError(ZV_ERR_INVALID_ARG, "Settings cannot be NULL.");
    int sum = DevMpx::saveConfigToSettings(settings);
    sum += ownPixCfg->saveToSettings(settings);
    sum += ownDacs->saveToSettings(settings);
    // Kept apart from the sum and returned only when everything else was saved without error, so
    // it cannot hide another failure.
    int calib = saveCalibDataToSettings(settings);

    settings->setBool(SETTINGS, "UseCalibration", useCalibrationFlag);
    settings->setDouble(SETTINGS, "AfterSetDacDelay", afterSetDacDelay());
    settings->setDouble(SETTINGS, "TimepixClock", tpxClock);
    settings->setInt(SETTINGS, "ExtDacCode", extDacCode);
    settings->setInt(SETTINGS, "ExtDacChip", extDacChip);
    settings->setDouble(SETTINGS, "ExtDacValue", extDacValue);
    // This format also gets its own keys, of which loading reads back the clock. The external DAC
    // is entered there as off, while the section above holds its real state. The delay is
    // converted from seconds to whole milliseconds, so 0.5 is stored as 500.
    if (dynamic_cast<SettingsMcf*>(settings)) {
        settings->setInt("Medipix", "Ext DAC Index", -1);
        settings->setDouble("Medipix", "Ext DAC Value", 0.0);
        settings->setDouble("Interface", "HV", bias());
        settings->setDouble("Interface", "Timepix clock", tpxClock);
        settings->setInt("Interface", "DacSetWait", static_cast<int32_t>(afterSetDacDelay() * 1000.0));
    }
    return sum != 0 ? sum : calib;
}

// ---------------------------------------------------------------------------------------
// Calibration state

int DevMpx2::useCalibration(bool use)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    // Without a calibration even switching off is refused.
    if (calibKind == ZV_DEVMPX2_CALIB_NONE)
        return logError(ZV_ERR_INVALID_ARG, "No calibration loaded.");
    useCalibrationFlag = use;
    return 0;
}

// The flag alone is not enough: it can be loaded as true from settings while no calibration
// exists.
bool DevMpx2::isUsingCalibration() { return useCalibrationFlag && hasCalibration(); }
bool DevMpx2::hasCalibration() { return calibKind != ZV_DEVMPX2_CALIB_NONE; }
int DevMpx2::calibrationType() { return calibKind; }

} // namespace zv
