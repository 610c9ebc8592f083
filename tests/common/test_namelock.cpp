#include "namelock.h"

#include "writefailures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// A child that takes the lock of name and says whether it got it within waitMs.
std::string childTakes(const std::string& name, int waitMs)
{
    return writefail::inChild([] { return std::string(); },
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
    ASSERT_TRUE(lock.guarded()) << "the suite's machine has a private folder for the lock file";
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

TEST_F(NameLockTest, AFolderOfSomeoneElseIsNeverTheLockFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make the folders of another user";
    // Another user made /tmp/zv-locks-<this uid> (and this user has no runtime folder): the
    // lock is not taken there; it goes to $HOME, or is held in name only.
    const std::string planted = dir + "/planted";
    const std::string result = writefail::inChild(
        [&] {
            setenv("XDG_RUNTIME_DIR", planted.c_str(), 1); // not this user's: passed over
            setenv("HOME", planted.c_str(), 1);
            mkdir(planted.c_str(), 0777);
            chown(planted.c_str(), 65534, 65534);
            chmod(planted.c_str(), 0777);
            return std::string();
        },
        [&] {
            const uid_t user = 54321;
            const std::string own = "/tmp/zv-locks-" + std::to_string(user);
            fs::remove_all(own);
            mkdir(own.c_str(), 0777);
            chown(own.c_str(), 65534, 65534);
            if (!writefail::becomeUser(user, user))
                return std::string("no user");
            zv::NameLock lock(dir + "/run.zbf", 0);
            struct stat info {};
            const bool planted = stat((own + "/names.lock").c_str(), &info) == 0;
            return std::string(lock.held() ? "held" : "refused") + (lock.guarded() ? " guarded" : " unguarded") +
                   (planted ? " planted" : "");
        });
    fs::remove_all("/tmp/zv-locks-54321");
    EXPECT_EQ(result, "held unguarded");
}
