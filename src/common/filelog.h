// Plain text log file that hardware libraries, the file-replay device and the Python
// logger keep for themselves, apart from the core log. One object is shared by all
// threads of its owner.
#pragma once

#include "threads.h"

#include <cstdarg>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

// Severity of a message; a line carries the prefix "FATAL", "ERR", "MSG" or "DBG".
enum LogLevel
{
    LL_FATAL = 0,
    LL_ERR = 1,
    LL_MSG = 2,
    LL_DBG = 3,
};

// Each line is "(<dd_hh:mm:ss.mmm>) [<prefix>]: <message>\n". The file is opened for every
// line and closed right after it, so the log survives a crash of its owner and others may
// delete or rotate it between lines (the next line then creates it again, without the
// header). Every operation holds `sync`, so lines of different threads never interleave.
// Owners set the public flags and the threshold directly after construction; a thread
// that reads them (or lastMessage) while others log holds `sync` itself.
class FileLog
{
public:
    // Remembers the path and the two flags, then starts the file: openFile(newFile,
    // keepOldFile), the header "################# LOG OPENED (<dd/mm/yyyy hh:mm:ss.mmm>)
    // ###################### " line whatever writeToFile says, close. A file that cannot
    // be opened only loses the header; echoing still works.
    FileLog(const std::string& filePath, bool writeToFile, bool echoToStdout, bool keepOldFile,
            bool newFile);
    // Closes the file if it is still open.
    virtual ~FileLog();

    FileLog(const FileLog&) = delete;
    FileLog& operator=(const FileLog&) = delete;

    // Opens the file: truncated when newFile, else appended. With both flags an existing
    // file is first renamed to "<path>_<ddmmyyyy_hhmmss>.log" (a failed rename is ignored).
    // Returns 0 when the file is open, 1 when it cannot be opened. Callers pair it with
    // closeFile() under `sync` when they write several pieces that belong together.
    int openFile(bool newFile, bool keepOldFile);

    // Closes the file if it is open. Harmless when it is not.
    void closeFile();

    // Formats the message printf-style and logs it like the text overload with result 0.
    // A message that cannot be formatted is logged as a fixed text instead, a null format
    // as an empty message. Returns 0.
    int log(LogLevel level, const char* format, va_list args);

    // Formats and logs like the overload above; returns `result` in every case, so that
    // a caller can log an error and return its code in one statement.
    int log(int result, LogLevel level, const char* format, ...) __attribute__((format(printf, 4, 5)));

    // Logs `text` unchanged (no format characters are interpreted) when level <= logLevel:
    // to standard output when echoing, to the file when writeToFile, and keeps it as
    // lastMessage. A filtered message changes nothing. Returns `result` in every case.
    // A string literal picks the printf-style overload above instead.
    int log(int result, LogLevel level, const std::string& text);

    // Formats the message printf-style and logs it like the text overload with result 0.
    // Returns 0.
    int log(LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // A protocol text: a line with the title ("Buffer:" when null) at the level, then,
    // when the level passes the threshold, a line with the text verbatim (no format
    // characters interpreted). Returns `result`, or 0 for a filtered level.
    int logTextBuffer(int result, LogLevel level, const std::string& text, const char* title);

    // Writes `text` as it is (no time, no prefix, no line feed added) when level <= logLevel:
    // to standard output when echoing, to the file when writeToFile. lastMessage stays.
    void logNoTime(LogLevel level, const std::string& text);

    // Dumps `size` bytes as hex lines when level <= logLevel, after a header line
    // "(<time>) [<prefix>]: <message>" ("Buffer:" for a null message) that ends with a line
    // feed unless sameLine lets the first dump line follow it. maxBytes 0 means
    // defaultDumpLength. Returns `result`, or 0 (and writes nothing) for a filtered level.
    int logBuffer(int result, LogLevel level, const uint8_t* buffer, size_t size, const char* message,
                  bool charColumn, uint64_t maxBytes, bool sameLine);

    // Writes the dump of `size` bytes to an open stream: lines of 16 bytes as lower-case hex
    // pairs ("   " in front), with charColumn a "|" at column 51 and one character per byte
    // (33-127 as they are, others "."). A buffer longer than maxBytes (0: defaultDumpLength)
    // shows its first maxBytes / 2 bytes (rounded up to whole lines), one
    // "----- SKIPPED DATA -----" line and its last maxBytes / 2 bytes; 33 bytes or more end
    // with "   Bytes: <size>". With dumpContents false only the "Bytes" line is written.
    // Takes `sync`.
    void logBuffer(FILE* stream, const uint8_t* buffer, size_t size, uint64_t maxBytes, bool charColumn);

    // Current local time: long form "dd/mm/yyyy hh:mm:ss.mmm" or short form
    // "dd_hh:mm:ss.mmm" (day of the month only).
    static std::string getLastTime(bool longForm);

    // Current local time as "ddmmyyyy_hhmmss", used for the name of a kept old file.
    static std::string getFileTime();

    // The line prefix of a level; "UNKNOWN" outside 0 to 3.
    static const char* levelPrefix(int level);

    FILE* file = nullptr;         // open only inside an operation
    std::string filePath;         // fixed at construction
    std::string lastMessage;      // text of the last message that passed the filter
    bool writeToFile = false;
    bool echoToStdout = false;
    bool dumpContents = true;     // buffer dumps print the bytes, not only their count
    // A message is written when its level is at most this. Atomic: a device's thread (or
    // another device sharing a library's log) switches it while others log.
    std::atomic<int32_t> logLevel{1};
    uint64_t defaultDumpLength = 250; // bytes a buffer dump shows when the caller gives 0
    ThreadSyncObject sync;        // recursive, held by every operation
};
