// The core's pixel-device base class: the set-up of a pixel detector over its hardware
// device (identity of the chip set, chip layout, sensor description and polarity, bias with
// an optional external bias source, sensor refresh, ADCs, reconnection, closing) and the
// storage of its configuration (settings keys, default, per-chip and factory files, the
// device's own memory). The chip families derive from it and from their interfaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "data/multichiplayout.h"
#include "badpixels.h"
#include "outputnames.h"
#include "devices/dev.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IHwDevMpx.h"
#include "zv/IMpxPixCfg.h"
#include "zverrors.h"

#define ZV_SENSOR_TYPE_SI "Si"
#define ZV_SENSOR_THICKNESS_DEFAULT 300.0 // micrometres
#define ZV_SENSOR_PITCH_DEFAULT 55.0      // micrometres

#ifndef ZV_DEVINFO_TYPE_VESSA_DASKOR
#define ZV_DEVINFO_TYPE_VESSA_DASKOR 16
#endif

#ifndef ZV_DEVINFO_TYPE_KAVLO
#define ZV_DEVINFO_TYPE_KAVLO 4
#endif

#ifndef ZV_INTERPOL_FLAG_BAD_COLUMNS
#define ZV_INTERPOL_FLAG_BAD_COLUMNS 1
#endif

namespace zv {

inline constexpr uint32_t MPX_DEVICE_MUTEX_WAIT_MS = 4000;
// How long closing or destroying a device waits for an aborted continuous acquisition.
inline constexpr uint32_t CONTINUOUS_END_WAIT_MS = 15000;
// How long a hardware run may go without any report once it should have ended (or was
// aborted) before the engine takes the hardware as no longer answering.
inline constexpr double HW_ANSWER_LIMIT_S = 5.0;
// The same after an abort: well inside the abort's own wait (2 s, then 5 s), so a hardware that
// ignores the stop ends the run before the abort gives up on it, even on a loaded machine.
inline constexpr double HW_ABORT_ANSWER_LIMIT_S = 2.0;
inline constexpr const char* MPX_DEVICE_MUTEX_TEXT = "Cannot perform operation - device is busy or locked.";
// The busy lock's refusal (-1024): another thread's operation or a running acquisition.
inline constexpr const char* MPX_DEVICE_LOCK_TEXT =
    "Cannot perform operation - The device is busy or acquisition is running.";

class DataMgr;
class IData;
class IDataMgr;
class IDevKilovolt;
class IMpxFrame;
class ISettings;

// The sensor of one chip.
struct ChipSensorInfo {
    std::string type = ZV_SENSOR_TYPE_SI;
    double thickness = ZV_SENSOR_THICKNESS_DEFAULT; // micrometres
    double pitch = ZV_SENSOR_PITCH_DEFAULT;         // micrometres
};

// Result of an acquisition whose data could not be saved.
inline constexpr int MPX_ACQ_SAVE_FAILED = -5003;



// A file name without the place inside the file that may follow it after a ':' (as in
// out/scan.h5:/frames, which names out/scan.h5). Null gives the empty text.
std::string getFileNameWithoutSubPath(const char* path);

// Every pixel device of the core derives from DevMpx, and a data object is a device frame
// only when its device is one (a run-time type test on the IDev pointer). The type
// information is therefore visible across libraries: a test against a hidden copy would
// never match.
//
// DevMpx is not an interface implementation itself: it has a member for every IDevMpx
// operation, and DevMpxIface (below) joins it with a family interface.
class ZV_TYPE_VISIBLE DevMpx : public Dev {
public:
    // Creates the device's events and installs its event function on the hardware device.
    // The hardware device belongs to its library, the data manager to the core.
    explicit DevMpx(IHwDevMpx* hwDev = nullptr, DataMgr* dataMgr = nullptr);
    ~DevMpx() override;

    DevMpx(const DevMpx&) = delete;
    DevMpx& operator=(const DevMpx&) = delete;

    // ---- Device-base operations answered here
    int reconnect() override;
    int loadFactoryConfig() override;
    int loadConfigFromFile(const char* path) override;
    int saveConfigToFile(const char* path) override;
    int loadConfigFromSettings(ISettings* settings) override;
    int saveConfigToSettings(ISettings* settings) override;
    std::pair<std::string, std::string> foreignConfigDetector(const ISettings* store) const override;
    int defaultConfigFileNameString(IString* path) override;
    bool hasDefaultConfig() override;
    int executeCE(uint16_t command, void** args, void* result) override;
    int initDevice() override;
    int closeDevice() override;
    void loadIniSettings(ISettings* mainSettings) override;
    // Null: only a chip family has an interface view.
    IDev* idev() override;
    void onAllDevicesInitialized() override;
    void onHwEventFunc(uint32_t event, long value) override;
    void namesFor(const _DevInfo& record, std::string* fullName, std::string* id) override;

