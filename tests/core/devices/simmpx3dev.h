// A simulated Medipix3 hardware device for tests that link the core, in process and
// header-only (it needs nothing but the zv/ headers, so a hardware library can compile it
// in too). It reports its chip IDs, records every call of the family's operations with its
// arguments, can make any operation fail with a chosen code and error text, and keeps what
// the chips would hold: the DAC values of every chip, the pixel-configuration words as they
// arrived, the configuration records, and two counters per pixel (the one the last
// configuration selects is read and written). Analog readings follow the sensed DAC's value
// through a model the test may replace.
//
// Frames: given a data manager, a test pulse leaves a frame as the device's last data, and
// with deliverFrames set a start of an acquisition delivers its frames at once on the
// calling thread (data ready per frame, then finished): the queued pixel values first, then
// frames whose every pixel is the frame's index in the start + 1. Frames are 256 x 256
// unsigned 32-bit pixels per chip, chips side by side. An opt-in threshold model makes the
// chips answer their noise (Mpx3ThresholdModel).
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "simcommon.h"
#include "zv/IDataMgr.h"
#include "zv/IHwDevMpx3.h"
#include "zv/IMpxFrame.h"

namespace simhw {

// An opt-in response of Medipix3 chips to their thresholds, for equalization tests. The
// discriminator the last chip configuration selects (THL with "Threshold0" and "DACDiscL", or
// THH with "Threshold1" and "DACDiscH") decides. Every pixel has a position on the
// threshold DAC
//     position = chip base + the pixel's seeded offset + adjustment x codeStep x disc DAC / 100
// and, unless masked, counts noiseCount per frame at every threshold at or below its position
// (the scans run downward), 0 above it.
struct Mpx3ThresholdModel {
    uint32_t seed = 1;
    // Per chip; chips past the list take its last entry.
    std::vector<double> chipBase{10.0};
    double spread = 4.0;
    double codeStep = 2.0;
    uint32_t noiseCount = 5;
    // Seeded pixels whose counters read back wrongly, so that the digital test marks them.
    uint32_t digitalFailures = 0;
};

class SimMpx3Dev : public SimRecordingDev<zv::IHwDevMpx3> {
public:
    static constexpr uint32_t kChipDacs = 27;
    static constexpr uint32_t kChipPixels = 65536;

    explicit SimMpx3Dev(uint32_t chips, zv::IDataMgr* mgr = nullptr)
        : chipCnt(chips), dataMgr(mgr), dacMemory(chips, std::vector<int>(kChipDacs, -1))
    {
        for (uint32_t c = 0; c < chips; ++c)
            ids.push_back("M3C" + std::to_string(c));
        counters[0].assign(static_cast<size_t>(chips) * kChipPixels, 0);
        counters[1].assign(static_cast<size_t>(chips) * kChipPixels, 0);
        // By default a DAC reads 1 mV per step on top of 0.5 V.
        analogModel = [](uint32_t, uint32_t, int value) { return 0.5 + 0.001 * value; };
    }
    virtual ~SimMpx3Dev()
    {
        if (pending)
            pending->destroy();
    }
    SimMpx3Dev(const SimMpx3Dev&) = delete;
    SimMpx3Dev& operator=(const SimMpx3Dev&) = delete;

    // ---- Knobs and records of the test (failures and calls: SimRecordingDev)
    // Every configuration record as it arrived.
    std::vector<zv::_mpx3Config> configs;
    // Every whole DAC write (all chips' values) and the chip it named.
    std::vector<std::pair<std::vector<uint16_t>, int>> dacWrites;
    // Per chip, per DAC: the last value written, -1 where nothing was written.
    uint32_t chipCnt;
    zv::IDataMgr* dataMgr;
    std::vector<std::vector<int>> dacMemory;
    // The low (0) and high (1) counter of every pixel, chip after chip.
    std::vector<uint32_t> counters[2];
    // Pixels whose read-back differs from what was written (bit 0 flipped).
    std::set<uint32_t> brokenPixels;
    // Column register of every test-pulse send.
    std::vector<std::vector<uint8_t>> ctprs;
    // With recordPixelCfgAtPulses: the pixel-configuration bytes on the chips at every send.
    bool recordPixelCfgAtPulses = false;
    std::vector<std::vector<uint8_t>> pixelCfgAtPulses;
    // Reading of the analog output for a chip, the sensed DAC and its current value.
    std::function<double(uint32_t chip, uint32_t dac, int value)> analogModel;
    zv::_devMpx3Info mpx3Info{500, 10.0, 20.0, 0.001};
    // Pixel values of the frames still to deliver, one vector per frame (missing pixels 0).
    std::deque<std::vector<uint32_t>> queuedFrames;
    bool deliverFrames = false;
    // Pixel value of the frame a test pulse leaves.
    uint32_t testPulseFrameValue = 0;
    bool fwReverted = false;
    bool confirmAnswer = true;
    zv::IMpxFrame* pending = nullptr;
    uint32_t sensedChip = 0;
    uint32_t sensedDac = 0;

