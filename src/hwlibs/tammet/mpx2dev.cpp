/*
 * Runs a Medipix2 or Timepix readout through commands sent over an FTDI link. initDevice resets
 * the board, reads its firmware text, powers and counts the chips and finds their type; the other
 * methods rely on the chipCount and timepix it leaves. startAcquisition prepares the board and
 * starts a thread in acqFunc, which runs either a loop of single exposures, read out later by
 * readMatrix, or a burst loop that receives frames straight into the frames buffer. The pins array
 * mirrors the board's pin state, and devLock guards it together with the link. After a fault,
 * recoverDevice rebuilds the board's state from saved values.
 */
#include "logsection.h"
#include "mpx2dev.h"

#include "codecs/mpx2stream.h"
#include "zv/IGUI.h"
#include "zv/zvcapi.h"
#include "zverrors.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace HwTammet {

ThreadSyncObject Mpx2Dev::mInterDevSyncObj;

namespace {

using C = BrennorCmdMgr;
constexpr uint8_t TPX_DATA = 0, TPX_PINS = 1;
constexpr uint8_t INF_INFO = 1;
constexpr uint8_t CLK_COUNT = 1, CLK_DIVIDER = 2, CLK_START = 3;
constexpr uint8_t SPI_DATA = 0, SPI_SET = 1, SPI_CS = 2, SPI_SEND = 3;
constexpr uint8_t ACQ_START = 1, ACQ_STOP = 2, ACQ_CNTLOW = 3, ACQ_CNTHIGH = 4, ACQ_TRGSTG = 5,
                  ACQ_TP_PERIOD = 6, ACQ_PSWAIT = 7, ACQ_PS_COUNT = 16, ACQ_DIV1 = 17, ACQ_DIV2 = 19,
                  ACQ_CNT3 = 20, ACQ_DIV3 = 21;
// Given as the timeout where a hardware trigger may come at any time. abortFlag is passed along
// with it, so a stop can still end the wait.
constexpr double kWaitForever = 1e100;
// Pin values after power-up: PWR RST ENIN M0 M1 SHTR PS POL OUTEN COMPRS ACQOVER DESER DERAN -.
constexpr uint8_t kInitialPins[Mpx2Dev::PIN_COUNT] = {1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 0};

// ADC parameters: name, description, channel, factor.
struct AdcParam {
    const char* name;
    const char* desc;
    uint32_t channel;
    double factor;
};
// The factor turns the fraction of full scale, raw / 4096, into the unit shown. For VDD a raw
// value of 1802 gives 1802 / 4096 * 5.0, about 2.2 V. The names are also the keys by which
// refreshAdcParams finds the parameters.
const AdcParam kAdcParams[] = {
    {"TPX DAC_OUT", "TPX DAC Out", 0, 5.0},
    {"VDD", "Digital Supply Voltage (2.2V approx) [V]", 6, 5.0},
    {"IDDA", "Analog Supply Current [mA]", 7, 1515.0},
    {"VDDA", "Analog Supply Voltage [V]", 8, 5.0},
    {"IDDD", "Digital Supply Current [mA]", 9, 1515.0},
    {"VDD2.5", "AnalogI+Digital Supply Voltage [V]", 10, 5.0},
    {"IDD2.5", "AnalogI + Digital Supply Current [mA]", 11, 2780.0},
    {"5V", "+5V Voltage [V]", 12, 10.0},
    {"5VI", "+5V Current [mA]", 13, 2275.0},
};

// All of these share one settings byte on the board, so a change of any one makes paramChanged
// send the whole byte again.
const char* const kTriggerParams[] = {"TriggerStg",      "TriggerWaitForReady", "TriggerMaster",
                                      "TriggerOutLevel", "TriggerAlternative",  "TriggerTwoDevs"};

double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

Mpx2Dev::Mpx2Dev(const char* desc, zv::IZarvo* core, const char* logDir, const char* settings, const char* chan)
    : TmtMpx2Base(desc, core, logDir, settings, chan, {ZV_DEVINFO_VENDOR_KORVANE, 4e-8, 7, 0.001}),
      biasParams(chan ? chan : "A", false)
{
    biasParams.senseVariant = 1;
    initialPins();
}

// The acquisition thread ends first, since its loops use queued and dispatcher. The flash object
// was built on cmd, so it is released here, before the base class destructor runs.
Mpx2Dev::~Mpx2Dev()
{
    stopAcqThread();
    queued.stopThreadAndWait();
    dispatcher.stopThreadAndWait();
    flash.reset();
}

CmdMgr* Mpx2Dev::newCommandManager()
{
    return new CmdMgr(ftdi, log, CmdMgrDialect::Tammet);
}

void Mpx2Dev::initialPins()
{
    std::memcpy(pins, kInitialPins, sizeof pins);
}

// Changes the listed entries of the array and leaves the others as they were. The board sees
// nothing until setPins sends the word.
void Mpx2Dev::assignPins(std::initializer_list<PinValue> values)
{
    for (const PinValue& p : values)
        pins[p.pin] = p.value ? 1 : 0;
}

void Mpx2Dev::idlePins()
{
    assignPins({{PS, 0}, {DERAN, 0}, {OUTEN, 0}, {COMPRS, 0}, {ACQOVER, 0}, {DESER, 0}});
}

// Entry k becomes bit k. The power-up values set bits 0, 2, 3, 5, 7, 8 and 11, which gives 0x09AD;
// setPins sends that as 0x09 and then 0xAD.
uint16_t Mpx2Dev::pinWord() const
{
    uint16_t word = 0;
    for (int k = 0; k < PIN_COUNT; ++k)
        if (pins[k])
            word = uint16_t(word | (1u << k));
    return word;
}

// The whole word goes out each time, so a wrong entry in pins reaches the board with the next
// change of any other pin. No lock is taken here.
int Mpx2Dev::setPins()
{
    const uint16_t word = pinWord();
    return cmd->send(C::PERF_TPX, TPX_PINS, 0, 0, uint8_t(word >> 8), uint8_t(word & 0xFF), 0);
}

// A negative result is an error and is logged. A positive one is passed on without a log line:
// most callers go on with it, while transferMatrix takes any non-zero result as a failure.
int Mpx2Dev::bringLinkInStep()
{
    const int rc = cmd->bringInStep();
    if (rc < 0)
        return logError(rc, "The link to the board is out of step (%s)", cmd->lastError().c_str());
    return rc;
}

int Mpx2Dev::checkReplyEnd(const char* what)
{
    return cmd->checkReplyEnd(what);
}

// reply must hold acqReplySize bytes. On a mismatch the link is marked out of step, so a later
// bringLinkInStep can deal with it before the next command relies on its reply.
bool Mpx2Dev::acqReplyFramed(const unsigned char* reply)
{
    if (reply[0] == 0x55 && reply[acqReplySize - 1] == 0xAA)
        return true;
    cmd->markOutOfStep();
    cmd->logError(-1, LL_ERR, "Acquisition reply does not match its command (%02X ... %02X)", reply[0],
                  reply[acqReplySize - 1]);
    return false;
}

// Called by the run thread after its loop. The answer to the stop is not read, hence the mark: the
// next start has to bring the link in step first.
void Mpx2Dev::sendStopFromRun()
{
    SyncHold hold(devLock);
    if (!cmd)
        return;
    cmd->send(C::PERF_ACQ, ACQ_STOP, 0, 0, 0, 0, C::FLAG_O);
    cmd->markOutOfStep();
}

// ---------------------------------------------------------------------------------------
// Connection

int Mpx2Dev::initDevice()
{
    // A missing chip is not an error: noChip is set and 0 is returned, so the board stays open.
    // The only failures are openBoard and a firmware text that never arrives.
    if (int rc = openBoard(kLibVersion))
        return rc;
    SyncHold hold(devLock);
    // Must be empty here, because resetDeviceAndReadFirmware returns at once while a text is held
    // and the board would then not be reset.
    firmwareText.clear();
    initialPins();
    if (resetDeviceAndReadFirmware() != 0) {
        SyncHold logHold(logLock);
        log->log(-1, LL_ERR, "Could not initialize device");
        return -1;
    }
    {
        SyncHold logHold(logLock);
        log->logNoTime(LL_MSG, firmwareText + "\n");
    }
    // The result is not used: incompatible firmware is reported to the user, but the
    // initialisation goes on.
    checkFirmwareVersion();
    connected = true;
    createParameters();
    // Both calls hold RST low, and resetMedipix then raises it, so the chips come out of reset
    // only after the power has been switched off and on.
    setPower(false);
    setPower(true);
    resetMedipix();
    ftdi->clearBuffers();
    getChipCount();
    // The second count replaces the first, so chipCount and every size derived from it rest on
    // this call.
    getChipCount();
    noChip = chipCount < 1;
    logMsg("ChipCount is: %d", int(chipCount));
    if (noChip) {
        resetDevice();
        logError(-1, "No chip connected");
    } else {
        readChipInfo();
        // Without identifiers the clock is not set here. 10.0 MHz leads to a divider of 5.
        if (!chipIds.empty()) {
            logMsg("ChipID is: %s", chipIds[0].c_str());
            double clock = 10.0;
            setTimepixClock(&clock);
        }
        setupStreamSizes();
    }
    readFlashParameters();
    mpxInfo.chipType = timepix ? ZV_CHIPTYPE_TPX : 1;
    mpxInfo.chipCount = chipCount;
    mpxInfo.pixelCount = chipCount * 65536;
    // The limits are copied after readFlashParameters, which hands biasParams on to be filled from
    // the flash. setBias below refuses to work while both limits are zero.
    mpxInfo.biasMin = biasParams.minBias;
    mpxInfo.biasMax = biasParams.maxBias;
    setBias(0.0);
    SyncHold logHold(logLock);
    log->logNoTime(LL_ERR, "\n\n\n\n");
    return 0;
}

// Up to eight resets are tried, with two requests after each: a first one 10 ms after the reset
// and, if that brings no text, a second one after the buffers are cleared. A text already held
// ends the call without touching the board.
int Mpx2Dev::resetDeviceAndReadFirmware()
{
    if (!firmwareText.empty())
        return 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        section("Init Device");
        resetDevice();
        sleepMs(10);
        getFirmwareVersion();
        if (firmwareText.empty()) {
            ftdi->clearBuffers();
            getFirmwareVersion();
        }
        if (!firmwareText.empty())
            return 0;
    }
    return -1;
}

