// Pairs of calls on one device at once: a thread that changes a part of the device's state and
// threads that read the same part. Each read answers the state before or after the change,
// whole; in the ThreadSanitizer tree any unordered access ends the child process with a report,
// which fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capi_child.h"
#include "capi_lookup.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"
#include "zv/IParam.h"
#include "zv/containers.h"

using capitest::inChild;
using capitest::lastError;

namespace {

constexpr uint32_t kPixels = 256 * 256;

#if defined(__SANITIZE_THREAD__)
constexpr auto kPairTime = std::chrono::milliseconds(3000);
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr auto kPairTime = std::chrono::milliseconds(3000);
#else
constexpr auto kPairTime = std::chrono::milliseconds(1500);
#endif
#else
constexpr auto kPairTime = std::chrono::milliseconds(1500);
#endif

// The refusals a call may meet while the other of the pair holds the device: the busy lock or
// the device mutex's wait, with the device's busy text (-1024 as the device's own code, -5 for
// a measurement, -1000 where the C API answers a refused device call so).
bool refusedAsBusy(int code, const std::string& text)
{
    return (code == -1024 || code == ZVC_ERR_MEASUREMENT_FAILED || code == ZVC_ERR_WRONG_DEVICE) &&
           text.find("busy") != std::string::npos;
}

// Runs writer and the readers, each in a loop of its own, until writer has run for the pair's
// time (a writer that returns false stops at once) and enough() holds, or for at most four
// times the pair's time on a loaded machine. Every thread is joined before it returns.
void runPair(const std::function<bool()>& writer, const std::vector<std::function<void()>>& readers,
             const std::function<bool()>& enough = [] { return true; })
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (const auto& reader : readers)
        threads.emplace_back([&stop, &reader] {
            while (!stop.load())
                reader();
        });
    const auto end = std::chrono::steady_clock::now() + kPairTime;
    const auto latest = std::chrono::steady_clock::now() + 4 * kPairTime;
    for (auto now = end - kPairTime; now < end || (!enough() && now < latest); now = std::chrono::steady_clock::now())
        if (!writer())
            break;
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
}

// Codes a reader saw with their texts, for the checks after the pair.
struct Codes {
    std::mutex lock;
    std::set<std::pair<int, std::string>> seen;
    std::atomic<int> ok{0};
    void add(int code)
    {
        if (code == 0) {
            ++ok;
            return;
        }
        std::string text = lastError();
        std::lock_guard<std::mutex> hold(lock);
        seen.emplace(code, text);
    }
    void expectOnly(const char* what)
    {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& [code, text] : seen)
            EXPECT_TRUE(refusedAsBusy(code, text)) << what << ": " << code << " " << text;
        EXPECT_GT(ok.load(), 0) << what << ": no call succeeded"
                                << (seen.empty() ? std::string() : ", first refusal: " + seen.begin()->second);
    }
};

struct LogSeen {
    static inline std::atomic<int> lines{0};
    static void receive(uint32_t, const char* text, long)
    {
        // The text is copied as a receiver would keep it.
        std::string copy = text ? text : "";
        if (!copy.empty())
            ++lines;
    }
};

void breather(int ms = 2) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string configPath(const char* name)
{
    char cwd[4096] = {};
    return std::string(getcwd(cwd, sizeof cwd)) + "/" + name;
}

} // namespace

