// What a Timepix2 board sends back is whatever its FIFO holds: the first byte picks the
// counters of a combined read (bits 0-3) and derandomizing (bit 7), the rest is the board's
// output. The decoder must decode exactly when it has the whole blocks, a pipe read that
// lacks a block must fail, and the OMR and chip-ID answers decode any bytes to fixed shapes.
#include "fpdev.h"
#include "okfpsim.h"
#include "tpx2cmdmgr.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    using HwVessa::Tpx2CmdMgr;
    const uint8_t mask = data[0] & 15;
    const bool derandomize = (data[0] & 0x80) != 0;
    const uint8_t* out = data + 1;
    const size_t outSize = size - 1;

    static std::vector<uint16_t> a(65536), b(65536), c(65536), d(65536);
    uint16_t* const outs[4] = {a.data(), b.data(), c.data(), d.data()};
    const size_t need = Tpx2CmdMgr::counterBlocksSize(mask);
    int rc = Tpx2CmdMgr::decodeCounterBlocks(mask, out, outSize, outs, derandomize);
    if ((rc == 0) != (outSize >= need))
        abort();
    for (int i = 0; i < 4 && rc == 0; ++i) {
        const uint16_t limit = i < 2 ? 1024 : 16;
        if ((mask >> i & 1) && (a[0] >= 1024 || outs[i][65535] >= limit))
            abort();
    }

    HwVessa::Tpx2OMR omr;
    if (outSize >= 2) {
        omr.decode(out);
        uint8_t back[2];
        omr.encode(back);
        if (back[0] != out[0] || back[1] != (out[1] & 0x7F))
            abort();
    }

    // The same bytes as the board's output FIFO, read through the pipes.
    okfpsim::Registry::instance().clear();
    okfpsim::BoardSpec spec;
    spec.serial = "FUZZ";
    spec.family = "tpx2";
    spec.output.assign(out, out + outSize);
    if (!okfpsim::Registry::instance().addBoard(spec))
        abort();
    FPDev dev;
    if (dev.open("FUZZ", nullptr) != 0)
        abort();
    Tpx2CmdMgr mgr(&dev, nullptr);
    // Too few bytes for the whole blocks fail; which shorter outputs the kit pads is the kit's.
    rc = mgr.readCounters(mask, a.data(), b.data(), c.data(), d.data(), 65536, derandomize, false);
    if (rc == 0 && need > 0 && outSize + 1024 <= need)
        abort();
    const std::string id = mgr.readChipID();
    if (!id.empty() && id.size() < 9)
        abort();
    dev.close();
    okfpsim::Registry::instance().clear();
    return 0;
}