// Asks for exactly 29 bytes and keeps the thirtieth of the buffer for the terminating zero. On
// failure the text is left empty, which is how the caller recognises it.
int Mpx2Dev::getFirmwareVersion()
{
    section("Read Firmware");
    unsigned char text[30] = {};
    size_t got = 0;
    const int rc = cmd->sendRecv(C::PERF_INF, INF_INFO, 0, 0, 0, 0, text, 29, C::FLAG_O, 1.0, true, &got);
    // A short answer is no firmware text: the board is asked again.
    if (rc != 0 || got < 29) {
        firmwareText.clear();
        return rc != 0 ? rc : -1;
    }
    text[29] = 0;
    firmwareText = reinterpret_cast<const char*>(text);
    return 0;
}

// Returns true when the firmware does not fit and false when it does. The first 16 characters are
// compared, for example "Firmware 1.5 TSA", so the date after them may differ from the one in the
// message.
bool Mpx2Dev::checkFirmwareVersion()
{
    const std::string family = parallel ? "TPA" : "TSA";
    const std::string correctText = "Firmware 1.5 " + family + " (01.06.2016)";
    const char* correct = correctText.c_str();
    for (const char* version : {"Firmware 1.4 ", "Firmware 1.5 "})
        if (firmwareText.size() >= 16 && firmwareText.compare(0, 16, version + family) == 0)
            return false;
    logError(1, "Incompatible firmware (%s). Correct firmware is: %s", firmwareText.c_str(), correct);
    if (core && core->gui()) {
        const std::string text = str::format("The Tammet device has incompatible firmware: %s.\nPlease use %s.",
                                             firmwareText.c_str(), correct);
        core->gui()->showMessageBox("Tammet Firmware", text.c_str(), 3);
    }
    return true;
}

// Switches the port to bit-bang mode and back to synchronous FIFO mode, the mode it must be left
// in. The buffers are cleared last, so bytes from before the switch are not taken for replies. The
// only error reported is a missing ftdi.
int Mpx2Dev::resetDevice()
{
    if (!ftdi)
        return -1;
    ftdi->setBitMode(FtdiDev::FTDI_BITMODE_BITBANG);
    ftdi->setBitMode(FtdiDev::FTDI_BITMODE_SYNCFIFO);
    ftdi->clearBuffers();
    return 0;
}

// The text is dropped so that a later opening asks the board again.
int Mpx2Dev::closeDevice()
{
    const int rc = TmtMpx2Base::closeDevice();
    firmwareText.clear();
    return rc;
}

// ---------------------------------------------------------------------------------------
// Pins, chips and DACs

int Mpx2Dev::setPower(bool on)
{
    // RST goes low whether the power is switched on or off. After switching on, resetMedipix has
    // to follow to release the chips.
    SyncHold hold(devLock);
    section("Set Medipix Power");
    if (!cmd)
        return -1;
    pins[PWR] = on ? 1 : 0;
    pins[RST] = 0;
    return setPins();
}

int Mpx2Dev::resetMedipix()
{
    // The low and the high level go out as two separate commands, which makes the pulse. If the
    // first fails, RST stays low in the array.
    SyncHold hold(devLock);
    section("Reset Medipix");
    if (!cmd)
        return -1;
    pins[RST] = 0;
    if (int rc = setPins())
        return rc;
    pins[RST] = 1;
    return setPins();
}

// The base class is told before the readiness check, so it hears of the choice even when no board
// is ready. POL is a single pin for the whole board; chip plays no part in what is sent.
int Mpx2Dev::setPolarity(int chip, bool positive)
{
    AMpx2Dev::setPolarity(chip, positive);
    int rc = 0;
    if (!checkReady(false, &rc))
        return rc;
    SyncHold hold(devLock);
    pins[POL] = positive ? 1 : 0;
    return setPins();
}

// Shifts 14 bytes of ones into the chain, then 14 bytes of zeros, and looks at what comes back
// during the second transfer. chipCount is set to 0 on any failure, so no stale count survives.
int Mpx2Dev::getChipCount()
{
    SyncHold hold(devLock);
    section("Get Chip Count");
    assignPins({{OUTEN, 0}, {RST, 0}, {ENIN, 1}, {M0, 1}, {M1, 0}});
    int rc = setPins();
    pins[RST] = 1;
    if (rc == 0)
        rc = setPins();
    const std::vector<unsigned char> ones(14, 0xFF), zeros(14, 0);
    if (rc == 0)
        rc = cmd->send(C::PERF_TPX, TPX_DATA, ones.data(), ones.size(), C::FLAG_D | C::FLAG_O | C::FLAG_A);
    pins[ENIN] = 1;
    pins[OUTEN] = 1;
    if (rc == 0)
        rc = setPins();
    if (rc == 0)
        rc = cmd->send(C::PERF_TPX, TPX_DATA, zeros.data(), zeros.size(), C::FLAG_D | C::FLAG_O | C::FLAG_A);
    unsigned char reply[15] = {};
    size_t got = 14;
    if (rc == 0) {
        rc = cmd->receiveRaw(reply, &got, 1.0, false);
        if (rc == 0 && got < 14)
            rc = cmd->logError(-1, LL_ERR, "Chip count reply too short: %zu of 14 bytes", got);
    }
    if (rc != 0) {
        chipCount = 0;
        logError(rc, "Cannot read chip count (%s)", cmd->lastError().c_str());
    } else {
        // The first reply byte is not counted; each non-zero byte after it counts as one chip. Two
        // such bytes give 2, while a reply of all ones would give 13, which is over the limit of
        // 10 and is taken as no chip.
        uint32_t n = 0;
        for (size_t i = 1; i < 14; ++i)
            if (reply[i])
                ++n;
        chipCount = n > 10 ? 0 : n;
    }
    // Done after failures too, so the chips get a reset pulse and OUTEN goes low whatever happened
    // before. The results do not change rc.
    pins[RST] = 0;
    setPins();
    pins[RST] = 1;
    pins[OUTEN] = 0;
    setPins();
    return rc;
}

