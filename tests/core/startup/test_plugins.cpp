// Plug-ins as the core loads them from the main ini file: order of the calls, refused and
// broken items, and the forms the list may take.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "corehost.h"
#include "zv/IZvPlugin.h"

using namespace coretest;

namespace {

// One hardware-library item, so no message box appears; it names no library file (no "so"
// ending), so it is counted and skipped without a log line.
std::string iniWithPlugins(const std::string& pluginLines)
{
    // The plug-in lines come last, so a test can put any number of them into [Plugins]. Rotation
    // is off because these tests look only at the current log.
    return "[Settings]\nLogRotateCount = 0\nFileDeviceWhenNoDevs = false\n[Hwlibs]\nHwlibs = hwlibs/none\n[Plugins]\n" + pluginLines;
}

// Entries of log.log written under the module "core" or a plug-in's name, without the time.
std::vector<std::string> entriesOf(const TempAppDir& app)
{
    std::vector<std::string> entries = logEntries(app / "logs/log.log");
    // A missing log gives no entries, and erasing the first element of an empty vector is
    // undefined.
    if (!entries.empty())
        entries.erase(entries.begin()); // the "LOG OPENED" header
    return entries;
}

// Runs inside between start and exit of a core in a child process. The transcript begins with the
// start result, followed by the lines inside adds. By the time this returns the plug-ins are
// closed, so log.log and record.txt can be read in full.
std::vector<std::string> runCore(const TempAppDir& app, const std::function<void(Transcript&, zv::IZarvo*)>& inside)
{
    return runInChild([&](Transcript& t) {
        // Has to be set before the core loads the plug-ins, which note their calls in this file;
        // the child's environment ends with it.
        setenv("ZV_TEST_RECORD", (app / "record.txt").c_str(), 1);
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        inside(t, core.getZarvo());
        core.exit(0);
    });
}

TEST(CorePlugins, CalledInByteOrderOfNamesWhateverTheListOrder)
{
    TempAppDir app;
    // "Zulu" sorts before "alpha": upper-case letters come first in byte order.
    app.writeFile("zarvo.ini",
                  iniWithPlugins("Plugins = plugins/beta.so\nPlugins = plugins/Zulu.so\nPlugins = plugins/alpha.so\n"));
    auto out = runCore(app, [](Transcript& t, zv::IZarvo* zarvo) {
        zv::PtrList<zv::IPlugin*> list;
        zarvo->pluginList(&list);
        // The list is expected in the sorted order, not in that of the ini file.
        for (zv::IPlugin* plugin : list.vect())
            t.addf("%s: %s", plugin->name(), plugin->description());
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "Zulu: Test plugin Zulu", "alpha: Test plugin alpha",
                                             "beta: Test plugin beta"}));
    // Each phase finishes for all plug-ins before the next begins. Zulu therefore notes
    // "sees-alpha" in its onStart although alpha's own onStart comes after it.
    std::vector<std::string> record = {
        "Zulu initialize settings",     "alpha initialize settings",    "beta initialize settings",
        "Zulu onStart sees-alpha",      "alpha onStart sees-alpha",     "beta onStart sees-alpha",
        "Zulu onClose",                 "alpha onClose",                "beta onClose"};
    EXPECT_EQ(readLines(app / "record.txt"), record);
    // Loading follows the list, everything after it the names.
    std::vector<std::string> log = {"[core]: Loading hw libraries (1)...",
                                    "[core]: Loading plugins (3)...",
                                    "[core]: Added plugin plugins/beta.so",
                                    "[core]: Added plugin plugins/Zulu.so",
                                    "[core]: Added plugin plugins/alpha.so",
                                    "[Zulu]: Zulu initialize",
                                    "[alpha]: alpha initialize",
                                    "[beta]: beta initialize",
                                    "[Zulu]: Zulu onStart",
                                    "[alpha]: alpha onStart",
                                    "[beta]: beta onStart",
                                    "[Zulu]: Zulu onClose",
                                    "[core]: Exited plugin plugins/Zulu.so",
                                    "[alpha]: alpha onClose",
                                    "[core]: Exited plugin plugins/alpha.so",
                                    "[beta]: beta onClose",
                                    "[core]: Exited plugin plugins/beta.so",
                                    "[core]: Unloaded plugin plugins/Zulu.so",
                                    "[core]: Unloaded plugin plugins/alpha.so",
                                    "[core]: Unloaded plugin plugins/beta.so",
                                    "[core]: All plugins unloaded.",
                                    "[core]: Unloading HW libraries ...",
                                    "[core]: All HW libraries unloaded.",
                                    "[core]: Log closed."};
    // Closing and the "Exited" entry alternate plug-in by plug-in, but libraries are unloaded only
    // after the last one has closed. The whole log is compared, so a new or reworded core entry on
    // this path needs a change here too.
    EXPECT_EQ(entriesOf(app), log);
}

