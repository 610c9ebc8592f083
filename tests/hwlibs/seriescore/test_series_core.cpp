// Every pixel device of the simulated boards at once through the built core: the Brennor and
// Tammet libraries over the FTDI chip simulator, the FPGA-board library over simulated boards
// of the board-access kit, and the tests' simulated library, each device driven from a thread
// of its own beside busy loops on most cores. Short series with stops a few milliseconds after
// their start, immediate restarts and the core's repeats; every series that answers success
// must have handed over every frame it asked for, and a series that was not stopped must
// answer success. Event threads that wake late, as on a shared machine, are what shows the
// faults: one device alone on an idle machine does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brennorboard.h"
#include "brennormpx3board.h"
#include "brennorrowboard.h"
#include "devhost.h"
#include "ftdisim.h"
#include "mpx3board.h"
#include "okfpsim.h"
#include "ostrelboard.h"
#include "tammetboard.h"
#include "tpx3board.h"
#include "zv/IDevMpx.h"
#include "zv/IParam.h"
#include "zverrors.h"

using namespace coretest;
using namespace devtest;

namespace {

using Clock = std::chrono::steady_clock;

// Series per device at most, and the time after which no device starts another.
constexpr int kMaxSeries = 60;
constexpr double kSeriesSeconds = 8.0;
constexpr double kFrameTime = 0.001;

void plugChip(const std::string& description, std::shared_ptr<ftdisim::Handler> board)
{
    auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, description);
    chip->setHandler(std::move(board));
    ftdisim::plug(chip);
}

// One board of every kind the two FTDI libraries know, and the Brennor ladders.
void plugFtdiBoards()
{
    auto mpx2 = std::make_shared<ftdisim::BrennorBoard>();
    mpx2->setModule(0, 2, ftdisim::BrennorBoard::fusesFor('E', 9, 512, true));
    plugChip("Brennor Brennor TLWA X: 0077 A", mpx2);
    auto mpx3 = std::make_shared<ftdisim::BrennorMpx3Board>();
    mpx3->setChannel(0, 1, 0x80, 64);
    plugChip("Brennor Brennor M3WA X: 0078 A", mpx3);
    auto row = std::make_shared<ftdisim::BrennorRowBoard>();
    row->setChannel(1);
    plugChip("Brennor Brennor TRWA X: 0080 A", row);
    // Two ladders of two boards each (the library's settings name "LAD").
    for (int k = 0; k < 2; ++k) {
        auto member = std::make_shared<ftdisim::BrennorBoard>();
        member->setModule(0, k + 1, ftdisim::BrennorBoard::fusesFor('E', 9, 600 + k, true));
        plugChip("Brennor Brennor TLWA LAD: 008" + std::to_string(k + 1) + " A", member);
        auto mpx3Member = std::make_shared<ftdisim::BrennorMpx3Board>();
        mpx3Member->setChannel(0, 1, 0x80, uint16_t(66 + k));
        plugChip("Brennor Brennor M3WA LAD: 008" + std::to_string(k + 3) + " A", mpx3Member);
    }
    for (bool parallel : {false, true}) {
        auto tammet = std::make_shared<ftdisim::TammetMpx2Board>(parallel);
        tammet->fuses = {{{0x86, 0x40, 0x19}}};
        plugChip(parallel ? "Brennor Trelmo TPW: 12" : "Brennor Tammet TSW: 11", tammet);
        plugChip(parallel ? "TAMMET 3.0 Parallel: 15" : "TAMMET 3.0: 16", std::make_shared<ftdisim::OstrelBoard>(parallel));
    }
    auto tammetMpx3 = std::make_shared<ftdisim::Mpx3Board>();
    tammetMpx3->flash().busyPolls = 1;
    plugChip("Brennor Tammet M3W: 13", tammetMpx3);
    plugChip("Brennor Tammet T3W: 14", std::make_shared<ftdisim::Tpx3Board>());
}

// Boards of every family of the FPGA-board library (two multi-board modules make one device).
const char* const kFpBoards = R"({"boards": [
{"serial": "S-M3W", "deviceId": "Daskor M3W: 0003", "family": "mpx3"},
{"serial": "S-T2W", "deviceId": "Daskor T2W: 0007", "family": "tpx2"},
{"serial": "S-MTP1", "deviceId": "Elvask MTP: 0001", "family": "mtp"},
{"serial": "S-MTP2", "deviceId": "Elvask MTP: 0002", "family": "mtp"},
{"serial": "S-TPW", "deviceId": "Elvask TPW: 0042", "family": "tpxusb3"}
]}
)";

// What one device's thread measured. Frames are counted by the core's per-frame event.
struct Driver {
    zv::IDevMpx* dev = nullptr;
    std::string name;
    std::atomic<int> frames{0};
    int series = 0, stopped = 0, repeated = 0;
    long long asked = 0, got = 0;
    std::vector<std::string> faults;

    static void onFrame(long, long user) { ++reinterpret_cast<Driver*>(user)->frames; }

    void fault(const std::string& text)
    {
        if (faults.size() < 5)
            faults.push_back(text);
    }

