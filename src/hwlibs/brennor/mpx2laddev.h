// A Brennor Medipix2/Timepix ladder: several new-firmware readout boards (each an Mpx2Dev of
// its own, created and owned here: the members) offered to the core as one Medipix2 device.
// The members' chips are numbered member after member, the ladder's matrix is the members'
// matrices one after another, and every operation of the core is fanned out to the members
// in member order. No chip layout of its own: the core lays the chips out by its default.
//
// Acquisition: one detached thread steps all members per frame (all exposures started, then
// all waited for), waits until the core has taken the previous frame, reads the members
// (one after the other, or each on a thread of its own with "ParallelReadout") and announces
// the frame. A member whose exposure fails is recovered (at most "RecoverAttemptCount"
// attempts) and the frame repeated; a failed read repeats the frame at most that many times.
// The series ends with exactly one of events 2, 4 or 6.
//
// Locks: the acquisition lock is held by the DAC, analog, pixel-configuration and matrix
// operations and by the acquisition thread from a frame's exposures to the end of its read
// (released before the frame is announced). closeDevice and the destructor stop a running
// series and wait (bounded) for its thread before the members are closed.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "hweventdispatcher.h"
#include "ladcommon.h"
#include "mpx2dev.h"
#include "zv/IHwDevMpx2.h"

namespace HwBrennor {

// One member's read on a thread of its own (parallel readout); done is its last write.
struct ThreadObject {
    Mpx2Dev* member = nullptr;
    int result = 0;
    std::atomic<bool> done{false};
};
void readThread(void* record);

class Mpx2LadDev : public LadDev<zv::IHwDevMpx2, Mpx2Dev> {
public:
    // members: the member descriptions, sorted by the library. libLog is borrowed.
    Mpx2LadDev(zv::IZarvo* core, const char* logsDir, FileLog* libLog, const char* settingsPath,
               const std::vector<std::string>& members);
    ~Mpx2LadDev() override;

    // ---- zv::IHwDev ----
    int deviceType() override { return ZV_DEVTYPE_MPX2; }
    // Creates and initialises one member per description (failing ones are left out). 0; -1
    // when no member chip was found.
    int initDevice() override;
    // Stops a running series, closes and deletes the members. 0; harmless twice.
    int closeDevice() override;
    // A frame of chip count x 256 by 256 16-bit values; null when readMatrix fails.
    zv::IData* lastData() override;

    // ---- zv::IHwDevMpx ----
    int resetMedipix() override;
    int eraseMatrix() override;
    // Prepares every member and starts the series thread. 0; 1 a member's preparation failed
    // or the ladder is not connected; -1018 the thread cannot be created.
    int startAcquisition(uint32_t count, double time) override;
    // Asks the series to end after the frame in progress (event 6). 0.
    int stopAcquisition() override;
    int setAcqMode(uint32_t) override { return 0; }
    int setDacs(const uint16_t* values, uint32_t count, int chip) override;
    int setBias(double volts) override;
    // Not measured by the ladder: 0.0 into each value given, -1026.
    int biasVoltageCurrentSense(double* volts, double* current) override;

    // ---- zv::IHwDevMpx2 ----
    int devMpx2Info(zv::_devMpx2Info* out) override;
    // values: dacCount values per ladder chip; chip -1 writes every member, another chip only
    // its owner (with the owner's slice). 0; 1 a member failed or no member owns the chip;
    // -1005 too few values.
    int setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int senseChip, int dacCode, int mode,
                    uint32_t value) override;
    int setExtDacValue(double) override { return 0; }
    // The ladder's matrix (chip count x 65,536 values). While a series runs, the frame the
    // series read last; otherwise read from the members now. 0; 1 a short buffer (the
    // series is released all the same) or a failed member read.
    int readMatrix(uint16_t* matrix, size_t size, bool convert) override;
    int writeMatrix(const uint16_t* values, size_t size, bool convert) override;
    // One byte per pixel, converted with the Timepix table. 0; -1005 fewer bytes than pixels.
    int setPixelCfg(const uint8_t* bytes, size_t count) override;
    int sendTestPulses(uint32_t, double, double) override { return 0; }
    int setTimepixClock(double* clock) override;
    bool isTimepix() override { return true; }

    // ---- the class's own ----
    virtual int enableDataCompression(bool) { return ZV_ERR_NOT_SUPPORTED; }
    virtual bool isDataCompressionEnabled() { return false; }
    virtual bool supportsDataCompression() { return false; }
    // The series, on its thread.
    virtual void acqFunc();

    // Reads every member into its first stream buffer (serially, or in parallel with
    // "ParallelReadout"); a member that fails is recovered. 0, or the code of the last
    // member whose read failed.
    int readMatrixesFromDevices();
    // "Reconnecting device %s ..." and up to "RecoverAttemptCount" attempts of the member's
    // recovery (and its preparation while a series runs). 0 or -1.
    int recoverDevice(Mpx2Dev* member);

    // State for tests.
    int recoverAttemptCount() const { return recoverAttempts; }
    int preShutterClockCount() const { return psCount; }

    static void acqFuncWrapper(void* ladder);
    // The pre-shutter parameters refuse what the members' register fields cannot hold.
    static int preShutterChanged(zv::IParam* param, bool read, long user);

private:
    void initParameters();
    void loadSettings();
    int prepareAcq();
    // Ends the series: dispatcher stopped, busy 0, running cleared, one closing event.
    void finishSeries(bool failed);

    Event frameTaken;
    zv::_devMpx2Info mpx2Info{};
    int recoverAttempts = 5;
    int32_t psCount = 10;
    int32_t psDivider = 2;
    int32_t psDelay = 10;
    bool parallelReadout = false;
};

} // namespace HwBrennor
