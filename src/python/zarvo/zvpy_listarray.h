// A Python list standing for a native array for the length of one core call: the array is
// made from the list, and on leaving the scope its values are written back into the list and
// it is freed (also when the call is left by an exception). Everything here runs with the GIL
// held.
#pragma once

#include "zvpy_records.h"

namespace zvpy {

template <typename T, T* (*Get)(PyObject*), int (*Delete)(PyObject*, T*)>
class ListArray
{
public:
    explicit ListArray(PyObject* list) : m_list(list), m_array(Get(list)) {}
    ~ListArray()
    {
        // A Python error on its way out stays as it is while the values are written back.
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        Delete(m_list, m_array);
        PyErr_Restore(type, value, traceback);
    }
    ListArray(const ListArray&) = delete;
    ListArray& operator=(const ListArray&) = delete;

    T* data() const { return m_array; }

private:
    PyObject* m_list;
    T* m_array;
};

using ByteArray = ListArray<unsigned char, &getByteBuff, &deleteByteBuff>;
using U16Array = ListArray<unsigned short, &getU16Buff, &deleteU16Buff>;
using U32Array = ListArray<unsigned int, &getU32Buff, &deleteU32Buff>;
using DoubleArray = ListArray<double, &getDoubleBuff, &deleteDoubleBuff>;

// A list read by the core only: its array is freed without writing back.
class ConstDoubleArray
{
public:
    explicit ConstDoubleArray(PyObject* list) : m_list(list), m_array(getDoubleBuff(list)) {}
    ~ConstDoubleArray() { deleteConstDoubleBuff(m_list, m_array); }
    ConstDoubleArray(const ConstDoubleArray&) = delete;
    ConstDoubleArray& operator=(const ConstDoubleArray&) = delete;

    const double* data() const { return m_array; }

private:
    PyObject* m_list;
    const double* m_array;
};

// Refuses, before the core is called, a list shorter than the count of values the core
// reads or writes there (ValueError naming both counts).
inline void checkListLength(PyObject* list, unsigned long long needed, const char* what)
{
    const auto have = static_cast<unsigned long long>(PyList_GET_SIZE(list));
    if (have < needed)
        throw Py::ValueError(fmt::format("{}: the list holds {} items, {} are needed", what, have, needed));
}

} // namespace zvpy
