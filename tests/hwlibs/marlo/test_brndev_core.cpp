// The network readout device through the real core: a temporary "zarvo.ini" lists the
// tests-only library, which makes a device for the simulated board; the core sees a Medipix3
// device with the board's parameters, and its exit closes the device, which switches the
// chip supplies off.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <cstdlib>
#include <functional>
#include <string>

#include "brnsim.h"
#include "devhost.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IMetaData.h"
#include "zv/IMpxFrame.h"
#include "zv/IDevMpx3.h"
#include "zv/IParam.h"
#include "zv/containers.h"

using namespace coretest;
using namespace devtest;

TEST(MarloCore, TypeTwentyThreeDeviceThroughTheCore)
{
    TempAppDir app;
    app.writeFile("zarvo.ini",
                  iniWithHwlibs({ZV_MARLOTEST_LIBRARY}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
    auto out = runInChild([&](Transcript& t) {
        brnsim::Board board;
        {
            std::lock_guard<std::mutex> hold(board.mu);
            board.cpu.present = true;
            board.cpu.version = "CPU 1.7";
            board.cpu.names = "Temp;U1";
            board.cpu.values = "30;3.3";
            board.cpu.deviceInfo = "biasVer=CDBM v1.0;biasMinV=0;biasMaxV=150";
            board.channels[1].chips = 0;
            for (int c = 2; c < 5; ++c)
                board.channels[size_t(c)].chips = 0;
        }
        const std::string boards = "127.0.0.1:" + std::to_string(board.commandPort()) + ":" +
                                   std::to_string(board.dataPort()) + ":7:23,127.0.0.1:1:1:8:23";
        setenv("ZVMARLO_BOARDS", boards.c_str(), 1);
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        t.addf("devices %u", zarvo->deviceCount());
        for (uint32_t d = 0; d < zarvo->deviceCount(); ++d) {
            zv::IDev* dev = zarvo->device(d);
            auto* mpx = dynamic_cast<zv::IDevMpx*>(dev);
            zv::_DevInfo info{};
            dev->deviceInfo(&info);
            t.addf("%u: type %d mpx3 %d chips %u chip type %u name %s hw %d serial %u", d, dev->deviceType(),
                   dynamic_cast<zv::IDevMpx3*>(dev) != nullptr, mpx ? mpx->chipCount() : 0,
                   mpx ? mpx->chipType() : 0, info.name, info.type, info.serial);
            zv::IParamMgr* params = dev->parameters();
            for (const char* name : {"HwLibVer", "FirmwareCpu", "DeviceSerial", "Temp"}) {
                zv::IParam* p = params ? params->get(name) : nullptr;
                t.addf("   %s = %s", name, p ? p->getString().c_str() : "(none)");
            }
        }
        core.exit(0);
        std::lock_guard<std::mutex> hold(board.mu);
        std::string power;
        for (int r : board.cpu.powerRequests)
            power += " " + std::to_string(r);
        t.add("power" + power);
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "start 0",
                       "devices 1",
                       "0: type 2 mpx3 1 chips 1 chip type 3 name Brennor hw 23 serial 7",
                       "   HwLibVer = Version 1.0 (Aug 31 2025)",
                       "   FirmwareCpu = CPU 1.7",
                       "   DeviceSerial = 007",
                       "   Temp = 30",
                       "power 3 4",
                   }));
}

namespace {

// "<frames> frames, <n> equal to the board's counters" or where the first differs.
std::string compareFrames(zv::IDevMpx* mpx, const std::vector<uint32_t>& counts)
{
    std::string text = std::to_string(mpx->acqFrameCount()) + " frames";
    for (uint32_t f = 0; f < mpx->acqFrameCount(); ++f) {
        zv::IMpxFrame* frame = mpx->acqFrameRefInc(f);
        if (!frame)
            return text + ", frame " + std::to_string(f) + " missing";
        const uint32_t* v = reinterpret_cast<const uint32_t*>(frame->rawData());
        const uint64_t n = frame->size();
        std::string bad;
        if (n != counts.size() || frame->frameType() != ZV_FRAMETYPE_U32)
            bad = ", frame " + std::to_string(f) + " has " + std::to_string(n) + " values";
        for (uint64_t i = 0; bad.empty() && i < n; ++i)
            if (v[i] != counts[i])
                bad = ", frame " + std::to_string(f) + " differs at " + std::to_string(i);
        frame->decRefCount();
        if (!bad.empty())
            return text + bad;
    }
    return text + " equal to the board's counters";
}

// Runs body in a child process with the real core over one simulated board (trigger master,
// one chip holding counts), or records the device count when the core has not exactly one.
std::vector<std::string> withBoardAndCore(const std::vector<uint32_t>& counts,
                                          const std::function<void(Transcript&, brnsim::Board&, zv::IDevMpx*)>& body)
{
    TempAppDir app;
    app.writeFile("zarvo.ini",
                  iniWithHwlibs({ZV_MARLOTEST_LIBRARY}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
    return runInChild([&](Transcript& t) {
        brnsim::Board board;
        brnsim::seedBoard(board, 1, true);
        {
            std::lock_guard<std::mutex> hold(board.mu);
            board.chips.counts = {counts};
        }
        const std::string boards = "127.0.0.1:" + std::to_string(board.commandPort()) + ":" +
                                   std::to_string(board.dataPort()) + ":7:23";
        setenv("ZVMARLO_BOARDS", boards.c_str(), 1);
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        if (zarvo->deviceCount() == 1)
            body(t, board, dynamic_cast<zv::IDevMpx*>(zarvo->device(0)));
        else
            t.addf("devices %u", zarvo->deviceCount());
        core.exit(0);
    });
}

} // namespace

TEST(MarloCore, AcquisitionsOnBothPathsDeliverTheCounters)
{
    std::vector<uint32_t> counts(65536);
    for (size_t i = 0; i < counts.size(); ++i)
        counts[i] = uint32_t((i * 7 + i / 256) % 4096);
    auto out = withBoardAndCore(counts, [&](Transcript& t, brnsim::Board& board, zv::IDevMpx* mpx) {
        for (double seconds : {0.1, 0.0999}) {
            size_t startsBefore;
            {
                std::lock_guard<std::mutex> hold(board.mu);
                startsBefore = board.chips.starts.size();
            }
            const int rc = mpx->doSimpleAcquisition(3, seconds, ZV_FTYPE_NONE, nullptr);
            std::vector<uint32_t> starts;
            {
                std::lock_guard<std::mutex> hold(board.mu);
                starts.assign(board.chips.starts.begin() + long(startsBefore), board.chips.starts.end());
            }
            std::string startText;
            for (uint32_t s : starts)
                startText += " " + std::to_string(s);
            t.addf("%g s: rc %d, starts%s, %s", seconds, rc, startText.c_str(), compareFrames(mpx, counts).c_str());
        }
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "start 0",
                       // One start per frame, no board-driven bit.
                       "0.1 s: rc 0, starts 0 0 0, 3 frames equal to the board's counters",
                       // One start for all three frames: count - 1 with bit 24.
                       "0.0999 s: rc 0, starts 16777218, 3 frames equal to the board's counters",
                   }));
}

TEST(MarloCore, TdiFramesCarryContinuingRowTimes)
{
    std::vector<uint32_t> counts(65536);
    for (size_t i = 0; i < counts.size(); ++i)
        counts[i] = uint32_t((i * 13 + 5) % 4096);
    auto out = withBoardAndCore(counts, [&](Transcript& t, brnsim::Board& board, zv::IDevMpx* mpx) {
        const int rc = mpx->doAdvancedAcquisition(3, 0.0256, 0, ZV_ACQMODE_TDI, ZV_FTYPE_NONE, 0, nullptr);
        uint32_t start;
        {
            std::lock_guard<std::mutex> hold(board.mu);
            start = board.chips.starts.empty() ? 0 : board.chips.starts.back();
        }
        t.addf("rc %d, start low bits %u, %s", rc, start & 0xFFFFFF, compareFrames(mpx, counts).c_str());
        double previousEnd = -1;
        for (uint32_t f = 0; f < mpx->acqFrameCount(); ++f) {
            zv::IMpxFrame* frame = mpx->acqFrameRefInc(f);
            double starts[256] = {}, times[256] = {};
            const int a = frame ? frame->metaDataRaw("RowStartTimes", starts, sizeof starts) : -1;
            const int b = frame ? frame->metaDataRaw("RowAcqTimes", times, sizeof times) : -1;
            zv::IMetaData* meta = frame ? frame->metaData("RowStartTimes") : nullptr;
            const bool continues = previousEnd < 0 ? starts[0] == 0 : std::abs(starts[0] - previousEnd) < 1e-12;
            t.addf("frame %u: %d %d type %d size %llu, continues %d", f, a, b, meta ? int(meta->type()) : -1,
                   meta ? (unsigned long long)meta->size() : 0ull, continues);
            previousEnd = starts[255] + times[255];
            if (frame)
                frame->decRefCount();
        }
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "start 0",
                       "rc 0, start low bits 767, 3 frames equal to the board's counters",
                       "frame 0: 0 0 type 9 size 2048, continues 1",
                       "frame 1: 0 0 type 9 size 2048, continues 1",
                       "frame 2: 0 0 type 9 size 2048, continues 1",
                   }));
}

namespace {

struct FlashProgress {
    std::vector<double> fractions;
    int empty = 0;
    static void listener(long value, long user)
    {
        auto* self = reinterpret_cast<FlashProgress*>(user);
        if (value)
            self->fractions.push_back(*reinterpret_cast<const double*>(value));
        else
            ++self->empty;
    }
};

} // namespace

TEST(MarloCore, CpuFirmwareAndTheConfigurationInFlashThroughTheCore)
{
    auto out = withBoardAndCore(std::vector<uint32_t>(65536, 1), [&](Transcript& t, brnsim::Board& board,
                                                                    zv::IDevMpx* mpx) {
        // The configuration the core keeps in the device.
        t.addf("supported %d, has %d", mpx->isConfigInDeviceSupported(), mpx->hasConfigInDevice());
        const int saved = mpx->saveConfigToDevice();
        t.addf("save %d, has %d", saved, mpx->hasConfigInDevice());
        t.addf("load %d", mpx->loadConfigFromDevice());

        // The CPU firmware: two words of the lower image, one of the upper.
        const std::string path = "/tmp/marlo_cpu_fw_" + std::to_string(getpid()) + ".bin";
        {
            const unsigned char file[] = {0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9};
            FILE* f = fopen(path.c_str(), "wb");
            fwrite(file, 1, sizeof file, f);
            fclose(f);
        }
        FlashProgress progress;
        t.addf("listen %d", mpx->registerEvent("FwFlashProgress", &FlashProgress::listener,
                                                reinterpret_cast<long>(&progress)) > 0);
        zv::String text(path.c_str());
        void* args[1] = {static_cast<zv::IString*>(&text)};
        t.addf("command 6: %d", mpx->executeCE(6, args, nullptr));
        std::string fractions;
        for (double f : progress.fractions)
            fractions += " " + std::to_string(f).substr(0, 4);
        t.add("progress" + fractions);
        {
            std::lock_guard<std::mutex> hold(board.mu);
            t.addf("words %zu", board.cpu.firmwareWords.size());
        }
        t.addf("command 7: %d", mpx->executeCE(7, nullptr, nullptr));
        mpx->unregisterEvent("FwFlashProgress", &FlashProgress::listener, reinterpret_cast<long>(&progress));
        remove(path.c_str());
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "start 0",
                       "supported 1, has 0",
                       "save 0, has 1",
                       "load 0",
                       "listen 1",
                       "command 6: 0",
                       "progress 0.00 1.00",
                       "words 3",
                       "command 7: -1",
                   }));
}