// out must hold 33 bytes per chip and receives the chain's answer. A Timepix chain gets a pass of
// ones before the real stream; both passes write to out, so the answer to the real stream is what
// remains there.
int Mpx2Dev::setDACs(const uint16_t* values, size_t count, unsigned char* out, int senseChip, int senseDac,
                     int senseType, uint32_t flags, double timeoutSeconds)
{
    SyncHold hold(devLock);
    section("Set DACs");
    std::vector<unsigned char> stream;
    if (int rc = dacStream(values, count, senseChip, senseDac, senseType, flags, stream))
        return rc;
    const size_t outSize = size_t(chipCount) * 33;
    // One full exchange: set the pins for input, send, set ENIN high and OUTEN low, then collect
    // the answer. An answer shorter than 33 bytes per chip is an error even if the receive itself
    // succeeded.
    auto pass = [&](const unsigned char* data, size_t size) {
        assignPins({{M1, 0}, {ENIN, 0}, {M0, 1}, {OUTEN, 1}, {PS, 0}, {ACQOVER, 0}});
        int rc = setPins();
        if (rc == 0)
            rc = cmd->send(C::PERF_TPX, TPX_DATA, data, size, C::FLAG_D | C::FLAG_O | C::FLAG_A);
        pins[ENIN] = 1;
        pins[OUTEN] = 0;
        if (rc == 0)
            rc = setPins();
        size_t got = outSize;
        if (rc == 0) {
            rc = cmd->receiveRaw(out, &got, timeoutSeconds, false);
            if (rc == 0 && got < outSize)
                rc = cmd->logError(-1, LL_ERR, "DAC reply too short: %zu of %zu bytes", got, outSize);
        }
        if (rc != 0)
            return logError(rc, "Cannot not set DACs (%s)", cmd->lastError().c_str());
        return 0;
    };
    if (timepix) {
        const std::vector<unsigned char> ones(outSize, 0xFF);
        if (int rc = pass(ones.data(), ones.size()))
            return rc;
    }
    return pass(stream.data(), stream.size());
}

int Mpx2Dev::sendDacs(const uint16_t* values, size_t count, unsigned char* out, int senseChip, int senseDac,
                      int senseType, uint32_t flags)
{
    return setDACs(values, count, out, senseChip, senseDac, senseType, flags, 1.5);
}

// The type is not known yet, so timepix is forced to true to make setDACs do both of its passes.
// It is put back if that fails and otherwise replaced by the type found in the answer.
int Mpx2Dev::readChipInfo()
{
    chipIds.clear();
    const std::vector<uint16_t> dacs = idDacs();
    std::vector<unsigned char> out(size_t(chipCount) * 33);
    // The identifiers come from the chain's answer to the second pass.
    const bool wasTimepix = timepix;
    timepix = true;
    // The first call uses a short timeout of 0.2 s, and its answer is overwritten by the second
    // call, which has 1.5 s. Both must succeed.
    int rc = setDACs(dacs.data(), dacs.size(), out.data(), -1, 0, 0, 0, 0.2);
    if (rc == 0)
        rc = setDACs(dacs.data(), dacs.size(), out.data(), -1, 0, 0, 0, 1.5);
    if (rc != 0) {
        timepix = wasTimepix;
        return rc;
    }
    bool isTpx = false;
    getChipIDsFromDACStreamMpx2(out.data(), chipCount, &isTpx, chipIds);
    timepix = isTpx;
    return 0;
}

int Mpx2Dev::setupStreamSizes()
{
    SyncHold hold(devLock);
    section("Setup Streams Params");
    // The count is sent as four bytes, highest first: one chip gives 917768, which is 0x000E0108,
    // sent as 00 0E 01 08. chipCount must be final before this. The divider is sent even if the
    // count failed, and the first error is returned.
    const uint32_t bits = chipCount * 917768u;
    const int a = cmd->send(C::PERF_CLK, CLK_COUNT, uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8),
                            uint8_t(bits), 0);
    const int b = cmd->send(C::PERF_CLK, CLK_DIVIDER, 0, 0, 0, 1, 0);
    return a != 0 ? a : b;
}

// ---------------------------------------------------------------------------------------
// Matrix

int Mpx2Dev::readMatrixFromDevice(uint16_t* values, size_t count, bool convert, bool trigger)
{
    // The arguments are checked before the buffer is touched. Then values is zeroed, so a failed
    // transfer leaves zeros and not an old frame. devLock is taken before the inter-device hold,
    // the same order as in burstAcqFunc; keep it so to avoid a deadlock.
    if (int rc = checkMatrixArgs(values, count, "Read matrix", 1))
        return rc;
    SyncHold hold(devLock);
    section("Read Matrix");
    std::memset(values, 0, count * sizeof(uint16_t));
    InterDevHold sync(interDevSync);
    return transferMatrix(values, count, convert, trigger);
}

int Mpx2Dev::transferMatrix(uint16_t* values, size_t count, bool convert, bool trigger)
{
    int rc = 0;
    // The reply has 9 bytes beyond the pixel data. The pixel data start at index 1, which is why
    // the conversion below begins at stream.data() + 1.
    const size_t size = size_t(chipCount) * kChipStream + 9;
    std::vector<unsigned char> stream(size + 1);
    // Bytes waiting before the read mean the frame's reply may not have been its own.
    if (bringLinkInStep() != 0)
        return logError(1, "Reading matrix failed (%s)", cmd->lastError().c_str());
    // With trigger the method starts the readout itself: the pins are set first, and the clock
    // start then makes the board send. Without it the method just receives and leaves the pins
    // alone.
    if (trigger) {
        rc = cmd->send(C::PERF_TPX, TPX_DATA, 0, 0, 0, 0, C::FLAG_O);
        assignPins({{M1, 0}, {ENIN, 0}, {M0, 0}, {OUTEN, 1}, {COMPRS, 0}, {ACQOVER, 0}, {PS, 0}});
        if (rc == 0)
            rc = setPins();
        if (rc == 0)
            rc = cmd->send(C::PERF_CLK, CLK_START, 0, 0, 0, 0, 0);
    }
    size_t got = size;
    if (rc == 0) {
        rc = cmd->receiveRaw(stream.data(), &got, 0.5, false);
        if (rc == 0 && got < size)
            rc = cmd->logError(-1, LL_ERR, "Matrix too short: %zu of %zu bytes", got, size);
        if (rc == 0)
            rc = checkReplyEnd("Matrix");
    }
    // The pins are put back after a failed receive as well. Their result counts only if nothing
    // failed earlier, so the first error is the one logged.
    if (trigger) {
        assignPins({{ENIN, 1}, {OUTEN, 0}, {COMPRS, 0}});
        const int sent = setPins();
        if (rc == 0)
            rc = sent;
    }
    if (rc != 0)
        return logError(1, "Reading matrix failed %d (%s)", rc, cmd->lastError().c_str());
    deserializeMpx2(stream.data() + 1, size_t(chipCount) * kChipStream, values, count, true);
    if (convert)
        convertCountsMpx2(values, size_t(chipCount) * 65536, true);
    return 0;
}

int Mpx2Dev::readMatrix(uint16_t* values, size_t count, bool convert)
{
    // During a burst the run thread owns the link, so the frame comes from the buffer and devLock
    // is not taken. That matters, because the burst loop may hold devLock while it waits for a
    // slot to be freed here.
    if (burstRunning) {
        if (int rc = checkBurstRead(values, count))
            return rc;
        {
            SyncHold hold(frames.sync);
            auto& head = frames.head();
            // In a buffered frame 10 bytes stand before the pixel data, against 1 in a direct
            // readout, because the slot begins with the acquisition reply.
            const size_t need = 10 + size_t(chipCount) * kChipStream;
            if (!frames.pending() || head.count < need)
                return logError(1, "Read matrix: no frame in the buffer (%d %zu)", int(frames.pending()), head.count);
            deserializeMpx2(head.data + 10, size_t(chipCount) * kChipStream, values, count, true);
        }
        // Called after the pixels have been converted into values, since the slot may be written
        // again from here on.
        frames.setDataRead();
        if (convert)
            convertCountsMpx2(values, size_t(chipCount) * 65536, true);
        return 0;
    }
    int rc = readMatrixFromDevice(values, count, convert, true);
    // Bad arguments and reads outside a run are not retried. Within a run the board is recovered
    // and the exposure repeated, so the caller gets a new frame and not the one that was lost.
    if (rc == 0 || !running || rc == ZV_ERR_INVALID_ARG || !values)
        return rc;
    if (recoverDevice() != 0 || doSingleNormalAcq() != 0 || readMatrixFromDevice(values, count, convert, true) != 0)
        return logError(1, "Reading matrix failed. Could not recover the device either.");
    return 0;
}

