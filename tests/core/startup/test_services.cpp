// The services of the core object as plug-ins reach them through zv::IZarvo: the settings
// factories and external formats, the data filters kept across starts, the update check
// against a server on the loopback interface, and the remaining lookups.
#include <arpa/inet.h>
#include <cxxabi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "../idledev.h"
#include "corehost.h"
#include "zv/IDataFilter.h"
#include "zv/IParam.h"
#include "zv/ISettings.h"
#include "zv/IZvPlugin.h"

using namespace coretest;

namespace {

// An ini with one hardware-library line and one plug-in line, so no message box appears, and
// no file device, so the device list is empty.
std::string quietIni(const std::string& settings = "", const std::string& plugins = "plugins/alpha.so")
{
    // The settings text is pasted in front of [Hwlibs], so its lines land in the [Settings]
    // section. It may hold several lines, joined by "\n" with no newline at the end. The plugins
    // text fills the value of one Plugins line, and a caller can smuggle a second "Plugins = ..."
    // line in after a "\n".
    return "[Settings]\nSplash = false\nFileDeviceWhenNoDevs = false\n" + settings +
           "\n[Hwlibs]\nHwlibs = hwlibs/none.so\n[Plugins]\nPlugins = " + plugins + "\n";
}

// Counts whole-line matches: an entry with more text before or after the wanted one does not
// count.
size_t countLines(const std::vector<std::string>& lines, const std::string& wanted)
{
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), wanted));
}

// "zv::SettingsXml /path", or "null"; releases the store.
std::string describe(zv::ISettings* store)
{
    // Factories that refuse a store type return null, and the tests compare that outcome as text
    // like the others.
    if (!store)
        return "null";
    int status = 0;
    // typeid on the dereferenced pointer gives the class of the object behind the interface, which
    // is how the tests tell an INI store from an XML one. The demangled name comes from malloc,
    // hence free() below; on failure it is null and "?" is printed.
    char* name = abi::__cxa_demangle(typeid(*store).name(), nullptr, nullptr, &status);
    std::string text = std::string(name ? name : "?") + " " + store->getFilePath();
    free(name);
    // The path has been copied into the text by now, so the store can go.
    store->destroy();
    return text;
}

// A plug-in's settings format: notes what it was asked to make and hands back an INI store.
class FakeFormat : public zv::IExtSettings {
public:
    // The extension is copied, but the core and the transcript are only referred to and must
    // outlive the format.
    FakeFormat(const char* extension, zv::IZarvo* core, Transcript& transcript)
        : mExtension(extension), mCore(core), mTranscript(transcript)
    {
    }
    zv::ISettings* createSettings(const char* path) override
    {
        // A null path must be replaced before it reaches "%s", for which null is undefined.
        mTranscript.addf("%s format makes %s", mExtension.c_str(), path ? path : "<null>");
        // The store really comes from the core's own INI factory. A request served by this format
        // therefore leaves two lines: this note, then a describe() line naming zv::SettingsIni
        // with the path the format was given.
        return mCore->createSettings(path, ZV_STGTYPE_INI);
    }
    const char* extension() override { return mExtension.c_str(); }
    virtual ~FakeFormat() = default;

private:
    std::string mExtension;
    zv::IZarvo* mCore;
    Transcript& mTranscript;
};

// A device with a fixed ID. The ID shows up in the names of per-device settings files: plug-in
// "pg" with this device gives "pg_W0005_E07.ini".
struct NamedDev : IdleIDev {
    int deviceIDStr(zv::IString* id) override
    {
        id->set("W0005_E07");
        return 0;
    }
};