    // ---- IDevMpx operations, in the interface's order
    virtual int resetMedipix();
    virtual int doSimpleAcquisition(uint32_t count, double time, uint32_t fileType, const char* fileName);
    virtual int doSimpleIntegralAcquisition(uint32_t count, double time, uint32_t fileType, const char* fileName);
    virtual int doAdvancedAcquisition(uint32_t count, double time, uint32_t acqType, uint32_t acqMode,
                                      uint32_t fileType, uint32_t fileFlags, const char* fileName);
    virtual int doAdvancedIntegralAcquisition(uint32_t count, double time, uint32_t acqType, uint32_t acqMode,
                                              uint32_t fileType, uint32_t fileFlags, const char* fileName);
    virtual int doAcquisition(const _MpxAcqParams* params, const _MpxRepeatParams* repeat, const void* specific);
    virtual int doContinuousAcquisition(uint32_t count, double time, uint32_t acqMode);
    virtual int doDigitalTest(unsigned* badPixels, unsigned* result, IMpxFrame** frame);
    virtual int abortOperation();
    virtual bool isAcquisitionRunning();
    virtual bool isAcquisitionAborting();
    virtual uint32_t supportedAcqModes();
    virtual uint32_t supportedAcqTypes();
    virtual uint32_t acqDataCount();
    virtual uint32_t acqFrameCount();
    virtual double acqTimeMin();
    virtual double acqTimeMax();
    virtual IData* acqDataLocked(uint32_t index, uint32_t timeoutMs);
    virtual IData* acqDataRefInc(uint32_t index);
    virtual IData* lastAcqDataRefInc();
    virtual IData* lastAcqDataLocked(uint32_t timeoutMs);
    virtual IMpxFrame* lastAcqFrameRefInc();
    virtual IMpxFrame* acqFrameRefInc(uint32_t index);
    virtual int supportedDataFormats(unsigned* formats, size_t* count);
    virtual IMpxDacs* dacs();
    virtual IMpxDacs* createCopyOfDacs();
    // Busy lock and device mutex, then setBiasImpl.
    virtual int setBias(double volts);
    virtual double bias();
    virtual double biasMin();
    virtual double biasMax();
    // The last measured value when another thread holds the busy lock.
    virtual double biasVoltageSense();
    virtual double biasCurrentSense();
    virtual bool isBiasSenseSupported();
    virtual bool isSensorRefreshEnabled();
    // -1026 "Sensor refresh is not supported." without steps and without a hardware refresh.
    virtual int enableSensorRefresh(bool enable, double seconds);
    virtual int doSensorRefresh();
    virtual bool isSensorRefreshSupported();
    virtual int sensorRefreshString(IString* text);
    // Keeps the text as given and parses its steps. 0.
    virtual int setSensorRefresh(const char* text);
    // Chip -1: the first chip (getters) or every chip (setters). -1005 "No chip connected"
    // or "Invalid chip index (%d)"; the double getters return the code as a double.
    virtual int sensorTypeString(int chip, IString* text);
    virtual double sensorThickness(int chip);
    virtual double sensorPitch(int chip);
    virtual int setSensorType(int chip, const char* type);
    virtual int setSensorThickness(int chip, double thickness);
    virtual int setSensorPitch(int chip, double pitch);
    virtual int setDacs(const IMpxDacs* dacs);
    // The device's own pixel configuration; it belongs to the device and stays valid while
    // the device lives.
    virtual IMpxPixCfg* pixCfg() = 0;
    virtual IMpxPixCfg* createCopyOfPixCfg();
    virtual int setPixCfg(const IMpxPixCfg* cfg);
    virtual int eraseMatrix();
    virtual uint32_t width();
    virtual uint32_t height();
    virtual uint32_t dataType();
    virtual uint32_t pixelCount();
    // Number of chips of the device. Never fails.
    virtual uint32_t chipCount();
    virtual uint32_t chipType();
    virtual int chipIDsList(IStrList* ids);
    virtual int chipIDSummaryStr(IString* text);
    virtual int refreshDacs();
    virtual int refreshPixelCfg();
    virtual bool isPolarityPositive(int chip);
    virtual int setPolarityPositive(int chip, bool positive);
    virtual int chipLayout(unsigned* width, unsigned* height, unsigned* order, unsigned* angles);
    virtual int setChipLayout(uint32_t width, uint32_t height, const unsigned* order, const unsigned* angles);
    virtual uint32_t adcCount();
    virtual double adcValue(uint32_t index);
    virtual int doSoftwareTrigger(uint32_t index);
    virtual bool isReadyForSoftwareTrigger(uint32_t index);
    virtual int registerBeforeSaveDataEvent(BeforeSaveDataFunc func, long user);
    virtual int unregisterBeforeSaveDataEvent(BeforeSaveDataFunc func, long user);
    virtual bool isConfigInDeviceSupported();
    virtual bool hasConfigInDevice();
    // Reads the configuration kept in the device's memory and loads it.
    virtual int loadConfigFromDevice();
    // Stores the configuration in the device's memory.
    virtual int saveConfigToDevice();
    virtual int enableInterpolationOfMaskedPixels(bool enable, uint32_t flags);
    virtual bool isInterpolationOfMaskedPixelsEnabled();
    virtual bool isTriggerMaster();

    // ---- Hooks of the families
    // Nothing to load from the hardware's in-device parameters here. 0.
    virtual int loadConfigFromInDevParams();
    // Writes spacing configuration index of a spacing x spacing grid (0, 0: the full
    // configuration again). Only a family with a pixel configuration can: -1026 here.
    virtual int setSpacingPixCfg(uint32_t spacing, uint32_t index);
    virtual int setTestPulseSpacingPixCfg(uint32_t spacing, uint32_t index, bool flag);
    virtual int analogDac(uint32_t dacIndex, uint32_t chip, double* value, bool flag);
    // Called after setChipLayout. 0.
    virtual int chipLayoutChanged();
    // Merges the per-chip configuration files and loads them; -1010 when one is missing.
    virtual int loadConfigFromChipConfigs();
    // Replaces the refresh steps by those of the text. 0.
    // Steps "seconds,factor;..."; a step time beyond MAX_SENSOR_REFRESH_STEP_SECONDS or more
    // than MAX_SENSOR_REFRESH_STEPS steps is refused (-1005 with the reason) and the steps
    // stay as they were.
    virtual int loadSensorRefreshFromString(const char* text);
    static constexpr double MAX_SENSOR_REFRESH_STEP_SECONDS = 600.0;
    static constexpr size_t MAX_SENSOR_REFRESH_STEPS = 100;
    // Runs one refresh under the device mutex: the hardware's own, or the steps.
    virtual int doSensorRefreshImpl();
    // Sets the bias under the device mutex, clamped to the limits, on the external source
    // when one is attached, else on the hardware; fires "BiasChanged".
    virtual int setBiasImpl(double volts);
    // Attaches the bias source that ExtBiasSerial names, when there is none yet.
    virtual void initExtBias();
    // -1024 "Cannot perform operation - The device is busy or acquisition is running.".
    virtual int logLockError();
    // Refreshes the map of pixels to interpolate from the pixel configuration; nothing here.
    virtual void fillInterpolationBadPixelsFromPixCfg();

