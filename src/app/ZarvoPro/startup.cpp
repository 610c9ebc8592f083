#include "startup.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace ZarvoPro {

bool lockWanted(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i] ? argv[i] : "";
        if (strcmp(argument, "--allow-multiple-instances") == 0)
            return false;
        if (strcmp(argument, "--console") == 0 || strcmp(argument, "console") == 0)
            return true;
    }
    return true;
}

std::string executablePath()
{
    // The kernel's own record: right also when the program was found through PATH or
    // started through a symbolic link, where the loader's name for it is not a path.
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
        return std::string();
    path[length] = '\0';
    return path;
}

namespace {

bool holdsCore(const fs::path& directory)
{
    struct stat info;
    return stat((directory / "zvcore.so").c_str(), &info) == 0;
}

} // namespace

std::string applicationDirectory(const std::string& executable)
{
    if (executable.empty())
        return std::string();
    const fs::path own = fs::path(executable).parent_path();
    if (holdsCore(own))
        return own.string();
    const fs::path twoUp = own.parent_path();
    if (holdsCore(twoUp))
        return twoUp.string();
    return twoUp.parent_path().parent_path().string();
}

int openLockFile(const char* path)
{
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno == EACCES)
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    return fd;
}

// ---------------------------------------------------------------------------------------
// Signals

namespace {

int gInterruptPipe[2] = {-1, -1};

// Two buffers for the logs directory so that a new one is written while the handler may
// read the other; the index says which one is complete.
char gLogsDirs[2][PATH_MAX];
std::atomic<int> gLogsDirIndex{-1};
std::atomic<long> gUtcOffsetSeconds{0};

void appendText(char* out, unsigned outSize, unsigned& at, const char* text)
{
    while (*text && at + 1 < outSize)
        out[at++] = *text++;
    out[at] = '\0';
}

// Decimal digits of value, at least width of them.
void appendNumber(char* out, unsigned outSize, unsigned& at, long long value, int width)
{
    char digits[24];
    int count = 0;
    bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude && count < 22);
    while (count < width)
        digits[count++] = '0';
    if (negative && at + 1 < outSize)
        out[at++] = '-';
    while (count > 0 && at + 1 < outSize)
        out[at++] = digits[--count];
    out[at] = '\0';
}

void writeText(int fd, const char* text)
{
    size_t length = strlen(text);
    while (length > 0) {
        ssize_t written = write(fd, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

} // namespace

void crashLogName(long long localSeconds, char* out, unsigned outSize)
{
    // Civil date from a day count (proleptic Gregorian), without the C library's time
    // functions, which are not safe in a signal handler.
    long long days = localSeconds / 86400;
    long long secondOfDay = localSeconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthIndex = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const long long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    unsigned at = 0;
    if (outSize == 0)
        return;
    out[0] = '\0';
    appendText(out, outSize, at, "crash_");
    appendNumber(out, outSize, at, year - 2000, 1);
    appendNumber(out, outSize, at, month, 2);
    appendNumber(out, outSize, at, day, 2);
    appendText(out, outSize, at, "_");
    appendNumber(out, outSize, at, secondOfDay / 3600, 2);
    appendNumber(out, outSize, at, secondOfDay / 60 % 60, 2);
    appendNumber(out, outSize, at, secondOfDay % 60, 2);
    appendText(out, outSize, at, ".log");
}

void prepareCrashLog(const char* logsDir)
{
    if (!logsDir)
        return;
    const int next = gLogsDirIndex.load() == 0 ? 1 : 0;
    strncpy(gLogsDirs[next], logsDir, sizeof(gLogsDirs[next]) - 1);
    gLogsDirs[next][sizeof(gLogsDirs[next]) - 1] = '\0';
    // The offset of local time now; the handler cannot ask for it.
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local))
        gUtcOffsetSeconds = local.tm_gmtoff;
    gLogsDirIndex = next;
}

void crashSignalHandler(int)
{
    const int index = gLogsDirIndex.load();
    if (index >= 0) {
        char path[PATH_MAX + 64];
        unsigned at = 0;
        path[0] = '\0';
        appendText(path, sizeof(path), at, gLogsDirs[index]);
        appendText(path, sizeof(path), at, "/");
        crashLogName(static_cast<long long>(time(nullptr)) + gUtcOffsetSeconds.load(), path + at,
                     static_cast<unsigned>(sizeof(path) - at));
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd >= 0) {
            writeText(fd, "Stack Trace:\n");
            void* frames[128];
            int count = backtrace(frames, 128);
            backtrace_symbols_fd(frames, count, fd);
            writeText(fd, "\n\n");
            close(fd);
        }
    }
    writeText(STDOUT_FILENO, "Segmentation fault. Crash trace has been created in logs directory.\n");
    abort();
}

void interruptSignalHandler(int)
{
    const int savedErrno = errno;
    if (gInterruptPipe[1] >= 0) {
        const char byte = 1;
        ssize_t ignored = write(gInterruptPipe[1], &byte, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

int interruptFd()
{
    return gInterruptPipe[0];
}

void installSignalHandlers()
{
    // The first backtrace loads the unwinder, which allocates: do it now, not in a crash.
    void* frames[4];
    backtrace(frames, 4);

    if (gInterruptPipe[0] < 0 && pipe2(gInterruptPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        gInterruptPipe[0] = gInterruptPipe[1] = -1;

    struct sigaction crash;
    memset(&crash, 0, sizeof(crash));
    crash.sa_handler = crashSignalHandler;
    crash.sa_flags = SA_RESETHAND;
    sigemptyset(&crash.sa_mask);
    sigaction(SIGSEGV, &crash, nullptr);
    sigaction(SIGFPE, &crash, nullptr);

    struct sigaction interrupt;
    memset(&interrupt, 0, sizeof(interrupt));
    interrupt.sa_handler = interruptSignalHandler;
    interrupt.sa_flags = SA_RESTART;
    sigemptyset(&interrupt.sa_mask);
    // A logout (SIGHUP), kill or a service manager (SIGTERM) end the program as Ctrl+C does:
    // through the program's one shutdown, which saves what Quit saves.
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &interrupt, nullptr);

    // A peer that has gone (the display server of a dropped session, a remote-control client,
    // a network readout) makes a write fail with EPIPE, which its writer handles; the signal
    // would end the program before its shutdown, with nothing saved. The display's connection
    // then breaks as it does when its read end sees the server go, and the program ends as at
    // Quit.
    signal(SIGPIPE, SIG_IGN);
}

} // namespace ZarvoPro
