// A simulated Timepix2 hardware device, in process and header-only (it needs nothing but the
// zv/ interface headers, so the loadable simulated hardware library compiles it as well as
// the core's tests): it reports its chip IDs, records every call of the family's operations
// with its arguments, can make any operation fail with a chosen code and error text, keeps
// what the chips would hold (the DACs of every chip, the pixel configuration, the pixel
// matrix words, the chip configuration, clocks and selections), and delivers frames of
// 32-bit pixel words made by the given data manager (or queued data objects of any kind):
// after test pulses, and for every frame of an acquisition, synchronously on the calling
// thread. An opt-in threshold model makes the chips answer their noise (Tpx2ThresholdModel).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "simcommon.h"
#include "zv/IDataMgr.h"
#include "zv/IHwDevTpx2.h"
#include "zv/IMpxFrame.h"

namespace simhw {

// An opt-in response of Timepix2 chips to their threshold, for equalization tests. The chips'
// threshold is what their coarse (7) and fine (8) DACs give with the default coarse step:
// fine + step x (coarse - 7) + 1050 (1051 at coarse 15). Every pixel has a noise edge
//     edge = chip base + the pixel's seeded offset - adjustment (5 bits) x codeStep
// (+ adjustment x codeStep with negative polarity, where a pixel counts at or below its
// edge). A pixel that is not masked counts noiseCount in the counting modes and itotCount in
// operation mode 11 at every threshold at or past its edge, 0 before.
struct Tpx2ThresholdModel {
    uint32_t seed = 1;
    // Per chip; chips past the list take its last entry.
    std::vector<double> chipBase{1500.0};
    double spread = 6.0;
    double codeStep = 2.0;
    double coarseStep = 163.0;
    bool negative = false;
    uint32_t noiseCount = 20;
    uint32_t itotCount = 60;
    // Seeded pixels whose matrix word reads back wrongly, so that the digital test marks them.
    uint32_t digitalFailures = 0;
};

class SimTpx2Dev : public SimRecordingDev<zv::IHwDevTpx2> {
public:
    static constexpr uint32_t kDacsPerChip = 20;
    static constexpr uint32_t kChipPixels = 65536;

    // dataMgr makes the delivered frames; without one no frame is delivered.
    explicit SimTpx2Dev(uint32_t chips, zv::IDataMgr* mgr = nullptr)
        : chipCnt(chips), dataMgr(mgr), dacMemory(chips, std::vector<int>(kDacsPerChip, -1))
    {
        for (uint32_t c = 0; c < chips; ++c)
            ids.push_back("T2C" + std::to_string(c));
    }
    ~SimTpx2Dev()
    {
        if (pending)
            pending->destroy();
        for (zv::IData* data : queuedData)
            data->destroy();
    }
    SimTpx2Dev(const SimTpx2Dev&) = delete;
    SimTpx2Dev& operator=(const SimTpx2Dev&) = delete;

    // ---- Knobs (failures: SimRecordingDev's fail and failAfter)
    // Pixels whose matrix word / configuration byte reads back changed.
    std::set<uint32_t> brokenMatrixPixels;
    std::set<uint32_t> brokenCfgPixels;
    // Pixel words of the next delivered frames, one vector per frame (chip after chip);
    // when none is queued a frame holds frameFill in every pixel.
    std::deque<std::vector<uint32_t>> queuedFrames;
    uint32_t frameFill = 0;
    // Data objects of any kind delivered before any frame, one per acquired frame; the
    // device takes them over with lastData.
    std::deque<zv::IData*> queuedData;
    // The analog value a chip's sense output carries for a channel; by default channels
    // 0-19 read the DAC of that index as analogVoltsPerStep volts per step and the others 0.
    std::function<double(uint32_t chip, uint32_t channel)> analogModel;
    double analogVoltsPerStep = 0.001;
    // Clock the hardware "could" set instead of the requested one (0: the requested one).
    double clockAdjust = 0.0;
    uint32_t devInfoType = 0;
    zv::_devTpx2Info tpx2Info{500, 1.5, 0.01};

    // ---- What the chips hold
    uint32_t chipCnt;
    zv::IDataMgr* dataMgr;
    // Per chip, per DAC index: the last value written, -1 where nothing was written.
    std::vector<std::vector<int>> dacMemory;
    std::vector<uint32_t> matrix;
    std::vector<zv::_tpx2Config> configs; // every setConfig, in order
    double totClock = 0.0;
    int64_t toaDividerCode = -1;
    uint8_t digProbeSel[2] = {0, 0};
    std::vector<uint8_t> preampOutSel;
    std::string burnedChipId;
    uint32_t sensedChip = 0;
    uint32_t sensedChannel = 0;

    // ---- Records (the calls: SimRecordingDev)
    zv::IData* pending = nullptr;

