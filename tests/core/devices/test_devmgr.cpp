// The device manager as a host drives it: hardware libraries listed in "zarvo.ini" are
// loaded, opened and turned into devices; hot-plug adds and removes devices; the shutdown
// closes, destroys, closes the libraries and unloads them. Each scenario runs the built core
// in a child process with copies of the simulated hardware library.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>
#include <thread>
#include <atomic>
#include <chrono>

#include "devhost.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxDacs.h"

using namespace coretest;
using namespace devtest;

namespace {

struct Ctx {
    Transcript& t;
    zv::IZarvo* zarvo;
    std::vector<SimLib>& libs;
    FakeGui* gui;
};

// In a child process: loads the controls of the library copies, lets setup prepare them,
// starts the core (with a recording GUI when asked), runs body and shuts the core down with
// zvExit(0). after runs once the core is gone and may still read the controls.
std::vector<std::string> scenario(const TempAppDir& app, const std::vector<std::string>& libPaths,
                                  const std::function<void(std::vector<SimLib>&)>& setup,
                                  const std::function<void(Ctx&)>& body, bool withGui = false,
                                  const std::function<void(Ctx&)>& after = nullptr)
{
    return runInChild([&](Transcript& t) {
        // The loader's complaints go to a file the parent can read.
        freopen((app / "stderr.txt").c_str(), "w", stderr);
        std::vector<SimLib> libs;
        for (const std::string& path : libPaths)
            libs.emplace_back(path);
        for (const SimLib& lib : libs)
            if (!lib.lib)
                t.add("no controls");
        if (setup)
            setup(libs);
        HostCore core(app / "zvcore.so");
        FakeGui gui;
        if (withGui)
            core.setGui(&gui);
        t.addf("start %d", core.start());
        Ctx ctx{t, core.getZarvo(), libs, withGui ? &gui : nullptr};
        if (body)
            body(ctx);
        core.exit(0);
        if (after)
            after(ctx);
        fflush(stderr);
    });
}

std::string describe(zv::IDev* device) { return device ? device->fullName() : "null"; }

std::string names(const std::vector<zv::IDev*>& devices)
{
    std::string text;
    for (zv::IDev* device : devices)
        text += (text.empty() ? "" : ",") + describe(device);
    return text;
}

// The loader's error number after "Cannot load HW library" depends on the platform's
// loader; it becomes "N".
std::vector<std::string> loadingLog(const TempAppDir& app)
{
    static const std::regex number("^(\\[core\\]: Cannot load HW library .*) \\(\\d+\\)$");
    std::vector<std::string> lines;
    for (const std::string& line : logSection(app, "[core]: Loading hw libraries", "[core]: Loading plugins"))
        lines.push_back(std::regex_replace(line, number, "$1 (N)"));
    return lines;
}

std::vector<std::string> matching(const std::vector<std::string>& lines, const std::string& part)
{
    std::vector<std::string> result;
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos)
            result.push_back(line);
    return result;
}