int Mpx2Dev::checkBurstRead(const uint16_t* values, size_t count)
{
    if (!values)
        return logError(1, "Read matrix: matrix cannot be NULL.");
    return checkMatrixSize(count, "Read matrix");
}

// ENIN goes high in one command before M0 and M1 go low in the next. Both commands are sent even
// after a failed transfer, and the first error of the whole sequence is returned.
int Mpx2Dev::sendMatrixStream(const std::vector<unsigned char>& stream)
{
    InterDevHold sync(interDevSync);
    assignPins({{M1, 1}, {ENIN, 0}, {M0, 0}, {OUTEN, 0}, {PS, 0}, {ACQOVER, 0}});
    int rc = setPins();
    if (rc == 0)
        rc = cmd->send(C::PERF_TPX, TPX_DATA, stream.data(), stream.size(), C::FLAG_D | C::FLAG_O | C::FLAG_A);
    pins[ENIN] = 1;
    pins[OUTEN] = 0;
    const int a = setPins();
    pins[M0] = 0;
    pins[M1] = 0;
    const int b = setPins();
    if (rc == 0)
        rc = a != 0 ? a : b;
    return rc;
}

// The matrix is emptied by reading it out in full; the values land in scratch and are dropped.
int Mpx2Dev::eraseMatrix()
{
    int rc = 0;
    if (!checkReady(true, &rc))
        return rc;
    section("Erase matrix");
    std::vector<uint16_t> scratch(size_t(chipCount) * 65536);
    return readMatrixFromDevice(scratch.data(), scratch.size(), false, true);
}

// ---------------------------------------------------------------------------------------
// Timer, clocks, trigger

int Mpx2Dev::setTimer(double seconds)
{
    int rc = 0;
    if (!checkReady(true, &rc))
        return rc;
    // The time is rounded down to whole clock ticks and must stay below 2^48, because 48 bits are
    // sent. Infinite and not-a-number input fails the isfinite test.
    const double t = std::floor(seconds * kBoardClock);
    if (!std::isfinite(t) || t < 0 || t >= 281474976710656.0)
        return logError(ZV_ERR_INVALID_ARG, "Invalid acquisition time (%g s)", seconds);
    SyncHold hold(devLock);
    section("Set Timer");
    // The low 32 bits go in the first command and the upper 16 in the second. A count of
    // 0x0123456789AB is sent as 45 67 89 AB and then 01 23.
    const uint64_t ticks = uint64_t(t);
    rc = cmd->send(C::PERF_ACQ, ACQ_CNTLOW, uint8_t(ticks >> 24), uint8_t(ticks >> 16), uint8_t(ticks >> 8),
                   uint8_t(ticks), 0);
    if (rc == 0)
        rc = cmd->send(C::PERF_ACQ, ACQ_CNTHIGH, 0, 0, uint8_t(ticks >> 40), uint8_t(ticks >> 32), 0);
    return rc;
}

// clock is both input and output: it returns the frequency that was really chosen. The null and
// range tests come first, and the positive form of the comparison also rejects not-a-number.
int Mpx2Dev::setTimepixClock(double* clock)
{
    if (!clock || !(*clock > 0) || !std::isfinite(*clock))
        return logError(ZV_ERR_INVALID_ARG, "Invalid Timepix clock (%g MHz)", clock ? *clock : 0.0);
    int rc = 0;
    if (!checkReady(false, &rc))
        return rc;
    SyncHold hold(devLock);
    section("Set Timepix Clock");
    // The board divides 50 MHz by a whole number, rounded to the nearest. 30 MHz gives 50 / 30 +
    // 0.5 = 2.17, so divider 2 and 25 MHz; 120 MHz gives 0, which is raised to 1 and yields 50
    // MHz. The cap keeps very low requests within 32 bits.
    uint32_t divider = uint32_t(std::min(std::floor(50.0 / *clock + 0.5), 4294967295.0));
    if (divider < 1)
        divider = 1;
    *clock = 50.0 / divider;
    // Kept so that recoverDevice can set the same clock again.
    timepixClock = *clock;
    return cmd->send(C::PERF_ACQ, ACQ_DIV2, uint8_t(divider >> 24), uint8_t(divider >> 16), uint8_t(divider >> 8),
                     uint8_t(divider), 0);
}

int Mpx2Dev::setAcqClocks()
{
    SyncHold hold(devLock);
    section("Set Acq Clocks");
    psCount = paramI32("PreShutterClockCount", psCount);
    psDivider = paramI32("PreShutterClockDivider", psDivider);
    psDelay = paramI32("PreShutterDelayClockCount", psDelay);
    // Of the count the low 24 bits are sent, of the delay the low 16, and of the divider all 32.
    // Larger values would lose their upper bits without an error.
    const uint32_t count = uint32_t(psCount), div = uint32_t(psDivider), delay = uint32_t(psDelay);
    int rc = cmd->send(C::PERF_ACQ, ACQ_PS_COUNT, 0, uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count), 0);
    // Building the array sends all remaining commands, even after a failure. The loop then returns
    // the first error in sending order.
    const int results[] = {
        rc,
        cmd->send(C::PERF_ACQ, ACQ_DIV1, uint8_t(div >> 24), uint8_t(div >> 16), uint8_t(div >> 8), uint8_t(div), 0),
        cmd->send(C::PERF_ACQ, ACQ_PSWAIT, 0, 0, uint8_t(delay >> 8), uint8_t(delay), 0),
        cmd->send(C::PERF_ACQ, ACQ_CNT3, 0, 0, 0, 10, 0),
        cmd->send(C::PERF_ACQ, ACQ_DIV3, 0, 0, 0, 100, 0),
    };
    for (int r : results)
        if (r != 0)
            return r;
    return 0;
}

int Mpx2Dev::setTriggerSettings()
{
    if (!boardReady())
        return 0;
    SyncHold hold(devLock);
    section("Set Trigger");
    // Packs the trigger parameters into one byte, with TriggerStg in the two lowest bits.
    // TriggerStg 2 with TriggerMaster on gives 2 | 8 = 0x0A.
    uint8_t b = uint8_t(paramByte("TriggerStg", 0) & 3);
    if (paramBool("TriggerWaitForReady", false))
        b |= 1u << 2;
    if (paramBool("TriggerMaster", false))
        b |= 1u << 3;
    if (paramByte("TriggerOutLevel", 0) != 0)
        b |= 1u << 4;
    if (paramBool("TriggerAlternative", false))
        b |= 1u << 5;
    if (paramBool("TriggerTwoDevs", false))
        b |= 1u << 6;
    return cmd->send(C::PERF_ACQ, ACQ_TRGSTG, 0, 0, 0, b, 0);
}

int Mpx2Dev::setAcqTriggerStg()
{
    if (hardwareTrigger() && !abortFlag)
        return setTriggerSettings();
    return 0;
}

// Mode 1 gives 2, mode 2 gives 4, mode 3 gives 6 and other modes give 0. Bit 0 stays free; the
// burst loop sets it in its own start command.
uint8_t Mpx2Dev::triggerBits() const
{
    const int m = trgMode;
    return uint8_t(((m == 2 || m == 3) ? 1u : 0u) << 2 | ((m == 1 || m == 3) ? 1u : 0u) << 1);
}

