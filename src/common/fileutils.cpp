#include "fileutils.h"

// <dirent.h> is kept out: its DT_UNKNOWN clashes with the element type of the same name.
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

#include "cnumbers.h"
#include "folderclaim.h"
#include "namelock.h"
#include "replacefile.h"

using zv::ReplaceFile;

namespace {

thread_local std::string tLastWriteError;

// Keeps the reason of a failed write for lastWriteError() and passes the code on.
int32_t noteWriteError(int err, int32_t code)
{
    tLastWriteError = std::strerror(err ? err : EIO);
    return code;
}

int32_t noteWriteError(const ReplaceFile& file, int32_t code)
{
    tLastWriteError = file.error().empty() ? std::strerror(EIO) : file.error();
    return code;
}

// Elements are read and written through memcpy: callers hand over plain byte buffers that
// need not be aligned for the element type.
template <typename T>
T load(const void* data, uint64_t index)
{
    T v;
    std::memcpy(&v, static_cast<const char*>(data) + index * sizeof(T), sizeof(T));
    return v;
}

template <typename T>
void store(void* data, uint64_t index, T v)
{
    std::memcpy(static_cast<char*>(data) + index * sizeof(T), &v, sizeof(T));
}

bool readableMatrixType(_DataType type)
{
    switch (type) {
    case DT_BYTE:
    case DT_I16:
    case DT_U16:
    case DT_I32:
    case DT_U32:
    case DT_DOUBLE:
        return true;
    default:
        return false;
    }
}

bool writableMatrixType(_DataType type)
{
    return readableMatrixType(type) || type == DT_FLOAT;
}

bool hexMatrixType(_DataType type)
{
    return type >= DT_BYTE && type <= DT_U32;
}

// One element of an ASCII matrix followed by its separator; a negative result is a failed
// write.
int printElement(FILE* f, _DataType type, const void* data, uint64_t i, char sep, bool hex)
{
    const cnum::Scope numbers;
    switch (type) {
    case DT_BYTE:
        return std::fprintf(f, hex ? "%02X%c" : "%u%c", static_cast<unsigned>(load<uint8_t>(data, i)), sep);
    case DT_I16:
        if (hex)
            return std::fprintf(f, "%04X%c", static_cast<unsigned>(static_cast<uint16_t>(load<int16_t>(data, i))), sep);
        return std::fprintf(f, "%hd%c", load<int16_t>(data, i), sep);
    case DT_U16:
        return std::fprintf(f, hex ? "%04X%c" : "%u%c", static_cast<unsigned>(load<uint16_t>(data, i)), sep);
    case DT_I32:
        if (hex)
            return std::fprintf(f, "%08X%c", static_cast<unsigned>(load<int32_t>(data, i)), sep);
        return std::fprintf(f, "%d%c", load<int32_t>(data, i), sep);
    case DT_U32:
        return std::fprintf(f, hex ? "%08X%c" : "%u%c", load<uint32_t>(data, i), sep);
    case DT_FLOAT:
        return std::fprintf(f, "%lf%c", static_cast<double>(load<float>(data, i)), sep);
    case DT_DOUBLE:
        return std::fprintf(f, "%lf%c", load<double>(data, i), sep);
    default:
        return -1;
    }
}

int32_t writeMatrix(const char* path, _DataType type, const void* data, uint64_t count, uint64_t columns, bool append,
                    bool hex)
{
    if (!path)
        return -1;
    // Checked before opening, so that a refused type never empties an existing file.
    if (hex ? !hexMatrixType(type) : !writableMatrixType(type))
        return -4;
    // A replaced file is written through a temporary beside it: a failed write leaves the
    // old one whole.
    ReplaceFile replacement(path);
    FILE* f = nullptr;
    // An append holds the file's name lock until its last row is out, so that two programs
    // appending to one file do not interleave their rows.
    std::unique_ptr<zv::NameLock> lock;
    if (append) {
        lock = std::make_unique<zv::NameLock>(path);
        if (!lock->held()) {
            tLastWriteError = "Cannot write to file: " + std::string(path) + " (" + lock->error() + ")";
            return -1;
        }
        f = std::fopen(path, "a+");
        if (!f)
            return noteWriteError(errno, -1);
        if (!lock->lockMadeFile()) {
            std::fclose(f);
            tLastWriteError = "Cannot write to file: " + std::string(path) + " (" + lock->error() + ")";
            return -1;
        }
    } else {
        if (!replacement.open())
            return noteWriteError(replacement, -1);
        f = replacement.file();
    }
    if (columns == 0)
        columns = 1;
    for (uint64_t i = 0; i < count; ++i) {
        char sep = ((i + 1) % columns == 0) ? '\n' : ' ';
        if (printElement(f, type, data, i, sep, hex) < 0) {
            const int err = errno;
            if (append)
                std::fclose(f);
            return noteWriteError(err, -3);
        }
    }
    // Buffered text reaches the disk only here; a full disk shows up as a failed close.
    if (append ? std::fclose(f) != 0 : !replacement.commit())
        return append ? noteWriteError(errno, -3) : noteWriteError(replacement, -3);
    return 0;
}

// Reads one value of the type; false at the first text that is not a number.
bool scanElement(FILE* f, _DataType type, void* buffer, uint64_t i)
{
    const cnum::Scope numbers;
    switch (type) {
    case DT_BYTE: {
        unsigned v;
        if (std::fscanf(f, "%u", &v) != 1)
            return false;
        store<uint8_t>(buffer, i, static_cast<uint8_t>(v));
        return true;
    }
    case DT_I16: {
        int v;
        if (std::fscanf(f, "%d", &v) != 1)
            return false;
        store<int16_t>(buffer, i, static_cast<int16_t>(static_cast<uint16_t>(v)));
        return true;
    }
    case DT_U16: {
        unsigned v;
        if (std::fscanf(f, "%u", &v) != 1)
            return false;
        store<uint16_t>(buffer, i, static_cast<uint16_t>(v));
        return true;
    }
    case DT_I32: {
        int v;
        if (std::fscanf(f, "%d", &v) != 1)
            return false;
        store<int32_t>(buffer, i, v);
        return true;
    }
    case DT_U32: {
        unsigned v;
        if (std::fscanf(f, "%u", &v) != 1)
            return false;
        store<uint32_t>(buffer, i, v);
        return true;
    }
    case DT_DOUBLE: {
        double v;
        if (std::fscanf(f, "%lf", &v) != 1)
            return false;
        store<double>(buffer, i, v);
        return true;
    }
    default:
        return false;
    }
}

// Length of a line without its line feed.
size_t textLength(const char* line, int32_t stored)
{
    size_t len = static_cast<size_t>(stored);
    if (len > 0 && line[len - 1] == '\n')
        --len;
    return len;
}

// Creates every leading part of path that ends with "/" (mode 0700); existing ones and
// other failures are left to the copy that follows, which reports them.
void makeLeadingDirs(const std::string& path)
{
    for (size_t pos = path.find('/'); pos != std::string::npos; pos = path.find('/', pos + 1))
        ::mkdir(path.substr(0, pos + 1).c_str(), 0700);
}

// Copies the files below dirPath (whose path relative to the source root is rel, empty or
// starting with "/") to dst + rel. Returns false when anything below could not be copied.
bool copyTree(const std::string& dirPath, const std::string& rel, const std::string& dst)
{
    std::error_code ec;
    std::filesystem::directory_iterator it(dirPath, ec);
    if (ec)
        return false;
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec)
        return false;
    // std::string compares through char_traits, which orders bytes as unsigned values.
    std::sort(names.begin(), names.end());

