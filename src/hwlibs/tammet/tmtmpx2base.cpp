/*
 * Runs a Medipix2/Timepix readout behind one FTDI chip, from opening the link through acquisition
 * runs to closing it. openBoard replaces ftdi and cmd under devLock and closeDevice clears them;
 * what is sent in between first passes checkReady, which needs both pointers and the connected
 * flag. A run goes through beginRun, startRunThread, frameDone for a frame's end and finishRun,
 * with abortFlag and runFailed deciding which closing event is sent. Events leave through two
 * dispatchers: the direct one, and queued for the frames of a burst. Whatever the run's thread
 * uses may be released after stopAcqThread has seen it leave.
 */
#include "logsection.h"
#include "settingbounds.h"
#include "tmtmpx2base.h"

#include "brennorcmdmgr.h"
#include "codecs/mpx2stream.h"
#include "ucmdmgr.h"
#include "zv/zvcapi.h"
#include "zverrors.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <thread>

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

namespace HwTammet {

namespace {

// Bound of both waits for the acquisition thread, 10 s. The waits take seconds, hence the division
// by 1000.0 where it is used.
constexpr int kThreadJoinMs = 10000;
const uint16_t kIdDacs[15] = {20, 255, 255, 255, 255, 255, 300, 255, 255, 255, 255, 255, 255, 255, 255};

} // namespace

template <class Cmd>
std::string TmtMpx2Base<Cmd>::serialOf(const std::string& description)
{
    // Worked example: "Dev: 0042 A" gives "0042 A" after the colon and blank, and "0042" once the
    // last two characters are cut. Without ": " the result is empty.
    const size_t colon = description.find(": ");
    if (colon == std::string::npos)
        return std::string();
    std::string text = description.substr(colon + 2);
    if (text.find(" A") != std::string::npos)
        text.resize(text.size() - 2);
    return text;
}

// The object's own copies turn null strings into an empty description, an empty settings path and
// channel "A", so later code can use them without null checks.
template <class Cmd>
TmtMpx2Base<Cmd>::TmtMpx2Base(const char* desc, zv::IZarvo* core, const char* logDir, const char* settings,
                              const char* chan, const TmtMpx2Identity& identity)
    : AMpx2Dev(desc, core, logDir, settings),
      description(desc ? desc : ""),
      settingsPath(settings ? settings : ""),
      channel(chan ? chan : "A")
{
    serialText = serialOf(description);
    info.name = "Tammet";
    info.type = ZV_DEVINFO_TYPE_TAMMET;
    info.vendor = identity.vendor;
    info.serial = uint32_t(str::toNumDef<int>(serialText, 0, false));
    // Value initialisation zeroes the fields that are not assigned below.
    mpxInfo = zv::_devMpxInfo{};
    mpxInfo.pixelCount = 65536;
    mpxInfo.chipCount = 1;
    mpxInfo.chipType = ZV_CHIPTYPE_TPX;
    mpxInfo.biasMin = 0.0;
    mpxInfo.biasMax = 100.0;
    mpxInfo.acqTimeMin = identity.acqTimeMin;
    mpxInfo.acqTimeMax = 86400.0;
    mpxInfo.supportedAcqTypes = 1;
    mpxInfo.supportedAcqModes = identity.acqModes;
    mpxInfo.dataFormats[0] = ZV_DATAFORMAT_FRAME;
    mpx2Info = zv::_devMpx2Info{65536, 1.6, identity.testPulseStep};
    timepix = true;
}

// The thread goes first because it posts events to both dispatchers and uses the board.
// releaseBoardParts is not called here: the derived part is already destroyed, so the call would
// reach the empty base version. A device that holds more on top of cmd must let go of it in its
// own destructor or through closeDevice.
template <class Cmd>
TmtMpx2Base<Cmd>::~TmtMpx2Base()
{
    stopAcqThread();
    queued.stopThreadAndWait();
    dispatcher.stopThreadAndWait();
    delete cmd;
    if (ftdi)
        ftdi->closeDevice();
    delete ftdi;
}

template <class Cmd>
void TmtMpx2Base<Cmd>::section(const char* name)
{
    // The null test belongs under logLock, since openBoard deletes the log and clears the pointer
    // under the same lock when the chip cannot be opened.
    SyncHold hold(logLock);
    if (log)
        logSection(log, name);
}

// On success *rc is left as it was, so callers set it to 0 beforehand.
template <class Cmd>
bool TmtMpx2Base<Cmd>::checkReady(bool needChip, int* rc)
{
    if (!boardReady() || (needChip && (noChip || chipCount == 0))) {
        *rc = logError(1, needChip ? "Device not connected or no chip" : "Device not connected");
        return false;
    }
    return true;
}

template <class Cmd>
int TmtMpx2Base<Cmd>::checkMatrixSize(size_t count, const char* what)
{
    // Two chips need 131072 values. A larger array passes, and writeMatrix uses just the leading
    // part.
    const size_t need = size_t(chipCount) * 65536;
    if (count < need)
        return logError(ZV_ERR_INVALID_ARG, "%s: the matrix holds %zu values, %zu are needed", what, count, need);
    return 0;
}

template <class Cmd>
int TmtMpx2Base<Cmd>::checkMatrixArgs(const uint16_t* values, size_t count, const char* what, int nullCode)
{
    int rc = 0;
    if (!checkReady(true, &rc))
        return rc;
    if (!values)
        return logError(nullCode, "%s: matrix cannot be NULL.", what);
    return checkMatrixSize(count, what);
}

template <class Cmd>
void TmtMpx2Base<Cmd>::signalAbort()
{
    // The flag is set before the wake-ups, so a thread that comes out of a wait already finds the
    // abort requested.
    abortFlag = true;
    swTriggerEvent.set();
    frames.setReadyToWrite();
}

template <class Cmd>
bool TmtMpx2Base<Cmd>::stopAcqThread()
{
    // With no thread alive nothing is signalled, so abortFlag is not raised for a run that does
    // not exist.
    if (!acqThread.threadAlive())
        return true;
    signalAbort();
    if (acqThread.waitUntilLeft(kThreadJoinMs / 1000.0))
        return true;
    logError(-1, "Acquisition thread did not end within %d ms", kThreadJoinMs);
    return false;
}

template <class Cmd>
bool TmtMpx2Base<Cmd>::waitThreadEnd(bool report)
{
    // Nothing is aborted here, unlike in stopAcqThread: a run still going gets up to 10 s to
    // finish by its own means.
    const bool ended = acqThread.waitForEndedRun(kThreadJoinMs / 1000.0, true);
    if (!ended && report)
        logError(-1, "Acquisition thread did not end within %d ms", kThreadJoinMs);
    return ended;
}

// The path argument is ignored in favour of the one given to the constructor. A missing or
// unreadable file is no error: the members keep their values and 0 is returned.
template <class Cmd>
int TmtMpx2Base<Cmd>::loadSettings(const char*)
{
    AMpx2Dev::loadSettings(settingsPath.c_str());
    struct stat st;
    if (settingsPath.empty() || stat(settingsPath.c_str(), &st) != 0)
        return 0;
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    if (ini.LoadFile(settingsPath.c_str()) < 0)
        return 0;
    // Sent to the board in one byte.
    const long chips = ini.GetLongValue("Settings", "ChipCount", 0);
    // The range is tested on the long, before it is narrowed to int. A refused count leaves
    // settingChipCount unchanged, and the reason waits in refusedSettings until openBoard can log
    // it.
    std::string why;
    if (settingInRange(settingsPath, "ChipCount", double(chips), 0, 255, &why))
        settingChipCount = int(chips);
    else
        refusedSettings.push_back(why);
    interDevSync = ini.GetBoolValue("Settings", "InterDevSync", false);
    return 0;
}

template <class Cmd>
int TmtMpx2Base<Cmd>::openBoard(const char* libVersion)
{
    // Read before the log was started anew.
    for (const std::string& refused : refusedSettings)
        logError(0, "%s", refused.c_str());
    refusedSettings.clear();
    // A thread that does not end stops the opening here, before the objects it may still be using
    // are deleted below.
    if (!stopAcqThread())
        return -1;
    if (int rc = AMpx2Dev::initDevice())
        return rc;
    {
        SyncHold hold(logLock);
        log->logLevel = LL_DBG;
        if (libVersion) {
            log->log(LL_MSG, "Lib Version : %s", libVersion);
            log->log(LL_MSG, "Device name is: %s", description.c_str());
        }
    }
    SyncHold hold(devLock);
    // On a second opening the old parts are still there. Those that hold the command manager have
    // to let go before it is deleted.
    releaseBoardParts();
    delete cmd;
    if (ftdi)
        ftdi->closeDevice();
    delete ftdi;
    ftdi = new FtdiDev(description, false);
    cmd = newCommandManager();
    if (rawLog)
        ftdi->mTraceFile = log->filePath + ".raw";
    const int rc = ftdi->openDevice(true, 0);
    if (rc != 0) {
        {
            // The error text comes from ftdi, so it is logged before ftdi is deleted. With both
            // pointers null afterwards, boardReady stays false.
            SyncHold logHold(logLock);
            log->log(rc, LL_ERR, "Cannot open device %s, error=%d (%s)", description.c_str(), rc,
                     ftdi->lastError().c_str());
        }
        delete cmd;
        cmd = nullptr;
        delete ftdi;
        ftdi = nullptr;
        SyncHold logHold(logLock);
        // The dispatcher holds the same log pointer and must drop it before the log is deleted.
        dispatcher.log = nullptr;
        delete log;
        log = nullptr;
    }
    return rc;
}

template <class Cmd>
int TmtMpx2Base<Cmd>::closeDevice()
{
    // Both event-producing threads are stopped before the board's objects go; devLock then keeps
    // out a transfer such as writeMatrix while they are deleted.
    stopAcqThread();
    queued.stopThreadAndWait();
    {
        SyncHold hold(devLock);
        releaseBoardParts();
        if (ftdi) {
            ftdi->setBitMode(FtdiDev::FTDI_BITMODE_BITBANG);
            ftdi->closeDevice();
        }
        delete ftdi;
        ftdi = nullptr;
        delete cmd;
        cmd = nullptr;
    }
    return AMpx2Dev::closeDevice();
}

template <class Cmd>
void TmtMpx2Base<Cmd>::setEventFunc(zv::HwDevEventFunc func, void* user)
{
    AMpx2Dev::setEventFunc(func, user);
    // Burst frames are reported through the second dispatcher, which needs the callback too;
    // without it their events would not reach the handler.
    queued.setCallback(func, user);
}

template <class Cmd>
int TmtMpx2Base<Cmd>::setAcqMode(uint32_t mode)
{
    AMpx2Dev::setAcqMode(mode);
    const bool start = mode & ZV_ACQMODE_TRG_HWSTART, stop = mode & ZV_ACQMODE_TRG_HWSTOP;
    // Hardware start counts 1 and hardware stop 2, so both together give 3 and neither gives 0.
    trgMode = start && stop ? 3 : start ? 1 : stop ? 2 : 0;
    return 0;
}

template <class Cmd>
int TmtMpx2Base<Cmd>::dacStream(const uint16_t* values, size_t count, int senseChip, int senseDac, int senseType,
                                uint32_t flags, std::vector<unsigned char>& stream)
{
    const size_t perChip = timepix ? 14 : 15;
    if (!values || count < perChip * chipCount)
        return logError(ZV_ERR_INVALID_ARG, "Set DACs: %zu DAC values given, %zu needed", count,
                        perChip * chipCount);
    // For two Timepix chips 28 values are needed and the stream takes 1 + 64 = 65 bytes.
    stream.assign(1 + 32 * size_t(chipCount), 0);
    dacsToStreamMPX2(values, stream.data(), int(chipCount), timepix, senseChip, senseDac, senseType, flags);
    return 0;
}

template <class Cmd>
std::vector<uint16_t> TmtMpx2Base<Cmd>::idDacs() const
{
    std::vector<uint16_t> dacs;
    for (uint32_t c = 0; c < chipCount; ++c)
        dacs.insert(dacs.end(), kIdDacs, kIdDacs + 15);
    return dacs;
}

template <class Cmd>
int TmtMpx2Base<Cmd>::setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int codeChip, int dacCode,
                                  int mode, uint32_t testPulseMask)
{
    int rc = 0;
    if (!checkReady(true, &rc))
        return rc;
    const size_t need = size_t(timepix ? 14 : 15) * chipCount;
    if (!values || count < need)
        return logError(ZV_ERR_INVALID_ARG, "Set DACs: %u DAC values given, %zu needed", count, need);
    // The base takes the values first, and if it refuses them nothing is sent. A failure in
    // sendDacs therefore comes after the new values have been kept.
    if ((rc = AMpx2Dev::setMpx2Dacs(values, count, chip, codeChip, dacCode, mode, testPulseMask)))
        return rc;
    std::vector<unsigned char> scratch(size_t(chipCount) * 33);
    return sendDacs(values, count, scratch.data(), codeChip, dacCode, mode, testPulseMask);
}

