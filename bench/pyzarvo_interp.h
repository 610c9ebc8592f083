// An interpreter embedded in a benchmark program with pyzarvo started on a core of its own (a
// temporary folder with a "zarvo.ini", the file device only), the setup code run once, and
// Python expressions timed against a baseline expression in the same interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_ratio.h"

namespace zvbench {

class PyInterpreter
{
public:
    // modulePath: the folder of pyzarvo.so; extraPath: a further folder for imports (or "").
    PyInterpreter(const std::string& modulePath, const std::string& extraPath, const std::string& setup)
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
        std::string code = "import sys, array\nsys.path.insert(0, '" + modulePath + "')\n";
        if (!extraPath.empty())
            code += "sys.path.insert(0, '" + extraPath + "')\n";
        code += "import pyzarvo\nrc = pyzarvo.start(['-i', '" + ini + "'])\nm = pyzarvo.zarvo.dataMgr()\n" + setup;
        globals = PyDict_New();
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
        run(code.c_str(), Py_file_input);
    }

    ~PyInterpreter() { PyRun_SimpleString("import pyzarvo\npyzarvo.exit()\n"); }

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
        const double result = medianNs([&] {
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

    // A name of the interpreter's globals (borrowed), or null; and one set to value (the
    // reference is taken over).
    PyObject* get(const char* name) { return PyDict_GetItemString(globals, name); }
    void set(const char* name, PyObject* value)
    {
        PyDict_SetItemString(globals, name, value);
        Py_DECREF(value);
    }

    // Runs ours under the benchmark's loop, then reports ours against baseline ("x_<name>").
    void compare(benchmark::State& state, const char* name, const char* baseline, const char* ours)
    {
        for (auto _ : state)
            run(ours, Py_eval_input);
        const double baselineNs = ns(baseline);
        const double oursNs = ns(ours);
        reportRatio(state, name, baselineNs, oursNs);
        state.counters["ms_ours"] = oursNs / 1e6;
        state.counters["ms_baseline"] = baselineNs / 1e6;
    }

private:
    PyObject* globals = nullptr;
};

} // namespace zvbench
