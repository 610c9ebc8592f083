// A board's flash comes from the board: whatever its first bytes hold, reading the parameter
// block must end in one of its codes with nothing added, or add exactly the records of a
// consistent block, whose long values arrive whole on their first read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "databuff.h"
#include "flashimage.h"
#include "ibflash.h"
#include "params/parammgr.h"

namespace {

uint32_t be32(const uint8_t* at)
{
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    flashimage::MemFlash lazy;
    lazy.image.assign(data, data + size);
    zv::ParamMgr lazyList;
    const int rc = lazy.loadParameters(&lazyList, false);
    if (rc != 0) {
        if (rc < IBFLASH_ERR_INCONSISTENT || rc > IBFLASH_ERR_READ || lazyList.count() != 0 || lazy.version() != 0)
            std::abort();
        return 0;
    }

    // The block as the flash holds it (0xFF beyond the image), and its records.
    const uint32_t blockSize = be32(lazy.image.data() + 8);
    const uint32_t recordsSize = be32(lazy.image.data() + 12);
    std::vector<uint8_t> block(uint64_t(blockSize) + 16, 0xFF);
    std::memcpy(block.data(), data, std::min<size_t>(size, block.size()));
    std::vector<IBFlashRecord> records;
    if (parseIBFlashRecords(block.data(), blockSize, recordsSize, &records) != 0)
        std::abort();
    if (lazyList.count() > records.size())
        std::abort();

    flashimage::MemFlash whole;
    whole.image = lazy.image;
    zv::ParamMgr wholeList;
    if (whole.loadParameters(&wholeList, true) != 0 || !whole.allLoaded() || wholeList.count() != lazyList.count())
        std::abort();

    // A lazy list, once a long value has been read, holds what a whole read gives.
    for (const IBFlashRecord& r : records) {
        zv::IParam* lazyParam = lazyList.get(r.name.c_str());
        zv::IParam* wholeParam = wholeList.get(r.name.c_str());
        if (!lazyParam || !wholeParam) {
            if (lazyParam || wholeParam || !r.name.empty())
                std::abort();
            continue;
        }
        if (lazyParam->byteSize() != wholeParam->byteSize())
            std::abort();
        const void* a = lazyParam->getRaw();
        const void* b = wholeParam->getRaw();
        if (lazyParam->byteSize() && std::memcmp(a, b, lazyParam->byteSize()) != 0)
            std::abort();
    }
    return 0;
}
