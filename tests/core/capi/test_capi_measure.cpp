// Measurements through the C API against the simulated hardware library, each scenario in a
// process of its own: blocking measurements with the frames copied out and compared with
// what the simulated device sent (every pixel "frame index + 1", planted noisy pixels
// NOISY), sub-frames, metadata, callbacks per frame, aborts from another thread, test
// pulses, and the refusals of bad requests. Only the C API is used.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capi_child.h"
#include "simhwlib/simcontrol.h"
#include "zv/IDev.h"
#include "typedvalues.h"
#include "zv/IData.h"
#include "zv/IDataMgr.h"
#include "zv/IDevFile.h"
#include "zv/IDevMpx.h"
#include "zv/ITpx3Pixels.h"
#include "zv/IZarvo.h"

using capitest::inChild;
using capitest::lastError;
using capitest::Setup;

namespace {

constexpr uint32_t kPixels = 256 * 256;
constexpr int16_t kNoisy = 1000;
const Setup kMpx2{"mpx2", "", false};
const Setup kTpx3{"tpx3", "", false};

// Values a callback received, in order; any thread.
struct Calls {
    std::mutex lock;
    std::vector<int64_t> values;
    std::vector<int64_t> users;
    static void record(int64_t value, int64_t user)
    {
        Calls* self = instance();
        std::lock_guard<std::mutex> hold(self->lock);
        self->values.push_back(value);
        self->users.push_back(user);
    }
    static Calls* instance()
    {
        static Calls calls;
        return &calls;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> hold(lock);
        return values.size();
    }
    std::vector<int64_t> take()
    {
        std::lock_guard<std::mutex> hold(lock);
        users.clear();
        return std::move(values);
    }
    bool waitFor(size_t n, int timeoutMs)
    {
        for (int waited = 0; waited < timeoutMs; waited += 5) {
            if (count() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return count() >= n;
    }
};

std::vector<int16_t> frame16(uint32_t index, uint32_t capacity = kPixels)
{
    std::vector<int16_t> data(capacity, -7);
    uint32_t size = capacity;
    EXPECT_EQ(zvcGetMeasuredFrame(0, index, data.data(), &size), 0) << lastError();
    EXPECT_EQ(size, kPixels);
    return data;
}

size_t countNot(const std::vector<int16_t>& data, int16_t value)
{
    size_t n = 0;
    for (int16_t v : data)
        n += v != value;
    return n;
}

} // namespace

TEST(CapiMeasure, Medipix2FramesAsTheDeviceSentThem)
{
    inChild({"mpx2", "5,300", false}, [] {
        ASSERT_EQ(zvcGetDevicesCount(), 1);
        ASSERT_EQ(zvcMeasureMultipleFrames(0, 3, 0.001, 0), 0) << lastError();
        ASSERT_EQ(zvcGetMeasuredFrameCount(0), 3);
        for (uint32_t k = 0; k < 3; ++k) {
            std::vector<int16_t> data = frame16(k);
            EXPECT_EQ(data[5], kNoisy) << k;
            EXPECT_EQ(data[300], kNoisy) << k;
            data[5] = data[300] = int16_t(k + 1);
            EXPECT_EQ(countNot(data, int16_t(k + 1)), 0u) << "frame " << k;
        }

        // The single-frame form copies its frame when given a buffer, and leaves it in the
        // device when not.
        std::vector<int16_t> one(kPixels, -7);
        uint32_t size = kPixels;
        ASSERT_EQ(zvcMeasureSingleFrame(0, 0.001, one.data(), &size, 0), 0) << lastError();
        EXPECT_EQ(size, kPixels);
        EXPECT_EQ(one[0], 1);
        EXPECT_EQ(one[300], kNoisy);
        EXPECT_EQ(zvcMeasureSingleFrame(0, 0.001, nullptr, nullptr, 0), 0);
        EXPECT_EQ(zvcGetMeasuredFrameCount(0), 1);
    });
}

TEST(CapiMeasure, FrameCopiesRefuseBadRequests)
{
    inChild(kMpx2, [] {
        ASSERT_EQ(zvcMeasureMultipleFrames(0, 2, 0.001, 0), 0) << lastError();
        std::vector<int16_t> data(kPixels, -7);
        struct Case {
            const char* what;
            uint32_t frameIndex;
            bool nullData, nullSize;
            uint32_t capacity;
            int result;
            const char* error;
            uint32_t sizeAfter;
        };
        const Case cases[] = {
            {"null buffer", 0, true, false, kPixels, -3, "Frame data buffer cannot be NULL and size cannot be 0.",
             kPixels},
            {"null size", 0, false, true, kPixels, -3, "Frame data buffer cannot be NULL and size cannot be 0.", 0},
            {"size 0", 0, false, false, 0, -3, "Frame data buffer cannot be NULL and size cannot be 0.", 0},
            {"frame index = count", 2, false, false, kPixels, -3, "Frame index exeeds the number of measured frames.",
             kPixels},
            // The word count is written back whatever the outcome.
            {"buffer too small", 0, false, false, 100, -3, "Frame data buffer size too small.", kPixels},
            {"larger buffer", 1, false, false, kPixels + 10, 0, nullptr, kPixels},
        };
        for (const Case& c : cases) {
            uint32_t size = c.capacity;
            std::fill(data.begin(), data.end(), -7);
            EXPECT_EQ(zvcGetMeasuredFrame(0, c.frameIndex, c.nullData ? nullptr : data.data(),
                                          c.nullSize ? nullptr : &size),
                      c.result)
                << c.what;
            if (c.error) {
                EXPECT_EQ(lastError(), c.error) << c.what;
            }
            if (!c.nullSize) {
                EXPECT_EQ(size, c.sizeAfter) << c.what;
            }
            EXPECT_EQ(countNot(data, c.result == 0 ? 2 : -7), 0u) << c.what;
        }

        EXPECT_EQ(zvcMeasureMultipleFrames(0, 0, 0.001, 0), -3);
        EXPECT_EQ(lastError(), "Frame count cannot be 0");
        // The frames of the last measurement stay.
        EXPECT_EQ(zvcGetMeasuredFrameCount(0), 2);

        // Family copies of another family's device: the wrong kind.
        std::vector<double> d(kPixels);
        std::vector<uint16_t> w(kPixels);
        std::vector<uint32_t> u(kPixels), u2(kPixels);
        uint32_t size = kPixels;
        EXPECT_EQ(zvcGetMeasuredFrameTpx3(0, 0, d.data(), w.data(), &size), -1000);
        EXPECT_EQ(zvcGetMeasuredFrameMpx3(0, 0, u.data(), u2.data(), &size), -1000);
        EXPECT_EQ(zvcGetMeasuredFrameTpx2(0, 0, u.data(), u2.data(), &size), -1000);
        EXPECT_EQ(zvcGetMeasuredCalibratedFrameTpx2(0, 0, d.data(), u.data(), &size), -1000);
        uint32_t count = 9;
        EXPECT_EQ(zvcGetMeasuredTpx3PixelsCount(0, &count), -1000);
        EXPECT_EQ(zvcMeasureT3feedDrivenMode(0, 0.1, "x.t3pa", 0, nullptr, 0), -1000);
        // The single-frame form measures on any pixel device; the copy then finds the wrong
        // kind.
        EXPECT_EQ(zvcMeasureSingleFrameTpx3(0, 0.001, d.data(), w.data(), &size, 0), -1000);
        EXPECT_EQ(zvcGetMeasuredFrameCount(0), 1);
        EXPECT_EQ(zvcMeasureSingleFrame(1, 0.001, nullptr, nullptr, 0), -2);
    });
}

TEST(CapiMeasure, MetadataOfAMeasuredFrame)
{
    inChild(kMpx2, [] {
        ASSERT_EQ(zvcMeasureMultipleFrames(0, 1, 0.25, 0), 0) << lastError();
        // "Acq time" in the precise number form: "0.250000 " (9 characters and the zero).
        const std::string expected = "0.250000 ";
        char text[64];
        struct Case {
            const char* what;
            uint32_t dataIndex;
            const char* name;
            bool nullBuffer;
            uint32_t capacity;
            int result;
            const char* error; // null: last error not checked
            uint32_t sizeAfter;
        };
        const Case cases[] = {
            {"exact size", 0, "Acq time", false, 10, 0, nullptr, 10},
            {"one byte short", 0, "Acq time", false, 9, -11, nullptr, 10},
            {"empty buffer", 0, "Acq time", false, 0, -11, nullptr, 10},
            {"unknown item", 0, "No such item", false, 64, -3, "Meta data not found.", 64},
            {"data index = count", 1, "Acq time", false, 64, -3, "Frame index exeeds the number of measured frames.",
             64},
            {"null buffer", 0, "Acq time", true, 64, -3, "valueBuffer buffer cannot be NULL.", 64},
            {"null name", 0, nullptr, false, 64, -3, nullptr, 64},
        };
        for (const Case& c : cases) {
            std::memset(text, 'x', sizeof text);
            uint32_t size = c.capacity;
            EXPECT_EQ(zvcGetMetaDataValue(0, c.dataIndex, c.name, c.nullBuffer ? nullptr : text, &size), c.result)
                << c.what;
            EXPECT_EQ(size, c.sizeAfter) << c.what;
            if (c.error) {
                EXPECT_EQ(lastError(), c.error) << c.what;
            }
            if (c.result == 0) {
                EXPECT_EQ(std::string(text), expected) << c.what;
            } else {
                EXPECT_EQ(text[0], 'x') << c.what;
            }
        }
        EXPECT_EQ(zvcGetMetaDataValue(0, 0, "Acq time", text, nullptr), -3);

        // Items of other types, added to the measured frame: texts end at their own size.
        zv::IData* data = dynamic_cast<zv::IDevMpx*>(zvcGetIZarvo()->device(0))->acqDataRefInc(0);
        ASSERT_NE(data, nullptr);
        const char note[3] = {'a', 'b', 'c'};
        const int32_t numbers[3] = {-4, 0, 17};
        ASSERT_EQ(data->addMetaData("Note", "", DT_STRING, note, sizeof note), 0);
        ASSERT_EQ(data->addMetaData("Chars", "", DT_CHAR, note, 2), 0);
        ASSERT_EQ(data->addMetaData("Numbers", "", DT_I32, numbers, sizeof numbers), 0);
        data->decRefCount();
        const std::pair<const char*, std::string> items[] = {
            {"Note", "abc"}, {"Chars", "ab"}, {"Numbers", "-4 0 17 "}};
        for (const auto& [name, value] : items) {
            uint32_t size = sizeof text;
            ASSERT_EQ(zvcGetMetaDataValue(0, 0, name, text, &size), 0) << name;
            EXPECT_EQ(std::string(text), value) << name;
        }
    });
}

TEST(CapiMeasure, CallbackAfterEveryFrame)
{
    inChild(kMpx2, [] {
        Calls* calls = Calls::instance();
        ASSERT_EQ(zvcMeasureMultipleFramesWithCallback(0, 3, 0.001, 0, &Calls::record, 77), 0) << lastError();
        std::vector<int64_t> users;
        {
            std::lock_guard<std::mutex> hold(calls->lock);
            users = calls->users;
        }
        EXPECT_EQ(calls->take(), (std::vector<int64_t>{1, 2, 3}));
        EXPECT_EQ(users, (std::vector<int64_t>{77, 77, 77}));
        // The callback belonged to that measurement only.
        ASSERT_EQ(zvcMeasureMultipleFrames(0, 2, 0.001, 0), 0);
        EXPECT_EQ(calls->count(), 0u);
        // A refused request reaches nobody and answers -5.
        EXPECT_EQ(zvcMeasureMultipleFramesWithCallback(0, 0, 0.001, 0, &Calls::record, 1), -5);
        EXPECT_EQ(calls->count(), 0u);
    });
}

TEST(CapiMeasure, AbortFromAnotherThread)
{
    inChild(kMpx2, [] {
        Calls* calls = Calls::instance();
        // A blocking measurement of 200 frames of 20 ms, aborted after its first frame.
        std::thread aborter([calls] {
            calls->waitFor(1, 5000);
            EXPECT_EQ(zvcAbortMeasurement(0), 0);
        });
        EXPECT_EQ(zvcMeasureMultipleFramesWithCallback(0, 200, 0.02, 0, &Calls::record, 3), -5);
        aborter.join();
        std::vector<int64_t> values = calls->take();
        ASSERT_FALSE(values.empty());
        // Frame counts, then the abort as -7.
        EXPECT_EQ(values.back(), -7);

        // Without a callback to wait for, the other thread asks until the measurement ends.
        std::atomic<bool> ended{false};
        std::thread aborter2([&ended] {
            while (!ended) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                zvcAbortMeasurement(0);
            }
        });
        EXPECT_EQ(zvcMeasureMultipleFrames(0, 200, 0.02, 0), -7);
        ended = true;
        aborter2.join();

        // A continuous measurement runs in the background until it is aborted.
        ASSERT_EQ(zvcMeasureContinuous(0, 2, 0.005, 0, &Calls::record, 9), 0) << lastError();
        EXPECT_TRUE(calls->waitFor(5, 5000));
        EXPECT_EQ(zvcRefreshDevices(), -9);
        std::thread aborter3([] { EXPECT_EQ(zvcAbortMeasurement(0), 0); });
        aborter3.join();
        values = calls->take();
        ASSERT_GE(values.size(), 5u);
        EXPECT_EQ(values.back(), -7);
        for (size_t i = 0; i + 1 < values.size(); ++i)
            EXPECT_GT(values[i], 0) << i;

        // Afterwards the device measures again.
        EXPECT_EQ(zvcMeasureMultipleFrames(0, 1, 0.001, 0), 0) << lastError();
    });
}

TEST(CapiMeasure, ContinuousRefusals)
{
    inChild(kMpx2, [] {
        EXPECT_EQ(zvcMeasureContinuous(0, 0, 0.01, 0, &Calls::record, 1), -3);
        EXPECT_EQ(lastError(), "FrameBufferSize cannot be 0");
        EXPECT_EQ(zvcMeasureContinuous(3, 2, 0.01, 0, &Calls::record, 1), -2);
        EXPECT_EQ(Calls::instance()->count(), 0u);
    });
}

TEST(CapiMeasure, TestPulsesServeOneMeasurement)
{
    inChild(kMpx2, [] {
        ASSERT_EQ(zvcSetupTestPulseMeasurement(0, true, 0.5, 1e-5, 10, 2), 0);
        // Test pulses leave an all-zero frame on the simulated chip.
        ASSERT_EQ(zvcMeasureMultipleFrames(0, 1, 0.001, 0), 0) << lastError();
        EXPECT_EQ(countNot(frame16(0), 0), 0u);
        // The next measurement counts again.
        ASSERT_EQ(zvcMeasureMultipleFrames(0, 1, 0.001, 0), 0) << lastError();
        EXPECT_EQ(countNot(frame16(0), 1), 0u);
    });
    // The Medipix2/Timepix test-pulse request is not handed to another family.
    inChild(kTpx3, [] {
        ASSERT_EQ(zvcSetupTestPulseMeasurement(0, true, 0.5, 1e-5, 10, 2), 0);
        EXPECT_EQ(zvcMeasureMultipleFrames(0, 1, 0.001, 0), -10);
        EXPECT_EQ(lastError(), "Test pulse measurement is supported only on Medipix2/Timepix devices.");
        // The refused setup is used up: the next measurement is a frame measurement.
        EXPECT_EQ(zvcMeasureMultipleFrames(0, 1, 0.001, 0), 0) << lastError();
    });
}

TEST(CapiMeasure, Timepix3PixelEventsBeforeAnyDataDrivenRun)
{
    inChild(kTpx3, [] {
        uint32_t count = 99;
        EXPECT_EQ(zvcGetMeasuredTpx3PixelsCount(0, &count), 0);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(zvcGetMeasuredTpx3PixelsCount(0, nullptr), -3);
        ZvcTpx3Pixel pixels[4];
        EXPECT_EQ(zvcGetMeasuredTpx3Pixels(0, pixels, 4), -1000);
        EXPECT_EQ(lastError(), "No pixels measured.");
        ZvcRawTpx3Pixel raw[4];
        EXPECT_EQ(zvcGetMeasuredRawTpx3Pixels(0, raw, 4), -1000);
        EXPECT_EQ(zvcCalibrateTpx3PixelsAndFilter(0, pixels, nullptr, 0, 10), -3);
    });
}

TEST(CapiMeasure, FileDeviceReplaysSavedFrames)
{
    inChild({"mpx2", "", true}, [] {
        ASSERT_EQ(zvcGetDevicesCount(), 2);
        // Which index the core gave each device.
        zv::IZarvo* core = zvcGetIZarvo();
        int fileIndex = -1, mpx2Index = -1;
        for (uint32_t i = 0; i < 2; ++i) {
            if (dynamic_cast<zv::IDevFile*>(core->device(i)))
                fileIndex = int(i);
            else
                mpx2Index = int(i);
        }
        ASSERT_GE(fileIndex, 0);
        ASSERT_GE(mpx2Index, 0);
        ZvcDevInfo info{};
        EXPECT_EQ(zvcGetDeviceInfo(uint32_t(fileIndex), &info), ZV_DEVTYPE_DATADEV);
        EXPECT_EQ(info.type, 10u);

        // Three frames of the simulated chip saved as binary frame files in a folder.
        capitest::TempDir folder;
        ASSERT_EQ(zvcMeasureMultipleFrames(mpx2Index, 3, 0.001, 0), 0) << lastError();
        for (uint32_t k = 0; k < 3; ++k) {
            const std::string path = folder / ("frame_" + std::to_string(k) + ".zbf");
            ASSERT_EQ(zvcSaveMeasuredFrame(mpx2Index, k, path.c_str()), 0) << lastError();
        }
        {
            // Saved twice: a multi-frame file holds both, a single-frame file the last one.
            capitest::TempDir other;
            for (const auto& [name, frames] : {std::pair<const char*, uint32_t>{"twice.zmf", 2}, {"twice.zbf", 1},
                                               {"twice.txt", 1}}) {
                const std::string path = other / name;
                ASSERT_EQ(zvcSaveMeasuredFrame(mpx2Index, 0, path.c_str()), 0) << lastError();
                ASSERT_EQ(zvcSaveMeasuredFrame(mpx2Index, 1, path.c_str()), 0) << lastError();
                EXPECT_EQ(core->dataMgr()->frameCountInFile(path.c_str()), frames) << name;
            }
        }
        EXPECT_EQ(zvcSaveMeasuredFrame(mpx2Index, 3, (folder / "x.zbf").c_str()), -3);
        EXPECT_EQ(lastError(), "Frame index exeeds the number of measured frames.");
        EXPECT_EQ(zvcSaveMeasuredFrame(mpx2Index, 0, (folder / "frame_0.zbf/x.zbf").c_str()), -4);
        EXPECT_EQ(zvcSaveMeasuredFrame(mpx2Index, 0, (folder / "x.unknown").c_str()), -4);
        EXPECT_EQ(zvcSaveMeasuredFrame(mpx2Index, 0, nullptr), -3);

        auto* fileDev = dynamic_cast<zv::IDevFile*>(core->device(uint32_t(fileIndex)));
        ASSERT_EQ(fileDev->setData(folder.path().c_str()), 0);
        ASSERT_EQ(zvcMeasureMultipleFrames(uint32_t(fileIndex), 3, 0.001, 0), 0) << lastError();
        ASSERT_EQ(zvcGetMeasuredFrameCount(uint32_t(fileIndex)), 3);
        for (uint32_t k = 0; k < 3; ++k) {
            std::vector<int16_t> data(kPixels, -7);
            uint32_t size = kPixels;
            ASSERT_EQ(zvcGetMeasuredFrame(uint32_t(fileIndex), k, data.data(), &size), 0) << lastError();
            EXPECT_EQ(size, kPixels);
            EXPECT_EQ(countNot(data, int16_t(k + 1)), 0u) << "replayed frame " << k;
        }
        // The folder is used up.
        EXPECT_EQ(zvcMeasureMultipleFrames(uint32_t(fileIndex), 1, 0.001, 0), -5);
        EXPECT_NE(lastError().find("No more data"), std::string::npos) << lastError();
    });
}

TEST(CapiMeasure, FailingDevice)
{
    inChild(kMpx2, [] {
        simhw::ISimDev* sim = simhw::control(zvcGetIZarvo()->device(0)->privateInterface());
        ASSERT_NE(sim, nullptr);
        simhw::AcqScript& script = sim->pixelSetup()->script;
        Calls* calls = Calls::instance();
        struct Case {
            const char* what;
            simhw::AcqScript::End end;
            long failCode;
            int blocking;      // result of the blocking measurement
            int callbackValue; // last value the callback receives
        };
        const Case cases[] = {
            {"hardware failure", simhw::AcqScript::End::Failed, -1008, -5, -5},
            {"aborted by the hardware", simhw::AcqScript::End::Aborted, 0, -7, -7},
        };
        for (const Case& c : cases) {
            script.end = c.end;
            script.failCode = c.failCode;
            EXPECT_EQ(zvcMeasureMultipleFrames(0, 2, 0.001, 0), c.blocking) << c.what;
            EXPECT_EQ(zvcMeasureMultipleFramesWithCallback(0, 2, 0.001, 0, &Calls::record, 4), -5) << c.what;
            std::vector<int64_t> values = calls->take();
            ASSERT_FALSE(values.empty()) << c.what;
            EXPECT_EQ(values.back(), c.callbackValue) << c.what;
        }

        // A start the hardware refuses: the device's text.
        script.end = simhw::AcqScript::End::Finished;
        script.refuseStart = -1030;
        script.refuseText = "Chip board not answering";
        EXPECT_EQ(zvcMeasureMultipleFrames(0, 1, 0.001, 0), -5);
        EXPECT_NE(lastError().find("Chip board not answering"), std::string::npos) << lastError();
        EXPECT_EQ(zvcMeasureSingleFrame(0, 0.001, nullptr, nullptr, 0), -5);
        // A continuous measurement starts its thread and learns of the refusal there: the
        // callback gets it, and the end of the measurement lets the devices be refreshed.
        EXPECT_EQ(zvcMeasureContinuous(0, 2, 0.001, 0, &Calls::record, 1), 0);
        ASSERT_TRUE(calls->waitFor(1, 5000));
        EXPECT_EQ(calls->take(), (std::vector<int64_t>{-5}));
        int refreshed = -9;
        for (int waited = 0; waited < 5000 && refreshed == -9; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            refreshed = zvcRefreshDevices();
        }
        EXPECT_EQ(refreshed, 0) << lastError();
    });
}

namespace {

// What a callback that calls back into the API saw on its first frame: the results and last
// errors of the calls it made there.
struct Reentry {
    std::mutex lock;
    std::vector<int64_t> frames;
    std::vector<std::pair<int, std::string>> answers;
};
Reentry gReentry;
// 1: start measurements on the callback's own device; 2: shut the core down.
std::atomic<int> gReentryKind{0};

void reenteringCallback(int64_t value, int64_t)
{
    {
        std::lock_guard<std::mutex> hold(gReentry.lock);
        gReentry.frames.push_back(value);
        if (gReentry.frames.size() != 1)
            return;
    }
    std::vector<std::pair<int, std::string>> answers;
    auto ask = [&](int rc) { answers.emplace_back(rc, lastError()); };
    if (gReentryKind == 1) {
        ask(zvcMeasureMultipleFrames(0, 1, 0.001, 0));
        ask(zvcMeasureMultipleFramesWithCallback(0, 1, 0.001, 0, &Calls::record, 5));
        ask(zvcMeasureContinuous(0, 2, 0.001, 0, &Calls::record, 6));
        ask(zvcMeasureSingleFrame(0, 0.001, nullptr, nullptr, 0));
    } else {
        ask(zvcExit());
        ask(zvcGetDevicesCount());
    }
    std::lock_guard<std::mutex> hold(gReentry.lock);
    gReentry.answers = answers;
}

std::vector<int64_t> takeReentryFrames()
{
    std::lock_guard<std::mutex> hold(gReentry.lock);
    return std::exchange(gReentry.frames, {});
}

std::vector<std::pair<int, std::string>> takeReentryAnswers()
{
    std::lock_guard<std::mutex> hold(gReentry.lock);
    return std::exchange(gReentry.answers, {});
}

const std::string kBusy = "Cannot perform operation - The device is busy or acquisition is running.";

} // namespace

TEST(CapiMeasure, CallbackCannotStartAMeasurementOnItsOwnDevice)
{
    inChild(kMpx2, [] {
        gReentryKind = 1;
        // Every start from the callback's thread is refused as from another thread; the
        // running measurement goes on with its own callback.
        ASSERT_EQ(zvcMeasureMultipleFramesWithCallback(0, 3, 0.001, 0, &reenteringCallback, 1), 0) << lastError();
        EXPECT_EQ(takeReentryFrames(), (std::vector<int64_t>{1, 2, 3}));
        const std::vector<std::pair<int, std::string>> refused(4, {-5, kBusy});
        EXPECT_EQ(takeReentryAnswers(), refused);
        EXPECT_EQ(Calls::instance()->count(), 0u);
        EXPECT_EQ(zvcGetMeasuredFrameCount(0), 3);

        // The same from a continuous measurement's callback.
        ASSERT_EQ(zvcMeasureContinuous(0, 2, 0.005, 0, &reenteringCallback, 1), 0) << lastError();
        auto waitUntil = [](const std::function<bool()>& done) {
            for (int waited = 0; waited < 5000; waited += 10) {
                {
                    std::lock_guard<std::mutex> hold(gReentry.lock);
                    if (done())
                        return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
        waitUntil([] { return !gReentry.answers.empty(); });
        EXPECT_EQ(zvcAbortMeasurement(0), 0);
        waitUntil([] { return gReentry.frames.back() == -7; });
        EXPECT_EQ(takeReentryAnswers(), refused);
        EXPECT_EQ(takeReentryFrames().back(), -7);
        EXPECT_EQ(Calls::instance()->count(), 0u);

        // Afterwards the device measures again.
        int rc = -5;
        for (int waited = 0; waited < 5000 && rc != 0; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            rc = zvcMeasureMultipleFrames(0, 2, 0.001, 0);
        }
        EXPECT_EQ(rc, 0) << lastError();
        EXPECT_EQ(zvcGetMeasuredFrameCount(0), 2);
    });
}

TEST(CapiMeasure, ExitFromACallbackIsRefused)
{
    inChild(kMpx2, [] {
        gReentryKind = 2;
        ASSERT_EQ(zvcMeasureMultipleFramesWithCallback(0, 3, 0.001, 0, &reenteringCallback, 1), 0) << lastError();
        EXPECT_EQ(takeReentryFrames(), (std::vector<int64_t>{1, 2, 3}));
        const std::vector<std::pair<int, std::string>> answers{{-9, "Cannot exit from device callback !"},
                                                               {1, "Cannot exit from device callback !"}};
        EXPECT_EQ(takeReentryAnswers(), answers);
        // The core still runs.
        EXPECT_EQ(zvcGetMeasuredFrameCount(0), 3);
        EXPECT_EQ(zvcMeasureMultipleFrames(0, 1, 0.001, 0), 0) << lastError();
    });
    // The callback of a data-driven run too.
    inChild(kTpx3, [] {
        gReentryKind = 2;
        capitest::TempDir dir;
        ASSERT_EQ(zvcMeasureT3feedDrivenMode(0, 0.2, (dir / "run.t3pa").c_str(), 0, &reenteringCallback, 1), 0)
            << lastError();
        EXPECT_FALSE(takeReentryFrames().empty());
        const std::vector<std::pair<int, std::string>> answers{{-9, "Cannot exit from device callback !"},
                                                               {1, "Cannot exit from device callback !"}};
        EXPECT_EQ(takeReentryAnswers(), answers);
        EXPECT_EQ(zvcMeasureMultipleFrames(0, 1, 0.001, 0), 0) << lastError();
    });
}

TEST(CapiMeasure, AbortOfAContinuousMeasurementAlwaysReachesTheCallbackAsAborted)
{
    inChild(kMpx2, [] {
        // A hardware that answers a stop with a normal end: the continuous loop then ends
        // after a round that reported no failure, as it does when the abort falls between
        // two rounds.
        simhw::ISimDev* sim = simhw::control(zvcGetIZarvo()->device(0)->privateInterface());
        ASSERT_NE(sim, nullptr);
        sim->pixelSetup()->script.stopReportsFinished = true;
        Calls* calls = Calls::instance();
        ASSERT_EQ(zvcMeasureContinuous(0, 2, 0.005, 0, &Calls::record, 9), 0) << lastError();
        ASSERT_TRUE(calls->waitFor(3, 5000));
        EXPECT_EQ(zvcAbortMeasurement(0), 0) << lastError();
        bool ended = false;
        for (int waited = 0; waited < 5000 && !ended; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard<std::mutex> hold(calls->lock);
            ended = calls->values.back() < 0;
        }
        std::vector<int64_t> values = calls->take();
        EXPECT_TRUE(ended);
        EXPECT_EQ(values.back(), -7);
    });
}

TEST(CapiMeasure, CallbackCannotStartAReplayOnTheFileDevice)
{
    inChild({"mpx2", "", true}, [] {
        zv::IZarvo* core = zvcGetIZarvo();
        int fileIndex = -1, mpx2Index = -1;
        for (uint32_t i = 0; i < 2; ++i) {
            if (dynamic_cast<zv::IDevFile*>(core->device(i)))
                fileIndex = int(i);
            else
                mpx2Index = int(i);
        }
        ASSERT_GE(fileIndex, 0);
        ASSERT_GE(mpx2Index, 0);
        capitest::TempDir folder;
        ASSERT_EQ(zvcMeasureMultipleFrames(mpx2Index, 6, 0.001, 0), 0) << lastError();
        for (uint32_t k = 0; k < 6; ++k) {
            const std::string path = folder / ("frame_" + std::to_string(k) + ".zbf");
            ASSERT_EQ(zvcSaveMeasuredFrame(mpx2Index, k, path.c_str()), 0) << lastError();
        }
        ASSERT_EQ(dynamic_cast<zv::IDevFile*>(core->device(uint32_t(fileIndex)))->setData(folder.path().c_str()), 0);

        // The replay announces its frames on the measuring thread itself.
        static int sFileIndex;
        static std::vector<int> sAnswers;
        sFileIndex = fileIndex;
        auto callback = [](int64_t value, int64_t) {
            if (value == 1)
                sAnswers.push_back(zvcMeasureMultipleFrames(uint32_t(sFileIndex), 1, 0.001, 0));
        };
        ASSERT_EQ(zvcMeasureMultipleFramesWithCallback(uint32_t(fileIndex), 3, 0.001, 0, callback, 0), 0)
            << lastError();
        EXPECT_EQ(sAnswers, std::vector<int>{-5});
        ASSERT_EQ(zvcGetMeasuredFrameCount(uint32_t(fileIndex)), 3);
        for (uint32_t k = 0; k < 3; ++k) {
            std::vector<int16_t> data(kPixels, -7);
            uint32_t size = kPixels;
            ASSERT_EQ(zvcGetMeasuredFrame(uint32_t(fileIndex), k, data.data(), &size), 0) << lastError();
            EXPECT_EQ(countNot(data, int16_t(k + 1)), 0u) << "replayed frame " << k;
        }
    });
}

// An abort from another thread while a measurement callback asks for a second measurement:
// the callback runs under its device's event lock and the abort announces itself through
// that lock, so neither may wait for the other. Both end: the callback's start is refused as
// busy and the abort stops the run. A watchdog ends the child if they wait for each other.
TEST(CapiMeasure, AbortWhileACallbackStartsAMeasurementEndsBoth)
{
    inChild(kMpx2, [] {
        static std::atomic<bool> sInside{false};
        static std::atomic<int> sAnswer{1};
        static std::atomic<bool> sEnded{false};
        auto callback = [](int64_t value, int64_t) {
            if (value < 0) {
                sEnded = true;
                return;
            }
            if (sInside.exchange(true))
                return;
            // Lets the abort below begin before the second start is asked for.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sAnswer = zvcMeasureMultipleFrames(0, 1, 0.001, 0);
        };
        std::atomic<bool> aborted{false};
        std::thread watchdog([&aborted] {
            for (int waited = 0; waited < 20000 && !aborted; waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!aborted) {
                std::fprintf(stderr, "the abort and the callback wait for each other\n");
                std::_Exit(3);
            }
        });
        ASSERT_EQ(zvcMeasureContinuous(0, 2, 0.005, 0, callback, 1), 0) << lastError();
        while (!sInside)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(zvcAbortMeasurement(0), 0) << lastError();
        aborted = true;
        watchdog.join();
        EXPECT_EQ(sAnswer, -5);
        for (int waited = 0; waited < 5000 && !sEnded; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(sEnded);
    });
}
