#include "inifile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class IniFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("zv_ini_" + std::to_string(getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        path = (dir / "test.ini").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    void writeFile(const std::string& content)
    {
        std::ofstream out(path, std::ios::binary);
        out << content;
    }
    std::string readFile()
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::vector<std::string> keysOf(const std::vector<IniItem>& items)
    {
        std::vector<std::string> keys;
        for (const IniItem& i : items)
            keys.push_back(i.key);
        return keys;
    }

    fs::path dir;
    std::string path;
};

TEST_F(IniFileTest, LoadSplitsLinesIntoItems)
{
    writeFile("top=1\r\n"
              "\r\n"
              "   \r\n"
              "[S]\r\n"
              "key=a=b\r\n"
              "alone\r\n"
              " k = v \r\n"
              ";note=x\r\n"
              "\ttab=1\t\n"
              "[AB]\n"
              "x=1\n"
              "[S]\n"
              "key=second\n"
              "[]\n"
              "empty=1\n"
              "[T]x\n"
              "e=\n"
              "[\n");
    IniFile ini(path, "=");
    ASSERT_EQ(ini.load(), 0);

    EXPECT_EQ(ini.get("!", "top"), "1");
    EXPECT_EQ(ini.get("S", "key"), "second"); // the later line wins
    EXPECT_TRUE(ini.itemExists("S", "alone"));
    EXPECT_EQ(ini.get("S", "alone", "def"), "");
    EXPECT_EQ(ini.get("S", "k "), " v"); // only the ends of the whole line are trimmed
    EXPECT_EQ(ini.get("S", ";note"), "x"); // no comments
    EXPECT_EQ(ini.get("S", "\ttab"), "1\t");
    EXPECT_EQ(ini.get("AB", "x"), "1");
    EXPECT_EQ(ini.get("", "empty"), "1");
    EXPECT_EQ(ini.get("T]", "e", "def"), ""); // a header loses its last character, whatever it is
    EXPECT_EQ(ini.get("T]", "[", "def"), ""); // a lone "[" is a key
    EXPECT_FALSE(ini.itemExists("S", "missing"));
    EXPECT_EQ(ini.get("S", "missing", "def"), "def");

    // Header lines read, a repeated one twice, the empty one too.
    EXPECT_EQ(ini.getSectionCount(), 5);
    // The repeated key keeps the order of its later line.
    EXPECT_EQ(keysOf(ini.getSectionItems("S")), (std::vector<std::string>{"alone", "k ", ";note", "\ttab", "key"}));
}

TEST_F(IniFileTest, MultiCharacterSeparator)
{
    writeFile("[S]\na: b: c\nplain\n");
    IniFile ini(path, ": ");
    ASSERT_EQ(ini.load(), 0);
    EXPECT_EQ(ini.get("S", "a"), "b: c");
    EXPECT_TRUE(ini.itemExists("S", "plain"));
    ASSERT_EQ(ini.save(), 0);
    EXPECT_EQ(readFile(), "[S]\r\na: b: c\r\nplain: \r\n");
}

TEST_F(IniFileTest, TypedReads)
{
    IniFile ini(path, "=");
    struct Case {
        std::string value;
        int32_t asInt;
        double asDouble;
    };
    const Case cases[] = {
        {"0x1F", 31, 31.0},   {"0xZZ", -7, -7.0}, {"42abc", 42, 42.0},   {"1.5", 1, 1.5},
        {"abc", -7, -7.0},    {"", -7, -7.0},     {"0x", -7, -7.0},      {"0X10", 0, 0.0},
        {"-12", -12, -12.0},  {"0xFFFFFFFF", -7, 4294967295.0},
    };
    for (const Case& c : cases) {
        ini.set("N", "v", c.value);
        EXPECT_EQ(ini.getInt("N", "v", -7), c.asInt) << c.value;
        // A negative default cannot be an unsigned hexadecimal default: it becomes 0 for
        // "0x" values, everywhere else it stays.
        double expectedDouble = c.asDouble;
        if (c.value.rfind("0x", 0) == 0 && c.asDouble == -7.0)
            expectedDouble = 0.0;
        EXPECT_DOUBLE_EQ(ini.getDouble("N", "v", -7.0), expectedDouble) << c.value;
    }
    EXPECT_DOUBLE_EQ(ini.getDouble("N", "missing", 2.5), 2.5);
    ini.set("N", "v", "0xZZ");
    EXPECT_DOUBLE_EQ(ini.getDouble("N", "v", 1e30), 18446744073709551615.0);
    EXPECT_DOUBLE_EQ(ini.getDouble("N", "v", std::nan("")), 0.0);

    struct BoolCase {
        std::string value;
        bool expected;
    };
    const BoolCase bools[] = {{"true", true}, {"1", true}, {"TRUE", false}, {"yes", false}, {"0", false}};
    for (const BoolCase& c : bools) {
        ini.set("B", "v", c.value);
        EXPECT_EQ(ini.getBool("B", "v", true), c.expected) << c.value;
    }
    ini.set("B", "v", "");
    EXPECT_TRUE(ini.getBool("B", "v", true));
    EXPECT_FALSE(ini.getBool("B", "missing", false));
}

