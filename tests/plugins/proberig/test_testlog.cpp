// The device tests' own log: the exact line format in the file and on standard output, the
// dropped debug level, raising logged errors, a log that cannot be written, and splitting
// texts at a delimiter.
#include <regex>
#include <stdexcept>

#include "tempdir.h"
#include "testlog.h"

using namespace prbtest;

namespace {

// Checks the shape only, not the ranges: 99:99:99 would match as a time as well.
const std::string kTime = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";

using ProberigLog = InTempDir;

} // namespace

TEST_F(ProberigLog, LinesHaveTimeLevelAndMessageInFileAndOnStdout)
{
    testing::internal::CaptureStdout();
    logInfo("first");
    logWarning("second: ü");
    logError("third");
    // Ends the capture, so the line written to other.txt below is not part of the comparison with
    // the log.
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::regex expected(kTime + "  -  INFO  -  first\n" + kTime + "  -  WARNING  -  second: ü\n" + kTime +
                              "  -  ERROR  -  third\n");
    // regex_match covers the whole text, so an additional line or a missing line end fails too.
    EXPECT_TRUE(std::regex_match(logText(), expected)) << logText();
    EXPECT_EQ(printed, logText());

    log("own", "LEVEL", path("other.txt"), "|");
    // The separator is escaped because a bare | means "or" in a regular expression.
    EXPECT_TRUE(std::regex_match(readText(path("other.txt")), std::regex(kTime + "\\|LEVEL\\|own\n")));
    EXPECT_TRUE(std::regex_match(getCurrentTimeAsString(), std::regex(kTime)));
}

TEST_F(ProberigLog, DebugLeavesNoTrace)
{
    testing::internal::CaptureStdout();
    logDebug("hidden");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Not even an empty file may appear, which shows that the debug call does not open the log.
    EXPECT_FALSE(std::filesystem::exists(path("log_file.txt")));
}

TEST_F(ProberigLog, ThrowAndLogRunTimeLogsFirstThenThrowsTheMessageAlone)
{
    testing::internal::CaptureStdout();
    // Stays empty if nothing is thrown, and then the comparison below fails.
    std::string what;
    try {
        throwAndLogRunTime("Empty test key");
    } catch (const std::runtime_error& error) {
        what = error.what();
    }
    // The text is dropped; the call is needed to end the capture.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(what, "Empty test key");
    EXPECT_TRUE(std::regex_match(logText(), std::regex(kTime + "  -  ERROR  -  throwAndLogRunTime  -  Empty test key\n")))
        << logText();
}

TEST_F(ProberigLog, UnwritableLogIsSkippedAndErrorsStillThrow)
{
    // The log's name is taken by a folder, and another log lies in a missing folder.
    std::filesystem::create_directory(path("log_file.txt"));
    testing::internal::CaptureStdout();
    logWarning("lost");
    log("lost", "INFO", path("missing/log.txt"), "  -  ");
    const std::string first = thrownText([] { throwAndLogRunTime("still thrown"); });
    const std::string second = thrownText([&] { throwAndLogRunTime("here too", path("missing/log.txt")); });
    // A line that cannot go to the file is not printed either, and this holds for the errors as
    // well.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(first, "still thrown");
    EXPECT_EQ(second, "here too");
    EXPECT_TRUE(std::filesystem::is_directory(path("log_file.txt")));
    // Logging must not create the folders leading to its file.
    EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

TEST(ProberigSplitString, PartsBetweenDelimitersKeepEmptyOnes)
{
    struct Case {
        std::string text, delimiter;
        std::vector<std::string> parts;
    };
    // The number of parts is one more than the number of delimiters found: "a:b:" has two and
    // gives three parts, the last one empty. An empty delimiter splits nothing and returns the
    // text whole.
    const std::vector<Case> cases = {
        {"a:b:", ":", {"a", "b", ""}},
        {"", ":", {""}},
        {"abc", ":", {"abc"}},
        {"DIGTEST:maxCountBadPixels", ":", {"DIGTEST", "maxCountBadPixels"}},
        {"::", ":", {"", "", ""}},
        {"a::b:c", "::", {"a", "b:c"}},
        {"a", "", {"a"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(splitString(c.text, c.delimiter), c.parts) << c.text << " at " << c.delimiter;
}
