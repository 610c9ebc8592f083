// High-voltage bias sources behind FTDI USB links, one device per link, chosen by the link's
// description: the bias module ("BiasModule", text protocol: "getUI(1)" answered with
// "(value;value;status)"), the old source ("HV source AVR", short ASCII commands at 9600
// baud) and the two-output source of the byte-framed protocol (every other listed link).
//
// Each device holds its device lock around every exchange and initDevice; the library has
// no thread of its own and raises no library events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ahwlib.h"
#include "ainstrdev.h"
#include "filelog.h"
#include "ftdidev.h"
#include "zv/IHwDevKilovolt.h"

namespace HwKilovolt {

// What the bias-source devices share: the link, the device's own log, the description and
// serial text, and the operations that every kind answers alike.
class KvDev : public AInstrDev<zv::IHwDevKilovolt> {
public:
    KvDev(const std::string& description, zv::IZarvo* core, const std::string& logsDir, const char* name);
    ~KvDev() override;

    int deviceType() override { return ZV_DEVTYPE_HVSOURCE; }
    const char* deviceName() override { return name.c_str(); }
    // Closes and frees the link; the close's failure is reported and returned.
    int closeDevice() override;

    bool isSensorRefreshSupported() const override { return false; }
    int doSensorRefresh() override { return ZV_ERR_NOT_SUPPORTED; }
    int sensorRefreshString(zv::IString*) const override { return 0; }
    int setSensorRefresh(const char*) override { return 0; }

    const std::string& serialText() const { return serial; }
    const std::string& firmwareText() const { return firmware; }
    FtdiDev* link() const { return dev; }

protected:
    // Creates the device log (logsDir + "/" + logName, a new file, debug threshold) and
    // opens the link at the baud rate. 0, or the open error ("Cannot open device: %s").
    int openLink(const std::string& logName, int baud);
    // The string parameter "Firmware" (read-only), when the list is still empty.
    void addFirmwareParam();
    // Refuses a set point because the source has not reported its limits: -1005 with a
    // last error that names the value and the source.
    int refuseWithoutLimits(const char* what, double value, const char* unit);

    std::string description, name, serial, firmware, logsDir;
    FtdiDev* dev = nullptr;
    FileLog* ownLog = nullptr;
};

// The bias module of the text protocol.
class BiasSrcDev : public KvDev {
public:
    BiasSrcDev(const std::string& description, zv::IZarvo* core, const std::string& logsDir, const std::string& iniPath);

    int initDevice() override;
    // 0; -1005 for a channel other than 0, a voltage that is not finite or lies outside the
    // limits the module reported, or limits it has not reported (read again first): then
    // nothing else is sent; -1 (item count) or -2 (status) of the reply.
    int setVoltage(uint32_t channel, double volts) override;
    double voltage(uint32_t channel) override;
    uint64_t count() const override { return 1; }
    double voltageSense(uint32_t channel) override;
    double currentSense(uint32_t channel) override;
    double minVoltage(uint32_t channel) const override;
    double maxVoltage(uint32_t channel) const override;
    int getPolarity() override;

    std::string getDevSerNum() const { return serial; }
    std::string getFirmware();
    // 0, -1 (item count) or -2 (status); the limits stay (unknown until a read succeeds).
    int readMinMaxVoltage();
    int readVoltageCurrent(double* volts, double* current);
    int setVoltage(double volts);
    std::vector<std::string> sendCommandAndGetResp(const std::string& command);
    std::vector<std::string> sendCommandAndGetRespParams(const std::string& command);
    std::vector<std::string> readLines();
    int onReadParam(zv::IParam*) { return 0; }
    int onWriteParam(zv::IParam*) { return 0; }

private:
    int32_t minVolts = 0;
    int32_t maxVolts = 100;
    // Set once the module has reported its limits; the values above are placeholders before.
    bool limitsKnown = false;
    double lastVoltage = 0;
};

// Names of the byte-framed protocol's commands, by code.
extern const char* const CMDTABLE[7];
constexpr uint32_t CMDTABLE_SIZE = 7;

// The byte-framed protocol: request 0x55, code, data; reply code, data of the command's fixed
// length, error code and 0x0A. Its own recursive lock covers each send and each receive.
// The input is emptied before each request and after each failed reply, so a stray byte
// costs at most the exchange it came with.
class CmdMgr {
public:
    CmdMgr(FtdiDev* dev, FileLog* log, const char* const* names, uint32_t nameCount);
    virtual ~CmdMgr() = default;
    CmdMgr(const CmdMgr&) = delete;
    CmdMgr& operator=(const CmdMgr&) = delete;

