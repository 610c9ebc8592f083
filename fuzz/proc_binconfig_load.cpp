// The binary configuration store's buffer reader: any bytes are either refused without a
// change or give items that serialize to a buffer which reads back to the same bytes.
#include <cstdint>
#include <vector>

#include "binconfigfile.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BinConfigFile store("");
    store.setInt("Keep", "Me", 7);
    const uint64_t before = store.byteSize();
    const int rc = store.loadFromBinBuffer(data, size);
    check(rc == 0 || rc == -6);
    if (rc != 0) {
        check(store.byteSize() == before && store.getInt("Keep", "Me", 0) == 7);
        return 0;
    }
    std::vector<uint8_t> once(store.byteSize());
    check(store.saveToBinBuffer(once.data(), once.size()) == 0);
    BinConfigFile again("");
    check(again.loadFromBinBuffer(once.data(), once.size()) == 0);
    std::vector<uint8_t> twice(again.byteSize());
    check(again.saveToBinBuffer(twice.data(), twice.size()) == 0);
    check(once == twice);
    for (const std::string& section : store.getPathItems(""))
        for (const std::string& key : store.getPathItems(section.c_str())) {
            size_t room = 16;
            uint8_t buffer[16];
            const int got = store.getBuffer(section.c_str(), key.c_str(), buffer, &room);
            check(got == 0 || got == -3 || got == -1);
            store.getString(section.c_str(), key.c_str(), "");
        }
    return 0;
}
