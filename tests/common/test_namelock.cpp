#include "namelock.h"
#include "fileutils.h"
#include "replacefile.h"

#include "writefailures.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

class NameLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zv_namelock_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
};

// A child that takes the lock of name and says whether it got it within waitMs (after setup,
// which gives an empty text or why the child could not be set up).
std::string childTakes(const std::string& name, int waitMs,
                       const std::function<std::string()>& setup = [] { return std::string(); })
{
    return writefail::inChild(setup,
                              [&] {
                                  zv::NameLock lock(name, waitMs);
                                  return std::string(lock.held() ? "held" : "refused: " + lock.error());
                              });
}

} // namespace

TEST_F(NameLockTest, KeepsOtherProcessesAndThreadsOutUntilReleased)
{
    const std::string name = dir + "/run.zbf";
    zv::NameLock lock(name);
    ASSERT_TRUE(lock.held());
    ASSERT_TRUE(lock.guarded()) << "the folder takes the lock file";
    EXPECT_EQ(childTakes(name, 0), "refused: a save of " + name + " is at work");
    EXPECT_EQ(childTakes(dir + "/other.zbf", 0), "held") << "another name is free";
    bool threadHeld = true;
    std::thread([&] { threadHeld = zv::NameLock(name, 0).held(); }).join();
    EXPECT_FALSE(threadHeld) << "another thread of this process is kept out too";
    EXPECT_TRUE(zv::NameLock(name, 0).held()) << "this thread takes it again (nested)";
    EXPECT_EQ(childTakes(name, 0), "refused: a save of " + name + " is at work") << "the nested release kept it";
    lock.release();
    EXPECT_EQ(childTakes(name, 0), "held");
}

TEST_F(NameLockTest, SurvivesTheReplaceOfTheFileAndFollowsLinksAndRenamedFolders)
{
    const std::string name = dir + "/run.zbf";
    writefail::writeBytes(name, "old");
    ASSERT_EQ(symlink("run.zbf", (dir + "/link.zbf").c_str()), 0);
    zv::NameLock lock(name);
    ASSERT_TRUE(lock.held());
    writefail::writeBytes(dir + "/new", "new");
    ASSERT_EQ(std::rename((dir + "/new").c_str(), name.c_str()), 0);
    EXPECT_EQ(childTakes(name, 0), "refused: a save of " + name + " is at work") << "replaced by a rename";
    EXPECT_EQ(childTakes(dir + "/link.zbf", 0).rfind("refused", 0), 0u) << "a link to the name";
    const std::string moved = dir + ".moved";
    ASSERT_EQ(std::rename(dir.c_str(), moved.c_str()), 0);
    EXPECT_EQ(childTakes(moved + "/run.zbf", 0).rfind("refused", 0), 0u) << "the folder renamed";
    ASSERT_EQ(std::rename(moved.c_str(), dir.c_str()), 0);
}

TEST_F(NameLockTest, AWaitingWriterGetsTheLockWhenTheHolderEndsAndBusySaysSo)
{
    const std::string name = dir + "/run.zbf";
    EXPECT_FALSE(zv::NameLock::busy(name));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        zv::NameLock lock(name);
        char c = lock.held() ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        usleep(300 * 1000);
        _exit(0); // a holder that ends releases it, as a killed one does
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_TRUE(zv::NameLock::busy(name));
    const auto start = std::chrono::steady_clock::now();
    zv::NameLock lock(name, 5000);
    EXPECT_TRUE(lock.held()) << lock.error();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_FALSE(zv::NameLock::busy(name)) << "held by this thread itself";
    EXPECT_EQ(writefail::waitForChild(holder), 0);
    close(ready[0]);
    close(ready[1]);
}


