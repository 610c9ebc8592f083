// Timepix3 through the C API against the simulated hardware library, each scenario in a
// process of its own: frames of the Event+iToT mode split into their sub-frames and copied
// out, and the noisy-pixel search over planted noisy pixels (NOISY counts and integrated ToT
// in every frame, every other pixel "frame index + 1"). Only the C API is used.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <cmath>
#include <string>
#include <vector>

#include "capi_child.h"
#include "simhwlib/simcontrol.h"
#include "simtpx3dev.h"
#include "zv/IDevTpx3.h"
#include "zv/ITpx3Pixels.h"
#include "zv/IZarvo.h"

using capitest::inChild;
using capitest::lastError;
using capitest::Setup;

namespace {

constexpr uint32_t kPixels = 256 * 256;
constexpr uint16_t kNoisy = 1000;

std::vector<unsigned char> readMask()
{
    std::vector<unsigned char> mask(kPixels, 9);
    EXPECT_EQ(zvcGetPixelMaskMatrix(0, mask.data(), kPixels), 0) << lastError();
    return mask;
}

std::vector<uint32_t> indexesOf(const std::vector<uint32_t>& list, uint32_t value)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < list.size(); ++i)
        if (list[i] == value)
            out.push_back(i);
    return out;
}

} // namespace

TEST(CapiTpx3, FramesInEventAndItotMode)
{
    inChild({"tpx3", "5", false}, [] {
        ASSERT_EQ(zvcSetTimepix3Mode(0, ZV_TPX3_OPM_EVENT_ITOT), 0) << lastError();
        ASSERT_EQ(zvcMeasureMultipleFrames(0, 2, 0.001, 0), 0) << lastError();
        for (uint32_t k = 0; k < 2; ++k) {
            std::vector<double> itot(kPixels, -1);
            std::vector<uint16_t> events(kPixels, 0xFFFF);
            uint32_t size = kPixels + 5;
            ASSERT_EQ(zvcGetMeasuredFrameTpx3(0, k, itot.data(), events.data(), &size), 0) << lastError();
            // A successful copy leaves the capacity as it was.
            EXPECT_EQ(size, kPixels + 5);
            EXPECT_EQ(itot[5], kNoisy);
            EXPECT_EQ(events[5], kNoisy);
            size_t wrong = 0;
            for (uint32_t i = 0; i < kPixels; ++i)
                if (i != 5)
                    wrong += itot[i] != k + 1 || events[i] != k + 1;
            EXPECT_EQ(wrong, 0u) << "frame " << k;
        }
        std::vector<double> itot(kPixels);
        std::vector<uint16_t> events(kPixels);
        uint32_t size = 100;
        EXPECT_EQ(zvcGetMeasuredFrameTpx3(0, 0, itot.data(), events.data(), &size), -3);
        EXPECT_EQ(lastError(), "Frame data buffer size too small.");
        EXPECT_EQ(size, kPixels);
        EXPECT_EQ(zvcGetMeasuredFrameTpx3(0, 2, itot.data(), events.data(), &size), -3);
        EXPECT_EQ(lastError(), "Frame index exeeds the number of measured frames.");
        EXPECT_EQ(zvcGetMeasuredFrameTpx3(0, 0, itot.data(), nullptr, &size), -3);
        EXPECT_EQ(lastError(), "Frame data buffer cannot be NULL and size cannot be 0.");

        // The single-frame form with the copy.
        size = kPixels;
        std::fill(itot.begin(), itot.end(), -1);
        ASSERT_EQ(zvcMeasureSingleFrameTpx3(0, 0.001, itot.data(), events.data(), &size, 0), 0) << lastError();
        EXPECT_EQ(itot[0], 1.0);
        EXPECT_EQ(events[5], kNoisy);
        // The generic copy hands out the raw 64-bit words split into 16-bit ones.
        std::vector<int16_t> raw(4 * kPixels);
        size = 4 * kPixels;
        EXPECT_EQ(zvcGetMeasuredFrame(0, 0, raw.data(), &size), 0) << lastError();
        EXPECT_EQ(size, 4 * kPixels);
        // Value 1 in bits 0-13 and 14-23: 0x4001; the noisy pixel 1000 | 1000 << 14.
        EXPECT_EQ(std::vector<int16_t>(raw.begin(), raw.begin() + 4), (std::vector<int16_t>{0x4001, 0, 0, 0}));
        EXPECT_EQ(std::vector<int16_t>(raw.begin() + 20, raw.begin() + 24),
                  (std::vector<int16_t>{0x03E8, 0x00FA, 0, 0}));
    });
}

