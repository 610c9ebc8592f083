/*
 * Formats each wrapped log call into plain text and appends it to one list, which the query
 * functions then read. Both wrappers go through record() and answer 0. One mutex guards the list,
 * and the queries return copies, so logging on another thread cannot change a result already
 * taken.
 */
#include "logcapture.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace {

std::mutex lock;
std::vector<std::string> lines;

void record(const char* format, va_list args)
{
    // Longer messages are cut to 4095 characters, so has() must be given the cut text.
    char text[4096];
    va_list copy;
    va_copy(copy, args);
    vsnprintf(text, sizeof(text), format ? format : "", copy);
    va_end(copy);
    std::lock_guard<std::mutex> guard(lock);
    lines.emplace_back(text);
}

} // namespace

// zv::zvLogMsgV(uint32_t, const char*, va_list) and zv::zvLogMsg(uint32_t, const char*, ...).
extern "C" int __wrap__ZN2zv9zvLogMsgVEjPKcP13__va_list_tag(uint32_t, const char* format, va_list args)
{
    record(format, args);
    return 0;
}

extern "C" int __wrap__ZN2zv8zvLogMsgEjPKcz(uint32_t, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    record(format, args);
    va_end(args);
    return 0;
}

namespace logcapture {

void clear()
{
    std::lock_guard<std::mutex> guard(lock);
    lines.clear();
}

std::vector<std::string> messages()
{
    std::lock_guard<std::mutex> guard(lock);
    return lines;
}

std::string last()
{
    std::lock_guard<std::mutex> guard(lock);
    return lines.empty() ? std::string() : lines.back();
}

bool has(const std::string& text)
{
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& line : lines)
        if (line == text)
            return true;
    return false;
}

} // namespace logcapture
