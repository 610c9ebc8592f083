// Python types of the core's data-filter chain: IDataFilter, IDataFilterGroup (the filter
// methods repeated, then its own; not a subtype) and IDataFilterMgr. Everything here runs
// with the GIL held.
#pragma once

#include "zvpy_wrapper.h"

#include "zv/IDataFilter.h"

namespace zvpy {

PyObject* createIDataFilter(zv::IDataFilter* pointer);
zv::IDataFilter* getIDataFilter(PyObject* object);
PyTypeObject* getIDataFilterType();
void initIDataFilterType();

PyObject* createIDataFilterGroup(zv::IDataFilterGroup* pointer);
zv::IDataFilterGroup* getIDataFilterGroup(PyObject* object);
PyTypeObject* getIDataFilterGroupType();
void initIDataFilterGroupType();

PyObject* createIDataFilterMgr(zv::IDataFilterMgr* pointer);
zv::IDataFilterMgr* getIDataFilterMgr(PyObject* object);
PyTypeObject* getIDataFilterMgrType();
void initIDataFilterMgrType();

// A new list of IDataFilter objects, in order.
PyObject* IDataFilterVectToPyObj(const std::vector<zv::IDataFilter*>& filters);

} // namespace zvpy
