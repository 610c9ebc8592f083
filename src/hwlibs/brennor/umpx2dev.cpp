/*
 * Drives one old-firmware readout over an FTDI channel, sending commands and data streams through
 * a command manager, module by module. Bring-up opens and probes the channel, reads the clock
 * frequencies and counts the chips; later operations build on those numbers. Values for all chips
 * lie in one run, module after module, so matrix and DAC calls switch to a module and then handle
 * its slice. A frame needs prepareAcquisition, then startAcquisition and waitForAcqFinish, before
 * readMatrix fetches it. devLock is taken again by nested calls, so it must be re-entrant;
 * errorLock covers the log and the last error text.
 */
#include "umpx2dev.h"
#include "settingbounds.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <thread>
#include <sys/stat.h>

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

#include "ampx2dev.h"
#include "codecs/mpx2stream.h"
#include "filenamepart.h"
#include "mpx2dev.h"
#include "strutils.h"
#include "zverrors.h"

namespace HwBrennor {

namespace {

const char* const kNoChip = "Device not connected or no chip";
// More module codes than a chain can hold are a settings error.
constexpr int kMaxModules = 256;

// Status answers repeat one value in three bytes, so a single differing byte makes the answer
// count as a mismatch.
bool equal3(const unsigned char* d, unsigned char v)
{
    return d[0] == v && d[1] == v && d[2] == v;
}

// The whole text as a number, else def.
// The pauses after a module switch, in seconds.
constexpr double kMaxSwitchDelaySeconds = 60.0;

// A key missing from the settings arrives here as null and so keeps the value passed as def;
// blanks and tabs around a number do not matter.
double wholeNumber(const char* text, double def)
{
    return text ? str::toNumDef<double>(str::trim(text, " \t"), def, true) : def;
}

} // namespace

// Written by readChipInfo to every chip, because the chip IDs come back in the answer to a DAC
// write and some DAC values have to be sent for that.
const uint16_t UMpx2Dev::DEF_DACS[15] = {20, 255, 255, 255, 255, 255, 300, 255, 255, 255, 255, 255, 255, 255, 255};

std::string UMpx2Dev::getDevSerNum(const std::string& description)
{
    return Mpx2Dev::getDevSerNum(description);
}

// Touches no hardware; the channel is opened in initDevice. Null strings are replaced here, so the
// members can be used without further checks.
UMpx2Dev::UMpx2Dev(const char* description, zv::IZarvo* zarvo, const char* logs, const char* settingsPath)
    : core(zarvo), ftdiDescription(description ? description : ""), logsDir(logs ? logs : "."),
      libSettingsPath(settingsPath ? settingsPath : "")
{
    // The serial number names the settings section and the log file, and is part of the chip IDs
    // when these are overridden.
    serialText = getDevSerNum(ftdiDescription);
    // Decides the module switch command, the highest ADC channel, and the channel and scale that
    // analogValue uses.
    tammetType = ftdiDescription.find("TAMMET 3.0") != std::string::npos ||
                 ftdiDescription.find("Brennor Tammet") != std::string::npos;
}

UMpx2Dev::~UMpx2Dev()
{
    closeDevice();
}

std::string UMpx2Dev::logPath() const
{
    return logsDir + "/brennor_" + fileNamePart(serialText) + ".log";
}

// Hands the code back so that callers can log and return in one statement. The text is kept for
// lastError even while no log is open, which is the case during loadSettings.
int UMpx2Dev::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = str::formatV(format, args);
    va_end(args);
    SyncHold hold(errorLock);
    if (log)
        log->log(code, LL_ERR, text);
    lastErrorText = text;
    return code;
}

std::string UMpx2Dev::lastError()
{
    SyncHold hold(errorLock);
    return lastErrorText;
}

void UMpx2Dev::banner(const char* title, LogLevel level)
{
    SyncHold hold(errorLock);
    if (log)
        log->logNoTime(level, "\n" + std::string(40, '#') + "  " + title + " " + std::string(54, '#') + "\n");
}

// Negative, zero, NaN and infinite times return at once, and longer ones are cut to 60 s, since
// callers sleep while holding devLock.
void UMpx2Dev::sleepSeconds(double seconds)
{
    if (seconds > 0 && std::isfinite(seconds))
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 60.0)));
}

// ---------------------------------------------------------------------------------------------
// Bring-up

