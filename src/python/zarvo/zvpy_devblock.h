// The device block: the 38 methods with which every device type's method table begins, as
// one template over the device interface (IDev or an interface derived from it) and its
// wrapper layout. The device types add their own methods after addDevBlock. Everything here
// runs with the GIL held.
#pragma once

#include "zvpy_release.h"
#include "zvpy_callbacks.h"
#include "zvpy_containers.h"
#include "zvpy_menu.h"
#include "zvpy_params.h"
#include "zvpy_records.h"
#include "zvpy_settings.h"

#include "zv/IDev.h"
#include "zverrors.h"

namespace zvpy {

namespace devblock {

// Functions that take only self, like this one, get their Python calling form from anyArgs in the
// table below. The core's int goes back unchanged, so a script must test the code itself; a
// refusal raises nothing here.
template <typename Obj>
PyObject* restartDevice(Obj* self) { return PyLong_FromLong(iface(self)->restartDevice()); }
template <typename Obj>
PyObject* deviceType(Obj* self) { return PyLong_FromLong(iface(self)->deviceType()); }

// The O! format admits only a DevInfo object, so getDevInfo is never handed another type. The core
// gets the structure behind that object and the script gets the core's code.
template <typename Obj>
PyObject* deviceInfo(Obj* self, PyObject* args)
{
    PyObject* info = nullptr;
    Py::ArgParseTuple(args, "O!", getDevInfoType(), &info);
    return PyLong_FromLong(iface(self)->deviceInfo(getDevInfo(info)));
}

// The bool is turned into an int, so scripts see 1 or 0 and not True or False; flag does the same
// for the other yes-or-no methods.
template <typename Obj>
PyObject* isBusy(Obj* self) { return PyLong_FromLong(iface(self)->isBusy() ? 1 : 0); }

// The core is called without the GIL, as for the core object's events: a listener running
// on a device thread inside the device's locks waits for the GIL and must be able to finish.
template <typename Obj>
PyObject* registerEvent(Obj* self, PyObject* args)
{
    const char* name = nullptr;
    PyObject* func = nullptr;
    PyObject* user = nullptr;
    Py::ArgParseTuple(args, "sO!O!", &name, getEventFuncType(), &func, getIntptrtType(), &user);
    auto device = iface(self);
    // The function pointer is both passed to the core and made part of the key, so it is fetched
    // once and used for both.
    const EventFunc function = getEventFunc(func);
    // The key joins device, event name and function. The same user object registered for two
    // events therefore has two keys, and unregisterEvent must be given the same name and function
    // to arrive at the same one.
    const long datum =
        getIntptrtReg(user, registrationKey(rawOf(device), name, reinterpret_cast<const void*>(function)));
    // The lambda touches no Python object, which it may not do without the GIL. The text behind
    // name belongs to the argument tuple, which the caller keeps alive during the call.
    const int rc = withoutGil([&] { return device->registerEvent(name, function, datum); });
    // The datum had to exist before the call, because the core takes it as an argument. When the
    // core refuses, nothing will ever unregister it, so it is dropped here, with the GIL held
    // again.
    if (rc < 0)
        dropReg(datum);
    return PyLong_FromLong(rc);
}

template <typename Obj>
PyObject* unregisterEvent(Obj* self, PyObject* args)
{
    const char* name = nullptr;
    PyObject* func = nullptr;
    PyObject* user = nullptr;
    Py::ArgParseTuple(args, "sO!O!", &name, getEventFuncType(), &func, getIntptrtType(), &user);
    auto device = iface(self);
    const EventFunc function = getEventFunc(func);
    // Builds the key exactly as registerEvent does, so that the datum found is the one the core
    // was given at registration. The core needs that same value to recognise the listener.
    const long datum =
        getIntptrtUnreg(user, registrationKey(rawOf(device), name, reinterpret_cast<const void*>(function)));
    const int rc = withoutGil([&] { return device->unregisterEvent(name, function, datum); });
    // Runs on success and on failure alike and is given the code, since whether the datum can go
    // depends on whether the core let go of the listener. It must follow the core call, during
    // which a listener may still use the datum.
    finishUnreg(datum, rc);
    return PyLong_FromLong(rc);
}

// Methods that fill the caller's IString: the core's code (or None for Void).
template <typename Obj, int (zv::IDev::*Op)(zv::IString*), bool Void = false>
PyObject* toIString(Obj* self, PyObject* args)
{
    // The script's IString object is itself the output: the core writes through the pointer that
    // live takes from it, so there is no copying back. In the table below Void is set just for
    // defaultConfigFileNameString.
    PyObject* text = nullptr;
    Py::ArgParseTuple(args, "O!", getIStringType(), &text);
    auto device = iface(self);
    const int rc = (rawOf(device)->*Op)(live<zv::IString>(text));
    if constexpr (Void)
        Py_RETURN_NONE;
    else
        return PyLong_FromLong(rc);
}

// Methods that answer the text as a str (the code is not looked at).
template <typename Obj, int (zv::IDev::*Op)(zv::IString*)>
PyObject* text(Obj* self)
{
    auto device = iface(self);
    zv::String value;
    (rawOf(device)->*Op)(&value);
    // PyUnicode_FromString needs a non-null pointer, so a null text becomes an empty str. The
    // bytes must be UTF-8; otherwise it returns null with an exception set, which passes on to the
    // script.
    return PyUnicode_FromString(value.get() ? value.get() : "");
}

// The last error's text: given an IString, fills it and answers the core's code; called
// without one (as scripts read it in a failure branch), answers the text as a str.
template <typename Obj>
PyObject* lastErrorString(Obj* self, PyObject* args)
{
    // The tuple check comes first because PyTuple_GET_SIZE does no checking of its own. With no
    // arguments the size is 0 and a str is returned; with one IString the size is 1 and toIString
    // fills it; other argument lists are left to the parser in toIString.
    if (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 0)
        return text<Obj, &zv::IDev::lastErrorString>(self);
    return toIString<Obj, &zv::IDev::lastErrorString>(self, args);
}

// Op is a member of IDev, so the derived interface is first converted to IDev. One template thus
// serves all the device types and every method that takes nothing and answers an int.
template <typename Obj, int (zv::IDev::*Op)()>
PyObject* code(Obj* self) { return PyLong_FromLong((static_cast<zv::IDev*>(iface(self).get())->*Op)()); }

template <typename Obj, bool (zv::IDev::*Op)()>
PyObject* flag(Obj* self) { return PyLong_FromLong((static_cast<zv::IDev*>(iface(self).get())->*Op)() ? 1 : 0); }

// The i format takes any Python int, True and False included, and every non-zero value means
// force: 1 and 2 act alike.
template <typename Obj>
PyObject* unlockDevice(Obj* self, PyObject* args)
{
    int force = 0;
    Py::ArgParseTuple(args, "i", &force);
    return PyLong_FromLong(iface(self)->unlockDevice(force != 0));
}

template <typename Obj>
PyObject* parameters(Obj* self)
{
    auto device = iface(self);
    // The parameter manager is the device's own, so its Python object is bound to the device's
    // owner. The device is kept in a local because both the manager and the owner are taken from
    // it.
    return ownedBy(createIParamMgrHeld(device->parameters()), deviceOwner(device));
}

// The path points into the UTF-8 buffer of the str argument and is valid for the length of this
// call. The s format refuses None and text with an embedded null character.
template <typename Obj, int (zv::IDev::*Op)(const char*)>
PyObject* withPath(Obj* self, PyObject* args)
{
    const char* path = nullptr;
    Py::ArgParseTuple(args, "s", &path);
    return PyLong_FromLong((static_cast<zv::IDev*>(iface(self).get())->*Op)(path));
}

// Serves both loading and saving: Op alone decides whether the settings object is read or written.
template <typename Obj, int (zv::IDev::*Op)(zv::ISettings*)>
PyObject* withSettings(Obj* self, PyObject* args)
{
    PyObject* settings = nullptr;
    Py::ArgParseTuple(args, "O!", getISettingsType(), &settings);
    auto device = iface(self);
    return PyLong_FromLong((rawOf(device)->*Op)(live<zv::ISettings>(settings)));
}

template <typename Obj>
PyObject* userSettings(Obj* self)
{
    auto device = iface(self);
    return ownedBy(createISettingsHeld(device->userSettings()), deviceOwner(device));
}
// The object may be of a type a module registered (any Python class): no owner is bound.
template <typename Obj>
PyObject* privateInterface(Obj* self) { return createIObject(iface(self)->privateInterface()); }
template <typename Obj>
PyObject* menu(Obj* self)
{
    auto device = iface(self);
    return ownedBy(createIMenuItem(device->menu()), deviceOwner(device));
}

template <typename Obj>
PyObject* addMenuItem(Obj* self, PyObject* args)
{
    const char* module = nullptr;
    const char* name = nullptr;
    const char* path = nullptr;
    unsigned int flags = 0;
    int index = 0;
    PyObject* func = nullptr;
    PyObject* par = nullptr;
    PyObject* itemId = nullptr;
    Py::ArgParseTuple(args, "sssIiO!O!O!", &module, &name, &path, &flags, &index, getMenuFuncType(), &func,
                      getMenuFuncParType(), &par, getMenuItemIDType(), &itemId);
    auto device = iface(self);
    // The id is an out value: the core writes the new item's id to this storage, and
    // removeMenuItem later takes that number.
    uint32_t* id = getMenuItemID(itemId);
    const int rc = device->addMenuItem(module, name, path, flags, index, getMenuFunc(func), getMenuFuncPar(par), id);
    // Gets both the script's object and the storage, so it must come after the core call, and id
    // may not be used past this line. It runs whatever the code is.
    deleteMenuItemID(itemId, id);
    return PyLong_FromLong(rc);
}

template <typename Obj>
PyObject* removeMenuItem(Obj* self, PyObject* args)
{
    unsigned int id = 0;
    Py::ArgParseTuple(args, "I", &id);
    return PyLong_FromLong(iface(self)->removeMenuItem(id));
}

// The list's bytes, of which the device may use size; written back as 0 to 255.
template <typename Obj, int (zv::IDev::*Op)(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t)>
PyObject* rawData(Obj* self, PyObject* args)
{
    PyObject* list = nullptr;
    unsigned long long size = 0;
    unsigned long long p1 = 0;
    unsigned long long p2 = 0;
    unsigned long long p3 = 0;
    Py::ArgParseTuple(args, "O!KKKK", getByteBuffType(), &list, &size, &p1, &p2, &p3);
    auto device = iface(self);
    // The K format does not check for overflow, so a size of -1 arrives as 18446744073709551615
    // and is refused here like any size beyond the list. The check stands before getByteBuff
    // because that array is given up by hand below, and leaving in between would skip that.
    checkSize(size, static_cast<unsigned long long>(PyList_GET_SIZE(list)), "list");
    unsigned char* array = getByteBuff(list);
    const int rc = (rawOf(device)->*Op)(array, static_cast<uint32_t>(size), p1, p2, p3);
    // Called on failure too, since it both writes the bytes back and ends the array's use.
    deleteByteBuff(list, array);
    return PyLong_FromLong(rc);
}

// Devices belong to the device manager: a script never deletes one.
template <typename Obj>
PyObject* destroy(Obj* self)
{
    auto device = iface(self);
    // For a held object the core's destroy is not reached and the script gets a code, not an
    // exception. The interface is fetched before this test, so iface sees the object in both
    // cases.
    if (self->held)
        return PyLong_FromLong(ZV_ERR_NOT_SUPPORTED);
    return PyLong_FromLong(device->destroy());
}

template <typename Obj>
PyObject* destroyCE(Obj* self)
{
    iface(self)->destroyCE();
    Py_RETURN_NONE;
}

} // namespace devblock

// Appends the 38 methods of the device block to a device type's table.
template <typename Obj, typename Def>
void addDevBlock(Def& d)
{
    using namespace devblock;
    using D = zv::IDev;
    // Each call returns the table, so the calls chain; the word template is needed because the
    // type of d depends on Def. The last five entries, from defaultConfigFileName on, answer a str
    // where their counterparts above fill an IString.
    d.template _addMethod<&anyArgs<Obj, &restartDevice<Obj>>>("restartDevice", "restartDevice()")
        .template _addMethod<&anyArgs<Obj, &deviceType<Obj>>>("deviceType", "deviceType()")
        .template _addMethod<&deviceInfo<Obj>>("deviceInfo", "deviceInfo(DevInfo* devInfo)")
        .template _addMethod<&anyArgs<Obj, &isBusy<Obj>>>("isBusy", "isBusy()")
        .template _addMethod<&registerEvent<Obj>>(
            "registerEvent", "registerEvent(const char* name, const EventFunc func, const intptr_t userData)")
        .template _addMethod<&unregisterEvent<Obj>>(
            "unregisterEvent", "unregisterEvent(const char* name, const EventFunc func, const intptr_t userData)")
        .template _addMethod<&toIString<Obj, &D::fullNameStr>>("fullNameStr", "fullNameStr(IString* name)")
        .template _addMethod<&toIString<Obj, &D::deviceIDStr>>("deviceIDStr", "deviceIDStr(IString* id)")
        .template _addMethod<&anyArgs<Obj, &code<Obj, &D::lockDevice>>>("lockDevice", "lockDevice()")
        .template _addMethod<&unlockDevice<Obj>>("unlockDevice", "unlockDevice(bool force)")
        .template _addMethod<&anyArgs<Obj, &flag<Obj, &D::isDeviceLocked>>>("isDeviceLocked", "isDeviceLocked()")
        .template _addMethod<&anyArgs<Obj, &flag<Obj, &D::isConnected>>>("isConnected", "isConnected()")
        .template _addMethod<&anyArgs<Obj, &code<Obj, &D::reconnect>>>("reconnect", "reconnect()")
        .template _addMethod<&anyArgs<Obj, &parameters<Obj>>>("parameters", "parameters()")
        .template _addMethod<&anyArgs<Obj, &code<Obj, &D::loadFactoryConfig>>>("loadFactoryConfig", "loadFactoryConfig()")
        .template _addMethod<&withPath<Obj, &D::loadConfigFromFile>>("loadConfigFromFile",
                                                            "loadConfigFromFile(const char* fileName)")
        .template _addMethod<&withPath<Obj, &D::saveConfigToFile>>("saveConfigToFile", "saveConfigToFile(const char* fileName)")
        .template _addMethod<&withSettings<Obj, &D::loadConfigFromSettings>>("loadConfigFromSettings",
                                                                    "loadConfigFromSettings(ISettings* settings)")
        .template _addMethod<&withSettings<Obj, &D::saveConfigToSettings>>("saveConfigToSettings",
                                                                  "saveConfigToSettings(ISettings* settings)")
        .template _addMethod<&toIString<Obj, &D::defaultConfigFileNameString, true>>(
            "defaultConfigFileNameString", "defaultConfigFileNameString(IString* fileName)")
        .template _addMethod<&anyArgs<Obj, &flag<Obj, &D::hasDefaultConfig>>>("hasDefaultConfig", "hasDefaultConfig()")
        .template _addMethod<&anyArgs<Obj, &userSettings<Obj>>>("userSettings", "userSettings()")
        .template _addMethod<&anyArgs<Obj, &privateInterface<Obj>>>("privateInterface", "privateInterface()")
        .template _addMethod<&anyArgs<Obj, &menu<Obj>>>("menu", "menu()")
        .template _addMethod<&addMenuItem<Obj>>("addMenuItem",
                                       "addMenuItem(const char* module, const char* itemName, const char* path, u32 "
                                       "flags, int index, MenuFuncType func, MENUFUNCPAR par, MENUITEMID* itemID)")
        .template _addMethod<&removeMenuItem<Obj>>("removeMenuItem", "removeMenuItem(MENUITEMID itemID)")
        .template _addMethod<&lastErrorString<Obj>>("lastErrorString",
                                                    "lastErrorString(IString* msg) -> int; lastErrorString() -> str")
        .template _addMethod<&toIString<Obj, &D::deviceStatusTextString>>("deviceStatusTextString",
                                                                 "deviceStatusTextString(IString* status)")
        .template _addMethod<&anyArgs<Obj, &code<Obj, &D::deviceStatus>>>("deviceStatus", "deviceStatus()")
        .template _addMethod<&rawData<Obj, &D::sendRawData>>(
            "sendRawData", "sendRawData(byte* data, size_t size, size_t param1, size_t param2, size_t param3)")
        .template _addMethod<&rawData<Obj, &D::receiveRawData>>(
            "receiveRawData", "receiveRawData(byte* data, size_t size, size_t param1, size_t param2, size_t param3)")
        .template _addMethod<&anyArgs<Obj, &destroy<Obj>>>("destroy", "destroy()")
        .template _addMethod<&anyArgs<Obj, &destroyCE<Obj>>>("destroyCE", "destroyCE()")
        .template _addMethod<&anyArgs<Obj, &text<Obj, &D::defaultConfigFileNameString>>>("defaultConfigFileName", "defaultConfigFileName()")
        .template _addMethod<&anyArgs<Obj, &text<Obj, &D::fullNameStr>>>("fullName", "fullName()")
        .template _addMethod<&anyArgs<Obj, &text<Obj, &D::deviceIDStr>>>("deviceID", "deviceID()")
        .template _addMethod<&anyArgs<Obj, &text<Obj, &D::lastErrorString>>>("lastError", "lastError()")
        .template _addMethod<&anyArgs<Obj, &text<Obj, &D::deviceStatusTextString>>>("deviceStatusText", "deviceStatusText()");
}

} // namespace zvpy
