// The module pyknack: energy calibration from spectra (a peak with its width, an
// error-function edge fit, a moving-average smoothing) on plain lists, and Timepix3 pixel
// objects of the core binding turned into clusters, with or without a table of their
// properties. The cluster functions reach the binding through the host-interface table that
// it publishes in __main__; the module takes it at import and keeps no other state.
//
// Every function runs on the calling thread with the interpreter lock held.
#include <Python.h>

#include <cmath>
#include <memory>
#include <vector>

#include "calibcalc.h"
#include "fitfunc.h"
#include "pixelstoclusters.h"
#include "zvpy_intf.h"

namespace {

IZarvoPyIntf* gZvPyIntf = nullptr;

constexpr const char* module_docstring = "This module provides different utility functions";

// A new reference that goes with the scope unless released.
struct Ref {
    PyObject* p;
    explicit Ref(PyObject* object) : p(object) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p); }
    PyObject* release()
    {
        PyObject* out = p;
        p = nullptr;
        return out;
    }
};

// The list's items as doubles, each through the interpreter's float conversion; false with
// the conversion's error set at the first item that is no number (nothing is changed then).
// A conversion may run Python code that changes the list: the items are read from a tuple
// that holds each of them.
bool PyListToBufferDouble(PyObject* list, std::vector<double>& values)
{
    Ref items(PyList_AsTuple(list));
    if (!items.p)
        return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.p);
    values.resize(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double v = PyFloat_AsDouble(PyTuple_GET_ITEM(items.p, i));
        if (v == -1.0 && PyErr_Occurred())
            return false;
        values[size_t(i)] = v;
    }
    return true;
}

// Fills a new list of n items from make(i); null (error set) when an item cannot be made.
template <typename Make>
PyObject* newList(Py_ssize_t n, Make make)
{
    Ref list(PyList_New(n));
    if (!list.p)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = make(i);
        if (!item)
            return nullptr;
        PyList_SET_ITEM(list.p, i, item);
    }
    return list.release();
}

PyObject* floats(std::initializer_list<double> values)
{
    const std::vector<double> v(values);
    return newList(Py_ssize_t(v.size()), [&](Py_ssize_t i) { return PyFloat_FromDouble(v[size_t(i)]); });
}

PyObject* pyknack_calibGetSpectrumPeak(PyObject*, PyObject* args)
{
    PyObject* spectrum = nullptr;
    int first = 0, last = 0;
    if (!PyArg_ParseTuple(args, "O!ii", &PyList_Type, &spectrum, &first, &last))
        return nullptr;
    std::vector<double> values;
    if (!PyListToBufferDouble(spectrum, values))
        return nullptr;
    double mean = 0, sigma = 0;
    CalibCalc::fitSingleSpectrum(values.data(), values.size(), uint32_t(first), uint32_t(last), mean, sigma);
    return floats({mean, sigma});
}

PyObject* pyknack_calibFitGerf(PyObject*, PyObject* args)
{
    PyObject* spectrum = nullptr;
    int first = 0, end = 0, fixRight = 0, maxSteps = 0;
    if (!PyArg_ParseTuple(args, "O!iiii", &PyList_Type, &spectrum, &first, &end, &fixRight, &maxSteps))
        return nullptr;
    std::vector<double> values;
    if (!PyListToBufferDouble(spectrum, values))
        return nullptr;
    GerfFit fit;
    // As InitFit sets the fit up, with its trial point run once here.
    fit.values = values.data();
    fit.valueCount = uint32_t(values.size());
    fit.fitFirst = uint32_t(first);
    fit.fitEnd = uint32_t(end);
    fit.iteration = -1;
    fit.smallSteps = 0;
    fit.parFixed[4] = fixRight != 0;
    fit.FindTrialPoint();
    const bool finished = fit.FinishFit(uint32_t(maxSteps));
    Ref result(PyList_New(7));
    if (!result.p)
        return nullptr;
    PyObject* items[7] = {PyLong_FromLong(finished ? 1 : 0), PyFloat_FromDouble(fit.par[0]),
                          PyFloat_FromDouble(fit.par[2]),      PyFloat_FromDouble(fit.par[3]),
                          PyFloat_FromDouble(fit.par[4]),      PyFloat_FromDouble(fit.par[1]),
                          PyLong_FromLong(fit.iteration)};
    bool ok = true;
    for (int i = 0; i < 7; ++i) {
        if (!items[i])
            ok = false;
        else
            PyList_SET_ITEM(result.p, i, items[i]);
    }
    if (!ok)
        return nullptr;
    return result.release();
}

