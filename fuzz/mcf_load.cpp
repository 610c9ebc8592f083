// MCF configuration files come from disk and from other programs: the loader must refuse
// anything malformed with a code, and whatever it accepts must write out to a file that
// loads again with the same items.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "settings/McfFile.h"

namespace {

std::vector<std::string> itemNames(const zv::McfFile& file)
{
    std::vector<std::string> names;
    for (const std::string& section : file.sections())
        for (const std::string& name : file.sectionItems(section.c_str()))
            names.push_back(section + "|" + name);
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zv::McfFile file;
    if (file.loadFromText(reinterpret_cast<const char*>(data), size) != 0)
        return 0;
    const std::string text = file.toText();
    zv::McfFile again;
    if (again.loadFromText(text.data(), text.size()) != 0 || itemNames(again) != itemNames(file))
        abort();
    return 0;
}
