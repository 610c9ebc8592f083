// The fault campaign of a Brennor device of several boards (a ladder, the old-firmware
// readouts joined as one device): every fault kind on each chosen board at the start,
// mid-run and at the stop, each followed by fault-free series of other lengths. Each board's
// exposures leave counts that tell their number modulo eight (the tag) in that board's part
// of the frame; the faulted series fails with its reason, ends aborted when stopped, or
// answers its own frames, and every later series answers exactly its own frames, each board's
// part from that board's exposures of the series, in order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boardfaults.h"
#include "ftdisim.h"
#include "zv/IHwDev.h"

namespace ladtest {

using SeriesEvents = std::vector<std::pair<uint32_t, long>>;

struct CampaignLadder {
    std::vector<std::shared_ptr<ftdisim::Chip>> chips; // every board, in member order
    std::vector<size_t> faulted;                        // the boards the faults go to
    std::vector<uint8_t> start, stop;                   // the commands the faults are armed on
    std::function<int(uint32_t frames, double time)> startSeries;
    std::function<int()> stopSeries;
    std::function<std::string()> lastError;
    // Clears the record, waits for the closing event (false after seconds), hands the record
    // over (a frame whose matrix could not be read is empty).
    std::function<void()> reset;
    std::function<bool(double seconds)> waitDone;
    std::function<SeriesEvents()> events;
    std::function<std::vector<std::vector<uint16_t>>()> frames;
    // A board's exposures so far; its next exposures leave this tag (-1: by their number).
    std::function<int(size_t board)> exposures;
    std::function<void(size_t board, int tag)> force;
};

// What pixel i of a chip leaves in an exposure of this tag: each chip (seed) and tag give
// other values, below modulus (the counter's range). The values are mixed, not a run, so that
// a stream shifted by a few bytes looks like no exposure at all rather than like another tag.
inline uint32_t tagPixel(size_t i, uint32_t seed, int tag, uint32_t modulus)
{
    uint32_t x = uint32_t(i) * 0x9E3779B1u + seed * 0x85EBCA77u + uint32_t(tag) * 0xC2B2AE3Du;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    return x % modulus;
}

// A device that the campaign drives through its own start, stop and last error, with the
// faults armed on the start and stop commands given (by default the new-firmware boards').
template <class Device>
void driveDevice(CampaignLadder& l, Device& device, std::vector<uint8_t> start = {0x55, 0x02, 0x05, 0x01},
                 std::vector<uint8_t> stop = {0x55, 0x02, 0x05, 0x02})
{
    l.start = std::move(start);
    l.stop = std::move(stop);
    l.startSeries = [&device](uint32_t frames, double time) { return device.startAcquisition(frames, time); };
    l.stopSeries = [&device] { return device.stopAcquisition(); };
    l.lastError = [&device] { return std::string(device.lastError()); };
}

inline bool closingEvent(uint32_t code)
{
    return code == ZV_HWEVT_ACQ_FINISHED || code == ZV_HWEVT_ACQ_FAILED || code == ZV_HWEVT_ACQ_ABORTED;
}

inline void runLadderCampaign(const CampaignLadder& l, ftdisim::FaultPoint point)
{
    const size_t boards = l.chips.size();
    const auto series = [&](uint32_t frames, double time) {
        l.reset();
        EXPECT_EQ(l.startSeries(frames, time), 0) << l.lastError();
        EXPECT_TRUE(l.waitDone(60));
    };
    // Each board's frame for each tag, taken with the other boards' tags fixed; its part is
    // where the frames of its tags differ.
    std::vector<std::vector<std::vector<uint16_t>>> byTag(boards);
    std::vector<std::vector<bool>> partOf(boards);
    for (size_t k = 0; k < boards; ++k) {
        for (size_t o = 0; o < boards; ++o)
            l.force(o, 0);
        for (int tag = 0; tag < 8; ++tag) {
            l.force(k, tag);
            series(1, 0.01);
            const auto taken = l.frames();
            ASSERT_EQ(taken.size(), 1u) << l.lastError();
            byTag[k].push_back(taken[0]);
        }
        partOf[k].assign(byTag[k][0].size(), false);
        for (int tag = 1; tag < 8; ++tag)
            for (size_t i = 0; i < partOf[k].size(); ++i)
                partOf[k][i] = partOf[k][i] || byTag[k][size_t(tag)][i] != byTag[k][0][i];
        ASSERT_GT(std::count(partOf[k].begin(), partOf[k].end(), true), 10000) << "board " << k;
    }
    for (size_t o = 0; o < boards; ++o)
        l.force(o, -1);
    // The tag of board k in a frame, or -1 (at most two values may be off: a corrupt byte
    // cannot be told from a count).
    const auto tagOf = [&](const std::vector<uint16_t>& frame, size_t k) {
        for (int tag = 0; tag < 8; ++tag) {
            const std::vector<uint16_t>& want = byTag[k][size_t(tag)];
            if (frame.size() != want.size())
                return -1;
            size_t differ = 0;
            for (size_t i = 0; i < frame.size() && differ <= 2; ++i)
                differ += partOf[k][i] && frame[i] != want[i];
            if (differ <= 2)
                return tag;
        }
        return -1;
    };
    // Every frame's parts from exposures of the series that began at first[k], in order
    // (exact: each the next exposure, every frame read).
    const auto judgeFrames = [&](const std::vector<int>& first, bool exact) {
        const auto taken = l.frames();
        for (size_t k = 0; k < boards; ++k) {
            int previous = first[k] - 1;
            for (size_t f = 0; f < taken.size(); ++f) {
                // A frame whose matrix could not be read is a failure reported, not a frame.
                if (!exact && taken[f].empty())
                    continue;
                EXPECT_FALSE(taken[f].empty()) << "frame " << f << " could not be read";
                const int tag = tagOf(taken[f], k);
                int which = -1;
                for (int n = previous + 1; n < previous + 8 && which < 0; ++n)
                    if (n % 8 == tag && (!exact || n == previous + 1))
                        which = n;
                EXPECT_GE(which, 0) << "frame " << f << ", board " << k << ": tag " << tag
                                    << " is none of its series' exposures after " << previous;
                if (which >= 0)
                    previous = which;
            }
        }
    };
    const auto exposuresNow = [&] {
        std::vector<int> out;
        for (size_t k = 0; k < boards; ++k)
            out.push_back(l.exposures(k));
        return out;
    };
    struct Follow {
        uint32_t frames;
        double time;
    };
    const Follow follows[] = {{3, 0.01}, {1, 0.1}};
    const bool stopped = point == ftdisim::FaultPoint::Stop;
    for (const size_t board : l.faulted) {
        for (const ftdisim::SeriesFault& c : ftdisim::campaignFaults()) {
            SCOPED_TRACE(std::string(c.what) + " " + ftdisim::faultPointName(point) + ", board " +
                         std::to_string(board));
            const std::shared_ptr<ftdisim::Chip>& chip = l.chips[board];
            ftdisim::Faults faults = c.faults;
            faults.replyDelayMs = chip->faults().replyDelayMs;
            chip->armFaults(stopped ? l.stop : l.start, faults, point == ftdisim::FaultPoint::MidRun ? 1 : 0);
            const std::vector<int> first = exposuresNow();
            l.reset();
            ASSERT_EQ(l.startSeries(3, stopped ? 0.6 : 0.05), 0) << l.lastError();
            if (stopped) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
                while (l.exposures(board) <= first[board] && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                EXPECT_EQ(l.stopSeries(), 0) << l.lastError();
            }
            ASSERT_TRUE(l.waitDone(60));
            // Nothing may follow the closing event.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_TRUE(chip->faultsFired());
            const SeriesEvents seen = l.events();
            const long closings = std::count_if(seen.begin(), seen.end(), [](const auto& e) { return closingEvent(e.first); });
            EXPECT_EQ(closings, 1);
            const uint32_t last = seen.empty() ? 0 : seen.back().first;
            if (last == ZV_HWEVT_ACQ_FAILED)
                EXPECT_NE(l.lastError(), "") << "a failure without its reason";
            if (!stopped)
                EXPECT_NE(last, uint32_t(ZV_HWEVT_ACQ_ABORTED)) << "an abort nobody asked for";
            if (last == ZV_HWEVT_ACQ_FINISHED)
                EXPECT_EQ(l.frames().size(), 3u);
            judgeFrames(first, false);
            // A noise stream goes on into the next start; the other faults end here, and what
            // a stalled board held back comes now, late.
            if (c.faults.chatter.empty()) {
                ftdisim::Faults quiet;
                quiet.replyDelayMs = faults.replyDelayMs;
                chip->setFaults(quiet);
            }
            for (const Follow& f : follows) {
                SCOPED_TRACE("then " + std::to_string(f.frames) + " frames of " + std::to_string(f.time) + " s");
                const std::vector<int> from = exposuresNow();
                series(f.frames, f.time);
                SeriesEvents whole;
                for (uint32_t i = 0; i < f.frames; ++i)
                    whole.emplace_back(ZV_HWEVT_DATA_READY, long(i));
                whole.emplace_back(ZV_HWEVT_ACQ_FINISHED, 0);
                EXPECT_EQ(l.events(), whole) << l.lastError();
                judgeFrames(from, true);
            }
        }
    }
}

inline const char* faultPointTestName(ftdisim::FaultPoint point)
{
    return point == ftdisim::FaultPoint::Start ? "AtTheStart" : point == ftdisim::FaultPoint::MidRun ? "MidRun" : "AtTheStop";
}

// The points of a campaign, one test each, named as their ctest entries are.
inline auto campaignPoints()
{
    return ::testing::Values(ftdisim::FaultPoint::Start, ftdisim::FaultPoint::MidRun, ftdisim::FaultPoint::Stop);
}

inline std::string campaignPointName(const ::testing::TestParamInfo<ftdisim::FaultPoint>& info)
{
    return faultPointTestName(info.param);
}

} // namespace ladtest
