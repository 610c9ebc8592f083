#include "replacefile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
             // A writable file in a read-only folder is saved in place; this one is not.
             fs::permissions(path("ro/old.txt"), fs::perms::owner_read | fs::perms::group_read |
                                                     fs::perms::others_read);
             if (writefail::makeReadOnly(path("ro")))
                 return true;
             std::printf("skipped: this process writes into read-only folders (root)\n");
             return false;
         },
         "Permission denied (the folder " + path("ro") + " takes no new file)"},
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
    // So are the writes without a stream, straight to the temporary.
    const auto before = snapshot(dir);
    const std::string direct = writefail::inChildWithFileLimit(1000, [&]() -> std::string {
        std::string error;
        return zv::replaceFileContents(path("old.txt"), kNew.data(), kNew.size(), false, &error) == 0 ? "ok" : error;
    });
    EXPECT_EQ(direct, "File too large");
    EXPECT_EQ(snapshot(dir), before);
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

// ---- what the old file had, as other users ----------------------------------------------------

namespace {

// Users and groups no account has: files are handed to them by number.
constexpr uid_t kOwner = 61001;    // the old file's owner
constexpr uid_t kOther = 61002;    // a second user who saves it
constexpr gid_t kGroup = 61011;    // the old file's group, kOther a member of it
constexpr uid_t kReader = 61003;   // named in the old file's ACL

// An access ACL as the kernel stores it: owner rw, kReader r, group r, mask r, others none.
std::string readerAcl()
{
    std::string acl;
    auto put32 = [&acl](uint32_t v) { acl.append(reinterpret_cast<const char*>(&v), 4); };
    auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
        acl.append(reinterpret_cast<const char*>(&tag), 2);
        acl.append(reinterpret_cast<const char*>(&perm), 2);
        put32(id);
    };
    put32(2);
    entry(0x01, 6, 0xffffffffu);
    entry(0x02, 4, kReader);
    entry(0x04, 4, 0xffffffffu);
    entry(0x10, 4, 0xffffffffu);
    entry(0x20, 0, 0xffffffffu);
    return acl;
}

std::string xattrOf(const std::string& path, const char* name)
{
    std::string value(4096, '\0');
    const ssize_t n = getxattr(path.c_str(), name, value.data(), value.size());
    return n < 0 ? std::string("<none>") : value.substr(0, size_t(n));
}

std::string replaced(const std::string& target, const std::string& bytes)
{
    zv::ReplaceFile file(target);
    if (!file.open() || !file.write(bytes) || !file.commit())
        return file.error().empty() ? std::string("failed") : file.error();
    return std::string();
}

// The save run as kOther (a member of kGroup) in a child; its error, empty on success.
std::string replacedAsOther(const std::string& target, const std::string& bytes)
{
    return writefail::inChild(
        [] {
            const gid_t groups[] = {kGroup};
            if (setgroups(1, groups) != 0 || setgid(kOther) != 0 || setuid(kOther) != 0)
                return std::string("cannot become the second user");
            return std::string();
        },
        [&] { return replaced(target, bytes); });
}

} // namespace