TEST(DevMgr, LoadsListedLibrariesAndNumbersDevicesInCreationOrder)
{
    TempAppDir app;
    std::string a = copySimLib(app, "simA.so");
    std::string b = copySimLib(app, "simB.so");
    std::string broken = copySimLib(app, "broken.so", true);
    app.writeFile("hwlibs/notes.txt", "not a library");
    app.writeFile("zarvo.ini", iniWithHwlibs({"hwlibs/simA.so", app / "plugins/alpha.so", broken, b,
                                              "hwlibs/notes.txt", "hwlibs/missing.so"}));
    auto out = scenario(
        app, {a, b},
        [](std::vector<SimLib>& libs) {
            libs[0]->addDevice(ZV_DEVTYPE_AUX, "Alpha", 1);
            libs[0]->addDevice(ZV_DEVTYPE_AUX, "Alpha", 2);
            // Kinds the core does not serve (a pixel type without its family class, an unknown
            // code): no device, no message.
            libs[1]->addDevice(99, "Stage", 10);
            libs[1]->addDevice(ZV_DEVTYPE_MPX2, "Quad", 11);
            // A generic pixel device reporting the Timepix3 type without its interface.
            libs[1]->addDevice(ZV_DEVTYPE_TPX3, "Trio", 13);
            libs[1]->addDevice(ZV_DEVTYPE_AUX, "Beta", 3);
            libs[1]->addDevice(ZV_DEVTYPE_AUX, "Beta", 4);
            libs[1]->addDevice(77, "Odd", 12);
        },
        [](Ctx& c) {
            c.t.addf("count %u", c.zarvo->deviceCount());
            for (uint32_t id = 0; id <= 4; ++id)
                c.t.addf("%u %s", id, describe(c.zarvo->device(id)).c_str());
            zv::PtrList<zv::IDev*> all, aux, mpx2, tpx3;
            c.zarvo->deviceList(&all);
            c.zarvo->deviceListByType(&aux, ZV_DEVTYPE_AUX);
            c.zarvo->deviceListMpx2(&mpx2);
            c.zarvo->deviceListTpx3(&tpx3);
            c.t.add("all " + names(all.vect()));
            c.t.add("aux " + names(aux.vect()));
            c.t.addf("mpx2 %u tpx3 %u", mpx2.size(), tpx3.size());
            // The hardware devices know their core devices; the unserved ones know none.
            for (uint32_t serial : {1u, 4u, 10u, 11u, 13u})
                c.t.addf("link %u %s", serial,
                         describe(c.libs[serial < 3 ? 0 : 1]->device(serial)->coreDevice()).c_str());
        });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "count 4", "0 Alpha 1", "1 Alpha 2", "2 Beta 3", "3 Beta 4",
                                             "4 null", "all Alpha 1,Alpha 2,Beta 3,Beta 4",
                                             "aux Alpha 1,Alpha 2,Beta 3,Beta 4", "mpx2 0 tpx3 0",
                                             "link 1 Alpha 1", "link 4 Beta 4", "link 10 null", "link 11 null", "link 13 null"}));
    std::vector<std::string> expected = {
        "[core]: Loading hw libraries (6)...",
        "[core]: Added hw library hwlibs/simA.so",
        "[core]: Library " + (app / "plugins/alpha.so") + " is not a HW library. It does not export function zvGetHwLib",
        "[core]: Library " + broken + " is not a HW library. It does not export function zvGetHwLib",
        "[core]: Added hw library " + b,
        "[core]: Cannot load HW library " + (app / "hwlibs/missing.so") + " (N)",
        "[core]: Initializing HW library hwlibs/simA.so (2 devices)...",
        "[core]:     Alpha 1 (sn: 1)",
        "[core]:     Alpha 2 (sn: 2)",
        "[core]: Initializing HW library " + b + " (6 devices)...",
        "[core]:     Beta 3 (sn: 3)",
        "[core]:     Beta 4 (sn: 4)",
    };
    EXPECT_EQ(loadingLog(app), expected);
    std::string err = readFile(app / "stderr.txt");
    std::string prefix = "Cannot load library \"" + (app / "hwlibs/missing.so") + "\": ";
    EXPECT_NE(err.find(prefix), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(DevMgr, LibraryThatDoesNotOpenGivesNoDevicesButIsClosedAtExit)
{
    TempAppDir app;
    std::string a = copySimLib(app, "simA.so");
    std::string b = copySimLib(app, "simB.so");
    app.writeFile("zarvo.ini", iniWithHwlibs({a, b}));
    std::vector<std::string> journalA;
    auto out = scenario(
        app, {a, b},
        [](std::vector<SimLib>& libs) {
            libs[0]->setOpenResult(-5);
            libs[0]->addDevice(ZV_DEVTYPE_AUX, "Alpha", 1);
            libs[1]->addDevice(ZV_DEVTYPE_AUX, "Beta", 2);
        },
        [](Ctx& c) {
            c.t.addf("count %u, 0 is %s", c.zarvo->deviceCount(), describe(c.zarvo->device(0)).c_str());
            c.t.addf("refresh %d", c.zarvo->refreshDevices());
        },
        false,
        [](Ctx& c) {
            for (const std::string& entry : c.libs[0]->journal())
                c.t.add("A: " + entry);
        });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "count 1, 0 is Beta 2", "refresh 0", "A: open",
                                             "A: refreshDevices", "A: close", "A: 1 closeDevice", "A: 1 destroy"}));
    EXPECT_EQ(loadingLog(app),
              (std::vector<std::string>{"[core]: Loading hw libraries (2)...", "[core]: Added hw library " + a,
                                        "[core]: Added hw library " + b,
                                        "[core]: Cannot initialize HW library " + a + " (-5)",
                                        "[core]: Initializing HW library " + b + " (1 devices)...",
                                        "[core]:     Beta 2 (sn: 2)"}));
}