    void run(unsigned seed, Clock::time_point until)
    {
        std::mt19937 random(seed);
        for (int s = 0; s < kMaxSeries && Clock::now() < until; ++s) {
            const uint32_t count = 1 + random() % 3;
            const bool stop = random() % 3 == 0;
            const bool repeat = random() % 5 == 0;
            const auto stopAfter = std::chrono::microseconds(random() % 3001);
            const uint32_t rounds = repeat ? 2 : 1;
            frames = 0;
            std::atomic<bool> begun{false};
            std::thread stopper;
            if (stop)
                stopper = std::thread([&] {
                    while (!begun)
                        std::this_thread::yield();
                    std::this_thread::sleep_for(stopAfter);
                    dev->abortOperation();
                });
            zv::_MpxAcqParams params{};
            params.type = ZV_ACQTYPE_FRAMES;
            params.count = count;
            params.time = kFrameTime;
            const zv::_MpxRepeatParams again{rounds, 0.0, 0, 0};
            begun = true;
            const int rc = dev->doAcquisition(&params, repeat ? &again : nullptr, nullptr);
            if (stopper.joinable())
                stopper.join();
            const int seen = frames.load();
            const long long wanted = count * rounds;
            ++series;
            stopped += stop;
            repeated += repeat;
            asked += wanted;
            got += seen;
            const std::string what = "series " + std::to_string(s) + " of " + std::to_string(count) + " x " +
                                     std::to_string(rounds) + (stop ? " stopped after " + std::to_string(stopAfter.count()) + " us" : "");
            // A stop between two series of a repeat ends the measurement as it stands: every
            // series it ran is whole.
            const bool wholeSeries = seen > 0 && seen % count == 0;
            if (rc == 0 && seen != wanted && !(stop && repeat && wholeSeries))
                fault(what + " answered 0 with " + std::to_string(seen) + " frames");
            else if (rc != 0 && !(stop && rc == ZV_ERR_ABORTED))
                fault(what + " answered " + std::to_string(rc) + " (" + dev->lastError() + ")");
            else if (seen > wanted)
                fault(what + " gave " + std::to_string(seen) + " frames");
        }
    }
};

// Spins on a thread until told to stop, so that the event threads wake late.
class BusyLoops {
public:
    explicit BusyLoops(unsigned count)
    {
        for (unsigned i = 0; i < count; ++i)
            threads.emplace_back([this] {
                unsigned long long x = 1;
                while (!done.load(std::memory_order_relaxed))
                    x = x * 6364136223846793005ull + 1442695040888963407ull;
                sink += x;
            });
    }
    ~BusyLoops()
    {
        done = true;
        for (std::thread& t : threads)
            t.join();
    }

private:
    std::atomic<bool> done{false};
    std::atomic<unsigned long long> sink{0};
    std::vector<std::thread> threads;
};

std::string fullName(zv::IDev* dev)
{
    zv::String name;
    dev->fullNameStr(&name);
    return name.str();
}

} // namespace

TEST(SeriesCore, EverySeriesOfEveryDeviceAtOnceHandsOverTheFramesItAskedFor)
{
    TempAppDir app;
    const std::string sim = copySimLib(app, "sim.so");
    app.writeFile("zarvo.ini", iniWithHwlibs({ZV_BRENNOR_LIBRARY, ZV_TAMMET_LIBRARY, ZV_VESSA_LIBRARY, sim},
                                             "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
    app.writeFile("brennor.ini", "[Settings]\nDeviceCount=1\nDevice0=LAD\n");
    for (const char* name : {"vessatpx.rbf", "vessatpx2.rbf", "vessampx3.rbf"})
        app.writeFile(name, "bitfile");
    app.writeFile("boards.json", kFpBoards);
    auto out = runInChild([&](Transcript& t) {
        ftdisim::reset();
        plugFtdiBoards();
        setenv("ZV_FP_SIM_BOARDS", (app / "boards.json").c_str(), 1);
        okfpsim::Registry::instance().loadFile(app / "boards.json");
        setenv("ZVSIMHW_DEVICES", "mpx2,mpx3,tpx3,tpx2", 1);
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::PtrList<zv::IDev*> list;
        core.getZarvo()->deviceList(&list);
        std::vector<std::unique_ptr<Driver>> drivers;
        for (zv::IDev* dev : list.vect()) {
            auto* mpx = dynamic_cast<zv::IDevMpx*>(dev);
            if (!mpx)
                continue;
            // Bursts of three frames, as many as a series asks for: the simulated board makes
            // every frame of a burst (a hundred by default), too slowly under the sanitizers.
            if (zv::IParam* burst = mpx->parameters() ? mpx->parameters()->get("BurstFrameCount") : nullptr)
                burst->setI32(3);
            auto driver = std::make_unique<Driver>();
            driver->dev = mpx;
            driver->name = std::to_string(drivers.size()) + " type " + std::to_string(dev->deviceType()) + " " +
                           fullName(dev);
            if (dev->registerEvent("AcqFinished", &Driver::onFrame, reinterpret_cast<long>(driver.get())) < 0)
                driver->fault("no frame event");
            drivers.push_back(std::move(driver));
        }
        t.addf("pixel devices %zu", drivers.size());
        {
            const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
            BusyLoops busy(cores * 3 / 4);
            const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(kSeriesSeconds));
            std::vector<std::thread> threads;
            for (size_t i = 0; i < drivers.size(); ++i)
                threads.emplace_back([&, i] { drivers[i]->run(unsigned(1000 + i), until); });
            for (std::thread& thread : threads)
                thread.join();
        }
        for (const auto& d : drivers) {
            d->dev->unregisterEvent("AcqFinished", &Driver::onFrame, reinterpret_cast<long>(d.get()));
            std::fprintf(stderr, "%s: %d series (%d stopped, %d repeated), %lld frames asked, %lld got\n",
                         d->name.c_str(), d->series, d->stopped, d->repeated, d->asked, d->got);
            if (d->series == 0)
                d->fault("no series");
            if (d->faults.empty())
                t.add(d->name + " ok");
            for (const std::string& fault : d->faults)
                t.add(d->name + " " + fault);
        }
        core.exit(0);
    });
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], "start 0");
    EXPECT_EQ(out[1], "pixel devices 19");
    for (size_t i = 2; i < out.size(); ++i)
        EXPECT_TRUE(out[i].ends_with(" ok")) << out[i];
}
