// Pixels of a 1024 x 1024 frame crossing into and out of Python: IMpxFrame.data() against
// array(...).tolist() of the same values, and IMpxFrame.setData(list) against
// array(typecode, list), for u32 and double frames, in the same interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_ratio.h"

namespace {

struct Interpreter
{
    PyObject* globals = nullptr;

    Interpreter()
    {
        char pattern[] = "/tmp/zvbenchpyXXXXXX";
        const std::string folder = mkdtemp(pattern) ? pattern : "/tmp";
        const std::string ini = folder + "/zarvo.ini";
        if (FILE* f = std::fopen(ini.c_str(), "w")) {
            std::fprintf(f, "[Settings]\nLogRotateCount = 0\nFileDevice = true\nConfigsDir = %s/configs\n"
                            "LogsDir = %s/logs\n[Hwlibs]\n[Plugins]\n",
                         folder.c_str(), folder.c_str());
            std::fclose(f);
        }
        Py_Initialize();
        const std::string code = "import sys, array\nsys.path.insert(0, '" ZV_BIN_DIR "')\nimport pyzarvo\n"
                                 "rc = pyzarvo.start(['-i', '" + ini + "'])\n"
                                 "m = pyzarvo.zarvo.dataMgr()\n"
                                 "u32 = m.createFrame(1024, 1024, 5)\n"
                                 "dbl = m.createFrame(1024, 1024, 9)\n"
                                 "u32_list = [i % 65536 for i in range(1024 * 1024)]\n"
                                 "dbl_list = [i * 0.5 for i in range(1024 * 1024)]\n"
                                 "u32.setData(u32_list)\n"
                                 "dbl.setData(dbl_list)\n"
                                 "u32_array = array.array('I', u32_list)\n"
                                 "dbl_array = array.array('d', dbl_list)\n";
        globals = PyDict_New();
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
        run(code.c_str(), Py_file_input);
    }

    ~Interpreter() { PyRun_SimpleString("import pyzarvo\npyzarvo.exit()\n"); }

    void run(const char* code, int start)
    {
        PyObject* result = PyRun_String(code, start, globals, globals);
        if (!result) {
            PyErr_Print();
            std::abort();
        }
        Py_DECREF(result);
    }

    double ns(const char* expression)
    {
        PyObject* compiled = Py_CompileString(expression, "<bench>", Py_eval_input);
        if (!compiled) {
            PyErr_Print();
            std::abort();
        }
        const double result = zvbench::medianNs([&] {
            PyObject* value = PyEval_EvalCode(compiled, globals, globals);
            if (!value) {
                PyErr_Print();
                std::abort();
            }
            Py_DECREF(value);
        }, 9);
        Py_DECREF(compiled);
        return result;
    }
};

Interpreter& interpreter()
{
    static Interpreter one;
    return one;
}

void compare(benchmark::State& state, const char* name, const char* baseline, const char* ours)
{
    Interpreter& py = interpreter();
    for (auto _ : state)
        py.run(ours, Py_eval_input);
    const double baselineNs = py.ns(baseline);
    const double oursNs = py.ns(ours);
    zvbench::reportRatio(state, name, baselineNs, oursNs);
    state.counters["ms_ours"] = oursNs / 1e6;
    state.counters["ms_baseline"] = baselineNs / 1e6;
}

void BM_DataU32(benchmark::State& state) { compare(state, "tolist", "u32_array.tolist()", "u32.data()"); }
void BM_DataDouble(benchmark::State& state) { compare(state, "tolist", "dbl_array.tolist()", "dbl.data()"); }
void BM_SetDataU32(benchmark::State& state)
{
    compare(state, "array_from_list", "array.array('I', u32_list)", "u32.setData(u32_list)");
}
void BM_SetDataDouble(benchmark::State& state)
{
    compare(state, "array_from_list", "array.array('d', dbl_list)", "dbl.setData(dbl_list)");
}

} // namespace

BENCHMARK(BM_DataU32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetDataU32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetDataDouble)->Unit(benchmark::kMillisecond);