namespace {

// A child in a mount namespace of its own, as a container on the same data folder sees it:
// /run and /tmp of its own (empty), the folder mounted at another path. "skip: ..." where the
// kernel refuses.
std::string inContainer(const std::string& dir, std::string* seenAs)
{
    *seenAs = "/run/data/run.zbf";
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("skip: no mount namespace here: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "size=1m") != 0 || mkdir("/run/data", 0700) != 0 ||
        mount(dir.c_str(), "/run/data", nullptr, MS_BIND, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m") != 0)
        return std::string("skip: no mounts of its own here: ") + std::strerror(errno);
    setenv("XDG_RUNTIME_DIR", "/run", 1);
    setenv("TMPDIR", "/tmp", 1);
    return std::string();
}

} // namespace

// Writers whose environments differ all meet at the folder: with and without a runtime
// folder, with one they may not write, and in a mount namespace of their own that sees the
// folder at another path with /run and /tmp of its own. Each is kept out while another
// holds the name, and keeps the others out while it holds it. The folders the environment
// points to get nothing.
TEST_F(NameLockTest, WritersWhoseEnvironmentsDifferAreOrdered)
{
    const std::string name = dir + "/run.zbf";
    const std::string runtime = dir + "/runtime", locked = dir + "/locked";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
    struct Case {
        const char* what;
        std::function<std::string(std::string*)> setup; // gives the name as the child sees it
    };
    const std::vector<Case> cases = {
        {"no runtime folder",
         [&](std::string* seen) {
             unsetenv("XDG_RUNTIME_DIR");
             *seen = name;
             return std::string();
         }},
        {"a runtime folder of its own",
         [&](std::string* seen) {
             setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
             *seen = name;
             return std::string();
         }},
        {"a runtime folder it may not write",
         [&](std::string* seen) {
             setenv("XDG_RUNTIME_DIR", locked.c_str(), 1);
             setenv("HOME", locked.c_str(), 1);
             *seen = name;
             return std::string();
         }},
        {"another mount namespace", [&](std::string* seen) { return inContainer(dir, seen); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string seen;
        const auto setup = [&] { return c.setup(&seen); };
        {
            zv::NameLock lock(name);
            ASSERT_TRUE(lock.held() && lock.guarded()) << lock.error();
            const std::string refused = writefail::inChild(setup, [&] {
                zv::NameLock other(seen, 0);
                return std::string(other.held() ? "held" : "refused: " + other.error()) +
                       (zv::NameLock::busy(seen) ? ", busy" : "");
            });
            if (refused.rfind("skip: ", 0) == 0) {
                std::printf("[ SKIPPED  ] %s: %s\n", c.what, refused.c_str() + 6);
                continue;
            }
            const std::string seenThere = c.what == std::string("another mount namespace") ? "/run/data/run.zbf" : name;
            EXPECT_EQ(refused, "refused: a save of " + seenThere + " is at work, busy");
        }
        // The other way round: the child holds it, this process waits for it.
        std::unique_ptr<zv::NameLock> held;
        writefail::HolderChild holder([&] {
            std::string seenHere;
            const std::string why = c.setup(&seenHere);
            held = std::make_unique<zv::NameLock>(seenHere, 0);
            return why.empty() && held->held() && held->guarded();
        });
        EXPECT_TRUE(holder.ready);
        EXPECT_FALSE(zv::NameLock(name, 0).held()) << "the child's hold keeps this process out";
        EXPECT_TRUE(zv::NameLock::busy(name));
        EXPECT_EQ(holder.release(), 0);
        EXPECT_TRUE(zv::NameLock(name, 0).held()) << "free once the child ended";
    }
    EXPECT_TRUE(writefail::snapshot(runtime).empty());
    EXPECT_TRUE(writefail::snapshot(locked).empty());
    struct stat info {};
    ASSERT_EQ(lstat((dir + "/" + zv::NameLock::kFileName).c_str(), &info), 0) << "the lock file stands beside the data";
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "a folder only this user may write";
}

// What someone planted at the lock file's name is never written through and never blocks:
// the lock is refused at once with the reason, the file the link leads to keeps its bytes.
TEST_F(NameLockTest, PlantedLockFilesAreRefusedWithTheReason)
{
    const std::string name = dir + "/run.zbf", lockFile = dir + "/" + zv::NameLock::kFileName;
    const std::string victim = dir + "/victim";
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a link to a file", [&] { ASSERT_EQ(symlink(victim.c_str(), lockFile.c_str()), 0); },
         "a symbolic link stands at its lock file .zvlocks"},
        {"a link to nowhere", [&] { ASSERT_EQ(symlink((dir + "/nowhere").c_str(), lockFile.c_str()), 0); },
         "a symbolic link stands at its lock file .zvlocks"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(lockFile.c_str(), 0666), 0); },
         "something other than a lock file stands at .zvlocks: it is not a regular file"},
        {"a second name of another file", [&] { ASSERT_EQ(link(victim.c_str(), lockFile.c_str()), 0); },
         "something other than a lock file stands at .zvlocks: it has other names"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writefail::writeBytes(victim, "victim");
        c.plant();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(childTakes(name, 5000), "refused: a save of " + name + " cannot be ordered with others: " + c.reason);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "refused at once";
        EXPECT_FALSE(zv::NameLock::busy(name));
        EXPECT_EQ(writefail::readBytes(victim), "victim");
        EXPECT_FALSE(fs::exists(dir + "/nowhere"));
        ASSERT_EQ(unlink(lockFile.c_str()), 0);
    }
    EXPECT_EQ(childTakes(name, 0), "held");
}

namespace {

constexpr uid_t kUserA = 54321, kUserB = 54322;

} // namespace

// Two users who may both write a folder are ordered on a name in it, and the refusal names
// the user and process at work. A lock file of another user that this one may not write is
// refused with the reason; a folder this user may only read gets no lock file, its readers
// write nothing, and a writer of a file there is still kept out by the file itself.
TEST_F(NameLockTest, TwoUsersAreOrderedAndReadOnlyFoldersGetNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string shared = dir + "/shared", name = shared + "/run.zbf";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    std::unique_ptr<zv::NameLock> held;
    writefail::HolderChild holder([&] {
        umask(077); // the lock file is made for those who may write the folder all the same
        const bool became = writefail::becomeUser(kUserA, kUserA);
        held = std::make_unique<zv::NameLock>(name, 0);
        return became && held->held() && held->guarded();
    });
    ASSERT_TRUE(holder.ready);
    const std::string asB = writefail::inChild([] { return writefail::becomeUser(kUserB, kUserB) ? "" : "no user"; },
                                              [&] {
                                                  zv::NameLock lock(name, 0);
                                                  return lock.held() ? std::string("held") : lock.error();
                                              });
    EXPECT_EQ(asB, "a save of " + name + " is at work (user " + std::to_string(kUserA) + ", process " +
                       std::to_string(holder.pid()) + ")");
    EXPECT_EQ(holder.release(), 0);
    EXPECT_EQ(childTakes(name, 0, [] { return writefail::becomeUser(kUserB, kUserB) ? "" : "no user"; }), "held");
    struct stat info {};
    ASSERT_EQ(lstat((shared + "/" + zv::NameLock::kFileName).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kUserA);
    EXPECT_EQ(info.st_mode & 0777, 0666u);

    // A lock file of user A's that user B may not write: refused, naming both.
    const std::string narrow = dir + "/narrow";
    ASSERT_EQ(mkdir(narrow.c_str(), 0777), 0);
    ASSERT_EQ(chmod(narrow.c_str(), 0777), 0);
    const std::string planted = narrow + "/" + zv::NameLock::kFileName;
    writefail::writeBytes(planted, "");
    ASSERT_EQ(chown(planted.c_str(), kUserA, kUserA), 0);
    ASSERT_EQ(chmod(planted.c_str(), 0600), 0);
    EXPECT_EQ(childTakes(narrow + "/run.zbf", 5000, [] { return writefail::becomeUser(kUserB, kUserB) ? "" : "no user"; }),
              "refused: a save of " + narrow + "/run.zbf cannot be ordered with others: its lock file .zvlocks is user " +
                  std::to_string(kUserA) + "'s and may not be written by user " + std::to_string(kUserB));

    // A folder user A may only read, with a file of A's in it: nothing is made there, and the
    // file itself orders A's writers.
    const std::string readOnly = dir + "/readonly", file = readOnly + "/run.zbf";
    ASSERT_EQ(mkdir(readOnly.c_str(), 0755), 0);
    writefail::writeBytes(file, "data");
    ASSERT_EQ(chown(file.c_str(), kUserA, kUserA), 0);
    ASSERT_EQ(chown(readOnly.c_str(), kUserA, kUserA), 0);
    ASSERT_EQ(chmod(readOnly.c_str(), 0555), 0);
    const std::string result = writefail::inChild([] { return writefail::becomeUser(kUserA, kUserA) ? "" : "no user"; },
                                                 [&] {
                                                     std::string out = zv::NameLock::busy(file) ? "busy" : "free";
                                                     zv::NameLock lock(file, 0);
                                                     out += lock.held() && lock.guarded() ? " held" : " not held";
                                                     out += " " + childTakes(file, 0);
                                                     zv::NameLock absent(readOnly + "/none.zbf", 0);
                                                     out += absent.held() && !absent.guarded() ? " in name only" : "";
                                                     return out;
                                                 });
    EXPECT_EQ(result, "free held refused: a save of " + file + " is at work in name only");

    // Root saving into a folder of user A's leaves the lock file to A, who saves there next.
    const std::string home = dir + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), kUserA, kUserA), 0);
    EXPECT_TRUE(zv::NameLock(home + "/run.zbf", 0).guarded());
    EXPECT_EQ(childTakes(home + "/run.zbf", 0, [] { return writefail::becomeUser(kUserA, kUserA) ? "" : "no user"; }),
              "held");
    EXPECT_EQ(writefail::snapshot(readOnly), (std::map<std::string, std::string>{{"run.zbf", "data"}}));
    EXPECT_FALSE(fs::exists(readOnly + "/" + zv::NameLock::kFileName));
    chmod(readOnly.c_str(), 0755);
}

