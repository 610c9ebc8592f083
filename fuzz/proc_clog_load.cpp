// Cluster logs as the processing library reads them: any text, read in batches into heap
// clusters and into a clusterer's pools, must keep every pixel inside the matrix, append no
// more clusters than asked, and end.
#include <cstdint>
#include <string>

#include "fuzzscratch.h"
#include "tpx3clogfile.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

template <typename File>
void readAll(File& file, const std::string& path, size_t width, size_t height, size_t batch, size_t size, bool heap)
{
    if (file.openFile(path.c_str(), width, height) != 0)
        return;
    for (size_t calls = 0; !file.endOfFile; ++calls) {
        check(calls <= size + 2);
        t3cl::DoubleLinkedList<t3cl::Cluster> list;
        const int n = file.loadMoreClusters(list, batch);
        check(n >= 0 && size_t(n) <= batch && list.count == size_t(n));
        for (t3cl::Cluster* c = list.first; c; c = c->next)
            for (t3cl::Tpx3Pixel* p = c->first; p; p = p->next)
                check(p->x < width && p->y < height && p->index == p->y * width + p->x);
        if (heap)
            releaseHeapClusters<t3cl::Cluster>(list);
        else
            list.clear(true);
        if (n == 0 && !file.endOfFile)
            check(false);  // a batch that appends nothing must be the last
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t batch = 1 + data[0] % 16;
    const size_t width = (data[0] & 0x40) ? 512 : 256;
    ++data;
    --size;
    const std::string path = fuzzscratch::dir("proc_clog") + "/input.clog";
    fuzzscratch::writeFile(path, data, size);
    Tpx3ClogFile<t3cl::Cluster, t3cl::Tpx3Pixel> plain;
    readAll(plain, path, width, 256, batch, size, true);
    t3cl::Tpx3Clusterer clusterer(256, 256);
    Tpx3ClstClogFile pooled(&clusterer);
    readAll(pooled, path, 256, 256, batch, size, false);
    return 0;
}