TEST(CapiTpx3, NoisyPixelsFoundAndMasked)
{
    inChild({"tpx3", "5,300,65535", false}, [] {
        // Pixel 7 was masked before: it stays masked, the noisy ones join it.
        std::vector<unsigned char> mask(kPixels, 1);
        mask[7] = 0;
        ASSERT_EQ(zvcSetPixelMaskMatrix(0, mask.data(), kPixels), 0) << lastError();
        struct Case {
            const char* what;
            double countLimit;
            double itotPercent;
            std::vector<uint32_t> noisy;
        };
        const Case cases[] = {
            // 25 % of 4000 is the planted integrated ToT.
            {"by integrated ToT", 2000, 25, {5, 300, 65535}},
            {"by events", 10, 100, {5, 300, 65535}},
            // Every pixel counts at least 1 in either frame.
            {"every pixel", 1, 100, {}},
            {"none", 1001, 26, {}},
        };
        for (const Case& c : cases) {
            std::vector<uint32_t> noisy(kPixels, 9);
            ASSERT_EQ(zvcFindNoisyPixels(0, false, noisy.data(), kPixels, c.countLimit, c.itotPercent), 0)
                << c.what << ": " << lastError();
            if (std::string(c.what) == "every pixel") {
                EXPECT_EQ(indexesOf(noisy, 1).size(), kPixels) << c.what;
            } else {
                EXPECT_EQ(indexesOf(noisy, 1), c.noisy) << c.what;
            }
            EXPECT_EQ(indexesOf(noisy, 0).size() + indexesOf(noisy, 1).size(), kPixels) << c.what;
            // Without masking, the device's mask stays as it was.
            EXPECT_EQ(readMask(), mask) << c.what;
        }

        std::vector<uint32_t> noisy(kPixels, 9);
        ASSERT_EQ(zvcFindNoisyPixels(0, true, noisy.data(), kPixels, 10, 50), 0) << lastError();
        std::vector<unsigned char> expected = mask;
        expected[5] = expected[300] = expected[65535] = 0;
        EXPECT_EQ(readMask(), expected);
        // No list wanted.
        EXPECT_EQ(zvcFindNoisyPixels(0, true, nullptr, kPixels, 10, 50), 0) << lastError();
        EXPECT_EQ(readMask(), expected);
    });
}

TEST(CapiTpx3, NoisyPixelSearchRefusesAWrongSizeBeforeMeasuring)
{
    inChild({"tpx3", "5", false}, [] {
        ASSERT_EQ(zvcMeasureMultipleFrames(0, 3, 0.001, 0), 0) << lastError();
        std::vector<uint32_t> noisy(kPixels, 9);
        EXPECT_EQ(zvcFindNoisyPixels(0, true, noisy.data(), kPixels - 1, 10, 50), -3);
        EXPECT_EQ(lastError(), "Invalid size of pixel matrix.");
        EXPECT_EQ(zvcFindNoisyPixels(0, true, noisy.data(), 0, 10, 50), -3);
        // Nothing was measured and nothing written.
        EXPECT_EQ(zvcGetMeasuredFrameCount(0), 3);
        EXPECT_EQ(noisy, std::vector<uint32_t>(kPixels, 9));
        EXPECT_EQ(zvcFindNoisyPixels(1, true, noisy.data(), kPixels, 10, 50), -2);
    });
}

