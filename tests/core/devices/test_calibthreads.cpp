// The threshold calibration of each chip family's device, changed on one thread while other
// threads ask whether the chips are calibrated, read the coefficients back and read the
// threshold in keV. Every read sees the coefficients before or after a change, whole; in the
// ThreadSanitizer tree an unordered access ends the test with a report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datamgr.h"
#include "devices/devmpx2.h"
#include "devices/devmpx3.h"
#include "devices/devtpx2.h"
#include "devices/devtpx3.h"
#include "simmpx2dev.h"
#include "simmpx3dev.h"
#include "simtpx2dev.h"
#include "simtpx3dev.h"
#include "zv/IMpxDacs.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr auto kPairTime = std::chrono::milliseconds(3000);
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr auto kPairTime = std::chrono::milliseconds(3000);
#else
constexpr auto kPairTime = std::chrono::milliseconds(1000);
#endif
#else
constexpr auto kPairTime = std::chrono::milliseconds(1000);
#endif

constexpr uint32_t kChips = 2;

// One family's device with its calibration calls. set(true) gives chip 0 the family's
// coefficients, set(false) clears them; coefficients() reads chip 0's back and answers
// 1 for the set ones, 0 for the cleared ones, -1 for a mix and -2 for a refused read.
struct Subject {
    virtual ~Subject() = default;
    virtual int set(bool calibrated) = 0;
    virtual bool calibrated(int chip) = 0;
    virtual int coefficients() = 0;
    virtual double energyThreshold() = 0;
};

int wholeOf(const std::vector<double>& got, const std::vector<double>& set)
{
    if (got == set)
        return 1;
    if (got == std::vector<double>(set.size(), 0.0))
        return 0;
    return -1;
}

struct Tpx3Subject : Subject {
    zv::DataMgr mgr;
    simhw::SimTpx3Dev hw{kChips};
    std::unique_ptr<zv::DevTpx3> dev;
    Tpx3Subject()
    {
        dev = std::make_unique<zv::DevTpx3>(&hw, &mgr);
        dev->initDevice();
    }
    ~Tpx3Subject() override { dev->closeDevice(); }
    int set(bool on) override { return dev->setThresholdCalibCoeffs(0, on ? 20.0 : 0.0, on ? 300.0 : 0.0); }
    bool calibrated(int chip) override { return dev->isThresholdCalibrated(chip); }
    int coefficients() override
    {
        double a = -1, b = -1;
        if (dev->thresholdCalibCoeffs(0, &a, &b) != 0)
            return -2;
        return wholeOf({a, b}, {20.0, 300.0});
    }
    double energyThreshold() override { return dev->threshold(0, ZV_THLFLG_ENERGY); }
};

struct Mpx3Subject : Subject {
    zv::DataMgr mgr;
    simhw::SimMpx3Dev hw{kChips, &mgr};
    std::unique_ptr<zv::DevMpx3> dev;
    int gain = 0, depth = 0;
    Mpx3Subject()
    {
        dev = std::make_unique<zv::DevMpx3>(&hw, &mgr);
        dev->initDevice();
        gain = dev->gain();
        depth = dev->counterDepth();
    }
    ~Mpx3Subject() override { dev->closeDevice(); }
    int set(bool on) override
    {
        double k[4] = {0.0, 0.0, 0.0, 0.0};
        if (on) {
            k[0] = 0.5;
            k[1] = 10.0;
            k[2] = 1.0;
            k[3] = 2.0;
        }
        return dev->setThresholdCalibCoeffs(0, 0, gain, depth, k, 4);
    }
    bool calibrated(int chip) override { return dev->isThresholdCalibrated(chip, 0); }
    int coefficients() override
    {
        std::vector<double> k(4, -1.0);
        if (dev->thresholdCalibCoeffs(0, 0, gain, depth, k.data(), k.size()) != 0)
            return -2;
        return wholeOf(k, {0.5, 10.0, 1.0, 2.0});
    }
    double energyThreshold() override { return dev->threshold(0, 0, ZV_THLFLG_ENERGY); }
};

