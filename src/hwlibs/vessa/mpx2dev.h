// The Elvask board with one Timepix chip over USB 3: an FPGA board whose firmware the device
// loads itself, driven through the board's command manager. It implements the Medipix2 /
// Timepix hardware device of the core over AMpx2Dev: initialisation with chip detection and
// fuse IDs, DACs, the pixel matrix (serial write, parallel read), bias and ADC over the SPI
// peripheral, the Timepix clock, and acquisitions in three readout modes:
//   normal  one 131,088-byte frame block per shutter into the frame buffer;
//   sparse  (compressed mode, short shutters) a stream of framed pixel records gathered
//           into a TpxPixels object;
//   burst   ("FastAcq", short shutters) "BurstFrameCount" frames per start, back to back,
//           into one binary multi-frame of the core.
// Acquisitions run on a detached thread of the device; closing or destroying the device
// aborts it and waits (bounded) until it has ended. A burst never reads more frames than the
// series asks for, and the burst and sparse data objects stay the device's while its thread
// writes into them (the core gets a reference of its own at the hand-over).
#pragma once

#include "ampx2dev.h"
#include "handeddata.h"
#include "hweventdispatcher.h"
#include "ibbiasparams.h"
#include "mpx2cmdmgr.h"
#include "mpx2flash.h"
#include "threadwait.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class FPDev;
class TpxPixels;
struct TpxPixelFrameInfo;

namespace zv {
class IBinaryMultiMpxFrame;
}

#ifndef ZV_DEVINFO_TYPE_VESSA_ELVASK
#define ZV_DEVINFO_TYPE_VESSA_ELVASK 15
#endif

namespace HwVessa {

class Mpx2Dev : public AMpx2Dev {
public:
    static constexpr const char* kLibVersion = "Version 3.0 (Aug 31 2025)";
    // One frame block as the board sends it: 8-byte head, 65,536 counts, 8-byte tail.
    static constexpr size_t kFrameBlock = 131088;
    static constexpr size_t kFrameHead = 8;
    static constexpr size_t kFramePixelBytes = 131072;
    static constexpr size_t kSparseBufferSize = 52428800;
    // Largest "PixelBuffSize" (MB) a sparse run takes.
    static constexpr uint64_t kMaxPixelBuffMB = 16384;

    Mpx2Dev(const char* boardSerial, const char* deviceId, const char* logDir, const char* settingsPath,
            zv::IZarvo* core);
    ~Mpx2Dev() override;

    int initDevice() override;
    // False also once a board call has failed as a vanished board does, so that the
    // library's refresh drops the device.
    bool isConnected() override { return connected && !boardGone; }
    int closeDevice() override;
    void setEventFunc(zv::HwDevEventFunc func, void* user) override;
    zv::IData* lastData() override;
    zv::IObject* privateInterface() override { return nullptr; }
    void destroy() override { delete this; }
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(uint32_t count, double time) override;
    int stopAcquisition() override;
    int setAcqMode(uint32_t mode) override;
    int analogValue(uint32_t index, double* value) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* current) override;
    int setPolarity(int chip, bool positive) override;
    int setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int codeChip, int dacCode, int mode,
                    uint32_t testPulseMask) override;
    int setExtDacValue(double) override { return 0; }
    int readMatrix(uint16_t* values, size_t count, bool flag) override;
    int writeMatrix(const uint16_t* values, size_t count, bool convert) override;
    int sendTestPulses(uint32_t, double, double) override;
    int setTimepixClock(double* clock) override;
    void acqFunc() override;
    int loadSettings(const char* path) override;
    virtual int getADC(uint8_t channel, uint16_t* value);

    // Chip detection and identification (without the device lock).
    int getChipCount();
    int readChipInfo();
    // The DAC stream through the chain; the chain's answer lands in `out` (chip count x 33
    // bytes). -1 (no message) for a short DAC array.
    int setDACs(const uint16_t* values, size_t count, unsigned char* out, int senseChip, int senseDac,
                int senseType, unsigned flags);

    // Splits a sparse stream into frames. In: *size bytes available, *count the capacity of
    // infos. Out: *size bytes consumed (whole frames), *count frames found. Every frame's
    // range covers whole 4-byte records only. 0, or 1 "Buffer for indexes too small !" when
    // every entry was used.
    int findFrames(const uint8_t* buffer, size_t* size, TpxPixelFrameInfo* infos, size_t* count);

    // State for tests and the library.
    bool acquisitionRunning() const { return running; }
    bool threadActive() const { return acqThread.threadAlive(); }
    uint32_t triggerWord() const { return triggerSettings; }
    const std::string& serialTextValue() const { return serialText; }
    const std::string& firmwareFile() const { return firmwareFilePath; }
    const IBBiasParams& biasParameters() const { return biasParams; }
    IBBiasParams& biasParameters() { return biasParams; }

