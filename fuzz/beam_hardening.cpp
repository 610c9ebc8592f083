// Masks and frames reach the correction from files and callers as arbitrary numbers (NaN,
// infinities, zeros, frame times of 0). Every operation must end, stay within its arrays and
// answer 0 or -1, and a refused correction must leave the frame as it was.
// Byte 0: pixel count - 1 (1-16); byte 1: mask count (0-4); byte 2: bit k set = mask k has
// no data; then doubles: per mask its values, thickness and frame time; then the frame, its
// frame time, and one byte per pixel for the bad-pixel and device masks. Missing bytes are 0.
#include "beamhardening.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    double number()
    {
        double v = 0;
        const size_t n = size < sizeof v ? size : sizeof v;
        std::memcpy(&v, data, n);
        data += n;
        size -= n;
        return v;
    }
    uint8_t byte()
    {
        if (!size)
            return 0;
        --size;
        return *data++;
    }
};

bool sameBits(const std::vector<double>& a, const std::vector<double>& b)
{
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The masks all have the correction's pixel count, so the size is always accepted, and a
// pixel the device mask refuses is always bad.
void checkBadPixels(BH& bh, const std::vector<uint8_t>& device, std::vector<uint8_t>& out)
{
    if (bh.generateBadPixels(device.data(), out.data(), out.size()) != 0)
        __builtin_trap();
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] > 1 || (device[i] == 0 && out[i] != 1))
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    Reader in{bytes, size};
    const size_t pixels = size_t(in.byte() % 16) + 1;
    const unsigned maskCount = in.byte() % 5;
    const uint8_t empty = in.byte();
    BH bh(pixels);
    for (unsigned m = 0; m < maskCount; ++m) {
        std::vector<double> values(pixels);
        for (double& v : values)
            v = in.number();
        const double thickness = in.number(), frameTime = in.number();
        if (bh.addMask((empty >> m) & 1 ? nullptr : values.data(), thickness, frameTime) != 0)
            __builtin_trap();
    }
    std::vector<double> frame(pixels);
    for (double& v : frame)
        v = in.number();
    const double frameTime = in.number();
    std::vector<uint8_t> bad(pixels), device(pixels), out(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        bad[i] = in.byte() & 1;
        device[i] = in.byte() & 1;
    }

    checkBadPixels(bh, device, out);
    const auto before = frame;
    const int rc = bh.filterData(frame.data(), frameTime);
    if (rc != 0 && rc != -1)
        __builtin_trap();
    if (rc == -1 && !sameBits(frame, before))
        __builtin_trap();
    for (size_t i = 1; i < bh.masks.size(); ++i)
        if (bh.masks[i - 1]->thickness > bh.masks[i]->thickness)
            __builtin_trap();
    checkBadPixels(bh, device, out);

    // The frame as an image of pixels x 1, and of 4 x 4 when it has 16 pixels.
    const size_t width = pixels == 16 ? 4 : pixels;
    const auto unfilled = frame;
    const int fill = BH::interpolateBadPixels(bad.data(), frame.data(), width, pixels / width);
    size_t badCount = 0;
    for (uint8_t b : bad)
        badCount += b;
    if (fill != (badCount > pixels / 2 ? -1 : 0))
        __builtin_trap();
    for (size_t i = 0; i < pixels; ++i)
        if (!bad[i] && std::memcmp(&frame[i], &unfilled[i], sizeof(double)) != 0)
            __builtin_trap();
    if (bh.removeMask(bh.masks.size()) != -1)
        __builtin_trap();
    return 0;
}
