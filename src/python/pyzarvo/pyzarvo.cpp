// The module "pyzarvo": loads, starts and stops the core from any Python process, without
// the GUI. The core library "zvcore.so" is looked for beside this module.
#include "pyzarvoloader.h"

#include "py_module_def.h"
#include "py_utils.h"

#include "devices/netreadout/marloctrldev.h"

#include "zverrors.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

PyZarvoLoader loader;

Py::ModuleDefinition moduleDef("pyzarvo", "This module provides an interface to zarvo");

PyObject* pyzarvo_listnetworkdevices(PyObject*)
{
    loader.checkZarvo();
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
    int rc = loader.loadZarvo();
    if (rc == 0)
        rc = loader.initZarvo();
    return PyLong_FromLong(rc);
}

PyObject* pyzarvo_isrunning(PyObject*)
{
    loader.clearLastError();
    if (loader.isRunning())
        return PyLong_FromLong(1);
    loader.checkZarvo();
    return PyLong_FromLong(0);
}

PyObject* pyzarvo_exit(PyObject*)
{
    return PyLong_FromLong(loader.exitZarvo());
}

PyObject* pyzarvo_getLasError(PyObject*)
{
    return PyUnicode_FromString(loader.lastError().c_str());
}

void pyzarvo_free(void*)
{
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
    return moduleDef.init([](PyObject* module) { loader.setModule(module); }, false);
}
