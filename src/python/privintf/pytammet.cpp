// pytammet: the Tammet Medipix2 device's interface to scripts (its ADC channels and raw
// firmware commands).
#include "privwrap.h"

#include "itmtmpx2dev.h"

using ITmtMpx2Dev = HwTammet::ITmtMpx2Dev;

namespace {

using T = ITmtMpx2Dev;

// The result is a Python float whether or not conversion is asked for. The channel is parsed as a
// signed int and then cast, so -1 would reach the device as 4294967295.
PyObject* getADCValue(PyObject* self, PyObject* args)
{
    T* intf = privwrap::target<T>(self);
    if (!intf)
        return nullptr;
    int channel = 0;
    int convert = 0;
    if (!PyArg_ParseTuple(args, "ii", &channel, &convert))
        return nullptr;
    return PyFloat_FromDouble(privwrap::unlocked([&] {
        return intf->getADCValue(static_cast<uint32_t>(channel), convert != 0);
    }));
}

// The five buffers are lists of ints: every length is checked before any is converted and
// every conversion done before the command is sent, so a bad argument sends nothing.
PyObject* sendTammetCommand(PyObject* self, PyObject* args)
{
    T* intf = privwrap::target<T>(self);
    if (!intf)
        return nullptr;
    unsigned char cmd = 0;
    // The slots follow the order of the arguments: params, dataOut, cmdAck, dataIn, dataAck. The
    // wrappers built below rely on this order.
    PyObject* lists[5] = {};
    // The format K writes an unsigned long long and does no overflow check, so the sizes need
    // exactly this type here and are cast to size_t only for the call.
    unsigned long long sizeOut = 0;
    unsigned long long sizeIn = 0;
    double timeout = 0.0;
    PyTypeObject* listType = gZvPyIntf->getCharBuffType();
    if (!PyArg_ParseTuple(args, "bO!O!KO!O!KO!d", &cmd, listType, &lists[0], listType, &lists[1], &sizeOut, listType,
                          &lists[2], listType, &lists[3], &sizeIn, listType, &lists[4], &timeout))
        return nullptr;
    privwrap::CharList params(lists[0]), dataOut(lists[1]), cmdAck(lists[2]), dataIn(lists[3]), dataAck(lists[4]);
    // Three buffers have a fixed length of 3; dataOut and dataIn are measured against the sizes
    // that the script gave.
    if (!params.check("params", 3) || !dataOut.check("dataOut", sizeOut) || !cmdAck.check("cmdAck", 3) ||
        !dataIn.check("dataIn", sizeIn) || !dataAck.check("dataAck", 3))
        return nullptr;
    // The loop goes over pointers, because an initializer list would otherwise hold copies and the
    // conversion would not reach the five wrappers.
    for (privwrap::CharList* list : {&params, &dataOut, &cmdAck, &dataIn, &dataAck})
        if (!list->convert())
            return nullptr;
    // Changes only the pointer type from char to unsigned char; the device works on the wrappers'
    // own bytes, not on a copy.
    auto bytes = [](const privwrap::CharList& list) { return reinterpret_cast<unsigned char*>(list.data()); };
    const int rc = privwrap::unlocked([&] {
        return intf->sendTammetCommand(cmd, bytes(params), bytes(dataOut), static_cast<size_t>(sizeOut), bytes(cmdAck),
                                       bytes(dataIn), static_cast<size_t>(sizeIn), bytes(dataAck), timeout);
    });
    // Runs for a failed command as well, since rc is not examined before it is returned.
    for (privwrap::CharList* list : {&params, &dataOut, &cmdAck, &dataIn, &dataAck})
        list->release();
    return PyLong_FromLong(rc);
}

PyMethodDef methods[] = {
    {"getADCValue", getADCValue, METH_VARARGS, "getADCValue(int channel, bool convertToVoltage)"},
    {"sendTammetCommand", sendTammetCommand, METH_VARARGS,
     "sendTammetCommand(byte cmd, char* params, char* dataOut, size_t sizeOut, char* cmdAck, char* dataIn, "
     "size_t sizeIn, char* dataAck, double timeout)"},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

PRIVWRAP_MODULE(pytammet, ITmtMpx2Dev, methods, ITmtMpx2Dev::kObjectId)
