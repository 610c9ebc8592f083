/*
 * Drives a Timepix2 detector through a command manager it owns: opening and setup, chip and pixel
 * configuration, matrix transfer, acquisition, bias and ADC readings. initDevice opens the board,
 * builds the manager on it, reads the flash parameters and then powers and configures the chip;
 * closeDevice undoes this, and recoverDevice rebuilds only the board and manager. Operations check
 * for the manager, and those that need a chip ask ready() first. startAcquisition prepares the run
 * under the device lock and hands it to acqFunc on its own thread, which talks back through
 * events, while stopAcquisition just raises the mAbort flag. SPI transfers to the bias and ADC
 * parts run under the device lock, and writes to the log under the log lock.
 */
#include "tpx2dev.h"
#include "logclaims.h"

#include "fpdev.h"
#include "ibflash.h"
#include "zv/IGUI.h"
#include "zv/IParam.h"

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace {

constexpr uint8_t kSpi = HwVessa::Tpx2CmdMgr::PERIF_SPI;
// Full-scale value of each ADC channel, applied by readADCs: raw 2048 on channel 3 gives 2048 /
// 4096 * 5.0 = 2.5.
const double kAdcScale[16] = {5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 1.51, 5.0, 1.51, 5.0, 2.77, 10.0, 2.27, 167.5, 167.5};

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Serial text of a device name: the part after the first ": ".
std::string serialOfName(const std::string& name)
{
    size_t at = name.find(": ");
    // A name without ": " gives the fallback "001"; "Daskor: 12" gives "12", and a name that ends
    // in ": " gives an empty text.
    if (name.size() < 2 || at == std::string::npos)
        return "001";
    return name.substr(at + 2);
}

// Refuses the empty string, signs and spaces, so a number conversion that follows sees plain
// decimal digits.
bool digitsOnly(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// The Timepix2 manager's pipe calls return the byte count; the flash reader wants 0.
template <>
struct IBFlashVessaCalls<HwVessa::Tpx2CmdMgr> {
    using M = HwVessa::Tpx2CmdMgr;
    static void writeRegister(M* m, uint32_t peripheral, uint32_t reg, uint32_t value)
    {
        m->writeRegister(uint8_t(peripheral), reg, value, false);
    }
    static uint32_t readRegister(M* m, uint32_t peripheral, uint32_t reg)
    {
        // A failed read, -1 from the manager, reaches the flash reader as 0xFFFFFFFF.
        return static_cast<uint32_t>(m->readRegister(uint8_t(peripheral), reg, false));
    }
    static void switchDataPerif(M* m, uint32_t peripheral, bool outputEnable)
    {
        m->switchDataPerif(uint8_t(peripheral), outputEnable);
    }
    static void setOutputDataSize(M* m, uint32_t bytes) { m->setOutputDataSize(bytes); }
    static int sendData(M* m, unsigned char* data, uint32_t bytes)
    {
        // The manager answers 1024 for 1024 bytes sent, which a caller expecting 0 would take for
        // an error; negative codes pass through unchanged.
        int rc = m->sendData(data, bytes, true);
        return rc < 0 ? rc : 0;
    }
    static int receiveData(M* m, unsigned char* data, uint32_t bytes)
    {
        long rc = m->receiveData(data, bytes, true);
        return rc < 0 ? int(rc) : 0;
    }
};

namespace HwVessa {

// Touches no hardware: it fills in the fixed device description. Both bias limits stay 0 until
// initDevice copies them from the flash parameters, and until then setBias refuses with -1.
Tpx2Dev::Tpx2Dev(const char* boardSerial, const char* name, const char* logDir, const char* settingsPath,
                 zv::IZarvo* core, uint32_t daskorVersion)
    : ATpx2Dev(name, core, logDir, settingsPath)
    , mBiasParams(name ? name : "", true)
    , mBoardSerial(boardSerial ? boardSerial : "")
    , mDaskorVersion(daskorVersion)
{
    info.name = "Daskor";
    info.type = 16;   // ZV_DEVINFO_TYPE_VESSA_DASKOR
    info.vendor = ZV_DEVINFO_VENDOR_KORVANE;
    info.serial = 1;
    info.dataFormat = ZV_DATAFORMAT_FRAME;
    mpxInfo.pixelCount = 65536;
    mpxInfo.chipCount = 1;
    mpxInfo.chipType = ZV_CHIPTYPE_TPX2;
    mpxInfo.biasMin = 0.0;
    mpxInfo.biasMax = 0.0;
    mpxInfo.acqTimeMin = 2e-8;
    mpxInfo.acqTimeMax = 86400.0;
    mpxInfo.supportedAcqTypes = 1;
    mpxInfo.supportedAcqModes = 7;   // hardware start, hardware stop, software start
    tpx2Info = zv::_devTpx2Info{65536, 1.5, 0.001};
    // The member is meant here, since the parameter of the same name hides it and may be null.
    serialText = serialOfName(this->name);
}

// Closing waits for the acquisition thread, so this has to happen while the members that thread
// uses still exist.
Tpx2Dev::~Tpx2Dev()
{
    Tpx2Dev::closeDevice();
}

// Writes a titled separator. The lock is held over the three writes so that another thread logging
// under it cannot split the block; without a log nothing happens.
void Tpx2Dev::logFunction(const char* title)
{
    SyncHold hold(logLock);
    if (!log)
        return;
    log->logNoTime(LL_DBG, "\n");
    log->logNoTime(LL_DBG, title);
    log->logNoTime(LL_DBG, "\n" + std::string(117, '-') + "\n");
}

std::string Tpx2Dev::getDevSerNum() const
{
    return serialOfName(name);
}

// A missing or unreadable file is not an error: the values in place stay and the result is 0. Each
// key passes its current value as the default, so an absent key changes nothing either.
int Tpx2Dev::loadSettings(const char* path)
{
    ATpx2Dev::loadSettings(path);
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return 0;
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    if (ini.LoadFile(path) < 0)
        return 0;
    debugLog = ini.GetBoolValue("Settings", "DebugLog", debugLog);
    mFirmwareFile = ini.GetValue("Settings", "FirmwareFileTpx2", mFirmwareFile.c_str());
    mReadoutSpeed = int(ini.GetLongValue("Settings", "Tpx2Speed", mReadoutSpeed));
    mClockout = ini.GetBoolValue("Settings", "Tpx2Clockout", mClockout);
    mShowMessage = ini.GetBoolValue("Settings", "ShowMessage", mShowMessage);
    return 0;
}

// Brings the device up from any state. Only a board that cannot be opened makes it fail; a chip
// that does not answer leaves the device connected but without a chip.
int Tpx2Dev::initDevice()
{
    // A repeated initialisation must first stop the old run and free the old board and manager,
    // whose pointers are overwritten below.
    closeDevice();
    if (core) {
        // createParameters fills the manager only while it holds no parameters, so a fresh one is
        // needed for the values of this initialisation.
        destroyParams();
        params = core->createParamMgr();
        inDeviceParams = core->createParamMgr();
    }
    serialText = getDevSerNum();
    info.serial = str::toNumDef<int>(serialText, 0);
    // The second candidate adds the board serial, which tells apart devices whose names both end
    // up with the fallback serial "001".
    const std::string logPath =
        claimLogPath(this, logDir + "/vessatpx2_" + fileNamePart(serialText) + ".log",
                     logDir + "/vessatpx2_" + fileNamePart(serialText) + "_" + fileNamePart(mBoardSerial) + ".log");
    // Has to precede loadSettings, which uses this path as the default when the settings file
    // names no firmware file.
    mFirmwareFile = std::string(core && core->appDir() ? core->appDir() : ".") + "/vessatpx2.rbf";
    loadSettings(fourthText.c_str());
    {
        // The dispatcher holds the same raw log pointer, so both are replaced under one hold of
        // the lock. The level is LL_DBG during setup, whatever the settings say, and is lowered
        // further down.
        SyncHold hold(logLock);
        delete log;
        log = new FileLog(logPath, true, false, logRotate, true);
        log->logLevel = LL_DBG;
        dispatcher.log = log;
    }

    int rc = openBoard();
    if (rc != 0) {
        // The dispatcher must lose its pointer before the log is deleted.
        SyncHold hold(logLock);
        dispatcher.log = nullptr;
        delete log;
        log = nullptr;
        return rc;
    }
    // The manager borrows both pointers and owns neither, so it has to be replaced whenever the
    // board is, as recoverDevice does.
    mCmdMgr = new Tpx2CmdMgr(mBoard, log);
    mFirmwareVersion = mCmdMgr->getFirmwareVersion();
    mCmdMgr->setDaskorVersion(mDaskorVersion);
    connected = true;

    // For the log line only: speed codes 0, 1 and 2 are shown as 100, 50 and 25 MHz, and other
    // codes as 0.
    const double freq = mReadoutSpeed == 0 ? 100.0 : mReadoutSpeed == 1 ? 50.0 : mReadoutSpeed == 2 ? 25.0 : 0.0;
    {
        SyncHold hold(logLock);
        log->logNoTime(LL_ERR, "\n");
        log->log(0, LL_DBG, "Lib Version : %s", kLibVersion);
        log->log(0, LL_DBG, "Serial      : %s", mBoard->mSerial.c_str());
        log->log(0, LL_DBG, "Device ID   : %s", mBoard->mDeviceId.c_str());
        log->log(0, LL_DBG, "USB3 Speed  : %s", mBoard->mUsb3 ? "yes" : "no");
        log->log(0, LL_DBG, "FP Firmware : %s", mBoard->mFirmware.c_str());
        log->log(0, LL_DBG, "Firmware    : %s", mFirmwareVersion.c_str());
        log->log(0, LL_DBG, "Readout Freq: %f MHz", freq);
        log->log(0, LL_DBG, "Daskor Ver : %u", mDaskorVersion);
    }
    if (!mBoard->mUsb3 && core && core->gui() && mShowMessage)
        core->gui()->showMessageBox("Device",
                                    "Device has to be connected to USB 3.0 port. Otherwise it will not work properly.", 3);

    // Fills the bias parameters, so it has to run before the limits are copied into mpxInfo and
    // before the first setBias.
    readFlashParameters();
    logFunction("Reset Power");
    // Power is cycled so that the chip starts from a defined state even if an earlier session left
    // it on; the pauses let the supply fall and settle before the reset.
    mCmdMgr->setPower(false);
    sleepMs(100);
    mCmdMgr->setPower(true);
    sleepMs(200);
    resetMedipix();
    mCmdMgr->testChip();
    // These two go straight to the manager and are not kept in savedDacs, which gets its size at
    // the end of this method.
    mCmdMgr->setDac(17, 254);
    mCmdMgr->setDac(18, 254);
    logFunction("Setup clocks");
    mCmdMgr->setMeasClock(true, 1);
    // The output stays disabled while the clock-out mode and speed change, and is enabled again
    // afterwards.
    mCmdMgr->enableOutput(false);
    mCmdMgr->setDataClockout(mClockout, mReadoutSpeed);
    mCmdMgr->enableOutput(true);
    // Sets chipCount, from which the pixel count and the size of savedDacs are computed below. Its
    // result is 0 with or without an answering chip.
    readChipInfo();
    {
        SyncHold hold(logLock);
        log->log(0, LL_MSG, "ChipID is: %s", chipIds.empty() ? "" : chipIds[0].c_str());
    }
    mCmdMgr->resetCounters();
    mCmdMgr->setToaDivider(int(mToaDivider));
    mpxInfo.pixelCount = chipCount * 65536;
    mpxInfo.chipCount = chipCount;
    mpxInfo.biasMin = mBiasParams.minBias;
    mpxInfo.biasMax = mBiasParams.maxBias;
    // Works only after the limits above are set. If the flash gave none, both are 0 and the call
    // returns -1 without writing.
    setBias(0.0);
    {
        SyncHold hold(logLock);
        // Gives 3 with debug logging on and 1 with it off, ending the full logging of the setup
        // phase.
        log->logLevel = 2 * (debugLog ? 1 : 0) + 1;
        log->logNoTime(LL_ERR, "\n\n\n\n");
    }
    createParameters();
    for (auto& c : mCounters)
        c.resize(65536);
    // setDac keeps a value only if its index lies within this size.
    savedDacs.resize(size_t(chipCount) * kDacsPerChip);
    return 0;
}

// May be called repeatedly, since each pointer is checked and then cleared. The order matters: the
// abort flag lets the acquisition thread leave, and only then are the board and manager it uses
// taken away.
int Tpx2Dev::closeDevice()
{
    mAbort = true;
    // The acquisition thread uses the board and the event dispatcher: wait (bounded) until
    // it has left acqFunc.
    mAcqThread.waitUntilLeft(10.0);
    if (mBoard) {
        if (mCmdMgr)
            mCmdMgr->setPower(false);
        // Power goes off before this, because the command needs an open board.
        mBoard->close();
        delete mBoard;
        mBoard = nullptr;
    }
    mFlash.reset();
    delete mCmdMgr;
    mCmdMgr = nullptr;
    const int rc = ATpx2Dev::closeDevice();
    // Comes after the base class has closed, so the path stays claimed during that step.
    releaseLogPath(this);
    return rc;
}

// On success mBoard is open and owned by the device. On failure it is null again, and
// lastErrorText holds the serial, the code and the board's own message, which has to be copied out
// before the board is deleted.
int Tpx2Dev::openBoard()
{
    mBoard = new FPDev();
    int rc = mBoard->open(mBoardSerial, mFirmwareFile.c_str());
    if (rc == 0)
        return 0;
    {
        SyncHold hold(logLock);
        std::string text = str::format("Cannot open device %s, error=%d (%s)", mBoardSerial.c_str(), rc,
                                       mBoard->mLastError.c_str());
        if (log)
            log->log(rc, LL_ERR, text);
        lastErrorText = text;
    }
    delete mBoard;
    mBoard = nullptr;
    return rc;
}

// The reader works on the manager through the IBFlashVessaCalls specialisation above and fills
// inDeviceParams and mBiasParams. The result is dropped whenever the manager is deleted.
void Tpx2Dev::readFlashParameters()
{
    logFunction("Read Parameters in Flash");
    mFlash = readBoardFlash(mCmdMgr, inDeviceParams, &mBiasParams, log);
}

// Relies on connected, which initDevice sets beforehand. Without an answer chipIds still gets one
// entry, an empty text, and the result is 0.
int Tpx2Dev::readChipInfo()
{
    if (!connected || !mCmdMgr)
        return logError(1, "Device not connected");
    chipCount = 1;
    chipIds.clear();
    std::string id = mCmdMgr->readChipID();
    chipIds.push_back(id);
    // A chip that does not answer leaves the device without a chip: its operations refuse.
    noChip = id.empty();
    if (id.empty())
        logError(1, "No chip answers (%s)", mCmdMgr->lastMessage().c_str());
    return 0;
}

// Does nothing when parameters already exist, so values that were set are not replaced by
// defaults.
void Tpx2Dev::createParameters()
{
    if (!params || params->count() != 0)
        return;
    params->createString("HwLibVer", "Library Version", kLibVersion, nullptr, 0, ZV_PAR_READONLY);
    params->createString("Firmware", "Fimware version", mFirmwareVersion.c_str(), nullptr, 0, ZV_PAR_READONLY);
    params->createString("DeviceName", "Device Name", name.c_str(), nullptr, 0, ZV_PAR_READONLY);
    params->createString("DeviceSerial", "DeviceSerial", serialText.c_str(), nullptr, 0, ZV_PAR_READONLY);
    params->createString("USB3Serial", "USB3 Serial", mBoardSerial.c_str(), nullptr, 0, ZV_PAR_READONLY);
    // setupTriggerSettings looks these four up by name at each start. The default 2 is the third
    // choice in the text, the rising edge.
    params->createByte("TriggerStg", "Settings of trigger [log 0|log 1|rising edge|falling edge]", 2, nullptr, 0,
                       ZV_PAR_SAVETOSTG);
    params->createBOOL("TriggerWaitForReady", "Wait for trigger ready [true|false]", 0, nullptr, 0, ZV_PAR_SAVETOSTG);
    params->createBOOL("TriggerMaster", "Master device [true|false]", 0, nullptr, 0, ZV_PAR_SAVETOSTG);
    params->createByte("TriggerOutLevel", "Trigger out active level [0|1]", 0, nullptr, 0, ZV_PAR_SAVETOSTG);
    // The device pointer travels as a long and is cast back in paramReadSetFunc.
    params->createBOOL("DebugLog", "Debug log file", 0, &Tpx2Dev::paramReadSetFunc, long(this), ZV_PAR_SAVETOSTG);
}

// Static entry for the parameter callback: finds the device again from the user value and forwards
// writes; reads need no action.
int Tpx2Dev::paramReadSetFunc(zv::IParam* param, bool read, long user)
{
    auto* dev = reinterpret_cast<Tpx2Dev*>(user);
    if (!dev || !param || read)
        return 0;
    return dev->onWriteParam(param);
}

int Tpx2Dev::onWriteParam(zv::IParam* param)
{
    if (!param || std::string(param->name()) != "DebugLog")
        return 0;
    bool on = param->getBOOL();
    SyncHold hold(logLock);
    if (log) {
        // Debug logging from the settings file wins: with debugLog true, writing false here leaves
        // the level at LL_DBG.
        log->logLevel = (on || debugLog) ? LL_DBG : LL_MSG;
        log->log(0, LL_MSG, "Debug log enabled: %d\n", on ? 1 : 0);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Chip and board configuration

int Tpx2Dev::resetMedipix()
{
    if (!connected || !mCmdMgr)
        return logError(1, "Device not connected");
    logFunction("Reset Medipix");
    return mCmdMgr->resetTpx2();
}

int Tpx2Dev::eraseMatrix()
{
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    logFunction("Erase Matrix");
    return mCmdMgr->resetCounters();
}

// The base class is told first, so the choice is recorded even without a connection. The chip's
// bit is the inverse: positive gives polar = 0. The other fields of the kept register are sent
// again as they stand.
int Tpx2Dev::setPolarity(int chip, bool positive)
{
    ATpx2Dev::setPolarity(chip, positive);
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    mCmdMgr->omr().polar = !positive;
    return mCmdMgr->sendOMR();
}

int Tpx2Dev::setConfig(zv::_tpx2Config c)
{
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    // Checked before the base class stores anything, so a refused configuration leaves no trace.
    if (c.opm > 11)
        return logError(ZV_ERR_INVALID_ARG, "Invalid operation mode %u (0-11)", c.opm);
    ATpx2Dev::setConfig(c);
    // Uses bit 0 alone and flips it: 1 gives 0, 0 gives 1, and 2 gives 1. The switches below are
    // inverted on their way into the register.
    auto inv = [](uint8_t b) { return uint8_t(!(b & 1)); };
    // A reference to the manager's kept register, not a copy: the fields change here even if
    // sending them then fails.
    Tpx2OMR& o = mCmdMgr->omr();
    o.polar = inv(c.polarityPositive);
    o.opm = c.opm;
    o.pixClkGate = inv(c.supPixelClkGate);
    o.aMask = inv(c.analogMasking);
    o.aGain = inv(c.adaptiveGain);
    o.pixProbe = inv(c.ioPixelProbe);
    o.matrixOcc = inv(c.matrixOcc);
    o.digPix = inv(c.ioDigPixIn);
    o.sShut = inv(c.staggeredShutter);
    o.shutTime = inv(c.shutterTime);
    o.colParClkGate = inv(c.colPairClkGate);
    // The one switch that is not inverted; any nonzero value gives 1.
    o.toaOvrflw = c.toaOverflow != 0;
    return mCmdMgr->setOMR(o);
}

// The chip number is ignored and the value is kept as chip 0. It is kept before it is sent, so a
// failed send does not undo it.
int Tpx2Dev::setDac(uint32_t chip, uint32_t dacIndex, uint16_t value)
{
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    if (dacIndex >= uint32_t(Tpx2CmdMgr::kDacCount))
        return logError(ZV_ERR_INVALID_ARG, "Invalid DAC index %u (0-%d)", dacIndex, Tpx2CmdMgr::kDacCount - 1);
    if (savedDacs.size > dacIndex)
        ATpx2Dev::setDac(0, dacIndex, value);
    (void)chip;
    return mCmdMgr->setDac(int(dacIndex), value);
}

// Only routes the chosen DAC to the output; analogValue then measures the voltage.
int Tpx2Dev::senseDac(uint32_t, uint32_t channel)
{
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    if (channel >= uint32_t(Tpx2CmdMgr::kDacOutCount))
        return logError(ZV_ERR_INVALID_ARG, "Invalid DAC-out channel %u (0-%d)", channel,
                        Tpx2CmdMgr::kDacOutCount - 1);
    return mCmdMgr->setDacOut(int(channel));
}

int Tpx2Dev::setTotClock(double* clock)
{
    if (!clock || !std::isfinite(*clock) || *clock <= 0)
        return logError(ZV_ERR_INVALID_ARG, "Invalid ToT clock");
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    // Rounds to the nearest divider of 80 and stores it minus one: a request for 40 gives int(2.5)
    // - 1 = 1. A request for 200 gives int(0.9) - 1 = -1, which the next line raises to 0, the
    // fastest setting.
    int d = int(80.0 / *clock + 0.5) - 1;
    d = std::max(d, 0);
    int rc = mCmdMgr->setMeasClock(true, d);
    double set = double(80 / (d + 1));
    *clock = set;
    if (rc < 0)
        return logError(1, "Cannot set ToT clock (rc=%d, %s).", rc, mCmdMgr->lastMessage().c_str());
    // Kept only after the chip took the divider, because sendTestPulses computes pulse widths from
    // it.
    mTotClock = set;
    return 0;
}

int Tpx2Dev::setToaDivider(uint32_t code)
{
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    int rc = mCmdMgr->setToaDivider(int(code));
    if (rc < 0)
        return logError(1, "Cannot set ToA clock (rc=%d, %s).", rc, mCmdMgr->lastMessage().c_str());
    // Kept only on success, for sendTestPulses and for the next initDevice, which sends it again.
    mToaDivider = code;
    return 0;
}

int Tpx2Dev::setDigProbeSel(uint8_t sel0, uint8_t sel1)
{
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    // Both selections are sent, even if one of them fails.
    int rc = mCmdMgr->setDigProbesel0(sel0) + mCmdMgr->setDigProbesel1(sel1);
    return rc < 0 ? logError(1, "Cannot set dig probe sel.") : 0;
}

int Tpx2Dev::setColHitThl(int value)
{
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    return mCmdMgr->setColHitThreshold(uint16_t(value)) < 0 ? logError(1, "Cannot set col hit threshold.") : 0;
}

int Tpx2Dev::setMaskZCS(const uint8_t*)
{
    return logError(ZV_ERR_NOT_SUPPORTED, "Set mask ZCS not yet supported.");
}

// The pointer must give 32 bytes; no length is passed that could be checked.
int Tpx2Dev::setPreampOutSel(const uint8_t* bytes)
{
    if (!bytes)
        return logError(ZV_ERR_INVALID_ARG, "Invalid preamp out selection (no data)");
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    return mCmdMgr->setPreampOut(bytes) < 0 ? logError(1, "Cannot set preamp out sel.") : 0;
}

// Accepts a letter A-O, two digits up to 15, "-W" and four digits up to 4095, such as "C07-W0123".
// The length is tested first, so the fixed positions that follow exist.
int Tpx2Dev::burnChipID(const char* chipId)
{
    const std::string id = chipId ? chipId : "";
    // The fuses are permanent: a text that does not fit the word exactly is refused before
    // the first fuse command.
    bool ok = id.size() == 9 && id[3] == '-' && id[4] == 'W' && id[0] >= 'A' && id[0] <= 'O' &&
              digitsOnly(id.substr(1, 2)) && digitsOnly(id.substr(5, 4));
    // The digit counts alone would let through 99 and 9999: "C16-W0123" has the right form but
    // fails here.
    if (ok)
        ok = str::toNumDef<int>(id.substr(1, 2), -1) <= 15 && str::toNumDef<int>(id.substr(5, 4), -1) <= 4095;
    if (!ok)
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip ID %s", id.c_str());
    if (!ready())
        return logError(1, "Device not connected or no chip");
    int rc = mCmdMgr->burnChipID(id);
    if (rc < 0)
        return logError(ZV_ERR_HW_FAILED, "Cannot burn chip ID %s (rc=%d)", id.c_str(), rc);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Matrix and pixel configuration

int Tpx2Dev::readMatrix(uint32_t* values, size_t count, bool derandomize)
{
    if (!ready())
        return logError(1, "Device not connected or no chip");
    return readMatrixFast(values, count, derandomize, true);
}

// Reads the counters that the operation mode uses and packs them into one word per pixel. A null
// pointer with count 0 is allowed: the counters are then read into mCounters and nothing is
// packed.
int Tpx2Dev::readMatrixFast(uint32_t* values, size_t count, bool derandomize, bool start)
{
    if (!ready())
        return logError(1, "Device not connected or no chip");
    if ((!values && count) || count > 65536 || (values && count != 65536))
        return logError(ZV_ERR_INVALID_ARG, "Invalid matrix size %zu (65536 values)", count);
    logFunction("Read Acq Matrix");
    // A read that fails later leaves zeros for the caller, not old values.
    if (values)
        std::fill(values, values + count, 0u);
    const int opm = mCmdMgr->omr().opm;
    uint8_t mask;
    // Chooses the counters by mode, bit 0 for A up to bit 3 for D: 15 reads all four, 9 reads A
    // and D, and 1 reads A.
    switch (opm) {
    case 0: case 1: case 8: case 9: mask = 15; break;
    case 2: case 3: case 5: case 7: case 10: case 11: mask = 9; break;
    case 4: case 6: mask = 1; break;
    default:
        return logError(ZV_ERR_INVALID_ARG, "Operation mode %d has no counters to read", opm);
    }
    for (auto& c : mCounters)
        if (c.size < 65536)
            c.resize(65536);
    uint16_t* A = mCounters[0].data;
    uint16_t* B = mCounters[1].data;
    uint16_t* C = mCounters[2].data;
    uint16_t* D = mCounters[3].data;
    int rc = mCmdMgr->readCounters(mask, A, B, C, D, 65536, derandomize, start);
    if (rc < 0)
        return logError(1, "Reading matrix failed %d (%s)", rc, mCmdMgr->lastMessage().c_str());
    if (!values)
        return 0;
    for (size_t i = 0; i < count; ++i) {
        // Counters outside the mask do not enter the result, so it does not matter what their
        // buffers hold from earlier reads.
        uint32_t a = A[i], b = B[i], c = C[i], d = D[i];
        switch (mask) {
        // A and B have 10 bits, C and D have 4. Modes 0 and 8 pack them from bit 0 up as A, B, C,
        // D; modes 1 and 9 as A, D, B, C. Either way 28 bits are used and no fields overlap.
        case 15:
            values[i] = (opm == 0 || opm == 8) ? (a | b << 10 | c << 20 | d << 24) : (a | d << 10 | b << 14 | c << 24);
            break;
        // With A = 5 and D = 3 the value is 5 + 3 * 1024 = 3077.
        case 9: values[i] = a | d << 10; break;
        default: values[i] = a; break;
        }
    }
    return 0;
}

// Splits each word in the layout that readMatrixFast uses for modes 0 and 8, whatever mode is set.
// 0x01200C05 gives A = 5, B = 3, C = 2 and D = 1; bits 28-31 are dropped.
int Tpx2Dev::writeMatrix(uint32_t* values, size_t count)
{
    if (!ready())
        return logError(1, "Device not connected or no chip");
    if (!values || count != 65536)
        return logError(ZV_ERR_INVALID_ARG, "Invalid matrix size %zu (65536 values)", values ? count : size_t(0));
    for (auto& c : mCounters)
        if (c.size < 65536)
            c.resize(65536);
    for (size_t i = 0; i < count; ++i) {
        uint32_t v = values[i];
        mCounters[0].data[i] = uint16_t(v & 0x3FF);
        mCounters[1].data[i] = uint16_t(v >> 10 & 0x3FF);
        mCounters[2].data[i] = uint16_t(v >> 20 & 15);
        mCounters[3].data[i] = uint16_t(v >> 24 & 15);
    }
    // All four counters are written even if one fails, so the code in the message is a sum.
    int sum = 0;
    for (int c = 0; c < 4; ++c)
        sum += mCmdMgr->writeCounter(c, mCounters[c].data, 65536);
    if (sum < 0)
        return logError(1, "Cannot write matrix counters (rc=%d, %s)", sum, mCmdMgr->lastMessage().c_str());
    return 0;
}

int Tpx2Dev::setPixelCfg(const uint8_t* bytes, size_t size)
{
    if (!ready())
        return logError(1, "Device not connected or no chip");
    if (!bytes || size != 65536)
        return logError(ZV_ERR_INVALID_ARG, "Invalid pixel configuration size %zu (65536 bytes)", bytes ? size : 0);
    // Bit 7 does not go to the chip, so it is cleared in a copy: 0x85 is sent as 0x05. After
    // success the caller's bytes are kept with bit 7 intact, and recoverDevice sends them again.
    std::vector<uint8_t> copy(bytes, bytes + size);
    for (auto& b : copy)
        b &= 0x7F;
    int rc = mCmdMgr->setPixCfg(copy.data(), copy.size());
    if (rc == 0)
        keepPixelCfg(bytes, size, "pixel configuration");
    return rc;
}

// Bit 7 of each byte is taken from the caller's buffer, which must therefore be filled beforehand:
// 0x05 read over 0x80 gives 0x85. A failed read leaves the buffer as it was.
int Tpx2Dev::readPixelCfg(uint8_t* bytes, size_t size)
{
    if (!ready())
        return logError(1, "Device not connected or no chip");
    if (!bytes || size != 65536)
        return logError(ZV_ERR_INVALID_ARG, "Invalid pixel configuration size %zu (65536 bytes)", bytes ? size : 0);
    std::vector<uint8_t> read(size, 0);
    int rc = mCmdMgr->readPixCfg(read.data(), size);
    if (rc < 0)
        return logError(1, "Cannot read pixel configuration (rc=%d, %s)", rc, mCmdMgr->lastMessage().c_str());
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t((read[i] & 0x7F) | (bytes[i] & 0x80));
    return 0;
}

int Tpx2Dev::sendTestPulses(uint32_t count, double period, bool digital)
{
    if (!ready())
        return logError(1, "Device not connected or no chip");
    // Divider code 30 means undivided and 31 means the clock is off; any other code n divides by n
    // + 2.
    double divisor;
    if (mToaDivider == 30)
        divisor = 1;
    else if (mToaDivider == 31)
        return logError(ZV_ERR_INVALID_ARG, "Cannot do test pulses when ToA clock divider = 0 (disabled clock).");
    else
        divisor = double(mToaDivider) + 2;
    // The period counted in half cycles of the divided clock, in MHz. With a 40 MHz ToT clock and
    // code 0 the divided clock is 20 MHz, half a cycle takes 25 ns, and a period of 10 us gives
    // about 400.
    double w = period / (0.5 * 1e-6 / (mTotClock / divisor));
    if (!std::isfinite(w) || w < 1 || w >= 65535)
        return logError(ZV_ERR_INVALID_ARG, "Test pulse period out of range.");
    uint32_t width = uint32_t(w);
    // Allows ten periods per pulse plus 50 ms: 100 pulses of 10 us give 0.01 + 0.05 = 0.06 s.
    double duration = count * period * 10.0 + 0.05;
    int rc = mCmdMgr->setTestPulseCount(count) + mCmdMgr->setTestPulseWidth(width);
    rc += digital ? mCmdMgr->doDigitalTestPulses(duration) : mCmdMgr->doAnalogTestPulses(duration);
    if (rc < 0)
        return logError(ZV_ERR_ACQ_FAILED, "Test pulses failed (rc=%d).", rc);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Acquisition

int Tpx2Dev::startAcquisition(uint32_t frameCount, double frameTime)
{
    logFunction("Start Acquisition");
    if (!ready())
        return logError(1, "Device not connected or no chip");
    if (!std::isfinite(frameTime) || frameTime < 0)
        return logError(ZV_ERR_INVALID_ARG, "Invalid frame time %g s", frameTime);
    // Before the device lock: the thread of the last run may still be on its way out.
    if (!mAcqThread.waitForEndedRun(10.0))
        return logError(1, mAcqThread.isOpen() ? "An acquisition is running"
                                               : "The acquisition thread of the last run did not end");
    SyncHold hold(devLock);
    // Asked again under the lock, because another caller may have started a run between the wait
    // above and this point.
    if (mAcqThread.isOpen())
        return logError(1, "An acquisition is running");
    // Cleared before the thread starts, or the stop request of an earlier run would end this one
    // at once.
    mAbort = false;
    lastAcqTimeSec = frameTime;
    mFrameCount = frameCount;
    mFrameTime = frameTime;
    setupTriggerSettings();
    eraseMatrix();
    mAcqRunning = true;
    // Registered before the thread exists, so a closeDevice that comes right now already waits for
    // it. If the thread does not start, cancel takes the registration back.
    mAcqThread.entered();
    int rc = startAcqThread();
    if (rc != 0) {
        mAcqRunning = false;
        mAcqThread.cancel();
    }
    return rc;
}

// Only asks for the stop and does not wait: acqFunc sees the flag at its next poll, aborts the
// chip and raises the closing event.
int Tpx2Dev::stopAcquisition()
{
    SyncHold hold(devLock);
    mAbort = true;
    return 0;
}

// Builds the trigger word once per start, so parameter changes act on the next run. Bit 8 is
// hardware start, 9 hardware stop, 10-11 the trigger setting, 12 wait for ready, 13 master and 14
// the output level. Setting 2 with hardware start gives 0x800 + 0x100 = 0x900. Missing parameters
// count as 0.
void Tpx2Dev::setupTriggerSettings()
{
    uint32_t stg = 0, wait = 0, master = 0, outLevel = 0;
    if (params && params->count() > 0) {
        if (zv::IParam* p = params->get("TriggerStg"))
            stg = p->getByte() & 3;
        if (zv::IParam* p = params->get("TriggerWaitForReady"))
            wait = p->getBOOL() ? 1 : 0;
        if (zv::IParam* p = params->get("TriggerMaster"))
            master = p->getBOOL() ? 1 : 0;
        if (zv::IParam* p = params->get("TriggerOutLevel"))
            outLevel = p->getByte() != 0 ? 1 : 0;
    }
    uint32_t w = stg << 10 | wait << 12 | master << 13 | outLevel << 14;
    if (hwStart)
        w |= 1u << 8;
    if (hwStop)
        w |= 1u << 9;
    mTriggerSettings = w;
}

// Body of the acquisition thread: for each frame it starts the chip, polls until it stops and
// raises a data event. Every way out of the loop passes through the closing steps at the end,
// which closeDevice and the next start wait for.
void Tpx2Dev::acqFunc()
{
    mAcqRunning = true;
    mCmdMgr->switchDataPerif(Tpx2CmdMgr::PERIF_TPX2, true);
    // Bits 8 and 9, hardware start and stop. Such a frame may wait for its trigger for any length
    // of time, so the time limit below does not apply to it.
    const bool waitsForTrigger = (mTriggerSettings & 0x300) != 0;
    bool failed = false;
    uint32_t failedFrame = 0;
    for (uint32_t i = 0; i < mFrameCount && !mAbort; ++i) {
        setBusy(true);
        logFunction("Perform Acquisition");
        if (swStart && !waitForSoftwareTrigger(&mAbort))
            break;
        int rc = mCmdMgr->startAcquisition(mFrameTime, mTriggerSettings);
        if (rc < 0) {
            logError(rc, "Cannot start acquisition (rc=%d, %s)", rc, mCmdMgr->lastMessage().c_str());
            failedFrame = i;
            failed = true;
            break;
        }
        const auto started = std::chrono::steady_clock::now();
        for (;;) {
            int running = mCmdMgr->readAcqRunning();
            if (running < 0) {
                logError(running, "Cannot read the acquisition status (rc=%d, %s)", running,
                         mCmdMgr->lastMessage().c_str());
                failed = true;
                break;
            }
            // Tested before the abort flag, so a frame that has just ended is not aborted.
            if (running == 0)
                break;
            // An aborted frame leaves the poll like a finished one: its data event is still
            // raised, and then the loop condition ends the run.
            if (mAbort) {
                mCmdMgr->abortAcquisition();
                break;
            }
            std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
            // Guards against a chip that keeps reporting a running frame, which would hold this
            // thread forever.
            if (!waitsForTrigger && waited.count() > mFrameTime + kRunningMarginSec) {
                mCmdMgr->abortAcquisition();
                logError(1, "Acquisition did not end %.1f s after its frame time", kRunningMarginSec);
                failed = true;
                break;
            }
            // Long frames are polled about once per millisecond; those up to 0.4 s are polled
            // without a pause, so their end is noticed sooner.
            if (mFrameTime > 0.4)
                sleepMs(1);
        }
        if (failed) {
            failedFrame = i;
            break;
        }
        setBusy(false);
        dispatcher.setEvent(ZV_HWEVT_DATA_READY, long(i), false);
    }
    // Needed for the paths that break out of the loop while still busy.
    setBusy(false);
    dispatcher.stopThread();
    // Copied before the run is marked ended: a new start may clear mAbort right after that, and
    // this run would then be reported as finished.
    const bool aborted = mAbort;
    mAcqRunning = false;
    // A start made as soon as the closing event is seen finds the run ended.
    mAcqThread.runEnded();
    // Exactly one closing event: a failed run is never also reported finished.
    if (failed)
        dispatcher.setEvent(ZV_HWEVT_ACQ_FAILED, long(failedFrame), false);
    else
        dispatcher.setEvent(aborted ? ZV_HWEVT_ACQ_ABORTED : ZV_HWEVT_ACQ_FINISHED, 0, false);
    // Last touch of the device: closing may free it from here on.
    mAcqThread.left();
}

// ---------------------------------------------------------------------------------------
// Bias and ADCs

int Tpx2Dev::setBias(double volts)
{
    if (!connected || !mCmdMgr)
        return logError(1, "Device not connected");
    logFunction("Set Bias");
    if (mpxInfo.biasMin == 0 && mpxInfo.biasMax == 0)
        return -1;
    if (!std::isfinite(volts))
        return logError(ZV_ERR_INVALID_ARG, "Invalid bias %f V", volts);
    ATpx2Dev::setBias(volts);
    SyncHold hold(devLock);
    // The limits may come in either order, as with negative bias, while std::clamp needs the lower
    // one first.
    const double vc = std::clamp(volts, std::min(mpxInfo.biasMin, mpxInfo.biasMax), std::max(mpxInfo.biasMin, mpxInfo.biasMax));
    const IBBiasParams& b = mBiasParams;
    const double vf = std::clamp(vc, std::min(b.minBias, b.maxBias), std::max(b.minBias, b.maxBias));
    double x;
    // Without calibration coefficients the nominal line applies: 100 V with biasCoeff 1 gives 258
    // - 224.4 = 33.6, cut to 33. With A = 2 and B = 10, 50 V gives 110.5, cut to 110.
    if (b.setCoeffA == 0 && b.setCoeffB == 0)
        x = std::trunc(258.0 - 2.244 * vf / b.biasCoeff);
    else
        x = std::trunc(b.setCoeffB + b.setCoeffA * vf + 0.5);
    // Stays 1 when the formula gives no finite number, as with a biasCoeff of 0. Clamping comes
    // before the conversion, because converting a double outside the int range is undefined. The
    // code ends up within 1-255.
    int code = 1;
    if (std::isfinite(x))
        code = int(std::clamp(x, -1.0, 255.0));
    if (code <= 0)
        code = 1;
    logDbg("Bias: %f", vc);
    mCmdMgr->writeRegister(kSpi, 0, 0x01200014, true);
    // Puts the code into both upper bytes: 33, or 0x21, is sent as 0x21210000. The device lock
    // keeps ADC exchanges on the same SPI registers from falling between these three writes.
    mCmdMgr->writeRegister(kSpi, 1, uint32_t(code) * 0x01010000u, true);
    mCmdMgr->writeRegister(kSpi, 0, 0x00200014, true);
    return 0;
}

// One SPI exchange: setting, command, setting, then the answer. The caller holds the device lock
// so that nothing else uses the registers in between. The output is written only on success.
int Tpx2Dev::exchangeAdc(uint32_t command, uint32_t* received)
{
    if (mCmdMgr->writeRegister(kSpi, 0, 0x02200019, false) < 0 || mCmdMgr->writeRegister(kSpi, 1, command, false) < 0 ||
        mCmdMgr->writeRegister(kSpi, 0, 0x00200019, false) < 0)
        return -1;
    long v = mCmdMgr->readRegister(kSpi, 0, false);
    if (v < 0)
        return int(v);
    *received = uint32_t(v);
    return 0;
}

int Tpx2Dev::getADC(uint8_t channel, uint16_t* value)
{
    if (!connected || !mCmdMgr)
        return logError(1, "Device not connected");
    if (channel > 15)
        return logError(ZV_ERR_INVALID_ARG, "Invalid ADC channel %u (0-15)", channel);
    char title[40];
    std::snprintf(title, sizeof title, "Read ADC (index=%d)", channel);
    logFunction(title);
    // biasVoltageCurrentSense calls this method with the lock already held, so the lock has to be
    // recursive.
    SyncHold hold(devLock);
    // Bit 0 of the channel goes to bit 23 and the upper three to bits 24-26. Channel 5 gives
    // 0x1AC00000 for the first command and 0x12C00000 for the following ones.
    const uint32_t low = uint32_t((channel & 1) << 7 | 0x40) << 16;
    uint32_t received = 0;
    int rc = exchangeAdc((uint32_t(((channel >> 1) & 7) + 0x18) << 24) | low, &received);
    // Four more exchanges follow and each overwrites the answer, so the value comes from the last
    // one. The first failure ends the sequence.
    for (int i = 0; i < 4 && rc == 0; ++i)
        rc = exchangeAdc((uint32_t(((channel >> 1) & 7) | 0x10) << 24) | low, &received);
    if (rc < 0)
        return logError(rc, "Cannot read ADC %u (%s)", channel, mCmdMgr->lastMessage().c_str());
    // The sample is in bits 16-27: 0x08000000 gives 0x800 = 2048.
    const uint16_t v = uint16_t(received >> 16 & 0xFFF);
    if (value) {
        *value = v;
        logDbg("ADC: index=%d, value=%u", channel, v);
    }
    return 0;
}

// Measures what senseDac has routed out, on ADC channel 3: 12 bits over 5 V, so 2048 gives 2.5 V.
int Tpx2Dev::analogValue(uint32_t, double* value)
{
    uint16_t raw = 0;
    int rc = getADC(3, &raw);
    if (rc != 0)
        return rc;
    if (value)
        *value = raw * 5.0 / 4096;
    return 0;
}

// Measures only what is asked for, or both values if both pointers are null. During an acquisition
// the ADC is left alone and the last measured values are returned.
int Tpx2Dev::biasVoltageCurrentSense(double* volts, double* current)
{
    if (!mAcqRunning) {
        if (!connected || !mCmdMgr)
            return logError(1, "Device not connected");
        SyncHold hold(devLock);
        const IBBiasParams& b = mBiasParams;
        if (volts || !current) {
            uint16_t raw = 0;
            int rc = getADC(b.voltSenseChannel, &raw);
            if (rc != 0)
                return rc;
            double x = raw * 5.0 / 4096;
            // Without voltage coefficients the nominal scaling applies. At x = 0.5 V the variants
            // 1-3 give 17 V; the others measure around 2.5 V, so x = 3.8 V with biasCoeff 1 gives
            // 1.3 * 100 / 1.3 = 100 V.
            if (b.voltCoeffA == 0 && b.voltCoeffB == 0 && b.biasCoeff != 0) {
                if (b.senseVariant >= 1 && b.senseVariant <= 3)
                    mBiasVoltage = x * 34.0;
                else
                    mBiasVoltage = std::fabs(b.biasCoeff) * (x - 2.5) * 100.0 / 1.3;
            } else if (b.setCoeffA == 0 && b.setCoeffB == 0) {
                mBiasVoltage = 0;
            } else {
                mBiasVoltage = b.voltCoeffA * x + b.voltCoeffB;
            }
        }
        if (current || !volts) {
            uint16_t raw = 0;
            int rc = getADC(b.currSenseChannel, &raw);
            if (rc != 0)
                return rc;
            double x = raw * 5.0 / 4096;
            if (b.currCoeffA == 0 && b.currCoeffB == 0 && b.currCoeffC == 0 && b.currCoeffD == 0) {
                // Guards the division below.
                if (b.currCoeff1 == 0) {
                    mBiasCurrent = 0;
                } else {
                    // Deviation from the 2.5 V midpoint: x = 2.6 V with currCoeff1 = 10 gives y =
                    // 10. The exponent takes the magnitude, so the correction is the same for both
                    // directions while y carries the sign.
                    double y = (x - 2.5) * 1000.0 / b.currCoeff1;
                    mBiasCurrent = b.currCoeff2 * y * std::exp(b.currCoeff3 * std::fabs(y));
                }
            } else {
                double t = b.currCoeffA * x + b.currCoeffB;
                mBiasCurrent = b.currCoeffC * t * std::exp(b.currCoeffD * std::fabs(t));
            }
        }
    }
    if (volts)
        *volts = mBiasVoltage;
    if (current)
        *current = mBiasCurrent;
    // The result is -1 when both kept values are 0, even though the outputs have been written.
    if (mBiasVoltage != 0)
        return 0;
    return mBiasCurrent == 0 ? -1 : 0;
}

int Tpx2Dev::readADCs()
{
    const auto now = std::chrono::steady_clock::now();
    // Scans at most once per second; an earlier call returns 0 and leaves the kept values. The
    // flag covers the first call, when there is no earlier scan to measure from.
    if (mAdcScanned && std::chrono::duration<double>(now - mLastAdcScan).count() < 1.0)
        return 0;
    mAdcScanned = true;
    mLastAdcScan = now;
    for (uint8_t k = 0; k < 16; ++k) {
        uint16_t raw = 0;
        // A channel that cannot be read keeps its previous value.
        if (getADC(k, &raw) == 0)
            mAdcValues[k] = raw * (1.0 / 4096) * kAdcScale[k];
    }
    if (params) {
        // Each value is passed on only if a parameter of that name exists.
        if (zv::IParam* p = params->get("BiasVoltageSense"))
            p->setDouble(mAdcValues[15]);
        if (zv::IParam* p = params->get("BiasCurrentSense"))
            p->setDouble(mAdcValues[14]);
        if (zv::IParam* p = params->get("DAC0"))
            p->setDouble(mAdcValues[3]);
    }
    return 0;
}

// The chip needs a reset afterwards, which this method leaves to the caller, as recoverDevice
// shows. The result is that of switching on.
int Tpx2Dev::resetPower()
{
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    logFunction("Reset Power");
    mCmdMgr->setPower(false);
    sleepMs(100);
    int rc = mCmdMgr->setPower(true);
    sleepMs(200);
    return rc;
}

// Replaces the board and the manager while the log and the parameters stay. If the board cannot be
// reopened, both pointers are null and connected is false, so later operations refuse.
int Tpx2Dev::recoverDevice()
{
    mAcqRunning = false;
    if (mBoard) {
        mBoard->close();
        delete mBoard;
        mBoard = nullptr;
    }
    mFlash.reset();
    delete mCmdMgr;
    mCmdMgr = nullptr;
    int rc = openBoard();
    if (rc != 0) {
        connected = false;
        return rc;
    }
    mCmdMgr = new Tpx2CmdMgr(mBoard, log);
    resetPower();
    resetMedipix();
    rc = 0;
    // Holds a full matrix only after a pixel configuration was kept; otherwise nothing is sent and
    // the recovery counts as successful.
    if (savedPixCfg.size == 65536)
        rc = setPixelCfg(savedPixCfg.data, savedPixCfg.size);
    if (rc == 0)
        logError(2, "Device recovered.");
    else
        logError(2, "Cannot recover.");
    return rc;
}

} // namespace HwVessa
