#include "devices/devmpx.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "eventmgr.h"
#include "strutils.h"
#include "zv/IDevKilovolt.h"
#include "zv/IGUI.h"
#include "zv/IMpxDacs.h"
#include "zvcore.h"
#include "zverrors.h"

namespace zv {

namespace {


// A field of a refresh step read as a text input stream reads a number: leading blanks
// skipped, anything after the number ignored; the default when no number starts it.
double stepField(const std::string& text, double fallback)
{
    std::istringstream in(text);
    double value;
    if (!(in >> value))
        return fallback;
    return value;
}

} // namespace

double DevMpx::nowSeconds()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}

// ---------------------------------------------------------------------------------------
// Construction

DevMpx::DevMpx(IHwDevMpx* hwDev, DataMgr* dataMgr) : Dev(hwDev), hwMpx(*this, hwDev), dataMgr(dataMgr)
{
    eventMgr.createEvent("AcqMeasStarted", &evtAcqMeasStarted, EVENT_SYNC);
    eventMgr.createEvent("AcqFinished", &evtAcqFinished, EVENT_SYNC);
    eventMgr.createEvent("AcqFailed", &evtAcqFailed, EVENT_SYNC);
    eventMgr.createEvent("AcqSerieStarted", &evtAcqSerieStarted, EVENT_SYNC);
    eventMgr.createEvent("AcqSerieFinished", &evtAcqSerieFinished, EVENT_SYNC);
    eventMgr.createEvent("AcqMeasFinished", &evtAcqMeasFinished, EVENT_SYNC);
    eventMgr.createEvent("AcqAborting", &evtAcqAborting, EVENT_SYNC);
    eventMgr.createEvent("AcqAborted", &evtAcqAborted, EVENT_SYNC);
    eventMgr.createEvent("AcqSwTrgReady", &evtAcqSwTrgReady, EVENT_SYNC);
    eventMgr.createEvent("BusyChanged", &evtBusyChanged, EVENT_SYNC);
    eventMgr.createEvent("DacsChanged", &evtDacsChanged, EVENT_SYNC);
    eventMgr.createEvent("BiasChanged", &evtBiasChanged, EVENT_SYNC);
    eventMgr.createEvent("CfgSavingProgress", &evtCfgSavingProgress, EVENT_SYNC);
    eventMgr.createEvent("CfgLoadingProgress", &evtCfgLoadingProgress, EVENT_SYNC);
    eventMgr.createEvent("FwFlashProgress", &evtFwFlashProgress, EVENT_SYNC);
    continuousThreadEnded.set();   // no continuous thread yet
    if (hwMpx) {
        hwMpx->setEventFunc(&DevMpx::hwEventFunc, hwGate);
        // An attached bias source that goes away must be dropped before it is destroyed.
        // Registered here, while no lock of this device is held: the removal listener runs
        // inside the core's event lock and takes the source lock, so registering under the
        // source lock could deadlock against it.
        listensForRemovals =
            zvCore.registerEvent(ZV_EVENT_DEVICE_REMOVED, &DevMpx::onDeviceRemovedWrapper,
                                 reinterpret_cast<long>(this)) >= 0;
    }
}

void DevMpx::beforeDestroy()
{
    // A continuous acquisition started just before the device went away still has its
    // thread; and the hardware device outlives this one, so its reports must no longer reach
    // it, and one on its way must be over before the destructors start.
    endContinuousThread();
    // A device whose hardware was handed back already (see releaseHardware) no longer reaches it.
    if (hwMpx.unchecked() && !hardwareGone())
        hwMpx.unchecked()->setEventFunc(&DevMpx::hwEventFunc, nullptr);
    Dev::beforeDestroy();
}

DevMpx::~DevMpx()
{
    // The same for a device deleted without destroy().
    DevMpx::beforeDestroy();
    deleteAcqData();
    if (listensForRemovals)
        zvCore.unregisterEvent(ZV_EVENT_DEVICE_REMOVED, &DevMpx::onDeviceRemovedWrapper, reinterpret_cast<long>(this));
}