PyObject* pyknack_calibSmoothSpectrum(PyObject*, PyObject* args)
{
    PyObject* spectrum = nullptr;
    int half = 0;
    if (!PyArg_ParseTuple(args, "O!i", &PyList_Type, &spectrum, &half))
        return nullptr;
    std::vector<double> values;
    if (!PyListToBufferDouble(spectrum, values))
        return nullptr;
    const size_t n = values.size();
    std::vector<double> smoothed(n, 0.0);
    if (half >= 0 && half <= 100) {
        const double divisor = 2.0 * half + 1;
        for (size_t i = 0; i < n; ++i) {
            double sum = 0;
            const size_t from = i >= size_t(half) ? i - size_t(half) : 0;
            const size_t to = std::min(n - 1, i + size_t(half));
            for (size_t k = from; k <= to; ++k)
                sum += values[k];
            smoothed[i] = sum / divisor;
        }
    }
    // Every float is made before the list is touched, so a failure changes nothing. The list
    // takes the smoothed values as one slice assignment: the items it drops may run Python code
    // (their __del__) that changes it, which a write item by item would run into.
    Ref result(newList(Py_ssize_t(n), [&](Py_ssize_t i) { return PyFloat_FromDouble(smoothed[size_t(i)]); }));
    if (!result.p)
        return nullptr;
    if (PyList_SetSlice(spectrum, 0, PyList_GET_SIZE(spectrum), result.p) < 0)
        return nullptr;
    return PyLong_FromLong(0);
}

// The binding's pixel type, or null with RuntimeError when the module has no table.
PyTypeObject* pixelsType(const char* function)
{
    PyTypeObject* type = gZvPyIntf ? gZvPyIntf->getITpx3PixelsType() : nullptr;
    if (!type && !PyErr_Occurred())
        PyErr_Format(PyExc_RuntimeError,
                     "%s needs the core binding's table " ZVPY_INTF_CAPSULE
                     ", which was not published when pyknack was imported: start the core (pyzarvo.start()) "
                     "before importing pyknack",
                     function);
    return type;
}

// The clusters of the pixel object, finished, in a new clusterer; null (error set) when the
// object holds no events object, *noCore then true.
std::unique_ptr<t3cl::Tpx3Clusterer> clustersOf(PyObject* object, bool* noCore)
{
    *noCore = false;
    zv::ITpx3Pixels* pixels = gZvPyIntf->getITpx3Pixels(object);
    if (!pixels) {
        PyErr_Clear();
        *noCore = true;
        return nullptr;
    }
    auto clusterer = std::make_unique<t3cl::Tpx3Clusterer>(256, 256);
    pyknack::pixelsToClusters(pixels, *clusterer);
    return clusterer;
}

// Equal numbers share one object during a call: whole energies, pixel coordinates, the 1.0 of single pixels and the 0.0 of lines repeat across the clusters, and
// lists of hundreds of thousands of them would otherwise make each anew. Python numbers are
// immutable, so a shared one is the same value to the script.
template <size_t Size, PyObject* (*Make)(double)>
class NumberCache {
public:
    NumberCache() = default;
    NumberCache(const NumberCache&) = delete;
    NumberCache& operator=(const NumberCache&) = delete;
    ~NumberCache()
    {
        for (PyObject* n : cached)
            Py_XDECREF(n);
    }
    // A new reference to the number v; whole numbers in [0, Size) come from the cache.
    PyObject* get(double v)
    {
        if (v >= 0 && v < double(Size) && v == std::floor(v) && !std::signbit(v)) {
            PyObject*& slot = cached[size_t(v)];
            if (!slot)
                slot = Make(v);
            Py_XINCREF(slot);
            return slot;
        }
        return Make(v);
    }

private:
    std::vector<PyObject*> cached = std::vector<PyObject*>(Size, nullptr);
};

