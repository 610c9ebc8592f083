// The core device of the file-replay library: answers every pixel-device operation as a
// simple 256 x 256 one-chip Timepix device and runs its acquisitions itself, serving the
// frames of the hardware device's files one by one on the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "data/multichiplayout.h"
#include "devices/dev.h"
#include "zv/IDevFile.h"
#include "zv/IHwDevFile.h"
#include "zv/IHwDevMpx.h"

namespace zv {

class IData;
class IDataMgr;

// The request of the running (or last) acquisition.
struct FileAcqRequest {
    uint32_t type = 0;
    uint32_t count = 0;
    double time = 0.0; // seconds
    uint32_t mode = 0;
    uint32_t fileType = 0;
    uint32_t fileFlags = 0;
    bool integral = false;
    uint32_t repeatCount = 1;
    uint32_t finishedSeries = 0;
};

class ZV_TYPE_VISIBLE DevFile final : public DevIface<Dev, IDevFile> {
public:
    // The hardware device belongs to the file library; the data manager to the core.
    DevFile(IHwDevFile* hwDev, IDataMgr* dataMgr);
    ~DevFile() override;

    // ---- Device base
    int deviceType() override;
    bool isBusy() override;
    int registerEvent(const char* name, DevEventFunc listener, long user) override;
    int unregisterEvent(const char* name, DevEventFunc listener, long user) override;
    int reconnect() override;
    IParamMgr* parameters() override;
    int loadFactoryConfig() override;
    int defaultConfigFileNameString(IString* path) override;
    IObject* privateInterface() override;
    int sendRawData(uint8_t* data, uint32_t size, uint64_t arg1, uint64_t arg2, uint64_t arg3) override;
    int receiveRawData(uint8_t* data, uint32_t size, uint64_t arg1, uint64_t arg2, uint64_t arg3) override;
    int executeCE(uint16_t command, void** args, void* result) override;
    void* statusCE() override;
    void* lastDataCE() override;
    int destroyCE() override;
    int restartDevice() override;
    void checkHasDefaultConfiguration() override;

