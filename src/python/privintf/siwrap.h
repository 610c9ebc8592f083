// The nine spectral-imaging methods that the spectral-imaging plug-in and the measurement
// plug-in offer with the same arguments and meaning: one method table for either interface.
#pragma once

#include "privwrap.h"

namespace siwrap {

// Intf must offer siStart with the device, two doubles, a text and a bool. A table for an
// interface without a fitting method does not compile.
template <class Intf>
PyObject* siStart(PyObject* self, PyObject* args)
{
    double acqTime = 0.0;
    double measTime = 0.0;
    // The text belongs to the string in args and lives as long as this call. The format s raises
    // TypeError for None, so a string has to be given.
    const char* output = nullptr;
    int process = 0;
    PRIVWRAP_DEVICE_CALL(Intf, "ddsi", &acqTime, &measTime, &output, &process)
    return PyLong_FromLong(privwrap::unlocked([&] {
        // An example: (0.5, 60, "out", 1) arrives as 0.5, 60.0, the text and true.
        return intf->siStart(dev, acqTime, measTime, output, process != 0);
    }));
}

template <class Intf>
PyObject* siStop(PyObject* self, PyObject* args)
{
    PRIVWRAP_DEVICE_CALL(Intf, "")
    return PyLong_FromLong(privwrap::unlocked([&] { return intf->siStop(dev); }));
}

// Answers through boolResult, unlike the neighbouring calls, which return the interface's int
// unchanged.
template <class Intf>
PyObject* siIsRunning(PyObject* self, PyObject* args)
{
    PRIVWRAP_DEVICE_CALL(Intf, "")
    return privwrap::boolResult(privwrap::unlocked([&] { return intf->siIsRunning(dev); }));
}

// Both texts are required. The first is the path to replay and the second the output; they have
// the same type, so swapping them would compile unnoticed.
template <class Intf>
PyObject* siReplayData(PyObject* self, PyObject* args)
{
    const char* path = nullptr;
    const char* output = nullptr;
    PRIVWRAP_DEVICE_CALL(Intf, "ss", &path, &output)
    return PyLong_FromLong(privwrap::unlocked([&] { return intf->siReplayData(dev, path, output); }));
}

template <class Intf>
PyObject* siSaveFrames(PyObject* self, PyObject* args)
{
    const char* path = nullptr;
    // Read as a signed int, so a value above 2147483647 raises OverflowError instead of wrapping.
    int flags = 0;
    PRIVWRAP_DEVICE_CALL(Intf, "si", &path, &flags)
    return PyLong_FromLong(privwrap::unlocked([&] { return intf->siSaveFrames(dev, path, flags); }));
}

// The zoom factor is handed on as given, without a range check here, while the correction is
// reduced to a bool.
template <class Intf>
PyObject* siSaveSumFrame(PyObject* self, PyObject* args)
{
    const char* path = nullptr;
    int zoom = 0;
    int correction = 0;
    PRIVWRAP_DEVICE_CALL(Intf, "sii", &path, &zoom, &correction)
    return PyLong_FromLong(privwrap::unlocked([&] {
        return intf->siSaveSumFrame(dev, path, zoom, correction != 0);
    }));
}

template <class Intf>
PyObject* siSaveSpectra(PyObject* self, PyObject* args)
{
    const char* path = nullptr;
    PRIVWRAP_DEVICE_CALL(Intf, "s", &path)
    return PyLong_FromLong(privwrap::unlocked([&] { return intf->siSaveSpectra(dev, path); }));
}

// The five values after the device are passed on in the script's order. With (5, 50, 90, 2, 1) the
// interface gets 5.0, 50.0, 90, 2 and true. Neither the order of the limits nor the bin count is
// checked here.
template <class Intf>
PyObject* siSetParameters(PyObject* self, PyObject* args)
{
    double from = 0.0;
    double to = 0.0;
    int bins = 0;
    int subPix = 0;
    int correction = 0;
    PRIVWRAP_DEVICE_CALL(Intf, "ddiii", &from, &to, &bins, &subPix, &correction)
    return PyLong_FromLong(privwrap::unlocked([&] {
        return intf->siSetParameters(dev, from, to, bins, subPix, correction != 0);
    }));
}

template <class Intf>
PyObject* siSetMaskNoisyPixels(PyObject* self, PyObject* args)
{
    // Parsed as an int for the format i and reduced to a bool in the call.
    int mask = 0;
    PRIVWRAP_DEVICE_CALL(Intf, "i", &mask)
    return PyLong_FromLong(privwrap::unlocked([&] { return intf->siSetMaskNoisyPixels(dev, mask != 0); }));
}

// A variable template, so an interface gets its own table when a module names methods<Intf>, as
// pyhuescan does with IHuescan. Filling the table instantiates all nine handlers, which makes the
// compiler check the whole interface at once. The all-null row must stay last, as it marks the
// end.
template <class Intf>
PyMethodDef methods[] = {
    {"siStart", siStart<Intf>, METH_VARARGS,
     "siStart(zv::IDev* device, double acqTime, double measTime, const char* outputFilePath, bool processData)"},
    {"siStop", siStop<Intf>, METH_VARARGS, "siStop(zv::IDev* device)"},
    {"siIsRunning", siIsRunning<Intf>, METH_VARARGS, "siIsRunning(zv::IDev* device)"},
    {"siReplayData", siReplayData<Intf>, METH_VARARGS,
     "siReplayData(zv::IDev* device, const char* filePath, const char* outputFilePath)"},
    {"siSaveFrames", siSaveFrames<Intf>, METH_VARARGS,
     "siSaveFrames(zv::IDev* device, const char* filePath, int flags)"},
    {"siSaveSumFrame", siSaveSumFrame<Intf>, METH_VARARGS,
     "siSaveSumFrame(zv::IDev* device, const char* filePath, int zoomFactor, bool correction)"},
    {"siSaveSpectra", siSaveSpectra<Intf>, METH_VARARGS, "siSaveSpectra(zv::IDev* device, const char* filePath)"},
    {"siSetParameters", siSetParameters<Intf>, METH_VARARGS,
     "siSetParameters(zv::IDev* device, double spectraFrom, double spectraTo, int binCount, int subPixFactor, "
     "bool correction)"},
    {"siSetMaskNoisyPixels", siSetMaskNoisyPixels<Intf>, METH_VARARGS,
     "siSetMaskNoisyPixels(zv::IDev* device, bool mask)"},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace siwrap
