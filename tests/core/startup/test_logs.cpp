// The core log as a host sees it: "log.log" with its header and entries, rotation into
// generation folders, "runtime.log", and the log callbacks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>

#include "corehost.h"

using namespace coretest;

namespace {

// Starts and stops the built core in child processes and compares what it leaves in the logs
// folder, on standard error and with the log callbacks. Each test writes zarvo.ini into a
// TempAppDir before the core starts, runs its scenario through runInChild and looks at the files
// once the child has ended. What the scenario notes in its Transcript comes back as the return
// value. The sinks reach that transcript through a static pointer, which has to be set in the
// child before a callback can arrive.
std::string iniWith(const std::string& settings)
{
    // The caller's lines stand before the next section header and so belong to [Settings]; an
    // empty string just leaves a blank line. The one hardware library accounts for the (1) in the
    // first log entry, and the alpha plug-in supplies entries of its own for the callback test.
    return "[Settings]\nFileDeviceWhenNoDevs = false\n" + settings + "\n[Hwlibs]\nHwlibs = hwlibs/none.so\n[Plugins]\nPlugins = plugins/alpha.so\n";
}

// Runs one complete start and exit, so the log is closed when this returns. The result is the
// single line "start 0" when the start succeeds; the exit code is not noted.
std::vector<std::string> startAndStop(const TempAppDir& app)
{
    return runInChild([&](Transcript& t) {
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        core.exit(0);
    });
}

TEST(CoreLog, HeaderAndEntriesHaveTheExactForm)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", iniWith(""));
    time_t before = time(nullptr);
    EXPECT_EQ(startAndStop(app), std::vector<std::string>{"start 0"});
    std::vector<std::string> lines = readLines(app / "logs/log.log");
    // The header, the first entry and the closing line are the least that the checks below index.
    ASSERT_GE(lines.size(), 3u);
    const std::string stamp = "\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("################# LOG OPENED \\((" + stamp +
                                                      ")\\) ###################### ")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("\\(" + stamp + "\\) \\[core\\]: Loading hw libraries \\(1\\)\\.\\.\\.")))
        << lines[1];
    // The stamp is 21 characters, and two brackets and a space make it 24, so the module begins at
    // index 24 and the date takes indexes 1 to 8.
    EXPECT_EQ(lines.back().substr(24), "[core]: Log closed.");
    // Day, month and two-digit year of the local date.
    struct tm local;
    localtime_r(&before, &local);
    // Room for three ints of any size, at most 11 characters each, with two slashes and the
    // terminating zero.
    char date[48];
    // tm_mon counts from 0 and tm_year from 1900: August 2025 is held as 7 and 125 and printed as
    // 08 and 25.
    snprintf(date, sizeof(date), "%02d/%02d/%02d", local.tm_mday, local.tm_mon + 1, local.tm_year - 100);
    EXPECT_EQ(lines[1].substr(1, 8), date);
}

// Puts a file named after its place into a folder, so the tests can see where it went.
void seed(const TempAppDir& app, const std::string& dir, const std::string& name)
{
    // The content records the origin: a.log seeded in logs1 holds "logs1:a.log", and log.log
    // seeded directly in logs holds ":log.log".
    app.writeFile("logs/" + (dir.empty() ? name : dir + "/" + name), dir + ":" + name);
}

// Describes the logs folder as sorted lines. Files directly in it appear by name only, because
// what the core writes there differs from run to run. Files in generation folders appear with
// their content, so "logs2/a.log=logs1:a.log" says that a.log has moved from generation 1 to 2.
std::vector<std::string> layout(const TempAppDir& app)
{
    std::vector<std::string> result;
    for (const std::string& entry : listDir(app / "logs")) {
        std::string path = app / ("logs/" + entry);
        // rfind with position 0 is a test for the prefix. "log.log" lacks the s and is treated as
        // a file, while "logs1" is opened as a folder.
        if (entry.rfind("logs", 0) == 0 && entry != "logs") {
            for (const std::string& file : listDir(path))
                result.push_back(entry + "/" + file + "=" + readFile(path + "/" + file));
        } else {
            result.push_back(entry);
        }
    }
    return result;
}

