#include "filelog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::regex headerLine(
    R"(################# LOG OPENED \([0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\) ###################### )");
// One entry line without its line feed: short time, prefix, message.
const std::regex entryLine(R"(\(([0-9]{2})_([0-9]{2}):([0-9]{2}):([0-9]{2})\.([0-9]{3})\) \[([A-Z]+)\]: (.*))");

class FileLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "zv_filelog_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        path = (dir / "dev.log").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string readFile(const std::string& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void writeFile(const std::string& p, const std::string& content)
    {
        std::ofstream(p, std::ios::binary) << content;
    }
    static std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }
    std::vector<std::string> otherFiles() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename() != "dev.log")
                names.push_back(e.path().filename().string());
        return names;
    }

    fs::path dir;
    std::string path;
};

TEST_F(FileLogTest, HeaderAndEntryLineForms)
{
    FileLog log(path, true, false, false, true);
    EXPECT_EQ(log.logLevel, 1);
    EXPECT_TRUE(log.dumpContents);
    EXPECT_EQ(log.defaultDumpLength, 250u);
    EXPECT_EQ(log.file, nullptr) << "the file stays closed between operations";

    EXPECT_EQ(log.log(-1010, LL_ERR, "No data"), -1010);
    EXPECT_EQ(log.log(-5, LL_FATAL, "value %d of %s", 42, "gain"), -5);
    // The text overload interprets no format characters.
    EXPECT_EQ(log.log(-2, LL_ERR, std::string("100% sure %d")), -2);
    EXPECT_EQ(log.log(0, LL_ERR, "two\nlines"), 0);
    EXPECT_EQ(log.file, nullptr);
    EXPECT_EQ(log.lastMessage, "two\nlines");

    std::string text = readFile(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto ls = lines(text);
    ASSERT_EQ(ls.size(), 6u) << text;
    EXPECT_TRUE(std::regex_match(ls[0], headerLine)) << ls[0];

    struct Expect {
        const char* prefix;
        const char* message;
    };
    const Expect expected[] = {
        {"ERR", "No data"}, {"FATAL", "value 42 of gain"}, {"ERR", "100% sure %d"}, {"ERR", "two"}};
    for (size_t i = 0; i < 4; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(ls[i + 1], m, entryLine)) << ls[i + 1];
        EXPECT_EQ(m[6].str(), expected[i].prefix);
        EXPECT_EQ(m[7].str(), expected[i].message);
        EXPECT_LE(std::stoi(m[2].str()), 23);
        EXPECT_LE(std::stoi(m[3].str()), 59);
        EXPECT_LE(std::stoi(m[4].str()), 59);
        // The short form's day is the header's day (same run, barring midnight).
        EXPECT_EQ(m[1].str(), ls[0].substr(30, 2));
    }
    // A line feed inside the message is written unchanged, behind a single prefix.
    EXPECT_EQ(ls[5], "lines");
}

// For every threshold, exactly the levels at or below it are written; filtered messages
// leave the last message alone. Every overload with a result returns it either way.
TEST_F(FileLogTest, LevelThresholds)
{
    const char* prefixes[] = {"FATAL", "ERR", "MSG", "DBG"};
    for (int threshold = -1; threshold <= 3; ++threshold) {
        fs::remove(path);
        FileLog log(path, true, false, false, true);
        log.logLevel = threshold;
        log.lastMessage = "before";
        std::vector<std::string> written;
        for (int level = 0; level <= 3; ++level) {
            std::string msg = "level " + std::to_string(level);
            EXPECT_EQ(log.log(-7, static_cast<LogLevel>(level), msg), -7);
            EXPECT_EQ(log.log(-8, static_cast<LogLevel>(level), "fmt %d", level), -8);
            if (level <= threshold) {
                written.push_back(std::string(prefixes[level]) + "|" + msg);
                written.push_back(std::string(prefixes[level]) + "|fmt " + std::to_string(level));
                EXPECT_EQ(log.lastMessage, "fmt " + std::to_string(level));
            } else {
                EXPECT_EQ(log.lastMessage,
                          threshold < 0 ? "before" : "fmt " + std::to_string(threshold))
                    << "threshold " << threshold << ", level " << level;
            }
        }
        auto ls = lines(readFile(path));
        ASSERT_EQ(ls.size(), written.size() + 1) << "threshold " << threshold;
        for (size_t i = 0; i < written.size(); ++i) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(ls[i + 1], m, entryLine)) << ls[i + 1];
            EXPECT_EQ(m[6].str() + "|" + m[7].str(), written[i]);
        }
    }
}

void callVaList(FileLog& log, int* result, LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    *result = log.log(level, format, args);
    va_end(args);
}

