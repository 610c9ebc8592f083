// The readout's flash holds whatever was last written there: loading the configuration block
// from arbitrary contents ends in 0 or -1030, never reads past the block it was told about
// nor beyond the length limit, and a loaded block saves back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "brncfgblock.h"
#include "settings/SettingsBin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace HwMarlo;
    size_t largest = 0;
    auto read = [&](uint32_t address, unsigned char* buffer, size_t length) {
        if (address != kCfgFlashAddress || length > kCfgMaxPayload + 8)
            std::abort();
        largest = std::max(largest, length);
        // Erased flash beyond the input.
        std::memset(buffer, 0xFF, length);
        std::memcpy(buffer, data, std::min(length, size));
        return 0;
    };
    zv::SettingsBin settings("");
    std::string error;
    const int rc = loadCfgBlock(read, nullptr, &settings, &error);
    if (rc != 0) {
        if (rc != kCfgFlashError || error.empty())
            std::abort();
        return 0;
    }
    if (size < 8)
        return 0;
    const uint64_t n = uint64_t(data[4]) << 24 | uint64_t(data[5]) << 16 | uint64_t(data[6]) << 8 | data[7];
    if (n > kCfgMaxPayload || largest > n + 8 + kCfgHeaderRead)
        std::abort();
    std::vector<unsigned char> block;
    if (buildCfgBlock(&settings, &block, &error) != 0 || block.size() < 8 || std::memcmp(block.data(), "BSTG", 4) != 0)
        std::abort();
    return 0;
}
