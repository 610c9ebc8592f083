// The Timepix3 device's general-configuration rules: what each setting stores, what reaches
// the hardware byte by byte, and when "Tpx3StgChanged" fires.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/devtpx3.h"
#include "zv/IHwDevTpx3.h"

namespace {

// A Timepix3 hardware device that records every general-configuration send.
class RecordingTpx3 final : public zv::IHwDevTpx3 {
public:
    // Holds a copy of each record in the order sent, so tests can check how many sends a call made
    // as well as the bytes of the last one.
    std::vector<zv::_tpx3GeneralConfig> sends;
    int sendResult = 0;

    int deviceType() override { return ZV_DEVTYPE_TPX3; }
    int devInfo(zv::_DevInfo* info) override
    {
        *info = zv::_DevInfo{};
        info->name = "T3";
        return 0;
    }
    int initDevice() override { return 0; }
    int closeDevice() override { return 0; }
    bool isConnected() override { return true; }
    bool isBusy() override { return false; }
    void setEventFunc(zv::HwDevEventFunc, void*) override {}
    zv::IData* lastData() override { return nullptr; }
    zv::IParamMgr* parameters() override { return nullptr; }
    zv::IParamMgr* inDeviceConfigParameters() override { return nullptr; }
    const char* lastError() override { return "refused"; }
    void setLogMsgFunc(zv::HwLogMsgFunc, void*) override {}
    const char* deviceName() override { return "T3"; }
    zv::IObject* privateInterface() override { return nullptr; }
    const char* deviceStatusText() override { return ""; }
    int deviceStatus() override { return 0; }
    void setIDevice(zv::IDev*) override {}
    // Calls this device does not carry out answer -1026 rather than 0, so a caller cannot take
    // them for done.
    int sendRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return -1026; }
    int receiveRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return -1026; }
    void destroy() override {}
    int executeCE(uint16_t, void**, void*) override { return -1026; }
    void* statusCE() override { return nullptr; }
    void* lastDataCE() override { return nullptr; }
    void destroyCE() override {}
    int devMpxInfo(zv::_devMpxInfo* info) override
    {
        *info = zv::_devMpxInfo{};
        info->chipCount = 1;
        info->pixelCount = 65536;
        info->chipType = ZV_CHIPTYPE_TPX3;
        return 0;
    }
    int resetMedipix() override { return 0; }
    int eraseMatrix() override { return 0; }
    int startAcquisition(uint32_t, double) override { return 0; }
    int stopAcquisition() override { return 0; }
    int setAcqMode(uint32_t) override { return 0; }
    double lastAcqTime() override { return 0.0; }
    double lastAcqStartTime() override { return 0.0; }
    int setDacs(const uint16_t*, uint32_t, int) override { return 0; }
    int analogValue(uint32_t, double*) override { return 0; }
    int setBias(double) override { return 0; }
    int biasVoltageCurrentSense(double*, double*) override { return -1026; }
    int doSensorRefresh() override { return -1026; }
    int setPolarity(int, bool) override { return 0; }
    int chipIDList(zv::IStrList*) override { return 0; }
    uint32_t adcCount() override { return 0; }
    double adcValue(uint32_t) override { return 0.0; }
    int doSoftwareTrigger(uint32_t) override { return 0; }
    bool isConfigurationInDeviceSupported() override { return false; }
    bool hasConfigurationInDevice() override { return false; }
    int loadConfigurationFromDevice(zv::ISettingsBin*) override { return -1026; }
    int saveConfigurationToDevice(zv::ISettingsBin*) override { return -1026; }
    int chipsLayout(unsigned*, unsigned*, unsigned*, unsigned*) override { return -1026; }
    bool isTriggerMaster() override { return true; }
    int devTpx3Info(zv::_devTpx3Info* info) override
    {
        *info = zv::_devTpx3Info{};
        return 0;
    }
    int readMatrix(uint64_t*, size_t) override { return 0; }
    int setPixelCfg(const uint8_t*, size_t) override { return 0; }
    int readPixelCfg(uint8_t*, size_t) override { return 0; }
    int setDac(uint32_t, uint32_t, uint16_t) override { return 0; }
    int senseDac(uint32_t, uint32_t) override { return 0; }
    // The record is stored before the result is returned, so a send answered with an error would
    // still be counted in sends.
    int setGeneralConfig(zv::_tpx3GeneralConfig config) override
    {
        sends.push_back(config);
        return sendResult;
    }
    int setTestPulseCfg(uint32_t, double, uint8_t, bool, bool, const uint8_t*) override { return 0; }
    double temperature() override { return 0.0; }
    double getShutterStartTime() override { return 0.0; }
    double getShutterEndTime() override { return 0.0; }
};

// Shared by the tests because the callback is a plain function with no object to count in; Fixture
// sets it back to 0 for each use.
int stgEvents = 0;
void onStgChanged(long, long) { ++stgEvents; }