    // ---- Pixel device
    int resetMedipix() override;
    int doSimpleAcquisition(uint32_t count, double time, uint32_t fileType, const char* fileName) override;
    int doSimpleIntegralAcquisition(uint32_t count, double time, uint32_t fileType, const char* fileName) override;
    int doAdvancedAcquisition(uint32_t count, double time, uint32_t acqType, uint32_t acqMode, uint32_t fileType,
                              uint32_t fileFlags, const char* fileName) override;
    int doAdvancedIntegralAcquisition(uint32_t count, double time, uint32_t acqType, uint32_t acqMode,
                                      uint32_t fileType, uint32_t fileFlags, const char* fileName) override;
    int doAcquisition(const _MpxAcqParams* params, const _MpxRepeatParams* repeat, const void* specific) override;
    int doContinuousAcquisition(uint32_t count, double time, uint32_t acqMode) override;
    int doDigitalTest(unsigned* badPixels, unsigned* result, IMpxFrame** frame) override;
    int abortOperation() override;
    bool isAcquisitionRunning() override;
    bool isAcquisitionAborting() override;
    uint32_t supportedAcqModes() override;
    uint32_t supportedAcqTypes() override;
    uint32_t acqDataCount() override;
    uint32_t acqFrameCount() override;
    double acqTimeMin() override;
    double acqTimeMax() override;
    IData* acqDataLocked(uint32_t index, uint32_t timeoutMs) override;
    IData* acqDataRefInc(uint32_t index) override;
    IData* lastAcqDataRefInc() override;
    IData* lastAcqDataLocked(uint32_t timeoutMs) override;
    IMpxFrame* lastAcqFrameRefInc() override;
    IMpxFrame* acqFrameRefInc(uint32_t index) override;
    int supportedDataFormats(unsigned* formats, size_t* count) override;
    IMpxDacs* dacs() override;
    IMpxDacs* createCopyOfDacs() override;
    int setBias(double volts) override;
    double bias() override;
    double biasMin() override;
    double biasMax() override;
    double biasVoltageSense() override;
    double biasCurrentSense() override;
    bool isBiasSenseSupported() override;
    bool isSensorRefreshEnabled() override;
    int enableSensorRefresh(bool enable, double seconds) override;
    int doSensorRefresh() override;
    bool isSensorRefreshSupported() override;
    int sensorRefreshString(IString* text) override;
    int setSensorRefresh(const char* text) override;
    int sensorTypeString(int chip, IString* text) override;
    double sensorThickness(int chip) override;
    double sensorPitch(int chip) override;
    int setSensorType(int chip, const char* type) override;
    int setSensorThickness(int chip, double thickness) override;
    int setSensorPitch(int chip, double pitch) override;
    int setDacs(const IMpxDacs* dacs) override;
    IMpxPixCfg* pixCfg() override;
    IMpxPixCfg* createCopyOfPixCfg() override;
    int setPixCfg(const IMpxPixCfg* cfg) override;
    int eraseMatrix() override;
    uint32_t width() override;
    uint32_t height() override;
    uint32_t dataType() override;
    uint32_t pixelCount() override;
    uint32_t chipCount() override;
    uint32_t chipType() override;
    int chipIDsList(IStrList* ids) override;
    int chipIDSummaryStr(IString* text) override;
    int refreshDacs() override;
    int refreshPixelCfg() override;
    bool isPolarityPositive(int chip) override;
    int setPolarityPositive(int chip, bool positive) override;
    int chipLayout(unsigned* width, unsigned* height, unsigned* order, unsigned* angles) override;
    int setChipLayout(uint32_t width, uint32_t height, const unsigned* order, const unsigned* angles) override;
    uint32_t adcCount() override;
    double adcValue(uint32_t index) override;
    int doSoftwareTrigger(uint32_t index) override;
    bool isReadyForSoftwareTrigger(uint32_t index) override;
    int registerBeforeSaveDataEvent(BeforeSaveDataFunc func, long user) override;
    int unregisterBeforeSaveDataEvent(BeforeSaveDataFunc func, long user) override;
    bool isConfigInDeviceSupported() override;
    bool hasConfigInDevice() override;
    int loadConfigFromDevice() override;
    int saveConfigToDevice() override;
    int enableInterpolationOfMaskedPixels(bool enable, uint32_t flags) override;
    bool isInterpolationOfMaskedPixelsEnabled() override;
    bool isTriggerMaster() override;

    // ---- File device
    int prepareNextData() override;
    bool isNextData() override;
    int setData(const char* path) override;
    int currentFile(IString* path) override;
    uint32_t frameCount() override;
    uint32_t currentFrameIndex() override;

    // Copies the pixel-device information record. 0.
    int devMpxInfo(_devMpxInfo* record);

    // Serves count frames of time seconds each: 0; -1032 "No more data"; -1007 aborted;
    // -1008 a frame did not load. Frames served before a failure stay acquired.
    int doFileAcquisition(uint32_t count, double time);

private:
    // The start of an acquisition takes the busy lock; it is refused (the logged lock error,
    // lock released) also while a replay runs, from one of its listeners. 0 or -1024.
    int lockForStart();
    // The acquisition entry points share this: lock, events, the replay, the result.
    int runAdvanced(uint32_t count, double time, uint32_t acqType, uint32_t acqMode, uint32_t fileType,
                    uint32_t fileFlags, const char* fileName, bool integral);
    // Releases every acquired data object.
    void releaseAcqData();
    // Drops the object held for browsing.
    void releaseBrowsed();

    HwLink<IHwDevFile> hwFile;
    IDataMgr* dataMgr;
    // Guards the acquired-data list and the browsed object against a reader on another
    // thread while an acquisition appends.
    std::mutex dataLock;
    std::vector<IData*> acqData;
    std::atomic<bool> browsing{true};
    IData* browsed = nullptr;
    MultiChipLayout chipsLayout;
    uint32_t widthPx = 256;
    uint32_t heightPx = 256;
    _devMpxInfo mpxInfo{};
    std::atomic<bool> acqRunning{false};
    std::atomic<bool> aborting{false};
    FileAcqRequest request;

    uint32_t evtAcqMeasStarted = 0;
    uint32_t evtAcqFinished = 0;
    uint32_t evtAcqSerieFinished = 0;
    uint32_t evtAcqMeasFinished = 0;
};

} // namespace zv