// A reconnect gives the device its names and parameter list again while other threads copy
// them (through the C API, through the device and in the device's log lines) and use its DAC
// set and pixel configuration, which stay the same objects.
TEST(CapiPairs, ReconnectAgainstNamesLoggingAndParts)
{
    inChild({"mpx2,mpx3,tpx3,tpx2", "", false}, [] {
        constexpr uint32_t kDevices = 4;
        std::vector<zv::IDevMpx*> devs;
        std::vector<std::string> expected;
        std::vector<zv::IMpxDacs*> dacsBefore;
        std::vector<zv::IMpxPixCfg*> cfgBefore;
        for (uint32_t index = 0; index < kDevices; ++index) {
            auto* dev = dynamic_cast<zv::IDevMpx*>(capitest::coreDevice(index));
            ASSERT_NE(dev, nullptr);
            ASSERT_EQ(dev->registerLogEvent(&LogSeen::receive, 0), 0);
            char name[128] = {};
            ASSERT_EQ(zvcGetDeviceName(index, name, sizeof name), 0) << lastError();
            devs.push_back(dev);
            expected.push_back(name);
            dacsBefore.push_back(dev->dacs());
            cfgBefore.push_back(dev->pixCfg());
        }
        Codes names;
        Codes parts;
        std::atomic<int> wrongNames{0};
        bool reconnected = false;
        runPair(
            [&] {
                // One reconnect of each device at once; each pauses its hardware for seconds.
                std::vector<std::thread> reconnects;
                for (uint32_t index = 0; index < kDevices; ++index)
                    reconnects.emplace_back([index] { EXPECT_EQ(zvcReconnectDevice(index), 0) << lastError(); });
                for (std::thread& thread : reconnects)
                    thread.join();
                reconnected = true;
                return false;
            },
            {[&] {
                 for (uint32_t index = 0; index < kDevices; ++index) {
                     char name[128] = {};
                     const int rc = zvcGetDeviceName(index, name, sizeof name);
                     names.add(rc);
                     if (rc == 0 && std::string(name) != expected[index])
                         ++wrongNames;
                     zv::String text;
                     devs[index]->fullNameStr(&text);
                     devs[index]->deviceIDStr(&text);
                     names.add(zvcGetDeviceSerial(index) > 0 ? 0 : -1);
                 }
             },
             [&] {
                 // Every refused unlock is logged with the device's name, to its receivers too.
                 for (zv::IDevMpx* dev : devs) {
                     dev->unlockDevice(false);
                     if (zv::IParamMgr* params = dev->parameters())
                         params->count();
                     zv::String text;
                     dev->lastErrorString(&text);
                 }
                 breather(1);
             },
             [&] {
                 // The parts of the devices as the C API reaches them during the reconnects.
                 std::vector<unsigned char> mask(kPixels);
                 for (uint32_t index = 0; index < kDevices; ++index) {
                     uint16_t value = 0;
                     parts.add(zvcGetDAC(index, 0, 0, &value));
                     parts.add(zvcGetPixelMaskMatrix(index, mask.data(), kPixels));
                 }
                 breather(1);
             }});
        EXPECT_TRUE(reconnected);
        names.expectOnly("names");
        parts.expectOnly("DACs and masks");
        EXPECT_EQ(wrongNames.load(), 0);
        EXPECT_GT(LogSeen::lines.load(), 0);
        for (uint32_t index = 0; index < kDevices; ++index) {
            EXPECT_EQ(devs[index]->dacs(), dacsBefore[index]) << "device " << index << ": a new DAC set";
            EXPECT_EQ(devs[index]->pixCfg(), cfgBefore[index]) << "device " << index << ": a new configuration";
            EXPECT_EQ(devs[index]->unregisterLogEvent(&LogSeen::receive, 0), 0);
        }
    });
}

