// Helpers of the tests that embed the interpreter.
#pragma once

#include "py_object.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Runs statements in the given globals (fresh ones when null); new reference or null with
// the Python error pending.
PyObject* runPython(const std::string& code, PyObject* globals = nullptr);
// Evaluates an expression in fresh globals.
PyObject* evalPython(const std::string& code);

// A scratch folder removed with its contents at the end of the test.
struct TempDir
{
    TempDir();
    ~TempDir();
    std::string path;
};

std::string readFile(const std::string& path);
std::vector<std::string> fileLines(const std::string& path);
// A file-log line without its "(time) " prefix.
std::string stripTime(const std::string& line);
