// The Brennor library loaded by the built core from a temporary "zarvo.ini", over a simulated
// board: the board becomes a core Medipix2 device with its chip IDs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "brennorboard.h"
#include "brennormpx3board.h"
#include "brennorrowboard.h"
#include "brennoroldboard.h"
#include "devhost.h"
#include "ftdisim.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"

using namespace coretest;
using namespace devtest;

TEST(BrennorCore, BoardBecomesACoreMedipix2Device)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", iniWithHwlibs({ZV_BRENNOR_LIBRARY}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
    auto out = runInChild([&](Transcript& t) {
        ftdisim::reset();
        auto board = std::make_shared<ftdisim::BrennorBoard>();
        board->setModule(0, 2, ftdisim::BrennorBoard::fusesFor('E', 9, 512, true));
        auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, "Brennor Brennor TLWA X: 0077 A");
        chip->setHandler(board);
        ftdisim::plug(chip);

        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        zv::PtrList<zv::IDev*> list;
        zarvo->deviceListByType(&list, ZV_DEVTYPE_MPX2);
        t.addf("devices %zu", list.vect().size());
        if (list.vect().size() == 1) {
            auto* dev = dynamic_cast<zv::IDevMpx*>(list.vect()[0]);
            t.addf("medipix %d", dev != nullptr);
            if (dev) {
                zv::StrList ids;
                dev->chipIDsList(&ids);
                for (const std::string& id : ids.vect())
                    t.add("chip " + id);
            }
        }
        core.exit(0);
    });
    const std::vector<std::string> expected = {"start 0", "devices 1", "medipix 1", "chip E09-W0512", "chip E09-W0512"};
    EXPECT_EQ(out, expected);
}

// A stand-alone Medipix3 board becomes a core Medipix3 device that measures two frames.
TEST(BrennorCore, Medipix3BoardMeasuresThroughTheCore)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", iniWithHwlibs({ZV_BRENNOR_LIBRARY}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
    app.writeFile("brennor.ini", "[Settings]\n");
    auto out = runInChild([&](Transcript& t) {
        ftdisim::reset();
        auto board = std::make_shared<ftdisim::BrennorMpx3Board>();
        board->setChannel(0, 1, 0x80, 64);
        board->setChannel(1, 1, 0x92, 65);
        for (int i = 0; i < 65536; ++i)
            board->channels[1].counters[0][0][size_t(i)] = 0; // state 0 is count 0
        auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, "Brennor Brennor M3WA X: 0078 A");
        chip->setHandler(board);
        ftdisim::plug(chip);

        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        zv::PtrList<zv::IDev*> list;
        zarvo->deviceListByType(&list, ZV_DEVTYPE_MPX3);
        t.addf("devices %zu", list.vect().size());
        if (list.vect().size() == 1) {
            auto* dev = dynamic_cast<zv::IDevMpx*>(list.vect()[0]);
            if (dev) {
                zv::StrList ids;
                dev->chipIDsList(&ids);
                for (const std::string& id : ids.vect())
                    t.add("chip " + id);
                t.addf("acquisition %d", dev->doSimpleAcquisition(2, 0.05, 0, nullptr));
                t.addf("frames %u", dev->acqFrameCount());
                if (zv::IMpxFrame* frame = dev->lastAcqFrameRefInc()) {
                    t.addf("width %u", frame->width());
                    frame->decRefCount();
                }
            }
        }
        core.exit(0);
    });
    const std::vector<std::string> expected = {"start 0",      "devices 1",     "chip H00-W0064", "chip I02-W0065",
                                               "acquisition 0", "frames 2",     "width 512"};
    EXPECT_EQ(out, expected);
}

// A stand-alone Medipix2 board measures a series of three frames through the core.
TEST(BrennorCore, Medipix2BoardMeasuresThroughTheCore)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", iniWithHwlibs({ZV_BRENNOR_LIBRARY}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
    auto out = runInChild([&](Transcript& t) {
        ftdisim::reset();
        auto board = std::make_shared<ftdisim::BrennorBoard>();
        board->setModule(0, 2, ftdisim::BrennorBoard::fusesFor('E', 9, 512, true));
        auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, "Brennor Brennor TLWA X: 0079 A");
        chip->setHandler(board);
        ftdisim::plug(chip);

        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        zv::PtrList<zv::IDev*> list;
        zarvo->deviceListByType(&list, ZV_DEVTYPE_MPX2);
        if (list.vect().size() == 1) {
            if (auto* dev = dynamic_cast<zv::IDevMpx*>(list.vect()[0])) {
                t.addf("acquisition %d", dev->doSimpleAcquisition(3, 0.01, 0, nullptr));
                t.addf("frames %u", dev->acqFrameCount());
                if (zv::IMpxFrame* frame = dev->lastAcqFrameRefInc()) {
                    t.addf("width %u", frame->width());
                    t.addf("bias metadata %d", frame->metaData("BiasVoltageSense") != nullptr);
                    frame->decRefCount();
                }
            }
        }
        core.exit(0);
    });
    const std::vector<std::string> expected = {"start 0", "acquisition 0", "frames 3", "width 512", "bias metadata 1"};
    EXPECT_EQ(out, expected);
}