void DevMpx::hwEventFunc(uint32_t event, long value, void* user)
{
    throughHwGate<Dev>(user, [&](Dev* base) {
        auto* device = static_cast<DevMpx*>(base);
        // A report that comes while the hardware is handed back is dropped.
        HwScope use(*device);
        if (!use)
            return;
        // Every report counts as an answer of the hardware, and so does the time its handling
        // takes (a long save of a frame is no silence of the hardware).
        device->hwAnswering += 1;
        RecordScope record(*device);
        device->onHwEventFunc(event, value);
        device->lastHwAnswer = nowSeconds();
        device->hwAnswering -= 1;
    });
}

namespace {
// The record a hardware report on this thread works with, and its device.
thread_local const DevMpx* tRecordOwner = nullptr;
thread_local void* tRecord = nullptr;
} // namespace

void DevMpx::createAcqInfo()
{
    auto fresh = std::make_shared<AcqInfo>();
    std::shared_ptr<AcqInfo> old;
    std::lock_guard<std::mutex> hold(acqInfoLock);
    old.swap(acqInfo);
    acqInfo = std::move(fresh);
}

DevMpx::AcqInfo& DevMpx::acqRecord()
{
    if (tRecordOwner == this && tRecord)
        return *static_cast<AcqInfo*>(tRecord);
    return *acqInfo;
}

DevMpx::RecordScope::RecordScope(DevMpx& dev) : mOuterOwner(tRecordOwner), mOuterRecord(static_cast<AcqInfo*>(tRecord))
{
    {
        std::lock_guard<std::mutex> hold(dev.acqInfoLock);
        mHeld = dev.acqInfo;
    }
    tRecordOwner = &dev;
    tRecord = mHeld.get();
}

DevMpx::RecordScope::~RecordScope()
{
    tRecordOwner = mOuterOwner;
    tRecord = mOuterRecord;
}

IDev* DevMpx::idev() { return nullptr; }

int DevMpx::logLockError() { return logError(ZV_ERR_DEVICE_BUSY, "%s", MPX_DEVICE_LOCK_TEXT); }

int DevMpx::hwResult(int rc, const char* failure)
{
    if (rc == 0)
        return 0;
    return logError(rc, "%s (%s)", failure, hwLastError().c_str());
}

std::string DevMpx::hwLastError()
{
    // Every failure names a reason: a hardware that kept none says so rather than "()".
    std::string text =
        hwMpx.with([](IHwDevMpx* hw) { return std::string(hw->lastError() ? hw->lastError() : ""); },
                   std::string("the device was removed"));
    return text.empty() ? std::string("the hardware gave no reason") : text;
}

// ---------------------------------------------------------------------------------------
// Initialisation, identity, layout

int DevMpx::initDevice()
{
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    int result = Dev::initDevice();
    if (result != 0)
        return result;

    chipIds = hwMpx ? hwMpx->chipIDs() : std::vector<std::string>();
    _devMpxInfo record{};
    if (hwMpx)
        hwMpx->devMpxInfo(&record);
    {
        std::lock_guard<std::mutex> hold(extBiasLock);
        mpxInfo = record;
        hwBiasMin = record.biasMin;
        hwBiasMax = record.biasMax;
        // A source attached before a reconnect stays attached, and its limits stay in force.
        if (extBias) {
            mpxInfo.biasMin = extBias->minVoltage(extBiasSrcIndex);
            mpxInfo.biasMax = extBias->maxVoltage(extBiasSrcIndex);
        }
    }
    // A reconnect finds the same chips: the counts that other threads read stay unwritten.
    if (chipCnt != mpxInfo.chipCount)
        chipCnt = mpxInfo.chipCount;
    if (pixelCnt != mpxInfo.pixelCount)
        pixelCnt = mpxInfo.pixelCount;

    {
        // The C API reads the pixel configuration through the layout under the records lock.
        auto records = lockPixCfgRecords();
        setInitialChipLayout();
        widthPx = chipsLayout.width() * 256;
        heightPx = chipsLayout.height() * 256;
    }

    chipPolarity.assign(chipCnt, true);
    chipSensorInfos.assign(chipCnt, ChipSensorInfo());
    return 0;
}

