// pykavlo: the Kavlo Medipix2 device's interface to scripts (one raw command and its answer).
#include "privwrap.h"

#include "ikavlompx2dev.h"

namespace {

using K = IKavloMpx2Dev;

// Both lengths are checked and both lists converted before the command is handed on.
PyObject* sendCmdAndWaitForResp(PyObject* self, PyObject* args)
{
    K* intf = privwrap::target<K>(self);
    if (!intf)
        return nullptr;
    // The format b accepts 0 to 255 and raises OverflowError outside that range. The cast to char
    // below keeps the byte: 200 becomes -56 where char is signed.
    unsigned char cmd = 0;
    PyObject* inList = nullptr;
    PyObject* outList = nullptr;
    unsigned int inSize = 0;
    unsigned int outSize = 0;
    double timeout = 0.0;
    // Both O! arguments are tested against this one type, so any other object raises TypeError
    // during the parse.
    PyTypeObject* listType = gZvPyIntf->getCharBuffType();
    if (!PyArg_ParseTuple(args, "bO!IO!Id", &cmd, listType, &inList, &inSize, listType, &outList, &outSize, &timeout))
        return nullptr;
    privwrap::CharList indata(inList), outdata(outList);
    // The sizes come from the script separately from the lists, so they are compared before the
    // device is given pointers and lengths.
    if (!indata.check("indata", inSize) || !outdata.check("outdata", outSize))
        return nullptr;
    if (!indata.convert() || !outdata.convert())
        return nullptr;
    const int rc = privwrap::unlocked([&] {
        return intf->sendCmdAndWaitForResp(static_cast<char>(cmd), indata.data(), inSize, outdata.data(), outSize,
                                           timeout);
    });
    // Reached whatever rc is, so a failed command releases both lists too, before its code is
    // returned.
    indata.release();
    outdata.release();
    return PyLong_FromLong(rc);
}

PyMethodDef methods[] = {
    {"sendCmdAndWaitForResp", sendCmdAndWaitForResp, METH_VARARGS,
     "sendCmdAndWaitForResp(char cmd, char* indata, u32 insize, char* outdata, u32 outsize, double timeout)"},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

PRIVWRAP_MODULE(pykavlo, IKavloMpx2Dev, methods, IKavloMpx2Dev::OBJECT_ID)
