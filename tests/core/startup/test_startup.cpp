// Start-up and shutdown of the core as a host program drives it: the main ini file, the
// directories, the GUI calls, events and the lifecycle of zvInitialize / zvExit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "corehost.h"
#include "zv/IMenuItem.h"
#include "zv/ISettings.h"

using namespace coretest;

namespace {

// As the recording GUI writes them: the line break as "\\n".
const char* const NO_HWLIB_TEXT = "No HwLibrary key found in Zarvo.ini file.\\nPlease consider new Zarvo.ini format.";
const char* const NO_PLUGIN_TEXT = "No Plugin key found in Zarvo.ini file.\\nPlease consider new Zarvo.ini format.";

// An ini with one hardware-library line and one plug-in line, so no message box appears.
std::string quietIni(const std::string& settings = "", const std::string& plugins = "plugins/alpha.so")
{
    return "[Settings]\n" + settings + "\n[Hwlibs]\nHwlibs = hwlibs/none.so\n[Plugins]\nPlugins = " + plugins + "\n";
}

TEST(CoreStartup, MissingOrUnreadableIniCreatesNothing)
{
    struct Case {
        const char* name;
        void (*prepare)(const TempAppDir&);
    };
    const Case cases[] = {
        {"missing", [](const TempAppDir&) {}},
        // Exists but cannot be read as a file.
        {"directory", [](const TempAppDir& app) { mkdir((app / "zarvo.ini").c_str(), 0700); }},
        {"unreadable",
         [](const TempAppDir& app) {
             app.writeFile("zarvo.ini", quietIni());
             chmod((app / "zarvo.ini").c_str(), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "unreadable" && geteuid() == 0)
            continue; // root reads anything
        TempAppDir app;
        c.prepare(app);
        auto out = runInChild([&](Transcript& t) {
            HostCore core(app / "zvcore.so");
            FakeGui gui;
            core.setGui(&gui);
            t.addf("result %d", core.start({"-x"}));
            t.addf("running %d", core.isRunning());
            zv::IZarvo* zarvo = core.getZarvo();
            t.addf("settings %s", zarvo->zarvoSettings() ? "yes" : "no");
            t.addf("appDir %s", zarvo->appDir());
            t.addf("args %zu", zarvo->getCommandLineArguments().size());
            t.addf("gui calls %zu", gui.calls.size());
            t.addf("exit %d", core.exit(0));
        });
        std::vector<std::string> expected = {"result -1042", "running 0", "settings no", "appDir " + app.path(),
                                             "args 2", "gui calls 0", "exit 0"};
        EXPECT_EQ(out, expected);
        EXPECT_FALSE(exists(app / "logs"));
        EXPECT_FALSE(exists(app / "configs"));
    }
}

TEST(CoreStartup, OptionIPicksTheMainIni)
{
    struct Case {
        const char* name;
        std::vector<std::string> args; // "@" stands for the application directory
        int result;
        const char* logsDir; // relative to the application directory, or "" for none
    };
    const Case cases[] = {
        {"default", {}, 0, "logs-default"},
        {"option", {"-i", "@/other/alt.ini"}, 0, "logs-alt"},
        {"last pair wins", {"-i", "@/other/alt.ini", "-i", "@/other/second.ini"}, 0, "logs-second"},
        // A trailing "-i" has no name after it and is ignored.
        {"trailing -i", {"-i"}, 0, "logs-default"},
        {"trailing -i after a pair", {"-i", "@/other/alt.ini", "-i"}, 0, "logs-alt"},
        {"missing file", {"-i", "@/other/none.ini"}, -1042, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppDir app;
        app.writeFile("zarvo.ini", quietIni("LogsDir = " + (app / "logs-default")));
        app.writeFile("other/alt.ini", quietIni("LogsDir = " + (app / "logs-alt")));
        app.writeFile("other/second.ini", quietIni("LogsDir = " + (app / "logs-second")));
        std::vector<std::string> args;
        for (std::string arg : c.args)
            args.push_back(arg[0] == '@' ? app.path() + arg.substr(1) : arg);
        auto out = runInChild([&](Transcript& t) {
            HostCore core(app / "zvcore.so");
            t.addf("%d", core.start(args));
            t.add(core.getZarvo()->logsDir());
            core.exit(0);
        });
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], std::to_string(c.result));
        for (const char* dir : {"logs-default", "logs-alt", "logs-second"})
            EXPECT_EQ(exists(app / dir), std::string(dir) == c.logsDir) << dir;
        if (*c.logsDir) {
            EXPECT_EQ(out[1], app / c.logsDir);
        }
    }
}

TEST(CoreStartup, DirectoriesAreCreatedOneLevelWithMode0700)
{
    TempAppDir app;
    // ConfigsDir does not exist yet: it is made absolute and cleaned by its text.
    app.writeFile("zarvo.ini", quietIni("AppDataDir = " + (app / "data") + "\nConfigsDir = " +
                                        (app / "nowhere/../cfg") + "\nFactoryDir = " + app.path() + "/./fact"));
    auto out = runInChild([&](Transcript& t) {
        umask(022);
        HostCore core(app / "zvcore.so");
        t.addf("%d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        t.add(zarvo->appDir());
        t.add(zarvo->appDataDir());
        t.add(zarvo->logsDir());
        t.add(zarvo->configsDir());
        t.add(zarvo->factoryDataDir());
        core.exit(0);
    });
    std::vector<std::string> expected = {"0",           app.path(),    app / "data", app / "data/logs",
                                         app / "cfg", app / "fact"};
    EXPECT_EQ(out, expected);
    EXPECT_EQ(modeOf(app / "data"), 0700);
    EXPECT_EQ(modeOf(app / "data/logs"), 0700);
    EXPECT_EQ(modeOf(app / "cfg"), 0700);
    EXPECT_FALSE(exists(app / "data/configs"));
    // No factory directory is created.
    EXPECT_FALSE(exists(app / "fact"));
    EXPECT_TRUE(exists(app / "data/logs/log.log"));
}

TEST(CoreStartup, IniInParentDirectoryMakesItTheApplicationDirectory)
{
    TempAppDir app;
    mkdir((app / "bin").c_str(), 0700);
    ASSERT_EQ(symlink((app / "zvcore.so").c_str(), (app / "bin/zvcore.so").c_str()), 0);
    app.writeFile("zarvo.ini", quietIni());
    auto out = runInChild([&](Transcript& t) {
        HostCore core(app / "bin/zvcore.so");
        t.addf("%d", core.start());
        t.add(core.getZarvo()->appDir());
        t.add(core.getZarvo()->factoryDataDir());
        // Plug-in paths are relative to the application directory.
        t.addf("alpha %s", core.getZarvo()->plugin("alpha") ? "loaded" : "missing");
        core.exit(0);
    });
    std::vector<std::string> expected = {"0", app.path(), app / "factory", "alpha loaded"};
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(exists(app / "logs/log.log"));
    EXPECT_FALSE(exists(app / "bin/logs"));
}

TEST(CoreStartup, UseAppDataDirMovesDataAndCopiesIniFilesOnce)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", quietIni("UseAppDataDir = true\nZarvoIniInAppDataDir = true"));
    app.writeFile("device.ini", "new");
    app.writeFile("kept.ini", "new");
    app.writeFile("my_zarvo.ini", "never copied");
    app.writeFile("readme.txt", "not an ini");
    mkdir((app / "folder.ini").c_str(), 0700);
    app.writeFile("xdg/ZarvoPro/kept.ini", "old");
    // The main ini moves to the data directory; its settings are the ones that count then.
    app.writeFile("xdg/ZarvoPro/zarvo.ini", quietIni("LogRotateCount = 0", "plugins/beta.so"));
    auto out = runInChild([&](Transcript& t) {
        setenv("XDG_DATA_HOME", (app / "xdg").c_str(), 1);
        HostCore core(app / "zvcore.so");
        t.addf("%d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        t.add(zarvo->appDataDir());
        t.add(zarvo->logsDir());
        t.add(zarvo->configsDir());
        t.add(zarvo->zarvoSettings()->getFilePath());
        t.addf("beta %s", zarvo->plugin("beta") ? "loaded" : "missing");
        core.exit(0);
    });
    std::string data = app / "xdg/ZarvoPro";
    std::vector<std::string> expected = {"0", data, data + "/logs", data + "/configs", data + "/zarvo.ini",
                                         "beta loaded"};
    EXPECT_EQ(out, expected);
    EXPECT_EQ(listDir(data), (std::vector<std::string>{"configs", "device.ini", "kept.ini", "logs", "zarvo.ini"}));
    EXPECT_EQ(readFile(data + "/device.ini"), "new");
    EXPECT_EQ(readFile(data + "/kept.ini"), "old");
    EXPECT_FALSE(exists(app / "logs"));
}

TEST(CoreStartup, SplashAndMessageBoxesReachTheGui)
{
    struct Case {
        const char* name;
        std::string ini;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"no lists, splash on",
         "[Settings]\nSplash = true\n",
         {"showSplash(1)", "setSplashVersion(1.8.4 (250831))", "setSplashBuild(250831)",
          "setSplashMessage(Initializing core...)",
          std::string("showConfirmMessageBox(ini-file error|") + NO_HWLIB_TEXT + "|7|2)",
          std::string("showConfirmMessageBox(ini-file error|") + NO_PLUGIN_TEXT + "|7|2)", "setMenu()",
          "setSplashMessage(All plugins loaded.)", "showSplash(0)"}},
        {"plug-ins, splash off",
         quietIni("Splash = false", "notes.txt\nPlugins = plugins/beta.so\nPlugins = plugins/alpha.so"),
         {"setSplashMessage(Loading plugin notes.txt...)", "setSplashMessage(Loading plugin plugins/beta.so...)",
          "setSplashMessage(Loading plugin plugins/alpha.so...)", "setMenu()",
          "setSplashMessage(Initializing plugin alpha...)",
          "setSplashMessage(Initializing plugin beta...)", "setSplashMessage(All plugins loaded.)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppDir app;
        app.writeFile("zarvo.ini", c.ini);
        auto out = runInChild([&](Transcript& t) {
            HostCore core(app / "zvcore.so");
            FakeGui gui;
            core.setGui(&gui);
            t.addf("%d", core.start());
            t.addf("gui %s", core.getZarvo()->gui() == &gui ? "same" : "other");
            for (const std::string& call : gui.calls)
                t.add(call);
            gui.calls.clear();
            // A message with the splash flag goes to the splash screen only.
            core.getZarvo()->logMsg(nullptr, ZV_LOGFLG_SPLASH_MSG, "step %d", 3);
            for (const std::string& call : gui.calls)
                t.add(call);
            core.exit(0);
        });
        std::vector<std::string> expected = {"0", "gui same"};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        expected.push_back("setSplashMessage( (step 3) ...)");
        EXPECT_EQ(out, expected);
        EXPECT_EQ(readFile(app / "logs/log.log").find("step 3"), std::string::npos);
    }
}

struct EventLog {
    static inline Transcript* transcript = nullptr;
    static void onEvent(long value, long user) { transcript->addf("event value=%ld user=%ld", value, user); }
    static void onOther(long value, long user) { transcript->addf("other value=%ld user=%ld", value, user); }
    static void onExitCallback()
    {
        transcript->addf("exit callback running=%d", isRunning ? isRunning() : -1);
    }
    static inline bool (*isRunning)() = nullptr;
};

TEST(CoreStartup, CoreEventsReachTheirListeners)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", quietIni());
    auto out = runInChild([&](Transcript& t) {
        EventLog::transcript = &t;
        HostCore core(app / "zvcore.so");
        zv::IZarvo* zarvo = core.getZarvo();
        EventLog::isRunning = core.isRunning;
        core.registerExitCallback(&EventLog::onExitCallback);
        // No events exist before the start.
        t.addf("before start %d", zarvo->registerEvent("Exit", &EventLog::onEvent, 1));
        t.addf("start %d", core.start());
        for (const char* name : {"NewDevice", "DeviceRemoved", "MenuChanged", "Exit"})
            t.addf("%s %s", name, zarvo->registerEvent(name, &EventLog::onOther, 5) > 0 ? "listened" : "refused");
        t.addf("unknown %d", zarvo->registerEvent("NoSuchEvent", &EventLog::onEvent, 1));
        int first = zarvo->registerEvent("Exit", &EventLog::onEvent, 42);
        int second = zarvo->registerEvent("Exit", &EventLog::onEvent, 43);
        t.addf("ids increase %d", second > first && first > 0);
        t.addf("remove wrong user %d", zarvo->unregisterEvent("Exit", &EventLog::onEvent, 44));
        t.addf("remove %d", zarvo->unregisterEvent("Exit", &EventLog::onEvent, 43));
        t.addf("remove again %d", zarvo->unregisterEvent("Exit", &EventLog::onEvent, 43));
        t.addf("remove unknown event %d", zarvo->unregisterEvent("NoSuchEvent", &EventLog::onEvent, 43));
        t.add("exit");
        core.exit(1);
        t.add("second exit");
        core.exit(1);
        t.add("free");
        core.exit(0);
        t.addf("after free %d", zarvo->registerEvent("Exit", &EventLog::onEvent, 1));
    });
    std::vector<std::string> expected = {
        "before start -1002", "start 0", "NewDevice listened", "DeviceRemoved listened", "MenuChanged listened",
        "Exit listened", "unknown -1002", "ids increase 1", "remove wrong user -1003", "remove 0",
        "remove again -1003", "remove unknown event -1002", "exit",
        // Listeners in the order they were added; the callback runs after the event, once.
        "other value=0 user=5", "event value=0 user=42", "exit callback running=0", "second exit", "free",
        "after free -1002"};
    EXPECT_EQ(out, expected);
}

struct MenuLog {
    static inline Transcript* transcript = nullptr;
    static void onChanged(long value, long user) { transcript->addf("MenuChanged value=%ld user=%ld", value, user); }
    static void onItem(unsigned long long user) { transcript->addf("item %llu", user); }
    static void onExitCallback() { transcript->add("exit callback"); }
};

const zv::IMenuItem* childNamed(const zv::IMenuItem* menu, const std::string& name)
{
    zv::PtrList<const zv::IMenuItem*> children;
    menu->children(&children);
    for (const zv::IMenuItem* child : children.vect()) {
        if (name == child->name())
            return child;
    }
    return nullptr;
}

TEST(CoreStartup, CoreMenuItemsAndTheirCallbacks)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", quietIni("Splash = false"));
    auto out = runInChild([&](Transcript& t) {
        setenv("ZV_TEST_RECORD", (app / "record.txt").c_str(), 1);
        MenuLog::transcript = &t;
        HostCore core(app / "zvcore.so");
        FakeGui gui;
        core.setGui(&gui);
        core.registerExitCallback(&MenuLog::onExitCallback);
        zv::IZarvo* zarvo = core.getZarvo();
        t.addf("start %d", core.start());
        const zv::IMenuItem* root = zarvo->zarvoMenu();
        zv::PtrList<const zv::IMenuItem*> items;
        root->children(&items);
        std::string names = root->name();
        for (const zv::IMenuItem* item : items.vect())
            names += std::string("|") + (item->isSeparator() ? "<sep>" : item->name()) + "/" + item->module() + "#" +
                     std::to_string(item->menuItemID());
        t.add(names);

        // A change of the core menu fires "MenuChanged".
        zarvo->registerEvent("MenuChanged", &MenuLog::onChanged, 9);
        uint32_t id = 0;
        t.addf("add %d", zarvo->addMenuItem("test", "Mine", "Tools", 0, 0, &MenuLog::onItem, 77, &id));
        t.addf("again %d", zarvo->addMenuItem("test", "Mine", "Tools", 0, 0, &MenuLog::onItem, 77, nullptr));
        childNamed(childNamed(root, "Tools"), "Mine")->callFunc();
        t.addf("remove %d", zarvo->removeMenuItem(id));
        t.addf("remove again %d", zarvo->removeMenuItem(id));

        gui.calls.clear();
        childNamed(root, "About")->callFunc();
        // A cancelled dialog loads nothing; a chosen library is loaded, initialised and
        // started; one that is not a plug-in is reported in a message box.
        childNamed(root, "Add Plugin...")->callFunc();
        gui.openFileAnswer = app / "plugins/beta.so";
        childNamed(root, "Add Plugin...")->callFunc();
        gui.openFileAnswer = app / "plugins/nofactory.so";
        childNamed(root, "Add Plugin...")->callFunc();
        for (const std::string& call : gui.calls)
            t.add(call);
        t.addf("beta %s", zarvo->plugin("beta") ? "loaded" : "missing");

        childNamed(root, "Quit")->callFunc();
        t.addf("running %d", core.isRunning());
        core.exit(0);
    });
    std::string plugins = app / "plugins";
    std::vector<std::string> expected = {
        "start 0",
        "ZarvoMenu|<sep>/#1|Add Plugin.../core#2|Refresh Devices/core#3|<sep>/#4|About/core#5|Quit/core#6",
        "MenuChanged value=0 user=9",
        "add 0",
        "again -1022",
        "item 77",
        "MenuChanged value=0 user=9",
        "remove 0",
        "remove again -1",
        "showAboutBox(1.8.4|||55cb1927|Aug 31 2025)",
        "showOpenFileDialog(Add plugin|" + app.path() + "/plugins|Plugins (*.dll *.so))",
        "showOpenFileDialog(Add plugin|" + app.path() + "/plugins|Plugins (*.dll *.so))",
        "showOpenFileDialog(Add plugin|" + app.path() + "/plugins|Plugins (*.dll *.so))",
        "showMessageBox(Add Plugin|Could not load plugin \"" + plugins + "/nofactory.so\"|2)",
        "beta loaded",
        "exit callback",
        "running 0"};
    EXPECT_EQ(out, expected);
    EXPECT_EQ(readLines(app / "record.txt"),
              (std::vector<std::string>{"alpha initialize settings", "alpha onStart sees-alpha",
                                        "beta initialize settings", "beta onStart sees-alpha", "alpha onClose",
                                        "beta onClose"}));
    std::vector<std::string> entries = logEntries(app / "logs/log.log");
    for (const std::string& line :
         {"[core]: Add plugin " + plugins + "/beta.so", "[core]: Added plugin " + plugins + "/beta.so",
          "[core]: Add plugin " + plugins + "/nofactory.so",
          "[core]: Library " + plugins + "/nofactory.so is not a plugin. It does not export function zvGetPlugin",
          std::string("[core]: Menu item \"Tools|Mine\" already exists")})
        EXPECT_NE(std::find(entries.begin(), entries.end(), line), entries.end()) << line;
}

std::vector<std::string> readRecord(const TempAppDir& app) { return readLines(app / "record.txt"); }

TEST(CoreStartup, ExitKeepThenFreeThenStartAgain)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", quietIni("", "plugins/alpha.so"));
    auto out = runInChild([&](Transcript& t) {
        setenv("ZV_TEST_RECORD", (app / "record.txt").c_str(), 1);
        EventLog::transcript = &t;
        HostCore core(app / "zvcore.so");
        EventLog::isRunning = core.isRunning;
        core.registerExitCallback(&EventLog::onExitCallback);
        zv::IZarvo* zarvo = core.getZarvo();
        int result = core.start();
        t.addf("start %d running %d", result, core.isRunning());
        result = core.exit(1);
        t.addf("exit(1) %d running %d settings %d", result, core.isRunning(), zarvo->zarvoSettings() != nullptr);
        t.addf("plugin kept %d", zarvo->plugin("alpha") != nullptr);
        // A start after a shutdown that kept the managers reuses them: the plug-in is
        // refused as a duplicate of itself and initialised again.
        result = core.start();
        t.addf("restart %d running %d", result, core.isRunning());
        t.addf("exit(1) %d", core.exit(1));
        result = core.exit(0);
        t.addf("exit(0) %d plugin %d", result, zarvo->plugin("alpha") != nullptr);
        result = core.start();
        t.addf("fresh start %d running %d", result, core.isRunning());
        t.addf("plugin back %d", zarvo->plugin("alpha") != nullptr);
        t.addf("exit(0) %d", core.exit(0));
    });
    std::vector<std::string> expected = {"start 0 running 1",
                                         "exit callback running=0",
                                         "exit(1) 0 running 0 settings 0",
                                         "plugin kept 1",
                                         "restart 0 running 1",
                                         "exit callback running=0",
                                         "exit(1) 0",
                                         "exit(0) 0 plugin 0",
                                         "fresh start 0 running 1",
                                         "plugin back 1",
                                         "exit callback running=0",
                                         "exit(0) 0"};
    EXPECT_EQ(out, expected);
    std::vector<std::string> record = {
        "alpha initialize settings", "alpha onStart sees-alpha", "alpha onClose",
        "alpha initialize settings", "alpha onStart sees-alpha", "alpha onClose",
        "alpha initialize settings", "alpha onStart sees-alpha", "alpha onClose"};
    EXPECT_EQ(readRecord(app), record);
    // The restart that kept the managers logged the refusal of the plug-in in the log it
    // opened; the fresh start rotated that log away.
    std::vector<std::string> generations = listDir(app / "logs");
    EXPECT_EQ(generations, (std::vector<std::string>{"log.log", "logs1", "logs2", "logs3", "runtime.log"}));
    std::string restarted = readFile(app / "logs/logs1/log.log");
    EXPECT_NE(restarted.find("Cannot add plugin plugins/alpha.so, because plugin with name alpha already exists."),
              std::string::npos);
    EXPECT_NE(restarted.find("Log closed."), std::string::npos);
}

} // namespace
