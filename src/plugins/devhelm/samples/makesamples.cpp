// Writes the sample frames that a new user of the file-replay tab finds in the samples
// folder: an X-ray shadow image of a small test object and a series of Timepix-like frames
// with a few particle tracks. Usage: zv_make_samples <folder>. The frames are computed, so the
// same files come out on every build.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "data/mpxframefile.h"
#include "typedvalues.h"

namespace {

constexpr int kSize = 256;
// No descriptor beside the data: the samples list shows only the frames.
constexpr uint32_t kNoDescriptor = 0x20;

// Transmission through a disc with a hole and a bar across it under a flat beam with a soft
// fall-off towards the corners: counts of about 1000 in the open beam.
std::vector<uint32_t> xrayShadow()
{
    std::vector<uint32_t> v(kSize * kSize);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            const double dx = x - 128.0, dy = y - 128.0;
            const double r = std::sqrt(dx * dx + dy * dy);
            double thickness = 0;
            if (r < 90 && r > 30)
                thickness += 1.2;
            if (std::abs(dy - 0.4 * dx) < 8 && r < 110)
                thickness += 1.5;
            const double beam = 1000.0 * std::exp(-r * r / (2 * 220.0 * 220.0));
            // A fixed pseudo-random spread of a few counts.
            const unsigned h = (unsigned(x) * 73856093u) ^ (unsigned(y) * 19349663u);
            v[size_t(y) * kSize + x] = uint32_t(beam * std::exp(-thickness) + (h % 17));
        }
    return v;
}

// Frame i of the series: a few straight tracks and round blobs on an empty matrix.
std::vector<uint32_t> trackFrame(int i)
{
    std::vector<uint32_t> v(kSize * kSize, 0);
    for (int k = 0; k < 4; ++k) {
        const double x0 = (37 * (i + 1) + 61 * k) % kSize, y0 = (53 * (i + 2) + 29 * k) % kSize;
        const double angle = 0.7 * i + 1.3 * k;
        const int length = 20 + (i * 7 + k * 13) % 60;
        for (int s = 0; s < length; ++s) {
            const int x = int(x0 + s * std::cos(angle)), y = int(y0 + s * std::sin(angle));
            if (x >= 0 && x < kSize && y >= 0 && y < kSize)
                v[size_t(y) * kSize + x] += uint32_t(20 + (s * 11) % 40);
        }
        const int bx = (91 * (i + 3) + 17 * k) % (kSize - 6) + 3, by = (43 * (i + 5) + 71 * k) % (kSize - 6) + 3;
        for (int y = by - 2; y <= by + 2; ++y)
            for (int x = bx - 2; x <= bx + 2; ++x)
                v[size_t(y) * kSize + x] += uint32_t(150 / (1 + std::abs(x - bx) + std::abs(y - by)));
    }
    return v;
}

bool write(const std::string& path, const std::vector<uint32_t>& pixels)
{
    // A text matrix: the file device recognises it without a descriptor.
    const uint32_t flags = kNoDescriptor | zv::MpxFrameFile::kSaveAscii;
    const int rc = zv::MpxFrameFile::save(path.c_str(), pixels.data(), DT_U32, flags, kSize, kSize, {});
    if (rc != 0)
        std::fprintf(stderr, "Cannot write the sample \"%s\" (%d)\n", path.c_str(), rc);
    return rc == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: zv_make_samples <folder>\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = write(dir + "/xray_shadow.txt", xrayShadow());
    for (int i = 0; i < 5; ++i)
        ok = write(dir + "/tracks_" + std::to_string(i) + ".txt", trackFrame(i)) && ok;
    return ok ? 0 : 1;
}
