// Recorded files replayed by a clustering engine of the processing library: any bytes, taken
// as a ".t3pa", a ".t3p" and a ".clog" file, must replay to the end on the caller's thread,
// report the end exactly once, leave the engine idle, and hand out records whose pixels lie
// on the matrix and whose sizes match their pixel arrays.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzzscratch.h"
#include "zvproc.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

struct Seen {
    int finished = 0;
    double lastPercent = 0;
};

void onProgress(bool finished, double percent, void* user)
{
    auto* seen = static_cast<Seen*>(user);
    check(percent >= 0 && percent <= 100.0 + 1e-9);
    if (finished) {
        check(percent == 100.0);
        ++seen->finished;
    }
    seen->lastPercent = percent;
}

void onClusters(const ZVPClusterWithPixels* clusters, size_t count, size_t, void*)
{
    for (size_t i = 0; i < count; ++i) {
        const ZVPCluster& c = clusters[i].cluster;
        // A logged cluster whose pixels all lay off the matrix comes with none.
        // Pixels of the cluster follow each other; the next cluster's start where they end.
        const size_t n = i + 1 < count ? size_t(clusters[i + 1].pixels - clusters[i].pixels) : c.size;
        check(n == c.size || (c.size == 65535 && n > 65535));
        for (size_t k = 0; k < n; ++k)
            check(clusters[i].pixels[k].x < 256 && clusters[i].pixels[k].y < 256);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& dir = fuzzscratch::dir("clreplay");
    // The engine's log goes to "logs/" under the working directory: keep it in the scratch
    // while the engine runs, and give the fuzzer its own folder back for its corpus files.
    struct InScratch {
        int back;
        explicit InScratch(const std::string& dir) : back(open(".", O_RDONLY | O_DIRECTORY))
        {
            check(back >= 0 && chdir(dir.c_str()) == 0);
        }
        ~InScratch()
        {
            check(fchdir(back) == 0);
            close(back);
        }
    } inScratch(dir);
    static ZvpHandle engine = zvpClCreate(-1);
    check(engine != nullptr);
    zvpClSetNewClustersWithPixelsCallback(engine, onClusters, nullptr);
    const std::string out = dir + "/out.clog";
    for (const char* ext : {".t3pa", ".t3p", ".clog"}) {
        const std::string path = dir + "/in" + ext;
        fuzzscratch::writeFile(path, data, size);
        Seen seen;
        zvpClSetProgressCallback(engine, onProgress, &seen);
        check(zvpClReplayData(engine, path.c_str(), out.c_str(), true) == 0);
        check(seen.finished == 1);
        check(zvpClIsRunning(engine) == 0);
        zvpClSetProgressCallback(engine, nullptr, nullptr);
    }
    std::remove(out.c_str());
    std::remove((out + ".idx").c_str());
    return 0;
}
