// The Tammet readout with one Medipix3 chip: opens the FTDI transport, drives the chip's
// pins, its operation mode register and its serial streams through the Medipix3 command
// manager, runs frame acquisitions on a detached thread, and reaches the board's SPI
// devices (an ADC, the bias DAC, an interface DAC and the configuration flash).
//
// Threads: the core's threads call the operations; each acquisition runs on a thread of its
// own. The device lock is held by the ADC, bias, timer, interface-DAC and acquisition start
// and stop operations and by the matrix transfers; the acquisition lock by the acquisition
// thread for each frame (from the start command to the reply) and by the matrix transfers
// and stopAcquisition, which take it after the device lock. The other chip operations rely
// on the command manager's own lock. closeDevice and the destructor stop a running
// acquisition and wait (bounded) for its thread before anything it uses is freed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ampx3dev.h"
#include "ftdidev.h"
#include "ftdilinked.h"
#include "ibbiasparams.h"
#include "ibflashtmt.h"
#include "mpx3cmdmgr.h"
#include "threadwait.h"

#ifndef ZV_DEVINFO_TYPE_TAMMET
#define ZV_DEVINFO_TYPE_TAMMET 5
#endif

namespace HwTammet {

// The chip lines set with "MPX" "PINS", in their order; bit positions in pinValue.
struct Mpx3Pins {
    uint8_t pwr = 1;
    uint8_t rst = 0;
    uint8_t fclr = 1;
    uint8_t enin = 1;
    uint8_t shtr = 1;
    uint8_t crw = 1;
    uint8_t tp = 0;
    uint8_t outen = 1;
    uint8_t pin9 = 0;

    uint32_t value() const
    {
        return uint32_t(pwr & 1) | uint32_t(rst & 1) << 1 | uint32_t(enin & 1) << 2 | uint32_t(fclr & 1) << 3 |
               uint32_t(crw & 1) << 4 | uint32_t(shtr & 1) << 5 | uint32_t(tp & 1) << 6 | uint32_t(outen & 1) << 8 |
               uint32_t(pin9 & 1) << 9;
    }
};

class Mpx3Dev : public AMpx3Dev, public FtdiLinked {
public:
    bool linkLost() override { return transportLost(mDevLock, mTransport, connected, mAcqThread); }
    static constexpr const char* kLibVersion = "Version 2.3 (Aug 31 2025)";
    // Bytes of a counter read buffer and of a counter write.
    static constexpr size_t kReadBufferSize = 100000;
    static constexpr size_t kWriteBufferSize = 98406;
    static constexpr size_t kWriteBlockSize = 49190;
    // Time to wait for a running acquisition thread to end when the device closes.
    static constexpr double kThreadStopSeconds = 5.0;

    // description: the FTDI description; core, logDir and settings as for AMpx3Dev; biasType:
    // the bias-module type letter.
    Mpx3Dev(const char* description, zv::IZarvo* core, const char* logDir, const char* settings,
            const char* biasType);
    ~Mpx3Dev() override;

    // ---- zv::IHwDev / AMpx3Dev ----
    int initDevice() override;
    int closeDevice() override;
    int resetDevice() override;
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(uint32_t frameCount, double seconds) override;
    // Drops what a fault left in the pipe before the next exchange.
    int syncLink();
    int stopAcquisition() override;
    int setDacs(const uint16_t* values, uint32_t count, int chip) override;
    int analogValue(uint32_t index, double* volts) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* amps) override;
    uint32_t adcCount() override { return 16; }
    double adcValue(uint32_t channel) override;
    int readMatrix(uint32_t* values, size_t count, bool convert) override;
    int writeMatrix(uint32_t* values, size_t count, bool convert) override;
    int sendTestPulses(uint32_t count, double period, const uint8_t* ctpr) override;
    int senseDac(uint32_t chip, uint32_t dac) override;
    int setExtDac(uint32_t chip, uint32_t dac, double volts) override;
    int setConfig(zv::_mpx3Config config) override;
    void acqFunc() override;
    int readMatrix(uint32_t* values, size_t count, uint8_t counter, bool convert) override;
    int writeMatrix(uint32_t* values, size_t count, uint8_t counter, bool convert) override;