void DevMpx::keepSentPixCfg(const uint8_t* records, size_t size)
{
    std::lock_guard<std::mutex> hold(sentPixCfgLock);
    if (records)
        sentPixCfg.assign(records, records + size);
    else
        sentPixCfg.clear();
}

std::vector<uint8_t> DevMpx::pixCfgRecordsCopy(const IMpxPixCfg* cfg)
{
    auto hold = lockPixCfgRecords();
    const uint8_t* records = cfg->rawConst();
    return records ? std::vector<uint8_t>(records, records + cfg->byteSize()) : std::vector<uint8_t>();
}

void DevMpx::copyPixCfgRecords(IMpxPixCfg* target, const IMpxPixCfg* source, size_t bytes)
{
    auto hold = lockPixCfgRecords();
    // The sizes were compared before the lock: a device left as a shell since holds none.
    bytes = std::min<size_t>(bytes, std::min(target->byteSize(), source->byteSize()));
    if (bytes)
        std::memcpy(target->raw(), source->rawConst(), bytes);
}

void DevMpx::namesFor(const _DevInfo& record, std::string* fullName, std::string* id)
{
    const std::string summary = chipIDsSummaryName(record.serial);
    *fullName = std::string(record.name ? record.name : "") + " " + summary;
    *id = summary;
}

void DevMpx::setInitialChipLayout()
{
    if (mpxInfo.chipCount == 1 || !hwMpx) {
        chipsLayout.fillDefaultTable(1, mpxInfo.chipType);
        return;
    }
    std::vector<unsigned> order(chipCnt);
    std::vector<unsigned> angles(chipCnt);
    unsigned across = 0;
    unsigned down = 0;
    int result = hwMpx->chipsLayout(&across, &down, order.empty() ? nullptr : order.data(),
                                    angles.empty() ? nullptr : angles.data());
    if (result < 0) {
        chipsLayout.fillDefaultTable(chipCnt, mpxInfo.chipType);
        return;
    }
    // The arrays hold one entry per chip: a layout of more positions would be read past
    // their end.
    if (across == 0 || down == 0 || static_cast<uint64_t>(across) * down > chipCnt ||
        chipsLayout.setLayout(across, down, order.data(), angles.data()) != 0) {
        logError(ZV_ERR_INVALID_ARG, "Invalid chip layout from the device (%u x %u for %u chips). Using the default.",
                 across, down, chipCnt);
        chipsLayout.fillDefaultTable(chipCnt, mpxInfo.chipType);
    }
}

std::string DevMpx::getChipIDsSummaryName() { return chipIDsSummaryName(infoCopy().serial); }

std::string DevMpx::chipIDsSummaryName(uint32_t serial)
{
    std::vector<std::string> ids =
        hwMpx.with([](IHwDevMpx* hw) { return hw->chipIDs(); }, std::vector<std::string>());
    if (ids.empty())
        return str::format("%u", serial);
    if (ids.size() == 1)
        return ids[0];
    std::sort(ids.begin(), ids.end());
    return ids[0] + "-" + std::to_string(ids.size());
}

int DevMpx::chipIDsList(IStrList* ids)
{
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    return hwMpx->chipIDList(ids);
}

int DevMpx::chipIDSummaryStr(IString* text)
{
    std::string summary = getChipIDsSummaryName();
    if (text)
        text->set(summary.c_str());
    return 0;
}

uint32_t DevMpx::width() { return widthPx; }
uint32_t DevMpx::height() { return heightPx; }
uint32_t DevMpx::pixelCount() { return pixelCnt; }
uint32_t DevMpx::chipCount() { return chipCnt; }

int DevMpx::chipLayout(unsigned* width, unsigned* height, unsigned* order, unsigned* angles)
{
    chipsLayout.layout(width, height, order, angles);
    return 0;
}

