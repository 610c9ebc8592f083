// The cluster functions of the module pyknack from an embedded interpreter, against the same
// 1,000,000 events (256 x 256, clusters of one to four touching pixels) clustered directly
// by the clusterer in the same run:
//   x_params   = direct / pixelsToClustersWithParams(pixels, 0) (target: at least 1/3)
//   x_clusters = direct / pixelsToClusters(pixels)              (target: at least 1/4)
// Timed in turn over several rounds and their medians compared; the cluster counts of all
// three are checked before anything is timed. Mevents_s gives the events a second.
#include "bench_ratio.h"

#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "fakepixels.h"
#include "pixelstoclusters.h"
#include "tpx3clusterer.h"
#include "zvpy_pixels.h"
#include "zvpy_zarvo.h"

namespace {

constexpr size_t kEvents = 1000000;

struct Setup {
    std::vector<zv::_Tpx3Pixel> events;
    PyObject* module = nullptr;
    PyObject* pixels = nullptr;
    PyObject* toClusters = nullptr;
    PyObject* withParams = nullptr;
    size_t clusters = 0;

    Setup()
    {
        std::mt19937 random(3);
        double toa = 0;
        while (events.size() < kEvents) {
            const uint32_t x = random() % 255, y = random() % 255;
            const int size = 1 + int(random() % 4);
            const uint32_t cells[4] = {y * 256 + x, y * 256 + x + 1, (y + 1) * 256 + x, (y + 1) * 256 + x + 1};
            for (int k = 0; k < size && events.size() < kEvents; ++k)
                events.push_back({toa + k, float(5 + random() % 50), cells[k]});
            toa += 400;   // more than the clusterer's gap: every group is a cluster of its own
            ++clusters;
        }
        Py_InitializeEx(0);
        PyObject* path = PySys_GetObject("path");
        PyObject* dir = PyUnicode_FromString(ZV_PYKNACK_DIR);
        PyList_Insert(path, 0, dir);
        Py_DECREF(dir);
        zvpy::zvpy_initialize_zarvo_types();
        zvpy::zvpy_publishIntf();
        module = PyImport_ImportModule("pyknack");
        if (!module) {
            PyErr_Print();
            std::abort();
        }
        toClusters = PyObject_GetAttrString(module, "pixelsToClusters");
        withParams = PyObject_GetAttrString(module, "pixelsToClustersWithParams");
        pixels = zvpy::createITpx3Pixels(new fake::Pixels({}, events));
        if (!toClusters || !withParams || !pixels)
            std::abort();
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

void fail(const char* what)
{
    std::fprintf(stderr, "pyknack bench: wrong result: %s\n", what);
    std::abort();
}

size_t direct(Setup& s)
{
    t3cl::Tpx3Clusterer clusterer(256, 256);
    clusterer.addZarvoPixelsArrayAndProcess(s.events.data(), s.events.size(), true);
    const size_t n = clusterer.finishedClusters.count;
    clusterer.finishedClusters.clear(true);
    return n;
}

size_t callToClusters(Setup& s)
{
    PyObject* result = PyObject_CallFunctionObjArgs(s.toClusters, s.pixels, nullptr);
    if (!result)
        fail("pixelsToClusters raised");
    const size_t n = size_t(PyList_GET_SIZE(result));
    Py_DECREF(result);
    return n;
}

size_t callWithParams(Setup& s)
{
    PyObject* result = PyObject_CallFunction(s.withParams, "Oi", s.pixels, 0);
    if (!result)
        fail("pixelsToClustersWithParams raised");
    const size_t n = size_t(PyList_GET_SIZE(PyList_GET_ITEM(result, 0))) - 1;
    Py_DECREF(result);
    return n;
}

void check(Setup& s)
{
    if (direct(s) != s.clusters)
        fail("direct cluster count");
    if (callToClusters(s) != s.clusters)
        fail("pixelsToClusters cluster count");
    if (callWithParams(s) != s.clusters)
        fail("pixelsToClustersWithParams cluster count");
}

void BM_PyknackClusters(benchmark::State& state)
{
    Setup& s = setup();
    check(s);
    for (auto _ : state)
        benchmark::DoNotOptimize(callWithParams(s));
    const std::vector<double> ns = zvbench::roundRobinMedianNs(
        {{[&] { benchmark::DoNotOptimize(direct(s)); }, nullptr},
         {[&] { benchmark::DoNotOptimize(callWithParams(s)); }, nullptr},
         {[&] { benchmark::DoNotOptimize(callToClusters(s)); }, nullptr}},
        7);
    zvbench::reportRatio(state, "params", ns[0], ns[1]);
    zvbench::reportRatio(state, "clusters", ns[0], ns[2]);
    state.counters["Mevents_s"] = ns[1] > 0 ? double(kEvents) / ns[1] * 1e3 : 0.0;
}

} // namespace

BENCHMARK(BM_PyknackClusters)->Unit(benchmark::kMillisecond)->Iterations(3);