TEST(CapiTpx3, CalibrateEventsAndKeepAnEnergyWindow)
{
    inChild({"tpx3", "", false}, [] {
        // Energies of ToT 10, 40, 20, (not a number), 100 with a = 2: half the ToT.
        const std::vector<ZvcTpx3Pixel> events{
            {1.0, 10.0f, 0}, {2.0, 40.0f, 1}, {3.0, 20.0f, 2}, {4.0, std::nanf(""), 3}, {5.0, 100.0f, 4}};
        std::vector<ZvcTpx3Pixel> buffer = events;
        uint32_t count = 5;
        EXPECT_EQ(zvcCalibrateTpx3PixelsAndFilter(0, buffer.data(), &count, 0, 1000), -12);
        EXPECT_EQ(count, 5u);

        auto* dev = dynamic_cast<zv::IDevTpx3*>(zvcGetIZarvo()->device(0));
        ASSERT_NE(dev, nullptr);
        const std::vector<double> a(kPixels, 2.0), zero(kPixels, 0.0);
        ASSERT_EQ(dev->setCalibrationDataAbct(0, a.data(), zero.data(), zero.data(), zero.data()), 0);

        struct Case {
            const char* what;
            double minEnergy, maxEnergy;
            std::vector<uint32_t> kept; // indexes, in order
        };
        const Case cases[] = {
            {"window with its edges", 5, 20, {0, 1, 2, 3}},
            {"every event", 0, 1000, {0, 1, 2, 3, 4}},
            {"min above max keeps what is not a number", 30, 10, {3}},
            {"above all", 60, 1000, {3}},
        };
        for (const Case& c : cases) {
            buffer = events;
            count = 5;
            ASSERT_EQ(zvcCalibrateTpx3PixelsAndFilter(0, buffer.data(), &count, c.minEnergy, c.maxEnergy), 0)
                << c.what;
            ASSERT_EQ(count, c.kept.size()) << c.what;
            for (uint32_t k = 0; k < count; ++k) {
                const ZvcTpx3Pixel& sent = events[c.kept[k]];
                EXPECT_EQ(buffer[k].index, sent.index) << c.what;
                EXPECT_EQ(buffer[k].toa, sent.toa) << c.what;
                if (std::isnan(sent.tot)) {
                    EXPECT_TRUE(std::isnan(buffer[k].tot)) << c.what;
                } else {
                    EXPECT_EQ(buffer[k].tot, sent.tot / 2) << c.what;
                }
            }
        }
        count = 5;
        EXPECT_EQ(zvcCalibrateTpx3PixelsAndFilter(0, buffer.data(), nullptr, 0, 10), -3);
        EXPECT_EQ(zvcCalibrateTpx3PixelsAndFilter(0, nullptr, &count, 0, 10), -3);
        EXPECT_EQ(lastError(), "pixels cannot be NULL");
        count = 0;
        EXPECT_EQ(zvcCalibrateTpx3PixelsAndFilter(0, buffer.data(), &count, 0, 10), 0);
        EXPECT_EQ(count, 0u);
    });
}

