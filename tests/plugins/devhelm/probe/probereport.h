// The report of a probe plug-in (probekit.h), as the whole-program test reads it.
#pragma once

#include <fstream>
#include <map>
#include <string>

namespace probekit {

// The test's side: the report as key -> value (the last line of a key wins).
inline std::map<std::string, std::string> readReport(const std::string& path)
{
    std::map<std::string, std::string> report;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            report[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return report;
}

} // namespace probekit