// Walks through four states of the format registry (none, cfg and h5, h5 alone, none again) and
// asks both factories for stores in each. The order of the transcript lines matters, as the
// expected list is compared as a whole.
TEST(CoreServices, SettingsFactoriesByStoreType)
{
    TempAppDir app;
    // A ConfigsDir of its own makes the folder part of the plug-in paths predictable and lets the
    // last check count the files in it.
    app.writeFile("zarvo.ini", quietIni("ConfigsDir = " + (app / "cfg")));
    auto out = runInChild([&](Transcript& t) {
        HostCore core(app / "zvcore.so");
        zv::IZarvo* zarvo = core.getZarvo();
        t.addf("start %d", core.start());
        // The core is handed the addresses of these locals, so both are unregistered before the
        // scenario ends and they are destroyed.
        FakeFormat cfg("cfg", zarvo, t);
        FakeFormat h5("h5", zarvo, t);
        NamedDev device;
        struct Case {
            const char* path;
            int type;
        };
        // describe() runs while the arguments of addf are evaluated, so a line written by a format
        // comes before the line that reports its store.
        auto stores = [&](std::initializer_list<Case> cases) {
            for (const Case& c : cases)
                t.addf("%s %d: %s", c.path ? c.path : "<null>", c.type, describe(zarvo->createSettings(c.path, c.type)).c_str());
        };
        // No path is passed here: the core builds it from the configs folder, the name "pg", the
        // device ID if there is a device, and an extension that follows from the type.
        auto pluginStores = [&](zv::IDev* dev, std::initializer_list<int> types) {
            for (int type : types)
                t.addf("plugin%s %d: %s", dev ? " dev" : "", type,
                       describe(zarvo->createPluginSettings("pg", dev, type)).c_str());
        };

        t.add("-- nothing registered");
        // Types 7 and -1 are unknown and fall back to XML whatever the path says, while 3 and 100
        // need a registered format and give null without one.
        stores({{"/p/a.ini", 0}, {"/p/a.xml", 1}, {"/p/a.mcf", 2}, {"/p/a.zbc", 4}, {"/p/a.any", 7},
                {"/p/a.any", -1}, {"/p/a.h5", 3}, {"/p/a.cfg", 100}});
        // Type 2 differs between the factories: createSettings makes an Mcf store,
        // createPluginSettings an XML one with the extension ".xml".
        pluginStores(nullptr, {0, 1, 2, 4, 7, 3, 100});
        pluginStores(&device, {0, 2});

        t.add("-- cfg, then h5 registered");
        // The order of registration matters further down, where type 100 has no path to choose a
        // format by.
        t.addf("register %d", zarvo->registerExtSettings(&cfg));
        t.addf("register %d", zarvo->registerExtSettings(&h5));
        t.addf("register again %d", zarvo->registerExtSettings(&cfg));
        // Type 3 goes to the h5 format even for "/p/a.x", whereas type 100 picks the format by the
        // extension of the path. That match is case-sensitive, so "/p/a.CFG" finds nothing
        // although cfg is registered.
        stores({{"/p/a.x", 3}, {"/p/a.cfg", 100}, {"/p/a.h5", 100}, {"/p/dir.cfg/a", 100}, {"a", 100},
                {nullptr, 100}, {"/p/a.CFG", 100}});
        pluginStores(nullptr, {3, 100});
        pluginStores(&device, {100});

        t.add("-- cfg unregistered");
        t.addf("unregister %d", zarvo->unregisterExtSettings(&cfg));
        // Removing a format twice is an error (-1027) and leaves the other registration alone, as
        // the h5 line that follows shows.
        t.addf("unregister again %d", zarvo->unregisterExtSettings(&cfg));
        stores({{"/p/a.cfg", 100}});
        // With cfg gone, h5 is the first format left, so the same request now yields "pg.h5"
        // instead of "pg.cfg".
        pluginStores(nullptr, {100});
        t.addf("unregister %d", zarvo->unregisterExtSettings(&h5));
        pluginStores(nullptr, {3, 100});
        // Stores are made, not loaded or written.
        t.addf("files %zu", listDir(zarvo->configsDir()).size());
        core.exit(0);
    });
    const std::string cfg = app / "cfg";
    std::vector<std::string> expected = {
        "start 0",
        "-- nothing registered",
        "/p/a.ini 0: zv::SettingsIni /p/a.ini",
        "/p/a.xml 1: zv::SettingsXml /p/a.xml",
        "/p/a.mcf 2: zv::SettingsMcf /p/a.mcf",
        "/p/a.zbc 4: zv::SettingsBin /p/a.zbc",
        "/p/a.any 7: zv::SettingsXml /p/a.any",
        "/p/a.any -1: zv::SettingsXml /p/a.any",
        "/p/a.h5 3: null",
        "/p/a.cfg 100: null",
        "plugin 0: zv::SettingsIni " + cfg + "/pg.ini",
        "plugin 1: zv::SettingsXml " + cfg + "/pg.xml",
        "plugin 2: zv::SettingsXml " + cfg + "/pg.xml",
        "plugin 4: zv::SettingsBin " + cfg + "/pg.zbc",
        "plugin 7: zv::SettingsXml " + cfg + "/pg.xml",
        "plugin 3: null",
        "plugin 100: null",
        "plugin dev 0: zv::SettingsIni " + cfg + "/pg_W0005_E07.ini",
        "plugin dev 2: zv::SettingsXml " + cfg + "/pg_W0005_E07.xml",
        "-- cfg, then h5 registered",
        "register 0",
        "register 0",
        "register again -1028",
        "h5 format makes /p/a.x",
        "/p/a.x 3: zv::SettingsIni /p/a.x",
        "cfg format makes /p/a.cfg",
        "/p/a.cfg 100: zv::SettingsIni /p/a.cfg",
        "h5 format makes /p/a.h5",
        "/p/a.h5 100: zv::SettingsIni /p/a.h5",
        // The only "." lies in a folder name, or there is none: no extension, no format.
        "/p/dir.cfg/a 100: null",
        "a 100: null",
        "<null> 100: null",
        "/p/a.CFG 100: null",
        "h5 format makes " + cfg + "/pg.h5",
        "plugin 3: zv::SettingsIni " + cfg + "/pg.h5",
        // The first registered format serves type 100.
        "cfg format makes " + cfg + "/pg.cfg",
        "plugin 100: zv::SettingsIni " + cfg + "/pg.cfg",
        "cfg format makes " + cfg + "/pg_W0005_E07.cfg",
        "plugin dev 100: zv::SettingsIni " + cfg + "/pg_W0005_E07.cfg",
        "-- cfg unregistered",
        "unregister 0",
        "unregister again -1027",
        "/p/a.cfg 100: null",
        "h5 format makes " + cfg + "/pg.h5",
        "plugin 100: zv::SettingsIni " + cfg + "/pg.h5",
        "unregister 0",
        "plugin 3: null",
        "plugin 100: null",
        "files 0",
    };
    EXPECT_EQ(out, expected);
    // The log is read after the child has ended. Of the three type 100 requests made with nothing
    // registered, one goes through createSettings and two through createPluginSettings; the count
    // of 2 below means that not each of them is logged.
    std::vector<std::string> entries = logEntries(app / "logs/log.log");
    EXPECT_EQ(countLines(entries, "[core]: External settings already exists."), 1u);
    // Comes from the second attempt to unregister cfg; the first one succeeds silently.
    EXPECT_EQ(countLines(entries, "[core]: External settings not found."), 1u);
    // Type 100 without any format says so; type 3 does not.
    EXPECT_EQ(countLines(entries, "[core]: No external settings available."), 2u);
}

