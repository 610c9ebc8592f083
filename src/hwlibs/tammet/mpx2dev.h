// The Tammet readout with one Medipix2 or Timepix chip chain behind the Brennor-family
// firmware ("Firmware 1.4 TSA" / "1.5 TSA"): the chip's control pins, its serial data stream,
// the shutter timer, the SPI ADCs, DACs and flash are driven through the command manager of
// ftdicommon over one FTDI chip. Mpx2DevPar (mpx2devpar.h) is the parallel-readout variant.
//
// Acquisitions run on a detached thread: frame by frame (exposures of 0.1 s and more, a
// software trigger, or "BurstDisable"), or as a burst in which the board streams frame n + 1
// into the double buffer while the core reads frame n. Each run ends with exactly one of the
// events 2, 4 or 6; a frame that fails is retried once after a successful recovery.
//
// Locks, always taken in this order: the burst lock, the acquisition-control lock, the device
// lock (devLock, around every exchange with the board), the double buffer's lock, and last the
// library-wide lock of the matrix transfers (devices with "InterDevSync").
#pragma once

#include "brennorcmdmgr.h"
#include "ibbiasparams.h"
#include "ibflashtmt.h"
#include "tmtmpx2base.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

namespace HwTammet {

class Mpx2Dev : public TmtMpx2Base<CmdMgr> {
public:
    static constexpr const char* kLibVersion = "Version 2.3 (Aug 31 2025)";
    static constexpr double kBoardClock = 5e7;
    // Bytes per chip of the serial matrix stream as the chain returns it.
    static constexpr size_t kChipStream = 114721;
    // The pins of the TPX PINS word, by bit number.
    enum Pin { PWR, RST, ENIN, M0, M1, SHTR, PS, POL, OUTEN, COMPRS, ACQOVER, DESER, DERAN, PIN13, PIN_COUNT };

    // description: the FTDI product description (the device opens its chip by it); channel:
    // the bias module's letter.
    Mpx2Dev(const char* description, zv::IZarvo* core, const char* logDir, const char* settingsPath,
            const char* channel);
    // Stops the acquisition thread (bounded) before anything it uses is released.
    ~Mpx2Dev() override;

    // ---- zv::IHwDev / IHwDevMpx / IHwDevMpx2 ----
    int initDevice() override;
    int closeDevice() override;
    void destroy() override { delete this; }
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(uint32_t count, double time) override;
    int stopAcquisition() override;
    int analogValue(uint32_t index, double* value) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* current) override;
    int setPolarity(int chip, bool positive) override;
    uint32_t adcCount() override { return 32; }
    int setExtDacValue(double volts) override;
    int readMatrix(uint16_t* values, size_t count, bool convert) override;
    int sendTestPulses(uint32_t count, double period, double height) override;
    int setTimepixClock(double* clock) override;
    int resetDevice() override;
    void acqFunc() override;

    // ---- the device's own, in this order ----
    // ADC channel (0-15 on the first ADC, 16-31 on the second) raw or in volts (x 5 / 4096).
    double getADCValue(uint32_t channel, bool scaled) override;
    virtual int getChipCount();
    virtual int setPower(bool on);
    // Interface DAC 0-3 in volts; negative volts do nothing.
    virtual int setInterfaceDac(uint32_t index, double volts);
    // One 12-bit conversion of channel (0-15) on the first or the second ADC.
    virtual int getADC(uint32_t channel, uint16_t* value, int flag, bool secondChip);
    // True on a mismatch (reported, and shown in a message box when the core has a GUI).
    virtual bool checkFirmwareVersion();
    virtual void burstAcqFunc();
    virtual int doSingleNormalAcq();
    virtual int setAcqTriggerStg();
    virtual int setAcqClocks();
    virtual void createParameters();
    virtual int readChipInfo();
    virtual int getFirmwareVersion();
    // The DAC stream through the chain, whose answer (chip count x 33 bytes) lands in out.
    virtual int setDACs(const uint16_t* values, size_t count, unsigned char* out, int senseChip, int senseDac,
                        int senseType, uint32_t flags, double timeoutSeconds);
    virtual int setupStreamSizes();
    virtual int readMatrixFromDevice(uint16_t* values, size_t count, bool convert, bool trigger);
    virtual int recoverDevice();
    virtual int prepareBurstAcq();

    int setTimer(double seconds);
    int setTriggerSettings();
    int readFlashParameters();

    // The library-wide lock of matrix transfers.
    static ThreadSyncObject mInterDevSyncObj;
    // Holds it for one transfer when the device asks for it ("InterDevSync").
    class InterDevHold {
    public:
        explicit InterDevHold(bool on, ThreadSyncObject& lock = mInterDevSyncObj) : mLock(on ? &lock : nullptr)
        {
            if (mLock)
                mLock->lock(ZV_TIMEOUT_INFINITE);
        }
        ~InterDevHold()
        {
            if (mLock)
                mLock->unlock();
        }
        InterDevHold(const InterDevHold&) = delete;
        InterDevHold& operator=(const InterDevHold&) = delete;

