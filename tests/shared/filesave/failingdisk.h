// Saves run on a failing disk for the writers' tests: each save runs in a child process,
// where a full disk is a lowered RLIMIT_FSIZE (4 KiB unless the test names a size; SIGXFSZ
// ignored, so that writes past it fail as on a full disk) and a test run by root drops to an unprivileged user so that a
// folder's permissions hold. Every wait is bounded. Header only, for tests of any library.
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace failingdisk {

enum class Failure { FullDisk, ReadOnlyFolder, FolderAtTheName };

struct Kind {
    Failure failure;
    // The words the reason holds.
    const char* words;
};

inline const std::vector<Kind>& kinds()
{
    static const std::vector<Kind> all = {
        {Failure::FullDisk, "File too large"},
        {Failure::ReadOnlyFolder, "Permission denied"},
        {Failure::FolderAtTheName, "Is a directory"},
    };
    return all;
}

// Runs save in a child under the failure; what it returned, or "(child ...)" when the child
// did not report within 20 s. fullAt: the size at which a file fills the disk.
inline std::string inChild(Failure failure, const std::function<std::string()>& save, rlim_t fullAt = 4096)
{
    int channel[2];
    if (::pipe(channel) != 0)
        return "(no pipe)";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        if (failure == Failure::FullDisk) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{fullAt, fullAt};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (failure == Failure::ReadOnlyFolder && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            _exit(3);
        const std::string reason = save();
        const ssize_t written = ::write(channel[1], reason.data(), reason.size());
        _exit(written == ssize_t(reason.size()) ? 0 : 4);
    }
    ::close(channel[1]);
    if (pid < 0) {
        ::close(channel[0]);
        return "(no child)";
    }
    std::string reason;
    bool ended = false;
    for (int waited = 0; waited < 20000 && !ended; waited += 100) {
        pollfd wake{channel[0], POLLIN, 0};
        if (::poll(&wake, 1, 100) > 0) {
            char buffer[512];
            const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
            if (n > 0)
                reason.append(buffer, size_t(n));
            else
                ended = true;
        }
    }
    ::close(channel[0]);
    int status = 0;
    if (!ended)
        ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "(child ended with status " + std::to_string(status) + ")";
    return reason;
}

// A folder of its own in /tmp for a test's cases, which an unprivileged child can reach;
// removed with all it holds at the end.
class Root {
public:
    Root()
    {
        char pattern[] = "/tmp/zvfailingXXXXXX";
        if (::mkdtemp(pattern))
            mPath = pattern;
        ::chmod(mPath.c_str(), 0755);
    }
    ~Root()
    {
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(mPath, error))
            if (entry.is_directory(error))
                ::chmod(entry.path().c_str(), 0755);
        std::filesystem::remove_all(mPath, error);
    }
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// A case folder that an unprivileged child can write (made under root, itself open to it).
inline std::string caseFolder(const std::string& root, int n)
{
    ::chmod(root.c_str(), 0755);
    const std::string dir = root + "/case" + std::to_string(n);
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0777);
    return dir;
}

// The names in a folder, sorted.
inline std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// One case: the target in a folder of its own holding the old file (and its companions,
// name suffix and bytes) or, for FolderAtTheName, an empty folder at the target's name; the
// folder is closed for ReadOnlyFolder until the save has run.
struct Case {
    Failure failure;
    std::string dir;
    std::string path;
    std::vector<std::pair<std::string, std::string>> files; // path, old bytes
    std::vector<std::string> before;
};

inline Case prepare(const std::string& root, int n, Failure failure, const std::string& name, const std::string& old,
                    const std::vector<std::pair<std::string, std::string>>& companions = {})
{
    Case c{failure, caseFolder(root, n), {}, {}, {}};
    c.path = c.dir + "/" + name;
    if (failure == Failure::FolderAtTheName) {
        std::filesystem::create_directory(c.path);
    } else {
        c.files.push_back({c.path, old});
        for (const auto& [suffix, bytes] : companions)
            c.files.push_back({c.path + suffix, bytes});
        for (const auto& [path, bytes] : c.files)
            std::ofstream(path, std::ios::binary) << bytes;
    }
    if (failure == Failure::ReadOnlyFolder)
        ::chmod(c.dir.c_str(), 0555);
    c.before = entries(c.dir);
    return c;
}

// The save run in a child on the case's failure; the folder is opened again after it.
inline std::string run(const Case& c, const std::function<std::string()>& save, rlim_t fullAt = 4096)
{
    const std::string reason = inChild(c.failure, save, fullAt);
    ::chmod(c.dir.c_str(), 0777);
    return reason;
}

// Empty when the case's folder holds what it held and every old file its old bytes; else
// what differs.
inline std::string unchanged(const Case& c)
{
    if (entries(c.dir) != c.before)
        return "the folder's names changed";
    if (c.failure == Failure::FolderAtTheName &&
        (!std::filesystem::is_directory(c.path) || !std::filesystem::is_empty(c.path)))
        return "the folder at the name changed";
    for (const auto& [path, bytes] : c.files) {
        std::ifstream in(path, std::ios::binary);
        if (std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) != bytes)
            return path + " changed";
    }
    return {};
}

} // namespace failingdisk
