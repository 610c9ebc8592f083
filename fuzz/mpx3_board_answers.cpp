// What a Medipix3 board sends back is whatever its FIFO holds. The first two bytes pick the
// counter read's depth and selection (depth code, readout width, row block and its select,
// column block and its select, counter, conversion); the rest is the board's output. A read
// must succeed only with the whole stream there, decode any bytes without touching memory
// past the matrix, and the chip-ID answer decodes to a fixed shape.
#include "fpdev.h"
#include "mpx3cmdmgr.h"
#include "okfpsim.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    using HwVessa::Mpx3CmdMgr;
    const uint8_t* out = data + 2;
    const size_t outSize = size - 2;

    okfpsim::Registry::instance().clear();
    okfpsim::BoardSpec spec;
    spec.serial = "FUZZ";
    spec.family = "generic";
    spec.output.assign(out, out + outSize);
    if (!okfpsim::Registry::instance().addBoard(spec))
        abort();
    FPDev dev;
    if (dev.open("FUZZ", nullptr) != 0)
        abort();
    Mpx3CmdMgr mgr(&dev, nullptr);
    OMR& omr = mgr.omr();
    omr.counterDepth = data[0] & 3;
    omr.readoutWidth = (data[0] >> 2) & 3;
    omr.rowBlockSelect = (data[0] >> 4) & 1;
    omr.rowBlock = (data[0] >> 5) & 7;
    omr.columnBlock = data[1] & 7;
    omr.columnBlockSelect = (data[1] >> 3) & 1;
    const uint8_t counter = (data[1] >> 4) & 1;
    const bool convert = (data[1] >> 5) & 1;

    // Decoding any bytes of a whole read buffer stays inside the matrix.
    static std::vector<unsigned int> matrix(65536);
    std::vector<uint8_t> buffer(Mpx3CmdMgr::kReadBuffer, 0);
    std::copy_n(out, std::min(outSize, buffer.size()), buffer.begin());
    std::fill(matrix.begin(), matrix.end(), 0);
    mgr.decodeCounterStream(buffer.data(), matrix.data(), counter == 0, convert);
    // Replacing whatever a matrix holds leaves what decoding into a cleared one leaves.
    static std::vector<unsigned int> replaced(65536);
    std::fill(replaced.begin(), replaced.end(), 0xA5A5A5A5u);
    mgr.decodeCounterStream(buffer.data(), replaced.data(), counter == 0, convert, true);
    if (replaced != matrix)
        abort();

    // Through the pipes: too few bytes for the read fail.
    const size_t n = mgr.counterStreamLength();
    const size_t bytes = 4 * ((n + 10) / 4 + ((n + 10) % 4 >= 2 ? 1 : 0));
    const int rc = mgr.readMatrixSingleCounter(matrix.data(), counter, counter == 0, convert);
    if (rc == 0 && outSize + 1024 <= bytes)
        abort();
    const std::string id = mgr.readChipID();
    if (!id.empty() && id.size() != 9)
        abort();
    dev.close();
    okfpsim::Registry::instance().clear();
    return 0;
}