template <class Cmd>
bool TmtMpx2Base<Cmd>::interfaceDacArgs(uint32_t index, double volts, int* rc)
{
    *rc = 0;
    // Negative volts return false with *rc still 0, so a caller that returns rc reports success
    // without setting anything.
    if (!checkReady(true, rc) || volts < 0)
        return false;
    // The index is unsigned, so a caller's -1 arrives as 4294967295, fails this test too and is
    // logged as -1 again by the cast.
    if (index > 3) {
        *rc = logError(-1, "Invalid interface DAC (%d). Range is only 0-3.", int(index));
        return false;
    }
    return true;
}

template <class Cmd>
int TmtMpx2Base<Cmd>::readFrameMatrix(uint8_t* pixels, uint64_t byteCount)
{
    // The size changes from bytes to 16-bit values: 131072 bytes make 65536 values, one chip. The
    // buffer must be aligned for uint16_t.
    return readMatrix(reinterpret_cast<uint16_t*>(pixels), byteCount / sizeof(uint16_t), true);
}

template <class Cmd>
int TmtMpx2Base<Cmd>::writeMatrix(const uint16_t* values, size_t count, bool convert)
{
    if (int rc = checkMatrixArgs(values, count, "Write matrix", ZV_ERR_INVALID_ARG))
        return rc;
    SyncHold hold(devLock);
    section("Write Matrix");
    const size_t n = size_t(chipCount) * 65536;
    std::vector<uint16_t> copy;
    if (convert) {
        // The conversion works in place, so it runs on a copy and the caller's array stays
        // untouched. The copy is declared outside this block because values points into it until
        // the matrix is serialised.
        copy.assign(values, values + n);
        convertCountsMpx2(copy.data(), n, false);
        values = copy.data();
    }
    std::vector<unsigned char> stream(1 + size_t(chipCount) * MPX2_CHIP_BLOCK_SIZE);
    serializeMpx2(values, n, stream.data(), stream.size(), true);
    if (int rc = sendMatrixStream(stream))
        return logError(rc, "Cannot write matrix (%s)", cmd->lastError().c_str());
    return 0;
}

