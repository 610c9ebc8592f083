// The pattern every Python type of a core interface follows: a small Python object that
// borrows one interface pointer, a static type named after the interface ("IStrList", doc
// "IStrList object"), and the functions create<X>, get<X>, get<X>Type and init<X>Type.
// The wrapper never releases what it points to. Everything here runs with the GIL held.
#pragma once

#include "py_object_def.h"

#include <string>
#include <vector>

namespace zvpy {

// The logger name of the binding's types and functions.
inline constexpr const char* kModule = "zarvo";

template <typename I>
struct Wrapper
{
    PyObject_HEAD
    I* ptr;
};

// The definition of one wrapper type; Obj is the object layout (Wrapper<I> or a layout that
// starts like it).
template <typename I, typename Obj = Wrapper<I>>
class WrapperType : public Py::ObjectDefinition<Obj>
{
public:
    WrapperType(const char* name, const char* doc) : Py::ObjectDefinition<Obj>(name, doc, kModule)
    {
        // A type called from Python makes an object without an interface (init clears it).
        this->setInitFunc([](Obj* self, PyObject*, PyObject*) { self->ptr = nullptr; });
    }

    // Readies the type once; later calls only return it.
    PyTypeObject* initType() { return this->ready(); }

    // A new wrapper for the pointer; None for null. The type is called without arguments.
    PyObject* create(I* pointer)
    {
        if (!pointer)
            Py_RETURN_NONE;
        return createAlways(pointer);
    }

    // A new wrapper even for a null pointer (the core object's type does so).
    PyObject* createAlways(I* pointer)
    {
        PyObject* object = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(initType()));
        if (!object)
            return nullptr;
        reinterpret_cast<Obj*>(object)->ptr = pointer;
        return object;
    }
};

// The interface pointer of a wrapper; no type check (the caller parsed it with "O!").
template <typename Obj>
auto pointerOf(PyObject* object)
{
    return reinterpret_cast<Obj*>(object)->ptr;
}

// The wrapper's interface, for a method about to call it. A wrapper made by calling its type
// holds none: ValueError naming the type.
template <typename Obj>
auto iface(Obj* self)
{
    auto pointer = self->ptr;
    if (!pointer)
        throw Py::ValueError(fmt::format("{} object holds no interface (made by calling its type)",
                                         Py_TYPE(reinterpret_cast<PyObject*>(self))->tp_name));
    return pointer;
}

// A new str of a core text; None for a null text.
inline PyObject* textResult(const char* text)
{
    if (!text)
        Py_RETURN_NONE;
    return PyUnicode_FromString(text);
}

// A new list of str, one per text, in order.
PyObject* StrVectToPyObj(const std::vector<std::string>& texts);

} // namespace zvpy
