// Stepper-motor controllers behind FTDI serial links. A link (FtdiModule) carries a bus of
// controller boards (AvrModule), each driving two motor channels (Motor). The link speaks
// an ASCII protocol at 115,200 baud: commands "*<twia>A[<m>m][data]<value><letter>", replies
// and unsolicited reports "A<twia>[M<m>]P<number>V<value text>" ending in a line feed. One
// reader thread per link takes the reports and routes them to the boards and motors.
//
// Lock order: a motor's lock, then its link's lock. The link lock is held for each command
// exchange and for each 10 ms read of the reader; the reader applies reports outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "ahwlib.h"
#include "filelog.h"
#include "ftdidev.h"
#include "threads.h"

namespace HwStagedrive {

class AvrModule;
class FtdiModule;
class Motor;

// Names of the motor parameter numbers 0-35 (empty where a number has none).
extern const char* const PAR_TO_STR[36];
// The name of a parameter number, "" outside the table.
const char* parName(int number);

// One decoded reply or report line.
struct Response {
    int address = -1;
    int motor = -1; // -1: a board line
    int number = -1;
    std::string text; // the value text, at most 31 characters
};

// A boolean key of section "Settings" of an INI file; false when the file or key is missing.
bool settingsBool(const std::string& path, const char* key);

// Reads "A<hex>M<hex>P<hex>V<text>" and then "A<hex>P<hex>V<text>". False for anything
// else, and for a value text over 31 characters.
bool parseLine(const std::string& line, Response* out);
// The value text as an unsigned hexadecimal number (low 32 bits; 0 when it starts with no
// hex digit); with signedText a leading '-' negates it.
int32_t hexValue(const std::string& text, bool signedText);
// Sixteen upper-case hex digits of the eight bytes of a double in memory order.
std::string doubleToHex(double value);
// The reverse; false (value unchanged) for a text of odd length. Pairs that are not two
// upper-case hex digits are skipped (their byte stays 0); at most eight bytes are filled.
bool hexToDouble(const std::string& text, double* value);

class HwLib : public AHwLib {
public:
    HwLib() = default;
    ~HwLib() override;

    int open(zv::IZarvo* core) override;
    int close() override;
    int deviceList(zv::IPtrList<zv::IHwDev*>* list) override;
    int refreshDevices() override;

    std::vector<FtdiDevInfo> listDevices();
    bool listOldDevices();
    int createFtdiModule(const std::string& description, const std::string& serial, uint32_t vidPid, bool notify);
    bool deviceExists(const std::string& text);

    // Called by the links: a motor appeared or is going away (library events 1 and 2, and the
    // library's device list).
    void motorAppeared(Motor* motor);
    void motorGone(Motor* motor);

    FileLog* log = nullptr;
    std::vector<FtdiDevInfo> ftdiDevices;
    std::vector<FtdiModule*> links;

private:
    std::recursive_mutex devicesLock;
};

class FtdiModule {
public:
    FtdiModule(zv::IZarvo* core, HwLib* lib, const std::string& description, const std::string& serial,
               uint32_t vidPid, const std::string& logsDir, bool serialGiven);
    virtual ~FtdiModule();
    FtdiModule(const FtdiModule&) = delete;
    FtdiModule& operator=(const FtdiModule&) = delete;

    int open();
    int close(bool silent);

    int sendCommand(int twia, int motor, const char* data, int value, char letter, std::string* reply, bool hex);
    int sendCommand(int twia, int motor, char letter, std::string* reply);
    int sendAndReadAll(const std::string& text, std::vector<std::string>* lines, double timeout);
    int readParamVal(int twia, int motor, int number, char letter, int32_t* value);
    int readParamBuff(int twia, int motor, int number, char letter, char text[32]);
    int readCommandData(int twia, int motor, char letter, char buffer[128]);

    static bool decodeResponseNum(const std::string& line, int* twia, int* motor, int* number, int32_t* value);
    static bool decodeResponseBuff(const std::string& line, int* twia, int* motor, int* number, char text[32]);
    static bool isAsyncMessage(const std::string& line, int twia, int motor, int number);

