// The education controller's track classification, as a ratio measured in the same run:
//   x_vs_clusterer = the clusterer's addFrameAndProcess alone on a 256 x 256 tracking frame
//                    with 300 tracks (dots, straight lines, curls and round blobs), its
//                    clusters given back after each pass / the controller's analyzeClusters
//                    of the same frame, which also measures, classifies and bins every track
//                    (target: at least 0.5, that is at most twice the clusterer's time; the
//                    controller finds the 300 tracks, checked first)
// The two are timed in turn over several rounds and the medians compared. Runs offscreen
// with the core started in the program on the simulated Timepix.
#include "bench_ratio.h"

#include <QApplication>
#include <QTabBar>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "devctrlmpx.h"
#include "qmpxframe.h"
#include "tpx3clusterer.h"
#include "zv/IDataMgr.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"
#include "zvcore.h"

namespace {

zv::IZarvo* startCore()
{
    static zv::IZarvo* core = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "tutorlens_tracks";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
        char pattern[] = "/tmp/tutorlens_tracks_XXXXXX";
        std::string dir = mkdtemp(pattern) ? pattern : "/tmp";
        std::filesystem::create_directories(dir + "/configs");
        std::filesystem::create_directories(dir + "/logs");
        if (chdir(dir.c_str()) != 0)
            return static_cast<zv::IZarvo*>(nullptr);
        setenv("ZVSIMHW_DEVICES", "mpx2", 1);
        std::ofstream(dir + "/zarvo.ini") << "[Settings]\nLogRotateCount = 0\nFileDevice = false\n"
                                          << "FileDeviceWhenNoDevs = false\nConfigsDir = " << dir
                                          << "/configs\nLogsDir = " << dir << "/logs\n[Hwlibs]\nHwlibs = "
                                          << ZV_SIMHW_LIBRARY << "\n[Plugins]\n";
        std::string program = "bench", option = "-i", path = dir + "/zarvo.ini";
        char* args[] = {program.data(), option.data(), path.data(), nullptr};
        return zvInitialize(3, args) == 0 ? zvGetZarvo() : nullptr;
    }();
    return core;
}

zv::IDevMpx* firstPixelDevice(zv::IZarvo* core)
{
    zv::PtrList<zv::IDev*> devices;
    core->deviceList(&devices);
    for (uint32_t i = 0; i < devices.size(); ++i)
        if (auto* mpx = dynamic_cast<zv::IDevMpx*>(devices.get(i)))
            return mpx;
    return nullptr;
}

// 300 tracks in cells of 14 x 14 pixels (18 x 18 cells, the first 300 used), each of one of
// four shapes, with time-over-threshold-like values.
void drawTracks(uint32_t* v)
{
    for (int t = 0; t < 300; ++t) {
        const int cx = (t % 18) * 14 + 2, cy = (t / 18) * 14 + 2;
        auto set = [&](int x, int y, uint32_t value) { v[(cy + y) * 256 + cx + x] = value; };
        switch (t % 4) {
        case 0: // a dot
            set(4, 4, 30 + t % 7);
            set(5, 4, 12);
            break;
        case 1: // a straight track
            for (int i = 0; i < 11; ++i)
                set(i, i / 3, 20 + i);
            break;
        case 2: // a curl
            for (int i = 0; i < 8; ++i)
                set(i, 0, 15 + i * 3);
            for (int j = 1; j < 5; ++j)
                set(7, j, 40);
            for (int i = 6; i > 3; --i)
                set(i, 4, 25);
            break;
        default: // a round blob
            for (int y = 0; y < 7; ++y)
                for (int x = 0; x < 7; ++x)
                    if ((x - 3) * (x - 3) + (y - 3) * (y - 3) <= 10)
                        set(x + 2, y + 2, 200 - 10 * ((x - 3) * (x - 3) + (y - 3) * (y - 3)));
        }
    }
}

void BM_AnalyzeClusters(benchmark::State& state)
{
    zv::IZarvo* core = startCore();
    zv::IDevMpx* dev = core ? firstPixelDevice(core) : nullptr;
    if (!dev) {
        state.SkipWithError("core or device did not start");
        return;
    }
    zv::IMpxFrame* f = core->dataMgr()->createFrame(256, 256, ZV_FRAMETYPE_U32);
    f->fillWithZeros();
    drawTracks(f->dataU32());
    QMpxFrame view;
    QTabBar tabs;
    PluginTutorlens::DevCtrlMpx ctrl(core, dev, &view, &tabs);
    ctrl.initData();
    ctrl.analyzeClusters(f);
    if (ctrl.classTotal(0) != 300) {
        state.SkipWithError(("the controller found " + std::to_string(ctrl.classTotal(0)) + " tracks, not 300").c_str());
        f->decRefCount();
        return;
    }
    t3cl::Tpx3Clusterer clusterer(256, 256);
    const uint32_t* values = f->dataU32();
    auto ours = [&] { ctrl.analyzeClusters(f); };
    auto base = [&] {
        clusterer.addFrameAndProcess(values, 256 * 256);
        clusterer.finishedClusters.clear(true);
    };
    for (auto _ : state) {
        ctrl.initData();
        ours();
    }
    auto [oursNs, baseNs] = zvbench::alternatingMedianNs(ours, base, 41);
    zvbench::reportRatio(state, "vs_clusterer", baseNs, oursNs);
    f->decRefCount();
}
BENCHMARK(BM_AnalyzeClusters)->Unit(benchmark::kMicrosecond);

} // namespace
