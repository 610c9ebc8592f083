#include "folderclaim.h"

#include "writefailures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uid_t kOwner = 54331, kReader = 54332;

std::string userName(uid_t uid)
{
    const passwd* user = getpwuid(uid);
    return user ? user->pw_name : std::to_string(uid);
}

// What a claim of folder in a child (after setup) answered: "claimed", "taken by <user> <pid>",
// or "unguarded: <error>".
std::string childClaims(const std::string& folder, const std::function<std::string()>& setup = [] { return std::string(); })
{
    return writefail::inChild(setup, [&] {
        zv::FolderClaim claim;
        switch (claim.claim(folder)) {
        case zv::FolderClaim::Result::Claimed:
            return std::string(claim.held() ? "claimed" : "claimed, not held");
        case zv::FolderClaim::Result::Taken:
            return "taken by " + claim.holderUser() + " " + std::to_string(claim.holderPid());
        case zv::FolderClaim::Result::Unguarded:
            break;
        }
        return "unguarded: " + claim.error();
    });
}

std::string asUser(uid_t uid)
{
    return writefail::becomeUser(uid, uid) ? "" : "no user";
}

} // namespace

// One process holds a folder; every other is refused with the holder's user and process, and
// a second claim of the holder's own is refused without ending the first. Released, it is
// free at once.
TEST(FolderClaim, OneHolderAndTheRefusalNamesItsUserAndProcess)
{
    writefail::TempFolder temp("zvclaim");
    const std::string dir = temp.path();
    zv::FolderClaim claim;
    ASSERT_EQ(claim.claim(dir), zv::FolderClaim::Result::Claimed) << claim.error();
    EXPECT_TRUE(claim.held());
    const std::string holder = userName(geteuid()) + " " + std::to_string(getpid());
    EXPECT_EQ(childClaims(dir), "taken by " + holder);
    {
        zv::FolderClaim again;
        EXPECT_EQ(again.claim(dir), zv::FolderClaim::Result::Taken);
        EXPECT_EQ(again.holderPid(), long(getpid()));
    }
    EXPECT_EQ(childClaims(dir), "taken by " + holder) << "the second claim's end kept the first";
    struct stat info {};
    ASSERT_EQ(lstat((dir + "/" + zv::FolderClaim::kFileName).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    claim.release();
    EXPECT_FALSE(claim.held());
    EXPECT_EQ(childClaims(dir), "claimed");
}

// A child of fork holds none of its parent's claim: held() says so, and once the parent has
// ended the folder is free while the child lives on.
TEST(FolderClaim, AChildOfForkKeepsNoClaim)
{
    writefail::TempFolder temp("zvclaimfork");
    const std::string dir = temp.path();
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    std::fflush(nullptr);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        close(ready[0]);
        close(go[1]);
        zv::FolderClaim claim;
        if (claim.claim(dir) != zv::FolderClaim::Result::Claimed)
            _exit(1);
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            // The child (as os.fork() makes one) lives on after its parent.
            const char answer = claim.held() ? 'n' : 'y';
            (void)!write(ready[1], &answer, 1);
            char c = 0;
            (void)!read(go[0], &c, 1);
            _exit(0);
        }
        _exit(child > 0 ? 0 : 1);
    }
    close(ready[1]);
    close(go[0]);
    EXPECT_EQ(writefail::waitForChild(parent), 0);
    char answer = 0;
    EXPECT_EQ(read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y') << "held() in the child";
    EXPECT_EQ(childClaims(dir), "claimed") << "the child of the ended holder kept the claim";
    close(go[1]); // the child ends
    close(ready[0]);
}

// Only a writer of the folder who owns its claim file can claim it. A reader can take nothing
// that keeps the owner out (no claim, no lock on the claim file); a folder the user may only
// read is not claimed and gets nothing; a claim file planted by someone else is never written
// (a link, a FIFO, another user's file), and another user's process holding its own is named.
TEST(FolderClaim, ReadersAndPlantedClaimFilesNeverHoldAFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as other users";
    writefail::TempFolder temp("zvclaimusers");
    const std::string dir = temp.path();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string logs = dir + "/logs", claimFile = logs + "/" + zv::FolderClaim::kFileName;
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    ASSERT_EQ(chown(logs.c_str(), kOwner, kOwner), 0);

    // A reader, while the owner holds the folder and before: nothing claimed, nothing made.
    EXPECT_EQ(childClaims(logs, [] { return asUser(kReader); }),
              "unguarded: " + logs + " cannot be written by user " + userName(kReader) + " (Permission denied)");
    EXPECT_FALSE(fs::exists(claimFile));
    zv::FolderClaim held;
    writefail::HolderChild owner(
        [&] { return asUser(kOwner).empty() && held.claim(logs) == zv::FolderClaim::Result::Claimed; });
    ASSERT_TRUE(owner.ready);
    const std::string readerLock = writefail::inChild([] { return asUser(kReader); }, [&] {
        const int fd = open(claimFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        return std::string(fd < 0 ? "cannot open: " + std::string(std::strerror(errno)) : "opened");
    });
    EXPECT_EQ(readerLock, "cannot open: Permission denied");
    EXPECT_EQ(childClaims(logs, [] { return asUser(kOwner); }),
              "taken by " + userName(kOwner) + " " + std::to_string(owner.pid()));
    // Root, who may open anything, still does not take the owner's file for its own.
    EXPECT_EQ(childClaims(logs), "taken by " + userName(kOwner) + " " + std::to_string(owner.pid()));
    EXPECT_EQ(owner.release(), 0);
    EXPECT_EQ(childClaims(logs, [] { return asUser(kOwner); }), "claimed");
    EXPECT_EQ(childClaims(logs), "unguarded: " + claimFile + " is user " + userName(kOwner) + "'s")
        << "another user's claim file no one holds: not claimed, not written";

    // A folder the owner may only read: not claimed, nothing made there.
    const std::string readOnly = dir + "/configs";
    ASSERT_EQ(mkdir(readOnly.c_str(), 0555), 0);
    ASSERT_EQ(chown(readOnly.c_str(), kOwner, kOwner), 0);
    EXPECT_EQ(childClaims(readOnly, [] { return asUser(kOwner); }),
              "unguarded: " + readOnly + " cannot be written by user " + userName(kOwner) + " (Permission denied)");
    EXPECT_TRUE(writefail::snapshot(readOnly).empty());

    // Things planted at the claim file's name in a folder of this user's.
    const std::string own = dir + "/own", ownClaim = own + "/" + zv::FolderClaim::kFileName, victim = dir + "/victim";
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"a link", [&] { ASSERT_EQ(symlink(victim.c_str(), ownClaim.c_str()), 0); },
         "unguarded: " + ownClaim + ": a symbolic link"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(ownClaim.c_str(), 0600), 0); },
         "unguarded: " + ownClaim + ": not a claim file (not a regular file)"},
        {"a second name of another file", [&] { ASSERT_EQ(link(victim.c_str(), ownClaim.c_str()), 0); },
         "unguarded: " + ownClaim + ": not a claim file (it has other names)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writefail::writeBytes(victim, "victim");
        c.plant();
        EXPECT_EQ(childClaims(own), c.answer);
        EXPECT_EQ(writefail::readBytes(victim), "victim");
        ASSERT_EQ(unlink(ownClaim.c_str()), 0);
    }
    EXPECT_EQ(childClaims(own), "claimed");
}
