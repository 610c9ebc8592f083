// The generator: frames, replies, the monitor and the operations.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "hvsupply.h"
#include "strutils.h"

namespace HwHvsupply {

const char* const DEFAULT_PORT = "/dev/hvsupply";

namespace {

// Indexed by the values of Commands, so the order here must follow that enum: entry 11,
// CmdVoltageSet, is "14,". Each text already carries its comma, which belongs to the body and
// counts in the checksum.
const char* const kCommandText[13] = {"10,", "11,", "22,", "27,", "28,", "60,", "61,",
                                      "98,", "99,", "31,", "52,", "14,", "15,"};
const char* const kOn = "ON";
const char* const kOff = "OFF";
const char* const kVoltage = "U";
const char* const kCurrent = "I";

// The device whose monitor runs on this thread (none elsewhere).
thread_local const HvsupplyDev* monitorOfThisThread = nullptr;

} // namespace

HvsupplyDev::DeviceHold::DeviceHold(const HvsupplyDev& device) : dev(const_cast<HvsupplyDev&>(device))
{
    ThreadSyncObject& lock = dev.devLock;
    // A nested hold (the owner locks again) has nobody to let go first.
    if (pthread_equal(lock.owner.load(std::memory_order_acquire), pthread_self())) {
        // This test has to come before the monitor's wait below. readLines locks again inside
        // sendCommandAndGetResp; if the monitor waited there for the callers to go, it would hold
        // the very lock they are waiting for, and neither side could move on.
        lock.lock(ZV_TIMEOUT_INFINITE);
        return;
    }
    if (monitorOfThisThread == &dev) {
        // The monitor stands back while a caller waits; a stop request ends the wait so
        // that stopping never hangs on a caller that holds the device for long.
        while (dev.callersWaiting.load() > 0 && dev.monitor.running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A caller may still arrive between the last look at the counter and this lock; it then
        // waits for this one exchange, because the monitor looks again before its next one.
        lock.lock(ZV_TIMEOUT_INFINITE);
        return;
    }
    // Counted before the lock is asked for and uncounted once it is held, so the counter covers
    // waiting callers only. While a caller holds the device, the lock itself keeps the monitor
    // out.
    ++dev.callersWaiting;
    lock.lock(ZV_TIMEOUT_INFINITE);
    --dev.callersWaiting;
}

HvsupplyDev::DeviceHold::~DeviceHold()
{
    dev.devLock.unlock();
}

char getChecksum(const std::string& body)
{
    // For the body "22," the sum is 50 + 50 + 44 = 144; its negative has the low six bits 0x30,
    // and with 0x40 set the character is 0x70, "p". The result lies between 0x40 and 0x7F, so it
    // can never be mistaken for STX, ETX or a comma.
    unsigned sum = 0;
    for (unsigned char c : body)
        sum += c;
    return char(((0u - sum) & 0x3F) | 0x40);
}

std::string buildFrame(int command, const std::string& argument)
{
    if (command < 0 || command > 12)
        return std::string();
    std::string body = kCommandText[command];
    if (command == CmdSetVoltage || command == CmdSetCurrent || command == CmdConfigure || command == CmdSwitchHv)
        body += argument + ",";
    else if (command == CmdFirst)
        body += "7162,";
    // Taken before STX and ETX are added, so neither counts in the sum. Command 0 with the
    // argument "355" has the body "10,355," and ends as "10,355,j" between STX and ETX.
    body += getChecksum(body);
    return "\x02" + body + "\x03";
}

bool replyValue(const std::vector<std::string>& pieces, long* value)
{
    if (pieces.size() < 2)
        return false;
    // *value is written only on success; the getters rely on the result to choose between the
    // number read and their default.
    const char* text = pieces[1].c_str();
    while (*text == ' ' || *text == '\t')
        ++text;
    const char* digits = text + ((*text == '-' || *text == '+') ? 1 : 0);
    if (!std::isdigit(static_cast<unsigned char>(*digits)))
        return false;
    *value = strtol(text, nullptr, 10);
    return true;
}

HvsupplyDev::HvsupplyDev(const std::string& path, zv::IZarvo* core, FileLog* log) : AInstrDev(core, log), path(path)
{
    info.name = "Hvsupply_XRB011";
    info.type = ZV_DEVINFO_TYPE_HVSOURCE;
    info.vendor = ZV_DEVINFO_VENDOR_OTHER;
    info.dataFormat = 0;
}

HvsupplyDev::~HvsupplyDev()
{
    // The monitor thread works on this object, so it must have ended before the members go.
    // closeDevice stops it while a port is open; the stop below covers a device without one.
    if (port)
        closeDevice();
    monitor.stop();
}

int HvsupplyDev::initDevice()
{
    // A monitor of an earlier start ends first (it needs the lock to finish its pass).
    monitor.stop();
    DeviceHold hold(*this);
    if (log) {
        // The library's log: another generator's monitor may be writing to it right now.
        SyncHold hold(log->sync);
        log->logLevel = LL_DBG;
    }
    info.name = "Hvsupply_XRB011";
    delete port;
    port = new SerialPort();
    const int rc = port->open(path, false);
    if (rc != 0) {
        logError(rc, "Cannot open device: %s", path.c_str());
        delete port;
        port = nullptr;
        return rc;
    }
    port->setSerialParameters(115200, 8, 0, 1);
    // The results of these commands are not checked, so a port that opens but stays silent still
    // counts as started. The set points below then keep the values they had.
    command(CmdFirst, "");
    command(CmdConfigure, "10");
    command(CmdResetFaults, "");
    setKV = getKVSetPoint(setKV);
    setMA = getMASetPoint(setMA);
    // The device lock is still held here, so the new thread's first exchange waits until this
    // method has returned.
    const int started = monitor.start(&HvsupplyDev::monitorThreadWrapper, this);
    if (started != 0) {
        port->close();
        delete port;
        port = nullptr;
        return logError(started, "Cannot start the monitor of %s", path.c_str());
    }
    return 0;
}

int HvsupplyDev::closeDevice()
{
    {
        // This hold ends with the block, before the monitor is stopped: the monitor may need the
        // lock to finish its pass, and stopping it while holding the lock would leave both
        // waiting.
        DeviceHold hold(*this);
        if (!port)
            return 0;
        // The result is not used: closing goes on even when the generator does not take the
        // command.
        turnXrayOff();
    }
    // The monitor ends its pass first: it uses the port.
    monitor.stop();
    DeviceHold hold(*this);
    const int rc = port->close();
    delete port;
    port = nullptr;
    if (rc != 0)
        return logError(-1, "Cannot close device: %s", path.c_str());
    return 0;
}

std::vector<std::string> HvsupplyDev::sendCommandAndGetResp(int cmd, const std::string& argument, bool* failed)
{
    DeviceHold hold(*this);
    // Set beforehand so that each early return below (no port, unknown command, incomplete send)
    // reports a failure without further code.
    if (failed)
        *failed = true;
    const std::string frame = buildFrame(cmd, argument);
    if (!port || frame.empty())
        return {};
    const std::string body = frame.substr(1, frame.size() - 2);
    // Bytes left from an earlier reply would be taken for this one.
    port->flushInput();
    const int rc = port->send(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    if (log)
        log->logTextBuffer(0, LL_DBG, body, "Sent");
    if (rc < int(frame.size())) {
        logError(-1, "Cannot send command: %s", body.c_str());
        return {};
    }
    int readRc = 0;
    std::vector<std::string> pieces = readLines(&readRc);
    if (readRc == kReplyTooLong)
        logError(-1, "Reply to %s longer than %u bytes", body.c_str(), unsigned(kReplyMaxBytes));
    else if (readRc == kReplyTooSlow)
        logError(-1, "Reply to %s did not end within %g s", body.c_str(), kReplyMaxSeconds);
    else if (readRc < 0)
        logError(-1, "Cannot read the reply to %s", body.c_str());
    // Plain silence leaves readRc at 0 and so is not a failure here; callers that need an answer
    // must look at the number of pieces.
    if (failed)
        *failed = readRc != 0;
    return pieces;
}

std::vector<std::string> HvsupplyDev::readLines(int* rc)
{
    DeviceHold hold(*this);
    if (rc)
        *rc = 0;
    if (!port)
        return {};
    // A reply may come in several bursts: the pieces are cut from all of it, read until
    // its ETX has come or the line stays silent for 0.5 s. A generator that keeps sending
    // without an ETX is cut off in length and time, and nothing of it is taken.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(kReplyMaxSeconds));
    std::string text;
    uint8_t buffer[32];
    int result = 0;
    while (text.find('\x03') == std::string::npos) {
        // Looked at only while no ETX has come, so a last burst that carries the reply past the
        // limit is still accepted if it holds the ETX.
        if (text.size() > kReplyMaxBytes) {
            result = kReplyTooLong;
            break;
        }
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0) {
            result = kReplyTooSlow;
            break;
        }
        // Waits for 0.5 s at most, or for what is left of the total: 1.9 s into a reply only 0.1 s
        // remains.
        const int got = port->receive(buffer, sizeof(buffer), 31, std::min(0.5, left));
        if (got == -1) {
            // Silence ends the reply; a wait cut short by the bound does not tell silence.
            if (left < 0.5)
                result = kReplyTooSlow;
            break;
        }
        if (got < 0) {
            result = -2;
            break;
        }
        text.append(reinterpret_cast<const char*>(buffer), size_t(got));
    }
    if (rc)
        *rc = result;
    if (result > 0)
        text.resize(std::min(text.size(), kReplyMaxBytes));
    std::vector<std::string> pieces;
    // The text is cut at its first zero byte. A reply to "14," with the value 355 gives three
    // pieces: STX with "14", then "355", then the checksum with ETX, which is why callers find the
    // value in pieces[1].
    for (const std::string& piece : str::split(std::string(text.c_str()), ",", true)) {
        if (log)
            log->logTextBuffer(0, LL_DBG, piece, "Received");
        pieces.push_back(piece);
    }
    // The pieces of an endless reply have been logged above but are not handed out. After a read
    // error (-2) the pieces that came before it are still returned.
    if (result > 0)
        return {};
    return pieces;
}

int HvsupplyDev::command(int cmd, const std::string& argument)
{
    bool failed = true;
    sendCommandAndGetResp(cmd, argument, &failed);
    return failed ? -1 : 0;
}

long HvsupplyDev::readValue(int cmd, long def)
{
    long value = def;
    replyValue(sendCommandAndGetResp(cmd, ""), &value);
    return value;
}

bool HvsupplyDev::getXRayStatus(bool def)
{
    const auto pieces = sendCommandAndGetResp(CmdXrayState, "");
    return pieces.size() >= 2 ? pieces[1] == "1" : def;
}

double HvsupplyDev::getKVSetPoint(double def)
{
    long value = 0;
    return replyValue(sendCommandAndGetResp(CmdVoltageSet, ""), &value) ? double(value / 10) : def;
}

double HvsupplyDev::getMASetPoint(double def)
{
    long value = 0;
    return replyValue(sendCommandAndGetResp(CmdCurrentSet, ""), &value) ? double(value) : def;
}

double HvsupplyDev::getKVMonitor(double def)
{
    long value = 0;
    return replyValue(sendCommandAndGetResp(CmdVoltageMon, ""), &value) ? double(value / 10) : def;
}

double HvsupplyDev::getMAMonitor(double def)
{
    long value = 0;
    return replyValue(sendCommandAndGetResp(CmdCurrentMon, ""), &value) ? double(value) : def;
}

int HvsupplyDev::getStatus()
{
    // Each exchange takes the lock for itself. On the monitor's thread callers can therefore get
    // in between two of them, while turnXrayOn and turnXrayOff hold the lock around the whole
    // pass. The monitor's next pass must not assume that the state is as the last one left it.
    command(CmdBetweenStatus, "");
    // Each getter is given the present value as its default, so a missing answer leaves the last
    // known state in place instead of clearing it.
    xrayOn = getXRayStatus(xrayOn);
    setKV = getKVSetPoint(setKV);
    setMA = getMASetPoint(setMA);
    command(CmdBetweenStatus, "");
    monKV = getKVMonitor(monKV);
    monMA = getMAMonitor(monMA);
    const auto pieces = sendCommandAndGetResp(CmdStatus, "");
    bool fault = false;
    if (pieces.size() >= 2) {
        // Anything but "000" is a fault and leads to the reset below. "009" is such a fault too,
        // and the one value that clears interlock; without an answer both steps are skipped.
        fault = pieces[1] != "000";
        if (fault && log)
            log->log(LL_ERR, "Device status: %s", pieces[1].c_str());
        interlock = pieces[1] != "009";
    }
    command(CmdBetweenStatus, "");
    if (fault) {
        if (log)
            log->log(LL_ERR, "Resetting the error");
        command(CmdResetFaults, "");
    }
    return 0;
}

void HvsupplyDev::monitorThreadWrapper(void* self)
{
    static_cast<HvsupplyDev*>(self)->monitorFunc();
}

void HvsupplyDev::monitorFunc()
{
    // Lets DeviceHold recognise this thread as the one that has to stand back for callers; it must
    // be set before the first exchange.
    monitorOfThisThread = this;
    while (monitor.running()) {
        getStatus();
        if (!monitor.pause(1000))
            break;
    }
    monitorOfThisThread = nullptr;
    printf("Monitor finished.\n");
}

int HvsupplyDev::setVoltage(double kV)
{
    // Refuses bad values before the lock is taken, and keeps the conversion to long below to
    // finite numbers within the range.
    const int bad = checkSetPoint("Voltage", kV, kMinKV, kMaxKV, "kV");
    if (bad != 0)
        return bad;
    DeviceHold hold(*this);
    if (command(CmdSetVoltage, std::to_string(long(kV * 10))) != 0)
        return -1;
    // The generator's own set point is read back, and the requested value stands in when it gives
    // none. The lock is held from the command to the event, so no poll comes between them.
    setKV = getKVSetPoint(kV);
    raiseEvent(ZV_HWEVT_XRAY_VOLTSET, kVoltage);
    return 0;
}

int HvsupplyDev::setCurrent(double value)
{
    // The generator's own current units, which have no name here.
    const int bad = checkSetPoint("Current", value, kMinCurrent, kMaxCurrent, "");
    if (bad != 0)
        return bad;
    DeviceHold hold(*this);
    if (command(CmdSetCurrent, std::to_string(long(value))) != 0)
        return -1;
    setMA = getMASetPoint(value);
    raiseEvent(ZV_HWEVT_XRAY_CURRSET, kCurrent);
    return 0;
}

int HvsupplyDev::turnXrayOn()
{
    DeviceHold hold(*this);
    if (command(CmdSwitchHv, "1") != 0)
        return -1;
    // Brings xrayOn and the monitor values up to date before the event goes out, instead of
    // leaving them to the monitor's next pass.
    getStatus();
    raiseEvent(ZV_HWEVT_XRAY_ON, kOn);
    return 0;
}

int HvsupplyDev::turnXrayOff()
{
    DeviceHold hold(*this);
    if (command(CmdSwitchHv, "0") != 0)
        return -1;
    getStatus();
    raiseEvent(ZV_HWEVT_XRAY_READY, kOff);
    return 0;
}

int HvsupplyDev::status() const
{
    auto* self = const_cast<HvsupplyDev*>(this);
    DeviceHold hold(*this);
    const auto pieces = self->sendCommandAndGetResp(CmdStatus, "");
    if (pieces.size() < 2)
        return 3;
    if (log)
        log->logTextBuffer(0, LL_DBG, pieces[1], "Status: ");
    // A fault outranks the X-ray state: with "009" the result is 3 even while xrayOn is set.
    if (pieces[1] != "000") {
        if (log)
            log->log(LL_ERR, "HWE XRAY Status Error: %s", pieces[1].c_str());
        return 3;
    }
    // The fault code is fresh from the exchange above, but xrayOn is the value stored by the
    // latest getStatus.
    return xrayOn ? 2 : 0;
}

} // namespace HwHvsupply
