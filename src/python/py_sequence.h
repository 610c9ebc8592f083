// The items of a Python sequence argument, frozen for the length of one call. Converting an
// item (its __index__, __float__, __str__, a property, its __del__) may run Python code that
// changes or empties the list it came from; items read straight out of the list would then be
// freed or past the list's end. The holder keeps a tuple of its own with a reference to every
// item, made before the first item is read, so every item stays alive and every index stays
// valid whatever the script's objects do meanwhile. Needs the GIL held.
#pragma once

#include "py_exceptions.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace Py {

class FrozenItems
{
public:
    // A list (or list subclass) or a tuple is copied as it is; any other iterable is read
    // into a list of this holder's own when anySequence is true (TypeError "<what>: expected
    // a list" otherwise, and for an object that is not iterable).
    explicit FrozenItems(PyObject* object, const char* what = "expected a list", bool anySequence = true)
    {
        if (object && PyList_Check(object)) {
            m_items = PyList_AsTuple(object);
        } else if (object && PyTuple_Check(object)) {
            Py_INCREF(object);
            m_items = object;
        } else if (object && anySequence && (Py_TYPE(object)->tp_iter || PySequence_Check(object))) {
            m_items = PySequence_Tuple(object);
        } else {
            PyErr_SetString(PyExc_TypeError, what);
        }
        if (!m_items)
            throw PyError(what);
    }
    ~FrozenItems() { Py_XDECREF(m_items); }
    FrozenItems(const FrozenItems&) = delete;
    FrozenItems& operator=(const FrozenItems&) = delete;

    Py_ssize_t size() const { return PyTuple_GET_SIZE(m_items); }
    // Borrowed from the holder's tuple: valid as long as the holder.
    PyObject* operator[](Py_ssize_t index) const { return PyTuple_GET_ITEM(m_items, index); }
    PyObject* tuple() const { return m_items; }

private:
    PyObject* m_items = nullptr;
};

} // namespace Py
