// Cluster logs come from disk, written by earlier runs, other programs or by hand: reading a
// frame must end on any content (lines of any length, frame numbers in any order, index
// entries pointing anywhere), never write outside the caller's matrices, and agree with
// itself: the frame size and the frame load find the same frame or fail alike.
//
// Input: byte 0 flags (bit 0: the log has an index, bit 1: load with a time matrix), byte 1
// the frame index to read, byte 2 the number of index entries (mod 32); then, when the log
// has an index, that many 8-byte entries (fewer when the input ends early), then the log.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "data/clusterlogfile.h"
#include "data/metadata.h"
#include "fuzzscratch.h"

namespace {

void clearItems(std::map<std::string, MetaData*>& items)
{
    for (auto& item : items)
        delete item.second;
    items.clear();
}

// A failed read leaves the items alone; a successful one sets exactly the two times.
void checkItems(int rc, const std::map<std::string, MetaData*>& items)
{
    if (rc != 0) {
        if (!items.empty())
            std::abort();
        return;
    }
    if (items.size() != 2)
        std::abort();
    for (const char* name : {"Acq time", "Start time"}) {
        const auto it = items.find(name);
        if (it == items.end() || it->second->size() != sizeof(double) || std::strcmp(it->second->name(), name) != 0)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const bool withIndex = data[0] & 1;
    const bool withTimes = data[0] & 2;
    const uint64_t frame = data[1];
    size_t indexBytes = withIndex ? size_t(data[2] % 32) * 8 : 0;
    data += 3;
    size -= 3;
    if (indexBytes > size)
        indexBytes = size;

    const std::string log = fuzzscratch::dir("clog") + "/in.clog";
    const std::string idx = log + ".idx";
    std::filesystem::remove(idx);
    if (withIndex)
        fuzzscratch::writeFile(idx, data, indexBytes);
    fuzzscratch::writeFile(log, data + indexBytes, size - indexBytes);

    // The count comes from the index when its last entry is where a frame of the log begins;
    // an index that does not fit the log (another save's) is passed over and the log scanned.
    const int count = ClusterLogFile::frameCountInFile(log.c_str());
    if (withIndex && count != (indexBytes < 8 ? -1 : int(indexBytes / 8))) {
        std::filesystem::remove(idx);
        if (count != ClusterLogFile::frameCountInFile(log.c_str()))
            std::abort();
        fuzzscratch::writeFile(idx, data, indexBytes);
    }
    ClusterLogFile::isTpx3ClusterLog(log.c_str());

    uint32_t width = 7;
    uint32_t height = 7;
    const int dimsRc = ClusterLogFile::getFrameDimensions(log.c_str(), frame, &width, &height);
    if (dimsRc == 0) {
        if (width < 256 || height < 256 || width % 256 || height % 256)
            std::abort();
    } else if (width != 7 || height != 7) {
        std::abort();
    }

    // Matrices exactly as large as asked, so that any write outside them is caught.
    std::map<std::string, MetaData*> items;
    std::vector<double> values(16 * 16);
    std::vector<double> times(16 * 16);
    const int rc = ClusterLogFile::load(log.c_str(), frame, values.data(), withTimes ? times.data() : nullptr, 16, 16,
                                        items);
    if (rc != dimsRc)
        std::abort();
    checkItems(rc, items);
    clearItems(items);

    // The size the reader asked for holds the whole frame.
    if (rc == 0 && uint64_t(width) * height <= (uint64_t(1) << 20)) {
        std::vector<double> full(size_t(width) * height);
        if (ClusterLogFile::load(log.c_str(), frame, full.data(), nullptr, width, height, items) != 0)
            std::abort();
        checkItems(0, items);
        clearItems(items);
    }
    return 0;
}
