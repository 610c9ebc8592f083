// pyflatcorr: the flat-field image filter's interface to scripts (its coefficient sets and
// bad-pixel options).
#include "privwrap.h"

#include "iffilter.h"

namespace {

using F = IFFFilter;

// loadCoefficientsFromFile and saveCoefficientsToFile: file name, ascii flag and the
// coefficient set's index, all three required.
template <int (F::*Op)(const char*, bool, int)>
PyObject* coefficientsFile(PyObject* self, PyObject* args)
{
    // The interface is fetched before the arguments are looked at, so without one the call ends
    // whatever the script passed.
    F* intf = privwrap::target<F>(self);
    if (!intf)
        return nullptr;
    const char* fileName = nullptr;
    // An int is needed for the format i; any nonzero value counts as true when it is passed on.
    int ascii = 0;
    int index = 0;
    if (!PyArg_ParseTuple(args, "sii", &fileName, &ascii, &index))
        return nullptr;
    // The parentheses around intf->*Op are required, because a function call binds tighter than
    // the member pointer operator.
    return PyLong_FromLong(privwrap::unlocked([&] { return (intf->*Op)(fileName, ascii != 0, index); }));
}

// Has no file name or ascii flag, so it cannot share coefficientsFile. With (1, 0) the filter gets
// true and index 0.
PyObject* loadCoefficientsFromAcquisition(PyObject* self, PyObject* args)
{
    F* intf = privwrap::target<F>(self);
    if (!intf)
        return nullptr;
    int allFrames = 0;
    int index = 0;
    if (!PyArg_ParseTuple(args, "ii", &allFrames, &index))
        return nullptr;
    return PyLong_FromLong(privwrap::unlocked([&] {
        return intf->loadCoefficientsFromAcquisition(allFrames != 0, index);
    }));
}

// Unlike the coefficient calls this one takes no index: a third argument fails the parse with
// TypeError.
PyObject* loadBadPixelMaskFromFile(PyObject* self, PyObject* args)
{
    F* intf = privwrap::target<F>(self);
    if (!intf)
        return nullptr;
    // Borrowed from the string object in args, so it is valid only until this function returns.
    const char* fileName = nullptr;
    int ascii = 0;
    if (!PyArg_ParseTuple(args, "si", &fileName, &ascii))
        return nullptr;
    return PyLong_FromLong(privwrap::unlocked([&] { return intf->loadBadPixelMaskFromFile(fileName, ascii != 0); }));
}

// Loading and saving share one template, told apart by the member pointer. The four options appear
// twice, once as a getter through noArgsBool and once as a setter through setFlag, so a new option
// needs two rows. The all-null row ends the table and must stay last.
PyMethodDef methods[] = {
    {"loadCoefficientsFromFile", coefficientsFile<&F::loadCoefficientsFromFile>, METH_VARARGS,
     "loadCoefficientsFromFile(const char* fileName, bool ascii)"},
    {"saveCoefficientsToFile", coefficientsFile<&F::saveCoefficientsToFile>, METH_VARARGS,
     "saveCoefficientsToFile(const char* fileName, bool ascii)"},
    {"loadCoefficientsFromAcquisition", loadCoefficientsFromAcquisition, METH_VARARGS,
     "loadCoefficientsFromAcquisition(bool allFrames)"},
    {"interpolateBadAndMaskedPixels", privwrap::noArgsBool<F, &F::interpolateBadAndMaskedPixels>, METH_VARARGS,
     "interpolateBadAndMaskedPixels()"},
    {"useDeviceMaskForBadPixels", privwrap::noArgsBool<F, &F::useDeviceMaskForBadPixels>, METH_VARARGS,
     "useDeviceMaskForBadPixels()"},
    {"useZeroPixelsForBadPixels", privwrap::noArgsBool<F, &F::useZeroPixelsForBadPixels>, METH_VARARGS,
     "useZeroPixelsForBadPixels()"},
    {"useFFCoeffsForBadPixels", privwrap::noArgsBool<F, &F::useFFCoeffsForBadPixels>, METH_VARARGS,
     "useFFCoeffsForBadPixels()"},
    {"setInterpolateBadMaskedPixels", privwrap::setFlag<F, &F::setInterpolateBadMaskedPixels>, METH_VARARGS,
     "setInterpolateBadMaskedPixels(bool interpolate)"},
    {"setUseDeviceMaskForBadPixels", privwrap::setFlag<F, &F::setUseDeviceMaskForBadPixels>, METH_VARARGS,
     "setUseDeviceMaskForBadPixels(bool use)"},
    {"setUseZeroPixelsForBadPixels", privwrap::setFlag<F, &F::setUseZeroPixelsForBadPixels>, METH_VARARGS,
     "setUseZeroPixelsForBadPixels(bool use)"},
    {"setUseFFCoeffsForBadPixels", privwrap::setFlag<F, &F::setUseFFCoeffsForBadPixels>, METH_VARARGS,
     "setUseFFCoeffsForBadPixels(bool use)"},
    {"loadBadPixelMaskFromFile", loadBadPixelMaskFromFile, METH_VARARGS,
     "loadBadPixelMaskFromFile(const char* fileName, bool ascii)"},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

// The table's handlers ask for IFFFilter through self, so the module has to be declared for that
// same interface.
PRIVWRAP_MODULE(pyflatcorr, IFFFilter, methods, IFFFilter::OBJECT_ID)