    // ---- The threshold model (see Tpx2ThresholdModel)
    std::optional<Tpx2ThresholdModel> model;
    // Per pixel (chip by chip) the seeded offset of its edge.
    std::vector<double> modelOffsets;
    std::mutex modelGuard;

    void setThresholdModel(const Tpx2ThresholdModel& m)
    {
        std::lock_guard<std::mutex> hold(modelGuard);
        model = m;
        std::mt19937 random(m.seed);
        std::normal_distribution<double> offset(0.0, m.spread);
        modelOffsets.resize(size_t(chipCnt) * kChipPixels);
        for (double& o : modelOffsets)
            o = offset(random);
        std::uniform_int_distribution<uint32_t> pick(0, chipCnt * kChipPixels - 1);
        while (brokenMatrixPixels.size() < m.digitalFailures)
            brokenMatrixPixels.insert(pick(random));
    }
    // The threshold of a chip as its coarse and fine DACs give it.
    double modelThreshold(uint32_t chip) const
    {
        if (chip >= dacMemory.size() || !model)
            return 0.0;
        const int coarse = std::max(dacMemory[chip][7], 0), fine = std::max(dacMemory[chip][8], 0);
        return fine + model->coarseStep * (coarse - 7) + (coarse == 15 ? 1051 : 1050);
    }
    // The operation mode and the analogue masking of the last chip configuration.
    int lastOpm() const { return configs.empty() ? -1 : configs.back().opm; }
    bool lastAnalogMasking() const { return !configs.empty() && configs.back().analogMasking; }
    // Fills the count of every pixel (chip by chip) as the model answers it now; false
    // without a model.
    bool modelCounts(std::vector<uint32_t>& counts)
    {
        std::lock_guard<std::mutex> hold(modelGuard);
        if (!model)
            return false;
        const size_t n = size_t(chipCnt) * kChipPixels;
        counts.assign(n, 0);
        const uint32_t value = lastOpm() == 11 ? model->itotCount : model->noiseCount;
        for (uint32_t c = 0; c < chipCnt; ++c) {
            const double base = model->chipBase.empty() ? 0.0 : model->chipBase[std::min<size_t>(c, model->chipBase.size() - 1)];
            const double thl = modelThreshold(c);
            for (size_t k = 0; k < kChipPixels; ++k) {
                const size_t i = size_t(c) * kChipPixels + k;
                const uint8_t cfg = i < pixelCfg.size() ? pixelCfg[i] : 0;
                // Bit 0 set: masked.
                if (cfg & 0x01)
                    continue;
                const double shift = double((cfg >> 2) & 0x1f) * model->codeStep;
                const double edge = base + modelOffsets[i] + (model->negative ? shift : -shift);
                if (model->negative ? thl <= edge : thl >= edge)
                    counts[i] = value;
            }
        }
        return true;
    }

    void clearRecords()
    {
        calls.clear();
        configs.clear();
    }
    uint32_t pixelCount() const { return chipCnt * kChipPixels; }

    // Makes the next frame the device's last data; false without a data manager.
    bool makeFrame()
    {
        if (pending)
            pending->destroy();
        pending = nullptr;
        if (!queuedData.empty()) {
            pending = queuedData.front();
            queuedData.pop_front();
            return true;
        }
        if (!dataMgr)
            return false;
        zv::IMpxFrame* frame = dataMgr->createFrame(256 * chipCnt, 256, ZV_FRAMETYPE_U32);
        if (!frame)
            return false;
        pending = frame;
        takeQueuedWords(queuedFrames, frame->dataU32(), frame->size(), frameFill);
        return true;
    }

    // ---- IHwDev
    int deviceType() override { return ZV_DEVTYPE_TPX2; }
    int devInfo(zv::_DevInfo* info) override
    {
        std::memset(info, 0, sizeof(*info));
        info->name = "SimTpx2";
        info->type = devInfoType;
        info->serial = 11;
        return 0;
    }
    zv::IData* lastData() override
    {
        zv::IData* data = pending;
        pending = nullptr;
        return data;
    }
    const char* deviceName() override { return "SimTpx2"; }

