// A worker's 1000 runInGuiThread(wait) calls against 1000 bare blocking queued invocations
// into the same GUI thread, in the same run. Plug-ins build and refresh their windows this
// way from the core's threads, so the hand-over must cost little more than Qt's own.
// x_blocking_invoke = bare time / our time (0.2 = 5x slower).
#include "bench_ratio.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>

#include <atomic>
#include <thread>

#include "gui.h"

namespace {

constexpr int callsPerSample = 1000;

QApplication& app()
{
    static QApplication* instance = [] {
        if (!getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "guicall";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *instance;
}

std::atomic<long> counter{0};

void bump(unsigned long long)
{
    counter.fetch_add(1, std::memory_order_relaxed);
}

// Runs calls on a worker while this (the GUI) thread serves its event loop.
template <typename Calls>
void onWorker(Calls&& calls)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        calls();
        done = true;
    });
    while (!done.load())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    worker.join();
}

void BM_RunInGuiThreadWait(benchmark::State& state)
{
    app();
    ZarvoPro::GUI gui;
    gui.initialize();
    QObject receiver;
    auto ours = [&] {
        onWorker([&] {
            for (int i = 0; i < callsPerSample; ++i)
                gui.runInGuiThread(&bump, 0, true);
        });
    };
    auto bare = [&] {
        onWorker([&] {
            for (int i = 0; i < callsPerSample; ++i)
                QMetaObject::invokeMethod(&receiver, [] { bump(0); }, Qt::BlockingQueuedConnection);
        });
    };
    for (auto _ : state)
        ours();
    const double bareNs = zvbench::medianNs(bare, 9);
    const double oursNs = zvbench::medianNs(ours, 9);
    zvbench::reportRatio(state, "blocking_invoke", bareNs, oursNs);
    state.counters["calls_per_sample"] = callsPerSample;
    gui.destroyWidgets();
}
BENCHMARK(BM_RunInGuiThreadWait)->Unit(benchmark::kMillisecond);

} // namespace
