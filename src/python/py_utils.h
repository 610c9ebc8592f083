// Argument parsing that throws, the debug mode asked for by script code, and the process
// hooks that module entries install once.
#pragma once

#include "py_exceptions.h"

#include "py_source_location.h"

namespace Py {

// PyArg_ParseTuple; a refused tuple throws PyError "PyArg_ParseTuple" and leaves the
// interpreter's own error (TypeError, OverflowError ...) pending for the caller to see.
template <typename... Outputs>
void ArgParseTuple(PyObject* args, const char* format, Outputs... outputs)
{
    if (!PyArg_ParseTuple(args, format, outputs...))
        throw PyError("PyArg_ParseTuple");
}

// The same over PyArg_ParseTupleAndKeywords; the keyword list ends with null.
template <typename... Outputs>
void ArgParseTupleAndKeywords(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
                              Outputs... outputs)
{
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), outputs...))
        throw PyError("PyArg_ParseTupleAndKeywords");
}

// Debug mode, remembered for the process once it was found on.
extern bool _Py_DEBUG;
// True when "__debug__" in the running code's globals (or in __main__) asks for debug
// output: the text "True", "1" or "true", or any true value. Once true, stays true.
bool check_debug();

// Counts the interpreters an embedding host started in this process. Static types readied
// in an earlier interpreter (which has been finalized since) are readied again in the next.
extern unsigned _interpreterGeneration;
void newInterpreterGeneration();

// Interpreter exit hook; does nothing.
void atexit_handler();
// Crash handler for SIGSEGV, SIGILL and SIGFPE: reports the signal and the stack on standard
// error and ends the process with exit status 1.
[[noreturn]] void segfault_handler(int signal);
// The hooks above are installed.
extern bool _regHandler;
// Installs the exit hook and the crash handler once per process (a failed Py_AtExit is
// logged on Py::logger). Call from a module entry with the GIL held.
void registerHandlers();

} // namespace Py