    // ---- Hooks of the acquisition engine
    virtual int doNormalAcquisition();
    // A test-pulse series with the family's record; nothing here. 0.
    virtual int doTpAcquisition(const void* specific);
    // The test-pulse series of the running acquisition for the families that pulse one
    // spacing pattern at a time: each step sets the pulsed pixels of the record's spacing
    // index (manualTpBits handed on), erases the matrix, sends the pulses (a failure logged as
    // "Test pulse acquisition failed" with the hardware's text) and reads the frame as if the
    // hardware had reported it. After the series, however it ended, no pixel stays pulsed.
    // The first failure, else the result of that reset.
    int runTestPulseAcquisition(bool manualTpBits, const std::function<int()>& sendPulses);
    // A test-pulse acquisition of count steps (count rounds over the spacing pattern from a
    // spacing of 2): the busy lock and mutex are only tested here (the acquisition takes them
    // itself), then a request of 0.1 s, mode 0, output file type fileType without flags, no
    // integral and no refreshes, with the family's test-pulse record; doAcquisition's result.
    int doSimpleTestPulseRequest(uint32_t count, uint32_t spacing, uint32_t fileType, const char* fileName,
                                 const void* tpParams);
    virtual int doHwAcquisition(uint32_t count, double time);
    // Starts a hardware run of count frames of time seconds (hw: the hardware, which may be
    // the family's view of it); hwAcqRunning is set from just before the start on. A library
    // forgets a stop that reached it before its start: an abort asked meanwhile is passed on
    // to the hardware once more after the start, so that it is never lost. The start's code.
    int startHardwareRun(IHwDevMpx* hw, uint32_t count, double time);
    // Stops the hardware's run (nothing once the hardware was handed back).
    void stopHardwareRun();
    // Waits for the end report of a hardware run of count frames of time seconds. A run that
    // waits for no trigger must have ended after count x time seconds; once that time has
    // passed (at once after an abort), a hardware that reports nothing for HW_ANSWER_LIMIT_S
    // plus one frame's time (HW_ABORT_ANSWER_LIMIT_S after an abort) has stopped answering:
    // the run is stopped and ends with -1008, or -1007 after an abort.
    void waitForAcqFinish(uint32_t count, double time);
    // A run that ends with an abort asked and no result of its own answers "aborted".
    void endAsAbortedIfAsked();
    // The end of a run that failed (or was aborted) with result: the failure and the run's
    // end are reported, the busy lock let go. Returns result.
    int endRunAsFailed(int result);
    // Takes the hardware's latest data into the acquired-data list. 0 or a logged code.
    virtual int readData();
    // Writes the last acquired data to the current output name. 0, the saver's code or -1027.
    virtual int saveData();
    // The families zero their masked pixels; nothing here. 0.
    virtual int supressMasked(IMpxFrame* frame);
    // A family's last word on a frame read; non-zero refuses it. 0 here.
    virtual int adjustReadFrame(IMpxFrame* frame);
    // A new frame of the frame's size and type that the caller owns, or null.
    virtual IMpxFrame* createIntegralFrame(IMpxFrame* frame);
    // Adds the frame's pixels and acquisition time to the integral frame. An integer sum
    // stops at its type's largest value instead of wrapping (addSaturating).
    virtual int addToIntegralFrame(IMpxFrame* integral, IMpxFrame* frame);
    // sum += frame, pixel by pixel, integer pixels saturating; the families' integral sums.
    static int addSaturating(IMpxFrame* sum, IMpxFrame* frame);
    // The standard metadata items; time -1 takes the acquisition's frame time.
    virtual int addMpxMetaDataToIData(IData* data, double time);
    virtual void deleteAcqData();
    virtual int interpolateBadPixels(IMpxFrame* frame);
    virtual bool isSingleFileType(uint32_t fileType, const char* fileName);
    // Sets abortRequested, stops the hardware once and waits for the run to end: until the
    // hardware has been quiet for timeout (HW_ABORT_ANSWER_LIMIT_S when longer) and
    // ABORT_END_MARGIN_S since the abort or its last report, at most timeout and
    // ABORT_RUN_END_WAIT_S; with signal the waiting acquisition thread goes on at once.
    int abortOperationImpl(double timeout, bool signal);
    // Fires "AcqAborted" while an abort is asked; for the families, the engine never calls it.
    virtual void onAcqAbort();

    // Shows the progress of reading the configuration out of the device on the splash.
    void showSplashLoadingProgress(int percent);
    // The smallest chip ID, "-" and the count for several chips, the one ID, or the serial
    // number when the hardware lists none; asked of the hardware each time.
    std::string getChipIDsSummaryName();
    std::string chipIDsSummaryName(uint32_t serial);

    // The placement and rotation of the chips in the assembled image; frames convert through
    // it while they hold their own lock, the device changes it under the device's lock.
    const MultiChipLayout* multiChipLayout() const { return &chipsLayout; }

    // The records of the device's own pixel configuration and the chip layout they are read
    // through are read, copied and replaced (a send to the chips, a configuration set from
    // another one or loaded from settings, the C API's reads) only under this lock. The chips
    // are written from a copy taken under it; only a configuration load, which writes the
    // loaded records to the chips at its end, still holds it then (recursive), and only the C
    // API's reads of the records wait for that. The configuration's own operations take it
    // too (pixCfgRecordsMutex), from whatever thread calls them, and write to the chips after
    // letting it go.
    std::unique_lock<std::recursive_mutex> lockPixCfgRecords()
    {
        return std::unique_lock<std::recursive_mutex>(pixCfgRecordsLock);
    }

    // The event function installed on the hardware device; user is the device.
    static void hwEventFunc(uint32_t event, long value, void* user);

protected:
    class Guard;
    class MutexHold;
    class BusyHold;
    class SaveHold;
    class DataLockHold;

    // The wall clock in seconds (with microseconds): acquisition start times, repeat delays
    // and the sensor refresh period are kept in it.
    static double nowSeconds();