    int listModules();
    AvrModule* addModule(int twia);
    AvrModule* moduleByTwiAddr(int twia);
    bool moduleExists(int twia);
    void listConnectedMotors();

    void motorConnected(Motor* motor);
    void motorDisconnected(Motor* motor);
    void motorStatusChanged(Motor*, int) {}

    void readThreadFunc();
    static void readThreadFuncWrapper(void* link);
    void parseData(const std::string& line);
    void onAsyncParam(int twia, int motor, int number, int32_t value, const char* text);

    int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int rename(const std::string& text);
    std::string lastError();

    bool isOpen() const { return opened; }
    // The reader has left its loop and finished its own close (or never ran).
    bool readerDone() const { return readerFinished; }
    // The link works: open, not lost and not closing.
    bool usable() const { return opened && !failed && !closing; }
    // Commands can still go out (also while the link closes its boards).
    bool canSend() const { return opened && !failed && dev; }
    // Held around exchanges that span several commands.
    ThreadSyncObject& exchangeLock() { return linkLock; }
    std::vector<Motor*> connectedMotors();
    const std::string& serialNumber() const { return serial; }
    const std::string& descriptionText() const { return description; }
    FileLog* linkLog() const { return log; }
    // Bytes of a line received so far (the reader keeps them across its read windows).
    size_t partialLineSize();

    // Suppresses sending in readParamVal/readParamBuff: the reads only take lines.
    std::atomic<bool> suppressSending{false};

private:
    // One line (without its line feed and a trailing carriage return) within the time-out:
    // 0; -1 time-out (what came stays for the next call); another negative value: the read
    // failed.
    int readLine(std::string* line, double timeout);
    int awaitReply(int twia, int motor, int number, std::string* reply);

    ThreadSyncObject linkLock;
    zv::IZarvo* core;
    HwLib* lib;
    FtdiDev* dev = nullptr;
    Event readerEnded{true};
    FileLog* log = nullptr;
    std::mutex queueLock;
    std::list<std::string> pending;
    std::string received; // bytes after the last complete line
    // The reader adds a board that reports late while other threads look boards up.
    mutable std::mutex boardsLock;
    std::vector<AvrModule*> boards;
    std::recursive_mutex motorsLock;
    std::vector<Motor*> motors;
    ThreadSyncObject errorLock;
    std::string lastErrorText;
    std::string description, descriptionCopy, serial, logsDir;
    uint32_t vidPid;
    std::atomic<bool> opened{false};
    bool serialGiven;
    std::atomic<bool> closing{false};
    std::atomic<bool> closeStarted{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> readerFinished{true};
    bool debugLog = false;
};

class AvrModule {
public:
    AvrModule(zv::IZarvo* core, FtdiModule* link, FileLog* log, int twia);
    virtual ~AvrModule();
    AvrModule(const AvrModule&) = delete;
    AvrModule& operator=(const AvrModule&) = delete;

    int initialize();
    void initMotors();
    int readFwVersion();
    int readAvrID();
    int readMotorCount();
    int readTwiAddr();
    int readBoxNumber();
    int readBoxName();
    int readOffsetInBox();
    void close(bool silent);
    void onAsyncParam(int motor, int number, int32_t value, const char* text);

    Motor* motor(int channel) const { return channel >= 0 && channel < 2 ? motors[channel] : nullptr; }
    int twiAddress() const { return twia; }
    bool oldFirmware() const { return oldFw; }
    const std::string& firmware() const { return fwVersion; }

private:
    zv::IZarvo* core;
    FtdiModule* link;
    FileLog* log;
    Motor* motors[2] = {nullptr, nullptr};
    bool oldFw = false;
    int32_t avrId = -1;
    int32_t boxNumber = -1;
    uint8_t motorCount = 2;
    uint8_t twia;
    int32_t offsetInBox = -1;
    char boxName[17] = {0};
    std::string fwVersion;
};

} // namespace HwStagedrive
