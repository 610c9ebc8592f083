// The network readout device through the real core: a temporary "zarvo.ini" lists the
// installed library and a "marlo.ini" of the test lists the simulated boards; the core sees
// a Medipix3 device with the board's parameters, and its exit closes the device, which
// switches the chip supplies off. Entries that cannot be used are logged and skipped within
// a bounded time, and a board that goes away during a frame takes its device with it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "brnsim.h"
#include "devhost.h"
#include "hostnames.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IMetaData.h"
#include "zv/IMpxFrame.h"
#include "zv/IDevMpx3.h"
#include "zv/IParam.h"
#include "zv/containers.h"

using namespace coretest;
using namespace devtest;

namespace {

// One "Board =" line of "marlo.ini" for a simulated board.
std::string boardLine(const brnsim::Board& board, unsigned serial, unsigned type)
{
    return "Board = address=127.0.0.1 command=" + std::to_string(board.commandPort()) +
           " data=" + std::to_string(board.dataPort()) + " serial=" + std::to_string(serial) +
           " type=" + std::to_string(type) + "\n";
}

void writeBoards(const TempAppDir& app, const std::string& lines)
{
    app.writeFile("marlo.ini", "[Boards]\n" + lines);
}

std::string coreIni()
{
    return iniWithHwlibs({ZV_MARLO_LIBRARY}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n");
}

} // namespace

TEST(MarloCore, TypeTwentyThreeDeviceThroughTheCore)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", coreIni());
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
        writeBoards(app, boardLine(board, 7, 23));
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
                                          const std::function<void(Transcript&, brnsim::Board&, zv::IDevMpx*)>& body,
                                          TempAppDir* givenApp = nullptr)
{
    TempAppDir ownApp;
    TempAppDir& app = givenApp ? *givenApp : ownApp;
    app.writeFile("zarvo.ini", coreIni());
    return runInChild([&](Transcript& t) {
        brnsim::Board board;
        brnsim::seedBoard(board, 1, true);
        {
            std::lock_guard<std::mutex> hold(board.mu);
            board.chips.counts = {counts};
        }
        writeBoards(app, boardLine(board, 7, 23));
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

// A board-driven series whose second frame never comes fails with the core's reason; one whose
// second frame stops halfway (the read hangs in the middle of the frame) is aborted. The calls
// right after each are never refused and end with their own frames: no late report of the
// old run (its abort, its failure) answers for them.
TEST(MarloCore, MissingAndShortFramesThenTheNextCallsAreTheirOwn)
{
    std::vector<uint32_t> counts(65536);
    for (size_t i = 0; i < counts.size(); ++i)
        counts[i] = uint32_t((i * 5 + i / 256) % 4096);
    auto out = withBoardAndCore(counts, [&](Transcript& t, brnsim::Board& board, zv::IDevMpx* mpx) {
        auto onBoard = [&](const std::function<void(brnsim::Chips&)>& change) {
            std::lock_guard<std::mutex> hold(board.mu);
            change(board.chips);
        };
        auto nextCalls = [&](const char* after) {
            for (uint32_t frames : {1u, 3u}) {
                const int rc = mpx->doSimpleAcquisition(frames, 0.01, ZV_FTYPE_NONE, nullptr);
                t.addf("%s, %u: rc %d, %s", after, frames, rc, compareFrames(mpx, counts).c_str());
            }
        };

        onBoard([](brnsim::Chips& c) { c.silentAfter = c.framesSent + 1; });
        const int missing = mpx->doSimpleAcquisition(3, 0.01, ZV_FTYPE_NONE, nullptr);
        const std::string reason = mpx->lastError();
        t.addf("missing frame: rc %d, names the silence %d", missing,
               reason.find("reported nothing") != std::string::npos);
        onBoard([](brnsim::Chips& c) { c.silentAfter = -1; });
        nextCalls("after the missing frame");

        int cutAt = 0;
        onBoard([&](brnsim::Chips& c) { cutAt = c.shortStreamed = c.framesSent + 1; });
        std::atomic<int> shortRc{1};
        std::thread run([&] { shortRc = mpx->doSimpleAcquisition(3, 0.01, ZV_FTYPE_NONE, nullptr); });
        bool cut = false;
        for (int i = 0; i < 1000 && !cut; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard<std::mutex> hold(board.mu);
            cut = board.chips.framesSent > cutAt;
        }
        t.addf("frame cut %d", cut);
        t.addf("abort %d", mpx->abortOperation());
        run.join();
        t.addf("short frame: rc %d", shortRc.load());
        onBoard([](brnsim::Chips& c) { c.shortStreamed = -1; });
        nextCalls("after the short frame");
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "start 0",
                       "missing frame: rc -1008, names the silence 1",
                       "after the missing frame, 1: rc 0, 1 frames equal to the board's counters",
                       "after the missing frame, 3: rc 0, 3 frames equal to the board's counters",
                       "frame cut 1",
                       "abort 0",
                       "short frame: rc -1007",
                       "after the short frame, 1: rc 0, 1 frames equal to the board's counters",
                       "after the short frame, 3: rc 0, 3 frames equal to the board's counters",
                   }));
}

// A board-driven series stopped in the middle, whose frame under way the board still sends
// after the stop, at several delays: the next series, started at once, keeps only frames of its own (the
// board's next ones, in order) and ends as a success; the late frame is never one of them.
TEST(MarloCore, ALateFrameOfAStoppedSeriesIsNeverTheNextSeries)
{
    std::vector<uint32_t> counts(65536);
    for (size_t i = 0; i < counts.size(); ++i)
        counts[i] = uint32_t((i * 3 + i / 256) % 1024);
    auto out = withBoardAndCore(counts, [&](Transcript& t, brnsim::Board& board, zv::IDevMpx* mpx) {
        auto onBoard = [&](const std::function<void(brnsim::Chips&)>& change) {
            std::lock_guard<std::mutex> hold(board.mu);
            change(board.chips);
        };
        onBoard([](brnsim::Chips& c) {
            c.numbered = true;
            c.maxExposureMs = 40;
        });
        // The board's number of a frame the core keeps (every count holds it added, 12 bits).
        auto numberOf = [&](uint32_t f) -> long {
            zv::IMpxFrame* frame = mpx->acqFrameRefInc(f);
            if (!frame)
                return -1;
            const uint32_t* v = reinterpret_cast<const uint32_t*>(frame->rawData());
            const long number = long((v[0] + 4096 - counts[0]) & 0xFFF);
            frame->decRefCount();
            return number;
        };
        for (int delayMs : {20, 150, 400}) {
            onBoard([delayMs](brnsim::Chips& c) { c.lateAfterStopMs = delayMs; });
            std::atomic<int> stoppedRc{1};
            std::thread run([&] { stoppedRc = mpx->doSimpleAcquisition(100, 0.05, ZV_FTYPE_NONE, nullptr); });
            bool underWay = false;
            for (int i = 0; i < 1000 && !underWay; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::lock_guard<std::mutex> hold(board.mu);
                underWay = board.chips.framesSent >= 3;
            }
            const int late = [&] {
                std::lock_guard<std::mutex> hold(board.mu);
                return board.chips.lateFramesSent;
            }();
            t.addf("%d ms: under way %d, abort %d", delayMs, underWay, mpx->abortOperation());
            run.join();
            onBoard([](brnsim::Chips& c) { c.lateAfterStopMs = -1; });
            const int rc = mpx->doSimpleAcquisition(3, 0.01, ZV_FTYPE_NONE, nullptr);
            int sent = 0, lateNow = 0;
            {
                std::lock_guard<std::mutex> hold(board.mu);
                sent = board.chips.framesSent;
                lateNow = board.chips.lateFramesSent;
            }
            const long first = numberOf(0);
            const bool own = mpx->acqFrameCount() == 3 && numberOf(1) == first + 1 && numberOf(2) == first + 2 &&
                             numberOf(2) == long(sent & 0xFFF);
            t.addf("%d ms: stopped %d, late frame sent %d, next: rc %d, %u frames, the board's last three %d", delayMs,
                   stoppedRc.load() != 0, lateNow == late + 1, rc, mpx->acqFrameCount(), own);
        }
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "start 0",
                       "20 ms: under way 1, abort 0",
                       "20 ms: stopped 1, late frame sent 1, next: rc 0, 3 frames, the board's last three 1",
                       "150 ms: under way 1, abort 0",
                       "150 ms: stopped 1, late frame sent 1, next: rc 0, 3 frames, the board's last three 1",
                       "400 ms: under way 1, abort 0",
                       "400 ms: stopped 1, late frame sent 1, next: rc 0, 3 frames, the board's last three 1",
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
    TempAppDir app;
    auto out = withBoardAndCore(std::vector<uint32_t>(65536, 1), [&](Transcript& t, brnsim::Board& board,
                                                                    zv::IDevMpx* mpx) {
        // The configuration the core keeps in the device.
        t.addf("supported %d, has %d", mpx->isConfigInDeviceSupported(), mpx->hasConfigInDevice());
        const int saved = mpx->saveConfigToDevice();
        t.addf("save %d, has %d", saved, mpx->hasConfigInDevice());
        t.addf("load %d", mpx->loadConfigFromDevice());

        // Out of service and back, as the flasher does around an FPGA image: the core keeps
        // the parameter list it was handed, which must stay the device's.
        zv::IParamMgr* before = mpx->parameters();
        for (uint16_t command : {2, 1}) {
            const int rc = mpx->executeCE(command, nullptr, nullptr);
            t.addf("command %u: %d, connected %d", command, rc, mpx->isConnected());
        }
        zv::IParam* cpuText = mpx->parameters() ? mpx->parameters()->get("FirmwareCpu") : nullptr;
        t.addf("same parameters %d, FirmwareCpu %s", mpx->parameters() == before,
               cpuText ? cpuText->getString().c_str() : "(none)");

        // The CPU firmware: two words of the lower image, one of the upper.
        const std::string path = app / "cpu_fw.bin";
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
    }, &app);
    EXPECT_EQ(out, (std::vector<std::string>{
                       "start 0",
                       "supported 1, has 0",
                       "save 0, has 1",
                       "load 0",
                       "command 2: 0, connected 0",
                       "command 1: 0, connected 1",
                       "same parameters 1, FirmwareCpu CPU 1.7",
                       "listen 1",
                       "command 6: 0",
                       "progress 0.00 1.00",
                       "words 3",
                       "command 7: -1",
                   }));
}

namespace {

// A local port that refuses connections for as long as the object lives: bound, never
// listening, so no other program can take it meanwhile.
struct RefusingPort {
    RefusingPort()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~RefusingPort()
    {
        if (fd >= 0)
            ::close(fd);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int fd = -1;
    uint16_t port = 0;
};

// A port whose connections the system completes but nobody reads or answers.
struct SilentPort : RefusingPort {
    SilentPort() { ::listen(fd, 16); }
};

// The library log's lines that contain text, with the time stamps and levels cut off.
std::vector<std::string> marloLog(const TempAppDir& app, const std::string& text)
{
    std::vector<std::string> found;
    for (const std::string& line : readLines(app / "logs/marlo.log")) {
        if (line.find(text) == std::string::npos)
            continue;
        const size_t close = line.find("]: ");
        found.push_back(close != std::string::npos ? line.substr(close + 3) : line);
    }
    return found;
}

} // namespace

// Every kind of entry that cannot become a device, among 300 boards that refuse and one
// that answers: each is logged with its line and skipped, and the start-up is held for
// about one connection time-out, not one per board. The last entry names a host that does
// not resolve (where host names can be listed: hostnames.h).
TEST(MarloCore, UnusableEntriesAreLoggedAndSkippedWithinABound)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", coreIni());
    auto out = runInChild([&](Transcript& t) {
        brnsim::Board board;
        brnsim::seedBoard(board, 1, true);
        std::vector<std::unique_ptr<RefusingPort>> refusing;
        for (int i = 0; i < 300; ++i)
            refusing.push_back(std::make_unique<RefusingPort>());
        SilentPort silent;
        const std::string ports = " command=" + std::to_string(board.commandPort()) + " data=" +
                                  std::to_string(board.dataPort());
        std::string lines = "; one good board\n" + boardLine(board, 7, 23);
        lines += "Board = address=127.0.0.1 command=" + std::to_string(board.commandPort()) + " serial=8 type=23\n";
        lines += "Board = address=127.0.0.1 command=" + std::to_string(silent.port) + " data=1 serial=10 type=23\n";
        lines += "Board = address=127.0.0.1" + ports + " serial=16777216 type=23\n";
        lines += "Board = address=127.0.0.1 command=70000 data=1 serial=11 type=23\n";
        lines += "Board = address=127.0.0.1 command=5 data=6 serial=12 type=21\n";
        lines += "Board = address=127.0.0.1 command=5 data=6 serial=13 type=23 colour=red\n";
        lines += "Board 127.0.0.1 5 6 14 23\n";
        lines += "Board = address=127.0.0.2" + ports + " serial=7 type=23\n";
        for (int i = 0; i < 300; ++i)
            lines += "Board = address=127.0.0.1 command=" + std::to_string(refusing[size_t(i)]->port) +
                     " data=1 serial=" + std::to_string(1000 + i) + " type=23\n";
        if (kBoardsByHostName)
            lines += "Board = address=no-such-board.invalid" + ports + " serial=9 type=23\n";
        writeBoards(app, lines);

        HostCore core(app / "zvcore.so");
        const auto begin = std::chrono::steady_clock::now();
        t.addf("start %d", core.start());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        // One time-out for the silent board, the lookups, the good board's initialisation
        // (about 2 s of pauses for its CPU); 301 boards one after another would take minutes.
        t.addf("start-up within 15 s: %d", seconds < 15.0);
        zv::IZarvo* zarvo = core.getZarvo();
        zv::_DevInfo info{};
        if (zarvo->deviceCount())
            zarvo->device(0)->deviceInfo(&info);
        t.addf("devices %u: %s %u", zarvo->deviceCount(), info.name ? info.name : "-", info.serial);
        core.exit(0);
        for (const std::string& line : marloLog(app, "marlo.ini line"))
            t.add(line);
        t.addf("refusing boards logged %zu", marloLog(app, "Connection refused)").size());
        for (const std::string& line : marloLog(app, "no answer"))
            if (line.find("Connection refused") == std::string::npos)
                t.add(line);
        for (const std::string& line : marloLog(app, "Found"))
            t.add(line);
    });
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], "start 0");
    EXPECT_EQ(out[1], "start-up within 15 s: 1");
    EXPECT_EQ(out[2], "devices 1: Brennor 7");
    const std::vector<std::string> rest(out.begin() + 3, out.end());
    auto has = [&](const std::string& prefix) {
        for (const std::string& line : rest)
            if (line.rfind(prefix, 0) == 0)
                return true;
        return false;
    };
    for (const char* prefix : {
             "marlo.ini line 4: missing data port: Board = address=127.0.0.1 command=",
             "marlo.ini line 6: serial \"16777216\" is out of range (0-16777215): Board = ",
             "marlo.ini line 7: command port \"70000\" is out of range (1-65535): Board = ",
             "marlo.ini line 8: type \"21\" is neither 20 nor 23: Board = ",
             "marlo.ini line 9: unknown field \"colour\": Board = ",
             "marlo.ini line 10: not a \"Board = ...\" entry: Board 127.0.0.1 5 6 14 23 (entry skipped)",
             "marlo.ini line 11: serial 7 already listed at line 3: Board = address=127.0.0.2",
             "refusing boards logged 300",
             "127.0.0.1: no answer (line 5, command port ",
             "Found 1 devices:",
         })
        EXPECT_TRUE(has(prefix)) << prefix << "\n" << ::testing::PrintToString(rest);
    if (kBoardsByHostName)
        EXPECT_TRUE(has("no-such-board.invalid: no answer (line 312, command port ")) << ::testing::PrintToString(rest);
    for (const std::string& line : rest) {
        if (line.rfind("no-such-board.invalid: no answer", 0) == 0)
            EXPECT_NE(line.find("the host name does not resolve"), std::string::npos) << line;
        if (line.rfind("127.0.0.1: no answer (line 5", 0) == 0)
            EXPECT_NE(line.find("no reply within the time-out"), std::string::npos) << line;
    }
}

namespace {

// Connections begun by this process (the core and the libraries it loaded find this
// definition before the system's one: the test exports it).
std::atomic<int> connectCalls{0};

} // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length)
{
    ++connectCalls;
    static auto* next = reinterpret_cast<int (*)(int, const sockaddr*, socklen_t)>(dlsym(RTLD_NEXT, "connect"));
    return next ? next(fd, address, length) : -1;
}

// Without an entry the library makes no device and starts no connection at all; the same
// count sees the connections to a listed board, so it can be trusted.
TEST(MarloCore, NoEntryNoDeviceAndNoTraffic)
{
    struct Case {
        const char* ini; // null: no file; "board": one listed board
        std::vector<std::string> expected;
    } cases[] = {
        {nullptr, {"start 0", "devices 0", "connections 0", "Found 0 devices:"}},
        {"[Settings]\nDebugLog = true\n", {"start 0", "devices 0", "connections 0", "Found 0 devices:"}},
        {"[Boards]\n; none yet\n", {"start 0", "devices 0", "connections 0", "Found 0 devices:"}},
        {"board", {"start 0", "devices 1", "connections 1", "Found 1 devices:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini ? c.ini : "no file");
        TempAppDir app;
        app.writeFile("zarvo.ini", coreIni());
        auto out = runInChild([&](Transcript& t) {
            brnsim::Board board;
            brnsim::seedBoard(board, 1, true);
            if (c.ini && std::string(c.ini) == "board")
                writeBoards(app, boardLine(board, 7, 23));
            else if (c.ini)
                app.writeFile("marlo.ini", c.ini);
            const int before = connectCalls;
            HostCore core(app / "zvcore.so");
            t.addf("start %d", core.start());
            t.addf("devices %u", core.getZarvo()->deviceCount());
            core.exit(0);
            t.addf("connections %d", connectCalls - before > 0);
            for (const std::string& line : marloLog(app, "Found"))
                t.add(line);
        });
        EXPECT_EQ(out, c.expected);
    }
}

// The board is switched off while the device waits for the end of an exposure: the
// measurement fails with the device's error, the device goes from the core, and the core
// goes on: a refresh finds the board once it answers again, and the exit still works.
TEST(MarloCore, BoardStoppedDuringAFrameTakesItsDeviceAway)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", coreIni());
    auto out = runInChild([&](Transcript& t) {
        auto board = std::make_unique<brnsim::Board>();
        brnsim::seedBoard(*board, 1, true);
        writeBoards(app, boardLine(*board, 7, 23));
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        auto* mpx = zarvo->deviceCount() == 1 ? dynamic_cast<zv::IDevMpx*>(zarvo->device(0)) : nullptr;
        if (!mpx) {
            t.add("no device");
            core.exit(0);
            return;
        }
        {
            std::lock_guard<std::mutex> hold(board->mu);
            board->chips.neverEnds = true;
        }
        std::atomic<bool> ended{false};
        std::atomic<int> rc{1};
        std::string error;
        std::thread run([&] {
            rc = mpx->doSimpleAcquisition(1, 0.5, ZV_FTYPE_NONE, nullptr);
            error = mpx->lastError();
            ended = true;
        });
        bool started = false;
        for (int i = 0; i < 500 && !started; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard<std::mutex> hold(board->mu);
            started = !board->chips.starts.empty();
        }
        t.addf("exposure started %d", started);
        board.reset();
        for (int i = 0; i < 2000 && !ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        t.addf("measurement ended %d", ended.load());
        if (!ended) {
            run.detach();
            return;
        }
        run.join();
        t.addf("failed %d", rc.load() != 0);
        t.addf("error names the status read %d", error.find("Cannot read the acquisition status") != std::string::npos);
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            gone = zarvo->deviceCount() == 0;
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        t.addf("device gone %d, core running %d", gone, core.isRunning());
        // Switched on again (here: a new board at new ports, listed again): "Refresh Devices"
        // brings it back as a new device.
        brnsim::Board again;
        brnsim::seedBoard(again, 1, true);
        writeBoards(app, boardLine(again, 7, 23));
        const int refreshed = zarvo->refreshDevices();
        t.addf("refresh %d, devices %u", refreshed, zarvo->deviceCount());
        t.addf("exit %d", core.exit(0));
        for (const std::string& line : marloLog(app, "closed its connection"))
            t.add(line);
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "start 0",
                       "exposure started 1",
                       "measurement ended 1",
                       "failed 1",
                       "error names the status read 1",
                       "device gone 1, core running 1",
                       "refresh 0, devices 1",
                       "exit 0",
                       "127.0.0.1: the board closed its connection; device Brennor 7 removed",
                   }));
}