namespace {

// What the new-data callback saw: its calls, the datum, and the events it read then, raw and
// converted (a chunk is readable while the device announces it).
std::atomic<int> gNewDataCalls{0};
std::atomic<int64_t> gNewDataUser{0};
std::vector<zv::_RawTpx3Pixel> gReadRaw;
std::vector<zv::_Tpx3Pixel> gReadEvents;
void onNewData(int64_t, int64_t user)
{
    gNewDataUser = user;
    ++gNewDataCalls;
    uint32_t count = 0;
    if (zvcGetMeasuredTpx3PixelsCount(0, &count) != 0 || count == 0)
        return;
    std::vector<ZvcRawTpx3Pixel> raw(count);
    std::vector<ZvcTpx3Pixel> events(count);
    if (zvcGetMeasuredRawTpx3Pixels(0, raw.data(), count) == 0 && zvcGetMeasuredTpx3Pixels(0, events.data(), count) == 0) {
        gReadRaw.insert(gReadRaw.end(), raw.begin(), raw.end());
        gReadEvents.insert(gReadEvents.end(), events.begin(), events.end());
    }
    // More than there are: the copy is refused.
    std::vector<ZvcRawTpx3Pixel> more(count + 1);
    if (zvcGetMeasuredRawTpx3Pixels(0, more.data(), count + 1) != -1000)
        gReadRaw.clear();
}

bool sameEvent(const zv::_RawTpx3Pixel& a, const zv::_RawTpx3Pixel& b)
{
    return a.index == b.index && a.toa == b.toa && a.ftoa == b.ftoa && a.tot == b.tot && a.overflow == b.overflow;
}

// Rows of a ".t3pa" file after its header: row number, matrix index, ToA, ToT, FToA,
// overflow, tab-separated.
std::vector<zv::_RawTpx3Pixel> readT3pa(const std::string& path, std::vector<uint64_t>* rows)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::vector<zv::_RawTpx3Pixel> events;
    unsigned long long row, index, toa, tot, ftoa, overflow;
    while (std::getline(in, line)) {
        if (std::sscanf(line.c_str(), "%llu\t%llu\t%llu\t%llu\t%llu\t%llu", &row, &index, &toa, &tot, &ftoa,
                        &overflow) != 6)
            break;
        zv::_RawTpx3Pixel e{};
        e.index = index;
        e.toa = toa;
        e.tot = tot;
        e.ftoa = ftoa;
        e.overflow = overflow;
        events.push_back(e);
        rows->push_back(row);
    }
    return events;
}

// Records of a ".t3p" file: index u32, ToA u64, overflow u8, FToA u8, ToT u16, little-endian.
std::vector<zv::_RawTpx3Pixel> readT3p(const std::string& path, size_t* leftover)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<zv::_RawTpx3Pixel> events;
    auto le = [&](size_t at, int n) {
        uint64_t v = 0;
        for (int k = n - 1; k >= 0; --k)
            v = v << 8 | bytes[at + k];
        return v;
    };
    for (size_t at = 0; at + 16 <= bytes.size(); at += 16) {
        zv::_RawTpx3Pixel e{};
        e.index = le(at, 4);
        e.toa = le(at + 4, 8);
        e.overflow = bytes[at + 12];
        e.ftoa = bytes[at + 13];
        e.tot = le(at + 14, 2);
        events.push_back(e);
    }
    *leftover = bytes.size() % 16;
    return events;
}

} // namespace