TEST(DevMgr, LibraryListedTwiceIsLoadedOnce)
{
    // The same file by its relative item, its absolute path and a link to it: the loader
    // hands out the one library each time; only the first item opens it.
    TempAppDir app;
    std::string a = copySimLib(app, "simA.so");
    ASSERT_EQ(symlink(a.c_str(), (app / "hwlibs/link.so").c_str()), 0);
    app.writeFile("zarvo.ini", iniWithHwlibs({"hwlibs/simA.so", a, "hwlibs/link.so"}));
    auto out = scenario(
        app, {a},
        [](std::vector<SimLib>& libs) {
            libs[0]->addDevice(ZV_DEVTYPE_AUX, "Alpha", 1);
            libs[0]->addDevice(ZV_DEVTYPE_AUX, "Alpha", 2);
        },
        [](Ctx& c) {
            zv::PtrList<zv::IDev*> all;
            c.zarvo->deviceList(&all);
            c.t.addf("count %u: %s", c.zarvo->deviceCount(), names(all.vect()).c_str());
            // Each device still answers its own core device.
            for (uint32_t serial : {1u, 2u})
                c.t.addf("link %u %s", serial, describe(c.libs[0]->device(serial)->coreDevice()).c_str());
        },
        false,
        [](Ctx& c) {
            std::vector<std::string> journal = c.libs[0]->journal();
            c.t.addf("opened %d, closed %d", static_cast<int>(std::count(journal.begin(), journal.end(), "open")),
                     static_cast<int>(std::count(journal.begin(), journal.end(), "close")));
        });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "count 2: Alpha 1,Alpha 2", "link 1 Alpha 1", "link 2 Alpha 2",
                                             "opened 1, closed 1"}));
    EXPECT_EQ(loadingLog(app),
              (std::vector<std::string>{"[core]: Loading hw libraries (3)...", "[core]: Added hw library hwlibs/simA.so",
                                        "[core]: HW library " + a + " is already loaded (as hwlibs/simA.so), skipped",
                                        "[core]: HW library " + (app / "hwlibs/link.so") +
                                            " is already loaded (as hwlibs/simA.so), skipped",
                                        "[core]: Initializing HW library hwlibs/simA.so (2 devices)...",
                                        "[core]:     Alpha 1 (sn: 1)", "[core]:     Alpha 2 (sn: 2)"}));
}

