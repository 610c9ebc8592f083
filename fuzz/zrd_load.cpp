// Raw-data files come from disk: opening one must refuse a damaged header with a code and
// never allocate or read by sizes the file cannot back, and an accepted file must give its
// raw bytes back unchanged and take writes at the offsets asked for.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "data/rawdatafile.h"
#include "datamgr.h"
#include "fuzzscratch.h"
#include "zverrors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static zv::DataMgr* mgr = new zv::DataMgr();
    const std::string path = fuzzscratch::dir("zrd") + "/in.zrd";
    fuzzscratch::writeFile(path, data, size);

    zv::ZarvoRawDataFile raw(mgr, nullptr);
    const int rc = raw.open(path.c_str(), false);
    if (rc != 0) {
        if (rc != ZV_ERR_READ_FILE && rc != ZV_ERR_FILE_FORMAT && rc != ZV_ERR_SEEK_FILE)
            std::abort();
        char byte;
        if (raw.readRawData(&byte, 1, 0) != ZV_ERR_OPEN_FILE || mgr->loadData(path.c_str(), 0) != nullptr)
            std::abort();
        return 0;
    }
    const uint64_t offset = raw.dataOffset();
    const uint64_t rawSize = raw.rawDataSize();
    if (offset < 57 || offset + rawSize != size)
        std::abort();
    const uint64_t readSize = rawSize < 256 ? rawSize : 256;
    std::vector<uint8_t> back(readSize + 8);
    if (readSize) {
        if (raw.readRawData(back.data(), readSize, 0) != 0 || std::memcmp(back.data(), data + offset, readSize) != 0)
            std::abort();
    }
    // One byte past the end is never there.
    if (readSize == rawSize && raw.readRawData(back.data(), readSize + 1, 0) != ZV_ERR_READ_FILE)
        std::abort();
    raw.close();

    // Writes land where asked, also inside an existing file.
    if (raw.open(path.c_str(), true) != 0 || raw.writeRawData("ZVFZ", 4, 1) != 0 ||
        raw.writeRawData("!", 1, ZV_OFFSET_APPEND) != 0)
        std::abort();
    raw.close();
    if (raw.open(path.c_str(), false) != 0)
        std::abort();
    const uint64_t grown = rawSize > 5 ? rawSize + 1 : 6;
    if (raw.rawDataSize() != grown || raw.readRawData(back.data(), 4, 1) != 0 || std::memcmp(back.data(), "ZVFZ", 4) != 0)
        std::abort();
    char last = 0;
    if (raw.readRawData(&last, 1, static_cast<int64_t>(grown - 1)) != 0 || last != '!')
        std::abort();
    // No format is registered: nothing can be made of the file.
    if (mgr->loadData(path.c_str(), 0) != nullptr || mgr->getDataCount() != 0)
        std::abort();
    return 0;
}
