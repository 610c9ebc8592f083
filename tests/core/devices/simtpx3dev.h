// A simulated Timepix3 hardware device for tests that link the core, in process: it reports
// its chip IDs, records every call of the family's operations with its arguments, can make
// any operation fail with a chosen code and error text, and keeps what the chips would hold
// (the DACs of every chip and the pixel configuration).
//
// Given a data manager it also measures: an acquisition runs on a thread of its own, as a
// hardware library's readout does, and delivers 64-bit frames (the words a test chooses) or,
// when the last general configuration asked for the data-driven mode, chunks of pixel events
// in a data object the test owns, with the hardware events a real library raises. Analog
// readings can follow the DACs through a test's function, and chosen pixels lose their
// configuration bits on read-back.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simcommon.h"
#include "zv/IDataMgr.h"
#include "zv/IHwDevTpx3.h"
#include "zv/IMpxFrame.h"

namespace simhw {

// An opt-in response of the chips to the threshold, for equalization and calibration tests
// (without it frames are as described elsewhere). Every pixel has a noise edge
//     edge = chip base + the pixel's seeded offset - adjustment code x codeStep
// (+ code x codeStep with negative polarity, where a pixel counts at or below its edge). A
// pixel that is not masked counts noiseCount at every threshold at or past its edge, 0
// before. While test pulses are enabled (the last general configuration) only pixels with
// their test bit on count: the pulse count of the last test-pulse configuration, once the
// threshold reaches tpBase + tpPerElectron x charge, the charge being what the test-pulse
// DACs of chip 0 stand for (their analog readings are voltsPerCode x code; the charge is
// the fine minus the coarse reading x 19200 electrons per volt).
struct Tpx3ThresholdModel {
    uint32_t seed = 1;
    // Per chip; chips past the list take its last entry.
    std::vector<double> chipBase{1500.0};
    // Standard deviation of the pixels' offsets (normal, seeded).
    double spread = 8.0;
    double codeStep = 4.0;
    bool negative = false;
    uint32_t noiseCount = 20;
    double tpBase = 600.0;
    double tpPerElectron = 0.1;
    double voltsPerCode = 0.002;
    // Seeded pixels whose configuration reads back wrongly, so that the digital test marks them.
    uint32_t digitalFailures = 0;
};

class SimTpx3Dev : public SimRecordingDev<zv::IHwDevTpx3> {
public:
    // The chips' own DAC numbering has 18 DACs (the core's "Threshold" is no chip DAC).
    static constexpr uint32_t kChipDacs = 18;

    explicit SimTpx3Dev(uint32_t chips, zv::IDataMgr* frameMaker = nullptr)
        : chipCnt(chips), dacMemory(chips, std::vector<int>(kChipDacs, -1)), dataMgr(frameMaker)
    {
        for (uint32_t c = 0; c < chips; ++c)
            ids.push_back("T3C" + std::to_string(c));
    }
    ~SimTpx3Dev() { waitIdle(); }

    std::vector<zv::_tpx3GeneralConfig> generalConfigs;
    // Per chip, per chip DAC: the last value written, -1 where nothing was written.
    uint32_t chipCnt;
    std::vector<std::vector<int>> dacMemory;
    zv::_devTpx3Info tpxInfo{100, 0.5, 3, 2000};
    double analog = 0.25;

    // ---- Measuring (only with a data manager)
    zv::IDataMgr* dataMgr;
    // Fills the words of frame number index (counted over the device's life) in chip-by-chip
    // order; without it frames are zero.
    std::function<void(uint64_t* words, size_t count, uint32_t index)> fillFrame;
    // The frame (counted over the device's life) whose acquisition fails with event 4 instead
    // of delivering; -1 for none.
    int64_t failFrame = -1;
    uint32_t framesDelivered = 0;
    // Data-driven acquisitions: the test's pixel-event object (the device gets one reference
    // of its own per acquisition), chunkCount chunks that fillChunk adds, chunkIntervalMs
    // apart, then data ready and finished.
    zv::IData* pixelData = nullptr;
    std::function<void(uint32_t chunk)> fillChunk;
    uint32_t chunkCount = 0;
    uint32_t chunkIntervalMs = 0;
    // Pixel indexes whose configuration bits 0-5 read back inverted.
    std::set<uint32_t> brokenPixels;
    // The analog value the sense output shows for the sensed chip DAC's current value; without
    // it every reading is analog.
    std::function<double(uint32_t chip, uint32_t chipDac, int value)> analogOf;

    // ---- The threshold model (see Tpx3ThresholdModel)
    std::optional<Tpx3ThresholdModel> model;
    // Per pixel (chip by chip) the seeded offset of its edge.
    std::vector<double> modelOffsets;
    uint32_t lastTpCount = 0;

