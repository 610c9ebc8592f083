// A Brennor Medipix3 ladder: several Medipix3 readout boards (each an Mpx3Dev of its own,
// created and owned here) offered to the core as one Medipix3 device, with the chip
// numbering and matrix layout of the Medipix2 ladder (see mpx2laddev.h) and 32-bit values.
//
// Acquisition: every member runs its own series thread (the first member is the trigger
// master, the others follow its trigger output). Each member's events reach devEventFunc on
// the member's thread through one DevEventInfo record per member: for each member frame the
// handler waits until the core has taken the previous ladder frame, copies the member's
// frame into its slice of the ladder's frame buffer and signals the ladder's thread, which
// announces the ladder frame once every member has signalled. A member that fails (its
// event 4, or a failed copy of its frame) fails the series: the members are stopped and the
// ladder ends with event 4. The series ends with exactly one of events 2, 4 or 6.
//
// Locks: the acquisition lock is taken by setDacs, analogValue, senseDac, setPixelCfg and
// writeMatrix, never by the series thread. A member's frame slice is written only by its
// handler, between the record's frame-taken and member-done events. closeDevice and the
// destructor stop a running series and wait (bounded) for the ladder's thread; the members
// then end their own threads as they are closed, before the records are freed.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "hweventdispatcher.h"
#include "ladcommon.h"
#include "mpx3rdev.h"
#include "zv/IHwDevMpx3.h"

namespace HwBrennor {

class Mpx3LadDev;

// The hand-over of one member's frames (one per member, in member order).
struct DevEventInfo {
    Mpx3LadDev* ladder = nullptr;
    Mpx3Dev* member = nullptr;
    uint64_t index = 0;
    // Set when the core has taken the ladder's frame and at the start of a series.
    Event frameTaken;
    // Set by the member's handler when it has finished with a member event 1, 4 or 6.
    Event memberDone;
    // The member event last handled (4 also for a frame that could not be copied).
    std::atomic<int> lastEvent{0};
};

class Mpx3LadDev : public LadDev<zv::IHwDevMpx3, Mpx3Dev> {
public:
    static constexpr size_t kDacsPerChip = 27;
    static constexpr size_t kCfgBytesPerChip = 131072;

    // members: the member descriptions, sorted by the library. libLog is borrowed.
    Mpx3LadDev(zv::IZarvo* core, const char* logsDir, FileLog* libLog, const char* settingsPath,
               const std::vector<std::string>& members);
    ~Mpx3LadDev() override;

    // ---- zv::IHwDev ----
    int deviceType() override { return ZV_DEVTYPE_MPX3; }
    // Creates and initialises the members, connects their events. 0; -1 without member chips.
    int initDevice() override;
    int closeDevice() override;
    // A frame of chip count x 256 by 256 32-bit values; null when readMatrix fails.
    zv::IData* lastData() override;

    // ---- zv::IHwDevMpx ----
    int resetMedipix() override;
    int eraseMatrix() override;
    // Prepares and starts every member, then the ladder's thread. 0; 1 a member could not be
    // prepared or started (the started ones are stopped) or not connected; -1018 the thread
    // cannot be created.
    int startAcquisition(uint32_t count, double time) override;
    int stopAcquisition() override;
    int setAcqMode(uint32_t mode) override;
    // 27 values per ladder chip; chip -1 for all, another only its owner. 0; 1 a member
    // failed or no member owns the chip; -1005 too few values.
    int setDacs(const uint16_t* values, uint32_t count, int chip) override;
    int setBias(double volts) override;
    // The first member's bias voltage and current (the values cached before a series while
    // it runs). 0; -1 when both are 0.0.
    int biasVoltageCurrentSense(double* volts, double* current) override;

    // ---- zv::IHwDevMpx3 ----
    int devMpx3Info(zv::_devMpx3Info* out) override;
    // The ladder's matrix: while a series runs a copy of the frame buffer, otherwise read
    // from the members now. Releases the members for their next frame. 0; 1 a short buffer
    // or a failed member read.
    int readMatrix(uint32_t* matrix, size_t size, bool convert) override;
    int writeMatrix(uint32_t* values, size_t size, bool convert) override;
    // Two bytes per pixel. 0; 1 a member failed; -1005 fewer bytes than the chips need.
    int setPixelCfg(const uint8_t* bytes, size_t count) override;
    int sendTestPulses(uint32_t count, double period, const uint8_t* ctpr) override;
    // The owning member's sense DAC. 1 "Invalid chip index: %u" when no member owns the chip.
    int senseDac(uint32_t chip, uint32_t dac) override;
    int setExtDac(uint32_t, uint32_t, double) override { return ZV_ERR_NOT_SUPPORTED; }
    int setConfig(zv::_mpx3Config config) override;
    bool isFWReverted() override { return false; }
    bool confirmFWReversion(bool) override { return false; }

    // ---- the class's own ----
    // The series, on its thread.
    virtual void acqFunc();
    // A member event, on the member's thread.
    void devEventFunc(uint32_t type, long value, DevEventInfo* record);

    static void acqFuncWrapper(void* ladder);
    static void devEventFuncWrapper(uint32_t type, long value, void* record);
    static int paramReadSetFunc(zv::IParam* param, bool read, long user);

    // State for tests.
    bool debugLogEnabled() const { return debugLog; }

private:
    void initParameters();
    void loadSettings();
    void logFunction(const char* title, bool separator = true) { ladLog.heading(title, separator); }
    static uint32_t memberChips(Mpx3Dev* member);
    // Copies member index's frame into its slice of the frame buffer. 0 or the member's code.
    int readMatrixFromDevice(size_t index);
    // Releases every member's handler for the next frame.
    void setMatrixRead();
    int prepareAcq();
    // Waits, bounded, until the acquisition thread of every member has ended: a failed start
    // and the end of a series are reported only once the members are idle, so that the next
    // start does not find one of them still running (or about to run) its last series.
    void waitForMembers();
    // Stops every member, waits for their threads, then erases their matrices.
    void stopMembers();
    // Asks every member to stop, then waits for each to be between frames.
    void stopEveryMember();
    void eraseMembers();
    void onWriteParam(zv::IParam* param);

    std::vector<DevEventInfo*> records;
    zv::_devMpx3Info mpx3Info{1000, 10000.0, 10000.0, 0.000236};
    std::vector<uint32_t> frameBuffer;
    // From a successful start to the end of the ladder's thread: member handlers wait for
    // the core only while it is set.
    std::atomic<bool> seriesActive{false};
    uint32_t acqMode = 0;
    double biasVoltage = 0.0;
    double biasCurrent = 0.0;
    bool debugLog = false;
};

} // namespace HwBrennor