    // 0, or the failing send's negative result (-1 for a send that took fewer bytes).
    int send(uint8_t code, const uint8_t* data, uint32_t length);
    // 0; the failed first read's negative result (-1 when nothing came); -1 data not read;
    // -2 data too short; -3 no termination; -4 the source reported an error; -5 another
    // command's reply.
    int receive(uint8_t code, uint8_t* reply, uint32_t length, double timeout);
    int sendAndWaitForResp(uint8_t code, const uint8_t* data, uint32_t length, uint8_t* reply, uint32_t replyLength,
                           double timeout);
    int sendRaw(const uint8_t* data, uint32_t length);
    int receiveRaw(uint8_t* buffer, uint32_t* length, double timeout);
    int receiveRawAll(uint8_t* buffer, uint32_t* length);
    // Reads and drops whatever still comes (logged as hex dumps when asked).
    void getAllRemainingData(bool logIt);
    int logError(int code, LogLevel level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    std::string lastError();
    // The name of a code, "Unknown" outside the table.
    const char* commandName(uint32_t code) const;

private:
    // logError at the error level, then drops what is left of the reply.
    int failed(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

    ThreadSyncObject lock;
    FtdiDev* dev;
    FileLog* log;
    const char* const* names;
    uint32_t nameCount;
    std::string lastErrorText;
};

// The two-output source of the byte-framed protocol.
class HvDev : public KvDev {
public:
    HvDev(const std::string& description, zv::IZarvo* core, const std::string& logsDir, const std::string& iniPath);
    ~HvDev() override;

    int initDevice() override;
    int closeDevice() override;
    // 0; -1005 for a channel above 1, a voltage that is not finite or lies outside the limits
    // the source reported for that output, or limits it has not reported (asked again
    // first): then no voltage is sent; the command manager's code of a failed exchange.
    int setVoltage(uint32_t channel, double volts) override;
    double voltage(uint32_t channel) override;
    uint64_t count() const override { return sourceCount; }
    double voltageSense(uint32_t channel) override;
    double currentSense(uint32_t channel) override;
    double minVoltage(uint32_t channel) const override;
    double maxVoltage(uint32_t channel) const override;
    int getPolarity() override { return 0; }

    int test();
    int readFirmware();
    int getSourcesCount();
    int getRanges(uint8_t output, int32_t* minimum, int32_t* maximum, uint32_t* third);
    // The output's limits are tested for outputs 0 and 1, as above.
    int setVoltage(uint8_t output, int16_t volts);
    int readVoltageCurrent(uint8_t output, int16_t* volts, uint32_t* current);
    static int paramReadSetFunc(zv::IParam* param, bool read, long user);
    int onReadParam(zv::IParam* param);
    int onWriteParam(zv::IParam* param);
    CmdMgr* commands() const { return cmdMgr; }

private:
    // Asks for the limits of output 0 or 1 and keeps them: 0, or getRanges' code (the
    // limits stay as they were).
    int readOutputRanges(uint8_t output);
    // 0 when the volts lie within the output's limits (asked for again while unknown), else
    // -1005 with the refusal as the last error. The caller holds the device lock.
    int checkOutputVolts(uint8_t output, double volts);

    CmdMgr* cmdMgr = nullptr;
    uint16_t sourceCount = 0;
    int32_t minV[2] = {0, 0};
    int32_t maxV[2] = {0, 0};
    uint32_t thirdValue[2] = {0, 0};
    // Set once the source has reported the output's limits; until then they are placeholders.
    bool rangesKnown[2] = {false, false};
    double lastVoltage[2] = {0, 0};
};

// The old source: "<4 x volts>a" for output 0 (0 to 1000 V), "<-4 x volts>b" for output 1
// (-1000 to 0 V), "o" for a line of ten tab-separated hexadecimal fields.
class HvDevOld : public KvDev {
public:
    HvDevOld(const std::string& description, zv::IZarvo* core, const std::string& logsDir, const std::string& iniPath);

    int initDevice() override;
    // 0; -1005 for a channel above 1 or a voltage that is not finite or lies outside the
    // output's fixed range (nothing sent); the send's negative result.
    int setVoltage(uint32_t channel, double volts) override;
    double voltage(uint32_t channel) override;
    uint64_t count() const override { return 2; }
    double voltageSense(uint32_t channel) override;
    double currentSense(uint32_t) override { return 0; }
    double minVoltage(uint32_t channel) const override;
    double maxVoltage(uint32_t channel) const override;
    int getPolarity() override { return 0; }

    // 0; -1005 for a voltage outside the output's range or an output above 1; the send's
    // negative result (-1 for a short send).
    int setVoltage(uint8_t output, int32_t volts);
    // 0; the failed send's result; -1 no line came; -2 the line has not ten fields.
    int readVoltageCurrent(uint8_t output, int32_t* volts, int32_t* current);
    static int paramReadSetFunc(zv::IParam* param, bool read, long user);
    int onReadParam(zv::IParam* param);
    int onWriteParam(zv::IParam* param);

    // Reads the ten fields of a readout line; false unless all ten are there.
    static bool parseReadout(const std::string& line, uint32_t fields[10]);
    // The output voltages of the readout fields, in whole volts.
    static int32_t outputVolts(const uint32_t fields[10], uint8_t output);

private:
    int sendText(const std::string& text, double timeout);
    double lastVoltage[2] = {0, 0};
};

class HwLib : public AHwLib {
public:
    HwLib() = default;
    ~HwLib() override;

    int open(zv::IZarvo* core) override;
    int close() override;

    int loadSettings();
    std::vector<std::string> listConnectedDevices();
    // The device class for a description: "HV source AVR", "BiasModule", else the
    // byte-framed source.
    static KvDev* createDevice(const std::string& description, zv::IZarvo* core, const std::string& logsDir,
                               const std::string& iniPath);

    FileLog* log = nullptr;
    std::string iniPath;
};

// The parameters that the two-output sources publish, created when the list is empty.
void addOutputParams(zv::IParamMgr* params, const std::string& firmware, int16_t sourceCount, const int32_t minV[2],
                     const int32_t maxV[2], zv::ParamChangeFunc func, long user);

} // namespace HwKilovolt
