#include "pyzarvofuncs.h"

#include "pyzarvoloader.h"

#include "py_exceptions.h"
#include "py_module_def.h"
#include "py_sequence.h"
#include "py_utils.h"
#include "py_strings.h"
#include "zvpy_callbacks.h"
#include "zvpy_wrapper.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pyzarvo {

namespace {

// What exit() answers inside a callback of the core, as the core's C API does.
constexpr int kErrFromCallback = -9;

std::mutex loaderLock;

PyZarvoLoader& loader()
{
    // Constructed with the module's library, before any of its functions can be called.
    return *PyZarvoLoader::getInstance();
}

} // namespace

LoaderHold::LoaderHold()
{
    if (loaderLock.try_lock())
        return;
    Py_BEGIN_ALLOW_THREADS
    loaderLock.lock();
    Py_END_ALLOW_THREADS
}

LoaderHold::LoaderHold(const std::function<void()>& whileWaiting)
{
    if (loaderLock.try_lock())
        return;
    Py_BEGIN_ALLOW_THREADS
    while (!loaderLock.try_lock()) {
        whileWaiting();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Py_END_ALLOW_THREADS
}

LoaderHold::~LoaderHold()
{
    loaderLock.unlock();
}

void setLoaderArguments(PyObject* list, const char* fn)
{
    if (!list || PyList_GET_SIZE(list) == 0)
        return;
    std::vector<std::string> texts;
    const Py::FrozenItems items(list);
    for (Py_ssize_t i = 0; i < items.size(); ++i) {
        PyObject* item = items[i];
        if ((PyUnicode_Check(item) && PyUnicode_GET_LENGTH(item) == 0) ||
            (PyBytes_Check(item) && PyBytes_GET_SIZE(item) == 0))
            throw Py::ValueError(fmt::format("{}: argument {} is an empty text", fn, i));
        texts.emplace_back(Py::stringAsString(item));
    }
    std::vector<const char*> pointers;
    for (const std::string& text : texts)
        pointers.push_back(text.c_str());
    loader().setArgcv(static_cast<int>(pointers.size()), pointers.data());
}

// start([args]): a non-empty list replaces the core's arguments.
PyObject* start(PyObject*, PyObject* args)
{
    zvpy::refuseInForkedChild();
    PyObject* list = nullptr;
    Py::ArgParseTuple(args, "|O!", &PyList_Type, &list);
    setLoaderArguments(list, "start");
    LoaderHold hold;
    int rc = loader().loadZarvo();
    if (rc == 0)
        rc = loader().initZarvo();
    return PyLong_FromLong(rc);
}

PyObject* isrunning(PyObject*)
{
    zvpy::refuseInForkedChild();
    // A callback of the core only asks: the thread that holds the loader may be waiting for
    // that very callback to return.
    if (zvpy::insideCoreCallback())
        return PyLong_FromLong(loader().isRunning() ? 1 : 0);
    LoaderHold hold;
    loader().clearLastError();
    if (loader().isRunning())
        return PyLong_FromLong(1);
    loader().checkZarvo();
    return PyLong_FromLong(0);
}

PyObject* exit(PyObject*)
{
    zvpy::refuseInForkedChild();
    // The core would destroy the device whose run is waiting for this callback to return.
    if (zvpy::insideCoreCallback()) {
        loader().setLastError("Cannot exit from device callback !");
        return PyLong_FromLong(kErrFromCallback);
    }
    LoaderHold hold;
    return PyLong_FromLong(loader().exitZarvo());
}

PyObject* getLasError(PyObject*)
{
    return PyUnicode_FromString(loader().lastError().c_str());
}

void freeModule(void*)
{
    // The parent's core is not this process's to stop.
    if (zvpy::inForkedChild())
        return;
    LoaderHold hold;
    if (loader().isRunning())
        loader().exitZarvo();
    loader().setModule(nullptr);
}

namespace {

// Runs from the interpreter's exit hooks, before the interpreter ends its threads: a core
// left running would be stopped only by the static destructors, after the interpreter is gone
// and with threads still inside the core.
// The last step of a forked child's exit, ahead of the core library's own static
// destructors (registered when it was loaded, before the fork), which would close the
// parent's devices and wait for threads that do not exist in the child: what the C library
// still buffers is written out and the child ends with its status.
void endForkedChild(int status, void*)
{
    std::fflush(nullptr);
    _exit(status);
}

PyObject* stopAtExit(PyObject*, PyObject*)
{
    if (zvpy::inForkedChild()) {
        on_exit(&endForkedChild, nullptr);
        Py_RETURN_NONE;
    }
    LoaderHold hold;
    if (loader().isRunning() || loader().isLoaded())
        loader().exitZarvo();
    Py_RETURN_NONE;
}

PyMethodDef atexitDef = {"_stop_at_exit", &stopAtExit, METH_NOARGS, "Stops the core at interpreter exit"};

} // namespace

void registerAtExit()
{
    PyObject* hook = PyCFunction_NewEx(&atexitDef, nullptr, nullptr);
    PyObject* atexit = hook ? PyImport_ImportModule("atexit") : nullptr;
    PyObject* done = atexit ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
    if (!done) {
        PyErr_Clear();
        std::fprintf(stderr, "pyzarvo: cannot register the exit hook; stop the core with exit()\n");
    }
    Py_XDECREF(done);
    Py_XDECREF(atexit);
    Py_XDECREF(hook);
}

std::string moduleDirectory()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&pyzarvo::start), &info) || !info.dli_fname || !*info.dli_fname)
        return {};
    return std::filesystem::path(info.dli_fname).parent_path().string();
}

void setCorePathBesideModule()
{
    const std::string directory = moduleDirectory();
    loader().setZvCoreDllPath(directory.empty() ? std::string() : directory + "/zvcore.so");
}

PyObject* initModule(Py::ModuleDefinition& definition)
{
    Py::registerHandlers();
    setCorePathBesideModule();
    return definition.init(
        [](PyObject* module) {
            loader().setModule(module);
            registerAtExit();
        },
        false);
}

} // namespace pyzarvo
