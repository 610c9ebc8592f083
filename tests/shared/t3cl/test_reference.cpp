// The tuned clusterer against a small reference that follows the clustering rules one step at
// a time with plain vectors: all hits sorted at once, open clusters in creation order, a
// position map of hit numbers, no pools, no bounds shortcuts.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "hitstream.h"
#include "tpx3clusterer.h"

namespace {

// One pixel of a finished cluster in the form both clusterers are reduced to. The defaulted
// equality compares ToA and value exactly, without a tolerance, so both sides must carry the input
// numbers through unchanged.
struct OutPixel {
    double toa;
    float value;
    uint32_t index;
    uint8_t flags;
    bool operator==(const OutPixel&) const = default;
    // The tuple holds references to the members, so use it only while the pixel exists.
    auto key() const { return std::tie(toa, index, value, flags); }
};

struct OutCluster {
    std::vector<OutPixel> pixels;   // in the cluster's order
    double minToa = 0;
    double maxToa = 0;
    bool operator==(const OutCluster&) const = default;
};

// Works on indices throughout: a hit is its place in the sorted list, a cluster its place in
// clusters, and -1 means none. run() doesn't reset this state, so use a new object for each
// stream.
class ReferenceClusterer {
public:
    ReferenceClusterer(uint32_t width, uint32_t height)
        : w(width), h(height), holder(size_t(width) * height, -1)
    {
    }

    std::vector<OutCluster> run(std::vector<zv::_Tpx3Pixel> input)
    {
        // Hits with a ToT of zero pass here. They can still trigger the gap check below, but join
        // no cluster and don't move lastToa.
        for (const auto& x : input)
            if (x.toa >= 0 && x.tot >= 0 && x.index < w * h)
                hits.push_back(x);
        // Stable, so hits of equal ToA are placed in input order, which affects pixel order and
        // merging.
        std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.toa < b.toa; });
        flags.assign(hits.size(), 0);
        owner.assign(hits.size(), -1);
        double lastToa = hits.empty() ? 0 : hits[0].toa;
        for (size_t i = 0; i < hits.size(); ++i) {
            const auto& hit = hits[i];
            if (hit.toa - lastToa > 3250)
                finishAll();
            if (hit.tot <= 0)
                continue;
            lastToa = hit.toa;
            place(int(i));
        }
        finishAll();
        std::vector<OutCluster> out;
        // Flags are read only now because a later neighbour can still add bits to a pixel already
        // placed.
        for (int c : finished) {
            OutCluster oc;
            for (int p : clusters[size_t(c)])
                oc.pixels.push_back({hits[size_t(p)].toa, hits[size_t(p)].tot, hits[size_t(p)].index, flags[size_t(p)]});
            // Front and back are the extremes because place() appends in ToA order and merging
            // keeps that order.
            oc.minToa = hits[size_t(clusters[size_t(c)].front())].toa;
            oc.maxToa = hits[size_t(clusters[size_t(c)].back())].toa;
            out.push_back(oc);
        }
        return out;
    }