protected:
    int readFrameMatrix(uint8_t* pixels, uint64_t byteCount) override;

private:
    int setupTriggerSettings();
    int setAcqClocks();
    // How a run ends: its one closing event (finished, failed or aborted) and its value.
    struct RunEnd {
        uint32_t event;
        long value;
    };
    // The end of a run that was not failed: aborted after a stop, else finished.
    RunEnd endOfRun() const;
    // The three readout modes; each cleans up and returns the closing event, which the
    // thread sends as its last act on the device.
    RunEnd normalAcquisition();
    RunEnd sparseAcquisition();
    RunEnd burstAcquisition();
    // Reopens the board after a failed transfer; `cause` leads the text of the outcome.
    int recoverDevice(const char* cause);
    // Reports frame `index` of the run, from the queued dispatcher's thread or at once;
    // nothing once the run has been stopped.
    void frameReady(long index, bool queued);
    // The queued dispatcher's callback: hands the event to the core's event function (a
    // frame only while the run has not been stopped).
    static void queuedEvent(uint32_t event, long value, void* user);
    int readFlashParameters();
    void createParameters();
    void logFunction(const char* name);
    bool boardReady() const { return board != nullptr && cmdMgr != nullptr && connected && !boardGone; }
    // "Device not connected" (code 1) without a board; "... or no chip" with needChip.
    bool checkBoard(bool needChip, int* rc);
    void setShutterTicks();
    // Waits (bounded) until a running acquisition thread has ended, after asking it to abort.
    void stopAcqThread();
    static int debugLogChanged(zv::IParam* param, bool read, long user);

    HwMultiEventDispatcher queuedDispatcher;
    FPDev* board = nullptr;
    Mpx2CmdMgr* cmdMgr = nullptr;
    std::unique_ptr<Mpx2Flash> flash;
    HandedData<TpxPixels> sparseData;
    IBBiasParams biasParams;
    HandedData<zv::IBinaryMultiMpxFrame> burstData;
    std::string firmwareFilePath = "vessatpx.rbf";
    std::string firmwareVersion;
    std::string boardSerial;
    std::string deviceIdText;
    std::string settingsPath;
    Buffer<uint8_t> frameBuffer;
    Buffer<uint8_t> sparseBuffer;
    double cachedVoltage = 0.0;
    double cachedCurrent = 0.0;
    std::atomic<bool> running{false};
    std::atomic<bool> sparseRunning{false};
    std::atomic<bool> burstRunning{false};
    AcqRunState acqThread;
    // Set by the command manager when a board call failed as it does for a vanished board;
    // cleared whenever the board is opened again.
    std::atomic<bool> boardGone{false};
    std::atomic<bool> abortFlag{false};
    bool compressed = false;
    bool hwStartTrigger = false;
    bool hwStopTrigger = false;
    uint32_t triggerSettings = 0;
    bool showMessage = true;
    uint32_t acqCount = 0;
    double acqTime = 0.0;
};

} // namespace HwVessa