// The bytes are read highest first, so 00 01 00 gives 256 ticks. Callers divide by kBoardClock to
// get seconds.
double Mpx2Dev::measuredTicks(const unsigned char* reply, int first, int count) const
{
    uint64_t ticks = 0;
    for (int i = 0; i < count; ++i)
        ticks = ticks << 8 | reply[first + i];
    return double(ticks);
}

// ---------------------------------------------------------------------------------------
// Acquisitions

int Mpx2Dev::startAcquisition(uint32_t count, double time)
{
    if (int rc = checkAcqStart(time))
        return rc;
    // The burst lock first: a burst loop still running ends before anything else is taken.
    SyncHold burst(burstLock);
    // The wait must come before acqCtlLock and devLock are taken: the old run needs devLock to
    // finish its frame and to send its stop, and would never end if this thread held it.
    if (!waitThreadEnd(false))
        return logError(-1, "The previous acquisition is still running");
    SyncHold control(acqCtlLock);
    // setAcqClocks, setTimer and others take devLock again while it is held here, so the lock has
    // to be recursive. The new thread can touch the link only after this method returns.
    SyncHold hold(devLock);
    frames.clear();
    // What the last run or a fault left on the link goes before anything of this run.
    if (int rc = bringLinkInStep(); rc < 0)
        return rc;
    beginRun(count, time);
    // Read once per run, so a change of the parameter during a run takes effect at the next start.
    burstDisable = paramBool("BurstDisable", false);
    frames.clear();
    setAcqClocks();
    if (setTimer(time) != 0)
        return -1;
    // The counts left in the matrix are cleared before the first exposure. Of the preparation
    // steps after beginRun, only a failed timer setting gives up the start.
    eraseMatrix();
    return startRunThread();
}

bool Mpx2Dev::useBurst() const
{
    // Short exposures are streamed, except when the parameter forbids it or each frame waits for a
    // software start, which only normalAcqLoop handles.
    return acqTime < 0.1 && !burstDisable && !swStart;
}

// Body of the run thread. After an abort the stop is sent from here even where a loop has already
// sent one, and finishRun comes last on every path.
void Mpx2Dev::acqFunc()
{
    running = true;
    setAcqTriggerStg();
    if (useBurst())
        burstAcqFunc();
    else
        normalAcqLoop();
    if (abortFlag)
        sendStopFromRun();
    finishRun();
}

void Mpx2Dev::normalAcqLoop()
{
    FrameCursor at;
    // The loop does not advance the cursor itself; it is handed to frameDone, which reports
    // whether to go on. The lambda is the recovery offered to it for a failed frame.
    while (at.frame < acqCount && !abortFlag) {
        if (swStart && !waitForSoftwareTrigger(&abortFlag))
            break;
        setBusy(true);
        const bool failed = doSingleNormalAcq() != 0;
        // Only a failed frame is dropped on abort. When the stop cut an exposure short,
        // waitAcqReply returns 0 and the frame is still passed to frameDone.
        if (failed && abortFlag)
            break;
        // One retry of the frame after a recovery; then the run is given up.
        if (!frameDone(at, failed, false, long(at.frame), [this] { return recoverDevice() == 0; }))
            break;
    }
    dispatcher.stopThreadAndWait();
}

int Mpx2Dev::waitAcqReply(unsigned char* reply)
{
    const bool hw = hardwareTrigger();
    // Without a hardware trigger the board gets the exposure time plus 2 s: an exposure of 5 s
    // times out after 7 s.
    int rc = cmd->waitForPacket(hw ? kWaitForever : acqTime + 2.0, &abortFlag, reply, acqReplySize, true,
                                hw || acqTime > 1.0);
    if (rc != 0 && abortFlag) {
        // The stop goes from here: this thread alone reads the link while the run lasts.
        cmd->send(C::PERF_ACQ, ACQ_STOP, 0, 0, 0, 0, C::FLAG_O);
        // The board's answer to the stop carries the time really exposed. If none comes within 0.4
        // s, lastAcqTimeSec keeps its former value. The link is marked out of step in both cases,
        // since more bytes may follow.
        if (cmd->waitForPacket(0.4, nullptr, reply, acqReplySize, false, true) == 0 && acqReplyFramed(reply))
            lastAcqTimeSec = measuredTicks(reply, tickFirst, tickBytes) / kBoardClock;
        cmd->markOutOfStep();
        return 0;
    }
    if (rc != 0)
        return logError(-4, "Acquisition timeout (%s)", cmd->lastError().c_str());
    if (!acqReplyFramed(reply))
        return logError(-4, "Acquisition failed (%s)", cmd->lastError().c_str());
    lastAcqTimeSec = measuredTicks(reply, tickFirst, tickBytes) / kBoardClock;
    return 0;
}

// Exposes one frame and leaves it in the chips; readMatrix fetches it afterwards. devLock is held
// for the whole exposure, so other users of the link wait until it ends or is aborted.
int Mpx2Dev::doSingleNormalAcq()
{
    SyncHold hold(devLock);
    section("Perform Acquisition");
    if (!cmd)
        return -1;
    if (int rc = bringLinkInStep(); rc < 0)
        return rc;
    pins[ACQOVER] = 1;
    pins[OUTEN] = 0;
    // The parallel readout leaves its chip's input as the last readout set it.
    if (!parallel)
        pins[ENIN] = 1;
    int rc = setPins();
    if (rc == 0)
        rc = cmd->send(C::PERF_ACQ, ACQ_START, triggerBits(), 0, 0, 1, C::FLAG_O);
    if (rc != 0)
        return logError(rc, "Cannot start acquisition (%s)", cmd->lastError().c_str());
    // The buffer is a fixed 16 bytes, so acqReplySize must not grow beyond that. sendTestPulses
    // has the same limit.
    unsigned char reply[16] = {};
    if ((rc = waitAcqReply(reply)))
        return rc;
    if (parallel) {
        idlePins();
    } else {
        pins[ACQOVER] = 0;
        pins[OUTEN] = 0;
    }
    rc = setPins();
    const int b = cmd->send(C::PERF_TPX, TPX_DATA, 0, 0, 0, 0, C::FLAG_O);
    return rc != 0 ? rc : b;
}

int Mpx2Dev::prepareBurstAcq()
{
    SyncHold hold(devLock);
    section("Prepare Burst Acquisition");
    pins[ACQOVER] = 1;
    pins[OUTEN] = 1;
    return setPins();
}