    bool ok = true;
    for (const std::string& name : names) {
        std::string full = dirPath + "/" + name;
        struct stat st;
        if (::lstat(full.c_str(), &st) != 0) {
            ok = false;
            continue;
        }
        std::string childRel = rel + "/" + name;
        if (S_ISDIR(st.st_mode)) {
            if (!copyTree(full, childRel, dst))
                ok = false;
            continue;
        }
        std::string target = dst + childRel;
        struct stat dirSt;
        if (::stat(getFileDir(target).c_str(), &dirSt) != 0)
            makeLeadingDirs(target);
        if (copyFile(full.c_str(), target.c_str()) != 0)
            ok = false;
    }
    return ok;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path) == 0 ? 0 : 1;
}

int64_t fileSize(const char* path)
{
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return -1;
    int64_t size = -1;
    if (::fseeko(f, 0, SEEK_END) == 0)
        size = static_cast<int64_t>(::ftello(f));
    std::fclose(f);
    return size;
}

} // namespace

int32_t readAsciiMatrix(const char* path, _DataType type, uint64_t count, void* buffer)
{
    if (!path)
        return -1;
    FILE* f = std::fopen(path, "r");
    if (!f)
        return -1;
    if (!readableMatrixType(type)) {
        std::fclose(f);
        return -4;
    }
    uint64_t read = 0;
    while (read < count && scanElement(f, type, buffer, read))
        ++read;
    std::fclose(f);
    return read == count ? 0 : -2;
}

