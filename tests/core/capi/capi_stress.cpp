// A stress program of the C API against the simulated hardware library, for a run of minutes
// by hand (it is built with the tests, ctest does not run it):
//
//     capi_stress [seconds]      (default 60)
//
// Many threads at once on every simulated device kind: single frames with their copies (each
// device's frames hold a value of its own, so a frame of another device shows), series, DAC
// writes, configuration loads and saves, mask uploads, reconnects, device-menu changes and
// walks, log receivers that stop the run they report on, and devices unplugged and plugged in
// again. Prints the operations of each kind; exits with 1 when a frame came from another
// device, a call answered a code no case explains, or a thread made no progress for 60 s.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capi_child.h"
#include "capi_simlib.h"
#include "capi_lookup.h"
#include "simhwlib/simcontrol.h"
#include "zv/IDevMpx.h"
#include "zv/IHwLib.h"
#include "zv/IMenuItem.h"

namespace {

constexpr uint32_t kPixels = 256 * 256;

std::atomic<bool> gStop{false};
std::mutex gFaultsLock;
std::vector<std::string> gFaults;
std::map<std::string, std::atomic<uint64_t>> gCounts;
std::mutex gCountsLock;

void fault(const std::string& text)
{
    std::lock_guard<std::mutex> hold(gFaultsLock);
    if (gFaults.size() < 50)
        gFaults.push_back(text);
}

std::atomic<uint64_t>& counter(const std::string& name)
{
    std::lock_guard<std::mutex> hold(gCountsLock);
    return gCounts[name];
}

// The value every frame of the device of this serial holds (the devices declared at the
// start; one plugged in later delivers frames of 1, no device's value).
std::mutex gValuesLock;
std::map<uint32_t, uint32_t> gValueOf;
uint32_t gNextValue = 11;

void giveValue(simhw::ISimHwLib* lib, uint32_t serial)
{
    simhw::ISimDev* sim = lib->device(serial);
    if (!sim || !sim->pixelSetup())
        return;
    std::lock_guard<std::mutex> hold(gValuesLock);
    const uint32_t value = gNextValue;
    gNextValue = gNextValue % 900 + 11;
    sim->pixelSetup()->frameValues.assign(kPixels, value);
    gValueOf[serial] = value;
}

// A code that a device going, a device busy with another thread's call, a measurement
// aborted by a log receiver, or a device of another kind explains.
bool explained(int code)
{
    return code == 0 || code == ZVC_ERR_INVALID_DEVICE_INDEX || code == ZVC_ERR_WRONG_DEVICE || code == -1024 ||
           code == ZVC_ERR_MEASUREMENT_FAILED || code == ZVC_ERR_ABORTED || code == ZVC_ERR_INVALID_ARGUMENT ||
           code == ZVC_ERR_RECONNECT_FAILED || code == ZVC_ERR_OPERATION_FAILED || code == ZVC_ERR_BUSY ||
           code == -1005 || code == -1026 || code == -1022 || code == -1 || code == -6;
}

void check(const char* what, int code)
{
    ++counter(std::string(what) + (code == 0 ? "" : " refused"));
    if (explained(code))
        return;
    // A configuration load passes the device's own code on: busy, or a file that another
    // device saved under the same index after the list shifted.
    const std::string text = capitest::lastError();
    if (text.find("busy") != std::string::npos || text.find("cofiguration") != std::string::npos ||
        text.find("onfiguration") != std::string::npos || text.find("from settings") != std::string::npos ||
        text.find("does not exist") != std::string::npos)
        return;
    fault(std::string(what) + ": code " + std::to_string(code) + " " + text);
}

// Progress of each thread, for the stall check.
std::mutex gBeatsLock;
std::map<std::string, std::chrono::steady_clock::time_point> gBeats;
void beat(const std::string& who)
{
    std::lock_guard<std::mutex> hold(gBeatsLock);
    gBeats[who] = std::chrono::steady_clock::now();
}

void measureOne(std::mt19937& random)
{
    const int count = zvcGetDevicesCount();
    if (count <= 0)
        return;
    const uint32_t index = random() % static_cast<uint32_t>(count);
    const int serial = zvcGetDeviceSerial(index);
    const int type = zvcGetDeviceInfo(index, nullptr);
    std::vector<uint32_t> a(kPixels), b(kPixels);
    std::vector<int16_t> frame(kPixels);
    std::vector<double> itot(kPixels);
    std::vector<uint16_t> events(kPixels);
    uint32_t size = kPixels;
    int rc;
    double first = 0;
    bool values = true;
    switch (type) {
    case ZV_DEVTYPE_MPX3:
        rc = zvcMeasureSingleFrameMpx3(index, 0.001, a.data(), b.data(), &size, 0);
        first = a[0];
        break;
    case ZV_DEVTYPE_TPX3:
        rc = zvcMeasureSingleFrameTpx3(index, 0.001, itot.data(), events.data(), &size, 0);
        first = events[0];
        break;
    case ZV_DEVTYPE_TPX2:
        rc = zvcMeasureSingleFrameTpx2(index, 0.001, a.data(), b.data(), &size, 0);
        first = a[0];
        break;
    default:
        rc = zvcMeasureSingleFrame(index, 0.001, frame.data(), &size, 0);
        first = frame[0];
        values = type == ZV_DEVTYPE_MPX2;
        break;
    }
    check("single frame", rc);
    // The serial and the kind are asked in calls of their own: the device at the index is the
    // measured one only when the index names the same device after the measurement (the list
    // only ever shifts towards the front, so it cannot name it again after a shift).
    if (rc != 0 || !values || serial <= 0 || zvcGetDeviceSerial(index) != serial)
        return;
    uint32_t expected = 0;
    {
        std::lock_guard<std::mutex> hold(gValuesLock);
        auto it = gValueOf.find(static_cast<uint32_t>(serial));
        if (it == gValueOf.end())
            return;
        expected = it->second;
    }
    // A masked first pixel reads 0, and a frame made before a device just plugged in got its
    // value reads 1 (no device's value); anything else but the device's own value is another's.
    if (first != 0 && first != 1 && first != expected)
        fault("frame of device " + std::to_string(serial) + " holds " + std::to_string(first) + ", expected " +
              std::to_string(expected));
}

struct StopOnError {
    static void receive(uint32_t level, const char* text, long user)
    {
        ++counter("log callbacks");
        if (level != 0 && text && std::string(text).find("Frame") != std::string::npos)
            zvcAbortMeasurement(static_cast<uint32_t>(user));
    }
};

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    capitest::TempDir dir;
    capitest::Setup setup{"mpx2,mpx3,tpx3,tpx2,kv,motor,edu,mpx2", "", false, false};
    if (capitest::startCapi(dir, setup) != 0) {
        std::fprintf(stderr, "zvcInitialize failed: %s\n", capitest::lastError().c_str());
        return 1;
    }
    simhw::ISimHwLib* lib = capitest::loadedSimLibrary();
    if (!lib) {
        std::fprintf(stderr, "the simulated library is not loaded\n");
        return 1;
    }
    for (uint32_t k = 0; k < 8; ++k)
        giveValue(lib, simhw::DECLARED_FIRST_SERIAL + k);

