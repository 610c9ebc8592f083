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

// A device argument held for one call: the device, and the core's hold on it (see
// IZarvo::holdDevice), released when the argument goes out of scope. Used as the device.
struct ZvPyDevice {
    zv::IDev* device = nullptr;
    zv::IZarvo* core = nullptr;
    void* hold = nullptr;

    ZvPyDevice() = default;
    ~ZvPyDevice() { release(); }
    ZvPyDevice(const ZvPyDevice&) = delete;
    ZvPyDevice& operator=(const ZvPyDevice&) = delete;

    void release()
    {
        if (core && hold)
            core->releaseDeviceHold(hold);
        core = nullptr;
        hold = nullptr;
    }
    operator zv::IDev*() const { return device; }
    zv::IDev* operator->() const { return device; }
};

// A device argument of any of the binding's device types (IDev, IDevMpx, IDevMpx2, IDevMpx3,
// IDevTpx3, IDevTpx2, IDevFile, IDevMotor, IDevXray, IDevKilovolt), for PyArg_ParseTuple's
// "O&" with a ZvPyDevice* as its address: the device, looked up in the device list and held
// until the ZvPyDevice goes; TypeError naming the type given, ValueError for an object that
// holds no device or whose device was removed. The binding's typed device objects are not
// Python subclasses of IDev, so an "O!" with the IDev type alone would refuse them.
inline int zvpyDeviceArg(PyObject* object, void* address)
{
    auto* held = static_cast<ZvPyDevice*>(address);
    held->release();
    zv::IDev** device = &held->device;
    IZarvoPyIntf* t = gZvPyIntf;
    PyTypeObject* type = Py_TYPE(object);
    if (PyObject_TypeCheck(object, t->getIDevType()))
        *device = t->getIDev(object);
    else if (PyObject_TypeCheck(object, t->getIDevMpxType()))
        *device = t->getIDevMpx(object);
    else if (PyObject_TypeCheck(object, t->getIDevMpx2Type()))
        *device = t->getIDevMpx2(object);
    else if (PyObject_TypeCheck(object, t->getIDevMpx3Type()))
        *device = t->getIDevMpx3(object);
    else if (PyObject_TypeCheck(object, t->getIDevTpx3Type()))
        *device = t->getIDevTpx3(object);
    else if (PyObject_TypeCheck(object, t->getIDevTpx2Type()))
        *device = t->getIDevTpx2(object);
    else if (PyObject_TypeCheck(object, t->getIDevFileType()))
        *device = t->getIDevFile(object);
    else if (PyObject_TypeCheck(object, t->getIDevMotorType()))
        *device = t->getIDevMotor(object);
    else if (PyObject_TypeCheck(object, t->getIDevXrayType()))
        *device = t->getIDevXray(object);
    else if (PyObject_TypeCheck(object, t->getIDevKilovoltType()))
        *device = t->getIDevKilovolt(object);
    else {
        PyErr_Format(PyExc_TypeError, "argument must be IDev, not %.200s", type->tp_name);
        return 0;
    }
    if (!*device) {
        // A device object whose device was removed, or whose core has ended.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "%.200s object holds no device", type->tp_name);
        return 0;
    }
    zv::IZarvo* core = t->getGlobalIZarvo();
    if (core && core->holdDevice(*device, &held->hold) != 0) {
        *device = nullptr;
        PyErr_Format(PyExc_ValueError, "%.200s object: its device was removed (unplugged, or the core ended)",
                     type->tp_name);
        return 0;
    }
    held->core = core;
    return 1;
}
