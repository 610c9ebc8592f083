// What the chip-family device types (IDevMpx2, IDevMpx3, IDevTpx3, IDevTpx2) share after the
// pixel-device block: asIDev, the digital test, setPixCfg, the acquisitions and the abort,
// and the helpers for their list arguments. The acquisitions and the abort let go of the GIL
// while the device works, so that a second Python thread can abort and the acquisition's
// callbacks reach Python; everything else runs with the GIL held.
#pragma once

#include "zvpy_release.h"
#include "zvpy_autocall.h"
#include "zvpy_data.h"
#include "zvpy_device.h"
#include "zvpy_listarray.h"
#include "zvpy_pixcfg.h"
#include "zvpy_records.h"
#include "zvpy_zarvo.h"

#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxFrame.h"

#include <type_traits>

namespace zvpy {

// Values of one chip: what a per-chip calibration matrix holds.
inline constexpr unsigned long long kChipValues = 65536;

namespace familyblock {

using M = zv::IDevMpx;

template <typename Obj>
PyObject* asIDev(Obj* self) { return createIDev(iface(self).get()); }

// [code, good, bad, frame]. The device is handed a device frame of the core's data manager;
// a device that puts a result frame of its own in its place leaves the handed one unused, and
// it is destroyed here. The frame in the list is the script's to destroy.
template <typename Obj>
PyObject* doDigitalTest(Obj* self)
{
    auto device = iface(self);
    zv::IMpxFrame* created = nullptr;
    if (globalZarvo)
        if (zv::IDataMgr* manager = globalZarvo->dataMgr())
            created = manager->createDeviceFrame(device);
    zv::IMpxFrame* frame = created;
    unsigned good = 0;
    unsigned bad = 0;
    const int rc = device->doDigitalTest(&good, &bad, &frame);
    if (created && frame != created)
        created->destroy();
    PyObject* wrapped = createIMpxFrame(frame);
    if (!wrapped)
        return nullptr;
    return Py_BuildValue("[iIIN]", rc, good, bad, wrapped);
}

template <typename Obj>
PyObject* setPixCfg(Obj* self, PyObject* args)
{
    PyObject* object = nullptr;
    Py::ArgParseTuple(args, "O", &object);
    auto device = iface(self);
    return PyLong_FromLong(device->setPixCfg(anyPixCfg(object)));
}

// The acquisition record, the repeat record when the second argument is one (else none) and
// the family's test-pulse record when the third is one of its type (else none).
template <typename Obj, PyTypeObject* (*TpType)(), typename Tp, Tp* (*TpRecord)(PyObject*)>
PyObject* doAcquisition(Obj* self, PyObject* args)
{
    PyObject* acq = nullptr;
    PyObject* repeat = nullptr;
    PyObject* tp = nullptr;
    Py::ArgParseTuple(args, "O!OO", getMpxAcqParamsType(), &acq, &repeat, &tp);
    auto device = iface(self);
    const zv::_MpxAcqParams* acqRecord = getMpxAcqParams(acq);
    const zv::_MpxRepeatParams* repeatRecord =
        PyObject_TypeCheck(repeat, getMpxRepeatParamsType()) ? getMpxRepeatParams(repeat) : nullptr;
    const void* tpRecord = PyObject_TypeCheck(tp, TpType()) ? TpRecord(tp) : nullptr;
    // An acquisition on the main thread stops at Ctrl-C.
    bool ok = true;
    const int rc = interruptible([&] { return device->doAcquisition(acqRecord, repeatRecord, tpRecord); },
                                 [held = device.get()] { held->abortOperation(); }, &ok);
    if (!ok)
        return nullptr;
    return PyLong_FromLong(rc);
}

// Each list must hold at least `count` items before the core writes into it.
inline void checkOutputs(std::initializer_list<PyObject*> lists, unsigned long long count, const char* what)
{
    for (PyObject* list : lists)
        checkListLength(list, count, what);
}

// calibrateFrame of every family.
template <typename Obj, typename I>
PyObject* calibrateFrame(Obj* self, PyObject* args)
{
    PyObject* frame = nullptr;
    Py::ArgParseTuple(args, "O!", getIMpxFrameType(), &frame);
    auto device = iface(self);
    return PyLong_FromLong(device->calibrateFrame(live<zv::IMpxFrame>(frame)));
}

// The per-pixel calibration of one chip, into the device (Set: the lists are only read) or out
// of it: four lists of at least 65,536 values each.
template <typename Obj, typename I, bool Set>
PyObject* calibrationAbct(Obj* self, PyObject* args)
{
    int chip = 0;
    PyObject *a = nullptr, *b = nullptr, *c = nullptr, *t = nullptr;
    Py::ArgParseTuple(args, "iO!O!O!O!", &chip, getDoubleBuffType(), &a, getDoubleBuffType(), &b,
                      getDoubleBuffType(), &c, getDoubleBuffType(), &t);
    auto device = iface(self);
    checkOutputs({a, b, c, t}, kChipValues, "one chip's calibration matrix");
    using Array = std::conditional_t<Set, ConstDoubleArray, DoubleArray>;
    Array av(a), bv(b), cv(c), tv(t);
    if constexpr (Set)
        return PyLong_FromLong(device->setCalibrationDataAbct(chip, av.data(), bv.data(), cv.data(), tv.data()));
    else
        return PyLong_FromLong(device->calibrationDataAbct(chip, av.data(), bv.data(), cv.data(), tv.data()));
}

// thresholdRange(chip, flags, three lists) of Medipix2, Timepix3 and Timepix2.
template <typename Obj, typename I>
PyObject* thresholdRange(Obj* self, PyObject* args)
{
    int chip = 0;
    unsigned int flags = 0;
    PyObject *low = nullptr, *noise = nullptr, *high = nullptr;
    Py::ArgParseTuple(args, "iIO!O!O!", &chip, &flags, getDoubleBuffType(), &low, getDoubleBuffType(), &noise,
                      getDoubleBuffType(), &high);
    auto device = iface(self);
    checkOutputs({low, noise, high}, 1, "thresholdRange");
    DoubleArray l(low), n(noise), h(high);
    return PyLong_FromLong(device->thresholdRange(chip, flags, l.data(), n.data(), h.data()));
}

} // namespace familyblock

// Appends what every family's table holds after asIDev (and, for Medipix3, the coefficient
// names): the digital test, setPixCfg, doAcquisition with the family's test-pulse record and
// the four simple and advanced acquisitions. The family adds its test-pulse acquisition and
// the abort itself (their place and arguments differ).
template <typename Obj, PyTypeObject* (*TpType)(), typename Tp, Tp* (*TpRecord)(PyObject*), typename Def>
void addFamilyAcquisitions(Def& d, const char* acquisitionDoc, const char* pixCfgDoc)
{
    using namespace familyblock;
    d.template _addMethod<&anyArgs<Obj, &doDigitalTest<Obj>>>("doDigitalTest", "doDigitalTest() => rc, good, bad, frame")
        .template _addMethod<&setPixCfg<Obj>>("setPixCfg", pixCfgDoc)
        .template _addMethod<&doAcquisition<Obj, TpType, Tp, TpRecord>>("doAcquisition", acquisitionDoc)
        .template _addMethod<&callReleased<Obj, &M::doSimpleAcquisition>>(
            "doSimpleAcquisition", "doSimpleAcquisition(count, time, fileType, filePath)")
        .template _addMethod<&callReleased<Obj, &M::doSimpleIntegralAcquisition>>(
            "doSimpleIntegralAcquisition", "doSimpleIntegralAcquisition(count, time, fileType, filePath)")
        .template _addMethod<&callReleased<Obj, &M::doAdvancedAcquisition>>(
            "doAdvancedAcquisition", "doAdvancedAcquisition(count, time, type, mode, fileType, fileFlags, filePath)")
        .template _addMethod<&callReleased<Obj, &M::doAdvancedIntegralAcquisition>>(
            "doAdvancedIntegralAcquisition",
            "doAdvancedIntegralAcquisition(count, time, type, mode, fileType, fileFlags, filePath)");
}

template <typename Obj, typename Def>
void addFamilyAbort(Def& d)
{
    d.template _addMethod<&callReleased<Obj, &zv::IDevMpx::abortOperation>>("abortOperation", "doAbortOperation()");
}

} // namespace zvpy
