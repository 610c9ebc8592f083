/*
 * Defines the Python types for a general pixel device and for the file-replay device, and turns
 * their core pointers into wrappers and back. Each type has one definition object, built on first
 * use and shared by the create, type and init functions; reading a pointer back goes through the
 * wrapper alone. Both method tables start with the device block, then the pixel-device block, and
 * the replay type adds its frame-stepping methods last. getRightDevice picks IDevFile for
 * ZV_DEVTYPE_DATADEV but has no case that yields IDevMpx.
 */
#include "zvpy_devmpx.h"
#include "zvpy_device.h"
#include "zvpy_devmpxblock.h"

namespace zvpy {

namespace {

using WIDevMpx = DevWrapper<zv::IDevMpx>;
using WIDevFile = DevWrapper<zv::IDevFile>;

WrapperType<zv::IDevMpx, WIDevMpx>& devMpxDef()
{
    // The static initializer runs once, and the definition is never deleted, so the type stays
    // usable for as long as the process runs.
    static auto* def = [] {
        auto* d = new WrapperType<zv::IDevMpx, WIDevMpx>("IDevMpx", "IDevMpx object");
        addDevBlock<WIDevMpx>(*d);
        addDevMpxBlock<WIDevMpx>(*d);
        return d;
    }();
    return *def;
}

using F = zv::IDevFile;

PyObject* IDevFile_currentFile(WIDevFile* self, PyObject* args)
{
    // The name comes back through the script's own IString; the method itself returns None.
    PyObject* text = nullptr;
    Py::ArgParseTuple(args, "O!", getIStringType(), &text);
    auto device = iface(self);
    device->currentFile(live<zv::IString>(text));
    Py_RETURN_NONE;
}

// Goes to createIDev directly, because getRightDevice would answer a replay device with another
// IDevFile. The temporary from iface() lasts until the full expression ends, so it covers the
// making of the wrapper.
PyObject* IDevFile_asIDev(WIDevFile* self) { return createIDev(iface(self).get()); }

WrapperType<zv::IDevFile, WIDevFile>& devFileDef()
{
    static auto* def = [] {
        using O = WIDevFile;
        auto* d = new WrapperType<zv::IDevFile, WIDevFile>("IDevFile", "IDevFile object");
        addDevBlock<O>(*d);
        // The replay has no continuous acquisition (-1026): a script steps through the frames.
        addDevMpxBlock<O>(*d, "doContinuousAcquisition(u32 acqCount, double acqTime, u32 acqMode)\n"
                              "The file-replay device answers -1026 \"Continuous Acquisition is not supported.\": "
                              "step through its frames with prepareNextData() and read each with "
                              "lastAcqFrameRefInc().");
        d->_addMethod<&call<O, &F::prepareNextData>>("prepareNextData", "prepareNextData()")
            ._addMethod<&call<O, &F::isNextData>>("isNextData", "isNextData()")
            ._addMethod<&call<O, &F::setData>>("setData", "setData(const char* fileOrDir)")
            ._addMethod<&IDevFile_currentFile>("currentFile", "currentFile(IString* fileName)")
            ._addMethod<&call<O, &F::frameCount>>("frameCount", "frameCount()")
            ._addMethod<&call<O, &F::currentFrameIndex>>("currentFrameIndex", "currentFrameIndex()")
            ._addMethod<&anyArgs<O, &IDevFile_asIDev>>("asIDev", "asIDev()");
        return d;
    }();
    return *def;
}

} // namespace

PyObject* createIDevMpx(zv::IDevMpx* pointer) { return devMpxDef().createHeld(pointer, true); }
zv::IDevMpx* getIDevMpx(PyObject* object) { return pointerOf<WIDevMpx>(object); }
PyTypeObject* getIDevMpxType() { return devMpxDef().type(); }
void initIDevMpxType() { devMpxDef().initType(); }

PyObject* createIDevFile(zv::IDevFile* pointer) { return devFileDef().createHeld(pointer, true); }
zv::IDevFile* getIDevFile(PyObject* object) { return pointerOf<WIDevFile>(object); }
PyTypeObject* getIDevFileType() { return devFileDef().type(); }
void initIDevFileType() { devFileDef().initType(); }

} // namespace zvpy
