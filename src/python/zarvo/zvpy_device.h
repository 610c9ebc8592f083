// The plain device type IDev and the choice of the Python type for a device. Everything here
// runs with the GIL held.
#pragma once

#include "zvpy_wrapper.h"

#include "zv/IDev.h"

namespace zvpy {

// Devices belong to the device manager: their wrappers refuse destroy().
PyObject* createIDev(zv::IDev* pointer);
// A device that an object kept (a frame's, a filter's) as a new IDev object, or None once
// the device is no longer listed: the device is looked up and held while its wrapper is made.
PyObject* deviceResult(zv::IDev* pointer);
zv::IDev* getIDev(PyObject* object);
PyTypeObject* getIDevType();
void initIDevType();

// The device as an object of its most specific Python type (IDev for kinds without a type of
// their own); None for null.
PyObject* getRightDevice(zv::IDev* pointer);
PyObject* DevVectToPyObj(const std::vector<zv::IDev*>& devices);

} // namespace zvpy