// Mask uploads while frames are read out: every frame is masked whole with one mask, the old or
// the new, never half with each.
TEST(CapiPairs, MaskUploadAgainstReadout)
{
    inChild({"mpx2,mpx3", "", false}, [] {
        for (uint32_t index = 0; index < 2; ++index) {
            const std::vector<unsigned char> open(kPixels, 1), closed(kPixels, 0);
            Codes uploads;
            Codes frames;
            std::atomic<int> mixed{0};
            int round = 0;
            runPair(
                [&] {
                    const auto& mask = round++ % 2 ? closed : open;
                    uploads.add(zvcSetPixelMaskMatrix(index, mask.data(), kPixels));
                    return true;
                },
                {[&] {
                    std::vector<uint32_t> first(kPixels, 7), second(kPixels, 7);
                    std::vector<int16_t> frame(kPixels, 7);
                    uint32_t size = kPixels;
                    const int rc = index == 0 ? zvcMeasureSingleFrame(index, 0.001, frame.data(), &size, 0)
                                              : zvcMeasureSingleFrameMpx3(index, 0.001, first.data(),
                                                                          second.data(), &size, 0);
                    frames.add(rc);
                    if (rc != 0)
                        return;
                    // A masked pixel reads 0, an open one the frame's value 1.
                    uint32_t zeros = 0;
                    for (uint32_t i = 0; i < kPixels; ++i)
                        zeros += (index == 0 ? frame[i] : static_cast<int32_t>(first[i])) == 0 ? 1 : 0;
                    if (zeros != 0 && zeros != kPixels)
                        ++mixed;
                }},
                [&] { return uploads.ok.load() > 0 && frames.ok.load() > 0; });
            uploads.expectOnly("uploads");
            frames.expectOnly("frames");
            EXPECT_EQ(mixed.load(), 0) << "device " << index << ": frames masked with two masks";
        }
    });
}

// Configuration loads while other threads read what they set (dimensions, thresholds from the
// DAC calibration, bias, the Medipix3 operation mode of a running acquisition).
TEST(CapiPairs, ConfigurationLoadAgainstReadersAndAcquisition)
{
    inChild({"mpx2,mpx3,tpx3,tpx2", "", false}, [] {
        for (uint32_t index = 0; index < 4; ++index) {
            const std::string path = configPath(("pair" + std::to_string(index) + ".xml").c_str());
            ASSERT_EQ(zvcSaveDeviceConfiguration(index, path.c_str()), 0) << index << ": " << lastError();
            Codes loads;
            Codes reads;
            Codes runs;
            runPair([&] {
                loads.add(zvcLoadDeviceConfiguration(index, path.c_str()));
                breather();
                return true;
            },
                    {[&] {
                         uint32_t width = 0, height = 0;
                         reads.add(zvcGetDeviceDimensions(index, &width, &height));
                         EXPECT_EQ(width, 256u);
                         EXPECT_EQ(height, 256u);
                         double value = 0;
                         const int threshold = zvcGetThreshold(index, 0, &value);
                         reads.add(threshold == ZVC_ERR_WRONG_DEVICE ? 0 : threshold);
                         reads.add(zvcGetBias(index, &value));
                     },
                     [&] {
                         runs.add(zvcMeasureMultipleFrames(index, 1, 0.001, 0));
                         breather();
                     }},
                    [&] { return loads.ok.load() > 0 && reads.ok.load() > 0 && runs.ok.load() > 0; });
            loads.expectOnly("loads");
            reads.expectOnly("reads");
            runs.expectOnly("runs");
        }
    });
}

// DAC writes while the DACs are uploaded to the chips (a configuration load) and saved.
TEST(CapiPairs, DacWritesAgainstUploadAndSave)
{
    inChild({"mpx2,mpx3,tpx3,tpx2", "", false}, [] {
        for (uint32_t index = 0; index < 4; ++index) {
            const std::string path = configPath(("dacs" + std::to_string(index) + ".xml").c_str());
            const std::string saved = configPath(("dacs-saved" + std::to_string(index) + ".xml").c_str());
            ASSERT_EQ(zvcSaveDeviceConfiguration(index, path.c_str()), 0) << index << ": " << lastError();
            Codes writes;
            Codes saves;
            uint16_t value = 0;
            runPair([&] {
                writes.add(zvcSetDAC(index, 0, 0, static_cast<uint16_t>(value++ % 50 + 1)));
                return true;
            },
                    // The readers pause between calls, so that the writes find the device free.
                    {[&] {
                         saves.add(zvcSaveDeviceConfiguration(index, saved.c_str()));
                         breather(25);
                         saves.add(zvcLoadDeviceConfiguration(index, path.c_str()));
                         breather(25);
                     },
                     [&] {
                         uint16_t read = 0;
                         saves.add(zvcGetDAC(index, 0, 0, &read));
                         breather(25);
                     }},
                    [&] { return writes.ok.load() > 0 && saves.ok.load() > 0; });
            writes.expectOnly(("DAC writes of device " + std::to_string(index)).c_str());
            saves.expectOnly("uploads and saves");
        }
    });
}

