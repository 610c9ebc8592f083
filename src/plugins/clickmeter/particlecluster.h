// A cluster of touching hit pixels with the shape measures that sort it into a particle type:
// the convex hull of its pixels, the hull's longest chord ("length"), how many pixels lie
// along that chord, the bounding box, and the type itself (1 to 6, 0 for an empty cluster).
//
// The core's cluster finder makes clusters of its own class; a cluster of this class is built
// from one of them (its pixels in the finder's growth order, with their neighbour bits) and
// analysed once. No Qt and no locks: a cluster belongs to one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "clusterfinder.h"

namespace PluginClickmeter {

// The particle types, in the order of the viewer's names.
enum ParticleType : int32_t {
    ParticleNone = 0,
    ParticleDot = 1,      // one or two pixels
    ParticleSmallBlob = 2, // fits a 3 x 3 box
    ParticleCurly = 3,    // curved or irregular tracks
    ParticleRoundBlob = 4, // compact and thick
    ParticleLongBlob = 5, // elongated and thick
    ParticleStraight = 6, // a straight thin track
};

class Cluster
{
public:
    Cluster() = default;
    // A copy of the core cluster's pixels in their order, analysed.
    explicit Cluster(const ::Cluster& found);
    virtual ~Cluster() = default;

    // Fills every measure from the pixels and sets each pixel's border mark. Runs once per
    // cluster: the sums are not reset.
    virtual void analyze();
    // 2 sqrt(N pi) / border count.
    virtual double roundness() const;
    // 2 sqrt(N / pi), the diameter of a disc of N pixels.
    virtual double diameter() const;
    // Bounding-box extent minus one; 0 while the largest coordinate is 0.
    virtual uint64_t sizeX() const;
    virtual uint64_t sizeY() const;

    // Appends the pixel; its index.
    uint32_t addPixel(const Pixel& pixel)
    {
        pixels.push_back(pixel);
        return uint32_t(pixels.size() - 1);
    }
    // Sets particleType from the measures of analyze.
    void classify();
    // Rebuilds hull: indices into pixels of the hull's vertices, counter-clockwise (y up)
    // from the pixel with the smallest x (and smallest y among those); points on an edge are
    // not vertices.
    void findConvexHull();

    std::vector<Pixel> pixels;
    std::vector<uint32_t> hull;
    double volume = 0;
    double maxValue = 0;
    double minValue = 0;
    double centroidX = 0;
    double centroidY = 0;
    double weightedCentroidX = 0;
    double weightedCentroidY = 0;
    double length = 0;
    uint64_t size = 0;
    uint64_t borderCount = 0;
    uint64_t innerCount = 0;
    uint64_t minX = 0;
    uint64_t minY = 0;
    uint64_t maxX = 0;
    uint64_t maxY = 0;
    uint64_t nearLineCount = 0;
    int32_t particleType = ParticleNone;

    // The pixel indices of the longest chord's ends (A and B), valid after analyze when the
    // hull has two entries or more.
    uint32_t chordA = 0;
    uint32_t chordB = 0;

private:
    double mSumX = 0;
    double mSumY = 0;
    double mWeightedSumX = 0;
    double mWeightedSumY = 0;
};

} // namespace PluginClickmeter
