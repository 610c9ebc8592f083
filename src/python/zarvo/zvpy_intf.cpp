/*
 * Implements the host-interface table as one static object and publishes its address in a capsule
 * on __main__. A call from an extension module arrives as a virtual call, which mostly runs the
 * binding's function inside guarded(), where a C++ exception becomes a Python error plus a
 * fallback result. Requests for the pointer inside a wrapper go through pointerFor(), which picks
 * the check that suits the interface. The table keeps no state of its own, and the first one
 * published in a process stays, so zvpy_isOwnIntf() lets a binding find out whether a capsule
 * holds its own table.
 */
#include "zvpy_intf.h"
#include "zvpy_zarvo.h"

#include "py_exceptions.h"
#include "zvpy_callbacks.h"
#include "zvpy_containers.h"
#include "zvpy_dacs.h"
#include "zvpy_data.h"
#include "zvpy_datamgr.h"
#include "zvpy_devfamilies.h"
#include "zvpy_device.h"
#include "zvpy_devmpx.h"
#include "zvpy_filters.h"
#include "zvpy_instruments.h"
#include "zvpy_menu.h"
#include "zvpy_multiframe.h"
#include "zvpy_params.h"
#include "zvpy_pixcfg.h"
#include "zvpy_pixels.h"
#include "zvpy_records.h"
#include "zvpy_settings.h"