namespace {

// Whether every one of count bytes is value.
bool allAre(const unsigned char* bytes, size_t count, unsigned char value)
{
    for (size_t i = 0; i < count; ++i)
        if (bytes[i] != value)
            return false;
    return true;
}

void ignoreEvent(int64_t, int64_t) {}

} // namespace

// A script's thread writes the device's own pixel configuration through the configuration's own
// operations (a whole mask, then every test bit, as a test-pulse set-up does) while the device
// measures and other threads copy the configuration and read its mask through the C API: every
// copy and every mask read holds one mask and one test state, each whole.
TEST(CapiPairs, ConfigurationsOwnWritesAgainstCopiesAndReadout)
{
    inChild({"mpx2,mpx3,tpx3,tpx2", "", false}, [] {
        for (uint32_t index = 0; index < 4; ++index) {
            auto* dev = dynamic_cast<zv::IDevMpx*>(capitest::coreDevice(index));
            ASSERT_NE(dev, nullptr);
            zv::IMpxPixCfg* own = dev->pixCfg();
            ASSERT_NE(own, nullptr);
            const uint64_t pixels = own->size();
            ASSERT_EQ(pixels, kPixels);
            const std::vector<unsigned char> open(pixels, 1), closed(pixels, 0);
            std::atomic<int> copies{0}, mixedCopies{0}, masks{0}, mixedMasks{0};
            Codes runs;
            int round = 0;
            runPair(
                [&] {
                    const bool shut = round++ % 2 != 0;
                    // A change is refused while a run holds the device, and then leaves the
                    // configuration as it was; the pause lets the runs in between the changes.
                    own->setMaskMatrix((shut ? closed : open).data(), false);
                    own->setTestBitAll(shut);
                    breather();
                    return true;
                },
                {[&] {
                     zv::IMpxPixCfg* copy = dev->createCopyOfPixCfg();
                     if (!copy)
                         return;
                     const uint64_t masked = copy->maskedCount();
                     const uint64_t tested = copy->testBitOnCount();
                     copy->destroy();
                     ++copies;
                     if ((masked != 0 && masked != pixels) || (tested != 0 && tested != pixels))
                         ++mixedCopies;
                 },
                 [&] {
                     std::vector<unsigned char> mask(pixels, 7);
                     if (zvcGetPixelMaskMatrix(index, mask.data(), kPixels) != 0)
                         return;
                     ++masks;
                     if (!allAre(mask.data(), mask.size(), 0) && !allAre(mask.data(), mask.size(), 1))
                         ++mixedMasks;
                 },
                 [&] {
                     runs.add(zvcMeasureMultipleFrames(index, 1, 0.001, 0));
                     breather();
                 }},
                [&] { return copies.load() > 0 && masks.load() > 0 && runs.ok.load() > 0; });
            EXPECT_GT(copies.load(), 0) << "device " << index;
            EXPECT_GT(masks.load(), 0) << "device " << index;
            EXPECT_EQ(mixedCopies.load(), 0) << "device " << index << ": copies half one mask, half the other";
            EXPECT_EQ(mixedMasks.load(), 0) << "device " << index << ": mask reads half one mask, half the other";
            runs.expectOnly("runs");
            own->setMaskMatrix(open.data(), false);
            own->setTestBitAll(false);
        }
    });
}

