// Saves run on a failing disk for the writers' tests: each save runs in a child process,
// where a full disk is a lowered RLIMIT_FSIZE (4 KiB unless the test names a size; SIGXFSZ
// ignored, so that writes past it fail as on a full disk) and a test run by root drops to an unprivileged user so that a
// folder's permissions hold. Every wait is bounded. Header only, for tests of any library.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "writefailures.h"

namespace failingdisk {

enum class Failure { FullDisk, ReadOnlyFolder, FolderAtTheName };

struct Kind {
    Failure failure;
    // The words the reason holds: the system's text of the error, in the process's language
    // of messages as the child that saves has it.
    std::string words;
};

inline std::vector<Kind> kinds()
{
    return {
        {Failure::FullDisk, std::strerror(EFBIG)},
        {Failure::ReadOnlyFolder, std::strerror(EACCES)},
        {Failure::FolderAtTheName, std::strerror(EISDIR)},
    };
}

// Runs save in a child under the failure; what it returned, or the harness's text when the
// child could not be set up or did not report within its bound. fullAt: the size at which a
// file fills the disk.
inline std::string inChild(Failure failure, const std::function<std::string()>& save, rlim_t fullAt = 4096)
{
    const auto setup = [failure, fullAt]() -> std::string {
        if (failure == Failure::FullDisk)
            return writefail::limitFileSize(fullAt);
        if (failure == Failure::ReadOnlyFolder && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return "(no unprivileged user)";
        return {};
    };
    return writefail::inChild(setup, save);
}

// A folder of its own for a test's cases, which an unprivileged child can reach; removed with
// all it holds at the end.
class Root : public writefail::TempFolder {
public:
    Root() : TempFolder("zvfailing") { ::chmod(path().c_str(), 0755); }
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
    for (const auto& entry : writefail::snapshot(dir))
        names.push_back(entry.first);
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
    std::map<std::string, std::string> before;              // the folder's entries and bytes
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
    c.before = writefail::snapshot(c.dir);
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
    if (writefail::snapshot(c.dir) != c.before)
        return "the folder's names or files changed";
    if (c.failure == Failure::FolderAtTheName &&
        (!std::filesystem::is_directory(c.path) || !std::filesystem::is_empty(c.path)))
        return "the folder at the name changed";
    return {};
}

} // namespace failingdisk
