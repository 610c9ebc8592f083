// What the new-firmware Brennor boards with Timepix chips share, the stand-alone Medipix2 board
// (Mpx2Dev) and the row board (Mpx2DevRow): one FTDI chip and the Brennor command set, the
// board's pins, flash and CPU, bring-up up to the chip search, closing, the board reset,
// status from the CPU, raw pass-through, power, timer, clocks, trigger settings, the DACs and
// the pixel matrix written chip group by chip group (a module's chain or a channel's chip),
// the ADC, the exposure of one frame and the frame series on the acquisition thread.
//
// Where the two boards differ on purpose, the device's Mpx2BoardKind says how (see there);
// the chip search, the readout and its decoding are the device's own.
//
// Locks: two, the series lock (held by the acquisition thread for each frame, taken first)
// and the board lock (held around board traffic, taken second). Which of devLock and acqLock
// plays which part is the kind's. logError takes only the error lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ampx2dev.h"
#include "brennorcmdmgr.h"
#include "ftdidev.h"
#include "ftdilinked.h"
#include "ibbiasparams.h"
#include "boardcpu.h"
#include "ibflashtmt.h"
#include "threadwait.h"

#ifndef ZV_DEVINFO_TYPE_BRENNOR
#define ZV_DEVINFO_TYPE_BRENNOR 8
#endif

namespace HwBrennor {

// The control pins of a board, bit i of the pin word in this order.
struct TpxPins {
    bool PWR = true, RST = false, ENIN = true, M0 = true, M1 = false, SHTR = true, PS = false, POL = true,
         OUTEN = true, COMPRS = false, ACQOVER = false, DESER = true, DERAN = false;
    uint32_t word() const;
};

// The DAC values written to every chip to read the chip IDs.
extern const uint16_t DEF_DACS[14];

// How one board differs from the other in what they share.
struct Mpx2BoardKind {
    // The device lock is the series lock (taken first); else the acquisition lock is.
    bool deviceLockFirst;
    // The two accepted firmware texts (their first 16 characters) and the one to recommend.
    const char* firmware[2];
    const char* compatibleFirmware;
    // Firmware queries until one brings a text.
    int firmwareAttempts;
    // The shutter counter's clock (48 bits of it).
    double shutterTicksPerSecond;
    // Flash, CPU, status and ADC reads leave the commands out of the device log.
    bool quietCpuTraffic;
    // An ADC read flushes the data path before its reply; else it releases the chip select
    // after it.
    bool adcFlushBeforeReply;
    // The CPU's values are parameters that may be written, not only read.
    bool cpuValuesWritable;
    // A read-only "Temperature" parameter (ADC channel 1) after "Firmware".
    bool temperatureParam;
    // Over-temperature refuses the chip operations until the next bring-up.
    bool overTempBlocksChips;
    // After an aborted exposure its end packet is still collected (0.4 s).
    bool collectsEndAfterAbort;
    // stopAcquisition also clears the running flag.
    bool stopClearsRunning;
    // The code setDACs gives when a chip group cannot be selected; 0 passes the switch's own.
    int dacSelectFailure;
};

class Mpx2BoardDev : public AMpx2Dev, public FtdiLinked {
public:
    bool linkLost() override { return transportLost(boardLock(), ftdi, connected, acqThread); }
    static constexpr size_t kChipStream = 114721;
    static constexpr size_t kChipPixels = 65536;
    static constexpr size_t kDacBytesPerChip = 33;
    static constexpr const char* kLibVersion = "Version 3.0 (Aug 31 2025)";

    Mpx2BoardDev(const Mpx2BoardKind& kind, const char* name, zv::IZarvo* core, const char* logDir,
                 const char* settingsPath, const char* biasType);