    // 0 for a hardware result of 0; else that code, logged as failure followed by the
    // hardware device's last error text in parentheses.
    int hwResult(int rc, const char* failure);
    // The hardware device's last error text (a note of the removal once it was handed back).
    std::string hwLastError();
    // One bias reading, the current or else the voltage: from the external bias source while
    // one is attached, else from the pixel hardware (0 when that fails, and not kept). A busy
    // device answers the last reading kept.
    double biasSense(bool current);
    // One hardware operation under the busy lock and the device mutex (Guard): the lock's
    // -1024, or the hardware's result as hwResult gives it.
    template <class Call>
    int lockedHwCall(const char* failure, Call call);
    // The end of a family's set-up: the device's configuration file when readCfgOnInit asks
    // for it and it loads, else pixCfg and then dacs as the device holds them are written to
    // the chips. The writes report their own failures; none of them ends the set-up.
    void loadOrWriteConfig(IMpxPixCfg* pixCfg, IMpxDacs* dacs);
    // setDacs of a family whose DAC set is own: under the device guard, source (a set of the
    // same Family) copied into own and written to the chips; the chips' refusal is the
    // caller's to know (the device logged it). The lock's -1024, -1005 for a null source or
    // one of another family (or no own set), else the write's result.
    template <class Family>
    int copyDacsToDevice(Family* own, const IMpxDacs* source);
    // As above, refusing a set that `fits` does not accept (another chip kind or count).
    template <class Family, class Fits>
    int copyDacsToDevice(Family* own, const IMpxDacs* source, Fits fits);
    // refreshDacs of a family: under the device guard, dacs written to the chips again; a
    // failure is logged with the hardware's error text. 0 without a set.
    int rewriteDacs(IMpxDacs* dacs);
    // The spacing operations of a family whose pixel configuration is cfg: cfg's own, or
    // this class's -1026 while the family has none.
    int spacingOfPixCfg(IMpxPixCfg* cfg, uint32_t spacing, uint32_t index);
    int testPulseSpacingOfPixCfg(IMpxPixCfg* cfg, uint32_t spacing, uint32_t index, bool manualTpBits);
    // Under the device guard, cfg's records to the chips through send(bytes, byte count);
    // changedEvent fires when the chips took them. 0 without a configuration, else the lock's
    // -1024 or send's result.
    template <class Send>
    int sendPixCfgUnderGuard(IMpxPixCfg* cfg, uint32_t changedEvent, Send send);
    // Routes the chip's DAC to the sense output of the hardware (of a kind that has one) and
    // reads it into value: 0, or the logged hardware failure with the hardware's error text.
    template <class Hw>
    int senseDacValue(const HwLink<Hw>& link, uint32_t chip, uint32_t dac, double* value)
    {
        HwScope use(*this);
        if (!use)
            return logRemovedError();
        Hw* hw = link.get();
        if (!hw)
            return logError(ZV_ERR_NOT_SUPPORTED, "Could not sense DAC: no hardware");
        if (hw->senseDac(chip, dac) != 0)
            return logError(ZV_ERR_HW_FAILED, "Could not sense DAC: %s", hw->lastError());
        if (hw->analogValue(chip, value) != 0)
            return logError(ZV_ERR_HW_FAILED, "Could not read ADC: %s", hw->lastError());
        return 0;
    }

    // The running or last acquisition.
    struct AcqInfo {
        uint32_t type = 0;
        uint32_t mode = 0;
        uint32_t count = 0;
        uint32_t spacing = 1;
        uint32_t spacingIndex = 0;
        double time = 0.0;
        bool integral = false;
        uint32_t outputType = 0;
        uint32_t outputFlags = 0;
        std::string fileName;
        uint32_t frameIndex = 0;
        uint32_t repeatCount = 0;
        uint32_t repeatIndex = 0;
        uint32_t repeatFlags = 0;
        uint32_t repeatDigits = 0;
        double repeatDelay = 0.0;
        bool continuous = false;
        double serieStartTime = 0.0;
    };

    // A new record for the run being started (on the thread that starts it). The record a
    // report of the hardware is handled with is the one of its run: a new run may start on
    // another thread meanwhile, and must not free the record under the report.
    void createAcqInfo();
    // The record this thread works with: inside a hardware report (RecordScope) the one held
    // for it, otherwise the current one.
    AcqInfo& acqRecord();
    // Holds the current record for the time of one hardware report on this thread.
    class RecordScope {
    public:
        explicit RecordScope(DevMpx& dev);
        ~RecordScope();
        RecordScope(const RecordScope&) = delete;
        RecordScope& operator=(const RecordScope&) = delete;

    private:
        std::shared_ptr<AcqInfo> mHeld;
        const DevMpx* mOuterOwner;
        AcqInfo* mOuterRecord;
    };
    // The interface view that frames and the data manager know this device by.
    IDevMpx* mpxView();
    // Appends under dataLock; a continuous run keeps only its last count objects.
    void addAcqData(IData* data);
    int addFrameToIntegralAndDestroy(IMpxFrame* frame);
    // The run's integral frame, under dataLock: the first acquired object, or else a new one
    // shaped like the frame, zeroed, with its metadata and kept as the first object; null
    // when it cannot be made.
    IMpxFrame* integralFrameFor(IMpxFrame* like);
    void addMultiChipLayoutToFrame(IMpxFrame* frame);
    // Hardware event 1 on the library's thread.
    void onDataReady(long value);
    int checkAcqInfoFileType();
    void prepareRepeatIndex();
    std::string getOutputFileName();
    // The continuous acquisition's loop; a detached thread of its own.
    static void continuousThreadWrapper(void* user);
    void continuousLoop();
    void continuousRounds();
    // Waits until no abort runs.
    void waitForAbortEnd();
    // Called with the busy lock just taken by a start: while an acquisition runs (its
    // listeners on the library's thread hold the lock too), releases it and returns the
    // logged -1024 lock error; else 0.
    int refuseWhileAcquiring();
    // A start refused before it touches anything: the device is closing for good. The
    // logged -1024, or 0.
    int refuseClosing();
    // Called with the busy lock just taken by a start: when this thread is inside a listener
    // of this device's events (the run's data path fires its events under the same manager's
    // lock, so the run could never end), releases the lock and returns the logged -1024;
    // else 0.
    int refuseFromListener();
    void abortForClosing() override;
    void dropToShell() override;

    // The device's locks and how they nest:
    //   - the device guard (Guard: the busy lock and the device mutex) is the outermost;
    //     its last step, inside the mutex, is the admission to the hardware (below);
    //   - pixCfgRecordsLock guards the pixel configuration's records and the chip layout; a
    //     configuration load holds it over its own send to the chips;
    //   - a DAC set's writes lock comes before its values lock, never the other way, and the
    //     values lock is not held while the chips are written;
    //   - extBiasLock is held over every call on the external bias source;
    //   - leaves, under which nothing else is taken: sentPixCfgLock, acqInfoLock, and Dev's
    //     textGuard.
    //
    // The hardware rule. The hardware device belongs to its library, which frees it once a
    // removal returns. Every typed view of it (hwDev, hwMpx, the families' and the
    // instruments' own) is a Dev::HwLink and is reached only inside an admission (Dev::hwEnter:
    // a guard's last step, a HwScope, HwLink::with, or the one call of hw->call()). The
    // hand-over (releaseHardware, on the removing thread) marks the hardware as handed back
    // under the device mutex, waits (bounded) for the admissions of other threads, ends the
    // hardware's reports and lets the library have it; from the mark on every admission is
    // refused, so every guarded call answers -1024 "The device was removed." and nothing
    // reaches the hardware device again. Code that reaches it outside a guard (acquisitions,
    // the library's reports, the getters that need no lock) takes its own admission first.

