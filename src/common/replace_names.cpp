// The names of temporaries beside a target.
#include "replacefile.h"
#include "replacefile_parts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

namespace zv {

using namespace parts;

namespace {

// A name no one can guess: the first slots are tried in order (a stale one of this user's is
// removed on the way), then random ones, so that names others made beforehand only cost tries.
constexpr unsigned kOrderedSlots = 8;
constexpr unsigned kTries = 64;

unsigned randomSlot()
{
    unsigned value = 0;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, &value, sizeof value) != ssize_t(sizeof value))
        value = unsigned(std::time(nullptr)) ^ unsigned(getpid()) * 2654435761u ^ unsigned(uintptr_t(&value));
    if (fd >= 0)
        ::close(fd);
    // Above every ordered slot.
    return kOrderedSlots + value % 0x7ffffff0u;
}

} // namespace

namespace detail {

std::string temporaryName(const std::string& target, unsigned slot, const std::string& extension)
{
    char name[32];
    std::snprintf(name, sizeof name, ".zv%08x.%u", nameHash(baseOf(target)), slot);
    return folderOf(target) + "/" + name + extension;
}

int createTemporary(const std::string& target, const std::string& extension, const char* const* companions,
                    std::string* path, mode_t mode)
{
    for (unsigned attempt = 0; attempt < kTries; ++attempt) {
        const bool ordered = attempt < kOrderedSlots;
        const std::string name = temporaryName(target, ordered ? attempt : randomSlot(), extension);
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST)
            return -1;
        if (fd < 0) {
            if (!ordered)
                continue;
            // Taken: by a writer at work (it holds a lock on it), or left by one that ended
            // (no lock), which is removed unless a standing mark names it (it completes a
            // stopped save). Another user's, or one just made and not yet locked (empty and
            // new), is passed over.
            const int old = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (old < 0)
                continue;
            struct stat info {};
            const bool stale = lockFile(old, F_RDLCK) && fstat(old, &info) == 0 && S_ISREG(info.st_mode) &&
                               info.st_uid == geteuid() &&
                               (info.st_size > 0 || std::time(nullptr) - info.st_ctime > 2) &&
                               !namedByStandingMark(folderOf(target), baseOf(target), baseOf(name));
            if (stale) {
                unlink(name.c_str());
                for (const char* const* c = companions; c && *c; ++c)
                    unlink((name + *c).c_str());
            }
            ::close(old);
            if (!stale)
                continue;
            fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
            if (fd < 0)
                continue;
        }
        if (!lockFile(fd, F_WRLCK)) {
            unlink(name.c_str());
            ::close(fd);
            continue;
        }
        *path = name;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace detail

namespace parts {

bool temporaryNameOf(const std::string& target, const std::string& temporary)
{
    char own[16];
    std::snprintf(own, sizeof own, ".zv%08x.", nameHash(target));
    const size_t length = std::strlen(own);
    if (temporary.size() <= length || temporary.compare(0, length, own) != 0)
        return false;
    // The slot, then an extension of letters at most (".zmf").
    size_t at = length;
    while (at < temporary.size() && temporary[at] >= '0' && temporary[at] <= '9')
        ++at;
    if (at == length)
        return false;
    for (; at < temporary.size(); ++at)
        if (temporary[at] == '/' || temporary[at] == '\0')
            return false;
    return true;
}

std::string lockNameOf(const std::string& firstFile)
{
    const size_t n = firstFile.size();
    return n > 4 && firstFile.compare(n - 4, 4, ".dsc") == 0 ? firstFile.substr(0, n - 4) : firstFile;
}

} // namespace parts

} // namespace zv