    private:
        ThreadSyncObject* mLock;
    };

    // For the library and the tests.
    const IBBiasParams& biasParameters() const { return biasParams; }
    double clockMHz() const { return timepixClock; }
    uint16_t pinWord() const;
    int triggerMode() const { return trgMode; }

protected:
    CmdMgr* newCommandManager() override;
    void releaseBoardParts() override { flash.reset(); }
    int sendDacs(const uint16_t* values, size_t count, unsigned char* out, int senseChip, int senseDac, int senseType,
                 uint32_t flags) override;
    int sendMatrixStream(const std::vector<unsigned char>& stream) override;
    // The array of a read from the double buffer: given (else code 1), and large enough.
    int checkBurstRead(const uint16_t* values, size_t count);

    // Whether a run of acqTime frames goes as a burst.
    virtual bool useBurst() const;
    // The matrix moved and decoded for readMatrixFromDevice, which has checked the array,
    // cleared it and holds the device and transfer locks.
    virtual int transferMatrix(uint16_t* values, size_t count, bool convert, bool trigger);
    // Bytes of one burst frame as the board sends it (its ACQ START reply first).
    virtual size_t burstSlotSize() const { return size_t(chipCount) * kChipStream + 18; }
    // Frame by frame, each retried once after a recovery.
    void normalAcqLoop();
    // The ACQ START reply of a frame (an abort waits 0.4 s more); sets the measured time.
    int waitAcqReply(unsigned char* reply);

    // Sends the whole pin word. Callers hold devLock.
    int setPins();
    // Callers hold devLock. Before a command whose reply is read: a marked link is drained
    // until quiet, and bytes that wait unasked (a reply twice, a foreign reply, noise) mark
    // it and are drained too. 0 when it is in step, 1 when unasked bytes were found, or the
    // drain's negative code (its reason the last error): a read failed, or the board does not
    // stop sending.
    int bringLinkInStep();
    // Callers hold devLock. After a reply of fixed length: bytes that follow it unasked mean
    // it was shifted by a stray reply and is not the command's own, so the link is marked
    // and -1 returned with the reason (what names the reply). 0 when nothing follows.
    int checkReplyEnd(const char* what);
    // An ACQ START reply framed as its command's (0x55 first, 0xAA last); else the link is
    // marked and false returned with the reason.
    bool acqReplyFramed(const unsigned char* reply);
    // On the run thread, which alone reads the link while it runs: the stop sent to the board
    // and the link marked, so that the next exchange drops what the board still sends.
    void sendStopFromRun();
    // The end of an SPI transfer whose steps so far returned rc: SEND (when they succeeded),
    // chip select released, and "Failed sending command" logged for the first failure.
    int finishSpi(int rc);
    int resetDeviceAndReadFirmware();
    void initialPins();
    struct PinValue {
        Pin pin;
        int value;
    };
    // Sets the pins given (non-zero: 1), in order; the next setPins sends them.
    void assignPins(std::initializer_list<PinValue> values);
    // The readout pins down after a frame: PS, DERAN, OUTEN, COMPRS, ACQOVER and DESER 0.
    void idlePins();
    // The flags of ACQ START for a frame: hardware stop (bit 2) and start (bit 1).
    uint8_t triggerBits() const;
    bool hardwareTrigger() const { return trgMode >= 1 && trgMode <= 3; }
    void refreshAdcParams(bool force);
    double measuredTicks(const unsigned char* reply, int first, int count) const;
    static int paramChanged(zv::IParam* param, bool read, long user);

    std::unique_ptr<IBFlashTmt<CmdMgr>> flash;
    IBBiasParams biasParams;
    ThreadSyncObject acqCtlLock;
    ThreadSyncObject burstLock;
    uint8_t pins[PIN_COUNT] = {};
    bool burstDisable = false;
    int32_t psCount = 100;
    int32_t psDivider = 1;
    int32_t psDelay = 100;
    // The parallel-readout firmware (pins and texts that differ).
    bool parallel = false;
    // First of the two interface DACs of the test-pulse height.
    uint32_t testPulseDac = 0;
    // Reply length of ACQ START, and where its tick count starts and how many bytes it has.
    size_t acqReplySize = 9;
    int tickFirst = 2;
    int tickBytes = 6;
    double lastVolts = 0.0;
    double lastCurrent = 0.0;
    double lastAdcRefresh = -1.0;
};

} // namespace HwTammet
