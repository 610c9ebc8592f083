#include "zvpy_params.h"
#include "zvpy_callbacks.h"
#include "zvpy_containers.h"
#include "zvpy_records.h"
#include "zvpy_settings.h"

#include "zverrors.h"

#include <climits>

namespace zvpy {

namespace {

using WIParam = Wrapper<zv::IParam>;
using WIParamMgr = HeldWrapper<zv::IParamMgr>;
using WIParamSet = Wrapper<zv::IParamSet>;

// ---- value conversions ----------------------------------------------------------------------

void requireInt(PyObject* value, const char* what)
{
    if (!PyLong_Check(value))
        throw Py::TypeError(fmt::format("{} must be an int, not {}", what, Py_TYPE(value)->tp_name));
}

[[noreturn]] void overflow(const std::string& message)
{
    PyErr_SetString(PyExc_OverflowError, message.c_str());
    throw Py::PyError(message);
}

// An int from -2^(bits-1) to 2^bits - 1, as its low bits.
unsigned long long intWithin(PyObject* value, int bits, const char* what)
{
    requireInt(value, what);
    int over = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &over);
    if (number == -1 && PyErr_Occurred())
        throw Py::PyError(what);
    if (over == 0) {
        if (bits < 64 && (number < -(1LL << (bits - 1)) || number > static_cast<long long>((1ULL << bits) - 1)))
            overflow(fmt::format("{} {} does not fit in {} bits", what, number, bits));
        return static_cast<unsigned long long>(number);
    }
    if (over < 0 || bits < 64)
        overflow(fmt::format("{} does not fit in {} bits", what, bits));
    const unsigned long long unsignedNumber = PyLong_AsUnsignedLongLong(value);
    if (unsignedNumber == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        throw Py::PyError(what); // OverflowError of the interpreter
    return unsignedNumber;
}

// Any int, as its low 64 bits.
unsigned long long lowBits(PyObject* value, const char* what)
{
    requireInt(value, what);
    const unsigned long long bits = PyLong_AsUnsignedLongLongMask(value);
    if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        throw Py::PyError(what);
    return bits;
}

double floatValue(PyObject* value, const char* what)
{
    const double number = PyFloat_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred())
        throw Py::PyError(what);
    return number;
}

// A byte array of the list, of which the core may use size bytes; written back afterwards.
class ByteList
{
public:
    ByteList(PyObject* list, unsigned long long size) : m_list(list)
    {
        checkSize(size, static_cast<unsigned long long>(PyList_GET_SIZE(list)), "list");
        m_array = getByteBuff(list);
    }
    ~ByteList() { deleteByteBuff(m_list, m_array); }
    ByteList(const ByteList&) = delete;
    ByteList& operator=(const ByteList&) = delete;
    unsigned char* data() { return m_array; }

private:
    PyObject* m_list;
    unsigned char* m_array = nullptr;
};

template <typename Obj>
PyObject* serializeTo(Obj* self, PyObject* args)
{
    PyObject* list = nullptr;
    unsigned long long size = 0;
    Py::ArgParseTuple(args, "O!K", getByteBuffType(), &list, &size);
    auto target = iface(self);
    ByteList buffer(list, size);
    return PyLong_FromLong(target->serializeToBuffer(buffer.data(), size));
}

template <typename Obj>
PyObject* deserializeFrom(Obj* self, PyObject* args)
{
    PyObject* list = nullptr;
    unsigned long long size = 0;
    Py::ArgParseTuple(args, "O!K", getByteBuffType(), &list, &size);
    auto target = iface(self);
    ByteList buffer(list, size);
    return PyLong_FromLong(target->deserializeFromBuffer(buffer.data(), size));
}

template <typename Obj>
PyObject* serializeSizeOf(Obj* self)
{
    return PyLong_FromUnsignedLongLong(iface(self)->serializeSize());
}

// ---- IParam -----------------------------------------------------------------------------------

PyObject* IParam_name(WIParam* self) { return textResult(iface(self)->name()); }
PyObject* IParam_description(WIParam* self) { return textResult(iface(self)->description()); }
PyObject* IParam_type(WIParam* self) { return PyLong_FromUnsignedLong(iface(self)->type()); }
PyObject* IParam_byteSize(WIParam* self) { return PyLong_FromUnsignedLongLong(iface(self)->byteSize()); }
PyObject* IParam_itemCount(WIParam* self) { return PyLong_FromUnsignedLong(iface(self)->itemCount()); }

PyObject* IParam_getRawCopy(WIParam* self, PyObject* args)
{
    PyObject* buffer = nullptr;
    Py::ArgParseTuple(args, "O!", getIByteBuffType(), &buffer);
    auto param = iface(self);
    return PyLong_FromLong(param->getRawCopy(live<zv::IByteBuff>(buffer)));
}

PyObject* IParam_getChar(WIParam* self) { return PyLong_FromLong(static_cast<signed char>(iface(self)->getChar())); }
PyObject* IParam_getByte(WIParam* self) { return PyLong_FromLong(iface(self)->getByte()); }
PyObject* IParam_getBOOL(WIParam* self) { return PyLong_FromLong(iface(self)->getBOOL() ? 1 : 0); }
PyObject* IParam_getI16(WIParam* self) { return PyLong_FromLong(iface(self)->getI16()); }
PyObject* IParam_getU16(WIParam* self) { return PyLong_FromLong(iface(self)->getU16()); }
PyObject* IParam_getI32(WIParam* self) { return PyLong_FromLong(iface(self)->getI32()); }
PyObject* IParam_getU32(WIParam* self) { return PyLong_FromUnsignedLong(iface(self)->getU32()); }
PyObject* IParam_getI64(WIParam* self)
{
    return PyLong_FromUnsignedLongLong(static_cast<uint64_t>(iface(self)->getI64()));
}
PyObject* IParam_getU64(WIParam* self) { return PyLong_FromUnsignedLongLong(iface(self)->getU64()); }
PyObject* IParam_getFloat(WIParam* self) { return PyFloat_FromDouble(iface(self)->getFloat()); }
PyObject* IParam_getDouble(WIParam* self) { return PyFloat_FromDouble(iface(self)->getDouble()); }

PyObject* IParam_getIString(WIParam* self, PyObject* args)
{
    PyObject* text = nullptr;
    Py::ArgParseTuple(args, "O!", getIStringType(), &text);
    auto param = iface(self);
    return PyLong_FromLong(param->getIString(live<zv::IString>(text)));
}

// One typed setter: the value parsed with the format, handed over as T.
template <typename Parsed, typename T, int (zv::IParam::*Set)(T)>
PyObject* setTyped(WIParam* self, PyObject* args, const char* format)
{
    Parsed value{};
    Py::ArgParseTuple(args, format, &value);
    return PyLong_FromLong((iface(self)->*Set)(static_cast<T>(value)));
}

PyObject* IParam_setChar(WIParam* self, PyObject* args)
{
    return setTyped<unsigned char, char, &zv::IParam::setChar>(self, args, "b");
}
PyObject* IParam_setByte(WIParam* self, PyObject* args)
{
    return setTyped<unsigned char, uint8_t, &zv::IParam::setByte>(self, args, "b");
}
PyObject* IParam_setBOOL(WIParam* self, PyObject* args)
{
    int value = 0;
    Py::ArgParseTuple(args, "i", &value);
    return PyLong_FromLong(iface(self)->setBOOL(value != 0));
}
PyObject* IParam_setI16(WIParam* self, PyObject* args)
{
    return setTyped<short, int16_t, &zv::IParam::setI16>(self, args, "h");
}
PyObject* IParam_setU16(WIParam* self, PyObject* args)
{
    return setTyped<unsigned short, uint16_t, &zv::IParam::setU16>(self, args, "H");
}
PyObject* IParam_setI32(WIParam* self, PyObject* args)
{
    return setTyped<int, int32_t, &zv::IParam::setI32>(self, args, "i");
}
PyObject* IParam_setU32(WIParam* self, PyObject* args)
{
    return setTyped<unsigned int, uint32_t, &zv::IParam::setU32>(self, args, "I");
}
PyObject* IParam_setI64(WIParam* self, PyObject* args)
{
    PyObject* value = nullptr;
    Py::ArgParseTuple(args, "O", &value);
    auto param = iface(self);
    return PyLong_FromLong(param->setI64(static_cast<int64_t>(lowBits(value, "value"))));
}
PyObject* IParam_setU64(WIParam* self, PyObject* args)
{
    return setTyped<unsigned long long, uint64_t, &zv::IParam::setU64>(self, args, "K");
}
PyObject* IParam_setFloat(WIParam* self, PyObject* args)
{
    return setTyped<float, float, &zv::IParam::setFloat>(self, args, "f");
}
PyObject* IParam_setDouble(WIParam* self, PyObject* args)
{
    return setTyped<double, double, &zv::IParam::setDouble>(self, args, "d");
}
PyObject* IParam_setString(WIParam* self, PyObject* args)
{
    const char* value = nullptr;
    Py::ArgParseTuple(args, "s", &value);
    return PyLong_FromLong(iface(self)->setString(value));
}

PyObject* IParam_setFlags(WIParam* self, PyObject* args)
{
    unsigned int flags = 0;
    Py::ArgParseTuple(args, "I", &flags);
    iface(self)->setFlags(flags);
    Py_RETURN_NONE;
}

PyObject* IParam_flags(WIParam* self) { return PyLong_FromUnsignedLong(iface(self)->flags()); }

PyObject* IParam_getAliasValuesList(WIParam* self, PyObject* args)
{
    PyObject* list = nullptr;
    Py::ArgParseTuple(args, "O!", getIStrListType(), &list);
    auto param = iface(self);
    param->getAliasValuesList(live<zv::IStrList>(list));
    Py_RETURN_NONE;
}

PyObject* IParam_addAliasValue(WIParam* self, PyObject* args)
{
    const char* alias = nullptr;
    double value = 0;
    Py::ArgParseTuple(args, "sd", &alias, &value);
    return PyLong_FromLong(iface(self)->addAliasValue(alias, value));
}

PyObject* IParam_setAliasValue(WIParam* self, PyObject* args)
{
    const char* alias = nullptr;
    Py::ArgParseTuple(args, "s", &alias);
    return PyLong_FromLong(iface(self)->setAliasValue(alias));
}

PyObject* IParam_getAliasValueStr(WIParam* self, PyObject* args)
{
    PyObject* text = nullptr;
    Py::ArgParseTuple(args, "O!", getIStringType(), &text);
    auto param = iface(self);
    return PyLong_FromLong(param->getAliasValueStr(live<zv::IString>(text)));
}

PyObject* IParam_enableChangeFunction(WIParam* self, PyObject* args)
{
    int enable = 0;
    Py::ArgParseTuple(args, "i", &enable);
    iface(self)->enableChangeFunction(enable != 0);
    Py_RETURN_NONE;
}

PyObject* IParam_getAliasValues(WIParam* self) { return StrVectToPyObj(iface(self)->getAliasValues()); }

PyObject* IParam_getString(WIParam* self)
{
    const std::string text = iface(self)->getString();
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* IParam_getAliasValue(WIParam* self)
{
    const std::string text = iface(self)->getAliasValue();
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

WrapperType<zv::IParam>& paramDef()
{
    static WrapperType<zv::IParam>* def = [] {
        auto* d = new WrapperType<zv::IParam>("IParam", "IParam object");
        d->_addMethod<&IParam_name>("name", "name()")
            ._addMethod<&IParam_description>("description", "description()")
            ._addMethod<&IParam_type>("type", "type()")
            ._addMethod<&IParam_byteSize>("byteSize", "byteSize()")
            ._addMethod<&IParam_itemCount>("itemCount", "itemCount()")
            ._addMethod<&IParam_getRawCopy>("getRawCopy", "getRawCopy(IByteBuff* buff)")
            ._addMethod<&IParam_getChar>("getChar", "getChar()")
            ._addMethod<&IParam_getByte>("getByte", "getByte()")
            ._addMethod<&IParam_getBOOL>("getBOOL", "getBOOL()")
            ._addMethod<&IParam_getI16>("getI16", "getI16()")
            ._addMethod<&IParam_getU16>("getU16", "getU16()")
            ._addMethod<&IParam_getI32>("getI32", "getI32()")
            ._addMethod<&IParam_getU32>("getU32", "getU32()")
            ._addMethod<&IParam_getI64>("getI64", "getI64()")
            ._addMethod<&IParam_getU64>("getU64", "getU64()")
            ._addMethod<&IParam_getFloat>("getFloat", "getFloat()")
            ._addMethod<&IParam_getDouble>("getDouble", "getDouble()")
            ._addMethod<&IParam_getIString>("getIString", "getIString(IString* str)")
            ._addMethod<&IParam_setChar>("setChar", "setChar(char value)")
            ._addMethod<&IParam_setByte>("setByte", "setByte(byte value)")
            ._addMethod<&IParam_setBOOL>("setBOOL", "setBOOL(bool value)")
            ._addMethod<&IParam_setI16>("setI16", "setI16(i16 value)")
            ._addMethod<&IParam_setU16>("setU16", "setU16(u16 value)")
            ._addMethod<&IParam_setI32>("setI32", "setI32(i32 value)")
            ._addMethod<&IParam_setU32>("setU32", "setU32(u32 value)")
            ._addMethod<&IParam_setI64>("setI64", "setI64(i64 value)")
            ._addMethod<&IParam_setU64>("setU64", "setU64(u64 value)")
            ._addMethod<&IParam_setFloat>("setFloat", "setFloat(float value)")
            ._addMethod<&IParam_setDouble>("setDouble", "setDouble(double value)")
            ._addMethod<&IParam_setString>("setString", "setString(const char* value)")
            ._addMethod<&IParam_setFlags>("setFlags", "setFlags(u32 flags)")
            ._addMethod<&IParam_flags>("flags", "flags()")
            ._addMethod<&IParam_getAliasValuesList>("getAliasValuesList", "getAliasValuesList(IStrList* list)")
            ._addMethod<&IParam_addAliasValue>("addAliasValue", "addAliasValue(const char* alias, double value)")
            ._addMethod<&IParam_setAliasValue>("setAliasValue", "setAliasValue(const char* alias)")
            ._addMethod<&IParam_getAliasValueStr>("getAliasValueStr", "getAliasValueStr(IString* str)")
            ._addMethod<&IParam_enableChangeFunction>("enableChangeFunction", "enableChangeFunction(bool enabled)")
            ._addMethod<&serializeSizeOf<WIParam>>("serializeSize", "serializeSize()")
            ._addMethod<&serializeTo<WIParam>>("serializeToBuffer", "serializeToBuffer(byte* buffer, size_t size)")
            ._addMethod<&deserializeFrom<WIParam>>("deserializeFromBuffer",
                                                   "deserializeFromBuffer(byte* buffer, size_t size)")
            ._addMethod<&IParam_getAliasValues>("getAliasValues", "getAliasValues()")
            ._addMethod<&IParam_getString>("getString", "getString()")
            ._addMethod<&IParam_getAliasValue>("getAliasValue", "getAliasValue()");
        return d;
    }();
    return *def;
}

// ---- IParamMgr --------------------------------------------------------------------------------

PyObject* IParamMgr_get(WIParamMgr* self, PyObject* args)
{
    const char* name = nullptr;
    Py::ArgParseTuple(args, "s", &name);
    // A parameter belongs to whatever its list belongs to.
    return ownedBy(createIParam(iface(self)->get(name)), self->owner);
}

PyObject* IParamMgr_hasParam(WIParamMgr* self, PyObject* args)
{
    const char* name = nullptr;
    Py::ArgParseTuple(args, "s", &name);
    return PyLong_FromLong(iface(self)->hasParam(name) ? 1 : 0);
}

PyObject* IParamMgr_remove(WIParamMgr* self, PyObject* args)
{
    PyObject* param = nullptr;
    Py::ArgParseTuple(args, "O!", getIParamType(), &param);
    auto list = iface(self);
    return PyLong_FromLong(list->remove(live<zv::IParam>(param)));
}

PyObject* IParamMgr_clear(WIParamMgr* self) { return PyLong_FromLong(iface(self)->clear()); }
PyObject* IParamMgr_count(WIParamMgr* self) { return PyLong_FromUnsignedLong(iface(self)->count()); }

// Takes no list from the script: the core fills one of the binding's own, which is dropped.
PyObject* IParamMgr_paramList(WIParamMgr* self, PyObject* args)
{
    Py::ArgParseTuple(args, "");
    zv::PtrList<zv::IParam*> list;
    iface(self)->paramList(&list);
    Py_RETURN_NONE;
}

template <int (zv::IParamMgr::*Op)(zv::ISettings*, const char*)>
PyObject* IParamMgr_settingsOp(WIParamMgr* self, PyObject* args)
{
    PyObject* settings = nullptr;
    const char* path = nullptr;
    Py::ArgParseTuple(args, "O!s", getISettingsType(), &settings, &path);
    auto list = iface(self);
    return PyLong_FromLong((list->*Op)(live<zv::ISettings>(settings), path));
}

// A list its owner keeps is not destroyed; a destroyed list's object holds no interface.
PyObject* IParamMgr_destroy(WIParamMgr* self)
{
    auto list = iface(self);
    if (self->held)
        return PyLong_FromLong(ZV_ERR_NOT_SUPPORTED);
    const int rc = list->destroy();
    markGone(self, GONE_DESTROYED);
    return PyLong_FromLong(rc);
}

PyObject* IParamMgr_params(WIParamMgr* self)
{
    zv::PtrList<zv::IParam*> list;
    iface(self)->paramList(&list);
    return IParamVectToPyObj(list.vect());
}

// The arguments every typed creator takes; func and userData may be any object.
struct CreateArgs
{
    const char* name = nullptr;
    const char* description = nullptr;
    PyObject* value = nullptr;
    PyObject* func = nullptr;
    PyObject* user = nullptr;
    PyObject* flags = nullptr;
};

CreateArgs parseCreate(PyObject* args)
{
    CreateArgs a;
    Py::ArgParseTuple(args, "ssOO!O!O", &a.name, &a.description, &a.value, getParamReadSetFuncType(), &a.func,
                      getIntptrtType(), &a.user, &a.flags);
    return a;
}

// Converts the value and flags first; the callable is referenced only when the core is called.
template <typename T, zv::IParam* (zv::IParamMgr::*Create)(const char*, const char*, T, zv::ParamChangeFunc,
                                                          long, uint32_t)>
PyObject* createWith(WIParamMgr* self, const CreateArgs& a, T value)
{
    auto list = iface(self);
    const auto flags = static_cast<uint32_t>(lowBits(a.flags, "flags"));
    const zv::ParamChangeFunc func = getParamReadSetFunc(a.func);
    const long user = getIntptrt(a.user);
    return createIParam((list->*Create)(a.name, a.description, value, func, user, flags));
}

PyObject* IParamMgr_createByte(WIParamMgr* self, PyObject* args)
{
    const CreateArgs a = parseCreate(args);
    return createWith<uint8_t, &zv::IParamMgr::createByte>(self, a, static_cast<uint8_t>(intWithin(a.value, 32, "value")));
}
PyObject* IParamMgr_createChar(WIParamMgr* self, PyObject* args)
{
    const CreateArgs a = parseCreate(args);
    return createWith<char, &zv::IParamMgr::createChar>(self, a, static_cast<char>(intWithin(a.value, 32, "value")));
}
PyObject* IParamMgr_createBOOL(WIParamMgr* self, PyObject* args)
{
    const CreateArgs a = parseCreate(args);
    return createWith<int, &zv::IParamMgr::createBOOL>(self, a, static_cast<int>(intWithin(a.value, 32, "value")));
}
PyObject* IParamMgr_createI16(WIParamMgr* self, PyObject* args)
{
    const CreateArgs a = parseCreate(args);
    return createWith<int16_t, &zv::IParamMgr::createI16>(self, a,
                                                         static_cast<int16_t>(intWithin(a.value, 32, "value")));
}
PyObject* IParamMgr_createU16(WIParamMgr* self, PyObject* args)
{
    const CreateArgs a = parseCreate(args);
    return createWith<uint16_t, &zv::IParamMgr::createU16>(self, a,
                                                          static_cast<uint16_t>(intWithin(a.value, 64, "value")));
}
PyObject* IParamMgr_createI32(WIParamMgr* self, PyObject* args)
{
    const CreateArgs a = parseCreate(args);
    return createWith<int32_t, &zv::IParamMgr::createI32>(self, a,
                                                         static_cast<int32_t>(intWithin(a.value, 32, "value")));
}
PyObject* IParamMgr_createU32(WIParamMgr* self, PyObject* args)
{
    const CreateArgs a = parseCreate(args);
    return createWith<uint32_t, &zv::IParamMgr::createU32>(self, a,
                                                          static_cast<uint32_t>(intWithin(a.value, 64, "value")));
}
PyObject* IParamMgr_createI64(WIParamMgr* self, PyObject* args)
{
    const CreateArgs a = parseCreate(args);
    return createWith<int64_t, &zv::IParamMgr::createI64>(self, a,
                                                         static_cast<int64_t>(intWithin(a.value, 64, "value")));
}
PyObject* IParamMgr_createU64(WIParamMgr* self, PyObject* args)
{
    const CreateArgs a = parseCreate(args);
    return createWith<uint64_t, &zv::IParamMgr::createU64>(self, a, intWithin(a.value, 64, "value"));
}
PyObject* IParamMgr_createFloat(WIParamMgr* self, PyObject* args)
{
    const CreateArgs a = parseCreate(args);
    return createWith<float, &zv::IParamMgr::createFloat>(self, a, static_cast<float>(floatValue(a.value, "value")));
}
PyObject* IParamMgr_createDouble(WIParamMgr* self, PyObject* args)
{
    const CreateArgs a = parseCreate(args);
    return createWith<double, &zv::IParamMgr::createDouble>(self, a, floatValue(a.value, "value"));
}
PyObject* IParamMgr_createString(WIParamMgr* self, PyObject* args)
{
    const CreateArgs a = parseCreate(args);
    if (!PyUnicode_Check(a.value))
        throw Py::TypeError(fmt::format("value must be a str, not {}", Py_TYPE(a.value)->tp_name));
    const char* text = PyUnicode_AsUTF8(a.value);
    if (!text)
        throw Py::PyError("value");
    return createWith<const char*, &zv::IParamMgr::createString>(self, a, text);
}

using ParamMgrType = WrapperType<zv::IParamMgr, WIParamMgr>;

ParamMgrType& paramMgrDef()
{
    static ParamMgrType* def = [] {
        auto* d = new ParamMgrType("IParamMgr", "IParamMgr object");
        d->_addMethod<&IParamMgr_get>("get", "get(const char* name)")
            ._addMethod<&IParamMgr_hasParam>("hasParam", "hasParam(const char* name)")
            ._addMethod<&IParamMgr_remove>("remove", "remove(const IParam* param)")
            ._addMethod<&IParamMgr_clear>("clear", "clear()")
            ._addMethod<&IParamMgr_count>("count", "count()")
            ._addMethod<&IParamMgr_paramList>("paramList", "paramList(IPtrList<IParam*>* list)")
            ._addMethod<&IParamMgr_settingsOp<&zv::IParamMgr::saveToSettings>>(
                "saveToSettings", "saveToSettings(ISettings* settings, const char* path)")
            ._addMethod<&IParamMgr_settingsOp<&zv::IParamMgr::loadFromSettings>>(
                "loadFromSettings", "loadFromSettings(ISettings* settings, const char* path)")
            ._addMethod<&serializeSizeOf<WIParamMgr>>("serializeSize", "serializeSize()")
            ._addMethod<&serializeTo<WIParamMgr>>("serializeToBuffer", "serializeToBuffer(byte* buffer, size_t size)")
            ._addMethod<&deserializeFrom<WIParamMgr>>("deserializeFromBuffer",
                                                      "deserializeFromBuffer(byte* buffer, size_t size)")
            ._addMethod<&IParamMgr_destroy>("destroy", "destroy()")
            ._addMethod<&IParamMgr_params>("params", "params()")
            ._addMethod<&IParamMgr_createByte>("createByte",
                                               "createByte(name, description, value, func, userData, flags)")
            ._addMethod<&IParamMgr_createChar>("createChar",
                                               "createChar(name, description, value, func, userData, flags)")
            ._addMethod<&IParamMgr_createBOOL>("createBOOL",
                                               "createBOOL(name, description, value, func, userData, flags)")
            ._addMethod<&IParamMgr_createI16>("createI16", "createI16(name, description, value, func, userData, flags)")
            ._addMethod<&IParamMgr_createU16>("createU16", "createU16(name, description, value, func, userData, flags)")
            ._addMethod<&IParamMgr_createI32>("createI32", "createI32(name, description, value, func, userData, flags)")
            ._addMethod<&IParamMgr_createU32>("createU32", "createU32(name, description, value, func, userData, flags)")
            ._addMethod<&IParamMgr_createI64>("createI64", "createI64(name, description, value, func, userData, flags)")
            ._addMethod<&IParamMgr_createU64>("createU64", "createU64(name, description, value, func, userData, flags)")
            ._addMethod<&IParamMgr_createFloat>("createFloat",
                                                "createFloat(name, description, value, func, userData, flags)")
            ._addMethod<&IParamMgr_createDouble>("createDouble",
                                                 "createDouble(name, description, value, func, userData, flags)")
            ._addMethod<&IParamMgr_createString>("createString",
                                                 "createString(name, description, value, func, userData, flags)");
        return d;
    }();
    return *def;
}

// ---- IParamSet --------------------------------------------------------------------------------

PyObject* IParamSet_getString(WIParamSet* self, PyObject* args)
{
    const char* name = nullptr;
    Py::ArgParseTuple(args, "s", &name);
    const std::string text = iface(self)->getString(name);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

WrapperType<zv::IParamSet>& paramSetDef()
{
    static WrapperType<zv::IParamSet>* def = [] {
        auto* d = new WrapperType<zv::IParamSet>("IParamSet", "IParamSet object");
        d->_addMethod<&IParamSet_getString>("getString", "getString(const char* paramName)");
        return d;
    }();
    return *def;
}

} // namespace

PyObject* createIParam(zv::IParam* pointer) { return paramDef().create(pointer); }
zv::IParam* getIParam(PyObject* object) { return pointerOf<WIParam>(object); }
PyTypeObject* getIParamType() { return paramDef().type(); }
void initIParamType() { paramDef().initType(); }

PyObject* createIParamMgr(zv::IParamMgr* pointer) { return paramMgrDef().createHeld(pointer, false); }
PyObject* createIParamMgrHeld(zv::IParamMgr* pointer) { return paramMgrDef().createHeld(pointer, true); }
zv::IParamMgr* getIParamMgr(PyObject* object) { return pointerOf<WIParamMgr>(object); }
PyTypeObject* getIParamMgrType() { return paramMgrDef().type(); }
void initIParamMgrType() { paramMgrDef().initType(); }

PyObject* createIParamSet(zv::IParamSet* pointer) { return paramSetDef().create(pointer); }
zv::IParamSet* getIParamSet(PyObject* object) { return pointerOf<WIParamSet>(object); }
PyTypeObject* getIParamSetType() { return paramSetDef().type(); }
void initIParamSetType() { paramSetDef().initType(); }

PyObject* IParamVectToPyObj(const std::vector<zv::IParam*>& params)
{
    return objectList(params, &createIParam);
}

} // namespace zvpy
