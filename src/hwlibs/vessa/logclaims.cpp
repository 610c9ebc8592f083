/*
 * Keeps one process-wide map from log path to owner behind one mutex, which both public functions
 * hold while they use the helpers.
 */
#include "logclaims.h"

#include <map>
#include <mutex>

namespace HwVessa {

namespace {

// Built on first use, so it does not depend on the order of static initialisation.
std::mutex& claimsMutex()
{
    static std::mutex m;
    return m;
}

// Path -> owner.
std::map<std::string, const void*>& claims()
{
    static std::map<std::string, const void*> c;
    return c;
}

void dropLocked(const void* owner)
{
    auto& c = claims();
    for (auto it = c.begin(); it != c.end();)
        it = it->second == owner ? c.erase(it) : std::next(it);
}

bool freeFor(const std::string& path, const void* owner)
{
    auto it = claims().find(path);
    return it == claims().end() || it->second == owner;
}

} // namespace

std::string claimLogPath(const void* owner, const std::string& preferred, const std::string& alternative)
{
    std::lock_guard<std::mutex> hold(claimsMutex());
    std::string path = preferred;
    // With alternative "a.log" also taken, the names tried are "a_2.log", "a_3.log" and so on.
    if (!freeFor(path, owner)) {
        path = alternative;
        const size_t dot = alternative.rfind(".log");
        for (int n = 2; !freeFor(path, owner); ++n)
            path = dot == std::string::npos ? alternative + "_" + std::to_string(n)
                                            : alternative.substr(0, dot) + "_" + std::to_string(n) + ".log";
    }
    // Dropped only now, because the owner's own old path counted as free in the search above.
    dropLocked(owner);
    claims()[path] = owner;
    return path;
}

void releaseLogPath(const void* owner)
{
    std::lock_guard<std::mutex> hold(claimsMutex());
    dropLocked(owner);
}

} // namespace HwVessa
