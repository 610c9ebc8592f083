// Device log receivers that stop their run on an error, on simulated Brennor boards loaded
// by the built core: the receiver runs without the device's log lock, so its stop ends the
// run within about a frame and returns 0, whether it stops on the first error only or on
// every error the stopping run still reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brennorboard.h"
#include "brennormpx3board.h"
#include "devhost.h"
#include "ftdisim.h"
#include "zv/IDevMpx.h"

using namespace coretest;
using namespace devtest;

namespace {

using Clock = std::chrono::steady_clock;

// What the receiver saw and did; reached through its user datum.
struct Stopper {
    zv::IDevMpx* dev = nullptr;
    bool everyError = false;
    std::mutex lock;
    int errors = 0;
    std::vector<int> stopResults;
    Clock::time_point firstStop{};
    std::atomic<bool> stopReturned{false};
};

void stopOnError(uint32_t level, const char*, long user)
{
    auto* s = reinterpret_cast<Stopper*>(user);
    if (level == 0)
        return;
    bool stop;
    {
        std::lock_guard<std::mutex> hold(s->lock);
        stop = s->everyError || s->errors == 0;
        if (s->errors++ == 0)
            s->firstStop = Clock::now();
    }
    if (!stop)
        return;
    const int rc = s->dev->abortOperation();
    std::lock_guard<std::mutex> hold(s->lock);
    s->stopResults.push_back(rc);
    s->stopReturned = true;
}

enum class Board { Medipix2, Medipix3 };

struct Case {
    const char* name;
    Board board;
    bool everyError;
};

// A long series of short frames on a board that measures well at first and then fails
// every readout; the receiver stops the run at the first error, or at every one.
void runCase(const Case& c, Transcript& t, const TempAppDir& app)
{
    // A receiver or a stop that never returns ends the child here, failing the test.
    alarm(30);
    ftdisim::reset();
    std::shared_ptr<ftdisim::BrennorBoard> board;
    std::shared_ptr<ftdisim::BrennorMpx3Board> mpx3;
    const char* serial = nullptr;
    int type = 0;
    if (c.board == Board::Medipix2) {
        board = std::make_shared<ftdisim::BrennorBoard>();
        board->setModule(0, 2, ftdisim::BrennorBoard::fusesFor('E', 9, 512, true));
        serial = "Brennor Brennor TLWA X: 0081 A";
        type = ZV_DEVTYPE_MPX2;
    } else {
        mpx3 = std::make_shared<ftdisim::BrennorMpx3Board>();
        mpx3->setChannel(0, 1, 0x80, 64);
        board = mpx3;
        serial = "Brennor Brennor M3WA X: 0082 A";
        type = ZV_DEVTYPE_MPX3;
    }
    auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, serial);
    chip->setHandler(board);
    ftdisim::plug(chip);

    HostCore core(app / "zvcore.so");
    t.addf("start %d", core.start());
    zv::PtrList<zv::IDev*> list;
    core.getZarvo()->deviceListByType(&list, type);
    auto* dev = list.vect().size() == 1 ? dynamic_cast<zv::IDevMpx*>(list.vect()[0]) : nullptr;
    t.addf("device %d", dev != nullptr);
    if (dev) {
        Stopper s;
        s.dev = dev;
        s.everyError = c.everyError;
        const long user = reinterpret_cast<long>(&s);
        t.addf("register %d", dev->registerLogEvent(&stopOnError, user));
        constexpr uint32_t kFrames = 200;
        int rc = 1;
        Clock::time_point ended{};
        std::thread run([&] {
            rc = dev->doSimpleAcquisition(kFrames, 0.02, 0, nullptr);
            ended = Clock::now();
        });
        const auto giveUp = Clock::now() + std::chrono::seconds(20);
        while (dev->acqFrameCount() < 3 && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        t.addf("measured before the fault %d", dev->acqFrameCount() >= 3);
        {
            std::lock_guard<std::recursive_mutex> hold(board->lock());
            if (mpx3)
                mpx3->dropStream = true;
            else
                board->truncateReadouts = 1000000;
        }
        run.join();
        std::lock_guard<std::mutex> hold(s.lock);
        const double afterError = std::chrono::duration<double>(ended - s.firstStop).count();
        const uint32_t frames = dev->acqFrameCount();
        t.addf("run ended %d", rc != 0);
        t.addf("stopped early %d", frames < kFrames);
        // About a frame (20 ms); the bound leaves room for a loaded machine, far below the
        // seconds a stop that waits for its own run takes.
        t.addf("ended within 1.5 s of the error %d", s.errors > 0 && afterError < 1.5);
        t.addf("stops %s", s.stopResults.empty() ? "none" : s.everyError ? "some" : std::to_string(s.stopResults.size()).c_str());
        bool allZero = true;
        for (int r : s.stopResults)
            allZero = allZero && r == 0;
        t.addf("every stop 0 %d", allZero);
        if (!allZero || afterError >= 1.5)
            t.addf("detail: run %d, %d errors, %zu stops, %.3f s, %u frames, %s", rc, s.errors, s.stopResults.size(),
                   afterError, frames, dev->lastError().c_str());
        t.addf("unregister %d", dev->unregisterLogEvent(&stopOnError, user));
    }
    core.exit(0);
    alarm(0);
}

} // namespace

TEST(DevLogReceiver, AReceiverThatStopsItsRunOnAnErrorEndsItAtOnce)
{
    const std::vector<Case> cases = {
        {"Medipix2 board, stop on the first error", Board::Medipix2, false},
        {"Medipix2 board, stop on every error", Board::Medipix2, true},
        {"Medipix3 board, stop on the first error", Board::Medipix3, false},
        {"Medipix3 board, stop on every error", Board::Medipix3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppDir app;
        app.writeFile("zarvo.ini", iniWithHwlibs({ZV_BRENNOR_LIBRARY}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
        app.writeFile("brennor.ini", "[Settings]\n");
        auto out = runInChild([&](Transcript& t) { runCase(c, t, app); });
        const std::vector<std::string> expected = {"start 0",
                                                   "device 1",
                                                   "register 0",
                                                   "measured before the fault 1",
                                                   "run ended 1",
                                                   "stopped early 1",
                                                   "ended within 1.5 s of the error 1",
                                                   c.everyError ? "stops some" : "stops 1",
                                                   "every stop 0 1",
                                                   "unregister 0"};
        EXPECT_EQ(out, expected);
    }
}