TEST(CoreLog, RotationKeepsTheConfiguredGenerations)
{
    struct Case {
        const char* name;
        std::string settings;
        std::vector<std::string> layout;
    };
    // With a count of 3 the loose files go to logs1, logs1 to logs2 and logs2 to logs3, while
    // logs4 is out of range and stays. When old logs are left, logs3 keeps its c.log but loses its
    // same.log to the one arriving from logs2; when they are dropped, c.log goes as well. The
    // default of 10 moves all four folders up by one, so d.log ends in logs5. The huge count must
    // give the same layout, although adding one to it would overflow a 32-bit int.
    const Case cases[] = {
        {"three, leave old logs",
         "LogRotateCount = 3\nLogLeaveOldLogs = true",
         {"log.log", "logs1/log.log=:log.log", "logs1/trace.txt=:trace.txt", "logs2/a.log=logs1:a.log",
          "logs3/b.log=logs2:b.log", "logs3/c.log=logs3:c.log", "logs3/same.log=logs2:same.log",
          "logs4/d.log=logs4:d.log", "runtime.log"}},
        {"three, drop the oldest",
         "LogRotateCount = 3\nLogLeaveOldLogs = false",
         {"log.log", "logs1/log.log=:log.log", "logs1/trace.txt=:trace.txt", "logs2/a.log=logs1:a.log",
          "logs3/b.log=logs2:b.log", "logs3/same.log=logs2:same.log", "logs4/d.log=logs4:d.log", "runtime.log"}},
        // Generations 3 and 4 are beyond the count: left alone.
        {"two, leave old logs",
         "LogRotateCount = 2",
         {"log.log", "logs1/log.log=:log.log", "logs1/trace.txt=:trace.txt", "logs2/a.log=logs1:a.log",
          "logs2/b.log=logs2:b.log", "logs2/same.log=logs2:same.log", "logs3/c.log=logs3:c.log",
          "logs3/same.log=logs3:same.log", "logs4/d.log=logs4:d.log", "runtime.log"}},
        {"one, leave old logs: generation 1 collects",
         "LogRotateCount = 1",
         {"log.log", "logs1/a.log=logs1:a.log", "logs1/log.log=:log.log", "logs1/trace.txt=:trace.txt",
          "logs2/b.log=logs2:b.log", "logs2/same.log=logs2:same.log", "logs3/c.log=logs3:c.log",
          "logs3/same.log=logs3:same.log", "logs4/d.log=logs4:d.log", "runtime.log"}},
        {"rotation off",
         "LogRotateCount = 0",
         {"log.log", "logs1/a.log=logs1:a.log", "logs2/b.log=logs2:b.log", "logs2/same.log=logs2:same.log",
          "logs3/c.log=logs3:c.log", "logs3/same.log=logs3:same.log", "logs4/d.log=logs4:d.log", "runtime.log",
          "trace.txt"}},
        // Not a number: the default of 10 generations.
        {"nonsense count",
         "LogRotateCount = many",
         {"log.log", "logs1/log.log=:log.log", "logs1/trace.txt=:trace.txt", "logs2/a.log=logs1:a.log",
          "logs3/b.log=logs2:b.log", "logs3/same.log=logs2:same.log", "logs4/c.log=logs3:c.log",
          "logs4/same.log=logs3:same.log", "logs5/d.log=logs4:d.log", "runtime.log"}},
        {"huge count",
         "LogRotateCount = 2147483647",
         {"log.log", "logs1/log.log=:log.log", "logs1/trace.txt=:trace.txt", "logs2/a.log=logs1:a.log",
          "logs3/b.log=logs2:b.log", "logs3/same.log=logs2:same.log", "logs4/c.log=logs3:c.log",
          "logs4/same.log=logs3:same.log", "logs5/d.log=logs4:d.log", "runtime.log"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, since a start rearranges the folders it finds.
        TempAppDir app;
        app.writeFile("zarvo.ini", iniWith(c.settings));
        seed(app, "", "log.log");
        seed(app, "", "trace.txt");
        // Present before the start, so it would turn up in logs1 if rotation took it along.
        app.writeFile("logs/runtime.log", "");
        seed(app, "logs1", "a.log");
        seed(app, "logs2", "b.log");
        // The same name in generations 2 and 3 makes the move collide, and the content shows which
        // file survived.
        seed(app, "logs2", "same.log");
        seed(app, "logs3", "c.log");
        seed(app, "logs3", "same.log");
        seed(app, "logs4", "d.log");
        ASSERT_EQ(startAndStop(app), std::vector<std::string>{"start 0"});
        // The current log is new; its old content went into generation 1 (or stays
        // overwritten when rotation is off).
        EXPECT_EQ(readFile(app / "logs/log.log").find(":log.log"), std::string::npos);
        EXPECT_EQ(layout(app), c.layout);
    }
}

TEST(CoreLog, RuntimeLogGetsOneRecordPerStartAndExit)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", iniWith(""));
    auto out = runInChild([&](Transcript& t) {
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        t.add(core.getZarvo()->zarvoVersion());
        core.exit(1);
        core.exit(1); // not running any more: no record
        core.exit(0);
        // The same loaded core is started a second time after an exit. Together the two rounds
        // give four records, and the two extra exits above add none.
        t.addf("start %d", core.start());
        core.exit(0);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "1.8.4 Build 55cb1927 (250831)", "start 0"}));
    const std::string record = "Zarvo (1.8.4 Build 55cb1927 (250831), Aug 31 2025)";
    EXPECT_EQ(logEntries(app / "logs/runtime.log"),
              (std::vector<std::string>{"[init]: " + record, "[exit]: " + record, "[init]: " + record,
                                        "[exit]: " + record}));
    // Never rotated.
    EXPECT_FALSE(exists(app / "logs/logs1/runtime.log"));
}

TEST(CoreLog, UnwritableLogsDirectoryDoesNotStopTheStart)
{
    TempAppDir app;
    // A file where the logs directory should be: nothing can be created below it.
    app.writeFile("blocked", "a file");
    app.writeFile("zarvo.ini", iniWith("LogsDir = " + (app / "blocked/logs")));
    auto out = runInChild([&](Transcript& t) {
        // Set in the child before the library is loaded, so the plug-in finds it and the parent's
        // environment stays as it was.
        setenv("ZV_TEST_RECORD", (app / "record.txt").c_str(), 1);
        HostCore core(app / "zvcore.so");
        int result = core.start();
        t.addf("start %d running %d", result, core.isRunning());
        // The message has no file to go to, yet logMsg is expected to report 0.
        t.addf("log %d", core.getZarvo()->logMsg(nullptr, 0, "lost line"));
        t.addf("exit %d", core.exit(0));
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0 running 1", "log 0", "exit 0"}));
    // The plug-in went through its whole life, so the missing log did not cut the start or the
    // exit short.
    EXPECT_EQ(readLines(app / "record.txt"),
              (std::vector<std::string>{"alpha initialize settings", "alpha onStart sees-alpha", "alpha onClose"}));
    EXPECT_EQ(readFile(app / "blocked"), "a file");
}

// The folders the core writes, when they cannot be written: the start goes on, says on
// standard error which folder it cannot write, and tells the log's listeners, the ones
// registered before the start and the ones that come later (a device window's panel).
struct FolderSink {
    static inline Transcript* transcript = nullptr;
    static void receive(uint32_t, const char* text, long user)
    {
        // Lets only the folder message through, so other log entries cannot disturb the exact
        // comparison below. The user value in the line tells which registration received it.
        if (std::string(text).find("Cannot write") != std::string::npos)
            transcript->addf("cb%ld %s", user, text);
    }
};

TEST(CoreLog, FoldersThatCannotBeWrittenAreNamedAndTheStartGoesOn)
{
    struct Case {
        const char* what;
        std::string settings;
        std::string named;  // the folder the message names
        std::string reason;
    };
    TempAppDir app;
    app.writeFile("blocked", "a file");
    // Both paths fail with the system's text for ENOTDIR: /dev/null exists but is no directory,
    // and the other path leads through a regular file.
    const std::vector<Case> cases = {
        {"logs folder a device file", "LogsDir = /dev/null", "/dev/null", "Not a directory"},
        {"application data below a file", "AppDataDir = " + (app / "blocked/data"), app / "blocked/data",
         "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app.writeFile("zarvo.ini", iniWith(c.settings));
        const std::string errPath = app / "stderr.txt";
        auto out = runInChild([&](Transcript& t) {
            FolderSink::transcript = &t;
            // Redirected before the library is loaded and in the child only, so the parent's
            // standard error is untouched.
            if (!freopen(errPath.c_str(), "w", stderr))
                t.add("no stderr capture");
            HostCore core(app / "zvcore.so");
            zv::IZarvo* zarvo = core.getZarvo();
            // Registered before the start, so its line comes ahead of "start 0 running 1": the
            // message arrives while start is still working.
            zarvo->registerLogEvent(&FolderSink::receive, 1);
            const int started = core.start();
            t.addf("start %d running %d", started, core.isRunning());
            // The host logs nothing between this call and the removal, so the message has to be
            // handed over by the registration itself. Listener 1 must not get it a second time.
            zarvo->registerLogEvent(&FolderSink::receive, 2);
            zarvo->unregisterLogEvent(&FolderSink::receive, 2);
            zarvo->unregisterLogEvent(&FolderSink::receive, 1);
            t.addf("exit %d", core.exit(0));
        });
        const std::string message = "Cannot write to folder " + c.named + " (" + c.reason + ")";
        EXPECT_EQ(out, (std::vector<std::string>{"cb1 core: " + message, "start 0 running 1", "cb2 core: " + message,
                                                  "exit 0"}));
        const std::vector<std::string> err = readLines(errPath);
        // A whole line of standard error must equal the message, without the "core: " that the
        // callbacks see.
        EXPECT_NE(std::find(err.begin(), err.end(), message), err.end()) << readFile(errPath);
    }
    EXPECT_EQ(readFile(app / "blocked"), "a file");
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    // A core with enough rights could have replaced the device by a folder, which would harm the
    // whole machine, so the test makes sure it is still a character device.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

struct LogSink {
    static inline Transcript* transcript = nullptr;
    static void receive(uint32_t level, const char* text, long user)
    {
        transcript->addf("cb%ld level=%u %s", user, level, text);
    }
    // Logs again from inside a callback: must not deadlock and is delivered too.
    static void relog(uint32_t, const char* text, long user)
    {
        // The exact comparison ends the recursion: the inner message arrives here as "echo:
        // echoed" and does not match. The host pointer travels in the long, which must therefore
        // be as wide as a pointer, as on 64-bit Linux.
        if (std::string(text) == "core: echo me")
            reinterpret_cast<zv::IZarvo*>(user)->logMsg("echo", 0, "echoed");
    }
};

TEST(CoreLog, CallbacksReceiveMessagesOnlyWhileRunning)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", iniWith(""));
    auto out = runInChild([&](Transcript& t) {
        LogSink::transcript = &t;
        HostCore core(app / "zvcore.so");
        zv::IZarvo* zarvo = core.getZarvo();
        zarvo->registerLogEvent(&LogSink::receive, 1);
        t.addf("start %d", core.start());
        zarvo->logMsg(nullptr, 0, "null module");
        // Expected in the file but in no callback.
        zarvo->logMsg("mod", ZV_LOGFLG_NO_CALLBACKS, "file only");
        zarvo->registerLogEvent(&LogSink::receive, 2);
        // Registering the same function and user value again is not merged: the next message
        // reaches listener 2 twice, and each unregister takes away one registration.
        zarvo->registerLogEvent(&LogSink::receive, 2);
        zarvo->logMsg("mod", 0, "twice for 2");
        t.addf("unregister %d", zarvo->unregisterLogEvent(&LogSink::receive, 2));
        zarvo->logMsg("mod", 0, "once for 2");
        // The function is known but not with the value 3, so both parts must match.
        t.addf("unregister unknown %d", zarvo->unregisterLogEvent(&LogSink::receive, 3));
        zarvo->unregisterLogEvent(&LogSink::receive, 2);
        zarvo->registerLogEvent(&LogSink::relog, reinterpret_cast<long>(zarvo));
        zarvo->logMsg(nullptr, 0, "echo me");
        zarvo->unregisterLogEvent(&LogSink::relog, reinterpret_cast<long>(zarvo));
        std::string longText(2000, 'x');
        zarvo->logMsg("long", 0, "%s", longText.c_str());
        // Listener 1 is still registered, yet nothing may follow this mark: the plug-in's onClose
        // message is logged during exit, when the core no longer counts as running.
        t.add("exit");
        core.exit(0);
    });
    std::vector<std::string> expected = {
        // Plug-in initialize ran before the core was running: not delivered; onStart was.
        "cb1 level=0 alpha: alpha onStart", "start 0", "cb1 level=0 core: null module", "cb1 level=0 mod: twice for 2",
        "cb2 level=0 mod: twice for 2", "cb2 level=0 mod: twice for 2", "unregister 0", "cb1 level=0 mod: once for 2",
        "cb2 level=0 mod: once for 2", "unregister unknown -1027", "cb1 level=0 core: echo me",
        "cb1 level=0 echo: echoed", "cb1 level=0 long: " + std::string(2000, 'x'), "exit"};
    EXPECT_EQ(out, expected);
    // The file also has what the callbacks missed: the messages from before and after the running
    // phase and the one flagged to skip callbacks.
    std::vector<std::string> entries = logEntries(app / "logs/log.log");
    for (const char* line : {"[alpha]: alpha initialize", "[core]: null module", "[mod]: file only",
                             "[echo]: echoed", "[alpha]: alpha onClose"})
        EXPECT_NE(std::find(entries.begin(), entries.end(), line), entries.end()) << line;
    EXPECT_NE(std::find(entries.begin(), entries.end(), "[long]: " + std::string(2000, 'x')), entries.end());
}

} // namespace