int32_t writeAsciiMatrix(const char* path, _DataType type, const void* data, uint64_t count, uint64_t columns, bool append)
{
    return writeMatrix(path, type, data, count, columns, append, false);
}

int32_t writeAsciiMatrixHex(const char* path, _DataType type, const void* data, uint64_t count, uint64_t columns, bool append)
{
    return writeMatrix(path, type, data, count, columns, append, true);
}

int32_t readBinary(const char* path, void* buffer, uint64_t size)
{
    if (!path)
        return -1;
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return -1;
    size_t got = size ? std::fread(buffer, 1, size, f) : 0;
    std::fclose(f);
    return got < size ? -2 : 0;
}

int32_t writeBinary(const char* path, const void* data, uint64_t size, bool append)
{
    if (!path)
        return -1;
    if (append) {
        // Held until the bytes are out: another program's append comes before or after them.
        zv::NameLock lock(path);
        if (!lock.held()) {
            tLastWriteError = "Cannot write to file: " + std::string(path) + " (" + lock.error() + ")";
            return -1;
        }
        FILE* f = std::fopen(path, "a+b");
        if (!f)
            return noteWriteError(errno, -1);
        if (!lock.lockMadeFile()) {
            std::fclose(f);
            tLastWriteError = "Cannot write to file: " + std::string(path) + " (" + lock.error() + ")";
            return -1;
        }
        size_t put = size ? std::fwrite(data, 1, size, f) : 0;
        const int err = errno;
        bool closed = std::fclose(f) == 0;
        return (put < size || !closed) ? noteWriteError(put < size ? err : errno, -3) : 0;
    }
    ReplaceFile file(path);
    if (!file.open())
        return noteWriteError(file, -1);
    if ((size && !file.write(data, size)) || !file.commit())
        return noteWriteError(file, -3);
    return 0;
}

const std::string& lastWriteError()
{
    return tLastWriteError;
}

bool checkLibraryFile(const std::string& path, std::string* error, int* errorNumber)
{
    struct stat st;
    if (path.find('/') == std::string::npos || ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return true;
    const bool folder = S_ISDIR(st.st_mode);
    if (error)
        *error = path + ": cannot read file data: " + (folder ? "Is a directory" : "Not a regular file");
    if (errorNumber)
        *errorNumber = folder ? EISDIR : EINVAL;
    return false;
}

int32_t getAsciiMatrixDimensions(const char* path, uint32_t* columns, uint32_t* rows)
{
    uint32_t cols = 0, lines = 0;
    FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (f) {
        char* line = nullptr;
        size_t capacity = 0;
        int32_t n;
        while ((n = getline(f, &line, &capacity)) >= 0) {
            if (textLength(line, n) == 0)
                continue;
            if (lines == 0) {
                // strtod rather than repeated sscanf: sscanf measures the whole rest of the
                // line on every call, which makes one long line quadratic.
                const char* p = line;
                for (;;) {
                    char* end = nullptr;
                    cnum::toDouble(p, &end);
                    if (end == p)
                        break;
                    ++cols;
                    p = end;
                }
            }
            ++lines;
        }
        std::free(line);
        std::fclose(f);
    }
    if (columns)
        *columns = cols;
    if (rows)
        *rows = lines;
    return 0;
}

uint64_t getNumberOfLinesInFile(const char* path, bool skipEmpty)
{
    FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f)
        return 0;
    uint64_t count = 0;
    char* line = nullptr;
    size_t capacity = 0;
    int32_t n;
    while ((n = getline(f, &line, &capacity)) >= 0) {
        if (skipEmpty && textLength(line, n) == 0)
            continue;
        ++count;
    }
    std::free(line);
    std::fclose(f);
    return count;
}

