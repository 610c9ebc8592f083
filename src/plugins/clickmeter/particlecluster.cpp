/*
 * Measures a cluster of hit pixels and sorts it into a particle type. Building one from the core's
 * cluster copies the pixels and runs analyze, which gathers sums, bounds and centroids, has
 * findConvexHull build the hull, and from it takes the longest chord and the number of pixels near
 * that chord. classify only reads these results, so it has to follow analyze. The hull and the
 * chord ends are indices into pixels, so reordering or removing pixels makes them stale.
 */
#include "particlecluster.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace PluginClickmeter {

namespace {

constexpr double kPi = 3.141592653589793;

// Twice the signed area of the triangle: > 0 when p2 lies left of the line p0 -> p1.
int64_t isLeft(const Pixel& p0, const Pixel& p1, const Pixel& p2)
{
    // Each difference is taken in int64_t, so a smaller coordinate minus a larger one comes out
    // negative instead of wrapping.
    return (int64_t(p1.x) - p0.x) * (int64_t(p2.y) - p0.y) - (int64_t(p2.x) - p0.x) * (int64_t(p1.y) - p0.y);
}

} // namespace

Cluster::Cluster(const ::Cluster& found)
{
    pixels.reserve(found.pixels.size());
    for (const Pixel& p : found.pixels)
        addPixel(Pixel{p.x, p.y, p.value, p.neighbours, 0});
    // Inside a constructor this call reaches Cluster's own analyze, even when a derived class
    // overrides it.
    analyze();
}

void Cluster::analyze()
{
    size = pixels.size();
    maxValue = -1e100;
    minValue = 1e100;
    minX = minY = 0xFFFFFFFFu;
    maxX = maxY = 0;
    for (Pixel& p : pixels) {
        maxValue = std::max(maxValue, p.value);
        minValue = std::min(minValue, p.value);
        minX = std::min<uint64_t>(minX, p.x);
        minY = std::min<uint64_t>(minY, p.y);
        maxX = std::max<uint64_t>(maxX, p.x);
        maxY = std::max<uint64_t>(maxY, p.y);
        const bool inner = (p.neighbours & kClusterEdgeMask) == kClusterEdgeMask;
        p.border = inner ? 0 : 1;
        if (inner)
            ++innerCount;
        else
            ++borderCount;
        volume += p.value;
        mWeightedSumX += p.value * p.x;
        mWeightedSumY += p.value * p.y;
        mSumX += p.x;
        mSumY += p.y;
    }
    if (size) {
        centroidX = mSumX / double(size);
        centroidY = mSumY / double(size);
    }
    weightedCentroidX = mWeightedSumX / volume;
    weightedCentroidY = mWeightedSumY / volume;

    hull.clear();
    findConvexHull();

    // The first pair at the largest distance wins; a later one must be strictly farther.
    int64_t best = -1;
    // The largest distance between two pixels is reached between hull vertices, so comparing the
    // hull's pairs is enough.
    for (size_t i = 0; i < hull.size(); ++i) {
        for (size_t j = i + 1; j < hull.size(); ++j) {
            const Pixel& a = pixels[hull[i]];
            const Pixel& b = pixels[hull[j]];
            const int64_t dx = int64_t(b.x) - a.x, dy = int64_t(b.y) - a.y;
            const int64_t d2 = dx * dx + dy * dy;
            if (d2 > best) {
                best = d2;
                chordA = hull[i];
                chordB = hull[j];
            }
        }
    }
    length = best > 0 ? std::sqrt(double(best)) : 0.0;

    if (size >= 2 && length > 0) {
        const Pixel& a = pixels[chordA];
        const Pixel& b = pixels[chordB];
        const double bx = double(b.x) - a.x, by = double(b.y) - a.y;
        nearLineCount = 0;
        for (const Pixel& p : pixels) {
            // The cross product divided by the chord's length is the pixel's distance from the
            // line through A and B. For a chord from (0,0) to (10,0), pixel (4,1) gives 10 / 10 =
            // 1 and counts, while (4,2) gives 2 and does not.
            const double d = std::fabs((double(a.y) - p.y) * bx + (double(p.x) - a.x) * by) / length;
            if (d <= 1.0)
                ++nearLineCount;
        }
    }
}

double Cluster::roundness() const { return 2.0 * std::sqrt(double(size) * kPi) / double(borderCount); }

double Cluster::diameter() const { return 2.0 * std::sqrt(double(size) / kPi); }

