// The calls that other threads post to the GUI thread of the script GUI module, served while
// that thread waits in a long call of another module (an acquisition started from a
// button's callback, whose own callbacks update widgets). The script GUI module publishes
// this table as the capsule "pyforma._gui_calls"; a module that blocks finds it with
// guiCalls(), and on the GUI thread runs its call elsewhere while it serves them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

namespace Py {

struct GuiCalls
{
    int version; // 1
    // The calling thread is the GUI thread (that of the Qt application object).
    int (*onGuiThread)();
    // On the GUI thread: runs what other threads posted to it so far (no user input).
    void (*serve)();
    // +1 / -1 around a wait of the GUI thread that serves nothing: calls posted meanwhile
    // fail at once (RuntimeError) instead of waiting for it.
    void (*setBlocked)(int delta);
};

inline constexpr const char* GUI_CALLS_CAPSULE = "pyforma._gui_calls";

// The table, or null while the script GUI module is not imported (it is never imported
// for this). GIL held; kept once found, as the module stays loaded.
inline const GuiCalls* guiCalls()
{
    static std::atomic<const GuiCalls*> found{nullptr};
    if (const GuiCalls* table = found.load())
        return table;
    PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), "pyforma"); // borrowed
    if (!module)
        return nullptr;
    PyObject* capsule = PyObject_GetAttrString(module, "_gui_calls");
    const GuiCalls* table = nullptr;
    if (capsule && PyCapsule_IsValid(capsule, GUI_CALLS_CAPSULE))
        table = static_cast<const GuiCalls*>(PyCapsule_GetPointer(capsule, GUI_CALLS_CAPSULE));
    Py_XDECREF(capsule);
    PyErr_Clear();
    if (table && table->version >= 1)
        found.store(table);
    return table && table->version >= 1 ? table : nullptr;
}

// The table when the calling thread is the GUI thread, else null. GIL held.
inline const GuiCalls* guiCallsOnThisThread()
{
    const GuiCalls* table = guiCalls();
    return table && table->onGuiThread() ? table : nullptr;
}

} // namespace Py