// The exit callback is a plain function without a context argument, so what it needs is kept in
// statics. Both must be set before the core can call it.
struct ExitLog {
    static inline Transcript* transcript = nullptr;
    static inline bool (*isRunning)() = nullptr;
    // The expected "running=0" pins down that the core already reports itself as stopped when it
    // calls back.
    static void onExit() { transcript->addf("exit callback running=%d", isRunning()); }
};

// Follows one core from before its start to after its release, because several lookups answer
// differently in each phase: the filter manager and the settings are null before the start and
// null again at the end.
TEST(CoreServices, LookupsVersionsArgumentsAndExit)
{
    TempAppDir app;
    // The second argument expands to two Plugins lines, beta before alpha.
    app.writeFile("zarvo.ini", quietIni("", "plugins/beta.so\nPlugins = plugins/alpha.so"));
    auto out = runInChild([&](Transcript& t) {
        ExitLog::transcript = &t;
        HostCore core(app / "zvcore.so");
        // Set before the callback is registered, since onExit() calls through this pointer
        // unchecked.
        ExitLog::isRunning = core.isRunning;
        core.registerExitCallback(&ExitLog::onExit);
        zv::IZarvo* zarvo = core.getZarvo();
        t.addf("before start: filters %d settings %d", zarvo->filterMgr() != nullptr,
               zarvo->zarvoSettings() != nullptr);
        // The argument with a space and the empty one show that arguments arrive unsplit and that
        // empty ones are not dropped.
        t.addf("start %d", core.start({"-x", "two words", ""}));
        t.addf("api %d version %s", zarvo->zarvoAPIVersion(), zarvo->zarvoVersion());
        t.addf("reserved %d %d %d %d", zarvo->reservedSlot1(), zarvo->reservedSlot2(), zarvo->reservedSlot3(),
               zarvo->reservedSlot4());

        // Arguments are appended to what the list holds, argument 0 first.
        zv::StrList args;
        args.add("kept");
        zarvo->getCommandLineArgumentsList(&args);
        std::string joined;
        // Brackets keep an empty argument visible: it appears as "[]".
        for (const std::string& arg : args.vect())
            joined += "[" + arg + "]";
        t.add("args " + joined);

        zv::IPlugin* alpha = zarvo->plugin("alpha");
        t.addf("plugin alpha %s", alpha ? alpha->name() : "null");
        // Plug-in names are matched with their case, and an empty or null name is answered with
        // null rather than a crash or the first plug-in.
        t.addf("plugin Alpha %s, empty %s, null %s", zarvo->plugin("Alpha") ? "found" : "null",
               zarvo->plugin("") ? "found" : "null", zarvo->plugin(nullptr) ? "found" : "null");

        // Both list calls append to the same list, so one size of 0 covers the two of them.
        zv::PtrList<zv::IDev*> devices;
        zarvo->deviceList(&devices);
        zarvo->deviceListTpx3(&devices);
        t.addf("devices %u listed %zu first %s refresh %d", zarvo->deviceCount(), devices.vect().size(),
               zarvo->device(0) ? "found" : "null", zarvo->refreshDevices());

        // Each call must create a separate list, which the caller releases with destroy().
        zv::IParamMgr* first = zarvo->createParamMgr();
        zv::IParamMgr* second = zarvo->createParamMgr();
        t.addf("param lists new %d", first && second && first != second);
        first->destroy();
        second->destroy();

        t.addf("filters %d settings %s", zarvo->filterMgr() != nullptr,
               zarvo->zarvoSettings() ? zarvo->zarvoSettings()->getFilePath().c_str() : "null");
        // The callback runs inside exitZarvo(), before its result can be formatted, so its line
        // stands ahead of "exitZarvo 0" in the transcript.
        t.addf("exitZarvo %d", zarvo->exitZarvo());
        t.addf("after: running %d settings %d", core.isRunning(), zarvo->zarvoSettings() != nullptr);
        // exitZarvo() has stopped the core; zvExit(0) then frees the managers. The IZarvo pointer
        // is still used afterwards, when filterMgr() must answer null instead of a stale pointer.
        core.exit(0);
        t.addf("freed: filters %d", zarvo->filterMgr() != nullptr);
    });
    std::vector<std::string> expected = {
        "before start: filters 0 settings 0",
        "start 0",
        "api 1840 version 1.8.4 Build 55cb1927 (250831)",
        "reserved -1026 -1026 -1026 -1026",
        "args [kept][zarvo][-x][two words][]",
        "plugin alpha alpha",
        "plugin Alpha null, empty null, null null",
        "devices 0 listed 0 first null refresh 0",
        "param lists new 1",
        "filters 1 settings " + (app / "zarvo.ini"),
        "exit callback running=0",
        "exitZarvo 0",
        "after: running 0 settings 0",
        "freed: filters 0",
    };
    EXPECT_EQ(out, expected);
}

