// Frames from a device or a file can hold anything. The finder must account for every set
// pixel exactly once, agree with its own neighbour bits and labels, and give the same result
// on a reused finder. First byte: element type (0-6); second: width - 1 (1-64); the rest is
// the matrix, as many whole rows as the bytes hold.
#include "clusterfinder.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

template <typename T>
void check(const uint8_t* bytes, size_t size, uint32_t width)
{
    const size_t rowBytes = size_t(width) * sizeof(T);
    const uint32_t height = uint32_t(size / rowBytes);
    std::vector<T> frame(size_t(width) * height);
    if (!frame.empty())
        std::memcpy(frame.data(), bytes, frame.size() * sizeof(T));

    ClusterFinder<T> finder;
    finder.searchFrame(frame.data(), width, height);
    size_t set = 0;
    for (const T& v : frame)
        set += v != T(0);
    size_t listed = 0;
    for (const Cluster* c : finder.clusterList()) {
        if (c->pixels.empty() || c->size != c->pixels.size() || c->borderCount + c->innerCount != c->size)
            __builtin_trap();
        listed += c->pixels.size();
        for (size_t i = 0; i < c->pixels.size(); ++i) {
            const Pixel& p = c->pixels[i];
            if (p.x >= width || p.y >= height)
                __builtin_trap();
            const size_t at = size_t(p.y) * width + p.x;
            if (frame[at] == T(0) || finder.labels[at] != int32_t(i))
                __builtin_trap();
            static const int dx[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
            static const int dy[8] = {0, 1, 1, 1, 0, -1, -1, -1};
            for (int k = 0; k < 8; ++k) {
                const long x = long(p.x) + dx[k], y = long(p.y) + dy[k];
                const bool hit = x >= 0 && y >= 0 && x < long(width) && y < long(height) &&
                                 frame[size_t(y) * width + size_t(x)] != T(0);
                if (hit != bool(p.neighbours & (1u << k)))
                    __builtin_trap();
            }
        }
    }
    if (listed != set)
        __builtin_trap();

    // A cleared finder reuses its clusters; the results must not change.
    std::vector<size_t> sizes;
    for (const Cluster* c : finder.clusterList())
        sizes.push_back(c->pixels.size());
    finder.clear();
    finder.searchFrame(frame.data(), width, height);
    if (finder.clusterList().size() != sizes.size())
        __builtin_trap();
    for (size_t i = 0; i < sizes.size(); ++i)
        if (finder.clusterList()[i]->pixels.size() != sizes[i])
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t width = uint32_t(data[1] % 64) + 1;
    data += 2;
    size -= 2;
    switch (data[-2] % 7) {
    case 0: check<unsigned char>(data, size, width); break;
    case 1: check<short>(data, size, width); break;
    case 2: check<unsigned short>(data, size, width); break;
    case 3: check<int>(data, size, width); break;
    case 4: check<unsigned int>(data, size, width); break;
    case 5: check<unsigned long long>(data, size, width); break;
    default: check<double>(data, size, width); break;
    }
    return 0;
}