template <class Cmd>
int TmtMpx2Base<Cmd>::checkAcqStart(double time)
{
    int rc = 0;
    if (!checkReady(true, &rc))
        return rc;
    // NaN compares false with 0, so the sign test alone would let it through; isfinite catches it
    // along with infinity. Zero is accepted.
    if (!std::isfinite(time) || time < 0)
        return logError(ZV_ERR_INVALID_ARG, "Invalid acquisition time (%g s)", time);
    return 0;
}

template <class Cmd>
void TmtMpx2Base<Cmd>::beginRun(uint32_t count, double time)
{
    // The previous run must be over before this: clearing abortFlag would cancel an abort its
    // thread has not yet seen, and a runFailed left set would suppress the new run's closing
    // event.
    abortFlag = false;
    runFailed = false;
    acqCount = count;
    acqTime = time;
    lastAcqTimeSec = time;
}

template <class Cmd>
int TmtMpx2Base<Cmd>::startRunThread()
{
    // Marked before the thread exists, because a very short run could reach left() before
    // startAcqThread returns and would then be marked alive after its end. cancel takes the mark
    // back when no thread was started.
    acqThread.entered();
    const int rc = AMpx2Dev::startAcqThread();
    if (rc != 0)
        acqThread.cancel();
    return rc;
}