struct Mpx2Subject : Subject {
    zv::DataMgr mgr;
    simhw::SimMpx2Dev hw{true, kChips, &mgr};
    std::unique_ptr<zv::DevMpx2> dev;
    Mpx2Subject()
    {
        dev = std::make_unique<zv::DevMpx2>(&hw, &mgr);
        dev->initDevice();
        dev->setAfterSetDacDelay(0.0);
    }
    ~Mpx2Subject() override { dev->closeDevice(); }
    int set(bool on) override
    {
        return on ? dev->setThresholdCalibCoeffs(0, 2.0, 30.0, 4.0, 5.0, 6) : dev->setThresholdCalibCoeffs(0, 0, 0, 0, 0, 0);
    }
    bool calibrated(int chip) override { return dev->isThresholdCalibrated(chip); }
    int coefficients() override
    {
        double a = -1, b = -1, w = -1, t = -1;
        uint16_t ikrum = 1;
        if (dev->thresholdCalibCoeffs(0, &a, &b, &w, &t, &ikrum) != 0)
            return -2;
        return wholeOf({a, b, w, t, static_cast<double>(ikrum)}, {2.0, 30.0, 4.0, 5.0, 6.0});
    }
    double energyThreshold() override { return dev->threshold(0, ZV_THLFLG_ENERGY); }
};

struct Tpx2Subject : Subject {
    zv::DataMgr mgr;
    simhw::SimTpx2Dev hw{kChips, &mgr};
    std::unique_ptr<zv::DevTpx2> dev;
    Tpx2Subject()
    {
        dev = std::make_unique<zv::DevTpx2>(&hw, &mgr);
        dev->initDevice();
    }
    ~Tpx2Subject() override
    {
        dev->deleteAcqData();
        dev->closeDevice();
    }
    int set(bool on) override
    {
        return on ? dev->setThresholdCalibCoeffs(0, false, -10.0, 3000.0, 1.0, 0.5)
                  : dev->setThresholdCalibCoeffs(0, false, 0, 0, 0, 0);
    }
    bool calibrated(int chip) override { return dev->isThresholdCalibrated(chip); }
    int coefficients() override
    {
        double a = -1, b = -1, c = -1, t = -1;
        if (dev->thresholdCalibCoeffs(0, false, &a, &b, &c, &t) != 0)
            return -2;
        return wholeOf({a, b, c, t}, {-10.0, 3000.0, 1.0, 0.5});
    }
    double energyThreshold() override { return dev->threshold(0, ZV_THLFLG_ENERGY); }
};

// A writer that turns chip 0's calibration on and off against three readers, each in a
// loop of its own, for the pair's time; every thread is joined before the checks.
TEST(CalibrationThreads, CoefficientWritesAgainstCalibrationReaders)
{
    struct Row {
        const char* family;
        std::function<std::unique_ptr<Subject>()> make;
    } rows[] = {
        {"Timepix3", [] { return std::unique_ptr<Subject>(new Tpx3Subject); }},
        {"Medipix3", [] { return std::unique_ptr<Subject>(new Mpx3Subject); }},
        {"Medipix2/Timepix", [] { return std::unique_ptr<Subject>(new Mpx2Subject); }},
        {"Timepix2", [] { return std::unique_ptr<Subject>(new Tpx2Subject); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.family);
        std::unique_ptr<Subject> s = row.make();
        // Chip 1 never gets coefficients: the whole device is never calibrated.
        ASSERT_FALSE(s->calibrated(0));
        ASSERT_EQ(s->set(true), 0);
        ASSERT_TRUE(s->calibrated(0));
        ASSERT_FALSE(s->calibrated(-1));
        ASSERT_EQ(s->coefficients(), 1);

        std::atomic<bool> stop{false};
        std::atomic<int> asked{0}, calibratedSeen{0}, mixed{0}, wholeReads{0}, wholeAll{0};
        std::vector<std::thread> readers;
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (s->calibrated(0))
                    ++calibratedSeen;
                if (s->calibrated(-1))
                    ++wholeAll;
                ++asked;
            }
        });
        readers.emplace_back([&] {
            while (!stop.load()) {
                const int got = s->coefficients();
                if (got == -1)
                    ++mixed;
                else if (got >= 0)
                    ++wholeReads;
            }
        });
        readers.emplace_back([&] {
            while (!stop.load())
                s->energyThreshold();
        });
        int writes = 0;
        bool on = false;
        for (const auto end = std::chrono::steady_clock::now() + kPairTime; std::chrono::steady_clock::now() < end;) {
            // A write may meet a reader holding the device for a moment and be refused.
            if (s->set(on) == 0) {
                ++writes;
                on = !on;
            }
        }
        stop = true;
        for (std::thread& reader : readers)
            reader.join();

        EXPECT_GT(writes, 0);
        EXPECT_GT(asked.load(), 0);
        EXPECT_GT(wholeReads.load(), 0);
        EXPECT_EQ(mixed.load(), 0) << "coefficients read half changed";
        EXPECT_EQ(wholeAll.load(), 0) << "a chip without coefficients counted as calibrated";
        // After the pair the device answers as before it.
        ASSERT_EQ(s->set(true), 0);
        EXPECT_TRUE(s->calibrated(0));
        EXPECT_EQ(s->coefficients(), 1);
    }
}

} // namespace
