#include "heldfolder.h"

#include "namelock.h"
#include "replacefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "outputnames.h"

namespace zv {

const char* const kSavePrivatePrefix = ".zvsave-";

namespace {

constexpr const char* kHeldPrefix = "/proc/self/fd/";

bool allDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Whether the descriptor and the name in parent lead to one folder: the name may have been
// removed, or another folder put there, since it was opened.
bool sameFolder(int fd, int parent, const std::string& name)
{
    struct stat held, named;
    return ::fstat(fd, &held) == 0 && ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The characters of a private folder's name after its prefix; older versions named theirs
// with their process number ("<pid>-<number>", "<pid>-<start>-<random>") and held no lock.
constexpr size_t kRandomLength = 16;

bool lockingName(const std::string& rest)
{
    return rest.size() == kRandomLength && std::all_of(rest.begin(), rest.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

std::string randomPart()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[kRandomLength];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        std::random_device device;
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(device());
    }
    std::string text;
    for (unsigned char b : bytes)
        text += letters[b % (sizeof letters - 1)];
    return text;
}

// A name a save of leaf may append to: leaf itself, a companion of it ("run.zmf.idx") or a
// sub-frame's file of the same kind ("run_TH0.zmf", and its companions).
bool ofLeaf(const std::string& name, const std::string& leaf)
{
    if (name == leaf || name.compare(0, leaf.size() + 1, leaf + ".") == 0)
        return true;
    const size_t dot = extensionDot(leaf);
    const std::string stem = dot == std::string::npos ? leaf : leaf.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : leaf.substr(dot);
    if (name.compare(0, stem.size() + 1, stem + "_") != 0)
        return false;
    if (ext.empty())
        return true;
    const std::string rest = name.substr(stem.size() + 1);
    const size_t at = rest.find('.');
    return at != std::string::npos && at > 0 && rest.compare(at, ext.size(), ext) == 0 &&
           (rest.size() == at + ext.size() || rest[at + ext.size()] == '.');
}

bool isPlainFile(int folder, const std::string& name)
{
    struct stat info;
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
           info.st_nlink == 1;
}

} // namespace

std::vector<std::string> namesInFolder(int folder)
{
    std::vector<std::string> names;
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return names;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// The names of the private folders of the saves under way, by the folder's device and inode
// (every descriptor of it, in every thread).
struct FolderNames {
    std::mutex lock;
    std::map<std::pair<dev_t, ino_t>, std::string> names;
};

FolderNames& folderNames()
{
    static FolderNames* names = new FolderNames; // outlives every thread that logs at exit
    return *names;
}

bool identityOf(int folder, std::pair<dev_t, ino_t>& id)
{
    struct stat info;
    if (folder < 0 || ::fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    id = {info.st_dev, info.st_ino};
    return true;
}

// The private folder of one save named as the folder of its name, for the time of the save:
// taken back at the end, before the folder can go and its inode be given to another.
class SaveName {
public:
    SaveName(int folder, const std::string& shown)
    {
        if (!identityOf(folder, id))
            return;
        FolderNames& table = folderNames();
        std::lock_guard<std::mutex> hold(table.lock);
        given = table.names.emplace(id, shown).second;
    }
    ~SaveName()
    {
        if (!given)
            return;
        FolderNames& table = folderNames();
        std::lock_guard<std::mutex> hold(table.lock);
        table.names.erase(id);
    }
    SaveName(const SaveName&) = delete;
    SaveName& operator=(const SaveName&) = delete;

private:
    std::pair<dev_t, ino_t> id{};
    bool given = false;
};

} // namespace

bool heldFolderName(int folder, std::string& shown)
{
    std::pair<dev_t, ino_t> id;
    if (!identityOf(folder, id))
        return false;
    {
        FolderNames& table = folderNames();
        std::lock_guard<std::mutex> hold(table.lock);
        const auto found = table.names.find(id);
        if (found != table.names.end()) {
            shown = found->second;
            return true;
        }
    }
    const std::string link = kHeldPrefix + std::to_string(folder);
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || size_t(length) >= target.size() || target[0] != '/')
        return false;
    target.resize(size_t(length));
    shown = target;
    return true;
}

std::string shownPaths(const std::string& text)
{
    if (text.find(kHeldPrefix) == std::string::npos)
        return text;
    const size_t prefix = std::strlen(kHeldPrefix);
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find(kHeldPrefix, from)) != std::string::npos;) {
        const size_t digits = at + prefix;
        const size_t slash = text.find_first_not_of("0123456789", digits);
        std::string shown;
        if (slash == std::string::npos || slash == digits || text[slash] != '/' || slash - digits > 9 ||
            !heldFolderName(std::atoi(text.substr(digits, slash - digits).c_str()), shown)) {
            out.append(text, from, digits - from);
            from = digits;
            continue;
        }
        out.append(text, from, at - from);
        out += shown;
        from = slash;
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::string pathInHeldFolder(int folder, const std::string& relative)
{
    return kHeldPrefix + std::to_string(folder) + "/" + relative;
}

bool splitHeldFolderPath(const std::string& path, int& folder, std::string& relative)
{
    const size_t prefix = std::strlen(kHeldPrefix);
    if (path.compare(0, prefix, kHeldPrefix) != 0)
        return false;
    const size_t slash = path.find('/', prefix);
    if (slash == std::string::npos || slash + 1 >= path.size() || !allDigits(path.substr(prefix, slash - prefix)) ||
        slash - prefix > 9)
        return false;
    folder = std::atoi(path.substr(prefix, slash - prefix).c_str());
    relative = path.substr(slash + 1);
    return true;
}

int openFolderBeneath(int base, const std::string& relative, bool create, std::string& error)
{
    int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    size_t from = 0;
    while (from <= relative.size()) {
        const size_t at = relative.find('/', from);
        const std::string part = relative.substr(from, at == std::string::npos ? std::string::npos : at - from);
        from = at == std::string::npos ? relative.size() + 1 : at + 1;
        if (part.empty() || part == ".")
            continue;
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
                error = part + ": " + std::strerror(errno);
                ::close(fd);
                return -1;
            }
            next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            const int err = errno;
            struct stat info;
            const bool link = ::fstatat(fd, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
            error = part + ": " + (link ? std::string("a symbolic link") : std::string(std::strerror(err)));
            ::close(fd);
            return -1;
        }
        ::close(fd);
        fd = next;
    }
    return fd;
}

int makePrivateFolder(int parent, const std::string& prefix, std::string& name, std::string& error)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string text = prefix + randomPart();
        if (::mkdirat(parent, text.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            error = std::strerror(errno);
            return -1;
        }
        const int fd = ::openat(parent, text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT)
            continue; // taken for one left by an ended process in the moment before it was locked
        // The lock tells every other process that the folder is in use, for as long as this
        // process holds the descriptor. A cleaner that locked it first removes it (it is empty):
        // another name is taken then. A file system that keeps no locks on folders (NFS) leaves
        // the folder unlocked, and no cleaner can lock it either.
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            ::close(fd);
            continue;
        }
        if (fd >= 0 && !sameFolder(fd, parent, text)) {
            ::close(fd);
            continue;
        }
        struct stat info;
        // Another user of the shared folder may have put a folder of theirs at the name in
        // the moment between: only one of ours, closed to others, is taken. On a file system
        // that holds no modes (FAT) every folder shows the same bits and has the same owner.
        const bool ours = fd >= 0 && ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() &&
                          ((info.st_mode & 077) == 0 || ::fchmod(fd, 0700) == 0 || errno == ENOSYS ||
                           errno == ENOTSUP || errno == EPERM);
        if (!ours) {
            error = text + ": not the folder just made";
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        name = text;
        return fd;
    }
    error = "no free name for a private folder";
    return -1;
}