void Mpx2Dev::burstAcqFunc()
{
    SyncHold burst(burstLock);
    burstRunning = true;
    // The buffer is rebuilt for the current slot size and emptied before queued starts, so that
    // nothing works on slots of an earlier run.
    frames.reinit(burstSlotSize(), false);
    frames.clear();
    setBusy(true);
    queued.startThread();
    prepareBurstAcq();
    // recoverDevice puts the pins back to their power-up values, in which ACQOVER is low, so the
    // burst pins have to be set again before the next frame.
    const auto recover = [this] {
        if (recoverDevice() != 0)
            return false;
        prepareBurstAcq();
        return true;
    };
    FrameCursor at;
    while (at.frame < acqCount && !abortFlag) {
        const uint32_t i = at.frame;
        setBusy(true);
        bool failed = false;
        {
            SyncHold hold(devLock);
            section("Perform Burst Acquisition");
            // Waits for a free slot while devLock is held; a slow reader therefore also delays
            // other commands. Readers free slots without needing that lock.
            if (!frames.waitForReadyToWrite(&abortFlag, true))
                break;
            unsigned char* target = nullptr;
            size_t capacity = 0;
            if (!takeWriteSlot(&target, &capacity)) {
                logError(-4, "Acquisition failed.");
                failRun(long(i));
                break;
            }
            int rc = bringLinkInStep() < 0 ? -1 : 0;
            // Other operations, such as setDACs or sendMatrixStream, lower ACQOVER. It is raised
            // again here, so the pin command is sent only when one of them came in between.
            if (rc == 0 && !pins[ACQOVER]) {
                pins[ACQOVER] = 1;
                if (parallel)
                    pins[PS] = 1;
                rc = setPins();
            }
            // Bit 0 marks the difference from the start command of a single exposure: trigger mode
            // 3 sends 7 here and 6 there.
            if (rc == 0)
                rc = cmd->send(C::PERF_ACQ, ACQ_START, uint8_t(triggerBits() | 1), 0, 0, 1, C::FLAG_O);
            // Offset of the next byte in the slot, hiding the frame cursor of the same name inside
            // this block. It stays 0 when the reply and the frame arrive in one transfer, and is
            // acqReplySize when the reply was awaited separately.
            size_t at = 0;
            if (rc == 0 && hardwareTrigger()) {
                rc = cmd->waitForPacket(kWaitForever, &abortFlag, target, acqReplySize, true, true);
                if (rc != 0 && abortFlag) {
                    cmd->send(C::PERF_ACQ, ACQ_STOP, 0, 0, 0, 0, C::FLAG_O);
                    cmd->waitForPacket(0.4, nullptr, target, acqReplySize, false, true);
                    cmd->markOutOfStep();
                    break;
                }
                if (rc != 0)
                    logError(-4, "Acquisition timeout (%s)", cmd->lastError().c_str());
                else if (!acqReplyFramed(target))
                    rc = logError(-4, "Acquisition failed (%s)", cmd->lastError().c_str());
                at = acqReplySize;
            }
            if (rc == 0) {
                InterDevHold sync(interDevSync);
                // The rest of the slot is read with a timeout of 1 s, which is enough because
                // bursts are used for exposures under 0.1 s. With a hardware trigger the unlimited
                // wait has already taken place above.
                size_t got = capacity - at;
                rc = cmd->receiveRaw(target + at, &got, 1.0, false);
                if (rc == 0 && got < capacity - at)
                    rc = cmd->logError(-1, LL_ERR, "Frame too short: %zu of %zu bytes", got, capacity - at);
                // Checked only when the reply came with the frame; after a separate wait it has
                // been checked already.
                if (rc == 0 && at == 0 && !acqReplyFramed(target))
                    rc = -1;
                if (rc == 0)
                    rc = checkReplyEnd("Frame");
                if (rc != 0)
                    logError(-4, "Acquisition and reading matrix failed (%s)", cmd->lastError().c_str());
            }
            if (rc == 0) {
                // The slot is published only once it is complete and its framing has been
                // verified. A failed frame leaves it unpublished.
                frames.setDataWritten(target, capacity);
                lastAcqTimeSec = measuredTicks(target, tickFirst, tickBytes) / kBoardClock;
            } else if (abortFlag) {
                break;
            } else {
                failed = true;
            }
        }
        // Called outside the block, so this loop's hold on devLock is released before the frame's
        // handling or the recovery begins.
        if (!frameDone(at, failed, true, -1, recover))
            break;
    }
    {
        SyncHold hold(devLock);
        if (cmd) {
            idlePins();
            setPins();
            if (parallel)
                cmd->send(C::PERF_TPX, TPX_DATA, 0, 0, 0, 0, C::FLAG_O);
        }
    }
    // queued is stopped while burstRunning is still true, so a readMatrix made until then takes
    // its frame from the buffer and not from the link.
    queued.stopThreadAndWait();
    burstRunning = false;
}

int Mpx2Dev::stopAcquisition()
{
    // With a live run thread this returns as soon as the flag is raised, possibly before the run
    // has ended. Otherwise the stop is sent directly.
    int rc = 0;
    if (!checkReady(true, &rc))
        return rc;
    SyncHold control(acqCtlLock);
    section("Stop Acquisition");
    if (acqThread.threadAlive()) {
        // The run thread reads the link; it sends the stop itself when it sees the flag, so
        // that no transfer of this thread goes over the link beside its reads.
        signalAbort();
        setBusy(false);
        running = false;
        return 0;
    }
    SyncHold hold(devLock);
    signalAbort();
    // The board's answer is not read here, so the link is marked out of step for the next user.
    rc = cmd->send(C::PERF_ACQ, ACQ_STOP, 0, 0, 0, 0, C::FLAG_O);
    cmd->markOutOfStep();
    setBusy(false);
    running = false;
    return rc;
}

// ---------------------------------------------------------------------------------------
// Test pulses, DACs of the interface, ADCs, bias

int Mpx2Dev::sendTestPulses(uint32_t count, double period, double height)
{
    int rc = 0;
    if (!checkReady(true, &rc))
        return rc;
    // Half the period in clock ticks must fit the 24 bits sent. The limit on count keeps 2 * count
    // + 1 within 32 bits: 0x7FFFFFFF gives exactly 0xFFFFFFFF.
    const double half = std::floor(period * kBoardClock * 0.5);
    if (!std::isfinite(half) || half < 0 || half > 0xFFFFFF || count > 0x7FFFFFFFu)
        return logError(ZV_ERR_INVALID_ARG, "Invalid test pulses (count %u, period %g s)", count, period);
    abortFlag = false;
    SyncHold hold(devLock);
    section("Send test pulses");
    pins[M0] = 0;
    pins[M1] = 0;
    if ((rc = setPins()))
        return rc;
    const unsigned char zero = 0;
    if ((rc = cmd->send(C::PERF_TPX, TPX_DATA, &zero, 1, C::FLAG_D)))
        return rc;
    pins[M0] = 1;
    pins[M1] = 1;
    if ((rc = setPins()))
        return rc;
    // The height is the difference between two neighbouring DAC outputs. A height of 0.5 sets the
    // first to 1.0 V and the second to 1.5 V.
    if (setInterfaceDac(testPulseDac, 1.5 - height) != 0 || setInterfaceDac(testPulseDac + 1, 1.5) != 0)
        return logError(-1, "Cannot set test pulse height (%s)", cmd->lastError().c_str());
    const uint32_t h = uint32_t(half);
    if (cmd->send(C::PERF_ACQ, ACQ_TP_PERIOD, 0, uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h), 0) != 0)
        return logError(-1, "Cannot set test pulse period (%s)", cmd->lastError().c_str());
    // Two counter steps per pulse and one more, so 100 pulses give 201. This goes into the same
    // counter that setTimer uses and overwrites the exposure time there; startAcquisition sets it
    // again.
    const uint32_t n = 2 * count + 1;
    if ((rc = cmd->send(C::PERF_ACQ, ACQ_CNTLOW, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0)))
        return logError(rc, "Cannot set test pulse cuont (%s)", cmd->lastError().c_str());
    if ((rc = cmd->send(C::PERF_ACQ, ACQ_CNTHIGH, 0, 0, 0, 0, 0)))
        return logError(rc, "Cannot set test pulse count (%s)", cmd->lastError().c_str());
    setBusy(true);
    assignPins({{ACQOVER, 1}, {PIN13, 1}, {OUTEN, 0}});
    rc = setPins();
    if (rc == 0 && (rc = cmd->send(C::PERF_ACQ, ACQ_START, 8, 0, 0, 1, C::FLAG_O)) != 0)
        logError(rc, "Cannot start acquisition (%s)", cmd->lastError().c_str());
    unsigned char reply[16] = {};
    if (rc == 0 && (rc = cmd->waitForPacket(1.0, nullptr, reply, acqReplySize, true, false)) != 0)
        logError(rc, "Acquisition timeouted (%s)", cmd->lastError().c_str());
    if (rc == 0)
        lastAcqTimeSec = measuredTicks(reply, tickFirst, tickBytes) / kBoardClock;
    // Reached after a failed start or wait too, so the pins leave the pulse mode and the busy
    // state is cleared. The earlier failures above return directly.
    assignPins({{ACQOVER, 0}, {OUTEN, 0}, {PIN13, 0}});
    setPins();
    cmd->send(C::PERF_TPX, TPX_DATA, 0, 0, 0, 0, C::FLAG_O);
    setBusy(false);
    return rc;
}

