// A simulated Medipix2/Timepix hardware device for tests that link the core: every call of
// the family's operations is recorded, any operation can be made to fail, the pixel
// configuration and the last DAC values are kept, and test pulses leave a frame (made by the
// given data manager) as the device's last data.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "simcommon.h"
#include "zv/IDataMgr.h"
#include "zv/IHwDevMpx2.h"
#include "zv/IMpxFrame.h"

namespace simhw {

class SimMpx2Dev : public SimDevBase<zv::IHwDevMpx2> {
public:
    struct DacWrite {
        std::vector<uint16_t> values;
        int chip, codeChip, dacCode, mode;
        uint32_t mask;
        bool plainCall; // through setDacs
    };

    SimMpx2Dev(bool timepix, uint32_t chips, zv::IDataMgr* mgr = nullptr) : timepixChips(timepix), chipCnt(chips), dataMgr(mgr)
    {
        for (uint32_t c = 0; c < chips; ++c)
            ids.push_back("C" + std::to_string(c));
    }
    ~SimMpx2Dev()
    {
        if (pending)
            pending->destroy();
    }

    // Operation names that answer -7 with the error "simulated failure".
    std::set<std::string> failing;
    std::vector<DacWrite> dacWrites;
    std::vector<std::string> calls;
    std::vector<uint8_t> pixelCfg;
    std::vector<uint16_t> matrix;
    // Pixels whose read-back differs from what was written.
    std::set<uint32_t> brokenPixels;
    double clockSet = 0.0;
    double clockAdjust = 0.0; // non-zero: the clock the hardware "could" set
    double extDac = 0.0;
    zv::_devMpx2Info info2{1000, 1.5, 0.000236};

    bool timepixChips;
    uint32_t chipCnt;
    zv::IDataMgr* dataMgr;
    zv::IMpxFrame* pending = nullptr;

    int fails(const char* op)
    {
        calls.push_back(op);
        if (failing.count(op)) {
            error = "simulated failure";
            return -7;
        }
        return 0;
    }

    // IHwDev
    int deviceType() override { return ZV_DEVTYPE_MPX2; }
    int devInfo(zv::_DevInfo* info) override
    {
        std::memset(info, 0, sizeof(*info));
        info->name = "SimMpx2";
        info->serial = 42;
        return 0;
    }
    zv::IData* lastData() override
    {
        zv::IData* data = pending;
        pending = nullptr;
        return data;
    }
    const char* deviceName() override { return "SimMpx2"; }
    // Raw data and commands are taken (and dropped) with success.
    int sendRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return 0; }
    int receiveRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return 0; }
    int executeCE(uint16_t, void**, void*) override { return 0; }

    // IHwDevMpx
    int devMpxInfo(zv::_devMpxInfo* info) override
    {
        simMpxInfo(info, chipCnt, timepixChips ? ZV_CHIPTYPE_TPX : ZV_CHIPTYPE_MXR, 1, 100, 100);
        return 0;
    }
    int resetMedipix() override { return fails("resetMedipix"); }
    int eraseMatrix() override { return fails("eraseMatrix"); }
    int startAcquisition(uint32_t, double) override { return fails("startAcquisition"); }
    int stopAcquisition() override { return 0; }
    int setAcqMode(uint32_t) override { return 0; }
    int setDacs(const uint16_t* values, uint32_t count, int chip) override
    {
        if (int rc = fails("setDacs"))
            return rc;
        dacWrites.push_back({std::vector<uint16_t>(values, values + count), chip, 0, 0, 0, 0, true});
        return 0;
    }
    int analogValue(uint32_t, double* value) override
    {
        if (value)
            *value = 0.5;
        return fails("analogValue");
    }
    int setBias(double) override { return 0; }
    int biasVoltageCurrentSense(double*, double*) override { return -1; }
    int doSensorRefresh() override { return 0; }
    int setPolarity(int, bool) override { return 0; }
    int loadConfigurationFromDevice(zv::ISettingsBin*) override { return -1; }
    int saveConfigurationToDevice(zv::ISettingsBin*) override { return -1; }
    int chipsLayout(unsigned*, unsigned*, unsigned*, unsigned*) override { return -1; }
    bool isTriggerMaster() override { return false; }

    // IHwDevMpx2
    int devMpx2Info(zv::_devMpx2Info* info) override
    {
        *info = info2;
        return 0;
    }
    int setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int codeChip, int dacCode, int mode,
                    uint32_t mask) override
    {
        if (int rc = fails("setMpx2Dacs"))
            return rc;
        dacWrites.push_back({std::vector<uint16_t>(values, values + count), chip, codeChip, dacCode, mode, mask, false});
        return 0;
    }
    int setExtDacValue(double value) override
    {
        extDac = value;
        return fails("setExtDacValue");
    }
    int readMatrix(uint16_t* buffer, size_t size, bool) override
    {
        if (int rc = fails("readMatrix"))
            return rc;
        readBack(matrix, buffer, size, brokenPixels, uint16_t(1));
        return 0;
    }
    int writeMatrix(const uint16_t* buffer, size_t size, bool) override
    {
        if (int rc = fails("writeMatrix"))
            return rc;
        matrix.assign(buffer, buffer + size);
        return 0;
    }
    int setPixelCfg(const uint8_t* bytes, size_t size) override
    {
        if (int rc = fails("setPixelCfg"))
            return rc;
        pixelCfg.assign(bytes, bytes + size);
        return 0;
    }
    int sendTestPulses(uint32_t, double, double) override
    {
        if (int rc = fails("sendTestPulses"))
            return rc;
        if (dataMgr) {
            if (pending)
                pending->destroy();
            pending = nullptr;
            zv::IMpxFrame* frame = dataMgr->createFrame(256 * chipCnt, 256, ZV_FRAMETYPE_I16);
            if (frame) {
                frame->fillWithZeros();
                pending = frame;
            }
        }
        return 0;
    }
    int setTimepixClock(double* clock) override
    {
        clockSet = *clock;
        if (clockAdjust != 0.0)
            *clock = clockAdjust;
        return fails("setTimepixClock");
    }
    bool isTimepix() override { return timepixChips; }
};

} // namespace simhw
