// The update host's reply: split into lines as the socket hands them out, then searched for
// the update keys.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "updatecheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += char(data[i]);
        }
    }
    lines.push_back(line);
    const bool offered = PluginRefresher::updateAvailable(lines);
    const std::string version = PluginRefresher::newVersion(lines);
    if (!version.empty() && (version.front() == ' ' || version.back() == ' '))
        __builtin_trap();
    std::string host;
    unsigned short port = 0;
    PluginRefresher::parseHostPort(line, host, port);
    (void)PluginRefresher::percentEncode(version);
    return offered ? 0 : 0;
}