    void setThresholdModel(const Tpx3ThresholdModel& m)
    {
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
    // The threshold DAC value of a chip as its fine and coarse DACs give it (160 fine steps
    // per coarse step).
    int modelThreshold(uint32_t chip) const
    {
        if (chip >= dacMemory.size())
            return 0;
        return std::max(dacMemory[chip][5], 0) + std::max(dacMemory[chip][6], 0) * 160;
    }
    double modelCharge() const
    {
        if (!model || dacMemory.empty())
            return 0.0;
        return (std::max(dacMemory[0][15], 0) - std::max(dacMemory[0][14], 0)) * model->voltsPerCode * 19200.0;
    }
    // The edge of a pixel (chip by chip) with the adjustment code it has.
    double modelEdge(size_t pixel, uint32_t code) const
    {
        const uint32_t chip = uint32_t(pixel / 65536);
        const double base = model->chipBase.empty() ? 0.0
                            : model->chipBase[std::min<size_t>(chip, model->chipBase.size() - 1)];
        const double shift = double(code) * model->codeStep;
        return base + modelOffsets[pixel] + (model->negative ? shift : -shift);
    }
    // Fills the count of every pixel (chip by chip) as the model answers it now; false
    // without a model.
    bool modelCounts(std::vector<uint32_t>& counts) const
    {
        if (!model)
            return false;
        const size_t n = size_t(chipCnt) * 65536;
        counts.assign(n, 0);
        const bool pulses = !generalConfigs.empty() && generalConfigs.back().tpEnabled;
        const double tpEdge = model->tpBase + model->tpPerElectron * modelCharge();
        for (size_t i = 0; i < n; ++i) {
            const uint8_t cfg = i < pixelCfg.size() ? pixelCfg[i] : 0;
            if (cfg & 0x01)
                continue;
            const int thl = modelThreshold(uint32_t(i / 65536));
            if (pulses) {
                if ((cfg & 0x20) && thl >= tpEdge)
                    counts[i] = lastTpCount;
                continue;
            }
            const double edge = modelEdge(i, (cfg >> 1) & 0x0f);
            if (model->negative ? thl <= edge : thl >= edge)
                counts[i] = model->noiseCount;
        }
        return true;
    }

    // Waits until the running acquisition thread (if any) has reported its end.
    void waitIdle()
    {
        if (worker.joinable())
            worker.join();
    }

    void clearRecords()
    {
        calls.clear();
        generalConfigs.clear();
    }

    // IHwDev
    int deviceType() override { return ZV_DEVTYPE_TPX3; }
    int devInfo(zv::_DevInfo* info) override
    {
        std::memset(info, 0, sizeof(*info));
        info->name = "SimTpx3";
        info->serial = 7;
        return 0;
    }
    zv::IData* lastData() override
    {
        std::lock_guard<std::mutex> hold(dataGuard);
        if (pendingFrame) {
            zv::IData* data = pendingFrame;
            pendingFrame = nullptr;
            return data;
        }
        if (pendingPixels && pixelData) {
            // The device keeps the object in its list until its next acquisition and then
            // releases it: that reference is its own.
            if (!pixelsHandedOut)
                pixelData->incRefCount();
            pixelsHandedOut = true;
            return pixelData;
        }
        return nullptr;
    }
    const char* deviceName() override { return "SimTpx3"; }

    // IHwDevMpx
    int devMpxInfo(zv::_devMpxInfo* info) override
    {
        simMpxInfo(info, chipCnt, ZV_CHIPTYPE_TPX3);
        return 0;
    }
    int resetMedipix() override { return record("resetMedipix", {}); }
    int eraseMatrix() override { return record("eraseMatrix", {}); }
    int startAcquisition(uint32_t count, double time) override
    {
        if (int rc = record("startAcquisition", {double(count), time}))
            return rc;
        waitIdle();
        if (!dataMgr)
            return 0;
        stopAsked = false;
        bool dataDriven = !generalConfigs.empty() && generalConfigs.back().dataDriven;
        worker = std::thread([this, count, dataDriven] { dataDriven ? runDataDriven() : runFrames(count); });
        return 0;
    }
    int stopAcquisition() override
    {
        stopAsked = true;
        return record("stopAcquisition", {});
    }
    int setAcqMode(uint32_t mode) override { return record("setAcqMode", {double(mode)}); }
    int setDacs(const uint16_t*, uint32_t count, int chip) override { return record("setDacs", {double(count), double(chip)}); }
    int analogValue(uint32_t chip, double* value) override
    {
        if (int rc = record("analogValue", {double(chip)}))
            return rc;
        if (value) {
            *value = analog;
            if (analogOf && chip < dacMemory.size() && sensedDac < kChipDacs)
                *value = analogOf(chip, sensedDac, dacMemory[chip][sensedDac]);
            else if (model && chip < dacMemory.size() && sensedDac < kChipDacs)
                *value = model->voltsPerCode * std::max(dacMemory[chip][sensedDac], 0);
        }
        return 0;
    }
    int setBias(double bias) override { return record("setBias", {bias}); }
    int setPolarity(int chip, bool positive) override { return record("setPolarity", {double(chip), positive ? 1.0 : 0.0}); }

    // IHwDevTpx3
    int devTpx3Info(zv::_devTpx3Info* info) override
    {
        if (int rc = record("devTpx3Info", {}))
            return rc;
        *info = tpxInfo;
        return 0;
    }
    int readMatrix(uint64_t* buffer, size_t count) override
    {
        if (int rc = record("readMatrix", {double(count)}))
            return rc;
        std::memset(buffer, 0, count * sizeof(uint64_t));
        return 0;
    }
    int readPixelCfg(uint8_t* bytes, size_t size) override
    {
        if (int rc = record("readPixelCfg", {double(size)}))
            return rc;
        readBack(pixelCfg, bytes, size, brokenPixels, uint8_t(0x3f));
        return 0;
    }
    int setDac(uint32_t chip, uint32_t chipDac, uint16_t value) override
    {
        if (int rc = record("setDac", {double(chip), double(chipDac), double(value)}))
            return rc;
        if (chip < dacMemory.size() && chipDac < kChipDacs)
            dacMemory[chip][chipDac] = value;
        return 0;
    }
    int senseDac(uint32_t chip, uint32_t chipDac) override
    {
        if (int rc = record("senseDac", {double(chip), double(chipDac)}))
            return rc;
        sensedDac = chipDac;
        return 0;
    }
    int setGeneralConfig(zv::_tpx3GeneralConfig config) override
    {
        if (int rc = record("setGeneralConfig", {}))
            return rc;
        addToRecord(generalConfigs, config, recordLimit);
        return 0;
    }
    // The column register of every setTestPulseCfg, in order.
    std::vector<std::vector<uint8_t>> ctprs;
    int setTestPulseCfg(uint32_t count, double period, uint8_t phase, bool digital, bool external,
                        const uint8_t* ctpr) override
    {
        addToRecord(ctprs, ctpr ? std::vector<uint8_t>(ctpr, ctpr + 32) : std::vector<uint8_t>(), recordLimit);
        lastTpCount = count;
        return record("setTestPulseCfg", {double(count), period, double(phase), digital ? 1.0 : 0.0, external ? 1.0 : 0.0});
    }
    double temperature() override { return 41.5; }
    double getShutterStartTime() override { return 2.0; }
    double getShutterEndTime() override { return 3.0; }

private:
    void runFrames(uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i) {
            if (stopAsked) {
                raise(ZV_HWEVT_ACQ_ABORTED, 0);
                return;
            }
            uint32_t index = framesDelivered++;
            if (failFrame >= 0 && index == uint64_t(failFrame)) {
                error = "simulated readout failure";
                raise(ZV_HWEVT_ACQ_FAILED, -1008);
                return;
            }
            zv::IMpxFrame* frame = dataMgr->createFrame(256 * chipCnt, 256, ZV_FRAMETYPE_U64);
            if (!frame)
                break;
            if (fillFrame)
                fillFrame(frame->dataU64(), frame->size(), index);
            frame->setAcqTime(acqTimeOfFrames);
            {
                std::lock_guard<std::mutex> hold(dataGuard);
                if (pendingFrame)
                    pendingFrame->destroy();
                pendingFrame = frame;
            }
            raise(ZV_HWEVT_DATA_READY, long(i));
            std::lock_guard<std::mutex> hold(dataGuard);
            // A frame the device did not take is the library's to release.
            if (pendingFrame)
                pendingFrame->destroy();
            pendingFrame = nullptr;
        }
        raise(ZV_HWEVT_ACQ_FINISHED, 0);
    }

    void runDataDriven()
    {
        {
            std::lock_guard<std::mutex> hold(dataGuard);
            pixelsHandedOut = false;
            pendingPixels = true;
        }
        for (uint32_t k = 0; k < chunkCount; ++k) {
            if (stopAsked)
                break;
            if (fillChunk)
                fillChunk(k);
            raise(ZV_HWEVT_NEW_PIXELS, long(k));
            if (chunkIntervalMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(chunkIntervalMs));
        }
        raise(ZV_HWEVT_DATA_READY, 0);
        {
            std::lock_guard<std::mutex> hold(dataGuard);
            pendingPixels = false;
        }
        raise(stopAsked ? ZV_HWEVT_ACQ_ABORTED : ZV_HWEVT_ACQ_FINISHED, 0);
    }

    std::thread worker;
    std::atomic<bool> stopAsked{false};
    std::mutex dataGuard;
    zv::IMpxFrame* pendingFrame = nullptr;
    bool pendingPixels = false;
    bool pixelsHandedOut = false;
    uint32_t sensedDac = 0;

public:
    double acqTimeOfFrames = 0.1;
};

} // namespace simhw