// A child of fork holds none of its parent's names: a holder that forks and ends leaves the
// name free while its child lives on, and the child takes it anew as any other process does.
TEST_F(NameLockTest, AChildOfForkKeepsNoLock)
{
    const std::string name = dir + "/run.zbf";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        zv::NameLock lock(name);
        const pid_t child = fork();
        if (child == 0) {
            // In the child the parent's hold is no hold of its own: it waits for the parent.
            const bool ownedAtFirst = zv::NameLock(name, 0).held();
            const char answer = ownedAtFirst ? 'n' : 'y';
            (void)!write(ready[1], &answer, 1);
            usleep(1500 * 1000);
            _exit(0);
        }
        usleep(200 * 1000);
        _exit(lock.held() ? 0 : 1); // the parent ends holding it
    }
    close(ready[1]);
    char answer = 0;
    EXPECT_EQ(read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y') << "the child was kept out while its parent held the name";
    EXPECT_EQ(writefail::waitForChild(holder), 0);
    const auto start = std::chrono::steady_clock::now();
    zv::NameLock lock(name, 5000);
    EXPECT_TRUE(lock.held()) << lock.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000))
        << "the child of the ended holder kept the name";
    close(ready[0]);
}

namespace {

// A folder user A may write, with A's file in it that user B may write as well but whose
// folder B may not: B can only change the file in place.
std::string fileOnlyBMayWrite(const std::string& dir)
{
    const std::string folder = dir + "/owned", file = folder + "/run.zbf";
    if (chmod(dir.c_str(), 0755) != 0 || mkdir(folder.c_str(), 0755) != 0 || chown(folder.c_str(), kUserA, kUserA) != 0)
        return std::string();
    writefail::writeBytes(file, "");
    if (chown(file.c_str(), kUserA, kUserA) != 0 || chmod(file.c_str(), 0666) != 0)
        return std::string();
    return file;
}

std::function<std::string()> as(uid_t user)
{
    return [user] { return writefail::becomeUser(user, user) ? std::string() : std::string("no user"); };
}

// A child of user's that holds the lock of name (without waiting) until released.
std::unique_ptr<writefail::HolderChild> holderAs(uid_t user, const std::string& name)
{
    std::unique_ptr<zv::NameLock> held; // the child's, alive until it ends
    return std::make_unique<writefail::HolderChild>([&] {
        const bool became = writefail::becomeUser(user, user);
        held = std::make_unique<zv::NameLock>(name, 0);
        return became && held->held() && held->guarded();
    });
}

// Reads one byte from fd within timeoutMs; 0 where none came.
char answerOf(int fd, int timeoutMs)
{
    struct pollfd p {fd, POLLIN, 0};
    char c = 0;
    return poll(&p, 1, timeoutMs) == 1 && read(fd, &c, 1) == 1 ? c : 0;
}

} // namespace

