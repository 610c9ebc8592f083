// The device-control controller's frame path, each figure a ratio measured in the same run:
//   x_setData_u32   = QMpxFrame::setData of a 512 x 512 U32 matrix / the controller's showFrame
//                     of the same frame (target: at least 1/1.5)
//   x_setData_norm  = the same setData / showFrame normalising by time (target: at least 1/3)
//   AcqFinished: a simulated Medipix3 (256 x 256 U32, the largest frame the simulated library
//   declares) finishing a frame every millisecond for 2 s:
//   draws           = frames drawn (target: at most 22)
//   x_draw_p99      = mean draw time / the listener's 99th-percentile time (target: at least 20)
// Runs offscreen with the core started in the program (temporary directory).
#include "bench_ratio.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTabBar>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "devctrlmpx.h"
#include "qmpxframe.h"
#include "zv/IDataMgr.h"
#include "zvcore.h"

namespace {

constexpr unsigned kSide = 512;

// The static local runs the lambda once, so every benchmark here shares one core and one
// QApplication; a failed start is remembered as null too, and later calls do not retry.
zv::IZarvo* startCore()
{
    static zv::IZarvo* core = [] {
        // Must come before the QApplication, which picks its platform plugin while it is
        // constructed.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // Static because QApplication keeps a reference to argc and the argv pointer for its whole
        // life.
        static int argc = 1;
        static char name[] = "devhelm_show";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
        char pattern[] = "/tmp/devhelm_bench_XXXXXX";
        std::string dir = mkdtemp(pattern) ? pattern : "/tmp";
        std::filesystem::create_directories(dir + "/configs");
        std::filesystem::create_directories(dir + "/logs");
        if (chdir(dir.c_str()) != 0)
            return static_cast<zv::IZarvo*>(nullptr);
        setenv("ZVSIMHW_DEVICES", "mpx3", 1);
        // The stream is a temporary that closes at the end of this statement, so the settings are
        // on disk before zvInitialize is given their path.
        std::ofstream(dir + "/zarvo.ini") << "[Settings]\nLogRotateCount = 0\nFileDeviceWhenNoDevs = false\n"
                                          << "ConfigsDir = " << dir << "/configs\nLogsDir = " << dir
                                          << "/logs\n[Hwlibs]\nHwlibs = " << ZV_SIMHW_LIBRARY
                                          << "\n[Plugins]\n[DevMpx]\nReadCfgOnInit = false\nWriteCfgOnClose = false\n";
        std::string program = "bench", option = "-i", path = dir + "/zarvo.ini";
        char* args[] = {program.data(), option.data(), path.data(), nullptr};
        return zvInitialize(3, args) == 0 ? zvGetZarvo() : nullptr;
    }();
    return core;
}

void BM_ShowFrame(benchmark::State& state, bool normalise)
{
    zv::IZarvo* core = startCore();
    if (!core) {
        state.SkipWithError("core did not start");
        return;
    }
    zv::IMpxFrame* f = core->dataMgr()->createFrame(kSide, kSide, ZV_FRAMETYPE_U32);
    uint32_t* v = f->dataU32();
    // The multiplier is odd, so each run of 4096 pixels takes every value from 0 to 4095 once, in
    // scattered order: pixel 1 gets 2481, pixel 2 gets 866.
    for (size_t i = 0; i < size_t(kSide) * kSide; ++i)
        v[i] = uint32_t((i * 2654435761u) % 4096);
    f->setAcqTime(0.5);
    QMpxFrame shown, plain;
    shown.resize(600, 600);
    plain.resize(600, 600);
    QTabBar tabs;
    PluginDevhelm::DevCtrlMpx ctrl(core, nullptr, &shown, &tabs);
    // One reference for the controller's setFrame, beside the one from createFrame that this
    // function drops at its end; v stays usable by the baseline until then.
    f->incRefCount();
    ctrl.setFrame(f);
    if (normalise)
        ctrl.normalizeByTime(true);
    auto ours = [&] { ctrl.showFrame(f); };
    auto base = [&] { plain.setData(v, kSide, kSide); };
    for (auto _ : state)
        ours();
    // The ratio is baseline over ours: a setData of 1 ms against a showFrame of 1.5 ms gives 0.67,
    // just the target.
    auto [oursNs, baseNs] = zvbench::alternatingMedianNs(ours, base, 15);
    zvbench::reportRatio(state, normalise ? "setData_norm" : "setData_u32", baseNs, oursNs);
    f->decRefCount();
}

// Times the listener and the draws of a controller.
class TimedCtrl : public PluginDevhelm::DevCtrlMpx
{
public:
    using DevCtrlMpx::DevCtrlMpx;
    void run() override { runAcquisition(mTpParams.familyBlock()); }
    // The sample is stored after the second clock reading, so neither waiting for the lock nor
    // growing the vector counts as listener time.
    void onAcqFinish(long n) override
    {
        auto t0 = std::chrono::steady_clock::now();
        DevCtrlMpx::onAcqFinish(n);
        auto t1 = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> hold(lock);
        listenerNs.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    // A null frame is still passed on to the base class but not recorded, so drawNs holds only
    // draws of real frames.
    void showFrame(zv::IMpxFrame* frame) override
    {
        auto t0 = std::chrono::steady_clock::now();
        DevCtrlMpx::showFrame(frame);
        auto t1 = std::chrono::steady_clock::now();
        if (frame)
            drawNs.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    std::mutex lock;
    std::vector<double> listenerNs;
    std::vector<double> drawNs;
};

void BM_AcqFinished1kHz(benchmark::State& state)
{
    zv::IZarvo* core = startCore();
    zv::PtrList<zv::IDev*> devices;
    if (core)
        core->deviceList(&devices);
    // Without a core the list stays empty, so a failed start, no device and a first device of
    // another kind all end in the one skip below.
    auto* dev = devices.size() ? dynamic_cast<zv::IDevMpx*>(devices.get(0)) : nullptr;
    if (!dev) {
        state.SkipWithError("no simulated device");
        return;
    }
    for (auto _ : state) {
        QMpxFrame frame;
        frame.resize(600, 600);
        QTabBar tabs;
        TimedCtrl ctrl(core, dev, &frame, &tabs);
        // 2000 frames of 1 ms each make the 2 s series.
        ctrl.acqParams().count = 2000;
        ctrl.acqParams().time = 0.001;
        bool done = false;
        // Connected before startAcq so that the signal cannot be missed. With frame as the context
        // object, a signal emitted from another thread is queued to this one, where the loop below
        // delivers it; done can therefore be a plain bool.
        QObject::connect(&ctrl, &PluginDevhelm::DevCtrlMpx::acqAllFinished, &frame, [&](int) { done = true; });
        ctrl.startAcq();
        QElapsedTimer timer;
        timer.start();
        // Waits for the end of the series and also for the display to be ready, so a last pending
        // draw is counted. After 60 s it gives up and reports what was gathered.
        while ((!done || !ctrl.isDisplayReady()) && timer.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::vector<double> listener = ctrl.listenerNs;
        std::sort(listener.begin(), listener.end());
        double meanDraw = 0;
        for (double d : ctrl.drawNs)
            meanDraw += d;
        // With no draws the divisor is 1 and the mean stays 0.
        meanDraw /= std::max<size_t>(1, ctrl.drawNs.size());
        // For 2000 samples this is index 1980 of the sorted times; the index stays below the size
        // for any non-empty list.
        const double p99 = listener.empty() ? 0 : listener[listener.size() * 99 / 100];
        state.counters["draws"] = double(ctrl.drawNs.size());
        state.counters["frames"] = double(listener.size());
        state.counters["seconds"] = timer.elapsed() / 1000.0;
        state.counters["x_draw_p99"] = p99 > 0 ? meanDraw / p99 : 0;
    }
}

} // namespace

BENCHMARK_CAPTURE(BM_ShowFrame, u32, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShowFrame, normalised, true)->Unit(benchmark::kMicrosecond);
// One iteration is already a whole series, and each further one would overwrite the counters, so
// the repeat count is fixed at 1.
BENCHMARK(BM_AcqFinished1kHz)->Iterations(1)->Unit(benchmark::kMillisecond);
