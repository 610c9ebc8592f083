// The Python type IMpxDacs over a pixel device's DAC set (the one DAC type of every chip
// family). Everything here runs with the GIL held.
#pragma once

#include "zvpy_wrapper.h"

#include "zv/IMpxDacs.h"

namespace zvpy {

PyObject* createIMpxDacs(zv::IMpxDacs* pointer);
zv::IMpxDacs* getIMpxDacs(PyObject* object);
PyTypeObject* getIMpxDacsType();
void initIMpxDacsType();

} // namespace zvpy