TEST_F(ReplaceFileTest, AReplacedFileKeepsItsOwnerGroupAttributesAndMode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "files of other users can only be made by root";
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    struct Case {
        const char* what;
        mode_t mode;
        bool byOther; // saved by kOther, else by root
    };
    const Case cases[] = {
        {"root saves a user's file", 0640, false},
        {"root saves a user's set-user-ID program", 04755, false},
        {"a group member saves the owner's group file", 0660, true},
    };
    const bool aclWorks = [&] {
        const std::string probe = path("probe");
        writeBytes(probe, "x");
        const std::string acl = readerAcl();
        const bool ok = setxattr(probe.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
        unlink(probe.c_str());
        return ok;
    }();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = path("owned" + std::to_string(n++));
        writeBytes(target, kOld);
        ASSERT_EQ(chown(target.c_str(), kOwner, kGroup), 0);
        ASSERT_EQ(setxattr(target.c_str(), "user.origin", "beamline 4", 10, 0), 0);
        const std::string acl = readerAcl();
        if (aclWorks && c.mode == 0640)
            ASSERT_EQ(setxattr(target.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
        ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
        struct stat before {};
        ASSERT_EQ(stat(target.c_str(), &before), 0);

        EXPECT_EQ(c.byOther ? replacedAsOther(target, kNew) : replaced(target, kNew), "");
        EXPECT_EQ(readBytes(target), kNew);
        struct stat after {};
        ASSERT_EQ(stat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, kOwner);
        EXPECT_EQ(after.st_gid, kGroup);
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        EXPECT_EQ(xattrOf(target, "user.origin"), "beamline 4");
        if (aclWorks && c.mode == 0640)
            EXPECT_EQ(xattrOf(target, "system.posix_acl_access"), acl);
    }
    if (!aclWorks)
        std::fprintf(stderr, "The ACL rows were left out: this file system takes no ACL.\n");
    for (const auto& [name, bytes] : snapshot(dir))
        EXPECT_EQ(fs::path(name).filename().string().rfind(".zv", 0), std::string::npos) << name;
}

TEST_F(ReplaceFileTest, FilesThatANewCopyCannotStandForAreWrittenInPlace)
{
    // A file with a second name: both names show the new bytes, and it is the same file.
    const std::string target = path("linked.txt");
    writeBytes(target, kOld);
    ASSERT_EQ(link(target.c_str(), path("other-name.txt").c_str()), 0);
    struct stat before {};
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    EXPECT_EQ(replaced(target, kNew), "");
    EXPECT_EQ(readBytes(path("other-name.txt")), kNew);
    struct stat after {};
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Shorter new bytes leave nothing of the old ones behind.
    EXPECT_EQ(replaced(target, "short"), "");
    EXPECT_EQ(readBytes(path("other-name.txt")), "short");
    EXPECT_EQ(snapshot(dir).size(), 2u);

    // On a full disk the in-place write keeps the old bytes.
    const std::string grown = writefail::inChildWithFileLimit(4096, [&] { return replaced(target, kNew); });
    EXPECT_EQ(grown, "File too large");
    EXPECT_EQ(readBytes(target), "short");

    if (geteuid() != 0)
        GTEST_SKIP() << "the other users' rows need root";
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    // Another user's file that the second user may write, but may not give to its owner: it
    // stays the owner's, and a set-user-ID file does not stay set-user-ID in the wrong hands.
    const std::string shared = path("shared.bin");
    writeBytes(shared, kOld);
    ASSERT_EQ(chown(shared.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(chmod(shared.c_str(), 04777), 0);
    EXPECT_EQ(replacedAsOther(shared, kNew), "");
    EXPECT_EQ(readBytes(shared), kNew);
    struct stat st {};
    ASSERT_EQ(stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_TRUE(st.st_uid == kOwner || !(st.st_mode & (S_ISUID | S_ISGID)));

    // A folder that does not let the second user add a file: a file there the user may write
    // is saved in place; one the user may not write is refused, naming the folder.
    const std::string closed = path("closed");
    fs::create_directories(closed);
    writeBytes(closed + "/open.txt", kOld);
    writeBytes(closed + "/mine-not.txt", kOld);
    ASSERT_EQ(chmod((closed + "/open.txt").c_str(), 0666), 0);
    ASSERT_EQ(chmod(closed.c_str(), 0755), 0);
    EXPECT_EQ(replacedAsOther(closed + "/open.txt", kNew), "");
    EXPECT_EQ(readBytes(closed + "/open.txt"), kNew);
    const std::string refused = replacedAsOther(closed + "/mine-not.txt", kNew);
    EXPECT_NE(refused.find("Permission denied"), std::string::npos) << refused;
    EXPECT_NE(refused.find("the folder " + closed), std::string::npos) << refused;
    EXPECT_EQ(readBytes(closed + "/mine-not.txt"), kOld);
    EXPECT_EQ(snapshot(closed).size(), 2u);
}

TEST_F(ReplaceFileTest, TemporariesAreTheWritersOwnAndShortNamed)
{
    // Every name the file system takes, the longest too.
    for (size_t length : {250u, 255u}) {
        const std::string target = path(std::string(length - 4, 'L') + ".txt");
        writeBytes(target, kOld);
        ASSERT_EQ(chmod(target.c_str(), 0644), 0);
        zv::ReplaceFile file(target);
        ASSERT_TRUE(file.open()) << length << ": " << file.error();
        ASSERT_TRUE(file.write(kNew));
        ASSERT_TRUE(file.finish());
        // Until it is complete the temporary may be read by its writer alone.
        struct stat st {};
        ASSERT_EQ(stat(file.temporaryPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_LT(fs::path(file.temporaryPath()).filename().string().size(), 24u);
        ASSERT_TRUE(file.commit()) << file.error();
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(readBytes(target), kNew);
    }
    // A new file gets the mode the umask gives.
    const mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(replaced(path("new.txt"), "n"), "");
    struct stat st {};
    ASSERT_EQ(stat(path("new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    // A name longer than any the system takes is refused at once, with nothing made.
    const auto before = snapshot(dir);
    zv::ReplaceFile tooLong(path(std::string(256, 'x')));
    EXPECT_FALSE(tooLong.open());
    EXPECT_EQ(tooLong.error(), std::strerror(ENAMETOOLONG));
    EXPECT_EQ(snapshot(dir), before);
}

TEST_F(ReplaceFileTest, KilledWritersLeaveTemporariesTheNextReplaceRemoves)
{
    const std::string target = path("run.txt");
    writeBytes(target, kOld);
    for (int k = 0; k < 4; ++k) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            zv::ReplaceFile file(target);
            const bool ok = file.open() && file.write(kNew) && file.finish();
            const char c = ok ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        EXPECT_EQ(c, 'y');
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    // Each writer found the one killed before it and removed its temporary: one is left.
    EXPECT_EQ(snapshot(dir).size(), 2u);
    EXPECT_EQ(readBytes(target), kOld);
    // A writer at work keeps its temporary while the next one replaces the file.
    zv::ReplaceFile working(target);
    ASSERT_TRUE(working.open());
    EXPECT_EQ(replaced(target, "again"), "");
    EXPECT_EQ(readBytes(target), "again");
    const auto left = snapshot(dir);
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(left.count(fs::path(working.temporaryPath()).filename().string()), 1u);
    working.abandon();
    EXPECT_EQ(snapshot(dir).size(), 1u);
}

TEST_F(ReplaceFileTest, APairIsCommittedMarkFirstAndWhatAStoppedOneLeftCompletesIt)
{
    const std::string data = path("f.bin"), desc = path("f.bin.dsc");
    writeBytes(data, "old data");
    writeBytes(desc, "old desc");
    for (const std::string& taken : {desc, data}) {
        // A step fails (a folder took the name): what was changed is put back as it was.
        zv::ReplaceFile a(desc), b(data);
        ASSERT_TRUE(a.open() && a.write(std::string("new desc")) && a.finish());
        ASSERT_TRUE(b.open() && b.write(std::string("new data, longer")) && b.finish());
        ASSERT_EQ(unlink(taken.c_str()), 0);
        fs::create_directories(taken + "/x");
        std::string error;
        EXPECT_FALSE(zv::commitTogether({&a, &b}, &error));
        EXPECT_FALSE(error.empty());
        fs::remove_all(taken);
        writeBytes(taken, taken == desc ? "old desc" : "old data");
        EXPECT_EQ(readBytes(desc), "old desc");
        EXPECT_EQ(readBytes(data), "old data");
        EXPECT_EQ(snapshot(dir).size(), 2u);
    }
    std::string error;
    {
        zv::ReplaceFile a(desc), b(data);
        ASSERT_TRUE(a.open() && a.write(std::string("desc 2")) && b.open() && b.write(std::string("data 2")));
        EXPECT_TRUE(zv::commitTogether({&a, &b}, &error)) << error;
    }
    EXPECT_EQ(readBytes(desc), "desc 2");
    EXPECT_EQ(readBytes(data), "data 2");
    EXPECT_EQ(snapshot(dir).size(), 2u);

    // A commit stopped after the mark took the descriptor's place (and the data were renamed,
    // or not): the mark names the temporaries, which complete the pair; data with a second
    // name are written over in place (the other name sees the new bytes).
    const auto stop = [&](const std::string& newDesc, const std::string& newData, bool dataRenamed) {
        const pid_t child = fork();
        if (child == 0) {
            auto* a = new zv::ReplaceFile(desc);
            auto* b = new zv::ReplaceFile(data);
            const bool ok = a->open() && a->write(newDesc) && b->open() && b->write(newData) && a->prepare() &&
                            b->prepare() && a->markUnfit({a, b}) && (!dataRenamed || b->commit());
            _exit(ok ? 0 : 1); // as a kill would: no destructor removes the temporaries
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    std::vector<std::string> targets, sources;
    // A descriptor this user may not write (it is replaced all the same) takes the mark too.
    ASSERT_EQ(chmod(desc.c_str(), 0444), 0);
    ASSERT_TRUE(stop("desc 3", "data 3, longer", true));
    EXPECT_TRUE(zv::leftMarked(desc));
    EXPECT_EQ(readBytes(desc)[0], '#');
    EXPECT_EQ(readBytes(data), "data 3, longer");
    ASSERT_TRUE(zv::markedSources(desc, &targets, &sources));
    ASSERT_EQ(targets, (std::vector<std::string>{desc, data}));
    EXPECT_NE(sources[0], desc);
    EXPECT_EQ(sources[1], data); // renamed into place already
    {
        // One that a writer at work holds (locked) completes nothing.
        ASSERT_EQ(chmod(sources[0].c_str(), 0644), 0);
        const int held = open(sources[0].c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        ASSERT_EQ(fcntl(held, F_OFD_SETLK, &lock), 0);
        const std::string temp = sources[0];
        EXPECT_FALSE(zv::markedSources(desc, &targets, &sources));
        EXPECT_FALSE(zv::finishMarked(desc));
        close(held);
        ASSERT_EQ(chmod(temp.c_str(), 0444), 0);
    }
    EXPECT_TRUE(zv::finishMarked(desc));
    EXPECT_EQ(readBytes(desc), "desc 3");
    EXPECT_FALSE(zv::leftMarked(desc));
    struct stat info {};
    ASSERT_EQ(stat(desc.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0444u);
    ASSERT_EQ(chmod(desc.c_str(), 0644), 0);
    EXPECT_EQ(snapshot(dir).size(), 2u);

    const std::string other = path("other-name");
    ASSERT_EQ(link(data.c_str(), other.c_str()), 0);
    ASSERT_TRUE(stop("desc 4", "data 4", false));
    EXPECT_EQ(readBytes(data), "data 3, longer");
    ASSERT_TRUE(zv::markedSources(desc, &targets, &sources));
    EXPECT_NE(sources[1], data);
    EXPECT_TRUE(zv::finishMarked(desc));
    EXPECT_EQ(readBytes(desc), "desc 4");
    EXPECT_EQ(readBytes(other), "data 4");
    // A temporary changed since (not the one the commit left) completes nothing.
    ASSERT_TRUE(stop("desc 5", "data 5", false));
    ASSERT_TRUE(zv::markedSources(desc, &targets, &sources));
    writeBytes(sources[1], "data 5");
    EXPECT_FALSE(zv::markedSources(desc, &targets, &sources));
    EXPECT_FALSE(zv::finishMarked(desc));
    EXPECT_TRUE(zv::leftMarked(desc));
    // Nor does a mark copied under another name, nor one that names files outside its folder:
    // each is a mark all the same, and refused.
    const std::string copy = path("copy.dsc");
    writeBytes(copy, readBytes(desc));
    EXPECT_TRUE(zv::leftMarked(copy));
    EXPECT_FALSE(zv::markedSources(copy, &targets, &sources));
    std::string planted = readBytes(desc);
    ASSERT_NE(planted.find("5:f.bin"), std::string::npos);
    planted.replace(planted.find("5:f.bin"), 7, "5:../xy");
    writeBytes(desc, planted);
    EXPECT_TRUE(zv::leftMarked(desc));
    EXPECT_FALSE(zv::markedSources(desc, &targets, &sources));
    EXPECT_FALSE(zv::finishMarked(desc));
}

TEST_F(ReplaceFileTest, ACompanionTheNewSetLacksIsEmptiedWithTheSetThenRemoved)
{
    // The index of an old set of frames, where the new set has none: emptied under the mark
    // with the others (no kill leaves it beside the new set), removed once the set is in.
    const std::string data = path("f.bin"), desc = path("f.bin.dsc"), index = path("f.bin.idx");
    const auto oldSet = [&] {
        writeBytes(data, "old data");
        writeBytes(desc, "old desc");
        writeBytes(index, "old index");
    };
    oldSet();
    {
        zv::ReplaceFile a(desc), gone(index), b(data);
        ASSERT_TRUE(a.open() && a.write(std::string("new desc")) && gone.openToRemove() && b.open() &&
                    b.write(std::string("new data")));
        std::string error;
        EXPECT_TRUE(zv::commitTogether({&a, &gone, &b}, &error)) << error;
    }
    EXPECT_EQ(readBytes(desc), "new desc");
    EXPECT_EQ(readBytes(data), "new data");
    EXPECT_FALSE(fs::exists(index));
    EXPECT_EQ(snapshot(dir).size(), 2u);

    // Stopped after the mark and the emptied index went in: completed, the index empty.
    oldSet();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto* a = new zv::ReplaceFile(desc);
        auto* gone = new zv::ReplaceFile(index);
        auto* b = new zv::ReplaceFile(data);
        const bool ok = a->open() && a->write(std::string("desc 2")) && gone->openToRemove() && b->open() &&
                        b->write(std::string("data 2")) && a->prepare() && gone->prepare() && b->prepare() &&
                        a->markUnfit({a, gone, b}) && gone->commit();
        _exit(ok ? 0 : 1); // as a kill would: no destructor removes the temporaries
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(zv::leftMarked(desc));
    EXPECT_EQ(readBytes(index), "");
    EXPECT_TRUE(zv::finishMarked(desc));
    EXPECT_EQ(readBytes(desc), "desc 2");
    EXPECT_EQ(readBytes(data), "data 2");
    EXPECT_EQ(readBytes(index), "");
    EXPECT_EQ(snapshot(dir).size(), 3u);
}