TEST_F(FileLogTest, FormattingLongAndFailingMessages)
{
    FileLog log(path, true, false, false, true);
    log.logLevel = 3;

    // Far beyond the first 512-byte attempt.
    std::string big(5000, 'z');
    int rc = 99;
    callVaList(log, &rc, LL_MSG, "[%s]", big.c_str());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(log.lastMessage, "[" + big + "]");

    // A wide character that the "C" locale cannot encode makes every format attempt fail;
    // the log gives up with a fixed text instead of retrying for ever.
    const wchar_t bad[] = {0x20AC, 0};
    EXPECT_EQ(log.log(-3, LL_ERR, "euro %ls", bad), -3);
    EXPECT_EQ(log.lastMessage, "(log message could not be formatted)");

    // A null format logs an empty message rather than crashing.
    const char* nullFormat = nullptr;
    EXPECT_EQ(log.log(-4, LL_ERR, nullFormat), -4);
    EXPECT_EQ(log.lastMessage, "");

    auto ls = lines(readFile(path));
    ASSERT_EQ(ls.size(), 4u);
    EXPECT_EQ(ls[1].substr(ls[1].size() - 5002), "[" + big + "]");
    EXPECT_TRUE(std::regex_match(ls[2], entryLine));
    EXPECT_NE(ls[2].find("[ERR]: (log message could not be formatted)"), std::string::npos);
    EXPECT_EQ(ls[3].substr(ls[3].size() - 7), "[ERR]: ");
}

// What the constructor does with an existing "old content" file, per flag pair.
TEST_F(FileLogTest, ConstructionOverAnExistingFile)
{
    struct Case {
        const char* name;
        bool keepOld, newFile;
        bool oldContentStays; // at the start of dev.log
        bool oldFileKept;     // under a time-stamped name
    };
    const Case cases[] = {
        {"keep+new", true, true, false, true},
        {"new only", false, true, false, false},
        {"neither", false, false, true, false},
        {"keep only", true, false, true, false},
    };
    const std::regex keptName(R"(dev\.log_[0-9]{8}_[0-9]{6}\.log)");
    for (const Case& c : cases) {
        for (const auto& e : fs::directory_iterator(dir))
            fs::remove(e.path());
        writeFile(path, "old content\n");
        {
            FileLog log(path, true, false, c.keepOld, c.newFile);
        }
        std::string text = readFile(path);
        auto ls = lines(text);
        ASSERT_EQ(ls.size(), c.oldContentStays ? 2u : 1u) << c.name << ": " << text;
        if (c.oldContentStays) {
            EXPECT_EQ(ls[0], "old content") << c.name;
        }
        EXPECT_TRUE(std::regex_match(ls.back(), headerLine)) << c.name;

        auto others = otherFiles();
        if (c.oldFileKept) {
            ASSERT_EQ(others.size(), 1u) << c.name;
            EXPECT_TRUE(std::regex_match(others[0], keptName)) << others[0];
            EXPECT_EQ(readFile((dir / others[0]).string()), "old content\n");
        } else {
            EXPECT_TRUE(others.empty()) << c.name;
        }
    }

    // Nothing to keep: no renamed file appears.
    for (const auto& e : fs::directory_iterator(dir))
        fs::remove(e.path());
    FileLog log(path, true, false, true, true);
    EXPECT_TRUE(otherFiles().empty());
    EXPECT_EQ(lines(readFile(path)).size(), 1u);
}

TEST_F(FileLogTest, FileRecreatedAfterDeletionWithoutHeader)
{
    FileLog log(path, true, false, false, true);
    log.log(0, LL_ERR, "first");
    ASSERT_TRUE(fs::remove(path));
    log.log(0, LL_ERR, "second");
    auto ls = lines(readFile(path));
    ASSERT_EQ(ls.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ls[0], m, entryLine));
    EXPECT_EQ(m[7].str(), "second");
}

TEST_F(FileLogTest, EchoAndWriteFlags)
{
    testing::internal::CaptureStdout();
    FileLog log(path, false, true, false, true);
    log.log(0, LL_ERR, "to stdout only");
    std::string out = testing::internal::GetCapturedStdout();
    auto echoed = lines(out);
    ASSERT_EQ(echoed.size(), 1u) << "the header is never echoed: " << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(echoed[0], m, entryLine)) << out;
    EXPECT_EQ(m[7].str(), "to stdout only");

    // The header is written although writing to the file is off; the entry is not.
    auto ls = lines(readFile(path));
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_TRUE(std::regex_match(ls[0], headerLine));
}