// Configuration loads of a four-chip Timepix3 build its chip layout again while mask uploads
// change copies of its configuration and mask reads walk it: every mask read back is one
// upload's, whole.
TEST(CapiPairs, ConfigurationLoadAgainstMaskUploads)
{
    inChild({"tpx3:4", "", false}, [] {
        constexpr uint32_t kQuad = 4 * kPixels;
        uint32_t width = 0, height = 0;
        ASSERT_EQ(zvcGetDeviceDimensions(0, &width, &height), 0) << lastError();
        ASSERT_EQ(static_cast<uint64_t>(width) * height, kQuad);
        const std::string path = configPath("quad.xml");
        ASSERT_EQ(zvcSaveDeviceConfiguration(0, path.c_str()), 0) << lastError();
        const std::vector<unsigned char> open(kQuad, 1), closed(kQuad, 0);
        Codes loads, uploads, reads;
        std::atomic<int> mixed{0};
        std::atomic<int> round{0};
        runPair(
            [&] {
                loads.add(zvcLoadDeviceConfiguration(0, path.c_str()));
                breather();
                return true;
            },
            {[&] {
                 const auto& mask = round++ % 2 ? closed : open;
                 uploads.add(zvcSetPixelMaskMatrix(0, mask.data(), kQuad));
             },
             [&] {
                 std::vector<unsigned char> mask(kQuad, 7);
                 const int rc = zvcGetPixelMaskMatrix(0, mask.data(), kQuad);
                 reads.add(rc);
                 if (rc == 0 && !allAre(mask.data(), mask.size(), 0) && !allAre(mask.data(), mask.size(), 1))
                     ++mixed;
             }},
            [&] { return loads.ok.load() > 0 && uploads.ok.load() > 0 && reads.ok.load() > 0; });
        loads.expectOnly("loads");
        uploads.expectOnly("uploads");
        reads.expectOnly("mask reads");
        EXPECT_EQ(mixed.load(), 0) << "masks read back half one upload, half the other";
    });
}

// A whole DAC set copied into the device (setDacs) while other threads set and read single DACs
// and the chip count: each call answers, or is refused as busy, and the set keeps its shape.
// (How long a call waits for its turn depends on the machine's load, so it is not measured.)
TEST(CapiPairs, DacSetCopiesAgainstSingleDacCalls)
{
    inChild({"mpx2:2,mpx3,tpx3,tpx2", "", false}, [] {
        const uint32_t chipCounts[] = {2, 1, 1, 1};
        for (uint32_t index = 0; index < 4; ++index) {
            auto* dev = dynamic_cast<zv::IDevMpx*>(capitest::coreDevice(index));
            ASSERT_NE(dev, nullptr);
            zv::IMpxDacs* copy = dev->createCopyOfDacs();
            ASSERT_NE(copy, nullptr) << index;
            std::atomic<int> copied{0};
            std::mutex refusalsLock;
            std::set<int> refusals;
            Codes sets, gets;
            std::atomic<int> wrongCounts{0};
            uint16_t value = 0;
            runPair(
                [&] {
                    const int rc = dev->setDacs(copy);
                    if (rc == 0) {
                        ++copied;
                    } else {
                        std::lock_guard<std::mutex> hold(refusalsLock);
                        refusals.insert(rc);
                    }
                    breather(1);
                    return true;
                },
                {[&] {
                     const uint32_t chip = value++ % chipCounts[index];
                     sets.add(zvcSetDAC(index, chip, 0, static_cast<uint16_t>(1 + value % 20)));
                 },
                 [&] {
                     uint16_t read = 0;
                     gets.add(zvcGetDAC(index, 0, 0, &read));
                     if (zvcGetDeviceChipCount(index) != static_cast<int>(chipCounts[index]))
                         ++wrongCounts;
                 }},
                [&] { return copied.load() > 0 && sets.ok.load() > 0 && gets.ok.load() > 0; });
            copy->destroy();
            EXPECT_GT(copied.load(), 0) << "device " << index;
            for (int rc : refusals)
                EXPECT_EQ(rc, -1024) << "device " << index << ": a DAC set copy refused with " << rc;
            sets.expectOnly(("DAC writes of device " + std::to_string(index)).c_str());
            gets.expectOnly(("DAC reads of device " + std::to_string(index)).c_str());
            EXPECT_EQ(wrongCounts.load(), 0) << "device " << index;
        }
    });
}

