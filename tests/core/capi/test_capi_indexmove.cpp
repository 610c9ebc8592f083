// A measurement on the device at an index while a device listed before it is unplugged: the
// list shifts under the call, and the call must still answer the frame of the device the
// index named when it began (or say that device went), never the frame of the device that
// now stands at that index.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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

constexpr uint32_t kPixels = 256 * 256;

// One single-frame form: its code and the device's value of its first pixel (0 when it
// failed): the count of the first buffer, for Timepix3 the event count of the second.
struct Measured {
    int code = 0;
    double value = 0;
};

struct Family {
    const char* name;
    std::function<Measured(uint32_t index)> measure;
};

template <class T1, class T2, class Call>
Measured measureTwo(Call call, bool fromSecond = false)
{
    std::vector<T1> first(kPixels, T1(0));
    std::vector<T2> second(kPixels, T2(0));
    uint32_t size = kPixels;
    Measured result;
    result.code = call(first.data(), second.data(), &size);
    if (result.code == 0)
        result.value = fromSecond ? static_cast<double>(second[0]) : static_cast<double>(first[0]);
    return result;
}

const Family kFamilies[] = {
    {"mpx2",
     [](uint32_t index) {
         std::vector<int16_t> frame(kPixels, 0);
         uint32_t size = kPixels;
         Measured result;
         result.code = zvcMeasureSingleFrame(index, 0.001, frame.data(), &size, 0);
         result.value = result.code == 0 ? frame[0] : 0;
         return result;
     }},
    {"mpx3",
     [](uint32_t index) {
         return measureTwo<uint32_t, uint32_t>([&](uint32_t* a, uint32_t* b, uint32_t* size) {
             return zvcMeasureSingleFrameMpx3(index, 0.001, a, b, size, 0);
         });
     }},
    {"tpx3",
     [](uint32_t index) {
         return measureTwo<double, uint16_t>([&](double* a, uint16_t* b, uint32_t* size) {
             return zvcMeasureSingleFrameTpx3(index, 0.001, a, b, size, 0);
         }, true);
     }},
    {"tpx2",
     [](uint32_t index) {
         return measureTwo<uint32_t, uint32_t>([&](uint32_t* a, uint32_t* b, uint32_t* size) {
             return zvcMeasureSingleFrameTpx2(index, 0.001, a, b, size, 0);
         });
     }},
};

class CapiIndexMove : public ::testing::TestWithParam<Family> {};

// How many starts the core has asked of the simulated device.
size_t startsOf(simhw::ISimDev* sim)
{
    size_t starts = 0;
    for (const std::string& call : sim->calls())
        starts += call.rfind("startAcquisition", 0) == 0 ? 1 : 0;
    return starts;
}

} // namespace

TEST_P(CapiIndexMove, MeasurementAnswersItsOwnDeviceWhenAnEarlierOneIsUnplugged)
{
    const Family& family = GetParam();
    const std::string declared = std::string(family.name) + "," + family.name + "," + family.name;
    inChild({declared, "", false}, [&] {
        ASSERT_EQ(zvcGetDevicesCount(), 3);
        simhw::ISimHwLib* lib = capitest::loadedSimLibrary();
        ASSERT_NE(lib, nullptr);

        // Every device delivers frames of a value of its own.
        std::map<uint32_t, uint32_t> valueOf;
        uint32_t nextValue = 11;
        auto giveValue = [&](uint32_t serial) {
            simhw::ISimDev* sim = lib->device(serial);
            ASSERT_NE(sim, nullptr) << serial;
            sim->pixelSetup()->frameValues.assign(kPixels, nextValue);
            valueOf[serial] = nextValue;
            nextValue += 11;
        };
        for (uint32_t k = 0; k < 3; ++k)
            giveValue(simhw::DECLARED_FIRST_SERIAL + k);

        constexpr int kRounds = 5;
        int overlapped = 0;
        uint32_t nextSerial = 5000;
        for (int round = 0; round < kRounds; ++round) {
            const int first = zvcGetDevicesCount() == 3 ? zvcGetDeviceSerial(0) : -1;
            const int measured = zvcGetDeviceSerial(1);
            ASSERT_GT(first, 0) << lastError();
            ASSERT_GT(measured, 0) << lastError();
            // The measured device is slow to start, and the unplug comes once its start has
            // begun, so that it falls inside the call also on a loaded machine.
            simhw::ISimDev* measuredSim = lib->device(static_cast<uint32_t>(measured));
            measuredSim->pixelSetup()->script.startDelayMs = 1500;
            const size_t startsBefore = startsOf(measuredSim);

            std::atomic<bool> unplugged{false};
            std::atomic<int> unplugResult{1};
            std::thread plugger([&] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (startsOf(measuredSim) == startsBefore && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                unplugResult = lib->unplug(static_cast<uint32_t>(first));
                unplugged = true;
            });
            const Measured answer = family.measure(1);
            const bool inside = unplugged.load();
            plugger.join();
            ASSERT_EQ(unplugResult.load(), 0);
            overlapped += inside ? 1 : 0;

            EXPECT_EQ(answer.code, 0) << family.name << " round " << round << ": " << lastError();
            if (answer.code == 0)
                EXPECT_EQ(answer.value, valueOf[static_cast<uint32_t>(measured)])
                    << family.name << " round " << round << ": the frame of another device";
            lib->device(static_cast<uint32_t>(measured))->pixelSetup()->script.startDelayMs = 0;

            // A new device of the family at the end keeps three listed.
            const uint32_t serial = nextSerial++;
            ASSERT_NE(lib->addFamilyDevice(family.name, "SimAgain", serial), nullptr);
            giveValue(serial);
            ASSERT_EQ(zvcGetDevicesCount(), 3);
        }
        // Most rounds must have had the unplug inside the call, or they showed nothing.
        EXPECT_GE(overlapped, kRounds - 1);
    });
}

INSTANTIATE_TEST_SUITE_P(Families, CapiIndexMove, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });
