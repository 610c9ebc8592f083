// Loggers: registry, message building, exact console and file lines, levels and thresholds.
#include "embed_env.h"
#include "py_exceptions.h"
#include "py_logger.h"

#include <gtest/gtest.h>

#include <regex>

using Py::Logger;
namespace Log = Py::Log;

namespace {

// Console output of one block of code.
template <typename F>
std::string captureStdout(F&& f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

template <typename F>
std::string captureStderr(F&& f)
{
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// A root logger of its own name, console on at the given console level, no time stamps.
std::shared_ptr<Logger> consoleLogger(const std::string& name, int consoleLevel)
{
    auto lg = Logger::getLogger(name, static_cast<Log::Level>(consoleLevel), nullptr);
    lg->setConsole(true);
    lg->setNoTime(true);
    lg->setLevel(consoleLevel, false);
    return lg;
}

// Restores the console settings of the shared "python" logger after a test.
struct PythonLoggerGuard
{
    std::shared_ptr<Logger> lg = Py::logger;
    bool console = lg->console();
    int consoleLevel = lg->consoleLevel();
    bool noTime = lg->noTime();
    ~PythonLoggerGuard()
    {
        lg->setConsole(console);
        lg->setNoTime(noTime);
        lg->setConsoleLevel(consoleLevel);
    }
};

TEST(LoggerRegistry, SameNameSameLogger)
{
    const int before = Py::logger->level();
    auto python = Logger::getLogger("", Log::INFO, nullptr);
    EXPECT_EQ(python, Py::logger);
    EXPECT_EQ(python->name(), "python");
    EXPECT_EQ(python->level(), before);

    auto a = Logger::getLogger("reg_a", Log::DEBUG, "python");
    auto again = Logger::getLogger("reg_a", Log::ERROR, nullptr);
    EXPECT_EQ(a, again);
    EXPECT_EQ(again->level(), Log::DEBUG);
    ASSERT_TRUE(again->parent());
    EXPECT_EQ(again->parent()->name(), "python");

    // A parent that did not exist is made with level 0.
    auto child = Logger::getLogger("reg_child", Log::WARN, "reg_new_parent");
    EXPECT_EQ(child->parent()->name(), "reg_new_parent");
    EXPECT_EQ(child->parent()->level(), Log::NOTSET);
    EXPECT_EQ(child->_getLoggerItent(), "[reg_new_parent] [reg_child] ");

    Logger::_removeLogger(a);
    EXPECT_NE(Logger::getLogger("reg_a", Log::ERROR, nullptr), a);
}

TEST(LoggerRegistry, ChildTakesParentSettings)
{
    auto parent = consoleLogger("inherit_parent", Log::INFO);
    std::string out = captureStdout([] { Logger::getLogger("inherit_child", Log::DEBUG, "inherit_parent"); });
    auto child = Logger::getLogger("inherit_child", Log::NOTSET, nullptr);
    EXPECT_TRUE(child->console());
    EXPECT_TRUE(child->noTime());
    EXPECT_EQ(child->level(), Log::DEBUG);
    // Its level differs from the parent's console level: the change shows at DEBUG, which
    // is now the child's own console level.
    EXPECT_EQ(out, "\33[32mDEBUG\33[0m [inherit_parent] [inherit_child] Changed log level to: DEBUG\n");

    auto sameLevel = Logger::getLogger("inherit_same", Log::NOTSET, "inherit_parent");
    EXPECT_EQ(sameLevel->level(), Log::INFO);
}

TEST(LoggerConsole, ExactLineWithTimeStamp)
{
    PythonLoggerGuard guard;
    auto lg = Py::logger;
    lg->setConsole(true);
    lg->setNoTime(false);
    lg->setConsoleLevel(Log::INFO);
    const std::string out = captureStdout([&] { lg->log(Log::INFO, "value {} here", 5); });
    const std::regex line(R"(^\(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\) \x1b\[34mINFO\x1b\[0m \[python\] value 5 here\n$)");
    EXPECT_TRUE(std::regex_match(out, line)) << out;

    // Below the console level nothing is written.
    EXPECT_EQ(captureStdout([&] { lg->log(Log::DEBUG, "hidden"); }), "");
}

TEST(LoggerConsole, LevelNamesAndColours)
{
    auto lg = consoleLogger("colours", Log::NOTSET);
    struct Case
    {
        int level;
        const char* expected;
    };
    const Case cases[] = {
        {Log::TRACE, "\33[97mTRACE\33[0m [colours] m\n"}, {Log::DEBUG, "\33[32mDEBUG\33[0m [colours] m\n"},
        {Log::INFO, "\33[34mINFO\33[0m [colours] m\n"},   {Log::WARN, "\33[33mWARN\33[0m [colours] m\n"},
        {Log::ERROR, "\33[31mERROR\33[0m [colours] m\n"}, {Log::CRIT, "\33[91mCRIT\33[0m [colours] m\n"},
        {Log::ALERT, "\33[91mALERT\33[0m [colours] m\n"}, {15, "\33[0mNOTSET\33[0m [colours] m\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(captureStdout([&] { lg->log(c.level, "m"); }), c.expected);
    }
    EXPECT_EQ(Log::levelFromString("Warning"), Log::WARN);
    EXPECT_EQ(Log::levelFromString("ERR"), Log::ERROR);
    EXPECT_EQ(Log::levelFromString("nonsense"), Log::NOTSET);
    EXPECT_EQ(fmt::format("{}", Log::CRIT), "CRIT");
}

TEST(LoggerMessage, JoinsOrFormatsArguments)
{
    auto lg = consoleLogger("message", Log::NOTSET);
    struct Case
    {
        std::function<void()> call;
        const char* expected;
    };
    const Case cases[] = {
        {[&] { lg->log(Log::INFO, "text", 3, true); }, "text 3 true"},
        {[&] { lg->log(Log::INFO, "   padded  "); }, "padded"},
        {[&] { lg->log(Log::INFO, "level", Log::WARN); }, "level WARN"},
        {[&] { lg->log(Log::INFO, std::string("{}-{}"), "a", 2); }, "a-2"},
        {[&] { lg->log(Log::INFO, "{} is {}", Log::DEBUG, false); }, "DEBUG is false"},
        // A single argument is never a format.
        {[&] { lg->log(Log::INFO, "keep {} as is"); }, "keep {} as is"},
        {[&] { lg->log(Log::INFO, "%s and %d"); }, "%s and %d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(captureStdout(c.call), std::string("\33[34mINFO\33[0m [message] ") + c.expected + "\n");
    }
    EXPECT_EQ(Logger::format_args("{}:{}", 1, "x"), "1:x");
}

TEST(LoggerMessage, FormatErrorFallsBackToJoin)
{
    auto lg = consoleLogger("format_error", Log::NOTSET);
    std::string out;
    const std::string err = captureStderr([&] { out = captureStdout([&] { lg->log(Log::INFO, "{} and {}", 1); }); });
    EXPECT_EQ(err, "Format error: argument not found\n");
    EXPECT_EQ(out, "\33[34mINFO\33[0m [format_error] {} and {} 1\n");
}

TEST(LoggerFile, ExactLinesPerLevel)
{
    TempDir dir;
    const std::string path = dir.path + "/file.log";
    auto lg = Logger::getLogger("filelines", Log::NOTSET, nullptr);
    lg->initLogger(path.c_str(), Log::DEBUG, false, false, false, true);
    lg->log(Log::INFO, "hello %s %d");
    lg->log(Log::DEBUG, "detail");
    lg->log(Log::ERROR, "bad {}", 7);
    lg->log(Log::CRIT, "worse");
    const auto lines = fileLines(path);
    ASSERT_EQ(lines.size(), 5u) << readFile(path);
    EXPECT_EQ(lines[0].rfind("################# LOG OPENED (", 0), 0u);
    EXPECT_EQ(stripTime(lines[1]), "[MSG]: [INFO]  [filelines] hello %s %d");
    EXPECT_EQ(stripTime(lines[2]), "[MSG]: [DEBUG]  [filelines] detail");
    EXPECT_EQ(stripTime(lines[3]), "[ERR]:  [filelines] bad 7");
    EXPECT_EQ(stripTime(lines[4]), "[FATAL]:  [filelines] worse");
    EXPECT_EQ(lg->lastError(), "worse");
    lg->releaseFileLog();
}

TEST(LoggerFile, FileGetsTheLevelWithConsoleOff)
{
    TempDir dir;
    const std::string path = dir.path + "/quiet.log";
    auto lg = Logger::getLogger("quiet_console", Log::NOTSET, nullptr);
    lg->initLogger(path.c_str(), Log::INFO, false, false, false, true);
    ASSERT_TRUE(lg->fileLog());
    EXPECT_EQ(lg->fileLog()->logLevel, LL_DBG);
    lg->log(Log::INFO, "info reaches the file");
    lg->log(Log::DEBUG, "debug does not");
    const std::string text = readFile(path);
    EXPECT_NE(text.find("[INFO]  [quiet_console] info reaches the file"), std::string::npos) << text;
    EXPECT_EQ(text.find("debug does not"), std::string::npos);
    lg->releaseFileLog();
}

TEST(LoggerFile, ThresholdFollowsLevel)
{
    TempDir dir;
    auto lg = Logger::getLogger("thresholds", Log::NOTSET, nullptr);
    lg->initLogger((dir.path + "/t.log").c_str(), Log::ERROR, false, false, false, true);
    const std::pair<int, int> cases[] = {{60, LL_FATAL}, {50, LL_FATAL}, {40, LL_ERR}, {39, LL_DBG},
                                         {10, LL_DBG},   {5, LL_MSG},    {0, LL_MSG}};
    for (auto [level, threshold] : cases) {
        lg->setLevel(level, true);
        EXPECT_EQ(lg->fileLog()->logLevel, threshold) << level;
    }
    // Console-only changes leave the file log's threshold.
    lg->setLevel(Log::CRIT, false);
    EXPECT_EQ(lg->fileLog()->logLevel, LL_MSG);
    EXPECT_EQ(lg->level(), Log::CRIT);
    EXPECT_EQ(lg->consoleLevel(), Log::CRIT);
    lg->releaseFileLog();
}

TEST(LoggerFile, NoTimeLinesStayLines)
{
    TempDir dir;
    const std::string path = dir.path + "/notime.log";
    auto lg = Logger::getLogger("notime", Log::NOTSET, nullptr);
    lg->initLogger(path.c_str(), Log::DEBUG, false, false, false, true);
    lg->setNoTime(true);
    lg->log(Log::INFO, "one");
    lg->log(Log::ERROR, "two");
    const auto lines = fileLines(path);
    ASSERT_EQ(lines.size(), 3u) << readFile(path);
    EXPECT_EQ(lines[1], "[INFO]  [notime] one");
    EXPECT_EQ(lines[2], " [notime] two");
    lg->releaseFileLog();
}

TEST(LoggerFile, SharedAndSeparateFileLogs)
{
    TempDir dir;
    const std::string path = dir.path + "/shared.log";
    auto first = Logger::getLogger("share_a", Log::NOTSET, nullptr);
    auto second = Logger::getLogger("share_b", Log::NOTSET, nullptr);
    first->initLogger(path.c_str(), Log::INFO, false, false, false, true);
    second->initLogger(path.c_str(), Log::INFO, false, false, false, false);
    ASSERT_TRUE(first->fileLog() && second->fileLog());
    EXPECT_NE(first->fileLog(), second->fileLog());

    // A child on its parent's path shares the parent's file log.
    auto child = Logger::getLogger("share_child", Log::NOTSET, "share_a");
    EXPECT_EQ(child->fileLog(), first->fileLog());
    child->initLogger(path.c_str(), Log::INFO, false, false, false, true);
    EXPECT_EQ(child->fileLog(), first->fileLog());
    child->log(Log::INFO, "from child");
    EXPECT_NE(readFile(path).find("[INFO]  [share_a] [share_child] from child"), std::string::npos);

    Logger::_closeAll();
    EXPECT_FALSE(first->fileLog());
    EXPECT_FALSE(child->fileLog());
    Logger::_closeAll();
}

TEST(LoggerFile, NullEmptyAndRotatedFiles)
{
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    auto lg = Logger::getLogger("defaults", Log::NOTSET, nullptr);
    lg->initLogger(static_cast<const char*>(nullptr), Log::INFO, false, false, true, true);
    EXPECT_FALSE(lg->fileLog());
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/logs"));

    lg->initLogger("", Log::INFO, false, false, true, true);
    ASSERT_TRUE(lg->fileLog());
    const std::string defaultPath = StdPath::currentPath().string() + "/logs/defaults.log";
    EXPECT_EQ(lg->path().string(), defaultPath);
    EXPECT_TRUE(std::filesystem::exists(defaultPath));

    // Rotate and create again: the old file is moved aside with a time-stamped name.
    lg->log(Log::INFO, "first run");
    lg->initLogger("", Log::INFO, false, false, true, true);
    int files = 0;
    bool moved = false;
    for (auto& entry : std::filesystem::directory_iterator(dir.path + "/logs")) {
        ++files;
        const std::string name = entry.path().filename().string();
        if (name != "defaults.log") {
            moved = std::regex_match(name, std::regex(R"(defaults\.log_\d{8}_\d{6}\.log)"));
            EXPECT_NE(readFile(entry.path().string()).find("first run"), std::string::npos);
        }
    }
    EXPECT_EQ(files, 2);
    EXPECT_TRUE(moved);
    EXPECT_EQ(readFile(defaultPath).find("first run"), std::string::npos);

    // An empty path keeps the logger's own and writes no file.
    lg->initLogger(StdPath(), Log::INFO, false, false, true, false, false);
    EXPECT_FALSE(lg->fileLog());
    EXPECT_EQ(lg->path().string(), defaultPath);
    std::filesystem::current_path(previous);
}

TEST(LoggerConfig, ChangesAreReported)
{
    auto lg = consoleLogger("changes", Log::DEBUG);
    // The change message is DEBUG, below the new console level.
    EXPECT_EQ(captureStdout([&] { lg->setLevel(Log::INFO, true); }), "");
    const std::string out = captureStdout([&] {
        lg->setLevel(5, false);
        lg->setLevel(Log::DEBUG, true);
        // Without a file the file log's threshold does not follow: a console change.
        lg->initLogger(static_cast<const char*>(nullptr), Log::TRACE, true, false, false, false);
        // The console is off before its own change message could show.
        lg->initLogger(static_cast<const char*>(nullptr), 20, false, false, false, false);
    });
    EXPECT_EQ(out, "\33[32mDEBUG\33[0m [changes] Changed console log level to: 5\n"
                   "\33[32mDEBUG\33[0m [changes] Changed log level to: DEBUG\n"
                   "\33[32mDEBUG\33[0m [changes] Changed console log level to: TRACE\n");
    EXPECT_FALSE(lg->console());
    EXPECT_EQ(lg->level(), 20);
}

TEST(LoggerConfig, ConsoleTurnedOnAtAHigherLevelPrintsNoDebugLine)
{
    // A logger at NOTSET with the console off, set up at WARN with the console on (as the
    // scripting host sets up its loggers): the change is judged against WARN, not NOTSET.
    auto lg = Logger::getLogger("console-on-at-warn", Log::NOTSET, nullptr);
    lg->setNoTime(true);
    ASSERT_FALSE(lg->console());
    EXPECT_EQ(captureStdout([&] { lg->initLogger(static_cast<const char*>(nullptr), Log::WARN, true, false, false, false); }),
              "");
    EXPECT_TRUE(lg->console());
    EXPECT_EQ(lg->level(), int(Log::WARN));
    // At DEBUG the same change still shows.
    lg->initLogger(static_cast<const char*>(nullptr), Log::DEBUG, false, false, false, false);
    EXPECT_EQ(captureStdout([&] { lg->initLogger(static_cast<const char*>(nullptr), Log::DEBUG, true, false, false, false); }),
              "\33[32mDEBUG\33[0m [console-on-at-warn] Changed console to true\n");
}

TEST(LoggerException, CritWithLocationAndStack)
{
    auto lg = consoleLogger("exceptions", Log::NOTSET);
    const auto here = Py::source_location::current();
    const std::string out = captureStdout([&] { lg->exception("Title", "what happened", false, here); });
    EXPECT_EQ(out, fmt::format("\33[91mCRIT\33[0m [exceptions] Title what happened\nFile: {}:{}:{} - {}\n",
                               here.file_name(), here.line(), here.column(), here.function_name()));
    EXPECT_EQ(lg->lastError(), fmt::format("Title what happened\nFile: {}:{}:{} - {}", here.file_name(), here.line(),
                                           here.column(), here.function_name()));
    const std::string withStack =
        captureStdout([&] { lg->exception("T", std::runtime_error("std text"), true, here); });
    EXPECT_NE(withStack.find("T std text\nFile: "), std::string::npos);
    EXPECT_GT(std::count(withStack.begin(), withStack.end(), '\n'), 3);
}

TEST(LoggerStream, LogsItsTextWhenItEnds)
{
    auto lg = consoleLogger("stream", Log::NOTSET);
    std::string out = captureStdout([&] {
        Logger::Stream s(lg.get(), Log::WARN, true, "start ");
        s << "value=" << 4;
    });
    EXPECT_EQ(out, "\33[33mWARN\33[0m [stream] start value=4\n");
    out = captureStdout([] {
        Logger::Stream s(nullptr, Log::WARN, false, "plain ");
        s << 1 << true;
    });
    EXPECT_EQ(out, "plain 1true\n");
}

} // namespace
