#include "zvpy_multiframe.h"
#include "zvpy_constants.h"
#include "zvpy_data.h"
#include "zvpy_datablock.h"

namespace zvpy {

namespace {

using WIMultiMpxFrame = Wrapper<zv::IMultiMpxFrame>;
using WIBinaryMultiMpxFrame = Wrapper<zv::IBinaryMultiMpxFrame>;
using M = zv::IMultiMpxFrame;

template <typename Obj, uint32_t (M::*Op)()>
PyObject* u32(Obj* self) { return PyLong_FromUnsignedLong((static_cast<M*>(iface(self))->*Op)()); }

template <typename Obj>
PyObject* frameType(Obj* self) { return PyLong_FromLong(static_cast<M*>(iface(self))->frameType()); }

template <typename Obj>
PyObject* clear(Obj* self)
{
    static_cast<M*>(iface(self))->clear();
    Py_RETURN_NONE;
}

template <typename Obj>
PyObject* getCountInFile(Obj* self, PyObject* args)
{
    const char* path = nullptr;
    Py::ArgParseTuple(args, "s", &path);
    return PyLong_FromUnsignedLongLong(static_cast<M*>(iface(self))->getCountInFile(path));
}

template <typename Obj>
PyObject* savedFrameCount(Obj* self) { return PyLong_FromUnsignedLongLong(static_cast<M*>(iface(self))->savedFrameCount()); }

template <typename Obj>
PyObject* setSavedFrameCount(Obj* self, PyObject* args)
{
    unsigned long long count = 0;
    Py::ArgParseTuple(args, "K", &count);
    return PyLong_FromLong(static_cast<M*>(iface(self))->setSavedFrameCount(count));
}

template <typename Obj>
PyObject* asIData(Obj* self) { return dataView(iface(self)); }

// The data block and the nine multi-frame methods.
template <typename Obj, typename Def>
void addMultiFrameMethods(Def& d)
{
    addDataBlock<Obj>(d);
    d.template _addMethod<&anyArgs<Obj, &u32<Obj, &M::multiFrameFormat>>>("multiFrameFormat", "multiFrameFormat()")
        .template _addMethod<&anyArgs<Obj, &u32<Obj, &M::width>>>("width", "width()")
        .template _addMethod<&anyArgs<Obj, &u32<Obj, &M::height>>>("height", "height()")
        .template _addMethod<&anyArgs<Obj, &frameType<Obj>>>("frameType", "frameType()")
        .template _addMethod<&anyArgs<Obj, &clear<Obj>>>("clear", "clear()")
        .template _addMethod<&getCountInFile<Obj>>("getCountInFile", "getCountInFile(const char* fileName)")
        .template _addMethod<&anyArgs<Obj, &savedFrameCount<Obj>>>("savedFrameCount", "savedFrameCount()")
        .template _addMethod<&setSavedFrameCount<Obj>>("setSavedFrameCount", "setSavedFrameCount(size_t frameCount)")
        .template _addMethod<&anyArgs<Obj, &asIData<Obj>>>("asIData", "asIData()");
}

WrapperType<zv::IMultiMpxFrame>& multiFrameDef()
{
    static WrapperType<zv::IMultiMpxFrame>* def = [] {
        auto* d = new WrapperType<zv::IMultiMpxFrame>("IMultiMpxFrame", "IMultiMpxFrame object");
        addMultiFrameMethods<WIMultiMpxFrame>(*d);
        return d;
    }();
    return *def;
}

PyObject* binaryInit(WIBinaryMultiMpxFrame* self, PyObject* args)
{
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned char type = 0;
    unsigned long long bufferSize = 0;
    unsigned long long framesOffset = 0;
    Py::ArgParseTuple(args, "IIbKK", &width, &height, &type, &bufferSize, &framesOffset);
    return PyLong_FromLong(iface(self)->init(width, height, type, bufferSize, framesOffset));
}

PyObject* bufferSize(WIBinaryMultiMpxFrame* self) { return PyLong_FromUnsignedLongLong(iface(self)->bufferSize()); }

PyObject* setFrameCount(WIBinaryMultiMpxFrame* self, PyObject* args)
{
    unsigned long long count = 0;
    Py::ArgParseTuple(args, "K", &count);
    return PyLong_FromLong(iface(self)->setFrameCount(count));
}

WrapperType<zv::IBinaryMultiMpxFrame>& binaryMultiFrameDef()
{
    static WrapperType<zv::IBinaryMultiMpxFrame>* def = [] {
        using O = WIBinaryMultiMpxFrame;
        auto* d = new WrapperType<zv::IBinaryMultiMpxFrame>("IBinaryMultiMpxFrame", "IBinaryMultiMpxFrame object");
        addMultiFrameMethods<O>(*d);
        d->_addMethod<&binaryInit>("init",
                                   "init(u32 width, u32 height, u8 frameType, size_t bufferSize, size_t framesOffset)" ZVPY_FRAMETYPE_DOC)
            ._addMethod<&anyArgs<O, &bufferSize>>("bufferSize", "bufferSize()")
            ._addMethod<&setFrameCount>("setFrameCount", "setFrameCount(size_t frameCount)");
        return d;
    }();
    return *def;
}

} // namespace

PyObject* createIMultiMpxFrame(zv::IMultiMpxFrame* pointer) { return multiFrameDef().create(pointer); }
zv::IMultiMpxFrame* getIMultiMpxFrame(PyObject* object) { return pointerOf<WIMultiMpxFrame>(object); }
PyTypeObject* getIMultiMpxFrameType() { return multiFrameDef().type(); }
void initIMultiMpxFrameType() { multiFrameDef().initType(); }

PyObject* createIBinaryMultiMpxFrame(zv::IBinaryMultiMpxFrame* pointer) { return binaryMultiFrameDef().create(pointer); }
zv::IBinaryMultiMpxFrame* getIBinaryMultiMpxFrame(PyObject* object) { return pointerOf<WIBinaryMultiMpxFrame>(object); }
PyTypeObject* getIBinaryMultiMpxFrameType() { return binaryMultiFrameDef().type(); }
void initIBinaryMultiMpxFrameType() { binaryMultiFrameDef().initType(); }

} // namespace zvpy