    // Replaced by createAcqInfo under acqInfoLock; read elsewhere through acqRecord().
    std::shared_ptr<AcqInfo> acqInfo{std::make_shared<AcqInfo>()};
    std::mutex acqInfoLock;
    std::vector<IData*> acqData;
    // Frames held by every acquired object but the last, kept as objects are added and dropped
    // so that counting the served frames does not walk the whole list for every new frame
    // (the last object may still grow, so it is asked each time). Under dataLock.
    uint64_t acqFramesBeforeLast = 0;
    // Frames served out of acqData: acqFramesBeforeLast and the last object's. Under dataLock.
    uint32_t servedAcqFrameCount();
    std::atomic<int> acqResult{0};
    std::atomic<bool> hwAcqRunning{false};
    std::atomic<bool> swTriggerReady{false};
    std::atomic<bool> reconnectOnReadFailure{false};
    // A data-path failure of the current run, kept so that the hardware's end report cannot
    // turn it back into success.
    std::atomic<int> dataPathResult{0};
    double acqStartTime = 0.0;
    Event acqFinishedEvent;
    IMpxFrame* spacingSumFrame = nullptr;
    // An object handed over by lastData that is not kept in acqData (the source of an
    // integral, or one refused), with the one reference the core was given for it. The
    // device may hand it again and again during the run without a new reference, so it is
    // released only when another object takes its place or the run's data are deleted.
    // Under dataLock.
    IData* handedKept = nullptr;
    void keepHandedData(IData* data);
    ThreadSyncObject abortLock;
    ThreadSyncObject dataLock;
    std::vector<uint8_t> badPixelMap;
    // The pixel configuration's records as last sent to the chips (whatever the chips
    // answered), under sentPixCfgLock. The readout zeroes masked pixels by this copy, not by
    // the configuration itself: that one is changed by callers on any thread, and a frame
    // read while a new mask is written would be masked partly with each.
    std::vector<uint8_t> sentPixCfg;
    std::mutex sentPixCfgLock;
    std::recursive_mutex pixCfgRecordsLock;
    // cfg's records (byte count: its byteSize()), copied under the records lock.
    std::vector<uint8_t> pixCfgRecordsCopy(const IMpxPixCfg* cfg);
    // bytes of source's records into target's, under the records lock.
    void copyPixCfgRecords(IMpxPixCfg* target, const IMpxPixCfg* source, size_t bytes);
    // Keeps a copy of records sent to the chips; under the device guard.
    void keepSentPixCfg(const uint8_t* records, size_t size);
    // Runs use(records, byte count) on the records last sent (none: null, 0) under their lock.
    template <class Use>
    void withSentPixCfg(Use use)
    {
        std::lock_guard<std::mutex> hold(sentPixCfgLock);
        use(sentPixCfg.empty() ? nullptr : sentPixCfg.data(), sentPixCfg.size());
    }
    // Registered before-save callbacks in order; changed under the device mutex and
    // callbackLock, walked as a copy taken under callbackLock.
    std::vector<std::pair<BeforeSaveDataFunc, long>> beforeSaveCallbacks;
    std::mutex callbackLock;

    // Builds the chip layout the device starts with: the one-chip default, the hardware's
    // own layout, or the default for its chip count and type.
    void setInitialChipLayout();
    // configsDir or factoryDataDir, "/", the device name, "-", then the given part, ".xml".
    std::string configFileName(const char* dir, const std::string& part);
    // For hardware type 16 the "VESSA" name in the same directory replaces a missing file.
    std::string withVessaFallback(const char* dir, const std::string& path);
    // Sets the external bias source and takes its limits; extBiasLock held.
    void attachExtBias(IDevKilovolt* source);
    static void onDeviceRemovedWrapper(long value, long user);
    void onDeviceRemoved(IDev* device);

    HwLink<IHwDevMpx> hwMpx;
    DataMgr* dataMgr;
    _devMpxInfo mpxInfo{};
    // The hardware's own bias limits, restored when an external source goes away.
    double hwBiasMin = 0.0;
    double hwBiasMax = 0.0;
    // Attached external bias source; another core device, owned by the device manager.
    // Every call on it and every change of it is made under extBiasLock, so a source that
    // is being removed is never used past its removal.
    IDevKilovolt* extBias = nullptr;
    std::mutex extBiasLock;
    bool listensForRemovals = false;
    MultiChipLayout chipsLayout;

    uint32_t evtAcqMeasStarted = 0;
    uint32_t evtAcqFinished = 0;
    uint32_t evtAcqFailed = 0;
    uint32_t evtAcqSerieStarted = 0;
    uint32_t evtAcqSerieFinished = 0;
    uint32_t evtAcqMeasFinished = 0;
    uint32_t evtAcqAborting = 0;
    uint32_t evtAcqAborted = 0;
    uint32_t evtAcqSwTrgReady = 0;
    uint32_t evtBusyChanged = 0;
    uint32_t evtDacsChanged = 0;
    uint32_t evtBiasChanged = 0;
    uint32_t evtCfgSavingProgress = 0;
    uint32_t evtCfgLoadingProgress = 0;
    uint32_t evtFwFlashProgress = 0;

