// What the private-interface modules have in common: each exposes one interface of a
// plug-in, filter or device as one Python type, registered with the core binding under the
// interface's object id, so that privateInterface() of a binding object answers an
// instance of it. The instance holds the interface pointer and never owns it.
//
// A module supplies its type object, method table and module definition and calls
// privwrap::createModule from its PyInit_ entry; its methods take their interface with
// privwrap::target and convert devices, frames, strings and list buffers through the
// binding's table gZvPyIntf, which each module defines.
#pragma once

#include "zvpy_extension.h"

#include <cstdint>

namespace privwrap {

// The instance record: the Python object header and the borrowed interface pointer, null
// until the initialiser stores one.
template <class Intf>
struct Object {
    PyObject_HEAD
    Intf* intf;
};

// The interface an instance holds, or null with RuntimeError: when it holds none (made by
// __new__ alone, or after a failed __init__), or when the binding's table has left __main__
// (the core stopped, so the plug-in or device behind the pointer may be gone).
template <class Intf>
Intf* target(PyObject* self)
{
    Intf* intf = reinterpret_cast<Object<Intf>*>(self)->intf;
    if (!intf) {
        PyErr_Format(PyExc_RuntimeError, "%s object holds no interface", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    PyObject* main = PyImport_AddModule("__main__"); // borrowed
    if (!main || !PyObject_HasAttrString(main, "__zarvopyintf")) {
        PyErr_Format(PyExc_RuntimeError, "%s object: its core has stopped", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return intf;
}

// The initialiser: exactly one positional argument, the capsule (without name) that the
// binding's createIObject makes around the interface. Keywords are not looked at.
template <class Intf>
int init(PyObject* self, PyObject* args, PyObject*)
{
    auto* object = reinterpret_cast<Object<Intf>*>(self);
    object->intf = nullptr;
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O", &capsule))
        return -1;
    void* pointer = PyCapsule_GetPointer(capsule, nullptr);
    if (!pointer)
        return -1;
    // The registry maps the interface's object id to this type, so the object is this
    // interface.
    object->intf = static_cast<Intf*>(static_cast<zv::IObject*>(pointer));
    return 0;
}

inline void dealloc(PyObject* self)
{
    Py_TYPE(self)->tp_free(self);
}

// Fills the type object of an interface type: the name, "<name> object" as its doc, the
// instance record, derivable, with the module's methods.
template <class Intf>
void defineType(PyTypeObject& type, const char* name, const char* doc, PyMethodDef* methods)
{
    type.tp_name = name;
    type.tp_doc = doc;
    type.tp_basicsize = sizeof(Object<Intf>);
    type.tp_itemsize = 0;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type.tp_init = &init<Intf>;
    type.tp_dealloc = &dealloc;
    type.tp_methods = methods;
}

// Readies the type once (guarded by tp_new) and registers it under id; the registry takes
// the reference the module took. False with the Python error when readying fails.
inline bool registerType(PyTypeObject& type, uint32_t id)
{
    if (!type.tp_new) {
        type.tp_new = PyType_GenericNew;
        if (PyType_Ready(&type) < 0) {
            type.tp_new = nullptr;
            return false;
        }
    }
    Py_INCREF(&type);
    gZvPyIntf->registerIObject(id, &type);
    if (PyErr_Occurred())
        return false;
    return true;
}

// The module entry: the binding's table from __main__ (ImportError when the core has not
// published it yet; the import is then not cached, so importing after the core started
// works), the module, and the module's type readied and registered by initType. Null with
// the Python error when a step fails.
inline PyObject* createModule(PyModuleDef& def, bool (*initType)())
{
    IZarvoPyIntf* table = zvpyImportIntf(def.m_name);
    if (!table)
        return nullptr;
    gZvPyIntf = table;
    PyObject* module = PyModule_Create2(&def, 1013);
    if (!module)
        return nullptr;
    if (!initType()) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

inline PyModuleDef moduleDef(const char* name, const char* doc)
{
    PyModuleDef def{};
    def.m_base = PyModuleDef_HEAD_INIT;
    def.m_name = name;
    def.m_doc = doc;
    def.m_size = -1;
    return def;
}

// A list of integers as a byte array for the call, and back: the items cut to 8 bits on the
// way in, written back as signed values (-128 to 127) on the way out. A list shorter than
// the call needs is refused with ValueError before anything is converted.
class CharList
{
public:
    explicit CharList(PyObject* list) : m_list(list) {}
    ~CharList() { release(); }
    CharList(const CharList&) = delete;
    CharList& operator=(const CharList&) = delete;

    // True when the list holds at least needed items; else ValueError naming the argument.
    bool check(const char* name, unsigned long long needed) const
    {
        const Py_ssize_t size = PyList_Size(m_list);
        if (size < 0)
            return false;
        if (static_cast<unsigned long long>(size) < needed) {
            PyErr_Format(PyExc_ValueError, "%s holds %zd items, %llu needed", name, size, needed);
            return false;
        }
        return true;
    }
    // Converts the list; false with the binding's TypeError for an item that is not an int.
    bool convert()
    {
        m_data = gZvPyIntf->getCharBuff(m_list);
        return m_data != nullptr || !PyErr_Occurred();
    }
    char* data() const { return m_data; }
    // Writes the array back into the list and frees it (done at the end of the object at the
    // latest).
    void release()
    {
        if (m_data)
            gZvPyIntf->deleteCharBuff(m_list, m_data);
        m_data = nullptr;
    }

private:
    PyObject* m_list;
    char* m_data = nullptr;
};

// The frame behind a binding frame the parser has type-checked; false with the binding's
// error.
inline bool toFrame(PyObject* object, zv::IMpxFrame** frame)
{
    *frame = gZvPyIntf->getIMpxFrame(object);
    return *frame || !PyErr_Occurred();
}

// The opening of a method whose first argument is a device: the interface as intf, the
// device as dev (looked up and held until the method returns), the values after it parsed
// with format into the given addresses. Returns null from the method on any failure.
#define PRIVWRAP_DEVICE_CALL(Intf, format, ...)                                                    \
    Intf* intf = privwrap::target<Intf>(self);                                                     \
    if (!intf)                                                                                    \
        return nullptr;                                                                           \
    ZvPyDevice dev;                                                                               \
    if (!PyArg_ParseTuple(args, "O&" format, &zvpyDeviceArg, &dev, ##__VA_ARGS__))                \
        return nullptr;

// Runs an interface call without the interpreter lock: the plug-ins hand much of their work
// to the GUI thread and wait for it, and the GUI thread may need the lock meanwhile (a Python
// event handler, a script the scripting plug-in runs there). The call gets only C values and
// arrays of the method's own.
template <typename F>
auto unlocked(F&& call) -> decltype(call())
{
    struct Release {
        PyThreadState* state = PyEval_SaveThread();
        ~Release() { PyEval_RestoreThread(state); }
    } release;
    return call();
}

inline PyObject* boolResult(bool value)
{
    return PyLong_FromLong(value ? 1 : 0);
}

// Methods without arguments (any given are ignored): the operation's int, or its bool as 0
// or 1. Op is a member of Intf or of a base of it.
template <class Intf, auto Op>
PyObject* noArgsInt(PyObject* self, PyObject*)
{
    Intf* intf = target<Intf>(self);
    return intf ? PyLong_FromLong(privwrap::unlocked([&] { return (intf->*Op)(); })) : nullptr;
}
template <class Intf, auto Op>
PyObject* noArgsBool(PyObject* self, PyObject*)
{
    Intf* intf = target<Intf>(self);
    return intf ? boolResult(privwrap::unlocked([&] { return (intf->*Op)(); })) : nullptr;
}
// A type object before defineType fills it: no fields, one reference (the static object's).
inline PyTypeObject newType()
{
    PyTypeObject type{};
    Py_SET_REFCNT(&type, 1);
    return type;
}

// One flag ("i", non-zero is true) to an operation without result.
template <class Intf, auto Op>
PyObject* setFlag(PyObject* self, PyObject* args)
{
    Intf* intf = target<Intf>(self);
    if (!intf)
        return nullptr;
    int flag = 0;
    if (!PyArg_ParseTuple(args, "i", &flag))
        return nullptr;
    privwrap::unlocked([&] { return (intf->*Op)(flag != 0); });
    Py_RETURN_NONE;
}
// One text ("s") to an int operation.
template <class Intf, auto Op>
PyObject* textInt(PyObject* self, PyObject* args)
{
    Intf* intf = target<Intf>(self);
    if (!intf)
        return nullptr;
    const char* text = nullptr;
    if (!PyArg_ParseTuple(args, "s", &text))
        return nullptr;
    return PyLong_FromLong(privwrap::unlocked([&] { return (intf->*Op)(text); }));
}

} // namespace privwrap

// The definitions every module makes: the binding's table gZvPyIntf, the type object
// <Intf>Type, the module definition, get<Intf> (the pointer an instance holds, unchecked),
// get<Intf>Type, init<Intf> (readies and registers the type) and the entry PyInit_<Module>.
// Methods names the module's method table, declared before.
#define PRIVWRAP_MODULE(Module, Intf, Methods, Id)                                                 \
    IZarvoPyIntf* gZvPyIntf = nullptr;                                                            \
    namespace {                                                                                   \
    PyTypeObject Intf##Type = privwrap::newType();                                                \
    PyModuleDef Intf##ModuleDef = privwrap::moduleDef(#Module, "This module provides an interface to " #Module); \
    }                                                                                             \
    Intf* get##Intf(PyObject* object) { return reinterpret_cast<privwrap::Object<Intf>*>(object)->intf; } \
    PyTypeObject* get##Intf##Type() { return &Intf##Type; }                                       \
    bool init##Intf()                                                                             \
    {                                                                                             \
        privwrap::defineType<Intf>(Intf##Type, #Intf, #Intf " object", Methods);                  \
        return privwrap::registerType(Intf##Type, Id);                                            \
    }                                                                                             \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##Module()                 \
    {                                                                                             \
        return privwrap::createModule(Intf##ModuleDef, &init##Intf);                              \
    }
