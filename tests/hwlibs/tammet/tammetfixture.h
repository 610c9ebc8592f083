// What the Tammet device tests share: a core with a data manager, parameter lists and a GUI
// that records its message boxes; an event recorder that reads every frame it is told about
// (as the core does inside its data-ready handler); a temporary folder; and waits.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "boardfaults.h"
#include "ftdidev.h"
#include "ftdisim.h"
#include "recordingcore.h"
#include "zv/IHwDevMpx2.h"
#include "zv/zvcapi.h"

namespace tammettest {

using Gui = testsupport::RecordingGui;
using Core = testsupport::RecordingCore;

using Events = std::vector<std::pair<int, long>>;

// Events in order; on data ready the matrix is read (65,536 counts per chip).
struct Recorder {
    std::mutex m;
    Events events;
    std::vector<std::vector<uint16_t>> frames;
    std::vector<int> readResults;
    zv::IHwDevMpx2* dev = nullptr;
    size_t values = 65536;
    bool readFrames = true;
    // Series of one frame of restartTime s started from the closing event's handler, on the
    // event's thread, as long as fewer than restartLimit were; each start's result.
    size_t restartLimit = 0;
    double restartTime = 0.12;
    std::vector<int> restarts;
    Events get()
    {
        std::lock_guard<std::mutex> l(m);
        return events;
    }
    Events acqEvents()
    {
        Events out;
        for (auto& e : get())
            if (e.first != ZV_HWEVT_BUSY_CHANGED)
                out.push_back(e);
        return out;
    }
    static void func(uint32_t event, long value, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        if (event == ZV_HWEVT_DATA_READY && r->readFrames && r->dev) {
            std::vector<uint16_t> v(r->values);
            const int rc = r->dev->readMatrix(v.data(), v.size(), false);
            std::lock_guard<std::mutex> l(r->m);
            r->frames.push_back(std::move(v));
            r->readResults.push_back(rc);
        }
        const bool closing = event == ZV_HWEVT_ACQ_FINISHED || event == ZV_HWEVT_ACQ_FAILED || event == ZV_HWEVT_ACQ_ABORTED;
        if (closing && r->dev && r->restarts.size() < r->restartLimit) {
            const int rc = r->dev->startAcquisition(1, r->restartTime);
            std::lock_guard<std::mutex> l(r->m);
            r->restarts.push_back(rc);
        }
        std::lock_guard<std::mutex> l(r->m);
        r->events.emplace_back(int(event), value);
    }
};

// One board of a fault campaign: its device (event function set to the recorder), the start
// and stop commands the faults are armed on, and the board's matrix for each exposure.
struct CampaignRig {
    ftdisim::Chip* chip = nullptr;
    zv::IHwDevMpx2* dev = nullptr;
    Recorder* rec = nullptr;
    std::vector<uint8_t> start, stop;
    std::function<bool(int ms)> waitIdle;      // the device's thread ended within ms
    std::function<int()> boardExposures;      // exposures the board has begun
    std::function<std::vector<uint16_t>(int)> pattern; // the matrix of exposure n
    const std::atomic<int>* exposures = nullptr;        // exposures made so far
    std::function<bool(const std::function<bool()>&)> waitFor;
};

inline void clearRecord(Recorder& rec)
{
    std::lock_guard<std::mutex> l(rec.m);
    rec.events.clear();
    rec.frames.clear();
    rec.readResults.clear();
}

// One closing event; a failure names its reason, an abort only after a stop; a finished
// series has every frame, each read and each the matrix of one of its own exposures, in order.
inline void judgeFaulted(const CampaignRig& r, uint32_t asked, int first, bool stopped)
{
    const Events got = r.rec->acqEvents();
    ASSERT_FALSE(got.empty());
    int ends = 0;
    for (const auto& e : got)
        ends += e.first == ZV_HWEVT_ACQ_FINISHED || e.first == ZV_HWEVT_ACQ_FAILED || e.first == ZV_HWEVT_ACQ_ABORTED;
    EXPECT_EQ(ends, 1);
    const int last = got.back().first;
    if (last == ZV_HWEVT_ACQ_FAILED)
        EXPECT_NE(std::string(r.dev->lastError()), "") << "a failure without its reason";
    if (!stopped)
        EXPECT_NE(last, ZV_HWEVT_ACQ_ABORTED) << "an abort nobody asked for";
    std::lock_guard<std::mutex> l(r.rec->m);
    if (last == ZV_HWEVT_ACQ_FINISHED) {
        EXPECT_EQ(r.rec->frames.size(), asked);
        EXPECT_EQ(r.rec->readResults, std::vector<int>(r.rec->frames.size(), 0));
    }
    int previous = first - 1;
    for (size_t i = 0; i < r.rec->frames.size(); ++i) {
        if (r.rec->readResults[i] != 0)
            continue;
        // A corrupt byte inside a matrix cannot be told from a count: a frame is an exposure's
        // when at most two of its values differ from that exposure's.
        const auto near = [&](const std::vector<uint16_t>& frame, const std::vector<uint16_t>& want) {
            size_t differ = 0;
            for (size_t p = 0; p < frame.size() && differ <= 2; ++p)
                differ += frame[p] != want[p];
            return frame.size() == want.size() && differ <= 2;
        };
        int which = -1;
        for (int k = previous + 1; k < previous + 8 && which < 0; ++k)
            if (near(r.rec->frames[i], r.pattern(k)))
                which = k;
        EXPECT_GE(which, 0) << "frame " << i << " is none of its series' exposures";
        if (which >= 0)
            previous = which;
    }
}

// The fault campaign of one board: every fault kind at a series' start, mid-run and at its
// stop, each followed by fault-free series of other lengths (frame by frame and in bursts).
// The faulted series fails with its reason, ends aborted when stopped, or answers every frame
// it was asked for, each its own; every later series answers exactly its own frames.
inline void runFaultCampaign(const CampaignRig& r, ftdisim::FaultPoint point)
{
    struct Follow {
        uint32_t frames;
        double time;
    };
    const Follow follows[] = {{4, 0.002}, {1, 0.1}, {2, 0.002}};
    const auto expected = [](uint32_t frames) {
        Events e;
        for (uint32_t i = 0; i < frames; ++i)
            e.emplace_back(ZV_HWEVT_DATA_READY, long(i));
        e.emplace_back(ZV_HWEVT_ACQ_FINISHED, 0);
        return e;
    };
    for (const ftdisim::SeriesFault& c : ftdisim::campaignFaults()) {
        SCOPED_TRACE(std::string(c.what) + " " + ftdisim::faultPointName(point));
        clearRecord(*r.rec);
        const bool stopped = point == ftdisim::FaultPoint::Stop;
        r.chip->armFaults(stopped ? r.stop : r.start, c.faults, point == ftdisim::FaultPoint::MidRun ? 1 : 0);
        const int first = *r.exposures;
        const uint32_t asked = 3;
        ASSERT_EQ(r.dev->startAcquisition(asked, stopped ? 0.6 : 0.1), 0) << r.dev->lastError();
        if (stopped) {
            ASSERT_TRUE(r.waitFor([&] { return r.boardExposures() > first; }));
            EXPECT_EQ(r.dev->stopAcquisition(), 0) << r.dev->lastError();
        }
        ASSERT_TRUE(r.waitIdle(30000));
        EXPECT_TRUE(r.chip->faultsFired());
        judgeFaulted(r, asked, first, stopped);
        // A noise stream goes on into the next start; the other faults end here, and what
        // a stalled board held back comes now, late.
        if (c.faults.chatter.empty())
            r.chip->setFaults(ftdisim::Faults());
        for (const Follow& f : follows) {
            SCOPED_TRACE("then " + std::to_string(f.frames) + " frames of " + std::to_string(f.time) + " s");
            clearRecord(*r.rec);
            const int from = *r.exposures;
            ASSERT_EQ(r.dev->startAcquisition(f.frames, f.time), 0) << r.dev->lastError();
            ASSERT_TRUE(r.waitIdle(20000));
            EXPECT_EQ(r.rec->acqEvents(), expected(f.frames)) << r.dev->lastError();
            std::lock_guard<std::mutex> l(r.rec->m);
            ASSERT_EQ(r.rec->frames.size(), f.frames) << r.dev->lastError();
            EXPECT_EQ(r.rec->readResults, std::vector<int>(f.frames, 0)) << r.dev->lastError();
            for (uint32_t i = 0; i < f.frames; ++i)
                EXPECT_EQ(r.rec->frames[i], r.pattern(from + int(i))) << "frame " << i;
        }
    }
}

inline std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A temporary folder with the settings file, and a clean simulated bus.
class TammetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ftdisim::reset();
        FtdiDev::mNameToVidPid.clear();
        char tmpl[] = "/tmp/zv_tammetXXXXXX";
        dir = mkdtemp(tmpl);
        core.dir = dir;
        settings = dir + "/tammet.ini";
    }
    void TearDown() override
    {
        ftdisim::reset();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    void writeSettings(const std::string& body)
    {
        std::ofstream(settings) << "[Settings]\n" << body;
    }
    // Polls until cond holds (bounded); its last value.
    static bool waitFor(const std::function<bool()>& cond, int ms = 15000)
    {
        for (int i = 0; i < ms; ++i) {
            if (cond())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return cond();
    }

    Core core;
    Recorder rec;
    std::string dir;
    std::string settings;
};

} // namespace tammettest
