// One board of a multi-board Timepix device: an Elvask MTP board (one Timepix chip behind the
// Timepix USB 3 board protocol) that the parent device (Mpx2MDev) drives as its chip `index`.
// The module owns the board access and its command manager, keeps a log file of its own, and
// offers what the parent fans out: opening and initialising, chip detection, DACs, matrix
// write and read, bias, ADC, clock and trigger settings, the normal acquisition (one frame
// per start, read by the parent) and the fast one (batches of frames streamed by the
// module's own thread into a buffer of the parent's multi-frame, progress reported to the
// parent's ModuleAcqSync), and recovery after a board error.
//
// Results: 0 for success; 1 (after logError) for a board that is not connected, a failed
// transfer or a failed step; -1005 for counts and buffers that do not fit and for a bias that
// is not a number; -1030 for a bias calibration that gives no DAC code. Errors with code 1
// or below also reach the parent's log as "Module %d (%s): %s".
//
// Threads: the parent's API and acquisition threads, and the module's fast-acquisition
// thread. The board lock (recursive) serialises the board sequences; the abort flag may be
// set by any thread at any time. Deleting a module first stops and waits for its thread.
#pragma once

#include "filelog.h"
#include "ibbiasparams.h"
#include "mpx2cmdmgr.h"
#include "mpx2flash.h"
#include "databuff.h"
#include "threads.h"
#include "zv/IParam.h"
#include "zv/IZarvo.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class FPDev;

namespace HwVessa {

class Mpx2MDev;
class ModuleAcqSync;

// Log function a module hands its messages to (level 1 errors, 2 and 3 messages).
using ModuleLogFunc = void (*)(uint32_t level, const char* text, void* user);

class Module {
public:
    // One board read-out record: 8 head bytes, 65,536 little-endian counts, 8 tail bytes.
    static constexpr uint64_t kRecordSize = 131088;
    static constexpr uint32_t kPixels = 65536;
    static constexpr uint32_t kDacCount = 14;
    static constexpr size_t kDacStream = 33;
    static constexpr size_t kMatrixStream = 114721;
    // How long closing waits for the fast-acquisition thread to leave.
    static constexpr int kThreadJoinMs = 10000;

    Module(Mpx2MDev* parent, const std::string& boardSerial, const std::string& deviceId, unsigned index,
           const std::string& logDir, const std::string& settingsPath, zv::IZarvo* core, FileLog* deviceLog,
           ModuleAcqSync* sync);
    // Aborts and waits (bounded) for the fast-acquisition thread, then closes the board.
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Opens the board (firmware loaded), detects the chip, reads the flash. 0 or the board's
    // open code; a missing chip does not fail it.
    int initDevice();
    // The text after the first ": " of the device ID; "001" without one.
    std::string getDevSerNum() const;
    int loadSettings();
    int resetPower();
    int resetMedipix();
    int readChipInfo();
    int setTimepixClock(double mhz);
    int readFlashParameters();
    // Stops the fast-acquisition thread (bounded), closes and releases the board. 0.
    int closeDevice();
    // Re-opens and re-initialises the board: clock, the last DACs and, when one was written,
    // the last matrix. 0, the open code, or the sum of the failing steps' codes.
    int recoverDevice();
    void logFunction(const char* name);
    // dacs: at least 14 values (-1005 otherwise); readBack: 34 bytes or null.
    int setDACs(const uint16_t* dacs, size_t count, unsigned char* readBack, int senseChip, int senseDac,
                int senseType, unsigned flags);
    // pixels: 65,536 values (-1005 otherwise).
    int writeMatrix(const uint16_t* pixels, size_t count, bool convert);
    int eraseMatrix();
    // buffer: null or at least 65,536 values (-1005 otherwise); 65,536 are written.
    int readMatrix(uint16_t* buffer, size_t count, bool counters, bool setUp);
    // -1 when the board has no bias range; 1 when the calibration gives no code.
    int setBias(double volts);
    int setPolarity(int chip, bool positive);
    int setAcqClocks(int preShutterDelay, int preShutterClockCount, int preShutterClockDivider);
    int getADC(uint8_t channel, unsigned short* value);
    int biasVoltageCurrentSense(double* volts, double* current);
    int setTriggerStg(unsigned short settings, bool alwaysTrigger, bool master, bool timeoutEnable,
                      double timeoutSeconds);