using FloatCache = NumberCache<1024, &PyFloat_FromDouble>;

// The shared numbers of one call. (Matrix indices are not shared: over a whole matrix of them
// the shared objects scatter every list's references across memory, which measured slower
// than making each anew.)
struct Numbers {
    FloatCache floats;
};

// [index, energy, toa] of each pixel, energy and time cut toward zero.
PyObject* clusterPixels(const t3cl::Cluster* cluster, Numbers& numbers)
{
    std::vector<const t3cl::Tpx3Pixel*> pixels;
    for (const t3cl::Tpx3Pixel* p = cluster->first; p; p = p->next)
        pixels.push_back(p);
    return newList(Py_ssize_t(pixels.size()), [&](Py_ssize_t i) -> PyObject* {
        const t3cl::Tpx3Pixel* p = pixels[size_t(i)];
        Ref index(PyLong_FromUnsignedLong(p->index));
        Ref energy(numbers.floats.get(std::trunc(double(p->value))));
        Ref toa(numbers.floats.get(std::trunc(p->toa)));
        if (!index.p || !energy.p || !toa.p)
            return nullptr;
        PyObject* triplet = PyList_New(3);
        if (!triplet)
            return nullptr;
        PyList_SET_ITEM(triplet, 0, index.release());
        PyList_SET_ITEM(triplet, 1, energy.release());
        PyList_SET_ITEM(triplet, 2, toa.release());
        return triplet;
    });
}

std::vector<t3cl::Cluster*> finishedClusters(t3cl::Tpx3Clusterer& clusterer)
{
    std::vector<t3cl::Cluster*> out;
    for (t3cl::Cluster* c = clusterer.finishedClusters.first; c; c = c->next)
        out.push_back(c);
    return out;
}

// The cyclic garbage collector stays off while a function builds its lists: each of the
// millions of new lists would count towards a collection, and every collection walks all of
// them again. What was on before is on again afterwards.
struct NoCollection {
    const int wasEnabled = PyGC_Disable();
    NoCollection() = default;
    NoCollection(const NoCollection&) = delete;
    NoCollection& operator=(const NoCollection&) = delete;
    ~NoCollection()
    {
        if (wasEnabled)
            PyGC_Enable();
    }
};

// The clusterer's finished clusters go back to its pools before it ends.
struct ClustererEnd {
    std::unique_ptr<t3cl::Tpx3Clusterer>& clusterer;
    ~ClustererEnd()
    {
        if (clusterer)
            clusterer->finishedClusters.clear(true);
    }
};

PyObject* pyknack_pixelsToClusters(PyObject*, PyObject* args)
{
    PyTypeObject* type = pixelsType("pixelsToClusters");
    if (!type)
        return nullptr;
    PyObject* object = nullptr;
    if (!PyArg_ParseTuple(args, "O!", type, &object))
        return nullptr;
    bool noCore = false;
    std::unique_ptr<t3cl::Tpx3Clusterer> clusterer = clustersOf(object, &noCore);
    if (noCore)
        return PyLong_FromLong(-1);
    ClustererEnd end{clusterer};
    const std::vector<t3cl::Cluster*> clusters = finishedClusters(*clusterer);
    const NoCollection quiet;
    Numbers numbers;
    return newList(Py_ssize_t(clusters.size()),
                   [&](Py_ssize_t i) { return clusterPixels(clusters[size_t(i)], numbers); });
}

constexpr const char* kClusterKeys[21] = {"minToa",       "maxToa",         "centroidX",      "centroidY",
                                          "volCentroidX", "volCentroidY",   "size",           "volume",
                                          "roundness",    "minHeight",      "maxHeight",      "minX",
                                          "maxX",         "minY",           "maxY",           "innterPixCount",
                                          "borderPixCount", "angle",        "linearity",      "length",
                                          "width"};