    // ---- zv::IHwDev ----
    // Stops a running series (bounded), the dispatcher, the power, and releases the transport,
    // the CPU, the flash and the log. Harmless twice. 0.
    int closeDevice() override;
    // The CPU's status (0 ok, 1 warning, 2 error; a failed read is an error) and its text; a
    // device without CPU keeps the stored ones, as do calls that cannot have the locks.
    const char* deviceStatusText() override;
    int deviceStatus() override;
    // Kind 0 a command of six bytes, kind 1 a command with data (two bytes and the data),
    // kind 2 raw bytes; receive kind 0 raw bytes (the count received). -1005 for too few
    // bytes; -1 for another kind; 1 without a board.
    int sendRawData(uint8_t* data, uint32_t size, uint64_t kind, uint64_t flags, uint64_t) override;
    int receiveRawData(uint8_t* data, uint32_t size, uint64_t kind, uint64_t, uint64_t) override;
    // A frame of the chips' matrix (null without chips), with the device's metadata.
    zv::IData* lastData() override;
    // ---- zv::IHwDevMpx ----
    int resetMedipix() override;
    // Sends the stop command and sets the abort flag. 1 without chips.
    int stopAcquisition() override;
    // After a series that has ended or been stopped, first waits (bounded) until its thread
    // has returned: ZV_ERR_OPERATION_FAILED, the mode unchanged, when it did not.
    int setAcqMode(uint32_t mode) override;
    double lastAcqTime() override { return exposureTime; }
    double lastAcqStartTime() override { return 0.0; }
    int analogValue(uint32_t index, double* value) override;
    int setPolarity(int, bool) override { return 0; }
    uint32_t adcCount() override { return 16; }
    double adcValue(uint32_t channel) override;
    // ---- zv::IHwDevMpx2 ----
    int setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int senseChip, int dacCode, int mode,
                    uint32_t value) override;
    int writeMatrix(const uint16_t* values, size_t count, bool convert) override;
    int setTimepixClock(double* clock) override;

    // ---- the boards' own ----
    virtual int enableDataCompression(bool) { return ZV_ERR_NOT_SUPPORTED; }
    virtual bool isDataCompressionEnabled() { return false; }
    virtual bool supportsDataCompression() { return false; }
    virtual int getFirmwareVersion(std::string* text, int* code);
    virtual int setPower(bool on);
    virtual int setAcqClocks();
    // The settings file: "DebugLog" and "LogRotate" of the device's section, then its own
    // keys; a missing file is logged and changes nothing. 0.
    int loadSettings(const char* path) override;
    virtual int copyMatrixStreamToSecondBuffer();
    // One exposure: 0; the start command's send error; -4 no end packet in time.
    virtual int doSingleAcquisition();
    // Writes the DACs chip group by chip group; the chips' read-back lands in readBack (chip
    // count x 33 bytes). 0; -1 too few values; a group that cannot be selected (the kind's
    // code); a failed send or read-back.
    virtual int setDACs(const uint16_t* values, size_t count, unsigned char* readBack, int chip, int senseChip,
                        int dacCode, int mode, uint32_t value, double timeoutSeconds, bool noFlush);
    virtual int recoverDevice() = 0;
    // One ADC channel's 12-bit reading. 0; 1 without a board; a failed send or receive's
    // code; -1 for a short reply.
    virtual int getADC(uint8_t channel, uint16_t* value, bool flag);

    int setTimer(double seconds);
    void setTriggerSettings(uint8_t settings);
    // Waits, bounded, until no acquisition thread is left (the closing event comes just
    // before a thread's last access). True when none is.
    bool waitForAcqThreadEnd(double seconds) const;

    // State for tests.
    double timepixClockMHz() const { return timepixClock; }
    const TpxPins& pins() const { return pinState; }
    CmdMgr* commandManager() const { return cmdMgr; }
    FileLog* deviceLog() const { return log; }
    bool hasCpu() const { return cpu != nullptr; }
    unsigned char* streamBuffer() { return stream.data; }
    const unsigned char* streamBuffer() const { return stream.data; }
    size_t streamBufferSize() const { return stream.size; }
    unsigned char* secondStreamBuffer() { return secondStream.data; }
    const Buffer<uint16_t>& dacBackup() const { return dacBackupBuf; }