struct Fixture {
    // Must stay declared before dev: dev is built with a pointer to hw, and members are destroyed
    // in reverse order, so hw outlives it.
    RecordingTpx3 hw;
    // initDevice is not called here, so sends starts empty and a size of 1 after a setter means
    // that this setter sent exactly one record.
    zv::DevTpx3 dev{&hw, nullptr};
    Fixture()
    {
        stgEvents = 0;
        dev.registerEvent(ZV_EVENT_TPX3STG_CHANGED, &onStgChanged, 0);
    }
};

TEST(Tpx3GeneralConfig, OperationModesSetTheSentModeAndTheAutoGrayCounter)
{
    struct Case {
        uint8_t mode;
        uint8_t sentMode;
        uint8_t gray;
    };
    // Mode 3 has no number of its own on the hardware side: it goes out as mode 0 with the gray
    // counter off, while mode 0 itself goes out with the counter on. Modes 2 and 3 turn the
    // counter off, 0 and 1 turn it on.
    const Case cases[] = {{0, 0, 1}, {1, 1, 1}, {2, 2, 0}, {3, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        Fixture f;
        ASSERT_EQ(f.dev.setOperationMode(c.mode), 0);
        // The device reports the mode as it was set, not as it was sent: after mode 3 it answers 3
        // although the record carries 0.
        EXPECT_EQ(f.dev.operationMode(), c.mode);
        ASSERT_EQ(f.hw.sends.size(), 1u);
        EXPECT_EQ(f.hw.sends[0].hwOperationMode, c.sentMode);
        EXPECT_EQ(f.hw.sends[0].grayCounterEnabled, c.gray);
        EXPECT_EQ(f.hw.sends[0].vcoEnabled, 1);
        EXPECT_EQ(stgEvents, 1);
    }
}

TEST(Tpx3GeneralConfig, ModeFourIsRefusedAndChangesNothing)
{
    Fixture f;
    // Starting from mode 2 makes a refused call that fell back to mode 0 visible.
    ASSERT_EQ(f.dev.setOperationMode(2), 0);
    f.hw.sends.clear();
    // The accepted call above has already sent a record and fired the event, so both are cleared
    // to leave only the effect of the refused one.
    stgEvents = 0;
    EXPECT_EQ(f.dev.setOperationMode(4), -1005);
    EXPECT_EQ(f.dev.operationMode(), 2);
    EXPECT_TRUE(f.hw.sends.empty());
    EXPECT_EQ(stgEvents, 0);
}

TEST(Tpx3GeneralConfig, FixedVcoAndGrayCounterAreSentWithoutEventAutoFiresWithoutSending)
{
    Fixture f;
    // A fixed setting goes to the hardware at once but fires no event.
    ASSERT_EQ(f.dev.setVCO(ZV_TPX3_VCO_DISABLED), 0);
    ASSERT_EQ(f.hw.sends.size(), 1u);
    EXPECT_EQ(f.hw.sends[0].vcoEnabled, 0);
    EXPECT_EQ(stgEvents, 0);

    ASSERT_EQ(f.dev.setVCO(ZV_TPX3_VCO_AUTO), 0);
    // Still the one record from the fixed setting: choosing automatic only stores the choice and
    // fires the event.
    EXPECT_EQ(f.hw.sends.size(), 1u);
    EXPECT_EQ(stgEvents, 1);
    // Auto takes effect with the next mode change.
    ASSERT_EQ(f.dev.setOperationMode(0), 0);
    EXPECT_EQ(f.hw.sends.back().vcoEnabled, 1);

    // Mode 2 alone would send a gray counter of 0, so the 1 expected after the mode change below
    // shows that the fixed setting wins.
    ASSERT_EQ(f.dev.setGrayCounter(ZV_TPX3_GRAYCNT_ENABLED), 0);
    EXPECT_EQ(f.hw.sends.back().grayCounterEnabled, 1);
    ASSERT_EQ(f.dev.setOperationMode(2), 0);
    // A fixed gray counter is not changed by the mode.
    EXPECT_EQ(f.hw.sends.back().grayCounterEnabled, 1);
    // 3 is refused with -1005, the same code as for an operation mode out of range.
    EXPECT_EQ(f.dev.setVCO(3), -1005);
    EXPECT_EQ(f.dev.setGrayCounter(3), -1005);
}

TEST(Tpx3GeneralConfig, SwitchesReachTheirOwnBytes)
{
    Fixture f;
    ASSERT_EQ(f.dev.enableTestPulses(true), 0);
    EXPECT_EQ(f.hw.sends.back().tpEnabled, 1);
    EXPECT_EQ(stgEvents, 1);
    ASSERT_EQ(f.dev.setDataDrivenEnable(true), 0);
    EXPECT_EQ(f.hw.sends.back().dataDriven, 1);
    // The count stays at 1 from the test pulse switch: the data-driven switch sends its record
    // without an event.
    EXPECT_EQ(stgEvents, 1);
    // The last record carries both switches, because a send holds the whole configuration and not
    // just the latest change. Reading it as raw bytes checks the layout the hardware receives,
    // which the field names alone would not.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&f.hw.sends.back());
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(bytes[9], 1);
    // The OR is 0 only if all four bytes are 0, so a switch that also set one of these neighbours
    // would be caught.
    EXPECT_EQ(bytes[7] | bytes[8] | bytes[10] | bytes[11], 0);
}

} // namespace
