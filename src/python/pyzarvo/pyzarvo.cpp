// The module "pyzarvo": loads, starts and stops the core from any Python process, without
// the GUI. The core library "zvcore.so" is looked for beside this module.
#include "pyzarvoloader.h"

#include "py_module_def.h"
#include "py_utils.h"
#include "zvpy_callbacks.h"

#include "devices/netreadout/marloctrldev.h"

#include "zverrors.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

PyZarvoLoader loader;

// What exit() answers inside a callback of the core, as the core's C API does.
constexpr int kErrFromCallback = -9;

// One loader operation at a time, whichever threads call: start() and exit() at once would
// load and unload the library under each other. A thread that has to wait lets the GIL go
// meanwhile, so the thread inside (which may let it go itself, as exit does) can finish.
std::mutex loaderLock;

class LoaderHold
{
public:
    LoaderHold()
    {
        if (loaderLock.try_lock())
            return;
        Py_BEGIN_ALLOW_THREADS
        loaderLock.lock();
        Py_END_ALLOW_THREADS
    }
    ~LoaderHold() { loaderLock.unlock(); }
    LoaderHold(const LoaderHold&) = delete;
    LoaderHold& operator=(const LoaderHold&) = delete;
};

Py::ModuleDefinition moduleDef("pyzarvo", "This module provides an interface to zarvo");

PyObject* pyzarvo_listnetworkdevices(PyObject*)
{
    {
        LoaderHold hold;
        loader.checkZarvo();
    }
    if (!loader.isRunning()) {
        loader.setLastError("zarvo is not running");
        throw Py::RuntimeError("zarvo is not running");
    }
    MarloCtrlDev control("");
    const std::vector<MarloDevInfo> boards = control.listDevices();
    PyObject* result = PyTuple_New(static_cast<Py_ssize_t>(boards.size()));
    if (!result)
        return nullptr;
    for (size_t i = 0; i < boards.size(); ++i) {
        PyObject* item = Py_BuildValue("(ssk)", boards[i].address.c_str(), boards[i].guidStr.c_str(),
                                       static_cast<unsigned long>(boards[i].serial));
        if (!item) {
            Py_DECREF(result);
            return nullptr;
        }
        PyTuple_SET_ITEM(result, static_cast<Py_ssize_t>(i), item);
    }
    return result;
}

// start([args]): a non-empty list replaces the core's arguments (texts, none of them
// empty); all of them are checked before any is taken.
PyObject* pyzarvo_start(PyObject*, PyObject* args)
{
    PyObject* list = nullptr;
    Py::ArgParseTuple(args, "|O!", &PyList_Type, &list);
    if (list && PyList_GET_SIZE(list) > 0) {
        std::vector<std::string> texts;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            PyObject* item = PyList_GET_ITEM(list, i);
            if ((PyUnicode_Check(item) && PyUnicode_GET_LENGTH(item) == 0) ||
                (PyBytes_Check(item) && PyBytes_GET_SIZE(item) == 0))
                throw Py::ValueError(fmt::format("start: argument {} is an empty text", i));
            texts.emplace_back(Py::stringAsString(item));
        }
        std::vector<const char*> pointers;
        for (const std::string& text : texts)
            pointers.push_back(text.c_str());
        loader.setArgcv(static_cast<int>(pointers.size()), pointers.data());
    }
    LoaderHold hold;
    int rc = loader.loadZarvo();
    if (rc == 0)
        rc = loader.initZarvo();
    return PyLong_FromLong(rc);
}

PyObject* pyzarvo_isrunning(PyObject*)
{
    // A callback of the core only asks: the thread that holds the loader may be waiting for
    // that very callback to return.
    if (zvpy::insideCoreCallback())
        return PyLong_FromLong(loader.isRunning() ? 1 : 0);
    LoaderHold hold;
    loader.clearLastError();
    if (loader.isRunning())
        return PyLong_FromLong(1);
    loader.checkZarvo();
    return PyLong_FromLong(0);
}

PyObject* pyzarvo_exit(PyObject*)
{
    // The core would destroy the device whose run is waiting for this callback to return.
    if (zvpy::insideCoreCallback()) {
        loader.setLastError("Cannot exit from device callback !");
        return PyLong_FromLong(kErrFromCallback);
    }
    LoaderHold hold;
    return PyLong_FromLong(loader.exitZarvo());
}

// Runs from the interpreter's exit hooks, before the interpreter ends its threads: a core
// left running would be stopped only by the static destructors, after the interpreter is gone
// and with threads still inside the core.
PyObject* pyzarvo_atexit(PyObject*, PyObject*)
{
    LoaderHold hold;
    if (loader.isRunning() || loader.isLoaded())
        loader.exitZarvo();
    Py_RETURN_NONE;
}

PyMethodDef atexitDef = {"_stop_at_exit", &pyzarvo_atexit, METH_NOARGS, "Stops the core at interpreter exit"};

void registerAtExit(PyObject* module)
{
    PyObject* hook = PyCFunction_NewEx(&atexitDef, nullptr, nullptr);
    PyObject* atexit = hook ? PyImport_ImportModule("atexit") : nullptr;
    PyObject* done = atexit ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
    if (!done) {
        PyErr_Clear();
        std::fprintf(stderr, "pyzarvo: cannot register the exit hook; stop the core with pyzarvo.exit()\n");
    }
    Py_XDECREF(done);
    Py_XDECREF(atexit);
    Py_XDECREF(hook);
    (void)module;
}

PyObject* pyzarvo_getLasError(PyObject*)
{
    return PyUnicode_FromString(loader.lastError().c_str());
}

void pyzarvo_free(void*)
{
    LoaderHold hold;
    if (loader.isRunning())
        loader.exitZarvo();
    loader.setModule(nullptr);
}

PyModuleDef* makeModuleDef()
{
    moduleDef._addMethod<&pyzarvo_listnetworkdevices>("listnetworkdevices", "returns ips of found marlo devices")
        ._addMethod<&pyzarvo_start>("start", "Start Zarvo without GUI")
        ._addMethod<&pyzarvo_isrunning>("isrunning", "If zarvo is running")
        ._addMethod<&pyzarvo_exit>("exit", "Exit zarvo")
        ._addMethod<&pyzarvo_getLasError>("getLasError", "return last error from ZarvoLoader");
    moduleDef.setFreeFunc(&pyzarvo_free);
    return moduleDef.createDef();
}

PyModuleDef* moduleDefinition = makeModuleDef();

// The folder of this module's file; empty when the dynamic loader cannot tell.
std::string moduleDirectory()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&pyzarvo_start), &info) || !info.dli_fname || !*info.dli_fname)
        return {};
    return std::filesystem::path(info.dli_fname).parent_path().string();
}

} // namespace

PyMODINIT_FUNC PyInit_pyzarvo()
{
    Py::registerHandlers();
    const std::string directory = moduleDirectory();
    // Without a folder the path stays empty, and start() says so instead of loading
    // "/zvcore.so".
    loader.setZvCoreDllPath(directory.empty() ? std::string() : directory + "/zvcore.so");
    return moduleDef.init(
        [](PyObject* module) {
            loader.setModule(module);
            registerAtExit(module);
        },
        false);
}
