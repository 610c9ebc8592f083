// Pieces that the clustering and the spectral-imaging engines share: text helpers, the energy
// calibration of replayed pixels, the size of a replayed file's frames and the batch read of a
// Timepix3 pixel file.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "databuff.h"
#include "tpx3clusterer.h"

namespace zv {
class IZarvo;
class IDevMpx;
}
class Tpx3PixelFile;

namespace zvproc {

// Seconds since the epoch, with the fraction.
double nowSeconds();
bool endsWith(const std::string& text, const char* tail);
// printf formatting into a text of any length; the empty text for a null format.
std::string vformat(const char* format, va_list args);
// The device's last error text (empty without a device).
std::string deviceError(zv::IDevMpx* device);

// The energy of a time over threshold with the pixel's calibration a, b, c, t: the root of
// v = a * E + b - c / (E - t); 0 for an uncalibrated pixel (a = 0), no real root or a
// negative energy.
double pixelEnergy(double a, double b, double c, double t, double tot);

// Four per-pixel calibration matrices, all empty (no calibration) or all of one count.
struct Calibration {
    Buffer<double> a, b, c, t;

    bool loaded() const { return a.size != 0; }
    uint64_t count() const { return a.size; }
    void drop();
    // All four sized to n values of 0.
    void resizeZeroed(uint64_t n);
    // Converts the value of every pixel of the clusters into its energy; pixels beyond the
    // matrices get 0.
    void calibrate(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters) const;
    void calibrate(t3cl::Cluster& cluster) const;
    // The matrices sized to n and read from calibration files; a failure leaves none.
    int loadFromFiles(const std::vector<std::string>& paths, uint64_t n);
};

// True as soon as one of the first 101 pixel values of the clusters has a fractional part
// (energies), false when they are all whole (times over threshold).
bool isClustersCalibrated(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters);

// The size of the frames a replayed file gives: 256 x 256 unless the path names a frame file
// or cluster log whose first frame tells otherwise (through the core's data manager, or the
// library's own frame reader when there is no core).
void fileFrameDimensions(zv::IZarvo* core, const std::string& path, uint32_t* width, uint32_t* height);

// Reads at most count pixels with the reader of the file's type; a negative count at the end
// or on a failure.
int readPixelBatch(Tpx3PixelFile& file, t3cl::Tpx3Pixel* pixels, size_t count);
int readPixelBatch(Tpx3PixelFile& file, zv::_Tpx3Pixel* pixels, size_t count);

// The replay of one opened Timepix3 pixel file through a clusterer, batch by batch as the
// engines have always fed it (batchSize pixels a batch, the last batch marked when the file
// ends or abort() says so), with the work split so that it runs at the clusterer's speed:
// the next batch is read on a worker thread while this one is clustered, and the clusterer
// places the hits in steps of a few thousand, so that each cluster is handed to `finished`
// soon after it finished, while its pixels are still in the cache. The clusters, their order
// and the batches are those of feeding each batch whole.
struct PixelFileReplay {
    size_t batchSize = 500000;
    size_t step = 8192;
    // Each batch before it is clustered (the noisy-pixel filter).
    std::function<void(zv::_Tpx3Pixel* pixels, size_t count)> filter;
    // Each finished cluster once, in the order they finish, before its batch is done.
    std::function<void(t3cl::Cluster& cluster)> finished;
    // After each batch, with the file's read position after it: the clusterer's finished
    // list holds the batch's clusters in their order. The owner empties it.
    std::function<void(int64_t position)> batchDone;
    std::function<bool()> abort;

    // Reads the file to its end (or an abort, or a reader's failure); the result of the first
    // read that failed, else 0.
    int run(Tpx3PixelFile& file, t3cl::Tpx3Clusterer& clusterer);
};

} // namespace zvproc