    // ---- chip and board ----
    int setPower(bool on);
    int setPins(const Mpx3Pins& pins);
    int setEnableIn(uint8_t enableIn, bool outputEnable);
    int sendOMR();
    int sendOpPresync();
    // Callers hold mDevLock. Before an exchange whose reply is read: a marked link, or bytes
    // that wait unasked (a reply twice, a foreign reply, noise), are drained until quiet.
    // 0 in step, 1 unasked bytes were found, or the drain's negative code with its reason.
    int bringLinkInStep();
    // Callers hold mDevLock. Bytes that follow a fixed-length reply mean it was shifted and
    // not the command's own: the link is marked, -1 with the reason naming what.
    int checkReplyEnd(const char* what);
    int fastClearMatrix();
    std::string readFirmware();
    int readChipIDs();
    static std::string getFuseText(const uint8_t* fuses, int* wafer, int* number);
    int setInterfaceDac(char index, double volts);
    int readDacs(uint16_t* values, size_t count);
    int setCTPR(const uint8_t* ctpr, size_t size);
    int readMatrixSingleCounter(uint32_t* values, size_t count, bool lowCounter, bool convert);
    int writeMatrixSingleCounter(const uint32_t* values, size_t count, bool lowCounter);
    int setPixelCfgs(const uint8_t* config, size_t size);

    // Counter streams. serializeMpx3 and convertCountsMpx3 are the shared ones; this
    // deserialisation takes the selection from the kept OMR and is bounded by the stream's
    // length: 0, or -1 when the stream ends before the selection does (the bits read so far
    // stay in the values), -1005 for a null buffer or another depth.
    static void serializeMpx3(const uint32_t* values, size_t count, uint8_t* stream, size_t streamSize,
                              bool lowCounter, bool swapHalves);
    static int convertCountsMpx3(uint32_t* values, size_t count, uint8_t depth, bool lowCounter, bool toCounts);
    int deserializeMpx3(const uint8_t* stream, size_t length, uint32_t* values, size_t depth, bool lowCounter);
    // Bytes of the counter stream the selection of an OMR needs at a depth (1, 6, 12, 24).
    static size_t streamBytes(const ::OMR& omr, size_t depth);

    int setTimer(double seconds);
    int getADC(uint8_t channel, uint16_t* value, bool flag);
    int getDacAnalogValue(unsigned chip, unsigned dac, double* volts);
    double getMaxBias() const;
    double readTemperature(int chip);

    int initParameters();
    int readFlashParameters();
    static int paramReadSetFunc(zv::IParam* param, bool read, long device);
    int onReadParam(zv::IParam* param);
    int onWriteParam(zv::IParam* param);
    void logFunction(const char* name);
    static std::vector<std::string> listConnectedDevices();

    // ---- the board's configuration flash ----
    int flashReadWrite(const uint8_t* send, uint8_t* receive, size_t length, size_t* received);
    int flashErase();
    int flashInfo(uint8_t* id);
    int flashEraseSector(uint8_t sector);
    int flashReadData(uint8_t* destination, size_t count);
    int flashWriteData(const uint8_t* source, size_t count);
    // Status reads before an erase or a program counts as failed, and the pause of each.
    double flashEraseTimeoutSeconds = 120.0;
    double flashSectorTimeoutSeconds = 10.0;
    double flashPageTimeoutSeconds = 2.0;

    OMR omr() const { return mOmr; }
    Mpx3Pins pins() const { return mPins; }
    const std::string& firmware() const { return mFirmware; }
    const IBBiasParams& biasParams() const { return mBiasParams; }
    Mpx3CmdMgr* commandManager() const { return mCmdMgr; }
    const std::string& serial() const { return serialText; }
    static std::string getDevSerNum(const std::string& description);

private:
    int sendPins();
    int checkConnected(bool needChip);
    int spiSet(uint8_t d0, uint8_t d3);
    int flashTransfer(const uint8_t* send, uint8_t* receive, size_t length, size_t* received);
    int flashWaitWhileBusy(unsigned pauseMs, double timeoutSeconds);
    int flashSimple(uint8_t instruction);
    double lastTicksSeconds(const uint8_t* reply) const;
    void waitForThread();

    ThreadSyncObject mDevLock;
    ThreadSyncObject mAcqLock;
    FtdiDev* mTransport = nullptr;
    Mpx3CmdMgr* mCmdMgr = nullptr;
    Mpx3Pins mPins;
    OMR mOmr;
    std::string mFirmware;
    std::string mBiasType;
    IBBiasParams mBiasParams;
    IBFlashTmt<Mpx3CmdMgr>* mFlash = nullptr;
    int mDacCount = 27;
    std::atomic<bool> mAcqRunning{false};
    AcqRunState mAcqThread;
    std::atomic<bool> mAbort{false};
    double mBiasVoltage = 0;
    double mBiasCurrent = 0;
    uint32_t mFrameCount = 0;
    double mAcqTime = 0;
    std::string mDescription;
};

} // namespace HwTammet