// During a reconnect's pause the other calls on the device answer at once: busy (-1024, with the
// device's busy text) where they need the device, or their answer where they do not (a listener
// registration, the chip count); no call waits the device mutex's 4 s, and no DAC write answers
// the codes of several chips added together.
TEST(CapiPairs, ReconnectPauseAgainstOtherCalls)
{
    inChild({"mpx2:2", "", false}, [] {
        std::atomic<bool> done{false};
        std::atomic<int> reconnectResult{1};
        std::thread reconnect([&] {
            // A caller below may hold the device at the moment the reconnect begins, which
            // then refuses at once as busy, as any guarded call does: it is asked again until
            // it gets into its pause (a refusal comes in well under the pause's 10 s).
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            for (;;) {
                const auto asked = std::chrono::steady_clock::now();
                reconnectResult = zvcReconnectDevice(0);
                const bool refusedAtOnce = std::chrono::steady_clock::now() - asked < std::chrono::seconds(2);
                if (reconnectResult.load() == 0 || !refusedAtOnce || asked > giveUp)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            done = true;
        });
        std::mutex seenLock;
        std::set<std::pair<int, std::string>> dacCodes;
        std::atomic<int> registrations{0}, failedRegistrations{0}, wrongCounts{0}, calls{0};
        std::atomic<int64_t> longestMs{0};
        auto timed = [&](const std::function<void()>& call) {
            const auto start = std::chrono::steady_clock::now();
            call();
            const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
            for (int64_t seen = longestMs.load(); ms > seen && !longestMs.compare_exchange_weak(seen, ms);) {
            }
            ++calls;
        };
        std::vector<std::thread> callers;
        callers.emplace_back([&] {
            uint16_t value = 1;
            while (!done.load()) {
                for (uint32_t chip : {0u, static_cast<uint32_t>(ZV_CHIP_ALL)})
                    timed([&] {
                        const int rc = zvcSetDAC(0, chip, 0, static_cast<uint16_t>(value++ % 20 + 1));
                        if (rc != 0) {
                            std::lock_guard<std::mutex> hold(seenLock);
                            dacCodes.emplace(rc, lastError());
                        }
                    });
                breather(20);
            }
        });
        callers.emplace_back([&] {
            while (!done.load()) {
                timed([&] {
                    if (zvcRegisterAcqEvent(0, "AcqFinished", &ignoreEvent, 7) == 0) {
                        ++registrations;
                        zvcUnregisterAcqEvent(0, "AcqFinished", &ignoreEvent, 7);
                    } else {
                        ++failedRegistrations;
                    }
                });
                timed([&] {
                    if (zvcGetDeviceChipCount(0) != 2)
                        ++wrongCounts;
                });
                breather(20);
            }
        });
        reconnect.join();
        for (std::thread& caller : callers)
            caller.join();
        EXPECT_EQ(reconnectResult.load(), 0) << lastError();
        EXPECT_GT(calls.load(), 0);
        EXPECT_LT(longestMs.load(), 2000) << "a call waited for the reconnect's pause";
        for (const auto& [code, text] : dacCodes)
            EXPECT_TRUE(code == -1024 && text.find("busy") != std::string::npos) << code << " " << text;
        EXPECT_GT(registrations.load(), 0);
        EXPECT_EQ(failedRegistrations.load(), 0);
        EXPECT_EQ(wrongCounts.load(), 0);
        // After the reconnect the device takes DAC writes again.
        EXPECT_EQ(zvcSetDAC(0, 0, 0, 5), 0) << lastError();
    });
}