int32_t getline(FILE* file, char** line, size_t* capacity)
{
    if (!line || !capacity || !file) {
        errno = EINVAL;
        return -1;
    }
    const bool callers = *line && *capacity;
    if (!callers) {
        *line = nullptr;
        *capacity = 0;
    }
    auto fail = [&](int err) -> int32_t {
        if (!callers) {
            std::free(*line);
            *line = nullptr;
            *capacity = 0;
        }
        errno = err;
        return -1;
    };
    auto grow = [&](size_t size) -> bool {
        char* bigger = static_cast<char*>(std::realloc(*line, size));
        if (!bigger)
            return false;
        *line = bigger;
        *capacity = size;
        return true;
    };

    if (*capacity <= 60 && !grow(120))
        return fail(ENOMEM);

    size_t len = 0;
    int32_t result = 0;
    ::flockfile(file);
    for (;;) {
        int c = ::getc_unlocked(file);
        if (c == EOF) {
            // A last line without a line feed still counts; an error or a bare end does not.
            if (len > 0 && !::ferror_unlocked(file))
                break;
            result = -1;
            break;
        }
        if (len + 1 >= *capacity) {
            if (*capacity > SIZE_MAX / 2 || !grow(*capacity * 2)) {
                ::funlockfile(file);
                return fail(ENOMEM);
            }
        }
        (*line)[len++] = static_cast<char>(c);
        if (c == '\n')
            break;
        if (len >= static_cast<size_t>(INT32_MAX)) {
            ::funlockfile(file);
            return fail(EOVERFLOW);
        }
    }
    ::funlockfile(file);
    if (result < 0)
        return fail(errno);
    (*line)[len] = '\0';
    return static_cast<int32_t>(len);
}

bool matchMask(const char* name, const char* mask)
{
    if (!name || !mask)
        return false;
    const char* s = name;
    const char* p = mask;
    const char* starMask = nullptr;
    const char* starName = nullptr;
    while (*s) {
        if (*p == '*') {
            starMask = ++p;
            starName = s;
            continue;
        }
        if (*p && (*p == '?' ? *s != '.' : *p == *s)) {
            ++p;
            ++s;
            continue;
        }
        if (starMask) {
            p = starMask;
            s = ++starName;
            continue;
        }
        return false;
    }
    while (*p == '*')
        ++p;
    return *p == '\0';
}

int32_t listFilesInDir(const char* dir, const char* mask, bool filesOnly, bool withDir, std::vector<std::string>& files)
{
    if (!dir)
        return -5;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec)
        return -5;
    try {
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (!matchMask(name.c_str(), mask) || name == zv::NameLock::kFileName || name == zv::FolderClaim::kFileName)
                continue;
            // The listing's own idea of the kind, links not followed: a link to a directory
            // is not a directory here.
            std::error_code kindEc;
            if (filesOnly && it->is_directory(kindEc) && !it->is_symlink(kindEc))
                continue;
            files.push_back(withDir ? std::string(dir) + "/" + name : name);
        }
    } catch (...) {
        // Out of memory midway: the entries appended so far stay.
    }
    return 0;
}