TEST(CorePlugins, BrokenAndRefusedItemsAreLoggedAndSkipped)
{
    TempAppDir app;
    // It has the right ending and exists, so it gets as far as the loader and fails there, unlike
    // notes.txt below.
    app.writeFile("plugins/readme.so", "This is a text file, not a library.\n");
    app.writeFile("notes.txt", "not listed as a library");
    // Ten items, and the "(10)" in the log counts them all. notes.txt and alpha.so.1 do not end in
    // ".so" and are passed over without an entry of their own. The last item is an absolute path,
    // which must be used as it stands.
    app.writeFile("zarvo.ini", iniWithPlugins("Plugins = plugins/alpha.so\n"
                                              "Plugins = plugins/dup.so\n"
                                              "Plugins = plugins/failing.so\n"
                                              "Plugins = plugins/nullfactory.so\n"
                                              "Plugins = plugins/nofactory.so\n"
                                              "Plugins = plugins/readme.so\n"
                                              "Plugins = plugins/missing.so\n"
                                              "Plugins = notes.txt\n"
                                              "Plugins = plugins/alpha.so.1\n"
                                              "Plugins = " +
                                              (app / "plugins/beta.so") + "\n"));
    auto out = runCore(app, [](Transcript& t, zv::IZarvo* zarvo) {
        zv::PtrList<zv::IPlugin*> list;
        zarvo->pluginList(&list);
        // gamma is the name failing.so reports: a failed initialize leaves the plug-in in the
        // list, whereas dup.so, which calls itself alpha too, is turned away.
        for (zv::IPlugin* plugin : list.vect())
            t.add(plugin->name());
        // Lookup by name respects case, and a null name finds nothing instead of crashing the
        // child.
        t.addf("ALPHA %s", zarvo->plugin("ALPHA") ? "found" : "null");
        t.addf("null name %s", zarvo->plugin(nullptr) ? "found" : "null");
        t.addf("alpha private %s", zarvo->plugin("alpha")->privateInterface() ? "set" : "null");
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "alpha", "beta", "gamma", "ALPHA null", "null name null",
                                             "alpha private null"}));
    // The failing plug-in is logged and still started and closed like the others.
    std::vector<std::string> record = {"alpha initialize settings", "beta initialize settings",
                                       "gamma initialize settings", "alpha onStart sees-alpha",
                                       "beta onStart sees-alpha",   "gamma onStart sees-alpha",
                                       "alpha onClose",             "beta onClose",
                                       "gamma onClose"};
    EXPECT_EQ(readLines(app / "record.txt"), record);

    std::vector<std::string> entries = entriesOf(app);
    // Guards the iterators below, which would run past the end of a shorter log.
    ASSERT_GE(entries.size(), 14u);
    // Entry 0 is the hardware-library line. Entries 1 to 13 correspond one to one to the thirteen
    // patterns.
    std::vector<std::string> loading(entries.begin() + 1, entries.begin() + 14);
    // Any number is accepted for the two files the loader rejects, so the test does not depend on
    // the exact error code.
    const std::string errnoText = "\\(\\d+\\)";
    // A factory that yields nothing is reported with the same words as a library that has no
    // factory. Initialization starts only after the whole list has been loaded, hence beta's
    // "Added" entry precedes alpha's initialize.
    std::vector<std::string> patterns = {
        "\\[core\\]: Loading plugins \\(10\\)\\.\\.\\.",
        "\\[core\\]: Added plugin plugins/alpha\\.so",
        "\\[core\\]: Cannot add plugin plugins/dup\\.so, because plugin with name alpha already exists\\.",
        "\\[core\\]: Added plugin plugins/failing\\.so",
        "\\[core\\]: Library plugins/nullfactory\\.so is not a plugin\\. It does not export function zvGetPlugin",
        "\\[core\\]: Library plugins/nofactory\\.so is not a plugin\\. It does not export function zvGetPlugin",
        "\\[core\\]: Cannot load plugin plugins/readme\\.so " + errnoText,
        "\\[core\\]: Cannot load plugin plugins/missing\\.so " + errnoText,
        "\\[core\\]: Added plugin " + app.path() + "/plugins/beta\\.so",
        "\\[alpha\\]: alpha initialize",
        "\\[beta\\]: beta initialize",
        "\\[gamma\\]: gamma initialize",
        "\\[core\\]: Cannot initialize plugin plugins/failing\\.so \\(-7\\)",
    };
    for (size_t i = 0; i < patterns.size(); ++i)
        EXPECT_TRUE(std::regex_match(loading[i], std::regex(patterns[i]))) << loading[i] << "\n  vs " << patterns[i];
}

