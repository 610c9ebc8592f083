// Loading a 1000-frame multi-frame file into the device-control controller, each figure a
// ratio measured in the same run (binary matrix frames of 32 x 32 unsigned 32-bit values):
//   x_loadFiles  = the data manager's frameCountInFile of the file / the controller's
//                  loadFiles of it, which lists the frames without reading any (the last one
//                  is read and shown afterwards from the GUI thread's queue, untimed here)
//                  (target: at least 1/3)
//   x_frame999   = showing frame 0 of the list / showing frame 999 (target: at least 1/3)
// Runs offscreen with the core started in the program (temporary directory, no devices).
#include "bench_ratio.h"

#include <QApplication>
#include <QTabBar>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "devctrlmpx.h"
#include "qmpxframe.h"
#include "zv/IDataMgr.h"
#include "zvcore.h"

namespace {

constexpr unsigned kFrames = 1000;
constexpr unsigned kSide = 32;

std::string gDir;

zv::IZarvo* startCore()
{
    static zv::IZarvo* core = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "devhelm_load";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
        char pattern[] = "/tmp/devhelm_load_XXXXXX";
        gDir = mkdtemp(pattern) ? pattern : "/tmp";
        std::filesystem::create_directories(gDir + "/configs");
        std::filesystem::create_directories(gDir + "/logs");
        if (chdir(gDir.c_str()) != 0)
            return static_cast<zv::IZarvo*>(nullptr);
        std::ofstream(gDir + "/zarvo.ini") << "[Settings]\nLogRotateCount = 0\nFileDeviceWhenNoDevs = false\n"
                                           << "ConfigsDir = " << gDir << "/configs\nLogsDir = " << gDir
                                           << "/logs\n[Hwlibs]\n[Plugins]\n";
        std::string program = "bench", option = "-i", path = gDir + "/zarvo.ini";
        char* args[] = {program.data(), option.data(), path.data(), nullptr};
        return zvInitialize(3, args) == 0 ? zvGetZarvo() : nullptr;
    }();
    return core;
}

// The file of kFrames frames, frame i holding i in every pixel; "" when it cannot be written.
std::string makeFile(zv::IZarvo* core)
{
    const std::string path = gDir + "/thousand.zmf";
    if (std::filesystem::exists(path))
        return path;
    zv::IMpxFrame* f = core->dataMgr()->createFrame(kSide, kSide, ZV_FRAMETYPE_U32);
    if (!f)
        return "";
    for (unsigned i = 0; i < kFrames; ++i) {
        f->fillWithValue(i);
        if (f->save(path.c_str(), ZV_FTYPE_MULTI_FRAME, ZV_FRAMESAVE_BINARY) != 0) {
            f->decRefCount();
            return "";
        }
    }
    f->decRefCount();
    return path;
}

double timeNs(const std::function<void()>& fn)
{
    auto t0 = std::chrono::steady_clock::now();
    fn();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

// The median of each of two operations timed alternately, with the GUI thread's queued work
// (the frame drawn after a load) done between them, untimed.
std::pair<double, double> alternating(const std::function<void()>& ours, const std::function<void()>& base, int n)
{
    std::vector<double> a, b;
    for (int i = 0; i < n; ++i) {
        QCoreApplication::processEvents();
        a.push_back(timeNs(ours));
        QCoreApplication::processEvents();
        b.push_back(timeNs(base));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return {a[a.size() / 2], b[b.size() / 2]};
}

void BM_LoadFiles(benchmark::State& state)
{
    zv::IZarvo* core = startCore();
    const std::string path = core ? makeFile(core) : "";
    if (path.empty() || core->dataMgr()->frameCountInFile(path.c_str()) != kFrames) {
        state.SkipWithError("no core or no 1000-frame file");
        return;
    }
    QMpxFrame frame;
    frame.resize(300, 300);
    QTabBar tabs;
    PluginDevhelm::DevCtrlMpx ctrl(core, nullptr, &frame, &tabs);
    const QList<QString> names = {QString::fromStdString(path)};
    auto ours = [&] { ctrl.loadFiles(names); };
    auto base = [&] { benchmark::DoNotOptimize(core->dataMgr()->frameCountInFile(path.c_str())); };
    for (auto _ : state)
        ours();
    if (ctrl.acqFrameCount() != kFrames) {
        state.SkipWithError("the frames were not listed");
        return;
    }
    auto [oursNs, baseNs] = alternating(ours, base, 31);
    zvbench::reportRatio(state, "loadFiles", baseNs, oursNs);

    auto last = [&] { ctrl.showAcqFrame(kFrames - 1); };
    auto first = [&] { ctrl.showAcqFrame(0); };
    auto [lastNs, firstNs] = alternating(last, first, 31);
    zvbench::reportRatio(state, "frame999", firstNs, lastNs);
    zv::IMpxFrame* shown = ctrl.currentFrame();
    state.counters["shown_value"] = shown ? double(shown->dataU32()[0]) : -1.0;
    if (shown)
        shown->decRefCount();
}

} // namespace

BENCHMARK(BM_LoadFiles)->Unit(benchmark::kMicrosecond);