// A writer who may not write the folder, and so changes its file in place, and a writer of the
// folder are kept out by each other's hold, whichever holds first. Saving at once in free
// loops (the folder's writer replacing the file with what it read plus a record, the other
// appending a record in place), every save that answered 0 is in the file, once and whole.
TEST_F(NameLockTest, InPlaceWritersWhoMayNotWriteTheFolderAreOrderedWithItsWriters)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    const std::string file = fileOnlyBMayWrite(dir);
    ASSERT_FALSE(file.empty()) << std::strerror(errno);
    const std::string busy = "refused: a save of " + file + " is at work";
    struct Case {
        const char* what;
        uid_t holder, other;
    };
    for (const Case& c : {Case{"the folder's writer holds", kUserA, kUserB}, Case{"the in-place writer holds", kUserB, kUserA}}) {
        SCOPED_TRACE(c.what);
        const auto holder = holderAs(c.holder, file);
        ASSERT_TRUE(holder->ready);
        EXPECT_EQ(writefail::inChild(as(c.other),
                                     [&] {
                                         zv::NameLock lock(file, 200);
                                         return (lock.held() ? std::string("held") : "refused: " + lock.error()) +
                                                (zv::NameLock::busy(file) ? ", busy" : "");
                                     }),
                  busy + ", busy");
        EXPECT_EQ(holder->release(), 0);
        EXPECT_EQ(childTakes(file, 0, as(c.other)), "held");
    }

    // Both at once. Records are "A0001\n" and "B0001\n"; each writer notes which of its saves
    // answered 0 ('0') and which were refused ('1'), so that the file must hold exactly those
    // that answered 0, each writer's in its order.
    constexpr int kRounds = 150;
    const std::string notes = dir + "/notes";
    ASSERT_EQ(mkdir(notes.c_str(), 0777), 0);
    ASSERT_EQ(chmod(notes.c_str(), 0777), 0);
    const char tags[] = {'A', 'B'};
    const std::vector<int> codes = writefail::runAtOnce(2, [&](int w) {
        if (!writefail::becomeUser(w == 0 ? kUserA : kUserB, w == 0 ? kUserA : kUserB))
            return 100;
        std::string answers;
        for (int j = 1; j <= kRounds; ++j) {
            char record[8];
            std::snprintf(record, sizeof record, "%c%04d\n", tags[w], j);
            bool saved = false;
            if (w == 1) {
                saved = writeBinary(file.c_str(), record, 6, true) == 0;
            } else {
                zv::NameLock lock(file);
                zv::ReplaceFile replace(file);
                const std::string old = lock.held() ? writefail::readBytes(file) : std::string();
                saved = lock.held() && replace.open() && replace.write(old + std::string(record, 6)) && replace.commit();
            }
            answers += saved ? '0' : '1';
        }
        writefail::writeBytes(notes + "/" + tags[w], answers);
        return 0;
    });
    EXPECT_EQ(codes, (std::vector<int>{0, 0}));
    std::string expected[2];
    for (int w = 0; w < 2; ++w) {
        const std::string answers = writefail::readBytes(notes + "/" + tags[w]);
        ASSERT_EQ(answers.size(), size_t(kRounds)) << tags[w];
        EXPECT_NE(answers.find('0'), std::string::npos) << tags[w] << ": none of its saves answered 0";
        for (int j = 1; j <= kRounds; ++j)
            if (answers[size_t(j - 1)] == '0') {
                char record[8];
                std::snprintf(record, sizeof record, "%c%04d\n", tags[w], j);
                expected[w] += record;
            }
    }
    // The file is both writers' saved records interleaved, each writer's in its order.
    const std::string all = writefail::readBytes(file);
    std::string seen[2];
    for (size_t at = 0; at < all.size(); at += 6) {
        const std::string record = all.substr(at, 6);
        ASSERT_TRUE(record.size() == 6 && (record[0] == 'A' || record[0] == 'B') && record[5] == '\n')
            << "no whole record at " << at << ": " << record;
        seen[record[0] == 'A' ? 0 : 1] += record;
    }
    EXPECT_EQ(seen[0], expected[0]) << "the folder writer's saves that answered 0";
    EXPECT_EQ(seen[1], expected[1]) << "the in-place appends that answered 0";
}

