// Python callables as core callbacks. The callable that runs is always the user-data
// argument of the registering operation; the function argument only switches the binding's
// adapter on (None: off). Registrations of named events are kept in a registry, so that a
// script can unregister with the same callable (a bound method taken again from the same
// instance matches too).
#pragma once

#include "zvpy_wrapper.h"

#include <cstdint>
#include <string>

namespace zv {
class IData;
class IParam;
}

namespace zvpy {

using EventFunc = void (*)(long value, long user);
using MenuFunc = void (*)(unsigned long long user);

// A registration: the function (a bound method's function), the bound instance or null, and
// the registered object, of which the record holds one reference. Its address is the user
// datum the core gets.
struct FuncPointer
{
    PyObject* function;
    PyObject* instance;
    PyObject* object;
    // The interpreter the objects belong to (interpreterGeneration at registration).
    uint64_t generation = 0;
    // What the registration was made with besides the object (the core or device, the event
    // and the adapter): one callable registered for several events has a record for each, and
    // an unregistration takes the one of its own event.
    std::string key;
};

// The key of a registration: who took it, for which event, with which adapter.
std::string registrationKey(const void* owner, const char* event, const void* adapter);

// The event adapter, or null for None.
EventFunc getEventFunc(PyObject* function);
PyTypeObject* getEventFuncType();

// Before-save notifications: the adapter, or null for None. It calls the registered object
// with the data object, wrapped by its format.
using BeforeSaveDataEventFunc = void (*)(zv::IData* data, long user);
BeforeSaveDataEventFunc getBeforeSaveDataEventFunc(PyObject* function);
PyTypeObject* getBeforeSaveDataEventFuncType();

// Registration: 0 for None; otherwise a new record in the registry (holding the object),
// under the registration's key.
long getIntptrtReg(PyObject* object, const std::string& key);
// Unregistration: takes the oldest record of this object and key out of the registry and
// answers its address (0 for None or no match). The record stays allocated: the caller hands it to
// finishUnreg once the core has answered.
long getIntptrtUnreg(PyObject* object, const std::string& key);
// After the core's unregistration: with result 0 the core no longer calls the listener and
// the record is freed; otherwise the core may still hold it and the record goes back into
// the registry.
void finishUnreg(long user, int result);
// Takes back a registration that the core refused: the record leaves the registry and is
// freed.
void dropReg(long user);
// The object itself with one new reference that is never given back; 0 for None.
long getIntptrt(PyObject* object);
PyTypeObject* getIntptrtType();

// Menu items: the adapter (the function argument is not looked at) and the parameter (the
// object with one reference kept for the rest of the process).
MenuFunc getMenuFunc(PyObject* function);
unsigned long long getMenuFuncPar(PyObject* object);
PyTypeObject* getMenuFuncType();
PyTypeObject* getMenuFuncParType();

// Parameter read/set notifications: the adapter, or null for None. The user datum is
// getIntptrt's (the callable, kept for the rest of the process). The adapter calls it with a
// new IParam object and the flag (1 before a read, 0 after a set) and answers its int result
// (truncated to 32 bits), 0 for None, -1 without a user datum, and -2 when the callable raised
// or returned no int: that exception is reported and cleared, so the core keeps the old
// value and the script's next call starts clean.
using ParamReadSetFunc = int (*)(zv::IParam* param, bool read, long user);
ParamReadSetFunc getParamReadSetFunc(PyObject* function);
PyTypeObject* getParamReadSetFuncType();

// MENUITEMID* out-value: a one-element buffer set to 0 (null for None); delete writes the
// identifier into item 0 of a non-empty list and frees the buffer.
PyTypeObject* getMenuItemIDType();
uint32_t* getMenuItemID(PyObject* list);
int deleteMenuItemID(PyObject* list, uint32_t* buffer);

// Whether the calling thread runs a Python callable for the core (an event, a before-save
// notification, a menu item, a parameter notification).
bool insideCoreCallback();

// Forgets every registration, for a host whose core has ended and been unloaded: no core
// refers to the records any more, and a later core's registrations must not match them.
void clearRegistrations();

// For a host that finalises its interpreter and may start another one in the same process:
// every callable registered so far dies with the interpreter, while the core still holds the
// user data. The registrations are forgotten (their records stay allocated, as the core may
// still call with them) and the adapters skip them from now on. Call with the GIL held,
// before the finalisation.
void forgetInterpreterRegistrations();
// Counts the interpreters whose registrations were forgotten.
uint64_t interpreterGeneration();

} // namespace zvpy
