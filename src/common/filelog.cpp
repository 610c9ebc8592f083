#include "filelog.h"

#include "cnumbers.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// A format that keeps failing (an encoding error, a result beyond INT_MAX) would grow the
// buffer for ever; after this many attempts the message is given up.
constexpr int maxFormatTries = 8;
constexpr const char* formatFallbackText = "(log message could not be formatted)";

// Holds the log's lock for one operation, without time limit.
using SyncGuard = SyncHold;

struct LocalTime
{
    tm parts;
    int millis;
};

LocalTime localNow()
{
    timeval now;
    gettimeofday(&now, nullptr);
    LocalTime t;
    time_t secs = now.tv_sec;
    localtime_r(&secs, &t.parts);
    t.millis = static_cast<int>(now.tv_usec / 1000);
    return t;
}

bool fileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Formats into a buffer that starts at 512 bytes and grows to the needed size (or doubles
// when the formatter reports an error); each attempt works on its own copy of the
// argument list, since a va_list cannot be reused after vsnprintf consumed it.
std::string formatMessage(const char* format, va_list args)
{
    if (!format)
        return std::string();
    std::vector<char> buf(512);
    const cnum::Scope numbers;
    for (int attempt = 0; attempt < maxFormatTries; ++attempt) {
        va_list copy;
        va_copy(copy, args);
        int needed = vsnprintf(buf.data(), buf.size(), format, copy);
        va_end(copy);
        if (needed >= 0 && static_cast<size_t>(needed) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(needed));
        buf.resize(needed >= 0 ? static_cast<size_t>(needed) + 1 : buf.size() * 2);
    }
    return formatFallbackText;
}

} // namespace

FileLog::FileLog(const std::string& filePath, bool writeToFile, bool echoToStdout,
                 bool keepOldFile, bool newFile)
    : filePath(filePath), writeToFile(writeToFile), echoToStdout(echoToStdout)
{
    SyncGuard guard(sync);
    if (openFile(newFile, keepOldFile) == 0) {
        fprintf(file, "################# LOG OPENED (%s) ###################### \n",
                getLastTime(true).c_str());
        fflush(file);
        closeFile();
    }
}

FileLog::~FileLog()
{
    closeFile();
}

int FileLog::openFile(bool newFile, bool keepOldFile)
{
    SyncGuard guard(sync);
    // A second open without a close would leak the first handle.
    closeFile();
    if (newFile && keepOldFile && fileExists(filePath)) {
        std::string oldPath = filePath + "_" + getFileTime() + ".log";
        rename(filePath.c_str(), oldPath.c_str());
    }
    file = fopen(filePath.c_str(), newFile ? "w" : "a");
    return file ? 0 : 1;
}

void FileLog::closeFile()
{
    SyncGuard guard(sync);
    if (file) {
        fclose(file);
        file = nullptr;
    }
}

int FileLog::log(LogLevel level, const char* format, va_list args)
{
    // Held across formatting too: the threshold is checked once, and a filtered message
    // (most debug lines) costs no formatting.
    SyncGuard guard(sync);
    if (static_cast<int32_t>(level) > logLevel)
        return 0;
    std::string text = formatMessage(format, args);
    log(0, level, text);
    return 0;
}

int FileLog::log(int result, LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log(level, format, args);
    va_end(args);
    return result;
}

int FileLog::log(int result, LogLevel level, const std::string& text)
{
    SyncGuard guard(sync);
    if (static_cast<int32_t>(level) > logLevel)
        return result;
    std::string time = getLastTime(false);
    const char* prefix = levelPrefix(level);
    if (echoToStdout) {
        printf("(%s) [%s]: %s\n", time.c_str(), prefix, text.c_str());
        fflush(stdout);
    }
    if (writeToFile && openFile(false, false) == 0) {
        fprintf(file, "(%s) [%s]: %s\n", time.c_str(), prefix, text.c_str());
        fflush(file);
        closeFile();
    }
    lastMessage = text;
    return result;
}

int FileLog::log(LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log(level, format, args);
    va_end(args);
    return 0;
}

int FileLog::logTextBuffer(int result, LogLevel level, const std::string& text, const char* title)
{
    SyncGuard guard(sync);
    log(0, level, std::string(title ? title : "Buffer:"));
    if (static_cast<int32_t>(level) > logLevel)
        return 0;
    return log(result, level, text);
}

