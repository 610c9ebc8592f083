// Binary settings buffers are read back out of a device's memory, which may hold anything:
// the loader must refuse damaged buffers without reading past their end, and a buffer it
// accepts must serialise again to a buffer that loads to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "settings/SettingsBin.h"

namespace {

std::vector<uint8_t> save(zv::SettingsBin& store, bool reduce)
{
    std::vector<uint8_t> buffer(store.byteSize(reduce));
    if (store.saveToBinBuffer(buffer.data(), buffer.size(), reduce) != 0)
        abort();
    return buffer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so that the sanitizer sees any read past the end.
    std::vector<uint8_t> input(data, data + size);
    for (bool reduce : {false, true}) {
        zv::SettingsBin store("");
        if (store.loadFromBinBuffer(input.data(), input.size(), reduce) != 0)
            continue;
        std::vector<uint8_t> first = save(store, reduce);
        zv::SettingsBin again("");
        if (again.loadFromBinBuffer(first.data(), first.size(), reduce) != 0)
            abort();
        if (!reduce && save(again, false) != first)
            abort();
    }
    return 0;
}