// Groups listed by the core's filter manager, in order.
std::string groupsOf(zv::IZarvo* zarvo)
{
    // Needs a started core, as filterMgr() is null before the start and is used here unchecked.
    zv::PtrList<zv::IDataFilter*> filters;
    zarvo->filterMgr()->filterList(&filters);
    std::string text;
    for (zv::IDataFilter* filter : filters.vect()) {
        // Only entries of the group type may be cast to IDataFilterGroup below; plain filters such
        // as alphaFilter are in the same list and are skipped.
        if (filter->filterType() != ZV_DATAFILTER_GROUP)
            continue;
        // Each group starts with a space, so a group Old holding alphaFilter reads "
        // Old(alphaFilter;)" and can be put straight after the word "groups".
        text += " " + filter->filterName() + "(";
        for (const std::string& member : static_cast<zv::IDataFilterGroup*>(filter)->filters())
            text += member + ";";
        text += ")";
    }
    return text;
}

// Runs two processes on one folder: the first adds a group, the second reports what it reads back.
// The difference between the two cases is whether that group survived.
TEST(CoreServices, FilterGroupsAreSavedOnlyWithSaveSettingsAndReadAtTheNextStart)
{
    struct Case {
        const char* saveSettings;
        const char* groupsAtSecondStart;
    };
    const Case cases[] = {
        {"true", " Old(alphaFilter;) Chain(alphaFilter;Old;)"},
        // The file from before stays as it was.
        {"false", " Old(alphaFilter;)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saveSettings);
        // A new folder for each case keeps filters.xml and the record file of one case out of the
        // other.
        TempAppDir app;
        app.writeFile("zarvo.ini", quietIni(std::string("SaveSettings = ") + c.saveSettings));
        // Group names are listed under FilterGroups, and each group has an element of its own name
        // with its members. The text is kept so that the file can be compared byte for byte later.
        const std::string oldFile = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xml>\n"
                                    "    <FilterGroups>\n        <f0>Old</f0>\n    </FilterGroups>\n"
                                    "    <Old>\n        <f0>alphaFilter</f0>\n    </Old>\n</xml>\n";
        app.writeFile("configs/filters.xml", oldFile);
        // Each call is a process of its own, so nothing but the files in the folder carries over
        // from the first run to the second.
        auto run = [&](bool addGroup) {
            return runInChild([&](Transcript& t) {
                // The variables are set in the child before the core is loaded, and they end with
                // it.
                setenv("ZV_TEST_RECORD", (app / "record.txt").c_str(), 1);
                setenv("ZV_TEST_FILTER", "1", 1);
                HostCore core(app / "zvcore.so");
                zv::IZarvo* zarvo = core.getZarvo();
                t.addf("start %d", core.start());
                t.add("groups" + groupsOf(zarvo));
                if (addGroup) {
                    zv::IDataFilterGroup* chain = zarvo->filterMgr()->createFilterGroup("Chain");
                    // The first call has its own statement because the order in which function
                    // arguments are evaluated is unspecified. Inside one addf call the members
                    // could be added as Old, alphaFilter, and the expected group text would not
                    // match.
                    int first = chain->addFilter("alphaFilter");
                    t.addf("members %d %d", first, chain->addFilter("Old"));
                }
                // The shutdown with 1 keeps the managers, and the one with 0 then frees them. The
                // record below holds a single save and a single destroy per process, so the second
                // call must not repeat the first one's work.
                core.exit(1);
                core.exit(0);
            });
        };
        auto first = run(true);
        EXPECT_EQ(first, (std::vector<std::string>{"start 0", "groups Old(alphaFilter;)", "members 0 0"}));
        // Has to be checked before the second run, so that it shows what the first run alone did
        // to the file.
        if (std::string(c.saveSettings) == "false")
            EXPECT_EQ(readFile(app / "configs/filters.xml"), oldFile);
        auto second = run(false);
        EXPECT_EQ(second, (std::vector<std::string>{"start 0", std::string("groups") + c.groupsAtSecondStart}));

        // The plug-in's filter reads its own settings when registered and writes them at the
        // shutdown, before its plug-in closes, whatever SaveSettings says.
        std::vector<std::string> once = {"alpha initialize settings", "alpha filter load 0", "alpha onStart sees-alpha",
                                         "alpha filter save", "alpha filter destroy", "alpha onClose"};
        // Both runs append to this file: six lines each, twelve in all.
        std::vector<std::string> record = readLines(app / "record.txt");
        // An assertion that stops the test, because the lines below index into the record and
        // would run past a shorter one.
        ASSERT_EQ(record.size(), 12u);
        EXPECT_EQ(std::vector<std::string>(record.begin(), record.begin() + 6), once);
        // Index 7 is the second line of the second run (6 + 1). The first run loaded with 0; after
        // it has saved the filter's settings the same step reports 1.
        EXPECT_EQ(record[7], "alpha filter load 1");
        EXPECT_TRUE(exists(app / "configs/alphafilter.xml"));
    }
}

TEST(CoreServices, FiltersAreReleasedBeforeTheirPluginIsUnloaded)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", quietIni());
    // The host ends without zvExit: the core's destructor frees the managers at the end of
    // the process, and the plug-in's filter must be released while its code is still there.
    runInChild([&](Transcript&) {
        setenv("ZV_TEST_RECORD", (app / "record.txt").c_str(), 1);
        setenv("ZV_TEST_FILTER", "1", 1);
        // std::exit() does not unwind the stack, so this object is never destroyed and cannot
        // unload the core early. The core is torn down by its static destructors instead.
        HostCore core(app / "zvcore.so");
        // A failed start leaves through _exit(), which runs no destructors, so the record cannot
        // gain the destroy line that the test looks for.
        if (core.start() != 0)
            _exit(3);
        fflush(nullptr);
        std::exit(0);
    });
    std::vector<std::string> record = readLines(app / "record.txt");
    EXPECT_NE(std::find(record.begin(), record.end(), "alpha filter destroy"), record.end());
}