// Two old-firmware readouts (OldDevices with a device text) form one core Medipix2 device that
// lists their chips in readout order and measures a series of two frames.
TEST(BrennorCore, OldReadoutsMeasureAsOneDeviceThroughTheCore)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", iniWithHwlibs({ZV_BRENNOR_LIBRARY}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
    app.writeFile("brennor.ini", "[Settings]\nOldDevices=true\nDeviceCount=1\nDevice0=OBRIX\n"
                                 "[0001]\nModuleCount=1\nModule0=2\nFirstSwitchDelay=0\n"
                                 "[0002]\nModuleCount=1\nModule0=4\nFirstSwitchDelay=0\n");
    auto out = runInChild([&](Transcript& t) {
        ftdisim::reset();
        auto a = std::make_shared<ftdisim::BrennorOldBoard>();
        a->setModule(2, 2, ftdisim::BrennorBoard::fusesFor('E', 9, 512, true));
        auto b = std::make_shared<ftdisim::BrennorOldBoard>();
        b->setModule(4, 1, ftdisim::BrennorBoard::fusesFor('F', 3, 77, true));
        for (auto [desc, board] : {std::pair{"MPX2 OBRIX X: 0001", a}, std::pair{"MPX2 OBRIX X: 0002", b}}) {
            auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, desc);
            chip->setHandler(board);
            ftdisim::plug(chip);
        }

        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        zv::PtrList<zv::IDev*> list;
        zarvo->deviceListByType(&list, ZV_DEVTYPE_MPX2);
        t.addf("devices %zu", list.vect().size());
        if (list.vect().size() == 1) {
            if (auto* dev = dynamic_cast<zv::IDevMpx*>(list.vect()[0])) {
                zv::StrList ids;
                dev->chipIDsList(&ids);
                for (const std::string& id : ids.vect())
                    t.add("chip " + id);
                t.addf("acquisition %d", dev->doSimpleAcquisition(2, 0.01, 0, nullptr));
                t.addf("frames %u", dev->acqFrameCount());
                t.addf("exposures %d %d", a->exposures(), b->exposures());
            }
        }
        core.exit(0);
    });
    const std::vector<std::string> expected = {"start 0",        "devices 1",       "chip E09-W0512",
                                               "chip E09-W0512", "chip F03-W0077",  "acquisition 0",
                                               "frames 2",       "exposures 2 2"};
    EXPECT_EQ(out, expected);
}

// Two boards that the settings group into a ladder become one core Medipix2 device with the
// chips of both, which measures a series through the core.
TEST(BrennorCore, LadderMeasuresThroughTheCore)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", iniWithHwlibs({ZV_BRENNOR_LIBRARY}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
    app.writeFile("brennor.ini", "[Settings]\nDeviceCount=1\nDevice0=LAD\n");
    auto out = runInChild([&](Transcript& t) {
        ftdisim::reset();
        std::vector<std::shared_ptr<ftdisim::BrennorBoard>> boards;
        for (int k = 0; k < 2; ++k) {
            auto board = std::make_shared<ftdisim::BrennorBoard>();
            board->setModule(0, k + 1, ftdisim::BrennorBoard::fusesFor('E', 9, 600 + k, true));
            auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010,
                                                        "Brennor Brennor TLWA LAD: 008" + std::to_string(k) + " A");
            chip->setHandler(board);
            ftdisim::plug(chip);
            boards.push_back(board);
        }

        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        zv::PtrList<zv::IDev*> list;
        zarvo->deviceListByType(&list, ZV_DEVTYPE_MPX2);
        t.addf("devices %zu", list.vect().size());
        if (list.vect().size() == 1) {
            if (auto* dev = dynamic_cast<zv::IDevMpx*>(list.vect()[0])) {
                zv::StrList ids;
                dev->chipIDsList(&ids);
                for (const std::string& id : ids.vect())
                    t.add("chip " + id);
                t.addf("acquisition %d", dev->doSimpleAcquisition(2, 0.01, 0, nullptr));
                t.addf("frames %u", dev->acqFrameCount());
                if (zv::IMpxFrame* frame = dev->lastAcqFrameRefInc()) {
                    t.addf("pixels %u", frame->width() * frame->height());
                    frame->decRefCount();
                }
            }
        }
        core.exit(0);
    });
    const std::vector<std::string> expected = {"start 0",        "devices 1",      "chip E09-W0600", "chip E09-W0601",
                                               "chip E09-W0601", "acquisition 0",  "frames 2",       "pixels 196608"};
    EXPECT_EQ(out, expected);
}

// A row board measures ordinary frames and a TDI series with row timing through the core.
TEST(BrennorCore, RowBoardMeasuresFramesAndTdiThroughTheCore)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", iniWithHwlibs({ZV_BRENNOR_LIBRARY}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
    auto out = runInChild([&](Transcript& t) {
        ftdisim::reset();
        auto board = std::make_shared<ftdisim::BrennorRowBoard>();
        board->setChannel(1);
        board->setChannel(6);
        auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, "Brennor Brennor TRWA X: 0080 A");
        chip->setHandler(board);
        ftdisim::plug(chip);

        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        zv::PtrList<zv::IDev*> list;
        zarvo->deviceListByType(&list, ZV_DEVTYPE_MPX2);
        if (list.vect().size() == 1) {
            if (auto* dev = dynamic_cast<zv::IDevMpx*>(list.vect()[0])) {
                t.addf("tdi supported %d", (dev->supportedAcqModes() & ZV_ACQMODE_TDI) != 0);
                t.addf("acquisition %d", dev->doSimpleAcquisition(2, 0.01, 0, nullptr));
                t.addf("frames %u", dev->acqFrameCount());
                t.addf("tdi %d", dev->doAdvancedAcquisition(2, 0.0256, ZV_ACQTYPE_FRAMES, ZV_ACQMODE_TDI, 0, 0, nullptr));
                t.addf("frames %u", dev->acqFrameCount());
                if (zv::IMpxFrame* frame = dev->lastAcqFrameRefInc()) {
                    t.addf("width %u", frame->width());
                    t.addf("row times %d", frame->metaData("RowStartTimes") != nullptr);
                    frame->decRefCount();
                }
            }
        }
        core.exit(0);
    });
    const std::vector<std::string> expected = {"start 0", "tdi supported 1", "acquisition 0", "frames 2",
                                               "tdi 0",   "frames 2",        "width 512",     "row times 1"};
    EXPECT_EQ(out, expected);
}


