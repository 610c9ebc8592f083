// Python types of data objects and their metadata items: IData, IMetaData, and IMpxFrame
// with the frame methods. Everything here runs with the GIL held.
#pragma once

#include <functional>

#include "zvpy_wrapper.h"

#include "zv/IData.h"
#include "zv/IMetaData.h"

namespace zv {
class IMpxFrame;
}

// The second line of the save calls' doc strings: what saving to an existing file does.
#define ZVPY_SAVE_EXISTING_DOC                                                                   \
    "\nAn existing file is appended to by .h5, .zmf, .clog, .plog, .t3p, .t3pa and .t3r (the "  \
    "frames or events follow those it holds) and replaced by .txt, .zbf and .png; a .bmf file is " \
    "replaced by an object's first save and appended to by its later ones."

namespace zvpy {

PyObject* createIData(zv::IData* pointer);
zv::IData* getIData(PyObject* object);
PyTypeObject* getIDataType();
void initIDataType();

PyObject* createIMetaData(zv::IMetaData* pointer);
zv::IMetaData* getIMetaData(PyObject* object);
PyTypeObject* getIMetaDataType();
void initIMetaDataType();

PyObject* createIMpxFrame(zv::IMpxFrame* pointer);
zv::IMpxFrame* getIMpxFrame(PyObject* object);
PyTypeObject* getIMpxFrameType();
void initIMpxFrameType();
// A new list of IMpxFrame objects, one per frame, in order.
PyObject* IMpxFrameVectToPyObj(const std::vector<zv::IMpxFrame*>& frames);

// The data object is about to be freed through the binding (destroy, the last decRefCount):
// every wrapper of it, of its metadata and of its sub-frames (theirs too) made so far goes
// stale.
void noteDataGone(zv::IData* data);

// The IData view of a data object (asIData): goes stale with the object when that was handed
// to a callback that is still running.
PyObject* dataView(zv::IData* data);

// The data object as an object of the Python type of its data format; None for null.
PyObject* GetIData(zv::IData* pointer);

// Adds a metadata item whose value is a Python int, float, str or list of ints or floats,
// converted to elements of the type code (0 to 11): the core's code; -1 for an empty list;
// ZV_ERR_INVALID_ARG for a type code outside 0 to 11 (the core is not called then). Any other
// kind of value adds an item without data. The data object is asked for after the values were
// converted (their conversions run Python code, which may take it away).
int addMetaDataFromPy(const std::function<zv::IData*()>& data, const char* name, const char* desc, int type,
                      PyObject* value);

} // namespace zvpy
