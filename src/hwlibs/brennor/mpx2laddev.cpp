/*
 * Presents several Medipix2/Timepix boards as one device by cutting each ladder-wide buffer into
 * consecutive member slices. initDevice builds the member list and the chip numbering by which the
 * other methods find a slice or a chip's owner. A series runs on a detached thread in acqFunc,
 * which exposes the members, waits for frameTaken, reads them and announces the frame; readMatrix,
 * called for that frame, copies the data aside and sets frameTaken so that the next read can
 * begin. acqLock keeps configuration writes out of a frame in progress, while abortFlag and
 * running connect the thread with the calls from outside.
 */
#include "mpx2laddev.h"
#include "settingbounds.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

#include "ampx2dev.h"
#include "strutils.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zverrors.h"

namespace HwBrennor {

// result is stored before done: the atomic done publishes it, so readMatrixesFromDevices can read
// result without a lock once it has seen done become true.
void readThread(void* record)
{
    auto* read = static_cast<ThreadObject*>(record);
    read->result = read->member->readMatrixFromDevice();
    // The reading routine may free the record as soon as it sees this.
    read->done = true;
}

Mpx2LadDev::Mpx2LadDev(zv::IZarvo* zarvo, const char* logs, FileLog* libLog, const char* settings,
                       const std::vector<std::string>& memberDescriptions)
    : LadDev(zarvo, logs, libLog, settings, memberDescriptions)
{
    frameTaken.reset();
    mpxInfo.chipType = ZV_CHIPTYPE_TPX;
    initParameters();
}

// Closing happens here, while frameTaken and the other fields of this class still exist, because a
// running series thread uses them in acqFunc.
Mpx2LadDev::~Mpx2LadDev()
{
    closeDevice();
}

void Mpx2LadDev::acqFuncWrapper(void* ladder)
{
    static_cast<Mpx2LadDev*>(ladder)->acqFunc();
}

// Only writes are checked, and user carries the ladder's address. A value outside 0 to the limit
// is logged and answered with ZV_ERR_INVALID_ARG; -1, for example, is refused for each of the
// pre-shutter parameters.
int Mpx2LadDev::preShutterChanged(zv::IParam* param, bool read, long user)
{
    auto* self = reinterpret_cast<Mpx2LadDev*>(user);
    if (read || !self || !param)
        return 0;
    // The members are boards of their own and take the widths of one.
    const std::string name = param->name();
    // A name other than these two falls through to kPreShutterField16, so a further parameter
    // registered with this callback gets that limit unless it is added here.
    const int32_t high = name == "PreShutterClockDivider" ? INT32_MAX
                         : name == "PreShutterClockCount" ? kPreShutterCount24
                                                          : kPreShutterField16;
    std::string why;
    if (!paramInRange(param, 0, high, &why))
        return self->logError(ZV_ERR_INVALID_ARG, "%s", why.c_str());
    return 0;
}

// The fields' current values serve as the parameters' defaults. Without a parameter manager
// nothing is created, and setTimepixClock and readMatrixesFromDevices go on with the fields alone.
void Mpx2LadDev::initParameters()
{
    if (!params)
        return;
    const uint32_t sv = ZV_PAR_SAVETOSTG;
    params->createString("HwLibVer", "Library Version", Mpx2Dev::kLibVersion, nullptr, 0, ZV_PAR_READONLY);
    params->createString("Firmware", "Firmware", "", nullptr, 0, ZV_PAR_READONLY);
    params->createString("DeviceSerials", "Device Serials", "", nullptr, 0, ZV_PAR_READONLY);
    const long self = reinterpret_cast<long>(this);
    params->createI32("PreShutterClockCount", "Preshutter Clock Count", psCount, &preShutterChanged, self, sv);
    params->createI32("PreShutterClockDivider", "Preshutter Clock Divier", psDivider, &preShutterChanged, self, sv);
    params->createI32("PreShutterDelayClockCount", "Preshutter Delay Clock Count", psDelay, &preShutterChanged, self,
                      sv);
    params->createBOOL("ParallelReadout", "Parallel Readout (Fast Readout, Experimental)", parallelReadout ? 1 : 0,
                       nullptr, 0, sv);
}

namespace {
constexpr long kMaxRecoverAttempts = 100;
}

// A missing file or key leaves recoverAttempts as it was (5 at construction). A value outside 0 to
// 100, say 250, is logged and ignored in the same way. 0 is allowed and turns recovery off, since
// recoverDevice then returns -1 at once.
void Mpx2LadDev::loadSettings()
{
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    if (ini.LoadFile(settingsPath.c_str()) < 0)
        return;
    // Each attempt reopens a member's board: a count beyond the bound would retry for hours.
    const long attempts = ini.GetLongValue("Settings", "RecoverAttemptCount", recoverAttempts);
    std::string why;
    if (settingInRange(settingsPath, "RecoverAttemptCount", double(attempts), 0, kMaxRecoverAttempts, &why))
        recoverAttempts = int(attempts);
    else
        logError(0, "%s", why.c_str());
}

// ---- bring-up and identity ------------------------------------------------------------------

int Mpx2LadDev::initDevice()
{
    // Closing first lets a repeated call start without members; chipIds and chips are emptied too,
    // because the loop below appends to both.
    closeDevice();
    loadSettings();
    chipIds.clear();
    chips.clear();
    std::string serials;
    for (const std::string& description : descriptions) {
        Mpx2Dev* member = addMember(description);
        if (!member)
            return failWithoutMember(description);
        for (const std::string& id : member->chipIDs())
            chipIds.push_back(id);
        // The order of the descriptions fixes the ladder's chip numbers: with boards of 2 and 1
        // chips, ladder chip 2 is chip 0 of the second board.
        chips.add(member, member->chipCount());
        setFirmware(member->firmware());
        serials += member->serial() + " ";
    }
    setSerials(serials);
    // A ladder of one board takes over that board's serial number, or 1 when the text is not a
    // number.
    if (members.size() == 1)
        info.serial = str::toNumDef<int>(members[0].first->serial(), 1);
    mpxInfo.chipCount = chips.count();
    // The shift multiplies by the 65,536 pixels of a chip: 3 chips give 196,608.
    mpxInfo.pixelCount = chips.count() << 16;
    if (chips.count() == 0) {
        chipIds.clear();
        return -1;
    }
    if (const int refused = refuseOtherChips())
        return refused;
    // Set last, after the chip check, so that a bring-up which returned early has not marked the
    // ladder as connected.
    connected = true;
    return 0;
}

int Mpx2LadDev::closeDevice()
{
    closeMembers();
    return 0;
}

int Mpx2LadDev::devMpx2Info(zv::_devMpx2Info* out)
{
    if (out)
        *out = mpx2Info;
    return 0;
}

// ---- fan-out operations -----------------------------------------------------------------------

int Mpx2LadDev::resetMedipix()
{
    for (const auto& m : members)
        m.first->resetMedipix();
    return 0;
}

int Mpx2LadDev::eraseMatrix()
{
    return forEachMember([](Mpx2Dev* m) { return m->eraseMatrix(); });
}

int Mpx2LadDev::setBias(double volts)
{
    return forEachMember([volts](Mpx2Dev* m) { return m->setBias(volts); });
}

int Mpx2LadDev::biasVoltageCurrentSense(double* volts, double* current)
{
    if (volts)
        *volts = 0.0;
    if (current)
        *current = 0.0;
    return ZV_ERR_NOT_SUPPORTED;
}

int Mpx2LadDev::setTimepixClock(double* clock)
{
    // The ladder's parameters are read afresh on each call and copied into the members' parameters
    // of the same names before the member's own setTimepixClock runs. A value changed afterwards
    // reaches the boards only with the next call.
    if (params) {
        if (zv::IParam* p = params->get("PreShutterClockCount"))
            psCount = p->getI32();
        if (zv::IParam* p = params->get("PreShutterClockDivider"))
            psDivider = p->getI32();
        if (zv::IParam* p = params->get("PreShutterDelayClockCount"))
            psDelay = p->getI32();
    }
    return forEachMember([&](Mpx2Dev* m) {
        // The member sends its own pre-shutter parameters with the clocks of every exposure.
        if (zv::IParamMgr* own = m->parameters()) {
            if (zv::IParam* p = own->get("PreShutterClockCount"))
                p->setI32(psCount);
            if (zv::IParam* p = own->get("PreShutterClockDivider"))
                p->setI32(psDivider);
            if (zv::IParam* p = own->get("PreShutterDelayClockCount"))
                p->setI32(psDelay);
        }
        return m->setTimepixClock(clock);
    });
}

int Mpx2LadDev::setDacs(const uint16_t* values, uint32_t count, int chip)
{
    return setMpx2Dacs(values, count, chip, 0, 0, 0, 0);
}

int Mpx2LadDev::setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int senseChip, int dacCode, int mode,
                            uint32_t value)
{
    SyncHold hold(acqLock);
    if (const int rc = checkConnected())
        return rc;
    int local = -1;
    Mpx2Dev* owner = nullptr;
    // Chip -1 leaves owner null and local at -1, and that -1 is what each member then receives as
    // its chip.
    if (chip != -1 && !(owner = chips.find(chip, &local)))
        return logError(1, "Invalid chip index: %u", unsigned(chip));
    // The buffer must cover the whole ladder even when one chip is written, because the offsets
    // below count the slices of all members before the owner.
    size_t needed = 0;
    for (const auto& m : members)
        needed += size_t(m.first->dacCount()) * size_t(m.first->chipCount());
    if (!values || count < needed)
        return logError(ZV_ERR_INVALID_ARG, "Invalid DAC count (%u values for %zu needed)", values ? count : 0, needed);
    // The sense chip is translated to its owner's own numbering; a number that no member owns
    // becomes 0.
    int localSelect = 0;
    if (senseChip != 0 && !chips.find(senseChip, &localSelect))
        localSelect = 0;
    size_t offset = 0;
    for (const auto& m : members) {
        const size_t slice = size_t(m.first->dacCount()) * size_t(m.first->chipCount());
        // Other members' slices are stepped over, not sent. With boards of 2 and 1 chips and chip
        // 2, the first board's two sets of DACs are skipped and the second board gets one set with
        // local chip 0.
        if (owner && owner != m.first) {
            offset += slice;
            continue;
        }
        if (m.first->setMpx2Dacs(values + offset, uint32_t(slice), local, localSelect, dacCode, mode, value) != 0)
            return memberError(m.first);
        if (owner)
            return 0;
        offset += slice;
    }
    return 0;
}