TEST(CapiTpx3, DataDrivenMeasurementIntoPixelFiles)
{
    inChild({"tpx3", "", false}, [] {
        capitest::TempDir dir;
        std::vector<zv::_RawTpx3Pixel> sent;
        for (uint32_t n = 0; n < simhw::DD_CHUNKS * simhw::DD_EVENTS_PER_CHUNK; ++n)
            sent.push_back(simhw::ddEvent(n));

        for (const char* ext : {"t3pa", "t3p"}) {
            SCOPED_TRACE(ext);
            const std::string path = dir / (std::string("run.") + ext);
            gNewDataCalls = 0;
            ASSERT_EQ(zvcMeasureT3feedDrivenMode(0, 0.2, path.c_str(), 0, &onNewData, 42), 0) << lastError();
            EXPECT_GE(gNewDataCalls.load(), 1);
            EXPECT_EQ(gNewDataUser.load(), 42);
            std::vector<zv::_RawTpx3Pixel> written;
            if (std::string(ext) == "t3pa") {
                std::vector<uint64_t> rows;
                written = readT3pa(path, &rows);
                for (uint64_t i = 0; i < rows.size(); ++i)
                    EXPECT_EQ(rows[i], i);
            } else {
                size_t leftover = 99;
                written = readT3p(path, &leftover);
                EXPECT_EQ(leftover, 0u);
            }
            ASSERT_EQ(written.size(), sent.size());
            for (size_t i = 0; i < sent.size(); ++i)
                EXPECT_TRUE(sameEvent(written[i], sent[i])) << "event " << i;
        }

        // The callback belonged to the measurement.
        gNewDataCalls = 0;
        ASSERT_EQ(zvcMeasureT3feedDrivenMode(0, 0.2, (dir / "again.t3pa").c_str(), 0, nullptr, 0), 0) << lastError();
        EXPECT_EQ(gNewDataCalls.load(), 0);

        // Every event was readable while its chunk was announced: raw, and converted (ToA in
        // ns from the 25 ns and 1.5625 ns steps). Runs of both files.
        ASSERT_EQ(gReadRaw.size(), 2 * sent.size());
        ASSERT_EQ(gReadEvents.size(), 2 * sent.size());
        for (size_t i = 0; i < gReadRaw.size(); ++i) {
            const zv::_RawTpx3Pixel& s = sent[i % sent.size()];
            EXPECT_TRUE(sameEvent(gReadRaw[i], s)) << i;
            EXPECT_EQ(gReadEvents[i].index, s.index) << i;
            EXPECT_EQ(gReadEvents[i].tot, float(s.tot)) << i;
            EXPECT_DOUBLE_EQ(gReadEvents[i].toa, 25.0 * double(s.toa) - 1.5625 * double(s.ftoa)) << i;
        }
        // The run's last chunk (its last events) stays readable after the call, with or
        // without a callback; more events than it holds are refused by both copies, which
        // then write nothing.
        uint32_t count = 0;
        EXPECT_EQ(zvcGetMeasuredTpx3PixelsCount(0, &count), 0);
        ASSERT_GT(count, 0u);
        ASSERT_LE(count, sent.size());
        const size_t first = sent.size() - count;
        std::vector<ZvcRawTpx3Pixel> raw(count + 1);
        std::vector<ZvcTpx3Pixel> events(count + 1, ZvcTpx3Pixel{-1.0, -1.0f, 7});
        ASSERT_EQ(zvcGetMeasuredRawTpx3Pixels(0, raw.data(), count), 0) << lastError();
        ASSERT_EQ(zvcGetMeasuredTpx3Pixels(0, events.data(), count), 0) << lastError();
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_TRUE(sameEvent(raw[i], sent[first + i])) << i;
            EXPECT_EQ(events[i].index, sent[first + i].index) << i;
        }
        const std::string tooMany = "Pixel count too big (" + std::to_string(count + 1) + " > " + std::to_string(count) + ")";
        events.assign(count + 1, ZvcTpx3Pixel{-1.0, -1.0f, 7});
        EXPECT_EQ(zvcGetMeasuredTpx3Pixels(0, events.data(), count + 1), -1000);
        EXPECT_EQ(lastError(), tooMany);
        EXPECT_EQ(events[0].index, 7u);
        EXPECT_EQ(zvcGetMeasuredRawTpx3Pixels(0, nullptr, 1), -3);
        EXPECT_EQ(zvcGetMeasuredRawTpx3Pixels(0, raw.data(), count + 1), -1000);
        EXPECT_EQ(lastError(), tooMany);

        // Until the next measurement on the device.
        ASSERT_EQ(zvcMeasureMultipleFrames(0, 1, 0.001, 0), 0) << lastError();
        EXPECT_EQ(zvcGetMeasuredTpx3PixelsCount(0, &count), 0);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(zvcGetMeasuredTpx3Pixels(0, events.data(), 1), -1000);
        EXPECT_EQ(lastError(), "No pixels measured.");

        // Refusals: no file name; the device's own code in the Event+iToT mode.
        EXPECT_EQ(zvcMeasureT3feedDrivenMode(0, 0.2, nullptr, 0, nullptr, 0), -3);
        EXPECT_EQ(lastError(), "fileName cannot be NULL");
        ASSERT_EQ(zvcSetTimepix3Mode(0, ZV_TPX3_OPM_EVENT_ITOT), 0);
        EXPECT_EQ(zvcMeasureT3feedDrivenMode(0, 0.2, (dir / "x.t3pa").c_str(), 0, nullptr, 0), -1005);
        EXPECT_EQ(lastError(), "Event+iTOT mode cannot be used in Data Driven mode !");
    });
}