template <class Cmd>
void TmtMpx2Base<Cmd>::failRun(long value)
{
    // Set before the event goes out, so that finishRun adds no finished or aborted event after it.
    runFailed = true;
    dispatcher.setEvent(ZV_HWEVT_ACQ_FAILED, value, false);
}

template <class Cmd>
void TmtMpx2Base<Cmd>::finishRun()
{
    // Both states are cleared before the closing event, so its handler already sees an idle
    // device.
    running = false;
    setBusy(false);
    // From here the thread only reports and returns: a start from the closing event's
    // handler goes ahead at once (after a failure, reported mid-run, it still cleans up).
    acqThread.runEnded();
    if (!runFailed)
        dispatcher.setEvent(abortFlag ? ZV_HWEVT_ACQ_ABORTED : ZV_HWEVT_ACQ_FINISHED, 0, false);
    // Has to stay the last step: stopAcqThread waits for it, and the destructor may release the
    // object's members right after.
    acqThread.left();
}

template <class Cmd>
bool TmtMpx2Base<Cmd>::takeWriteSlot(unsigned char** target, size_t* capacity)
{
    // The lock covers only the choice of the slot; the caller fills the memory after it is
    // released. Without a slot the outputs are null and 0.
    SyncHold hold(frames.sync);
    auto* slot = frames.writeSlot();
    *target = slot ? slot->data : nullptr;
    *capacity = slot ? slot->capacity : 0;
    return slot != nullptr;
}

