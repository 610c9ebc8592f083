// A Medipix3 device of the core's interfaces that answers every call with zero, null or
// nothing, for tests that override the few calls they look at.
#pragma once

#include "zv/IDevMpx3.h"
#include "zv/IParam.h"

namespace romtest {

using namespace zv;

class StubDevMpx3Base : public IDevMpx3 {
public:
    virtual ~StubDevMpx3Base() = default;
    int restartDevice() override { return {}; }
    int deviceType() override { return {}; }
    int deviceInfo(_DevInfo*) override { return {}; }
    bool isBusy() override { return {}; }
    int registerEvent(const char*, DevEventFunc, long) override { return {}; }
    int unregisterEvent(const char*, DevEventFunc, long) override { return {}; }
    int registerLogEvent(DevLogFunc, long) override { return {}; }
    int unregisterLogEvent(DevLogFunc, long) override { return {}; }
    int fullNameStr(IString*) override { return {}; }
    int deviceIDStr(IString*) override { return {}; }
    int lockDevice() override { return {}; }
    int unlockDevice(bool) override { return {}; }
    bool isDeviceLocked() override { return {}; }
    bool isConnected() override { return {}; }
    int reconnect() override { return {}; }
    IParamMgr* parameters() override { return {}; }
    int loadFactoryConfig() override { return {}; }
    int loadConfigFromFile(const char*) override { return {}; }
    int saveConfigToFile(const char*) override { return {}; }
    int loadConfigFromSettings(ISettings*) override { return {}; }
    int saveConfigToSettings(ISettings*) override { return {}; }
    int defaultConfigFileNameString(IString*) override { return {}; }
    bool hasDefaultConfig() override { return {}; }
    ISettings* userSettings() override { return {}; }
    IObject* privateInterface() override { return {}; }
    IMenuItem* menu() override { return {}; }
    int addMenuItem(const char*, const char*, const char*, uint32_t, int, DevMenuFunc, unsigned long long, uint32_t*) override { return {}; }
    int removeMenuItem(uint32_t) override { return {}; }
    int lastErrorString(IString*) override { return {}; }
    int deviceStatusTextString(IString*) override { return {}; }
    int deviceStatus() override { return {}; }
    int sendRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return {}; }
    int receiveRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return {}; }
    int destroy() override { return {}; }
    int executeCE(uint16_t, void**, void*) override { return {}; }
    void* statusCE() override { return {}; }
    void* lastDataCE() override { return {}; }
    int destroyCE() override { return {}; }
    int resetMedipix() override { return {}; }
    int doSimpleAcquisition(uint32_t, double, uint32_t, const char*) override { return {}; }
    int doSimpleIntegralAcquisition(uint32_t, double, uint32_t, const char*) override { return {}; }
    int doAdvancedAcquisition(uint32_t, double, uint32_t, uint32_t, uint32_t, uint32_t, const char*) override { return {}; }
    int doAdvancedIntegralAcquisition(uint32_t, double, uint32_t, uint32_t, uint32_t, uint32_t, const char*) override { return {}; }
    int doAcquisition(const _MpxAcqParams*, const _MpxRepeatParams*, const void*) override { return {}; }
    int doContinuousAcquisition(uint32_t, double, uint32_t) override { return {}; }
    int doDigitalTest(unsigned*, unsigned*, IMpxFrame**) override { return {}; }
    int abortOperation() override { return {}; }
    bool isAcquisitionRunning() override { return {}; }
    bool isAcquisitionAborting() override { return {}; }
    uint32_t supportedAcqModes() override { return {}; }
    uint32_t supportedAcqTypes() override { return {}; }
    uint32_t acqDataCount() override { return {}; }
    uint32_t acqFrameCount() override { return {}; }
    double acqTimeMin() override { return {}; }
    double acqTimeMax() override { return {}; }
    IData* acqDataLocked(uint32_t, uint32_t) override { return {}; }
    IData* acqDataRefInc(uint32_t) override { return {}; }
    IData* lastAcqDataRefInc() override { return {}; }
    IData* lastAcqDataLocked(uint32_t) override { return {}; }
    IMpxFrame* lastAcqFrameRefInc() override { return {}; }
    IMpxFrame* acqFrameRefInc(uint32_t) override { return {}; }
    int supportedDataFormats(unsigned*, size_t*) override { return {}; }
    IMpxDacs* dacs() override { return {}; }
    IMpxDacs* createCopyOfDacs() override { return {}; }
    int setBias(double) override { return {}; }
    double bias() override { return {}; }
    double biasMin() override { return {}; }
    double biasMax() override { return {}; }
    double biasVoltageSense() override { return {}; }
    double biasCurrentSense() override { return {}; }
    bool isBiasSenseSupported() override { return {}; }
    bool isSensorRefreshEnabled() override { return {}; }
    int enableSensorRefresh(bool, double) override { return {}; }
    int doSensorRefresh() override { return {}; }
    bool isSensorRefreshSupported() override { return {}; }
    int sensorRefreshString(IString*) override { return {}; }
    int setSensorRefresh(const char*) override { return {}; }
    int sensorTypeString(int, IString*) override { return {}; }
    double sensorThickness(int) override { return {}; }
    double sensorPitch(int) override { return {}; }
    int setSensorType(int, const char*) override { return {}; }
    int setSensorThickness(int, double) override { return {}; }
    int setSensorPitch(int, double) override { return {}; }
    int setDacs(const IMpxDacs*) override { return {}; }
    IMpxPixCfg* pixCfg() override { return {}; }
    IMpxPixCfg* createCopyOfPixCfg() override { return {}; }
    int setPixCfg(const IMpxPixCfg*) override { return {}; }
    int eraseMatrix() override { return {}; }
    uint32_t width() override { return {}; }
    uint32_t height() override { return {}; }
    uint32_t dataType() override { return {}; }
    uint32_t pixelCount() override { return {}; }
    uint32_t chipCount() override { return {}; }
    uint32_t chipType() override { return {}; }
    int chipIDsList(IStrList*) override { return {}; }
    int chipIDSummaryStr(IString*) override { return {}; }
    int refreshDacs() override { return {}; }
    int refreshPixelCfg() override { return {}; }
    bool isPolarityPositive(int) override { return {}; }
    int setPolarityPositive(int, bool) override { return {}; }
    int chipLayout(unsigned*, unsigned*, unsigned*, unsigned*) override { return {}; }
    int setChipLayout(uint32_t, uint32_t, const unsigned*, const unsigned*) override { return {}; }
    uint32_t adcCount() override { return {}; }
    double adcValue(uint32_t) override { return {}; }
    int doSoftwareTrigger(uint32_t) override { return {}; }
    bool isReadyForSoftwareTrigger(uint32_t) override { return {}; }
    int registerBeforeSaveDataEvent(BeforeSaveDataFunc, long) override { return {}; }
    int unregisterBeforeSaveDataEvent(BeforeSaveDataFunc, long) override { return {}; }
    bool isConfigInDeviceSupported() override { return {}; }
    bool hasConfigInDevice() override { return {}; }
    int loadConfigFromDevice() override { return {}; }
    int saveConfigToDevice() override { return {}; }
    int enableInterpolationOfMaskedPixels(bool, uint32_t) override { return {}; }
    bool isInterpolationOfMaskedPixelsEnabled() override { return {}; }
    bool isTriggerMaster() override { return {}; }
    double threshold(int, int, unsigned) override { return {}; }
    int setThreshold(int, int, double, unsigned) override { return {}; }
    int thresholdRange(int, int, unsigned, double*, double*, double*) override { return {}; }
    int setMinThresholdNoise(int, int, double) override { return {}; }
    bool isThresholdCalibrated(int, int) override { return {}; }
    int setThresholdCalibCoeffs(int, int, int, int, double*, size_t) override { return {}; }
    int thresholdCalibCoeffs(int, int, int, int, double*, size_t) override { return {}; }
    int thresholdCalibCoeffNamesList(IStrList*) override { return {}; }
    int setDacsRaw(const uint16_t*, size_t, int) override { return {}; }
    int readMatrix(uint32_t*, size_t) override { return {}; }
    int doSimpleTestPulseAcquisition(unsigned, double, double, double) override { return {}; }
    void testPulseLimits(uint32_t*, double*, double*, double*) override {  }
    bool isColorModeSupported() override { return {}; }
    bool isColorModeEnabled() override { return {}; }
    int setColorMode(bool) override { return {}; }
    bool isChargeSummingEnabled() override { return {}; }
    int setChargeSumming(bool) override { return {}; }
    bool isContinuousReadWriteEnabled() override { return {}; }
    int setContinuousReadWrite(bool) override { return {}; }
    uint8_t counterDepth() override { return {}; }
    int setCounterDepth(uint8_t) override { return {}; }
    uint8_t selectedCounter() override { return {}; }
    int setSelectCounter(uint8_t) override { return {}; }
    uint8_t columnBlock() override { return {}; }
    int setColumnBlock(uint8_t) override { return {}; }
    uint8_t rowBlock() override { return {}; }
    int setRowBlock(uint8_t) override { return {}; }
    uint8_t gain() override { return {}; }
    int setGain(uint8_t) override { return {}; }
    bool isEqualizeEnabled() override { return {}; }
    int setEqualize(bool) override { return {}; }
    bool isDiscCsmSpmEnabled() override { return {}; }
    int setDiscCsmSpm(bool) override { return {}; }
    int operationMode() override { return {}; }
    int setOperationMode(int) override { return {}; }
    IMpxDacs* dacsMode(int) override { return {}; }
    int setDacsMode(int, const IMpxDacs*) override { return {}; }
    IMpxDacs* createCopyOfDacsMode(int) override { return {}; }
    IMpxPixCfg* pixCfgMode(int) override { return {}; }
    IMpxPixCfg* createCopyOfPixCfgMode(int) override { return {}; }
    int setPixCfgMode(int, const IMpxPixCfg*) override { return {}; }
    bool isFWReverted() override { return {}; }
    int confirmFWReversion(bool) override { return {}; }
};

} // namespace romtest
