#include "heldfolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "writefailures.h"

namespace fs = std::filesystem;
using writefail::readBytes;
using writefail::snapshot;
using writefail::writeBytes;

namespace {

// A save as the savers of the multi-frame kinds make it: the frame appended to the file, a
// line appended to its index, a sub-frame's file of the same kind beside it.
int appendingSave(const std::string& path, const std::string& frame)
{
    for (const auto& [name, text] :
         std::vector<std::pair<std::string, std::string>>{{path, frame},
                                                          {path + ".idx", "i"},
                                                          {path.substr(0, path.size() - 4) + "_TH0.zmf", frame}}) {
        FILE* f = std::fopen(name.c_str(), "a");
        if (!f)
            return -1;
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    return 0;
}

ino_t inodeOf(const std::string& path)
{
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_ino;
}

} // namespace

TEST(HeldFolder, PathsThroughADescriptor)
{
    EXPECT_EQ(zv::pathInHeldFolder(12, "a/b.txt"), "/proc/self/fd/12/a/b.txt");
    const std::pair<const char*, const char*> cases[] = {
        {"/proc/self/fd/12/a/b.txt", "12 a/b.txt"}, {"/proc/self/fd/7/x", "7 x"},   {"/proc/self/fd/12/", ""},
        {"/proc/self/fd/12", ""},                   {"/proc/self/fd/x1/a", ""},     {"/proc/self/fd//a", ""},
        {"/tmp/proc/self/fd/3/a", ""},              {"/proc/self/fd/12345678901/a", ""},
    };
    for (const auto& [path, expected] : cases) {
        int fd = -1;
        std::string relative;
        const bool held = zv::splitHeldFolderPath(path, fd, relative);
        EXPECT_EQ(held ? std::to_string(fd) + " " + relative : std::string(), expected) << path;
    }
}

// A save in a held folder: made beneath the descriptor whatever its name leads to by now,
// appends continue the files that were there, files of other names stay where they are, and
// links planted at a name or a sub-folder keep everything inside, with the name in the error.
TEST(HeldFolder, SavesStayInsideAndContinueAppends)
{
    writefail::TempFolder temp("zvheld");
    const std::string dir = temp.path();
    const std::string out = dir + "/out", outside = dir + "/outside";
    ASSERT_TRUE(fs::create_directories(out + "/sub"));
    ASSERT_TRUE(fs::create_directories(outside));
    writeBytes(outside + "/victim", "victim");
    writeBytes(out + "/run.zmf", "old;");
    ::chmod((out + "/run.zmf").c_str(), 0640);
    writeBytes(out + "/run_1.txt", "another run");
    const ino_t other = inodeOf(out + "/run_1.txt");
    const int folder = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // The folder's name now leads elsewhere: the descriptor still holds the folder.
    fs::rename(out, dir + "/kept");
    fs::create_directory_symlink(outside, out);
    const std::string kept = dir + "/kept";
    const auto before = snapshot(outside);

    std::string error;
    for (const char* frame : {"one;", "two;"}) {
        EXPECT_EQ(zv::saveInHeldFolder(folder, "run.zmf", [&](const std::string& p) { return appendingSave(p, frame); }, error), 0)
            << error;
        EXPECT_EQ(error, "");
    }
    EXPECT_EQ(readBytes(kept + "/run.zmf"), "old;one;two;");
    EXPECT_EQ(readBytes(kept + "/run.zmf.idx"), "ii");
    EXPECT_EQ(readBytes(kept + "/run_TH0.zmf"), "one;two;");
    EXPECT_EQ(fs::status(kept + "/run.zmf").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(inodeOf(kept + "/run_1.txt"), other);
    // Sub-folders are made beneath the held folder.
    EXPECT_EQ(zv::saveInHeldFolder(folder, "a/b/frame.txt", [](const std::string& p) { return appendingSave(p, "f"); }, error), 0)
        << error;
    EXPECT_EQ(readBytes(kept + "/a/b/frame.txt"), "f");

    // A link at a companion's name: refused, the file kept in its private folder.
    ASSERT_EQ(::unlink((kept + "/run.zmf.idx").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/victim").c_str(), (kept + "/run.zmf.idx").c_str()), 0);
    EXPECT_NE(zv::saveInHeldFolder(folder, "run.zmf", [](const std::string& p) { return appendingSave(p, "three;"); }, error), 0);
    EXPECT_EQ(error.rfind("something other than a file stands at run.zmf.idx; the file is kept in .zvsave-", 0), 0u) << error;
    EXPECT_EQ(readBytes(kept + "/run.zmf"), "old;one;two;three;");
    const std::string privateName = error.substr(error.find(".zvsave-"));
    EXPECT_EQ(readBytes(kept + "/" + privateName + "/run.zmf.idx"), "i");
    // A link at a sub-folder, and at a folder of the name: nothing made through them.
    ASSERT_EQ(::symlink(outside.c_str(), (kept + "/linked").c_str()), 0);
    error.clear();
    EXPECT_NE(zv::saveInHeldFolder(folder, "linked/x.txt", [](const std::string& p) { return appendingSave(p, "x"); }, error), 0);
    EXPECT_EQ(error, "linked: a symbolic link");
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_EQ(readBytes(outside + "/victim"), "victim");
    // No private folder is left behind where every file moved.
    size_t left = 0;
    for (const auto& entry : fs::directory_iterator(kept + "/a/b"))
        left += entry.path().filename().string().rfind(".zvsave-", 0) == 0;
    EXPECT_EQ(left, 0u);
    ::close(folder);
}