    // Set by an abort (on any thread) and read between the steps of long operations.
    std::atomic<bool> abortRequested{false};
    // When the last abort was asked for, and when the hardware last reported anything (with
    // the number of its reports being handled now): the bound of waitForAcqFinish.
    std::atomic<double> abortRequestTime{0.0};
    // An abort asked from a listener on the library's thread leaves the stop of the hardware
    // to the waiting acquisition.
    std::atomic<bool> abortStopPending{false};
    // Whether the running hardware run was asked to stop (cleared by its start).
    std::atomic<bool> hwStopAsked{false};
    // How long beyond its quiet limit an abort waits for the run's own end steps, and how
    // long beyond its bound it waits at most for a hardware that keeps reporting.
    static constexpr double ABORT_END_MARGIN_S = 0.4;
    static constexpr double ABORT_RUN_END_WAIT_S = 5.0;
    std::atomic<double> lastHwAnswer{0.0};
    // When abortForClosing last stopped the hardware; it stops it again at most every
    // CLOSING_STOP_PERIOD_S while the closing waits.
    std::atomic<double> closingStopTime{0.0};
    static constexpr double CLOSING_STOP_PERIOD_S = 0.5;
    std::atomic<int> hwAnswering{0};
    std::atomic<bool> acqRunning{false};
    // The continuous acquisition's thread is detached: continuousThreadEnded is clear from
    // its start until its last touch of this device (set when no such thread exists), so
    // that closing and destroying the device can wait for it.
    Event continuousThreadEnded{true};
    // Aborts a continuous acquisition whose thread still runs (also one not yet started) and
    // waits for the thread's end. Any thread but that one.
    void endContinuousThread();
    // Ends the continuous thread and takes the device's reports back from the hardware.
    void beforeDestroy() override;

    // Copied from the hardware information when the device is initialised (again by a
    // reconnect, which writes them only when they change: other threads read them freely).
    uint32_t chipCnt = 0;
    uint32_t pixelCnt = 0;
    // Matrix size in pixels: the layout's size in chips times 256. Changed by a configuration
    // load under the device guard while any thread asks for it.
    std::atomic<uint32_t> widthPx{256};
    std::atomic<uint32_t> heightPx{256};
    double currentSenseCache = 0.0;
    double voltageSenseCache = 0.0;
    std::vector<std::string> chipIds;
    // One flag per chip, set = positive.
    std::vector<bool> chipPolarity;
    // (time in seconds, bias factor) per step.
    std::vector<std::pair<double, double>> sensorRefreshSteps;
    std::vector<ChipSensorInfo> chipSensorInfos;
    std::string sensorRefreshText;
    // Set under the device guard (a configuration load, setBias), read by bias() unguarded.
    std::atomic<double> biasVolts{5.0};
    bool sensorRefreshEnabled = false;
    double sensorRefreshTime = 0.0;
    // Seconds since 1970 with microseconds.
    double lastSensorRefreshTime = 0.0;
    // -1 none, 0 the first bias source found, otherwise its serial number.
    int32_t extBiasSerial = -1;
    uint32_t extBiasSrcIndex = 0;
    bool interpolationEnabled = false;
    uint32_t interpolationFlags = 0;
    bool readCfgOnInit = true;
    bool writeCfgOnClose = true;
    // Set while a reconnect has the hardware closed (and after one that failed to open it
    // again): the configuration was saved as the reconnect began, and with the hardware's
    // parameter list gone a later closing save would write the file without it.
    std::atomic<bool> hwLeftClosed{false};
    // The pause between closing and opening the hardware in reconnect.
    uint32_t reconnectDelayMs = 10000;
};

// The busy lock for the calling thread (never waited for), then the device mutex (at most
// 4 s), then the admission to the hardware (-1024 "The device was removed." once it was handed
// back); all released, in the reverse order, when the operation ends.
class DevMpx::Guard {
public:
    explicit Guard(DevMpx& dev) : mDev(dev), mBusyPassed(dev.savesForClosing())
    {
        if (!mBusyPassed && !mDev.busyLock.lock()) {
            mResult = mDev.logLockError();
            return;
        }
        if (!mDev.devMutex.lock(MPX_DEVICE_MUTEX_WAIT_MS)) {
            releaseBusy();
            mResult = mDev.logError(-1024, "%s", MPX_DEVICE_MUTEX_TEXT);
            return;
        }
        if (!mDev.hwEnter()) {
            mDev.devMutex.unlock();
            releaseBusy();
            mResult = mDev.logRemovedError();
        }
    }
    ~Guard()
    {
        if (mResult != 0)
            return;
        mDev.hwLeave();
        mDev.devMutex.unlock();
        releaseBusy();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // 0 when both locks are held, else the logged -1024.
    int result() const { return mResult; }

private:
    void releaseBusy()
    {
        if (!mBusyPassed)
            mDev.busyLock.unlock(false);
    }

    DevMpx& mDev;
    int mResult = 0;
    // The closing's save (savesForClosing): the busy lock was not taken.
    const bool mBusyPassed;
};

// The device mutex alone (at most 4 s), then the admission to the hardware (as Guard).
class DevMpx::MutexHold {
public:
    explicit MutexHold(DevMpx& dev) : mDev(dev)
    {
        if (!mDev.devMutex.lock(MPX_DEVICE_MUTEX_WAIT_MS)) {
            mResult = mDev.logError(-1024, "%s", MPX_DEVICE_MUTEX_TEXT);
            return;
        }
        if (!mDev.hwEnter()) {
            mDev.devMutex.unlock();
            mResult = mDev.logRemovedError();
        }
    }
    ~MutexHold()
    {
        if (mResult != 0)
            return;
        mDev.hwLeave();
        mDev.devMutex.unlock();
    }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

    int result() const { return mResult; }

private:
    DevMpx& mDev;
    int mResult = 0;
};

// The busy lock alone (never waited for), then the admission to the hardware (as Guard),
// released when the scope ends; result() is 0, or the logged -1024 and nothing is held.
class DevMpx::BusyHold {
public:
    explicit BusyHold(DevMpx& dev) : mDev(dev)
    {
        if (!mDev.busyLock.lock()) {
            mResult = mDev.logLockError();
            return;
        }
        if (!mDev.hwEnter()) {
            mDev.busyLock.unlock(false);
            mResult = mDev.logRemovedError();
        }
    }
    ~BusyHold()
    {
        if (mResult != 0)
            return;
        mDev.hwLeave();
        mDev.busyLock.unlock(false);
    }
    BusyHold(const BusyHold&) = delete;
    BusyHold& operator=(const BusyHold&) = delete;

