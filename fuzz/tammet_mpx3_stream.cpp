// A Medipix3 counter read of a Tammet readout is decoded from the bytes that came, whatever
// their number: the selection and depth come from the first three bytes (as a configuration),
// the rest is the stream. The decoder must neither read past the stream nor write past the
// matrix, report 0 only for a stream longer than its selection needs, and give the same
// values as the unbounded decoder over the stream padded with zeros.
#include "mpx3dev.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    static HwTammet::Mpx3Dev* dev = new HwTammet::Mpx3Dev("Brennor Tammet M3W: 0001", nullptr, "/tmp", "", "A");
    zv::_mpx3Config config{};
    config.depth = data[0] & 3;
    config.columnBlock = data[1] % 16;
    config.rowBlock = data[2] % 9;
    config.counter = data[0] >> 7;
    // Not connected: the register is set, nothing is sent.
    dev->setConfig(config);
    static const size_t kDepths[4] = {1, 6, 12, 24};
    const size_t depth = kDepths[config.depth];
    const bool low = (data[0] & 0x40) != 0;
    const size_t length = size - 3;
    // The stream in a buffer of its own size, so a read past it is caught.
    std::unique_ptr<uint8_t[]> stream(new uint8_t[length ? length : 1]);
    if (length)
        std::memcpy(stream.get(), data + 3, length);
    std::vector<uint32_t> values(MPX3_CHIP_PIXELS, 0);
    const int rc = dev->deserializeMpx3(stream.get(), length, values.data(), depth, low);
    const HwTammet::OMR omr = dev->omr();
    const size_t needed = HwTammet::Mpx3Dev::streamBytes(omr, depth);
    check(rc == (length > needed ? 0 : -1));
    std::vector<uint8_t> padded(needed + 1, 0);
    std::memcpy(padded.data(), data + 3, length < needed ? length : needed);
    std::vector<uint32_t> expected(MPX3_CHIP_PIXELS, 0);
    ::deserializeMpx3(padded.data(), expected.data(), depth, omr.rowBlockSelect, omr.rowBlock, omr.columnBlockSelect,
                      omr.columnBlock, omr.readoutWidth, low);
    check(values == expected);
    return 0;
}
