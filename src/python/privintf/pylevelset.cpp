// pylevelset: the threshold-equalization plug-in's interface to scripts (a device's
// equalization window, its run, parameters and results). Every call is first checked by the
// plug-in and raises with the reason when it cannot be carried out.
#include "privwrap.h"

#include "iequalization.h"


namespace {

// Whether the plug-in can carry the call out; else false with the reason raised: ValueError
// for a wrong argument (an unknown parameter or result name, a value of the wrong kind, a
// file that cannot be written), RuntimeError for a call that cannot be carried out now (no
// GUI, no window for the device, a window that does not take the call, a run going on). The
// operations themselves run later on the GUI thread and cannot answer, so the plug-in is
// asked first.
// The message names the Python method (shown, else op).
bool accepted(IEqualization* intf, zv::IDev* dev, const char* op, const char* arg1 = nullptr,
              const char* arg2 = nullptr, const char* shown = nullptr)
{
    zv::String why;
    const int kind = privwrap::unlocked([&] { return intf->refusal(dev, op, arg1, arg2, &why); });
    if (kind == IEqualization::CallAccepted)
        return true;
    PyErr_Format(kind == IEqualization::RefusedValue ? PyExc_ValueError : PyExc_RuntimeError, "IEqualization.%s: %s",
                 shown ? shown : op, why.str().c_str());
    return false;
}

PyObject* showWindow(PyObject* self, PyObject* args)
{
    int show = 0;
    PRIVWRAP_DEVICE_CALL(IEqualization, "i", &show)
    if (!accepted(intf, dev, "showWindow"))
        return nullptr;
    privwrap::unlocked([&] { return intf->showWindow(dev, show != 0); });
    Py_RETURN_NONE;
}

template <void (IEqualization::*Op)(zv::IDev*)>
PyObject* devOnly(PyObject* self, PyObject* args, const char* op)
{
    PRIVWRAP_DEVICE_CALL(IEqualization, "")
    if (!accepted(intf, dev, op))
        return nullptr;
    privwrap::unlocked([&] { return (intf->*Op)(dev); });
    Py_RETURN_NONE;
}

PyObject* start(PyObject* self, PyObject* args) { return devOnly<&IEqualization::start>(self, args, "start"); }
PyObject* abort(PyObject* self, PyObject* args) { return devOnly<&IEqualization::abort>(self, args, "abort"); }

PyObject* isRunning(PyObject* self, PyObject* args)
{
    PRIVWRAP_DEVICE_CALL(IEqualization, "")
    if (!accepted(intf, dev, "isRunning"))
        return nullptr;
    return privwrap::boolResult(privwrap::unlocked([&] { return intf->isRunning(dev); }));
}

PyObject* saveDistribToFile(PyObject* self, PyObject* args)
{
    const char* fileName = nullptr;
    PRIVWRAP_DEVICE_CALL(IEqualization, "s", &fileName)
    if (!accepted(intf, dev, "saveDistribToFile", fileName))
        return nullptr;
    privwrap::unlocked([&] { return intf->saveDistribToFile(dev, fileName); });
    Py_RETURN_NONE;
}

PyObject* setParameter(PyObject* self, PyObject* args)
{
    const char* name = nullptr;
    const char* value = nullptr;
    PRIVWRAP_DEVICE_CALL(IEqualization, "ss", &name, &value)
    if (!accepted(intf, dev, "setParameter", name, value))
        return nullptr;
    privwrap::unlocked([&] { return intf->setParameter(dev, name, value); });
    Py_RETURN_NONE;
}

PyObject* getResultStr(PyObject* self, PyObject* args)
{
    const char* name = nullptr;
    PyObject* stringObj = nullptr;
    PRIVWRAP_DEVICE_CALL(IEqualization, "sO!", &name, gZvPyIntf->getIStringType(), &stringObj)
    zv::IString* result = gZvPyIntf->getIString(stringObj);
    if (!result && PyErr_Occurred())
        return nullptr;
    if (!accepted(intf, dev, "getResultStr", name))
        return nullptr;
    privwrap::unlocked([&] { return intf->getResultStr(dev, name, result); });
    Py_RETURN_NONE;
}

PyObject* getResult(PyObject* self, PyObject* args)
{
    const char* name = nullptr;
    PRIVWRAP_DEVICE_CALL(IEqualization, "s", &name)
    if (!accepted(intf, dev, "getResultStr", name, nullptr, "getResult"))
        return nullptr;
    const std::string text = privwrap::unlocked([&] { return intf->getResult(dev, name); });
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyMethodDef methods[] = {
    {"showWindow", showWindow, METH_VARARGS, "showWindow(zv::IDev* device, bool show)"},
    {"start", start, METH_VARARGS, "start(zv::IDev* device)"},
    {"abort", abort, METH_VARARGS, "abort(zv::IDev* device)"},
    {"isRunning", isRunning, METH_VARARGS, "isRunning(zv::IDev* device)"},
    {"saveDistribToFile", saveDistribToFile, METH_VARARGS,
     "saveDistribToFile(zv::IDev* device, const char* fileName)"},
    {"setParameter", setParameter, METH_VARARGS,
     "setParameter(zv::IDev* device, const char* paramName, const char* value)"},
    {"getResultStr", getResultStr, METH_VARARGS,
     "getResultStr(zv::IDev* device, const char* resultName, zv::IString* result)"},
    {"getResult", getResult, METH_VARARGS, "getResult(zv::IDev* device, const char* resultName)"},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

PRIVWRAP_MODULE(pylevelset, IEqualization, methods, IEqualization::OBJECT_ID)
