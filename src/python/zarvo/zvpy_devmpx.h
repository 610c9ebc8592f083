// The pixel-device types: IDevMpx (the device block and the pixel-device block) and the
// file-replay device IDevFile. Devices belong to the device manager: their wrappers refuse
// destroy(). Everything here runs with the GIL held.
#pragma once

#include "zvpy_wrapper.h"

#include "zv/IDevFile.h"
#include "zv/IDevMpx.h"

namespace zvpy {

PyObject* createIDevMpx(zv::IDevMpx* pointer);
zv::IDevMpx* getIDevMpx(PyObject* object);
PyTypeObject* getIDevMpxType();
void initIDevMpxType();

PyObject* createIDevFile(zv::IDevFile* pointer);
zv::IDevFile* getIDevFile(PyObject* object);
PyTypeObject* getIDevFileType();
void initIDevFileType();

} // namespace zvpy