// A FIFO would block the loader for ever and a folder is no library either: both are refused
// before the loader sees them, as plug-ins and as hardware libraries, and the start goes on.
TEST(CorePlugins, NonRegularFilesAreRefusedBeforeTheLoader)
{
    TempAppDir app;
    // The fixture creates only plugins/, so the folder for the hardware FIFO is made here.
    mkdir((app / "hwlibs").c_str(), 0700);
    // Opening a FIFO for reading waits for a writer, and here none ever comes.
    ASSERT_EQ(mkfifo((app / "plugins/fifo.so").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((app / "hwlibs/fifo.so").c_str(), 0600), 0);
    mkdir((app / "plugins/folder.so").c_str(), 0700);
    // alpha stands last on purpose: it loads only if the refused items before it did not stop the
    // list.
    app.writeFile("zarvo.ini", "[Settings]\nLogRotateCount = 0\nFileDeviceWhenNoDevs = false\n[Hwlibs]\n"
                               "Hwlibs = hwlibs/fifo.so\n[Plugins]\nPlugins = plugins/fifo.so\n"
                               "Plugins = plugins/folder.so\nPlugins = plugins/alpha.so\n");
    const std::string errPath = app / "stderr.txt";
    auto out = runInChild([&](Transcript& t) {
        // A start that hangs in the loader ends the child, which fails the test.
        alarm(30);
        // Done before the library is loaded, so messages from the whole start land in the file
        // that the parent reads afterwards.
        if (!freopen(errPath.c_str(), "w", stderr))
            t.add("no stderr capture");
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::PtrList<zv::IPlugin*> list;
        core.getZarvo()->pluginList(&list);
        for (zv::IPlugin* plugin : list.vect())
            t.add(plugin->name());
        core.exit(0);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "alpha"}));
    const std::vector<std::string> entries = entriesOf(app);
    // The numbers are Linux errno values, 22 for EINVAL with the FIFO and 21 for EISDIR with the
    // folder.
    for (const std::string& line :
         {std::string("[core]: Cannot load plugin plugins/fifo.so (22)"),
          std::string("[core]: Cannot load plugin plugins/folder.so (21)")})
        EXPECT_NE(std::find(entries.begin(), entries.end(), line), entries.end()) << line;
    // The pattern leaves open what stands before hwlibs/, so a relative and a full path both
    // match.
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const std::string& e) {
        return std::regex_match(e, std::regex("\\[core\\]: Cannot load HW library .*hwlibs/fifo\\.so \\(22\\)"));
    }));
    const std::string err = readFile(errPath);
    const std::string fifo = app / "plugins/fifo.so", folder = app / "plugins/folder.so";
    // The ini file gives a relative path but the message a full one, so the core has resolved it
    // against the application directory. It appears twice, as the library asked for and again at
    // the head of the reason.
    EXPECT_NE(err.find("Cannot load library \"" + fifo + "\": " + fifo + ": cannot read file data: Not a regular file"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Cannot load library \"" + folder + "\": " + folder + ": cannot read file data: Is a directory"),
              std::string::npos)
        << err;
}