int DevMpx::setChipLayout(uint32_t width, uint32_t height, const unsigned* order, const unsigned* angles)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    // A refused layout leaves the old one in place; saying so beats reporting success.
    {
        auto records = lockPixCfgRecords();
        if (chipsLayout.setLayout(width, height, order, angles) != 0) {
            records.unlock();
            return logError(ZV_ERR_INVALID_ARG, "Invalid chip layout (%u x %u)", width, height);
        }
        widthPx = chipsLayout.width() * 256;
        heightPx = chipsLayout.height() * 256;
        chipLayoutChanged();
    }
    fireEvent(evtCfgChanged, 0);
    return 0;
}

int DevMpx::chipLayoutChanged() { return 0; }

void DevMpx::onAllDevicesInitialized()
{
    if (extBiasSerial >= 0)
        initExtBias();
}

// ---------------------------------------------------------------------------------------
// Bias

int DevMpx::setBias(double volts)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    return setBiasImpl(volts);
}

int DevMpx::setBiasImpl(double volts)
{
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    MutexHold hold(*this);
    if (hold.result())
        return hold.result();
    // No limit check can catch a value that is not a number, and a bias supply must never
    // be handed one.
    if (std::isnan(volts))
        return logError(ZV_ERR_INVALID_ARG, "Invalid bias voltage (%f).", volts);
    if (extBiasSerial >= 0)
        initExtBias();

    double minimum;
    double maximum;
    {
        std::lock_guard<std::mutex> source(extBiasLock);
        minimum = mpxInfo.biasMin;
        maximum = mpxInfo.biasMax;
    }
    biasVolts = volts;
    if (biasVolts < minimum) {
        logError(ZV_ERR_INVALID_ARG, "Bias cannot be less than minimum (%f < %f). Using minimum (%f).", volts, minimum,
                 minimum);
        biasVolts = minimum;
    }
    if (biasVolts > maximum) {
        logError(ZV_ERR_INVALID_ARG, "Bias cannot be greater than maximum (%f > %f). Using maximum (%f).", biasVolts.load(),
                 maximum, maximum);
        biasVolts = maximum;
    }
    int result;
    std::unique_lock<std::mutex> source(extBiasLock);
    if (extBias) {
        result = extBias->setVoltage(extBiasSrcIndex, biasVolts);
        source.unlock();
    } else {
        // The pixel hardware may report events from inside the call; its listeners must find
        // the source lock free.
        source.unlock();
        result = hwMpx->setBias(biasVolts);
    }

    fireEvent(evtBiasChanged, 0);
    if (result != 0)
        return logError(ZV_ERR_HW_FAILED, "Cannot set bias voltage (%s)", hwLastError().c_str());
    return 0;
}

double DevMpx::bias() { return biasVolts; }
// The limits change with the bias source under extBiasLock (and with a reconnect).
double DevMpx::biasMin()
{
    std::lock_guard<std::mutex> hold(extBiasLock);
    return mpxInfo.biasMin;
}

double DevMpx::biasMax()
{
    std::lock_guard<std::mutex> hold(extBiasLock);
    return mpxInfo.biasMax;
}

void DevMpx::initExtBias()
{
    std::lock_guard<std::mutex> hold(extBiasLock);
    if (extBias)
        return;
    // Searched under the source lock: a source removed meanwhile is dropped by the removal
    // listener as soon as the search is over, before the device manager destroys it.
    PtrList<IDev*> sources;
    zvCore.deviceListByType(&sources, ZV_DEVTYPE_HVSOURCE);
    for (IDev* device : sources.vect()) {
        auto* source = dynamic_cast<IDevKilovolt*>(device);
        if (!source)
            continue;
        _DevInfo record{};
        device->deviceInfo(&record);
        if (extBiasSerial == 0 || record.serial == static_cast<uint32_t>(extBiasSerial)) {
            attachExtBias(source);
            return;
        }
    }
}

void DevMpx::attachExtBias(IDevKilovolt* source)
{
    extBias = source;
    mpxInfo.biasMin = source->minVoltage(extBiasSrcIndex);
    mpxInfo.biasMax = source->maxVoltage(extBiasSrcIndex);
}

void DevMpx::onDeviceRemovedWrapper(long value, long user)
{
    if (user)
        reinterpret_cast<DevMpx*>(user)->onDeviceRemoved(reinterpret_cast<IDev*>(value));
}