int UMpx2Dev::loadSettings(const char* path)
{
    // A missing or unreadable file is no failure: the message is recorded with code 0 and the
    // fields keep the values they had.
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return logError(0, "The settings file %s does not exists !", path ? path : "");
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    if (ini.LoadFile(path) < 0)
        return logError(0, "The settings file %s does not exists !", path);
    const char* section = serialText.c_str();
    debugLog = ini.GetBoolValue(section, "DebugLog", debugLog);
    long count = ini.GetLongValue(section, "ModuleCount", moduleCountSetting);
    if (count < 0 || count > kMaxModules) {
        logError(0, "Invalid ModuleCount %ld (0-%d); no modules used", count, kMaxModules);
        count = 0;
    }
    // From here the count is 0 to kMaxModules, and the loop below gives modules exactly that many
    // entries. switchModule relies on this when it checks an index against the count and then
    // reads the list.
    moduleCountSetting = int(count);
    // Held to one byte because readChipInfo sends it as a single command byte.
    chipCountSetting = int(std::clamp<long>(ini.GetLongValue(section, "ChipCount", chipCountSetting), 0, 255));
    // Both are waited out while the device lock is held.
    std::string why;
    // Each key falls back to the field's present value. A refused value leaves the field alone,
    // and its reason waits in refusedSettings because initDevice opens the log only after the
    // settings are read.
    for (auto [key, target] : {std::pair<const char*, double*>{"FirstSwitchDelay", &firstSwitchDelay},
                               std::pair<const char*, double*>{"SwitchDelay", &switchDelay}}) {
        const double seconds = wholeNumber(ini.GetValue(section, key, nullptr), *target);
        if (settingInRange(path, key, seconds, 0.0, kMaxSwitchDelaySeconds, &why))
            *target = seconds;
        else
            refusedSettings.push_back(why);
    }
    overrideChipIds = ini.GetBoolValue(section, "OverrideChipIDs", overrideChipIds);
    startModule = int(ini.GetLongValue(section, "StartModule", startModule));
    logBuffers = ini.GetBoolValue(section, "LogBuffers", logBuffers);
    modules.clear();
    // A module without its own key gets code 0.
    for (int i = 0; i < moduleCountSetting; ++i)
        modules.push_back(int(ini.GetLongValue(section, str::format("Module%d", i).c_str(), 0)));
    return 0;
}

// The order matters: the settings come before the log and command manager that use them, the
// frequencies before the Timepix clock derived from them, and the chip count before noChip. A
// failed open, probe or frequency read closes everything again and returns its code.
int UMpx2Dev::initDevice()
{
    // Makes a repeated call start afresh, since the objects created below would otherwise replace
    // live ones without freeing them.
    closeDevice();
    const std::string settings = std::string(core ? core->appDataDir() : ".") + "/brennor.ini";
    loadSettings(settings.c_str());
    {
        SyncHold hold(errorLock);
        log = new FileLog(logPath(), true, false, false, true);
        log->logLevel = LL_DBG;
    }
    // Read before the log was started anew.
    for (const std::string& refused : refusedSettings)
        logError(0, "%s", refused.c_str());
    refusedSettings.clear();
    {
        SyncHold hold(devLock);
        ftdi = new FtdiDev(ftdiDescription, false);
        cmd = new CmdMgrOld(ftdi, log, MPX2CMDTABLE);
        cmd->logBuffers = logBuffers;
        const int rc = ftdi->openDevice(true, 0);
        if (rc != 0) {
            logError(rc, "Cannot open device %s, error=%d (%s)", ftdiDescription.c_str(), rc,
                     ftdi->lastError().c_str());
            closeDevice();
            return rc;
        }
        // Set before the first command, as the probe below already talks to the device in this
        // mode.
        ftdi->setBitMode(FtdiDev::FTDI_BITMODE_SYNCFIFO);
    }
    if (int rc = testDevice()) {
        closeDevice();
        return rc;
    }
    std::string firmware;
    getFirmwareVersion(&firmware, nullptr);
    {
        SyncHold hold(errorLock);
        log->log(LL_MSG, "%s", firmware.c_str());
    }
    if (int rc = getFrequencies()) {
        closeDevice();
        return rc;
    }
    resetMedipix();
    // The result is not looked at: on failure chips stays 0, which sets noChip below, and the
    // bring-up still returns 0.
    readChipInfo();
    connected = true;
    noChip = chips <= 0;
    // Passed by address because setTimepixClock writes back the clock really reached; the result
    // is not used here.
    double clock = 10.0;
    setTimepixClock(&clock);
    // setBias raises anything below 3 V to 3 V, so this sends the code for 3 V.
    setBias(0.0);
    setPower(false);
    setPower(true);
    SyncHold hold(errorLock);
    // Bring-up is logged at debug level throughout; from here on just errors are, unless DebugLog
    // is set.
    log->logLevel = debugLog ? LL_DBG : LL_ERR;
    return 0;
}