    std::vector<std::thread> threads;
    auto loop = [&](const std::string& name, auto body) {
        threads.emplace_back([name, body]() mutable {
            std::mt19937 random(std::hash<std::string>()(name));
            while (!gStop.load()) {
                body(random);
                beat(name);
            }
        });
    };
    for (int k = 0; k < 4; ++k)
        loop("measure " + std::to_string(k), [](std::mt19937& random) { measureOne(random); });
    loop("series", [](std::mt19937& random) {
        const int count = zvcGetDevicesCount();
        if (count > 0)
            check("series", zvcMeasureMultipleFrames(random() % static_cast<uint32_t>(count), 3, 0.001, 0));
    });
    for (int k = 0; k < 2; ++k)
        loop("dacs " + std::to_string(k), [](std::mt19937& random) {
            const int count = zvcGetDevicesCount();
            if (count <= 0)
                return;
            const uint32_t index = random() % static_cast<uint32_t>(count);
            check("DAC write", zvcSetDAC(index, 0, 0, static_cast<uint16_t>(random() % 50 + 1)));
            uint16_t value = 0;
            check("DAC read", zvcGetDAC(index, 0, 0, &value));
            double threshold = 0;
            check("threshold", zvcGetThreshold(index, 0, &threshold));
            uint32_t width = 0, height = 0;
            check("dimensions", zvcGetDeviceDimensions(index, &width, &height));
            check("bias", zvcGetBias(index, &threshold));
        });
    loop("configs", [&dir](std::mt19937& random) {
        const int count = zvcGetDevicesCount();
        if (count <= 0)
            return;
        const uint32_t index = random() % static_cast<uint32_t>(count);
        const std::string path = dir / ("stress" + std::to_string(index) + ".xml");
        check("configuration save", zvcSaveDeviceConfiguration(index, path.c_str()));
        check("configuration load", zvcLoadDeviceConfiguration(index, path.c_str()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    loop("masks", [](std::mt19937& random) {
        const int count = zvcGetDevicesCount();
        if (count <= 0)
            return;
        const uint32_t index = random() % static_cast<uint32_t>(count);
        std::vector<unsigned char> mask(kPixels, 1);
        mask[random() % kPixels] = 0;
        check("mask upload", zvcSetPixelMaskMatrix(index, mask.data(), kPixels));
        check("mask read", zvcGetPixelMaskMatrix(index, mask.data(), kPixels));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    loop("names", [](std::mt19937& random) {
        const int count = zvcGetDevicesCount();
        if (count <= 0)
            return;
        char name[128];
        check("name", zvcGetDeviceName(random() % static_cast<uint32_t>(count), name, sizeof name));
    });
    loop("reconnects", [](std::mt19937& random) {
        const int count = zvcGetDevicesCount();
        if (count > 0)
            check("reconnect", zvcReconnectDevice(random() % static_cast<uint32_t>(count)));
    });
    // Log receivers on every device listed at the start that stop the run they report on.
    {
        const int count = zvcGetDevicesCount();
        for (int index = 0; index < count; ++index)
            if (zv::IDev* dev = capitest::coreDevice(static_cast<uint32_t>(index)))
                dev->registerLogEvent(&StopOnError::receive, index);
    }
    // The core's menu from several threads: entries added, walked and removed.
    for (int k = 0; k < 3; ++k)
        loop("menus " + std::to_string(k), [k](std::mt19937& random) {
            zv::IZarvo* core = zvcGetIZarvo();
            const std::string name = "Stress " + std::to_string(k) + "-" + std::to_string(random() % 1000);
            uint32_t id = 0;
            const int added =
                core->addMenuItem("stress", name.c_str(), ("Stress|Thread " + std::to_string(k)).c_str(), 0, 0,
                                  nullptr, 0, &id);
            ++counter(added == 0 ? "menu adds" : "menu adds refused");
            std::vector<const zv::IMenuItem*> stack{core->zarvoMenu()};
            while (!stack.empty()) {
                const zv::IMenuItem* item = stack.back();
                stack.pop_back();
                zv::PtrList<const zv::IMenuItem*> children;
                item->children(&children);
                for (const zv::IMenuItem* child : children.vect())
                    stack.push_back(child);
                ++counter("menu items walked");
            }
            if (added == 0 && random() % 2)
                core->removeMenuItem(id);
        });
    // Unplugs the oldest plugged family device and plugs in one of the same family.
    loop("plugger", [lib](std::mt19937&) {
        static std::vector<std::pair<std::string, uint32_t>> plugged{
            {"mpx2", simhw::DECLARED_FIRST_SERIAL}, {"mpx3", simhw::DECLARED_FIRST_SERIAL + 1},
            {"tpx3", simhw::DECLARED_FIRST_SERIAL + 2}, {"tpx2", simhw::DECLARED_FIRST_SERIAL + 3}};
        static uint32_t nextSerial = 5000;
        auto oldest = plugged.front();
        plugged.erase(plugged.begin());
        if (lib->unplug(oldest.second) != 0)
            fault("unplug of " + std::to_string(oldest.second) + " failed");
        ++counter("unplugs");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uint32_t serial = nextSerial++;
        if (!lib->addFamilyDevice(oldest.first.c_str(), "SimAgain", serial))
            fault("plug of " + std::to_string(serial) + " failed");
        // Values are given only before the start: the library reads them on its own threads.
        plugged.emplace_back(oldest.first, serial);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool stalled = false;
    while (std::chrono::steady_clock::now() < end && !stalled) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::lock_guard<std::mutex> hold(gBeatsLock);
        for (const auto& [who, last] : gBeats)
            if (std::chrono::steady_clock::now() - last > std::chrono::seconds(60)) {
                fault("no progress of " + who + " for 60 s");
                stalled = true;
            }
    }
    gStop = true;
    const auto joinBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::thread& thread : threads) {
        if (std::chrono::steady_clock::now() > joinBy) {
            std::fprintf(stderr, "threads did not end\n");
            std::_Exit(1);
        }
        thread.join();
    }
    {
        std::lock_guard<std::mutex> hold(gCountsLock);
        for (const auto& [name, count] : gCounts)
            std::printf("%-28s %llu\n", name.c_str(), static_cast<unsigned long long>(count.load()));
    }
    for (const std::string& text : gFaults)
        std::printf("FAULT %s\n", text.c_str());
    zvcExit();
    return gFaults.empty() ? 0 : 1;
}