TEST_F(FileLogTest, UnopenablePathKeepsWorking)
{
    std::string bad = (dir / "missing" / "dev.log").string();
    testing::internal::CaptureStdout();
    FileLog log(bad, true, true, true, true);
    EXPECT_EQ(log.log(-12, LL_ERR, "lost line"), -12);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.lastMessage, "lost line");
    EXPECT_NE(out.find("[ERR]: lost line"), std::string::npos);
    EXPECT_EQ(log.openFile(false, false), 1);
    EXPECT_EQ(log.file, nullptr);
    EXPECT_FALSE(fs::exists(bad));

    FileLog good(path, true, false, false, true);
    EXPECT_EQ(good.openFile(false, false), 0);
    EXPECT_NE(good.file, nullptr);
    EXPECT_EQ(good.openFile(false, false), 0) << "reopening while open is harmless";
    good.closeFile();
    EXPECT_EQ(good.file, nullptr);
    good.closeFile();
}

TEST(FileLogTime, Forms)
{
    EXPECT_TRUE(std::regex_match(FileLog::getLastTime(true),
                                 std::regex(R"([0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3})")));
    EXPECT_TRUE(std::regex_match(FileLog::getLastTime(false),
                                 std::regex(R"([0-9]{2}_[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3})")));
    EXPECT_TRUE(std::regex_match(FileLog::getFileTime(), std::regex(R"([0-9]{8}_[0-9]{6})")));
    EXPECT_STREQ(FileLog::levelPrefix(LL_DBG), "DBG");
    EXPECT_STREQ(FileLog::levelPrefix(7), "UNKNOWN");
}

// Threads sharing one log: every line stays whole and every message arrives exactly once.
TEST_F(FileLogTest, ConcurrentWritersProduceWholeLines)
{
    FileLog log(path, true, false, false, true);
    log.logLevel = 3;
    constexpr int threads = 8, perThread = 150;
    const std::string payload(700, 'p'); // beyond the first format buffer
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                if (i % 2)
                    log.log(0, LL_MSG, "t%d-%d %s end", t, i, payload.c_str());
                else
                    log.log(0, LL_DBG, "t" + std::to_string(t) + "-" + std::to_string(i) + " " + payload + " end");
            }
        });
    for (auto& th : pool)
        th.join();

    auto ls = lines(readFile(path));
    ASSERT_EQ(ls.size(), 1u + threads * perThread);
    std::set<std::string> seen;
    const std::regex msgForm("(t[0-9]+-[0-9]+) p{700} end");
    for (size_t i = 1; i < ls.size(); ++i) {
        std::smatch m, mm;
        ASSERT_TRUE(std::regex_match(ls[i], m, entryLine)) << "line " << i;
        const std::string msg = m[7].str();
        ASSERT_TRUE(std::regex_match(msg, mm, msgForm)) << "line " << i;
        EXPECT_TRUE(seen.insert(mm[1].str()).second) << "duplicate " << mm[1].str();
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * perThread));
}

} // namespace

// ---------------------------------------------------------------------------------------
// Lines without time, the level-only printf form and buffer dumps

