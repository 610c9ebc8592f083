// Ways a write fails, for the tests of the writers: a full disk without root (a child process
// whose file-size limit is lowered, with SIGXFSZ ignored, so that writes past the limit fail
// as on a full disk), a read-only folder and a snapshot of a folder to compare before and
// after, and a file system that holds no modes, owners or attributes (a FAT image mounted
// through FUSE), and a writer killed at a moment of its work or just before its n-th call that
// changes a file, or run as another user. Header only, so that the tests of every library can
// use it.
#pragma once

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace writefail {

// Runs body in a forked child after setup (which gives an empty text, or why it could not
// set the child up, reported instead of body's text) and hands back the text body returned.
// A child that does not answer within 30 s is killed; a child that dies gives
// "child died (<status>)".
inline std::string inChild(const std::function<std::string()>& setup, const std::function<std::string()>& body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return "no fork";
    }
    if (pid == 0) {
        close(fds[0]);
        std::string out = setup();
        if (out.empty())
            out = body();
        const char* at = out.data();
        size_t left = out.size();
        while (left > 0) {
            const ssize_t n = write(fds[1], at, left);
            if (n <= 0)
                break;
            at += n;
            left -= static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd p {fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        out.append(chunk, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (timedOut)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (timedOut)
        return "child timed out";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child died (" + std::to_string(status) + ")";
    return out;
}

// Makes this (child) process the given user, with group as its only supplementary group; 0
// keeps the user it is. False where that cannot be done.
inline bool becomeUser(uid_t uid, gid_t group)
{
    if (uid == 0)
        return true;
    const gid_t groups[] = {group};
    return setgroups(1, groups) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

// Waits for child for at most 60 s (then kills it); its wait status, or -1.
inline int waitForChild(pid_t child)
{
    int status = 0;
    for (int waited = 0; waited < 60000; waited += 5) {
        const pid_t got = waitpid(child, &status, WNOHANG);
        if (got == child)
            return status;
        if (got < 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

// Starts writers children at one moment, each running write(w) (its exit code: 0 when every
// save answered 0), and gives the exit codes (-1 for a child that did not end by itself).
inline std::vector<int> runAtOnce(int writers, const std::function<int(int)>& write)
{
    int gate[2];
    if (pipe(gate) != 0)
        return std::vector<int>(size_t(writers), -1);
    std::vector<pid_t> children;
    std::fflush(nullptr);
    for (int w = 0; w < writers; ++w) {
        const pid_t child = fork();
        if (child == 0) {
            close(gate[1]);
            char c = 0;
            _exit(read(gate[0], &c, 1) == 0 ? write(w) : 99);
        }
        children.push_back(child);
    }
    close(gate[0]);
    close(gate[1]); // every child reads the end of the pipe at once
    std::vector<int> codes;
    for (pid_t child : children) {
        const int status = child > 0 ? waitForChild(child) : -1;
        codes.push_back(status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return codes;
}

// A child that takes something (a lock, a claim) and holds it while the test looks: take()
// runs in the child and says whether it got it; the child then waits for release() (or for
// the test's end of the pipe) and ends. ready is false where take() said no or the child
// could not be made.
class HolderChild {
public:
    explicit HolderChild(const std::function<bool()>& take)
    {
        int ready[2], go[2];
        if (pipe(ready) != 0)
            return;
        if (pipe(go) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        std::fflush(nullptr);
        mPid = fork();
        if (mPid == 0) {
            close(ready[0]);
            close(go[1]);
            const char answer = take() ? 'y' : 'n';
            (void)!write(ready[1], &answer, 1);
            char c = 0;
            (void)!read(go[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        mGo = go[1];
        char answer = 0;
        struct pollfd p {ready[0], POLLIN, 0};
        this->ready = mPid > 0 && poll(&p, 1, 30000) == 1 && read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
    }
    ~HolderChild() { release(); }
    HolderChild(const HolderChild&) = delete;
    HolderChild& operator=(const HolderChild&) = delete;
    pid_t pid() const { return mPid; }
    // Lets the child end and waits for it (see waitForChild): its wait status, -1 without one.
    int release()
    {
        if (mGo >= 0)
            close(mGo);
        mGo = -1;
        const int status = mPid > 0 ? waitForChild(mPid) : -1;
        mPid = -1;
        return status;
    }
    bool ready = false;

private:
    pid_t mPid = -1;
    int mGo = -1;
};

// Runs fn in a forked child as the given user (see becomeUser) and gives its exit code: 100
// where the child could not become that user, -100 without a child, -101 where it did not end
// by itself within the bound.
inline int asUser(uid_t uid, gid_t group, const std::function<int()>& fn)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return -100;
    if (child == 0)
        _exit(becomeUser(uid, group) ? fn() : 100);
    const int status = waitForChild(child);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -101;
}

// Forks a child that runs setup (false: it ends with code 2) and then writer (which loops until
// it is killed; it may _exit with a code of its own to tell a failure), waits until the child
// has set up, lets it write for delay and kills it with SIGKILL. Gives the child's wait status,
// -1 where no child could be made.
template <class Setup, class Writer>
int killWriterAfter(useconds_t delay, Setup setup, Writer writer)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        close(ready[0]);
        close(ready[1]);
        return -1;
    }
    if (child == 0) {
        close(ready[0]);
        if (!setup())
            _exit(2);
        (void)!write(ready[1], "y", 1);
        close(ready[1]);
        writer();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    struct pollfd p {ready[0], POLLIN, 0};
    if (poll(&p, 1, 30000) == 1 && read(ready[0], &c, 1) == 1)
        usleep(delay);
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    return waitpid(child, &status, 0) == child ? status : -1;
}

// Whether system call nr may change a file or a folder (or, through FUSE, what a close
// leaves). The others (reads, looks, locks, which end with the process) leave the files as
// the call before left them, so a kill before them shows no state of its own.
inline bool changesFiles(uint64_t nr)
{
    static const long calls[] = {
        SYS_write, SYS_pwrite64, SYS_writev, SYS_pwritev, SYS_pwritev2, SYS_openat, SYS_close, SYS_renameat,
        SYS_renameat2, SYS_unlinkat, SYS_linkat, SYS_symlinkat, SYS_mkdirat, SYS_ftruncate, SYS_truncate,
        SYS_fchmod, SYS_fchmodat, SYS_fchown, SYS_fchownat, SYS_fsetxattr, SYS_setxattr, SYS_lsetxattr,
        SYS_fremovexattr, SYS_fallocate, SYS_copy_file_range, SYS_sendfile, SYS_fsync, SYS_fdatasync,
#ifdef SYS_rename
        SYS_rename, SYS_unlink, SYS_link, SYS_symlink, SYS_mkdir, SYS_rmdir, SYS_open, SYS_creat, SYS_chmod,
        SYS_chown, SYS_lchown,
#endif
    };
    return std::find(std::begin(calls), std::end(calls), long(nr)) != std::end(calls);
}

// Runs fn in a child that this process traces, and stops the child just before the n-th of its
// system calls that may change a file (from 0, counted from the start of fn). Without whileHeld
// the child is killed there: what a kill leaves between any two steps of a save is then looked
// at step after step, with no luck of timing; 1: killed there. With whileHeld, that runs while
// the child is held there, and the child then makes the call and goes on untraced to its end;
// 1: held there, and fn then returned 0. Either way 0: fn returned 0 before that call (every
// step is past); 2: fn failed, or the child did not end within 60 s; -1: no child can be
// traced here.
inline int stopBeforeCall(unsigned n, const std::function<int()>& fn, const std::function<void()>& whileHeld = {})
{
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(120);
        raise(SIGSTOP);
        _exit(fn() == 0 ? 0 : 121);
    }
    // A child that has not ended within 60 s is killed: the wait below then ends with 2.
    std::mutex doneLock;
    std::condition_variable doneChanged;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(doneLock);
        if (!doneChanged.wait_for(hold, std::chrono::seconds(60), [&] { return done; }))
            kill(child, SIGKILL);
    });
    struct Stop {
        std::mutex& lock;
        std::condition_variable& changed;
        bool& done;
        std::thread& watchdog;
        ~Stop()
        {
            {
                std::lock_guard<std::mutex> hold(lock);
                done = true;
            }
            changed.notify_all();
            watchdog.join();
        }
    } stop{doneLock, doneChanged, done, watchdog};
    int status = 0;
    const auto end = [&](int result) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return result;
    };
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status))
        return WIFEXITED(status) && WEXITSTATUS(status) == 120 ? -1 : end(2);
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
        return end(-1);
    unsigned calls = 0;
    bool held = false;
    int pass = 0; // a signal the child got on the way, given to it
    for (;;) {
        if (ptrace(held ? PTRACE_CONT : PTRACE_SYSCALL, child, nullptr, pass) != 0 || waitpid(child, &status, 0) != child)
            return end(2);
        pass = 0;
        if (WIFEXITED(status))
            return WEXITSTATUS(status) == 0 ? (held ? 1 : 0) : 2;
        if (WIFSIGNALED(status))
            return 2;
        if (held || WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pass = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info {};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0)
            return end(-1);
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY && changesFiles(info.entry.nr) && calls++ == n) {
            if (!whileHeld)
                return end(1); // the call is not made
            whileHeld();
            held = true; // the call is made now, and the rest untraced
        }
    }
}

// stopBeforeCall without whileHeld: the child killed just before its n-th call that may change
// a file.
inline int killBeforeCall(unsigned n, const std::function<int()>& fn) { return stopBeforeCall(n, fn); }

// True where status (of killWriterAfter) says the writer was killed at work, not ended.
inline bool killedAtWork(int status) { return status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// The child's files may not grow beyond limit bytes, and writes past it fail (SIGXFSZ
// ignored) as on a full disk. Empty, or why not.
inline std::string limitFileSize(rlim_t limit)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {limit, limit};
    return setrlimit(RLIMIT_FSIZE, &lim) == 0 ? std::string() : std::string("no limit");
}

// Runs body in a forked child whose files may not grow beyond limit bytes (see inChild).
inline std::string inChildWithFileLimit(rlim_t limit, const std::function<std::string()>& body)
{
    return inChild([limit] { return limitFileSize(limit); }, body);
}

// Makes dir read-only. False when that does not stop writing here (a process with
// CAP_DAC_OVERRIDE, such as root, writes anyway), in which case the folder is writable again.
inline bool makeReadOnly(const std::string& dir)
{
    if (chmod(dir.c_str(), 0555) != 0)
        return false;
    const std::string probe = dir + "/.probe";
    FILE* f = std::fopen(probe.c_str(), "w");
    if (!f)
        return true;
    std::fclose(f);
    unlink(probe.c_str());
    chmod(dir.c_str(), 0755);
    return false;
}

// A fresh folder under the system's temporary folder, removed with all it holds at the end,
// read-only folders a test made included.
class TempFolder {
public:
    explicit TempFolder(const char* prefix)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
        if (mkdtemp(pattern.data()))
            mPath = pattern;
    }
    ~TempFolder()
    {
        if (mPath.empty())
            return;
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::permissions(mPath, fs::perms::owner_all, fs::perm_options::add, ec);
        for (const auto& entry : fs::recursive_directory_iterator(mPath, ec))
            if (entry.is_directory(ec))
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(mPath, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    // Empty when the folder could not be made.
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

inline std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every entry of dir (not recursive) with its bytes ("<dir>" for folders, "-> <text>" for
// links, "<special>" for FIFOs and devices), to compare a folder before and after a failed
// write. The lock file that every folder saved into keeps (namelock.h) is no saved data and
// is left out; the tests of the name lock look for it themselves.
inline std::map<std::string, std::string> snapshot(const std::string& dir)
{
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name == ".zvlocks")
            continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char text[4096];
            const ssize_t n = readlink(path.c_str(), text, sizeof text);
            entries[name] = "-> " + std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISDIR(st.st_mode)) {
            entries[name] = "<dir>";
        } else if (S_ISREG(st.st_mode)) {
            entries[name] = readBytes(path);
        } else {
            entries[name] = "<special>"; // a FIFO is never opened: that would block
        }
    }
    return entries;
}

// A FAT file system in an image under folder, mounted through FUSE (fusefat, writable) at
// folder/fat for the object's life: a file system that holds no modes, owners or extended
// attributes, where changing them fails with ENOSYS or ENOTSUP as on a stick. Mounting needs
// root, /dev/fuse, mkfs.fat and fusefat; without them path() is empty and reason() says why.
class FatMount {
public:
    explicit FatMount(const std::string& folder)
    {
        const std::string image = folder + "/fat.img";
        const std::string point = folder + "/fat";
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
            mReason = "mounting through FUSE needs root and /dev/fuse";
            return;
        }
        if (std::system("command -v mkfs.fat >/dev/null 2>&1 && command -v fusefat >/dev/null 2>&1") != 0) {
            mReason = "mkfs.fat or fusefat is missing (Debian packages dosfstools, fusefat)";
            return;
        }
        if (mkdir(point.c_str(), 0755) != 0 ||
            std::system(("truncate -s 40M '" + image + "' && timeout 60 mkfs.fat -F 32 '" + image + "' >/dev/null 2>&1")
                            .c_str()) != 0) {
            mReason = "no FAT image could be made here";
            return;
        }
        mPoint = point;
        if (std::system(("timeout 60 fusefat -o rw+ '" + image + "' '" + point + "' >/dev/null 2>&1").c_str()) != 0) {
            mReason = "fusefat could not mount a FAT image here";
            return;
        }
        struct statfs info {};
        constexpr long kFuseMagic = 0x65735546;
        if (statfs(point.c_str(), &info) != 0 || static_cast<long>(info.f_type) != kFuseMagic) {
            mReason = "the FAT image is not mounted at " + point;
            return;
        }
        mPath = point;
    }
    ~FatMount()
    {
        // Whatever was mounted there, also when it was not taken for the FAT image.
        if (!mPoint.empty())
            (void)!std::system(("timeout 60 fusermount -u -z '" + mPoint + "' >/dev/null 2>&1").c_str());
    }
    FatMount(const FatMount&) = delete;
    FatMount& operator=(const FatMount&) = delete;
    const std::string& path() const { return mPath; }
    const std::string& reason() const { return mReason; }

private:
    std::string mPath;
    std::string mPoint;
    std::string mReason;
};

} // namespace writefail
