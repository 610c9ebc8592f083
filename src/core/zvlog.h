// The core log: "log.log" in the logs directory, written one line at a time, and the
// logging entry points for code inside the core.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "threads.h"

#define ZV_LOGFLG_SPLASH_MSG 0x1u
#define ZV_LOGFLG_NO_CALLBACKS 0x10000000u

namespace zv {

// flags are the ZV_LOGFLG_ bits, never an error code. Always returns 0.
int zvLogMsg(uint32_t flags, const char* format, ...) __attribute__((format(printf, 2, 3)));
int zvLogMsgV(uint32_t flags, const char* format, va_list args);

// printf-style formatting with the log's buffer rule (start at 512 bytes, grow to the
// reported length + 1, double on a formatter error). A format that keeps failing gives
// a text that says so instead of growing without bound.
std::string formatLogText(const char* format, va_list args);

// Keeps the last text that the core logs on the calling thread while it lives. Loading and
// saving frames report the reason of a failure only to the log; an operation that must hand
// that reason to its own caller (the C API's last error, a device's last error) opens a
// capture around the call and reads it afterwards. Captures nest: every open capture of the
// thread sees each text. Splash texts are not captured. Lives on one thread's stack only.
class LogTextCapture {
public:
    LogTextCapture();
    ~LogTextCapture();
    LogTextCapture(const LogTextCapture&) = delete;
    LogTextCapture& operator=(const LogTextCapture&) = delete;

    // The last text logged on this thread since the capture was opened; empty when none was.
    const std::string& lastText() const { return mLast; }
    // Hands text to every capture open on the calling thread. The log calls it.
    static void note(const std::string& text);

private:
    LogTextCapture* mOuter;
    std::string mLast;
};

// One log file. The file is opened, appended to, flushed and closed for every line, so
// nothing is lost when the process dies; a file that cannot be opened loses the line
// silently. Any thread may log: each line is written under the writer's lock, so lines of
// different threads never interleave.
class ZvLog {
public:
    // truncate: empty the file first ("w"), else append. header: write the opening line
    // "################# LOG OPENED (<time>) ###################### ".
    ZvLog(const std::string& path, bool toFile, bool toStdout, bool truncate, bool header);
    // Whether the file could be opened at construction.
    bool opened() const { return mOpened; }
    virtual ~ZvLog();

    ZvLog(const ZvLog&) = delete;
    ZvLog& operator=(const ZvLog&) = delete;

    // "(<time>) [<module>]: <text>\n" to standard output and to the file, as configured.
    void logStr(const char* module, const std::string& text);
    void log(const char* module, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void logV(const char* module, const char* format, va_list args);

    // The current local time as "dd/mm/yy hh:mm:ss.mmm".
    static std::string getLastTime();

    const std::string& path() const { return mPath; }

private:
    ThreadSyncObject mLock;
    FILE* mFile = nullptr;
    bool mOpened = false;
    std::string mPath;
    bool mToFile;
    bool mToStdout;
};

} // namespace zv
