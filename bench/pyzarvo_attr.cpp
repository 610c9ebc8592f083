// Attribute reads of the core object: every read first looks the name up among the ZV_
// constants. Fetching the method deviceCount is compared with fetching a method of an
// ordinary wrapper type (a RefU32Buff view) in the same interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_ratio.h"

namespace {

struct Interpreter
{
    PyObject* zarvo = nullptr;
    PyObject* view = nullptr;
    std::string folder;

    Interpreter()
    {
        char pattern[] = "/tmp/zvbenchpyXXXXXX";
        folder = mkdtemp(pattern) ? pattern : "/tmp";
        const std::string ini = folder + "/zarvo.ini";
        if (FILE* f = std::fopen(ini.c_str(), "w")) {
            std::fprintf(f, "[Settings]\nLogRotateCount = 0\nFileDevice = true\nConfigsDir = %s/configs\n"
                            "LogsDir = %s/logs\n[Hwlibs]\n[Plugins]\n",
                         folder.c_str(), folder.c_str());
            std::fclose(f);
        }
        Py_Initialize();
        const std::string code = "import sys\nsys.path.insert(0, '" ZV_BIN_DIR "')\nimport pyzarvo\n"
                                 "rc = pyzarvo.start(['-i', '" + ini + "'])\n"
                                 "zarvo = pyzarvo.zarvo\nview = zarvo.RefU32Buff()\n";
        PyObject* globals = PyDict_New();
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
        PyObject* result = PyRun_String(code.c_str(), Py_file_input, globals, globals);
        if (!result) {
            PyErr_Print();
            std::abort();
        }
        Py_DECREF(result);
        zarvo = PyDict_GetItemString(globals, "zarvo");
        view = PyDict_GetItemString(globals, "view");
        if (!zarvo || zarvo == Py_None || !view)
            std::abort();
        Py_INCREF(zarvo);
        Py_INCREF(view);
        Py_DECREF(globals);
    }

    // The core is stopped before the process ends (the interpreter itself is left as it is).
    ~Interpreter() { PyRun_SimpleString("import pyzarvo\npyzarvo.exit()\n"); }
};

Interpreter& interpreter()
{
    static Interpreter one;
    return one;
}

double fetchNs(PyObject* object, PyObject* name)
{
    constexpr int kBatch = 20000;
    return zvbench::medianNs([&] {
        for (int i = 0; i < kBatch; ++i) {
            PyObject* attr = PyObject_GetAttr(object, name);
            benchmark::DoNotOptimize(attr);
            Py_DECREF(attr);
        }
    }, 15) / kBatch;
}

void BM_ZarvoMethodFetch(benchmark::State& state)
{
    Interpreter& py = interpreter();
    PyObject* method = PyUnicode_InternFromString("deviceCount");
    PyObject* baseName = PyUnicode_InternFromString("size");
    for (auto _ : state) {
        PyObject* attr = PyObject_GetAttr(py.zarvo, method);
        benchmark::DoNotOptimize(attr);
        Py_DECREF(attr);
    }
    const double baselineNs = fetchNs(py.view, baseName);
    const double oursNs = fetchNs(py.zarvo, method);
    zvbench::reportRatio(state, "wrapper_attr", baselineNs, oursNs);
    state.counters["ns_deviceCount"] = oursNs;
    state.counters["ns_wrapper_size"] = baselineNs;
}

// A constant, for scale: one hash lookup and no bound method to make.
void BM_ZarvoConstantFetch(benchmark::State& state)
{
    Interpreter& py = interpreter();
    PyObject* constant = PyUnicode_InternFromString("ZV_TPX2_DACOUT_VBG_TEMP");
    PyObject* baseName = PyUnicode_InternFromString("size");
    for (auto _ : state) {
        PyObject* attr = PyObject_GetAttr(py.zarvo, constant);
        benchmark::DoNotOptimize(attr);
        Py_DECREF(attr);
    }
    zvbench::reportRatio(state, "wrapper_attr", fetchNs(py.view, baseName), fetchNs(py.zarvo, constant));
}

} // namespace

BENCHMARK(BM_ZarvoMethodFetch);
BENCHMARK(BM_ZarvoConstantFetch);
