// The log and configuration lists of the log manager.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "filelists.h"

using namespace PluginChronicle;

namespace {
// Gives each test a temporary folder of its own and deletes it with everything in it at the end of
// the scope, also when an ASSERT leaves the test early.
struct Folder {
    std::string dir;
    Folder()
    {
        char tmpl[] = "/tmp/zvlistsXXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
    }
    ~Folder()
    {
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void file(const std::string& name)
    {
        // Creates the missing parents first, since an ofstream does not: "old/deeper/y.log" needs
        // both folders.
        std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
        std::ofstream(dir + "/" + name) << "x";
    }
    QString q() const { return QString::fromStdString(dir); }
};
} // namespace

TEST(ChronicleLists, LogsOneLevelDeepSorted)
{
    Folder f;
    for (const char* name : {"b.log", "A.log", "old/x.log", "old/deeper/y.log", "Z/a.log", ".hidden"})
        f.file(name);
    // The file two folders down and the hidden one are left out. Top-level files come first, and
    // "Z" before "old" shows that capitals sort ahead.
    EXPECT_EQ(listLogFiles(f.q()), (QStringList{"A.log", "b.log", "Z/a.log", "old/x.log"}));
    EXPECT_TRUE(listLogFiles(f.q() + "/missing").isEmpty());
}

TEST(ChronicleLists, CompareFilesOrder)
{
    EXPECT_TRUE(compareFiles("z.log", "a/b.log"));
    EXPECT_FALSE(compareFiles("a/b.log", "z.log"));
    EXPECT_TRUE(compareFiles("A.log", "b.log"));
    EXPECT_FALSE(compareFiles("b.log", "A.log"));
    // Equal names must give false, as the standard sort algorithms require of a comparison.
    EXPECT_FALSE(compareFiles("a.log", "a.log"));
}

TEST(ChronicleLists, ConfigFilesHoldingIni)
{
    Folder f;
    for (const char* name : {"zarvo.ini", "notes.txt", "backup.ini.bak", "Alpha.INI", "sub.ini/inner.ini"})
        f.file(name);
    // ".ini" may stand anywhere in the name but only in small letters; a folder named that way is
    // neither listed nor entered.
    EXPECT_EQ(listConfigFiles(f.q()), (QStringList{"backup.ini.bak", "zarvo.ini"}));
}

TEST(ChronicleLists, TenThousandLogs)
{
    Folder f;
    for (int i = 0; i < 10000; ++i)
        std::ofstream(f.dir + "/" + std::to_string(i) + ".log");
    const QStringList names = listLogFiles(f.q());
    ASSERT_EQ(names.size(), 10000);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), compareFiles));
}