private:
    double maxToa(int c) const
    {
        double m = -1;
        for (int p : clusters[size_t(c)])
            m = std::max(m, hits[size_t(p)].toa);
        return m;
    }

    // The cluster must be open. Clearing its positions hides its pixels from later neighbour
    // searches, so it can't grow any more.
    void finish(int c)
    {
        open.erase(std::find(open.begin(), open.end(), c));
        for (int p : clusters[size_t(c)])
            holder[hits[size_t(p)].index] = -1;
        const double t = hits[size_t(clusters[size_t(c)].front())].toa;
        // Searches from the back for the place by first ToA. Equal times keep the order of
        // finishing: with 10, 20, 20 in the list, another 20 goes last and a 15 goes after the 10.
        auto at = finished.end();
        while (at != finished.begin() && hits[size_t(clusters[size_t(*(at - 1))].front())].toa > t)
            --at;
        finished.insert(at, c);
    }

    void finishAll()
    {
        while (!open.empty())
            finish(open.front());
    }

    // Expects hits in ascending ToA. Old clusters must finish before the neighbour search, or the
    // hit could join one that is already too old.
    void place(int i)
    {
        const auto& hit = hits[size_t(i)];
        const int x = int(hit.index % w), y = int(hit.index / w);
        // A taken position finishes every open cluster up to the one holding it; otherwise
        // clusters finish when the hit is more than 250 ns after their latest pixel.
        int held = holder[hit.index] >= 0 ? owner[size_t(holder[hit.index])] : -1;
        // Loops over a copy because finish() erases from open. With 3, 5, 8 open and the position
        // held by 5, both 3 and 5 finish whatever their age; 8 then finishes only if its latest
        // pixel is more than 250 back. A gap of exactly 250 keeps it open.
        for (int c : std::vector<int>(open)) {
            if (held >= 0 || hit.toa - maxToa(c) > 250) {
                finish(c);
                if (c == held)
                    held = -1;
            }
        }
        // Directions k and k + 4 are opposite, which the flag step relies on. Their order also
        // decides which cluster becomes the first parent and the sequence of merges.
        static const int dx[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
        static const int dy[8] = {0, -1, -1, -1, 0, 1, 1, 1};
        std::vector<std::pair<int, int>> neighbours;   // direction, hit
        for (int k = 0; k < 8; ++k) {
            const int nx = x + dx[k], ny = y + dy[k];
            if (nx < 0 || ny < 0 || nx >= int(w) || ny >= int(h))
                continue;
            const int q = holder[size_t(ny) * w + size_t(nx)];
            if (q >= 0)
                neighbours.push_back({k, q});
        }
        int parent = -1;
        for (auto [k, q] : neighbours) {
            // Looked up anew each time, since an earlier merge in this loop may have changed the
            // owner.
            const int c = owner[size_t(q)];
            if (parent < 0) {
                parent = c;
            } else if (c != parent) {
                // The larger absorbs the smaller; at equal sizes the result so far absorbs.
                const int absorber = clusters[size_t(c)].size() > clusters[size_t(parent)].size() ? c : parent;
                // With a parent of 3 pixels and a neighbour cluster of 5, the neighbour absorbs;
                // with 3 and 3, the parent does.
                const int absorbed = absorber == c ? parent : c;
                // Merged by ToA, incoming pixels before existing ones of equal ToA.
                const auto& in = clusters[size_t(absorbed)];
                const auto& ex = clusters[size_t(absorber)];
                // A separate vector is needed because std::merge must not write over its inputs.
                // On ties it takes from the first range, hence the incoming pixels go first.
                std::vector<int> merged(in.size() + ex.size());
                std::merge(in.begin(), in.end(), ex.begin(), ex.end(), merged.begin(),
                           [&](int a, int b) { return hits[size_t(a)].toa < hits[size_t(b)].toa; });
                // Must come before the clear below, as in refers to the absorbed list itself.
                for (int p : in)
                    owner[size_t(p)] = absorber;
                clusters[size_t(absorber)] = merged;
                clusters[size_t(absorbed)].clear();
                // The emptied cluster keeps its index but is never finished, so front() isn't
                // called on it. The absorber keeps its own place in the creation order.
                open.erase(std::find(open.begin(), open.end(), absorbed));
                parent = absorber;
            }
        }
        if (parent < 0) {
            parent = int(clusters.size());
            clusters.emplace_back();
            open.push_back(parent);
        }
        for (auto [k, q] : neighbours) {
            // A neighbour in direction 0 sets bit 0 (1) in the new hit and bit 4 (16) in the
            // neighbour.
            flags[size_t(i)] |= uint8_t(1u << k);
            flags[size_t(q)] |= uint8_t(1u << ((k + 4) % 8));
        }
        holder[hit.index] = i;
        owner[size_t(i)] = parent;
        clusters[size_t(parent)].push_back(i);
    }

    uint32_t w, h;
    std::vector<zv::_Tpx3Pixel> hits;
    std::vector<uint8_t> flags;
    std::vector<int> owner;    // hit -> cluster
    std::vector<int> holder;   // position -> hit of an open cluster
    std::vector<std::vector<int>> clusters;
    std::vector<int> open, finished;
};