// ---- pixel configuration and matrix -----------------------------------------------------------

int Mpx2LadDev::setPixelCfg(const uint8_t* bytes, size_t count)
{
    SyncHold hold(acqLock);
    if (const int rc = checkConnected())
        return rc;
    const size_t needed = size_t(chips.count()) * kChipPixels;
    if (!bytes || count < needed)
        return logError(ZV_ERR_INVALID_ARG, "Invalid size for pixel configuration (%zu < %zu)", bytes ? count : 0,
                        needed);
    std::vector<uint16_t> values(count);
    for (size_t i = 0; i < count; ++i)
        values[i] = AMpx2Dev::pixelWord(bytes[i], true);
    // The bytes are already pixel words, so conversion is switched off. writeMatrix takes acqLock
    // again on this thread while it is held here, so the lock has to allow nested holds.
    return writeMatrix(values.data(), values.size(), false);
}

int Mpx2LadDev::writeMatrix(const uint16_t* values, size_t size, bool convert)
{
    SyncHold hold(acqLock);
    if (const int rc = checkConnected())
        return rc;
    const size_t needed = size_t(chips.count()) * kChipPixels;
    // A longer buffer is accepted and its surplus ignored; a null pointer is reported as size 0.
    if (!values || size < needed)
        return logError(1, "Invalid size for matrix (%lu < %lu)", (unsigned long)(values ? size : 0),
                        (unsigned long)needed);
    size_t offset = 0;
    for (const auto& m : members) {
        const size_t n = size_t(m.first->chipCount()) * kChipPixels;
        // The first failure ends the write: the members before this one already have their new
        // slices, those after it have been sent nothing.
        if (m.first->writeMatrix(values + offset, n, convert) != 0)
            return memberError(m.first);
        offset += n;
    }
    return 0;
}