namespace {

std::vector<uint8_t> counting(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// The dump of a buffer through the stream overload, as lines.
std::vector<std::string> dumpLines(FileLog& log, const std::vector<uint8_t>& bytes, uint64_t maxBytes, bool chars)
{
    char* text = nullptr;
    size_t length = 0;
    FILE* stream = open_memstream(&text, &length);
    log.logBuffer(stream, bytes.data(), bytes.size(), maxBytes, chars);
    fclose(stream);
    std::vector<std::string> out;
    std::istringstream in(std::string(text, length));
    free(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Offset of the first byte a dump line shows (its first hex pair), or -1 for other lines.
long lineOffset(const std::string& line)
{
    if (line.size() < 5 || line.compare(0, 3, "   ") != 0 || !isxdigit(line[3]))
        return -1;
    return std::stol(line.substr(3, 2), nullptr, 16);
}

} // namespace

TEST_F(FileLogTest, DumpLineForms)
{
    FileLog log(path, true, false, false, true);
    // Ten bytes with the character column: hex pairs, blanks up to column 51 of the line (54
    // with the three leading blanks), the bar, one character per byte, one closing blank.
    std::vector<uint8_t> ten = {0x00, 0x41, 0x7f, 0x80, 0x20, 0x21, 0xff, 0x0a, 0x61, 0x39};
    std::string hex = "00 41 7f 80 20 21 ff 0a 61 39 ";
    std::string expected = "   " + hex + std::string(51 - hex.size(), ' ') + "|.A\x7f..!..a9" + " ";
    EXPECT_EQ(dumpLines(log, ten, 0, true), std::vector<std::string>{expected});
    // Without it the line ends at column 51.
    EXPECT_EQ(dumpLines(log, ten, 0, false),
              std::vector<std::string>{"   " + hex + std::string(51 - hex.size(), ' ') + " "});
    // Sixteen bytes fill the hex columns; 33 bytes and more end with the count.
    auto lines = dumpLines(log, counting(33), 0, false);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "   00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f    " + std::string(1, ' '));
    EXPECT_EQ(lines[2].substr(0, 6), "   20 ");
    EXPECT_EQ(lines[3], "   Bytes: 33");
    // An empty buffer writes nothing; with the dump flag off only the count is written.
    EXPECT_TRUE(dumpLines(log, {}, 0, true).empty());
    log.dumpContents = false;
    EXPECT_EQ(dumpLines(log, counting(10), 0, true), std::vector<std::string>{"   Bytes: 10"});
}

TEST_F(FileLogTest, DumpCutsLongBuffers)
{
    FileLog log(path, true, false, false, true);
    struct Case {
        size_t size;
        uint64_t maxBytes;
        std::vector<long> offsets; // of the hex lines, -2 for the skip line
        bool countLine;
    };
    const Case cases[] = {
        // Head 125 bytes: lines from 0 to 112, then the tail from 1000 - 125 = 875.
        {1000, 250, {0, 16, 32, 48, 64, 80, 96, 112, -2, 875, 891, 907, 923, 939, 955, 971, 987}, true},
        // Fits the maximum: every line.
        {100, 250, {0, 16, 32, 48, 64, 80, 96}, true},
        // 0 takes the log's own maximum (250).
        {1000, 0, {0, 16, 32, 48, 64, 80, 96, 112, -2, 875, 891, 907, 923, 939, 955, 971, 987}, true},
        // Head 8: the line at 0, then the tail from 40 - 8 = 32.
        {40, 16, {0, -2, 32}, true},
        // A tail start that is not a multiple of 16: head 20, tail from 50.
        {70, 40, {0, 16, -2, 50, 66}, true},
        {32, 250, {0, 16}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " max " + std::to_string(c.maxBytes));
        auto bytes = counting(c.size);
        auto lines = dumpLines(log, bytes, c.maxBytes, true);
        // The bytes count up, so a line's first hex pair is its offset modulo 256.
        std::vector<long> offsets;
        for (const std::string& line : lines) {
            if (line == "          ----- SKIPPED DATA -----")
                offsets.push_back(-2);
            else if (line.compare(0, 10, "   Bytes: ") != 0)
                offsets.push_back(lineOffset(line));
        }
        std::vector<long> expected;
        for (long offset : c.offsets)
            expected.push_back(offset < 0 ? offset : offset & 0xff);
        EXPECT_EQ(offsets, expected);
        EXPECT_EQ(!lines.empty() && lines.back() == "   Bytes: " + std::to_string(c.size), c.countLine);
        // The last dump line ends at the buffer's end: its character column holds the rest.
        const std::string& lastDump = lines[lines.size() - (c.countLine ? 2 : 1)];
        const size_t rest = c.size - static_cast<size_t>(c.offsets.back());
        EXPECT_EQ(lastDump.size(), 3 + 52 + rest + 1) << lastDump;
    }
}

TEST_F(FileLogTest, BufferHeaderNoTimeAndLevelOnlyForm)
{
    FileLog log(path, true, false, false, true);
    log.logLevel = LL_MSG;
    std::vector<uint8_t> bytes = {1, 2, 3};
    // Filtered: nothing written, 0.
    EXPECT_EQ(log.logBuffer(-7, LL_DBG, bytes.data(), bytes.size(), "never", false, 0, false), 0);
    EXPECT_EQ(log.logBuffer(-7, LL_ERR, bytes.data(), bytes.size(), "Sent: ", false, 0, true), -7);
    EXPECT_EQ(log.logBuffer(5, LL_MSG, bytes.data(), bytes.size(), nullptr, false, 0, false), 5);
    log.logNoTime(LL_MSG, "raw text");
    log.logNoTime(LL_DBG, "filtered");
    log.logNoTime(LL_ERR, " and more\n");
    EXPECT_EQ(log.log(LL_MSG, "value %d of %s", 42, "x"), 0);
    EXPECT_EQ(log.log(LL_DBG, "filtered %d", 1), 0);

    auto all = lines(readFile(path));
    ASSERT_EQ(all.size(), 6u);
    std::smatch m;
    // The same-line header runs into the dump line.
    ASSERT_TRUE(std::regex_match(all[1], m, std::regex(R"(\([0-9_:.]+\) \[ERR\]: Sent:    01 02 03 +)")));
    EXPECT_EQ(all[1].size(), all[1].find("Sent: ") + 6 + 3 + 51 + 1);
    ASSERT_TRUE(std::regex_match(all[2], m, entryLine));
    EXPECT_EQ(m[6], "MSG");
    EXPECT_EQ(m[7], "Buffer:");
    EXPECT_EQ(all[3].substr(0, 12), "   01 02 03 ");
    EXPECT_EQ(all[4], "raw text and more");
    ASSERT_TRUE(std::regex_match(all[5], m, entryLine));
    EXPECT_EQ(m[6], "MSG");
    EXPECT_EQ(m[7], "value 42 of x");
}
