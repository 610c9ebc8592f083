#include "farlinkproto.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "replacefile.h"

namespace PluginFarlink {

std::string trimRequest(const std::string& line)
{
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\r' || line[end - 1] == '\n'))
        --end;
    return line.substr(0, end);
}

std::vector<std::string> tokenizeQuotedString(const std::string& text, char delimiter)
{
    std::vector<std::string> pieces;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(delimiter, from);
        pieces.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            break;
        from = at + 1;
    }
    std::vector<std::string> tokens;
    std::string acc;
    bool quoting = false;
    for (const std::string& piece : pieces) {
        size_t lead = 0;
        while (lead < piece.size() && piece[lead] == ' ')
            ++lead;
        const std::string left = piece.substr(lead);
        size_t end = left.size();
        while (end > 0 && left[end - 1] == ' ')
            --end;
        const std::string trimmed = left.substr(0, end);
        if (quoting) {
            if (!trimmed.empty() && trimmed.back() == '"') {
                acc += delimiter;
                acc += trimmed.substr(0, trimmed.size() - 1);
                tokens.push_back(acc);
                acc.clear();
                quoting = false;
            } else {
                acc += delimiter;
                acc += piece;
            }
        } else if (!left.empty() && left[0] == '"') {
            // A lone quote opens a quoted argument (it cannot close one as well).
            if (trimmed.size() >= 2 && trimmed.back() == '"') {
                tokens.push_back(trimmed.substr(1, trimmed.size() - 2));
            } else {
                acc = left.substr(1);
                quoting = true;
            }
        } else {
            tokens.push_back(trimmed);
        }
    }
    return tokens;
}

bool parseRequest(const std::string& line, std::string& name, std::vector<std::string>& args)
{
    const size_t open = line.find('(');
    if (open == std::string::npos)
        return false;
    name = line.substr(0, open);
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const size_t next = line.find('(', open + 1);
    std::string argText = line.substr(open + 1, next == std::string::npos ? std::string::npos : next - open - 1);
    // The last character is where the closing ")" is expected.
    if (!argText.empty())
        argText.pop_back();
    args = tokenizeQuotedString(argText, ',');
    return true;
}

int readInt(const std::string& text, int def)
{
    std::istringstream in(text);
    int value = def;
    if (!(in >> value))
        return def;
    return value;
}

double readDouble(const std::string& text, double def)
{
    std::istringstream in(text);
    double value = def;
    if (!(in >> value))
        return def;
    return value;
}

bool isSafeFileName(const std::string& name)
{
    for (unsigned char c : name)
        if (c < 32 || c == 127)
            return false;
    if (!name.empty() && name[0] == '/')
        return false;
    size_t from = 0;
    for (;;) {
        const size_t at = name.find_first_of("/\\", from);
        if (name.compare(from, at == std::string::npos ? std::string::npos : at - from, "..") == 0 &&
            (at == std::string::npos ? name.size() - from : at - from) == 2)
            return false;
        if (at == std::string::npos)
            return true;
        from = at + 1;
    }
}

bool resolveFileName(const std::string& folder, const std::string& name, std::string& path)
{
    namespace fs = std::filesystem;
    path.clear();
    if (name.empty())
        return true;
    if (!isSafeFileName(name) || folder.empty() || folder[0] != '/')
        return false;
    const fs::path base = fs::path(folder).lexically_normal();
    const fs::path wanted = (base / name).lexically_normal();
    // Links are followed as far as the parts exist; a name that does not exist yet keeps
    // its remaining parts as they are written. A link whose target does not exist would be
    // taken as such a part, while a write through it lands at its target: it is refused.
    std::error_code error;
    fs::path part = base;
    for (const fs::path& piece : wanted.lexically_relative(base)) {
        part /= piece;
        const fs::file_status status = fs::symlink_status(part, error);
        if (error || !fs::exists(status))
            break;
        if (fs::is_symlink(status) && !fs::exists(part, error))
            return false;
    }
    const fs::path realBase = fs::weakly_canonical(base, error);
    if (error)
        return false;
    const fs::path realWanted = fs::weakly_canonical(wanted, error);
    if (error)
        return false;
    const fs::path inside = realWanted.lexically_relative(realBase);
    if (inside.empty() || inside == "." || *inside.begin() == "..")
        return false;
    path = wanted.string();
    return true;
}