    // ---- The threshold model (see Mpx3ThresholdModel)
    std::optional<Mpx3ThresholdModel> model;
    // Per pixel (chip by chip) the seeded offset of its position.
    std::vector<double> modelOffsets;
    std::mutex modelGuard;

    void setThresholdModel(const Mpx3ThresholdModel& m)
    {
        std::lock_guard<std::mutex> hold(modelGuard);
        model = m;
        std::mt19937 random(m.seed);
        std::normal_distribution<double> offset(0.0, m.spread);
        modelOffsets.resize(size_t(chipCnt) * kChipPixels);
        for (double& o : modelOffsets)
            o = offset(random);
        std::uniform_int_distribution<uint32_t> pick(0, chipCnt * kChipPixels - 1);
        while (brokenPixels.size() < m.digitalFailures)
            brokenPixels.insert(pick(random));
    }
    // The position of a pixel (chip by chip) for a discriminator with the adjustment given.
    double modelPosition(size_t pixel, uint32_t disc, uint32_t adjustment) const
    {
        const uint32_t chip = uint32_t(pixel / kChipPixels);
        const double base = model->chipBase.empty() ? 0.0 : model->chipBase[std::min<size_t>(chip, model->chipBase.size() - 1)];
        const int discDac = chip < dacMemory.size() ? std::max(dacMemory[chip][14 + 2 * disc], 0) : 0;
        return base + modelOffsets[pixel] + adjustment * model->codeStep * discDac / 100.0;
    }
    // Fills the count of every pixel (chip by chip) as the model answers it now; false
    // without a model.
    bool modelCounts(std::vector<uint32_t>& counts)
    {
        std::lock_guard<std::mutex> hold(modelGuard);
        if (!model)
            return false;
        const size_t n = size_t(chipCnt) * kChipPixels;
        counts.assign(n, 0);
        // The chips read the discriminator bit the other way round except while equalizing.
        const bool equalizing = !configs.empty() && configs.back().equalize;
        const bool bit = !configs.empty() && configs.back().discCsmSpm;
        const uint32_t disc = (equalizing ? bit : !bit) ? 1 : 0;
        for (size_t i = 0; i < n; ++i) {
            const uint16_t word = 2 * i + 1 < pixelCfg.size() ? uint16_t(pixelCfg[2 * i] | pixelCfg[2 * i + 1] << 8) : 1;
            // Bit 0 clear: masked. The adjustment bits arrive inverted.
            if (!(word & 0x01))
                continue;
            const uint32_t adjustment = (~word >> (disc ? 8 : 3)) & 0x1f;
            const uint32_t chip = uint32_t(i / kChipPixels);
            const int thr = std::max(dacMemory[chip][disc], 0);
            if (thr <= modelPosition(i, disc, adjustment))
                counts[i] = model->noiseCount;
        }
        return true;
    }

    void clearRecords()
    {
        calls.clear();
        configs.clear();
        dacWrites.clear();
        ctprs.clear();
        pixelCfgAtPulses.clear();
    }
    // The counter that the last configuration selects (the high one only for "high").
    int selectedCounterIndex() const { return !configs.empty() && configs.back().counter == 1 ? 1 : 0; }
    uint32_t frameWidth() const { return 256 * chipCnt; }

    // ---- IHwDev
    int deviceType() override { return ZV_DEVTYPE_MPX3; }
    int devInfo(zv::_DevInfo* info) override
    {
        std::memset(info, 0, sizeof(*info));
        info->name = "SimMpx3";
        info->serial = 3;
        return 0;
    }
    zv::IData* lastData() override
    {
        zv::IData* data = pending;
        pending = nullptr;
        return data;
    }
    const char* deviceName() override { return "SimMpx3"; }

