// For extension modules that wrap a private interface: taking the core binding's
// host-interface table at import. In the module's init function:
//
//     gZvPyIntf = zvpyImportIntf("mymodule");
//     if (!gZvPyIntf)
//         return nullptr;   // ImportError set
//
// and then register the module's type with gZvPyIntf->registerIObject(id, type), handing
// over a reference the module owns. The module defines gZvPyIntf itself.
#pragma once

#include "zvpy_intf.h"

// The table of the binding that published first in this process; kept for the rest of it.
extern IZarvoPyIntf* gZvPyIntf;

// The published table, or null with a Python error set: ImportError naming the module and
// the capsule when no binding has published it yet (pyzarvo.start() does), or the error of
// PyCapsule_Import for an attribute that is not the table's capsule.
inline IZarvoPyIntf* zvpyImportIntf(const char* module)
{
    PyObject* main = PyImport_AddModule("__main__"); // borrowed
    if (!main)
        return nullptr;
    if (!PyObject_HasAttrString(main, "__zarvopyintf")) {
        PyErr_Format(PyExc_ImportError,
                     "%s needs the core binding's table " ZVPY_INTF_CAPSULE
                     ", which is not published yet: start the core (pyzarvo.start()) before importing %s",
                     module, module);
        return nullptr;
    }
    return static_cast<IZarvoPyIntf*>(PyCapsule_Import(ZVPY_INTF_CAPSULE, 0));
}