int Mpx2LadDev::readMatrix(uint16_t* matrix, size_t size, bool convert)
{
    const size_t needed = size_t(chips.count()) * kChipPixels;
    if (!connected) {
        frameTaken.set();
        return checkConnected();
    }
    if (!matrix || size < needed) {
        // The series must not wait for a frame that will never be taken.
        frameTaken.set();
        return logError(1, "Invalid size for matrix (%lu < %lu)", (unsigned long)(matrix ? size : 0),
                        (unsigned long)needed);
    }
    // running is sampled once, so that the copy into the second buffers and the buffer choice
    // passed to getConvertedMatrix agree even if the series ends in between.
    const bool series = running;
    if (series)
        for (const auto& m : members)
            m.first->copyMatrixStreamToSecondBuffer();
    // From here the series may read the next frame into the members' first buffers.
    frameTaken.set();
    size_t offset = 0;
    for (const auto& m : members) {
        if (!series) {
            // Outside a series the boards are read now. The lock covers one member's device read
            // at a time and is released before the conversion.
            SyncHold hold(acqLock);
            if (m.first->readMatrixFromDevice() != 0)
                return memberError(m.first);
        }
        const size_t n = size_t(m.first->chipCount()) * kChipPixels;
        m.first->getConvertedMatrix(matrix + offset, n, convert, series);
        offset += n;
    }
    return 0;
}

