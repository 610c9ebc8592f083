// The device tests' own plain-text log, apart from the core's log: every warning and error of
// the test engine and its windows is appended to it, one line each, and every error raised as
// an exception is written there first. Each call opens the file, appends and closes it, so
// the GUI thread and a test's worker thread may both log without a lock (a line is one
// write).
#pragma once

#include <string>
#include <vector>

// The log every caller of the device tests writes, relative to the current directory.
inline constexpr const char* kTestLogFile = "log_file.txt";
inline constexpr const char* kTestLogSeparator = "  -  ";

// Dropped: the log has no debug level.
void logDebug(std::string message, std::string file = kTestLogFile);
void logInfo(std::string message, std::string file = kTestLogFile);
void logWarning(std::string message, std::string file = kTestLogFile);
void logError(std::string message, std::string file = kTestLogFile);
// Appends "<time><separator><level><separator><message>" and a newline to file and prints
// the same line to standard output. A file that cannot be opened is skipped silently: the
// log never makes its caller fail.
void log(std::string message, std::string level, std::string file, std::string separator);
// The local time as "%Y-%m-%d %H:%M:%S".
std::string getCurrentTimeAsString();
// Logs "throwAndLogRunTime" + separator + message as an error, then throws
// std::runtime_error carrying message alone.
[[noreturn]] void throwAndLogRunTime(std::string message, std::string file = kTestLogFile);
// The parts of text between occurrences of delimiter, empty parts included ("a:b:" at ":"
// gives a, b and ""); a text without the delimiter is its only part. An empty delimiter
// gives the whole text as one part.
std::vector<std::string> splitString(const std::string& text, const std::string& delimiter);
