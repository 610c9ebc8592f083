// The cluster manager clustering its batches of device hits in steps, against the same manager
// clustering each batch whole and examining its clusters afterwards (stepHits 0): recorded
// runs of several sizes and seeds, cut into steps of every size tried, give the same frames
// (the last batch's included, after every packet), spectra and counters, with every filter
// on, pairs of the fluorescence and Compton filters included. Managers without a device: the
// hits go in as the device's packets would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hitstream.h"

#include "clustermgr.h"

using PluginClustering::ClusterMgr;

namespace {

using Hits = std::vector<zv::_Tpx3Pixel>;

// Everything a run leaves in the manager.
struct Outcome {
    std::vector<std::vector<double>> frames;   // 0-8
    std::vector<std::vector<double>> spectra;
    std::vector<std::vector<unsigned>> perPixel;
    std::vector<uint64_t> counters;
    // Frames 0 and 1 (the last batch) after each packet.
    std::vector<std::vector<double>> lastBatch;
    bool operator==(const Outcome&) const = default;
};

template <typename T>
std::vector<T> copyOf(const Buffer<T>& b)
{
    return std::vector<T>(b.data, b.data + b.size);
}

std::vector<uint64_t> countersOf(const ClusterMgr& m)
{
    return {m.clusterCount.load(), m.okClusterCount.load(), m.frameCount.load(), m.pixelCount.load(),
            m.unclusteredCount.load()};
}

Outcome outcomeOf(ClusterMgr& m, std::vector<std::vector<double>> lastBatch)
{
    Outcome o;
    for (int t = 0; t <= ClusterMgr::FRAME_AVG_VOLUME; ++t) {
        Buffer<double>* frame = nullptr;
        EXPECT_TRUE(m.doubleFrame(t, 0, &frame, 0));
        o.frames.push_back(frame ? copyOf(*frame) : std::vector<double>{});
    }
    for (const auto* s : {&m.spectSize, &m.spectVolume, &m.spectHeight, &m.spectClCount, &m.spectSizeVolume})
        o.spectra.push_back(copyOf(*s));
    for (const auto* s : {&m.ppHeightCount, &m.ppVolumeCount, &m.ppVolumeSizeSum})
        o.perPixel.push_back(copyOf(*s));
    o.counters = countersOf(m);
    o.lastBatch = std::move(lastBatch);
    return o;
}

using Settings = std::function<void(ClusterMgr&)>;

std::unique_ptr<ClusterMgr> manager(const Settings& settings, size_t step)
{
    auto m = std::make_unique<ClusterMgr>(nullptr, nullptr);
    // Short per-pixel spectra: they are checked, and many managers run.
    m->perPixSpectTo = 12;
    m->perPixSpectStep = 100;
    m->stepHits = step;
    if (settings)
        settings(*m);
    EXPECT_EQ(m->start(), 0);
    return m;
}

// The hits in packets of the given sizes (the last one repeated), each run ended by the run's
// end, as the device's "AcqNewData" and "AcqFinished" hand them over.
Outcome runThrough(ClusterMgr& m, const std::vector<Hits>& runs, const std::vector<size_t>& packets)
{
    std::vector<std::vector<double>> lastBatch;
    Hits work;
    for (const Hits& run : runs) {
        size_t k = 0;
        for (size_t at = 0; at < run.size(); ++k) {
            const size_t n = std::min(packets[std::min(k, packets.size() - 1)], run.size() - at);
            work.assign(run.begin() + ptrdiff_t(at), run.begin() + ptrdiff_t(at + n));
            m.analyzeTpx3Pixels(work.data(), n, 0, 0, false, true);
            lastBatch.push_back(copyOf(m.frames[ClusterMgr::FRAME_OK]));
            lastBatch.push_back(copyOf(m.frames[ClusterMgr::FRAME_BAD]));
            at += n;
        }
        m.onAcqFinish(0);
    }
    return outcomeOf(m, std::move(lastBatch));
}

Hits stream(size_t hits, uint64_t seed, double startNs = 1e6, double rate = 80e6)
{
    t3cltest::StreamSpec spec;
    spec.hits = hits;
    spec.seed = seed;
    spec.startNs = startNs;
    spec.hitsPerSecond = rate;
    return t3cltest::makeHitStream(spec);
}

// The filter settings tried: the window's defaults, and each pair filter with windows wide
// enough that many pairs form (some across every step's edge), with limits that reject.
struct Filters {
    const char* name;
    Settings apply;
};

const std::vector<Filters>& filters()
{
    static const std::vector<Filters> all = {
        {"defaults", nullptr},
        {"xrf remove", [](ClusterMgr& m) {
             m.xrfEnabled = true;
             m.xrfMinVol = 0;
             m.xrfMaxVol = 1500;
             m.xrfDist = 60;
         }},
        {"xrf reconstruct, limits", [](ClusterMgr& m) {
             m.xrfEnabled = true;
             m.xrfRemove = false;
             m.xrfMinVol = 200;
             m.xrfMaxVol = 2500;
             m.xrfToaDiff = 150;
             m.minSize = 2;
             m.maxVolume = 6000;
             m.maxRoundness = 0.9;
         }},
        {"compton", [](ClusterMgr& m) {
             m.comptonEnabled = true;
             m.comptonToaDiff = 200;
             m.minInner = 0;
             m.maxBorder = 30;
         }},
        {"xrf and compton", [](ClusterMgr& m) {
             m.xrfEnabled = true;
             m.xrfMinVol = 100;
             m.xrfMaxVol = 900;
             m.xrfRemove = false;
             m.comptonEnabled = true;
             m.comptonToaDiff = 80;
             m.minHeight = 50;
         }},
    };
    return all;
}

struct Recorded {
    const char* name;
    std::vector<Hits> runs;
    std::vector<size_t> packets;
    // The clusterer begins a new time base inside a batch (its clusters of the old one go
    // first in the batch's list).
    bool newTimeBase = false;
};

// A burst: every pixel of a block hit at the same moment, twice, amid a stream.
Hits withBurst(Hits hits)
{
    const double at = hits[hits.size() / 2].toa;
    Hits burst;
    for (int round = 0; round < 2; ++round)
        for (uint32_t y = 100; y < 140; ++y)
            for (uint32_t x = 30; x < 90; ++x)
                burst.push_back({at + round * 10.0, 7.0f, y * 256 + x});
    hits.insert(hits.begin() + ptrdiff_t(hits.size() / 2), burst.begin(), burst.end());
    return hits;
}

// A run whose times start again: two recorded runs one after the other in one run.
Hits restarted(const Hits& a, const Hits& b)
{
    Hits both = a;
    both.insert(both.end(), b.begin(), b.end());
    return both;
}

const std::vector<Recorded>& recorded()
{
    static const std::vector<Recorded> all = [] {
        std::vector<Recorded> r;
        r.push_back({"shorter than a step", {stream(500, 3)}, {500}});
        r.push_back({"one step exactly, in small packets", {stream(2000, 5)}, {333}});
        r.push_back({"a step and one hit, three runs", {stream(2001, 7), stream(2001, 8), stream(40, 9)}, {2001}});
        // A packet of a full batch and a part of one, and a batch of a packet of its own.
        r.push_back({"several batches", {stream(130000, 11)}, {120000, 10000}});
        r.push_back({"slow and sparse", {stream(6000, 13, 1e6, 2e6)}, {1000}});
        r.push_back({"a burst", {withBurst(stream(20000, 17))}, {6000}});
        // Times that start again inside a packet, and at a packet's edge (the clusterer begins a
        // new time base there, in the middle of a batch).
        r.push_back({"restart inside a packet", {restarted(stream(9000, 19), stream(9000, 20))}, {5000}});
        r.push_back({"restart at a packet edge", {restarted(stream(9000, 21, 3e6), stream(9000, 22, 1e6))}, {9000},
                     true});
        return r;
    }();
    return all;
}

TEST(ClusterSteps, EveryStepSizeGivesTheResultsOfWholeBatches)
{
    const std::vector<size_t> steps = {1, 7, 2000, 100001};
    for (const Recorded& rec : recorded()) {
        for (const Filters& f : filters()) {
            SCOPED_TRACE(std::string(rec.name) + ", " + f.name);
            auto whole = manager(f.apply, 0);
            const Outcome expected = runThrough(*whole, rec.runs, rec.packets);
            size_t hits = 0;
            for (const Hits& run : rec.runs)
                hits += run.size();
            ASSERT_EQ(expected.counters[3], hits);
            ASSERT_GT(expected.counters[0], 0u);
            if (rec.newTimeBase)
                ASSERT_GT(whole->clusterer.stats.timeRestarts, 0u);
            // One manager for every step size, started again for each: a manager's memory
            // is reused from run to run.
            std::unique_ptr<ClusterMgr> stepped;
            for (size_t step : steps) {
                // One-hit steps on the large run with one filter set only: they are slow.
                if (step == 1 && hits > 50000 && f.apply)
                    continue;
                SCOPED_TRACE("step " + std::to_string(step));
                if (!stepped) {
                    stepped = manager(f.apply, step);
                } else {
                    stepped->clearData();
                    stepped->stepHits = step;
                    ASSERT_EQ(stepped->start(), 0);
                }
                const Outcome got = runThrough(*stepped, rec.runs, rec.packets);
                EXPECT_EQ(got.counters, expected.counters);
                // Every hit clustered once: without pair corrections, which change values,
                // the raw-sum frame holds every hit's value.
                if (!f.apply) {
                    double all = 0, raw = 0;
                    for (const Hits& run : rec.runs)
                        for (const zv::_Tpx3Pixel& h : run)
                            all += h.tot;
                    for (double v : got.frames[ClusterMgr::FRAME_RAW_SUM])
                        raw += v;
                    EXPECT_EQ(raw, all);
                }
                EXPECT_TRUE(got.frames == expected.frames);
                EXPECT_TRUE(got.lastBatch == expected.lastBatch);
                EXPECT_TRUE(got.spectra == expected.spectra);
                EXPECT_TRUE(got.perPixel == expected.perPixel);
            }
        }
    }
}

// The settings tried do what they are there for: the pair filters pair clusters, and the
// limits reject some, so that the comparison above covers them.
TEST(ClusterSteps, TheFiltersTriedPairAndReject)
{
    const Hits hits = stream(20000, 31);
    for (const Filters& f : filters()) {
        SCOPED_TRACE(f.name);
        auto m = manager(f.apply, 2000);
        runThrough(*m, {hits}, {20000});
        const uint64_t examined = m->clusterCount.load(), ok = m->okClusterCount.load();
        if (!f.apply) {
            EXPECT_EQ(examined, ok);
            continue;
        }
        // A pair counts once more than its clusters, or twice when both go.
        EXPECT_LT(ok, examined);
    }
}

// A stop at any moment of a large packet: what came before it is clustered and counted, as if
// the packet had ended there, and the rest is counted as not clustered.
TEST(ClusterSteps, StopDuringAStepHandsOverWhatCameBefore)
{
    const Hits hits = stream(300000, 41);
    for (int delayMs : {0, 3, 15}) {
        SCOPED_TRACE("stop after " + std::to_string(delayMs) + " ms");
        auto m = manager(filters()[2].apply, 2000);
        Hits work = hits;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            m->stopRequested = true;
        });
        m->analyzeTpx3Pixels(work.data(), work.size(), 0, 0, false, true);
        stopper.join();
        m->stop();
        const uint64_t handed = m->pixelCount.load();
        // A stop before the packet came refuses it whole; else every hit is counted once.
        if (handed + m->unclusteredCount.load() != 0)
            EXPECT_EQ(handed + m->unclusteredCount.load(), hits.size());
        std::vector<uint64_t> counters = countersOf(*m);
        // The same hits handed over whole and finished.
        auto whole = manager(filters()[2].apply, 0);
        Hits prefix(hits.begin(), hits.begin() + ptrdiff_t(handed));
        if (!prefix.empty())
            whole->analyzeTpx3Pixels(prefix.data(), prefix.size(), 0, 0, false, true);
        whole->stop();
        std::vector<uint64_t> expected = countersOf(*whole);
        expected[4] = m->unclusteredCount.load();
        EXPECT_EQ(counters, expected);
        EXPECT_TRUE(outcomeOf(*m, {}).frames == outcomeOf(*whole, {}).frames);
        EXPECT_TRUE(outcomeOf(*m, {}).spectra == outcomeOf(*whole, {}).spectra);
    }
}

} // namespace