namespace zvpy {

namespace {

// Runs one of the binding's functions for an extension module: a failure becomes the
// module's Python error and the fallback result, since a C++ exception must not unwind
// through another module's frames into the interpreter.
template <typename R, typename F>
R guarded(R fallback, F function)
{
    // Declared outside the try block so that the error details outlive the handler: the exception
    // object is gone by the time the Python error is set.
    Py::ExcInfo info;
    try {
        // Success leaves here, so the lines after the handlers run only when something was thrown.
        // A function that reports failure by its result, with a Python error already set, passes
        // through unchanged.
        return function();
    } catch (const std::exception& e) {
        info = Py::getExceptionInfo(&e);
    } catch (...) {
        // Catches what does not derive from std::exception; there is no object to describe, so
        // null is passed instead.
        info = Py::getExceptionInfo(nullptr);
    }
    Py::setPythonError(info);
    // The fallback alone may be ambiguous. getEventFunc, for example, answers null for None as
    // well as on failure, and PyErr_Occurred() tells the two apart.
    return fallback;
}

// The pointer inside a wrapper handed over by an extension module. A device object whose
// device has gone (or that holds none) gives null and ValueError, as the binding's own
// methods refuse it, rather than a pointer to a freed device; the module holds the device
// for its call (zvpyDeviceArg). So does a data object, its metadata or a parameter that was
// handed to a callback whose call has returned, or whose owner has gone: the module gets no
// pointer to what the core freed or reuses.
template <typename I>
I* pointerFor(PyObject* object, I* (*get)(PyObject*))
{
    // The choice is made at compile time, and the branches not taken are not instantiated for I.
    // IDevMotor, a device, goes to devicePointer(); IMetaData goes to live(); IString matches
    // neither test and uses its plain get function. The cast to DevWrapper<I> checks nothing, so
    // the caller must have verified the object's type with "O!" before. is_base_of needs a
    // complete type, so the headers included above must define the interfaces, not just declare
    // them.
    if constexpr (std::is_base_of_v<zv::IDev, I>)
        return guarded<I*>(nullptr, [&] { return devicePointer(reinterpret_cast<DevWrapper<I>*>(object)); });
    else if constexpr (std::is_base_of_v<zv::IData, I> || std::is_same_v<I, zv::IMetaData> ||
                       std::is_same_v<I, zv::IParam>)
        return guarded<I*>(nullptr, [&] { return live<I>(object); });
    else
        return get(object);
}

// The three operations of one wrapped interface X.
#define ZVPY_WRAPPED(X)                                                                                  \
    PyObject* create##X(zv::X* pointer) override                                                        \
    {                                                                                                    \
        return guarded<PyObject*>(nullptr, [&] { return zvpy::create##X(pointer); });                    \
    }                                                                                                    \
    zv::X* get##X(PyObject* object) override { return pointerFor<zv::X>(object, &zvpy::get##X); }        \
    PyTypeObject* get##X##Type() override { return zvpy::get##X##Type(); }

// Each operation forwards to the binding's function of the same name.
class ZarvoPyIntf final : public IZarvoPyIntf {
public:
    // The slot an extension module calls is fixed by the declaration order in IZarvoPyIntf, not by
    // the order of the overrides here. Moving a method within this class changes nothing for
    // existing modules; moving its declaration in the base class does.
    PyObject* DevVectToPyObj(const std::vector<zv::IDev*>& items) override
    {
        // The zvpy:: prefix is needed here and in the methods below: inside the class the bare
        // name would find this member first, and the call would go back to itself instead of to
        // the binding's function.
        return guarded<PyObject*>(nullptr, [&] { return zvpy::DevVectToPyObj(items); });
    }
    // Standard library containers cross the library boundary here, so an extension module must be
    // built with a compiler and standard library whose std::vector and std::string have the same
    // layout as the binding's.
    PyObject* StrVectToPyObj(const std::vector<std::string>& items) override
    {
        return guarded<PyObject*>(nullptr, [&] { return zvpy::StrVectToPyObj(items); });
    }
    PyObject* IParamVectToPyObj(const std::vector<zv::IParam*>& items) override
    {
        return guarded<PyObject*>(nullptr, [&] { return zvpy::IParamVectToPyObj(items); });
    }
    PyObject* IPluginVectToPyObj(const std::vector<zv::IPlugin*>& items) override
    {
        return guarded<PyObject*>(nullptr, [&] { return zvpy::IPluginVectToPyObj(items); });
    }
    PyObject* IDataFilterVectToPyObj(const std::vector<zv::IDataFilter*>& items) override
    {
        return guarded<PyObject*>(nullptr, [&] { return zvpy::IDataFilterVectToPyObj(items); });
    }
    PyObject* GetIMpxPixCfg(zv::IMpxPixCfg* pixCfg) override
    {
        return guarded<PyObject*>(nullptr, [&] { return zvpy::GetIMpxPixCfg(pixCfg); });
    }
    PyObject* createMpxAcqParams(zv::_MpxAcqParams* record) override
    {
        // The record stays the caller's, and the new object's conversion writes into it, so it
        // must remain valid for as long as that conversion can still happen.
        return guarded<PyObject*>(nullptr, [&] { return zvpy::createMpxAcqParams(record); });
    }
    zv::_MpxAcqParams* getMpxAcqParams(PyObject* object) override
    {
        // The attributes are copied at the moment of this call. A script that changes one
        // afterwards does not alter the record until the module asks for it again.
        return guarded<zv::_MpxAcqParams*>(nullptr, [&] { return zvpy::getMpxAcqParams(object); });
    }
    PyTypeObject* getMpxAcqParamsType() override
    {
        return guarded<PyTypeObject*>(nullptr, [&] { return zvpy::getMpxAcqParamsType(); });
    }
    PyObject* createMpxRepeatParams(zv::_MpxRepeatParams* record) override
    {
        return guarded<PyObject*>(nullptr, [&] { return zvpy::createMpxRepeatParams(record); });
    }
    zv::_MpxRepeatParams* getMpxRepeatParams(PyObject* object) override
    {
        return guarded<zv::_MpxRepeatParams*>(nullptr, [&] { return zvpy::getMpxRepeatParams(object); });
    }
    PyTypeObject* getMpxRepeatParamsType() override
    {
        return guarded<PyTypeObject*>(nullptr, [&] { return zvpy::getMpxRepeatParamsType(); });
    }
    PyObject* createRefU32Buff() override
    {
        return guarded<PyObject*>(nullptr, [&] { return zvpy::createRefU32Buff(); });
    }
    PyTypeObject* getRefU32BuffType() override
    {
        return guarded<PyTypeObject*>(nullptr, [&] { return zvpy::getRefU32BuffType(); });
    }
    PyTypeObject* getDevInfoType() override
    {
        return guarded<PyTypeObject*>(nullptr, [&] { return zvpy::getDevInfoType(); });
    }
    zv::_DevInfo* getDevInfo(PyObject* object) override
    {
        return guarded<zv::_DevInfo*>(nullptr, [&] { return zvpy::getDevInfo(object); });
    }
    void registerIObject(uint32_t id, PyTypeObject* type) override
    {
        // guarded() needs a value to return and cannot be used with void, so the lambda answers a
        // dummy 0 that is dropped. The caller sees a failure only through PyErr_Occurred().
        guarded(0, [&] {
            zvpy::registerIObject(id, type);
            return 0;
        });
    }
    PyObject* createIObject(zv::IObject* object) override
    {
        // Two outcomes look alike but differ: None means that no type is registered for the
        // object's identifier, while null means that the call failed and a Python error is set. A
        // module therefore registers its type before it expects objects of it.
        return guarded<PyObject*>(nullptr, [&] { return zvpy::createIObject(object); });
    }
    char* getCharBuff(PyObject* list) override
    {
        // Starts a pair that deleteCharBuff() must finish with the same list. A list of 3 items
        // gives an array of 3 elements; what the core writes there reaches the list only when the
        // buffer is handed back.
        return guarded<char*>(nullptr, [&] { return zvpy::getCharBuff(list); });
    }
    PyTypeObject* getCharBuffType() override
    {
        return guarded<PyTypeObject*>(nullptr, [&] { return zvpy::getCharBuffType(); });
    }
    int deleteCharBuff(PyObject* list, char* buffer) override
    {
        // The fallback is -1 because 0 is the success result of the delete operations.
        return guarded<int>(-1, [&] { return zvpy::deleteCharBuff(list, buffer); });
    }
    unsigned char* getByteBuff(PyObject* list) override
    {
        // The array belongs to deleteByteBuff(), not to another delete operation: the element type
        // decides how the items are written back and how the memory is freed.
        return guarded<unsigned char*>(nullptr, [&] { return zvpy::getByteBuff(list); });
    }
    PyTypeObject* getByteBuffType() override
    {
        return guarded<PyTypeObject*>(nullptr, [&] { return zvpy::getByteBuffType(); });
    }
    int deleteByteBuff(PyObject* list, unsigned char* buffer) override
    {
        return guarded<int>(-1, [&] { return zvpy::deleteByteBuff(list, buffer); });
    }
    short* getI16Buff(PyObject* list) override
    {
        return guarded<short*>(nullptr, [&] { return zvpy::getI16Buff(list); });
    }
    PyTypeObject* getI16BuffType() override
    {
        return guarded<PyTypeObject*>(nullptr, [&] { return zvpy::getI16BuffType(); });
    }
    int deleteI16Buff(PyObject* list, short* buffer) override
    {
        return guarded<int>(-1, [&] { return zvpy::deleteI16Buff(list, buffer); });
    }
    unsigned short* getU16Buff(PyObject* list) override
    {
        return guarded<unsigned short*>(nullptr, [&] { return zvpy::getU16Buff(list); });
    }
    PyTypeObject* getU16BuffType() override
    {
        return guarded<PyTypeObject*>(nullptr, [&] { return zvpy::getU16BuffType(); });
    }
    int deleteU16Buff(PyObject* list, unsigned short* buffer) override
    {
        return guarded<int>(-1, [&] { return zvpy::deleteU16Buff(list, buffer); });
    }
    int* getI32Buff(PyObject* list) override { return guarded<int*>(nullptr, [&] { return zvpy::getI32Buff(list); }); }
    PyTypeObject* getI32BuffType() override
    {
        return guarded<PyTypeObject*>(nullptr, [&] { return zvpy::getI32BuffType(); });
    }
    int deleteI32Buff(PyObject* list, int* buffer) override
    {
        return guarded<int>(-1, [&] { return zvpy::deleteI32Buff(list, buffer); });
    }
    unsigned int* getU32Buff(PyObject* list) override
    {
        return guarded<unsigned int*>(nullptr, [&] { return zvpy::getU32Buff(list); });
    }
    PyTypeObject* getU32BuffType() override
    {
        return guarded<PyTypeObject*>(nullptr, [&] { return zvpy::getU32BuffType(); });
    }
    int deleteU32Buff(PyObject* list, unsigned int* buffer) override
    {
        return guarded<int>(-1, [&] { return zvpy::deleteU32Buff(list, buffer); });
    }
    // Uses long long because long has 32 bits on Windows and 64 bits on 64-bit Linux, whereas this
    // type has at least 64 on both.
    long long* getI64Buff(PyObject* list) override
    {
        return guarded<long long*>(nullptr, [&] { return zvpy::getI64Buff(list); });
    }
    PyTypeObject* getI64BuffType() override
    {
        return guarded<PyTypeObject*>(nullptr, [&] { return zvpy::getI64BuffType(); });
    }
    int deleteI64Buff(PyObject* list, long long* buffer) override
    {
        return guarded<int>(-1, [&] { return zvpy::deleteI64Buff(list, buffer); });
    }
    double* getDoubleBuff(PyObject* list) override
    {
        return guarded<double*>(nullptr, [&] { return zvpy::getDoubleBuff(list); });
    }
    PyTypeObject* getDoubleBuffType() override
    {
        return guarded<PyTypeObject*>(nullptr, [&] { return zvpy::getDoubleBuffType(); });
    }
    int deleteDoubleBuff(PyObject* list, double* buffer) override
    {
        return guarded<int>(-1, [&] { return zvpy::deleteDoubleBuff(list, buffer); });
    }
    // Takes the array that getDoubleBuff() made when the core only read it. The list keeps the
    // items it had, and no new Python floats are stored in it.
    int deleteConstDoubleBuff(PyObject* list, const double* buffer) override
    {
        return guarded<int>(-1, [&] { return zvpy::deleteConstDoubleBuff(list, buffer); });
    }
    ZvPyEventFunc getEventFunc(PyObject* function) override
    {
        return guarded<ZvPyEventFunc>(nullptr, [&] { return zvpy::getEventFunc(function); });
    }
    PyTypeObject* getEventFuncType() override
    {
        return guarded<PyTypeObject*>(nullptr, [&] { return zvpy::getEventFuncType(); });
    }
    long getIntptrtFunc(PyObject* object) override
    {
        // Unlike its neighbours, this operation has another name than the function it forwards to,
        // getIntptrt(). Since the reference behind the result is not given back, each successful
        // call keeps the object alive for the rest of the process.
        return guarded<long>(0, [&] { return zvpy::getIntptrt(object); });
    }
    PyTypeObject* getIntptrtType() override
    {
        return guarded<PyTypeObject*>(nullptr, [&] { return zvpy::getIntptrtType(); });
    }
    // Read at the time of the call, so the caller gets the value globalZarvo has then, not the one
    // it had when the table was published.
    zv::IZarvo* getGlobalIZarvo() override { return globalZarvo; }
    // Each entry expands to three overrides: IFileType, for example, gives createIFileType,
    // getIFileType and getIFileTypeType. An interface declared in the table but left out here
    // keeps the class abstract, and zarvoPyIntf below no longer compiles. An entry without
    // matching declarations in the base class fails too, because of override.
    ZVPY_WRAPPED(IString)
    ZVPY_WRAPPED(IStrList)
    ZVPY_WRAPPED(IByteBuff)
    ZVPY_WRAPPED(IRefByteBuff)
    ZVPY_WRAPPED(IParam)
    ZVPY_WRAPPED(IParamMgr)
    ZVPY_WRAPPED(IParamSet)
    ZVPY_WRAPPED(IMetaData)
    ZVPY_WRAPPED(IData)
    ZVPY_WRAPPED(IMpxFrame)
    ZVPY_WRAPPED(IMultiMpxFrame)
    ZVPY_WRAPPED(IBinaryMultiMpxFrame)
    ZVPY_WRAPPED(IFileType)
    ZVPY_WRAPPED(IZarvoRawDataFile)
    ZVPY_WRAPPED(IDataFormat)
    ZVPY_WRAPPED(IDataMgr)
    ZVPY_WRAPPED(IMenuItem)
    ZVPY_WRAPPED(IDataFilter)
    ZVPY_WRAPPED(IDataFilterGroup)
    ZVPY_WRAPPED(IDataFilterMgr)
    ZVPY_WRAPPED(IDev)
    ZVPY_WRAPPED(IMpxDacs)
    ZVPY_WRAPPED(IMpxPixCfg)
    ZVPY_WRAPPED(IDevMpx)
    ZVPY_WRAPPED(IMpx2MxrPixCfg)
    ZVPY_WRAPPED(IMpx2TpxPixCfg)
    ZVPY_WRAPPED(ITpxPixels)
    ZVPY_WRAPPED(IDevMpx2)
    ZVPY_WRAPPED(IMpx3PixCfg)
    ZVPY_WRAPPED(IDevMpx3)
    ZVPY_WRAPPED(ITpx3PixCfg)
    ZVPY_WRAPPED(ITpx3Pixels)
    ZVPY_WRAPPED(ITpx3Clusters)
    ZVPY_WRAPPED(IDevTpx3)
    ZVPY_WRAPPED(ITpx2PixCfg)
    ZVPY_WRAPPED(IDevTpx2)
    ZVPY_WRAPPED(IDevFile)
    ZVPY_WRAPPED(IDevMotor)
    ZVPY_WRAPPED(IDevXray)
    ZVPY_WRAPPED(IDevKilovolt)
    ZVPY_WRAPPED(IPlugin)
    ZVPY_WRAPPED(ISettings)
    ZVPY_WRAPPED(ISettingsBin)
    ZVPY_WRAPPED(IExtSettings)
    ZVPY_WRAPPED(IZarvo)
    PyObject* createMpx2TpParams(zv::_Mpx2TpParams* record) override
    {
        return guarded<PyObject*>(nullptr, [&] { return zvpy::createMpx2TpParams(record); });
    }
    zv::_Mpx2TpParams* getMpx2TpParams(PyObject* object) override
    {
        // If copying the attributes throws, the result is null with the Python error set, so the
        // caller must test the pointer before it reads the record.
        return guarded<zv::_Mpx2TpParams*>(nullptr, [&] { return zvpy::getMpx2TpParams(object); });
    }
    PyTypeObject* getMpx2TpParamsType() override
    {
        return guarded<PyTypeObject*>(nullptr, [&] { return zvpy::getMpx2TpParamsType(); });
    }
    PyObject* createMpx3TpParams(zv::_Mpx3TpParams* record) override
    {
        return guarded<PyObject*>(nullptr, [&] { return zvpy::createMpx3TpParams(record); });
    }
    zv::_Mpx3TpParams* getMpx3TpParams(PyObject* object) override
    {
        return guarded<zv::_Mpx3TpParams*>(nullptr, [&] { return zvpy::getMpx3TpParams(object); });
    }
    PyTypeObject* getMpx3TpParamsType() override
    {
        return guarded<PyTypeObject*>(nullptr, [&] { return zvpy::getMpx3TpParamsType(); });
    }
    PyObject* createTpx3TpParams(zv::_Tpx3TpParams* record) override
    {
        return guarded<PyObject*>(nullptr, [&] { return zvpy::createTpx3TpParams(record); });
    }
    zv::_Tpx3TpParams* getTpx3TpParams(PyObject* object) override
    {
        return guarded<zv::_Tpx3TpParams*>(nullptr, [&] { return zvpy::getTpx3TpParams(object); });
    }
    PyTypeObject* getTpx3TpParamsType() override
    {
        return guarded<PyTypeObject*>(nullptr, [&] { return zvpy::getTpx3TpParamsType(); });
    }
};

#undef ZVPY_WRAPPED

// Has static storage because the capsule holds its bare address and extension modules keep using
// it after import. The unnamed namespace gives each library that contains this code its own
// object, and that address is what zvpy_isOwnIntf() compares.
ZarvoPyIntf zarvoPyIntf;

} // namespace

// Offers the table to extension modules, so it must run before any of them is imported. It returns
// nothing: when the module lookup, the capsule or the attribute fails, the Python error stays set
// for the caller.
void zvpy_publishIntf()
{
    PyObject* main = PyImport_AddModule("__main__"); // borrowed
    // An attribute that already exists is left alone, whatever it holds, so modules that took the
    // earlier table and those imported later share one.
    if (!main || PyObject_HasAttrString(main, "__zarvopyintf"))
        return;
    // A capsule stores a void pointer that the modules read back as IZarvoPyIntf*, so the object
    // is converted to that base before its type is lost. PyCapsule_New keeps the name's address
    // without copying the text, which suits a string literal. There is no destructor, as the table
    // is not heap memory.
    PyObject* capsule = PyCapsule_New(static_cast<IZarvoPyIntf*>(&zarvoPyIntf), ZVPY_INTF_CAPSULE, nullptr);
    if (capsule)
        PyObject_SetAttrString(main, "__zarvopyintf", capsule);
    // Setting the attribute took a reference of its own, so the one from PyCapsule_New is dropped
    // here; the X form accepts the null of a failed creation.
    Py_XDECREF(capsule);
}

// Tells whether a capsule found in __main__ came from this binding. If two bindings are loaded and
// the other published first, the capsule is valid but this answers false.
bool zvpy_isOwnIntf(PyObject* capsule)
{
    // PyCapsule_IsValid compares the name as well and sets no Python error, so an object of
    // another kind simply gives false, and PyCapsule_GetPointer below cannot fail.
    if (!capsule || !PyCapsule_IsValid(capsule, ZVPY_INTF_CAPSULE))
        return false;
    // The same cast as at publishing, so that both sides compare the address of the base class
    // part.
    return PyCapsule_GetPointer(capsule, ZVPY_INTF_CAPSULE) == static_cast<IZarvoPyIntf*>(&zarvoPyIntf);
}

} // namespace zvpy