zv::IData* Mpx2LadDev::lastData()
{
    return makeFrame<uint16_t>(ZV_FRAMETYPE_I16,
                               [this](uint16_t* values, size_t count) { return readMatrix(values, count, true); });
}

// ---- acquisition ------------------------------------------------------------------------------

int Mpx2LadDev::prepareAcq()
{
    return forEachMember([this](Mpx2Dev* m) { return m->prepareAcquisition(exposureTime); }) != 0 ? 1 : 0;
}

int Mpx2LadDev::startAcquisition(uint32_t count, double time)
{
    if (const int rc = checkConnected())
        return rc;
    if (const int rc = refuseWhileAcquiring())
        return rc;
    // These are set before prepareAcq, which hands exposureTime to the members, and before the
    // thread starts, since acqFunc reads abortFlag and frameCount.
    abortFlag = false;
    exposureTime = time;
    frameCount = count;
    if (prepareAcq() != 0)
        return 1;
    // The run is registered before the thread exists, so a thread that ends at once cannot call
    // left ahead of entered. cancel takes the registration back when no thread was created.
    acqThread.entered();
    const int rc = ThreadWrapper::start(&Mpx2LadDev::acqFuncWrapper, this);
    if (rc != 0) {
        acqThread.cancel();
        return logError(rc, "Cannot start the acquisition thread (%d)", rc);
    }
    return 0;
}

int Mpx2LadDev::stopAcquisition()
{
    // The flag is raised before the members are stopped: acqFunc may see the cut-short exposure as
    // a failure and looks at the flag to tell a stop from a failing board. The call does not wait
    // for the thread.
    abortFlag = true;
    for (const auto& m : members)
        m.first->stopAcquisition();
    return 0;
}

// running is cleared before the closing event, so a handler of that event that calls readMatrix
// reads the boards instead of the series buffers. A failure takes precedence over a stop when both
// happened.
void Mpx2LadDev::finishSeries(bool failed)
{
    dispatcher.stopThreadAndWait();
    setBusy(false);
    running = false;
    acqThread.runEnded();
    // Exactly one closing event: a failed series never also reports "finished".
    if (failed)
        dispatcher.setEvent(ZV_HWEVT_ACQ_FAILED, -1, false);
    else if (abortFlag)
        dispatcher.setEvent(ZV_HWEVT_ACQ_ABORTED, 0, false);
    else
        dispatcher.setEvent(ZV_HWEVT_ACQ_FINISHED, 0, false);
}