// A writer waiting for the file of a name while another holds it finds, once it may take it,
// another file at the name (the holder's save replaced it, or a program that takes no lock
// did): it locks the file that stands there, and keeps the others out of that one.
TEST_F(NameLockTest, AFileReplacedWhileAWriterWaitsIsTheOneItLocks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    const std::string file = fileOnlyBMayWrite(dir);
    ASSERT_FALSE(file.empty()) << std::strerror(errno);
    struct Case {
        const char* what;
        uid_t holder, waiter;
    };
    for (const Case& c : {Case{"an in-place writer waits for the folder's writer", kUserA, kUserB},
                          Case{"the folder's writer waits for an in-place writer", kUserB, kUserA}}) {
        SCOPED_TRACE(c.what);
        const auto holder = holderAs(c.holder, file);
        ASSERT_TRUE(holder->ready);
        int started[2], result[2], go[2];
        ASSERT_EQ(pipe(started), 0);
        ASSERT_EQ(pipe(result), 0);
        ASSERT_EQ(pipe(go), 0);
        std::fflush(nullptr);
        const pid_t waiter = fork();
        ASSERT_GE(waiter, 0);
        if (waiter == 0) {
            // The holder's end of its pipe stays with the test alone: the holder ends when told.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != started[1] && fd != result[1] && fd != go[0])
                    close(fd);
            if (!writefail::becomeUser(c.waiter, c.waiter))
                _exit(100);
            (void)!write(started[1], "s", 1);
            zv::NameLock lock(file, 20000);
            (void)!write(result[1], lock.held() && lock.guarded() ? "y" : "n", 1);
            char done = 0;
            (void)!read(go[0], &done, 1);
            _exit(0);
        }
        close(go[0]);
        EXPECT_EQ(answerOf(started[0], 30000), 's');
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the waiter waits by now
        const std::string fresh = file + ".new";
        writefail::writeBytes(fresh, "new");
        ASSERT_EQ(chown(fresh.c_str(), kUserA, kUserA), 0);
        ASSERT_EQ(chmod(fresh.c_str(), 0666), 0);
        ASSERT_EQ(std::rename(fresh.c_str(), file.c_str()), 0);
        EXPECT_EQ(holder->release(), 0);
        EXPECT_EQ(answerOf(result[0], 30000), 'y') << "the waiter got the name";
        EXPECT_EQ(childTakes(file, 0, as(c.holder)), "refused: a save of " + file + " is at work")
            << "the waiter holds the file that stands at the name now";
        EXPECT_TRUE(zv::NameLock::busy(file));
        close(go[1]);
        EXPECT_EQ(writefail::waitForChild(waiter), 0);
        EXPECT_EQ(childTakes(file, 0, as(c.holder)), "held");
        for (int fd : {started[0], started[1], result[0], result[1]})
            close(fd);
    }
}