void FileLog::logNoTime(LogLevel level, const std::string& text)
{
    SyncGuard guard(sync);
    if (static_cast<int32_t>(level) > logLevel)
        return;
    if (echoToStdout) {
        fputs(text.c_str(), stdout);
        fflush(stdout);
    }
    if (writeToFile && openFile(false, false) == 0) {
        fputs(text.c_str(), file);
        fflush(file);
        closeFile();
    }
}

int FileLog::logBuffer(int result, LogLevel level, const uint8_t* buffer, size_t size, const char* message,
                       bool charColumn, uint64_t maxBytes, bool sameLine)
{
    SyncGuard guard(sync);
    if (static_cast<int32_t>(level) > logLevel)
        return 0;
    std::string header = "(" + getLastTime(false) + ") [" + levelPrefix(level) + "]: " +
                         (message ? message : "Buffer:") + (sameLine ? "" : "\n");
    if (echoToStdout)
        fputs(header.c_str(), stdout);
    if (writeToFile && openFile(false, false) == 0) {
        fputs(header.c_str(), file);
        fflush(file);
        closeFile();
    }
    if (echoToStdout) {
        logBuffer(stdout, buffer, size, maxBytes, charColumn);
        fflush(stdout);
    }
    if (writeToFile && openFile(false, false) == 0) {
        logBuffer(file, buffer, size, maxBytes, charColumn);
        closeFile();
    }
    return result;
}

void FileLog::logBuffer(FILE* stream, const uint8_t* buffer, size_t size, uint64_t maxBytes, bool charColumn)
{
    SyncGuard guard(sync);
    if (!stream)
        return;
    if (!dumpContents) {
        fprintf(stream, "   Bytes: %zu\n", size);
        return;
    }
    if (size == 0)
        return;
    if (!buffer) {
        fprintf(stream, "   Bytes: %zu\n", size);
        return;
    }
    if (maxBytes == 0)
        maxBytes = defaultDumpLength;
    const uint64_t head = maxBytes < size ? maxBytes / 2 : maxBytes;
    const uint64_t tailStart = head < size ? size - head : 0;
    constexpr size_t lineWidth = 70;
    constexpr size_t barColumn = 51;
    static const char hexDigits[] = "0123456789abcdef";
    bool skipped = false;
    for (uint64_t i = 0; i < size; i += 16) {
        if (i > head && !skipped) {
            fputs("          ----- SKIPPED DATA -----\n", stream);
            i = std::max(i, tailStart);
            skipped = true;
        }
        const size_t count = static_cast<size_t>(std::min<uint64_t>(16, size - i));
        char line[lineWidth + 1];
        std::memset(line, ' ', lineWidth);
        for (size_t k = 0; k < count; ++k) {
            const uint8_t b = buffer[i + k];
            line[3 * k] = hexDigits[b >> 4];
            line[3 * k + 1] = hexDigits[b & 0x0F];
        }
        size_t length = barColumn;
        if (charColumn) {
            line[barColumn] = '|';
            for (size_t k = 0; k < count; ++k) {
                const uint8_t b = buffer[i + k];
                line[barColumn + 1 + k] = (b >= 33 && b <= 127) ? static_cast<char>(b) : '.';
            }
            length = barColumn + 1 + count;
        }
        line[length] = '\0';
        fprintf(stream, "   %s \n", line);
    }
    if (size >= 33)
        fprintf(stream, "   Bytes: %zu\n", size);
}

std::string FileLog::getLastTime(bool longForm)
{
    LocalTime t = localNow();
    char buf[64];
    if (longForm)
        snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d.%03d", t.parts.tm_mday,
                 t.parts.tm_mon + 1, t.parts.tm_year + 1900, t.parts.tm_hour % 24,
                 t.parts.tm_min % 60, t.parts.tm_sec % 60, t.millis);
    else
        snprintf(buf, sizeof buf, "%02d_%02d:%02d:%02d.%03d", t.parts.tm_mday,
                 t.parts.tm_hour % 24, t.parts.tm_min % 60, t.parts.tm_sec % 60, t.millis);
    return buf;
}

std::string FileLog::getFileTime()
{
    LocalTime t = localNow();
    char buf[64];
    snprintf(buf, sizeof buf, "%02d%02d%04d_%02d%02d%02d", t.parts.tm_mday, t.parts.tm_mon + 1,
             t.parts.tm_year + 1900, t.parts.tm_hour, t.parts.tm_min, t.parts.tm_sec);
    return buf;
}

const char* FileLog::levelPrefix(int level)
{
    switch (level) {
    case LL_FATAL: return "FATAL";
    case LL_ERR: return "ERR";
    case LL_MSG: return "MSG";
    case LL_DBG: return "DBG";
    default: return "UNKNOWN";
    }
}
