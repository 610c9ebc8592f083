/*
 * Presents several UMpx2Dev boards as one detector whose chips are numbered through, board after
 * board, in the order of the descriptions. Calls either go to the boards in turn or are mapped by
 * the chip table to one board and its local chip number; matrices and DAC lists are cut into
 * consecutive pieces the same way. initDevice has to succeed first, since it fills the board list,
 * the chip table and the chip IDs that the rest relies on. An acquisition runs on its own thread,
 * which starts the boards, waits for them and sends events; a running flag, an abort flag and a
 * count of living threads tie it to start, stop and close.
 */
#include "uladdev.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <thread>

#include "ampx2dev.h"
#include "strutils.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "databuff.h"
#include "zverrors.h"

namespace HwBrennor {

namespace {

// The ladder whose acquisition thread is the calling thread (so a close from inside an event
// does not wait for itself).
thread_local const ULadDev* acqThreadOf = nullptr;
// How long closing waits for a running acquisition thread to end.
constexpr double kThreadEndSeconds = 30.0;

} // namespace

ULadDev::ULadDev(zv::IZarvo* zarvo, const char* logs, FileLog* log, const char* settings,
                 const std::vector<std::string>& descs)
    : descriptions(descs), core(zarvo), ladLog(log), logsDir(logs ? logs : "."),
      settingsPath(settings ? settings : "")
{
    info.name = name.c_str();
    info.type = ZV_DEVINFO_TYPE_BRENNOR;
    info.vendor = ZV_DEVINFO_VENDOR_KORVANE;
    info.serial = 1;
    info.dataFormat = ZV_DATAFORMAT_FRAME;
    mpxInfo.chipType = ZV_CHIPTYPE_TPX;
    mpxInfo.acqTimeMin = 4e-08;
    mpxInfo.acqTimeMax = 86400.0;
    mpxInfo.supportedAcqTypes = 0;
    mpxInfo.supportedAcqModes = 0;
    mpxInfo.sensorRefreshSupported = false;
    mpxInfo.dataFormats[0] = ZV_DATAFORMAT_FRAME;
    // Without a core there are no parameter managers, so later uses have to test both pointers, as
    // the destructor does.
    if (core) {
        params = core->createParamMgr();
        inDeviceParams = core->createParamMgr();
    }
    if (params)
        params->createString("Version", "Version", "Version 1.0", nullptr, 0, ZV_PAR_READONLY);
}

// The thread is stopped before the boards are deleted because acqFunc works on the board list
// without a lock.
ULadDev::~ULadDev()
{
    stopThread();
    closeDevices();
    if (params)
        params->destroy();
    if (inDeviceParams)
        inDeviceParams->destroy();
}

int ULadDev::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    ladLog.error(code, format, args);
    va_end(args);
    return code;
}

// Logs a board's failure under the ladder's own log and hands the same code back, so a caller can
// return it directly.
int ULadDev::deviceError(UMpx2Dev* device, int code)
{
    return logError(code, "Device %s reported error: %s", device->description().c_str(), device->lastError().c_str());
}

// acqFunc calls this function on the acquisition thread, and the two members are set without a
// lock, so it belongs before startAcquisition.
void ULadDev::setEventFunc(zv::HwDevEventFunc func, void* user)
{
    eventFunc = func;
    eventUser = user;
}

void ULadDev::setLogMsgFunc(zv::HwLogMsgFunc func, void* user)
{
    ladLog.setLogMsgFunc(func, user);
}

int ULadDev::devInfo(zv::_DevInfo* out)
{
    if (out)
        *out = info;
    return 0;
}

int ULadDev::devMpxInfo(zv::_devMpxInfo* out)
{
    if (out)
        *out = mpxInfo;
    return 0;
}