// Can be called in any state, also twice or after a half-finished initDevice, because deleting a
// null pointer does nothing.
int UMpx2Dev::closeDevice()
{
    SyncHold hold(devLock);
    if (ftdi) {
        ftdi->setBitMode(FtdiDev::FTDI_BITMODE_BITBANG);
        ftdi->closeDevice();
    }
    // cmd was built on ftdi and log, so it goes before both of them.
    delete cmd;
    cmd = nullptr;
    delete ftdi;
    ftdi = nullptr;
    {
        // errorLock is taken inside devLock here and in the other methods that hold both; taking
        // them the other way round could deadlock against these.
        SyncHold logHold(errorLock);
        delete log;
        log = nullptr;
    }
    connected = false;
    noChip = true;
    return 0;
}

int UMpx2Dev::testDevice()
{
    SyncHold hold(devLock);
    if (!cmd)
        return logError(1, kNoChip);
    // Drops bytes left from earlier traffic, which could otherwise be read as the answer to the
    // probe.
    ftdi->clearBuffers();
    if (cmd->probe(10))
        return 0;
    return logError(1, "Device not responding");
}

int UMpx2Dev::resetDevice()
{
    // Held over both mode changes and the pause, so that no other locked operation sends while the
    // channel is out of FIFO mode. The final probe decides the result.
    SyncHold hold(devLock);
    if (!ftdi)
        return logError(1, kNoChip);
    ftdi->setBitMode(FtdiDev::FTDI_BITMODE_BITBANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ftdi->setBitMode(FtdiDev::FTDI_BITMODE_SYNCFIFO);
    return testDevice();
}

int UMpx2Dev::getFirmwareVersion(std::string* text, int* number)
{
    SyncHold hold(devLock);
    if (text)
        text->clear();
    if (!cmd)
        return logError(1, kNoChip);
    unsigned char r[3] = {};
    if (int rc = cmd->sendCmd(CmdMgrOld::CMD_TEST, ZEROPARS, r, 1.0))
        return logError(rc, "Cannot read firmware version (%s)", cmd->lastError().c_str());
    // The date is packed into two bytes: r[1] holds the day in its low five bits, r[0] the month
    // in its low half and the years since 2010 in its high half. With r[0] = 0x35 the month is 5
    // and the year 3 + 10 = 13.
    if (text)
        *text = str::format("Firmware %d (date: %d. %d. 20%02d)", r[2], r[1] & 0x1F, r[0] & 0x0F, (r[0] >> 4) + 10);
    if (number)
        *number = r[2];
    return 0;
}

// sysClock feeds setTimer and measClock feeds setTimepixClock. The second query is sent only if
// the first succeeded, so one check covers both.
int UMpx2Dev::getFrequencies()
{
    SyncHold hold(devLock);
    if (!cmd)
        return logError(1, kNoChip);
    unsigned char r[3] = {};
    int rc = cmd->sendCmd(CmdMgrOld::CMD_SYS_FREQ, ZEROPARS, r, 1.0);
    if (rc == 0) {
        sysClock = r[0];
        rc = cmd->sendCmd(CmdMgrOld::CMD_MEAS_FREQ, ZEROPARS, r, 1.0);
    }
    if (rc != 0)
        return logError(rc, "Cannot read frequencies (%s)", cmd->lastError().c_str());
    measClock = r[0];
    return 0;
}

// An index out of range or a closed channel gives -1 without an error text; a failed command is
// logged and returns its own code.
int UMpx2Dev::switchModule(int index, bool mapped)
{
    SyncHold hold(devLock);
    if (index < 0 || index >= moduleCountSetting || !cmd)
        return -1;
    currentModule = index;
    // Mapped, the index is looked up in the settings' list; unmapped, it is itself the code. With
    // Module0 = 3, index 0 sends 3 when mapped and 0 when not.
    const int code = mapped ? modules[size_t(index)] : index;
    const uint8_t c = uint8_t(code);
    const int rc = tammetType ? cmd->sendCmd(CmdMgrOld::CMD_SWITCH_MODULE_TAMMET, 0, 0, c, 2.0)
                              : cmd->sendCmd(CmdMgrOld::CMD_SWITCH_MODULE, c, c, c, 2.0);
    if (rc != 0)
        return logError(rc, "Cannot switch to module %d (%s)", code, cmd->lastError().c_str());
    {
        SyncHold logHold(errorLock);
        if (log)
            log->log(LL_MSG, "Switched Module: %d (delay=%f) #################", code, switchDelay);
    }
    // Waited out under devLock, so nothing else reaches the device until the switch has had its
    // time.
    sleepSeconds(switchDelay);
    return 0;
}

int UMpx2Dev::readChipInfo()
{
    SyncHold hold(devLock);
    // Cleared first and set again only after every module has answered, so an early return leaves
    // a device with no chips rather than a partial count.
    chips = 0;
    chipsPerMod = 0;
    chipIds.clear();
    if (!cmd)
        return logError(1, kNoChip);
    // The start module is a code of its own; outside the modules nothing is sent.
    if (startModule >= 0 && startModule < moduleCountSetting)
        if (int rc = switchModule(startModule, false))
            return rc;
    sleepSeconds(firstSwitchDelay);
    unsigned char r[3] = {};
    const unsigned char ask[3] = {0, 0, uint8_t(chipCountSetting > 0 ? chipCountSetting : 0)};
    if (int rc = cmd->sendCmd(CmdMgrOld::CMD_CHIP_COUNT, ask, r, 1.0))
        return logError(rc, "Cannot read chip count (%s)", cmd->lastError().c_str());
    // Five bits, so at most 31 chips a module; the same number is used for every module.
    chipsPerMod = r[2] & 0x1F;
    const size_t n = size_t(chipsPerMod);
    std::vector<uint16_t> dacs(15 * std::max<size_t>(n, 1));
    for (size_t c = 0; c < n; ++c)
        std::copy(DEF_DACS, DEF_DACS + 15, dacs.begin() + long(c * 15));
    std::vector<unsigned char> stream(n * kDacBlock, 0xFF), readBack(n * kDacBlock, 0);
    std::vector<std::string> found;
    for (int m = 0; m < moduleCountSetting; ++m) {
        if (int rc = switchModule(m, true))
            return rc;
        std::fill(stream.begin(), stream.end(), 0xFF);
        if (n)
            dacsToStreamMPX2(dacs.data(), stream.data(), chipsPerMod, true, 0, 0, 0, 0);
        // The IDs are not asked for separately: the bytes that come back while the DAC stream is
        // written contain them.
        if (int rc = cmd->sendCmd(CmdMgrOld::CMD_WRITE_FSR, ZEROPARS, stream.data(), stream.size(), nullptr, 1.0,
                                  readBack.data(), readBack.size(), nullptr))
            return logError(rc, "Cannot not set DACs (%s)", cmd->lastError().c_str());
        bool valid = false;
        std::vector<std::string> ids;
        if (n)
            getChipIDsFromDACStreamMpx2(readBack.data(), unsigned(n), &valid, ids);
        // Fills up with empty IDs if fewer were decoded, so that chip c of module m stays at index
        // m * chipsPerMod + c.
        ids.resize(n);
        found.insert(found.end(), ids.begin(), ids.end());
    }
    chips = moduleCountSetting * chipsPerMod;
    chipIds = found;
    SyncHold logHold(errorLock);
    for (int m = 0; m < moduleCountSetting; ++m)
        for (int c = 0; c < chipsPerMod; ++c) {
            std::string& id = chipIds[size_t(m * chipsPerMod + c)];
            if (log)
                log->log(LL_MSG, "ChipID[module=%d, chip=%d]: %s", modules[size_t(m)], c, id.c_str());
            // The ID read from the chip is logged before it is replaced. With 4 chips a module,
            // chip 2 of module 1 becomes A06-W0 followed by the serial number.
            if (overrideChipIds)
                id = str::format("A%02d-W0%s", m * chipsPerMod + c, serialText.c_str());
        }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// DACs

void UMpx2Dev::logDacs(const uint16_t* values, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += std::to_string(values[i]) + " ";
    SyncHold hold(errorLock);
    if (log)
        log->log(LL_DBG, "Dacs: %s", text.c_str());
}

int UMpx2Dev::setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int senseChip, int dacCode, int mode,
                          uint32_t extra)
{
    if (!ready())
        return logError(1, kNoChip);
    // setDACs fills this with the bytes shifted back; this caller has no use for them.
    std::vector<unsigned char> readBack(size_t(chips) * kDacBlock, 0);
    return setDACs(values, count, readBack.data(), chip, senseChip, dacCode, mode, extra, false);
}

int UMpx2Dev::setDACs(const uint16_t* values, size_t count, unsigned char* readBack, int chip, int senseChip,
                      int dacCode, int mode, uint32_t extra, bool noPreClear)
{
    // Held over the whole loop, so that no other operation can switch modules between a switch and
    // the writes meant for that module.
    SyncHold hold(devLock);
    banner("SET DACS");
    if (!cmd)
        return logError(1, kNoChip);
    // Values for all chips are required even when one chip changes, because the slice for a module
    // is found by its offset in the full list.
    const size_t needed = size_t(chips) * kDacs;
    if (!values || count < needed)
        return logError(ZV_ERR_INVALID_ARG, "Invalid DAC count (%zu values, the chips need %zu)", values ? count : 0,
                        needed);
    logDacs(values, needed);
    const size_t n = size_t(chipsPerMod);
    std::vector<unsigned char> stream(n * kDacBlock);
    std::vector<unsigned char> scratch(n * kDacBlock);
    for (int m = 0; m < moduleCountSetting; ++m) {
        // A single chip selects its module, and that whole module is written. With 4 chips a
        // module, chip 6 gives module 1 and rewrites chips 4 to 7, so the neighbours' values must
        // be right as well. The max keeps a chip count of 0 from dividing by zero.
        if (chip != -1 && m != chip / std::max(chipsPerMod, 1))
            continue;
        if (int rc = switchModule(m, true))
            return rc;
        // A given readBack must hold kDacBlock bytes for every chip, as each module writes to its
        // own offset.
        unsigned char* back = readBack ? readBack + size_t(m) * n * kDacBlock : scratch.data();
        std::fill(stream.begin(), stream.end(), 0xFF);
        // Sends the stream of all ones before the real values, unless the caller asks to leave it
        // out. What comes back here is overwritten by the second write.
        if (!noPreClear)
            if (int rc = cmd->sendCmd(CmdMgrOld::CMD_WRITE_FSR, ZEROPARS, stream.data(), stream.size(), nullptr, 1.0,
                                      back, stream.size(), nullptr))
                return logError(rc, "Cannot not set DACs (%s)", cmd->lastError().c_str());
        const int first = m * chipsPerMod;
        // senseChip counts over the whole device, the stream builder over one module. With 4 chips
        // a module, senseChip 6 becomes local chip 2 in module 1, and the other modules get -1
        // with code and mode 0.
        const bool senseHere = senseChip >= first && senseChip < first + chipsPerMod;
        dacsToStreamMPX2(values + size_t(first) * kDacs, stream.data(), chipsPerMod, true,
                         senseHere ? senseChip - first : -1, senseHere ? dacCode : 0, senseHere ? mode : 0, extra);
        if (int rc = cmd->sendCmd(CmdMgrOld::CMD_WRITE_FSR, ZEROPARS, stream.data(), stream.size(), nullptr, 1.0,
                                  back, stream.size(), nullptr))
            return logError(rc, "Cannot not set DACs (%s)", cmd->lastError().c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Matrix

int UMpx2Dev::readMatrix(uint16_t* values, size_t count, bool convert)
{
    banner("READ MATRIX", LL_MSG);
    if (!ready())
        return logError(1, kNoChip);
    const size_t needed = size_t(chips) * kChipPixels;
    if (values && count < needed)
        return logError(ZV_ERR_INVALID_ARG, "Invalid matrix size (%zu values, the chips need %zu)", count, needed);
    // Clears the full buffer, also beyond the chips' part, so that a failure halfway leaves zeros
    // and not old data for the modules not reached.
    if (values)
        std::memset(values, 0, count * sizeof(uint16_t));
    SyncHold hold(devLock);
    const size_t modulePixels = size_t(chipsPerMod) * kChipPixels;
    // The trailer bytes have to be received with the matrix but are not decoded: deserializeMpx2
    // is given the length without them.
    std::vector<unsigned char> stream(moduleStream() + kReadTrailer);
    for (int m = 0; m < moduleCountSetting; ++m) {
        if (int rc = switchModule(m, true))
            return rc;
        if (cmd->sendCmd(CmdMgrOld::CMD_READ_MATRIX, ZEROPARS, nullptr, 0, nullptr, 1.0, stream.data(), stream.size(),
                         nullptr))
            return logError(1, "Cannot read matrix (%s)", cmd->lastError().c_str());
        // Without a buffer the matrix is still read out of the device and then dropped.
        if (!values)
            continue;
        uint16_t* at = values + size_t(m) * modulePixels;
        deserializeMpx2(stream.data(), moduleStream(), at, modulePixels, true);
        if (convert)
            convertCountsMpx2(at, modulePixels, true);
    }
    // A complete readout counts as an erase, so the next prepareAcquisition can skip eraseMatrix.
    // A failure above leaves the flag as it was.
    matrixErased = true;
    return 0;
}

int UMpx2Dev::writeMatrix(const uint16_t* values, size_t count, bool convert)
{
    banner("WRITE MATRIX");
    if (!ready())
        return logError(1, kNoChip);
    const size_t needed = size_t(chips) * kChipPixels;
    if (!values || count < needed)
        return logError(ZV_ERR_INVALID_ARG, "Invalid matrix size (%zu values, the chips need %zu)", values ? count : 0,
                        needed);
    SyncHold hold(devLock);
    // Cleared before the first byte goes out, so that even a write that fails halfway makes the
    // next prepareAcquisition erase.
    matrixErased = false;
    const size_t modulePixels = size_t(chipsPerMod) * kChipPixels;
    std::vector<unsigned char> stream(moduleStream());
    std::vector<uint16_t> copy;
    for (int m = 0; m < moduleCountSetting; ++m) {
        if (int rc = switchModule(m, true))
            return rc;
        const uint16_t* from = values + size_t(m) * modulePixels;
        // The conversion works in place and the caller's values are const, so it is done on a copy
        // of one module at a time.
        if (convert) {
            copy.assign(from, from + modulePixels);
            convertCountsMpx2(copy.data(), copy.size(), false);
            from = copy.data();
        }
        std::fill(stream.begin(), stream.end(), 0);
        serializeMpx2(from, modulePixels, stream.data(), stream.size(), true);
        if (cmd->sendCmd(CmdMgrOld::CMD_WRITE_MATRIX, ZEROPARS, stream.data(), stream.size(), nullptr, 1.0, nullptr, 0,
                         nullptr))
            return logError(1, "Cannot write matrix (%s)", cmd->lastError().c_str());
    }
    return 0;
}

int UMpx2Dev::setPixelCfg(const uint8_t* bytes, size_t size)
{
    if (!ready())
        return logError(1, kNoChip);
    if (!bytes && size)
        return logError(ZV_ERR_INVALID_ARG, "Invalid pixel configuration (no data for %zu bytes)", size);
    // One configuration byte a pixel becomes one matrix word. writeMatrix checks the size against
    // the chips, and conversion stays off because the words are bit patterns, not counts.
    std::vector<uint16_t> words(size);
    for (size_t i = 0; i < size; ++i)
        words[i] = AMpx2Dev::pixelWord(bytes[i], true);
    return writeMatrix(words.data(), words.size(), false);
}

int UMpx2Dev::eraseMatrix()
{
    banner("ERASE MATRIX");
    if (!ready())
        return logError(1, kNoChip);
    SyncHold hold(devLock);
    for (int m = 0; m < moduleCountSetting; ++m) {
        if (int rc = switchModule(m, true))
            return rc;
        if (cmd->sendCmd(CmdMgrOld::CMD_ERASE, 0, 0, 0, 1.0))
            return logError(1, "Cannot erase matrix (%s)", cmd->lastError().c_str());
    }
    // Reached only when every module was erased; after an error the flag keeps its old value.
    matrixErased = true;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Analog and control

int UMpx2Dev::setBias(double volts)
{
    if (!ready())
        return logError(1, kNoChip);
    if (!std::isfinite(volts))
        return logError(ZV_ERR_INVALID_ARG, "Invalid bias (%g V)", volts);
    SyncHold hold(devLock);
    const double v = std::clamp(volts, 3.0, 114.5);
    // The code falls as the voltage rises: 3 V gives 250.52, cut to 250, and 50 V gives 133. At
    // 114.5 V the sum is about -27, which as a byte would wrap to 229, so anything from 0 down is
    // sent as 1.
    int code = std::min(int(v * -2.244 / 0.9 + 258.0), 255);
    if (code <= 0)
        code = 1;
    if (int rc = cmd->sendCmd(CmdMgrOld::CMD_BIAS, 0x18, uint8_t(code), uint8_t(code), 1.0))
        return logError(rc, "Cannot set bias (%s)", cmd->lastError().c_str());
    return 0;
}

int UMpx2Dev::setPower(bool on)
{
    if (!ready())
        return logError(1, kNoChip);
    SyncHold hold(devLock);
    if (int rc = cmd->sendCmd(CmdMgrOld::CMD_POWER, 0, 0, on ? 1 : 0, 1.0))
        return logError(rc, "Cannot set power (%s)", cmd->lastError().c_str());
    return 0;
}

int UMpx2Dev::setInterfaceDac(int index, double volts)
{
    if (!ready())
        return logError(1, kNoChip);
    SyncHold hold(devLock);
    // A negative voltage means leave the output alone: nothing is sent and even a wrong index is
    // not reported.
    if (volts < 0)
        return 0;
    if (index < 0 || index > 3)
        return logError(1, "Invalid interface DAC (%d). Range is only 0-3.", index);
    // 14 bits of 0.5 mV.
    if (!(volts <= 8.19))
        return logError(1, "Invalid interface DAC voltage (%g V). Range is only 0-8.19 V.", volts);
    // 1.5 V gives 3000 = 0x0BB8, sent as 0x0B and 0xB8, and index 2 is sent as bit 6. The limit of
    // 8.19 V gives 16380 at most, which fits 14 bits; the negated comparison above also refuses
    // NaN.
    const int raw = int(volts * 2000);
    if (cmd->sendCmd(CmdMgrOld::CMD_EXTDAC, uint8_t(1u << (index + 4)), uint8_t((raw >> 8) & 0x3F), uint8_t(raw & 0xFF),
                     1.0))
        return logError(-2, "Cannot set interface dac %d (%s)", index, cmd->lastError().c_str());
    return 0;
}

int UMpx2Dev::setTimepixClock(double* clock)
{
    SyncHold hold(devLock);
    if (!cmd)
        return logError(1, kNoChip);
    if (!clock)
        return logError(ZV_ERR_INVALID_ARG, "Invalid Timepix clock (none given)");
    // Zero until getFrequencies has succeeded; no divider can be worked out from it.
    if (measClock == 0)
        return logError(-1, "Device frequencies unknown");
    const double requested = *clock;
    // Picks the nearest divider of the form 2d + 2. With measClock 80 and 10 requested, floor(4 -
    // 1 + 0.5) = 3, and 80 / 8 = 10 is written back. The caller's value is replaced before the
    // command is sent, so it changes even if that fails.
    double d = requested > 0 ? std::floor(measClock / requested * 0.5 - 1.0 + 0.5) : 0.0;
    d = std::isfinite(d) ? std::clamp(d, 0.0, 65535.0) : 0.0;
    const unsigned divider = unsigned(d);
    *clock = measClock / (2.0 * (divider & 0xFFFF) + 2.0);
    if (int rc = cmd->sendCmd(CmdMgrOld::CMD_TPXCLOCK, uint8_t(divider >> 8), uint8_t(divider & 0xFF),
                              requested == double(measClock) ? 1 : 0, 1.0))
        return logError(rc, "Cannot set Timepix clock (%s)", cmd->lastError().c_str());
    return 0;
}

int UMpx2Dev::setTimer(double seconds)
{
    if (!ready())
        return logError(1, kNoChip);
    // The limit is 2 to the power of 48, the range of the two 24-bit halves sent below. It is
    // checked on the double because converting a value that does not fit to an integer is
    // undefined.
    const double t = std::floor(double(sysClock) * seconds * 1e6);
    if (!std::isfinite(t) || t < 0 || t >= 281474976710656.0)
        return logError(ZV_ERR_INVALID_ARG, "Invalid acquisition time (%g s)", seconds);
    // With sysClock 40, half a second is 20,000,000 ticks = 0x01312D00: the low command carries 31
    // 2D 00 and the high one 00 00 01.
    const uint64_t ticks = uint64_t(t);
    SyncHold hold(devLock);
    int rc = cmd->sendCmd(CmdMgrOld::CMD_TIMERL, uint8_t(ticks >> 16), uint8_t(ticks >> 8), uint8_t(ticks), 1.0);
    if (rc == 0)
        rc = cmd->sendCmd(CmdMgrOld::CMD_TIMERH, uint8_t(ticks >> 40), uint8_t(ticks >> 32), uint8_t(ticks >> 24), 1.0);
    if (rc != 0)
        return logError(1, "Cannot set time (%s)", cmd->lastError().c_str());
    return 0;
}

int UMpx2Dev::resetMedipix()
{
    SyncHold hold(devLock);
    // Asks just for an open channel, because initDevice resets before the chips have been counted.
    if (!cmd)
        return logError(1, kNoChip);
    if (cmd->sendCmd(CmdMgrOld::CMD_RESET, 0, 0, 0, 1.0))
        return logError(1, "Cannot reset chip (%s)", cmd->lastError().c_str());
    return 0;
}

int UMpx2Dev::getADC(uint8_t channel, uint16_t* value)
{
    if (value)
        *value = 0;
    if (!connected || !cmd)
        return logError(1, "Device not connected");
    SyncHold hold(devLock);
    const unsigned top = tammetType ? 16 : 7;
    if (channel > top)
        return logError(1, "Invalid adc index (%u > %u)", unsigned(channel), top);
    unsigned char r[3] = {};
    const unsigned char ask[3] = {0, 0, channel};
    if (int rc = cmd->sendCmd(CmdMgrOld::CMD_READ_AD, ask, r, 1.0))
        return logError(rc, "Cannot read ADC %u (%s)", unsigned(channel), cmd->lastError().c_str());
    // Twelve bits: the low half of r[0] above the whole of r[1].
    if (value)
        *value = uint16_t((r[0] & 0x0F) << 8 | r[1]);
    return 0;
}

double UMpx2Dev::adcValue(uint32_t channel)
{
    uint16_t raw = 0;
    // Checked before the cast, which would turn channel 256 into 0. Errors also read as 0.0, so a
    // caller cannot tell them from a true zero except by lastError.
    if (channel > 0xFF || getADC(uint8_t(channel), &raw) != 0)
        return 0.0;
    // Full scale is 5 V over 4096 steps, so a raw 2048 is 2.5 V.
    return raw * 5.0 / 4096;
}

int UMpx2Dev::analogValue(uint32_t, double* value)
{
    // The index is ignored: one fixed ADC channel is read, with a 5 V scale on the Tammet type and
    // 3 V on the others.
    uint16_t raw = 0;
    if (int rc = getADC(tammetType ? 0 : 2, &raw))
        return rc;
    if (value)
        *value = tammetType ? raw * 5.0 / 4096 : raw * 3.0 / 4096;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Acquisition

int UMpx2Dev::prepareAcquisition(double seconds)
{
    if (!ready())
        return logError(1, kNoChip);
    SyncHold hold(devLock);
    // Clears a stop left from the previous series, which would otherwise end the next wait at
    // once.
    stopRequest = false;
    requestedTime = seconds;
    if (setTimer(seconds) != 0)
        return -1;
    if (!matrixErased)
        if (int rc = eraseMatrix())
            return rc;
    // Cleared before the exposure starts, since the matrix will then hold counts; only a full
    // readout or an erase sets it again.
    matrixErased = false;
    if (cmd->sendCmd(CmdMgrOld::CMD_MEAS_STG, 0, 0, 0x80, 1.0))
        return logError(1, "Cannot set measurement settings (%s)", cmd->lastError().c_str());
    return 0;
}

int UMpx2Dev::startAcquisition()
{
    banner("START ACQUISITION");
    // Relies on prepareAcquisition for the timer, the empty matrix and the measurement settings;
    // none of them is checked here.
    CmdMgrOld* manager = cmd;
    if (!manager)
        return logError(1, kNoChip);
    if (manager->sendCmd(CmdMgrOld::CMD_MEAS_START, 0x40, 0, 0, 1.0))
        return logError(-2, "Starting acq. failed (%s)", manager->lastError().c_str());
    return 0;
}

int UMpx2Dev::waitForAcqFinish()
{
    // devLock is not held here, so stopAcquisition can take it while the wait lasts.
    CmdMgrOld* manager = cmd;
    if (!manager)
        return logError(1, kNoChip);
    unsigned char r[3] = {};
    // Two reports are expected in order: 22 22 22 within a second of the start, then 44 44 44
    // within the requested time plus 2 s. A stop request ends either wait with 0, so the caller
    // must not take 0 as proof of a complete frame.
    int rc = manager->waitForFrame(CmdMgrOld::CMD_MEAS_STATUS, r, 1.0, &stopRequest, false, false);
    if (stopRequest)
        return 0;
    if (rc != 0 || !equal3(r, 0x22))
        return logError(-3, "Acquisition timeout (%s)", manager->lastError().c_str());
    std::memset(r, 0, sizeof r);
    rc = manager->waitForFrame(CmdMgrOld::CMD_MEAS_STATUS, r, requestedTime + 2.0, &stopRequest, false,
                               requestedTime > 1.0);
    if (stopRequest || (rc == 0 && equal3(r, 0x44)))
        return 0;
    return logError(-4, "Acquisition timeout (%s)", manager->lastError().c_str());
}

int UMpx2Dev::stopAcquisition()
{
    if (!ready())
        return logError(1, kNoChip);
    // Set before the lock is asked for, so that a running wait learns of the stop even if another
    // operation holds devLock.
    stopRequest = true;
    SyncHold hold(devLock);
    cmd->sendFrame(CmdMgrOld::CMD_MEAS_BREAK, 0, 0, 0);
    // Discards whatever is still arriving until the device answers the break, for at most 0.5 s,
    // so that late status frames are not taken as the answer to the next command. The outcome is
    // ignored and the stop reports 0.
    cmd->skipAllDataUntilFrame(CmdMgrOld::CMD_MEAS_BREAK, 0, 0, 0, 0.5);
    return 0;
}

} // namespace HwBrennor
