// Saves on a file system that holds no modes, owners or extended attributes (a FAT stick):
// wherever a plain write works, every kind of save works, and the old file stays whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "heldfolder.h"
#include "inifile.h"
#include "replacefile.h"
#include "writefailures.h"

using writefail::readBytes;
using writefail::snapshot;
using writefail::writeBytes;

namespace {

class FatSaves : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(temp.path().empty());
        if (fat.path().empty())
            GTEST_SKIP() << fat.reason();
        dir = fat.path();
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    writefail::TempFolder temp{"zvfat"};
    writefail::FatMount fat{temp.path()};
    std::string dir;
};

std::string replaced(const std::string& target, const std::string& bytes, bool sync)
{
    zv::ReplaceFile file(target, sync);
    if (!file.open() || !file.write(bytes) || !file.commit())
        return file.error().empty() ? std::string("failed") : file.error();
    return std::string();
}

TEST_F(FatSaves, EveryKindOfSaveWorksWhereModesCannotBeSet)
{
    // What the issue met there: the new copy's mode cannot be set at all.
    const int probe = ::open(path("probe").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(probe, 0);
    EXPECT_NE(::fchmod(probe, 0644), 0);
    ::close(probe);
    ::unlink(path("probe").c_str());

    // New files and replaced ones, with and without a sync, and a large one.
    for (bool sync : {false, true}) {
        const std::string name = path(sync ? "synced.cfg" : "frame.txt");
        EXPECT_EQ(replaced(name, "first", sync), "") << name;
        EXPECT_EQ(readBytes(name), "first");
        const std::string large(300000, sync ? 's' : 'f');
        EXPECT_EQ(replaced(name, large, sync), "") << name;
        EXPECT_TRUE(readBytes(name) == large) << name;
    }
    std::string error;
    EXPECT_EQ(zv::replaceFileContents(path("whole.bin"), "abc", 3, true, &error), 0) << error;
    EXPECT_EQ(readBytes(path("whole.bin")), "abc");

    // A settings store, saved anew and over its old file.
    IniFile ini(path("settings.ini"), "=");
    ini.set("Settings", "THL", std::string("412"));
    ASSERT_EQ(ini.save(), 0) << ini.lastError();
    ini.set("Settings", "THL", std::string("415"));
    ASSERT_EQ(ini.save(), 0) << ini.lastError();
    IniFile back(path("settings.ini"), "=");
    ASSERT_EQ(back.load(), 0);
    EXPECT_EQ(back.get("Settings", "THL", std::string()), "415");

    // A pair replaced together (a frame and its descriptor), through a private folder.
    writeBytes(path("f.zbf"), "old data");
    writeBytes(path("f.zbf.dsc"), "old desc");
    zv::ReplaceFileSet set(path("f.zbf"), {".dsc"});
    ASSERT_TRUE(set.open()) << set.error();
    writeBytes(set.stagePath(), "new data");
    writeBytes(set.stagePath() + ".dsc", "new desc");
    ASSERT_TRUE(set.commit()) << set.error();
    EXPECT_EQ(readBytes(path("f.zbf")), "new data");
    EXPECT_EQ(readBytes(path("f.zbf.dsc")), "new desc");
    // A commit of the pair stopped while the mark stands in the descriptor's place: the mark
    // was written there (a file of its own, renamed), and completes the pair.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto* desc = new zv::ReplaceFile(path("f.zbf.dsc"));
        auto* data = new zv::ReplaceFile(path("f.zbf"));
        _exit(desc->open() && desc->write(std::string("desc 3")) && data->open() &&
                      data->write(std::string("data 3")) && desc->prepare() && data->prepare() &&
                      desc->markUnfit({desc, data})
                  ? 0
                  : 1); // as a kill leaves it
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(zv::leftMarked(path("f.zbf.dsc")));
    EXPECT_EQ(readBytes(path("f.zbf")), "new data");
    EXPECT_TRUE(zv::finishMarked(path("f.zbf.dsc")));
    EXPECT_EQ(readBytes(path("f.zbf")), "data 3");
    EXPECT_EQ(readBytes(path("f.zbf.dsc")), "desc 3");

    // A name the file system cannot hold: refused with the name, nothing left behind.
    const std::string refused = replaced(path("a:b.txt"), "x", false);
    EXPECT_NE(refused.find("the new copy cannot take the name a:b.txt"), std::string::npos) << refused;

    // Nothing but the saved files is left.
    std::vector<std::string> names;
    for (const auto& [name, bytes] : snapshot(dir))
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"f.zbf", "f.zbf.dsc", "frame.txt", "settings.ini", "synced.cfg",
                                               "whole.bin"}));
}

// The remote control's saves in a held folder on such a stick: the private folder there shows
// the bits every folder has, and is still taken as this process's own.
TEST_F(FatSaves, HeldFolderSavesWork)
{
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    std::string error;
    const auto save = [](const std::string& p) {
        zv::ReplaceFile file(p);
        return file.open() && file.write(std::string("frame")) && file.commit() ? 0 : -1;
    };
    EXPECT_EQ(zv::saveInHeldFolder(folder, "run/frame_1.txt", save, error), 0) << error;
    EXPECT_EQ(zv::saveInHeldFolder(folder, "run/frame_1.txt", save, error), 0) << error;
    EXPECT_EQ(readBytes(path("run/frame_1.txt")), "frame");
    zv::releaseHeldFolder(folder);
    EXPECT_EQ(snapshot(path("run")).size(), 1u);
    ::close(folder);
}

} // namespace