// A log and its index replaced together by the folder's writer are one save for a writer who
// may not write the folder: holding the log's name, it finds the index that goes with the log,
// never the log of one save beside the index of another, or none.
TEST_F(NameLockTest, AnInPlaceWriterNeverComesBetweenALogAndItsIndex)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    const std::string log = fileOnlyBMayWrite(dir), index = log + ".idx";
    ASSERT_FALSE(log.empty()) << std::strerror(errno);
    writefail::writeBytes(log, "log 0");
    writefail::writeBytes(index, "index of log 0");
    ASSERT_EQ(chown(index.c_str(), kUserA, kUserA), 0);
    ASSERT_EQ(chmod(index.c_str(), 0666), 0);
    constexpr int kRounds = 3000;
    const std::vector<int> codes = writefail::runAtOnce(2, [&](int w) {
        if (!writefail::becomeUser(w == 0 ? kUserA : kUserB, w == 0 ? kUserA : kUserB))
            return 100;
        int failed = 0; // 1: a save failed or the name was not held; 2: a log beside another index
        for (int j = 1; j <= kRounds; ++j) {
            if (w == 0) {
                zv::NameLock lock(log);
                zv::ReplaceFile newLog(log), newIndex(index);
                const std::string text = "log " + std::to_string(j);
                if (!lock.held() || !newLog.open() || !newLog.write(text) || !newIndex.open() ||
                    !newIndex.write("index of " + text) || !zv::commitLogWithIndex(newLog, newIndex))
                    failed |= 1;
                continue;
            }
            // At moments of its own, as a program between two appends: it comes upon the
            // folder writer at any step of its saves.
            std::this_thread::sleep_for(std::chrono::microseconds(20 + (j * 37) % 150));
            zv::NameLock lock(log);
            if (!lock.held() || !lock.guarded())
                failed |= 1;
            // What this writer would append to: the log and the index that describes it.
            else if (writefail::readBytes(index) != "index of " + writefail::readBytes(log))
                failed |= 2;
        }
        return failed;
    });
    EXPECT_EQ(codes[0], 0) << "the folder writer's saves (1: one failed)";
    EXPECT_EQ(codes[1], 0) << "the in-place writer (1: it did not hold the name; 2: it found a log beside another index)";
}