// One pass of the loop is one attempt at frame i, and i moves on only after a good read, so a
// repeated frame keeps its number. The lock is released in the middle of a pass, hence by hand:
// each break or continue must unlock it first. A frameCount of 0 skips the loop and goes straight
// to the closing event.
void Mpx2LadDev::acqFunc()
{
    setBusy(true);
    running = true;
    dispatcher.startThread();
    // No earlier frame has to be taken, so the first wait must find the event set.
    frameTaken.set();
    bool failed = false;
    // Repeats of the frame in progress after a recovery or a failed read.
    int repeats = 0;
    for (uint32_t i = 0; i < frameCount && !abortFlag;) {
        acqLock.lock(ZV_TIMEOUT_INFINITE);
        Mpx2Dev* failing = nullptr;
        // Exposures are started on all members before the first wait, so the boards expose side by
        // side. After one failure the remaining members are neither started nor waited for, and
        // abortAcqAllDevs below ends what is still open.
        for (const auto& m : members)
            if (!failing && m.first->startSingleAcquisition() != 0)
                failing = m.first;
        for (const auto& m : members)
            if (!failing && m.first->waitForAcqFinish(false) != 0)
                failing = m.first;
        if (failing) {
            memberError(failing);
            // A stop met the failure (e.g. another reply in place of an exposure's end): the
            // frame in progress is not read, since its readout would be no frame of this
            // exposure. The next exchange drains the marked link.
            if (abortFlag) {
                acqLock.unlock();
                break;
            }
            // The recovery erases the members' matrices through their stream buffers, which
            // the handler of the previous frame may still be copying: that frame is taken
            // first (and stays taken for the repeated exposure); a stop ends the wait.
            bool taken = false;
            while (!(taken = frameTaken.wait(300)) && !abortFlag) {
            }
            if (!taken) {
                acqLock.unlock();
                break;
            }
            frameTaken.set();
            // repeats counts per frame and returns to 0 after a good one. With recoverAttempts at
            // 5, a frame is repeated up to five times and the sixth failure ends the series.
            const bool recovered = repeats < recoverAttempts && recoverDevice(failing) == 0;
            // Every member's exposure is ended and prepared anew before the frame is repeated.
            abortAcqAllDevs();
            if (!recovered || abortFlag || prepareAcq() != 0) {
                // A stop that arrives after a successful recovery closes the series as aborted; a
                // board that could not be recovered closes it as failed even if a stop came
                // meanwhile.
                failed = !abortFlag || !recovered;
                acqLock.unlock();
                break;
            }
            ++repeats;
            acqLock.unlock();
            continue;
        }
        // The previous frame must have been taken before the members' buffers are read into
        // again; a stop ends the wait.
        bool taken = false;
        while (!(taken = frameTaken.wait(300)) && !abortFlag) {
        }
        if (!taken) {
            acqLock.unlock();
            break;
        }
        if (readMatrixesFromDevices() != 0) {
            frameTaken.set();
            acqLock.unlock();
            // Failed reads share the counter with failed exposures. With 5 repeats allowed, the
            // last message reports 6 attempts.
            if (repeats >= recoverAttempts) {
                logError(1, "Reading matrix from devices failed (%d attempts)", repeats + 1);
                failed = true;
                break;
            }
            logError(1, "Reading matrix from devices failed, reattempting acq.");
            ++repeats;
            continue;
        }
        // Reset before the frame is announced: done afterwards, it could wipe out the signal of a
        // quick readMatrix and leave the next wait hanging. The lock is released first as well, so
        // that a handler can use the operations that need it.
        frameTaken.reset();
        acqLock.unlock();
        repeats = 0;
        setBusy(false);
        const bool last = i + 1 == frameCount;
        // The last argument is true for all frames but the final one: a series of 3 passes true,
        // true, false.
        dispatcher.setEvent(ZV_HWEVT_DATA_READY, long(i), !last);
        setBusy(true);
        ++i;
    }
    finishSeries(failed);
    // The very last access to the ladder: closeDevice may free it from here on.
    acqThread.left();
}

int Mpx2LadDev::readMatrixesFromDevices()
{
    // Looked up for each frame, so switching the parameter takes effect during a running series.
    if (zv::IParam* p = params ? params->get("ParallelReadout") : nullptr)
        parallelReadout = p->getBOOL();
    int result = 0;
    if (!parallelReadout) {
        for (const auto& m : members) {
            // A failure does not end the loop: the other members are still read, so that each
            // failing board gets its recovery in this pass rather than one per repeated frame.
            if (const int rc = m.first->readMatrixFromDevice()) {
                memberError(m.first);
                recoverDevice(m.first);
                result = rc;
            }
        }
        return result;
    }
    std::vector<std::unique_ptr<ThreadObject>> reads;
    std::vector<bool> started;
    for (const auto& m : members) {
        // The record is on the heap because the thread keeps its address while the vector grows
        // and moves its elements.
        auto read = std::make_unique<ThreadObject>();
        read->member = m.first;
        const int rc = ThreadWrapper::start(&readThread, read.get());
        if (rc != 0) {
            // No thread will set done: the member's read counts as failed.
            read->result = logError(rc, "Cannot start the reading thread of device %s (%d)", m.second.c_str(), rc);
            read->done = true;
        }
        started.push_back(rc == 0);
        reads.push_back(std::move(read));
    }
    for (size_t k = 0; k < reads.size(); ++k) {
        // Waiting in order takes about as long as the slowest read. The loop must see done for
        // each record, since leaving earlier would free memory that a thread still writes to.
        while (!reads[k]->done)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (reads[k]->result != 0) {
            // A member whose thread never started has not failed itself and is not recovered, but
            // its error still makes the frame count as unread.
            if (started[k]) {
                memberError(reads[k]->member);
                recoverDevice(reads[k]->member);
            }
            result = reads[k]->result;
        }
    }
    return result;
}

// During a series an attempt succeeds only if the member is also prepared again with the current
// exposureTime. acqFunc relies on this after a failed read, because it repeats the frame there
// without calling prepareAcq.
int Mpx2LadDev::recoverDevice(Mpx2Dev* member)
{
    logError(1, "Reconnecting device %s ...", member->deviceName());
    if (recoverAttempts < 1)
        return -1;
    for (int attempt = 0; attempt < recoverAttempts; ++attempt) {
        const int recovered = member->recoverDevice();
        const int prepared = running ? member->prepareAcquisition(exposureTime) : 0;
        if (recovered == 0 && prepared == 0)
            return 0;
    }
    return -1;
}

} // namespace HwBrennor
