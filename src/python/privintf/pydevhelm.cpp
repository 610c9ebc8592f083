// pydevhelm: the device-control plug-in's interface to scripts (show a frame in a device's
// window, set its acquisition and output, start and stop it, its display settings).
#include "privwrap.h"

#include "idevhelm.h"


namespace {

// The frame arrives as a Python object and is turned into an IMpxFrame pointer before the plug-in
// is called, so a wrong argument never reaches showFrame of the interface.
PyObject* showFrame(PyObject* self, PyObject* args)
{
    PyObject* frameObj = nullptr;
    // O! takes the type first and then the address to fill; an object of another type raises
    // TypeError. The reference stored in frameObj is borrowed from args.
    PRIVWRAP_DEVICE_CALL(IDevhelm, "O!", gZvPyIntf->getIMpxFrameType(), &frameObj)
    zv::IMpxFrame* frame = nullptr;
    if (!privwrap::toFrame(frameObj, &frame))
        return nullptr;
    return PyLong_FromLong(privwrap::unlocked([&] { return intf->showFrame(dev, frame); }));
}

// fileName points into the text of the Python string, which args keeps alive for the length of the
// call. The pointer must not be kept after this function returns.
PyObject* setOutputFile(PyObject* self, PyObject* args)
{
    const char* fileName = nullptr;
    // Parsed as an int because the format i writes a whole int; the address of a bool would be
    // overrun. A value such as 2 becomes true in the call below.
    int enabled = 0;
    PRIVWRAP_DEVICE_CALL(IDevhelm, "si", &fileName, &enabled)
    return PyLong_FromLong(privwrap::unlocked([&] { return intf->setOutputFile(dev, fileName, enabled != 0); }));
}

// The format d also takes a Python int, so (10, 1) arrives as count 10 and time 1.0. A float given
// for the count raises TypeError.
PyObject* setAcqParams(PyObject* self, PyObject* args)
{
    int count = 0;
    double time = 0.0;
    PRIVWRAP_DEVICE_CALL(IDevhelm, "id", &count, &time)
    return PyLong_FromLong(privwrap::unlocked([&] { return intf->setAcqParams(dev, count, time); }));
}

// The calls taking the device and one int, passed unchanged.
template <int (IDevhelm::*Op)(zv::IDev*, int)>
PyObject* devInt(PyObject* self, PyObject* args)
{
    // Op is fixed at compile time, so one instantiation is one plain function with the signature
    // that the method table needs.
    int value = 0;
    PRIVWRAP_DEVICE_CALL(IDevhelm, "i", &value)
    return PyLong_FromLong(privwrap::unlocked([&] { return (intf->*Op)(dev, value); }));
}

// Only the second number is reduced to a flag: (5, 2) calls setRepeat with count 5 and true.
PyObject* setRepeat(PyObject* self, PyObject* args)
{
    int count = 0;
    int enabled = 0;
    PRIVWRAP_DEVICE_CALL(IDevhelm, "ii", &count, &enabled)
    return PyLong_FromLong(privwrap::unlocked([&] { return intf->setRepeat(dev, count, enabled != 0); }));
}

// The calls that take the device alone. Their int goes back to the script as it is; a failure code
// is not turned into an exception here.
template <int (IDevhelm::*Op)(zv::IDev*)>
PyObject* devOnly(PyObject* self, PyObject* args)
{
    PRIVWRAP_DEVICE_CALL(IDevhelm, "")
    return PyLong_FromLong(privwrap::unlocked([&] { return (intf->*Op)(dev); }));
}

// Kept apart from devOnly because the answer goes through boolResult and not back as a plain int.
PyObject* isRunning(PyObject* self, PyObject* args)
{
    PRIVWRAP_DEVICE_CALL(IDevhelm, "")
    return privwrap::boolResult(privwrap::unlocked([&] { return intf->isRunning(dev); }));
}

// The two limits are passed on in the order given, without being compared here.
PyObject* setRange(PyObject* self, PyObject* args)
{
    double min = 0.0;
    double max = 0.0;
    PRIVWRAP_DEVICE_CALL(IDevhelm, "dd", &min, &max)
    return PyLong_FromLong(privwrap::unlocked([&] { return intf->setRange(dev, min, max); }));
}

PyObject* setRepeatFileParams(PyObject* self, PyObject* args)
{
    unsigned int flags = 0;
    int digits = 0;
    PRIVWRAP_DEVICE_CALL(IDevhelm, "Ii", &flags, &digits)
    return PyLong_FromLong(privwrap::unlocked([&] { return intf->setRepeatFileParams(dev, flags, digits); }));
}

PyObject* setOutputFlags(PyObject* self, PyObject* args)
{
    unsigned int flags = 0;
    PRIVWRAP_DEVICE_CALL(IDevhelm, "I", &flags)
    return PyLong_FromLong(privwrap::unlocked([&] { return intf->setOutputFlags(dev, flags); }));
}

PyObject* setRefreshParams(PyObject* self, PyObject* args)
{
    // Two independent switches, read as ints and reduced to bools in the call: (1, 0) asks for the
    // first and not the second.
    int dacs = 0;
    int pixCfg = 0;
    PRIVWRAP_DEVICE_CALL(IDevhelm, "ii", &dacs, &pixCfg)
    return PyLong_FromLong(privwrap::unlocked([&] { return intf->setRefreshParams(dev, dacs != 0, pixCfg != 0); }));
}

// This call has no device argument, so it fetches the interface itself instead of using
// PRIVWRAP_DEVICE_CALL, which also supplies dev.
PyObject* show(PyObject* self, PyObject* args)
{
    IDevhelm* intf = privwrap::target<IDevhelm>(self);
    if (!intf)
        return nullptr;
    int visible = 0;
    // A failed parse has already set the Python exception, so returning null is enough to raise
    // it.
    if (!PyArg_ParseTuple(args, "i", &visible))
        return nullptr;
    return PyLong_FromLong(privwrap::unlocked([&] { return intf->show(visible != 0); }));
}

// Python reads the rows up to the all-null one, which must stay last. The handlers take self and
// an argument tuple, hence METH_VARARGS; a new int-only or device-only call needs just a row with
// devInt or devOnly.
PyMethodDef methods[] = {
    {"showFrame", showFrame, METH_VARARGS, "showFrame(zv::IDev* device, zv::IMpxFrame* frame)"},
    {"setOutputFile", setOutputFile, METH_VARARGS,
     "setOutputFile(zv::IDev* device, const char* fileName, bool outputEnabled)"},
    {"setAcqParams", setAcqParams, METH_VARARGS, "setAcqParams(zv::IDev* device, int acqCount, double acqTime)"},
    {"setAcqType", devInt<&IDevhelm::setAcqType>, METH_VARARGS, "setAcqType(zv::IDev* device, int acqType)"},
    {"setRepeat", setRepeat, METH_VARARGS, "setRepeat(zv::IDev* device, int repeatCount, bool repeatEnabled)"},
    {"start", devOnly<&IDevhelm::start>, METH_VARARGS, "start(zv::IDev* device)"},
    {"stop", devOnly<&IDevhelm::stop>, METH_VARARGS, "stop(zv::IDev* device)"},
    {"isRunning", isRunning, METH_VARARGS, "isRunning(zv::IDev* device)"},
    {"setColorMap", devInt<&IDevhelm::setColorMap>, METH_VARARGS, "setColorMap(zv::IDev* device, int index)"},
    {"setRange", setRange, METH_VARARGS, "setRange(zv::IDev* device, double min, double max)"},
    {"setWindowAll", devInt<&IDevhelm::setWindowAll>, METH_VARARGS, "setWindowAll(zv::IDev* device, int checked)"},
    {"setCurrentSubFrame", devInt<&IDevhelm::setCurrentSubFrame>, METH_VARARGS,
     "setCurrentSubFrame(zv::IDev* device, int index)"},
    {"setAcqMode", devInt<&IDevhelm::setAcqMode>, METH_VARARGS, "setAcqMode(zv::IDev* device, int mode)"},
    {"setRepeatFileParams", setRepeatFileParams, METH_VARARGS,
     "setRepeatFileParams(zv::IDev* device, u32 repeatFlags, int digits)"},
    {"setOutputFlags", setOutputFlags, METH_VARARGS, "setOutputFlags(zv::IDev* device, u32 outputFlags)"},
    {"setRefreshParams", setRefreshParams, METH_VARARGS,
     "setRefreshParams(zv::IDev* device, bool refreshDacs, bool refreshPixCfg)"},
    {"lastAcqResult", devOnly<&IDevhelm::lastAcqResult>, METH_VARARGS, "lastAcqResult(zv::IDev* device)"},
    {"show", show, METH_VARARGS, "show(visible)"},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

// The interface named here must be the one that the handlers in the table ask for through self.
PRIVWRAP_MODULE(pydevhelm, IDevhelm, methods, IDevhelm::OBJECT_ID)
