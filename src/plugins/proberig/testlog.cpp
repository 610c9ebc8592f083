/*
 * Appends time-stamped lines to a text file, echoes them to standard output, and splits texts at a
 * delimiter. The level functions and throwAndLogRunTime all end in log, which holds no state
 * between calls.
 */
#include "testlog.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <stdexcept>

void logDebug(std::string, std::string) {}

void logInfo(std::string message, std::string file) { log(std::move(message), "INFO", std::move(file), kTestLogSeparator); }

void logWarning(std::string message, std::string file)
{
    log(std::move(message), "WARNING", std::move(file), kTestLogSeparator);
}

void logError(std::string message, std::string file) { log(std::move(message), "ERROR", std::move(file), kTestLogSeparator); }

void log(std::string message, std::string level, std::string file, std::string separator)
{
    std::ofstream out(file, std::ios::out | std::ios::app);
    // Leaving here also skips the echo, so a line that cannot be filed is not printed either.
    if (!out.is_open())
        return;
    const std::string line = getCurrentTimeAsString() + separator + level + separator + message;
    // One write of the whole line, so that lines of two threads do not interleave.
    out << line + "\n";
    out.close();
    std::cout << line + "\n" << std::flush;
}

std::string getCurrentTimeAsString()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills the caller's own buffer; std::localtime would share one static result between logging
    // threads.
    localtime_r(&now, &local);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

void throwAndLogRunTime(std::string message, std::string file)
{
    logError(std::string("throwAndLogRunTime") + kTestLogSeparator + message, std::move(file));
    throw std::runtime_error(message);
}

std::vector<std::string> splitString(const std::string& text, const std::string& delimiter)
{
    std::vector<std::string> parts;
    // An empty delimiter is found at every position without moving on, so the loop below would
    // never end.
    if (delimiter.empty())
        return {text};
    size_t from = 0;
    for (size_t at = text.find(delimiter, from); at != std::string::npos; at = text.find(delimiter, from)) {
        parts.push_back(text.substr(from, at - from));
        from = at + delimiter.size();
    }
    // After a trailing delimiter, from equals the text's size, which substr accepts and answers
    // with the empty last part.
    parts.push_back(text.substr(from));
    return parts;
}