// A folder writer that makes the file at a name in place (an append to a file that was not
// there) locks it before its first byte: a writer who may write the new file but not the
// folder waits for it; one that came in between is left with the file, and the maker told so.
TEST_F(NameLockTest, AFileMadeInPlaceUnderTheLockKeepsOutWritersWhoMayNotWriteTheFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    const std::string folder = dir + "/owned", file = folder + "/run.zbf";
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), kUserA, kUserA), 0);
    struct Case {
        const char* what;
        bool otherFirst; // B appends between the making and the lock
        const char* maker; // what lockMadeFile answers, then B's try while A holds
        const char* contents;
    };
    const std::string busy = "a save of " + file + " is at work";
    for (const Case& c : {Case{"locked as made", false, "locked; B refused: ", "AB"},
                          Case{"B came in between", true, "refused: ", "B"}}) {
        SCOPED_TRACE(c.what);
        fs::remove(file);
        // This process (root) is the folder's writer; the new file is one B may write.
        const mode_t mask = umask(0);
        const std::string answer = [&] {
            zv::NameLock lock(file, 0);
            if (!lock.held() || !lock.guarded())
                return std::string("not held");
            FILE* made = std::fopen(file.c_str(), "a");
            if (!made)
                return std::string("not made");
            if (c.otherFirst && writefail::inChild(as(kUserB), [&] {
                    return std::to_string(writeBinary(file.c_str(), "B", 1, true));
                }) != "0")
                return std::string("B could not append");
            if (!lock.lockMadeFile()) {
                std::fclose(made);
                return "refused: " + lock.error();
            }
            const std::string said = "locked; B " + childTakes(file, 0, as(kUserB));
            std::fputs("A", made);
            std::fclose(made);
            return said;
        }();
        umask(mask);
        EXPECT_EQ(answer, c.maker + busy);
        if (!c.otherFirst) {
            EXPECT_EQ(writefail::inChild(as(kUserB), [&] { return std::to_string(writeBinary(file.c_str(), "B", 1, true)); }),
                      "0");
        }
        EXPECT_EQ(writefail::readBytes(file), c.contents);
    }
}