TEST(DevMgr, LibraryListFormsAndItemPaths)
{
    struct Case {
        const char* name;
        const char* hwlibs; // the [Hwlibs] section; {A} and {B} stand for the two copies
        std::vector<std::string> log;
        std::vector<std::string> gui;
    };
    const Case cases[] = {
        {"no list",
         "",
         {"[core]: Loading hw libraries (0)...", "[core]: No hwlibs found in ini file, check new format of zarvo.ini.",
          "[core]: Added File Device"},
         {"showConfirmMessageBox(ini-file error|No HwLibrary key found in Zarvo.ini file.\\nPlease consider new "
          "Zarvo.ini format.|7|2)"}},
        {"older form", "Hwlib = {A}\n",
         {"[core]: Loading hw libraries (1)...", "[core]: Added hw library {A}",
          "[core]: Initializing HW library {A} (1 devices)...", "[core]:     Alpha 1 (sn: 1)"},
         {}},
        {"newer form wins", "Hwlib = {B}\nHwlibs = {A}\n",
         {"[core]: Loading hw libraries (1)...", "[core]: Added hw library {A}",
          "[core]: Initializing HW library {A} (1 devices)...", "[core]:     Alpha 1 (sn: 1)"},
         {}},
        // Two characters are always relative; "dylib" counts like "so".
        {"short and dylib items", "Hwlibs = so\nHwlibs = hwlibs/simB.dylib\n",
         {"[core]: Loading hw libraries (2)...", "[core]: Cannot load HW library {APP}/so (N)",
          "[core]: Added hw library hwlibs/simB.dylib",
          "[core]: Initializing HW library hwlibs/simB.dylib (1 devices)...", "[core]:     Beta 2 (sn: 2)"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppDir app;
        std::string a = copySimLib(app, "simA.so");
        std::string b = copySimLib(app, "simB.dylib");
        auto fill = [&](std::string text) {
            for (auto [key, value] : {std::pair<std::string, std::string>{"{A}", a}, {"{B}", b}, {"{APP}", app.path()}})
                for (size_t at; (at = text.find(key)) != std::string::npos;)
                    text.replace(at, key.size(), value);
            return text;
        };
        app.writeFile("zarvo.ini", "[Settings]\nLogRotateCount = 0\n[Hwlibs]\n" + fill(c.hwlibs) +
                                       "[Plugins]\nPlugins = plugins/alpha.so\n");
        auto out = scenario(
            app, {a, b},
            [](std::vector<SimLib>& libs) {
                libs[0]->addDevice(ZV_DEVTYPE_AUX, "Alpha", 1);
                libs[1]->addDevice(ZV_DEVTYPE_AUX, "Beta", 2);
            },
            [](Ctx& c) {
                for (const std::string& call : matching(c.gui->calls, "showConfirmMessageBox"))
                    c.t.add(call);
            },
            true);
        std::vector<std::string> expectedOut = {"start 0"};
        for (const std::string& call : c.gui)
            expectedOut.push_back(call);
        EXPECT_EQ(out, expectedOut);
        std::vector<std::string> log;
        for (const std::string& line : c.log)
            log.push_back(fill(line));
        EXPECT_EQ(loadingLog(app), log);
    }
}

pthread_t gMainThread;
Transcript* gEvents;

void onNewDevice(long value, long)
{
    auto* device = reinterpret_cast<zv::IDev*>(value);
    gEvents->addf("new %s, library thread %d", device->fullName().c_str(),
                  !pthread_equal(pthread_self(), gMainThread));
}

void onDeviceRemoved(long value, long user)
{
    auto* device = reinterpret_cast<zv::IDev*>(value);
    auto* zarvo = reinterpret_cast<zv::IZarvo*>(user);
    // The device still answers while the listeners run; the manager no longer lists it.
    gEvents->addf("removed %s (id %s), library thread %d, count %u", device->fullName().c_str(),
                  device->deviceID().c_str(), !pthread_equal(pthread_self(), gMainThread), zarvo->deviceCount());
}

namespace {

// What the library was asked about the device with that serial, as "a;b;c;".
std::string journalOf(SimLib& lib, uint32_t serial)
{
    std::string prefix = std::to_string(serial) + " ";
    std::string text;
    for (const std::string& entry : lib->journal())
        if (entry.rfind(prefix, 0) == 0)
            text += entry.substr(prefix.size()) + ";";
    return text;
}

} // namespace

TEST(DevMgr, HotPlugAddsAndRemovesDevicesAndNeverReusesAnId)
{
    TempAppDir app;
    std::string a = copySimLib(app, "simA.so");
    app.writeFile("zarvo.ini", iniWithHwlibs({a}));
    auto out = scenario(
        app, {a},
        [](std::vector<SimLib>& libs) {
            libs[0]->addDevice(ZV_DEVTYPE_AUX, "Alpha", 1);
            libs[0]->addDevice(ZV_DEVTYPE_AUX, "Alpha", 2);
            libs[0]->addDevice(99, "Stage", 9);
        },
        [](Ctx& c) {
            gMainThread = pthread_self();
            gEvents = &c.t;
            long user = reinterpret_cast<long>(c.zarvo);
            c.t.addf("listen %d %d", c.zarvo->registerEvent(ZV_EVENT_NEW_DEVICE, onNewDevice, 0) > 0,
                     c.zarvo->registerEvent(ZV_EVENT_DEVICE_REMOVED, onDeviceRemoved, user) > 0);
            simhw::ISimHwLib* lib = c.libs[0].lib;

            c.t.addf("unplug %d", lib->unplug(2));
            c.t.addf("count %u, 1 is %s", c.zarvo->deviceCount(), describe(c.zarvo->device(1)).c_str());
            lib->addDevice(ZV_DEVTYPE_AUX, "Alpha", 5);
            c.t.addf("2 is %s", describe(c.zarvo->device(2)).c_str());
            // A device the core never made is removed without a word.
            c.t.addf("unplug motor %d", lib->unplug(9));
            // Found by a refresh: reported on the refreshing thread.
            lib->addDeviceOnRefresh(ZV_DEVTYPE_AUX, "Alpha", 6);
            lib->unplugOnRefresh(1);
            c.t.addf("refresh %d", c.zarvo->refreshDevices());
            zv::PtrList<zv::IDev*> all;
            c.zarvo->deviceList(&all);
            c.t.add("all " + names(all.vect()));
            for (uint32_t id = 0; id <= 4; ++id)
                c.t.addf("%u %s", id, describe(c.zarvo->device(id)).c_str());
            c.t.add("journal of 2: " + journalOf(c.libs[0], 2));
        });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "start 0", "listen 1 1", "removed Alpha 2 (id 2), library thread 1, count 1", "unplug 0",
                       "count 1, 1 is null", "new Alpha 5, library thread 1", "2 is Alpha 5", "unplug motor 0",
                       "removed Alpha 1 (id 1), library thread 0, count 1", "new Alpha 6, library thread 0",
                       "refresh 0", "all Alpha 5,Alpha 6", "0 null", "1 null", "2 Alpha 5", "3 Alpha 6", "4 null",
                       // Closed by the core on removal and when destroyed, then by the library.
                       "journal of 2: setIDevice;closeDevice;closeDevice;closeDevice;destroy;"}));
    std::vector<std::string> log = logEntries(app / "logs/log.log");
    std::vector<std::string> plugLines;
    for (const std::string& line : log)
        if (line.find(" removed ") != std::string::npos || line.find(" connected ") != std::string::npos)
            plugLines.push_back(line);
    EXPECT_EQ(plugLines, (std::vector<std::string>{"[core]: Device Alpha 2 removed ", "[core]: New device Alpha 5 connected ",
                                                   "[core]: Device Alpha 1 removed ",
                                                   "[core]: New device Alpha 6 connected "}));
}

