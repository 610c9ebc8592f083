// A script's frame handed to a frame view on the GUI thread: a 512 x 512 list of floats
// converted into the frame's doubles against array.array('d', data) over the same list in the
// same run (x_array = array time / conversion time; the conversion should reach 0.67), and the
// whole MpxFrame.setData call, conversion, copy into the frame and redraw, against the same
// baseline (x_array_whole; it should reach 0.25). Before timing, the converted values and the
// frame view's data must be the script's list.
#include "bench_ratio.h"

#include "mpxframes.h"

#include <QApplication>

namespace {

constexpr int side = 512;

struct Setup
{
    PyObject* frame = nullptr;
    PyObject* list = nullptr;
    PyObject* args = nullptr;
    PyObject* arrayType = nullptr;
    QMpxFrame* widget = nullptr;
};

// The value the script put at i.
double scriptValue(int i)
{
    return (i * 7919 % 1000) * 0.25;
}

// True when values hold the script's list in order.
bool holdsTheList(const double* values, size_t count)
{
    if (!values || count != size_t(side) * side)
        return false;
    for (size_t i = 0; i < count; ++i)
        if (values[i] != scriptValue(int(i)))
            return false;
    return true;
}

// Python started and a Qt application on this (the GUI) thread, which holds the GIL; a shown
// frame view wrapped as the script sees it and the list of a script.
Setup& setUp()
{
    static Setup setup = [] {
        if (!getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        Py_InitializeEx(0);
        static int argc = 1;
        static char name[] = "pyforma_frames";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
        auto* widget = new QMpxFrame(nullptr);
        widget->resize(600, 600);
        widget->show();
        QCoreApplication::processEvents();
        Setup s;
        s.widget = widget;
        s.frame = initMpxFrame(widget);
        s.list = PyList_New(side * side);
        for (int i = 0; i < side * side; ++i)
            PyList_SET_ITEM(s.list, i, PyFloat_FromDouble(scriptValue(i)));
        s.args = Py_BuildValue("(Oii)", s.list, side, side);
        PyObject* array = PyImport_ImportModule("array");
        s.arrayType = PyObject_GetAttrString(array, "array");
        Py_DECREF(array);
        return s;
    }();
    return setup;
}

void arrayBaseline(Setup& s)
{
    PyObject* array = PyObject_CallFunction(s.arrayType, "sO", "d", s.list);
    Py_XDECREF(array);
}

void BM_SetDataConversion(benchmark::State& state)
{
    Setup& s = setUp();
    auto ours = [&] {
        FrameData data = frameDataFromArgs(s.args, QSize(side, side));
        benchmark::DoNotOptimize(data.values.get());
    };
    auto base = [&] { arrayBaseline(s); };
    {
        FrameData data = frameDataFromArgs(s.args, QSize(side, side));
        if (data.width != side || data.height != side || !holdsTheList(data.values.get(), size_t(side) * side)) {
            state.SkipWithError("the converted frame is not the script's list");
            return;
        }
    }
    for (auto _ : state)
        ours();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(ours, base, 15);
    zvbench::reportRatio(state, "array", baseNs, oursNs);
}
BENCHMARK(BM_SetDataConversion)->Unit(benchmark::kMillisecond);

void BM_SetDataWholeCall(benchmark::State& state)
{
    Setup& s = setUp();
    auto ours = [&] {
        PyObject* result = PyObject_CallMethod(s.frame, "setData", "Oii", s.list, side, side);
        if (!result)
            PyErr_Print();
        Py_XDECREF(result);
    };
    auto base = [&] { arrayBaseline(s); };
    s.widget->image->data.reset();
    ours();
    if (s.widget->image->dataWidth != unsigned(side) || s.widget->image->dataHeight != unsigned(side)
        || !holdsTheList(s.widget->image->data.get(), size_t(side) * side)) {
        state.SkipWithError("the frame view does not show the script's list after setData");
        return;
    }
    for (auto _ : state)
        ours();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(ours, base, 15);
    zvbench::reportRatio(state, "array_whole", baseNs, oursNs);
}
BENCHMARK(BM_SetDataWholeCall)->Unit(benchmark::kMillisecond);

} // namespace
