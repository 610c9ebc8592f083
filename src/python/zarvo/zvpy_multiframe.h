// Python types of multi-frames, IMultiMpxFrame and IBinaryMultiMpxFrame: many frames of one
// size and element type in one buffer, reached one by one through asIMpxFrame(index).
// Everything here runs with the GIL held.
#pragma once

#include "zvpy_wrapper.h"

#include "zv/IMultiMpxFrame.h"

namespace zvpy {

PyObject* createIMultiMpxFrame(zv::IMultiMpxFrame* pointer);
zv::IMultiMpxFrame* getIMultiMpxFrame(PyObject* object);
PyTypeObject* getIMultiMpxFrameType();
void initIMultiMpxFrameType();

PyObject* createIBinaryMultiMpxFrame(zv::IBinaryMultiMpxFrame* pointer);
zv::IBinaryMultiMpxFrame* getIBinaryMultiMpxFrame(PyObject* object);
PyTypeObject* getIBinaryMultiMpxFrameType();
void initIBinaryMultiMpxFrameType();

} // namespace zvpy
