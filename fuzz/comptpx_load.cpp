// Compressed-stream files come from disk with an index that may point anywhere: loading one
// must refuse a damaged file with its code and never read outside it or decode beyond the
// frame. The same bytes announced to a producer's buffer in chunks must give contiguous frames
// that lie inside what was written.
//
// Input: byte 0 the frame to load, bytes 1-2 the index length n (little-endian), then n index
// bytes, then the "zcts" bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "comptpxstreams.h"
#include "datamgr.h"
#include "fuzzscratch.h"
#include "zverrors.h"

namespace {

void checkLoad(zv::DataMgr* mgr, const uint8_t* data, size_t size)
{
    if (size < 3)
        return;
    const uint32_t index = data[0];
    const size_t indexSize = std::min<size_t>(size_t(data[1]) | size_t(data[2]) << 8, size - 3);
    const std::string path = fuzzscratch::dir("comptpx") + "/in.zcts";
    fuzzscratch::writeFile(path, data + 3 + indexSize, size - 3 - indexSize);
    fuzzscratch::writeFile(path + ".idx", data + 3, indexSize);

    CompTpxStreams reader(mgr, 1);
    if (reader.getCountInFile(path.c_str()) != int(indexSize / 8))
        std::abort();
    const int rc = reader.load(path.c_str(), index);
    zv::IMpxFrame* frame = reader.loadedMpxFrame();
    if (rc != 0) {
        if ((rc != ZV_ERR_FILE_FORMAT && rc != ZV_ERR_OPEN_FILE) || frame)
            std::abort();
        return;
    }
    if (!frame || frame->width() != 256 || frame->height() != 256 || index >= indexSize / 8)
        std::abort();
    frame->destroy();
}

void checkStream(zv::DataMgr* mgr, const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    const size_t chunk = size_t(data[0]) + 1;
    CompTpxStreams streams(mgr, 1);
    if (streams.reinit(size - 1) != (size > 1 ? 0 : 1))
        std::abort();
    size_t fed = 0;
    for (size_t at = 1; at < size; at += chunk) {
        uint64_t free = 0;
        unsigned char* target = streams.dataToWrite(&free);
        const size_t n = std::min(chunk, size - at);
        if (free < n)
            std::abort();
        std::memcpy(target, data + at, n);
        streams.processNewData(n);
        fed += n;
    }
    uint64_t expectStart = 0;
    for (uint32_t i = 0; i < streams.count(); ++i) {
        zv::RefDataBuff<unsigned char> view;
        if (streams.stream(i, &view) != 0)
            std::abort();
        const unsigned char* base = streams.dataToWrite(nullptr) - fed;
        const uint64_t start = uint64_t(view.data() - base);
        // Each frame follows the previous one, holds its rewritten header and ends in a marker.
        if (start != expectStart || view.size() < 12 || start + view.size() > fed)
            std::abort();
        const unsigned char* marker = view.data() + view.size() - 12;
        // The header rewrite covers the first six bytes, which in a short frame are marker bytes.
        if (marker[7] != 0x20 || (view.size() >= 18 && marker[1] != 0x17) || view.data()[5] != 0x54)
            std::abort();
        expectStart = start + view.size();
        if (i == 0) {
            zv::IMpxFrame* frame = streams.streamAsMpxFrame(i);
            if (frame)
                frame->destroy();
        }
    }
    zv::RefDataBuff<unsigned char> view;
    if (streams.stream(streams.count(), &view) != ZV_ERR_INVALID_ARG)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static zv::DataMgr* mgr = new zv::DataMgr();
    checkLoad(mgr, data, size);
    checkStream(mgr, data, size);
    if (mgr->getDataCount() != 0)
        std::abort();
    return 0;
}
