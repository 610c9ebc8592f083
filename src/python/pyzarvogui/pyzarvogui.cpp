// The module "pyzarvogui": starts the whole graphical suite from a Python process (the
// splash, the plug-ins' windows, the core's menus and dialogs) with the Qt event loop on the
// calling thread, and a script function beside it on a worker thread; without the GUI it
// starts and stops the core as pyzarvo does. The core library "zvcore.so" is looked for beside
// this module.
#include "pyformazarvoloader.h"
#include "pyzarvofuncs.h"

#include "py_module_def.h"
#include "py_utils.h"

namespace {

PyformaZarvoLoader loader;

Py::ModuleDefinition moduleDef("pyzarvogui", "This module provides an interface to zarvo");

// startgui([func[, argv]]): None as func means none; argv, a list of texts, replaces the
// arguments (checked before anything is created).
PyObject* pyzarvo_startgui(PyObject*, PyObject* args)
{
    PyObject* func = nullptr;
    PyObject* list = nullptr;
    Py::ArgParseTuple(args, "|OO!", &func, &PyList_Type, &list);
    if (func == Py_None)
        func = nullptr;
    if (func && !PyCallable_Check(func))
        throw Py::ValueError("Function is not callable");
    pyzarvo::setLoaderArguments(list, "startgui");
    return PyLong_FromLong(loader.startZarvoGui(func));
}

PyModuleDef* makeModuleDef()
{
    moduleDef._addMethod<&pyzarvo::start>("start", "Start Zarvo without GUI")
        ._addMethod<&pyzarvo_startgui>("startgui", "Start Zarvo with GUI")
        ._addMethod<&pyzarvo::isrunning>("isrunning", "If zarvo is running")
        ._addMethod<&pyzarvo::exit>("exit", "Exit zarvo")
        ._addMethod<&pyzarvo::getLasError>("getLasError", "return last error from ZarvoLoader");
    moduleDef.setFreeFunc(&pyzarvo::freeModule);
    return moduleDef.createDef();
}

PyModuleDef* moduleDefinition = makeModuleDef();

} // namespace

PyMODINIT_FUNC PyInit_pyzarvogui()
{
    return pyzarvo::initModule(moduleDef);
}