TEST(CorePlugins, OlderListFormsAndIniSyntax)
{
    // plugins holds the expected names in sorted order. An empty list means that the core must ask
    // the user about the missing key.
    struct Case {
        const char* name;
        std::string ini;
        std::vector<std::string> plugins;
    };
    // The older form lists beta first and still yields alpha first. In the byte-order-mark case
    // the carriage return and the blanks must be trimmed from the value, or it would not end in
    // ".so", and the line with an empty key must do no harm. In the last case [plugins] is not
    // taken for [Plugins], so the core finds no plug-in key at all.
    const Case cases[] = {
        {"older form", "[Hwlibs]\nHwlib = hwlibs/none.so\n[Plugins]\nPlugin = plugins/beta.so\nPlugin = plugins/alpha.so\n",
         {"alpha", "beta"}},
        // The newer key wins when both are there.
        {"both forms", "[Hwlibs]\nHwlibs = x.so\n[Plugins]\nPlugin = plugins/beta.so\nPlugins = plugins/alpha.so\n",
         {"alpha"}},
        {"byte-order mark, CR LF, comments, lines without =",
         "\xEF\xBB\xBF; a comment\r\n[Settings]\r\n# another comment\r\nthis line has no equals sign\r\n"
         "LogRotateCount = 0\r\n\r\n[Hwlibs]\r\nHwlibs = hwlibs/none.so\r\n[Plugins]\r\n  Plugins = plugins/alpha.so  \r\n"
         "= orphan value\r\n",
         {"alpha"}},
        // Section and key names are case-sensitive.
        {"wrong case", "[Hwlibs]\nHwlibs = x.so\n[plugins]\nPlugins = plugins/alpha.so\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppDir app;
        app.writeFile("zarvo.ini", c.ini);
        auto out = runInChild([&](Transcript& t) {
            HostCore core(app / "zvcore.so");
            FakeGui gui;
            // Set before the start, because the question about a missing key comes up during it.
            // The object must live until exit has returned, which its place in this block ensures.
            core.setGui(&gui);
            t.addf("start %d", core.start());
            zv::PtrList<zv::IPlugin*> list;
            core.getZarvo()->pluginList(&list);
            for (zv::IPlugin* plugin : list.vect())
                t.add(plugin->name());
            // Only confirm boxes are compared; other recorded calls are ignored. The text is cut
            // at a backslash followed by the letter n, two characters and not a line feed. Without
            // them find gives npos and the whole call is kept.
            for (const std::string& call : gui.calls) {
                if (call.rfind("showConfirmMessageBox", 0) == 0)
                    t.add(call.substr(0, call.find("\\n")));
            }
            core.exit(0);
        });
        // The start is expected to return 0 even when the question is asked. For the cases with
        // plug-ins the comparison also proves that no confirm box appeared.
        std::vector<std::string> expected = {"start 0"};
        expected.insert(expected.end(), c.plugins.begin(), c.plugins.end());
        if (c.plugins.empty())
            expected.push_back("showConfirmMessageBox(ini-file error|No Plugin key found in Zarvo.ini file.");
        EXPECT_EQ(out, expected);
    }
}

} // namespace