    int result() const { return mResult; }

private:
    DevMpx& mDev;
    int mResult = 0;
};

// Saving the configuration: the busy lock's guard (waited for as long as it takes), then the
// device mutex (at most 4 s); both released, mutex first, when the scope ends. The guard, not
// the busy lock itself: saving is allowed while a client holds the device, yet nobody may take
// or release the lock while the keys are gathered. result() is 0, or the logged -1024 and
// nothing is held.
class DevMpx::SaveHold {
public:
    explicit SaveHold(DevMpx& dev) : mDev(dev)
    {
        mDev.busyLock.guard.lock(ZV_TIMEOUT_INFINITE);
        if (!mDev.devMutex.lock(MPX_DEVICE_MUTEX_WAIT_MS)) {
            mDev.busyLock.guard.unlock();
            mResult = mDev.logError(ZV_ERR_DEVICE_BUSY, "%s", MPX_DEVICE_MUTEX_TEXT);
            return;
        }
        if (!mDev.hwEnter()) {
            mDev.devMutex.unlock();
            mDev.busyLock.guard.unlock();
            mResult = mDev.logRemovedError();
        }
    }
    ~SaveHold()
    {
        if (mResult != 0)
            return;
        mDev.hwLeave();
        mDev.devMutex.unlock();
        mDev.busyLock.guard.unlock();
    }
    SaveHold(const SaveHold&) = delete;
    SaveHold& operator=(const SaveHold&) = delete;

    int result() const { return mResult; }

private:
    DevMpx& mDev;
    int mResult = 0;
};

// The acquired-data lock, waited for as long as it takes.
class DevMpx::DataLockHold : public SyncHold {
public:
    explicit DataLockHold(DevMpx& dev) : SyncHold(dev.dataLock) {}
};

template <class Call>
int DevMpx::lockedHwCall(const char* failure, Call call)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    return hwResult(call(), failure);
}

template <class Family>
int DevMpx::copyDacsToDevice(Family* own, const IMpxDacs* source)
{
    return copyDacsToDevice(own, source, [](const Family*) { return true; });
}

template <class Family, class Fits>
int DevMpx::copyDacsToDevice(Family* own, const IMpxDacs* source, Fits fits)
{
    {
        Guard guard(*this);
        if (guard.result())
            return guard.result();
        if (!source)
            return logError(ZV_ERR_INVALID_ARG, "Cannot set Dacs: dacs cannot be NULL");
        const Family* other = Family::fromDacs(source);
        if (!other || !own || !fits(other))
            return logError(ZV_ERR_INVALID_ARG, "Cannot set Dacs: Incompatible IMpxDacs object.");
        own->copy(other);
    }
    // Outside the guard: the write takes the set's writes lock and then the device, the order
    // a single DAC's write takes them in (holding the device while waiting for the writes lock
    // stalled both for the device mutex's 4 s and refused one).
    return own->setToDevice();
}

template <class Send>
int DevMpx::sendPixCfgUnderGuard(IMpxPixCfg* cfg, uint32_t changedEvent, Send send)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (!cfg)
        return 0;
    const std::vector<uint8_t> records = pixCfgRecordsCopy(cfg);
    int result = send(records.data(), records.size());
    keepSentPixCfg(records.data(), records.size());
    if (result == 0)
        fireEvent(changedEvent, 0);
    return result;
}

// Joins an implementation base (DevMpx or a family class) and a pixel interface (IDevMpx or
// a family interface) into one object: every IDev and IDevMpx operation runs Impl's member
// of the same name, except pixCfg, which the concrete class gives.
template <class Impl, class Iface>
class DevMpxIface : public DevIface<Impl, Iface> {
public:
    using DevIface<Impl, Iface>::DevIface;

