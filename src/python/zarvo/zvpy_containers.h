// Python types of the core's text and buffer containers: IString, IStrList, IByteBuff and
// IRefByteBuff. Scripts receive them from other modules; the binding makes none itself.
#pragma once

#include "zvpy_wrapper.h"

#include "zv/IDataBuff.h"
#include "zv/containers.h"

namespace zvpy {

PyObject* createIString(zv::IString* pointer);
zv::IString* getIString(PyObject* object);
PyTypeObject* getIStringType();
void initIStringType();

PyObject* createIStrList(zv::IStrList* pointer);
zv::IStrList* getIStrList(PyObject* object);
PyTypeObject* getIStrListType();
void initIStrListType();

PyObject* createIByteBuff(zv::IByteBuff* pointer);
zv::IByteBuff* getIByteBuff(PyObject* object);
PyTypeObject* getIByteBuffType();
void initIByteBuffType();

PyObject* createIRefByteBuff(zv::IRefByteBuff* pointer);
zv::IRefByteBuff* getIRefByteBuff(PyObject* object);
PyTypeObject* getIRefByteBuffType();
void initIRefByteBuffType();

} // namespace zvpy