TEST_F(IniFileTest, SaveWritesSortedSectionsWithCrLf)
{
    IniFile ini(path, "=");
    ini.set("S", "b", "1");
    ini.set("!", "top", "x");
    ini.set("S", "a", 2);
    ini.set("AB", "k", 0.5);
    ini.set("A", "k", "v");
    ASSERT_EQ(ini.save(), 0);
    EXPECT_EQ(readFile(), "top=x\r\n"
                          "\n[AB]\r\nk=0.500000\r\n"
                          "\n[A]\r\nk=v\r\n"
                          "\n[S]\r\na=2\r\nb=1\r\n");

    // Read back: same values, and the "!" items stay header-less.
    IniFile back(path, "=");
    ASSERT_EQ(back.load(), 0);
    EXPECT_EQ(back.get("!", "top"), "x");
    EXPECT_EQ(back.get("AB", "k"), "0.500000");
    EXPECT_EQ(back.getInt("S", "a", 0), 2);
    EXPECT_EQ(back.getSectionCount(), 3);

    // A first item outside "!" gets its header without a blank line in front.
    IniFile other(path, "=");
    other.set("S", "k", "v");
    ASSERT_EQ(other.save(), 0);
    EXPECT_EQ(readFile(), "[S]\r\nk=v\r\n");
}

TEST_F(IniFileTest, OrderOfItems)
{
    writeFile("[S]\nb=1\na=2\n");
    IniFile ini(path, "=");
    ASSERT_EQ(ini.load(), 0);
    EXPECT_EQ(ini.getSectionKeys("S"), (std::vector<std::string>{"b", "a"}));
    ini.set("S", "c", "3");       // new: its order is the item count before it (2)
    ini.set("S", "b", "changed"); // existing: keeps its order
    EXPECT_EQ(ini.getSectionKeys("S"), (std::vector<std::string>{"b", "a", "c"}));
    auto items = ini.getSectionItems("S");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].order, 0);
    EXPECT_EQ(items[0].value, "changed");
    EXPECT_EQ(items[2].order, 2);
    EXPECT_TRUE(ini.getSectionItems("s").empty()); // exact, case-sensitive section names

    ASSERT_EQ(ini.save(), 0);
    EXPECT_EQ(readFile(), "[S]\r\na=2\r\nb=changed\r\nc=3\r\n");
}

TEST_F(IniFileTest, RemoveAndSectionCount)
{
    writeFile("[A]\nx=1\n[B]\ny=1\nz=2\n[C]\n");
    IniFile ini(path, "=");
    ASSERT_EQ(ini.load(), 0);
    EXPECT_EQ(ini.getSectionCount(), 3); // the empty section C counts after loading
    ini.remove("A", "x");
    EXPECT_FALSE(ini.itemExists("A", "x"));
    EXPECT_EQ(ini.getSectionCount(), 1); // only B holds items now
    ini.set("D", "k", "v");
    EXPECT_EQ(ini.getSectionCount(), 2);
    ini.removeSection("B");
    EXPECT_FALSE(ini.itemExists("B", "y"));
    EXPECT_FALSE(ini.itemExists("B", "z"));
    EXPECT_EQ(ini.getSectionCount(), 1);
    ini.remove("nope", "nope"); // harmless
    EXPECT_EQ(ini.getSectionCount(), 1);
}

