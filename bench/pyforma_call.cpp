// Calls of the script GUI module into the GUI thread, against Qt's own blocking hand-over in
// the same run: a Python thread's 1000 no-op calls through PyformaThreadFunc against 1000
// QMetaObject::invokeMethod calls with Qt::BlockingQueuedConnection into the same GUI thread
// (x_blocking_queued = bare time / our time; 0.5 = twice as slow), and the direct path on
// the GUI thread against a bare PyEval_SaveThread/PyEval_RestoreThread pair around the same
// callable (x_save_restore).
#include "bench_ratio.h"

#include "_pyforma"

#include <QApplication>
#include <QEventLoop>
#include <QObject>

#include <atomic>
#include <thread>

namespace {

constexpr int crossCalls = 1000;
constexpr int directCalls = 100000;

struct Record
{
    long value = 0;
};

// Python started and a Qt application on this (the GUI) thread, which holds the GIL.
void setUp()
{
    static const bool ready = [] {
        if (!getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        Py_InitializeEx(0);
        static int argc = 1;
        static char name[] = "pyforma_call";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
        return true;
    }();
    (void)ready;
}

// Runs calls on a thread that holds the GIL the way Python threads do, while this thread
// serves the event loop without it.
template <typename Calls>
void onPythonThread(Calls&& calls)
{
    std::atomic<bool> done{false};
    PyThreadState* saved = PyEval_SaveThread();
    std::thread worker([&] {
        PyGILState_STATE gil = PyGILState_Ensure();
        calls();
        PyGILState_Release(gil);
        done = true;
    });
    while (!done.load())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    worker.join();
    PyEval_RestoreThread(saved);
}

void BM_CrossThreadCall(benchmark::State& state)
{
    setUp();
    QObject receiver;
    Record record;
    auto ours = [&] {
        onPythonThread([&] {
            for (int i = 0; i < crossCalls; ++i)
                PyformaThreadFunc<Record>::run([](Record* r) { ++r->value; }, &record, true);
        });
    };
    auto bare = [&] {
        onPythonThread([&] {
            PyThreadState* saved = PyEval_SaveThread();
            for (int i = 0; i < crossCalls; ++i)
                QMetaObject::invokeMethod(&receiver, [&] { ++record.value; }, Qt::BlockingQueuedConnection);
            PyEval_RestoreThread(saved);
        });
    };
    for (auto _ : state)
        ours();
    const auto [oursNs, bareNs] = zvbench::alternatingMedianNs(ours, bare, 9);
    zvbench::reportRatio(state, "blocking_queued", bareNs, oursNs);
    state.counters["calls_per_sample"] = crossCalls;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
BENCHMARK(BM_CrossThreadCall)->Unit(benchmark::kMillisecond);

void BM_DirectCall(benchmark::State& state)
{
    setUp();
    Record record;
    const std::function<void(Record*)> fn = [](Record* r) { ++r->value; };
    auto ours = [&] {
        for (int i = 0; i < directCalls; ++i)
            PyformaThreadFunc<Record>::run(fn, &record, true);
    };
    auto bare = [&] {
        for (int i = 0; i < directCalls; ++i) {
            PyThreadState* saved = PyEval_SaveThread();
            fn(&record);
            PyEval_RestoreThread(saved);
        }
    };
    for (auto _ : state)
        ours();
    const auto [oursNs, bareNs] = zvbench::alternatingMedianNs(ours, bare, 9);
    zvbench::reportRatio(state, "save_restore", bareNs, oursNs);
    state.counters["calls_per_sample"] = directCalls;
    benchmark::DoNotOptimize(record.value);
}
BENCHMARK(BM_DirectCall)->Unit(benchmark::kMillisecond);

} // namespace
