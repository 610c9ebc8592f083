// The data block: the 28 methods with which every data type's method table begins (IData,
// frames, multi-frames, pixel lists), as one template over the data interface (IData or an
// interface derived from it) and its wrapper layout. Everything here runs with the GIL held.
#pragma once

#include "zvpy_constants.h"
#include "zvpy_containers.h"
#include "zvpy_data.h"
#include "zvpy_device.h"

#include "zv/IMpxFrame.h"

namespace zvpy {

namespace datablock {

template <typename Obj, uint32_t (zv::IData::*Op)()>
PyObject* u32(Obj* self) { return PyLong_FromUnsignedLong((static_cast<zv::IData*>(iface(self))->*Op)()); }

template <typename Obj, bool (zv::IData::*Op)()>
PyObject* flag(Obj* self) { return PyLong_FromLong((static_cast<zv::IData*>(iface(self))->*Op)() ? 1 : 0); }

template <typename Obj, int (zv::IData::*Op)()>
PyObject* code(Obj* self) { return PyLong_FromLong((static_cast<zv::IData*>(iface(self))->*Op)()); }

template <typename Obj, void (zv::IData::*Op)()>
PyObject* none(Obj* self)
{
    (static_cast<zv::IData*>(iface(self))->*Op)();
    Py_RETURN_NONE;
}

template <typename Obj, typename R, R (zv::IData::*Op)(uint32_t)>
PyObject* withU32(Obj* self, PyObject* args)
{
    unsigned int value = 0;
    Py::ArgParseTuple(args, "I", &value);
    const R result = (static_cast<zv::IData*>(iface(self))->*Op)(value);
    if constexpr (std::is_same_v<R, bool>)
        return PyLong_FromLong(result ? 1 : 0);
    else
        return PyLong_FromLong(result);
}

template <typename Obj, typename R, R (zv::IData::*Op)(const char*)>
PyObject* withName(Obj* self, PyObject* args)
{
    const char* name = nullptr;
    Py::ArgParseTuple(args, "s", &name);
    const R result = (static_cast<zv::IData*>(iface(self))->*Op)(name);
    if constexpr (std::is_same_v<R, bool>)
        return PyLong_FromLong(result ? 1 : 0);
    else
        return PyLong_FromLong(result);
}

template <typename Obj>
PyObject* refCount(Obj* self) { return PyLong_FromLong(static_cast<int>(iface(self)->refCount())); }
template <typename Obj>
PyObject* metaDataCount(Obj* self) { return PyLong_FromLong(static_cast<int>(iface(self)->metaDataCount())); }

template <typename Obj>
PyObject* load(Obj* self, PyObject* args)
{
    const char* path = nullptr;
    unsigned int index = 0;
    Py::ArgParseTuple(args, "sI", &path, &index);
    return PyLong_FromLong(iface(self)->load(path, index));
}

template <typename Obj>
PyObject* save(Obj* self, PyObject* args)
{
    const char* path = nullptr;
    unsigned int fileType = 0;
    unsigned int flags = 0;
    Py::ArgParseTuple(args, "sII", &path, &fileType, &flags);
    return PyLong_FromLong(iface(self)->save(path, fileType, flags));
}

template <typename Obj>
PyObject* metaDataNamesList(Obj* self, PyObject* args)
{
    PyObject* list = nullptr;
    Py::ArgParseTuple(args, "O!", getIStrListType(), &list);
    auto data = iface(self);
    return PyLong_FromLong(data->metaDataNamesList(live<zv::IStrList>(list)));
}

template <typename Obj>
PyObject* metaData(Obj* self, PyObject* args)
{
    const char* name = nullptr;
    Py::ArgParseTuple(args, "s", &name);
    auto data = iface(self);
    return ownedBy(createIMetaData(data->metaData(name)), static_cast<zv::IData*>(data));
}

// The caller's buffer at the address holds at least byteSize bytes (writable for the read).
template <typename Obj, bool Set>
PyObject* metaDataRaw(Obj* self, PyObject* args)
{
    const char* name = nullptr;
    unsigned long long address = 0;
    unsigned long long size = 0;
    Py::ArgParseTuple(args, "sKK", &name, &address, &size);
    auto data = iface(self);
    void* buffer = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
    return PyLong_FromLong(Set ? data->setMetaDataRaw(name, buffer, size) : data->metaDataRaw(name, buffer, size));
}

template <typename Obj>
PyObject* frameCount(Obj* self) { return PyLong_FromUnsignedLongLong(iface(self)->frameCount()); }

template <typename Obj>
PyObject* asIMpxFrame(Obj* self, PyObject* args)
{
    unsigned int index = 0;
    Py::ArgParseTuple(args, "I", &index);
    auto data = iface(self);
    // A view of the data object or one of its frames: it goes where the object goes.
    return ownedBy(createIMpxFrame(data->asIMpxFrame(index)), static_cast<zv::IData*>(data));
}

template <typename Obj>
PyObject* device(Obj* self) { return deviceResult(iface(self)->device()); }

template <typename Obj>
PyObject* setDevice(Obj* self, PyObject* args)
{
    PyObject* dev = nullptr;
    Py::ArgParseTuple(args, "O!", getIDevType(), &dev);
    auto data = iface(self);
    auto device = heldArg<zv::IDev>(dev);
    data->setDevice(device);
    Py_RETURN_NONE;
}

template <typename Obj>
PyObject* onEvent(Obj* self, PyObject* args)
{
    int event = 0;
    Py::ArgParseTuple(args, "i", &event);
    iface(self)->onEvent(event);
    Py_RETURN_NONE;
}

// A wrapper of a RefInc call owns its references (one, plus those added through it): each
// release gives one back, and once they are all given back the wrapper holds no interface,
// so that a further release raises instead of freeing the reference the device's list
// holds. Other wrappers pass the calls on as they are.
template <typename Obj>
PyObject* incRefCount(Obj* self)
{
    auto data = iface(self);
    data->incRefCount();
    if (self->owned > 0)
        self->owned += 1;
    Py_RETURN_NONE;
}

template <typename Obj>
PyObject* decRefCount(Obj* self)
{
    auto data = iface(self);
    if (self->owned > 0 && --self->owned == 0)
        markGone(self, GONE_RELEASED);
    // The last reference frees the object: its other wrappers and its parts go stale.
    if (data->refCount() <= 1)
        noteDataGone(data);
    data->decRefCount();
    Py_RETURN_NONE;
}

// The object on which the last reference was given back holds no interface afterwards.
template <typename Obj>
PyObject* destroy(Obj* self)
{
    auto data = iface(self);
    if (self->owned > 0) {
        // With other holders the core only takes back this reference (-1).
        const bool last = data->refCount() <= 1;
        if (last)
            noteDataGone(data);
        const int rc = data->destroy();
        if (--self->owned == 0)
            markGone(self, GONE_RELEASED);
        return PyLong_FromLong(rc);
    }
    const bool last = data->refCount() <= 1;
    if (last)
        noteDataGone(data);
    const int rc = data->destroy();
    if (rc == 0)
        markGone(self, GONE_DESTROYED);
    return PyLong_FromLong(rc);
}

template <typename Obj>
PyObject* metaDataNames(Obj* self) { return StrVectToPyObj(iface(self)->metaDataNames()); }

} // namespace datablock

// Appends the 28 methods of the data block to a data type's table.
template <typename Obj, typename Def>
void addDataBlock(Def& d)
{
    using namespace datablock;
    using D = zv::IData;
    d.template _addMethod<&anyArgs<Obj, &u32<Obj, &D::dataFormat>>>("dataFormat", "dataFormat()")
        .template _addMethod<&anyArgs<Obj, &u32<Obj, &D::dataFormatUID>>>("dataFormatUID", "dataFormatUID()")
        .template _addMethod<&withU32<Obj, bool, &D::canCastToDataFormat>>("canCastToDataFormat",
                                                                  "canCastToDataFormat(u32 dataFormat)" ZVPY_DATAFORMAT_DOC)
        .template _addMethod<&withU32<Obj, int, &D::lock>>("lock", "lock(u32 timeout)")
        .template _addMethod<&anyArgs<Obj, &code<Obj, &D::unlock>>>("unlock", "unlock()")
        .template _addMethod<&anyArgs<Obj, &flag<Obj, &D::isLocked>>>("isLocked", "isLocked()")
        .template _addMethod<&anyArgs<Obj, &incRefCount<Obj>>>("incRefCount", "incRefCount()")
        .template _addMethod<&anyArgs<Obj, &decRefCount<Obj>>>("decRefCount", "decRefCount()")
        .template _addMethod<&anyArgs<Obj, &refCount<Obj>>>("refCount", "refCount()")
        .template _addMethod<&anyArgs<Obj, &u32<Obj, &D::dataID>>>("dataID", "dataID()")
        .template _addMethod<&withU32<Obj, int, &D::setDataID>>("setDataID", "setDataID(DATAID dataid)")
        .template _addMethod<&load<Obj>>("load", "load(const char* fileName, u32 index)")
        .template _addMethod<&save<Obj>>(
            "save", "save(const char* fileName, u32 fileType, u32 flags)" ZVPY_SAVE_EXISTING_DOC)
        .template _addMethod<&anyArgs<Obj, &metaDataCount<Obj>>>("metaDataCount", "metaDataCount()")
        .template _addMethod<&metaDataNamesList<Obj>>("metaDataNamesList", "metaDataNamesList(IStrList* metaDataNames)")
        .template _addMethod<&withName<Obj, bool, &D::hasMetaData>>("hasMetaData", "hasMetaData(const char* metaDataName)")
        .template _addMethod<&metaData<Obj>>("metaData", "metaData(const char* metaDataName)")
        .template _addMethod<&withName<Obj, int, &D::removeMetaData>>("removeMetaData",
                                                             "removeMetaData(const char* metaDataName)")
        .template _addMethod<&anyArgs<Obj, &code<Obj, &D::removeAllMetaData>>>("removeAllMetaData", "removeAllMetaData()")
        .template _addMethod<&metaDataRaw<Obj, false>>("metaDataRaw",
                                              "metaDataRaw(const char* metaDataName, void* data, size_t byteSize)")
        .template _addMethod<&metaDataRaw<Obj, true>>(
            "setMetaDataRaw", "setMetaDataRaw(const char* metaDataName, const void* data, size_t byteSize)")
        .template _addMethod<&anyArgs<Obj, &frameCount<Obj>>>("frameCount", "frameCount()")
        .template _addMethod<&asIMpxFrame<Obj>>("asIMpxFrame", "asIMpxFrame(u32 index)")
        .template _addMethod<&anyArgs<Obj, &device<Obj>>>("device", "device()")
        .template _addMethod<&setDevice<Obj>>("setDevice", "setDevice(IDev* dev)")
        .template _addMethod<&onEvent<Obj>>("onEvent", "onEvent(int dataEventType)")
        .template _addMethod<&anyArgs<Obj, &destroy<Obj>>>("destroy", "destroy()")
        .template _addMethod<&anyArgs<Obj, &metaDataNames<Obj>>>("metaDataNames", "metaDataNames()");
}

} // namespace zvpy