int Mpx2Dev::setInterfaceDac(uint32_t index, double volts)
{
    int rc = 0;
    if (!interfaceDacArgs(index, volts, &rc))
        return rc;
    SyncHold hold(devLock);
    section("Set Interface Dac");
    // 1638.4 steps make one volt, so 1.5 V gives 2457, or 0x999, and 2.5 V would give 4096 and is
    // cut to 4095. The negated comparison sends not-a-number to the same limit.
    const double scaled = std::floor(volts * 1638.4);
    const int code = !(scaled < 4095) ? 4095 : int(scaled);
    // The 12-bit code is spread over the last two bytes, left-aligned: 0x999 becomes 99 90. The
    // first byte holds the output, so index 2 gives 0x14.
    const unsigned char word[3] = {uint8_t(index * 2 | 0x10), uint8_t(code >> 4), uint8_t((code << 4) & 0xFF)};
    rc = cmd->send(C::PERF_SPI, SPI_SET, 0x31, 0, 0, 0x0F, 0);
    if (rc == 0)
        rc = cmd->send(C::PERF_SPI, SPI_CS, 0, 0, 0, 2, 0);
    if (rc == 0)
        rc = cmd->send(C::PERF_SPI, SPI_DATA, word, 3, 0);
    return finishSpi(rc);
}

// Sends the loaded data if all went well so far, and releases the chip select in any case, so a
// failed transfer does not leave a converter selected. The first error wins.
int Mpx2Dev::finishSpi(int rc)
{
    if (rc == 0)
        rc = cmd->send(C::PERF_SPI, SPI_SEND, 0, 0, 0, 0, 0);
    const int released = cmd->send(C::PERF_SPI, SPI_CS, 0, 0, 0, 0, 0);
    if (rc == 0)
        rc = released;
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", cmd->lastError().c_str());
    return 0;
}

int Mpx2Dev::setExtDacValue(double volts)
{
    // The parallel readout's external DAC is the first of the interface, whose third and
    // fourth give its test pulses; the serial readout's is the third.
    return setInterfaceDac(parallel ? 0 : 2, volts);
}

int Mpx2Dev::getADC(uint32_t channel, uint16_t* value, int flag, bool secondChip)
{
    int rc = 0;
    if (!checkReady(false, &rc))
        return rc;
    SyncHold hold(devLock);
    section("Read ADC");
    if ((rc = cmd->send(C::PERF_SPI, SPI_SET, 0x20, 0, 0, 5, 0)))
        return logError(rc, "Failed sending command (%s)", cmd->lastError().c_str());
    // The channel is split over two bytes: its lowest bit goes to the top of the second, the next
    // three into the first. Channel 9 with flag set gives 0x1C for the first word, 0x14 for the
    // later ones and 0xC0 as second byte.
    const uint8_t second = uint8_t((channel & 1) << 7 | (flag ? 1 : 0) << 6);
    // The same channel is requested three times and the six reply bytes are fetched together
    // afterwards. The value comes from the last two, so the earlier conversions are dropped.
    for (int w = 0; w < 3 && rc == 0; ++w) {
        const unsigned char word[2] = {uint8_t(((channel >> 1) & 7) | (w == 0 ? 0x18 : 0x10)), second};
        rc = cmd->send(C::PERF_SPI, SPI_CS, 0, 0, 0, secondChip ? 5 : 1, C::FLAG_O);
        if (rc == 0)
            rc = cmd->send(C::PERF_SPI, SPI_DATA, word, 2, C::FLAG_D | C::FLAG_O | C::FLAG_A);
        if (rc == 0)
            rc = cmd->send(C::PERF_SPI, SPI_SEND, 0, 0, 0, 0, 0);
        const int released = cmd->send(C::PERF_SPI, SPI_CS, 0, 0, 0, 0, 0);
        if (rc == 0)
            rc = released;
    }
    if (rc == 0)
        rc = cmd->send(C::PERF_TPX, TPX_DATA, 0, 0, 0, 0, C::FLAG_O);
    unsigned char reply[7] = {};
    size_t got = 6;
    if (rc == 0) {
        rc = cmd->receiveRaw(reply, &got, 1.0, false);
        if (rc == 0 && got < 6)
            rc = cmd->logError(-1, LL_ERR, "ADC reply too short: %zu of 6 bytes", got);
    }
    if (rc != 0)
        return logError(rc, "Cannot read ADC %u (%s)", channel, cmd->lastError().c_str());
    // The upper four bits are masked off: F3 45 gives 0x345, or 837.
    if (value)
        *value = uint16_t((reply[4] << 8 | reply[5]) & 0xFFF);
    return 0;
}

// Channels 16 to 31 are channels 0 to 15 of the second converter, so 20 reads its channel 4.
// Scaled, a raw 2048 is 2.5 V. A failure returns 0.0, which the caller cannot tell from a true
// zero.
double Mpx2Dev::getADCValue(uint32_t channel, bool scaled)
{
    if (channel >= 32) {
        logError(ZV_ERR_INVALID_ARG, "Invalid ADC channel (%u). Range is only 0-31.", channel);
        return 0.0;
    }
    uint16_t raw = 0;
    if (getADC(channel % 16, &raw, 1, channel >= 16) != 0)
        return 0.0;
    return scaled ? raw * 5.0 / 4096 : double(raw);
}

int Mpx2Dev::analogValue(uint32_t, double* value)
{
    // The parallel readout converts against a 2.5 V reference.
    uint16_t raw = 0;
    if (int rc = getADC(0, &raw, parallel ? 0 : 1, false))
        return rc;
    if (value)
        *value = raw * (parallel ? 2.5 : 5.0) / 4096;
    return 0;
}

int Mpx2Dev::setBias(double volts)
{
    // Both limits at zero mean that no bias range is known, and nothing is sent.
    if (mpxInfo.biasMin == 0.0 && mpxInfo.biasMax == 0.0)
        return -1;
    int rc = 0;
    if (!checkReady(false, &rc))
        return rc;
    if (!std::isfinite(volts))
        return logError(ZV_ERR_INVALID_ARG, "Invalid bias (%g V)", volts);
    AMpx2Dev::setBias(volts);
    SyncHold hold(devLock);
    section("Set Bias");
    // The base class gets the requested voltage; only the value for the board is clamped to the
    // limits.
    const double v = std::max(std::min(volts, biasParams.maxBias), biasParams.minBias);
    double code;
    // Calibration coefficients are used if either is set, with 0.5 added for rounding: A = 2 and B
    // = 10 turn 50 V into 110.5 and then 110. Without them the fixed formula applies, where 0 V
    // gives 258 and is cut to 255 below.
    if (biasParams.setCoeffA != 0.0 || biasParams.setCoeffB != 0.0)
        code = biasParams.setCoeffB + biasParams.setCoeffA * v + 0.5;
    else
        code = v * -2.244 / biasParams.biasCoeff + 258.0;
    code = std::trunc(code);
    // The code sent lies between 1 and 255. Results under 2 and non-finite ones, such as from a
    // zero biasCoeff, become 1.
    if (!std::isfinite(code) || code < 2)
        code = 1;
    if (code > 255)
        code = 255;
    const unsigned char byte = uint8_t(code);
    rc = cmd->send(C::PERF_SPI, SPI_SET, 0x10, 0, 0, 5, 0);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", cmd->lastError().c_str());
    rc = cmd->send(C::PERF_TPX, TPX_DATA, 0, 0, 0, 0, C::FLAG_O);
    if (rc == 0)
        rc = cmd->send(C::PERF_SPI, SPI_DATA, &byte, 1, 0);
    if (rc == 0)
        rc = cmd->send(C::PERF_SPI, SPI_CS, 0, 0, 0, 4, 0);
    return finishSpi(rc);
}

int Mpx2Dev::biasVoltageCurrentSense(double* volts, double* current)
{
    // During a run the ADC is not read, and the last known values are returned. A failed reading
    // also leaves the old value in place.
    if (!running && boardReady()) {
        SyncHold hold(devLock);
        // If both pointers are null, both values are measured and just stored.
        const bool wantV = volts || !current;
        const bool wantI = current || !volts;
        uint16_t raw = 0;
        if (wantV && getADC(biasParams.voltSenseChannel, &raw, 1, false) == 0)
            lastVolts = biasParams.sensedVoltage(raw * 5.0 / 4096);
        if (wantI && getADC(biasParams.currSenseChannel, &raw, 1, false) == 0)
            lastCurrent = biasParams.sensedCurrent(raw * 5.0 / 4096);
    }
    if (volts)
        *volts = lastVolts;
    if (current)
        *current = lastCurrent;
    return (lastVolts == 0.0 && lastCurrent == 0.0) ? -1 : 0;
}

