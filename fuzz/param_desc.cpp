// Parameter descriptions come from hardware libraries: the reading of their bracketed value
// sets must accept any text, and what it finds must agree with itself (a range only inside a
// bracket, values that are pieces of the bracket without '|').
#include "paramdesc.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string description(reinterpret_cast<const char*>(data), size);
    const int kind = PluginDevhelm::getParamType(description);
    if (kind < 0 || kind > 5)
        abort();
    const std::vector<std::string> values = PluginDevhelm::parseParamValues(description);
    for (const std::string& value : values)
        if (value.empty() || value.find('|') != std::string::npos || description.find(value) == std::string::npos)
            abort();
    int lower = -1, upper = -1;
    const bool range = PluginDevhelm::parseParamRange(description, &lower, &upper);
    if (range && (lower < 0 || upper < 0))
        abort();
    if (kind == 2 && !range)
        abort();
    if (kind == 5 && range)
        abort();
    return 0;
}
