// A set of files written anew in a private folder beside the old set and moved in whole.
#include "replacefile.h"
#include "replacefile_parts.h"
#include "namelock.h"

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

void removeTree(int folder)
{
    // The private folder holds plain files only.
    const int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, ".."))
            names.emplace_back(entry->d_name);
    for (const std::string& name : names)
        unlinkat(folder, name.c_str(), 0);
    closedir(dir);
}

// What ends a data file that an earlier build made unfit while it replaced its set (it made
// the last file longer instead of putting a mark first): for each file of the set, in the
} // namespace

ReplaceFileSet::ReplaceFileSet(std::string path, std::vector<std::string> suffixes)
    : mPath(resolveLinkTarget(path))
    , mSuffixes(std::move(suffixes))
{
}

ReplaceFileSet::~ReplaceFileSet()
{
    abandon();
}

bool ReplaceFileSet::open()
{
    if (mFolderFd >= 0)
        return true;
    // Always a folder made here and now: one that stands at the name (left by a writer that
    // ended, or put there by someone else, whoever owns it) is never taken over, emptied or
    // removed; the next name is tried, and after a few taken ones random names.
    for (unsigned attempt = 0; attempt < 64; ++attempt) {
        unsigned slot = attempt;
        if (attempt >= 8) {
            std::string random;
            const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
            unsigned value = 0;
            if (fd < 0 || ::read(fd, &value, sizeof value) != ssize_t(sizeof value))
                value = unsigned(std::time(nullptr)) * 2654435761u ^ unsigned(getpid()) ^ attempt;
            if (fd >= 0)
                ::close(fd);
            slot = 8 + value % 0x7ffffff0u;
        }
        const std::string name = detail::temporaryName(mPath, slot, ".d");
        if (mkdir(name.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            const int err = errno;
            mError = (err == EACCES || err == EPERM || err == EROFS) ? folderRefusal(mPath, err) : std::strerror(err);
            return false;
        }
        mFolderFd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        struct stat info {};
        if (mFolderFd < 0 || flock(mFolderFd, LOCK_EX | LOCK_NB) != 0 || fstat(mFolderFd, &info) != 0 ||
            info.st_uid != geteuid()) {
            if (mFolderFd >= 0)
                ::close(mFolderFd);
            mFolderFd = -1;
            rmdir(name.c_str());
            continue;
        }
        mFolder = name;
        mStage = name + "/" + baseOf(mPath);
        return true;
    }
    mError = std::strerror(EEXIST);
    return false;
}

bool replaceSetWith(const std::string& path, const std::vector<std::string>& suffixes,
                    const std::function<bool(const std::string& into)>& write, std::string* error)
{
    ReplaceFileSet set(path, suffixes);
    if (!set.open() || !write(set.stagePath()) || !set.commit()) {
        if (error)
            *error = set.error();
        return false;
    }
    return true;
}

bool ReplaceFileSet::commit()
{
    if (mFolderFd < 0) {
        if (mError.empty())
            mError = std::strerror(EBADF);
        return false;
    }
    // The set's name lock from before the old set is looked at until the last rename.
    NameLock lock(mPath);
    if (!lock.held()) {
        mError = lock.error();
        abandon();
        return false;
    }
    std::vector<std::unique_ptr<ReplaceFile>> files;
    std::vector<ReplaceFile*> moved;
    // The companions in the order given, the descriptor first: its place takes the mark of
    // the commit while the others are replaced (commitTogether); the data file after them.
    // One the new set lacks is emptied with the others and then removed: an old index beside
    // a new single frame would be read by other readers as the index of the new set.
    std::vector<std::string> all(mSuffixes);
    all.push_back(std::string());
    for (const std::string& suffix : all) {
        struct stat info {};
        const bool staged = lstat((mStage + suffix).c_str(), &info) == 0;
        if (!staged && (stat((mPath + suffix).c_str(), &info) != 0 || !S_ISREG(info.st_mode)))
            continue;
        // A companion (a name the user did not choose) is written through a link only where
        // the link leads beside the data file's own target.
        files.push_back(std::make_unique<ReplaceFile>(mPath + suffix, false,
                                                      suffix.empty() || companionFollows(mPath + suffix, mPath, suffix)));
        if (staged ? !files.back()->adopt(mStage + suffix) : !files.back()->openToRemove()) {
            mError = files.back()->error();
            abandon();
            return false;
        }
        moved.push_back(files.back().get());
    }
    if (!commitTogether(moved, &mError)) {
        abandon();
        return false;
    }
    abandon();
    return true;
}

void ReplaceFileSet::abandon()
{
    if (mFolderFd < 0)
        return;
    removeTree(mFolderFd);
    rmdir(mFolder.c_str());
    ::close(mFolderFd);
    mFolderFd = -1;
    mFolder.clear();
    mStage.clear();
}

} // namespace zv
