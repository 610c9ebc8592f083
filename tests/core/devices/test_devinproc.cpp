// Device parts tested with the core linked in: the busy lock and its hand-over to an event
// thread, the status thread's life, configuration saving that must not replace a file, the
// missing-configuration report, and the device manager over in-process libraries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "devices/dev.h"
#include "devices/devaux.h"
#include "devmgr.h"
#include "simcommon.h"
#include "simtpx3dev.h"
#include "zv/IDevTpx3.h"
#include "zv/IHwLib.h"
#include "zvcore.h"
#include "zverrors.h"

namespace {

// Runs f on a thread of its own and waits for it.
template <typename F>
void onOtherThread(F f)
{
    std::thread other(f);
    other.join();
}

TEST(DevSync, OwnerNestingAndForcedRelease)
{
    zv::DevSync sync;
    EXPECT_FALSE(sync.unlock(false)) << "a free lock has no owner to release it";
    EXPECT_TRUE(sync.unlock(true)) << "a forced release of a free lock is harmless";
    EXPECT_FALSE(sync.isLocked());
    EXPECT_TRUE(sync.lock());
    EXPECT_TRUE(sync.lock());
    EXPECT_EQ(sync.count, 2);
    onOtherThread([&] {
        EXPECT_FALSE(sync.lock());
        EXPECT_FALSE(sync.unlock(false));
        EXPECT_TRUE(sync.unlock(true)); // one level, whoever calls
    });
    EXPECT_TRUE(sync.isLocked());
    EXPECT_EQ(sync.count, 1);
    EXPECT_TRUE(sync.unlock(false));
    EXPECT_FALSE(sync.isLocked());
    onOtherThread([&] {
        EXPECT_TRUE(sync.lock());
        EXPECT_TRUE(sync.unlock(false));
    });
    EXPECT_FALSE(sync.isLocked());
}

// Saving the configuration holds the lock's guard for as long as the hardware library
// answers, and a library may report progress (waiting for the event lock) meanwhile: a
// listener that asks whether the device is locked, inside its delivery, must get its answer
// at once, or the three threads could wait for each other.
TEST(DevSync, IsLockedAnswersWhileTheGuardIsHeld)
{
    zv::DevSync sync;
    ASSERT_TRUE(sync.lock());
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread saver([&] {
        sync.guard.lock(ZV_TIMEOUT_INFINITE);
        held = true;
        for (int i = 0; i < 10000 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sync.guard.unlock();
    });
    for (int i = 0; i < 10000 && !held; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(held.load());
    std::atomic<int> answer{-1};
    std::thread listener([&] { answer = sync.isLocked() ? 1 : 0; });
    for (int i = 0; i < 5000 && answer < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int answered = answer.load();
    release = true;
    saver.join();
    listener.join();
    EXPECT_EQ(answered, 1) << "isLocked waited for the guard";
    EXPECT_TRUE(sync.unlock(false));
    EXPECT_FALSE(sync.isLocked());
}

// The acquisition thread owns the lock (two levels) while the library's event thread runs
// listeners that lock and unlock the device themselves.
TEST(DevSync, HandOverToTheEventThreadGivesTheLockBackUnchanged)
{
    struct Case {
        const char* name;
        int listenerLocks;   // lockDevice calls made by a listener during the hand-over
        int listenerUnlocks; // unlockDevice calls made after them
    };
    const Case cases[] = {
        {"lock and unlock", 1, 1},
        {"nested", 2, 2},
        {"left locked", 1, 0},
        {"unlocks more than it locked", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zv::DevSync sync;
        ASSERT_TRUE(sync.lock());
        ASSERT_TRUE(sync.lock());
        std::atomic<bool> handed{false}, release{false};
        std::thread eventThread([&] {
            sync.temporaryUnlockStart();
            for (int i = 0; i < c.listenerLocks; ++i)
                EXPECT_TRUE(sync.lock());
            for (int i = 0; i < c.listenerUnlocks; ++i)
                sync.unlock(false);
            handed = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sync.temporaryUnlockFinish();
        });
        while (!handed)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Meanwhile nobody else gets in, the owner waiting for its acquisition included.
        onOtherThread([&] { EXPECT_FALSE(sync.lock()); });
        EXPECT_FALSE(sync.lock());
        release = true;
        eventThread.join();
        EXPECT_TRUE(sync.isLocked());
        EXPECT_EQ(sync.count, 2);
        onOtherThread([&] { EXPECT_FALSE(sync.lock()); });
        EXPECT_TRUE(sync.unlock(false));
        EXPECT_TRUE(sync.unlock(false));
        EXPECT_FALSE(sync.isLocked());
        onOtherThread([&] {
            EXPECT_TRUE(sync.lock());
            EXPECT_TRUE(sync.unlock(false));
        });
    }
}

// A hardware device with public knobs and nothing else.
struct StubHwDev final : simhw::SimHwDevBase<zv::IHwDev> {
    int type = ZV_DEVTYPE_AUX;
    uint32_t serial = 1;
    std::string name = "Stub";
    std::atomic<int> statusReads{0};
    zv::IDev* core = nullptr;
    int closes = 0;

    int deviceType() override { return type; }
    int devInfo(zv::_DevInfo* info) override
    {
        *info = {name.c_str(), 5, 2, serial, 0};
        return 0;
    }
    int closeDevice() override
    {
        ++closes;
        return 0;
    }
    zv::IData* lastData() override { return nullptr; }
    const char* deviceName() override { return name.c_str(); }
    int deviceStatus() override
    {
        ++statusReads;
        return 0;
    }
    void setIDevice(zv::IDev* device) override { core = device; }
};

// Opens the protected state the tests look at, and lets a test choose what the device's
// own configuration steps answer.
class ProbeDev : public zv::DevAux {
public:
    using zv::DevAux::DevAux;
    bool statusThreadIsRunning() const { return statusThreadRunning; }
    int saveConfigToSettings(zv::ISettings* settings) override
    {
        return saveResult ? saveResult : zv::DevAux::saveConfigToSettings(settings);
    }
    bool hasDefaultConfig() override { return onDefaults; }
    void markConfigRead() { configRead = true; }

    int saveResult = 0;
    bool onDefaults = false;
};

TEST(Dev, StatusThreadRunsWhenInitDeviceReturnsAndEndsWithCloseDevice)
{
    StubHwDev hw;
    for (int round = 0; round < 200; ++round) {
        auto* dev = new ProbeDev(&hw);
        dev->initDevice();
        ASSERT_TRUE(dev->statusThreadIsRunning()) << "round " << round;
        if (round % 2 == 0) {
            dev->closeDevice();
            ASSERT_FALSE(dev->statusThreadIsRunning());
        }
        // Without closeDevice, destruction ends the thread itself.
        dev->idev()->destroy();
    }
    // A second initialisation keeps the one thread; closeDevice on a never-started device
    // returns at once.
    ProbeDev dev(&hw);
    dev.closeDevice();
    dev.initDevice();
    dev.initDevice();
    EXPECT_TRUE(dev.statusThreadIsRunning());
    EXPECT_EQ(dev.closeDevice(), 0);
    EXPECT_FALSE(dev.statusThreadIsRunning());
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Dev, ConfigurationThatCannotBeGatheredLeavesTheFileAlone)
{
    char pattern[] = "/tmp/zvdevcfgXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string path = std::string(pattern) + "/default.xml";
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<xml><Info><Kept>yes</Kept></Info></xml>\n";
    std::string before = fileText(path);

    StubHwDev hw;
    ProbeDev dev(&hw);
    dev.initDevice();
    dev.saveResult = ZV_ERR_OPERATION_FAILED;
    EXPECT_EQ(dev.saveConfigToFile(path.c_str()), ZV_ERR_OPERATION_FAILED);
    EXPECT_EQ(fileText(path), before);
    std::string fresh = std::string(pattern) + "/fresh.xml";
    EXPECT_EQ(dev.saveConfigToFile(fresh.c_str()), ZV_ERR_OPERATION_FAILED);
    EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "no file may appear";
    // Once the configuration can be gathered the file is written.
    dev.saveResult = 0;
    EXPECT_EQ(dev.saveConfigToFile(path.c_str()), 0);
    EXPECT_NE(fileText(path).find("<ZarvoVersion>"), std::string::npos);
    dev.closeDevice();
    unlink(path.c_str());
    rmdir(pattern);
}

void recordLog(uint32_t level, const char* text, long user)
{
    reinterpret_cast<std::vector<std::string>*>(user)->push_back(std::to_string(level) + "|" + std::string(text).substr(15));
}

TEST(Dev, DeviceOnBuiltInValuesReportsTheMissingConfiguration)
{
    StubHwDev hw;
    hw.name = "Quad";
    hw.serial = 12;
    ProbeDev dev(&hw);
    dev.initDevice();
    std::vector<std::string> lines;
    dev.registerLogEvent(recordLog, reinterpret_cast<long>(&lines));
    dev.checkHasDefaultConfiguration();
    EXPECT_TRUE(lines.empty());
    dev.onDefaults = true;
    dev.checkHasDefaultConfiguration();
    // Where the device looked is named, so that the user knows where a file belongs.
    zv::String place;
    dev.defaultConfigFileNameString(&place);
    ASSERT_FALSE(place.str().empty());
    EXPECT_EQ(lines, (std::vector<std::string>{"1|No configuration for the device found. Please load the configuration "
                                               "from factory directory or from installation media. Looked for " +
                                               place.str() + "."}));
    // A configuration was read whose values are the built-in ones: nothing is missing.
    lines.clear();
    dev.markConfigRead();
    dev.checkHasDefaultConfiguration();
    EXPECT_TRUE(lines.empty());
    zv::String id;
    dev.deviceIDStr(&id);
    EXPECT_STREQ(id.get(), "12");
    dev.closeDevice();
}

// A library linked into the host, handed to the manager without a file.
struct StubHwLib final : zv::IHwLib {
    std::vector<StubHwDev*> devices;
    int opens = 0, closes = 0;
    int open(zv::IZarvo*) override
    {
        ++opens;
        return 0;
    }
    int close() override
    {
        ++closes;
        return 0;
    }
    int deviceList(zv::IPtrList<zv::IHwDev*>* list) override
    {
        for (StubHwDev* device : devices)
            list->add(device);
        return 0;
    }
    int refreshDevices() override { return 0; }
    void setLibEventFunc(zv::HwLibEventFunc, void*) override {}
    zv::IParamMgr* parameters() override { return nullptr; }
};

TEST(DevMgr, StaticLibrariesAreOpenedLikeLoadedOnes)
{
    StubHwDev a1, a2, b1, motor;
    a1.name = a2.name = "A";
    a1.serial = 1;
    a2.serial = 2;
    b1.name = "B";
    b1.serial = 3;
    motor.type = 99; // a kind the core does not serve
    StubHwLib first, second;
    first.devices = {&a1, &a2};
    second.devices = {&motor, &b1};
    {
        zv::DevMgr mgr;
        mgr.fileDeviceWhenNoDevs = false;
        mgr.setStaticHwLibraries({&first, nullptr, &second}, {"first", "skipped", "second"});
        mgr.loadHwLibraries(nullptr);
        EXPECT_EQ(first.opens, 1);
        EXPECT_EQ(second.opens, 1);
        ASSERT_EQ(mgr.getDeviceCount(), 3u);
        std::vector<std::string> names;
        for (uint32_t id = 0; id < 3; ++id)
            names.push_back(mgr.getDevice(id)->fullName());
        EXPECT_EQ(names, (std::vector<std::string>{"A 1", "A 2", "B 3"}));
        EXPECT_EQ(a2.core, mgr.getDevice(1));
        EXPECT_EQ(motor.core, nullptr);
        mgr.closeDevices();
        EXPECT_EQ(mgr.getDeviceCount(), 3u);
        mgr.closeHwLibraries();
        EXPECT_EQ(mgr.getDeviceCount(), 0u);
        EXPECT_EQ(first.closes, 1);
        EXPECT_EQ(second.closes, 1);
    }
    // The manager's events live in the core object; a later manager creates them again.
    zv::zvCore.eventMgr().clear();
    EXPECT_EQ(a1.closes, 2);

    // A manager freed without the exit steps closes its devices and libraries before it
    // unloads anything.
    {
        zv::DevMgr mgr;
        mgr.setStaticHwLibraries({&first}, {"first"});
        mgr.loadHwLibraries(nullptr);
        EXPECT_EQ(mgr.getDeviceCount(), 2u);
    }
    zv::zvCore.eventMgr().clear();
    EXPECT_EQ(first.closes, 2);
    EXPECT_EQ(a1.closes, 4);
}

// A library whose devices are of different classes.
struct MixedHwLib final : zv::IHwLib {
    std::vector<zv::IHwDev*> devices;
    int open(zv::IZarvo*) override { return 0; }
    int close() override { return 0; }
    int deviceList(zv::IPtrList<zv::IHwDev*>* list) override
    {
        for (zv::IHwDev* device : devices)
            list->add(device);
        return 0;
    }
    int refreshDevices() override { return 0; }
    void setLibEventFunc(zv::HwLibEventFunc, void*) override {}
    zv::IParamMgr* parameters() override { return nullptr; }
};

TEST(DevMgr, Timepix3CoreDeviceOnlyOverTheTimepix3Interface)
{
    simhw::SimTpx3Dev tpx3(1);
    StubHwDev generic;
    generic.type = ZV_DEVTYPE_TPX3;
    generic.name = "G";
    generic.serial = 5;
    MixedHwLib lib;
    lib.devices = {&generic, &tpx3};
    {
        zv::DevMgr mgr;
        mgr.fileDeviceWhenNoDevs = false;
        mgr.setStaticHwLibraries({&lib}, {"mixed"});
        mgr.loadHwLibraries(nullptr);
        ASSERT_EQ(mgr.getDeviceCount(), 1u);
        EXPECT_EQ(generic.core, nullptr);
        zv::IDev* device = mgr.getDevice(0);
        EXPECT_EQ(device->deviceType(), ZV_DEVTYPE_TPX3);
        EXPECT_NE(dynamic_cast<zv::IDevTpx3*>(device), nullptr);
        // The new device initialised its chips: the general configuration reached them.
        EXPECT_FALSE(tpx3.callsOf("setGeneralConfig").empty());
        mgr.closeDevices();
        mgr.closeHwLibraries();
    }
    zv::zvCore.eventMgr().clear();
}

} // namespace
