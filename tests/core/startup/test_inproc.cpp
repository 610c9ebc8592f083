// Pieces of the core that need no start-up: the log writer and its formatting, and named
// events passing through the core object, synchronous and asynchronous.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "zvcore.h"
#include "zverrors.h"
#include "zvlog.h"

namespace {

// Exercises the log formatter, the file writer and the named events directly in the test process.
// The writer tests each work in a temporary directory of their own and read the file back line by
// line. The event tests share the one zv::zvCore object and never remove the events they create,
// so each creates events under names of its own. Their listeners leave what they received in the
// static members of Received, and the count has to be reset before an event whose deliveries are
// counted.
std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string text = zv::formatLogText(fmt, args);
    va_end(args);
    return text;
}

TEST(CoreLogWriter, FormattingGrowsTheBufferToAnyLength)
{
    // The lengths lie just below, at and above 512 and 1024, where forgetting the terminating zero
    // would cut or overrun a buffer of that size.
    for (size_t length : {0u, 1u, 510u, 511u, 512u, 513u, 1023u, 1024u, 100000u}) {
        std::string text(length, 'a');
        EXPECT_EQ(format("%s", text.c_str()), text) << length;
        // The same length reached through several arguments of a reused list.
        EXPECT_EQ(format("%s%d", text.c_str(), 7), text + "7") << length;
    }
    EXPECT_EQ(format(nullptr), "");
    // 2.25 is exact in binary, so one decimal is a tie that rounds to the even digit, 2.2, and
    // zeros pad it to five characters; 255 is ff in hex.
    EXPECT_EQ(format("%05.1f|%x|%s", 2.25, 255u, "end"), "002.2|ff|end");
}

class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and
        // not a literal.
        char pattern[] = "/tmp/zvlogXXXXXX";
        path = mkdtemp(pattern);
    }
    // The tests declare the directory before the log, so the log is destroyed first and its file
    // is no longer in use here.
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string path;
};

// A file that cannot be opened gives an empty list, and the final newline adds no empty line.
std::vector<std::string> lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// This matches 21 characters, 8 of date, a space and 12 of time. With brackets and a trailing
// space STAMP matches 24, the offset that the substr and length checks below rely on.
const std::string TIME = "\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d";
const std::string STAMP = "\\(" + TIME + "\\) ";

TEST(CoreLogWriter, HeaderTruncationAndLineForm)
{
    TempDir dir;
    std::string path = dir.path + "/log.log";
    {
        std::ofstream old(path);
        old << "old content\n";
    }
    {
        // The inner block destroys the log before the file is read, so buffered text could not go
        // missing.
        zv::ZvLog log(path, true, false, true, true);
        log.logStr("core", "first");
        log.log("mod", "value %d\nsecond line", 5);
    }
    auto content = lines(path);
    // The header, two stamped entries and the rest of the second message: the newline inside it
    // starts a line without time or module.
    ASSERT_EQ(content.size(), 4u);
    EXPECT_TRUE(std::regex_match(content[0], std::regex("################# LOG OPENED \\(" + TIME +
                                                        "\\) ###################### ")))
        << content[0];
    EXPECT_TRUE(std::regex_match(content[1], std::regex(STAMP + "\\[core\\]: first"))) << content[1];
    EXPECT_TRUE(std::regex_match(content[2], std::regex(STAMP + "\\[mod\\]: value 5"))) << content[2];
    EXPECT_EQ(content[3], "second line");

    // Appending without a header keeps what is there.
    {
        zv::ZvLog log(path, true, false, false, false);
        log.logStr("x", "appended");
    }
    content = lines(path);
    ASSERT_EQ(content.size(), 5u);
    EXPECT_EQ(content[4].substr(24), "[x]: appended");

    // Not to the file: nothing is written.
    {
        zv::ZvLog log(path, false, false, false, false);
        log.logStr("x", "nowhere");
    }
    EXPECT_EQ(lines(path).size(), 5u);
}

TEST(CoreLogWriter, MissingDirectoryLosesLinesQuietly)
{
    TempDir dir;
    std::string path = dir.path + "/missing/log.log";
    // Neither the constructor nor logStr may throw here; an exception would fail the test.
    zv::ZvLog log(path, true, false, true, true);
    log.logStr("core", "lost");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CoreLogWriter, LinesOfConcurrentThreadsNeverInterleave)
{
    TempDir dir;
    std::string path = dir.path + "/log.log";
    zv::ZvLog log(path, true, false, true, false);
    const int threads = 4;
    const int perThread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop goes on changing it while the worker starts; what is taken
        // by reference outlives the joins below.
        workers.emplace_back([&, t] {
            std::string text(300, static_cast<char>('a' + t));
            for (int i = 0; i < perThread; ++i)
                log.logStr("thread", text);
        });
    }
    for (auto& worker : workers)
        worker.join();
    // The log is still open, so the lines must have reached the file without the destructor's
    // help. No header is expected, which makes the count exactly 4 * 200.
    auto content = lines(path);
    ASSERT_EQ(content.size(), static_cast<size_t>(threads * perThread));
    for (const std::string& line : content) {
        // 24 characters of stamp, 10 of "[thread]: " and 300 of text, so the text begins at 34.
        // Each worker repeats one letter, which makes a foreign piece visible.
        ASSERT_EQ(line.size(), 24u + 10u + 300u) << line;
        std::string text = line.substr(34);
        EXPECT_EQ(text, std::string(300, text[0]));
    }
}