// A hold taken by an outside thread keeps a removed device in memory until it ends: the
// removal announces and closes the device at once and destroys it once the hold is released.
// A hold of the removing thread itself (a refresh that finds its own device gone) is not
// waited for: the release destroys the device.
TEST(DevMgr, HeldDeviceIsDestroyedOnlyWhenItsHoldEnds)
{
    TempAppDir app;
    std::string a = copySimLib(app, "simA.so");
    app.writeFile("zarvo.ini", iniWithHwlibs({a}));
    auto out = scenario(
        app, {a},
        [](std::vector<SimLib>& libs) {
            libs[0]->addDevice(ZV_DEVTYPE_AUX, "Alpha", 1);
            libs[0]->addDevice(ZV_DEVTYPE_AUX, "Alpha", 2);
            libs[0]->addDevice(ZV_DEVTYPE_AUX, "Alpha", 3);
        },
        [](Ctx& c) {
            simhw::ISimHwLib* lib = c.libs[0].lib;
            zv::IDev* first = c.zarvo->device(0);
            void* hold = nullptr;
            const int held = c.zarvo->holdDevice(first, &hold);
            c.t.addf("hold %d %d", held, hold != nullptr);

            // Unplugged on the library's thread, from a thread of ours.
            std::atomic<bool> unplugged{false};
            std::thread unplugger([&] {
                lib->unplug(1);
                unplugged = true;
            });
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (c.zarvo->deviceCount() != 2 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            void* again = nullptr;
            const int heldAgain = c.zarvo->holdDevice(first, &again);
            c.t.addf("removed: count %u, unplug returned %d, hold again %d %d", c.zarvo->deviceCount(),
                     unplugged.load(), heldAgain, again != nullptr);
            // Still a whole (closed) device: the sanitizer tree sees a freed one here.
            c.t.addf("still %s, journal %s", first->fullName().c_str(), journalOf(c.libs[0], 1).c_str());
            c.zarvo->releaseDeviceHold(hold);
            unplugger.join();
            c.t.addf("released: journal %s", journalOf(c.libs[0], 1).c_str());

            // The removing thread's own hold.
            zv::IDev* second = c.zarvo->device(1);
            c.t.addf("hold %d", c.zarvo->holdDevice(second, &hold));
            lib->unplugOnRefresh(2);
            const auto before = std::chrono::steady_clock::now();
            const int refreshed = c.zarvo->refreshDevices();
            c.t.addf("refresh %d, count %u", refreshed, c.zarvo->deviceCount());
            c.t.addf("refresh waited %d", std::chrono::steady_clock::now() - before > std::chrono::seconds(2));
            // The library has closed and freed its hardware device; the core's device, done with
            // it during the removal, still answers until the hold ends.
            c.t.addf("still %s, journal %s", second->fullName().c_str(), journalOf(c.libs[0], 2).c_str());
            c.zarvo->releaseDeviceHold(hold);
            c.t.addf("released: journal %s", journalOf(c.libs[0], 2).c_str());
            c.t.addf("unknown %d", c.zarvo->holdDevice(second, &hold));

            // A hold taken on one thread and ended on another, beside the removing thread's own:
            // the removal waits for neither.
            zv::IDev* third = c.zarvo->device(2);
            void* own = nullptr;
            void* passed = nullptr;
            c.zarvo->holdDevice(third, &own);
            std::thread([&] { c.zarvo->holdDevice(third, &passed); }).join();
            std::thread([&] { c.zarvo->releaseDeviceHold(passed); }).join();
            lib->unplugOnRefresh(3);
            const auto start = std::chrono::steady_clock::now();
            c.zarvo->refreshDevices();
            c.t.addf("passed hold: refresh waited %d, count %u",
                     std::chrono::steady_clock::now() - start > std::chrono::seconds(2), c.zarvo->deviceCount());
            c.zarvo->releaseDeviceHold(own);
            c.t.addf("released: journal %s", journalOf(c.libs[0], 3).c_str());
        });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "start 0", "hold 0 1", "removed: count 2, unplug returned 0, hold again -1027 0",
                       "still Alpha 1, journal setIDevice;closeDevice;",
                       "released: journal setIDevice;closeDevice;closeDevice;closeDevice;destroy;", "hold 0",
                       "refresh 0, count 1", "refresh waited 0",
                       "still Alpha 2, journal setIDevice;closeDevice;closeDevice;destroy;",
                       "released: journal setIDevice;closeDevice;closeDevice;destroy;", "unknown -1027",
                       "passed hold: refresh waited 0, count 0",
                       "released: journal setIDevice;closeDevice;closeDevice;destroy;"}));
}

