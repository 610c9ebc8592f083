// The DAC text file ".dacs" of BpcFile. Users edit these files by hand and older programs
// wrote them with other chip headers, so the reader trusts nothing but the order of the
// "<name>:<value>" lines.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pixcfg/bpcfile.h"
#include "replacefile.h"
#include "strutils.h"

namespace zv {

int BpcFile::saveDacs(const char* path, const uint16_t* values, uint32_t count, const std::vector<std::string>& names)
{
    // Without names no chip count can be derived; refuse before the file is touched.
    if (names.empty()) {
        mLastError = "No dac names to write";
        return -3;
    }
    if (!path) {
        mLastError = "Cannot open file ";
        return -1;
    }
    std::string text;
    const uint32_t chips = count / static_cast<uint32_t>(names.size());
    uint32_t next = 0;
    for (uint32_t chip = 0; chip < chips; ++chip) {
        text += str::format("[Chip%d]\n", static_cast<int>(chip));
        for (const std::string& name : names)
            text += str::format("%s:%d\n", name.c_str(), static_cast<int>(values[next++]));
    }
    // Through a temporary beside the file: a failed write leaves the old DACs, and no cut
    // or empty file.
    ReplaceFile file(path, /*sync*/ true);
    if (!file.open()) {
        mLastError = str::format("Cannot open file %s (%s)", path, file.error().c_str());
        return -1;
    }
    if (!file.write(text) || !file.commit()) {
        mLastError = str::format("Writing file %s failed (%s)", path, file.error().c_str());
        return -2;
    }
    return 0;
}

int BpcFile::loadDacs(const char* path, uint16_t* buffer, uint32_t capacity, uint32_t* valuesRead,
                      bool* lastValueEnded)
{
    if (valuesRead)
        *valuesRead = 0;
    if (lastValueEnded)
        *lastValueEnded = true;
    std::ifstream in;
    if (path)
        in.open(path, std::ios::in | std::ios::binary);
    if (!path || !in.is_open()) {
        mLastError = str::format("Cannot open file %s", path ? path : "");
        return -1;
    }

    // Only what fits is kept, but every value is counted, so a file with far too many lines
    // costs no memory and still reports how many it had.
    std::vector<uint16_t> read;
    long valueCount = 0;
    bool ended = true;
    std::string line;
    while (std::getline(in, line)) {
        // A line that runs into the end of the file has no line end.
        const bool hasLineEnd = !in.eof();
        line = str::trim(line, "\r \n");
        if (line.size() < 2 || line[0] == '[')
            continue;
        const std::vector<std::string> parts = str::split(line, ":");
        if (parts.size() < 2)
            continue;
        const int value = str::toNumDef<int>(parts[1], 128);
        if (static_cast<unsigned long>(valueCount) < capacity)
            read.push_back(static_cast<uint16_t>(value));
        ++valueCount;
        ended = hasLineEnd;
    }
    if (in.bad()) {
        mLastError = str::format("Reading file %s failed", path);
        return -3;
    }
    if (static_cast<unsigned long>(valueCount) > capacity) {
        mLastError = str::format("Buffer too small (%u < %ld)", static_cast<unsigned>(capacity), valueCount);
        return -2;
    }
    for (size_t i = 0; i < read.size(); ++i)
        buffer[i] = read[i];
    if (valuesRead)
        *valuesRead = static_cast<uint32_t>(read.size());
    if (lastValueEnded)
        *lastValueEnded = ended;
    return 0;
}

} // namespace zv
