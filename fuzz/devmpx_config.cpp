// A pixel device's configuration as stored in a settings store: its "Settings" keys, the
// per-chip sections and the sensor-refresh text. Input: lines "section|key|value". Whatever
// the store holds, loading must leave the bias inside the limits, one flag and one sensor per
// chip, and a configuration that saves and loads again.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "devices/devmpx.h"
#include "settings/SettingsMem.h"
#include "settinglines.h"
#include "simcommon.h"
#include "zv/IHwDevMpx.h"

namespace {

// A two-chip pixel hardware device that accepts every setting.
class QuietHw final : public simhw::SimHwDevBase<zv::IHwDevMpx> {
public:
    int deviceType() override { return ZV_DEVTYPE_TPX3; }
    int devInfo(zv::_DevInfo* info) override
    {
        *info = {"Fuzz", 99, 1, 7, 1};
        return 0;
    }
    zv::IData* lastData() override { return nullptr; }
    const char* deviceName() override { return "Fuzz"; }
    int devMpxInfo(zv::_devMpxInfo* info) override
    {
        *info = {};
        info->chipCount = 2;
        info->pixelCount = 2 * 65536;
        info->chipType = ZV_CHIPTYPE_TPX3;
        info->biasMin = -100.0;
        info->biasMax = 50.0;
        return 0;
    }
    int resetMedipix() override { return 0; }
    int eraseMatrix() override { return 0; }
    int startAcquisition(uint32_t, double) override { return -1026; }
    int stopAcquisition() override { return 0; }
    int setAcqMode(uint32_t) override { return 0; }
    double lastAcqTime() override { return 0; }
    double lastAcqStartTime() override { return 0; }
    int setDacs(const uint16_t*, uint32_t, int) override { return 0; }
    int analogValue(uint32_t, double*) override { return 0; }
    int setBias(double volts) override
    {
        // The device must never hand the supply a value outside its limits.
        if (std::isnan(volts) || volts < -100.0 || volts > 50.0)
            std::abort();
        return 0;
    }
    int biasVoltageCurrentSense(double*, double*) override { return 0; }
    int doSensorRefresh() override { return 0; }
    int setPolarity(int, bool) override { return 0; }
    int chipIDList(zv::IStrList* ids) override
    {
        ids->add("A");
        ids->add("B");
        return 0;
    }
    uint32_t adcCount() override { return 0; }
    double adcValue(uint32_t) override { return 0; }
    int doSoftwareTrigger(uint32_t) override { return 0; }
    bool isConfigurationInDeviceSupported() override { return false; }
    bool hasConfigurationInDevice() override { return false; }
    int loadConfigurationFromDevice(zv::ISettingsBin*) override { return -1026; }
    int saveConfigurationToDevice(zv::ISettingsBin*) override { return -1026; }
    int chipsLayout(unsigned*, unsigned*, unsigned*, unsigned*) override { return -1026; }
    bool isTriggerMaster() override { return false; }
};

// The device as it stands after start-up, without the status thread a full start would run.
class FuzzPix final : public zv::DevMpx {
public:
    explicit FuzzPix(QuietHw* hw) : DevMpx(hw, nullptr)
    {
        hw->devInfo(&info);
        hw->devMpxInfo(&mpxInfo);
        chipIds = hw->chipIDs();
        chipCnt = 2;
        pixelCnt = 2 * 65536;
        chipsLayout.fillDefaultTable(2, ZV_CHIPTYPE_TPX3);
        chipPolarity.assign(2, true);
        chipSensorInfos.assign(2, zv::ChipSensorInfo());
    }
    zv::IMpxPixCfg* pixCfg() override { return nullptr; }

    void check()
    {
        if (std::isnan(biasVolts) || biasVolts < mpxInfo.biasMin || biasVolts > mpxInfo.biasMax)
            std::abort();
        if (chipPolarity.size() != 2 || chipSensorInfos.size() != 2)
            std::abort();
        if (uint64_t(chipsLayout.width()) * chipsLayout.height() != 2 || widthPx != chipsLayout.width() * 256)
            std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    zv::SettingsMem store("");
    settinglines::forEach(text, [&](const std::string& section, const std::string& key, const std::string& value) {
        store.setString(section.c_str(), key.c_str(), value.c_str());
    });

    static QuietHw hw;
    FuzzPix dev(&hw);
    // A value beyond its bound (a refresh step of years) refuses the load; what was loaded
    // before it must still be a consistent device.
    if (dev.loadConfigFromSettings(&store) != 0) {
        dev.check();
        return 0;
    }
    dev.check();
    zv::SettingsMem saved("");
    if (dev.saveConfigToSettings(&saved) != 0)
        std::abort();
    FuzzPix again(&hw);
    if (again.loadConfigFromSettings(&saved) != 0)
        std::abort();
    again.check();
    return 0;
}
