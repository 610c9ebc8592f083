// One interpreter for the whole test binary, started before the first test and finished
// after the last; the tests run on the main thread and hold the GIL throughout.
#include "embed_env.h"

#include <gtest/gtest.h>

extern "C" const char* __lsan_default_suppressions()
{
    // The interpreter keeps memory until the process ends.
    return "leak:libpython3\n";
}

namespace {

class PythonEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { Py_InitializeEx(0); }
    void TearDown() override { Py_FinalizeEx(); }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

} // namespace

PyObject* runPython(const std::string& code, PyObject* globals)
{
    Py::ObjectRef ownGlobals;
    if (!globals) {
        ownGlobals.assign(PyDict_New());
        PyDict_SetItemString(ownGlobals.get(), "__builtins__", PyEval_GetBuiltins());
        globals = ownGlobals.get();
    }
    return PyRun_String(code.c_str(), Py_file_input, globals, globals);
}

PyObject* evalPython(const std::string& code)
{
    Py::ObjectRef globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    return PyRun_String(code.c_str(), Py_eval_input, globals.get(), globals.get());
}

TempDir::TempDir()
{
    char pattern[] = "/tmp/zv_pyframe_XXXXXX";
    path = mkdtemp(pattern);
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> fileLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string stripTime(const std::string& line)
{
    // "(dd_hh:mm:ss.mmm) " in front of every file line.
    if (line.size() > 18 && line[0] == '(' && line[16] == ')')
        return line.substr(18);
    return line;
}
