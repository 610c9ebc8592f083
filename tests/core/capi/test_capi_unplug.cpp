// Devices unplugged and plugged in again while other threads are inside C API calls on them:
// every call ends with its result or with a code that says the device has gone, never on a
// freed device (the sanitizer trees see the latter).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capi_child.h"
#include "capi_simlib.h"
#include "simhwlib/simcontrol.h"
#include "zv/IHwLib.h"

using capitest::inChild;
using capitest::lastError;

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// What the calls of one thread answered: each code with every last-error text it came with.
struct Answers {
    std::mutex lock;
    std::set<std::pair<int, std::string>> codes;
    std::map<int, int> counts;

    void add(int code)
    {
        std::string text = code == 0 ? std::string() : lastError();
        std::lock_guard<std::mutex> hold(lock);
        codes.emplace(code, text);
        ++counts[code];
    }
};

// A device that went between the lookup and the call gives -2; an index that now names a
// device of another kind (the list shifted) gives -1000.
bool deviceGone(int code) { return code == ZVC_ERR_INVALID_DEVICE_INDEX || code == ZVC_ERR_WRONG_DEVICE; }

// The two threads meet on one device now and then: a DAC write refused during the other's
// measurement (-1024), or a measurement refused during the other's DAC write (-5), both with
// the device's busy text, is that meeting and nothing else.
bool refusedAsBusy(int code, const std::string& text)
{
    return (code == -1024 || code == ZVC_ERR_MEASUREMENT_FAILED) && text.find("busy") != std::string::npos;
}

} // namespace

TEST(CapiUnplug, CallsOnDevicesThatComeAndGoEndWithTheirResultOrDeviceGone)
{
    inChild({"mpx2,tpx3,mpx3", "", false}, [] {
        ASSERT_EQ(zvcGetDevicesCount(), 3);
        simhw::ISimHwLib* lib = capitest::loadedSimLibrary();
        ASSERT_NE(lib, nullptr);
        const auto runFor = std::chrono::seconds(kSanitized ? 5 : 10);
        constexpr int kMinUnplugs = 21;

        std::atomic<bool> stop{false};
        Answers measured;
        Answers dacs;
        std::atomic<int> unplugs{0};
        std::atomic<int> unplugFailures{0};
        // The removal waits for the calls in flight; none should keep it near its bound.
        std::atomic<int64_t> longestUnplugMs{0};

        // Measures one short frame on every listed device in turn.
        std::thread measurer([&] {
            for (uint32_t round = 0; !stop.load(); ++round) {
                const int count = zvcGetDevicesCount();
                if (count <= 0)
                    continue;
                measured.add(zvcMeasureMultipleFrames(round % static_cast<uint32_t>(count), 1, 0.001, 0));
            }
        });
        // Reads and writes DAC 0 of chip 0 on every listed device in turn, and asks for names.
        std::thread setter([&] {
            for (uint32_t round = 0; !stop.load(); ++round) {
                const int count = zvcGetDevicesCount();
                if (count <= 0)
                    continue;
                const uint32_t index = round % static_cast<uint32_t>(count);
                uint16_t value = 0;
                const int read = zvcGetDAC(index, 0, 0, &value);
                dacs.add(read);
                dacs.add(zvcSetDAC(index, 0, 0, static_cast<uint16_t>(read == 0 ? (value + 1) % 100 : 10)));
                char name[64];
                const int named = zvcGetDeviceName(index, name, sizeof name);
                dacs.add(named);
            }
        });
        // Unplugs the oldest device and plugs in one of the same family under a new serial.
        std::thread plugger([&] {
            struct Plugged {
                const char* family;
                uint32_t serial;
            };
            std::vector<Plugged> plugged{{"mpx2", simhw::DECLARED_FIRST_SERIAL},
                                         {"tpx3", simhw::DECLARED_FIRST_SERIAL + 1},
                                         {"mpx3", simhw::DECLARED_FIRST_SERIAL + 2}};
            uint32_t nextSerial = 5000;
            // The time given, and at least kMinUnplugs rounds however slow a busy machine makes
            // them (bounded).
            const auto end = std::chrono::steady_clock::now() + runFor;
            const auto latest = end + std::chrono::seconds(60);
            const auto goOn = [&] {
                const auto now = std::chrono::steady_clock::now();
                return now < end || (unplugs.load() < kMinUnplugs && now < latest);
            };
            while (goOn()) {
                Plugged oldest = plugged.front();
                plugged.erase(plugged.begin());
                const auto began = std::chrono::steady_clock::now();
                if (lib->unplug(oldest.serial) != 0)
                    ++unplugFailures;
                const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - began)
                                         .count();
                longestUnplugMs = std::max<int64_t>(longestUnplugMs.load(), took);
                ++unplugs;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const uint32_t serial = nextSerial++;
                if (!lib->addFamilyDevice(oldest.family, "SimAgain", serial))
                    ++unplugFailures;
                plugged.push_back({oldest.family, serial});
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            stop = true;
        });
        plugger.join();
        measurer.join();
        setter.join();

        EXPECT_EQ(unplugFailures.load(), 0);
        EXPECT_GE(unplugs.load(), kMinUnplugs);
        EXPECT_LT(longestUnplugMs.load(), 5000);
        EXPECT_EQ(zvcGetDevicesCount(), 3);
        for (Answers* answers : {&measured, &dacs}) {
            EXPECT_GT(answers->counts[0], 0) << "no call succeeded";
            for (const auto& [code, text] : answers->codes) {
                EXPECT_TRUE(code == 0 || deviceGone(code) || refusedAsBusy(code, text)) << "code " << code << ": " << text;
                if (code == ZVC_ERR_INVALID_DEVICE_INDEX)
                    EXPECT_TRUE(text == "Invalid device index." || text.find("was removed") != std::string::npos)
                        << text;
            }
        }
        // The devices that are left still measure and take DACs.
        for (uint32_t index = 0; index < 3; ++index) {
            EXPECT_EQ(zvcMeasureMultipleFrames(index, 1, 0.001, 0), 0) << lastError();
            EXPECT_EQ(zvcSetDAC(index, 0, 0, 7), 0) << lastError();
        }
    });
}
