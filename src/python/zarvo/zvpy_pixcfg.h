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

PyObject* createIMpx2MxrPixCfg(zv::IMpx2MxrPixCfg* pointer);
zv::IMpx2MxrPixCfg* getIMpx2MxrPixCfg(PyObject* object);
PyTypeObject* getIMpx2MxrPixCfgType();
void initIMpx2MxrPixCfgType();

PyObject* createIMpx2TpxPixCfg(zv::IMpx2TpxPixCfg* pointer);
zv::IMpx2TpxPixCfg* getIMpx2TpxPixCfg(PyObject* object);
PyTypeObject* getIMpx2TpxPixCfgType();
void initIMpx2TpxPixCfgType();

PyObject* createIMpx3PixCfg(zv::IMpx3PixCfg* pointer);
zv::IMpx3PixCfg* getIMpx3PixCfg(PyObject* object);
PyTypeObject* getIMpx3PixCfgType();
void initIMpx3PixCfgType();

PyObject* createITpx3PixCfg(zv::ITpx3PixCfg* pointer);
zv::ITpx3PixCfg* getITpx3PixCfg(PyObject* object);
PyTypeObject* getITpx3PixCfgType();
void initITpx3PixCfgType();

PyObject* createITpx2PixCfg(zv::ITpx2PixCfg* pointer);
zv::ITpx2PixCfg* getITpx2PixCfg(PyObject* object);
PyTypeObject* getITpx2PixCfgType();
void initITpx2PixCfgType();

// The configuration of an object of any of the six configuration types (all keep the pointer
// in the same place); TypeError for any other object, naming its type.
zv::IMpxPixCfg* anyPixCfg(PyObject* object);

// The configuration as an object of the Python type of its kind (pixCfgType()); None for
// null.
PyObject* GetIMpxPixCfg(zv::IMpxPixCfg* pointer);

} // namespace zvpy