PyObject* clusterRow(t3cl::Cluster* c, Numbers& numbers)
{
    FloatCache& f = numbers.floats;
    c->analyze();
    c->analyzeAdvanced();
    const double roundness = c->roundness();
    PyObject* values[21] = {
        f.get(c->minToa),        f.get(c->maxToa),
        f.get(c->centroidX),     f.get(c->centroidY),
        f.get(c->volCentroidX),  f.get(c->volCentroidY),
        PyLong_FromUnsignedLongLong(c->size), f.get(c->volume),
        f.get(roundness),        f.get(c->minHeight),
        f.get(c->maxHeight),     f.get(double(c->minX)),
        f.get(double(c->maxX)),  f.get(double(c->minY)),
        f.get(double(c->maxY)),  PyLong_FromUnsignedLongLong(c->innerPixCount),
        PyLong_FromUnsignedLongLong(c->borderPixCount), f.get(c->angle),
        f.get(c->linearity),     f.get(c->length),
        f.get(c->width)};
    bool ok = true;
    for (PyObject* v : values)
        ok = ok && v;
    if (!ok) {
        for (PyObject* v : values)
            Py_XDECREF(v);
        return nullptr;
    }
    PyObject* row = PyList_New(21);
    if (!row) {
        for (PyObject* v : values)
            Py_DECREF(v);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < 21; ++i)
        PyList_SET_ITEM(row, i, values[i]);
    return row;
}

PyObject* pyknack_pixelsToClustersWithParams(PyObject*, PyObject* args)
{
    PyTypeObject* type = pixelsType("pixelsToClustersWithParams");
    if (!type)
        return nullptr;
    PyObject* object = nullptr;
    int clusterData = 0;
    if (!PyArg_ParseTuple(args, "O!i", type, &object, &clusterData))
        return nullptr;
    bool noCore = false;
    std::unique_ptr<t3cl::Tpx3Clusterer> clusterer = clustersOf(object, &noCore);
    if (noCore)
        return PyLong_FromLong(-1);
    ClustererEnd end{clusterer};
    const std::vector<t3cl::Cluster*> clusters = finishedClusters(*clusterer);
    const NoCollection quiet;
    Numbers numbers;
    Ref table(newList(Py_ssize_t(clusters.size()) + 1, [&](Py_ssize_t i) -> PyObject* {
        if (i == 0)
            return newList(21, [](Py_ssize_t k) { return PyUnicode_FromString(kClusterKeys[k]); });
        return clusterRow(clusters[size_t(i - 1)], numbers);
    }));
    if (!table.p)
        return nullptr;
    Ref pixels(clusterData ? newList(Py_ssize_t(clusters.size()),
                                     [&](Py_ssize_t i) { return clusterPixels(clusters[size_t(i)], numbers); })
                           : PyList_New(0));
    if (!pixels.p)
        return nullptr;
    PyObject* result = PyList_New(2);
    if (!result)
        return nullptr;
    PyList_SET_ITEM(result, 0, table.release());
    PyList_SET_ITEM(result, 1, pixels.release());
    return result;
}

PyMethodDef module_methods[] = {
    {"calibGetSpectrumPeak", pyknack_calibGetSpectrumPeak, METH_VARARGS, ""},
    {"calibFitGerf", pyknack_calibFitGerf, METH_VARARGS, ""},
    {"calibSmoothSpectrum", pyknack_calibSmoothSpectrum, METH_VARARGS, ""},
    {"pixelsToClusters", pyknack_pixelsToClusters, METH_VARARGS, "pixelsToClusters(pixels)"},
    {"pixelsToClustersWithParams", pyknack_pixelsToClustersWithParams, METH_VARARGS,
     "pixelsToClustersWithParams(pixels,clusterData)"},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef moduledef = {PyModuleDef_HEAD_INIT, "pyknack", module_docstring, -1, module_methods,
                         nullptr,               nullptr,   nullptr,          nullptr};

} // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_pyknack()
{
    PyObject* module = PyModule_Create2(&moduledef, 1013);
    if (!module)
        return nullptr;
    IZarvoPyIntf* table = nullptr;
    PyObject* main = PyImport_AddModule("__main__"); // borrowed
    if (main && PyObject_HasAttrString(main, "__zarvopyintf")) {
        Py_XDECREF(PyObject_GetAttrString(main, "__zarvopyintf"));
        table = static_cast<IZarvoPyIntf*>(PyCapsule_Import(ZVPY_INTF_CAPSULE, 0));
        // An attribute that is not the binding's capsule leaves the module without a table.
        if (!table)
            PyErr_Clear();
    }
    gZvPyIntf = table;
    return module;
}
