/*
 * Runs several Medipix3 boards as one device whose members acquire on their own and report through
 * events. devEventFunc receives a member's event, copies its frame into that member's slice of
 * frameBuffer and sets memberDone; acqFunc collects memberDone from each record and announces the
 * assembled frame. readMatrix then copies frameBuffer out and sets frameTaken in the records,
 * which lets the handlers store the next frame. initDevice must have built members, records, chip
 * numbering and frameBuffer before a series starts. At the end of a series, the waiting handlers
 * are released before the members' threads are waited for.
 */
#include "mpx3laddev.h"

#include <cmath>
#include <cstring>

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

#include "strutils.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxFrame.h"
#include "zv/containers.h"
#include "zv/zvcapi.h"
#include "zverrors.h"

namespace HwBrennor {

Mpx3LadDev::Mpx3LadDev(zv::IZarvo* zarvo, const char* logs, FileLog* libLog, const char* settings,
                       const std::vector<std::string>& memberDescriptions)
    : LadDev(zarvo, logs, libLog, settings, memberDescriptions)
{
    mpxInfo.chipType = ZV_CHIPTYPE_MPX3;
    mpxInfo.supportedAcqModes = ZV_ACQMODE_TRG_HWSTART | ZV_ACQMODE_TRG_HWSTOP | ZV_ACQMODE_TDI;
    initParameters();
}

// Closing runs here, while records, frameBuffer and the other fields of this class still exist,
// because the series thread and the members' event handlers use them.
Mpx3LadDev::~Mpx3LadDev()
{
    closeDevice();
}

void Mpx3LadDev::acqFuncWrapper(void* ladder)
{
    static_cast<Mpx3LadDev*>(ladder)->acqFunc();
}

// The record given to setEventFunc comes back with each event and carries both the ladder and the
// member's index, so one static function serves all members.
void Mpx3LadDev::devEventFuncWrapper(uint32_t type, long value, void* record)
{
    auto* info = static_cast<DevEventInfo*>(record);
    info->ladder->devEventFunc(type, value, info);
}

// Forwards writes only and returns 0 in every case, so it reacts to a change but never refuses
// one.
int Mpx3LadDev::paramReadSetFunc(zv::IParam* param, bool read, long user)
{
    auto* self = reinterpret_cast<Mpx3LadDev*>(user);
    if (self && param && !read)
        self->onWriteParam(param);
    return 0;
}

void Mpx3LadDev::initParameters()
{
    if (!params)
        return;
    const uint32_t sv = ZV_PAR_SAVETOSTG;
    params->createString("HwLibVer", "Library Version", Mpx3Dev::kLibVersion, nullptr, 0, ZV_PAR_READONLY);
    params->createString("Firmware", "Firmware", "", nullptr, 0, ZV_PAR_READONLY);
    params->createString("DeviceSerials", "Device Serials", "", nullptr, 0, ZV_PAR_READONLY);
    params->createBOOL("DebugLog", "Debug log file", 0, &Mpx3LadDev::paramReadSetFunc, reinterpret_cast<long>(this),
                       sv);
    params->createBOOL("Synced", "Internally synchronized acquisition", 0, nullptr, 0, sv);
    params->createByte("TriggerStg", "Settings of trigger [log 0|log 1|rising edge|falling edge]", 0, nullptr, 0, sv);
    params->createBOOL("TriggerTdiSeries", "Single Trigger in TDI mode for whole acq. series [true|false]", 0,
                       nullptr, 0, sv);
    params->createByte("TriggerOutLevel", "Trigger out active level [log 0|log 1]", 0, nullptr, 0, sv);
    params->createI32("TdiRowCount", "Number of rows to read in TDI mode (1 is default)", 1, nullptr, 0, sv);
}

// A missing file or key leaves debugLog as it was.
void Mpx3LadDev::loadSettings()
{
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    if (ini.LoadFile(settingsPath.c_str()) < 0)
        return;
    debugLog = ini.GetBoolValue("Settings", "DebugLog", debugLog);
}

// The structure starts zeroed, so a member that fills in nothing counts as having no chips.
uint32_t Mpx3LadDev::memberChips(Mpx3Dev* member)
{
    zv::_devMpxInfo memberInfo{};
    member->devMpxInfo(&memberInfo);
    return memberInfo.chipCount;
}

// ---- bring-up and identity ------------------------------------------------------------------

int Mpx3LadDev::initDevice()
{
    // Closing first removes the members and records of an earlier bring-up, so that the loop below
    // starts from empty lists.
    closeDevice();
    logFunction("Init Device");
    loadSettings();
    chipIds.clear();
    chips.clear();
    std::string serials;
    // The range is compared by magnitude, so negative voltages work too: the smallest minimum and
    // the largest maximum win. Members with maxima of 100 and -300 give -300; minima of 5 and 10
    // give 5.
    double biasMin = 1000.0, biasMax = 0.0;
    for (const std::string& description : descriptions) {
        Mpx3Dev* member = addMember(description);
        if (!member)
            return failWithoutMember(description);
        auto* record = new DevEventInfo;
        record->ladder = this;
        record->member = member;
        // addMember has already appended the member, so its index is the size less one. records
        // therefore runs parallel to members, and readMatrixFromDevice uses this index to find the
        // member's slice.
        record->index = members.size() - 1;
        member->setEventFunc(&Mpx3LadDev::devEventFuncWrapper, record);
        // The ladder owns the record, while the member only holds a pointer to it; closeDevice
        // deletes it after the member is closed.
        records.push_back(record);
        zv::StrList ids;
        member->chipIDList(&ids);
        for (const std::string& id : ids.vect())
            chipIds.push_back(id);
        chips.add(member, int(memberChips(member)));
        serials += member->serialNum() + " ";
        zv::_devMpxInfo memberInfo{};
        member->devMpxInfo(&memberInfo);
        if (std::fabs(memberInfo.biasMin) < std::fabs(biasMin))
            biasMin = memberInfo.biasMin;
        if (std::fabs(memberInfo.biasMax) > std::fabs(biasMax))
            biasMax = memberInfo.biasMax;
        setFirmware(member->firmware());
    }
    if (members.size() == 1)
        info.serial = str::toNumDef<int>(members[0].first->serialNum(), 1);
    mpxInfo.chipCount = chips.count();
    mpxInfo.pixelCount = chips.count() * uint32_t(kChipPixels);
    mpxInfo.biasMin = biasMin;
    mpxInfo.biasMax = biasMax;
    // Sized once per bring-up to one value per pixel of the ladder. Handlers write into it without
    // a lock, each in its own slice, so it must not be resized while a series runs.
    frameBuffer.assign(size_t(chips.count()) * kChipPixels, 0);
    setSerials(serials);
    if (chips.count() == 0) {
        chipIds.clear();
        return -1;
    }
    if (const int refused = refuseOtherChips())
        return refused;
    // Set only after the chip check, so an early return above has not marked the ladder as
    // connected.
    connected = true;
    if (FileLog* log = ladLog.fileLog()) {
        log->logLevel = debugLog ? LL_DBG : LL_ERR;
        log->logNoTime(LL_ERR, "\n\n\n\n");
    }
    return 0;
}

int Mpx3LadDev::closeDevice()
{
    // The log line is written only when there is something to close, which keeps repeated calls
    // quiet.
    if (!members.empty())
        logFunction("Close Device");
    // A member ends its own thread (and so its calls into the records) as it is closed.
    closeMembers();
    for (DevEventInfo* record : records)
        delete record;
    records.clear();
    return 0;
}

int Mpx3LadDev::devMpx3Info(zv::_devMpx3Info* out)
{
    if (out)
        *out = mpx3Info;
    return 0;
}

void Mpx3LadDev::onWriteParam(zv::IParam* param)
{
    if (std::strcmp(param->name(), "DebugLog") != 0)
        return;
    // A DebugLog switched on in the settings file wins: writing false to the parameter then leaves
    // logging enabled.
    const bool enabled = param->getBOOL() || debugLog;
    if (FileLog* log = ladLog.fileLog()) {
        log->logLevel = enabled ? LL_DBG : LL_MSG;
        log->log(0, LL_MSG, str::format("Debug log enabled: %d\n", enabled ? 1 : 0));
    }
    for (const auto& m : members)
        m.first->setDebugLog(enabled);
}

// ---- fan-out operations -----------------------------------------------------------------------

int Mpx3LadDev::resetMedipix()
{
    logFunction("Reset Medipix");
    for (const auto& m : members)
        m.first->resetMedipix();
    return 0;
}

int Mpx3LadDev::eraseMatrix()
{
    logFunction("Erase Medipix");
    return forEachMember([](Mpx3Dev* m) { return m->eraseMatrix(); });
}

int Mpx3LadDev::setBias(double volts)
{
    logFunction("Set Bias");
    logDebug("Set Bias: %f", volts);
    return forEachMember([volts](Mpx3Dev* m) { return m->setBias(volts); });
}

int Mpx3LadDev::biasVoltageCurrentSense(double* volts, double* current)
{
    if (!volts && !current)
        return 0;
    // Only the first member is measured, and not while a series runs; during a series the caller
    // gets the values stored last.
    if (!running && !members.empty())
        members[0].first->biasVoltageCurrentSense(&biasVoltage, &biasCurrent);
    if (volts)
        *volts = biasVoltage;
    if (current)
        *current = biasCurrent;
    // Both values at exactly 0 count as no measurement and give -1.
    return biasVoltage == 0.0 && biasCurrent == 0.0 ? -1 : 0;
}

int Mpx3LadDev::setAcqMode(uint32_t mode)
{
    // Only stored here; the members receive it in the next prepareAcq, unless "Synced" replaces it
    // with mode 1.
    acqMode = mode;
    return 0;
}

int Mpx3LadDev::setConfig(zv::_mpx3Config config)
{
    return forEachMember([&config](Mpx3Dev* m) { return m->setConfig(config); });
}

int Mpx3LadDev::sendTestPulses(uint32_t count, double period, const uint8_t* ctpr)
{
    return forEachMember([&](Mpx3Dev* m) { return m->sendTestPulses(count, period, ctpr); });
}

int Mpx3LadDev::setDacs(const uint16_t* values, uint32_t count, int chip)
{
    SyncHold hold(acqLock);
    logFunction("Set Dacs");
    if (const int rc = checkConnected())
        return rc;
    int local = -1;
    Mpx3Dev* owner = nullptr;
    // Chip -1 addresses all chips: owner stays null and each member receives -1 as its local chip.
    if (chip != -1 && !(owner = chips.find(chip, &local)))
        return logError(1, "Invalid chip index: %u", unsigned(chip));
    // The whole ladder's values are required even for a single chip, because the owner's slice is
    // found by its position in the full array.
    const size_t needed = kDacsPerChip * chips.count();
    if (!values || count < needed)
        return logError(ZV_ERR_INVALID_ARG, "Invalid DAC count (%u values for %zu needed)", values ? count : 0, needed);
    size_t offset = 0;
    for (const auto& m : members) {
        const size_t slice = kDacsPerChip * memberChips(m.first);
        // Slices of other members are skipped. With boards of 1 and 2 chips and ladder chip 2, the
        // offset moves on by one chip's DACs, and the second board gets two chips' worth with
        // local chip 1.
        if (owner && owner != m.first) {
            offset += slice;
            continue;
        }
        if (m.first->setDacs(values + offset, uint32_t(slice), local) != 0)
            return memberError(m.first);
        if (owner)
            return 0;
        offset += slice;
    }
    return 0;
}

int Mpx3LadDev::senseDac(uint32_t chip, uint32_t dac)
{
    // The ladder's chip number is translated to the owner's own, and the owner's result is
    // returned unchanged. The lock keeps other DAC and matrix writes away during the measurement.
    SyncHold hold(acqLock);
    int local = 0;
    Mpx3Dev* owner = findChip(chip, &local);
    if (!owner)
        return logError(1, "Invalid chip index: %u", chip);
    return owner->senseDac(uint32_t(local), dac);
}

// ---- pixel configuration and matrix -----------------------------------------------------------

int Mpx3LadDev::setPixelCfg(const uint8_t* bytes, size_t count)
{
    SyncHold hold(acqLock);
    logFunction("Set Pixel Cfg");
    if (const int rc = checkConnected())
        return rc;
    const size_t needed = kCfgBytesPerChip * chips.count();
    if (!bytes || count < needed)
        return logError(ZV_ERR_INVALID_ARG, "Invalid size for pixel configuration (%zu < %zu)", bytes ? count : 0,
                        needed);
    size_t offset = 0;
    for (const auto& m : members) {
        // Slices are measured in configuration bytes, not pixels, and the bytes are passed on
        // unconverted. The first failing member ends the loop, with the members before it already
        // configured.
        const size_t slice = kCfgBytesPerChip * memberChips(m.first);
        if (m.first->setPixelCfg(bytes + offset, slice) != 0)
            return memberError(m.first);
        offset += slice;
    }
    return 0;
}

int Mpx3LadDev::writeMatrix(uint32_t* values, size_t size, bool convert)
{
    SyncHold hold(acqLock);
    logFunction("Write matrix");
    if (const int rc = checkConnected())
        return rc;
    const size_t needed = size_t(chips.count()) * kChipPixels;
    if (!values || size < needed)
        return logError(1, "Invalid size for matrix (%lu < %lu)", (unsigned long)(values ? size : 0),
                        (unsigned long)needed);
    size_t offset = 0;
    for (const auto& m : members) {
        // The member's share is its chip count times the pixels of a chip, so boards with
        // different chip counts can be mixed.
        const size_t n = memberChips(m.first) * kChipPixels;
        if (m.first->writeMatrix(values + offset, n, convert) != 0)
            return memberError(m.first);
        offset += n;
    }
    return 0;
}

// Each member's handler waits on an event of its own, so all records must be signalled; one left
// out would hold back that member's next frame.
void Mpx3LadDev::setMatrixRead()
{
    for (DevEventInfo* record : records)
        record->frameTaken.set();
}

int Mpx3LadDev::readMatrix(uint32_t* matrix, size_t size, bool convert)
{
    // Sampled once, so that the whole call treats the frame the same way even if the series ends
    // meanwhile.
    const bool series = running;
    if (!series)
        logFunction("Read matrix");
    if (!connected) {
        setMatrixRead();
        return checkConnected();
    }
    const size_t needed = size_t(chips.count()) * kChipPixels;
    if (!matrix || size < needed) {
        // The members must not wait for a frame that will never be taken.
        setMatrixRead();
        return logError(1, "Invalid size for matrix (%lu < %lu)", (unsigned long)(matrix ? size : 0),
                        (unsigned long)needed);
    }
    if (series) {
        // frameBuffer was already filled with converted values by readMatrixFromDevice, so convert
        // plays no part on this path. The copy must be complete before setMatrixRead, which allows
        // the handlers to overwrite the buffer.
        std::memcpy(matrix, frameBuffer.data(), needed * sizeof(uint32_t));
        setMatrixRead();
        return 0;
    }
    size_t offset = 0;
    for (const auto& m : members) {
        const size_t n = memberChips(m.first) * kChipPixels;
        if (m.first->readMatrix(matrix + offset, n, convert) != 0)
            return memberError(m.first);
        offset += n;
    }
    setMatrixRead();
    return 0;
}

zv::IData* Mpx3LadDev::lastData()
{
    // During a series this call goes through readMatrix, so fetching the frame also releases the
    // members' next one.
    return makeFrame<uint32_t>(ZV_FRAMETYPE_U32,
                               [this](uint32_t* values, size_t count) { return readMatrix(values, count, true); });
}

// ---- acquisition ------------------------------------------------------------------------------

int Mpx3LadDev::prepareAcq()
{
    // Copies the ladder's trigger and TDI parameters into each member's own before that member is
    // prepared. A parameter the ladder lacks falls back to false or 0, and to 1 for the TDI row
    // count.
    logFunction("Prepare acq");
    const auto param = [this](const char* key) { return params ? params->get(key) : nullptr; };
    const bool synced = param("Synced") && param("Synced")->getBOOL();
    const uint8_t triggerStg = param("TriggerStg") ? param("TriggerStg")->getByte() : 0;
    const bool tdiSeries = param("TriggerTdiSeries") && param("TriggerTdiSeries")->getBOOL();
    const uint8_t outLevel = param("TriggerOutLevel") ? param("TriggerOutLevel")->getByte() : 0;
    const int32_t tdiRows = param("TdiRowCount") ? param("TdiRowCount")->getI32() : 1;
    for (size_t i = 0; i < members.size(); ++i) {
        Mpx3Dev* m = members[i].first;
        // "Synced" overrides the chosen mode for this preparation only; acqMode itself is kept for
        // later series.
        m->setAcqMode(synced ? 1 : acqMode);
        if (zv::IParamMgr* own = m->parameters()) {
            if (zv::IParam* p = own->get("TriggerWaitForReady"))
                p->setBOOL(true);
            // The first member alone is the trigger master and takes the user's TriggerStg. The
            // others derive theirs from the output level: level 0 gives them setting 0, any other
            // level gives 1.
            if (zv::IParam* p = own->get("TriggerMaster"))
                p->setBOOL(i == 0);
            if (zv::IParam* p = own->get("TriggerOutLevel"))
                p->setByte(outLevel);
            if (zv::IParam* p = own->get("TdiRowCount"))
                p->setI32(tdiRows);
            if (zv::IParam* p = own->get("TriggerTdiSeries"))
                p->setBOOL(tdiSeries);
            // The other members follow the first member's trigger output.
            if (zv::IParam* p = own->get("TriggerStg"))
                p->setByte(i == 0 ? triggerStg : uint8_t(outLevel != 0 ? 1 : 0));
        }
        if (m->prepareAcquisition(frameCount, exposureTime, false) != 0)
            return memberError(m);
    }
    return 0;
}

int Mpx3LadDev::startAcquisition(uint32_t count, double time)
{
    logFunction("Start acquisition");
    if (const int rc = checkConnected())
        return rc;
    if (const int rc = refuseWhileAcquiring())
        return rc;
    // Set before prepareAcq, which passes frameCount and exposureTime to the members, and before a
    // member's event handler can look at abortFlag.
    abortFlag = false;
    exposureTime = time;
    frameCount = count;
    if (const int rc = prepareAcq())
        return rc;
    // The events are put in order before the first member starts, since its handler may run at
    // once. memberDone drops a leftover signal of the last series; frameTaken is set because no
    // earlier frame has to be taken.
    for (DevEventInfo* record : records) {
        record->memberDone.reset();
        record->frameTaken.set();
        record->lastEvent = 0;
    }
    // Must be true before a member starts: a handler whose wait times out while this is false
    // drops its event.
    seriesActive = true;
    for (const auto& m : members) {
        if (m.first->startAcquisitionFromLad() != 0) {
            memberError(m.first);
            seriesActive = false;
            // Members started before the failing one are already acquiring, so all are stopped,
            // waited for and erased before the error is returned.
            stopMembers();
            return 1;
        }
    }
    logDebug("Acquisitions started.");
    // Registered before the thread exists, so that left cannot come ahead of entered; cancel
    // undoes it if the thread cannot be created.
    acqThread.entered();
    const int rc = ThreadWrapper::start(&Mpx3LadDev::acqFuncWrapper, this);
    if (rc != 0) {
        acqThread.cancel();
        seriesActive = false;
        stopMembers();
        return logError(rc, "Cannot start the acquisition thread (%d)", rc);
    }
    return 0;
}

void Mpx3LadDev::stopMembers()
{
    // The order matters: stop first, then wait for the threads, then erase.
    stopEveryMember();
    waitForMembers();
    eraseMembers();
}

void Mpx3LadDev::stopEveryMember()
{
    // Every member's stop is under way before the first wait for a member's frame cycle.
    std::vector<Mpx3Dev*> stopping;
    for (const auto& m : members)
        if (m.first->requestStop() == 0)
            stopping.push_back(m.first);
    // Only members whose requestStop returned 0 are completed here; the others are passed over.
    for (Mpx3Dev* member : stopping)
        member->completeStop();
}

void Mpx3LadDev::eraseMembers()
{
    // Only once their threads are gone: erasing rewrites the readout settings they read.
    for (const auto& m : members)
        m.first->eraseMatrix();
}

void Mpx3LadDev::waitForMembers()
{
    // The bound grows with the exposure: one of 2 s adds 2 s to kThreadStopSeconds. It applies to
    // each member in turn, so several hanging members add up. A timeout is logged and the wait
    // moves on.
    const double seconds = Mpx3Dev::kThreadStopSeconds + exposureTime;
    for (const auto& m : members)
        if (!m.first->waitForAcqThreadEnd(seconds))
            logError(-1, "The acquisition thread of device %s did not end within %.1f s", m.second.c_str(), seconds);
}

int Mpx3LadDev::stopAcquisition()
{
    logFunction("Stop acquisition");
    // Raised before the members are stopped, so that waiting handlers and acqFunc give up instead
    // of treating the interrupted frame as an ordinary one. Waiting for the members' threads is
    // left to acqFunc.
    abortFlag = true;
    stopEveryMember();
    return 0;
}

// Does not touch the boards frame by frame: it waits until each record reports its part, then
// announces the frame. The clean-up after the loop serves all outcomes, which differ only in the
// erasing and the closing event.
void Mpx3LadDev::acqFunc()
{
    logFunction("Acquisition");
    setBusy(true);
    running = true;
    dispatcher.startThread();
    // The step sets how often the wait looks at abortFlag: an exposure of 0.2 s checks every 10
    // ms, one of 2 s every 100 ms.
    const uint32_t stepMs = exposureTime < 0.5 ? 10 : 100;
    bool failed = false;
    for (uint32_t k = 0; k < frameCount; ++k) {
        logFunction("Acquisition");
        logDebug("Acq: Waiting for acq finish %u/%u", k, frameCount);
        bool complete = true;
        // The event is tried before abortFlag, so a part that has already arrived still counts
        // after a stop. If each member delivered, the frame is announced and the series ends after
        // it.
        for (DevEventInfo* record : records) {
            bool done = false;
            while (!(done = record->memberDone.wait(stepMs)) && !abortFlag) {
            }
            logDebug("Acq[%d]: Acq %d finished with result %d", int(record->index), int(k), int(record->lastEvent));
            complete = complete && done;
            if (done && record->lastEvent == ZV_HWEVT_ACQ_FAILED)
                failed = true;
        }
        if (failed) {
            // Stopped now, erased once their threads have ended (below).
            stopEveryMember();
            break;
        }
        // A frame that some member did not deliver (the series was stopped) is not announced.
        if (!complete)
            break;
        logDebug("Acq: Single acq finished %d", int(k));
        // The last argument is false for the final frame only: with 3 frames it is true, true,
        // false.
        dispatcher.setEvent(ZV_HWEVT_DATA_READY, long(k), k + 1 != frameCount);
        if (abortFlag)
            break;
    }
    logDebug("Acq: All acq finished.");
    dispatcher.stopThreadAndWait();
    setBusy(false);
    running = false;
    // Handlers still waiting for the core give up.
    seriesActive = false;
    setMatrixRead();
    waitForMembers();
    // Erasing follows a failure only; a stopped or finished series leaves the matrices as they
    // are.
    if (failed)
        eraseMembers();
    acqThread.runEnded();
    // Exactly one closing event: a failed series never also reports "finished".
    if (failed)
        dispatcher.setEvent(ZV_HWEVT_ACQ_FAILED, -1, false);
    else
        dispatcher.setEvent(abortFlag ? ZV_HWEVT_ACQ_ABORTED : ZV_HWEVT_ACQ_FINISHED, 0, false);
    logDebug("Acq: Thread finished.");
    // The very last access to the ladder: closeDevice may free it from here on.
    acqThread.left();
}

// Handles one event of one member. Busy changes are dropped before the wait, so they cannot use up
// the frameTaken signal meant for a frame.
void Mpx3LadDev::devEventFunc(uint32_t type, long value, DevEventInfo* record)
{
    const int index = int(record->index);
    logDebug("DevAcqEvent[%d]: type=%d, data=%d", index, int(type), int(value));
    if (type == ZV_HWEVT_BUSY_CHANGED)
        return;
    logDebug("DevAcqEvent[%d]: before read", index);
    // Keeps the member from overwriting its slice before the core has copied it. frameTaken is not
    // reset here, so the hand-over relies on a successful wait using up the signal. The 100 ms
    // step lets the handler notice a stop or the end of the series.
    while (!record->frameTaken.wait(100))
        if (abortFlag || !seriesActive)
            return;
    logDebug("DevAcqEvent[%d]: after read", index);
    // Checked again because a stop may have come while the wait was succeeding; the frame is then
    // left uncopied.
    if (abortFlag)
        return;
    // Written before memberDone is set, because acqFunc reads it as soon as that event wakes it.
    record->lastEvent = int(type);
    if (type == ZV_HWEVT_DATA_READY) {
        // A member frame that cannot be copied fails the ladder's frame instead of leaving the
        // member's previous frame in the buffer.
        if (readMatrixFromDevice(record->index) != 0)
            record->lastEvent = ZV_HWEVT_ACQ_FAILED;
        record->memberDone.set();
        logDebug("DevAcqEvent[%d]: Acq event single finished.", index);
    } else if (type == ZV_HWEVT_ACQ_FAILED || type == ZV_HWEVT_ACQ_ABORTED) {
        // The member's own failure becomes the ladder's last error before the ladder fails.
        if (type == ZV_HWEVT_ACQ_FAILED)
            memberError(record->member);
        record->memberDone.set();
        logDebug("DevAcqEvent[%d]: Acq event failed/aborted.", index);
    }
}

// Called from the member's event handler, which has already waited for frameTaken, so the slice is
// free to be overwritten.
int Mpx3LadDev::readMatrixFromDevice(size_t index)
{
    logDebug("Read Matrix From Device [%d]", int(index));
    // Counted in chips first and scaled to pixels below. For the second of two boards with 1 and 2
    // chips, the offset is 1 chip, so the slice starts at value 65,536 and takes 131,072 values.
    size_t offset = 0;
    for (size_t i = 0; i < index; ++i)
        offset += memberChips(members[i].first);
    Mpx3Dev* member = members[index].first;
    const size_t n = memberChips(member) * kChipPixels;
    // Checks the end of the slice against the buffer sized in initDevice, in case a member now
    // reports more chips than it did then. In the example above the slice ends at 196,608, exactly
    // the size for 3 chips.
    if (offset * kChipPixels + n > frameBuffer.size())
        return logError(1, "Invalid frame buffer for device %s", members[index].second.c_str());
    const int rc = member->readMatrix(frameBuffer.data() + offset * kChipPixels, n, true);
    if (rc != 0) {
        memberError(member);
        logError(1, "Reconnecting device %s ...", member->deviceName());
    }
    return rc;
}

} // namespace HwBrennor