template <class Cmd>
void TmtMpx2Base<Cmd>::reportQueuedFrame(uint32_t frame)
{
    // With acqCount 10, frames 0 to 8 are queued. Frame 9 first waits for the queue's thread to
    // end and then goes out directly, so it cannot overtake an earlier frame.
    if (frame + 1 == acqCount) {
        queued.stopThreadAndWait();
        dispatcher.setEvent(ZV_HWEVT_DATA_READY, long(frame), false);
    } else {
        queued.setEvent(ZV_HWEVT_DATA_READY, long(frame), true);
    }
}

template <class Cmd>
bool TmtMpx2Base<Cmd>::frameDone(FrameCursor& at, bool failed, bool burst, long failValue,
                                 const std::function<bool()>& recover)
{
    if (failed) {
        // Suppose frame 3 fails: if recover succeeds, true is returned with the cursor still on 3.
        // If 3 fails again, recover is not called and the run fails. A good frame clears retried,
        // so the next one has its own second attempt.
        if (!at.retried && recover()) {
            at.retried = true;
            return true;
        }
        // The queue ends before the failure is reported, so no frame event can follow event 4.
        if (burst)
            queued.stopThreadAndWait();
        failRun(failValue);
        return false;
    }
    at.retried = false;
    setBusy(false);
    if (burst)
        reportQueuedFrame(at.frame);
    else
        dispatcher.setEvent(ZV_HWEVT_DATA_READY, long(at.frame), false);
    // Moved on after the report, since the event carries the number of the frame just finished.
    ++at.frame;
    return true;
}

// The member bodies are in this source file, so a command manager type not instantiated here would
// fail to link.
template class TmtMpx2Base<BrennorCmdMgr>;
template class TmtMpx2Base<UCmdMgr>;

} // namespace HwTammet
