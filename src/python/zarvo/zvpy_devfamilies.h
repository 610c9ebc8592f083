// The chip-family device types: IDevMpx2 (Medipix2/Timepix), IDevMpx3, IDevTpx3 and
// IDevTpx2, each the device block and the pixel-device block followed by the family's own
// methods. Devices belong to the device manager: their wrappers refuse destroy(). Everything
// here runs with the GIL held, except the acquisitions and the abort.
#pragma once

#include "zvpy_wrapper.h"

#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx2.h"
#include "zv/IDevTpx3.h"

namespace zvpy {

PyObject* createIDevMpx2(zv::IDevMpx2* pointer);
zv::IDevMpx2* getIDevMpx2(PyObject* object);
PyTypeObject* getIDevMpx2Type();
void initIDevMpx2Type();

PyObject* createIDevMpx3(zv::IDevMpx3* pointer);
zv::IDevMpx3* getIDevMpx3(PyObject* object);
PyTypeObject* getIDevMpx3Type();
void initIDevMpx3Type();

PyObject* createIDevTpx3(zv::IDevTpx3* pointer);
zv::IDevTpx3* getIDevTpx3(PyObject* object);
PyTypeObject* getIDevTpx3Type();
void initIDevTpx3Type();

PyObject* createIDevTpx2(zv::IDevTpx2* pointer);
zv::IDevTpx2* getIDevTpx2(PyObject* object);
PyTypeObject* getIDevTpx2Type();
void initIDevTpx2Type();

// The filter of calibratePixelsAndFilter: whether an energy passes the bounds (a bound of
// zero or below is open; a NaN bound passes nothing).
bool energyPasses(float energy, float eneMin, float eneMax);

} // namespace zvpy