uint64_t Cluster::sizeX() const { return maxX == 0 ? 0 : maxX - minX; }

uint64_t Cluster::sizeY() const { return maxY == 0 ? 0 : maxY - minY; }

void Cluster::findConvexHull()
{
    hull.clear();
    const size_t n = pixels.size();
    if (n < 3) {
        for (size_t i = 0; i < n; ++i)
            hull.push_back(uint32_t(i));
        return;
    }
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [this](uint32_t l, uint32_t r) {
        const Pixel& a = pixels[l];
        const Pixel& b = pixels[r];
        return a.x != b.x ? a.x < b.x : a.y < b.y;
    });
    auto P = [&](ptrdiff_t i) -> const Pixel& { return pixels[order[size_t(i)]]; };
    const ptrdiff_t last = ptrdiff_t(n) - 1;

    const ptrdiff_t minmin = 0;
    ptrdiff_t i = 1;
    for (; i <= last; ++i)
        if (P(i).x != P(0).x)
            break;
    const ptrdiff_t minmax = i - 1;
    // All pixels share one x, so the hull is just the lowest and highest pixel, or a single entry
    // when both have the same y.
    if (minmax == last) {
        hull.push_back(order[minmin]);
        if (P(minmax).y != P(minmin).y)
            hull.push_back(order[minmax]);
        return;
    }
    const ptrdiff_t maxmax = last;
    for (i = last - 1; i >= 0; --i)
        if (P(i).x != P(last).x)
            break;
    const ptrdiff_t maxmin = i + 1;

    // The stack holds positions in order.
    std::vector<ptrdiff_t> stack;
    stack.reserve(n + 1);
    stack.push_back(minmin);
    for (i = minmax + 1; i <= maxmin; ++i) {
        // Pixels on or above the line from minmin to maxmin cannot be vertices of the lower chain;
        // maxmin itself must pass, as it ends the chain.
        if (isLeft(P(minmin), P(maxmin), P(i)) >= 0 && i < maxmin)
            continue;
        while (stack.size() >= 2 && isLeft(P(stack[stack.size() - 2]), P(stack.back()), P(i)) <= 0)
            stack.pop_back();
        stack.push_back(i);
    }
    if (maxmax != maxmin)
        stack.push_back(maxmax);
    const size_t bottom = stack.size() - 1;
    for (i = maxmin - 1; i >= minmax; --i) {
        if (isLeft(P(maxmax), P(minmax), P(i)) >= 0 && i > minmax)
            continue;
        // Counting from bottom keeps this loop from popping vertices of the finished lower chain.
        // Popping at 0 as well as below it drops points that lie on an edge.
        while (stack.size() - bottom >= 2 && isLeft(P(stack[stack.size() - 2]), P(stack.back()), P(i)) <= 0)
            stack.pop_back();
        stack.push_back(i);
    }
    if (minmax != minmin)
        stack.push_back(minmin);
    // The upper chain ends at the starting pixel again, so the repeat is removed. A full 3 x 3
    // block leaves its four corners.
    if (stack.size() > 1 && stack.back() == stack.front())
        stack.pop_back();
    for (ptrdiff_t at : stack)
        hull.push_back(order[size_t(at)]);
}

void Cluster::classify()
{
    const double n = double(size);
    const double d = diameter();
    const double ratio = double(innerCount) / double(borderCount);
    // The first match wins, so the order of the tests matters. A 5 x 5 block with 9 inner and 16
    // border pixels has ratio 0.56 and length 5.66, below 1.2 * 5.64 = 6.77, so it is a round
    // blob. A thin track of 30 pixels needs 27 of them near the chord to be straight, otherwise it
    // is curly.
    if (size == 0)
        particleType = ParticleNone;
    else if (size <= 2)
        particleType = ParticleDot;
    else if (sizeX() <= 2 && sizeY() <= 2)
        particleType = ParticleSmallBlob;
    else if (innerCount >= 2 && ratio >= 0.5 && 1.2 * d > length)
        particleType = ParticleRoundBlob;
    else if (innerCount >= 2 && ratio >= 0.3 && length >= 1.2 * d)
        particleType = ParticleLongBlob;
    else if (nearLineCount >= 20 && double(nearLineCount) >= 0.9 * n)
        particleType = ParticleStraight;
    else
        particleType = ParticleCurly;
}

} // namespace PluginClickmeter
