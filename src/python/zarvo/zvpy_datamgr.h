// Python types of the data manager and the objects it deals in: IFileType, IZarvoRawDataFile,
// IDataFormat and IDataMgr. Everything here runs with the GIL held.
#pragma once

#include "zvpy_wrapper.h"

#include "zv/IDataMgr.h"

namespace zvpy {

PyObject* createIFileType(zv::IFileType* pointer);
zv::IFileType* getIFileType(PyObject* object);
PyTypeObject* getIFileTypeType();
void initIFileTypeType();

PyObject* createIZarvoRawDataFile(zv::IZarvoRawDataFile* pointer);
zv::IZarvoRawDataFile* getIZarvoRawDataFile(PyObject* object);
PyTypeObject* getIZarvoRawDataFileType();
void initIZarvoRawDataFileType();

PyObject* createIDataFormat(zv::IDataFormat* pointer);
zv::IDataFormat* getIDataFormat(PyObject* object);
PyTypeObject* getIDataFormatType();
void initIDataFormatType();

PyObject* createIDataMgr(zv::IDataMgr* pointer);
zv::IDataMgr* getIDataMgr(PyObject* object);
PyTypeObject* getIDataMgrType();
void initIDataMgrType();

// A new list of IFileType objects, one per file type, in order.
PyObject* IFileTypeVectToPyObj(const std::vector<zv::IFileType*>& fileTypes);

} // namespace zvpy