// ---------------------------------------------------------------------------------------
// Update check

// An update server on the loopback interface: answers each connection, in order, with the
// next reply of its list after reading the request up to its empty line, then waits (at
// most 5 s) for the client to close its end, by which time the client has acted on the
// reply.
class UpdateServer {
public:
    // Port 0 in the zeroed address lets the system pick a free port, which getsockname() then
    // reads back. Tests running side by side thus do not collide; if a step fails, port stays 0.
    explicit UpdateServer(std::vector<std::string> replies) : mReplies(std::move(replies))
    {
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(mFd, 4) == 0 &&
            getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        // Started in the body and not in the initializer list: mThread is declared before the
        // mutex and the condition variable, which serve() uses and which must exist first.
        mThread = std::thread([this] { serve(); });
    }
    ~UpdateServer()
    {
        // The flag is set before openGate() wakes the thread, so a reply still held is let go and
        // the loops see the stop. The socket is closed only after the join, as serve() polls it
        // until then.
        mStop = true;
        openGate();
        mThread.join();
        close(mFd);
    }

    // Waits up to timeoutS seconds for count requests; the requests that came.
    std::vector<std::string> waitForRequests(size_t count, double timeoutS)
    {
        // Returns a copy taken under the lock. After a timeout it holds fewer requests than asked
        // for, so callers check the size.
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, std::chrono::duration<double>(timeoutS), [&] { return mRequests.size() >= count; });
        return mRequests;
    }
    // Waits up to timeoutS seconds until count connections were answered and closed by the
    // client; the number that were.
    size_t waitForFinished(size_t count, double timeoutS)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, std::chrono::duration<double>(timeoutS), [&] { return mFinished >= count; });
        return mFinished;
    }
    // With a gate the server holds each reply until openGate().
    void holdReplies() { mGateOpen = false; }
    void openGate()
    {
        // Changing the flag under the lock keeps the wake-up from falling between the server's
        // test of the condition and its wait. The gate then stays open for later replies too.
        std::lock_guard<std::mutex> lock(mMutex);
        mGateOpen = true;
        mChanged.notify_all();
    }

    unsigned short port = 0;

