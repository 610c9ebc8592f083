// The removal check of the binding's wrappers: frame.min() of a pyzarvo frame (its method runs
// the check whether its device, its frame or the core went since the wrapper was made) against
// the same method without that check, in the same interpreter. The baseline is a wrapper type
// of this program over the same frame, built with the binding's own type and method machinery,
// whose structure has no moment and no owner: its calls take the binding's path for wrappers
// without them (the fork check and the null check only), the path every wrapper took before
// the removal check came. Each timing calls the method 50,000 times from one Python loop.
#include "pyzarvo_interp.h"

#include "py_object_def.h"
#include "zvpy_wrapper.h"

#include "zv/IMpxFrame.h"

namespace {

struct BareFrame {
    PyObject_HEAD
    zv::IMpxFrame* ptr;
};

PyObject* bareMin(BareFrame* self, PyObject* args)
{
    Py::ArgParseTuple(args, "");
    return PyFloat_FromDouble(zvpy::iface(self)->min(nullptr));
}

Py::ObjectDefinition<BareFrame>& bareDefinition()
{
    static Py::ObjectDefinition<BareFrame> def("BareFrame", "A frame without the removal check", "zvbench");
    return def;
}

// The interpreter with f, a 16 x 16 frame of pyzarvo, b, the baseline wrapper over the same
// frame, and r, the loop's range.
struct Setup {
    zvbench::PyInterpreter interp;
    Setup() : interp(ZV_BIN_DIR, "", "f = m.createFrame(16, 16, 5)\nf.fillWithValue(3)\nr = range(50000)\n")
    {
        auto& def = bareDefinition();
        def._addMethod<&bareMin>("min", "min()");
        PyTypeObject* type = def.createType();
        PyObject* main = PyImport_AddModule("__main__");
        (void)main;
        PyObject* frame = interp.get("f");
        if (!frame)
            std::abort();
        BareFrame* bare = PyObject_New(BareFrame, type);
        bare->ptr = reinterpret_cast<zvpy::Wrapper<zv::IMpxFrame>*>(frame)->ptr;
        interp.set("b", reinterpret_cast<PyObject*>(bare));
        // Both answer the frame's minimum.
        interp.run("assert f.min() == b.min() == 3.0", Py_file_input);
    }
};

Setup& setup()
{
    static Setup one;
    return one;
}

void BM_FrameMin(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state)
        s.interp.run("f.min()", Py_eval_input);
    const auto [oursNs, baselineNs] = zvbench::alternatingMedianNs(
        [&] { s.interp.run("for _ in r: f.min()", Py_file_input); },
        [&] { s.interp.run("for _ in r: b.min()", Py_file_input); }, 41);
    zvbench::reportRatio(state, "unchecked", baselineNs, oursNs);
    state.counters["Mcalls_s"] = oursNs > 0 ? 50000 / oursNs * 1e3 : 0.0;
    state.counters["Mcalls_s_unchecked"] = baselineNs > 0 ? 50000 / baselineNs * 1e3 : 0.0;
}

} // namespace

BENCHMARK(BM_FrameMin)->Unit(benchmark::kMicrosecond);