void DevMpx::onDeviceRemoved(IDev* device)
{
    std::lock_guard<std::mutex> hold(extBiasLock);
    if (!extBias || static_cast<IDev*>(extBias) != device)
        return;
    // Back to the pixel hardware's own bias and limits; with ExtBiasSerial still set the
    // next bias change looks for a source again.
    extBias = nullptr;
    mpxInfo.biasMin = hwBiasMin;
    mpxInfo.biasMax = hwBiasMax;
}

double DevMpx::biasSense(bool current)
{
    double& cache = current ? currentSenseCache : voltageSenseCache;
    if (!busyLock.lock())
        return cache;
    double value;
    {
        MutexHold hold(*this);
        if (hold.result()) {
            busyLock.unlock(false);
            return hold.result();
        }
        std::unique_lock<std::mutex> source(extBiasLock);
        if (extBias) {
            value = current ? extBias->currentSense(extBiasSrcIndex) : extBias->voltageSense(extBiasSrcIndex);
            cache = value;
        } else {
            source.unlock();
            double measured = 0.0;
            const int rc = current ? hwMpx->biasVoltageCurrentSense(nullptr, &measured)
                                   : hwMpx->biasVoltageCurrentSense(&measured, nullptr);
            if (rc != 0) {
                value = 0.0;
            } else {
                value = measured;
                cache = value;
            }
        }
    }
    busyLock.unlock(false);
    return value;
}

double DevMpx::biasVoltageSense()
{
    return biasSense(false);
}

double DevMpx::biasCurrentSense()
{
    return biasSense(true);
}

bool DevMpx::isBiasSenseSupported()
{
    {
        std::lock_guard<std::mutex> source(extBiasLock);
        if (extBias)
            return true;
    }
    Guard guard(*this);
    if (guard.result())
        return false;
    return hwMpx->biasVoltageCurrentSense(nullptr, nullptr) == 0;
}

// ---------------------------------------------------------------------------------------
// Sensor refresh

int DevMpx::loadSensorRefreshFromString(const char* text)
{
    std::vector<std::pair<double, double>> steps;
    for (const std::string& step : str::split(text ? text : "", ";", true, 0)) {
        std::vector<std::string> fields = str::split(step, ",", false, 0);
        if (fields.size() != 2)
            continue;
        const double seconds = stepField(fields[0], 0.0);
        // A negative time means no wait; one beyond the bound (or not a number) would hold
        // the device for as long.
        if (std::isnan(seconds) || seconds > MAX_SENSOR_REFRESH_STEP_SECONDS)
            return logError(ZV_ERR_INVALID_ARG, "SensorRefresh step time %g s is out of range (at most %g s): %s",
                            seconds, MAX_SENSOR_REFRESH_STEP_SECONDS, step.c_str());
        steps.emplace_back(seconds, stepField(fields[1], 1.0));
        if (steps.size() > MAX_SENSOR_REFRESH_STEPS)
            return logError(ZV_ERR_INVALID_ARG, "SensorRefresh has more than %zu steps", MAX_SENSOR_REFRESH_STEPS);
    }
    sensorRefreshSteps = std::move(steps);
    return 0;
}

int DevMpx::setSensorRefresh(const char* text)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (int rc = loadSensorRefreshFromString(text ? text : ""))
        return rc;
    sensorRefreshText = text ? text : "";
    return 0;
}

int DevMpx::sensorRefreshString(IString* text)
{
    MutexHold hold(*this);
    if (hold.result())
        return hold.result();
    if (text)
        text->set(sensorRefreshText.c_str());
    return 0;
}

bool DevMpx::isSensorRefreshSupported() { return !sensorRefreshSteps.empty() || mpxInfo.sensorRefreshSupported; }

bool DevMpx::isSensorRefreshEnabled() { return sensorRefreshEnabled; }

int DevMpx::enableSensorRefresh(bool enable, double seconds)
{
    if (!isSensorRefreshSupported())
        return logError(ZV_ERR_NOT_SUPPORTED, "Sensor refresh is not supported.");
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    sensorRefreshEnabled = enable;
    sensorRefreshTime = seconds;
    return 0;
}