TEST_F(IniFileTest, LongLinesAreReadWhole)
{
    std::string longValue(20000, 'v');
    std::string longKey(17000, 'k');
    writeFile("[S]\r\nlong=" + longValue + "\r\n" + longKey + "=1\r\nafter=2\r\nlast=" + longValue);
    IniFile ini(path, "=");
    ASSERT_EQ(ini.load(), 0);
    EXPECT_EQ(ini.get("S", "long"), longValue);
    EXPECT_EQ(ini.get("S", longKey), "1");
    EXPECT_EQ(ini.get("S", "after"), "2");
    EXPECT_EQ(ini.get("S", "last"), longValue); // no line end at the end of the file
    EXPECT_EQ(ini.getSectionKeys("S").size(), 4u);
}

TEST_F(IniFileTest, FilesThatCannotBeUsed)
{
    IniFile ini((dir / "missing.ini").string(), "=");
    ini.set("S", "k", "v");
    EXPECT_EQ(ini.load(), -5);
    EXPECT_EQ(ini.lastError(), "Cannot open file " + (dir / "missing.ini").string());
    EXPECT_FALSE(ini.itemExists("S", "k")); // emptied before opening

    // A directory opens but cannot be read: no silent empty success.
    writeFile("[S]\nk=v\n");
    IniFile loaded(path, "=");
    ASSERT_EQ(loaded.load(), 0);
    EXPECT_EQ(loaded.load(dir.c_str()), -5);
    EXPECT_EQ(loaded.lastError(), "Cannot read file " + dir.string());
    EXPECT_FALSE(loaded.itemExists("S", "k"));

    IniFile writer(path, "=");
    writer.set("S", "k", "v");
    std::string badPath = (dir / "no" / "such" / "x.ini").string();
    EXPECT_EQ(writer.save(badPath.c_str()), -5);
    EXPECT_EQ(writer.lastError(), "Cannot open file " + badPath + " (No such file or directory)");
    EXPECT_TRUE(writer.itemExists("S", "k"));

    // A device is no file to replace: refused before anything is written.
    if (fs::exists("/dev/full")) {
        EXPECT_EQ(writer.save("/dev/full"), -5);
        EXPECT_EQ(writer.lastError(), "Cannot open file /dev/full (Not a regular file)");
    }

    // An explicit path overrides the stored one for load and save.
    IniFile elsewhere((dir / "unused.ini").string(), "=");
    EXPECT_EQ(elsewhere.load(path.c_str()), 0);
    EXPECT_EQ(elsewhere.get("S", "k"), "v");
}

TEST_F(IniFileTest, GetlineGrowsBuffers)
{
    std::string line1(300, 'a');
    writeFile(line1 + "\nshort\nend");
    FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);

    // No buffer given: getline allocates one, the caller frees it.
    char* buf = nullptr;
    size_t size = 0;
    EXPECT_EQ(IniFile::getline(f, &buf, &size), 301);
    EXPECT_EQ(std::string(buf), line1 + "\n");
    EXPECT_GE(size, 302u);
    std::free(buf);

    // A small caller buffer grows and stays the caller's.
    size = 8;
    buf = static_cast<char*>(std::malloc(size));
    EXPECT_EQ(IniFile::getline(f, &buf, &size), 6);
    EXPECT_STREQ(buf, "short\n");
    EXPECT_GE(size, 61u);
    EXPECT_EQ(IniFile::getline(f, &buf, &size), 3);
    EXPECT_STREQ(buf, "end");
    EXPECT_EQ(IniFile::getline(f, &buf, &size), -1); // end of file
    EXPECT_NE(buf, nullptr);                         // the caller's buffer is kept
    std::free(buf);

    errno = 0;
    EXPECT_EQ(IniFile::getline(f, nullptr, &size), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(IniFile::getline(f, &buf, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    buf = nullptr;
    errno = 0;
    EXPECT_EQ(IniFile::getline(nullptr, &buf, &size), -1);
    EXPECT_EQ(errno, EINVAL);
    std::fclose(f);
}

TEST_F(IniFileTest, PrintListsItems)
{
    IniFile ini(path, ":");
    ini.set("S", "k", "v");
    ini.set("!", "a", "b");
    testing::internal::CaptureStdout();
    EXPECT_EQ(ini.print(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "!: a=b\nS: k=v\n");
}

} // namespace
