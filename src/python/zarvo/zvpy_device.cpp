#include "zvpy_device.h"
#include "zvpy_devblock.h"

namespace zvpy {

namespace {

using WIDev = HeldWrapper<zv::IDev>;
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
zv::IDev* getIDev(PyObject* object) { return pointerOf<WIDev>(object); }
PyTypeObject* getIDevType() { return devDef().type(); }
void initIDevType() { devDef().initType(); }

PyObject* getRightDevice(zv::IDev* pointer)
{
    return createIDev(pointer);
}

PyObject* DevVectToPyObj(const std::vector<zv::IDev*>& devices) { return objectList(devices, &getRightDevice); }

} // namespace zvpy
