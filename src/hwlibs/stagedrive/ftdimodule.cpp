// The link: command forms, reply matching, the reader thread and the board list.
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <thread>

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>
#include "achipdev.h"
#include "hexascii.h"
#include "motor.h"
#include "stagedrive.h"
#include "strutils.h"
#include "zv/IZarvo.h"

namespace HwStagedrive {

// Runs one serial link to the controller boards. Commands go out as text under linkLock, and
// awaitReply() picks the line that answers; other lines that arrive meanwhile wait in pending. A
// reader thread empties that queue, then takes linkLock for short windows to read new lines, and
// passes each decoded report to its board and motor. open() lists boards and motors before the
// reader starts. close() ends the reader first, then deletes the boards while commands can still
// be sent, and gives up the device last.
const char* const PAR_TO_STR[36] = {
    "ParamVersion", "AbsPos", "FwCnt", "SRPar", "Accur", "PCurr", "SMin", "SMax", "SDiff", "SpeedMax",
    "AccelMax", "Unit", "UnitCoeff", "UnitPos", "MotorName", "LowLimit", "HighLimit", "Res", "", "",
    "", "", "", "", "Mode", "", "OwID", "", "", "", "", "", "", "", "", "AuxMode"};

// A number outside the table gives an empty string and not null, so the result can go straight
// into a "%s".
const char* parName(int number)
{
    return number >= 0 && number < 36 ? PAR_TO_STR[number] : "";
}

namespace {

constexpr double kSendTimeout = 2.0;
constexpr double kReplyTimeout = 1.0;
// Time the reader keeps linkLock for one attempt. Commands from other threads wait for the same
// lock, so a longer window would delay them.
constexpr double kReaderWindow = 0.01;
// Bounded waits for a reader to finish: 500 ms steps.
constexpr int kReaderWaitSteps = 20;

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The steady clock keeps a change of the system time from stretching or cutting a deadline.
double monoNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads hex digits at pos (at least one, at most 8); false when there is none.
bool readHex(const std::string& line, size_t* pos, int* value)
{
    size_t p = *pos;
    uint32_t v = 0;
    // Eight digits fill 32 bits, so v cannot overflow. The separators M, P and V are not hex
    // digits and end a number by themselves: "1AV" gives 26 and leaves the position on the 'V'.
    while (p < line.size() && str::hexDigit(line[p]) >= 0 && p - *pos < 8)
        v = v * 16 + uint32_t(str::hexDigit(line[p++]));
    if (p == *pos)
        return false;
    *pos = p;
    *value = int(v);
    return true;
}

} // namespace

bool settingsBool(const std::string& path, const char* key)
{
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    // A file that cannot be loaded gives the same false as a missing key.
    if (ini.LoadFile(path.c_str()) < 0)
        return false;
    return ini.GetBoolValue("Settings", key, false);
}

// Splits a line such as "A0AM1P18V1F" into address 10, motor 1, number 24 and text "1F"; all three
// numbers are hexadecimal. Without an 'M' part the motor keeps the default of Response. The result
// is written only when the whole line fits, so a false return leaves *out unchanged.
bool parseLine(const std::string& line, Response* out)
{
    if (line.size() < 4 || line[0] != 'A')
        return false;
    Response r;
    size_t pos = 1;
    if (!readHex(line, &pos, &r.address) || pos >= line.size())
        return false;
    if (line[pos] == 'M') {
        ++pos;
        if (!readHex(line, &pos, &r.motor) || pos >= line.size())
            return false;
    }
    if (line[pos] != 'P')
        return false;
    ++pos;
    if (!readHex(line, &pos, &r.number) || pos >= line.size() || line[pos] != 'V')
        return false;
    r.text = line.substr(pos + 1);
    // With its terminating zero, a text of 31 characters just fills the 32-byte buffers of
    // decodeResponseBuff(), which copies without a check of its own.
    if (r.text.size() > 31)
        return false;
    *out = r;
    return true;
}

// Converts up to the first character that is not a hex digit; an empty text gives 0. With
// signedText "-1F" becomes -31. "FFFFFFFF" becomes -1 either way, and of more than eight digits
// the low 32 bits remain.
int32_t hexValue(const std::string& text, bool signedText)
{
    size_t pos = 0;
    bool negative = false;
    if (signedText && !text.empty() && text[0] == '-') {
        negative = true;
        pos = 1;
    }
    uint32_t v = 0;
    for (; pos < text.size() && str::hexDigit(text[pos]) >= 0; ++pos)
        v = v * 16 + uint32_t(str::hexDigit(text[pos]));
    // The negation is done on the unsigned value, because negating the smallest int32_t would
    // overflow.
    return negative ? int32_t(0u - v) : int32_t(v);
}

// Writes the eight bytes in memory order, so on a little-endian machine 1.0 becomes
// "000000000000F03F". hexToDouble() reads them back in the same order.
std::string doubleToHex(double value)
{
    uint8_t bytes[8];
    memcpy(bytes, &value, 8);
    std::string out;
    for (uint8_t b : bytes)
        out += str::format("%02X", unsigned(b));
    return out;
}

// An odd length returns false and leaves *value alone. A text shorter than 16 digits fills the
// remaining bytes with zero, so an empty text yields 0.0 and true.
bool hexToDouble(const std::string& text, double* value)
{
    if (text.size() % 2 != 0)
        return false;
    uint8_t bytes[8] = {0};
    auto upper = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    for (size_t i = 0, n = 0; i + 1 < text.size() && n < 8; i += 2, ++n) {
        // A pair with anything but 0-9 or A-F leaves its byte at zero; n still advances, so the
        // later bytes keep their places.
        if (!upper(text[i]) || !upper(text[i + 1]))
            continue;
        bytes[n] = uint8_t(str::hexDigit(text[i]) * 16 + str::hexDigit(text[i + 1]));
    }
    memcpy(value, bytes, 8);
    return true;
}

FtdiModule::FtdiModule(zv::IZarvo* core, HwLib* lib, const std::string& description, const std::string& serial,
                       uint32_t vidPid, const std::string& logsDir, bool serialGiven)
    : core(core), lib(lib), description(description), descriptionCopy(description), serial(serial),
      logsDir(logsDir), vidPid(vidPid), serialGiven(serialGiven)
{
    // Without a serial number the part behind ": " in the description takes its place: "Drive:
    // 123" gives "123". The log file name and the motors' first names are built from it.
    if (this->serial.empty()) {
        const size_t at = description.find(": ");
        if (at != std::string::npos)
            this->serial = description.substr(at + 2);
    }
}

FtdiModule::~FtdiModule()
{
    // close() returns at once when the reader has already begun closing, hence the separate wait
    // below, at most 20 steps of 500 ms or 10 seconds.
    close(true);
    // A reader that failed closed the link itself; let it leave before the members go.
    for (int i = 0; i < kReaderWaitSteps && !readerFinished; ++i)
        sleepMs(500);
    delete log;
}

int FtdiModule::open()
{
    // close() sets closing and closeStarted and does not reset them, so a link that is opened
    // again must clear them here.
    closing = false;
    closeStarted = false;
    failed = false;
    delete log;
    log = new FileLog(logsDir + "/stagedrive_" + fileNamePart(serial) + ".log", true, false, false, true);
    // The whole start-up is logged in detail; the level from the settings file applies only once
    // the boards are listed.
    log->logLevel = LL_DBG;
    debugLog = false;
    if (core && core->appDir()) {
        const std::string ini = std::string(core->appDir()) + "/stagedrive.ini";
        debugLog = settingsBool(ini, "DebugLog");
    }
    // The transport opens a chip by its description (it has no open by serial number).
    dev = new FtdiDev(description, serialGiven);
    int rc = dev->openDevice(false, vidPid);
    rc += dev->setBaudRate(115200);
    if (rc == 0) {
        sleepMs(500);
        dev->clearBuffers();
        sleepMs(100);
    }
    if (rc != 0) {
        log->log(LL_ERR, "Cannot open device %s, error=%d (%s)", description.c_str(), rc, dev->lastError().c_str());
        dev->closeDevice();
        delete dev;
        dev = nullptr;
        delete log;
        log = nullptr;
        return rc;
    }
    const std::string name = dev->readName();
    if (!name.empty())
        description = name;
    // Set before the boards are listed, because a motor asks whether the link is open before it
    // reads its parameters. The reader does not run yet, so the listing has the line to itself.
    opened = true;
    listModules();
    listConnectedMotors();
    log->logNoTime(LL_MSG, "\nInitialization finished\n" + std::string(113, '-') + "\n");
    log->logLevel = debugLog ? LL_DBG : LL_MSG;
    // Both marks are cleared before the thread starts. Cleared afterwards, they could wipe out the
    // signal of a reader that ended at once, and close() would wait in vain.
    readerFinished = false;
    readerEnded.reset();
    if (ThreadWrapper::start(&FtdiModule::readThreadFuncWrapper, this) != 0) {
        // With no thread running, the marks are put back so that close() does not wait for one.
        // The link stays open for commands and open() still returns 0.
        readerFinished = true;
        readerEnded.set();
        logError(-1, "Cannot start the reader thread");
    }
    return 0;
}

int FtdiModule::close(bool silent)
{
    // The exchange lets one caller through: the reader and another thread may both try to close
    // after a lost device.
    if (!opened || closeStarted.exchange(true))
        return 0;
    closing = true;
    // The reader ends before the boards and the device it uses go away; a reader that
    // closes the link itself does not wait for itself.
    bool joined = true;
    // A reader that closes the link has set readerEnded beforehand, so wait(0) succeeds and it
    // does not wait for itself.
    if (!readerFinished && !readerEnded.wait(0)) {
        joined = false;
        for (int i = 0; i < kReaderWaitSteps && !joined; ++i)
            joined = readerEnded.wait(500);
        if (!joined)
            logError(-1, "The reader thread of %s did not end", description.c_str());
    }
    // Motors still store their positions while the link is open.
    std::vector<AvrModule*> closed;
    {
        // The list is swapped out so the boards close without boardsLock. Closing them may take
        // motorsLock, and listConnectedMotors() takes motorsLock before boardsLock; the reverse
        // order here could deadlock.
        std::lock_guard<std::mutex> hold(boardsLock);
        closed.swap(boards);
    }
    for (AvrModule* board : closed) {
        board->close(silent);
        delete board;
    }
    {
        std::lock_guard<std::recursive_mutex> hold(motorsLock);
        motors.clear();
    }
    opened = false;
    // If the reader did not end in time, the device object stays, since that thread may still be
    // inside a call on it.
    if (dev && joined) {
        SyncHold hold(linkLock);
        if (dev->closeDevice() < 0 && log)
            log->log(LL_ERR, "Cannot close device %s (%s)", description.c_str(), dev->lastError().c_str());
        delete dev;
        dev = nullptr;
    }
    return 0;
}

// Returns 0 with one line stripped of its line end, -1 when the time is up, and -2 or another
// negative code when the device is gone or fails. An unfinished line stays in received for the
// next call. Callers hold linkLock, which also guards that buffer.
int FtdiModule::readLine(std::string* line, double timeout)
{
    const double deadline = monoNow() + timeout;
    unsigned char chunk[512];
    while (true) {
        // The buffer is searched before the clock is checked, so a line that is already complete
        // is returned even with no time left.
        const size_t at = received.find('\n');
        if (at != std::string::npos) {
            *line = received.substr(0, at);
            received.erase(0, at + 1);
            if (!line->empty() && line->back() == '\r')
                line->pop_back();
            return 0;
        }
        if (!dev)
            return -2;
        if (monoNow() >= deadline)
            return -1;
        const int got = dev->receiveAll(chunk, sizeof chunk, 1, 0);
        // A receive error of -1 is turned into -2, because -1 means a timeout to the callers: the
        // reader goes on after a timeout but ends on any other code.
        if (got < 0)
            return got == -1 ? -2 : got;
        received.append(reinterpret_cast<const char*>(chunk), size_t(got));
    }
}

size_t FtdiModule::partialLineSize()
{
    SyncHold hold(linkLock);
    return received.size();
}

// Must be called with linkLock held, or the reader could take the answer. The timeout counts anew
// for each line, so reports in between do not use up the time for the reply.
int FtdiModule::awaitReply(int twia, int motor, int number, std::string* reply)
{
    std::string line;
    while (true) {
        const int rc = readLine(&line, kReplyTimeout);
        if (rc != 0)
            return logError(-1, "Cannot receive data, error=%d (%s)", rc,
                            rc == -1 ? "Timeout" : (dev ? dev->lastError().c_str() : "closed"));
        if (!isAsyncMessage(line, twia, motor, number))
            break;
        {
            // Handling a report here would run motor code in the middle of an exchange. The reader
            // takes queued lines before it reads new ones, which keeps them in order.
            std::lock_guard<std::mutex> hold(queueLock);
            pending.push_back(line);
        }
        if (log)
            log->log(LL_DBG, "%s", line.c_str());
    }
    if (log)
        log->log(LL_DBG, "%s", line.c_str());
    *reply = line;
    return 0;
}

// Builds for example "*10A1m[1F]4S" from twia 10, motor 1, data "[1F]", value 4 and letter 'S';
// motor -1 leaves out "1m". Value is also the parameter number that a reply must carry. With a
// null reply the call returns right after sending.
int FtdiModule::sendCommand(int twia, int motor, const char* data, int value, char letter, std::string* reply, bool hex)
{
    SyncHold hold(linkLock);
    // While suppressSending is set nothing goes out and only the reply is awaited.
    // Motor::readAllMotorParams() uses this to collect many answers to one command.
    if (!suppressSending) {
        const char* d = data ? data : "";
        std::string text;
        if (motor == -1)
            text = hex ? str::format("*%dA%s%x%c", twia, d, value, letter) : str::format("*%dA%s%d%c", twia, d, value, letter);
        else
            text = hex ? str::format("*%dA%dm%s%x%c", twia, motor, d, value, letter)
                       : str::format("*%dA%dm%s%d%c", twia, motor, d, value, letter);
        if (log) {
            log->logNoTime(LL_DBG, std::string(65, '-') + "\n");
            log->log(LL_DBG, "Command %c, twia=%d, motor=%d, data=%s, value=%d", letter, twia, motor, d, value);
            log->log(LL_DBG, "%s", text.c_str());
        }
        if (!dev)
            return logError(-1, "Cannot send data, error=%d (%s)", -1, "closed");
        const int rc = dev->send(reinterpret_cast<const unsigned char*>(text.data()), text.size(), kSendTimeout);
        if (rc < 0)
            return logError(-1, "Cannot send data, error=%d (%s)", rc, dev->lastError().c_str());
    }
    if (!reply)
        return 0;
    return awaitReply(twia, motor, value, reply);
}

// This form has no parameter number, so awaitReply() gets -1 and takes the first line that
// isAsyncMessage() does not know as a report. Unlike the other form it sends even while
// suppressSending is set.
int FtdiModule::sendCommand(int twia, int motor, char letter, std::string* reply)
{
    SyncHold hold(linkLock);
    const std::string text = motor == -1 ? str::format("*%dA%c", twia, letter) : str::format("*%dA%dm%c", twia, motor, letter);
    if (log) {
        log->logNoTime(LL_DBG, std::string(65, '-') + "\n");
        log->log(LL_DBG, "Command %c, twia=%d, motor=%d", letter, twia, motor);
        log->log(LL_DBG, "%s", text.c_str());
    }
    if (!dev)
        return logError(-1, "Cannot send data, error=%d (%s)", -1, "closed");
    const int rc = dev->send(reinterpret_cast<const unsigned char*>(text.data()), text.size(), kSendTimeout);
    if (rc < 0)
        return logError(-1, "Cannot send data, error=%d (%s)", rc, dev->lastError().c_str());
    if (!reply)
        return 0;
    return awaitReply(twia, motor, -1, reply);
}

int FtdiModule::sendAndReadAll(const std::string& text, std::vector<std::string>* lines, double timeout)
{
    SyncHold hold(linkLock);
    if (log) {
        log->logNoTime(LL_DBG, std::string(65, '-') + "\n");
        log->log(LL_DBG, "%s", text.c_str());
    }
    if (!dev)
        return logError(-1, "Cannot send data, error=%d (%s)", -1, "closed");
    const int rc = dev->send(reinterpret_cast<const unsigned char*>(text.data()), text.size(), kSendTimeout);
    if (rc < 0)
        return logError(-1, "Cannot send data, error=%d (%s)", rc, dev->lastError().c_str());
    double deadline = monoNow() + timeout;
    std::string line;
    while (monoNow() < deadline) {
        if (readLine(&line, deadline - monoNow()) != 0)
            break;
        lines->push_back(line);
        // Each line renews the deadline, so collecting ends after a silence of the given timeout
        // and not after a fixed total time.
        deadline = monoNow() + timeout;
    }
    return 0;
}

int FtdiModule::readParamVal(int twia, int motor, int number, char letter, int32_t* value)
{
    std::string reply;
    const int rc = sendCommand(twia, motor, nullptr, number, letter, &reply, false);
    if (rc != 0)
        return rc;
    // Address, motor and number are decoded but not used, since awaitReply() has already matched
    // them. *value is written only on success, so a caller's preset survives a failure.
    int a, m, n;
    if (!decodeResponseNum(reply, &a, &m, &n, value))
        return logError(-1, "Invalid reply \"%s\" to parameter %d", reply.c_str(), number);
    return 0;
}

int FtdiModule::readParamBuff(int twia, int motor, int number, char letter, char text[32])
{
    std::string reply;
    const int rc = sendCommand(twia, motor, nullptr, number, letter, &reply, false);
    if (rc != 0)
        return rc;
    int a, m, n;
    if (!decodeResponseBuff(reply, &a, &m, &n, text))
        return logError(-1, "Invalid reply \"%s\" to parameter %d", reply.c_str(), number);
    return 0;
}

int FtdiModule::readCommandData(int twia, int motor, char letter, char buffer[128])
{
    memset(buffer, 0, 128);
    std::string reply;
    const int rc = sendCommand(twia, motor, letter, &reply);
    if (rc != 0)
        return rc;
    // At most 127 bytes are copied into the zeroed buffer, so the text always ends with a zero.
    memcpy(buffer, reply.data(), std::min<size_t>(reply.size(), 127));
    return 0;
}

bool FtdiModule::decodeResponseNum(const std::string& line, int* twia, int* motor, int* number, int32_t* value)
{
    Response r;
    if (!parseLine(line, &r))
        return false;
    *twia = r.address;
    *motor = r.motor;
    *number = r.number;
    *value = hexValue(r.text, true);
    return true;
}

bool FtdiModule::decodeResponseBuff(const std::string& line, int* twia, int* motor, int* number, char text[32])
{
    Response r;
    if (!parseLine(line, &r))
        return false;
    *twia = r.address;
    *motor = r.motor;
    *number = r.number;
    memset(text, 0, 32);
    memcpy(text, r.text.data(), r.text.size());
    return true;
}

// True means that the line is not the awaited reply and belongs to the reader.
bool FtdiModule::isAsyncMessage(const std::string& line, int twia, int motor, int number)
{
    // Without a number to compare, only these four patterns count as reports. 1A and 23 are
    // hexadecimal for 26 and 35, the identity and aux mode numbers that Motor handles.
    if (number == -1) {
        for (const char* report : {"M0P1AV", "M1P1AV", "M0P23V", "M1P23V"})
            if (line.find(report) != std::string::npos)
                return true;
        return false;
    }
    Response r;
    // A line that cannot be parsed is no reply either; it is queued, and parseData() drops it
    // later.
    if (!parseLine(line, &r))
        return true;
    if (r.address != twia || r.number != number)
        return true;
    return motor != -1 && r.motor != motor;
}

int FtdiModule::listModules()
{
    if (log)
        log->log(LL_MSG, "Listing modules:");
    std::vector<std::string> lines;
    sendAndReadAll("*I", &lines, 0.1);
    for (const std::string& line : lines) {
        // Only lines with a two-character address directly before the 'P' are taken: "A0AP..." is
        // board 10. An address that answers twice gets one board.
        if (line.size() < 4 || line[0] != 'A' || line[3] != 'P')
            continue;
        const int twia = str::toNumDef<int>(line.substr(1, 2), -1, true);
        if (twia >= 0 && twia < 256 && !moduleExists(twia))
            addModule(twia);
    }
    return 0;
}

AvrModule* FtdiModule::addModule(int twia)
{
    if (twia < 0 || twia > 255)
        return nullptr;
    if (log) {
        log->logNoTime(LL_MSG, "\n");
        log->log(LL_MSG, "New Module (Twia = %d):", twia);
    }
    auto* board = new AvrModule(core, this, log, twia);
    // The board is read before it enters the list and without boardsLock, so lookups do not wait
    // for the exchange and find only boards that have been initialized.
    board->initialize();
    std::lock_guard<std::mutex> hold(boardsLock);
    boards.push_back(board);
    return board;
}

AvrModule* FtdiModule::moduleByTwiAddr(int twia)
{
    {
        // The lock ends with this block because addModule() takes the same mutex, which is not
        // recursive. A report from an unknown address thus creates its board.
        std::lock_guard<std::mutex> hold(boardsLock);
        for (AvrModule* board : boards)
            if (board->twiAddress() == twia)
                return board;
    }
    return addModule(twia);
}

bool FtdiModule::moduleExists(int twia)
{
    std::lock_guard<std::mutex> hold(boardsLock);
    for (AvrModule* board : boards)
        if (board->twiAddress() == twia)
            return true;
    return false;
}

void FtdiModule::listConnectedMotors()
{
    // motorsLock comes before boardsLock; code that needs both must keep this order.
    std::lock_guard<std::recursive_mutex> hold(motorsLock);
    std::lock_guard<std::mutex> boardsHold(boardsLock);
    motors.clear();
    for (AvrModule* board : boards)
        for (int c = 0; c < 2; ++c)
            if (Motor* m = board->motor(c); m && m->isConnected())
                motors.push_back(m);
}

std::vector<Motor*> FtdiModule::connectedMotors()
{
    // The caller gets a copy and can walk through it without the lock while the reader changes the
    // list.
    std::lock_guard<std::recursive_mutex> hold(motorsLock);
    return motors;
}

void FtdiModule::motorConnected(Motor* motor)
{
    {
        // A motor that is already listed returns here, so it is not announced twice. The library
        // is told after the lock is released, since its listeners may call back.
        std::lock_guard<std::recursive_mutex> hold(motorsLock);
        for (Motor* m : motors)
            if (m == motor)
                return;
        motors.push_back(motor);
    }
    if (lib)
        lib->motorAppeared(motor);
}

void FtdiModule::motorDisconnected(Motor* motor)
{
    {
        std::lock_guard<std::recursive_mutex> hold(motorsLock);
        bool listed = false;
        for (Motor* m : motors)
            listed = listed || m == motor;
        // An unlisted motor was never announced or is already gone, so no removal event is raised
        // for it.
        if (!listed)
            return;
    }
    if (lib)
        lib->motorGone(motor);
    // The lock was free while the library's listeners ran, so the motor is searched for again
    // instead of keeping an iterator.
    std::lock_guard<std::recursive_mutex> hold(motorsLock);
    for (auto it = motors.begin(); it != motors.end(); ++it)
        if (*it == motor) {
            motors.erase(it);
            break;
        }
}

void FtdiModule::readThreadFuncWrapper(void* link)
{
    static_cast<FtdiModule*>(link)->readThreadFunc();
}

void FtdiModule::readThreadFunc()
{
    while (opened && !closing) {
        std::string line;
        bool haveQueued = false;
        {
            // queueLock covers only the removal. Handling a report can send a command whose
            // awaitReply() adds to this queue, and this mutex cannot be locked twice by one
            // thread.
            std::lock_guard<std::mutex> hold(queueLock);
            if (!pending.empty()) {
                line = pending.front();
                pending.pop_front();
                haveQueued = true;
            }
        }
        if (haveQueued) {
            parseData(line);
            continue;
        }
        int rc;
        {
            SyncHold hold(linkLock);
            // Checked again because the link may have been closed while this thread waited for
            // linkLock.
            if (!opened || closing)
                break;
            rc = readLine(&line, kReaderWindow);
        }
        if (rc == -1) {
            // Nothing complete yet: a line split across reads stays for the next window.
            sleepMs(10);
            continue;
        }
        if (rc != 0) {
            failed = true;
            logError(1, "Device disconnected.");
            break;
        }
        if (!line.empty()) {
            if (log)
                log->log(LL_DBG, "%s", line.c_str());
            parseData(line);
        }
    }
    // Read before close() sets it: false here means the link was lost unasked, so the removal of
    // the motors is announced.
    const bool silent = closing;
    // This signal must precede close(), which would otherwise wait for its own thread.
    // readerFinished comes last, because the destructor waits for it before the members go.
    readerEnded.set();
    if (failed)
        close(silent);
    readerFinished = true;
}

void FtdiModule::parseData(const std::string& line)
{
    Response r;
    if (!parseLine(line, &r))
        return;
    int32_t value = 0;
    const char* text = nullptr;
    // Up to eight digits fit into value: "1F" arrives as 31. A longer text, such as a
    // sixteen-digit identity, is handed on as text, and the pointer is valid only until this call
    // returns.
    if (r.text.size() < 9)
        value = hexValue(r.text, false);
    else
        text = r.text.c_str();
    // Once closing has begun, a report must not reach motors about to be deleted or create a new
    // board.
    if (closing)
        return;
    onAsyncParam(r.address, r.motor, r.number, value, text);
}

void FtdiModule::onAsyncParam(int twia, int motor, int number, int32_t value, const char* text)
{
    AvrModule* board = moduleByTwiAddr(twia);
    if (!board) {
        if (log)
            log->log(LL_ERR, "Invalid Avr module (%u)", unsigned(twia));
        return;
    }
    board->onAsyncParam(motor, number, value, text);
}

// Returns the given code, so a caller can log and leave in one statement. The text is formatted
// before errorLock is taken.
int FtdiModule::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = str::formatV(format, args);
    va_end(args);
    SyncHold hold(errorLock);
    if (log)
        log->log(LL_ERR, "%s", text.c_str());
    lastErrorText = text;
    return code;
}

std::string FtdiModule::lastError()
{
    SyncHold hold(errorLock);
    return lastErrorText;
}

int FtdiModule::rename(const std::string& text)
{
    return dev ? dev->rename(text) : -1;
}

} // namespace HwStagedrive