    // ---- IHwDevMpx
    int devMpxInfo(zv::_devMpxInfo* info) override
    {
        simMpxInfo(info, chipCnt, ZV_CHIPTYPE_MPX3, 3);
        return 0;
    }
    int resetMedipix() override { return record("resetMedipix", {}); }
    int eraseMatrix() override { return record("eraseMatrix", {}); }
    int startAcquisition(uint32_t count, double time) override
    {
        if (int rc = record("startAcquisition", {double(count), time}))
            return rc;
        if (!deliverFrames || !dataMgr || !eventFunc)
            return 0;
        for (uint32_t k = 0; k < count; ++k) {
            zv::IMpxFrame* frame = makeFrame(k + 1);
            if (!frame)
                break;
            frame->setAcqTime(time);
            setPending(frame);
            eventFunc(ZV_HWEVT_DATA_READY, k, eventUser);
        }
        eventFunc(ZV_HWEVT_ACQ_FINISHED, 0, eventUser);
        return 0;
    }
    int stopAcquisition() override { return record("stopAcquisition", {}); }
    int setAcqMode(uint32_t mode) override { return record("setAcqMode", {double(mode)}); }
    int setDacs(const uint16_t* values, uint32_t count, int chip) override
    {
        if (int rc = record("setDacs", {double(count), double(chip)}))
            return rc;
        addToRecord(dacWrites, std::make_pair(std::vector<uint16_t>(values, values + count), chip), recordLimit);
        for (uint32_t i = 0; i < count && i / kChipDacs < chipCnt; ++i)
            dacMemory[i / kChipDacs][i % kChipDacs] = values[i];
        return 0;
    }
    int analogValue(uint32_t chip, double* value) override
    {
        if (int rc = record("analogValue", {double(chip)}))
            return rc;
        int dac = sensedChip < chipCnt && sensedDac < kChipDacs ? dacMemory[sensedChip][sensedDac] : -1;
        if (value)
            *value = analogModel ? analogModel(sensedChip, sensedDac, dac) : 0.0;
        return 0;
    }
    int setBias(double bias) override { return record("setBias", {bias}); }
    int setPolarity(int chip, bool positive) override
    {
        return record("setPolarity", {double(chip), positive ? 1.0 : 0.0});
    }

    // ---- IHwDevMpx3
    int devMpx3Info(zv::_devMpx3Info* info) override
    {
        if (int rc = record("devMpx3Info", {}))
            return rc;
        *info = mpx3Info;
        return 0;
    }
    int readMatrix(uint32_t* buffer, size_t size, bool flag) override
    {
        if (int rc = record("readMatrix", {double(size), flag ? 1.0 : 0.0}))
            return rc;
        readBack(counters[selectedCounterIndex()], buffer, size, brokenPixels, 1u);
        return 0;
    }
    int writeMatrix(uint32_t* buffer, size_t size, bool flag) override
    {
        if (int rc = record("writeMatrix", {double(size), flag ? 1.0 : 0.0}))
            return rc;
        counters[selectedCounterIndex()].assign(buffer, buffer + size);
        return 0;
    }
    int sendTestPulses(uint32_t count, double period, const uint8_t* ctpr) override
    {
        if (int rc = record("sendTestPulses", {double(count), period}))
            return rc;
        addToRecord(ctprs, std::vector<uint8_t>(ctpr, ctpr + 32), recordLimit);
        if (recordPixelCfgAtPulses)
            addToRecord(pixelCfgAtPulses, pixelCfg, recordLimit);
        if (dataMgr)
            setPending(makeValueFrame(testPulseFrameValue));
        return 0;
    }
    int senseDac(uint32_t chip, uint32_t dacIndex) override
    {
        if (int rc = record("senseDac", {double(chip), double(dacIndex)}))
            return rc;
        sensedChip = chip;
        sensedDac = dacIndex;
        return 0;
    }
    int setExtDac(uint32_t chip, uint32_t index, double value) override
    {
        return record("setExtDac", {double(chip), double(index), value});
    }
    int setConfig(zv::_mpx3Config config) override
    {
        if (int rc = record("setConfig", {}))
            return rc;
        addToRecord(configs, config, recordLimit);
        return 0;
    }
    bool isFWReverted() override
    {
        record("isFWReverted", {});
        return fwReverted;
    }
    bool confirmFWReversion(bool revert) override
    {
        record("confirmFWReversion", {revert ? 1.0 : 0.0});
        return confirmAnswer;
    }

protected:
    void setPending(zv::IMpxFrame* frame)
    {
        if (pending)
            pending->destroy();
        pending = frame;
    }

    zv::IMpxFrame* makeValueFrame(uint32_t value)
    {
        zv::IMpxFrame* frame = dataMgr->createFrame(frameWidth(), 256, ZV_FRAMETYPE_U32);
        if (!frame)
            return nullptr;
        uint32_t* pixels = frame->dataU32();
        for (uint64_t i = 0; i < frame->size(); ++i)
            pixels[i] = value;
        return frame;
    }

    // The next queued frame, or one whose pixels all read fallback.
    zv::IMpxFrame* makeFrame(uint32_t fallback)
    {
        zv::IMpxFrame* frame = dataMgr->createFrame(frameWidth(), 256, ZV_FRAMETYPE_U32);
        if (frame)
            takeQueuedWords(queuedFrames, frame->dataU32(), frame->size(), fallback);
        else if (!queuedFrames.empty())
            queuedFrames.pop_front();
        return frame;
    }
};

} // namespace simhw
