/*
 * Gives Python its types for plug-ins, settings stores and the objects that create stores, and
 * wraps private interfaces in types registered at run time. A method parses its arguments, takes
 * the interface from its wrapper through iface, which raises ValueError once that is gone, calls
 * the core and converts the answer. The store methods are templates over the wrapper layout, so
 * ISettings and ISettingsBin share them. Each type has one lazily built definition, which the
 * create, get and init functions near the end all use. Private interfaces meet their types in a
 * dict of __main__, so registration must come before wrapping, or the script gets None.
 */
#include "zvpy_settings.h"
#include "zvpy_containers.h"
#include "zvpy_records.h"

#include "zverrors.h"

namespace zvpy {

namespace {

using WIPlugin = Wrapper<zv::IPlugin>;
using WIExtSettings = Wrapper<zv::IExtSettings>;

// ---- IPlugin ----------------------------------------------------------------------------------

PyObject* IPlugin_name(WIPlugin* self) { return textResult(iface(self)->name()); }
PyObject* IPlugin_description(WIPlugin* self) { return textResult(iface(self)->description()); }
// The result is an object of whatever type was registered for the interface's identifier, or None
// when there is no interface or no such type.
PyObject* IPlugin_privateInterface(WIPlugin* self) { return createIObject(iface(self)->privateInterface()); }

WrapperType<zv::IPlugin>& pluginDef()
{
    // The initialiser runs once, on the first call, and fills the method table before anyone can
    // reach the definition and ready the type. The definition is never deleted, so references to
    // it stay valid until the process ends.
    static WrapperType<zv::IPlugin>* def = [] {
        auto* d = new WrapperType<zv::IPlugin>("IPlugin", "IPlugin object");
        d->_addMethod<&IPlugin_name>("name", "name()")
            ._addMethod<&IPlugin_description>("description", "description()")
            ._addMethod<&IPlugin_privateInterface>("privateInterface", "privateInterface()");
        return d;
    }();
    return *def;
}

// ---- the settings block, shared by ISettings and ISettingsBin --------------------------------

template <typename Obj>
PyObject* S_load(Obj* self) { return PyLong_FromLong(iface(self)->load()); }
// The core's return code goes back to the script as an int; a failing code raises nothing here, so
// the script has to look at it.
template <typename Obj>
PyObject* S_save(Obj* self) { return PyLong_FromLong(iface(self)->save()); }

// The parsed pointers point into str objects that the argument tuple keeps alive, so they hold for
// this call only. The "s" format refuses None and text with an embedded null character before the
// store is touched. The parse result is not tested, so what follows counts on a failed parse not
// returning.
template <typename Obj>
PyObject* S_setString(Obj* self, PyObject* args)
{
    const char* group = nullptr;
    const char* key = nullptr;
    const char* value = nullptr;
    Py::ArgParseTuple(args, "sss", &group, &key, &value);
    iface(self)->setString(group, key, value);
    Py_RETURN_NONE;
}

// Unlike setString, this hands the store's answer back to the script.
template <typename Obj>
PyObject* S_addString(Obj* self, PyObject* args)
{
    const char* group = nullptr;
    const char* key = nullptr;
    const char* value = nullptr;
    Py::ArgParseTuple(args, "sss", &group, &key, &value);
    return PyLong_FromLong(iface(self)->addString(group, key, value));
}

// The "i" format raises OverflowError for a number outside the C int range, so with a 32-bit int
// 2147483648 never reaches the store, and it refuses a float with TypeError.
template <typename Obj>
PyObject* S_setInt(Obj* self, PyObject* args)
{
    const char* group = nullptr;
    const char* key = nullptr;
    int value = 0;
    Py::ArgParseTuple(args, "ssi", &group, &key, &value);
    iface(self)->setInt(group, key, value);
    Py_RETURN_NONE;
}

template <typename Obj>
PyObject* S_setDouble(Obj* self, PyObject* args)
{
    const char* group = nullptr;
    const char* key = nullptr;
    double value = 0;
    Py::ArgParseTuple(args, "ssd", &group, &key, &value);
    iface(self)->setDouble(group, key, value);
    Py_RETURN_NONE;
}

// The flag is parsed as an int, which takes True and False as 1 and 0. Any other nonzero int
// counts as true as well, so 2 stores true.
template <typename Obj>
PyObject* S_setBool(Obj* self, PyObject* args)
{
    const char* group = nullptr;
    const char* key = nullptr;
    int value = 0;
    Py::ArgParseTuple(args, "ssi", &group, &key, &value);
    iface(self)->setBool(group, key, value != 0);
    Py_RETURN_NONE;
}

// The store receives the text's UTF-8 bytes; a size beyond them is refused.
template <typename Obj>
PyObject* S_setBuffer(Obj* self, PyObject* args)
{
    const char* path = nullptr;
    const char* key = nullptr;
    const char* buffer = nullptr;
    Py_ssize_t length = 0;
    unsigned long long size = 0;
    // The length is counted in bytes, not characters: "é" gives 2. It must be a Py_ssize_t, as
    // "s#" writes one. "K" does no overflow check, so a size of -1 arrives as the largest unsigned
    // 64-bit value.
    Py::ArgParseTuple(args, "sss#K", &path, &key, &buffer, &length, &size);
    auto store = iface(self);
    // This is what stops such a wrapped size: for the text "abc", 3 passes and 4 or -1 raises
    // ValueError. A smaller size is accepted and stores only the leading bytes. It comes after
    // iface, so a wrapper whose store is gone reports that first.
    checkSize(size, static_cast<unsigned long long>(length), "text");
    store->setBuffer(path, key, buffer, size);
    Py_RETURN_NONE;
}

// The answer is written into the IString object the script passes, and the method itself returns
// None. "O!" checks that object's type, which live needs because it casts without a check; live
// then refuses an IString that holds no interface.
template <typename Obj>
PyObject* S_getStringStr(Obj* self, PyObject* args)
{
    const char* group = nullptr;
    const char* key = nullptr;
    const char* defaultValue = nullptr;
    PyObject* out = nullptr;
    Py::ArgParseTuple(args, "sssO!", &group, &key, &defaultValue, getIStringType(), &out);
    auto store = iface(self);
    store->getStringStr(group, key, defaultValue, live<zv::IString>(out));
    Py_RETURN_NONE;
}

template <typename Obj>
PyObject* S_getInt(Obj* self, PyObject* args)
{
    const char* group = nullptr;
    const char* key = nullptr;
    int defaultValue = 0;
    Py::ArgParseTuple(args, "ssi", &group, &key, &defaultValue);
    return PyLong_FromLong(iface(self)->getInt(group, key, defaultValue));
}

template <typename Obj>
PyObject* S_getDouble(Obj* self, PyObject* args)
{
    const char* group = nullptr;
    const char* key = nullptr;
    double defaultValue = 0;
    Py::ArgParseTuple(args, "ssd", &group, &key, &defaultValue);
    return PyFloat_FromDouble(iface(self)->getDouble(group, key, defaultValue));
}

// Answers the int 1 or 0, not a Python bool; the default follows the same nonzero rule as setBool.
template <typename Obj>
PyObject* S_getBool(Obj* self, PyObject* args)
{
    const char* group = nullptr;
    const char* key = nullptr;
    int defaultValue = 0;
    Py::ArgParseTuple(args, "ssi", &group, &key, &defaultValue);
    return PyLong_FromLong(iface(self)->getBool(group, key, defaultValue != 0) ? 1 : 0);
}

// The list's length is the capacity; the bytes come back as signed values.
template <typename Obj>
PyObject* S_getBuffer(Obj* self, PyObject* args)
{
    const char* path = nullptr;
    const char* key = nullptr;
    PyObject* list = nullptr;
    Py::ArgParseTuple(args, "ssO!", &path, &key, getCharBuffType(), &list);
    auto store = iface(self);
    // Goes to the store by address, so the store may change it, but the script gets only the
    // return code and the list's contents. An empty list gives a capacity of 0.
    uint64_t size = static_cast<uint64_t>(PyList_GET_SIZE(list));
    char* array = getCharBuff(list);
    const int rc = store->getBuffer(path, key, array, &size);
    // Takes the list along with the array, since the bytes return to the list here. It runs
    // whatever rc says, so a call the store answers with an error gives up its array too.
    deleteCharBuff(list, array);
    return PyLong_FromLong(rc);
}

// Fills a list object the script already has and returns the store's code, where getPathItems
// builds a new Python list and has no code to return.
template <typename Obj>
PyObject* S_getPathItemsList(Obj* self, PyObject* args)
{
    const char* path = nullptr;
    PyObject* list = nullptr;
    Py::ArgParseTuple(args, "sO!", &path, getIStrListType(), &list);
    auto store = iface(self);
    return PyLong_FromLong(store->getPathItemsList(path, live<zv::IStrList>(list)));
}

template <typename Obj>
PyObject* S_itemExists(Obj* self, PyObject* args)
{
    const char* path = nullptr;
    const char* key = nullptr;
    Py::ArgParseTuple(args, "ss", &path, &key);
    return PyLong_FromLong(iface(self)->itemExists(path, key) ? 1 : 0);
}

// A null text from the store becomes None, and any other text is copied into a new str, so the
// script's result does not depend on the store's memory.
template <typename Obj>
PyObject* S_getLastError(Obj* self) { return textResult(iface(self)->getLastError()); }

template <typename Obj>
PyObject* S_getFilePathStr(Obj* self, PyObject* args)
{
    PyObject* out = nullptr;
    Py::ArgParseTuple(args, "O!", getIStringType(), &out);
    auto store = iface(self);
    store->getFilePathStr(live<zv::IString>(out));
    Py_RETURN_NONE;
}

template <typename Obj>
PyObject* S_setFilePath(Obj* self, PyObject* args)
{
    const char* path = nullptr;
    Py::ArgParseTuple(args, "s", &path);
    iface(self)->setFilePath(path);
    Py_RETURN_NONE;
}

// A store its owner keeps is not destroyed; a destroyed store's object holds no interface.
template <typename Obj>
PyObject* S_destroy(Obj* self)
{
    auto store = iface(self);
    // Reached only with a live interface, since iface has already thrown for a store destroyed
    // through this object. A refusal leaves the wrapper untouched, so the script can go on using
    // it.
    if (self->held)
        return PyLong_FromLong(ZV_ERR_NOT_SUPPORTED);
    const int rc = store->destroy();
    // Done whatever destroy answered: from here on this wrapper's methods raise ValueError instead
    // of calling through the old pointer, and that includes a second destroy().
    markGone(self, GONE_DESTROYED);
    return PyLong_FromLong(rc);
}

// Passing the size keeps embedded null characters: a 3-byte text with a null in the middle gives a
// str of 3 characters, where textResult would stop after the first. An empty text gives an empty
// str, not None. Bytes that are not valid UTF-8 give a null result with the Python error set.
PyObject* textOf(const std::string& text)
{
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

template <typename Obj>
PyObject* S_getString(Obj* self, PyObject* args)
{
    const char* group = nullptr;
    const char* key = nullptr;
    const char* defaultValue = nullptr;
    Py::ArgParseTuple(args, "sss", &group, &key, &defaultValue);
    return textOf(iface(self)->getString(group, key, defaultValue));
}

template <typename Obj>
PyObject* S_getPathItems(Obj* self, PyObject* args)
{
    const char* path = nullptr;
    Py::ArgParseTuple(args, "s", &path);
    return StrVectToPyObj(iface(self)->getPathItems(path));
}

template <typename Obj>
PyObject* S_getFilePath(Obj* self) { return textOf(iface(self)->getFilePath()); }

// The 21 methods of a settings store, in table order.
template <typename Def>
void addSettingsBlock(Def& d)
{
    using Obj = typename Def::Object;
    // Def is a template parameter, so each call needs the template keyword to parse. Naming a
    // method with Obj instantiates it for that layout, which gives each store type its own
    // functions from the one source.
    d.template _addMethod<&S_load<Obj>>("load", "load()")
        .template _addMethod<&S_save<Obj>>("save", "save()")
        .template _addMethod<&S_setString<Obj>>("setString", "setString(const char* group, const char* key, const char* value)")
        .template _addMethod<&S_setInt<Obj>>("setInt", "setInt(const char* group, const char* key, int value)")
        .template _addMethod<&S_setDouble<Obj>>("setDouble", "setDouble(const char* group, const char* key, double value)")
        .template _addMethod<&S_setBool<Obj>>("setBool", "setBool(const char* group, const char* key, bool value)")
        .template _addMethod<&S_setBuffer<Obj>>("setBuffer",
                                       "setBuffer(const char* path, const char* key, const char* buff, size_t size)")
        .template _addMethod<&S_getStringStr<Obj>>("getStringStr", "getStringStr(const char* group, const char* key, const "
                                                          "char* defaultValue, IString* outValue)")
        .template _addMethod<&S_getInt<Obj>>("getInt", "getInt(const char* group, const char* key, int defaultValue)")
        .template _addMethod<&S_getDouble<Obj>>("getDouble",
                                       "getDouble(const char* group, const char* key, double defaultValue)")
        .template _addMethod<&S_getBool<Obj>>("getBool", "getBool(const char* group, const char* key, bool defaultValue)")
        .template _addMethod<&S_getBuffer<Obj>>("getBuffer",
                                       "getBuffer(const char* path, const char* key, char* buff, size_t* size)")
        .template _addMethod<&S_getPathItemsList<Obj>>("getPathItemsList",
                                              "getPathItemsList(const char* path, IStrList* list)")
        .template _addMethod<&S_itemExists<Obj>>("itemExists", "itemExists(const char* path, const char* key)")
        .template _addMethod<&S_getLastError<Obj>>("getLastError", "getLastError()")
        .template _addMethod<&S_getFilePathStr<Obj>>("getFilePathStr", "getFilePathStr(IString* filePath)")
        .template _addMethod<&S_setFilePath<Obj>>("setFilePath", "setFilePath(const char* filePath)")
        .template _addMethod<&S_destroy<Obj>>("destroy", "destroy()")
        .template _addMethod<&S_getString<Obj>>("getString",
                                       "getString(const char* group, const char* key, const char* defaultValue)")
        .template _addMethod<&S_getPathItems<Obj>>("getPathItems", "getPathItems(const char* path)")
        .template _addMethod<&S_getFilePath<Obj>>("getFilePath", "getFilePath()")
        .template _addMethod<&S_addString<Obj>>("addString",
                                                "addString(const char* group, const char* key, const char* value)");
}

// Adds only the Object alias, from which addSettingsBlock learns the layout. That layout must have
// the held field, because S_destroy reads it and createHeld writes it.
template <typename I>
struct SettingsType : WrapperType<I, HeldWrapper<I>>
{
    using Object = HeldWrapper<I>;
    using WrapperType<I, HeldWrapper<I>>::WrapperType;
};

SettingsType<zv::ISettings>& settingsDef()
{
    static SettingsType<zv::ISettings>* def = [] {
        auto* d = new SettingsType<zv::ISettings>("ISettings", "ISettings object");
        addSettingsBlock(*d);
        return d;
    }();
    return *def;
}

// ---- ISettingsBin -----------------------------------------------------------------------------

using WISettingsBin = HeldWrapper<zv::ISettingsBin>;

PyObject* ISettingsBin_byteSize(WISettingsBin* self, PyObject* args)
{
    int reduce = 0;
    Py::ArgParseTuple(args, "i", &reduce);
    return PyLong_FromUnsignedLongLong(iface(self)->byteSize(reduce != 0));
}

// Load is fixed at compile time, so the two Python methods share one body and differ only in the
// store call.
template <bool Load>
PyObject* ISettingsBin_binBuffer(WISettingsBin* self, PyObject* args)
{
    PyObject* list = nullptr;
    unsigned long long size = 0;
    int reduce = 0;
    Py::ArgParseTuple(args, "O!Ki", getByteBuffType(), &list, &size, &reduce);
    auto store = iface(self);
    // The list holds one byte per element, so a list of 8 allows sizes up to 8. This check and
    // iface both come before the array is made, so when either throws there is no array to give
    // up.
    checkSize(size, static_cast<unsigned long long>(PyList_GET_SIZE(list)), "list");
    unsigned char* array = getByteBuff(list);
    // Both directions use the same array and end in the same hand-back to the list, which is how
    // saved bytes reach the script.
    const int rc = Load ? store->loadFromBinBuffer(array, size, reduce != 0)
                        : store->saveToBinBuffer(array, size, reduce != 0);
    deleteByteBuff(list, array);
    return PyLong_FromLong(rc);
}

SettingsType<zv::ISettingsBin>& settingsBinDef()
{
    static SettingsType<zv::ISettingsBin>* def = [] {
        auto* d = new SettingsType<zv::ISettingsBin>("ISettingsBin", "ISettingsBin object");
        addSettingsBlock(*d);
        d->_addMethod<&ISettingsBin_byteSize>("byteSize", "byteSize(bool reduceSize)")
            ._addMethod<&ISettingsBin_binBuffer<true>>(
                "loadFromBinBuffer", "loadFromBinBuffer(byte* buffer, size_t size, bool reduceSize)")
            ._addMethod<&ISettingsBin_binBuffer<false>>(
                "saveToBinBuffer", "saveToBinBuffer(byte* buffer, size_t size, bool reduceSize)");
        return d;
    }();
    return *def;
}

// ---- IExtSettings -----------------------------------------------------------------------------

PyObject* IExtSettings_createSettings(WIExtSettings* self, PyObject* args)
{
    const char* fileName = nullptr;
    Py::ArgParseTuple(args, "s", &fileName);
    // The new store is wrapped as the script's own, so destroy() on it is allowed. A null store
    // becomes None.
    return createISettings(iface(self)->createSettings(fileName));
}

PyObject* IExtSettings_extension(WIExtSettings* self) { return textResult(iface(self)->extension()); }

WrapperType<zv::IExtSettings>& extSettingsDef()
{
    static WrapperType<zv::IExtSettings>* def = [] {
        auto* d = new WrapperType<zv::IExtSettings>("IExtSettings", "IExtSettings object");
        d->_addMethod<&IExtSettings_createSettings>("createSettings", "createSettings(const char* fileName)")
            ._addMethod<&IExtSettings_extension>("extension", "extension()");
        return d;
    }();
    return *def;
}

} // namespace

PyObject* createIPlugin(zv::IPlugin* pointer) { return pluginDef().create(pointer); }
// Reads the field without checking the type or whether the interface is still alive, and may give
// null; code that is about to call the interface goes through iface or live instead.
zv::IPlugin* getIPlugin(PyObject* object) { return pointerOf<WIPlugin>(object); }
PyTypeObject* getIPluginType() { return pluginDef().type(); }
void initIPluginType() { pluginDef().initType(); }
// Keeps the order and length of the vector; a null entry becomes None in the list.
PyObject* IPluginVectToPyObj(const std::vector<zv::IPlugin*>& plugins) { return objectList(plugins, &createIPlugin); }

PyObject* createISettings(zv::ISettings* pointer) { return settingsDef().createHeld(pointer, false); }
// The flag is the only difference from createISettings: it makes S_destroy answer
// ZV_ERR_NOT_SUPPORTED and leave the store alone.
PyObject* createISettingsHeld(zv::ISettings* pointer) { return settingsDef().createHeld(pointer, true); }
zv::ISettings* getISettings(PyObject* object) { return pointerOf<HeldWrapper<zv::ISettings>>(object); }
PyTypeObject* getISettingsType() { return settingsDef().type(); }
void initISettingsType() { settingsDef().initType(); }

PyObject* createISettingsBin(zv::ISettingsBin* pointer) { return settingsBinDef().createHeld(pointer, false); }
PyObject* createISettingsBinHeld(zv::ISettingsBin* pointer) { return settingsBinDef().createHeld(pointer, true); }
zv::ISettingsBin* getISettingsBin(PyObject* object) { return pointerOf<WISettingsBin>(object); }
PyTypeObject* getISettingsBinType() { return settingsBinDef().type(); }
void initISettingsBinType() { settingsBinDef().initType(); }

PyObject* createIExtSettings(zv::IExtSettings* pointer) { return extSettingsDef().create(pointer); }
zv::IExtSettings* getIExtSettings(PyObject* object) { return pointerOf<WIExtSettings>(object); }
PyTypeObject* getIExtSettingsType() { return extSettingsDef().type(); }
void initIExtSettingsType() { extSettingsDef().initType(); }

// The caller's reference to the type is given up on the failing paths too, so the caller must not
// release it after an exception.
void registerIObject(uint32_t id, PyTypeObject* type)
{
    PyObject* main = PyImport_AddModule("__main__"); // borrowed
    if (!main) {
        Py_XDECREF(reinterpret_cast<PyObject*>(type));
        throw Py::PyError("__main__");
    }
    PyObject* dict = PyObject_GetAttrString(main, "__iddict");
    // The first registration finds no dict and creates it. The pending attribute error has to be
    // cleared before further Python calls. Either way this function then owns one reference to the
    // dict, and the module holds its own.
    if (!dict) {
        PyErr_Clear();
        dict = PyDict_New();
        if (!dict || PyObject_SetAttrString(main, "__iddict", dict) < 0) {
            Py_XDECREF(dict);
            Py_XDECREF(reinterpret_cast<PyObject*>(type));
            throw Py::PyError("__iddict");
        }
    }
    // The identifier is stored as a signed 32-bit number, so 0xFFFFFFFF becomes the key -1.
    // createIObject must convert in the same way, or identifiers with the top bit set would not be
    // found. Registering an identifier again replaces its type.
    PyObject* key = PyLong_FromLong(static_cast<int32_t>(id));
    const int rc = key ? PyObject_SetItem(dict, key, reinterpret_cast<PyObject*>(type)) : -1;
    Py_XDECREF(key);
    Py_DECREF(dict);
    // The dict took its own references to the key and the type, so the local ones are dropped
    // before the result is tested, and the throw below leaks nothing.
    Py_XDECREF(reinterpret_cast<PyObject*>(type));
    if (rc < 0)
        throw Py::PyError("__iddict");
}

PyObject* createIObject(zv::IObject* pointer)
{
    if (!pointer)
        Py_RETURN_NONE;
    const uint32_t id = pointer->getObjectID();
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* dict = main ? PyObject_GetAttrString(main, "__iddict") : nullptr;
    // With nothing registered yet this is an ordinary outcome, so the Python error is cleared;
    // returning None with an error still set would make the interpreter raise SystemError.
    if (!dict) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    PyObject* key = PyLong_FromLong(static_cast<int32_t>(id));
    PyObject* type = key ? PyObject_GetItem(dict, key) : nullptr;
    Py_XDECREF(key);
    Py_DECREF(dict);
    // An unknown identifier ends here with its KeyError cleared, so the script sees None rather
    // than an exception.
    if (!type) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    // The capsule has no destructor, so dropping it does not free the interface. It has no name
    // either, so the registered type must unpack it with a null name.
    PyObject* capsule = PyCapsule_New(pointer, nullptr, nullptr);
    PyObject* object = capsule ? PyObject_CallFunctionObjArgs(type, capsule, nullptr) : nullptr;
    Py_XDECREF(capsule);
    Py_DECREF(type);
    // A capsule that could not be made and a type that raised both end here, with the Python error
    // still set and the temporary references already released. Unlike a missing registration, this
    // is reported to the caller.
    if (!object)
        throw Py::PyError("private interface");
    return object;
}

} // namespace zvpy