namespace {

// Every call on a pixel device that takes its locks or reaches its hardware, with what it
// answered ("name rc"); a family's own calls after the common ones.
std::vector<std::string> guardedCalls(zv::IDevMpx* device)
{
    std::vector<std::string> out;
    auto add = [&](const char* name, int rc) { out.push_back(std::string(name) + " " + std::to_string(rc)); };
    add("setBias", device->setBias(20.0));
    add("refreshDacs", device->refreshDacs());
    zv::IMpxDacs* dacs = device->dacs();
    add("setDacs", dacs ? device->setDacs(dacs) : 0);
    if (dacs) {
        // A value that differs from the one the chips have, so that the set writes it.
        const int value = dacs->dac(0, 0);
        add("dac write", dacs->setDac(0, -1, value > 0 ? value - 1 : value + 1));
    }
    add("refreshPixelCfg", device->refreshPixelCfg());
    add("setPixCfg", device->setPixCfg(device->pixCfg()));
    add("eraseMatrix", device->eraseMatrix());
    add("resetMedipix", device->resetMedipix());
    add("setPolarityPositive", device->setPolarityPositive(-1, false));
    zv::StrList ids;
    add("chipIDsList", device->chipIDsList(&ids));
    add("adcValue", static_cast<int>(device->adcValue(0)));
    add("doSimpleAcquisition", device->doSimpleAcquisition(1, 0.01, 0, nullptr));
    add("loadConfigFromDevice", device->loadConfigFromDevice());
    add("reconnect", device->reconnect());
    if (auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(device))
        add("setTimepixClock", mpx2->setTimepixClock(20.0));
    if (auto* mpx3 = dynamic_cast<zv::IDevMpx3*>(device))
        add("setColorMode", mpx3->setColorMode(true));
    if (auto* tpx2 = dynamic_cast<zv::IDevTpx2*>(device))
        add("setTotClock", tpx2->setTotClock(20.0));
    if (auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(device))
        add("setGrayCounter", tpx3->setGrayCounter(0));
    return out;
}

// How the device is held across its removal.
enum class HeldBy {
    // The removing thread's own hold (a refresh that finds the device gone): not waited for.
    RemovingThread,
    // A job's hold of another thread, kept past the removal's wait for it.
    OtherThread,
    // A hold the removing thread took for a job on another thread, kept past the wait.
    JobOfRemovingThread,
};

struct HeldCase {
    const char* family;
    HeldBy heldBy;
};

std::string heldCaseName(const testing::TestParamInfo<HeldCase>& info)
{
    static const char* const ways[] = {"RemovingThread", "OtherThread", "JobOfRemovingThread"};
    return std::string(info.param.family) + "_" + ways[static_cast<int>(info.param.heldBy)];
}

void PrintTo(const HeldCase& param, std::ostream* os)
{
    *os << heldCaseName(testing::TestParamInfo<HeldCase>(param, 0));
}

class HeldAcrossRemoval : public testing::TestWithParam<HeldCase> {};

} // namespace

