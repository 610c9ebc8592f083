/*
 * Turns printf-style messages into text and appends them as time-stamped lines to a log file,
 * standard output or both. ZvLog::log and logV format first and take mLock only in logStr, so a
 * slow format does not hold up other writers. The file is open only while something is written to
 * it. zvLogMsg and zvLogMsgV use no ZvLog directly but pass the message to zvCore. Captures form a
 * separate stack for each thread, linked through mOuter.
 */
#include "zvlog.h"
#include "cnumbers.h"

#include "heldfolder.h"

#include <sys/time.h>

#include <ctime>

#include "zvcore.h"

namespace zv {

namespace {

// Past this size a formatter that still reports errors is not going to succeed; growing
// further would only exhaust memory.
constexpr size_t MAX_FORMAT_BUFFER = 1u << 20;

using LockGuard = SyncHold;

// The innermost capture open on this thread; each links to the one it was opened inside.
thread_local LogTextCapture* innermostCapture = nullptr;

} // namespace

LogTextCapture::LogTextCapture() : mOuter(innermostCapture)
{
    innermostCapture = this;
}

// Captures on a thread must end in the reverse order of their creation, or innermostCapture would
// point at one already gone.
LogTextCapture::~LogTextCapture()
{
    innermostCapture = mOuter;
}

// The text replaces mLast in every capture open on this thread, outer ones included; with none
// open it is dropped.
void LogTextCapture::note(const std::string& text)
{
    for (LogTextCapture* capture = innermostCapture; capture; capture = capture->mOuter)
        capture->mLast = text;
}

namespace {

std::string formatText(const char* format, va_list args)
{
    const cnum::Scope numbers;
    if (!format)
        return std::string();
    // The first pass goes to the stack: most messages are short.
    char first[512];
    // vsnprintf uses up the list it is given, so each pass works on a fresh copy and args stays
    // usable for a retry.
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(first, sizeof(first), format, again);
    va_end(again);
    if (length >= 0 && static_cast<size_t>(length) < sizeof(first))
        return std::string(first, static_cast<size_t>(length));

    // A length of 600 gives 601 bytes, one for the terminator. After an error the size is unknown,
    // so the search starts at 1024 and doubles.
    std::string buffer(length >= 0 ? static_cast<size_t>(length) + 1 : 2 * sizeof(first), '\0');
    for (;;) {
        va_copy(again, args);
        length = vsnprintf(buffer.data(), buffer.size(), format, again);
        va_end(again);
        if (length >= 0 && static_cast<size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<size_t>(length));
            return buffer;
        }
        if (length >= 0) {
            buffer.resize(static_cast<size_t>(length) + 1);
        } else {
            if (buffer.size() >= MAX_FORMAT_BUFFER)
                return std::string("Cannot format log message: ") + format;
            buffer.resize(buffer.size() * 2);
        }
    }
}

} // namespace

// A file saved in a held folder is named as its user knows it, not by the descriptor path
// the save was given (zv::shownPaths).
std::string formatLogText(const char* format, va_list args)
{
    return shownPaths(formatText(format, args));
}

ZvLog::ZvLog(const std::string& path, bool toFile, bool toStdout, bool truncate, bool header)
    : mPath(path), mToFile(toFile), mToStdout(toStdout)
{
    LockGuard guard(mLock);
    mFile = fopen(mPath.c_str(), truncate ? "w" : "a");
    if (!mFile)
        return;
    // Set only when this first open succeeded; the open also creates or empties the file, even if
    // toFile is false.
    mOpened = true;
    if (header)
        fprintf(mFile, "################# LOG OPENED (%s) ###################### \n", getLastTime().c_str());
    fclose(mFile);
    mFile = nullptr;
}

ZvLog::~ZvLog()
{
    if (mFile)
        fclose(mFile);
}

std::string ZvLog::getLastTime()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    char text[64];
    // tm_year counts from 1900, so 2024 is 124 and prints as 24; 987654 microseconds print as 987.
    snprintf(text, sizeof(text), "%02d/%02d/%02d %02d:%02d:%02d.%03d", local.tm_mday, local.tm_mon + 1,
             local.tm_year - 100, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000));
    return text;
}

void ZvLog::logStr(const char* module, const std::string& text)
{
    const char* name = module ? module : "";
    LockGuard guard(mLock);
    if (mToStdout) {
        fprintf(stdout, "(%s) [%s]: %s\n", getLastTime().c_str(), name, text.c_str());
        fflush(stdout);
    }
    if (mToFile) {
        // If the open fails, this line is left out of the file and the next call tries again.
        mFile = fopen(mPath.c_str(), "a");
        if (mFile) {
            fprintf(mFile, "(%s) [%s]: %s\n", getLastTime().c_str(), name, text.c_str());
            fflush(mFile);
            fclose(mFile);
            mFile = nullptr;
        }
    }
}

void ZvLog::log(const char* module, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logV(module, format, args);
    va_end(args);
}

void ZvLog::logV(const char* module, const char* format, va_list args)
{
    logStr(module, formatLogText(format, args));
}

int zvLogMsg(uint32_t flags, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    zvLogMsgV(flags, format, args);
    va_end(args);
    return 0;
}

int zvLogMsgV(uint32_t flags, const char* format, va_list args)
{
    return zvCore.logMsgV(ZvCore::MODULE_NAME, flags, format, args);
}

} // namespace zv