TEST(CapiTpx3, FramesWithoutTheExpectedSubFrames)
{
    inChild({"tpx3", "", false}, [] {
        auto* dev = dynamic_cast<zv::IDevTpx3*>(zvcGetIZarvo()->device(0));
        ASSERT_NE(dev, nullptr);
        struct Case {
            const char* what;
            int mode;
            bool convertToa;
            const char* error;
        };
        const Case cases[] = {
            // ToT alone: the words become the frame, without sub-frames.
            {"ToT without ToA", ZV_TPX3_OPM_TOT_NOTOA, true, "Unexpected number of subframes (0) for Timepix3"},
            // ToA left as counter values is not a time.
            {"ToA as counts", ZV_TPX3_OPM_TOA, false, "Unexpected sub frames type"},
        };
        for (const Case& c : cases) {
            ASSERT_EQ(zvcSetTimepix3Mode(0, c.mode), 0) << c.what << lastError();
            dev->setConvertToaTime(c.convertToa);
            ASSERT_EQ(zvcMeasureMultipleFrames(0, 1, 0.001, 0), 0) << c.what << lastError();
            std::vector<double> first(kPixels, -1);
            std::vector<uint16_t> second(kPixels, 0xFFFF);
            uint32_t size = kPixels;
            EXPECT_EQ(zvcGetMeasuredFrameTpx3(0, 0, first.data(), second.data(), &size), -1000) << c.what;
            EXPECT_EQ(lastError(), c.error) << c.what;
            EXPECT_EQ(second, std::vector<uint16_t>(kPixels, 0xFFFF)) << c.what;
            // The single-frame form passes the copy's code on.
            EXPECT_EQ(zvcMeasureSingleFrameTpx3(0, 0.001, first.data(), second.data(), &size, 0), -1000) << c.what;
        }
        // With ToA as a time the same mode copies.
        dev->setConvertToaTime(true);
        ASSERT_EQ(zvcMeasureMultipleFrames(0, 1, 0.001, 0), 0) << lastError();
        std::vector<double> toa(kPixels, -1);
        std::vector<uint16_t> untouched(kPixels, 0xFFFF);
        uint32_t size = kPixels;
        EXPECT_EQ(zvcGetMeasuredFrameTpx3(0, 0, toa.data(), untouched.data(), &size), 0) << lastError();
        EXPECT_EQ(untouched, std::vector<uint16_t>(kPixels, 0xFFFF));
    });
}

TEST(CapiTpx3, DataDrivenRunWithoutEventsLeavesNothingToCopy)
{
    inChild({"tpx3", "", false}, [] {
        simhw::ISimDev* sim = simhw::control(zvcGetIZarvo()->device(0)->privateInterface());
        auto* chips = sim ? dynamic_cast<simhw::SimTpx3Dev*>(sim->hwDevice()) : nullptr;
        ASSERT_NE(chips, nullptr);
        chips->chunkCount = 0;
        capitest::TempDir dir;
        ASSERT_EQ(zvcMeasureT3feedDrivenMode(0, 0.2, (dir / "empty.t3pa").c_str(), 0, nullptr, 0), 0) << lastError();
        uint32_t count = 99;
        EXPECT_EQ(zvcGetMeasuredTpx3PixelsCount(0, &count), 0);
        EXPECT_EQ(count, 0u);
        // Each copy gives its error and says why, whatever failed before.
        ZvcTpx3Pixel event{-1.0, -1.0f, 7};
        ZvcRawTpx3Pixel raw{};
        struct Case {
            const char* what;
            std::function<int()> copy;
        };
        const Case cases[] = {
            {"converted", [&] { return zvcGetMeasuredTpx3Pixels(0, &event, 1); }},
            {"raw", [&] { return zvcGetMeasuredRawTpx3Pixels(0, &raw, 1); }},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(zvcMeasureT3feedDrivenMode(0, 0.2, nullptr, 0, nullptr, 0), -3);
            EXPECT_EQ(c.copy(), -1000) << c.what;
            EXPECT_EQ(lastError(), "No pixels measured.") << c.what;
        }
        EXPECT_EQ(event.index, 7u);
        // Nothing asked of nothing is no failure.
        EXPECT_EQ(zvcGetMeasuredTpx3Pixels(0, &event, 0), 0);
    });
}
