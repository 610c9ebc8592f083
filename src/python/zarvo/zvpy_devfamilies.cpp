/*
 * Builds the Python types for the Medipix2, Medipix3, Timepix3 and Timepix2 device interfaces,
 * each from one method table made on first use. A table takes the two shared device blocks first,
 * then the family's own methods, its acquisitions and its abort. Simple methods go through generic
 * adapters; those that fill lists, exchange records or hand out objects mostly have a function
 * here. Such a function parses its arguments, gets the device, checks the lists and only then
 * calls the core. The functions at the end create, unwrap and set up the objects of each type.
 */
#include "zvpy_devfamilies.h"
#include "zvpy_constants.h"
#include "zvpy_release.h"
#include "zvpy_containers.h"
#include "zvpy_dacs.h"
#include "zvpy_devblock.h"
#include "zvpy_devmpxblock.h"
#include "zvpy_familyblock.h"
#include "zvpy_pixels.h"

#include <cmath>
#include <memory>
#include <new>
#include <vector>

namespace zvpy {

using namespace familyblock;

namespace {

// ---- Medipix2 / Timepix --------------------------------------------------------------------

using WIDevMpx2 = DevWrapper<zv::IDevMpx2>;
using D2 = zv::IDevMpx2;

// The core writes one value through each of five pointers, so the script passes five lists and
// finds each result in item 0. The int returned is only the core's code.
PyObject* Mpx2_thresholdCalibCoeffs(WIDevMpx2* self, PyObject* args)
{
    int chip = 0;
    PyObject *a = nullptr, *b = nullptr, *w = nullptr, *t = nullptr, *ikrum = nullptr;
    Py::ArgParseTuple(args, "iO!O!O!O!O!", &chip, getDoubleBuffType(), &a, getDoubleBuffType(), &b,
                      getDoubleBuffType(), &w, getDoubleBuffType(), &t, getU16BuffType(), &ikrum);
    auto device = iface(self);
    // The core would write to an array of no length if one list were empty, so each must have room
    // for one item. The check gives no result to test: a refusal leaves the function at once,
    // before an array is made or the device is called.
    checkOutputs({a, b, w, t, ikrum}, 1, "thresholdCalibCoeffs");
    // Nothing handles the arrays after the core call, so the lists get their values when the
    // arrays are destroyed, after the return value has been made. The arrays must therefore stay
    // named locals that live past the call.
    DoubleArray av(a), bv(b), wv(w), tv(t);
    U16Array iv(ikrum);
    return PyLong_FromLong(device->thresholdCalibCoeffs(chip, av.data(), bv.data(), wv.data(), tv.data(), iv.data()));
}

// The counters of all chips into the first size items; a size beyond the list is refused.
PyObject* Mpx2_readMatrix(WIDevMpx2* self, PyObject* args)
{
    PyObject* list = nullptr;
    unsigned long long size = 0;
    int convertPseudo = 0;
    Py::ArgParseTuple(args, "O!Ki", getU16BuffType(), &list, &size, &convertPseudo);
    auto device = iface(self);
    // With a list of 65536 items, a size of 65536 passes and 131072 is refused. A smaller size
    // also passes, and the device is then told of just that many items. This has to precede the
    // call, as the device sees only a pointer and the size it is given.
    checkListLength(list, size, "readMatrix");
    U16Array matrix(list);
    // The device gets the size the script asked for, not the list's length. Any non-zero
    // convertPseudo counts as true.
    return PyLong_FromLong(device->readMatrix(matrix.data(), static_cast<size_t>(size), convertPseudo != 0));
}

// The core method gives no code, so the script gets None and reads the limits from item 0 of the
// three lists. The pulse count is a 32-bit integer, while height and period are doubles.
PyObject* Mpx2_testPulseLimits(WIDevMpx2* self, PyObject* args)
{
    PyObject *count = nullptr, *height = nullptr, *period = nullptr;
    Py::ArgParseTuple(args, "O!O!O!", getU32BuffType(), &count, getDoubleBuffType(), &height, getDoubleBuffType(), &period);
    auto device = iface(self);
    checkOutputs({count, height, period}, 1, "testPulseLimits");
    U32Array c(count);
    DoubleArray h(height), p(period);
    device->testPulseLimits(c.data(), h.data(), p.data());
    Py_RETURN_NONE;
}

WrapperType<zv::IDevMpx2, WIDevMpx2>& mpx2Def()
{
    // The lambda runs once, on the first call, and later calls return the same table. The table is
    // allocated and never deleted, so it stays valid for as long as Python objects of the type
    // exist, even while the process ends.
    static auto* def = [] {
        using O = WIDevMpx2;
        auto* d = new WrapperType<zv::IDevMpx2, O>("IDevMpx2", "IDevMpx2 object");
        // The shared blocks go in before the family's methods, so each device type's table begins
        // with the same entries.
        addDevBlock<O>(*d);
        addDevMpxBlock<O>(*d);
        // The call adapter is given nothing but the member pointer, so argument and result types
        // come from the interface's own signature. The text beside it is written by hand and must
        // be changed along with that signature. Methods with output pointers cannot go this way,
        // as a script has to pass lists for them; they use thresholdRange, calibrationAbct or a
        // function above.
        d->_addMethod<&call<O, &D2::threshold>>("threshold", "threshold(int chip, u32 flags)" ZVPY_THLFLG_DOC)
            ._addMethod<&call<O, &D2::setThreshold>>("setThreshold", "setThreshold(int chip, double threshold, u32 flags)" ZVPY_THLFLG_DOC)
            ._addMethod<&thresholdRange<O, D2>>("thresholdRange",
                                                "thresholdRange(int chip, u32 flags, double* minThlPhysical, double* "
                                                "minThlNoise, double* maxThl)" ZVPY_THLFLG_DOC)
            ._addMethod<&call<O, &D2::setMinThresholdNoise>>("setMinThresholdNoise",
                                                             "setMinThresholdNoise(int chip, double thresholdKev)")
            ._addMethod<&call<O, &D2::isThresholdCalibrated>>("isThresholdCalibrated", "isThresholdCalibrated(int chip)")
            ._addMethod<&call<O, &D2::setThresholdCalibCoeffs>>(
                "setThresholdCalibCoeffs",
                "setThresholdCalibCoeffs(int chip, double a, double b, double w, double t, u16 ikrum)")
            ._addMethod<&Mpx2_thresholdCalibCoeffs>(
                "thresholdCalibCoeffs", "thresholdCalibCoeffs(int chip, double* a, double* b, double* w, double* t, u16* ikrum)")
            ._addMethod<&Mpx2_readMatrix>("readMatrix", "readMatrix(u16* matrix, size_t size, bool convertPseudo)")
            ._addMethod<&call<O, &D2::sendTestPulses>>("sendTestPulses",
                                                       "sendTestPulses(u32 count, double period, double pulseHeight)")
            ._addMethod<&Mpx2_testPulseLimits>("testPulseLimits",
                                               "testPulseLimits(u32* maxPulseCount, double* maxHeight, double* maxPeriod)")
            ._addMethod<&call<O, &D2::setTimepixClock>>("setTimepixClock", "setTimepixClock(double clock)")
            ._addMethod<&call<O, &D2::timepixClock>>("timepixClock", "timepixClock()")
            ._addMethod<&call<O, &D2::isTimepix>>("isTimepix", "isTimepix()")
            ._addMethod<&call<O, &D2::isUsingCalibration>>("isUsingCalibration", "isUsingCalibration()")
            ._addMethod<&call<O, &D2::useCalibration>>("useCalibration", "useCalibration(bool use)")
            ._addMethod<&call<O, &D2::hasCalibration>>("hasCalibration", "hasCalibration()")
            ._addMethod<&calibrationAbct<O, D2, true>>("setCalibrationDataAbct",
                                                        "setCalibrationDataAbct(int chip, const double* a, const double* "
                                                        "b, const double* c, const double* t)")
            ._addMethod<&calibrationAbct<O, D2, false>>("calibrationDataAbct",
                                                     "calibrationDataAbct(int chip, double* a, double* b, double* c, "
                                                     "double* t)")
            ._addMethod<&calibrateFrame<O, D2>>("calibrateFrame", "calibrateFrame(IMpxFrame* frame)")
            ._addMethod<&call<O, &D2::afterSetDacDelay>>("afterSetDacDelay", "afterSetDacDelay()")
            ._addMethod<&call<O, &D2::setAfterSetDacDelay>>("setAfterSetDacDelay", "setAfterSetDacDelay(double delay)")
            ._addMethod<&anyArgs<O, &asIDev<O>>>("asIDev", "asIDev()");
        // The families differ here only in the test-pulse parameters: the Python type, the core's
        // structure, the function that turns one into the other, and the two doc texts. All four
        // must belong to the same family.
        addFamilyAcquisitions<O, &getMpx2TpParamsType, zv::_Mpx2TpParams, &getMpx2TpParams>(
            *d, "doAcquisition(zarvo.MpxAcqParams(), zarvo.MpxRepeatParams(), zarvo.Mpx2TpParams())", "setPixCfg(pixCfg)");
        // An acquisition keeps the calling thread until it ends, so it goes through callReleased
        // and not call. Listeners on device threads need the GIL in the meantime.
        d->_addMethod<&callReleased<O, &D2::doSimpleTestPulseAcquisition>>(
            "doSimpleTestPulseAcquisition",
            "doSimpleTestPulseAcquisition(count, spacing, tpCount, period, pulseHeight, fileFlags, filePath)");
        addFamilyAbort<O>(*d);
        return d;
    }();
    return *def;
}

// ---- Medipix3 ------------------------------------------------------------------------------

using WIDevMpx3 = DevWrapper<zv::IDevMpx3>;
using D3 = zv::IDevMpx3;

// Has its own function because this family's thresholds are picked by chip and index, which the
// shared thresholdRange template does not take. The lists come in the order lowest physical,
// lowest above noise, highest, and the core takes them in that order.
PyObject* Mpx3_thresholdRange(WIDevMpx3* self, PyObject* args)
{
    int chip = 0;
    int thlIndex = 0;
    unsigned int flags = 0;
    PyObject *low = nullptr, *noise = nullptr, *high = nullptr;
    Py::ArgParseTuple(args, "iiIO!O!O!", &chip, &thlIndex, &flags, getDoubleBuffType(), &low, getDoubleBuffType(),
                      &noise, getDoubleBuffType(), &high);
    auto device = iface(self);
    // Three output lists, each needing at least one item, as the core writes a single double
    // through each pointer.
    checkOutputs({low, noise, high}, 1, "thresholdRange");
    DoubleArray l(low), n(noise), h(high);
    return PyLong_FromLong(device->thresholdRange(chip, thlIndex, flags, l.data(), n.data(), h.data()));
}

// The device copies four coefficients when size is at least 4 (and refuses a smaller size):
// a size beyond the list is refused before it is called.
template <int (D3::*Op)(int, int, int, int, double*, size_t)>
PyObject* Mpx3_calibCoeffs(WIDevMpx3* self, PyObject* args)
{
    // One template serves both setting and reading, because the two members have the same
    // signature. The setter too takes a plain double pointer, so its list goes through the same
    // array.
    int chip = 0, thlIndex = 0, gainMode = 0, bitDepth = 0;
    PyObject* list = nullptr;
    unsigned long long size = 0;
    Py::ArgParseTuple(args, "iiiiO!K", &chip, &thlIndex, &gainMode, &bitDepth, getDoubleBuffType(), &list, &size);
    auto device = iface(self);
    // A list of 3 with size 4 is refused here, since the device would copy four values. A list of
    // 4 with size 3 passes this check and is refused by the device, whose code the script then
    // gets. A list of 10 with size 4 is accepted by both.
    checkListLength(list, size, "calibration coefficients");
    DoubleArray values(list);
    return PyLong_FromLong((device->*Op)(chip, thlIndex, gainMode, bitDepth, values.data(), static_cast<size_t>(size)));
}

// Fills the script's own IStrList in place and answers the core's code; thresholdCalibCoeffNames
// is the variant that answers a Python list.
PyObject* Mpx3_thresholdCalibCoeffNamesList(WIDevMpx3* self, PyObject* args)
{
    PyObject* list = nullptr;
    Py::ArgParseTuple(args, "O!", getIStrListType(), &list);
    auto device = iface(self);
    return PyLong_FromLong(device->thresholdCalibCoeffNamesList(live<zv::IStrList>(list)));
}

PyObject* Mpx3_thresholdCalibCoeffNames(WIDevMpx3* self)
{
    // The names are gathered in a local list, which is gone when the function returns, so they are
    // turned into Python objects before that. The code is not reported: the script gets whatever
    // names the list holds.
    zv::StrList list;
    iface(self)->thresholdCalibCoeffNamesList(&list);
    return StrVectToPyObj(list.vect());
}

// The counters are 32-bit here, so the script passes a U32 list, where Medipix2 takes a U16 one.
// There is also no pseudo-conversion flag.
PyObject* Mpx3_readMatrix(WIDevMpx3* self, PyObject* args)
{
    PyObject* list = nullptr;
    unsigned long long size = 0;
    Py::ArgParseTuple(args, "O!K", getU32BuffType(), &list, &size);
    auto device = iface(self);
    // The size is compared with the list before the array is built, so a size too large costs no
    // allocation and never reaches the device.
    checkListLength(list, size, "readMatrix");
    U32Array matrix(list);
    return PyLong_FromLong(device->readMatrix(matrix.data(), static_cast<size_t>(size)));
}

PyObject* Mpx3_testPulseLimits(WIDevMpx3* self, PyObject* args)
{
    PyObject *count = nullptr, *charge1 = nullptr, *charge2 = nullptr, *period = nullptr;
    Py::ArgParseTuple(args, "O!O!O!O!", getU32BuffType(), &count, getDoubleBuffType(), &charge1, getDoubleBuffType(),
                      &charge2, getDoubleBuffType(), &period);
    auto device = iface(self);
    // The four lists are one pulse count, two charges and a period. All are checked together, so
    // either every limit can be stored or the device is not asked.
    checkOutputs({count, charge1, charge2, period}, 1, "testPulseLimits");
    U32Array c(count);
    DoubleArray c1(charge1), c2(charge2), p(period);
    device->testPulseLimits(c.data(), c1.data(), c2.data(), p.data());
    Py_RETURN_NONE;
}

// Serves dacsMode and createCopyOfDacsMode, which differ only in the member called. The operation
// mode is passed on as it is, so judging it is left to the device.
template <zv::IMpxDacs* (D3::*Op)(int)>
PyObject* Mpx3_dacsOf(WIDevMpx3* self, PyObject* args)
{
    int mode = 0;
    Py::ArgParseTuple(args, "i", &mode);
    auto device = iface(self);
    // The result is bound to the device's owner in both uses, the copy included, so neither object
    // depends on the script keeping its device object.
    return ownedBy(createIMpxDacs((device->*Op)(mode)), deviceOwner(device));
}

template <zv::IMpxPixCfg* (D3::*Op)(int)>
PyObject* Mpx3_pixCfgOf(WIDevMpx3* self, PyObject* args)
{
    int mode = 0;
    Py::ArgParseTuple(args, "i", &mode);
    auto device = iface(self);
    // GetIMpxPixCfg is used in place of a fixed create function because the Python type depends on
    // the configuration: this family's comes out as an IMpx3PixCfg object.
    return ownedBy(GetIMpxPixCfg((device->*Op)(mode)), deviceOwner(device));
}

PyObject* Mpx3_setDacsMode(WIDevMpx3* self, PyObject* args)
{
    int mode = 0;
    PyObject* dacs = nullptr;
    // The DACs have one Python type, so the parser can check it with O!; setPixCfgMode cannot do
    // so.
    Py::ArgParseTuple(args, "iO!", &mode, getIMpxDacsType(), &dacs);
    auto device = iface(self);
    return PyLong_FromLong(device->setDacsMode(mode, live<zv::IMpxDacs>(dacs)));
}

// Takes any pixel-configuration object: what pixCfgMode hands out is an IMpx3PixCfg object.
PyObject* Mpx3_setPixCfgMode(WIDevMpx3* self, PyObject* args)
{
    int mode = 0;
    PyObject* cfg = nullptr;
    Py::ArgParseTuple(args, "iO", &mode, &cfg);
    auto device = iface(self);
    // The O format lets any object through, so anyPixCfg alone has to sort out the type. A change
    // to O! with the base type's check could shut out the very objects that pixCfgMode returns.
    return PyLong_FromLong(device->setPixCfgMode(mode, anyPixCfg(cfg)));
}

WrapperType<zv::IDevMpx3, WIDevMpx3>& mpx3Def()
{
    // Made once and kept for the life of the process, like the other three; each family has its
    // own static, so they can be first used in any order.
    static auto* def = [] {
        using O = WIDevMpx3;
        auto* d = new WrapperType<zv::IDevMpx3, O>("IDevMpx3", "IDevMpx3 object");
        addDevBlock<O>(*d);
        addDevMpxBlock<O>(*d);
        // Threshold methods take a threshold index after the chip here, so scripts written for the
        // other families do not carry over unchanged. The two coefficient methods share one
        // template, as do the pairs that hand out DACs and pixel configurations.
        d->_addMethod<&call<O, &D3::threshold>>("threshold", "threshold(int chip, int thlIndex, u32 flags)" ZVPY_THLFLG_DOC)
            ._addMethod<&call<O, &D3::setThreshold>>("setThreshold",
                                                     "setThreshold(int chip, int thlIndex, double threshold, u32 flags)" ZVPY_THLFLG_DOC)
            ._addMethod<&Mpx3_thresholdRange>("thresholdRange",
                                              "thresholdRange(int chip, int thlIndex, u32 flags, double* minThlPhysical, "
                                              "double* minThlNoise, double* maxThl)" ZVPY_THLFLG_DOC)
            ._addMethod<&call<O, &D3::setMinThresholdNoise>>("setMinThresholdNoise",
                                                             "setMinThresholdNoise(int chip, int thlIndex, double thresholdKev)")
            ._addMethod<&call<O, &D3::isThresholdCalibrated>>("isThresholdCalibrated",
                                                              "isThresholdCalibrated(int chip, int thlIndex)")
            ._addMethod<&Mpx3_calibCoeffs<&D3::setThresholdCalibCoeffs>>(
                "setThresholdCalibCoeffs", "setThresholdCalibCoeffs(int chip, int thlIndex, int gainMode, int bitDepth, "
                                           "double* calibParams, size_t size)")
            ._addMethod<&Mpx3_calibCoeffs<&D3::thresholdCalibCoeffs>>(
                "thresholdCalibCoeffs", "thresholdCalibCoeffs(int chip, int thlIndex, int gainMode, int bitDepth, double* "
                                        "calibParams, size_t size)")
            ._addMethod<&Mpx3_thresholdCalibCoeffNamesList>("thresholdCalibCoeffNamesList",
                                                            "thresholdCalibCoeffNamesList(IStrList* list)")
            ._addMethod<&Mpx3_readMatrix>("readMatrix", "readMatrix(u32* matrix, size_t size)")
            ._addMethod<&Mpx3_testPulseLimits>("testPulseLimits", "testPulseLimits(u32* maxPulseCount, double* "
                                                                  "maxCharge1, double* maxCharge2, double* maxPeriod)")
            ._addMethod<&call<O, &D3::isColorModeSupported>>("isColorModeSupported", "isColorModeSupported()")
            ._addMethod<&call<O, &D3::isColorModeEnabled>>("isColorModeEnabled", "isColorModeEnabled()")
            ._addMethod<&call<O, &D3::setColorMode>>("setColorMode", "setColorMode(bool enabled)")
            ._addMethod<&call<O, &D3::isChargeSummingEnabled>>("isChargeSummingEnabled", "isChargeSummingEnabled()")
            ._addMethod<&call<O, &D3::setChargeSumming>>("setChargeSumming", "setChargeSumming(bool enabled)")
            ._addMethod<&call<O, &D3::isContinuousReadWriteEnabled>>("isContinuousReadWriteEnabled",
                                                                     "isContinuousReadWriteEnabled()")
            ._addMethod<&call<O, &D3::setContinuousReadWrite>>("setContinuousReadWrite",
                                                               "setContinuousReadWrite(bool enabled)")
            ._addMethod<&call<O, &D3::counterDepth>>("counterDepth", "counterDepth()")
            ._addMethod<&call<O, &D3::setCounterDepth>>("setCounterDepth", "setCounterDepth(byte depth)")
            ._addMethod<&call<O, &D3::selectedCounter>>("selectedCounter", "selectedCounter()")
            ._addMethod<&call<O, &D3::setSelectCounter>>("setSelectCounter", "setSelectCounter(byte counter)")
            ._addMethod<&call<O, &D3::columnBlock>>("columnBlock", "columnBlock()")
            ._addMethod<&call<O, &D3::setColumnBlock>>("setColumnBlock", "setColumnBlock(byte columnBlock)")
            ._addMethod<&call<O, &D3::rowBlock>>("rowBlock", "rowBlock()")
            ._addMethod<&call<O, &D3::setRowBlock>>("setRowBlock", "setRowBlock(byte rowBlock)")
            ._addMethod<&call<O, &D3::gain>>("gain", "gain()")
            ._addMethod<&call<O, &D3::setGain>>("setGain", "setGain(byte gain)")
            ._addMethod<&call<O, &D3::isEqualizeEnabled>>("isEqualizeEnabled", "isEqualizeEnabled()")
            ._addMethod<&call<O, &D3::setEqualize>>("setEqualize", "setEqualize(bool enabled)")
            ._addMethod<&call<O, &D3::isDiscCsmSpmEnabled>>("isDiscCsmSpmEnabled", "isDiscCsmSpmEnabled()")
            ._addMethod<&call<O, &D3::setDiscCsmSpm>>("setDiscCsmSpm", "setDiscCsmSpm(bool enabled)")
            ._addMethod<&call<O, &D3::operationMode>>("operationMode", "operationMode()")
            ._addMethod<&call<O, &D3::setOperationMode>>("setOperationMode", "setOperationMode(int opMode)")
            ._addMethod<&Mpx3_dacsOf<&D3::dacsMode>>("dacsMode", "dacsMode(int opMode)")
            ._addMethod<&Mpx3_setDacsMode>("setDacsMode", "setDacsMode(int opMode, const IMpxDacs* dacs)")
            ._addMethod<&Mpx3_dacsOf<&D3::createCopyOfDacsMode>>("createCopyOfDacsMode", "createCopyOfDacsMode(int opMode)")
            ._addMethod<&Mpx3_pixCfgOf<&D3::pixCfgMode>>("pixCfgMode", "pixCfgMode(int opMode)")
            ._addMethod<&Mpx3_pixCfgOf<&D3::createCopyOfPixCfgMode>>("createCopyOfPixCfgMode",
                                                                     "createCopyOfPixCfgMode(int opMode)")
            ._addMethod<&Mpx3_setPixCfgMode>("setPixCfgMode", "setPixCfgMode(int opMode, const IMpxPixCfg* pixCfg)")
            ._addMethod<&call<O, &D3::isFWReverted>>("isFWReverted", "isFWReverted()")
            // The whole code: a busy device's -1024 must not read as success.
            ._addMethod<&call<O, &D3::confirmFWReversion>>("confirmFWReversion", "confirmFWReversion(bool revert)")
            ._addMethod<&anyArgs<O, &asIDev<O>>>("asIDev", "asIDev()")
            ._addMethod<&anyArgs<O, &Mpx3_thresholdCalibCoeffNames>>("thresholdCalibCoeffNames",
                                                                    "thresholdCalibCoeffNames()");
        addFamilyAcquisitions<O, &getMpx3TpParamsType, zv::_Mpx3TpParams, &getMpx3TpParams>(
            *d, "doAcquisition(zarvo.MpxAcqParams(), zarvo.MpxRepeatParams(), zarvo.Mpx3TpParams())", "setPixCfg(pixCfg)");
        // Goes in after the shared acquisitions and before the abort method, and runs without the
        // GIL for the whole acquisition.
        d->_addMethod<&callReleased<O, &D3::doSimpleTestPulseAcquisition>>(
            "doSimpleTestPulseAcquisition", "doSimpleTestPulseAcquisition(count, period, hegith1, height2)");
        addFamilyAbort<O>(*d);
        return d;
    }();
    return *def;
}

// ---- Timepix3 ------------------------------------------------------------------------------

using WIDevTpx3 = DevWrapper<zv::IDevTpx3>;
using T3 = zv::IDevTpx3;

// This family's threshold calibration has two coefficients, so two lists of at least one item
// suffice. The code is returned, and the values are in item 0 of each list.
PyObject* Tpx3_thresholdCalibCoeffs(WIDevTpx3* self, PyObject* args)
{
    int chip = 0;
    PyObject *a = nullptr, *b = nullptr;
    Py::ArgParseTuple(args, "iO!O!", &chip, getDoubleBuffType(), &a, getDoubleBuffType(), &b);
    auto device = iface(self);
    checkOutputs({a, b}, 1, "thresholdCalibCoeffs");
    DoubleArray av(a), bv(b);
    return PyLong_FromLong(device->thresholdCalibCoeffs(chip, av.data(), bv.data()));
}

PyObject* Tpx3_testPulseLimits(WIDevTpx3* self, PyObject* args)
{
    PyObject *count = nullptr, *period = nullptr, *phase = nullptr, *charge = nullptr;
    Py::ArgParseTuple(args, "O!O!O!O!", getU32BuffType(), &count, getDoubleBuffType(), &period, getByteBuffType(),
                      &phase, getU32BuffType(), &charge);
    auto device = iface(self);
    // The lists hold three different item types, but the rule is the same for all: at least one
    // item each, tested before any array is made.
    checkOutputs({count, period, phase, charge}, 1, "testPulseLimits");
    // The arrays are grouped by item type and not by argument order. The call below puts them back
    // in the core's order: count, period, phase, charge.
    U32Array c(count), q(charge);
    DoubleArray p(period);
    ByteArray ph(phase);
    device->testPulseLimits(c.data(), p.data(), ph.data(), q.data());
    Py_RETURN_NONE;
}

PyObject* Tpx3_lastAcqPixelsRefInc(WIDevTpx3* self)
{
    // Wrapped with ownedResult and not bound to the device's owner, unlike the objects from
    // dacsMode: the pixels of an acquisition are a result of their own and not a part of the
    // device.
    return ownedResult(createITpx3Pixels(iface(self)->lastAcqPixelsRefInc()));
}
PyObject* Tpx3_lastAcqClustersRefInc(WIDevTpx3* self)
{
    // Clusters are handed over in the same way as the pixels above.
    return ownedResult(createITpx3Clusters(iface(self)->lastAcqClustersRefInc()));
}

PyObject* Tpx3_timeWalkCorrCoeffs(WIDevTpx3* self, PyObject* args)
{
    int chip = 0;
    PyObject *c = nullptr, *dl = nullptr, *e = nullptr, *f = nullptr, *mx = nullptr;
    // The lists dl and mx are the ones called d and max in the method's text. Their order must
    // match the core's, as all five are doubles and a swap would go unnoticed by the compiler.
    Py::ArgParseTuple(args, "iO!O!O!O!O!", &chip, getDoubleBuffType(), &c, getDoubleBuffType(), &dl,
                      getDoubleBuffType(), &e, getDoubleBuffType(), &f, getDoubleBuffType(), &mx);
    auto device = iface(self);
    checkOutputs({c, dl, e, f, mx}, 1, "timeWalkCorrCoeffs");
    DoubleArray cv(c), dv(dl), ev(e), fv(f), mv(mx);
    return PyLong_FromLong(device->timeWalkCorrCoeffs(chip, cv.data(), dv.data(), ev.data(), fv.data(), mv.data()));
}

// The column test-pulse register: 32 bytes (one bit per column), read from a list of at
// least 32 items before the GIL is let go.
PyObject* Tpx3_doSimpleTestPulseAcquisition(WIDevTpx3* self, PyObject* args)
{
    unsigned int count = 0;
    double period = 0.0;
    unsigned char phase = 0;
    int digital = 0;
    PyObject* ctpr = nullptr;
    // The b format takes the phase as an unsigned byte and raises an exception for a value outside
    // 0 to 255. The digital flag is read as an int, with any non-zero value meaning true.
    Py::ArgParseTuple(args, "IdbiO!", &count, &period, &phase, &digital, getByteBuffType(), &ctpr);
    auto device = iface(self);
    // The core takes a bare pointer with no length, so this is the only place where the 32 bytes
    // are made sure of: 32 times 8 bits gives 256 columns. A longer list is accepted.
    checkListLength(ctpr, 32, "the column test-pulse register");
    // Copying the list now means that no Python object is read while the GIL is released. The
    // array must stay in this scope, since the running acquisition uses its memory through
    // register32.
    ByteArray bytes(ctpr);
    unsigned char* register32 = bytes.data();
    // An acquisition on the main thread stops at Ctrl-C.
    bool ok = true;
    // Captures by reference, which holds good because interruptible returns before these locals
    // end.
    auto run = [&] { return device->doSimpleTestPulseAcquisition(count, period, phase, digital != 0, register32); };
    // The second function is what stops the acquisition: it asks the device to abort, so that run
    // can return. It captures a bare pointer, and the local device stands for the object during
    // the whole call.
    const int rc = interruptible(run, [held = device.get()] { held->abortOperation(); }, &ok);
    // When ok has been cleared, a Python exception is pending, and returning null is how it
    // reaches the script. The core's code is dropped in that case.
    if (!ok)
        return nullptr;
    return PyLong_FromLong(rc);
}

// Copies the pixels, calibrates the copy and keeps those within the energy limits. With calibrated
// energies 5, 20 and 80 and limits 10 and 50, only the second pixel stays, and the script gets a
// list of three one-item lists followed by the count 1. The script's pixel object keeps its own
// values, as the device works on the copy.
PyObject* Tpx3_calibratePixelsAndFilter(WIDevTpx3* self, PyObject* args)
{
    PyObject* object = nullptr;
    int timeWalk = 0;
    float eneMin = 0.0f;
    float eneMax = 0.0f;
    Py::ArgParseTuple(args, "O!iff", getITpx3PixelsType(), &object, &timeWalk, &eneMin, &eneMax);
    auto device = iface(self);
    zv::ITpx3Pixels* pixels = live<zv::ITpx3Pixels>(object);
    const uint64_t n = pixels->pixelCount();
    // With nothing to calibrate, the result has the same four places, but the first three are the
    // number 0 and not lists. A script has to look at the fourth item before it uses the others.
    if (n == 0)
        return Py_BuildValue("[iiii]", 0, 0, 0, ZV_ERR_NO_DATA);
    // The nothrow form gives null when memory runs out, which becomes a Python MemoryError on the
    // next lines. The unique_ptr frees the copy on every way out below.
    std::unique_ptr<zv::_Tpx3Pixel[]> events(new (std::nothrow) zv::_Tpx3Pixel[n]);
    if (!events)
        return PyErr_NoMemory();
    // Calibration is tried only if the copy succeeded, and rc is then overwritten, so the first
    // step that fails is the one whose code is reported.
    int rc = pixels->pixels(events.get(), n);
    if (rc >= 0)
        rc = device->calibratePixels(events.get(), static_cast<size_t>(n), timeWalk != 0);
    if (rc < 0)
        return Py_BuildValue("[iiii]", 0, 0, 0, rc);
    // Holds positions in the copy, not pixels, so the pixel data is not copied again. Reserving
    // room for all n avoids regrowth in the loop, at the price of space for pixels that may be
    // filtered out.
    std::vector<uint64_t> kept;
    kept.reserve(static_cast<size_t>(n));
    // After calibration tot holds the energy, so the filter must run after calibratePixels.
    // Positions are added in rising order, so the results keep the pixels' order.
    for (uint64_t i = 0; i < n; ++i)
        if (energyPasses(events[i].tot, eneMin, eneMax))
            kept.push_back(i);
    const zv::_Tpx3Pixel* e = events.get();
    const auto k = static_cast<Py_ssize_t>(kept.size());
    PyObject* indices = PyList_New(k);
    PyObject* toas = PyList_New(k);
    PyObject* energies = PyList_New(k);
    // All three lists are made before the test, and one failure gives up the lot. An empty
    // selection is no failure: the lists then have length 0 and the count is 0.
    if (indices && toas && energies) {
        for (Py_ssize_t j = 0; j < k; ++j) {
            const zv::_Tpx3Pixel& p = e[kept[static_cast<size_t>(j)]];
            // PyList_SET_ITEM takes over the new reference and does not release an old item, which
            // is right only for freshly made lists. Each j is filled in all three lists, so equal
            // positions describe the same pixel.
            PyList_SET_ITEM(indices, j, PyLong_FromUnsignedLong(p.index));
            // A negative time is reported as 0.0, so -3.5 becomes 0.0 while 12.25 stays as it is.
            PyList_SET_ITEM(toas, j, PyFloat_FromDouble(p.toa < 0.0 ? 0.0 : p.toa));
            PyList_SET_ITEM(energies, j, PyFloat_FromDouble(static_cast<double>(p.tot)));
        }
        // The N format hands the three references to the result without raising their counts, so
        // they must not be released here. The n format takes the count as Py_ssize_t.
        return Py_BuildValue("[NNNn]", indices, toas, energies, k);
    }
    // Any of the three may be null, which Py_XDECREF accepts. The failed PyList_New has already
    // set the exception that the null result reports.
    Py_XDECREF(indices);
    Py_XDECREF(toas);
    Py_XDECREF(energies);
    return nullptr;
}

WrapperType<zv::IDevTpx3, WIDevTpx3>& tpx3Def()
{
    static auto* def = [] {
        using O = WIDevTpx3;
        auto* d = new WrapperType<zv::IDevTpx3, O>("IDevTpx3", "IDevTpx3 object");
        addDevBlock<O>(*d);
        addDevMpxBlock<O>(*d);
        // Threshold methods are chosen by chip and flags as for Medipix2, so thresholdRange,
        // calibrationAbct and calibrateFrame are the shared templates, instantiated for this
        // interface.
        d->_addMethod<&call<O, &T3::threshold>>("threshold", "threshold(int chip, u32 flags)" ZVPY_THLFLG_DOC)
            ._addMethod<&call<O, &T3::setThreshold>>("setThreshold", "setThreshold(int chip, double threshold, u32 flags)" ZVPY_THLFLG_DOC)
            ._addMethod<&thresholdRange<O, T3>>("thresholdRange",
                                                "thresholdRange(int chip, u32 flags, double* minThlPhysical, double* "
                                                "minThlNoise, double* maxThl)" ZVPY_THLFLG_DOC)
            ._addMethod<&call<O, &T3::setMinThresholdNoise>>("setMinThresholdNoise",
                                                             "setMinThresholdNoise(int chip, double thresholdKev)")
            ._addMethod<&call<O, &T3::isThresholdCalibrated>>("isThresholdCalibrated", "isThresholdCalibrated(int chip)")
            ._addMethod<&call<O, &T3::setThresholdCalibCoeffs>>("setThresholdCalibCoeffs",
                                                                "setThresholdCalibCoeffs(int chip, double a, double b)")
            ._addMethod<&Tpx3_thresholdCalibCoeffs>("thresholdCalibCoeffs",
                                                    "thresholdCalibCoeffs(int chip, double* a, double* b)")
            ._addMethod<&Tpx3_testPulseLimits>(
                "testPulseLimits", "testPulseLimits(u32* maxPulseCount, double* maxPeriod, byte* maxPhase, u32* maxCharge)")
            ._addMethod<&anyArgs<O, &Tpx3_lastAcqPixelsRefInc>>("lastAcqPixelsRefInc", "lastAcqPixelsRefInc()")
            ._addMethod<&anyArgs<O, &Tpx3_lastAcqClustersRefInc>>("lastAcqClustersRefInc", "lastAcqClustersRefInc()")
            ._addMethod<&call<O, &T3::operationMode>>("operationMode", "operationMode()")
            ._addMethod<&call<O, &T3::setOperationMode>>("setOperationMode", "setOperationMode(byte opMode)")
            ._addMethod<&call<O, &T3::VCO>>("VCO", "VCO()")
            ._addMethod<&call<O, &T3::setVCO>>("setVCO", "setVCO(byte fastIo)")
            ._addMethod<&call<O, &T3::grayCounter>>("grayCounter", "grayCounter()")
            ._addMethod<&call<O, &T3::setGrayCounter>>("setGrayCounter", "setGrayCounter(byte grayCounter)")
            ._addMethod<&call<O, &T3::setConvertToaTime>>("setConvertToaTime", "setConvertToaTime(bool convert)")
            ._addMethod<&call<O, &T3::isConvertToaTimeEnabled>>("isConvertToaTimeEnabled", "isConvertToaTimeEnabled()")
            ._addMethod<&call<O, &T3::temperature>>("temperature", "temperature()")
            ._addMethod<&call<O, &T3::isUsingCalibration>>("isUsingCalibration", "isUsingCalibration()")
            ._addMethod<&call<O, &T3::useCalibration>>("useCalibration", "useCalibration(bool use)")
            ._addMethod<&call<O, &T3::hasCalibration>>("hasCalibration", "hasCalibration()")
            ._addMethod<&calibrationAbct<O, T3, true>>("setCalibrationDataAbct",
                                                        "setCalibrationDataAbct(int chip, const double* a, const double* "
                                                        "b, const double* c, const double* t)")
            ._addMethod<&Tpx3_timeWalkCorrCoeffs>(
                "timeWalkCorrCoeffs", "timeWalkCorrCoeffs(int chip, double* c, double* d, double* e, double* f, double* max)")
            ._addMethod<&call<O, &T3::setTimeWalkCorrCoeffs>>(
                "setTimeWalkCorrCoeffs", "setTimeWalkCorrCoeffs(int chip, double c, double d, double e, double f, double max)")
            ._addMethod<&calibrationAbct<O, T3, false>>("calibrationDataAbct",
                                                     "calibrationDataAbct(int chip, double* a, double* b, double* c, "
                                                     "double* t)")
            ._addMethod<&calibrateFrame<O, T3>>("calibrateFrame", "calibrateFrame(IMpxFrame* frame)")
            ._addMethod<&call<O, &T3::getShutterStartTime>>("getShutterStartTime", "getShutterStartTime()")
            ._addMethod<&call<O, &T3::getShutterEndTime>>("getShutterEndTime", "getShutterEndTime()")
            ._addMethod<&anyArgs<O, &asIDev<O>>>("asIDev", "asIDev()");
        addFamilyAcquisitions<O, &getTpx3TpParamsType, zv::_Tpx3TpParams, &getTpx3TpParams>(
            *d, "doAcquisition(zarvo.MpxAcqParams(), zarvo.MpxRepeatParams(), zarvo.Tpx3TpParams())", "setPixCfg(pixcfg)");
        // Needs its own function where the other families use callReleased, because the register
        // comes as a list that must be checked and copied before the GIL is released.
        d->_addMethod<&Tpx3_doSimpleTestPulseAcquisition>(
            "doSimpleTestPulseAcquisition", "doSimpleTestPulseAcquisition(count, period, phase, digital, [ctpr])");
        addFamilyAbort<O>(*d);
        // Not a method of the interface but a combination of reading, calibrating and filtering,
        // which spares the script a loop over single pixels.
        d->_addMethod<&Tpx3_calibratePixelsAndFilter>(
            "calibratePixelsAndFilter", "calibratePixelsAndFilter(ITpx3Pixels* pixels, bool timeWalkEn, float eneMin, "
                                        "float eneMax) => [[idx], [toa], [tot], OutputPxCount/errCode]");
        return d;
    }();
    return *def;
}

// ---- Timepix2 ------------------------------------------------------------------------------

using WIDevTpx2 = DevWrapper<zv::IDevTpx2>;
using T2 = zv::IDevTpx2;

// The calibration is kept apart for adaptive gain on and off, so the flag is part of what is asked
// for, beside the chip. Any non-zero value means on.
PyObject* Tpx2_thresholdCalibCoeffs(WIDevTpx2* self, PyObject* args)
{
    int chip = 0;
    int adaptiveGain = 0;
    PyObject *a = nullptr, *b = nullptr, *c = nullptr, *t = nullptr;
    Py::ArgParseTuple(args, "iiO!O!O!O!", &chip, &adaptiveGain, getDoubleBuffType(), &a, getDoubleBuffType(), &b,
                      getDoubleBuffType(), &c, getDoubleBuffType(), &t);
    auto device = iface(self);
    checkOutputs({a, b, c, t}, 1, "thresholdCalibCoeffs");
    DoubleArray av(a), bv(b), cv(c), tv(t);
    return PyLong_FromLong(device->thresholdCalibCoeffs(chip, adaptiveGain != 0, av.data(), bv.data(), cv.data(), tv.data()));
}

// Takes 32-bit items like Medipix3 but keeps the pseudo-conversion flag of Medipix2.
PyObject* Tpx2_readMatrix(WIDevTpx2* self, PyObject* args)
{
    PyObject* list = nullptr;
    unsigned long long size = 0;
    int convertPseudo = 0;
    Py::ArgParseTuple(args, "O!Ki", getU32BuffType(), &list, &size, &convertPseudo);
    auto device = iface(self);
    checkListLength(list, size, "readMatrix");
    U32Array matrix(list);
    return PyLong_FromLong(device->readMatrix(matrix.data(), static_cast<size_t>(size), convertPseudo != 0));
}

PyObject* Tpx2_testPulseLimits(WIDevTpx2* self, PyObject* args)
{
    PyObject *count = nullptr, *height = nullptr, *period = nullptr;
    Py::ArgParseTuple(args, "O!O!O!", getU32BuffType(), &count, getDoubleBuffType(), &height, getDoubleBuffType(), &period);
    auto device = iface(self);
    // The same three limits as for Medipix2, with None as the answer since the core gives no code.
    checkOutputs({count, height, period}, 1, "testPulseLimits");
    U32Array c(count);
    DoubleArray h(height), p(period);
    device->testPulseLimits(c.data(), h.data(), p.data());
    Py_RETURN_NONE;
}

PyObject* Tpx2_tpx2AdvStg(WIDevTpx2* self, PyObject* args)
{
    PyObject* object = nullptr;
    Py::ArgParseTuple(args, "O!", getTpx2AdvStgType(), &object);
    auto device = iface(self);
    // The record is the core's form of the script's settings object. The core fills the record and
    // not the object, so the two must be joined again below.
    zv::_Tpx2AdvStg* record = getTpx2AdvStg(object);
    const int rc = device->tpx2AdvStg(record);
    // Brings the record back to the script's object, so it has to follow the core call. It runs
    // whatever the code is, and the script should go by that code.
    putTpx2AdvStg(object, record);
    return PyLong_FromLong(rc);
}

PyObject* Tpx2_setTpx2AdvStg(WIDevTpx2* self, PyObject* args)
{
    PyObject* object = nullptr;
    Py::ArgParseTuple(args, "O!", getTpx2AdvStgType(), &object);
    auto device = iface(self);
    // Here the settings travel only towards the device, so no record is put back as it is in
    // tpx2AdvStg.
    return PyLong_FromLong(device->setTpx2AdvStg(getTpx2AdvStg(object)));
}

WrapperType<zv::IDevTpx2, WIDevTpx2>& tpx2Def()
{
    static auto* def = [] {
        using O = WIDevTpx2;
        auto* d = new WrapperType<zv::IDevTpx2, O>("IDevTpx2", "IDevTpx2 object");
        addDevBlock<O>(*d);
        addDevMpxBlock<O>(*d);
        // The calibration coefficient methods take an adaptive-gain flag in second place, which
        // the other families lack. The simple test-pulse acquisition sits in this chain, not after
        // the shared acquisitions, and goes through callReleased for the same reason.
        d->_addMethod<&call<O, &T2::threshold>>("threshold", "threshold(int chip, u32 flags)" ZVPY_THLFLG_DOC)
            ._addMethod<&call<O, &T2::setThreshold>>("setThreshold", "setThreshold(int chip, double threshold, u32 flags)" ZVPY_THLFLG_DOC)
            ._addMethod<&thresholdRange<O, T2>>("thresholdRange",
                                                "thresholdRange(int chip, u32 flags, double* minThlPhysical, double* "
                                                "minThlNoise, double* maxThl)" ZVPY_THLFLG_DOC)
            ._addMethod<&call<O, &T2::setMinThresholdNoise>>("setMinThresholdNoise",
                                                             "setMinThresholdNoise(int chip, double thresholdKev)")
            ._addMethod<&call<O, &T2::isThresholdCalibrated>>("isThresholdCalibrated", "isThresholdCalibrated(int chip)")
            ._addMethod<&call<O, &T2::setThresholdCalibCoeffs>>(
                "setThresholdCalibCoeffs",
                "setThresholdCalibCoeffs(int chip, bool adaptiveGain, double a, double b, double c, double t)")
            ._addMethod<&Tpx2_thresholdCalibCoeffs>(
                "thresholdCalibCoeffs",
                "thresholdCalibCoeffs(int chip, bool adaptiveGain, double* a, double* b, double* c, double* t)")
            ._addMethod<&Tpx2_readMatrix>("readMatrix", "readMatrix(u32* matrix, size_t size, bool convertPseudo)")
            ._addMethod<&call<O, &T2::sendTestPulses>>(
                "sendTestPulses", "sendTestPulses(u32 count, double period, double pulseHeight, bool digital)")
            ._addMethod<&Tpx2_testPulseLimits>("testPulseLimits",
                                               "testPulseLimits(u32* maxPulseCount, double* maxHeight, double* maxPeriod)")
            ._addMethod<&callReleased<O, &T2::doSimpleTestPulseAcquisition>>(
                "doSimpleTestPulseAcquisition",
                "doSimpleTestPulseAcquisition(u32 acqCount, u32 spacing, u32 tpCount, double period, double pulseHeight, "
                "bool digital, u32 fileFlags, const char* fileName)")
            ._addMethod<&call<O, &T2::setTotClock>>("setTotClock", "setTotClock(double totClock)")
            ._addMethod<&call<O, &T2::setToaDivider>>("setToaDivider", "setToaDivider(u32 toaClockDivider)")
            ._addMethod<&call<O, &T2::operationMode>>("operationMode", "operationMode()")
            ._addMethod<&call<O, &T2::setOperationMode>>("setOperationMode", "setOperationMode(int opMode)")
            ._addMethod<&call<O, &T2::setAdaptiveGain>>("setAdaptiveGain", "setAdaptiveGain(bool on)")
            ._addMethod<&call<O, &T2::isAdaptiveGainOn>>("isAdaptiveGainOn", "isAdaptiveGainOn()")
            ._addMethod<&call<O, &T2::setAnalogMasking>>("setAnalogMasking", "setAnalogMasking(bool on)")
            ._addMethod<&call<O, &T2::isAnalogMasking>>("isAnalogMasking", "isAnalogMasking()")
            ._addMethod<&call<O, &T2::totClock>>("totClock", "totClock()")
            ._addMethod<&call<O, &T2::toaClock>>("toaClock", "toaClock()")
            ._addMethod<&call<O, &T2::toaDivider>>("toaDivider", "toaDivider()")
            ._addMethod<&call<O, &T2::isUsingCalibration>>("isUsingCalibration", "isUsingCalibration()")
            ._addMethod<&call<O, &T2::useCalibration>>("useCalibration", "useCalibration(bool use)")
            ._addMethod<&call<O, &T2::hasCalibration>>("hasCalibration", "hasCalibration()")
            ._addMethod<&calibrateFrame<O, T2>>("calibrateFrame", "calibrateFrame(IMpxFrame* frame)")
            ._addMethod<&calibrationAbct<O, T2, true>>("setCalibrationDataAbct",
                                                        "setCalibrationDataAbct(int chip, const double* a, const double* "
                                                        "b, const double* c, const double* t)")
            ._addMethod<&calibrationAbct<O, T2, false>>("calibrationDataAbct",
                                                     "calibrationDataAbct(int chip, double* a, double* b, double* c, "
                                                     "double* t)")
            ._addMethod<&Tpx2_tpx2AdvStg>("tpx2AdvStg", "tpx2AdvStg(Tpx2AdvStg* stg)")
            ._addMethod<&Tpx2_setTpx2AdvStg>("setTpx2AdvStg", "setTpx2AdvStg(Tpx2AdvStg* stg)")
            ._addMethod<&call<O, &T2::burnChipID>>("burnChipID", "burnChipID(const char* chipID)")
            ._addMethod<&anyArgs<O, &asIDev<O>>>("asIDev", "asIDev()");
        // Registered under the same names as in the other families, but with this family's
        // test-pulse parameters as the third argument.
        addFamilyAcquisitions<O, &getTpx2TpParamsType, zv::_Tpx2TpParams, &getTpx2TpParams>(
            *d, "doAcquisition(zarvo.MpxAcqParams(), zarvo.MpxRepeatParams(), zarvo.Tpx2TpParams())", "setPixCfg(pixcfg)");
        addFamilyAbort<O>(*d);
        return d;
    }();
    return *def;
}

} // namespace

// Limits are inclusive, and one that is zero or negative is switched off. With 10 and 50, energies
// 10 and 50 pass and 9.9 does not; with 10 and 0, everything from 10 up passes; with 0 and 0,
// every energy passes.
bool energyPasses(float energy, float eneMin, float eneMax)
{
    // A limit that is not a number lets nothing through. It must not be mistaken for a limit that
    // is switched off.
    if (std::isnan(eneMin) || std::isnan(eneMax))
        return false;
    // An energy that is not a number fails every comparison, so it passes only when both limits
    // are off. A lower limit above the upper one, such as 50 and 10, keeps nothing.
    const bool aboveMin = eneMin <= 0.0f || energy >= eneMin;
    const bool belowMax = eneMax <= 0.0f || energy <= eneMax;
    return aboveMin && belowMax;
}

// The first call of create, type or init builds the table, whichever comes first.
PyObject* createIDevMpx2(zv::IDevMpx2* pointer) { return mpx2Def().createHeld(pointer, true); }
// Reads the pointer from the object alone and does not need the table.
zv::IDevMpx2* getIDevMpx2(PyObject* object) { return pointerOf<WIDevMpx2>(object); }
PyTypeObject* getIDevMpx2Type() { return mpx2Def().type(); }
// Separate from building the table, so that setting up the Python type happens when the module
// asks for it.
void initIDevMpx2Type() { mpx2Def().initType(); }

PyObject* createIDevMpx3(zv::IDevMpx3* pointer) { return mpx3Def().createHeld(pointer, true); }
zv::IDevMpx3* getIDevMpx3(PyObject* object) { return pointerOf<WIDevMpx3>(object); }
// The same type object on every call, because it belongs to the one table; parsers can compare
// against it.
PyTypeObject* getIDevMpx3Type() { return mpx3Def().type(); }
void initIDevMpx3Type() { mpx3Def().initType(); }

// The pointer must be of this interface already: choosing the family for a general device is the
// caller's task.
PyObject* createIDevTpx3(zv::IDevTpx3* pointer) { return tpx3Def().createHeld(pointer, true); }
zv::IDevTpx3* getIDevTpx3(PyObject* object) { return pointerOf<WIDevTpx3>(object); }
PyTypeObject* getIDevTpx3Type() { return tpx3Def().type(); }
void initIDevTpx3Type() { tpx3Def().initType(); }

PyObject* createIDevTpx2(zv::IDevTpx2* pointer) { return tpx2Def().createHeld(pointer, true); }
// The wrapper layout named here must be the one used for the table, since the object's memory is
// read through it.
zv::IDevTpx2* getIDevTpx2(PyObject* object) { return pointerOf<WIDevTpx2>(object); }
PyTypeObject* getIDevTpx2Type() { return tpx2Def().type(); }
void initIDevTpx2Type() { tpx2Def().initType(); }

} // namespace zvpy