    // The serial part of a device name ("Model X: 0123 A" gives "0123").
    static std::string getDevSerNum(const std::string& name);
    // The bias DAC's byte for volts (clamped to the module's range): the flash's calibration
    // when it has one, else the module's coefficient; false when neither gives a range.
    static bool biasDacByte(const IBBiasParams& bias, double volts, uint8_t* byte);

protected:
    static constexpr uint8_t CMD_TPX_DATA = 0, CMD_TPX_PINS = 1, CMD_TPX_MUX = 2, CMD_TPX_CLKTEST = 3,
                             CMD_TPX_READOUT = 4, CMD_TPX_READSIZE = 5;
    static constexpr uint8_t CMD_INF_INFO = 1;
    static constexpr uint8_t CMD_ACQ_START = 1, CMD_ACQ_STOP = 2, CMD_ACQ_CNTLOW = 3, CMD_ACQ_CNTHIGH = 4,
                             CMD_ACQ_TRGSTG = 5, CMD_ACQ_PSWAIT = 7, CMD_ACQ_CNT1 = 16, CMD_ACQ_DIV1 = 17,
                             CMD_ACQ_DIV2 = 19, CMD_ACQ_CNT3 = 20, CMD_ACQ_DIV3 = 21;
    static constexpr uint8_t CMD_SPI_DATA = 0, CMD_SPI_SET = 1, CMD_SPI_CS = 2, CMD_SPI_SEND = 3;
    static constexpr const char* kNoChip = "Device not connected or no chip";
    static constexpr const char* kOverTemp = "Device allowed temperature exceeded, chips turned off.";

    // A set of chips selected together: a module's chain or a channel's chip.
    struct ChipGroup {
        int select;
        int chips;
    };
    // Both locks in their order.
    struct BothLocks {
        SyncHold first, second;
        explicit BothLocks(Mpx2BoardDev& dev) : first(dev.seriesLock()), second(dev.boardLock()) {}
    };

    static double nowSeconds();
    static void sleepMs(int ms);
    static bool fileExists(const std::string& path);

    ThreadSyncObject& seriesLock() { return boardKind.deviceLockFirst ? devLock : acqLock; }
    ThreadSyncObject& boardLock() { return boardKind.deviceLockFirst ? acqLock : devLock; }

    void logFunction(const char* title);
    // A command whose four value bytes are v, most significant first.
    int sendValue(uint8_t peripheral, uint8_t command, uint32_t v, uint8_t flags);
    // Sets all three command-log switches.
    void allLogging(bool on);
    bool ready() const { return connected && !noChip && cmdMgr; }
    // The over-temperature refusal (code 1), where the kind has one, or 0.
    int overTempRefusal();
    // Tries the series lock, then the board lock (about 100 ms each); true with both held.
    bool tryStatusLocks();
    // A series runs that the status and parameter reads must not disturb.
    virtual bool streaming() const { return false; }

    // The keys of the device's section of the settings file, each read with its fallback.
    struct SettingsSection {
        std::function<bool(const char*, bool)> getBool;
        std::function<long(const char*, long)> getLong;
    };
    virtual std::string settingsSection() const { return "Settings"; }
    virtual void readOwnSettings(const SettingsSection&) {}

    // Bring-up: the device log, the settings and the transport. 0, or the open's code with
    // everything released again.
    int openBoard();
    // Bring-up after the open: bit mode, reset, firmware text and check, parameters, flash,
    // CPU.
    void startBoard();
    // Bring-up's end: connected; with chips the clock at 10 MHz; the stream buffers zeroed.
    void finishBringUp();
    // Power off and on, then a pause.
    void cyclePower(int settleMs);
    // The firmware query of a recovery (under the board lock): false when no firmware answers.
    bool reconnectAndProbe();
    int resetDevice() override;
    bool checkFirmwareVersion();
    void initParameters();
    // Parameters the device adds after the shared ones.
    virtual void initOwnParameters() {}
    void readFlashParameters();
    void initCpu();
    virtual IBCpuMgrTpx* createCpu() = 0;
    // What the device learns from a CPU it found.
    virtual void onCpuFound() {}

    int setPins(const TpxPins& pins);
    int sendPins() { return setPins(pinState); }
    // Selects the chips of the mux mask; a failure is logged naming what ("module", "channel")
    // and index.
    int sendMux(const char* what, int index, uint8_t mask);
    // The same for group index of count (states[i] above 0: present), or all present ones
    // for -1; any other index selects none.
    int switchGroup(const char* what, int index, int count, const int* states);
    // The chip groups in readout order, and their selection.
    virtual std::vector<ChipGroup> chipGroups() const = 0;
    virtual int selectGroup(int select) = 0;
    // What writeMatrix keeps of the values it writes.
    virtual void keepMatrix(const uint16_t*, size_t) {}
    // The end of a matrix readout: the pins back, then a failed receive (code 1) or a short
    // one (shortCode), logged. 0 when all expected bytes came.
    int endReadout(int rc, size_t got, size_t expected, int shortCode);
    // readMatrix's checks of the caller's array (room for every chip, not null); a refusal
    // also releases the acquisition thread's wait for the frame. 0 or 1.
    int checkMatrixArgs(const uint16_t* values, size_t count);

