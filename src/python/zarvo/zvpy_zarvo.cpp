/*
 * Wraps the core's zv::IZarvo interface as a Python object and starts up the binding's Python
 * types. A script's attribute access looks among the named constants first and then among the
 * type's methods; those that use the core fetch it through one checked accessor, so a call made
 * after the core has ended raises a clear error. Results are turned into Python objects or
 * wrappers before they are returned. Start-up stores the global core pointer, initialises the
 * types with IZarvo last, creates the one global object and then publishes the interface. When the
 * core ends or is started again, that same object is repointed and not replaced.
 */
#include "zvpy_zarvo.h"
#include "zvpy_release.h"
#include "zvpy_callbacks.h"
#include "zvpy_constants.h"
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
#include "zvpy_pixels.h"
#include "zvpy_pixcfg.h"
#include "zvpy_records.h"
#include "zvpy_settings.h"

#include "zverrors.h"

namespace zvpy {

// Both globals are set at start-up and describe the same core. zvpy_setIZarvo() changes them
// together, so code that reads the plain pointer and scripts that hold the object see the same
// state.
zv::IZarvo* globalZarvo = nullptr;
PyObject* globalZarvoObj = nullptr;

namespace {

// The pair (ptr, ended) has three states: a set ptr is a usable core, a null ptr with ended 0 is
// an object that was given no core yet, and a null ptr with ended 1 is an object whose core is
// gone. core() tells the last two apart.
struct WIZarvo
{
    // The header has to stay the first member, because the object is cast between PyObject* and
    // WIZarvo* throughout.
    PyObject_HEAD
    zv::IZarvo* ptr;
    // From here to Tpx2AdvStg the members are owned references to type objects, so that a script
    // can reach a type as an attribute of the object. A new one needs four edits: this struct,
    // IZarvo_init(), IZarvo_dealloc() and an addMember() line in zarvoDef().
    PyObject* RefU32Buff;
    PyObject* RefI16Buff;
    PyObject* RefDoubleBuff;
    PyObject* DevInfo;
    PyObject* MpxAcqParams;
    PyObject* MpxRepeatParams;
    PyObject* Mpx2TpParams;
    PyObject* Mpx3TpParams;
    PyObject* Tpx3TpParams;
    PyObject* Tpx2TpParams;
    PyObject* Tpx2AdvStg;
    // Set once the core behind ptr has ended.
    int ended;
};

// The constants by name: one hash lookup of the attribute name, which keeps its hash.
PyObject* constantsDict = nullptr;

// Fills a local dict and stores it in constantsDict only when complete, so a failure part way
// leaves the global null and a later call starts afresh.
void buildConstants()
{
    // A second initialisation keeps the dict that is already there.
    if (constantsDict)
        return;
    PyObject* dict = PyDict_New();
    if (!dict)
        throw Py::PyError("constants");
    for (size_t i = 0; i < kConstantCount; ++i) {
        const Constant& c = kConstants[i];
        // An entry with text becomes a Python str; one without becomes an int made from its value.
        PyObject* value = c.text ? PyUnicode_FromString(c.text) : PyLong_FromLong(c.value);
        // The null test comes first, so a value that could not be made is not handed to the dict.
        if (!value || PyDict_SetItemString(dict, c.name, value) < 0) {
            // value may be null here, hence the X form; the half-filled dict is dropped with it.
            Py_XDECREF(value);
            Py_DECREF(dict);
            throw Py::PyError(fmt::format("constant {}", c.name));
        }
        // PyDict_SetItemString takes its own reference, so the one from creation is given back
        // here.
        Py_DECREF(value);
    }
    constantsDict = dict;
}

// Every constant's name starts with "ZV_"; no method's or member's does.
bool mayBeConstant(PyObject* name)
{
    // The length test runs before the characters are read, which keeps the reads inside the
    // string. "ZV_" alone has length 3 and fails; "ZV_A" has length 4 and passes.
    return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 3 && PyUnicode_READ_CHAR(name, 0) == 'Z' &&
           PyUnicode_READ_CHAR(name, 1) == 'V' && PyUnicode_READ_CHAR(name, 2) == '_';
}

// Constants first, then methods and members.
PyObject* IZarvo_getattr(PyObject* self, PyObject* name)
{
    // The dict is null before buildConstants() and after zvpy_releaseConstants(); the lookup then
    // goes straight to the generic path.
    if (constantsDict && mayBeConstant(name)) {
        // The dict lends this reference, while a getattr slot must return an owned one, hence the
        // increment below. A missing key gives null with no exception set.
        PyObject* value = PyDict_GetItemWithError(constantsDict, name);
        if (value) {
            Py_INCREF(value);
            return value;
        }
        // An exception left pending would be mixed up with the result of the generic lookup that
        // follows.
        if (PyErr_Occurred())
            PyErr_Clear(); // a name that cannot be hashed as text is no constant
    }
    // A name that starts with "ZV_" but is not in the dict also ends here, and gets the usual
    // AttributeError if the type does not know it either.
    return PyObject_GenericGetAttr(self, name);
}

// Each method that needs the core goes through here and not through ptr. An ended core gets its
// own message; a null pointer on an object that never had a core is left to iface().
zv::IZarvo* core(WIZarvo* self)
{
    if (!self->ptr && self->ended)
        throw Py::ValueError("IZarvo object: its core has ended (pyzarvo.exit() or the core's own exit); start the "
                             "core again and use pyzarvo.zarvo");
    return iface(self);
}

PyObject* IZarvo_zarvoAPIVersion(WIZarvo* self)
{
    return PyLong_FromLong(core(self)->zarvoAPIVersion());
}

PyObject* IZarvo_zarvoVersion(WIZarvo* self)
{
    return textResult(core(self)->zarvoVersion());
}

// The text is logged as it is: '%' has no meaning there.
PyObject* IZarvo_logMsg(WIZarvo* self, PyObject* args)
{
    // The "s" format lends pointers into the argument strings, which stay valid while args is
    // alive, so nothing is copied or freed here.
    const char* module = nullptr;
    unsigned int flags = 0;
    const char* text = nullptr;
    Py::ArgParseTuple(args, "sIs", &module, &flags, &text);
    return PyLong_FromLong(core(self)->logMsg(module, flags, "%s", text));
}

PyObject* IZarvo_deviceCount(WIZarvo* self)
{
    return PyLong_FromUnsignedLong(core(self)->deviceCount());
}

PyObject* IZarvo_refreshDevices(WIZarvo* self)
{
    // The refresh fires "NewDevice" and "DeviceRemoved", whose Python listeners take the GIL
    // on the firing thread: it is let go meanwhile.
    zv::IZarvo* zarvo = core(self);
    // core() has run by now, since it may raise and that needs the GIL. The lambda holds just the
    // plain pointer and touches no Python object. What the refresh returns is dropped.
    withoutGil([zarvo] { return zarvo->refreshDevices(); });
    Py_RETURN_NONE;
}

// Whatever its kind, as a plain IDev object.
PyObject* IZarvo_device(WIZarvo* self, PyObject* args)
{
    unsigned int id = 0;
    // The "I" format takes the low bits with no range check: -1 arrives as 4294967295.
    Py::ArgParseTuple(args, "I", &id);
    return createIDev(core(self)->device(id));
}

PyObject* IZarvo_plugin(WIZarvo* self, PyObject* args)
{
    const char* name = nullptr;
    Py::ArgParseTuple(args, "s", &name);
    return createIPlugin(core(self)->plugin(name));
}

PyObject* IZarvo_createParamMgr(WIZarvo* self) { return createIParamMgr(core(self)->createParamMgr()); }

PyObject* IZarvo_createSettings(WIZarvo* self, PyObject* args)
{
    const char* fileName = nullptr;
    int type = 0;
    Py::ArgParseTuple(args, "si", &fileName, &type);
    return createISettings(core(self)->createSettings(fileName, type));
}

PyObject* IZarvo_createPluginSettings(WIZarvo* self, PyObject* args)
{
    const char* name = nullptr;
    PyObject* device = nullptr;
    int type = 0;
    // "O!" demands an instance of the given type, so None in place of a device is refused during
    // parsing. The reference is borrowed from args.
    Py::ArgParseTuple(args, "sO!i", &name, getIDevType(), &device, &type);
    // The core is fetched before the device is unwrapped, so an ended core is reported first.
    zv::IZarvo* zarvo = core(self);
    auto held = heldArg<zv::IDev>(device);
    return createISettings(zarvo->createPluginSettings(name, held, type));
}

// The core's own settings go through createISettingsHeld(), whereas settings made on request above
// go through createISettings(). Keep each source with its own wrapper function.
PyObject* IZarvo_zarvoSettings(WIZarvo* self) { return createISettingsHeld(core(self)->zarvoSettings()); }
PyObject* IZarvo_zarvoMenu(WIZarvo* self) { return createIMenuItem(core(self)->zarvoMenu()); }
PyObject* IZarvo_dataMgr(WIZarvo* self) { return createIDataMgr(core(self)->dataMgr()); }
PyObject* IZarvo_filterMgr(WIZarvo* self) { return createIDataFilterMgr(core(self)->filterMgr()); }

// The core's list function is a template argument, so one body yields a separate plain function
// for each device family. With &zv::IZarvo::deviceListMpx2 it becomes the method devicesMpx2().
template <void (zv::IZarvo::*List)(zv::IPtrList<zv::IDev*>*)>
PyObject* IZarvo_devicesOf(WIZarvo* self)
{
    // The core fills this local list through its interface, and the Python result is built from it
    // before the list goes out of scope.
    zv::PtrList<zv::IDev*> list;
    (core(self)->*List)(&list);
    return DevVectToPyObj(list.vect());
}

PyObject* IZarvo_devicesByType(WIZarvo* self, PyObject* args)
{
    int type = 0;
    Py::ArgParseTuple(args, "i", &type);
    zv::PtrList<zv::IDev*> list;
    core(self)->deviceListByType(&list, type);
    return DevVectToPyObj(list.vect());
}

PyObject* IZarvo_plugins(WIZarvo* self)
{
    zv::PtrList<zv::IPlugin*> list;
    core(self)->pluginList(&list);
    return IPluginVectToPyObj(list.vect());
}

// The list forms fill a list of the binding's own, which is dropped: scripts get lists from
// the devices...() methods.
template <void (zv::IZarvo::*List)(zv::IPtrList<zv::IDev*>*)>
PyObject* IZarvo_deviceListOf(WIZarvo* self)
{
    // The core is still called, so an ended core raises here just as it does in the other methods;
    // a successful call returns None.
    zv::PtrList<zv::IDev*> list;
    (core(self)->*List)(&list);
    Py_RETURN_NONE;
}

PyObject* IZarvo_deviceListByType(WIZarvo* self, PyObject* args)
{
    int type = 0;
    Py::ArgParseTuple(args, "i", &type);
    zv::PtrList<zv::IDev*> list;
    core(self)->deviceListByType(&list, type);
    Py_RETURN_NONE;
}

PyObject* IZarvo_addMenuItem(WIZarvo* self, PyObject* args)
{
    const char* module = nullptr;
    const char* name = nullptr;
    const char* path = nullptr;
    unsigned int flags = 0;
    int index = 0;
    PyObject* func = nullptr;
    PyObject* par = nullptr;
    PyObject* itemId = nullptr;
    // Eight arguments are read, and each "O!" uses two addresses: the required type, then the
    // variable to fill.
    Py::ArgParseTuple(args, "sssIiO!O!O!", &module, &name, &path, &flags, &index, getMenuFuncType(), &func,
                      getMenuFuncParType(), &par, getMenuItemIDType(), &itemId);
    // Fetched before the id is taken from itemId: if core() throws, there is no id waiting to be
    // handed back.
    zv::IZarvo* zarvo = core(self);
    // The core writes the new item's id through this pointer. It is handed back through
    // deleteMenuItemID() whether or not the core accepted the item, and must not be used after
    // that.
    uint32_t* id = getMenuItemID(itemId);
    const int rc = zarvo->addMenuItem(module, name, path, flags, index, getMenuFunc(func), getMenuFuncPar(par), id);
    deleteMenuItemID(itemId, id);
    return PyLong_FromLong(rc);
}

PyObject* IZarvo_removeMenuItem(WIZarvo* self, PyObject* args)
{
    unsigned int id = 0;
    Py::ArgParseTuple(args, "I", &id);
    return PyLong_FromLong(core(self)->removeMenuItem(id));
}

// The core is called without the GIL: a listener that is running on another thread while
// holding the core's event lock waits for the GIL, and must be able to finish.
PyObject* IZarvo_registerEvent(WIZarvo* self, PyObject* args)
{
    const char* name = nullptr;
    PyObject* func = nullptr;
    PyObject* user = nullptr;
    Py::ArgParseTuple(args, "sO!O!", &name, getEventFuncType(), &func, getIntptrtType(), &user);
    // core() may throw, so it comes before the registration is made; an ended core then leaves no
    // registration behind.
    zv::IZarvo* zarvo = core(self);
    const EventFunc function = getEventFunc(func);
    // The key combines the core, the event name and the C function, and IZarvo_unregisterEvent()
    // has to build it the same way to find this datum. The registration is made before the core
    // call because the event may fire on another thread as soon as the core knows the listener.
    const long datum = getIntptrtReg(user, registrationKey(zarvo, name, reinterpret_cast<const void*>(function)));
    // Capturing by reference is fine, as the lambda runs to its end within this call. The name
    // stays valid because args is still held by the caller.
    const int rc = withoutGil([&] { return zarvo->registerEvent(name, function, datum); });
    if (rc < 0)
        dropReg(datum); // refused: the core holds nothing, so the registration is forgotten

    return PyLong_FromLong(rc);
}

PyObject* IZarvo_unregisterEvent(WIZarvo* self, PyObject* args)
{
    const char* name = nullptr;
    PyObject* func = nullptr;
    PyObject* user = nullptr;
    Py::ArgParseTuple(args, "sO!O!", &name, getEventFuncType(), &func, getIntptrtType(), &user);
    zv::IZarvo* zarvo = core(self);
    const EventFunc function = getEventFunc(func);
    // Looks up the datum that was passed at registration, so that the core sees the same function
    // and datum pair again.
    const long datum = getIntptrtUnreg(user, registrationKey(zarvo, name, reinterpret_cast<const void*>(function)));
    // Released for the same reason as in registration: a listener running at this moment may need
    // the GIL to finish.
    const int rc = withoutGil([&] { return zarvo->unregisterEvent(name, function, datum); });
    // Comes after the core has answered and with the GIL held again; it receives rc, so what
    // happens to the registration can depend on whether the core let go of it.
    finishUnreg(datum, rc);
    return PyLong_FromLong(rc);
}

// One body for the core's directory getters, chosen by template argument: with
// &zv::IZarvo::logsDir it becomes logsDir().
template <const char* (zv::IZarvo::*Dir)()>
PyObject* IZarvo_dir(WIZarvo* self)
{
    return textResult((core(self)->*Dir)());
}

PyObject* IZarvo_getCommandLineArgumentsList(WIZarvo* self, PyObject* args)
{
    PyObject* list = nullptr;
    Py::ArgParseTuple(args, "O!", getIStrListType(), &list);
    zv::IZarvo* zarvo = core(self);
    // Null for an IStrList that a script made by calling the type. It is tested before the core is
    // asked to fill it.
    zv::IStrList* target = getIStrList(list);
    if (!target)
        throw Py::ValueError("IStrList object holds no interface (made by calling its type)");
    zarvo->getCommandLineArgumentsList(target);
    Py_RETURN_NONE;
}

// Returns the arguments as a new Python object, where the list form above fills an object that the
// script brings.
PyObject* IZarvo_getCommandLineArguments(WIZarvo* self)
{
    return StrVectToPyObj(core(self)->getCommandLineArguments());
}

// Scripts do not end the core through its object; the standalone module's exit() does.
PyObject* IZarvo_exitZarvo(WIZarvo*)
{
    // Answers with an error code and not an exception, and does not use core(), so the answer is
    // the same after the core has ended.
    return PyLong_FromLong(ZV_ERR_NOT_SUPPORTED);
}

// Stores an owned reference to type in field and releases what was there. The field must be null
// or a valid reference beforehand.
void setTypeMember(PyObject*& field, PyTypeObject* type)
{
    // The new reference is taken before the old one is released, so storing the type that is
    // already there cannot drop its count to zero in between.
    Py_INCREF(reinterpret_cast<PyObject*>(type));
    Py_XSETREF(field, reinterpret_cast<PyObject*>(type));
}

void IZarvo_init(WIZarvo* self, PyObject*, PyObject*)
{
    // A new object starts without a core and not marked as ended; the pointer is attached
    // separately.
    self->ptr = nullptr;
    self->ended = 0;
    // These three set up types that zvpy_initialize_zarvo_types() does not cover, and must run
    // before their getters below. They run for each object initialised, so they have to tolerate
    // being repeated. The parameter types are initialised there, ahead of the global object.
    initRefBuffTypes();
    initDevInfoType();
    initTpx2AdvStgType();
    setTypeMember(self->RefU32Buff, getRefU32BuffType());
    setTypeMember(self->RefI16Buff, getRefI16BuffType());
    setTypeMember(self->RefDoubleBuff, getRefDoubleBuffType());
    setTypeMember(self->DevInfo, getDevInfoType());
    setTypeMember(self->MpxAcqParams, getMpxAcqParamsType());
    setTypeMember(self->MpxRepeatParams, getMpxRepeatParamsType());
    setTypeMember(self->Mpx2TpParams, getMpx2TpParamsType());
    setTypeMember(self->Mpx3TpParams, getMpx3TpParamsType());
    setTypeMember(self->Tpx3TpParams, getTpx3TpParamsType());
    setTypeMember(self->Tpx2TpParams, getTpx2TpParamsType());
    setTypeMember(self->Tpx2AdvStg, getTpx2AdvStgType());
}

// Gives back the references taken in IZarvo_init(). This has to happen before default_dealloc(),
// which ends the object whose fields are read here.
void IZarvo_dealloc(WIZarvo* self)
{
    Py_CLEAR(self->RefU32Buff);
    Py_CLEAR(self->RefI16Buff);
    Py_CLEAR(self->RefDoubleBuff);
    Py_CLEAR(self->DevInfo);
    Py_CLEAR(self->MpxAcqParams);
    Py_CLEAR(self->MpxRepeatParams);
    Py_CLEAR(self->Mpx2TpParams);
    Py_CLEAR(self->Mpx3TpParams);
    Py_CLEAR(self->Tpx3TpParams);
    Py_CLEAR(self->Tpx2TpParams);
    Py_CLEAR(self->Tpx2AdvStg);
    Py::ObjectDefinition<WIZarvo>::default_dealloc(self);
}

using ZarvoType = WrapperType<zv::IZarvo, WIZarvo>;

// Builds the type's definition on the first call and returns the same one afterwards. It is
// allocated with new and not deleted here, so it is not torn down with the static objects at
// process exit.
ZarvoType& zarvoDef()
{
    static ZarvoType* def = [] {
        auto* d = new ZarvoType("IZarvo", "IZarvo object");
        // Some core functions are registered twice: deviceListMpx2() goes through
        // IZarvo_deviceListOf and returns None, devicesMpx2() goes through IZarvo_devicesOf and
        // returns the devices. An overview of the names a script can call is this chain plus the
        // constants.
        d->_addMethod<&IZarvo_zarvoAPIVersion>("zarvoAPIVersion", "zarvoAPIVersion()")
            ._addMethod<&IZarvo_zarvoVersion>("zarvoVersion", "zarvoVersion()")
            ._addMethod<&IZarvo_logMsg>("logMsg", "logMsg(const char* module, u32 flags, const char* format)")
            ._addMethod<&IZarvo_deviceCount>("deviceCount", "deviceCount()")
            ._addMethod<&IZarvo_refreshDevices>("refreshDevices", "refreshDevices()")
            ._addMethod<&IZarvo_device>("device", "device(DEVID devID)")
            ._addMethod<&IZarvo_deviceListOf<&zv::IZarvo::deviceList>>("deviceList",
                                                                      "deviceList(IPtrList<IDev*>* list)")
            ._addMethod<&IZarvo_deviceListByType>("deviceListByType",
                                                 "deviceListByType(IPtrList<IDev*>* list, int type)")
            ._addMethod<&IZarvo_deviceListOf<&zv::IZarvo::deviceListMpx2>>("deviceListMpx2",
                                                                          "deviceListMpx2(IPtrList<IDev*>* list)")
            ._addMethod<&IZarvo_deviceListOf<&zv::IZarvo::deviceListMpx3>>("deviceListMpx3",
                                                                          "deviceListMpx3(IPtrList<IDev*>* list)")
            ._addMethod<&IZarvo_deviceListOf<&zv::IZarvo::deviceListTpx3>>("deviceListTpx3",
                                                                          "deviceListTpx3(IPtrList<IDev*>* list)")
            ._addMethod<&IZarvo_deviceListOf<&zv::IZarvo::deviceListTpx2>>("deviceListTpx2",
                                                                          "deviceListTpx2(IPtrList<IDev*>* list)")
            ._addMethod<&IZarvo_plugin>("plugin", "plugin(const char* pluginName)")
            ._addMethod<&IZarvo_createParamMgr>("createParamMgr", "createParamMgr()")
            ._addMethod<&IZarvo_createSettings>("createSettings", "createSettings(const char* fileName, int stgType)")
            ._addMethod<&IZarvo_createPluginSettings>(
                "createPluginSettings", "createPluginSettings(const char* pluginName, IDev* device, int stgType)")
            ._addMethod<&IZarvo_zarvoSettings>("zarvoSettings", "zarvoSettings()")
            ._addMethod<&IZarvo_zarvoMenu>("zarvoMenu", "zarvoMenu()")
            ._addMethod<&IZarvo_dataMgr>("dataMgr", "dataMgr()")
            ._addMethod<&IZarvo_filterMgr>("filterMgr", "filterMgr()")
            ._addMethod<&IZarvo_addMenuItem>(
                "addMenuItem", "addMenuItem(const char* module, const char* itemName, const char* path, u32 flags, "
                               "int index, MenuFuncType func, MENUFUNCPAR par, MENUITEMID* itemID)")
            ._addMethod<&IZarvo_removeMenuItem>("removeMenuItem", "removeMenuItem(MENUITEMID itemID)")
            ._addMethod<&IZarvo_registerEvent>(
                "registerEvent", "registerEvent(const char* name, const EventFunc func, const intptr_t userData)")
            ._addMethod<&IZarvo_unregisterEvent>(
                "unregisterEvent", "unregisterEvent(const char* name, const EventFunc func, const intptr_t userData)")
            ._addMethod<&IZarvo_dir<&zv::IZarvo::configsDir>>("configsDir", "configsDir()")
            ._addMethod<&IZarvo_dir<&zv::IZarvo::logsDir>>("logsDir", "logsDir()")
            ._addMethod<&IZarvo_dir<&zv::IZarvo::appDir>>("appDir", "appDir()")
            ._addMethod<&IZarvo_dir<&zv::IZarvo::appDataDir>>("appDataDir", "appDataDir()")
            ._addMethod<&IZarvo_dir<&zv::IZarvo::factoryDataDir>>("factoryDataDir", "factoryDataDir()")
            ._addMethod<&IZarvo_getCommandLineArgumentsList>("getCommandLineArgumentsList",
                                                            "getCommandLineArgumentsList(IStrList* list)")
            ._addMethod<&IZarvo_devicesOf<&zv::IZarvo::deviceList>>("devices", "devices()")
            ._addMethod<&IZarvo_devicesOf<&zv::IZarvo::deviceListMpx2>>("devicesMpx2", "devicesMpx2()")
            ._addMethod<&IZarvo_devicesOf<&zv::IZarvo::deviceListMpx3>>("devicesMpx3", "devicesMpx3()")
            ._addMethod<&IZarvo_devicesOf<&zv::IZarvo::deviceListTpx3>>("devicesTpx3", "devicesTpx3()")
            ._addMethod<&IZarvo_devicesByType>("devicesByType", "devicesByType(int type)")
            ._addMethod<&IZarvo_plugins>("plugins", "plugins()")
            ._addMethod<&IZarvo_getCommandLineArguments>("getCommandLineArguments", "getCommandLineArguments()")
            ._addMethod<&IZarvo_exitZarvo>("exitZarvo", "exitZarvo()")
            .addMember("RefU32Buff", &WIZarvo::RefU32Buff, "RefU32Buff")
            .addMember("RefI16Buff", &WIZarvo::RefI16Buff, "RefI16Buff")
            .addMember("RefDoubleBuff", &WIZarvo::RefDoubleBuff, "RefDoubleBuff")
            .addMember("DevInfo", &WIZarvo::DevInfo, "DevInfo")
            .addMember("MpxAcqParams", &WIZarvo::MpxAcqParams, "MpxAcqParams")
            .addMember("MpxRepeatParams", &WIZarvo::MpxRepeatParams, "MpxRepeatParams")
            .addMember("Mpx2TpParams", &WIZarvo::Mpx2TpParams, "Mpx2TpParams")
            .addMember("Mpx3TpParams", &WIZarvo::Mpx3TpParams, "Mpx3TpParams")
            .addMember("Tpx3TpParams", &WIZarvo::Tpx3TpParams, "Tpx3TpParams")
            .addMember("Tpx2TpParams", &WIZarvo::Tpx2TpParams, "Tpx2TpParams")
            .addMember("Tpx2AdvStg", &WIZarvo::Tpx2AdvStg, "Tpx2AdvStg");
        d->setInitFunc(&IZarvo_init);
        d->setDeallocFunc(&IZarvo_dealloc);
        // Replaces the default attribute lookup so that the constants are found. It is set while
        // the definition is being built, hence before initIZarvoType() can call initType().
        d->type()->tp_getattro = &IZarvo_getattr;
        return d;
    }();
    return *def;
}

} // namespace

PyObject* createIZarvo(zv::IZarvo* pointer) { return zarvoDef().createAlways(pointer); }
zv::IZarvo* getIZarvo(PyObject* object) { return pointerOf<WIZarvo>(object); }
PyTypeObject* getIZarvoType() { return zarvoDef().type(); }

void initIZarvoType()
{
    // Comes first because it can throw; the type is then not yet initialised.
    buildConstants();
    zarvoDef().initType();
}

// Attaches a core or, with null, marks the object as ended. After a null, core() raises
// ValueError; a later non-null pointer sets ended back to 0 and the same object works again. The
// cast is unchecked, so object must be an IZarvo wrapper.
void setIZarvoPointer(PyObject* object, zv::IZarvo* pointer)
{
    // No object exists before start-up has created it; there is then nothing to update.
    if (object) {
        reinterpret_cast<WIZarvo*>(object)->ptr = pointer;
        reinterpret_cast<WIZarvo*>(object)->ended = pointer ? 0 : 1;
    }
}

void zvpy_initialize_zarvo_types()
{
    // The parameter types must be initialised before the first IZarvo object is made, because
    // IZarvo_init() stores references to them.
    initMpxAcqParamsType();
    initMpxRepeatParamsType();
    initMpx2TpParamsType();
    initMpx3TpParamsType();
    initTpx3TpParamsType();
    initTpx2TpParamsType();
    initIStringType();
    initIStrListType();
    initIByteBuffType();
    initIRefByteBuffType();
    initIParamType();
    initIParamMgrType();
    initIParamSetType();
    initIMetaDataType();
    initIDataType();
    initIMpxFrameType();
    initIMultiMpxFrameType();
    initIBinaryMultiMpxFrameType();
    initIFileTypeType();
    initIZarvoRawDataFileType();
    initIDataFormatType();
    initIDataMgrType();
    initIMenuItemType();
    initIDataFilterType();
    initIDataFilterGroupType();
    initIDataFilterMgrType();
    initIDevType();
    initIMpxDacsType();
    initIMpxPixCfgType();
    initIDevMpxType();
    initIMpx2MxrPixCfgType();
    initIMpx2TpxPixCfgType();
    initITpxPixelsType();
    initIDevMpx2Type();
    initIMpx3PixCfgType();
    initIDevMpx3Type();
    initITpx3PixCfgType();
    initITpx3PixelsType();
    initITpx3ClustersType();
    initIDevTpx3Type();
    initITpx2PixCfgType();
    initIDevTpx2Type();
    initIDevFileType();
    initIDevMotorType();
    initIDevXrayType();
    initIDevKilovoltType();
    initIPluginType();
    initISettingsType();
    initISettingsBinType();
    initIExtSettingsType();
    // Also builds the constants dict, so constants resolve from the first object on.
    initIZarvoType();
}

PyObject* zvpy_initializeZarvoApiAndGetZarvoObj(zv::IZarvo* zarvo)
{
    // The order matters: types have to be ready before createIZarvo() makes an object of one, and
    // the global object is in place before zvpy_publishIntf() runs.
    globalZarvo = zarvo;
    zvpy_initialize_zarvo_types();
    globalZarvoObj = createIZarvo(zarvo);
    zvpy_publishIntf();
    // The caller gets the very pointer kept in globalZarvoObj; no extra reference is counted for
    // it.
    return globalZarvoObj;
}

// Leaves constantsDict null, so later "ZV_" lookups take the generic path without touching freed
// memory, and buildConstants() can fill a new dict.
void zvpy_releaseConstants() { Py_CLEAR(constantsDict); }

// Null tells the binding that the core has ended, non-null that one is running again. Existing
// script references to the global object follow the change, since the object itself stays the
// same.
void zvpy_setIZarvo(zv::IZarvo* zarvo)
{
    globalZarvo = zarvo;
    setIZarvoPointer(globalZarvoObj, zarvo);
}

} // namespace zvpy
