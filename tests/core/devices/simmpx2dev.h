// A simulated Medipix2/Timepix hardware device for tests that link the core: every call of
// the family's operations is recorded, any operation can be made to fail, the pixel
// configuration and the last DAC values are kept, and test pulses leave a frame (made by the
// given data manager) as the device's last data. An opt-in threshold model makes the chips
// answer their noise (see Mpx2ThresholdModel).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "simcommon.h"
#include "zv/IDataMgr.h"
#include "zv/IHwDevMpx2.h"
#include "zv/IMpxFrame.h"

namespace simhw {

// An opt-in response of Medipix2/Timepix chips to their threshold, for equalization tests
// (without it frames are as described elsewhere). Every pixel has a noise edge in THL (DAC 6)
//     edge = chip base + fbkSlope x (FBK - fbkRef) + the pixel's seeded offset
//            - adjustment bits x codeStep
// (+ bits x codeStep with negative polarity, where a pixel counts at or below its edge), so
// that the noise peak moves linearly with FBK (DAC 9). A pixel that is not masked counts
// noiseCount in Medipix mode (0) and totCount in ToT mode (1) at every THL at or past its
// edge, 0 before.
struct Mpx2ThresholdModel {
    uint32_t seed = 1;
    // Per chip; chips past the list take its last entry.
    std::vector<double> chipBase{700.0};
    // Standard deviation of the pixels' offsets (normal, seeded).
    double spread = 8.0;
    double codeStep = 4.0;
    double fbkSlope = 10.0;
    double fbkRef = 154.0;
    bool negative = false;
    int16_t noiseCount = 10000;
    int16_t totCount = 20000;
    // Seeded pixels whose matrix reads back wrongly, so that the digital test marks them.
    uint32_t digitalFailures = 0;
};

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

    // ---- The threshold model (see Mpx2ThresholdModel)
    static constexpr uint32_t kChipDacs = 14;
    std::optional<Mpx2ThresholdModel> model;
    // Per pixel (chip by chip) the seeded offset of its edge.
    std::vector<double> modelOffsets;
    // The last DAC table written (every chip's DACs, chip after chip).
    std::vector<uint16_t> dacTable;
    std::mutex modelGuard;

    void setThresholdModel(const Mpx2ThresholdModel& m)
    {
        std::lock_guard<std::mutex> hold(modelGuard);
        model = m;
        std::mt19937 random(m.seed);
        std::normal_distribution<double> offset(0.0, m.spread);
        modelOffsets.resize(size_t(chipCnt) * 65536);
        for (double& o : modelOffsets)
            o = offset(random);
        std::uniform_int_distribution<uint32_t> pick(0, chipCnt * 65536 - 1);
        while (brokenPixels.size() < m.digitalFailures)
            brokenPixels.insert(pick(random));
    }
    int modelDac(uint32_t chip, uint32_t index)
    {
        const size_t at = size_t(chip) * kChipDacs + index;
        return at < dacTable.size() ? dacTable[at] : 0;
    }
    // Fills the count of every pixel (chip by chip) as the model answers it now; false
    // without a model.
    bool modelCounts(std::vector<int16_t>& counts)
    {
        std::lock_guard<std::mutex> hold(modelGuard);
        if (!model)
            return false;
        const size_t n = size_t(chipCnt) * 65536;
        counts.assign(n, 0);
        for (uint32_t c = 0; c < chipCnt; ++c) {
            const double base = model->chipBase.empty() ? 0.0 : model->chipBase[std::min<size_t>(c, model->chipBase.size() - 1)];
            const double shifted = base + model->fbkSlope * (modelDac(c, 9) - model->fbkRef);
            const int thl = modelDac(c, 6);
            for (size_t k = 0; k < 65536; ++k) {
                const size_t i = size_t(c) * 65536 + k;
                const uint8_t cfg = i < pixelCfg.size() ? pixelCfg[i] : 0x3f;
                // Bit 0 clear: masked.
                if (!(cfg & 0x01))
                    continue;
                const double shift = double((cfg >> 2) & 0x0f) * model->codeStep;
                const double edge = shifted + modelOffsets[i] + (model->negative ? shift : -shift);
                if (model->negative ? thl <= edge : thl >= edge)
                    counts[i] = ((cfg >> 6) & 0x03) == 1 ? model->totCount : model->noiseCount;
            }
        }
        return true;
    }

    int fails(const char* op)
    {
        addToRecord(calls, std::string(op), recordLimit);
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
        addToRecord(dacWrites, DacWrite{std::vector<uint16_t>(values, values + count), chip, 0, 0, 0, 0, true}, recordLimit);
        keepDacs(values, count);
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
        addToRecord(dacWrites, DacWrite{std::vector<uint16_t>(values, values + count), chip, codeChip, dacCode, mode, mask, false},
                    recordLimit);
        keepDacs(values, count);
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
        std::lock_guard<std::mutex> hold(modelGuard);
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

private:
    void keepDacs(const uint16_t* values, uint32_t count)
    {
        std::lock_guard<std::mutex> hold(modelGuard);
        dacTable.assign(values, values + count);
    }
};

} // namespace simhw
