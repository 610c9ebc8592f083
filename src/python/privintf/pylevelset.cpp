// pylevelset: the threshold-equalization plug-in's interface to scripts (a device's
// equalization window, its run, parameters and results).
#include "privwrap.h"

#include "iequalization.h"


namespace {

PyObject* showWindow(PyObject* self, PyObject* args)
{
    int show = 0;
    PRIVWRAP_DEVICE_CALL(IEqualization, "i", &show)
    privwrap::unlocked([&] { return intf->showWindow(dev, show != 0); });
    Py_RETURN_NONE;
}

template <void (IEqualization::*Op)(zv::IDev*)>
PyObject* devOnly(PyObject* self, PyObject* args)
{
    PRIVWRAP_DEVICE_CALL(IEqualization, "")
    privwrap::unlocked([&] { return (intf->*Op)(dev); });
    Py_RETURN_NONE;
}

PyObject* isRunning(PyObject* self, PyObject* args)
{
    PRIVWRAP_DEVICE_CALL(IEqualization, "")
    return privwrap::boolResult(privwrap::unlocked([&] { return intf->isRunning(dev); }));
}

PyObject* saveDistribToFile(PyObject* self, PyObject* args)
{
    const char* fileName = nullptr;
    PRIVWRAP_DEVICE_CALL(IEqualization, "s", &fileName)
    privwrap::unlocked([&] { return intf->saveDistribToFile(dev, fileName); });
    Py_RETURN_NONE;
}

PyObject* setParameter(PyObject* self, PyObject* args)
{
    const char* name = nullptr;
    const char* value = nullptr;
    PRIVWRAP_DEVICE_CALL(IEqualization, "ss", &name, &value)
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
    privwrap::unlocked([&] { return intf->getResultStr(dev, name, result); });
    Py_RETURN_NONE;
}

PyObject* getResult(PyObject* self, PyObject* args)
{
    const char* name = nullptr;
    PRIVWRAP_DEVICE_CALL(IEqualization, "s", &name)
    const std::string text = privwrap::unlocked([&] { return intf->getResult(dev, name); });
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyMethodDef methods[] = {
    {"showWindow", showWindow, METH_VARARGS, "showWindow(zv::IDev* device, bool show)"},
    {"start", devOnly<&IEqualization::start>, METH_VARARGS, "start(zv::IDev* device)"},
    {"abort", devOnly<&IEqualization::abort>, METH_VARARGS, "abort(zv::IDev* device)"},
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
