// Results and check files of the device tests are read from disk and may be anything: loading
// a parsed document under any path must end in a list or in a clear exception, and whatever
// loads must give its display texts and compare equal to itself.
#include "testparams.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace {

void loadAndUse(const nlohmann::json& document, const std::vector<std::string>& keys)
{
    dt::ParamMgr list;
    try {
        list.loadFromJson(document, keys);
    } catch (const std::exception&) {
    }
    for (const std::string& name : list.paramKeys()) {
        try {
            (void)list.getParamValueAsString(name);
        } catch (const std::exception&) {
        }
        // Equal values never warn, so nothing is written to the test log here.
        const dt::IParam* param = list.get(name);
        if (!dt::compareParams(param, param, nullptr))
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const nlohmann::json document =
        nlohmann::json::parse(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size, nullptr, false);
    if (document.is_discarded())
        return 0;
    loadAndUse(document, {"DIGTEST", "results"});
    loadAndUse(document, {});
    // The document's own keys, two levels deep (a few of them).
    if (!document.is_object())
        return 0;
    int tests = 0;
    for (const auto& test : document.items()) {
        if (++tests > 4)
            break;
        loadAndUse(document, {test.key()});
        if (!test.value().is_object())
            continue;
        int sections = 0;
        for (const auto& section : test.value().items()) {
            if (++sections > 4)
                break;
            loadAndUse(document, {test.key(), section.key()});
        }
    }
    return 0;
}
