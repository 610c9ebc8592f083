// Joined texts, stripping, the separated stream and paths.
#include "embed_env.h"
#include "py_logger.h"
#include "py_strings.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Values of different types go through one join: text, numbers, bools as words, and log levels by
// name.
TEST(StdStringJoin, WritesEachValueKind)
{
    EXPECT_EQ(StdString::join(" ", "a", 5).str(), "a 5");
    EXPECT_EQ(StdString::join(", ", "x", true).str(), "x, true");
    EXPECT_EQ(StdString::join(" ", "flag", false).str(), "flag false");
    EXPECT_EQ(StdString::join(" ", std::string("s"), StdString("t"), Py::Log::DEBUG).str(), "s t DEBUG");
    // 15 is cast straight to a level and comes out as NOTSET, not as a number.
    EXPECT_EQ(StdString::join(" ", static_cast<Py::Log::Level>(15)).str(), "NOTSET");
    // A null text adds no characters and must not crash. A separator written after it would stand
    // at the left end and be stripped, so the result is just "b".
    EXPECT_EQ(StdString::join(" ", static_cast<const char*>(nullptr), "b").str(), "b");
}

TEST(StdStringJoin, StripsTheSeparatorAtBothEnds)
{
    EXPECT_EQ(StdString::join(" ", " a").str(), "a");
    // A lone separator is made only of separator characters: stripping leaves it.
    EXPECT_EQ(StdString::join(" ", "").str(), " ");
    // An empty separator gives stripping an empty set, so the parts run together untouched.
    EXPECT_EQ(StdString::join("", "a", "b").str(), "ab");
    // The separator is stripped as a set of characters, not as a whole: " ,a" starts with a space
    // and then a comma, the reverse of ", ", and still loses both. The separator between the parts
    // stays.
    EXPECT_EQ(StdString::join(", ", " ,a", "b, ").str(), "a, b");
}

TEST(StdStringStrip, CharacterSets)
{
    struct Case
    {
        const char* text;
        const char* set;
        const char* left;
        const char* right;
    };
    // Stripping takes characters of the set in whatever order they come: "xyxab" loses x, y, x on
    // the left. Text made only of such characters ("xyx") stays whole, and an empty set strips
    // nothing.
    const Case cases[] = {
        {"xyxab", "xy", "ab", "xyxab"},
        {"xyx", "xy", "xyx", "xyx"},
        {"abyx", "xy", "abyx", "ab"},
        {"", "xy", "", ""},
        {"  a  ", "", "  a  ", "  a  "},
        {" \ta\t ", " \t", "a\t ", " \ta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each direction starts from a new StdString, so neither result depends on the other call.
        EXPECT_EQ(StdString(c.text).lstrip(c.set).str(), c.left);
        EXPECT_EQ(StdString(c.text).rstrip(c.set).str(), c.right);
    }
    EXPECT_EQ(StdString("x").assign("y").str(), "y");
}

TEST(StdStringStream, SeparatorAfterEveryItem)
{
    StdStringStream withSeparator("", ";");
    withSeparator << "a" << "b";
    // The separator after the last item does not show in str(), and an empty first text leaves no
    // ";" in front.
    EXPECT_EQ(withSeparator.str().str(), "a;b");

    StdStringStream without("");
    without << "a" << "b" << 3 << true;
    EXPECT_EQ(without.str().str(), "ab3true");

    // A first text that is not empty counts as an item and gets its separator too.
    StdStringStream first("head", " ");
    first << 1;
    EXPECT_EQ(first.str().str(), "head 1");
}

TEST(StdPathText, BackslashesBecomeSlashes)
{
    EXPECT_EQ(normalize_path_separator("a\\b\\c"), "a/b/c");
    EXPECT_EQ(normalize_path_separator(nullptr), "");
    StdPath other("x\\y");
    StdPath p;
    p = other;
    EXPECT_EQ(p.string(), "x/y");
}

TEST(StdPathAdd, AppendsAndReplaces)
{
    StdPath p("logs");
    p.add("x.log");
    EXPECT_EQ(p.string(), "logs/x.log");
    StdPath q("logs");
    // An absolute path replaces what was there instead of being appended.
    q.add(std::string("/abs/file"));
    EXPECT_EQ(q.string(), "/abs/file");
    StdPath r("a");
    r.add(std::wstring(L"ab"));
    EXPECT_EQ(r.string(), "a/ab");
    StdPath s("a");
    s.add(std::string("b\\c"));
    EXPECT_EQ(s.string(), "a/b/c");
    StdPath t("a");
    t.add(std::filesystem::path("d"));
    EXPECT_EQ(t.string(), "a/d");
}

TEST(StdPathWide, NonAsciiPathsStayTheSamePath)
{
    // UTF-8 both ways; bytes that are not UTF-8 survive the round trip too.
    const std::string texts[] = {"/tmp/plain.log", "/tmp/d\xC3\xA9j\xC3\xA0/\xE6\x97\xA5\xE6\x9C\xAC.log",
                                 "/tmp/\xF0\x9F\x98\x80", "/tmp/bad\xFF\xFE/x", "/tmp/trunc\xC3"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        StdPath p(text);
        const std::wstring wide = p.wstring();
        StdPath back;
        back.add(wide);
        // The path went to wide text and back through add on an empty path, so a byte lost either
        // way shows here.
        EXPECT_EQ(back.string(), text);
    }
    // The round trip alone would pass with any reversible mapping; this pins real code points: C3
    // A9 is U+00E9.
    EXPECT_EQ(StdPath("/tmp/d\xC3\xA9").wstring(), L"/tmp/d\u00E9");
    StdPath fromWide("/tmp");
    fromWide.add(std::wstring(L"\u65E5.log"));
    EXPECT_EQ(fromWide.string(), "/tmp/\xE6\x97\xA5.log");
}

TEST(StdPathDirs, CurrentAbsoluteAndDirName)
{
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    // Compared with the system's answer, not dir.path, which may differ when the temporary folder
    // is reached through a symbolic link.
    EXPECT_EQ(StdPath::currentPath().string(), std::filesystem::current_path().string());
    EXPECT_EQ(StdPath("f.log").abs().string(), std::filesystem::current_path().string() + "/f.log");
    // The working directory belongs to the whole process, so it is put back for later tests.
    std::filesystem::current_path(previous);
    EXPECT_EQ(StdPath("logs/x.log").dirName(), "logs");
}

TEST(StdPathDirs, CreateDirIfNoExistsOneLevel)
{
    TempDir dir;
    StdPath logFile(dir.path + "/logs/x.log");
    EXPECT_TRUE(logFile.createDirIfNoExists());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path + "/logs"));
    // A second call finds the folder there and still reports success.
    EXPECT_TRUE(logFile.createDirIfNoExists());

    // Something that exists counts, a plain file too.
    std::ofstream(dir.path + "/plain").put('x');
    EXPECT_TRUE(StdPath(dir.path + "/plain/x.log").createDirIfNoExists());

    // One level only.
    EXPECT_THROW(StdPath(dir.path + "/a/b/c.log").createDirIfNoExists(), std::filesystem::filesystem_error);
    // The failed call must not leave the upper folder behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/a"));

    // A bare file name lives in the current directory.
    EXPECT_TRUE(StdPath("x.log").createDirIfNoExists());
}

} // namespace