// A pixel device held across its removal: the removal hands its hardware device back to the
// library, which frees it; every call made on the held device afterwards is refused with
// -1024 and none reaches the freed hardware (the sanitizer tree sees any that does).
TEST_P(HeldAcrossRemoval, EveryCallAfterTheHandOverIsRefused)
{
    const HeldCase param = GetParam();
    TempAppDir app;
    std::string a = copySimLib(app, "simA.so");
    app.writeFile("zarvo.ini", iniWithHwlibs({a}));
    auto out = scenario(
        app, {a}, [&](std::vector<SimLib>& libs) { libs[0]->addFamilyDevice(param.family, "Held", 21); },
        [&](Ctx& c) {
            auto* device = dynamic_cast<zv::IDevMpx*>(c.zarvo->device(0));
            c.t.addf("pixel device %d", device != nullptr);
            if (!device)
                return;
            c.t.addf("bias before %d", device->setBias(10.0));
            simhw::ISimHwLib* lib = c.libs[0].lib;
            std::vector<std::string> calls;
            void* hold = nullptr;
            const auto start = std::chrono::steady_clock::now();
            switch (param.heldBy) {
            case HeldBy::RemovingThread:
                c.t.addf("hold %d", c.zarvo->holdDevice(device, &hold));
                lib->unplugOnRefresh(21);
                c.zarvo->refreshDevices();
                calls = guardedCalls(device);
                c.zarvo->releaseDeviceHold(hold);
                break;
            case HeldBy::OtherThread: {
                std::atomic<int> step{0};
                std::thread job([&] {
                    c.t.addf("hold %d", c.zarvo->holdDeviceForJob(device, 200, &hold));
                    step = 1;
                    while (step != 2)
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    calls = guardedCalls(device);
                    c.zarvo->releaseDeviceHold(hold);
                });
                while (step != 1)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                // Removed on the library's thread.
                lib->unplug(21);
                step = 2;
                job.join();
                break;
            }
            case HeldBy::JobOfRemovingThread: {
                c.t.addf("hold %d", c.zarvo->holdDeviceForJob(device, 200, &hold));
                std::atomic<bool> removed{false};
                std::thread job([&] {
                    while (!removed)
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    calls = guardedCalls(device);
                    c.zarvo->releaseDeviceHold(hold);
                });
                lib->unplugOnRefresh(21);
                c.zarvo->refreshDevices();
                removed = true;
                job.join();
                break;
            }
            }
            const auto waited = std::chrono::steady_clock::now() - start;
            // The job's hold is waited for at most its bound, wherever it was taken; the
            // removing thread's own is not waited for at all.
            c.t.addf("waited within bound %d", waited < std::chrono::seconds(3));
            c.t.addf("count %u", c.zarvo->deviceCount());
            for (const std::string& call : calls)
                c.t.add(call);
            c.t.add("journal " + journalOf(c.libs[0], 21));
        });
    std::vector<std::string> expected{"start 0",
                                      "pixel device 1",
                                      "bias before 0",
                                      "hold 0",
                                      "waited within bound 1",
                                      "count 0",
                                      "setBias -1024",
                                      "refreshDacs -1024",
                                      "setDacs -1024",
                                      "dac write -1024",
                                      "refreshPixelCfg -1024",
                                      "setPixCfg -1024",
                                      "eraseMatrix -1024",
                                      "resetMedipix -1024",
                                      "setPolarityPositive -1024",
                                      "chipIDsList -1024",
                                      "adcValue -1024",
                                      "doSimpleAcquisition -1024",
                                      "loadConfigFromDevice -1024",
                                      "reconnect -1024"};
    const std::string family = param.family;
    expected.push_back(family == "mpx2"   ? "setTimepixClock -1024"
                       : family == "mpx3" ? "setColorMode -1024"
                       : family == "tpx2" ? "setTotClock -1024"
                                          : "setGrayCounter -1024");
    // The core let go of the hardware device during the removal; the library closed and freed
    // it, and nothing came after.
    expected.push_back("journal setIDevice;closeDevice;destroy;");
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Families, HeldAcrossRemoval,
                         testing::Values(HeldCase{"mpx2", HeldBy::RemovingThread}, HeldCase{"mpx2", HeldBy::OtherThread},
                                         HeldCase{"mpx2", HeldBy::JobOfRemovingThread},
                                         HeldCase{"mpx3", HeldBy::RemovingThread}, HeldCase{"mpx3", HeldBy::OtherThread},
                                         HeldCase{"mpx3", HeldBy::JobOfRemovingThread},
                                         HeldCase{"tpx2", HeldBy::RemovingThread}, HeldCase{"tpx2", HeldBy::OtherThread},
                                         HeldCase{"tpx2", HeldBy::JobOfRemovingThread},
                                         HeldCase{"tpx3", HeldBy::RemovingThread}, HeldCase{"tpx3", HeldBy::OtherThread},
                                         HeldCase{"tpx3", HeldBy::JobOfRemovingThread}),
                         heldCaseName);

// A hold taken for a job on another thread is waited for also by a removal on the thread
// that took it: the job's release lets the removal go on and destroy the device itself.
TEST(DevMgr, RemovalWaitsForAJobHoldOfItsOwnThread)
{
    TempAppDir app;
    std::string a = copySimLib(app, "simA.so");
    app.writeFile("zarvo.ini", iniWithHwlibs({a}));
    auto out = scenario(
        app, {a}, [](std::vector<SimLib>& libs) { libs[0]->addFamilyDevice("mpx2", "Job", 22); },
        [](Ctx& c) {
            zv::IDev* device = c.zarvo->device(0);
            void* hold = nullptr;
            c.t.addf("hold %d", c.zarvo->holdDeviceForJob(device, 10000, &hold));
            std::atomic<bool> refreshing{false};
            std::atomic<bool> refreshed{false};
            std::thread job([&] {
                while (!refreshing)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                // Still calling the device while the removal waits: it is closed, not gone.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                c.t.addf("job still running while the removal waits %d, name %s", !refreshed.load(),
                         device->fullName().substr(0, 3).c_str());
                c.zarvo->releaseDeviceHold(hold);
            });
            c.libs[0]->unplugOnRefresh(22);
            refreshing = true;
            const auto start = std::chrono::steady_clock::now();
            c.zarvo->refreshDevices();
            refreshed = true;
            const auto waited = std::chrono::steady_clock::now() - start;
            job.join();
            c.t.addf("refresh waited for the job %d, within its bound %d", waited >= std::chrono::milliseconds(250),
                     waited < std::chrono::seconds(8));
            // Destroyed by the removal, before the refresh returned.
            c.t.add("journal " + journalOf(c.libs[0], 22));
        });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "hold 0", "job still running while the removal waits 1, name Job",
                                             "refresh waited for the job 1, within its bound 1",
                                             "journal setIDevice;closeDevice;destroy;"}));
}