// Appends deep copies before the clusterer's list is cleared, so results of several calls add up
// in out.
void collect(t3cl::Tpx3Clusterer& cl, std::vector<OutCluster>& out)
{
    for (t3cl::Cluster* c = cl.finishedClusters.first; c; c = c->next) {
        OutCluster oc;
        for (t3cl::Tpx3Pixel* p = c->first; p; p = p->next)
            oc.pixels.push_back({p->toa, p->value, p->index, p->neighbourFlags});
        oc.minToa = c->minToa;
        oc.maxToa = c->maxToa;
        out.push_back(oc);
    }
    cl.clearFinishedClusters();
}

// Clusters that finish in different calls can come out in a different order than one sorted
// list; compare them sorted by content.
void canonical(std::vector<OutCluster>& v)
{
    // Only the order of clusters changes; pixel order inside each one is still compared.
    std::sort(v.begin(), v.end(), [](const OutCluster& a, const OutCluster& b) {
        return std::lexicographical_compare(a.pixels.begin(), a.pixels.end(), b.pixels.begin(), b.pixels.end(),
                                            [](const OutPixel& l, const OutPixel& r) { return l.key() < r.key(); });
    });
}

struct DiffCase {
    const char* name;
    uint32_t size;
    double rate;
    size_t batch;
    uint64_t seed;
};

TEST(T3clReference, TunedClustererMatchesReferenceClusterByCluster)
{
    // Small matrices at a high rate make joins, taken positions and long merges common.
    const DiffCase cases[] = {
        {"256 full rate, batches of 2000", 256, 80e6, 2000, 11},
        {"64 dense, batches of 777", 64, 80e6, 777, 12},
        {"32 crowded, batches of 5000", 32, 40e6, 5000, 13},
        {"16 saturated, one pixel batches", 16, 10e6, 1, 14},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        t3cltest::StreamSpec spec;
        spec.width = spec.height = tc.size;
        spec.hitsPerSecond = tc.rate;
        // One-pixel batches need a call and a collect for each hit, so that case uses a shorter
        // stream.
        spec.hits = tc.batch == 1 ? 6000 : 60000;
        spec.seed = tc.seed;
        const auto stream = t3cltest::makeHitStream(spec);

        std::vector<OutCluster> want = ReferenceClusterer(tc.size, tc.size).run(stream);

        t3cl::Tpx3Clusterer cl(tc.size, tc.size);
        std::vector<OutCluster> got;
        for (size_t at = 0; at < stream.size(); at += tc.batch) {
            // The last batch may be short: 60000 hits in batches of 777 leave 171.
            const size_t n = std::min(tc.batch, stream.size() - at);
            cl.addZarvoPixelsArrayAndProcess(stream.data() + at, n, false);
            collect(cl, got);
        }
        // The batches were passed with false, so what is still pending is flushed here and
        // collected once more.
        cl.processRemainingPixels();
        collect(cl, got);

        size_t pixels = 0;
        for (const auto& c : got)
            pixels += c.pixels.size();
        // Holds only if the generator makes no hit that the filters would drop.
        EXPECT_EQ(pixels, stream.size());
        // Stops the test on a mismatch, which keeps want[i] below within range.
        ASSERT_EQ(got.size(), want.size());
        canonical(got);
        canonical(want);
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << "cluster " << i;
    }
}

TEST(T3clReference, OneLastBatchGivesTheReferenceOrderExactly)
{
    t3cltest::StreamSpec spec;
    spec.width = spec.height = 48;
    spec.hits = 30000;
    spec.seed = 21;
    const auto stream = t3cltest::makeHitStream(spec);
    const auto want = ReferenceClusterer(48, 48).run(stream);

    t3cl::Tpx3Clusterer cl(48, 48);
    cl.addZarvoPixelsArrayAndProcess(stream.data(), stream.size(), true);
    std::vector<OutCluster> got;
    collect(cl, got);
    // No canonical() here: a single call with the last flag set must give the reference's order as
    // well as its content.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << "cluster " << i;
    // Equal start times are allowed.
    for (size_t i = 1; i < got.size(); ++i)
        ASSERT_LE(got[i - 1].minToa, got[i].minToa);
}

} // namespace