int DevMpx::doSensorRefresh()
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    return doSensorRefreshImpl();
}

int DevMpx::doSensorRefreshImpl()
{
    MutexHold hold(*this);
    if (hold.result())
        return hold.result();
    if (!isSensorRefreshSupported())
        return 0;
    int result = 0;
    if (mpxInfo.sensorRefreshSupported) {
        result = hwMpx->doSensorRefresh();
    } else {
        double nominal = biasVolts;
        for (const auto& [seconds, factor] : sensorRefreshSteps) {
            setBiasImpl(std::max(mpxInfo.biasMin, std::min(mpxInfo.biasMax, factor * nominal)));
            if (abortRequested)
                break;
            // Whole microseconds; a negative time means no wait, and an absurd one is cut to
            // what the clock can count.
            // Looked at in slices: a stop ends the step's wait.
            if (seconds > 0) {
                const auto end = std::chrono::steady_clock::now() +
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(std::min(seconds, MAX_SENSOR_REFRESH_STEP_SECONDS)));
                while (!abortRequested && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                        std::chrono::milliseconds(10), end - std::chrono::steady_clock::now()));
            }
            if (abortRequested)
                break;
        }
        setBiasImpl(nominal);
    }
    lastSensorRefreshTime = nowSeconds();
    return result;
}

// ---------------------------------------------------------------------------------------
// Polarity and sensor description

bool DevMpx::isPolarityPositive(int chip)
{
    if (chip == -1)
        return chipPolarity.empty() ? true : chipPolarity[0];
    if (chip >= 0 && static_cast<size_t>(chip) < chipPolarity.size())
        return chipPolarity[static_cast<size_t>(chip)];
    logError(ZV_ERR_INVALID_ARG, "Invalid chip index (%d)", chip);
    return false;
}

int DevMpx::setPolarityPositive(int chip, bool positive)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (chip == -1) {
        bool failed = false;
        for (size_t i = 0; i < chipPolarity.size(); ++i) {
            chipPolarity[i] = positive;
            if (hwMpx->setPolarity(-1, positive) != 0)
                failed = true;
        }
        if (failed)
            return logError(ZV_ERR_HW_FAILED, "Could not set polarity.");
        return 0;
    }
    if (chip < 0 || static_cast<size_t>(chip) >= chipPolarity.size())
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip index (%d)", chip);
    chipPolarity[static_cast<size_t>(chip)] = positive;
    if (hwMpx->setPolarity(chip, positive) != 0)
        return logError(ZV_ERR_HW_FAILED, "Could not set polarity (%s)", hwLastError().c_str());
    return 0;
}

namespace {

// The index a sensor operation addresses (-1: the first chip), or the logged -1005.
int sensorIndex(Dev& dev, int chip, size_t count)
{
    if (count == 0)
        return dev.logError(ZV_ERR_INVALID_ARG, "No chip connected");
    if (chip == -1)
        return 0;
    if (chip < 0 || static_cast<size_t>(chip) >= count)
        return dev.logError(ZV_ERR_INVALID_ARG, "Invalid chip index (%d)", chip);
    return chip;
}

// Sets one sensor property on the addressed chip, or on every chip for -1.
template <typename V>
int setSensorField(Dev& dev, std::vector<ChipSensorInfo>& sensors, int chip, V ChipSensorInfo::*field,
                   const V& value)
{
    int index = sensorIndex(dev, chip, sensors.size());
    if (index < 0)
        return index;
    if (chip == -1) {
        for (ChipSensorInfo& sensor : sensors)
            sensor.*field = value;
    } else {
        sensors[static_cast<size_t>(index)].*field = value;
    }
    return 0;
}

} // namespace

int DevMpx::sensorTypeString(int chip, IString* text)
{
    int index = sensorIndex(*this, chip, chipSensorInfos.size());
    if (index < 0)
        return index;
    if (text)
        text->set(chipSensorInfos[static_cast<size_t>(index)].type.c_str());
    return 0;
}