private:
    // One thread serves one connection at a time. A second client that connects meanwhile waits in
    // the listen queue, which is what ties the order of requests to the order of replies.
    void serve()
    {
        size_t next = 0;
        while (!mStop) {
            // The short timeout bounds how long the destructor waits: mStop is looked at again at
            // least every 50 ms while no client comes.
            pollfd waiting{mFd, POLLIN, 0};
            if (poll(&waiting, 1, 50) <= 0)
                continue;
            int peer = accept(mFd, nullptr, nullptr);
            if (peer < 0)
                continue;
            std::string request;
            char buffer[1024];
            auto start = std::chrono::steady_clock::now();
            // A request may arrive in several pieces, so it is collected until its empty line.
            // After 3 s or a closed connection, whatever came is recorded as it is.
            while (request.find("\r\n\r\n") == std::string::npos &&
                   std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
                pollfd readable{peer, POLLIN, 0};
                if (poll(&readable, 1, 50) <= 0)
                    continue;
                ssize_t n = recv(peer, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            // Connections beyond the list get an empty reply, but their requests are still
            // recorded.
            std::string reply = next < mReplies.size() ? mReplies[next] : "";
            ++next;
            {
                // The request is published before the gate is tested, so a test can wait for the
                // request and act while the reply is still held. The wait releases the mutex,
                // leaving waitForRequests() free to read.
                std::unique_lock<std::mutex> lock(mMutex);
                mRequests.push_back(request);
                mChanged.notify_all();
                mChanged.wait(lock, [&] { return mGateOpen || mStop; });
            }
            // Without MSG_NOSIGNAL a client that has already gone would raise SIGPIPE and kill the
            // scenario's process.
            send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
            // Closes the sending half only: the client sees the end of the reply, while the server
            // can still read and so notice when the client closes.
            shutdown(peer, SHUT_WR);
            start = std::chrono::steady_clock::now();
            while (!mStop && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
                pollfd readable{peer, POLLIN, 0};
                if (poll(&readable, 1, 50) <= 0)
                    continue;
                if (recv(peer, buffer, sizeof(buffer), 0) <= 0)
                    break;
            }
            close(peer);
            // Counted after the wait above has ended, be it by the client closing, the 5 s running
            // out or a stop.
            std::lock_guard<std::mutex> lock(mMutex);
            ++mFinished;
            mChanged.notify_all();
        }
    }

    std::vector<std::string> mReplies;
    int mFd = -1;
    std::thread mThread;
    // Atomic because the loops of serve() read it without holding the mutex.
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    std::condition_variable mChanged;
    // Filled by the server thread and read by the test's thread, both under mMutex, as is
    // mFinished.
    std::vector<std::string> mRequests;
    size_t mFinished = 0;
    bool mGateOpen = true;
};

// Message boxes come from the check thread: noted under a lock, with a wait for them.
class BoxGui : public FakeGui {
public:
    // Title, message and type are copied into one string, as in "New Version|Version 2.0 is
    // out|0", so nothing depends on the caller's buffers afterwards.
    void showMessageBox(const char* title, const char* message, int type) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        boxes.push_back(std::string(title) + "|" + message + "|" + std::to_string(type));
        mShown.notify_all();
    }
    bool waitForBoxes(size_t count, double timeoutS)
    {
        // Boxes are never removed, so count is a total since the start: to wait for a second box,
        // ask for 2. False means the time ran out.
        std::unique_lock<std::mutex> lock(mMutex);
        return mShown.wait_for(lock, std::chrono::duration<double>(timeoutS), [&] { return boxes.size() >= count; });
    }
    std::vector<std::string> boxesShown()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return boxes;
    }