    // The bias DAC's byte over the SPI peripheral, the data path flushed before it or after
    // it. 0 or the first failed send's code (logged).
    int writeBiasDac(uint8_t byte, bool flushFirst);
    // The three ADC conversions of a channel (chip select, two bytes, send, release each).
    int requestAdc(uint8_t channel, bool flag);
    // The sensed bias voltage and current from the ADC, each when asked (both when neither).
    void senseBiasFromAdc(bool wantVolts, bool wantCurrent);
    int reportSense(double* volts, double* current);

    // Pins for an exposure and the start command with its four value bytes.
    int beginExposure(uint32_t value);
    // Waits for the end packet. 0, or the failed wait's result (-2 when it ended by the abort
    // flag), or kEndNotItsOwn when what came in its place (also after an abort) is no end
    // packet: the link is then marked.
    static constexpr int kEndNotItsOwn = -3;
    int awaitEndPacket(double timeoutSeconds, bool pause);
    // Restores the pins after an exposure and flushes the data path.
    void endExposure();
    // Marks a series started and starts its thread; undone when the thread cannot start.
    int launchSeries();
    // Frame by frame: software trigger, exposure (repeated once after a recovery), the read;
    // event 1 per frame and the closing event.
    void runFrames();
    // The read of a frame on the acquisition thread: 0 or a failure.
    virtual int readFrameFromBoard() = 0;
    // Ends the thread: dispatcher stopped, busy 0, running cleared, the closing event.
    void finishSeries(int closingEvent);
    // Waits (bounded) for a running acquisition thread to end.
    void waitForThread();
    // Before the next series or a mode change: waits (bounded) until the thread of the last
    // series has returned, unless the caller is that thread closing its series. 0, or
    // ZV_ERR_OPERATION_FAILED when it did not end in time.
    int awaitEndedSeries();
    // The start's check: ZV_ERR_OPERATION_FAILED while a series runs that no stop has
    // ended; else awaitEndedSeries.
    int refuseWhileAcquiring();
    // Receives and drops what the board still sends, until a receive brings nothing (at most
    // reads receives of 100,000 bytes).
    void drain(double timeoutSeconds, int reads);
    // Before a series or a matrix read: when a fault or an ended run left the link out of
    // step, drops what the board still sends until it is quiet (see BrennorCmdMgr::resync).
    // 0, or the failure with its reason in the device's error.
    int resyncLink();
    virtual void addFrameMetaData(zv::IMpxFrame*) {}

    int readFrameMatrix(uint8_t* pixels, uint64_t byteCount) override;
    int restoreDacs() override;

    static int paramReadSetFunc(zv::IParam* param, bool read, long user);
    static int paramReadSetFuncCpu(zv::IParam* param, bool read, long user);
    void onReadTemperature(zv::IParam* param);
    void onWriteDebugLog(zv::IParam* param);
    void onReadParamCpu();
    void onWriteParamCpu(zv::IParam* param);

    const Mpx2BoardKind boardKind;
    ThreadSyncObject acqLock;
    Event frameTaken;
    Buffer<unsigned char> stream;
    Buffer<unsigned char> secondStream;
    Buffer<uint16_t> dacBackupBuf;
    TpxPins pinState;
    uint32_t hwTrigMode = 0;
    FtdiDev* ftdi = nullptr;
    CmdMgr* cmdMgr = nullptr;
    std::unique_ptr<IBFlashTmt<CmdMgr>> flash;
    IBCpuMgrTpx* cpu = nullptr;
    IBBiasParams biasParams;
    std::string settingsPath;
    std::string firmwareText;
    std::string biasType;
    int chips = 0;
    double exposureTime = 0;
    uint64_t frameCount = 0;
    double lastCpuRead = -1e9;
    double senseVoltage = 0, senseCurrent = 0;
    std::atomic<bool> running{false};
    std::atomic<bool> abortFlag{false};
    std::atomic<bool> overTemp{false};
    std::atomic<bool> cpuReadInProgress{false};
    AcqRunState acqThread; // the series (ended before its closing event) and its threads
};

} // namespace HwBrennor