double DevMpx::sensorThickness(int chip)
{
    int index = sensorIndex(*this, chip, chipSensorInfos.size());
    return index < 0 ? index : chipSensorInfos[static_cast<size_t>(index)].thickness;
}

double DevMpx::sensorPitch(int chip)
{
    int index = sensorIndex(*this, chip, chipSensorInfos.size());
    return index < 0 ? index : chipSensorInfos[static_cast<size_t>(index)].pitch;
}

int DevMpx::setSensorType(int chip, const char* type)
{
    return setSensorField(*this, chipSensorInfos, chip, &ChipSensorInfo::type, std::string(type ? type : ""));
}

int DevMpx::setSensorThickness(int chip, double thickness)
{
    return setSensorField(*this, chipSensorInfos, chip, &ChipSensorInfo::thickness, thickness);
}

int DevMpx::setSensorPitch(int chip, double pitch)
{
    int rc = setSensorField(*this, chipSensorInfos, chip, &ChipSensorInfo::pitch, pitch);
    if (rc < 0)
        return rc;
    // The pitch changes the geometry clients draw with.
    fireEvent(evtCfgChanged, 0);
    return 0;
}

// ---------------------------------------------------------------------------------------
// ADCs, trigger master

uint32_t DevMpx::adcCount()
{
    return hwMpx.with([](IHwDevMpx* hw) { return hw->adcCount(); }, 0u);
}

double DevMpx::adcValue(uint32_t index)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    uint32_t count = adcCount();
    if (index >= count)
        return logError(ZV_ERR_INVALID_ARG, "Invalid ADC index (%u > %u).", index, count);
    return hwMpx->adcValue(index);
}

bool DevMpx::isTriggerMaster()
{
    return hwMpx.with([](IHwDevMpx* hw) { return hw->isTriggerMaster(); }, false);
}

// ---------------------------------------------------------------------------------------
// Reconnecting and closing