    int defaultConfigFileNameString(IString* path) override { return Impl::defaultConfigFileNameString(path); }
    int resetMedipix() override { ZV_SHELL_REFUSES(Impl::resetMedipix()); }
    int doSimpleAcquisition(uint32_t count, double time, uint32_t fileType, const char* fileName) override
    {
        ZV_SHELL_REFUSES(Impl::doSimpleAcquisition(count, time, fileType, fileName));
    }
    int doSimpleIntegralAcquisition(uint32_t count, double time, uint32_t fileType, const char* fileName) override
    {
        ZV_SHELL_REFUSES(Impl::doSimpleIntegralAcquisition(count, time, fileType, fileName));
    }
    int doAdvancedAcquisition(uint32_t count, double time, uint32_t acqType, uint32_t acqMode, uint32_t fileType,
                              uint32_t fileFlags, const char* fileName) override
    {
        ZV_SHELL_REFUSES(Impl::doAdvancedAcquisition(count, time, acqType, acqMode, fileType, fileFlags, fileName));
    }
    int doAdvancedIntegralAcquisition(uint32_t count, double time, uint32_t acqType, uint32_t acqMode,
                                      uint32_t fileType, uint32_t fileFlags, const char* fileName) override
    {
        ZV_SHELL_REFUSES(Impl::doAdvancedIntegralAcquisition(count, time, acqType, acqMode, fileType, fileFlags, fileName));
    }
    int doAcquisition(const _MpxAcqParams* params, const _MpxRepeatParams* repeat, const void* specific) override
    {
        ZV_SHELL_REFUSES(Impl::doAcquisition(params, repeat, specific));
    }
    int doContinuousAcquisition(uint32_t count, double time, uint32_t acqMode) override
    {
        ZV_SHELL_REFUSES(Impl::doContinuousAcquisition(count, time, acqMode));
    }
    int doDigitalTest(unsigned* badPixels, unsigned* result, IMpxFrame** frame) override
    {
        ZV_SHELL_REFUSES(Impl::doDigitalTest(badPixels, result, frame));
    }
    int abortOperation() override { ZV_SHELL_REFUSES(Impl::abortOperation()); }
    bool isAcquisitionRunning() override { ZV_SHELL_FALSE(Impl::isAcquisitionRunning()); }
    bool isAcquisitionAborting() override { ZV_SHELL_FALSE(Impl::isAcquisitionAborting()); }
    uint32_t supportedAcqModes() override { return Impl::supportedAcqModes(); }
    uint32_t supportedAcqTypes() override { return Impl::supportedAcqTypes(); }
    uint32_t acqDataCount() override { return Impl::acqDataCount(); }
    uint32_t acqFrameCount() override { return Impl::acqFrameCount(); }
    double acqTimeMin() override { return Impl::acqTimeMin(); }
    double acqTimeMax() override { return Impl::acqTimeMax(); }
    IData* acqDataLocked(uint32_t index, uint32_t timeoutMs) override { return Impl::acqDataLocked(index, timeoutMs); }
    IData* acqDataRefInc(uint32_t index) override { return Impl::acqDataRefInc(index); }
    IData* lastAcqDataRefInc() override { return Impl::lastAcqDataRefInc(); }
    IData* lastAcqDataLocked(uint32_t timeoutMs) override { return Impl::lastAcqDataLocked(timeoutMs); }
    IMpxFrame* lastAcqFrameRefInc() override { return Impl::lastAcqFrameRefInc(); }
    IMpxFrame* acqFrameRefInc(uint32_t index) override { return Impl::acqFrameRefInc(index); }
    int supportedDataFormats(unsigned* formats, size_t* count) override
    {
        return Impl::supportedDataFormats(formats, count);
    }
    IMpxDacs* dacs() override { return Impl::dacs(); }
    IMpxDacs* createCopyOfDacs() override { return Impl::createCopyOfDacs(); }
    int setBias(double volts) override { ZV_SHELL_REFUSES(Impl::setBias(volts)); }
    double bias() override { return Impl::bias(); }
    double biasMin() override { return Impl::biasMin(); }
    double biasMax() override { return Impl::biasMax(); }
    double biasVoltageSense() override { return Impl::biasVoltageSense(); }
    double biasCurrentSense() override { return Impl::biasCurrentSense(); }
    bool isBiasSenseSupported() override { ZV_SHELL_FALSE(Impl::isBiasSenseSupported()); }
    bool isSensorRefreshEnabled() override { ZV_SHELL_FALSE(Impl::isSensorRefreshEnabled()); }
    int enableSensorRefresh(bool enable, double seconds) override { ZV_SHELL_REFUSES(Impl::enableSensorRefresh(enable, seconds)); }
    int doSensorRefresh() override { ZV_SHELL_REFUSES(Impl::doSensorRefresh()); }
    bool isSensorRefreshSupported() override { ZV_SHELL_FALSE(Impl::isSensorRefreshSupported()); }
    int sensorRefreshString(IString* text) override { return Impl::sensorRefreshString(text); }
    int setSensorRefresh(const char* text) override { ZV_SHELL_REFUSES(Impl::setSensorRefresh(text)); }
    int sensorTypeString(int chip, IString* text) override { return Impl::sensorTypeString(chip, text); }
    double sensorThickness(int chip) override { return Impl::sensorThickness(chip); }
    double sensorPitch(int chip) override { return Impl::sensorPitch(chip); }
    int setSensorType(int chip, const char* type) override { ZV_SHELL_REFUSES(Impl::setSensorType(chip, type)); }
    int setSensorThickness(int chip, double thickness) override { ZV_SHELL_REFUSES(Impl::setSensorThickness(chip, thickness)); }
    int setSensorPitch(int chip, double pitch) override { ZV_SHELL_REFUSES(Impl::setSensorPitch(chip, pitch)); }
    int setDacs(const IMpxDacs* dacs) override { ZV_SHELL_REFUSES(Impl::setDacs(dacs)); }
    // pixCfg has no base form: the family's own answers both its base and its interface.
    IMpxPixCfg* createCopyOfPixCfg() override { return Impl::createCopyOfPixCfg(); }
    int setPixCfg(const IMpxPixCfg* cfg) override { ZV_SHELL_REFUSES(Impl::setPixCfg(cfg)); }
    int eraseMatrix() override { ZV_SHELL_REFUSES(Impl::eraseMatrix()); }
    uint32_t width() override { return Impl::width(); }
    uint32_t height() override { return Impl::height(); }
    uint32_t dataType() override { return Impl::dataType(); }
    uint32_t pixelCount() override { return Impl::pixelCount(); }
    uint32_t chipCount() override { return Impl::chipCount(); }
    uint32_t chipType() override { return Impl::chipType(); }
    int chipIDsList(IStrList* ids) override { ZV_SHELL_REFUSES(Impl::chipIDsList(ids)); }
    int chipIDSummaryStr(IString* text) override { return Impl::chipIDSummaryStr(text); }
    int refreshDacs() override { ZV_SHELL_REFUSES(Impl::refreshDacs()); }
    int refreshPixelCfg() override { ZV_SHELL_REFUSES(Impl::refreshPixelCfg()); }
    bool isPolarityPositive(int chip) override { ZV_SHELL_FALSE(Impl::isPolarityPositive(chip)); }
    int setPolarityPositive(int chip, bool positive) override { ZV_SHELL_REFUSES(Impl::setPolarityPositive(chip, positive)); }
    int chipLayout(unsigned* width, unsigned* height, unsigned* order, unsigned* angles) override
    {
        return Impl::chipLayout(width, height, order, angles);
    }
    int setChipLayout(uint32_t width, uint32_t height, const unsigned* order, const unsigned* angles) override
    {
        ZV_SHELL_REFUSES(Impl::setChipLayout(width, height, order, angles));
    }
    uint32_t adcCount() override { return Impl::adcCount(); }
    double adcValue(uint32_t index) override { return Impl::adcValue(index); }
    int doSoftwareTrigger(uint32_t index) override { ZV_SHELL_REFUSES(Impl::doSoftwareTrigger(index)); }
    bool isReadyForSoftwareTrigger(uint32_t index) override { ZV_SHELL_FALSE(Impl::isReadyForSoftwareTrigger(index)); }
    int registerBeforeSaveDataEvent(BeforeSaveDataFunc func, long user) override
    {
        ZV_SHELL_REFUSES(Impl::registerBeforeSaveDataEvent(func, user));
    }
    int unregisterBeforeSaveDataEvent(BeforeSaveDataFunc func, long user) override
    {
        return Impl::unregisterBeforeSaveDataEvent(func, user);
    }
    bool isConfigInDeviceSupported() override { ZV_SHELL_FALSE(Impl::isConfigInDeviceSupported()); }
    bool hasConfigInDevice() override { ZV_SHELL_FALSE(Impl::hasConfigInDevice()); }
    int loadConfigFromDevice() override { ZV_SHELL_REFUSES(Impl::loadConfigFromDevice()); }
    int saveConfigToDevice() override { ZV_SHELL_REFUSES(Impl::saveConfigToDevice()); }
    int enableInterpolationOfMaskedPixels(bool enable, uint32_t flags) override
    {
        ZV_SHELL_REFUSES(Impl::enableInterpolationOfMaskedPixels(enable, flags));
    }
    bool isInterpolationOfMaskedPixelsEnabled() override { ZV_SHELL_FALSE(Impl::isInterpolationOfMaskedPixelsEnabled()); }
    bool isTriggerMaster() override { ZV_SHELL_FALSE(Impl::isTriggerMaster()); }
};

} // namespace zv
