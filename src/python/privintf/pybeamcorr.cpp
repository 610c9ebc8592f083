// pybeamcorr: the beam-hardening image filter's interface to scripts (its correction masks
// and bad pixels).
#include "privwrap.h"

#include "ibhfilter.h"

#include "zv/IMpxFrame.h"

namespace {

using B = IBHFilter;

PyObject* addMaskFromFile(PyObject* self, PyObject* args)
{
    B* intf = privwrap::target<B>(self);
    if (!intf)
        return nullptr;
    const char* path = nullptr;
    double thickness = 0.0;
    double acqTime = 0.0;
    if (!PyArg_ParseTuple(args, "sdd", &path, &thickness, &acqTime))
        return nullptr;
    return PyLong_FromLong(privwrap::unlocked([&] { return intf->addMaskFromFile(path, thickness, acqTime); }));
}

PyObject* addMaskFromAcqData(PyObject* self, PyObject* args)
{
    B* intf = privwrap::target<B>(self);
    if (!intf)
        return nullptr;
    double thickness = 0.0;
    if (!PyArg_ParseTuple(args, "d", &thickness))
        return nullptr;
    return PyLong_FromLong(privwrap::unlocked([&] { return intf->addMaskFromAcqData(thickness); }));
}

PyObject* removeMask(PyObject* self, PyObject* args)
{
    B* intf = privwrap::target<B>(self);
    if (!intf)
        return nullptr;
    unsigned int index = 0;
    if (!PyArg_ParseTuple(args, "I", &index))
        return nullptr;
    return PyLong_FromLong(privwrap::unlocked([&] { return intf->removeMask(index); }));
}

PyObject* interpolateBadPixels(PyObject* self, PyObject* args)
{
    B* intf = privwrap::target<B>(self);
    if (!intf)
        return nullptr;
    PyObject* frameObj = nullptr;
    if (!PyArg_ParseTuple(args, "O!", gZvPyIntf->getIMpxFrameType(), &frameObj))
        return nullptr;
    zv::IMpxFrame* frame = nullptr;
    if (!privwrap::toFrame(frameObj, &frame))
        return nullptr;
    return PyLong_FromLong(privwrap::unlocked([&] { return intf->interpolateBadPixels(frame); }));
}

PyMethodDef methods[] = {
    {"addMaskFromFile", addMaskFromFile, METH_VARARGS,
     "addMaskFromFile(const char* filePath, double thickness, double acqTime)"},
    {"addMaskFromAcqData", addMaskFromAcqData, METH_VARARGS, "addMaskFromAcqData(double thickness)"},
    {"removeMask", removeMask, METH_VARARGS, "removeMask(u32 index)"},
    {"removeAllMasks", privwrap::noArgsInt<B, &B::removeAllMasks>, METH_VARARGS, "removeAllMasks()"},
    {"loadBadPixelsFromFile", privwrap::textInt<B, &B::loadBadPixelsFromFile>, METH_VARARGS,
     "loadBadPixelsFromFile(const char* filePath)"},
    {"saveBadPixelsToFile", privwrap::textInt<B, &B::saveBadPixelsToFile>, METH_VARARGS,
     "saveBadPixelsToFile(const char* filePath)"},
    {"generateBadPixels", privwrap::noArgsInt<B, &B::generateBadPixels>, METH_VARARGS, "generateBadPixels()"},
    {"interpolateBadPixels", interpolateBadPixels, METH_VARARGS, "interpolateBadPixels(zv::IMpxFrame* frame)"},
    {"setInterpolateBadPixelsEnabled", privwrap::setFlag<B, &B::setInterpolateBadPixelsEnabled>, METH_VARARGS,
     "setInterpolateBadPixelsEnabled(bool interpolate)"},
    {"isInterpolateBadPixelsEnabled", privwrap::noArgsBool<B, &B::isInterpolateBadPixelsEnabled>,
     METH_VARARGS, "isInterpolateBadPixelsEnabled()"},
    {"setUseZeroPixelsAsBad", privwrap::setFlag<B, &B::setUseZeroPixelsAsBad>, METH_VARARGS,
     "setUseZeroPixelsAsBad(bool use)"},
    {"isUseZeroPixelsAsBadEnabled", privwrap::noArgsBool<B, &B::isUseZeroPixelsAsBadEnabled>,
     METH_VARARGS, "isUseZeroPixelsAsBadEnabled()"},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

PRIVWRAP_MODULE(pybeamcorr, IBHFilter, methods, IBHFilter::OBJECT_ID)
