// The Tammet Timepix3 chip manager's decoders of board answers over any bytes: the matrix
// readout into a frame (vector and portable forms, every mode the first byte picks), the
// pixel-configuration read-back, and the chip-ID text of a fuse read-out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tpx3mgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const uint8_t settings = data[0];
    HwTammet::Tpx3Mgr mgr(nullptr, "fuzz");
    mgr.pllCfg.PhShiftNum = settings & 7;
    mgr.pllCfg.PhShiftDiv = (settings >> 3) & 1;
    mgr.genCfg.opMode = (settings >> 4) & 3;
    mgr.correctColShift = (settings & 0x40) != 0;
    const std::string id = HwTammet::Tpx3Mgr::chipIdText(data[1], data[2], data[3], data[4]);
    if (id.size() < 9)
        __builtin_trap();
    data += 5;
    size -= 5;
    // Exactly the bytes given, so that any read past them shows.
    std::vector<uint8_t> bytes(data, data + size);
    std::vector<uint64_t> fast(65536), portable(65536);
    HwTammet::forcePortableConversion(false);
    mgr.convDataToFrame(bytes.data(), bytes.size(), fast.data());
    HwTammet::forcePortableConversion(true);
    mgr.convDataToFrame(bytes.data(), bytes.size(), portable.data());
    HwTammet::forcePortableConversion(false);
    if (fast != portable)
        __builtin_trap();
    std::vector<uint8_t> cfg(size % 70000);
    HwTammet::Tpx3Mgr::convDataToPixCfg(bytes.data(), bytes.size(), cfg.data(), cfg.size());
    return 0;
}