TEST(DevMgr, ShutdownClosesDevicesThenDestroysThemThenClosesAndUnloadsLibraries)
{
    TempAppDir app;
    std::string a = copySimLib(app, "simA.so");
    std::string b = copySimLib(app, "simB.so");
    app.writeFile("zarvo.ini", iniWithHwlibs({a, b}));
    auto out = scenario(
        app, {a, b},
        [](std::vector<SimLib>& libs) {
            libs[0]->addDevice(ZV_DEVTYPE_AUX, "Alpha", 1);
            libs[0]->addDevice(ZV_DEVTYPE_AUX, "Alpha", 2);
            libs[1]->addDevice(ZV_DEVTYPE_AUX, "Beta", 3);
        },
        nullptr, false,
        [](Ctx& c) {
            for (size_t i = 0; i < c.libs.size(); ++i)
                for (const std::string& entry : c.libs[i]->journal())
                    c.t.add(std::string(i == 0 ? "A: " : "B: ") + entry);
        });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "start 0",
                       "A: open", "A: 1 setIDevice", "A: 2 setIDevice",
                       "A: 1 closeDevice", "A: 2 closeDevice", // devices closed
                       "A: 1 closeDevice", "A: 2 closeDevice", // devices destroyed
                       "A: close", "A: 1 closeDevice", "A: 1 destroy", "A: 2 closeDevice", "A: 2 destroy",
                       "B: open", "B: 3 setIDevice", "B: 3 closeDevice", "B: 3 closeDevice", "B: close",
                       "B: 3 closeDevice", "B: 3 destroy"}));
    std::vector<std::string> log = logEntries(app / "logs/log.log");
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 5, log.end()),
              (std::vector<std::string>{"[core]: Unloading HW libraries ...", "[core]: Unloading HW library " + a + ".",
                                        "[core]: Unloading HW library " + b + ".", "[core]: All HW libraries unloaded.",
                                        "[core]: Log closed."}));
    // The runtime record names every device at start and exit.
    std::vector<std::string> runtime = logEntries(app / "logs/runtime.log");
    EXPECT_EQ(matching(runtime, "(device="),
              (std::vector<std::string>{"[init]: Alpha 1 (device=Alpha, ser=1) ", "[init]: Alpha 2 (device=Alpha, ser=2) ",
                                        "[init]: Beta 3 (device=Beta, ser=3) ", "[exit]: Alpha 1 (device=Alpha, ser=1) ",
                                        "[exit]: Alpha 2 (device=Alpha, ser=2) ",
                                        "[exit]: Beta 3 (device=Beta, ser=3) "}));
}

TEST(DevMgr, SplashShowsTheLibraryStepAndTheDeviceReport)
{
    TempAppDir app;
    std::string a = copySimLib(app, "simA.so");
    app.writeFile("zarvo.ini", iniWithHwlibs({"hwlibs/simA.so"}));
    auto out = scenario(
        app, {a},
        [](std::vector<SimLib>& libs) {
            libs[0]->addDevice(ZV_DEVTYPE_AUX, "Alpha", 1)->setInitReport("warming up");
            libs[0]->addDevice(ZV_DEVTYPE_AUX, "Alpha", 2);
        },
        [](Ctx& c) {
            for (const std::string& call : matching(c.gui->calls, "HW lib"))
                c.t.add(call);
        },
        true);
    EXPECT_EQ(out, (std::vector<std::string>{
                       "start 0", "setSplashMessage(Initializing HW lib hwlibs/simA.so...)",
                       "setSplashMessage(Initializing HW lib hwlibs/simA.so (2 devices)...)",
                       "setSplashMessage(Initializing HW lib hwlibs/simA.so (2 devices) (warming up) ...)"}));
    // A splash report is not a log line.
    EXPECT_TRUE(matching(logEntries(app / "logs/log.log"), "warming up").empty());
}

} // namespace
