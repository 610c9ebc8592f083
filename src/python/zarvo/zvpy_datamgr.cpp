/*
 * Gives Python four wrapper types over the core: file types, raw data files, data formats and the
 * data manager. A handler parses its arguments, takes the core interface out of the wrapper with
 * iface, makes one core call and turns the result into a Python object. Data results go through
 * GetIData, which picks the Python type by data format, while single frames and file types get
 * their own wrappers. Handlers for calls that the file type and the data manager have in common
 * are templates used by both. Each type's method table is built once, on first use, by a function
 * that the exported create, get, type and init calls share.
 */
#include "zvpy_datamgr.h"
#include "zvpy_constants.h"

#include "zverrors.h"
#include "zvpy_data.h"
#include "zvpy_devmpx.h"
#include "zvpy_params.h"
#include "zvpy_records.h"

#include "zv/IMpxFrame.h"

namespace zvpy {

namespace {

using WIFileType = Wrapper<zv::IFileType>;
using WIZarvoRawDataFile = Wrapper<zv::IZarvoRawDataFile>;
using WIDataFormat = Wrapper<zv::IDataFormat>;
using WIDataMgr = Wrapper<zv::IDataMgr>;

// Scripts get the int 1 or 0, not True or False, as with the bool results of the data block. Tests
// such as "if x" work, but "x is True" does not hold.
PyObject* flagResult(bool value) { return PyLong_FromLong(value ? 1 : 0); }

// ---- IFileType -----------------------------------------------------------------------------

PyObject* IFileType_isDataSupported(WIFileType* self, PyObject* args)
{
    PyObject* data = nullptr;
    Py::ArgParseTuple(args, "O!", getIDataType(), &data);
    auto type = iface(self);
    // The interface is taken out of the argument here, after the type check of "O!": that check
    // proves the Python type only, not that the wrapper still has an object behind it.
    return flagResult(type->isDataSupported(live<zv::IData>(data)));
}

PyObject* IFileType_isDataFormatSupported(WIFileType* self, PyObject* args)
{
    unsigned int format = 0;
    // The "I" format does no range check and keeps the low 32 bits: -1 arrives as 4294967295 and
    // 4294967296 as 0. The result of the parse is not looked at, so the line after it relies on a
    // bad argument leaving the function here.
    Py::ArgParseTuple(args, "I", &format);
    return flagResult(iface(self)->isDataFormatSupported(format));
}

PyObject* IFileType_isMultiDataInSingleFileSupported(WIFileType* self)
{
    return flagResult(iface(self)->isMultiDataInSingleFileSupported());
}

template <typename Obj, typename I, uint32_t (I::*Op)(const char*) const>
PyObject* countInFile(Obj* self, PyObject* args)
{
    // Points into the UTF-8 text kept by the Python str in args: it is not freed here and is good
    // only while that str lives, which covers the call. The "s" format refuses None and a str with
    // an embedded null character.
    const char* path = nullptr;
    Py::ArgParseTuple(args, "s", &path);
    return PyLong_FromUnsignedLong((iface(self)->*Op)(path));
}

// Shared by IFileType and IDataMgr, whose saveData calls take the same arguments. The core's code
// goes back to the script as an int, so a failed save shows in the return value.
template <typename Obj, typename I>
PyObject* saveData(Obj* self, PyObject* args)
{
    PyObject* data = nullptr;
    const char* path = nullptr;
    unsigned int flags = 0;
    Py::ArgParseTuple(args, "O!sI", getIDataType(), &data, &path, &flags);
    auto target = iface(self);
    // The data pointer is taken only after the whole parse. Converting flags can run a script's
    // __index__, which may free the data object, so a pointer taken earlier could be stale by now.
    return PyLong_FromLong(target->saveData(live<zv::IData>(data), path, flags));
}

// R is the core's return type, IData in both uses below. Another R works as long as its pointer
// converts to IData*, which GetIData takes.
template <typename Obj, typename I, typename R>
PyObject* loadData(Obj* self, PyObject* args)
{
    const char* path = nullptr;
    unsigned int index = 0;
    Py::ArgParseTuple(args, "sI", &path, &index);
    R* loaded = iface(self)->loadData(path, index);
    // A null from the core becomes None, so a script has to compare the result with None before it
    // uses it. Otherwise the object has the Python type of its data format, not plain IData.
    return GetIData(loaded);
}

PyObject* IFileType_id(WIFileType* self) { return PyLong_FromUnsignedLong(iface(self)->id()); }
PyObject* IFileType_name(WIFileType* self) { return textResult(iface(self)->name()); }
PyObject* IFileType_extension(WIFileType* self) { return textResult(iface(self)->extension()); }
PyObject* IFileType_parameters(WIFileType* self) { return createIParamMgrHeld(iface(self)->parameters()); }

PyObject* IFileType_setID(WIFileType* self, PyObject* args)
{
    unsigned int id = 0;
    Py::ArgParseTuple(args, "I", &id);
    iface(self)->setID(id);
    Py_RETURN_NONE;
}

// The single access point to the IFileType type. The method table is filled before the first
// caller gets the reference, so no caller can see it half built.
WrapperType<zv::IFileType>& fileTypeDef()
{
    // The definition is allocated once and never deleted: Python objects of the type may still
    // exist while static objects are being destroyed at exit, and they need their type until the
    // end.
    static WrapperType<zv::IFileType>* def = [] {
        using O = WIFileType;
        using I = zv::IFileType;
        auto* d = new WrapperType<zv::IFileType>("IFileType", "IFileType object");
        // Handlers that take only self go through anyArgs; those that parse a tuple are added
        // directly. The chain needs no "template" keyword, unlike addDataBlock, because the type
        // of d does not depend on a template parameter.
        d->_addMethod<&IFileType_isDataSupported>("isDataSupported", "isDataSupported(IData* data)")
            ._addMethod<&IFileType_isDataFormatSupported>("isDataFormatSupported",
                                                          "isDataFormatSupported(u32 dataFormat)" ZVPY_DATAFORMAT_DOC)
            ._addMethod<&anyArgs<O, &IFileType_isMultiDataInSingleFileSupported>>(
                "isMultiDataInSingleFileSupported", "isMultiDataInSingleFileSupported()")
            ._addMethod<&countInFile<O, I, &I::dataCountInFile>>("dataCountInFile",
                                                                  "dataCountInFile(const char* fileName)")
            ._addMethod<&countInFile<O, I, &I::frameCountInFile>>("frameCountInFile",
                                                                   "frameCountInFile(const char* fileName)")
            ._addMethod<&saveData<O, I>>(
                "saveData", "saveData(IData* data, const char* fileName, u32 flags)" ZVPY_SAVE_EXISTING_DOC)
            ._addMethod<&loadData<O, I, zv::IData>>("loadData", "loadData(const char* fileName, u32 index)")
            ._addMethod<&anyArgs<O, &IFileType_id>>("id", "id()")
            ._addMethod<&anyArgs<O, &IFileType_name>>("name", "name()")
            ._addMethod<&anyArgs<O, &IFileType_extension>>("extension", "extension()")
            ._addMethod<&anyArgs<O, &IFileType_parameters>>("parameters", "parameters()")
            ._addMethod<&IFileType_setID>("setID", "setID(u32 id)");
        return d;
    }();
    return *def;
}

// ---- IZarvoRawDataFile ---------------------------------------------------------------------

PyObject* IRaw_open(WIZarvoRawDataFile* self, PyObject* args)
{
    const char* path = nullptr;
    int toWrite = 0;
    // Parsed as an int, so True and False work too, and any non-zero value counts as true:
    // open(name, 2) opens for writing just as open(name, True) does.
    Py::ArgParseTuple(args, "si", &path, &toWrite);
    return PyLong_FromLong(iface(self)->open(path, toWrite != 0));
}

PyObject* IRaw_close(WIZarvoRawDataFile* self) { return PyLong_FromLong(iface(self)->close()); }

// The list stands for a byte array of its own length; size bytes of it are written or read.
template <bool Write>
PyObject* IRaw_rawData(WIZarvoRawDataFile* self, PyObject* args)
{
    PyObject* list = nullptr;
    unsigned long long size = 0;
    unsigned long long offset = 0;
    Py::ArgParseTuple(args, "O!Kk", getByteBuffType(), &list, &size, &offset);
    auto file = iface(self);
    // Keeps the core inside the array, which is as long as the list: with a list of 4 and a size
    // of 10 it would otherwise run 6 bytes past the end. It stands before getByteBuff so that a
    // refused size leaves no array behind. PyList_GET_SIZE does no type check and relies on the
    // "O!" above.
    checkSize(size, static_cast<unsigned long long>(PyList_GET_SIZE(list)), "list");
    unsigned char* array = getByteBuff(list);
    const auto at = static_cast<int64_t>(offset);
    // Write is fixed at compile time, but both calls are compiled in either case, so array has to
    // suit the writing and the reading call alike. A failure is kept in rc and not acted on here,
    // so that the array is still given back.
    const int rc = Write ? file->writeRawData(array, size, at) : file->readRawData(array, size, at);
    // Needed on both paths as the counterpart of getByteBuff. A read has filled only the array so
    // far, and this is the one later step that is handed the list as well.
    deleteByteBuff(list, array);
    return PyLong_FromLong(rc);
}

PyObject* IRaw_rawDataSize(WIZarvoRawDataFile* self) { return PyLong_FromUnsignedLongLong(iface(self)->rawDataSize()); }
PyObject* IRaw_dataFormat(WIZarvoRawDataFile* self) { return PyLong_FromUnsignedLong(iface(self)->dataFormat()); }
PyObject* IRaw_dataParameters(WIZarvoRawDataFile* self) { return createIParamMgrHeld(iface(self)->dataParameters()); }

PyObject* IRaw_destroy(WIZarvoRawDataFile* self)
{
    const int rc = iface(self)->destroy();
    // Done whatever the code is, unlike the data block's destroy, which keeps the wrapper usable
    // when the core reports an error without giving up a reference. It has to follow the core
    // call, since iface finds no interface once the wrapper is marked.
    markGone(self, GONE_DESTROYED);
    return PyLong_FromLong(rc);
}

WrapperType<zv::IZarvoRawDataFile>& rawFileDef()
{
    static WrapperType<zv::IZarvoRawDataFile>* def = [] {
        using O = WIZarvoRawDataFile;
        auto* d = new WrapperType<zv::IZarvoRawDataFile>("IZarvoRawDataFile", "IZarvoRawDataFile object");
        d->_addMethod<&IRaw_open>("open", "open(const char* fileName, bool toWrite)")
            ._addMethod<&anyArgs<O, &IRaw_close>>("close", "close()")
            ._addMethod<&IRaw_rawData<true>>("writeRawData", "writeRawData(byte* data, size_t size, i64 offset)")
            ._addMethod<&IRaw_rawData<false>>("readRawData", "readRawData(byte* data, size_t size, i64 offset)")
            ._addMethod<&anyArgs<O, &IRaw_rawDataSize>>("rawDataSize", "rawDataSize()")
            ._addMethod<&anyArgs<O, &IRaw_dataFormat>>("dataFormat", "dataFormat()")
            ._addMethod<&anyArgs<O, &IRaw_dataParameters>>("dataParameters", "dataParameters()")
            ._addMethod<&anyArgs<O, &IRaw_destroy>>("destroy", "destroy()");
        return d;
    }();
    return *def;
}

// ---- IDataFormat ---------------------------------------------------------------------------

PyObject* IFormat_id(WIDataFormat* self) { return PyLong_FromUnsignedLong(iface(self)->dataFormatID()); }
PyObject* IFormat_name(WIDataFormat* self) { return textResult(iface(self)->dataFormatName()); }
// The script gets an object of the type that belongs to the new data's own format, or None when
// the core returns null.
PyObject* IFormat_createData(WIDataFormat* self) { return GetIData(iface(self)->createData()); }

WrapperType<zv::IDataFormat>& dataFormatDef()
{
    static WrapperType<zv::IDataFormat>* def = [] {
        using O = WIDataFormat;
        auto* d = new WrapperType<zv::IDataFormat>("IDataFormat", "IDataFormat object");
        d->_addMethod<&anyArgs<O, &IFormat_id>>("dataFormatID", "dataFormatID()")
            ._addMethod<&anyArgs<O, &IFormat_name>>("dataFormatName", "dataFormatName()")
            ._addMethod<&anyArgs<O, &IFormat_createData>>("createData", "createData()");
        return d;
    }();
    return *def;
}

// ---- IDataMgr ------------------------------------------------------------------------------

template <zv::IData* (zv::IDataMgr::*Op)()>
PyObject* IDataMgr_data(WIDataMgr* self) { return GetIData((iface(self)->*Op)()); }

// Covers the lookup by data ID and the creation by format ID, which differ only in what the number
// means to the core. Both give None when the core returns null.
template <typename R, R* (zv::IDataMgr::*Op)(uint32_t)>
PyObject* IDataMgr_dataByU32(WIDataMgr* self, PyObject* args)
{
    unsigned int value = 0;
    Py::ArgParseTuple(args, "I", &value);
    return GetIData((iface(self)->*Op)(value));
}

// Op is a const member taking a file name; isDataFile and isFrameFile are the two uses.
template <bool (zv::IDataMgr::*Op)(const char*) const>
PyObject* IDataMgr_fileFlag(WIDataMgr* self, PyObject* args)
{
    const char* path = nullptr;
    Py::ArgParseTuple(args, "s", &path);
    return flagResult((iface(self)->*Op)(path));
}

PyObject* IDataMgr_removeData(WIDataMgr* self, PyObject* args)
{
    PyObject* data = nullptr;
    Py::ArgParseTuple(args, "O!", getIDataType(), &data);
    auto manager = iface(self);
    return PyLong_FromLong(manager->removeData(live<zv::IData>(data)));
}

PyObject* IDataMgr_removeDataByID(WIDataMgr* self, PyObject* args)
{
    unsigned int id = 0;
    Py::ArgParseTuple(args, "I", &id);
    return PyLong_FromLong(iface(self)->removeDataByID(id));
}

PyObject* IDataMgr_createFrame(WIDataMgr* self, PyObject* args)
{
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned char type = 0;
    // Unlike the two sizes, the "b" format is range checked: a frame type of 256 or -1 raises
    // OverflowError, while a width of 4294967552 is cut to 256 without an error.
    Py::ArgParseTuple(args, "IIb", &width, &height, &type);
    return createIMpxFrame(iface(self)->createFrame(width, height, type));
}

PyObject* IDataMgr_createDeviceFrame(WIDataMgr* self, PyObject* args)
{
    PyObject* device = nullptr;
    Py::ArgParseTuple(args, "O!", getIDevMpxType(), &device);
    auto manager = iface(self);
    // Kept in a named local so that whatever heldArg returns lasts until createDeviceFrame has
    // returned.
    auto held = heldArg<zv::IDevMpx>(device);
    return createIMpxFrame(manager->createDeviceFrame(held));
}

PyObject* IDataMgr_loadFrame(WIDataMgr* self, PyObject* args)
{
    const char* path = nullptr;
    unsigned int index = 0;
    Py::ArgParseTuple(args, "sI", &path, &index);
    // The core already returns a frame here, so the result is wrapped as IMpxFrame directly,
    // without the choice by data format that loadData makes.
    return createIMpxFrame(iface(self)->loadFrame(path, index));
}

PyObject* IDataMgr_fileTypeIDFromFileName(WIDataMgr* self, PyObject* args)
{
    const char* path = nullptr;
    Py::ArgParseTuple(args, "s", &path);
    return PyLong_FromUnsignedLong(iface(self)->fileTypeIDFromFileName(path));
}

// Registering and unregistering take the same pair, an extension and a file type object, so one
// handler serves both. The core's code is returned as an int.
template <int32_t (zv::IDataMgr::*Op)(const char*, zv::IFileType*)>
PyObject* IDataMgr_fileTypeRegistry(WIDataMgr* self, PyObject* args)
{
    const char* extension = nullptr;
    PyObject* type = nullptr;
    Py::ArgParseTuple(args, "sO!", &extension, getIFileTypeType(), &type);
    auto manager = iface(self);
    return PyLong_FromLong((manager->*Op)(extension, live<zv::IFileType>(type)));
}

PyObject* IDataMgr_fileTypeFromFileName(WIDataMgr* self, PyObject* args)
{
    const char* path = nullptr;
    Py::ArgParseTuple(args, "s", &path);
    return createIFileType(iface(self)->fileTypeFromFileName(path));
}

PyObject* IDataMgr_fileTypeFromID(WIDataMgr* self, PyObject* args)
{
    unsigned int id = 0;
    Py::ArgParseTuple(args, "I", &id);
    return createIFileType(iface(self)->fileTypeFromID(id));
}

// The data manager is the core's own: a script never deletes it (every later frame would be
// made by freed code).
PyObject* IDataMgr_destroy(WIDataMgr* self)
{
    // Called for its check alone: a wrapper that holds no interface raises here, as in the other
    // methods, instead of returning the code.
    iface(self);
    return PyLong_FromLong(ZV_ERR_NOT_SUPPORTED);
}

PyObject* IDataMgr_fileTypes(WIDataMgr* self)
{
    // The core fills this local list with pointers. The Python list is built from them before the
    // local goes, so it does not depend on the PtrList afterwards.
    zv::PtrList<zv::IFileType*> list;
    iface(self)->fileTypesList(&list);
    return IFileTypeVectToPyObj(list.vect());
}

PyObject* IDataMgr_deviceSupportedFileTypes(WIDataMgr* self, PyObject* args)
{
    PyObject* device = nullptr;
    Py::ArgParseTuple(args, "O!", getIDevMpxType(), &device);
    auto manager = iface(self);
    zv::PtrList<zv::IFileType*> list;
    // Like the list, it stays in scope until the Python list has been made, so both outlast the
    // core call that uses them.
    auto held = heldArg<zv::IDevMpx>(device);
    manager->deviceSupportedFileTypesList(held, &list);
    return IFileTypeVectToPyObj(list.vect());
}

WrapperType<zv::IDataMgr>& dataMgrDef()
{
    static WrapperType<zv::IDataMgr>* def = [] {
        using O = WIDataMgr;
        using M = zv::IDataMgr;
        auto* d = new WrapperType<zv::IDataMgr>("IDataMgr", "IDataMgr object");
        // Methods with the same signature share a handler and differ only in the member pointer
        // given as template argument. A new core method of one of these shapes needs just a line
        // here.
        d->_addMethod<&anyArgs<O, &IDataMgr_data<&M::createData>>>("createData", "createData()")
            ._addMethod<&IDataMgr_dataByU32<zv::IData, &M::dataLocked>>("dataLocked", "dataLocked(DATAID dataid)")
            ._addMethod<&anyArgs<O, &IDataMgr_data<&M::firstDataLocked>>>("firstDataLocked", "firstDataLocked()")
            ._addMethod<&anyArgs<O, &IDataMgr_data<&M::lastDataLocked>>>("lastDataLocked", "lastDataLocked()")
            ._addMethod<&IDataMgr_fileFlag<&M::isDataFile>>("isDataFile", "isDataFile(const char* fileName)")
            ._addMethod<&IDataMgr_removeData>("removeData", "removeData(const IData* data)")
            ._addMethod<&IDataMgr_removeDataByID>("removeDataByID", "removeDataByID(DATAID dataid)")
            ._addMethod<&IDataMgr_createFrame>("createFrame", "createFrame(u32 width, u32 height, u8 frameType)" ZVPY_FRAMETYPE_DOC)
            ._addMethod<&IDataMgr_createDeviceFrame>("createDeviceFrame", "createDeviceFrame(IDevMpx* device)")
            ._addMethod<&IDataMgr_dataByU32<zv::IData, &M::createDataFromDataFormatID>>(
                "createDataFromDataFormatID", "createDataFromDataFormatID(u32 formatID)" ZVPY_DATAFORMAT_DOC)
            ._addMethod<&IDataMgr_loadFrame>("loadFrame", "loadFrame(const char* fileName, u32 index)")
            ._addMethod<&loadData<O, M, zv::IData>>("loadData", "loadData(const char* fileName, u32 index)")
            ._addMethod<&countInFile<O, M, &M::frameCountInFile>>("frameCountInFile",
                                                                   "frameCountInFile(const char* fileName)")
            ._addMethod<&countInFile<O, M, &M::dataCountInFile>>("dataCountInFile",
                                                                  "dataCountInFile(const char* fileName)")
            ._addMethod<&IDataMgr_fileFlag<&M::isFrameFile>>("isFrameFile", "isFrameFile(const char* fileName)")
            ._addMethod<&IDataMgr_fileTypeIDFromFileName>("fileTypeIDFromFileName",
                                                          "fileTypeIDFromFileName(const char* fileName)")
            ._addMethod<&IDataMgr_fileTypeRegistry<&M::registerFileType>>(
                "registerFileType", "registerFileType(const char* fileExt, IFileType* fileType)")
            ._addMethod<&IDataMgr_fileTypeRegistry<&M::unregisterFileType>>(
                "unregisterFileType", "unregisterFileType(const char* fileExt, IFileType* fileType)")
            ._addMethod<&IDataMgr_fileTypeFromFileName>("fileTypeFromFileName",
                                                        "fileTypeFromFileName(const char* fileName)")
            ._addMethod<&IDataMgr_fileTypeFromID>("fileTypeFromID", "fileTypeFromID(u32 id)")
            ._addMethod<&saveData<O, M>>(
                "saveData", "saveData(IData* data, const char* fileName, u32 flags)" ZVPY_SAVE_EXISTING_DOC)
            ._addMethod<&anyArgs<O, &IDataMgr_destroy>>("destroy", "destroy()")
            ._addMethod<&anyArgs<O, &IDataMgr_fileTypes>>("fileTypes", "fileTypes()")
            ._addMethod<&IDataMgr_deviceSupportedFileTypes>("deviceSupportedFileTypes",
                                                            "deviceSupportedFileTypes(IDevMpx* dev)");
        return d;
    }();
    return *def;
}

} // namespace

// These four calls are the way in for other sources, and the three groups after them follow the
// same pattern. Each goes through the accessor function, so whichever is called first builds the
// method table, and initType finds it complete.
PyObject* createIFileType(zv::IFileType* pointer) { return fileTypeDef().create(pointer); }
zv::IFileType* getIFileType(PyObject* object) { return pointerOf<WIFileType>(object); }
PyTypeObject* getIFileTypeType() { return fileTypeDef().type(); }
void initIFileTypeType() { fileTypeDef().initType(); }

PyObject* createIZarvoRawDataFile(zv::IZarvoRawDataFile* pointer) { return rawFileDef().create(pointer); }
zv::IZarvoRawDataFile* getIZarvoRawDataFile(PyObject* object) { return pointerOf<WIZarvoRawDataFile>(object); }
PyTypeObject* getIZarvoRawDataFileType() { return rawFileDef().type(); }
void initIZarvoRawDataFileType() { rawFileDef().initType(); }

PyObject* createIDataFormat(zv::IDataFormat* pointer) { return dataFormatDef().create(pointer); }
zv::IDataFormat* getIDataFormat(PyObject* object) { return pointerOf<WIDataFormat>(object); }
PyTypeObject* getIDataFormatType() { return dataFormatDef().type(); }
void initIDataFormatType() { dataFormatDef().initType(); }

PyObject* createIDataMgr(zv::IDataMgr* pointer) { return dataMgrDef().create(pointer); }
zv::IDataMgr* getIDataMgr(PyObject* object) { return pointerOf<WIDataMgr>(object); }
PyTypeObject* getIDataMgrType() { return dataMgrDef().type(); }
void initIDataMgrType() { dataMgrDef().initType(); }

// Both calls that return several file types, fileTypes and deviceSupportedFileTypes, end here.
// Only the pointers are read from the vector, which the caller keeps.
PyObject* IFileTypeVectToPyObj(const std::vector<zv::IFileType*>& fileTypes)
{
    return objectList(fileTypes, [](zv::IFileType* type) { return createIFileType(type); });
}

} // namespace zvpy