private:
    std::mutex mMutex;
    std::condition_variable mShown;
    std::vector<std::string> boxes;
};

// Waits up to timeoutS seconds for a line of the core log.
bool waitForLogLine(const std::string& logPath, const std::string& line, double timeoutS)
{
    // The log is polled because the check thread writes it at its own pace. The loop looks before
    // it tests the clock, so the file is read at least once even with a timeout of 0.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutS);
    do {
        std::vector<std::string> entries = logEntries(logPath);
        if (std::find(entries.begin(), entries.end(), line) != entries.end())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// Makes a request fit on one transcript line. The empty line that ends the header shows as "||" at
// the end.
std::string oneLine(std::string text)
{
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;)
        text.replace(at, 2, "|");
    return text;
}

// The lines of "update.ini" joined with "|" (a byte-order mark in front dropped).
std::string iniText(const std::string& path)
{
    std::string text;
    for (std::string line : readLines(path)) {
        // rfind() with position 0 can match only at the front, so this is a test for a prefix. The
        // loop variable is a copy, which allows the erase.
        if (line.rfind("\xEF\xBB\xBF", 0) == 0)
            line.erase(0, 3);
        text += (text.empty() ? "" : "|") + line;
    }
    return text;
}

// The request expected from a core without devices: state is 0 for the check at the start and 1
// for the one at shutdown. The version is the text of zarvoVersion() with spaces and parentheses
// percent-encoded, and the Host line carries no port.
std::string expectedRequest(int state)
{
    return "GET /update.php?devname=NO%20DEVICE&devserial=0&devtype=0&devvendor=0&chipserial=&chipcount=0"
           "&zarvover=1.8.4%20Build%2055cb1927%20%28250831%29&os=1&state=" +
           std::to_string(state) + " HTTP/1.1|Host: 127.0.0.1||";
}

// The body of a reply. The message line is what reaches the message box and the log, and the
// version line is what update.ini keeps as LastVersion.
std::string announce(const std::string& version)
{
    return "ZV_UPDATE=1\nZV_UPDATE_MSG=Version " + version + " is out\nZV_UPDATE_VER=" + version + "\n";
}

// The server runs in the scenario's process: a forked child keeps no thread of its parent.
TEST(CoreUpdateCheck, NoRequestWithoutUpdateHost)
{
    TempAppDir app;
    auto out = runInChild([&](Transcript& t) {
        // The server would answer with news, so a check that ran by mistake would be seen in its
        // request list.
        UpdateServer server({announce("2.0")});
        // A port alone names no server.
        app.writeFile("zarvo.ini", quietIni("UpdatePort = " + std::to_string(server.port)));
        HostCore core(app / "zvcore.so");
        BoxGui gui;
        core.setGui(&gui);
        t.addf("start %d", core.start());
        // Shutting down matters here as well, since that is the second moment at which a check
        // could be sent.
        core.exit(1);
        // Nothing tells that a request will not come, so a passing run waits the full 1.5 s.
        t.addf("requests %zu", server.waitForRequests(1, 1.5).size());
        core.exit(0);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "requests 0"}));
    EXPECT_FALSE(exists(app / "configs/update.ini"));
}

// Three checks in one process, each with its own version (2.0, 3.0, 4.0), so that any box, log
// line or stored version can be traced to the check it came from.
TEST(CoreUpdateCheck, StartAndShutdownAskTheConfiguredServer)
{
    TempAppDir app;
    auto out = runInChild([&](Transcript& t) {
        // The shutdown check hears of a newer version, and so does the next start.
        UpdateServer server({announce("2.0"), announce("3.0"), announce("4.0")});
        app.writeFile("zarvo.ini", quietIni("UpdateHost = 127.0.0.1\nUpdatePort = " + std::to_string(server.port)));
        HostCore core(app / "zvcore.so");
        BoxGui gui;
        core.setGui(&gui);
        t.addf("start %d", core.start());
        // A box can follow only a reply, and the server records the request before it replies, so
        // the wait for the first request below finds it already there.
        t.addf("box shown %d", gui.waitForBoxes(1, 5.0));
        auto requests = server.waitForRequests(1, 5.0);
        for (const std::string& request : requests)
            t.add(oneLine(request));
        t.add("update.ini " + iniText(app / "configs/update.ini"));
        core.exit(1);
        requests = server.waitForRequests(2, 5.0);
        // The guard avoids reading past a short list. If the request is missing, so is its line,
        // and the comparison at the end fails.
        if (requests.size() == 2)
            t.add(oneLine(requests[1]));
        // The shutdown check logs the news but never calls the GUI.
        t.addf("logged %d", waitForLogLine(app / "logs/log.log", "[core]: Version 3.0 is out", 5.0));
        // The log line for 3.0 has been seen by now, so the shutdown check has handled its reply;
        // the single box must still be the one for 2.0.
        for (const std::string& box : gui.boxesShown())
            t.add("box " + box);
        // Still 2.0: the news of 3.0 was shown to nobody, and the shutdown check does not store
        // it.
        t.add("update.ini " + iniText(app / "configs/update.ini"));
        // A start after a shutdown that kept the managers may show its news again.
        t.addf("restart %d", core.start());
        t.addf("requests %zu", server.waitForRequests(3, 5.0).size());
        t.addf("second box shown %d", gui.waitForBoxes(2, 5.0));
        // A box wrongly shown by the shutdown check would have come long before.
        for (const std::string& box : gui.boxesShown())
            t.add("box " + box);
        core.exit(0);
    });
    std::vector<std::string> expected = {
        "start 0",
        "box shown 1",
        expectedRequest(0),
        "update.ini [Settings]|LastVersion = 2.0",
        expectedRequest(1),
        "logged 1",
        "box New Version|Version 2.0 is out|0",
        "update.ini [Settings]|LastVersion = 2.0",
        "restart 0",
        "requests 3",
        "second box shown 1",
        "box New Version|Version 2.0 is out|0",
        "box New Version|Version 4.0 is out|0",
    };
    EXPECT_EQ(out, expected);
}