int32_t copyFile(const char* src, const char* dst)
{
    if (!src || !dst)
        return -1;
    FILE* in = std::fopen(src, "rb");
    if (!in)
        return -1;
    struct stat srcSt;
    if (::fstat(::fileno(in), &srcSt) != 0 || S_ISDIR(srcSt.st_mode)) {
        std::fclose(in);
        return -1;
    }
    // Opening the destination empties it, so a copy onto the source itself would wipe it.
    struct stat dstSt;
    if (::stat(dst, &dstSt) == 0 && dstSt.st_dev == srcSt.st_dev && dstSt.st_ino == srcSt.st_ino) {
        std::fclose(in);
        return 0;
    }
    const size_t chunk = 64 * 1024;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[chunk]);
    if (!buffer) {
        std::fclose(in);
        return -1;
    }
    // Through a temporary beside dst: a copy that fails midway leaves what dst was.
    ReplaceFile out(dst);
    if (!out.open()) {
        std::fclose(in);
        return noteWriteError(out, -1);
    }
    bool ok = true;
    for (;;) {
        size_t n = std::fread(buffer.get(), 1, chunk, in);
        if (n > 0 && !out.write(buffer.get(), n)) {
            ok = false;
            break;
        }
        if (n < chunk)
            break;
    }
    if (std::ferror(in))
        ok = false;
    std::fclose(in);
    if (!ok || !out.commit())
        ok = false;
    // A half copy must not pass for the file; the temporary is gone, the old dst stays.
    if (!ok) {
        out.abandon();
        return noteWriteError(out, -1);
    }
    return 0;
}

int32_t copyFileDir(const std::string& src, const std::string& dst)
{
    try {
        struct stat st;
        if (::stat(src.c_str(), &st) != 0)
            return -1;
        if (!S_ISDIR(st.st_mode))
            return 0;
        std::error_code ec;
        std::filesystem::directory_iterator probe(src, ec);
        if (ec)
            return -1;
        return copyTree(src, std::string(), dst) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

int32_t deleteFileDir(const std::string& path)
{
    return ::nftw(path.c_str(), removeEntry, 10, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0 ? 0 : -1;
}

bool isFilesEqual(const char* path1, const char* path2, uint32_t chunkSize)
{
    if (!path1 || !path2)
        return false;
    if (fileSize(path1) != fileSize(path2))
        return false;
    if (chunkSize == 0)
        chunkSize = 1;
    FILE* f1 = std::fopen(path1, "rb");
    FILE* f2 = std::fopen(path2, "rb");
    std::unique_ptr<char[]> b1(new (std::nothrow) char[chunkSize]());
    std::unique_ptr<char[]> b2(new (std::nothrow) char[chunkSize]());
    bool equal = f1 && f2 && b1 && b2;
    while (equal) {
        size_t n1 = std::fread(b1.get(), 1, chunkSize, f1);
        size_t n2 = std::fread(b2.get(), 1, chunkSize, f2);
        if (n1 != n2 || std::memcmp(b1.get(), b2.get(), n1) != 0) {
            equal = false;
            break;
        }
        if (n1 < chunkSize) {
            // An unreadable file (a directory, an I/O error) is not equal to anything.
            equal = !std::ferror(f1) && !std::ferror(f2) && std::feof(f1) && std::feof(f2);
            break;
        }
    }
    if (f1)
        std::fclose(f1);
    if (f2)
        std::fclose(f2);
    return equal;
}

std::string getFileDir(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return path.substr(0, slash);
}

std::string getFileExtWithoutSubPath(const char* path)
{
    if (!path)
        return std::string();
    std::string name(path);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return std::string();
    size_t slash = name.rfind('/');
    size_t colon = name.rfind(':');
    bool afterSlash = slash == std::string::npos || dot > slash;
    bool beforeColon = colon != std::string::npos && dot < colon;
    if (!afterSlash && !beforeColon)
        return std::string();
    std::string ext = name.substr(dot + 1);
    size_t cut = ext.find(':');
    if (cut != std::string::npos)
        ext.resize(cut);
    return ext;
}

namespace zv {

std::string getFileNameWithoutExt(const char* text)
{
    if (!text)
        return std::string();
    std::string name(text);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string userName(unsigned uid)
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(uid_t(uid), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

} // namespace zv