// ---------------------------------------------------------------------------------------
// Parameters, flash, recovery

void Mpx2Dev::refreshAdcParams(bool force)
{
    const double now = monotonicSeconds();
    // Reads within 0.8 s of the last refresh are answered from the stored values; a negative
    // lastAdcRefresh means there has been none yet. Channels that cannot be read keep their
    // previous parameter value.
    if (!force && lastAdcRefresh >= 0 && now - lastAdcRefresh < 0.8)
        return;
    lastAdcRefresh = now;
    for (const AdcParam& a : kAdcParams) {
        uint16_t raw = 0;
        if (getADC(a.channel, &raw, 1, false) != 0)
            continue;
        if (zv::IParam* p = params ? params->get(a.name) : nullptr)
            p->setDouble(raw / 4096.0 * a.factor);
    }
}

int Mpx2Dev::paramChanged(zv::IParam* param, bool read, long user)
{
    // user carries the object pointer that createParameters passed as a long, so the device must
    // outlive its parameters' callbacks.
    auto* self = reinterpret_cast<Mpx2Dev*>(user);
    if (!param || !self)
        return 0;
    const std::string name = param->name();
    if (read) {
        if (name == "Temperature") {
            uint16_t raw = 0;
            // A raw 614 gives 614 / 4096 * 500 - 50, about 25 degrees. On a failed reading the
            // parameter keeps its old value.
            if (self->getADC(1, &raw, 1, false) == 0)
                param->setDouble(raw / 4096.0 * 500.0 - 50.0);
        } else if (name == "TPX DAC_OUT") {
            self->refreshAdcParams(false);
        }
        return 0;
    }
    if (name == "DebugLog") {
        self->switchDebugLog(param->getBOOL());
        return 0;
    }
    for (const char* t : kTriggerParams)
        if (name == t)
            return self->setTriggerSettings();
    return 0;
}

void Mpx2Dev::createParameters()
{
    // The parameters are created once; a later initialisation finds them and keeps the values they
    // hold. The firmware text is passed in here, so it must have been read before.
    if (!params || params->count() != 0)
        return;
    const uint32_t ro = ZV_PAR_READONLY, sv = ZV_PAR_SAVETOSTG;
    const long me = reinterpret_cast<long>(this);
    params->createString("HwLibVer", "Library Version", kLibVersion, nullptr, 0, ro);
    params->createString("Firmware", "Fimware version", firmwareText.c_str(), nullptr, 0, ro);
    params->createString("DeviceName", "Device Name", description.c_str(), nullptr, 0, ro);
    params->createBOOL("DebugLog", "Debug log file", debugLog ? 1 : 0, &Mpx2Dev::paramChanged, me, sv);
    params->createDouble("Temperature", "Temperature (deg. C)", 0.0, &Mpx2Dev::paramChanged, me, ro);
    params->createByte("TriggerStg", "Settings of trigger [log 0|log 1|rising edge|falling edge]", 0,
                       &Mpx2Dev::paramChanged, me, sv);
    params->createBOOL("TriggerWaitForReady", "Wait for trigger ready [true|false]", 0, &Mpx2Dev::paramChanged, me,
                       sv);
    params->createBOOL("TriggerMaster", "Master device [true|false]", 0, &Mpx2Dev::paramChanged, me, sv);
    params->createByte("TriggerOutLevel", "Trigger out active level [log 0|log 1]", 0, &Mpx2Dev::paramChanged, me,
                       sv);
    params->createBOOL("TriggerAlternative", "Use alternative trigger pins [true|false]", 0, &Mpx2Dev::paramChanged,
                       me, sv);
    params->createBOOL("TriggerTwoDevs", "Two device trigger mode [true|false]", 0, &Mpx2Dev::paramChanged, me, sv);
    createFieldParam("PreShutterClockCount", "Preshutter Clock Count", 100, kPreShutterCount24);
    createFieldParam("PreShutterClockDivider", "Preshutter Clock Divier", 1, INT32_MAX);
    createFieldParam("PreShutterDelayClockCount", "Preshutter Delay Clock Count", 100, kPreShutterField16);
    params->createDouble("DAC0", "DAC1", 0.0, nullptr, 0, ro);
    params->createBOOL("BurstDisable", "Disable Burst Measurement (caching of frames)", 0, nullptr, 0, sv);
    // Only "TPX DAC_OUT" gets a callback. Reading it refreshes the whole table, while reading one
    // of the others returns what the last refresh stored.
    for (const AdcParam& a : kAdcParams)
        params->createDouble(a.name, a.desc, 0.0, std::strcmp(a.name, "TPX DAC_OUT") == 0 ? &Mpx2Dev::paramChanged
                                                                                           : nullptr,
                             me, ro);
}

// Needs an open link, since the flash object works through cmd. biasParams may change here, so
// users of its limits have to run afterwards. The result is 0 even if nothing could be loaded.
int Mpx2Dev::readFlashParameters()
{
    SyncHold hold(devLock);
    section("Read Parameters in Flash");
    flash = std::make_unique<IBFlashTmt<CmdMgr>>(cmd, 1.0);
    if (inDeviceParams)
        flash->loadParameters(inDeviceParams, false);
    SyncHold logHold(logLock);
    reportFlashParameters(inDeviceParams, &biasParams, log);
    return 0;
}

// Resets the board and rebuilds what it lost: power, polarity, bias, clock, stream sizes, pixel
// configuration, DACs, trigger and timer. devLock is held throughout, which can take several
// seconds when the link has to be reopened.
int Mpx2Dev::recoverDevice()
{
    SyncHold hold(devLock);
    section("Recover device");
    if (!ftdi || !cmd)
        return logError(-1, "Could not recover device");
    if (!ftdi->isConnected()) {
        bool reopened = false;
        // Each attempt closes the link first and is followed by a pause of 500 ms, so a board that
        // does not come back costs at least 4 s.
        for (int attempt = 0; attempt < 8 && !reopened; ++attempt) {
            ftdi->closeDevice();
            const int rc = ftdi->openDevice(true, 0);
            if (rc == 0) {
                reopened = true;
                break;
            }
            {
                SyncHold logHold(logLock);
                if (log)
                    log->log(rc, LL_ERR, "Cannot reconnect device %s (%d, %s)", description.c_str(), rc,
                             ftdi->lastError().c_str());
            }
            sleepMs(500);
        }
        if (!reopened)
            return logError(-1, "Could not recover device");
    }
    ftdi->clearBuffers();
    firmwareText.clear();
    if (resetDeviceAndReadFirmware() != 0)
        return logError(-1, "Could not recover device");
    initialPins();
    // initialPins has just set POL to its power-up value, so the chosen polarity is restored
    // before the next setPins sends the word.
    pins[POL] = polarityPositive ? 1 : 0;
    setPower(false);
    setPower(true);
    resetMedipix();
    setBias(bias);
    if (timepixClock > 0) {
        double clock = timepixClock;
        setTimepixClock(&clock);
    }
    setupStreamSizes();
    // Configurations never set are skipped and count as success. The DACs are sent even if the
    // pixel configuration failed; the failure is reported at the end.
    const int pix = savedPixCfg.size ? setPixelCfg(savedPixCfg.data, savedPixCfg.size) : 0;
    const int dacs =
        savedDacs.size ? setMpx2Dacs(savedDacs.data, uint32_t(savedDacs.size), -1, -1, 0, 0, 0) : 0;
    sleepMs(100);
    // Late replies of what failed go now, not into the erase's matrix.
    if (ftdi && cmd) {
        cmd->markOutOfStep();
        bringLinkInStep();
    }
    const int erase = eraseMatrix();
    setTriggerSettings();
    // Set after the erase, so the counter holds the run's exposure time again when the frame is
    // repeated.
    if (setTimer(acqTime) != 0)
        return -1;
    if (pix != 0 || dacs != 0 || erase != 0)
        return logError(-2, "Could not recover device");
    logError(2, "Device recovered");
    return 0;
}

} // namespace HwTammet