std::vector<std::string> removeStalePrivateFolders(int parent, const std::string& prefix)
{
    std::vector<std::string> removed;
    for (const std::string& name : namesInFolder(parent)) {
        if (name.compare(0, prefix.size(), prefix) != 0 || !lockingName(name.substr(prefix.size())))
            continue;
        const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        // A folder in use is locked by the process that made it, whatever process numbers
        // mean where that process runs (another PID namespace, another machine): one that
        // this process can lock was left by a process that ended. The lock is held until the
        // folder is gone, so that its maker, should it only now be locking it, takes another.
        struct stat info;
        if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            sameFolder(fd, parent, name) &&
            // Only an empty folder goes (what a write left in one stays for whoever looks).
            ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0)
            removed.push_back(name);
        ::close(fd);
    }
    return removed;
}

namespace {

// The new file name in the private folder over the regular file old of the same name in
// target. It takes what the old file had (owner, group, attributes, mode); one whose owner
// cannot be kept is written over in place instead. A file with other names is never written
// over: those may lie outside the folder (a link that someone made in the shared folder to a
// file of theirs), so the name gets the new file and the other names keep the old one. 0, or -1.
int replaceAt(int privateFolder, int target, const std::string& name, const struct stat& old)
{
    const int fresh = ::openat(privateFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fresh < 0)
        return -1;
    const std::string oldPath = "/proc/self/fd/" + std::to_string(target) + "/" + name;
    int moved = -1;
    if (old.st_nlink > 1 || keepAttributes(fresh, oldPath)) {
        // The name itself is replaced: should a link stand there by now, the link goes, never
        // what it points to.
        moved = ::renameat(privateFolder, name.c_str(), target, name.c_str());
    } else {
        const int out = ::openat(target, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        // Checked again on the open file: a second name made since the look above.
        struct stat now;
        if (out >= 0 && ::fstat(out, &now) == 0 && now.st_nlink == 1) {
            const bool written = writeOver(fresh, out);
            moved = written ? 0 : -1;
        } else if (out >= 0) {
            moved = ::renameat(privateFolder, name.c_str(), target, name.c_str());
        }
        if (out >= 0 && ::close(out) != 0)
            moved = -1;
        if (moved == 0)
            ::unlinkat(privateFolder, name.c_str(), 0);
    }
    ::close(fresh);
    return moved;
}

// Moves name from one folder to a name in another where nothing stands. A file system that
// cannot refuse to replace in the rename itself (FAT and others through FUSE) gets a plain
// rename: whatever was put at the name in the moment since it was found free is replaced as
// a name, never written through. 0, or -1.
int moveToFreeName(int from, int to, const std::string& name)
{
    if (::renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return -1;
    return ::renameat(from, name.c_str(), to, name.c_str());
}

// Whether path leads to the folder held by fd. The savers reach a private folder by a path
// through this process's descriptors, which leads elsewhere (to a real folder of that name,
// or nowhere) where /proc is not the process file system, as in a chroot without it.
bool pathLeadsTo(const std::string& path, int fd)
{
    struct stat named, held;
    return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

} // namespace

namespace {

// Moves every file of the private folder into target (moveOutOfPrivateFolder without the
// removal of the folder); the names that could not be moved go to refused.
bool moveFilesOut(int privateFolder, int target, std::vector<std::string>& refused)
{
    bool all = true;
    for (const std::string& name : namesInFolder(privateFolder)) {
        // The savers' name locks in the private folder ordered no one else: the target's own
        // lock file is never replaced by it.
        if (name == NameLock::kFileName) {
            ::unlinkat(privateFolder, name.c_str(), 0);
            continue;
        }
        struct stat there;
        int moved = -1;
        const bool found = ::fstatat(target, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (!found && errno == ENOENT)
            moved = moveToFreeName(privateFolder, target, name);
        else if (found && S_ISREG(there.st_mode))
            moved = replaceAt(privateFolder, target, name, there);
        if (moved != 0) {
            refused.push_back(name);
            all = false;
        }
    }
    return all;
}

// Removes the private folder privateName of target when it is still the one held by
// privateFolder (another one put at its name since stays) and empty.
void removePrivateFolder(int privateFolder, int target, const std::string& privateName)
{
    if (sameFolder(privateFolder, target, privateName))
        ::unlinkat(target, privateName.c_str(), AT_REMOVEDIR);
}

// A private folder kept, empty and locked, for the next save into the same folder: making and
// removing a folder for every save costs the file system several times what the save's own
// files do (a series saving every frame to its own file). One per folder saved in; a save
// running meanwhile into the same folder makes its own. They go when the held folder that
// they were made through is released, or when the process ends.
struct KeptStage {
    int heldFolder;
    dev_t device;
    ino_t inode;
    int target; // a descriptor of the folder saved in
    int stage;
    std::string name;
};

class KeptStages {
public:
    ~KeptStages() { release([](const KeptStage&) { return true; }); }

    // The kept private folder of the folder target, taken out of the store; -1 when none.
    int take(int target, std::string& name)
    {
        struct stat info;
        if (::fstat(target, &info) != 0)
            return -1;
        KeptStage found{};
        {
            std::lock_guard<std::mutex> hold(mLock);
            auto it = std::find_if(mKept.begin(), mKept.end(), [&](const KeptStage& k) {
                return k.device == info.st_dev && k.inode == info.st_ino;
            });
            if (it == mKept.end())
                return -1;
            found = *it;
            mKept.erase(it);
        }
        // Still at its name and empty (nothing another process put there is taken over).
        if (sameFolder(found.stage, target, found.name) && namesInFolder(found.stage).empty()) {
            ::close(found.target);
            name = found.name;
            return found.stage;
        }
        removePrivateFolder(found.stage, found.target, found.name);
        ::close(found.stage);
        ::close(found.target);
        return -1;
    }

    // Keeps the private folder stage (name in target), which its save has emptied, for the
    // next save; false when it is not kept (one is kept for that folder already).
    bool keep(int heldFolder, int target, int stage, const std::string& name)
    {
        struct stat info;
        if (::fstat(target, &info) != 0)
            return false;
        std::lock_guard<std::mutex> hold(mLock);
        if (std::any_of(mKept.begin(), mKept.end(),
                        [&](const KeptStage& k) { return k.device == info.st_dev && k.inode == info.st_ino; }))
            return false;
        const int targetCopy = ::fcntl(target, F_DUPFD_CLOEXEC, 0);
        if (targetCopy < 0)
            return false;
        mKept.push_back({heldFolder, info.st_dev, info.st_ino, targetCopy, stage, name});
        return true;
    }

    // Removes the kept private folders for which which says so.
    template <typename Which>
    void release(Which which)
    {
        std::vector<KeptStage> gone;
        {
            std::lock_guard<std::mutex> hold(mLock);
            for (auto it = mKept.begin(); it != mKept.end();)
                if (which(*it)) {
                    gone.push_back(*it);
                    it = mKept.erase(it);
                } else {
                    ++it;
                }
        }
        for (const KeptStage& k : gone) {
            if (namesInFolder(k.stage).empty())
                removePrivateFolder(k.stage, k.target, k.name);
            ::close(k.stage);
            ::close(k.target);
        }
    }

private:
    std::mutex mLock;
    std::vector<KeptStage> mKept;
};

KeptStages& keptStages()
{
    static KeptStages stages;
    return stages;
}

} // namespace

bool moveOutOfPrivateFolder(int privateFolder, int target, const std::string& privateName,
                            std::vector<std::string>& refused)
{
    const bool all = moveFilesOut(privateFolder, target, refused);
    if (all)
        removePrivateFolder(privateFolder, target, privateName);
    return all;
}

void releaseHeldFolder(int folder)
{
    keptStages().release([folder](const KeptStage& k) { return k.heldFolder == folder; });
}

int saveInHeldFolder(int folder, const std::string& relative, const std::function<int(const std::string&)>& save,
                     std::string& error, bool continues)
{
    const size_t slash = relative.find_last_of('/');
    const std::string sub = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") {
        error = "no file name";
        return -1;
    }
    const int target = openFolderBeneath(folder, sub, true, error);
    if (target < 0)
        return -1;
    std::string privateName;
    int stage = keptStages().take(target, privateName);
    if (stage < 0) {
        removeStalePrivateFolders(target, kSavePrivatePrefix);
        stage = makePrivateFolder(target, kSavePrivatePrefix, privateName, error);
        if (stage < 0) {
            ::close(target);
            return -1;
        }
        // A kept one was checked when it was made.
        const std::string stagePath = pathInHeldFolder(stage, std::string());
        if (!pathLeadsTo(stagePath, stage)) {
            error = stagePath + " does not lead to the folder to save in (is /proc the process file system here?)";
            removePrivateFolder(stage, target, privateName);
            ::close(stage);
            ::close(target);
            return -1;
        }
    }
    // The files of this name already there, so that an append continues them; only plain
    // files are taken, and one that turned into something else on the way goes back.
    int result = 0;
    for (const std::string& name : continues ? namesInFolder(target) : std::vector<std::string>()) {
        if (!ofLeaf(name, leaf) || !isPlainFile(target, name))
            continue;
        if (::renameat(target, name.c_str(), stage, name.c_str()) != 0)
            continue;
        if (!isPlainFile(stage, name)) {
            moveToFreeName(stage, target, name);
            error = name + ": not a plain file";
            result = -1;
            break;
        }
    }
    // The save's messages name its file as the held folder's user knows it, not by the
    // private folder it is written in.
    std::string shown;
    std::optional<SaveName> stageName;
    if (heldFolderName(target, shown))
        stageName.emplace(stage, shown);
    if (result == 0)
        result = save(pathInHeldFolder(stage, leaf));
    std::vector<std::string> refused;
    if (!moveFilesOut(stage, target, refused)) {
        std::string names;
        for (const std::string& name : refused)
            names += (names.empty() ? "" : ", ") + (sub.empty() ? name : sub + "/" + name);
        error = "something other than a file stands at " + names + "; the file is kept in " +
                (sub.empty() ? privateName : sub + "/" + privateName);
        if (result == 0)
            result = -1;
    } else if (keptStages().keep(folder, target, stage, privateName)) {
        stage = -1;
    } else {
        removePrivateFolder(stage, target, privateName);
    }
    if (stage >= 0)
        ::close(stage);
    ::close(target);
    return result;
}

} // namespace zv
