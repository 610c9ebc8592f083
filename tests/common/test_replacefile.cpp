#include "replacefile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "writefailures.h"

namespace fs = std::filesystem;
using writefail::readBytes;
using writefail::snapshot;
using writefail::writeBytes;

namespace {

class ReplaceFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()); }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    writefail::TempFolder folder{"zvreplace"};
    const std::string dir = folder.path();
};

const std::string kOld = "the old content, which must survive every failure\n";
const std::string kNew(20000, 'n');

TEST_F(ReplaceFileTest, ReplacesWholeWithTheOldPermissionsAndLeavesNoTemporary)
{
    const std::string target = path("data.txt");
    writeBytes(target, kOld);
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    {
        zv::ReplaceFile file(target, /*sync*/ true);
        ASSERT_TRUE(file.open()) << file.error();
        ASSERT_TRUE(file.write(kNew.data(), 7000));
        ASSERT_TRUE(file.write(kNew.substr(7000)));
        // Nothing replaces the old file before the commit.
        EXPECT_EQ(readBytes(target), kOld);
        ASSERT_TRUE(file.commit()) << file.error();
        EXPECT_EQ(file.error(), "");
    }
    EXPECT_EQ(readBytes(target), kNew);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(snapshot(dir).size(), 1u);

    // Completed but not renamed, then dropped: the old file stays.
    zv::ReplaceFile held(target);
    ASSERT_TRUE(held.open());
    ASSERT_TRUE(held.write(kOld));
    ASSERT_TRUE(held.finish());
    EXPECT_EQ(readBytes(target), kNew);
    held.abandon();
    EXPECT_EQ(snapshot(dir).size(), 1u);

    // A new file, through the one-call form.
    std::string error;
    EXPECT_EQ(zv::replaceFileContents(path("fresh.bin"), "abc", 3, false, &error), 0);
    EXPECT_EQ(readBytes(path("fresh.bin")), "abc");
}

TEST_F(ReplaceFileTest, LinksAreReplacedAtTheirTarget)
{
    fs::create_directories(path("real"));
    writeBytes(path("real/cfg.xml"), kOld);
    ASSERT_EQ(symlink("real/cfg.xml", path("link.xml").c_str()), 0);
    ASSERT_EQ(symlink("link.xml", path("link2.xml").c_str()), 0);
    EXPECT_EQ(zv::resolveLinkTarget(path("link2.xml")), path("real/cfg.xml"));
    ASSERT_EQ(zv::replaceFileContents(path("link2.xml"), kNew.data(), kNew.size()), 0);
    EXPECT_TRUE(fs::is_symlink(path("link.xml")));
    EXPECT_TRUE(fs::is_symlink(path("link2.xml")));
    EXPECT_EQ(readBytes(path("real/cfg.xml")), kNew);
    EXPECT_EQ(snapshot(path("real")).size(), 1u);

    // A dangling link: the file is made where it points, the link stays a link.
    ASSERT_EQ(symlink("made.txt", path("dangling").c_str()), 0);
    ASSERT_EQ(zv::replaceFileContents(path("dangling"), "x", 1), 0);
    EXPECT_TRUE(fs::is_symlink(path("dangling")));
    EXPECT_EQ(readBytes(path("made.txt")), "x");
}

// Every way the replacement fails: reported with the system's reason, the old file byte for
// byte as it was, nothing left beside it; the same data save elsewhere afterwards.
TEST_F(ReplaceFileTest, FailuresKeepTheOldFileAndSayWhy)
{
    struct Case {
        const char* what;
        std::string target;         // relative to the test folder
        std::function<bool()> prepare; // false: skip (with the reason printed)
        std::string reason;
        bool inFullDisk = false;
    };
    const std::vector<Case> cases = {
        {"full disk", "old.txt", [] { return true; }, "File too large", true},
        {"read-only folder", "ro/old.txt",
         [&] {
             fs::create_directories(path("ro"));
             writeBytes(path("ro/old.txt"), kOld);
             if (writefail::makeReadOnly(path("ro")))
                 return true;
             std::printf("skipped: this process writes into read-only folders (root)\n");
             return false;
         },
         "Permission denied"},
        {"folder at the name", "folder", [&] { return fs::create_directories(path("folder")); }, "Is a directory"},
        {"missing folder", "none/old.txt", [] { return true; }, "No such file or directory"},
        {"FIFO at the name", "fifo", [&] { return mkfifo(path("fifo").c_str(), 0600) == 0; }, "Not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(path("old.txt"), kOld);
        if (!c.prepare())
            continue;
        const auto before = snapshot(dir);
        const std::string target = path(c.target);
        const auto attempt = [&]() -> std::string {
            zv::ReplaceFile file(target, true);
            const bool ok = file.open() && file.write(kNew) && file.commit();
            return (ok ? "ok|" : "failed|") + file.error();
        };
        const std::string result = c.inFullDisk ? writefail::inChildWithFileLimit(1000, attempt) : attempt();
        EXPECT_EQ(result, "failed|" + c.reason);
        EXPECT_EQ(snapshot(dir), before);
        if (fs::exists(path("ro")))
            EXPECT_EQ(snapshot(path("ro")), (std::map<std::string, std::string>{{"old.txt", kOld}}));
        EXPECT_EQ(readBytes(path("old.txt")), kOld);
        EXPECT_EQ(zv::replaceFileContents(path("elsewhere.txt"), kNew.data(), kNew.size()), 0);
        EXPECT_EQ(readBytes(path("elsewhere.txt")), kNew);
        fs::remove(path("elsewhere.txt"));
    }
    // The stream is checked too, not only the explicit writes.
    const std::string result = writefail::inChildWithFileLimit(1000, [&]() -> std::string {
        zv::ReplaceFile file(path("old.txt"));
        if (!file.open())
            return "open failed";
        std::fputs(kNew.c_str(), file.file());
        return file.commit() ? "ok" : file.error();
    });
    EXPECT_EQ(result, "File too large");
    EXPECT_EQ(readBytes(path("old.txt")), kOld);
}

TEST_F(ReplaceFileTest, AppendRollbackPutsFilesBack)
{
    writeBytes(path("log.txt"), kOld);
    ASSERT_EQ(symlink("/dev/null", path("device").c_str()), 0);
    zv::AppendRollback rollback;
    rollback.add(path("log.txt"));
    rollback.add(path("new.idx"));
    rollback.add(path("device"));
    std::ofstream(path("log.txt"), std::ios::app) << "half a record";
    writeBytes(path("new.idx"), "12345678");
    EXPECT_EQ(rollback.restore(), 0);
    EXPECT_EQ(readBytes(path("log.txt")), kOld);
    EXPECT_FALSE(fs::exists(path("new.idx")));
    // A link to a device is neither removed nor cut.
    EXPECT_TRUE(fs::is_symlink(path("device")));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

} // namespace
