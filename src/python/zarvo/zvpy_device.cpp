#include "zvpy_device.h"
#include "zvpy_devblock.h"
#include "zvpy_devfamilies.h"
#include "zvpy_devmpx.h"
#include "zvpy_instruments.h"

namespace zvpy {

namespace {

using WIDev = DevWrapper<zv::IDev>;
using DevType = WrapperType<zv::IDev, WIDev>;

DevType& devDef()
{
    static DevType* def = [] {
        auto* d = new DevType("IDev", "IDev object");
        addDevBlock<WIDev>(*d);
        return d;
    }();
    return *def;
}

} // namespace

PyObject* createIDev(zv::IDev* pointer) { return devDef().createHeld(pointer, true); }

PyObject* deviceResult(zv::IDev* pointer)
{
    DeviceHoldToken token;
    if (!pointer || !takeDeviceHold(pointer, &token))
        Py_RETURN_NONE;
    // Made while held, so a removal that begins from now on marks the new wrapper stale.
    PyObject* result = createIDev(pointer);
    releaseDeviceHold(token);
    return result;
}
zv::IDev* getIDev(PyObject* object) { return pointerOf<WIDev>(object); }
PyTypeObject* getIDevType() { return devDef().type(); }
void initIDevType() { devDef().initType(); }

namespace {

// The wrapper of a listed device's own family; the caller holds the device.
PyObject* wrapOfItsType(zv::IDev* pointer)
{
    switch (pointer->deviceType()) {
    case ZV_DEVTYPE_MPX2:
        return createIDevMpx2(static_cast<zv::IDevMpx2*>(pointer));
    case ZV_DEVTYPE_MPX3:
        return createIDevMpx3(static_cast<zv::IDevMpx3*>(pointer));
    case ZV_DEVTYPE_TPX3:
        return createIDevTpx3(static_cast<zv::IDevTpx3*>(pointer));
    case ZV_DEVTYPE_TPX2:
        return createIDevTpx2(static_cast<zv::IDevTpx2*>(pointer));
    case ZV_DEVTYPE_DATADEV:
        return createIDevFile(static_cast<zv::IDevFile*>(pointer));
    case ZV_DEVTYPE_MOTOR:
        return createIDevMotor(static_cast<zv::IDevMotor*>(pointer));
    case ZV_DEVTYPE_XRAY:
        return createIDevXray(static_cast<zv::IDevXray*>(pointer));
    case ZV_DEVTYPE_HVSOURCE:
        return createIDevKilovolt(static_cast<zv::IDevKilovolt*>(pointer));
    default:
        return createIDev(pointer);
    }
}

// Lets go of a hold when the scope ends, also when a wrapper could not be made.
struct HoldRelease {
    const DeviceHoldToken& token;
    ~HoldRelease() { releaseDeviceHold(token); }
};

} // namespace

PyObject* getRightDevice(zv::IDev* pointer)
{
    // Held while its type is read and its wrapper made: a removal on another thread then
    // leaves it in memory meanwhile, and marks the new wrapper stale. None when its removal
    // has begun.
    DeviceHoldToken token;
    if (!pointer || !takeDeviceHold(pointer, &token))
        Py_RETURN_NONE;
    HoldRelease release{token};
    return wrapOfItsType(pointer);
}

PyObject* DevVectToPyObj(const std::vector<zv::IDev*>& devices)
{
    // A device whose removal began since the list was made is left out.
    PyObject* list = PyList_New(0);
    if (!list)
        return nullptr;
    for (zv::IDev* device : devices) {
        DeviceHoldToken token;
        if (!device || !takeDeviceHold(device, &token))
            continue;
        HoldRelease release{token};
        PyObject* item = wrapOfItsType(device);
        const int appended = item ? PyList_Append(list, item) : -1;
        Py_XDECREF(item);
        if (appended != 0) {
            Py_DECREF(list);
            return nullptr;
        }
    }
    return list;
}


} // namespace zvpy
