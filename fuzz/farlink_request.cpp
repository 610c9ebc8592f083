// The remote-control server's request lines: trimming, the command split, the quoted
// argument tokenizer, number arguments and the file-name check never crash and keep their
// invariants (no token holds more text than the line).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "farlinkproto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > PluginFarlink::MAX_REQUEST_LINE)
        return 0;
    const std::string line = PluginFarlink::trimRequest(std::string(reinterpret_cast<const char*>(data), size));
    std::string name;
    std::vector<std::string> args;
    if (!PluginFarlink::parseRequest(line, name, args))
        return 0;
    size_t total = 0;
    for (const std::string& arg : args) {
        total += arg.size();
        PluginFarlink::readInt(arg, -1);
        PluginFarlink::readDouble(arg, -1.0);
        PluginFarlink::isSafeFileName(arg);
    }
    if (total > line.size())
        abort();
    return 0;
}
