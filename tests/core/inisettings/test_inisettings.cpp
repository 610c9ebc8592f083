// INI settings store: the accepted file form, typed reads, path lists (including the older
// list form of the main file), repeated values (sets replace, addString appends), saving and
// the refusals of bad files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "settings/SettingsMem.h"
#include "settings/inisettings.h"
#include "zverrors.h"

namespace fs = std::filesystem;

namespace {

// Checks the INI store through real files: each test gets a fresh folder, writes exact bytes into
// it, runs a store's load, reads, sets and save, and compares both the answers and the bytes on
// disk. SetUp makes the folder and TearDown removes it, so tests share no files and can run in any
// order. The store keeps its content in memory, and only load and save touch the file, which is
// why many tests use a second store on the same path to prove what was really written.
class IniTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps parallel test processes apart and the test name keeps tests of one
        // process apart.
        dir = fs::temp_directory_path() / ("zv_ini_" + std::to_string(getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same id and name may have left, so that a test for a
        // missing file starts without it.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    // Runs after a failed ASSERT as well, so an early return from a test body leaves no folder
    // behind.
    void TearDown() override { fs::remove_all(dir); }

    // Binary mode keeps CR LF and NUL bytes exactly as given. The temporary stream closes at the
    // end of its statement, so the bytes are written out before the caller gets the path.
    std::string write(const std::string& name, const std::string& bytes)
    {
        std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // A file that cannot be opened gives an empty string here, so a comparison with expected text
    // fails rather than throws.
    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir;
};

// Returns the items even when the lookup fails, so callers can check that a miss yields an empty
// list as well as a code.
std::vector<std::string> pathItems(const zv::ISettings& store, const char* path, int32_t* rc = nullptr)
{
    zv::StrList list;
    int32_t code = store.getPathItemsList(path, &list);
    if (rc)
        *rc = code;
    return list.vect();
}

using Strings = std::vector<std::string>;

} // namespace

TEST_F(IniTest, AcceptedFormWithBomCrLfCommentsAndStrayLines)
{
    // The section line has blanks inside the brackets and text after them; it must still give the
    // name "Settings". The later [settings] must become a section of its own, not a continuation
    // of the first.
    const std::string text =
        "\xEF\xBB\xBF"
        "; leading comment\r\n"
        "top = before any section\r\n"
        "\r\n"
        "  [ Settings ]  trailing text\r\n"
        "# hash comment\r\n"
        "   Splash = false   \r\n"
        "this line has no equals sign\r\n"
        "= starts with equals\r\n"
        "Quoted = \"a b\"\r\n"
        "Empty =\r\n"
        "LogRotateCount=7\r\n"
        "[settings]\r\n"
        "Splash = true\r\n";
    // The string from write() dies at the end of this statement while load() needs the path on the
    // next, so this relies on the store keeping its own copy.
    zv::SettingsIni ini(write("a.ini", text).c_str());
    ASSERT_EQ(ini.load(), 0) << ini.getLastError();

    struct Case {
        const char* section;
        const char* key;
        const char* expected; // nullptr: missing
    };
    const Case cases[] = {
        {"", "top", "before any section"},
        {"Settings", "Splash", "false"},
        {"settings", "Splash", "true"},          // names are case-sensitive
        {"Settings", "Quoted", "\"a b\""},       // quotes stay
        {"Settings", "Empty", ""},
        {"Settings", "LogRotateCount", "7"},
        {"Settings", "this line has no equals sign", nullptr},
        {"Settings", "", nullptr},
        {"Settings", "; leading comment", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(ini.itemExists(c.section, c.key), c.expected != nullptr);
        // The default is not an empty text, so a key with an empty value ("Empty") can be told
        // from a missing one.
        EXPECT_EQ(ini.getString(c.section, c.key, "<default>"), c.expected ? c.expected : "<default>");
    }
    // The defaults here and in the next check differ from the stored values, so falling back to
    // them would fail the test.
    EXPECT_FALSE(ini.getBool("Settings", "Splash", true));
    EXPECT_EQ(ini.getInt("Settings", "LogRotateCount", 10), 7);
    EXPECT_STREQ(ini.getLastError(), "");
}

TEST_F(IniTest, TypedReadsTakeTheDefaultForTextsThatAreNotTheType)
{
    std::string text = "[V]\n";
    const char* values[] = {"31",  "0x1F", "0X1f", "0x",   "12abc", "-5",   "",    "1.5",   "2.5e3", "1.5x",
                            "yes", "Y",    "on",   "OFF",  "maybe", "0",    "f",   " 7 ",   "4294967297"};
    // Keys are numbered by position in the array: k0 holds 31 and k17 holds " 7 ". Inserting a
    // value in the middle shifts every later row of the table below.
    for (size_t i = 0; i < std::size(values); ++i)
        text += "k" + std::to_string(i) + " = " + values[i] + "\n";
    // Seventy digits fit no 32-bit integer, and the number read refuses them too, although a
    // double could hold that size.
    text += "long = " + std::string(70, '1') + "\n";
    zv::SettingsIni ini(write("v.ini", text).c_str());
    ASSERT_EQ(ini.load(), 0);

    struct Case {
        const char* key;
        int32_t asInt;
        double asDouble;
        int asBool; // -1: the default
    };
    // Neither default equals any value in the table, so a result of -99 or -0.5 can only mean that
    // the text was refused.
    const int32_t di = -99;
    const double dd = -0.5;
    // In these rows the bool read goes by how the text begins, not by its number: 0x1F gives
    // false, 12abc gives true, and 31 gives the default. k18 is 2^32 + 1, so its low 32 bits are
    // 1, while the double keeps the whole value.
    const Case cases[] = {
        {"k0", 31, 31.0, -1},   {"k1", 31, 31.0, 0},   {"k2", 31, 31.0, 0},     {"k3", di, dd, 0},
        {"k4", di, dd, 1},      {"k5", -5, -5.0, -1},  {"k6", di, dd, -1},      {"k7", di, 1.5, 1},
        {"k8", di, 2500.0, -1}, {"k9", di, dd, 1},     {"k10", di, dd, 1},      {"k11", di, dd, 1},
        {"k12", di, dd, 1},     {"k13", di, dd, 0},    {"k14", di, dd, -1},     {"k15", 0, 0.0, 0},
        {"k16", di, dd, 0},     {"k17", 7, 7.0, -1},   {"k18", 1, 4294967297.0, -1}, // cut to 32 bits
        {"long", di, dd, 1},    {"missing", di, dd, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ini.getInt("V", c.key, di), c.asInt);
        EXPECT_DOUBLE_EQ(ini.getDouble("V", c.key, dd), c.asDouble);
        // Asked with both defaults, because a single call could not tell a fallback from a stored
        // value that happens to match.
        if (c.asBool < 0) {
            EXPECT_TRUE(ini.getBool("V", c.key, true));
            EXPECT_FALSE(ini.getBool("V", c.key, false));
        } else {
            // The default passed is the opposite of the expected answer: for asBool 1 it is false,
            // for 0 it is true. A read that falls back therefore fails.
            EXPECT_EQ(ini.getBool("V", c.key, c.asBool == 0), c.asBool == 1);
        }
    }
}

TEST_F(IniTest, PathListsInTheCurrentAndTheOlderForm)
{
    const std::string text = "[Hwlibs]\n"
                             "Hwlib = hwlibs/a.so\n"
                             "Hwlib = hwlibs/b.so\n"
                             "[Plugins]\n"
                             "Plugins = plugins/x.so\n"
                             "Plugin = plugins/old.so\n"
                             "Plugins = plugins/y.so\n";
    zv::SettingsIni ini(write("zarvo.ini", text).c_str());
    ASSERT_EQ(ini.load(), 0);

    struct Case {
        const char* path;
        int32_t rc;
        Strings items;
    };
    // A path is "section:key"; without a colon the section's name also serves as the key. So
    // "Plugins" finds the two Plugins lines and skips Plugin, while "Hwlibs" misses because that
    // section has only Hwlib keys.
    const Case cases[] = {
        {"Hwlibs:Hwlib", 0, {"hwlibs/a.so", "hwlibs/b.so"}},
        {"Hwlibs", -6, {}},
        {"Plugins", 0, {"plugins/x.so", "plugins/y.so"}},
        {"Plugins:Plugin", 0, {"plugins/old.so"}},
        {"Plugins:Hwlib", -6, {}},
        {"Nothing:Here", -6, {}},
        {"", -6, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        int32_t rc = 0;
        EXPECT_EQ(pathItems(ini, c.path, &rc), c.items);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(ini.getPathItems(c.path), c.items);
    }

    // The list is appended to, never emptied; a miss leaves it as it was.
    zv::StrList list;
    list.add("kept");
    // The miss comes first and on the same list, so the final comparison shows both that it added
    // nothing and that the hit kept the earlier entry.
    EXPECT_EQ(ini.getPathItemsList("Hwlibs", &list), -6);
    EXPECT_EQ(ini.getPathItemsList("Hwlibs:Hwlib", &list), 0);
    EXPECT_EQ(list.vect(), (Strings{"kept", "hwlibs/a.so", "hwlibs/b.so"}));
    EXPECT_EQ(ini.getPathItemsList("Hwlibs:Hwlib", nullptr), ZV_ERR_INVALID_ARG);
}

TEST_F(IniTest, SetsReplaceAddStringAppendsAndSaveWritesEveryValue)
{
    // The store never loads this file, so save() must write only what was set and drop the old
    // line.
    std::string path = write("out.ini", "old content that save replaces\n");
    zv::SettingsIni ini(path.c_str());
    ini.setString("", "Top", "t");
    // The key repeats the section name, which lets the path "Hwlibs" reach the list without a
    // colon.
    EXPECT_EQ(ini.addString("Hwlibs", "Hwlibs", "hwlibs/a.so"), 0);
    EXPECT_EQ(ini.addString("Hwlibs", "Hwlibs", "hwlibs/b.so"), 0);
    // Set to 5 further down. The saved text still has this key ahead of Coeff, so replacing a
    // value does not move it to the end.
    ini.setInt("Settings", "LogRotateCount", -3);
    ini.setDouble("Settings", "Coeff", 160.0);
    ini.setBool("Settings", "Splash", false);
    // A null value is stored as an empty text, unlike a null name, so the key appears in the saved
    // file.
    ini.setString("Settings", "Null", nullptr);
    // Null names are ignored rather than stored.
    ini.setString(nullptr, "k", "v");
    ini.setInt("Settings", nullptr, 1);
    EXPECT_EQ(ini.addString(nullptr, "k", "v"), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(ini.addString("Settings", nullptr, "v"), ZV_ERR_INVALID_ARG);

    // Reads give the first value; the path list gives all.
    EXPECT_EQ(ini.getString("Hwlibs", "Hwlibs", ""), "hwlibs/a.so");
    EXPECT_EQ(pathItems(ini, "Hwlibs"), (Strings{"hwlibs/a.so", "hwlibs/b.so"}));
    ini.setInt("Settings", "LogRotateCount", 5);
    EXPECT_EQ(ini.getInt("Settings", "LogRotateCount", 0), 5);

    ASSERT_EQ(ini.save(), 0) << ini.getLastError();
    // The exact layout: byte order mark, keys without a section first, two empty lines between
    // sections and none after the last. Doubles are written with six decimals, so 160.0 becomes
    // 160.000000.
    EXPECT_EQ(read(path), "\xEF\xBB\xBF"
                          "Top = t\n"
                          "\n\n"
                          "[Hwlibs]\n"
                          "Hwlibs = hwlibs/a.so\n"
                          "Hwlibs = hwlibs/b.so\n"
                          "\n\n"
                          "[Settings]\n"
                          "LogRotateCount = 5\n"
                          "Coeff = 160.000000\n"
                          "Splash = false\n"
                          "Null = \n");

    // What was saved reads back the same.
    zv::SettingsIni back(path.c_str());
    ASSERT_EQ(back.load(), 0);
    EXPECT_EQ(pathItems(back, "Hwlibs"), (Strings{"hwlibs/a.so", "hwlibs/b.so"}));
    EXPECT_EQ(back.getInt("Settings", "LogRotateCount", 0), 5);
    EXPECT_DOUBLE_EQ(back.getDouble("Settings", "Coeff", 0), 160.0);
    EXPECT_FALSE(back.getBool("Settings", "Splash", true));
    EXPECT_EQ(back.getString("", "Top", ""), "t");
}

// A key set, then set again, then read back: in one store, and with the second set made on a
// store loaded from the file the first one saved (how a plug-in keeps its settings).
TEST_F(IniTest, SetAgainReadsBackTheNewValueListsKeepEveryEntry)
{
    using Set = std::function<void(zv::ISettings&)>;
    struct Case {
        const char* name;
        Set first;
        Set again;
        std::string read;   // getString's answer afterwards
        Strings items;      // every value of the key afterwards
    };
    // The lambdas below capture these two pointers by reference, so they must outlive the table;
    // all the calls happen inside this test.
    const char* S = "S";
    const char* K = "k";
    // A set leaves one value whatever was there before, so a list of a.so and b.so becomes just
    // c.so. An add always goes to the end, so the single-value read still gives a.so.
    const Case cases[] = {
        {"text", [&](zv::ISettings& s) { s.setString(S, K, "one"); }, [&](zv::ISettings& s) { s.setString(S, K, "two"); },
         "two", {"two"}},
        {"integer", [&](zv::ISettings& s) { s.setInt(S, K, 1); }, [&](zv::ISettings& s) { s.setInt(S, K, -7); }, "-7",
         {"-7"}},
        {"number", [&](zv::ISettings& s) { s.setDouble(S, K, 1.5); }, [&](zv::ISettings& s) { s.setDouble(S, K, 2.25); },
         "2.250000", {"2.250000"}},
        {"flag", [&](zv::ISettings& s) { s.setBool(S, K, true); }, [&](zv::ISettings& s) { s.setBool(S, K, false); },
         "false", {"false"}},
        {"same value", [&](zv::ISettings& s) { s.setInt(S, K, 4); }, [&](zv::ISettings& s) { s.setInt(S, K, 4); }, "4",
         {"4"}},
        {"other type", [&](zv::ISettings& s) { s.setInt(S, K, 3); }, [&](zv::ISettings& s) { s.setString(S, K, "x"); },
         "x", {"x"}},
        {"empty text", [&](zv::ISettings& s) { s.setString(S, K, "x"); },
         [&](zv::ISettings& s) { s.setString(S, K, nullptr); }, "", {""}},
        {"list",
         [&](zv::ISettings& s) {
             s.addString(S, K, "a.so");
             s.addString(S, K, "b.so");
         },
         [&](zv::ISettings& s) { s.addString(S, K, "c.so"); }, "a.so", {"a.so", "b.so", "c.so"}},
        {"set over a list",
         [&](zv::ISettings& s) {
             s.addString(S, K, "a.so");
             s.addString(S, K, "b.so");
         },
         [&](zv::ISettings& s) { s.setString(S, K, "c.so"); }, "c.so", {"c.so"}},
        {"add after a set", [&](zv::ISettings& s) { s.setString(S, K, "a.so"); },
         [&](zv::ISettings& s) { s.addString(S, K, "b.so"); }, "a.so", {"a.so", "b.so"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("in the store");
            // No load here: the file is only a valid path, and the store starts empty.
            zv::SettingsIni ini(write("store.ini", "").c_str());
            c.first(ini);
            c.again(ini);
            EXPECT_EQ(ini.getString(S, K, "missing"), c.read);
            // "S:k" spells out S and K; it has to change with them.
            EXPECT_EQ(pathItems(ini, "S:k"), c.items);
        }
        {
            SCOPED_TRACE("through the file");
            const std::string path = write("trip.ini", "");
            zv::SettingsIni saver(path.c_str());
            // Neighbours on both sides of the key show that replacing or appending its values
            // leaves other keys of the section alone.
            saver.setString(S, "before", "1");
            c.first(saver);
            saver.setString(S, "after", "2");
            ASSERT_EQ(saver.save(), 0) << saver.getLastError();

            // A separate store, so it knows only what the first save put in the file; a third one
            // below checks the second save the same way.
            zv::SettingsIni plugin(path.c_str());
            ASSERT_EQ(plugin.load(), 0) << plugin.getLastError();
            c.again(plugin);
            ASSERT_EQ(plugin.save(), 0) << plugin.getLastError();

            zv::SettingsIni back(path.c_str());
            ASSERT_EQ(back.load(), 0) << back.getLastError();
            EXPECT_EQ(back.getString(S, K, "missing"), c.read);
            EXPECT_EQ(pathItems(back, "S:k"), c.items);
            EXPECT_EQ(back.getString(S, "before", ""), "1");
            EXPECT_EQ(back.getString(S, "after", ""), "2");
            // One line per value: nothing left over from the first save.
            const std::string text = read(path);
            size_t lines = 0;
            // The leading newline ties the match to the start of a line, and "before" always
            // precedes the key, so its first line is found too. For the list case this counts
            // three lines.
            for (size_t at = text.find("\nk = "); at != std::string::npos; at = text.find("\nk = ", at + 1))
                ++lines;
            EXPECT_EQ(lines, c.items.size()) << text;
        }
    }
}

TEST_F(IniTest, SetOverALoadedFileKeepsItsPlaceCommentsAndLists)
{
    // LogRotateCount appears twice on purpose: one set must replace both 3 and 9 with a single
    // line at the place of the first, under its comment. The repeated Hwlibs lines are not set and
    // must both survive.
    const std::string path = write("zarvo.ini", "[Hwlibs]\n"
                                                "Hwlibs = hwlibs/a.so\n"
                                                "Hwlibs = hwlibs/b.so\n"
                                                "[Settings]\n"
                                                "; rotated logs kept\n"
                                                "LogRotateCount = 3\n"
                                                "LogRotateCount = 9\n"
                                                "Splash = true\n");
    zv::SettingsIni ini(path.c_str());
    ASSERT_EQ(ini.load(), 0) << ini.getLastError();
    ini.setInt("Settings", "LogRotateCount", 5);
    ini.setBool("Settings", "Splash", false);
    ASSERT_EQ(ini.save(), 0) << ini.getLastError();
    // The input had no byte order mark and no empty lines between sections; save() adds both.
    EXPECT_EQ(read(path), "\xEF\xBB\xBF"
                          "[Hwlibs]\n"
                          "Hwlibs = hwlibs/a.so\n"
                          "Hwlibs = hwlibs/b.so\n"
                          "\n\n"
                          "[Settings]\n"
                          "\n" // the writer's blank line before a key's comment
                          "; rotated logs kept\n"
                          "LogRotateCount = 5\n"
                          "Splash = false\n");
}

// Stores with one value per key have no lists to add to.
TEST(SettingsAddString, OtherStoresRefuseIt)
{
    zv::SettingsMem mem("m");
    mem.setString("S", "k", "a");
    // The refused add leaves the first value in place, so a caller can go on reading it after the
    // error.
    EXPECT_EQ(mem.addString("S", "k", "b"), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(mem.getString("S", "k", ""), "a");
}

// Loading behaves like a series of adds, even for the same file twice. The value set beforehand
// stays first, so it wins the single-value read over the file's 1 and 2. To see only the file's
// content, load into a new store.
TEST_F(IniTest, LoadAddsToWhatTheStoreHolds)
{
    std::string path = write("twice.ini", "[S]\nk = 1\nk = 2\n");
    zv::SettingsIni ini(path.c_str());
    ini.setString("S", "k", "0");
    ASSERT_EQ(ini.load(), 0);
    ASSERT_EQ(ini.load(), 0);
    EXPECT_EQ(pathItems(ini, "S:k"), (Strings{"0", "1", "2", "1", "2"}));
    EXPECT_EQ(ini.getInt("S", "k", -1), 0);
}

TEST_F(IniTest, BadFilesAreRefusedWithACodeAndTheStoreKeepsItsContent)
{
    // The NUL is added as a single char because a string literal would be cut at it. The valid "k
    // = 1" stands before it, so a loader that kept what it had read so far would be caught below.
    std::string withNul = std::string("[S]\nk = 1\n") + '\0' + "[T]\nlost = 1\n";
    struct Case {
        const char* name;
        std::string path;
        int32_t rc;
        const char* messageStart;
    };
    // A path with no file gives -5, while one that exists but is a directory gives -3, so callers
    // can tell a first start from a real failure.
    const Case cases[] = {
        {"missing", (dir / "missing.ini").string(), -5, "Cannot open file "},
        {"directory", dir.string(), -3, "Cannot open file "},
        {"nul byte", write("nul.ini", withNul), ZV_ERR_FILE_FORMAT, "Cannot load file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zv::SettingsIni ini(c.path.c_str());
        // Set before load(), to prove that a refused file neither clears nor changes what the
        // store holds.
        ini.setString("Keep", "me", "yes");
        EXPECT_EQ(ini.load(), c.rc);
        std::string message = ini.getLastError();
        // rfind with position 0 can match only at the start, so a result of 0 means the message
        // begins with this text.
        EXPECT_EQ(message.rfind(c.messageStart, 0), 0u) << message;
        EXPECT_NE(message.find(c.path), std::string::npos) << message;
        EXPECT_EQ(ini.getString("Keep", "me", ""), "yes");
        EXPECT_FALSE(ini.itemExists("S", "k"));
    }

    // An empty file is a valid, empty ini.
    zv::SettingsIni empty(write("empty.ini", "").c_str());
    EXPECT_EQ(empty.load(), 0);
}

TEST_F(IniTest, SaveCreatesAMissingFileAndReportsWriteFailures)
{
    // A store whose file does not exist yet (a plug-in's first save) creates it, and a store
    // made on that file reads back every value.
    std::string missing = (dir / "new.ini").string();
    // The constructor does not need the file to exist; it first appears when save() runs.
    zv::SettingsIni fresh(missing.c_str());
    fresh.setString("S", "k", "v");
    fresh.addString("L", "Path", "a");
    fresh.addString("L", "Path", "b");
    ASSERT_EQ(fresh.save(), 0) << fresh.getLastError();
    EXPECT_EQ(read(missing), "\xEF\xBB\xBF[S]\nk = v\n\n\n[L]\nPath = a\nPath = b\n");
    zv::SettingsIni again(missing.c_str());
    ASSERT_EQ(again.load(), 0);
    EXPECT_EQ(again.getString("S", "k", ""), "v");

    // This store is not loaded, so it holds one key and no list. It is reused with other paths
    // below, and its content must survive each failed save.
    zv::SettingsIni ini(missing.c_str());
    ini.setString("S", "k", "v");

    // The folder is not made: a path into a missing folder fails, naming the file, and
    // leaves nothing behind.
    const std::string nested = (dir / "none" / "x.ini").string();
    ini.setFilePath(nested.c_str());
    EXPECT_EQ(ini.save(), -3);
    EXPECT_EQ(std::string(ini.getLastError()).rfind("Cannot open file " + nested, 0), 0u) << ini.getLastError();
    EXPECT_FALSE(fs::exists(dir / "none"));

    // A directory as the target gives the same code as a missing folder.
    ini.setFilePath(dir.c_str());
    EXPECT_EQ(ini.save(), -3);

    // A device at the name is no file to replace (renaming over it would remove the node):
    // refused, and the failure must not look like success.
    if (fs::exists("/dev/full")) {
        // Present on Linux, where writes to it fail for lack of space; elsewhere this block is
        // skipped. Checking that it is still a character device afterwards shows that the save did
        // not replace it with a file.
        ini.setFilePath("/dev/full");
        EXPECT_EQ(ini.save(), -3);
        EXPECT_EQ(std::string(ini.getLastError()), "Cannot open file /dev/full (Not a regular file)");
        EXPECT_TRUE(fs::is_character_file("/dev/full"));
    }

    // The file path is only used by load and save; moving it never touches the content.
    std::string existing = write("existing.ini", "");
    ini.setFilePath(existing.c_str());
    EXPECT_EQ(ini.getFilePath(), existing);
    EXPECT_EQ(ini.getString("S", "k", ""), "v");
    EXPECT_EQ(ini.save(), 0);
    // One key and no [L] section: the file holds what this store was given, not what the earlier
    // store saved.
    EXPECT_EQ(read(existing), "\xEF\xBB\xBF[S]\nk = v\n");
}

TEST_F(IniTest, BuffersAreNotKeptAndNullArgumentsDoNotCrash)
{
    zv::SettingsIni ini((dir / "x.ini").c_str());
    // The array has four bytes, as sizeof counts the terminating zero.
    const char bytes[] = "abc";
    EXPECT_EQ(ini.setBuffer("S", "b", bytes, sizeof(bytes)), ZV_ERR_NOT_SUPPORTED);
    EXPECT_FALSE(ini.itemExists("S", "b"));
    char out[8] = {};
    // Must still be 8 after the refused read, so the caller cannot take it for the length of
    // returned data.
    uint64_t size = sizeof(out);
    EXPECT_EQ(ini.getBuffer("S", "b", out, &size), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(size, sizeof(out));

    // A null default reads as the empty text; null names read as missing.
    zv::String value("unchanged");
    // The string starts as "unchanged", so an empty result proves that the call wrote to it.
    ini.getStringStr("S", "missing", nullptr, &value);
    EXPECT_STREQ(value.get(), "");
    EXPECT_EQ(ini.getInt(nullptr, "k", 4), 4);
    EXPECT_FALSE(ini.itemExists("S", nullptr));
    // With no string to fill there is no result to check; the call only has to return.
    ini.getStringStr("S", "k", "d", nullptr);

    // A null file path is kept as an empty one. The object is given up through destroy(), so the
    // pointer must not be used after that call.
    zv::ISettings* owned = new zv::SettingsIni(nullptr);
    EXPECT_EQ(owned->getFilePath(), "");
    EXPECT_EQ(owned->destroy(), 0);
}
