// One motor channel of a controller board as the core sees it: a copy of the motor's
// parameters, moves in steps or user units (steps = units x coefficient), stop and zero, an
// editable parameter list written back to the controller's memory, and the controller's
// reports (position, running state, plug-in and unplugging, end switches).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "threads.h"
#include "zv/IHwDevMotor.h"
#include "zv/IZarvo.h"
#include "zv/IParam.h"

class FileLog;

#ifndef ZV_DEVINFO_TYPE_POS_CNTRL
#define ZV_DEVINFO_TYPE_POS_CNTRL 6
#endif
#ifndef ZV_DEVINFO_VENDOR_OSTREL
#define ZV_DEVINFO_VENDOR_OSTREL 1
#endif

namespace HwStagedrive {

class AvrModule;
class FtdiModule;

class Motor : public zv::IHwDevMotor {
public:
    Motor(zv::IZarvo* core, FtdiModule* link, AvrModule* board, FileLog* log, int channel, int twia);
    virtual ~Motor();
    Motor(const Motor&) = delete;
    Motor& operator=(const Motor&) = delete;

    // zv::IHwDev
    int deviceType() override;
    int devInfo(zv::_DevInfo* info) override;
    int initDevice() override { return 0; }
    int closeDevice() override { return 0; }
    bool isConnected() override;
    bool isBusy() override { return false; }
    void setEventFunc(zv::HwDevEventFunc func, void* user) override;
    zv::IData* lastData() override { return nullptr; }
    zv::IParamMgr* parameters() override { return params; }
    zv::IParamMgr* inDeviceConfigParameters() override { return inDevParams; }
    const char* lastError() override { return ""; }
    void setLogMsgFunc(zv::HwLogMsgFunc, void*) override {}
    const char* deviceName() override;
    zv::IObject* privateInterface() override { return nullptr; }
    const char* deviceStatusText() override;
    int deviceStatus() override { return 0; }
    void setIDevice(zv::IDev*) override {}
    int sendRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override;
    int receiveRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override;
    void destroy() override {}
    int executeCE(uint16_t, void**, void*) override;
    void* statusCE() override { return params; }
    void* lastDataCE() override { return nullptr; }
    void destroyCE() override {}

    // zv::IHwDevMotor
    int motorName(zv::IString* name) const override;
    int moveAbsolute(double position, bool wait) override;
    int moveRelative(double distance, bool wait) override;
    int moveAbsoluteSteps(int position, bool wait) override;
    int moveRelativeSteps(int distance, bool wait) override;
    int stop() override;
    int setZero() override;
    double position() const override;
    int positionSteps() const override;
    bool isRunning() const override;

    int initialize(bool oldFirmware);
    int readOneWireID();
    void readAllMotorParams();
    void fillParams();
    int readBasicParam(int number, int32_t* value);
    void readBasicParams();
    int readUnitCoeff();
    int readUnitAbsPos();
    int readName();
    int readAbsPos();
    int readMode();
    int readAuxMode();
    int readAllParamsCompact();
    void refreshPosition();
    int setParam(int number, uint32_t value);
    int setMicroSteps(int code);
    int setCoeff(double coefficient);
    int setCurrent(int number, int milliamps);
    int current(int number) const;
    int setLimit(int number, double units);
    bool rename(const std::string& name);
    int saveAbsPosition(bool store);
    int writeToMemory(bool reread);
    void reset();
    void unplug();
    void clearMotorParams();
    void getMotorHwAddr(char address[64], int* twia, int* channel) const;
    int onParamChanged(zv::IParam* param, bool read);
    static int onParamReadSetFunc(zv::IParam* param, bool read, long user);

    // A report from the reader (through the board).
    void onAsyncParam(int number, int32_t value, const char* text);
    // The report applied under the motor's lock; what the link is to be told afterwards.
    void applyAsyncParam(int number, int32_t value, const char* text, void (FtdiModule::**tellLink)(Motor*));

    int runTo(double target, bool wait, bool relative);
    int runToSteps(int target, bool wait, bool relative);

    // The step count of a value in user units (nearest step, halves away from zero) and the
    // reverse (0 when the coefficient is 0).
    int32_t toSteps(double units) const;
    double toUnits(int32_t steps) const;
    double positionIn(bool units);

    // A motor is plugged in (its identifier is not all 'F'), whatever the link's state.
    bool isPlugged() const;
    int channel() const { return motorChannel; }
    int twiAddress() const { return twia; }
    int mode() const { return modeValue; }
    std::string oneWireId() const;
    std::string name() const;

    // Copies of the controller's parameters (read by tests and the link's log lines).
    int32_t auxMode = 0;
    int microSteps = 0;
    int32_t absPos = 0;
    int32_t fwCnt = 0;
    uint8_t srPar = 0, accur = 0, pCurr = 0, unit = 0;
    uint16_t sMin = 0, sMax = 0, sDiff = 0;
    double coeff = 0;
    double unitPos = 0;
    int32_t lowLimit = 0, highLimit = 0;
    // The lock under which the reader applies reports to the copies above: a thread that
    // reads them while the link is open holds it.
    ThreadSyncObject& copiesLock() const { return motorLock; }

private:
    void sendMove(int32_t target);
    void raiseStatus();

    mutable ThreadSyncObject motorLock;
    zv::IZarvo* core;
    zv::_DevInfo info{};
    FtdiModule* link;
    AvrModule* board;
    FileLog* log;
    zv::IParamMgr* params = nullptr;
    zv::IParamMgr* inDevParams = nullptr;
    zv::HwDevEventFunc eventFunc = nullptr;
    void* eventUser = nullptr;
    int motorChannel;
    int twia;
    std::atomic<int32_t> modeValue{0};
    bool oldFw = false;
    std::atomic<bool> stopFlag{true};
    std::atomic<bool> waiting{false};
    std::string owId = "FFFFFFFFFFFFFFFF";
    std::string motorNameText;
    std::string linkDescription;
    std::string infoName;
    mutable ThreadSyncObject textLock;
};

} // namespace HwStagedrive
