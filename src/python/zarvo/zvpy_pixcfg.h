// The Python type IMpxPixCfg over a pixel configuration, and the choice of the Python type
// for a configuration by its kind. Everything here runs with the GIL held.
#pragma once

#include "zvpy_wrapper.h"

#include "zv/IMpxPixCfg.h"

namespace zvpy {

PyObject* createIMpxPixCfg(zv::IMpxPixCfg* pointer);
zv::IMpxPixCfg* getIMpxPixCfg(PyObject* object);
PyTypeObject* getIMpxPixCfgType();
void initIMpxPixCfgType();

// The configuration as an object of the Python type of its kind (pixCfgType()); None for
// null.
PyObject* GetIMpxPixCfg(zv::IMpxPixCfg* pointer);

} // namespace zvpy
