// The module "pyzarvo": loads, starts and stops the core from any Python process, without
// the GUI. The core library "zvcore.so" is looked for beside this module.
#include "pyzarvofuncs.h"
#include "pyzarvoloader.h"
#include "zvpy_wrapper.h"

#include "py_module_def.h"
#include "py_utils.h"

#include "devices/netreadout/marloctrldev.h"

#include "zverrors.h"

#include <string>
#include <vector>

namespace {

// Its constructor stores its address as the instance that the shared functions fetch with
// getInstance(), so it has to exist before the first of them runs.
PyZarvoLoader loader;

Py::ModuleDefinition moduleDef("pyzarvo", "This module provides an interface to zarvo");

PyObject* pyzarvo_listnetworkdevices(PyObject*)
{
    zvpy::refuseInForkedChild();
    {
        // The inner block frees the loader lock before the device search, so start() or exit() on
        // another thread need not wait for the search.
        pyzarvo::LoaderHold hold;
        // Unloads a core that is loaded but not running, and clears the last error, so the text
        // below has to be set after it.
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
            // Frees the items stored so far too; slots not yet filled are null, which tuple
            // deallocation accepts.
            Py_DECREF(result);
            return nullptr;
        }
        // Takes over the reference to item, so it is not released here.
        PyTuple_SET_ITEM(result, static_cast<Py_ssize_t>(i), item);
    }
    return result;
}

PyModuleDef* makeModuleDef()
{
    moduleDef._addMethod<&pyzarvo_listnetworkdevices>("listnetworkdevices", "returns ips of found marlo devices")
        ._addMethod<&pyzarvo::start>("start", "Start Zarvo without GUI")
        ._addMethod<&pyzarvo::isrunning>("isrunning", "If zarvo is running")
        ._addMethod<&pyzarvo::exit>("exit", "Exit zarvo")
        ._addMethod<&pyzarvo::getLasError>("getLasError", "return last error from ZarvoLoader");
    moduleDef.setFreeFunc(&pyzarvo::freeModule);
    return moduleDef.createDef();
}

// Initialized after moduleDef, in declaration order, so the methods are registered before the
// module entry uses the definition.
PyModuleDef* moduleDefinition = makeModuleDef();

} // namespace

PyMODINIT_FUNC PyInit_pyzarvo()
{
    return pyzarvo::initModule(moduleDef);
}