bool splitFileName(const std::string& name, std::string& folder, std::string& leaf)
{
    const size_t slash = name.find_last_of('/');
    folder = slash == std::string::npos ? std::string() : name.substr(0, slash);
    leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    return !leaf.empty() && leaf != "." && leaf != "..";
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

int makePrivateFolder(int parent, std::string& name, std::string& error)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char text[64];
        std::snprintf(text, sizeof text, ".farlink-%ld-%u", static_cast<long>(::getpid()), counter++);
        if (::mkdirat(parent, text, 0700) != 0) {
            if (errno == EEXIST)
                continue;
            error = std::strerror(errno);
            return -1;
        }
        const int fd = ::openat(parent, text, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info;
        // Another user of the shared folder may have put a folder of theirs at the name in
        // the moment between: only one of ours, closed to others, is taken.
        if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
            error = std::string(text) + ": not the folder just made";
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

namespace {

std::vector<std::string> namesIn(int folder)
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

// The new file name in the private folder over the regular file old of the same name in
// target. It takes what the old file had (owner, group, attributes, mode); a file with other
// names, or one whose owner cannot be kept, is written over in place instead. 0, or -1.
int replaceAt(int privateFolder, int target, const std::string& name, const struct stat& old)
{
    const int fresh = ::openat(privateFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fresh < 0)
        return -1;
    const std::string oldPath = "/proc/self/fd/" + std::to_string(target) + "/" + name;
    int moved = -1;
    if (old.st_nlink == 1 && zv::keepAttributes(fresh, oldPath)) {
        // The name itself is replaced: should a link stand there by now, the link goes, never
        // what it points to.
        moved = ::renameat(privateFolder, name.c_str(), target, name.c_str());
    } else {
        const int out = ::openat(target, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (out >= 0) {
            const bool written = zv::writeOver(fresh, out);
            moved = ::close(out) == 0 && written ? 0 : -1;
        }
        if (moved == 0)
            ::unlinkat(privateFolder, name.c_str(), 0);
    }
    ::close(fresh);
    return moved;
}

} // namespace

bool moveOutOfPrivateFolder(int privateFolder, int target, const std::string& privateName,
                            std::vector<std::string>& refused)
{
    bool all = true;
    for (const std::string& name : namesIn(privateFolder)) {
        struct stat there;
        int moved = -1;
        const bool found = ::fstatat(target, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (!found && errno == ENOENT)
            moved = ::renameat2(privateFolder, name.c_str(), target, name.c_str(), RENAME_NOREPLACE);
        else if (found && S_ISREG(there.st_mode))
            moved = replaceAt(privateFolder, target, name, there);
        if (moved != 0) {
            refused.push_back(name);
            all = false;
        }
    }
    if (all)
        ::unlinkat(target, privateName.c_str(), AT_REMOVEDIR);
    return all;
}

std::vector<std::string> linksStartingWith(int folder, const std::string& prefix)
{
    std::vector<std::string> links;
    for (const std::string& name : namesIn(folder)) {
        struct stat info;
        if (name.compare(0, prefix.size(), prefix) == 0 && ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode))
            links.push_back(name);
    }
    return links;
}

std::vector<std::string> linksAtRunNames(int folder, const std::string& stem)
{
    std::vector<std::string> links = linksStartingWith(folder, stem);
    for (const std::string& name : namesIn(folder)) {
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        struct stat info;
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISLNK(info.st_mode)) {
            links.push_back(name);
            continue;
        }
        const int series =
            S_ISDIR(info.st_mode) ? ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (series < 0)
            continue;
        for (const std::string& link : linksStartingWith(series, stem))
            links.push_back(name + "/" + link);
        ::close(series);
    }
    return links;
}

} // namespace PluginFarlink
