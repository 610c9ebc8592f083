// Arbitrary bytes as a single-image file: the reader must agree with a plain decoding of the
// record (width, height, width x height floats, little-endian), write it back byte for byte,
// and the image's correlation must give the values of the element-by-element loop.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "aicimage.h"
#include "calibrationimages.h"
#include "fuzzscratch.h"

using PluginSieveworks::AICImage;
using PluginSieveworks::c_CalibrationImages;

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void literalFilter2D(const AICImage& src, AICImage* dst, const float* kernel, int ksize)
{
    dst->zeros(src.cols(), src.rows());
    const int h = ksize / 2;
    if (src.cols() <= 2 * h || src.rows() <= 2 * h)
        return;
    for (int y = h; y < src.rows() - h; ++y)
        for (int x = h; x < src.cols() - h; ++x) {
            float s = 0.0f;
            for (int ky = 0; ky < ksize; ++ky)
                for (int kx = 0; kx < ksize; ++kx)
                    s += src.at(x - h + kx, y - h + ky) * kernel[kx + ky * ksize];
            dst->at(x, y, s);
        }
}

// Equal bits, except that any NaN matches any NaN: a vectorised addition may take its
// operands in the other order, which changes only which NaN payload survives.
bool sameValues(const AICImage& a, const AICImage& b)
{
    if (a.cols() != b.cols() || a.rows() != b.rows() || a.size() != b.size())
        return false;
    for (int64_t i = 0; i < a.size(); ++i) {
        const float x = a.data()[i], y = b.data()[i];
        if (std::memcmp(&x, &y, sizeof x) != 0 && !(std::isnan(x) && std::isnan(y)))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string dir = fuzzscratch::dir("calib_image");
    const std::string path = dir + "/image.bin", back = dir + "/back.bin";
    fuzzscratch::writeFile(path, data, size);
    static std::ofstream log("/dev/null");
    c_CalibrationImages set;
    set.Init(log);

    int32_t width = 0, height = 0;
    if (size >= 8) {
        std::memcpy(&width, data, 4);
        std::memcpy(&height, data + 4, 4);
    }
    const int64_t count = int64_t(width) * height;
    const bool readable = size >= 8 && width >= 0 && height >= 0 && count > 0 && count <= int64_t(size - 8) / 4;

    AICImage image;
    const int rc = set.ReadImage(path.c_str(), &image);
    check(rc == (readable ? 0 : -1));
    if (!readable) {
        check(image.empty());
        return 0;
    }
    check(image.cols() == width && image.rows() == height && image.size() == count);
    check(std::memcmp(image.data(), data + 8, size_t(count) * 4) == 0);
    {
        std::ofstream out(back, std::ios::binary | std::ios::trunc);
        check(set.WriteImage(image, out) == 0);
    }
    std::ifstream in(back, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    check(written.size() == size_t(8 + count * 4) && std::memcmp(written.data(), data, written.size()) == 0);

    if (count <= 65536) {
        // Kernel values from the start of the image, so that they vary with the input.
        float kernel[9];
        for (int i = 0; i < 9; ++i)
            kernel[i] = image.data()[i % count];
        for (int ksize : {1, 3}) {
            AICImage ours, literal;
            AICImage::filter2D(image, &ours, kernel, ksize);
            literalFilter2D(image, &literal, kernel, ksize);
            check(sameValues(ours, literal));
        }
        std::vector<unsigned char> bytes;
        image.convert_to_uchar(&bytes);
        check(int64_t(bytes.size()) == count);
        for (int64_t i : {int64_t(0), count / 2, count - 1})
            image.median_3(int(i));
    }
    return 0;
}