    int initNormalAcquisition(double seconds);
    int startNormalAcquisition();
    // True when the frame is done or the status cannot be read (the read that follows then
    // fails and the parent recovers).
    bool isNormalAcqFinished();
    int finalizeNormalAcquisition();
    int abortNormalAcquisitionAndReadRemainingData();

    int initFastAcquisition(double seconds, unsigned batchCount);
    // Records [first, end) go to destination + k * 131088; -1005 when they do not fit in
    // destinationSize bytes; a thread that cannot be started gives its negative code.
    int startFastAcquisition(unsigned firstFrame, unsigned endFrame, unsigned char* destination,
                             unsigned long destinationSize);
    int finalizeFastAcquisition();
    int abortFastAcquisition();
    static void fastAcqFuncStatic(void* module);

    int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

    void setLogFunc(ModuleLogFunc func, void* user)
    {
        logFunc = func;
        logUser = user;
    }
    void setAbort(bool value) { abortFlag = value; }
    // Waits (bounded) until the fast-acquisition thread has left. True when none runs.
    bool waitThreadEnd(int timeoutMs);

    bool isConnected() const { return connected; }
    bool hasCommandManager() const { return cmdMgr != nullptr; }
    bool noChipFound() const { return noChip; }
    bool threadRunning() const { return threadAlive; }
    unsigned index() const { return moduleIndex; }
    uint32_t serialNumber() const { return serialNum; }
    const std::string& serialText() const { return serialNumText; }
    const std::string& chipId() const { return chipID; }
    const std::string& firmwareVersion() const { return firmware; }
    const std::string& lastError() const { return lastErrorText; }
    const std::string& firmwareFile() const { return firmwareFilePath; }
    double biasMinimum() const { return biasMin; }
    double biasMaximum() const { return biasMax; }
    IBBiasParams& biasParameters() { return biasParams; }
    double timepixClock() const { return tpxClock; }

private:
    void fastAcqFunc();
    // Logs "Device not connected" (or "... or no chip") and sets *rc when the board cannot
    // be used.
    bool ready(bool needChip, int* rc);
    void releaseBoard();
    void writeTicks(double seconds);

    ThreadSyncObject logLock;
    ThreadSyncObject boardLock;
    IBBiasParams biasParams;
    Buffer<unsigned short> matrixCopy;
    Buffer<unsigned short> dacCopy;
    Mpx2MDev* parent;
    FPDev* board = nullptr;
    Mpx2CmdMgr* cmdMgr = nullptr;
    std::unique_ptr<Mpx2Flash> flash;
    zv::IZarvo* core;
    FileLog* moduleLog = nullptr;
    FileLog* deviceLog;
    zv::IParamMgr* flashParams = nullptr;
    ModuleAcqSync* sync;
    std::string deviceID;
    std::string boardSerial;
    std::string serialNumText;
    std::string logDir;
    std::string settingsPath;
    std::string firmwareFilePath = "vessatpx.rbf";
    std::string firmware;
    std::string chipID;
    std::string lastErrorText;
    uint32_t serialNum = 1;
    uint32_t moduleIndex;
    double biasMin = 0.0;
    double biasMax = 200.0;
    double tpxClock = 10.0;
    std::atomic<bool> connected{false};
    std::atomic<bool> noChip{true};
    std::atomic<bool> abortFlag{false};
    std::atomic<bool> threadAlive{false};
    bool debugLog = false;
    bool showMessage = true;
    unsigned firstFrame = 0;
    unsigned endFrame = 0;
    unsigned batchCount = 1;
    unsigned char* destination = nullptr;
    uint64_t destinationSize = 0;
    ModuleLogFunc logFunc = nullptr;
    void* logUser = nullptr;
};

} // namespace HwVessa