int ULadDev::devMpx2Info(zv::_devMpx2Info* out)
{
    if (out)
        *out = mpx2Info;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Devices

int ULadDev::initDevice()
{
    // A repeated bring-up starts from nothing: the thread ends first, then the old boards go, then
    // the IDs, which closeDevices leaves alone.
    stopThread();
    closeDevices();
    chipIds.clear();
    for (const std::string& description : descriptions) {
        auto* device = new UMpx2Dev(description.c_str(), core, logsDir.c_str(), settingsPath.c_str());
        if (device->initDevice() != 0) {
            ladLog.message(str::format("Initialization of Brennor device %s failed: %s", description.c_str(),
                                       device->lastError().c_str()));
            delete device;
            // Whole or absent: a readout opened without one of its boards would be listed
            // short, under other chip IDs, with a default configuration.
            closeDevices();
            chipIds.clear();
            return logError(-1, "Board %s of the old Brennor readout cannot be opened: it is opened only with all "
                                "of its boards", description.c_str());
        }
        ladLog.message(str::format("Initialized Brennor device %s", description.c_str()));
        devices.push_back(device);
        const std::vector<std::string> ids = device->chipIDs();
        chipIds.insert(chipIds.end(), ids.begin(), ids.end());
        chips.add(device, device->chipCount());
    }
    // Each chip adds 256 x 256 = 65536 pixels, so three chips report 196608.
    mpxInfo.pixelCount = chips.count() * 65536;
    mpxInfo.chipCount = chips.count();
    if (chips.count() == 0) {
        chipIds.clear();
        return logError(-1, "No chip found on the old Brennor devices");
    }
    // Brought up again (a reconnect) with other chips than it had: closed with the reason
    // rather than listed under other chips' names.
    const std::string refused = checkChipIds(str::join(descriptions, ", "), chipIds, 0, std::string());
    if (!refused.empty()) {
        closeDevices();
        // chipIDList keeps answering from this list after the refusal, so the IDs just read must
        // not stay in it.
        chipIds = knownChipIds();
        return logError(-1, "%s", refused.c_str());
    }
    connected = true;
    return 0;
}

// Leaves chipIds untouched, so chipIDList still answers after a close. Needs the acquisition
// thread to be gone, as the boards it uses are deleted here.
void ULadDev::closeDevices()
{
    connected = false;
    for (UMpx2Dev* device : devices) {
        device->closeDevice();
        delete device;
    }
    devices.clear();
    chips.clear();
}

int ULadDev::closeDevice()
{
    stopThread();
    closeDevices();
    return 0;
}

// Asks the boards only when no acquisition runs and its thread has ended within the wait;
// otherwise the answer is false, meaning not known to be lost. One lost board is enough for true.
bool ULadDev::linkLost()
{
    if (!connected || running || !waitForThreads(threadsAlive, kThreadWaitSeconds))
        return false;
    return std::any_of(devices.begin(), devices.end(), [](UMpx2Dev* device) { return device->linkLost(); });
}

int ULadDev::chipIDList(zv::IStrList* ids)
{
    if (ids)
        for (const std::string& id : chipIds)
            ids->add(id.c_str());
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Operations over the devices

int ULadDev::resetMedipix()
{
    // The boards' results are dropped here, unlike in the operations below, which stop at the
    // first board that fails.
    for (UMpx2Dev* device : devices)
        device->resetMedipix();
    return 0;
}

int ULadDev::eraseMatrix()
{
    for (UMpx2Dev* device : devices)
        if (int rc = device->eraseMatrix())
            return deviceError(device, rc);
    return 0;
}

// On a failure the boards before the failing one have already been given the new bias, while those
// after it have not been called.
int ULadDev::setBias(double volts)
{
    for (UMpx2Dev* device : devices)
        if (int rc = device->setBias(volts))
            return deviceError(device, rc);
    return 0;
}

int ULadDev::setTimepixClock(double* clock)
{
    if (!clock)
        return logError(ZV_ERR_INVALID_ARG, "Invalid Timepix clock (none given)");
    // The same pointer goes to the boards in turn, so whatever one board writes through it is what
    // the next one reads.
    for (UMpx2Dev* device : devices)
        if (int rc = device->setTimepixClock(clock))
            return deviceError(device, rc);
    return 0;
}

// The outputs are zeroed even though the call is refused, so a caller that ignores the result does
// not read uninitialised values.
int ULadDev::biasVoltageCurrentSense(double* volts, double* current)
{
    if (volts)
        *volts = 0;
    if (current)
        *current = 0;
    return ZV_ERR_NOT_SUPPORTED;
}

int ULadDev::analogValue(uint32_t index, double* value)
{
    int local = 0;
    // The range test comes before the cast, since an index such as 0xFFFFFFFF would otherwise turn
    // into -1.
    UMpx2Dev* device = index <= uint32_t(INT32_MAX) ? chips.find(int(index), &local) : nullptr;
    if (!device)
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip index: %u", index);
    if (int rc = device->analogValue(uint32_t(local), value))
        return deviceError(device, rc);
    return 0;
}

double ULadDev::adcValue(uint32_t index)
{
    // An error comes back as the error code converted to double, in place of a reading.
    if (index >= adcCount())
        return logError(ZV_ERR_INVALID_ARG, "Invalid ADC index.");
    // Sixteen ADC channels per board: index 18 gives board 18 >> 4 = 1 and channel 18 & 15 = 2.
    return devices[index >> 4]->adcValue(index & 15);
}

int ULadDev::setDacs(const uint16_t* values, uint32_t count, int chip)
{
    return setMpx2Dacs(values, count, chip, 0, 0, 0, 0);
}

// Takes the DAC values of the whole ladder even when one chip is addressed. chip -1 programs every
// board; another number programs just the board that owns it.
int ULadDev::setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int senseChip, int dacCode, int mode,
                         uint32_t extra)
{
    const size_t needed = size_t(chips.count()) * UMpx2Dev::kDacs;
    if (!values || count < needed)
        return logError(ZV_ERR_INVALID_ARG, "Invalid DAC count (%u values, the chips need %zu)", values ? count : 0,
                        needed);
    int localChip = -1;
    UMpx2Dev* owner = chip != -1 ? chips.find(chip, &localChip) : nullptr;
    if (chip != -1 && !owner)
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip index: %d", chip);
    int localSense = 0;
    // A senseChip of 0 is not looked up, so each board programmed gets 0 as its local sense chip.
    UMpx2Dev* senseOwner = senseChip != 0 ? chips.find(senseChip, &localSense) : nullptr;
    size_t offset = 0; // ladder chips before the current device
    for (UMpx2Dev* device : devices) {
        const int count = device->chipCount();
        if (owner && owner != device) {
            offset += size_t(count);
            continue;
        }
        // A sense chip of another device is no selection in this one.
        const bool senseHere = !senseOwner || senseOwner == device;
        // With boards of 2 and 1 chips, chip 2 skips the first board, leaving offset 2 and local
        // chip 0, and the values start at the third chip's block.
        const int rc = device->setMpx2Dacs(values + offset * size_t(device->dacCount()),
                                           uint32_t(count * device->dacCount()), localChip,
                                           senseHere ? localSense : -1, dacCode, mode, extra);
        if (rc != 0)
            return deviceError(device, rc);
        if (owner)
            return 0;
        offset += size_t(count);
    }
    return 0;
}

// A larger buffer is accepted and its tail ignored; null is reported as size 0. Checking before
// the first board is touched means a short buffer changes nothing.
int ULadDev::checkMatrix(const uint16_t* values, size_t count)
{
    const size_t needed = size_t(chips.count()) * 65536;
    if (!values || count < needed)
        return logError(ZV_ERR_INVALID_ARG, "Invalid size for matrix (%lu < %lu)", values ? (unsigned long)count : 0ul,
                        (unsigned long)needed);
    return 0;
}

int ULadDev::readMatrix(uint16_t* values, size_t count, bool convert)
{
    if (int rc = checkMatrix(values, count))
        return rc;
    size_t at = 0;
    for (UMpx2Dev* device : devices) {
        // With boards of 2 and 1 chips the second board's part starts at value 131072. A board
        // without chips is skipped and takes no space.
        const size_t n = size_t(device->chipCount()) * 65536;
        if (n)
            if (int rc = device->readMatrix(values + at, n, convert))
                return deviceError(device, rc);
        at += n;
    }
    return 0;
}

// A board failure ends the write there; the boards before it keep their new contents.
int ULadDev::writeMatrix(const uint16_t* values, size_t count, bool convert)
{
    if (int rc = checkMatrix(values, count))
        return rc;
    size_t at = 0;
    for (UMpx2Dev* device : devices) {
        const size_t n = size_t(device->chipCount()) * 65536;
        if (n)
            if (int rc = device->writeMatrix(values + at, n, convert))
                return deviceError(device, rc);
        at += n;
    }
    return 0;
}

int ULadDev::setPixelCfg(const uint8_t* bytes, size_t size)
{
    if (!bytes && size)
        return logError(ZV_ERR_INVALID_ARG, "Invalid pixel configuration (no data for %zu bytes)", size);
    // One byte per pixel becomes one 16-bit word, written without further conversion. The size is
    // checked by writeMatrix, so at least 65536 bytes per chip are needed.
    std::vector<uint16_t> words(size);
    for (size_t i = 0; i < size; ++i)
        words[i] = AMpx2Dev::pixelWord(bytes[i], true);
    return writeMatrix(words.data(), words.size(), false);
}

// ---------------------------------------------------------------------------------------------
// Acquisition

void ULadDev::sendEvent(uint32_t event, long value)
{
    if (eventFunc)
        eventFunc(event, value, eventUser);
}

int ULadDev::startAcquisition(uint32_t count, double time)
{
    // Test and set are one step, so of two simultaneous starts one gets the busy error. The abort
    // flag is cleared only afterwards, so a refused start cannot cancel a stop meant for the
    // running series.
    if (running.exchange(true))
        return logError(ZV_ERR_DEVICE_BUSY, "An acquisition is already running");
    abortRequest = false;
    acqTime = time;
    frameCount = count;
    for (UMpx2Dev* device : devices)
        if (int rc = device->prepareAcquisition(time)) {
            running = false;
            return deviceError(device, rc);
        }
    // Counted before the start, because the new thread may finish and count itself down before
    // start returns.
    ++threadsAlive;
    if (ThreadWrapper::start(&ULadDev::threadEntry, this) != 0) {
        --threadsAlive;
        running = false;
        return logError(ZV_ERR_OPERATION_FAILED, "Cannot start the acquisition thread");
    }
    return 0;
}

void ULadDev::threadEntry(void* ladder)
{
    static_cast<ULadDev*>(ladder)->acqFunc();
}

// Runs the series frame by frame until the count is reached, a board fails or a stop is seen. A
// count of 0 starts no board and goes straight to the finished event.
void ULadDev::acqFunc()
{
    acqThreadOf = this;
    uint32_t event = ZV_HWEVT_ACQ_FINISHED;
    long value = 0;
    const uint32_t frames = frameCount;
    for (uint32_t i = 0; i < frames && event == ZV_HWEVT_ACQ_FINISHED; ++i) {
        // All boards are started before the first wait, so their exposures overlap instead of
        // following one another.
        for (UMpx2Dev* device : devices)
            if (int rc = device->startAcquisition()) {
                deviceError(device, rc);
                event = ZV_HWEVT_ACQ_FAILED;
                value = -1;
                break;
            }
        if (event != ZV_HWEVT_ACQ_FINISHED)
            break;
        for (UMpx2Dev* device : devices) {
            if (int rc = device->waitForAcqFinish()) {
                deviceError(device, rc);
                event = ZV_HWEVT_ACQ_FAILED;
                value = -1;
                break;
            }
            // After a stop the remaining boards are not waited for, yet the data event for this
            // frame is still sent before the series ends as aborted.
            if (abortRequest)
                break;
        }
        if (event != ZV_HWEVT_ACQ_FINISHED)
            break;
        sendEvent(ZV_HWEVT_DATA_READY, long(i));
        if (abortRequest)
            event = ZV_HWEVT_ACQ_ABORTED;
    }
    // Catches a stop that the loop did not see, such as one set when the count is 0.
    if (event == ZV_HWEVT_ACQ_FINISHED && abortRequest)
        event = ZV_HWEVT_ACQ_ABORTED;
    // Cleared before the closing event so that its handler can start the next series. The old
    // thread is still counted then, which is why threadsAlive is a count and not a flag.
    running = false;
    sendEvent(event, value);
    acqThreadOf = nullptr;
    // The last touch of the ladder.
    --threadsAlive;
}

int ULadDev::stopAcquisition()
{
    // The flag is set before the boards are stopped, so a wait that returns because of the stop
    // already finds it. Returns without waiting for the thread; stopThread does that.
    abortRequest = true;
    for (UMpx2Dev* device : devices)
        device->stopAcquisition();
    return 0;
}

void ULadDev::stopThread()
{
    // On the acquisition thread itself, as in an event handler that closes the ladder, waiting
    // would block until the timeout, so it returns at once.
    if (threadsAlive == 0 || acqThreadOf == this)
        return;
    stopAcquisition();
    if (!waitForThreads(threadsAlive, kThreadEndSeconds))
        logError(ZV_ERR_OPERATION_FAILED, "The acquisition thread did not end within %g s", kThreadEndSeconds);
}

// Reads the counters from the boards at the time of the call; no frame is kept. The image is one
// row of chips, 768 x 256 for three. Null when there is no core, no chip or a failed read.
zv::IData* ULadDev::lastData()
{
    if (!core || !core->dataMgr() || chips.count() == 0)
        return nullptr;
    zv::IMpxFrame* frame = core->dataMgr()->createFrame(chips.count() * 256, 256, ZV_FRAMETYPE_I16);
    if (!frame)
        return nullptr;
    zv::RefDataBuff<uint8_t> view;
    // The frame holds 16-bit pixels, so half its byte size is the value count that readMatrix
    // checks against the chips.
    if (frame->data(&view) != 0 ||
        readMatrix(reinterpret_cast<uint16_t*>(view.dataByte()), size_t(view.byteSize() / 2), true) != 0) {
        frame->destroy();
        return nullptr;
    }
    return frame;
}

} // namespace HwBrennor
