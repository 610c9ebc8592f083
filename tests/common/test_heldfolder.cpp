#include "heldfolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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

// Messages name a held folder's files by the folder itself (where it is now), and the files a
// save writes in its private folder by the folder of the name being saved: never by a
// descriptor path, which tells a person nothing.
TEST(HeldFolder, MessagesNameTheFolderNotTheDescriptor)
{
    writefail::TempFolder temp("zvshown");
    const std::string dir = temp.path();
    ASSERT_TRUE(fs::create_directories(dir + "/Voll R/sub"));
    const int held = ::open((dir + "/Voll R").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const int file = ::open((dir + "/Voll R/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    const std::string real = fs::canonical(dir).string() + "/Voll R";
    const std::string path = zv::pathInHeldFolder(held, "full.h5");
    const std::pair<std::string, std::string> cases[] = {
        {"Cannot write HDF5 file " + path + " (disk full)", "Cannot write HDF5 file " + real + "/full.h5 (disk full)"},
        {path + " and " + zv::pathInHeldFolder(held, "b"), real + "/full.h5 and " + real + "/b"},
        {"no path at all", "no path at all"},
        // A descriptor that holds no folder (a closed one, standard input) stays as it is.
        {"/proc/self/fd/999999/x", "/proc/self/fd/999999/x"},
        {"/proc/self/fd/" + std::to_string(held), "/proc/self/fd/" + std::to_string(held)},
        {"/proc/self/fd/x/y", "/proc/self/fd/x/y"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(zv::shownPaths(text), shown) << text;

    // Within a save, its private folder is named as the folder of the name.
    std::vector<std::string> said;
    std::string error;
    ASSERT_EQ(zv::saveInHeldFolder(held, "sub/full.h5", [&](const std::string& at) {
                  said.push_back(zv::shownPaths("Cannot write " + at));
                  writeBytes(at, "x");
                  return 0;
              }, error), 0) << error;
    EXPECT_EQ(said, (std::vector<std::string>{"Cannot write " + real + "/sub/full.h5"}));
    EXPECT_EQ(readBytes(dir + "/Voll R/sub/full.h5"), "x");
    // A folder moved meanwhile is named where it is now.
    fs::rename(dir + "/Voll R", dir + "/Moved");
    EXPECT_EQ(zv::shownPaths(path), fs::canonical(dir).string() + "/Moved/full.h5");
    zv::releaseHeldFolder(held);
    ::close(file);
    ::close(held);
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
    // A save that writes its files anew replaces them as it moves them out.
    EXPECT_EQ(zv::saveInHeldFolder(folder, "a/b/frame.txt", [](const std::string& p) { return appendingSave(p, "g"); }, error,
                                   false),
              0)
        << error;
    EXPECT_EQ(readBytes(kept + "/a/b/frame.txt"), "g");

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
    // A second name of a file outside, at a run's name: the name gets the new file, the file
    // outside keeps its bytes.
    ASSERT_EQ(::link((outside + "/victim").c_str(), (kept + "/hard.txt").c_str()), 0);
    EXPECT_EQ(zv::saveInHeldFolder(folder, "hard.txt", [](const std::string& p) { return appendingSave(p, "h"); }, error), 0)
        << error;
    EXPECT_EQ(readBytes(kept + "/hard.txt"), "h");
    EXPECT_EQ(snapshot(outside), before);
    // A private folder is kept for the next save into its folder until the holder of the
    // held folder releases it; none is left behind then where every file moved.
    size_t waiting = 0;
    for (const auto& entry : fs::directory_iterator(kept + "/a/b"))
        waiting += entry.path().filename().string().rfind(".zvsave-", 0) == 0;
    EXPECT_EQ(waiting, 1u);
    zv::releaseHeldFolder(folder);
    size_t left = 0;
    for (const auto& entry : fs::directory_iterator(kept + "/a/b"))
        left += entry.path().filename().string().rfind(".zvsave-", 0) == 0;
    EXPECT_EQ(left, 0u);
    ::close(folder);
}

namespace {

// A side of two programs saving into one shared folder: in a forked child (in its own PID
// namespace with its own /proc, as in a container, when isolated), count saves of
// "<side>_<n>.txt" once the parent writes to go. The child's pid and the reading end of its
// report: "ok", or what failed first and how often.
pid_t startSide(int folder, const std::string& side, int count, bool isolated, int go, int* report)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) {
        ::close(fds[1]);
        *report = fds[0];
        return pid;
    }
    ::close(fds[0]);
    const auto finish = [&](const std::string& text) {
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    };
    if (isolated) {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
            finish(std::string("skip: no PID namespace here: ") + std::strerror(errno));
        const pid_t inside = ::fork();
        if (inside < 0)
            finish("no fork in the namespace");
        if (inside > 0) {
            int status = 0;
            ::waitpid(inside, &status, 0);
            ::_exit(0);
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            finish(std::string("skip: no /proc of its own: ") + std::strerror(errno));
        if (::getpid() != 1)
            finish("not the first process of its namespace");
    }
    char byte = 0;
    if (::read(go, &byte, 1) != 1)
        finish("no start");
    int failed = 0;
    std::string first;
    for (int n = 0; n < count; ++n) {
        const std::string name = side + "_" + std::to_string(n) + ".txt";
        std::string error;
        const int rc = zv::saveInHeldFolder(
            folder, name,
            [&](const std::string& path) {
                // A saver takes a moment before its first file: the private folder is empty
                // then, as it is while a frame is being made.
                ::usleep(100);
                FILE* f = std::fopen(path.c_str(), "w");
                if (!f)
                    return -1;
                std::fputs(name.c_str(), f);
                return std::fclose(f) == 0 ? 0 : -1;
            },
            error);
        if (rc != 0 && failed++ == 0)
            first = name + ": " + error;
    }
    zv::releaseHeldFolder(folder);
    finish(failed == 0 ? std::string("ok") : std::to_string(failed) + " failed, first " + first);
    return -1;
}

// The report of a side, waited for at most 60 s (the side is killed then).
std::string sideReport(pid_t pid, int report)
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        struct pollfd p {report, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(pid, SIGKILL);
            text = "timed out";
            break;
        }
        char chunk[512];
        const ssize_t n = ::read(report, chunk, sizeof chunk);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(report);
    ::waitpid(pid, nullptr, 0);
    return text;
}

} // namespace

// Two programs share an output folder, one of them in a PID namespace of its own (a
// container): process numbers mean different processes to each, so neither may take the
// other's live private folder for one left by an ended process. Every save of both lands.
TEST(HeldFolder, ProgramsInSeparatePidNamespacesKeepEachOthersFolders)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a PID namespace with its own /proc needs root";
    writefail::TempFolder temp("zvheldns");
    ASSERT_FALSE(temp.path().empty());
    const int folder = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    constexpr int kSaves = 300;
    int reportA = -1, reportB = -1;
    const pid_t a = startSide(folder, "a", kSaves, true, go[0], &reportA);
    const pid_t b = startSide(folder, "b", kSaves, false, go[0], &reportB);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ::close(go[0]);
    (void)!::write(go[1], "gg", 2);
    ::close(go[1]);
    const std::string isolated = sideReport(a, reportA);
    const std::string plain = sideReport(b, reportB);
    ::close(folder);
    if (isolated.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << isolated.substr(6);
    EXPECT_EQ(isolated, "ok");
    EXPECT_EQ(plain, "ok");
    size_t saved = 0, privateLeft = 0;
    for (const auto& [name, bytes] : snapshot(temp.path())) {
        saved += bytes == name;
        privateLeft += name.rfind(".zvsave-", 0) == 0;
    }
    EXPECT_EQ(saved, 2u * kSaves);
    EXPECT_EQ(privateLeft, 0u);
}

// Where /proc is not the process file system (a chroot without it), the path through the
// process's descriptors leads nowhere or to a real folder of that name: the save fails with
// the reason before anything is written, instead of answering success with nothing saved.
TEST(HeldFolder, SaveFailsWhereProcIsNotTheProcessFileSystem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "hiding /proc needs root";
    writefail::TempFolder temp("zvheldproc");
    ASSERT_FALSE(temp.path().empty());
    const std::string dir = temp.path();
    const std::string result = writefail::inChild(
        [] {
            // A mount namespace of its own, where an empty folder stands at /proc.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", "/proc", "tmpfs", 0, "size=1m") != 0)
                return std::string("skip: ") + std::strerror(errno);
            return std::string();
        },
        [&] {
            const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            std::string error;
            bool called = false;
            const int rc = zv::saveInHeldFolder(
                folder, "run/frame.txt",
                [&](const std::string& path) {
                    // As a saver that makes the folders of its path does.
                    called = true;
                    fs::create_directories(fs::path(path).parent_path());
                    writeBytes(path, "frame");
                    return 0;
                },
                error);
            std::error_code ec;
            return "rc " + std::to_string(rc) + (called ? ", saver called" : "") + "|" + error + "|" +
                   (fs::exists("/proc/self", ec) ? "made under /proc" : "");
        });
    if (result.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << "no mount namespace here: " << result.substr(6);
    EXPECT_EQ(result.substr(0, result.find('|')), "rc -1");
    EXPECT_NE(result.find("does not lead to the folder to save in"), std::string::npos) << result;
    EXPECT_EQ(result.substr(result.rfind('|')), "|");
    // Nothing of the run is left in the folder, not even its private folder.
    EXPECT_EQ(snapshot(dir + "/run").size(), 0u);
}
