// The boards file of the simulated FPGA boards: any input is either refused with a reason or
// gives boards within the file's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "okfpsim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<okfpsim::BoardSpec> boards;
    bool loads = true;
    std::string error;
    int rc = okfpsim::Registry::parseBoards(std::string(reinterpret_cast<const char*>(data), size), &boards,
                                            &loads, &error);
    if (rc != 0) {
        if (error.empty())
            std::abort();
        return 0;
    }
    size_t memory = 0;
    for (const okfpsim::BoardSpec& b : boards) {
        if (b.serial.empty() || b.flash.size() > b.flashSize || b.spiFlash.size() > b.spiFlashSize)
            std::abort();
        memory += b.flashSize + b.spiFlashSize + b.output.size();
    }
    if (boards.size() > okfpsim::kMaxSimBoards || memory > okfpsim::kMaxSimTotalBytes)
        std::abort();
    return 0;
}
