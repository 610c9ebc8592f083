// XML configuration files with any contents: loading and reading every item as a buffer of
// any room must never write beyond that room, and typed reads must fall back cleanly.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzscratch.h"
#include "xmlconfigfile.h"

namespace {

// A trap stays active when NDEBUG is defined, unlike assert, and stops the run at the broken
// condition.
void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Walks the item tree depth first. The empty path stands for the root: its items have no parent
// path to be read with, so they are only descended into.
void readItems(const XmlConfigFile& xml, const std::string& path, size_t room, int depth)
{
    // The root is depth 0, so items are still read at depth 4 and the recursion ends below that,
    // however deep the file nests.
    if (depth > 4)
        return;
    for (const std::string& name : xml.getPathItems(path.c_str())) {
        if (!path.empty()) {
            std::vector<char> buffer(room + 8, 'g');
            // Carries the capacity in and, when the call returns 0, the stored length out. A room
            // of 0 leaves only the eight guard bytes.
            size_t size = room;
            const int rc = xml.getBuffer(path.c_str(), name.c_str(), buffer.data(), &size);
            check(rc == 0 || rc == -1 || rc == -2);
            if (rc == 0)
                check(size <= room);
            for (size_t i = room; i < buffer.size(); ++i)
                check(buffer[i] == 'g');
            xml.getInt(path.c_str(), name.c_str(), 0);
            xml.getDouble(path.c_str(), name.c_str(), 0);
            xml.getBool(path.c_str(), name.c_str(), false);
        }
        // An empty name at the root would give the empty path again and list the root once more.
        if (!name.empty())
            readItems(xml, path.empty() ? name : path + "/" + name, room, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t room = data[0];
    const std::string path = fuzzscratch::dir("proc_xml") + "/input.xml";
    fuzzscratch::writeFile(path, data + 1, size - 1);
    XmlConfigFile xml(path.c_str());
    if (xml.load() != 0) {
        check(std::strlen(xml.getLastError()) > 0);
        return 0;
    }
    readItems(xml, "", room, 0);
    return 0;
}
