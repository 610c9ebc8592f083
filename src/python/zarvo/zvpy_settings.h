// Python types of plug-ins and settings stores: IPlugin, ISettings, ISettingsBin and
// IExtSettings, and the passing of private interfaces to the Python types that extension
// modules register. Everything here runs with the GIL held.
#pragma once

#include "zvpy_wrapper.h"

#include "zv/IObject.h"
#include "zv/ISettings.h"
#include "zv/IZvPlugin.h"

namespace zvpy {

PyObject* createIPlugin(zv::IPlugin* pointer);
zv::IPlugin* getIPlugin(PyObject* object);
PyTypeObject* getIPluginType();
void initIPluginType();
PyObject* IPluginVectToPyObj(const std::vector<zv::IPlugin*>& plugins);

// A store made for the script (destroy() ends it).
PyObject* createISettings(zv::ISettings* pointer);
// A store that its owner keeps (the core's main store, a device's user settings): destroy()
// is refused.
PyObject* createISettingsHeld(zv::ISettings* pointer);
zv::ISettings* getISettings(PyObject* object);
PyTypeObject* getISettingsType();
void initISettingsType();

PyObject* createISettingsBin(zv::ISettingsBin* pointer);
PyObject* createISettingsBinHeld(zv::ISettingsBin* pointer);
zv::ISettingsBin* getISettingsBin(PyObject* object);
PyTypeObject* getISettingsBinType();
void initISettingsBinType();

PyObject* createIExtSettings(zv::IExtSettings* pointer);
zv::IExtSettings* getIExtSettings(PyObject* object);
PyTypeObject* getIExtSettingsType();
void initIExtSettingsType();

// Private interfaces: registerIObject stores the type (one reference consumed) under the
// identifier in the dict "__iddict" of __main__; createIObject calls the type registered for
// the interface's identifier with an unnamed capsule of the pointer, and gives None for a
// null pointer, a missing dict or an identifier nobody registered.
void registerIObject(uint32_t id, PyTypeObject* type);
PyObject* createIObject(zv::IObject* pointer);

} // namespace zvpy