struct Received {
    static inline std::atomic<int> count{0};
    static inline std::atomic<long> value{0};
    static inline std::atomic<long> user{0};
    static inline std::thread::id thread;
    static inline std::atomic<bool> release{false};
    static void onSync(long v, long u)
    {
        value = v;
        user = u;
        thread = std::this_thread::get_id();
        // Counted last: the asynchronous test waits for the count, so value, user and the
        // non-atomic thread id are already stored once it reads 1.
        ++count;
    }
    static void onAsync(long v, long u)
    {
        // Hold the dispatch thread until the firing thread has seen setEvent return.
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        onSync(v, u);
    }
    // Fires another event of the same manager from inside a synchronous listener.
    static inline uint32_t innerId = 0;
    static void onOuter(long v, long)
    {
        // Would hang if the manager called its listeners while holding a plain lock that setEvent
        // needs.
        zv::zvCore.eventMgr().setEvent(innerId, v + 1);
    }
};

TEST(CoreEvents, SynchronousEventRunsOnTheFiringThread)
{
    uint32_t id = 0;
    ASSERT_EQ(zv::zvCore.createCoreEvent("TestSync", &id), 0);
    // The refused call gets the same variable, and the id in it must stay valid because setEvent
    // uses it below.
    EXPECT_EQ(zv::zvCore.createCoreEvent("TestSync", &id), ZV_ERR_EVENT_EXISTS);
    int listener = zv::zvCore.registerEvent("TestSync", &Received::onSync, 11);
    ASSERT_GT(listener, 0);
    Received::count = 0;
    EXPECT_EQ(zv::zvCore.eventMgr().setEvent(id, 123), 0);
    // Checked without waiting, so the listener must have run inside setEvent.
    EXPECT_EQ(Received::count, 1);
    EXPECT_EQ(Received::value, 123);
    EXPECT_EQ(Received::user, 11);
    EXPECT_EQ(Received::thread, std::this_thread::get_id());

    // A listener firing a further event of the same manager on its own thread.
    ASSERT_EQ(zv::zvCore.createCoreEvent("TestInner", &Received::innerId), 0);
    uint32_t outer = 0;
    ASSERT_EQ(zv::zvCore.createCoreEvent("TestOuter", &outer), 0);
    ASSERT_GT(zv::zvCore.registerEvent("TestInner", &Received::onSync, 12), 0);
    ASSERT_GT(zv::zvCore.registerEvent("TestOuter", &Received::onOuter, 0), 0);
    // 40 reaches onOuter, which fires the inner event with 41, and onSync stores that with the
    // inner registration's user value 12.
    EXPECT_EQ(zv::zvCore.eventMgr().setEvent(outer, 40), 0);
    EXPECT_EQ(Received::value, 41);
    EXPECT_EQ(Received::user, 12);

    // The registration is found by name, function and user value, not by the number registerEvent
    // returned.
    EXPECT_EQ(zv::zvCore.unregisterEvent("TestSync", &Received::onSync, 11), 0);
    Received::count = 0;
    zv::zvCore.eventMgr().setEvent(id, 1);
    EXPECT_EQ(Received::count, 0);
}

TEST(CoreEvents, AsynchronousEventIsDeliveredLaterOnTheDispatchThread)
{
    uint32_t id = 0;
    ASSERT_EQ(zv::zvCore.eventMgr().createEvent("TestAsync", &id, EVENT_ASYNC), 0);
    ASSERT_GT(zv::zvCore.registerEvent("TestAsync", &Received::onAsync, 21), 0);
    Received::count = 0;
    // Must be false before the event fires, or the listener could count before the check that it
    // has not.
    Received::release = false;
    EXPECT_EQ(zv::zvCore.eventMgr().setEvent("TestAsync", 77), 0);
    // setEvent returned while the listener could not have finished.
    EXPECT_EQ(Received::count, 0);
    Received::release = true;
    // Gives the dispatch thread at least five seconds, then lets the assertion fail instead of
    // hanging.
    for (int i = 0; i < 5000 && Received::count == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Received::count, 1);
    EXPECT_EQ(Received::value, 77);
    EXPECT_EQ(Received::user, 21);
    EXPECT_NE(Received::thread, std::this_thread::get_id());
}

} // namespace