int DevMpx::reconnect()
{
    // The busy lock for the whole reconnect: the other guarded calls are refused at once
    // (-1024) rather than waiting out the pause. The device mutex is held only while the
    // hardware is closed and opened again, not through the pause.
    BusyHold busy(*this);
    if (busy.result())
        return busy.result();
    // A removal (unplug) waits for the reconnect as for a run, and the reconnect gives up
    // once the removal began: after it the hardware device may be freed by its library.
    RunScope run(*this);
    auto removed = [this] {
        return isClosing() ? logError(ZV_ERR_DEVICE_BUSY, "Device reconnection failed: the device was removed.") : 0;
    };
    if (int rc = removed())
        return rc;
    {
        MutexHold hold(*this);
        if (hold.result())
            return hold.result();
        closeDevice();
        hwMpx->closeDevice();
        hwLeftClosed = true;
        // A reconnect that fails leaves the hardware closed: its parameter list is gone, and
        // the closing save at a later removal must not read it.
        takeHardwareParams();
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(reconnectDelayMs);
    while (std::chrono::steady_clock::now() < end && !isClosing())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (int rc = removed())
        return rc;
    MutexHold hold(*this);
    if (hold.result())
        return hold.result();
    int result = hwMpx->initDevice();
    if (result == 0) {
        hwLeftClosed = false;
        result = initDevice();
        Dev::reconnect();
    }
    if (result != 0)
        return logError(result, "Device reconnection failed.");
    return logError(0, "Device reconnected.");
}

int DevMpx::closeDevice()
{
    // Runs given up on by the closing (a start that never answers) are not waited for again.
    if (runsAbandoned()) {
        abortForClosing();
    } else {
        if (isAcquisitionRunning())
            abortOperation();
        endContinuousThread();
    }
    // A device that is closed for good (unplugged, the core's exit) saves its configuration
    // from the core's copy whatever holds the busy lock: a run left inside a start that never
    // answers keeps it to no end, and the device is never closed again to save it later. A
    // device whose hardware was handed back (the shell that stays under such a run) has let
    // its configuration go and writes nothing.
    if (writeCfgOnClose && zvCore.saveSettingsOnExit() && !hardwareReleased() && !hwLeftClosed) {
        if (isClosing()) {
            ClosingSave closing(*this);
            saveConfigToFile(nullptr);
        } else {
            saveConfigToFile(nullptr);
        }
    }
    return Dev::closeDevice();
}

int DevMpx::executeCE(uint16_t command, void** args, void* result)
{
    // Commands 1 and 2 open and close the hardware; the core device follows them first.
    if (command == 1) {
        int status = initDevice();
        if (status != 0)
            return status;
    } else if (command == 2) {
        int status = closeDevice();
        if (status != 0)
            return status;
    }
    const int status = Dev::executeCE(command, args, result);
    if (command == 1 || command == 2) {
        if (status == 0)
            hwLeftClosed = command == 2;
        takeHardwareParams();
    }
    return status;
}

// ---------------------------------------------------------------------------------------
// What the chip families answer

int DevMpx::resetMedipix() { return logError(ZV_ERR_NOT_SUPPORTED, "Chip reset is not supported by this device."); }

int DevMpx::eraseMatrix() { return logError(ZV_ERR_NOT_SUPPORTED, "Matrix erase is not supported by this device."); }

IMpxPixCfg* DevMpx::createCopyOfPixCfg()
{
    logError(ZV_ERR_NOT_SUPPORTED, "This device has no pixel configuration to copy.");
    return nullptr;
}

int DevMpx::setPixCfg(const IMpxPixCfg*) { return 0; }
IMpxDacs* DevMpx::dacs() { return nullptr; }
IMpxDacs* DevMpx::createCopyOfDacs() { return nullptr; }
int DevMpx::setDacs(const IMpxDacs*) { return 0; }
int DevMpx::refreshDacs() { return 0; }
int DevMpx::refreshPixelCfg() { return 0; }
uint32_t DevMpx::dataType() { return 2; }
uint32_t DevMpx::chipType() { return 2; }
int DevMpx::loadConfigFromInDevParams() { return 0; }
int DevMpx::analogDac(uint32_t, uint32_t, double*, bool) { return 0; }

int DevMpx::setSpacingPixCfg(uint32_t, uint32_t)
{
    return logError(ZV_ERR_NOT_SUPPORTED, "Pixel spacing is not supported by this device.");
}

int DevMpx::setTestPulseSpacingPixCfg(uint32_t, uint32_t, bool)
{
    return logError(ZV_ERR_NOT_SUPPORTED, "Test-pulse spacing is not supported by this device.");
}

void DevMpx::loadOrWriteConfig(IMpxPixCfg* pixCfg, IMpxDacs* dacs)
{
    if (readCfgOnInit) {
        settingUpConfig = true;
        const int loaded = DevMpx::loadConfigFromFile(nullptr);
        settingUpConfig = false;
        if (loaded == 0)
            return;
    }
    pixCfg->setToDevice();
    dacs->setToDevice();
}

int DevMpx::rewriteDacs(IMpxDacs* dacs)
{
    {
        Guard guard(*this);
        if (guard.result())
            return guard.result();
    }
    // Outside the guard, as copyDacsToDevice writes (the writes lock, then the device).
    int result = dacs ? dacs->setToDevice() : 0;
    if (result != 0)
        return logError(result, "Cannot refresh DACs (%s)", hwLastError().c_str());
    return 0;
}

int DevMpx::spacingOfPixCfg(IMpxPixCfg* cfg, uint32_t spacing, uint32_t index)
{
    return cfg ? cfg->setSpacingPixCfg(spacing, index) : DevMpx::setSpacingPixCfg(spacing, index);
}

int DevMpx::testPulseSpacingOfPixCfg(IMpxPixCfg* cfg, uint32_t spacing, uint32_t index, bool manualTpBits)
{
    return cfg ? cfg->setTestPulseSpacingPixCfg(spacing, index, manualTpBits)
               : DevMpx::setTestPulseSpacingPixCfg(spacing, index, manualTpBits);
}

void DevMpx::fillInterpolationBadPixelsFromPixCfg() {}

} // namespace zv
