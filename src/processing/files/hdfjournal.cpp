#include "hdfjournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <H5FDpublic.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "namelock.h"
#include "replacefile.h"

namespace hdfjournal {

namespace {

constexpr char kMagic[8] = {'Z', 'V', 'H', '5', 'J', 'R', 'N', '1'};
constexpr size_t kHeader = 16; // the magic and the old length

void putLe64(unsigned char* out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t getLe64(const unsigned char* in)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= uint64_t(in[i]) << (8 * i);
    return v;
}

// Repeats step(done) (the bytes it moved, or -1) until size bytes are moved; false on an error
// or at the end of the file.
template <typename Step>
bool allOf(size_t size, Step step)
{
    for (size_t done = 0; done < size;) {
        const ssize_t n = step(done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, size_t size)
{
    const char* from = static_cast<const char*>(data);
    return allOf(size, [&](size_t done) { return ::write(fd, from + done, size - done); });
}

bool preadAll(int fd, void* data, size_t size, off_t offset)
{
    char* into = static_cast<char*>(data);
    return allOf(size, [&](size_t done) { return ::pread(fd, into + done, size - done, offset + off_t(done)); });
}

bool pwriteAll(int fd, const void* data, size_t size, off_t offset)
{
    const char* from = static_cast<const char*>(data);
    return allOf(size, [&](size_t done) { return ::pwrite(fd, from + done, size - done, offset + off_t(done)); });
}

// The journal at journal, when it is this user's own regular file of one name: opened for
// reading (the descriptor), else -1 with *foreign true where something else stands there.
int openOwnJournal(const std::string& journal, bool* foreign)
{
    *foreign = false;
    const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        struct stat st;
        *foreign = ::lstat(journal.c_str(), &st) == 0;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        *foreign = true;
        return -1;
    }
    return fd;
}

// Puts the old bytes the journal (open at jfd) holds back into the file at target and cuts it
// to its old length. True when the file is as it was before the journal's writer opened it.
bool playBack(int jfd, const std::string& target)
{
    unsigned char head[kHeader];
    struct stat js {};
    if (::fstat(jfd, &js) != 0)
        return false;
    // A journal without its whole head was stopped before anything in the file was changed.
    if (uint64_t(js.st_size) < kHeader || !preadAll(jfd, head, kHeader, 0))
        return true;
    if (std::memcmp(head, kMagic, sizeof kMagic) != 0)
        return false;
    const uint64_t oldLength = getLe64(head + 8);
    const int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && oldLength <= uint64_t(INT64_MAX);
    std::vector<char> bytes;
    // Each record whole: its place, its length and the old bytes. A record cut short was being
    // written when the writer stopped, before the bytes it keeps were touched.
    for (uint64_t at = kHeader; ok && at + 16 <= uint64_t(js.st_size);) {
        unsigned char rec[16];
        if (!preadAll(jfd, rec, sizeof rec, off_t(at))) {
            ok = false;
            break;
        }
        const uint64_t place = getLe64(rec), length = getLe64(rec + 8);
        if (length > uint64_t(js.st_size) - at - 16)
            break;
        if (place > oldLength || length > oldLength - place) {
            ok = false; // no journal of this program's
            break;
        }
        bytes.resize(length);
        ok = preadAll(jfd, bytes.data(), length, off_t(at + 16)) &&
             pwriteAll(fd, bytes.data(), length, off_t(place));
        at += 16 + length;
    }
    ok = ok && ::ftruncate(fd, off_t(oldLength)) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok;
}

// ---- the file driver --------------------------------------------------------------------------

struct DriverInfo {
    char journal[PATH_MAX + 1];
    Made* made; // the opener's, set once the journal is made
};

struct File {
    H5FD_t pub; // first: the library's part
    int fd = -1;
    haddr_t eoa = 0;
    haddr_t eof = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::string journal; // empty: written without one
    Made* made = nullptr;
    int jfd = -1;
    bool journalFailed = false; // a journal that could not be made or written: no write goes
    uint64_t oldLength = 0;
    std::vector<std::pair<uint64_t, uint64_t>> kept; // ranges of old bytes in the journal, sorted
};

// The files open through the driver in this process (device and inode, once per open).
std::mutex& openLock()
{
    static std::mutex lock;
    return lock;
}

std::multiset<std::pair<dev_t, ino_t>>& openFiles()
{
    static std::multiset<std::pair<dev_t, ino_t>> files;
    return files;
}

herr_t failure(const char* function, const char* what, int err)
{
    H5Epush2(H5E_DEFAULT, __FILE__, function, __LINE__, H5E_ERR_CLS, H5E_VFL, H5E_WRITEERROR, "%s, errno = %d, %s",
             what, err, std::strerror(err));
    return -1;
}

// Makes the journal at the file's first write, whatever it changes: it holds the old length,
// to which the file is cut back.
bool ensureJournal(File* f)
{
    if (f->journalFailed)
        return false;
    if (f->journal.empty() || f->jfd >= 0)
        return true;
    // Any failure from here on refuses every write of this open.
    f->journalFailed = true;
    f->jfd = ::open(f->journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f->jfd < 0)
        return false;
    // Held until the writer's end: a journal without it was left by a writer that ended.
    struct flock hold {};
    hold.l_type = F_WRLCK;
    hold.l_whence = SEEK_SET;
    struct stat st {};
    if (::fcntl(f->jfd, F_OFD_SETLK, &hold) != 0 && errno != ENOLCK && errno != EINVAL && errno != ENOSYS &&
        errno != EOPNOTSUPP)
        return false; // where the file system keeps no locks, the name lock alone orders writers
    if (::fstat(f->jfd, &st) != 0)
        return false;
    if (f->made)
        *f->made = {true, st.st_dev, st.st_ino};
    unsigned char head[kHeader];
    std::memcpy(head, kMagic, sizeof kMagic);
    putLe64(head + 8, f->oldLength);
    f->journalFailed = !writeAll(f->jfd, head, sizeof head);
    return !f->journalFailed;
}

// Keeps the old bytes of [from, to) (within the old length) that the journal does not hold yet,
// before they are written over.
bool keepOld(File* f, uint64_t from, uint64_t to)
{
    if (!ensureJournal(f))
        return false;
    to = std::min(to, f->oldLength);
    if (f->journal.empty() || from >= to)
        return true;
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    uint64_t at = from;
    for (const auto& [a, b] : f->kept) {
        if (b <= at)
            continue;
        if (a >= to)
            break;
        if (a > at)
            gaps.emplace_back(at, a);
        at = std::max(at, b);
    }
    if (at < to)
        gaps.emplace_back(at, to);
    std::vector<char> bytes;
    for (const auto& [a, b] : gaps) {
        bytes.resize(16 + (b - a));
        putLe64(reinterpret_cast<unsigned char*>(bytes.data()), a);
        putLe64(reinterpret_cast<unsigned char*>(bytes.data()) + 8, b - a);
        if (!preadAll(f->fd, bytes.data() + 16, b - a, off_t(a)) || !writeAll(f->jfd, bytes.data(), bytes.size())) {
            f->journalFailed = true;
            return false;
        }
        f->kept.emplace_back(a, b);
    }
    std::sort(f->kept.begin(), f->kept.end());
    return true;
}

H5FD_t* driverOpen(const char* name, unsigned flags, hid_t fapl, haddr_t maxaddr)
{
    (void)maxaddr;
    if (!name || !*name)
        return nullptr;
    int mode = (flags & H5F_ACC_RDWR) ? O_RDWR : O_RDONLY;
    if (flags & H5F_ACC_TRUNC)
        mode |= O_TRUNC;
    if (flags & H5F_ACC_CREAT)
        mode |= O_CREAT;
    if (flags & H5F_ACC_EXCL)
        mode |= O_EXCL;
    const int fd = ::open(name, mode | O_CLOEXEC, 0666);
    if (fd < 0) {
        failure(__func__, "unable to open file", errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        failure(__func__, "unable to look at the file", err);
        return nullptr;
    }
    auto* f = new File();
    f->fd = fd;
    f->eof = haddr_t(st.st_size);
    f->oldLength = uint64_t(st.st_size);
    f->device = st.st_dev;
    f->inode = st.st_ino;
    if (const auto* info = static_cast<const DriverInfo*>(H5Pget_driver_info(fapl)))
        if ((flags & H5F_ACC_RDWR) && !(flags & H5F_ACC_TRUNC)) {
            f->journal = info->journal;
            f->made = info->made;
        }
    // The journal is made at once: where it cannot be (another's stands, a writer is at work)
    // the file is not opened for writing, and the library is never left with a file it opened
    // whose writes all fail. A file this process has open through the driver already is shared
    // by the library with that open (it closes this handle unwritten), whose journal serves.
    std::lock_guard<std::mutex> hold(openLock());
    const bool openHere = openFiles().count({f->device, f->inode}) > 0;
    if (openHere)
        f->journal.clear();
    if (!ensureJournal(f)) {
        const int err = errno ? errno : EEXIST;
        if (f->jfd >= 0) {
            ::close(f->jfd);
            ::unlink(f->journal.c_str());
        }
        ::close(f->fd);
        delete f;
        failure(__func__, "unable to make the journal", err);
        return nullptr;
    }
    openFiles().insert({f->device, f->inode});
    return &f->pub;
}

herr_t driverClose(H5FD_t* file)
{
    auto* f = reinterpret_cast<File*>(file);
    {
        std::lock_guard<std::mutex> hold(openLock());
        const auto at = openFiles().find({f->device, f->inode});
        if (at != openFiles().end())
            openFiles().erase(at);
    }
    bool ok = true;
    if (f->jfd >= 0)
        ok = ::close(f->jfd) == 0;
    const int err = errno;
    ok = ::close(f->fd) == 0 && ok;
    delete f;
    return ok ? 0 : failure(__func__, "unable to close the file", err ? err : errno);
}

int driverCmp(const H5FD_t* a, const H5FD_t* b)
{
    const auto* f = reinterpret_cast<const File*>(a);
    const auto* g = reinterpret_cast<const File*>(b);
    if (f->device != g->device)
        return f->device < g->device ? -1 : 1;
    if (f->inode != g->inode)
        return f->inode < g->inode ? -1 : 1;
    return 0;
}

herr_t driverQuery(const H5FD_t*, unsigned long* flags)
{
    if (flags)
        *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
                 H5FD_FEAT_AGGREGATE_SMALLDATA;
    return 0;
}

haddr_t driverGetEoa(const H5FD_t* file, H5FD_mem_t) { return reinterpret_cast<const File*>(file)->eoa; }

herr_t driverSetEoa(H5FD_t* file, H5FD_mem_t, haddr_t addr)
{
    reinterpret_cast<File*>(file)->eoa = addr;
    return 0;
}

haddr_t driverGetEof(const H5FD_t* file, H5FD_mem_t) { return reinterpret_cast<const File*>(file)->eof; }

herr_t driverRead(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buffer)
{
    auto* f = reinterpret_cast<File*>(file);
    char* at = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(f->fd, at, size, off_t(addr));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failure(__func__, "file read failed", errno);
        if (n == 0) {
            std::memset(at, 0, size); // beyond the end of the file
            break;
        }
        at += n;
        size -= size_t(n);
        addr += haddr_t(n);
    }
    return 0;
}

herr_t driverWrite(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, const void* buffer)
{
    auto* f = reinterpret_cast<File*>(file);
    if (!keepOld(f, addr, addr + size))
        return failure(__func__, "unable to keep the old bytes in the journal", errno ? errno : EIO);
    if (!pwriteAll(f->fd, buffer, size, off_t(addr)))
        return failure(__func__, "file write failed", errno ? errno : EIO);
    f->eof = std::max(f->eof, addr + size);
    return 0;
}

herr_t driverTruncate(H5FD_t* file, hid_t, hbool_t)
{
    auto* f = reinterpret_cast<File*>(file);
    if (f->eoa == f->eof)
        return 0;
    if (!keepOld(f, f->eoa, f->eof))
        return failure(__func__, "unable to keep the old bytes in the journal", errno ? errno : EIO);
    if (::ftruncate(f->fd, off_t(f->eoa)) != 0)
        return failure(__func__, "unable to extend or cut the file", errno);
    f->eof = f->eoa;
    return 0;
}

H5FD_class_t makeClass()
{
    H5FD_class_t c {};
    c.name = "zv_journal";
    c.maxaddr = haddr_t(INT64_MAX);
    c.fc_degree = H5F_CLOSE_WEAK;
    c.fapl_size = sizeof(DriverInfo);
    c.open = driverOpen;
    c.close = driverClose;
    c.cmp = driverCmp;
    c.query = driverQuery;
    c.get_eoa = driverGetEoa;
    c.set_eoa = driverSetEoa;
    c.get_eof = driverGetEof;
    c.read = driverRead;
    c.write = driverWrite;
    c.truncate = driverTruncate;
    for (int t = 0; t < H5FD_MEM_NTYPES; ++t)
        c.fl_map[t] = H5FD_MEM_DEFAULT;
    return c;
}

// The driver's id, registered once (again where the library was closed meanwhile); -1 where
// it cannot be.
hid_t driverId()
{
    static std::mutex lock;
    static const H5FD_class_t cls = makeClass();
    static hid_t id = -1;
    std::lock_guard<std::mutex> hold(lock);
    if (id < 0 || H5Iis_valid(id) <= 0)
        id = H5FDregister(&cls);
    return id;
}

} // namespace

std::string journalPath(const std::string& path)
{
    return zv::detail::temporaryName(zv::resolveLinkTarget(path), 0, ".h5j");
}

bool settle(const std::string& path)
{
    const std::string journal = journalPath(path);
    bool foreign = false;
    const int jfd = openOwnJournal(journal, &foreign);
    if (jfd < 0)
        return !foreign;
    // Only where no writer is at work (none holds the name lock, nor the journal's own lock),
    // and never twice at once.
    zv::NameLock lock(path, 0);
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    bool done = false;
    if (lock.held() && ::fcntl(jfd, F_OFD_SETLK, &probe) == 0) {
        // Looked at again under the lock: a writer may have ended meanwhile.
        struct stat before {}, now {};
        if (::fstat(jfd, &before) == 0 && ::lstat(journal.c_str(), &now) == 0 && before.st_ino == now.st_ino &&
            before.st_dev == now.st_dev && playBack(jfd, zv::resolveLinkTarget(path)))
            done = ::unlink(journal.c_str()) == 0;
        else if (::lstat(journal.c_str(), &now) != 0)
            done = true;
    }
    ::close(jfd);
    return done;
}

hid_t accessList(const std::string& path, Made* made)
{
    const hid_t id = driverId();
    if (id < 0)
        return H5P_DEFAULT;
    const std::string journal = journalPath(path);
    DriverInfo info {};
    if (journal.size() >= sizeof info.journal)
        return H5P_DEFAULT;
    // A folder that takes no new file keeps no journal.
    const std::string folder = journal.substr(0, journal.rfind('/') + 1);
    if (::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) != 0)
        return H5P_DEFAULT;
    std::memcpy(info.journal, journal.c_str(), journal.size() + 1);
    info.made = made;
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    if (fapl < 0)
        return H5P_DEFAULT;
    if (H5Pset_driver(fapl, id, &info) < 0) {
        H5Pclose(fapl);
        return H5P_DEFAULT;
    }
    return fapl;
}

void finish(const std::string& path, bool closedWhole, const Made& made)
{
    if (!made.made)
        return;
    const std::string journal = journalPath(path);
    bool foreign = false;
    const int jfd = openOwnJournal(journal, &foreign);
    if (jfd < 0)
        return;
    // Only the journal this open made.
    struct stat st {};
    if (::fstat(jfd, &st) == 0 && st.st_dev == made.device && st.st_ino == made.inode &&
        (closedWhole || playBack(jfd, zv::resolveLinkTarget(path))))
        ::unlink(journal.c_str());
    ::close(jfd);
}

} // namespace hdfjournal
