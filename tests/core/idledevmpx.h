// A pixel device for tests of code that only asks devices: every zv::IDevMpx operation (with
// those of zv::IDev) answers a harmless default. The base is a parameter so that tests of a
// family interface (zv::IDevTpx3 ...) reuse these defaults and add only the family's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zv/IDevMpx.h"

namespace testidle {

using namespace zv;

// Stateless answers for the whole pixel device interface: setters drop their arguments, and
// getters return constants, so nothing set through one call can be read back through another. Each
// method carries override, so a Base that lacks one of these virtuals does not compile, and one
// that adds pure virtuals stays abstract until the fake supplies them. Output arguments are left
// untouched throughout, including strings, so a caller must initialise them before the call.
// Answers that belong together, such as a frame count and the frames, have to be overridden
// together.
template <typename Base = zv::IDevMpx>
struct IdleDevMpxOf : Base {
    int restartDevice() override { return 0; }
    int deviceType() override { return 0; }
    int deviceInfo(_DevInfo*) override { return 0; }
    bool isBusy() override { return false; }
    int registerEvent(const char*, DevEventFunc, long) override { return 0; }
    int unregisterEvent(const char*, DevEventFunc, long) override { return 0; }
    int registerLogEvent(DevLogFunc, long) override { return 0; }
    int unregisterLogEvent(DevLogFunc, long) override { return 0; }
    // Returns success without clearing the string, unlike IdleIDev, whose text queries write an
    // empty text. A string that held "old" before the call still holds "old" after it.
    int fullNameStr(IString*) override { return 0; }
    int deviceIDStr(IString*) override { return 0; }
    int lockDevice() override { return 0; }
    int unlockDevice(bool) override { return 0; }
    bool isDeviceLocked() override { return false; }
    // Stays false even after reconnect() has returned 0; a test of connection handling needs its
    // own flag behind both methods.
    bool isConnected() override { return false; }
    int reconnect() override { return 0; }
    IParamMgr* parameters() override { return nullptr; }
    int loadFactoryConfig() override { return 0; }
    int loadConfigFromFile(const char*) override { return 0; }
    int saveConfigToFile(const char*) override { return 0; }
    int loadConfigFromSettings(ISettings*) override { return 0; }
    int saveConfigToSettings(ISettings*) override { return 0; }
    int defaultConfigFileNameString(IString*) override { return 0; }
    bool hasDefaultConfig() override { return false; }
    ISettings* userSettings() override { return nullptr; }
    IObject* privateInterface() override { return nullptr; }
    IMenuItem* menu() override { return nullptr; }
    // No id is handed out through the last pointer, so a later removeMenuItem() with that variable
    // passes whatever the caller put there.
    int addMenuItem(const char*, const char*, const char*, uint32_t, int, DevMenuFunc, unsigned long long, uint32_t*) override { return 0; }
    int removeMenuItem(uint32_t) override { return 0; }
    int lastErrorString(IString*) override { return 0; }
    int deviceStatusTextString(IString*) override { return 0; }
    int deviceStatus() override { return 0; }
    int sendRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return 0; }
    int receiveRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return 0; }
    // Does not delete the object, so a fake may live on the stack or be a member of a test, and
    // its creator remains responsible for its lifetime.
    int destroy() override { return 0; }
    int executeCE(uint16_t, void**, void*) override { return 0; }
    void* statusCE() override { return nullptr; }
    void* lastDataCE() override { return nullptr; }
    int destroyCE() override { return 0; }
    int resetMedipix() override { return 0; }
    // The acquisition calls return 0 immediately and produce nothing: acqFrameCount() remains 0
    // and lastAcqFrameRefInc() remains null. Code that takes a frame after a successful return
    // must therefore check the pointer.
    int doSimpleAcquisition(uint32_t, double, uint32_t, const char*) override { return 0; }
    int doSimpleIntegralAcquisition(uint32_t, double, uint32_t, const char*) override { return 0; }
    int doAdvancedAcquisition(uint32_t, double, uint32_t, uint32_t, uint32_t, uint32_t, const char*) override { return 0; }
    int doAdvancedIntegralAcquisition(uint32_t, double, uint32_t, uint32_t, uint32_t, uint32_t, const char*) override { return 0; }
    int doAcquisition(const _MpxAcqParams*, const _MpxRepeatParams*, const void*) override { return 0; }
    int doContinuousAcquisition(uint32_t, double, uint32_t) override { return 0; }
    // Success comes back with all three outputs unwritten; a frame pointer left uninitialised by
    // the caller would still be garbage afterwards.
    int doDigitalTest(unsigned*, unsigned*, IMpxFrame**) override { return 0; }
    int abortOperation() override { return 0; }
    // Always false, so a loop that waits for an acquisition to end leaves on its first check.
    bool isAcquisitionRunning() override { return false; }
    bool isAcquisitionAborting() override { return false; }
    uint32_t supportedAcqModes() override { return 0; }
    uint32_t supportedAcqTypes() override { return 0; }
    // Zero agrees with the null data and frame getters below. A fake that reports 2 here should
    // also answer indexes 0 and 1 there, or its caller gets null for an index it was told exists.
    uint32_t acqDataCount() override { return 0; }
    uint32_t acqFrameCount() override { return 0; }
    double acqTimeMin() override { return 0; }
    double acqTimeMax() override { return 0; }
    // Null means no lock was taken and no reference was added, so there is nothing for the caller
    // to release.
    IData* acqDataLocked(uint32_t, uint32_t) override { return nullptr; }
    IData* acqDataRefInc(uint32_t) override { return nullptr; }
    IData* lastAcqDataRefInc() override { return nullptr; }
    IData* lastAcqDataLocked(uint32_t) override { return nullptr; }
    IMpxFrame* lastAcqFrameRefInc() override { return nullptr; }
    IMpxFrame* acqFrameRefInc(uint32_t) override { return nullptr; }
    // Neither the array nor the size is written. A caller that passes a size of 8 reads 8 back,
    // not 0.
    int supportedDataFormats(unsigned*, size_t*) override { return 0; }
    IMpxDacs* dacs() override { return nullptr; }
    IMpxDacs* createCopyOfDacs() override { return nullptr; }
    // The value is dropped: after setBias(50) bias() still gives 0. The limits are both 0 too, so
    // a caller that clamps to biasMin() and biasMax() ends at 0.
    int setBias(double) override { return 0; }
    double bias() override { return 0; }
    double biasMin() override { return 0; }
    double biasMax() override { return 0; }
    double biasVoltageSense() override { return 0; }
    double biasCurrentSense() override { return 0; }
    bool isBiasSenseSupported() override { return false; }
    bool isSensorRefreshEnabled() override { return false; }
    int enableSensorRefresh(bool, double) override { return 0; }
    int doSensorRefresh() override { return 0; }
    bool isSensorRefreshSupported() override { return false; }
    int sensorRefreshString(IString*) override { return 0; }
    int setSensorRefresh(const char*) override { return 0; }
    int sensorTypeString(int, IString*) override { return 0; }
    double sensorThickness(int) override { return 0; }
    double sensorPitch(int) override { return 0; }
    int setSensorType(int, const char*) override { return 0; }
    int setSensorThickness(int, double) override { return 0; }
    int setSensorPitch(int, double) override { return 0; }
    int setDacs(const IMpxDacs*) override { return 0; }
    IMpxPixCfg* pixCfg() override { return nullptr; }
    IMpxPixCfg* createCopyOfPixCfg() override { return nullptr; }
    int setPixCfg(const IMpxPixCfg*) override { return 0; }
    int eraseMatrix() override { return 0; }
    // Width, height and pixelCount() are separate constants that agree at 0 x 0 = 0. Overriding
    // only the first two, say to 256 x 256, leaves pixelCount() at 0 instead of 65536, so change
    // all three together.
    uint32_t width() override { return 0; }
    uint32_t height() override { return 0; }
    uint32_t dataType() override { return 0; }
    uint32_t pixelCount() override { return 0; }
    uint32_t chipCount() override { return 0; }
    uint32_t chipType() override { return 0; }
    int chipIDsList(IStrList*) override { return 0; }
    int chipIDSummaryStr(IString*) override { return 0; }
    int refreshDacs() override { return 0; }
    int refreshPixelCfg() override { return 0; }
    bool isPolarityPositive(int) override { return false; }
    int setPolarityPositive(int, bool) override { return 0; }
    // The layout pointers are not written, so sizes read from them are the caller's own initial
    // values.
    int chipLayout(unsigned*, unsigned*, unsigned*, unsigned*) override { return 0; }
    int setChipLayout(uint32_t, uint32_t, const unsigned*, const unsigned*) override { return 0; }
    uint32_t adcCount() override { return 0; }
    double adcValue(uint32_t) override { return 0; }
    int doSoftwareTrigger(uint32_t) override { return 0; }
    bool isReadyForSoftwareTrigger(uint32_t) override { return false; }
    // The callback is not stored and so never runs; a test that expects it must override this and
    // keep the function and its argument.
    int registerBeforeSaveDataEvent(BeforeSaveDataFunc, long) override { return 0; }
    int unregisterBeforeSaveDataEvent(BeforeSaveDataFunc, long) override { return 0; }
    bool isConfigInDeviceSupported() override { return false; }
    bool hasConfigInDevice() override { return false; }
    int loadConfigFromDevice() override { return 0; }
    int saveConfigToDevice() override { return 0; }
    int enableInterpolationOfMaskedPixels(bool, uint32_t) override { return 0; }
    bool isInterpolationOfMaskedPixelsEnabled() override { return false; }
    bool isTriggerMaster() override { return false; }
};

} // namespace testidle