    // ---- IHwDevMpx
    int devMpxInfo(zv::_devMpxInfo* info) override
    {
        simMpxInfo(info, chipCnt, ZV_CHIPTYPE_TPX2);
        return 0;
    }
    int resetMedipix() override { return record("resetMedipix", {}); }
    int eraseMatrix() override
    {
        if (int rc = record("eraseMatrix", {}))
            return rc;
        std::fill(matrix.begin(), matrix.end(), 0u);
        return 0;
    }
    // Delivers count frames at once on the calling thread, then reports the end.
    int startAcquisition(uint32_t count, double time) override
    {
        if (int rc = record("startAcquisition", {double(count), time}))
            return rc;
        for (uint32_t i = 0; i < count; ++i) {
            if (!makeFrame())
                break;
            if (eventFunc)
                eventFunc(ZV_HWEVT_DATA_READY, static_cast<long>(i), eventUser);
        }
        if (eventFunc)
            eventFunc(ZV_HWEVT_ACQ_FINISHED, 0, eventUser);
        return 0;
    }
    int stopAcquisition() override { return record("stopAcquisition", {}); }
    int setAcqMode(uint32_t mode) override { return record("setAcqMode", {double(mode)}); }
    int setDacs(const uint16_t* values, uint32_t count, int chip) override
    {
        if (int rc = record("setDacs", {double(count), double(chip)}))
            return rc;
        for (uint32_t i = 0; i < count; ++i)
            if (i / kDacsPerChip < dacMemory.size())
                dacMemory[i / kDacsPerChip][i % kDacsPerChip] = values[i];
        return 0;
    }
    int analogValue(uint32_t chip, double* value) override
    {
        if (int rc = record("analogValue", {double(chip)}))
            return rc;
        if (value)
            *value = analogOf(chip, sensedChannel);
        return 0;
    }
    int setBias(double volts) override { return record("setBias", {volts}); }
    int setPolarity(int chip, bool positive) override
    {
        return record("setPolarity", {double(chip), positive ? 1.0 : 0.0});
    }

    // ---- IHwDevTpx2
    int devTpx2Info(zv::_devTpx2Info* info) override
    {
        if (int rc = record("devTpx2Info", {}))
            return rc;
        *info = tpx2Info;
        return 0;
    }
    int setDac(uint32_t chip, uint32_t dacIndex, uint16_t value) override
    {
        if (int rc = record("setDac", {double(chip), double(dacIndex), double(value)}))
            return rc;
        if (chip < dacMemory.size() && dacIndex < kDacsPerChip)
            dacMemory[chip][dacIndex] = value;
        return 0;
    }
    int senseDac(uint32_t chip, uint32_t channel) override
    {
        if (int rc = record("senseDac", {double(chip), double(channel)}))
            return rc;
        sensedChip = chip;
        sensedChannel = channel;
        return 0;
    }
    int readMatrix(uint32_t* buffer, size_t size, bool convertPseudo) override
    {
        if (int rc = record("readMatrix", {double(size), convertPseudo ? 1.0 : 0.0}))
            return rc;
        readBack(matrix, buffer, size, brokenMatrixPixels, 1u);
        return 0;
    }
    int writeMatrix(uint32_t* buffer, size_t size) override
    {
        if (int rc = record("writeMatrix", {double(size)}))
            return rc;
        matrix.assign(buffer, buffer + size);
        return 0;
    }
    int readPixelCfg(uint8_t* bytes, size_t size) override
    {
        if (int rc = record("readPixelCfg", {double(size)}))
            return rc;
        readBack(pixelCfg, bytes, size, brokenCfgPixels, uint8_t(1));
        return 0;
    }
    // The pulses leave a frame as the device's last data.
    int sendTestPulses(uint32_t count, double period, bool digital) override
    {
        if (int rc = record("sendTestPulses", {double(count), period, digital ? 1.0 : 0.0}))
            return rc;
        makeFrame();
        return 0;
    }
    int setTotClock(double* clock) override
    {
        if (int rc = record("setTotClock", {*clock}))
            return rc;
        if (clockAdjust != 0.0)
            *clock = clockAdjust;
        totClock = *clock;
        return 0;
    }
    int setToaDivider(uint32_t code) override
    {
        if (int rc = record("setToaDivider", {double(code)}))
            return rc;
        toaDividerCode = code;
        return 0;
    }
    int setConfig(zv::_tpx2Config config) override
    {
        if (int rc = record("setConfig", {double(config.opm), double(config.analogMasking)}))
            return rc;
        addToRecord(configs, config, recordLimit);
        return 0;
    }
    int setDigProbeSel(uint8_t sel0, uint8_t sel1) override
    {
        if (int rc = record("setDigProbeSel", {double(sel0), double(sel1)}))
            return rc;
        digProbeSel[0] = sel0;
        digProbeSel[1] = sel1;
        return 0;
    }
    int setColHitThl(int value) override { return record("setColHitThl", {double(value)}); }
    int setMaskZCS(const uint8_t*) override { return record("setMaskZCS", {}); }
    int setPreampOutSel(const uint8_t* bytes) override
    {
        if (int rc = record("setPreampOutSel", {}))
            return rc;
        preampOutSel.assign(bytes, bytes + 32);
        return 0;
    }
    int burnChipID(const char* chipId) override
    {
        if (int rc = record("burnChipID", {}))
            return rc;
        burnedChipId = chipId ? chipId : "";
        return 0;
    }

private:
    double analogOf(uint32_t chip, uint32_t channel) const
    {
        if (analogModel)
            return analogModel(chip, channel);
        if (chip < dacMemory.size() && channel < kDacsPerChip && dacMemory[chip][channel] >= 0)
            return dacMemory[chip][channel] * analogVoltsPerStep;
        return 0.0;
    }
};

} // namespace simhw