// Holding the reply fixes the order of events that a race would otherwise decide: request sent,
// GUI withdrawn, reply received.
TEST(CoreUpdateCheck, GuiWithdrawnByTheHostIsNotCalledByARunningCheck)
{
    TempAppDir app;
    auto out = runInChild([&](Transcript& t) {
        UpdateServer server({announce("2.0")});
        server.holdReplies();
        app.writeFile("zarvo.ini", quietIni("UpdateHost = 127.0.0.1\nUpdatePort = " + std::to_string(server.port)));
        HostCore core(app / "zvcore.so");
        BoxGui gui;
        core.setGui(&gui);
        t.addf("start %d", core.start());
        t.addf("requests %zu", server.waitForRequests(1, 5.0).size());
        // The host takes its GUI away while the server has not answered yet.
        core.setGui(nullptr);
        server.openGate();
        // The log line proves that the check has processed the reply. Counting boxes without this
        // wait could pass merely because the check was not that far yet.
        t.addf("logged %d", waitForLogLine(app / "logs/log.log", "[core]: Version 2.0 is out", 5.0));
        t.addf("boxes %zu", gui.boxesShown().size());
        core.exit(0);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "requests 1", "logged 1", "boxes 0"}));
    // Not announced to anyone, so not remembered either.
    EXPECT_FALSE(exists(app / "configs/update.ini"));
}

// Both checks hear of a new version only after zvExit(0) has freed the core's log: their
// messages are dropped, nothing is written after the log was closed, and the process ends
// normally.
TEST(CoreUpdateCheck, RepliesAfterTheCoreWasFreedAreDropped)
{
    TempAppDir app;
    auto out = runInChild([&](Transcript& t) {
        // One reply for the start-up check and one for the shutdown check, both naming a new
        // version, so that either would have something to log.
        UpdateServer server({announce("2.0"), announce("3.0")});
        server.holdReplies();
        app.writeFile("zarvo.ini", quietIni("UpdateHost = 127.0.0.1\nUpdatePort = " + std::to_string(server.port)));
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        t.addf("requests %zu", server.waitForRequests(1, 5.0).size());
        // The start-up check waits for its reply; the shutdown check is started on the way.
        core.exit(0);
        // Reached only once zvExit(0) has returned, which shows that the shutdown does not wait
        // for a check whose server is silent.
        server.openGate();
        // The second request is read only after the first connection is finished, since the server
        // takes one at a time, so it can appear only with the gate open.
        t.addf("requests %zu", server.waitForRequests(2, 5.0).size());
        // The log is examined after both clients are done with their replies. The 10 s cover the
        // server's limit of 5 s for each of the two connections.
        t.addf("answered %zu", server.waitForFinished(2, 10.0));
        std::vector<std::string> entries = logEntries(app / "logs/log.log");
        // back() on an empty vector is undefined, so an empty log gets a text of its own, which
        // then fails the comparison.
        t.add(entries.empty() ? "empty log" : "last " + entries.back());
        t.addf("news logged %zu", countLines(entries, "[core]: Version 2.0 is out") +
                                      countLines(entries, "[core]: Version 3.0 is out"));
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "requests 1", "requests 2", "answered 2",
                                             "last [core]: Log closed.", "news logged 0"}));
}

} // namespace
