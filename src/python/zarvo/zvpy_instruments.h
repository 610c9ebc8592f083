// The instrument device types: IDevMotor (a motor axis), IDevXray (an X-ray source) and
// IDevKilovolt (a bias source with one or more channels), each the device block followed by
// the instrument's own methods. Devices belong to the device manager: their wrappers refuse
// destroy(). Every method keeps the GIL for the whole core call. Everything here runs with the
// GIL held.
#pragma once

#include "zvpy_wrapper.h"

#include "zv/IDevKilovolt.h"
#include "zv/IDevMotor.h"
#include "zv/IDevXray.h"

namespace zvpy {

PyObject* createIDevMotor(zv::IDevMotor* pointer);
zv::IDevMotor* getIDevMotor(PyObject* object);
PyTypeObject* getIDevMotorType();
void initIDevMotorType();

PyObject* createIDevXray(zv::IDevXray* pointer);
zv::IDevXray* getIDevXray(PyObject* object);
PyTypeObject* getIDevXrayType();
void initIDevXrayType();

PyObject* createIDevKilovolt(zv::IDevKilovolt* pointer);
zv::IDevKilovolt* getIDevKilovolt(PyObject* object);
PyTypeObject* getIDevKilovoltType();
void initIDevKilovoltType();

} // namespace zvpy