// A stop during a series, through the core: the core's abort stops the board once, and the
// series ends within about a frame with the abort as its result, not at the core's own limit
// for a board that stays silent (which a lost first stop left to end the run seconds later).
TEST(BrennorCore, FirstStopEndsTheSeriesWithinAFrame)
{
    constexpr double kFrame = 1.0;
    struct Board {
        const char* name;
        int type;
        std::function<std::shared_ptr<ftdisim::Handler>()> make;
        const char* description;
    };
    const Board boards[] = {
        {"Medipix3", ZV_DEVTYPE_MPX3,
         [] {
             auto board = std::make_shared<ftdisim::BrennorMpx3Board>();
             board->setChannel(0, 1, 0x80, 64);
             return std::shared_ptr<ftdisim::Handler>(board);
         },
         "Brennor Brennor M3WA X: 0091 A"},
        {"Medipix2", ZV_DEVTYPE_MPX2,
         [] {
             auto board = std::make_shared<ftdisim::BrennorBoard>();
             board->setModule(0, 2, ftdisim::BrennorBoard::fusesFor('E', 9, 512, true));
             return std::shared_ptr<ftdisim::Handler>(board);
         },
         "Brennor Brennor TLWA X: 0092 A"},
    };
    for (const Board& b : boards) {
        TempAppDir app;
        app.writeFile("zarvo.ini",
                      iniWithHwlibs({ZV_BRENNOR_LIBRARY}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
        app.writeFile("brennor.ini", "[Settings]\n");
        auto out = runInChild([&](Transcript& t) {
            ftdisim::reset();
            auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, b.description);
            chip->setHandler(b.make());
            ftdisim::plug(chip);
            HostCore core(app / "zvcore.so");
            t.addf("start %d", core.start());
            zv::PtrList<zv::IDev*> list;
            core.getZarvo()->deviceListByType(&list, b.type);
            auto* dev = list.vect().size() == 1 ? dynamic_cast<zv::IDevMpx*>(list.vect()[0]) : nullptr;
            if (!dev) {
                t.add("no device");
                core.exit(0);
                return;
            }
            // Twice, so that the stop of one series does not linger into the next.
            for (int series = 0; series < 2; ++series) {
                std::atomic<int> result{1};
                std::thread run([&] { result = dev->doSimpleAcquisition(20, kFrame, 0, nullptr); });
                // Well inside the second exposure.
                std::this_thread::sleep_for(std::chrono::duration<double>(kFrame * 1.5));
                const auto stopped = std::chrono::steady_clock::now();
                t.addf("abort %d", dev->abortOperation());
                run.join();
                const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
                t.addf("result %d", result.load());
                t.addf("within a frame %d", took < kFrame);
                if (took >= kFrame)
                    t.addf("took %.2f s: %s", took, dev->lastError().c_str());
                t.addf("frames below 3 %d", dev->acqFrameCount() < 3);
            }
            core.exit(0);
        });
        const std::vector<std::string> expected = {"start 0",          "abort 0",           "result -1007",
                                                   "within a frame 1", "frames below 3 1",  "abort 0",
                                                   "result -1007",     "within a frame 1",  "frames below 3 1"};
        EXPECT_EQ(out, expected) << b.name;
    }
}

namespace {

// A device as the library plans it, on the simulated bus: its boards (description and model),
// the settings that make them one device, the board that leaves the bus and the command that
// starts that board's frame.
struct ReturningDevice {
    const char* what;
    std::string settings;
    std::vector<std::pair<std::string, std::function<std::shared_ptr<ftdisim::Handler>()>>> boards;
    size_t leaving = 0;
    std::vector<uint8_t> frameStart = {0x55, 0x02, 0x05, 0x01};
};

std::vector<std::string> chipIds(zv::IDevMpx* dev)
{
    zv::StrList ids;
    dev->chipIDsList(&ids);
    return ids.vect();
}

// The device's boards are plugged after the start and found by a refresh; a DAC and a mask
// are set and a series measures. Then its leaving board drops off the bus and comes back
// with the same description (a new enumeration: the old handle stays dead), between two
// series or at a series' first frame; the series fails (unless the library's own recovery
// reopened the board during the frame) until a refresh, which opens the device anew; it
// then measures again with the DAC and the mask it had.
void expectReopenedByARefresh(const ReturningDevice& device)
{
    for (const bool atFirstFrame : {false, true}) {
        SCOPED_TRACE(std::string(device.what) + (atFirstFrame ? ", at the first frame" : ", between series"));
        TempAppDir app;
        app.writeFile("zarvo.ini",
                      iniWithHwlibs({ZV_BRENNOR_LIBRARY}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
        app.writeFile("brennor.ini", device.settings);
        auto out = runInChild([&](Transcript& t) {
            ftdisim::reset();
            std::vector<std::shared_ptr<ftdisim::Chip>> chips;
            for (const auto& [description, board] : device.boards) {
                chips.push_back(std::make_shared<ftdisim::Chip>(0x0403, 0x6010, description));
                chips.back()->setHandler(board());
            }
            const std::shared_ptr<ftdisim::Chip> leaving = chips.at(device.leaving);
            HostCore core(app / "zvcore.so");
            t.addf("start %d", core.start());
            zv::IZarvo* zarvo = core.getZarvo();
            const auto first = [&]() -> zv::IDevMpx* {
                zv::PtrList<zv::IDev*> list;
                zarvo->deviceList(&list);
                for (zv::IDev* dev : list.vect())
                    if (auto* mpx = dynamic_cast<zv::IDevMpx*>(dev))
                        return mpx;
                return nullptr;
            };
            t.addf("devices before the boards %d", first() != nullptr);
            for (const auto& chip : chips)
                ftdisim::plug(chip);
            t.addf("refresh %d", zarvo->refreshDevices());
            zv::IDevMpx* dev = first();
            if (!dev) {
                t.add("not found by the refresh");
                core.exit(0);
                return;
            }
            zv::IMpxDacs* dacs = dev->createCopyOfDacs();
            const int value = dacs->dac(0, 0) == 77 ? 78 : 77;
            dacs->setDac(0, 0, value);
            t.addf("set dacs %d", dev->setDacs(dacs));
            dacs->destroy();
            zv::IMpxPixCfg* cfg = dev->createCopyOfPixCfg();
            cfg->mask(4321, true);
            t.addf("set mask %d", dev->setPixCfg(cfg));
            cfg->destroy();
            t.addf("before %d", dev->doSimpleAcquisition(1, 0.01, 0, nullptr));
            const std::vector<std::string> chipsBefore = chipIds(dev);
            if (atFirstFrame) {
                // Set as the frame's start command reaches the board.
                ftdisim::Faults gone;
                gone.reenumerate = true;
                leaving->armFaults(device.frameStart, gone);
            } else {
                ftdisim::unplug(leaving);
                ftdisim::plug(leaving);
            }
            const int faulted = dev->doSimpleAcquisition(1, 0.01, 0, nullptr);
            // At a frame the library's own recovery may reopen the board at once.
            if (atFirstFrame)
                t.addf("faulted series ended, the fault %s", leaving->faultsFired() ? "met" : "not met");
            else
                t.addf("back, not refreshed %d", faulted == 0 ? 0 : -1);
            t.addf("refresh %d", zarvo->refreshDevices());
            dev = first();
            if (!dev) {
                t.add("gone after the refresh");
                core.exit(0);
                return;
            }
            t.addf("chips %s", chipIds(dev) == chipsBefore ? "in their order" : "changed");
            t.addf("after %d", dev->doSimpleAcquisition(2, 0.01, 0, nullptr));
            zv::IMpxFrame* frame = dev->lastAcqFrameRefInc();
            t.addf("after frame %s", frame ? "kept" : "missing");
            if (frame)
                frame->decRefCount();
            t.addf("dac %s", dev->dacs()->dac(0, 0) == value ? "kept" : "lost");
            t.addf("pixel %s", dev->pixCfg()->isMasked(4321) ? "masked" : "lost");
            t.addf("others %s", dev->pixCfg()->isMasked(4322) ? "masked" : "unmasked");
            core.exit(0);
        });
        const std::vector<std::string> expected = {
            "start 0",
            "devices before the boards 0",
            "refresh 0",
            "set dacs 0",
            "set mask 0",
            "before 0",
            atFirstFrame ? "faulted series ended, the fault met" : "back, not refreshed -1",
            "refresh 0",
            "chips in their order",
            "after 0",
            "after frame kept",
            "dac kept",
            "pixel masked",
            "others unmasked"};
        EXPECT_EQ(out, expected);
    }
}

// One chip (the configuration is kept by chip ID, and a module's chips share one).
std::shared_ptr<ftdisim::Handler> mpx2Board(int wafer)
{
    auto board = std::make_shared<ftdisim::BrennorBoard>();
    board->setModule(0, 1, ftdisim::BrennorBoard::fusesFor('E', 9, wafer, true));
    return board;
}

std::shared_ptr<ftdisim::Handler> mpx3Board(uint8_t x, int wafer)
{
    auto board = std::make_shared<ftdisim::BrennorMpx3Board>();
    board->setChannel(0, 1, x, wafer);
    board->setChannel(1, 1, uint8_t(x + 0x12), wafer + 1);
    return board;
}

} // namespace

// A board of each single-board kind.
TEST(BrennorCore, BoardBackOnTheBusIsOpenedAnewByARefreshWithItsConfiguration)
{
    const ReturningDevice devices[] = {
        {"Medipix2 board", "[Settings]\n", {{"Brennor Brennor TLWA X: 0079 A", [] { return mpx2Board(512); }}}},
        {"Medipix3 board", "[Settings]\n", {{"Brennor Brennor M3WA X: 0078 A", [] { return mpx3Board(0x80, 64); }}}},
        {"row board",
         "[Settings]\n",
         {{"Brennor Brennor TRWA X: 0080 A", [] {
               auto board = std::make_shared<ftdisim::BrennorRowBoard>();
               board->setChannel(1);
               board->setChannel(6, ftdisim::BrennorRowBoard::fusesFor('D', 11, 301, true));
               return std::shared_ptr<ftdisim::Handler>(board);
           }}}},
    };
    for (const ReturningDevice& device : devices)
        expectReopenedByARefresh(device);
}

// A device of several boards, one of which leaves the bus: the ladders of each kind and the
// old-firmware readouts. It is opened anew once every board is back.
TEST(BrennorCore, LadderBackOnTheBusIsOpenedAnewByARefreshWithItsConfiguration)
{
    const ReturningDevice devices[] = {
        {"Medipix2 ladder",
         "[Settings]\nDeviceCount=1\nDevice0=LAD\n",
         {{"Brennor Brennor TLWA LAD: 0081 A", [] { return mpx2Board(601); }},
          {"Brennor Brennor TLWA LAD: 0082 A", [] { return mpx2Board(602); }}}},
        {"Medipix3 ladder",
         "[Settings]\nDeviceCount=1\nDevice0=LAD\nModule2=0\nModule3=0\nModule4=0\n",
         {{"Brennor Brennor M3WA LAD: 0083 A", [] { return mpx3Board(0x11, 501); }},
          {"Brennor Brennor M3WA LAD: 0084 A", [] { return mpx3Board(0x21, 601); }}}},
        {"old-firmware readouts",
         "[Settings]\nOldDevices=true\nDeviceCount=1\nDevice0=OBRIX\n"
         "[0001]\nModuleCount=1\nModule0=2\nFirstSwitchDelay=0\n"
         "[0002]\nModuleCount=1\nModule0=4\nFirstSwitchDelay=0\n",
         {{"MPX2 OBRIX X: 0001",
           [] {
               auto board = std::make_shared<ftdisim::BrennorOldBoard>();
               board->setModule(2, 1, ftdisim::BrennorBoard::fusesFor('E', 9, 512, true));
               return std::shared_ptr<ftdisim::Handler>(board);
           }},
          {"MPX2 OBRIX X: 0002",
           [] {
               auto board = std::make_shared<ftdisim::BrennorOldBoard>();
               board->setModule(4, 1, ftdisim::BrennorBoard::fusesFor('F', 3, 77, true));
               return std::shared_ptr<ftdisim::Handler>(board);
           }}},
         0,
         {0x55, 0x22, 0x40, 0x00, 0x00}},
    };
    for (const ReturningDevice& device : devices)
        expectReopenedByARefresh(device);
}

namespace {

// The devices the core lists, each as its chip IDs ("E09-W0512 F03-W0077"), in list order.
std::string listed(zv::IZarvo* zarvo)
{
    zv::PtrList<zv::IDev*> list;
    zarvo->deviceList(&list);
    std::string out;
    for (zv::IDev* dev : list.vect()) {
        auto* mpx = dynamic_cast<zv::IDevMpx*>(dev);
        if (!mpx)
            continue;
        std::string ids;
        for (const std::string& id : chipIds(mpx))
            ids += (ids.empty() ? "" : " ") + id;
        out += (out.empty() ? "[" : " [") + ids + "]";
    }
    return out.empty() ? "none" : out;
}

// "zarvo.ini" loading this library and the Tammet library, in either order.
std::string bothLibraries(bool tammetFirst)
{
    const std::vector<std::string> libs = tammetFirst
                                              ? std::vector<std::string>{ZV_TAMMET_LIBRARY, ZV_BRENNOR_LIBRARY}
                                              : std::vector<std::string>{ZV_BRENNOR_LIBRARY, ZV_TAMMET_LIBRARY};
    return iniWithHwlibs(libs, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n");
}

} // namespace

// Devices of several boards (the old-firmware readouts, a Medipix2 ladder) with the Tammet
// library loaded beside the Brennor library, in both orders: replugged in either order, one
// board back for a refresh before the other, or a board whose first reopening fails, the
// device is never listed short, no board becomes a device of the other library, and it comes
// back whole, with its chips in their order, once every board is back; it then measures.
TEST(BrennorCore, DevicesOfSeveralBoardsComeBackWholeBesideTheTammetLibrary)
{
    struct Board {
        const char* description;
        std::function<std::shared_ptr<ftdisim::Handler>()> make;
    };
    const std::vector<Board> oldBoards = {
        {"MPX2 OBRIX X: 0001",
         [] {
             auto board = std::make_shared<ftdisim::BrennorOldBoard>();
             board->setModule(2, 1, ftdisim::BrennorBoard::fusesFor('E', 9, 512, true));
             return std::shared_ptr<ftdisim::Handler>(board);
         }},
        {"MPX2 OBRIX X: 0002",
         [] {
             auto board = std::make_shared<ftdisim::BrennorOldBoard>();
             board->setModule(4, 1, ftdisim::BrennorBoard::fusesFor('F', 3, 77, true));
             return std::shared_ptr<ftdisim::Handler>(board);
         }},
    };
    const std::vector<Board> ladderBoards = {
        {"Brennor Brennor TLWA LAD: 0081 A", [] { return mpx2Board(601); }},
        {"Brennor Brennor TLWA LAD: 0082 A", [] { return mpx2Board(602); }},
    };
    const char* const oldSettings = "[Settings]\nOldDevices=true\nDeviceCount=1\nDevice0=OBRIX\n"
                                    "[0001]\nModuleCount=1\nModule0=2\nFirstSwitchDelay=0\n"
                                    "[0002]\nModuleCount=1\nModule0=4\nFirstSwitchDelay=0\n";
    const char* const ladderSettings = "[Settings]\nDeviceCount=1\nDevice0=LAD\n";
    struct Case {
        const char* what;
        const std::vector<Board>* boards;
        const char* settings;
        std::vector<size_t> order; // the boards plugged back, one refresh after each
        bool firstOpenFails;       // the last board's first reopening fails
        const char* whole;
    };
    const Case cases[] = {
        {"old readouts, first board back first", &oldBoards, oldSettings, {0, 1}, false, "[E09-W0512 F03-W0077]"},
        {"old readouts, second board back first", &oldBoards, oldSettings, {1, 0}, false, "[E09-W0512 F03-W0077]"},
        {"old readouts, a board that does not open at once", &oldBoards, oldSettings, {1, 0}, true,
         "[E09-W0512 F03-W0077]"},
        {"ladder, second board back first", &ladderBoards, ladderSettings, {1, 0}, false, "[E09-W0601 E09-W0602]"},
        {"ladder, a board that does not open at once", &ladderBoards, ladderSettings, {0, 1}, true,
         "[E09-W0601 E09-W0602]"},
    };
    for (const bool tammetFirst : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (tammetFirst ? ", the Tammet library first" : ", Brennor first"));
            TempAppDir app;
            app.writeFile("zarvo.ini", bothLibraries(tammetFirst));
            app.writeFile("brennor.ini", c.settings);
            auto out = runInChild([&](Transcript& t) {
                ftdisim::reset();
                std::vector<std::shared_ptr<ftdisim::Chip>> chips;
                for (const Board& board : *c.boards) {
                    chips.push_back(std::make_shared<ftdisim::Chip>(0x0403, 0x6010, board.description));
                    chips.back()->setHandler(board.make());
                    ftdisim::plug(chips.back());
                }
                HostCore core(app / "zvcore.so");
                t.addf("start %d", core.start());
                zv::IZarvo* zarvo = core.getZarvo();
                t.add("opened " + listed(zarvo));
                for (const auto& chip : chips)
                    ftdisim::unplug(chip);
                std::string partly = "whole or absent";
                for (size_t k = 0; k < c.order.size(); ++k) {
                    const bool last = k + 1 == c.order.size();
                    if (last && c.firstOpenFails) {
                        ftdisim::Faults refused;
                        refused.openError = -5;
                        chips[c.order[k]]->setFaults(refused);
                    }
                    ftdisim::plug(chips[c.order[k]]);
                    zarvo->refreshDevices();
                    const std::string now = listed(zarvo);
                    // Until every board opens, the old device (its links dead) may stay or go,
                    // but nothing else is listed.
                    if (!last || c.firstOpenFails)
                        if (now != "none" && now != c.whole)
                            partly = "listed " + now;
                }
                if (c.firstOpenFails) {
                    chips[c.order.back()]->setFaults(ftdisim::Faults{});
                    zarvo->refreshDevices();
                }
                t.add("meanwhile " + partly);
                t.add("back " + listed(zarvo));
                zv::PtrList<zv::IDev*> list;
                zarvo->deviceList(&list);
                auto* dev = list.vect().empty() ? nullptr : dynamic_cast<zv::IDevMpx*>(list.vect()[0]);
                t.addf("series %d", dev ? dev->doSimpleAcquisition(1, 0.01, 0, nullptr) : -1);
                core.exit(0);
            });
            const std::vector<std::string> expected = {"start 0", std::string("opened ") + c.whole,
                                                       "meanwhile whole or absent", std::string("back ") + c.whole,
                                                       "series 0"};
            EXPECT_EQ(out, expected);
        }
    }
}

namespace {

std::shared_ptr<ftdisim::Handler> oldBoard(int code, int wafer)
{
    auto board = std::make_shared<ftdisim::BrennorOldBoard>();
    board->setModule(code, 1, ftdisim::BrennorBoard::fusesFor('E', 9, wafer, true));
    return board;
}

} // namespace

// A device whose board answers with other chips (a board exchanged under the same
// description, or IDs read over a link out of step) never takes their names: a refresh after
// the board came back does not open it under them, and a reconnect over it fails with the
// reason and leaves the device listed under its own chips. Once its own chips answer again,
// the next refresh opens it anew and it measures. (The Medipix3 board's own reconnect check
// is BrennorMpx3.AReconnectNeverTakesOtherChipIds; the refresh's check is the library's, the
// same for every kind.)
TEST(BrennorCore, ADeviceNeverComesBackUnderOtherChips)
{
    struct Case {
        const char* what;
        std::string settings;
        std::vector<std::string> descriptions;
        // The board of each description: its own chips (other false) or others.
        std::function<std::shared_ptr<ftdisim::Handler>(size_t, bool other)> board;
        size_t changing; // the board that comes back with other chips
        const char* whole;
    };
    const std::string oldSettings = "[Settings]\nOldDevices=true\nDeviceCount=1\nDevice0=OBRIX\n"
                                    "[0001]\nModuleCount=1\nModule0=2\nFirstSwitchDelay=0\n"
                                    "[0002]\nModuleCount=1\nModule0=4\nFirstSwitchDelay=0\n";
    const Case cases[] = {
        {"Medipix2 board", "[Settings]\n", {"Brennor Brennor TLWA X: 0079 A"},
         [](size_t, bool other) { return mpx2Board(other ? 700 : 512); }, 0, "[E09-W0512]"},
        {"row board", "[Settings]\n", {"Brennor Brennor TRWA X: 0080 A"},
         [](size_t, bool other) {
             auto board = std::make_shared<ftdisim::BrennorRowBoard>();
             board->setChannel(1);
             board->setChannel(6, ftdisim::BrennorRowBoard::fusesFor('D', 11, other ? 333 : 301, true));
             return std::shared_ptr<ftdisim::Handler>(board);
         },
         0, "[D10-W0300 D11-W0301]"},
        {"Medipix2 ladder", "[Settings]\nDeviceCount=1\nDevice0=LAD\n",
         {"Brennor Brennor TLWA LAD: 0081 A", "Brennor Brennor TLWA LAD: 0082 A"},
         [](size_t i, bool other) { return mpx2Board(other ? 800 : 601 + int(i)); }, 1, "[E09-W0601 E09-W0602]"},
        {"old-firmware readouts", oldSettings, {"MPX2 OBRIX X: 0001", "MPX2 OBRIX X: 0002"},
         [](size_t i, bool other) { return oldBoard(i == 0 ? 2 : 4, other ? 900 : 512 + int(i)); }, 0,
         "[E09-W0512 E09-W0513]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempAppDir app;
        app.writeFile("zarvo.ini",
                      iniWithHwlibs({ZV_BRENNOR_LIBRARY}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
        app.writeFile("brennor.ini", c.settings);
        auto out = runInChild([&](Transcript& t) {
            ftdisim::reset();
            std::vector<std::shared_ptr<ftdisim::Chip>> chips;
            for (size_t i = 0; i < c.descriptions.size(); ++i) {
                chips.push_back(std::make_shared<ftdisim::Chip>(0x0403, 0x6010, c.descriptions[i]));
                chips.back()->setHandler(c.board(i, false));
                ftdisim::plug(chips.back());
            }
            const std::shared_ptr<ftdisim::Chip> changing = chips[c.changing];
            HostCore core(app / "zvcore.so");
            t.addf("start %d", core.start());
            zv::IZarvo* zarvo = core.getZarvo();
            t.add("opened " + listed(zarvo));
            // The refresh: back on the bus with other chips.
            ftdisim::unplug(changing);
            changing->setHandler(c.board(c.changing, true));
            ftdisim::plug(changing);
            zarvo->refreshDevices();
            const std::string other = listed(zarvo);
            t.add(std::string("refreshed over other chips ") + (other == "none" || other == c.whole ? "kept the name" : other));
            changing->setHandler(c.board(c.changing, false));
            zarvo->refreshDevices();
            t.add("own chips back " + listed(zarvo));
            // The reconnect: the board answers with other chips while the device is open.
            zv::PtrList<zv::IDev*> list;
            zarvo->deviceList(&list);
            auto* dev = list.vect().empty() ? nullptr : dynamic_cast<zv::IDevMpx*>(list.vect()[0]);
            if (!dev) {
                t.add("no device");
                core.exit(0);
                return;
            }
            changing->setHandler(c.board(c.changing, true));
            t.addf("reconnect refused %d", dev->reconnect() != 0);
            t.add("after the refusal " + listed(zarvo));
            zarvo->refreshDevices();
            t.add("refreshed over other chips " + listed(zarvo));
            changing->setHandler(c.board(c.changing, false));
            zarvo->refreshDevices();
            t.add("own chips back " + listed(zarvo));
            list.clear();
            zarvo->deviceList(&list);
            dev = list.vect().empty() ? nullptr : dynamic_cast<zv::IDevMpx*>(list.vect()[0]);
            t.addf("series %d", dev ? dev->doSimpleAcquisition(1, 0.01, 0, nullptr) : -1);
            core.exit(0);
        });
        const std::string whole = c.whole;
        const std::vector<std::string> expected = {"start 0",
                                                   "opened " + whole,
                                                   "refreshed over other chips kept the name",
                                                   "own chips back " + whole,
                                                   "reconnect refused 1",
                                                   "after the refusal " + whole,
                                                   "refreshed over other chips " + whole,
                                                   "own chips back " + whole,
                                                   "series 0"};
        EXPECT_EQ(out, expected);
    }
}

// The old-firmware readout whose settings give modules to two boards, first seen with one of
// them (at the start, with the Tammet library loaded beside, in both orders): nothing is
// listed, the board seen is no device of the other library, and a refresh once the second
// board is there opens the readout whole.
TEST(BrennorCore, AnOldReadoutFirstSeenWithABoardMissingIsListedOnlyWhole)
{
    const char* const settings = "[Settings]\nOldDevices=true\nDeviceCount=1\nDevice0=OBRIX\n"
                                 "[0001]\nModuleCount=1\nModule0=2\nFirstSwitchDelay=0\n"
                                 "[0002]\nModuleCount=1\nModule0=4\nFirstSwitchDelay=0\n";
    for (const bool tammetFirst : {false, true}) {
        for (const size_t seen : {size_t(0), size_t(1)}) {
            SCOPED_TRACE(std::string(tammetFirst ? "the Tammet library first" : "Brennor first") + ", board " +
                         std::to_string(seen + 1) + " seen first");
            TempAppDir app;
            app.writeFile("zarvo.ini", bothLibraries(tammetFirst));
            app.writeFile("brennor.ini", settings);
            auto out = runInChild([&](Transcript& t) {
                ftdisim::reset();
                std::vector<std::shared_ptr<ftdisim::Chip>> chips;
                for (int i = 0; i < 2; ++i) {
                    chips.push_back(std::make_shared<ftdisim::Chip>(0x0403, 0x6010,
                                                                    "MPX2 OBRIX X: 000" + std::to_string(i + 1)));
                    chips.back()->setHandler(oldBoard(i == 0 ? 2 : 4, 512 + i));
                }
                ftdisim::plug(chips[seen]);
                HostCore core(app / "zvcore.so");
                t.addf("start %d", core.start());
                zv::IZarvo* zarvo = core.getZarvo();
                t.add("opened " + listed(zarvo));
                zarvo->refreshDevices();
                t.add("refreshed " + listed(zarvo));
                ftdisim::plug(chips[1 - seen]);
                zarvo->refreshDevices();
                t.add("whole " + listed(zarvo));
                zv::PtrList<zv::IDev*> list;
                zarvo->deviceList(&list);
                auto* dev = list.vect().empty() ? nullptr : dynamic_cast<zv::IDevMpx*>(list.vect()[0]);
                t.addf("series %d", dev ? dev->doSimpleAcquisition(1, 0.01, 0, nullptr) : -1);
                core.exit(0);
            });
            // Its chips in listing order, as at any first opening.
            const std::string whole = seen == 0 ? "whole [E09-W0512 E09-W0513]" : "whole [E09-W0513 E09-W0512]";
            const std::vector<std::string> expected = {"start 0", "opened none", "refreshed none", whole, "series 0"};
            EXPECT_EQ(out, expected);
        }
    }
}

// A new-firmware ladder first seen with a board missing, where its device texts (one board
// each) or a gap in its positions show it, with the Tammet library loaded beside this one in
// either order: nothing is listed (the log says which member is missing), no board of it
// becomes a device of either library, and a refresh after the last board is back opens it
// whole; it then measures. One ladder's boards are listed by the Tammet library too (a
// DevNamePrefix that takes in its boards), so that it would open them as its own.
TEST(BrennorCore, ALadderFirstSeenWithABoardMissingIsListedOnlyWhole)
{
    using Make = std::function<std::shared_ptr<ftdisim::Handler>()>;
    struct Case {
        const char* what;
        std::string settings;
        std::vector<std::pair<std::string, Make>> boards;
        std::vector<size_t> seen; // the boards there when the core starts
        const char* reason;       // in the library log
        const char* whole;
    };
    const std::string mpx3Keys = "Module2=0\nModule3=0\nModule4=0\n";
    const std::vector<std::pair<std::string, Make>> textBoards = {
        {"Brennor Brennor TLWA LAD: 0081 A", [] { return mpx2Board(601); }},
        {"Brennor Brennor TLWA LAD: 0082 A", [] { return mpx2Board(602); }}};
    const std::vector<std::pair<std::string, Make>> tammetListed = {
        {"Brennor Tammet TSWA 1 sn81", [] { return mpx2Board(601); }},
        {"Brennor Tammet TSWA 2 sn82", [] { return mpx2Board(602); }},
        {"Brennor Tammet TSWA 3 sn83", [] { return mpx2Board(603); }}};
    const Case cases[] = {
        {"Medipix2 ladder of device texts, its second board seen first",
         "[Settings]\nDeviceCount=2\nDevice0=0081\nDevice1=0082\n", textBoards, {1},
         "no listed board has the device text \"0081\"", "[E09-W0601 E09-W0602]"},
        {"Medipix2 ladder of device texts, its first board seen first",
         "[Settings]\nDeviceCount=2\nDevice0=0081\nDevice1=0082\n", textBoards, {0},
         "no listed board has the device text \"0082\"", "[E09-W0601 E09-W0602]"},
        {"Medipix3 ladder of device texts",
         "[Settings]\nDeviceCount=2\nDevice0=0083\nDevice1=0084\n" + mpx3Keys,
         {{"Brennor Brennor M3WA LAD: 0083 A", [] { return mpx3Board(0x11, 501); }},
          {"Brennor Brennor M3WA LAD: 0084 A", [] { return mpx3Board(0x21, 601); }}},
         {1}, "no listed board has the device text \"0083\"", "[A01-W0501 B03-W0502 B01-W0601 C03-W0602]"},
        {"Medipix2 ladder of positions that the Tammet library lists too, its middle board missing",
         "[Settings]\nDevNamePrefix=Brennor\n", tammetListed, {2, 0},
         "no listed board has the ladder position 2", "[E09-W0601 E09-W0602 E09-W0603]"},
    };
    for (const bool tammetFirst : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (tammetFirst ? ", the Tammet library first" : ", Brennor first"));
            TempAppDir app;
            app.writeFile("zarvo.ini", bothLibraries(tammetFirst));
            app.writeFile("brennor.ini", c.settings);
            auto out = runInChild([&](Transcript& t) {
                ftdisim::reset();
                std::vector<std::shared_ptr<ftdisim::Chip>> chips;
                for (const auto& board : c.boards) {
                    chips.push_back(std::make_shared<ftdisim::Chip>(0x0403, 0x6010, board.first));
                    chips.back()->setHandler(board.second());
                }
                for (size_t k : c.seen)
                    ftdisim::plug(chips[k]);
                HostCore core(app / "zvcore.so");
                t.addf("start %d", core.start());
                zv::IZarvo* zarvo = core.getZarvo();
                t.add("opened " + listed(zarvo));
                const std::string log = readFile(std::string(zarvo->logsDir()) + "/brennor.log");
                t.add(log.find(c.reason) != std::string::npos ? "reason logged" : "no reason in the log:\n" + log);
                zarvo->refreshDevices();
                t.add("refreshed " + listed(zarvo));
                for (size_t k = 0; k < chips.size(); ++k)
                    if (std::find(c.seen.begin(), c.seen.end(), k) == c.seen.end())
                        ftdisim::plug(chips[k]);
                zarvo->refreshDevices();
                t.add("whole " + listed(zarvo));
                zv::PtrList<zv::IDev*> list;
                zarvo->deviceList(&list);
                auto* dev = list.vect().size() == 1 ? dynamic_cast<zv::IDevMpx*>(list.vect()[0]) : nullptr;
                t.addf("series %d", dev ? dev->doSimpleAcquisition(1, 0.01, 0, nullptr) : -1);
                core.exit(0);
            });
            const std::vector<std::string> expected = {"start 0",        "opened none",
                                                       "reason logged",  "refreshed none",
                                                       std::string("whole ") + c.whole, "series 0"};
            EXPECT_EQ(out, expected);
        }
    }
}
