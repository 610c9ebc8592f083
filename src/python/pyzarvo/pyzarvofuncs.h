// The module functions that every module owning a PyZarvoLoader offers (start, isrunning,
// exit, getLasError, the free function and the interpreter-exit hook), written once over the
// process's loader. The module that links them constructs its loader before its entry runs.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <string>

namespace Py {
class ModuleDefinition;
}

namespace pyzarvo {

// One loader operation at a time, whichever threads call: start() and exit() at once would
// load and unload the library under each other. A thread that has to wait lets the GIL go
// meanwhile, so the thread inside (which may let it go itself, as exit does) can finish.
class LoaderHold
{
public:
    LoaderHold();
    // While it waits (without the GIL) it calls whileWaiting every few milliseconds: a GUI
    // thread serves its events there, which the thread inside may be waiting for.
    explicit LoaderHold(const std::function<void()>& whileWaiting);
    ~LoaderHold();
    LoaderHold(const LoaderHold&) = delete;
    LoaderHold& operator=(const LoaderHold&) = delete;
};

// A non-empty list of texts replaces the loader's arguments; every item is checked (a str
// or bytes, not empty) before any is taken. fn names the refusing function. GIL held.
void setLoaderArguments(PyObject* list, const char* fn);

PyObject* start(PyObject* module, PyObject* args);
PyObject* isrunning(PyObject* module);
PyObject* exit(PyObject* module);
PyObject* getLasError(PyObject* module);
// The module's free function: stops a running core and forgets the module.
void freeModule(void* module);
// Registers the hook that stops the core when the interpreter exits.
void registerAtExit();

// The folder of the library these functions are linked into; empty when the dynamic loader
// cannot tell.
std::string moduleDirectory();
// Points the loader at "zvcore.so" in that folder (an empty path when it is unknown, so that
// start() says so instead of loading "/zvcore.so").
void setCorePathBesideModule();

// The module entry's work: the framework's handlers, the core path beside the module, the
// module made from the definition and handed to the loader, the interpreter-exit hook.
PyObject* initModule(Py::ModuleDefinition& definition);

} // namespace pyzarvo
