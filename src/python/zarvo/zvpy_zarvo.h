// The core object as the Python type "IZarvo", and the publishing of the binding for one
// core object. Everything here runs with the GIL held.
#pragma once

#include "zvpy_wrapper.h"

#include "zv/IZarvo.h"

namespace zvpy {

PyObject* createIZarvo(zv::IZarvo* pointer); // an object even for a null pointer
zv::IZarvo* getIZarvo(PyObject* object);
PyTypeObject* getIZarvoType();
void initIZarvoType();
void setIZarvoPointer(PyObject* object, zv::IZarvo* pointer);

// The core the binding was published for, and the IZarvo object made then (borrowed).
extern zv::IZarvo* globalZarvo;
extern PyObject* globalZarvoObj;

// Readies the binding's record types, then its wrapper types, IZarvo last; repeated calls
// do nothing.
void zvpy_initialize_zarvo_types();
// Publishes the binding for the core: keeps the pointer, readies the types and answers a
// new IZarvo object for it (also kept as globalZarvoObj).
PyObject* zvpy_initializeZarvoApiAndGetZarvoObj(zv::IZarvo* core);
// Publishes the binding's host-interface table as the capsule "__main__.__zarvopyintf"
// unless __main__ already has one (whoever set it); a failure leaves a Python error pending.
void zvpy_publishIntf();
// Whether the object is the capsule of this binding's table.
bool zvpy_isOwnIntf(PyObject* capsule);
// Points the binding and its published object at another core object.
void zvpy_setIZarvo(zv::IZarvo* core);
// Lets go of the table of the constants, made by the running interpreter, while it still
// runs (before its end): a table kept past that end would keep its objects for the rest of
// the process. The next interpreter's IZarvo type builds it again.
void zvpy_releaseConstants();

} // namespace zvpy
