// Pixel data of the chip families as Python types: ITpxPixels (Timepix pixel lists),
// ITpx3Pixels (Timepix3 pixel events) and ITpx3Clusters (Timepix3 events in clusters).
// Events cross into Python as plain lists built from a private copy taken for each call.
// Everything here runs with the GIL held.
#pragma once

#include "zvpy_wrapper.h"

#include "zv/ITpx3Clusters.h"
#include "zv/ITpx3Pixels.h"
#include "zv/ITpxPixels.h"

namespace zvpy {

PyObject* createITpxPixels(zv::ITpxPixels* pointer);
zv::ITpxPixels* getITpxPixels(PyObject* object);
PyTypeObject* getITpxPixelsType();
void initITpxPixelsType();

PyObject* createITpx3Pixels(zv::ITpx3Pixels* pointer);
zv::ITpx3Pixels* getITpx3Pixels(PyObject* object);
PyTypeObject* getITpx3PixelsType();
void initITpx3PixelsType();

PyObject* createITpx3Clusters(zv::ITpx3Clusters* pointer);
zv::ITpx3Clusters* getITpx3Clusters(PyObject* object);
PyTypeObject* getITpx3ClustersType();
void initITpx3ClustersType();

// The events as [[index], [toa], [tot]]: ToA in ns with negative values as 0.0, ToT cut
// toward zero to a whole number (as a float); None when the copy fails.
PyObject* tpx3PixelLists(zv::ITpx3Pixels* pixels);

} // namespace zvpy
