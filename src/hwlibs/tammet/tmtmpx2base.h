// What the two Tammet Medipix2/Timepix readouts share whatever their firmware: the FTDI chip and
// the command manager (Cmd: the Brennor-family manager of Mpx2Dev, the 6-byte frame manager of
// UMpx2Dev), the readiness and size checks, the acquisition thread's start, end and abort, the
// frame slots of the double buffer, and the matrix write and DAC set-up up to what goes on the
// wire, which each device sends its own way.
#pragma once

#include "ampx2dev.h"
#include "doublebuffer.h"
#include "ftdidev.h"
#include "ftdilinked.h"
#include "hweventdispatcher.h"
#include "threadwait.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#ifndef ZV_DEVINFO_TYPE_TAMMET
#define ZV_DEVINFO_TYPE_TAMMET 5
#endif

namespace HwTammet {

// How one readout describes itself before it is connected.
struct TmtMpx2Identity {
    uint32_t vendor;
    double acqTimeMin;
    uint32_t acqModes;
    // The third value of the Medipix2 record (the test-pulse charge step).
    double testPulseStep;
};

template <class Cmd>
class TmtMpx2Base : public AMpx2Dev, public FtdiLinked {
public:
    bool linkLost() override { return transportLost(devLock, ftdi, connected, acqThread); }
    // Stops the acquisition thread (bounded) before anything it uses is released.
    ~TmtMpx2Base() override;

    void setEventFunc(zv::HwDevEventFunc func, void* user) override;
    int closeDevice() override;
    int setAcqMode(uint32_t mode) override;
    double adcValue(uint32_t index) override { return getADCValue(index, true); }
    // Chip count x 14 (Timepix) or 15 values; they are kept, then sent by sendDacs.
    int setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int codeChip, int dacCode, int mode,
                    uint32_t testPulseMask) override;
    // Checked, converted when asked and serialised; sendMatrixStream moves the stream.
    int writeMatrix(const uint16_t* values, size_t count, bool convert) override;
    // "InterDevSync" and "ChipCount" of the settings file.
    int loadSettings(const char* path) override;
    // Settings loadSettings refused, for the log once it is open (openBoard).
    std::vector<std::string> refusedSettings;

    // ADC channel raw, or in volts when scaled.
    virtual double getADCValue(uint32_t channel, bool scaled) = 0;

    // The serial text of an FTDI description: what follows its first ": ", without the last
    // two characters when it holds " A"; empty without ": ".
    static std::string serialOf(const std::string& description);

    // For the library and the tests.
    const std::string& firmware() const { return firmwareText; }
    const std::string& serialTextValue() const { return serialText; }
    bool acquisitionRunning() const { return running; }
    bool threadActive() const { return acqThread.threadAlive(); }
    uint32_t chips() const { return chipCount; }
    bool hasChip() const { return !noChip; }

protected:
    TmtMpx2Base(const char* description, zv::IZarvo* core, const char* logDir, const char* settingsPath,
                const char* channel, const TmtMpx2Identity& identity);

    int readFrameMatrix(uint8_t* pixels, uint64_t byteCount) override;

    // The command manager over the FTDI chip just created.
    virtual Cmd* newCommandManager() = 0;
    // What else holds the command manager; released first (under devLock) when the board goes.
    virtual void releaseBoardParts() {}
    // The DAC stream of setMpx2Dacs; out has room for chip count x 33 bytes.
    virtual int sendDacs(const uint16_t* values, size_t count, unsigned char* out, int senseChip, int senseDac,
                         int senseType, uint32_t flags) = 0;
    // The serialised matrix of writeMatrix; callers hold devLock. 0 or the failing code.
    virtual int sendMatrixStream(const std::vector<unsigned char>& stream) = 0;

    // The start of initDevice: the previous thread ended, the base initialised, the log at
    // debug level (with the library version and the device name when libVersion is given),
    // and the FTDI chip opened with a new command manager. 0, or the code of what failed
    // (the log is closed when the chip cannot be opened).
    int openBoard(const char* libVersion);
    void section(const char* name);
    // "Device not connected" / "... or no chip" (code 1) when the board is not usable.
    bool checkReady(bool needChip, int* rc);
    bool boardReady() const { return ftdi != nullptr && cmd != nullptr && connected; }
    // Chip count x 65536 values fit the caller's array: else -1005 naming both sizes.
    int checkMatrixSize(size_t count, const char* what);
    // A matrix the caller gives: the board ready with a chip, an array (else nullCode) that fits.
    int checkMatrixArgs(const uint16_t* values, size_t count, const char* what, int nullCode);
    // The DAC stream of values (chip count x 32 bytes after a leading 0), or -1005 when too few
    // values are given.
    int dacStream(const uint16_t* values, size_t count, int senseChip, int senseDac, int senseType, uint32_t flags,
                  std::vector<unsigned char>& stream);
    // The identifying DAC values of every chip of the chain.
    std::vector<uint16_t> idDacs() const;
    // False with *rc set when an interface DAC is not to be set: the board not ready, negative
    // volts (nothing to do, 0) or an index above 3.
    bool interfaceDacArgs(uint32_t index, double volts, int* rc);

    // The acquisition thread: asked to abort, then waited for (bounded). false when it did
    // not end in time.
    bool stopAcqThread();
    // Waits (bounded) until the previous acquisition thread has ended by itself; report logs
    // the one that did not. A start from that run's closing event, on its thread (which only
    // returns after it), does not wait: the run has ended.
    bool waitThreadEnd(bool report = true);
    // Sets the abort flag and wakes whatever the thread waits on.
    void signalAbort();
    // The board ready with a chip and a finite, non-negative time: 0 or the code.
    int checkAcqStart(double time);
    // A new run's flags, frame count and time.
    void beginRun(uint32_t count, double time);
    // Starts the acquisition thread, marked alive: 0 or the code (logged).
    int startRunThread();
    // Sends event 4 for the frame (and nothing after it) when the run is given up.
    void failRun(long value);
    // The run's last event (unless it failed), then the thread is free.
    void finishRun();
    // The double buffer's write slot: false when there is none.
    bool takeWriteSlot(unsigned char** target, size_t* capacity);
    // Event 1 of a burst frame: queued, but the last one directly after the queue.
    void reportQueuedFrame(uint32_t frame);
    // Where a run stands: its next frame, and whether that frame is already a retry.
    struct FrameCursor {
        uint32_t frame = 0;
        bool retried = false;
    };
    // The end of one frame. A failed frame is taken again once when recover() brings the
    // board back, else the run fails (event 4 with failValue; a burst's queue ends first); a
    // good one is reported (queued in a burst) and the cursor moves on. false ends the run.
    bool frameDone(FrameCursor& at, bool failed, bool burst, long failValue, const std::function<bool()>& recover);

    FtdiDev* ftdi = nullptr;
    Cmd* cmd = nullptr;
    DoubleBuffer<unsigned char> frames{0, false};
    HwMultiEventDispatcher queued;
    std::string description;
    std::string settingsPath;
    std::string channel;
    std::string firmwareText;
    int settingChipCount = 0;
    bool interDevSync = false;
    std::atomic<int> trgMode{0};
    std::atomic<bool> running{false};
    std::atomic<bool> burstRunning{false};
    std::atomic<bool> abortFlag{false};
    AcqRunState acqThread; // the run (ended before its closing event) and its thread
    // Set when the run reported event 4: nothing follows it.
    std::atomic<bool> runFailed{false};
    uint32_t acqCount = 0;
    double acqTime = 0.0;
};

} // namespace HwTammet
