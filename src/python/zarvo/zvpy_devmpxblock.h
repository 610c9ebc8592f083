// The pixel-device block: the 72 methods that follow the device block in the method table of
// every pixel-device type (IDevMpx, the chip-family types and the file device), as one
// template over the device's wrapper layout. Everything here runs with the GIL held, except
// where a method says it lets go of it.
#pragma once

#include "zvpy_release.h"
#include "zvpy_autocall.h"
#include "zvpy_callbacks.h"
#include "zvpy_containers.h"
#include "zvpy_dacs.h"
#include "zvpy_data.h"
#include "zvpy_devblock.h"
#include "zvpy_listarray.h"
#include "zvpy_pixcfg.h"

#include "zv/IDevMpx.h"
#include "zv/IMpxFrame.h"

namespace zvpy {

namespace devmpxblock {

using M = zv::IDevMpx;

// The core acquires on a thread of its own and fires events there; their Python listeners
// need the GIL, so it is let go for the call.
template <typename Obj>
PyObject* doContinuousAcquisition(Obj* self, PyObject* args)
{
    unsigned int count = 0;
    double time = 0.0;
    unsigned int mode = 0;
    // The three values are plain C++ locals by the time the GIL is let go, so the acquisition
    // needs no Python object while it runs.
    Py::ArgParseTuple(args, "IdI", &count, &time, &mode);
    auto device = iface(self);
    // An acquisition on the main thread stops at Ctrl-C.
    bool ok = true;
    // The abort callback carries a raw pointer, which is enough because device stays in scope
    // until interruptible() has returned. Keep device declared before this call, and keep Python
    // objects out of both lambdas.
    const int rc = interruptible([&] { return device->doContinuousAcquisition(count, time, mode); },
                                 [held = device.get()] { held->abortOperation(); }, &ok);
    // Returning nullptr tells Python that an exception is pending, so an interrupted run ends in
    // the script as an exception and the core's code in rc is dropped.
    if (!ok)
        return nullptr;
    // An error from the core is an ordinary result, not an exception: the replay device's -1026
    // reaches the script as the int -1026, so a script has to look at the value.
    return PyLong_FromLong(rc);
}

// Acquired data objects, wrapped by their format.
template <typename Obj, zv::IData* (M::*Op)(uint32_t)>
PyObject* dataByIndex(Obj* self, PyObject* args)
{
    unsigned int value = 0;
    Py::ArgParseTuple(args, "I", &value);
    auto device = iface(self);
    // Op is a pointer to member, which needs the plain device pointer on its left, hence rawOf();
    // the named calls elsewhere can go through device itself.
    return GetIData((rawOf(device)->*Op)(value));
}

// The four RefInc accessors of this block pass their wrapper through ownedResult(), the two Locked
// ones do not. The two kinds differ in who ends up with the reference, so a new accessor has to
// follow the core method it calls.
template <typename Obj>
PyObject* acqDataRefInc(Obj* self, PyObject* args)
{
    unsigned int index = 0;
    Py::ArgParseTuple(args, "I", &index);
    auto device = iface(self);
    return ownedResult(GetIData(device->acqDataRefInc(index)));
}

// Takes the index first and the timeout second, and hands both to the core as they are.
// lastAcqDataLocked has no index and is served by dataByIndex instead. The result is wrapped by
// its format but not passed through ownedResult().
template <typename Obj>
PyObject* acqDataLocked(Obj* self, PyObject* args)
{
    unsigned int index = 0;
    unsigned int timeout = 0;
    Py::ArgParseTuple(args, "II", &index, &timeout);
    auto device = iface(self);
    return GetIData(device->acqDataLocked(index, timeout));
}

// Has no args parameter, so the method table registers it through anyArgs, which adapts the
// self-only functions of this block to the form the table takes.
template <typename Obj>
PyObject* lastAcqDataRefInc(Obj* self)
{
    auto device = iface(self);
    return ownedResult(GetIData(device->lastAcqDataRefInc()));
}

// Unlike lastAcqDataRefInc, this does not choose a wrapper by format: the core method already
// gives a frame, so the Python type is always IMpxFrame.
template <typename Obj>
PyObject* lastAcqFrameRefInc(Obj* self)
{
    auto device = iface(self);
    return ownedResult(createIMpxFrame(device->lastAcqFrameRefInc()));
}

// The frame counterpart of acqDataRefInc, with the same ownership step. The index is not compared
// with acqFrameCount() here; what an index past the end gives is the core's answer.
template <typename Obj>
PyObject* acqFrameRefInc(Obj* self, PyObject* args)
{
    unsigned int index = 0;
    Py::ArgParseTuple(args, "I", &index);
    auto device = iface(self);
    return ownedResult(createIMpxFrame(device->acqFrameRefInc(index)));
}

// The list's length is the capacity the core may fill.
template <typename Obj>
PyObject* supportedDataFormats(Obj* self, PyObject* args)
{
    PyObject* list = nullptr;
    Py::ArgParseTuple(args, "O!", getU32BuffType(), &list);
    auto device = iface(self);
    // PyList_GET_SIZE does not check its argument, so it relies on the O! parse above having
    // admitted only the buffer list type. A list of 4 entries gives size = 4, and an empty list
    // gives 0.
    size_t size = static_cast<size_t>(PyList_GET_SIZE(list));
    U32Array formats(list);
    // The core gets the address of the local size, so a count written there does not reach the
    // script; only the return code does.
    return PyLong_FromLong(device->supportedDataFormats(formats.data(), &size));
}

// The wrapper stands for the DACs object the device itself holds, not for a copy. ownedBy()
// therefore ties it to the device's owner; without that tie the wrapper would have no link to the
// device its object depends on.
template <typename Obj>
PyObject* dacs(Obj* self)
{
    auto device = iface(self);
    return ownedBy(createIMpxDacs(device->dacs()), deviceOwner(device));
}

// There is no ownedBy() here, in contrast to dacs(): the copy is separate from the device, so its
// wrapper is not tied to the device's owner. A script can change such a copy and hand it to
// setDacs().
template <typename Obj>
PyObject* createCopyOfDacs(Obj* self)
{
    auto device = iface(self);
    return createIMpxDacs(device->createCopyOfDacs());
}

// Works as dacs() does, for the pixel configuration: the object remains the device's, and the
// wrapper is tied to the device's owner.
template <typename Obj>
PyObject* pixCfg(Obj* self)
{
    auto device = iface(self);
    return ownedBy(GetIMpxPixCfg(device->pixCfg()), deviceOwner(device));
}

// The separate copy, again without the tie to the device. Choose between this and pixCfg() by
// whether the object has to be the one the device holds.
template <typename Obj>
PyObject* createCopyOfPixCfg(Obj* self)
{
    auto device = iface(self);
    return GetIMpxPixCfg(device->createCopyOfPixCfg());
}

// The O! format lets through only an IMpxDacs object, which is what makes the typed live<> lookup
// below fit. The parsed reference is borrowed from args, so nothing is released here.
template <typename Obj>
PyObject* setDacs(Obj* self, PyObject* args)
{
    PyObject* set = nullptr;
    Py::ArgParseTuple(args, "O!", getIMpxDacsType(), &set);
    auto device = iface(self);
    return PyLong_FromLong(device->setDacs(live<zv::IMpxDacs>(set)));
}

// Serves the core methods that write one text into an IString and return a code;
// sensorRefreshString and chipIDSummaryStr are registered with it. The script gets both parts, the
// text in its own object and the code as the result, whereas text() below keeps only the text.
template <typename Obj, int (M::*Op)(zv::IString*)>
PyObject* toIString(Obj* self, PyObject* args)
{
    PyObject* text = nullptr;
    Py::ArgParseTuple(args, "O!", getIStringType(), &text);
    auto device = iface(self);
    return PyLong_FromLong((rawOf(device)->*Op)(live<zv::IString>(text)));
}

// Written out separately because the chip number in front of the IString does not fit the
// signature toIString takes. The chip is not compared with chipCount() here, so the returned code
// is the script's only sign of a refused number.
template <typename Obj>
PyObject* sensorTypeString(Obj* self, PyObject* args)
{
    int chip = 0;
    PyObject* text = nullptr;
    Py::ArgParseTuple(args, "iO!", &chip, getIStringType(), &text);
    auto device = iface(self);
    return PyLong_FromLong(device->sensorTypeString(chip, live<zv::IString>(text)));
}

// Fills an IStrList that the script supplies and returns the core's code. chipIDs() is the variant
// that returns the strings themselves and drops the code.
template <typename Obj>
PyObject* chipIDsList(Obj* self, PyObject* args)
{
    PyObject* list = nullptr;
    Py::ArgParseTuple(args, "O!", getIStrListType(), &list);
    auto device = iface(self);
    return PyLong_FromLong(device->chipIDsList(live<zv::IStrList>(list)));
}

// The layout's width and height take one value each, the order and the angles one per chip:
// shorter lists are refused before the core writes into them.
template <typename Obj>
PyObject* chipLayout(Obj* self, PyObject* args)
{
    PyObject* width = nullptr;
    PyObject* height = nullptr;
    PyObject* order = nullptr;
    PyObject* angles = nullptr;
    Py::ArgParseTuple(args, "O!O!O!O!", getU32BuffType(), &width, getU32BuffType(), &height, getU32BuffType(), &order,
                      getU32BuffType(), &angles);
    auto device = iface(self);
    // Read before the checks because it is their lower bound for the order and the angles. On a
    // 4-chip device those two lists need at least 4 entries each, while width and height need 1
    // each.
    const unsigned long long chips = device->chipCount();
    checkListLength(width, 1, "chipLayout width");
    checkListLength(height, 1, "chipLayout height");
    checkListLength(order, chips, "chipLayout chip order");
    checkListLength(angles, chips, "chipLayout chip angles");
    // The arrays are made only after all four checks, since chipLayout() receives bare pointers
    // without lengths and cannot tell by itself where a list ends.
    U32Array w(width);
    U32Array h(height);
    U32Array o(order);
    U32Array a(angles);
    // The four arrays stay in scope until the call is over and its code has been turned into a
    // Python int, so the pointers from data() remain good throughout.
    return PyLong_FromLong(device->chipLayout(w.data(), h.data(), o.data(), a.data()));
}

// The device calls its before-save listeners on the acquisition thread with its own locks
// held; their Python adapter waits for the GIL there, so the GIL is let go while the list
// changes.
template <typename Obj>
PyObject* registerBeforeSaveDataEvent(Obj* self, PyObject* args)
{
    PyObject* func = nullptr;
    PyObject* user = nullptr;
    Py::ArgParseTuple(args, "O!O!", getBeforeSaveDataEventFuncType(), &func, getIntptrtType(), &user);
    auto device = iface(self);
    const BeforeSaveDataEventFunc function = getBeforeSaveDataEventFunc(func);
    // The key joins the device, the event name and the function address, so the same function
    // registered on two devices gets two separate keys. The unregister method has to build it from
    // the same three parts, or it would look for another registration.
    const std::string key = registrationKey(rawOf(device), "BeforeSaveData", reinterpret_cast<const void*>(function));
    // The datum is obtained before the core knows the listener, because an event may fire as soon
    // as the registration is made, and it is the value the core is given as user data.
    const long datum = getIntptrtReg(user, key);
    const int rc = withoutGil([&] { return device->registerBeforeSaveDataEvent(function, datum); });
    // A negative code means the core did not take the listener, so the entry made above would
    // never be used and is dropped. For zero or more it has to stay, as the core now holds the
    // datum. This runs after withoutGil() has returned, with the GIL held again.
    if (rc < 0)
        dropReg(datum);
    return PyLong_FromLong(rc);
}

// The mirror of the registration: the same function and user object lead to the datum the core was
// given, and the core is asked to remove that pair. As there, the Python objects are read before
// the GIL is let go.
template <typename Obj>
PyObject* unregisterBeforeSaveDataEvent(Obj* self, PyObject* args)
{
    PyObject* func = nullptr;
    PyObject* user = nullptr;
    Py::ArgParseTuple(args, "O!O!", getBeforeSaveDataEventFuncType(), &func, getIntptrtType(), &user);
    auto device = iface(self);
    const BeforeSaveDataEventFunc function = getBeforeSaveDataEventFunc(func);
    // Must match the key built in registerBeforeSaveDataEvent, including the event name spelled
    // out here; change the two together.
    const std::string key = registrationKey(rawOf(device), "BeforeSaveData", reinterpret_cast<const void*>(function));
    const long datum = getIntptrtUnreg(user, key);
    const int rc = withoutGil([&] { return device->unregisterBeforeSaveDataEvent(function, datum); });
    // The bookkeeping is settled only after the core has answered, and with its code, so that the
    // outcome of the removal can decide what happens to the entry. Doing this first would touch
    // the datum while the core could still pass it to a listener.
    finishUnreg(datum, rc);
    return PyLong_FromLong(rc);
}

// The code from chipIDsList() is not looked at, so a failed read does not raise: the script gets
// whatever strings were written. Use the chipIDsList method where the code matters.
template <typename Obj>
PyObject* chipIDs(Obj* self)
{
    auto device = iface(self);
    zv::StrList list;
    device->chipIDsList(&list);
    // The source list is a local of this function, so the Python list has to be complete before
    // the return.
    return StrVectToPyObj(list.vect());
}

// The text forms: the code is not looked at; nothing written gives "".
template <typename Obj, int (M::*Op)(zv::IString*)>
PyObject* text(Obj* self)
{
    auto device = iface(self);
    zv::String value;
    (rawOf(device)->*Op)(&value);
    // The null check is needed because PyUnicode_FromString() reads its argument as a C string. It
    // also expects UTF-8: bytes that do not decode give nullptr with an exception set, not a
    // shortened text.
    return PyUnicode_FromString(value.get() ? value.get() : "");
}

// The text form of sensorTypeString, with the same rule as text(): the code is dropped, so a chip
// number for which the core writes nothing gives "" and no exception. A script that has to tell an
// empty type from a refused chip needs sensorTypeString.
template <typename Obj>
PyObject* sensorType(Obj* self, PyObject* args)
{
    int chip = 0;
    Py::ArgParseTuple(args, "i", &chip);
    auto device = iface(self);
    zv::String value;
    device->sensorTypeString(chip, &value);
    return PyUnicode_FromString(value.get() ? value.get() : "");
}

} // namespace devmpxblock

// Being inline, this is one object for all the sources that include the header. It points to a
// literal, as does the replay device's own text, and literals last for the whole program, so the
// method table may keep the pointer.
inline constexpr const char* continuousAcquisitionDoc =
    "doContinuousAcquisition(u32 acqCount, double acqTime, u32 acqMode)";

// Appends the 72 methods of the pixel-device block to a pixel-device type's table (after
// its device block). A type whose device answers the continuous acquisition differently says
// so in that method's doc string.
template <typename Obj, typename Def>
void addDevMpxBlock(Def& d, const char* continuousDoc = continuousAcquisitionDoc)
{
    using namespace devmpxblock;
    // Methods whose arguments and results are plain values are bound straight to the core through
    // call<>; those that take wrappers or lists, or return objects, use the functions above. Each
    // pointer names the IDevMpx member, so one block serves every device type derived from it. The
    // template keyword is required because Def is a template parameter. The last four entries are
    // the forms that return text or a list directly, next to the code-returning forms earlier in
    // the chain.
    d.template _addMethod<&call<Obj, &M::resetMedipix>>("resetMedipix", "resetMedipix()")
        .template _addMethod<&doContinuousAcquisition<Obj>>("doContinuousAcquisition", continuousDoc)
        .template _addMethod<&call<Obj, &M::isAcquisitionRunning>>("isAcquisitionRunning", "isAcquisitionRunning()")
        .template _addMethod<&call<Obj, &M::isAcquisitionAborting>>("isAcquisitionAborting", "isAcquisitionAborting()")
        .template _addMethod<&call<Obj, &M::supportedAcqModes>>("supportedAcqModes", "supportedAcqModes()")
        .template _addMethod<&call<Obj, &M::supportedAcqTypes>>("supportedAcqTypes", "supportedAcqTypes()")
        .template _addMethod<&call<Obj, &M::acqDataCount>>("acqDataCount", "acqDataCount()")
        .template _addMethod<&call<Obj, &M::acqFrameCount>>("acqFrameCount", "acqFrameCount()")
        .template _addMethod<&call<Obj, &M::acqTimeMin>>("acqTimeMin", "acqTimeMin()")
        .template _addMethod<&call<Obj, &M::acqTimeMax>>("acqTimeMax", "acqTimeMax()")
        .template _addMethod<&acqDataLocked<Obj>>("acqDataLocked", "acqDataLocked(u32 index, u32 timeout)")
        .template _addMethod<&acqDataRefInc<Obj>>("acqDataRefInc", "acqDataRefInc(u32 index)")
        .template _addMethod<&anyArgs<Obj, &lastAcqDataRefInc<Obj>>>("lastAcqDataRefInc", "lastAcqDataRefInc()")
        .template _addMethod<&dataByIndex<Obj, &M::lastAcqDataLocked>>("lastAcqDataLocked",
                                                                       "lastAcqDataLocked(u32 timeout)")
        .template _addMethod<&anyArgs<Obj, &lastAcqFrameRefInc<Obj>>>("lastAcqFrameRefInc", "lastAcqFrameRefInc()")
        .template _addMethod<&acqFrameRefInc<Obj>>("acqFrameRefInc", "acqFrameRefInc(u32 index)")
        .template _addMethod<&supportedDataFormats<Obj>>("supportedDataFormats",
                                                         "supportedDataFormats(u32* formats, size_t* size)")
        .template _addMethod<&anyArgs<Obj, &dacs<Obj>>>("dacs", "dacs()")
        .template _addMethod<&anyArgs<Obj, &createCopyOfDacs<Obj>>>("createCopyOfDacs", "createCopyOfDacs()")
        .template _addMethod<&call<Obj, &M::setBias>>("setBias", "setBias(double voltage)")
        .template _addMethod<&call<Obj, &M::bias>>("bias", "bias()")
        .template _addMethod<&call<Obj, &M::biasMin>>("biasMin", "biasMin()")
        .template _addMethod<&call<Obj, &M::biasMax>>("biasMax", "biasMax()")
        .template _addMethod<&call<Obj, &M::biasVoltageSense>>("biasVoltageSense", "biasVoltageSense()")
        .template _addMethod<&call<Obj, &M::biasCurrentSense>>("biasCurrentSense", "biasCurrentSense()")
        .template _addMethod<&call<Obj, &M::isBiasSenseSupported>>("isBiasSenseSupported", "isBiasSenseSupported()")
        .template _addMethod<&call<Obj, &M::isSensorRefreshEnabled>>("isSensorRefreshEnabled",
                                                                     "isSensorRefreshEnabled()")
        .template _addMethod<&call<Obj, &M::enableSensorRefresh>>("enableSensorRefresh",
                                                                  "enableSensorRefresh(bool enable, double refreshTime)")
        .template _addMethod<&call<Obj, &M::doSensorRefresh>>("doSensorRefresh", "doSensorRefresh()")
        .template _addMethod<&call<Obj, &M::isSensorRefreshSupported>>("isSensorRefreshSupported",
                                                                       "isSensorRefreshSupported()")
        .template _addMethod<&toIString<Obj, &M::sensorRefreshString>>("sensorRefreshString",
                                                                       "sensorRefreshString(IString* str)")
        .template _addMethod<&call<Obj, &M::setSensorRefresh>>("setSensorRefresh",
                                                               "setSensorRefresh(const char* refreshString)")
        .template _addMethod<&sensorTypeString<Obj>>("sensorTypeString", "sensorTypeString(int chip, IString* sensorType)")
        .template _addMethod<&call<Obj, &M::sensorThickness>>("sensorThickness", "sensorThickness(int chip)")
        .template _addMethod<&call<Obj, &M::sensorPitch>>("sensorPitch", "sensorPitch(int chip)")
        .template _addMethod<&call<Obj, &M::setSensorType>>("setSensorType",
                                                            "setSensorType(int chip, const char* sensorType)")
        .template _addMethod<&call<Obj, &M::setSensorThickness>>("setSensorThickness",
                                                                 "setSensorThickness(int chip, double thickness)")
        .template _addMethod<&call<Obj, &M::setSensorPitch>>("setSensorPitch", "setSensorPitch(int chip, double pitch)")
        .template _addMethod<&setDacs<Obj>>("setDacs", "setDacs(const IMpxDacs* dacs)")
        .template _addMethod<&anyArgs<Obj, &pixCfg<Obj>>>("pixCfg", "pixCfg()")
        .template _addMethod<&anyArgs<Obj, &createCopyOfPixCfg<Obj>>>("createCopyOfPixCfg", "createCopyOfPixCfg()")
        .template _addMethod<&call<Obj, &M::eraseMatrix>>("eraseMatrix", "eraseMatrix()")
        .template _addMethod<&call<Obj, &M::width>>("width", "width()")
        .template _addMethod<&call<Obj, &M::height>>("height", "height()")
        .template _addMethod<&call<Obj, &M::dataType>>("dataType", "dataType()")
        .template _addMethod<&call<Obj, &M::pixelCount>>("pixelCount", "pixelCount()")
        .template _addMethod<&call<Obj, &M::chipCount>>("chipCount", "chipCount()")
        .template _addMethod<&call<Obj, &M::chipType>>("chipType", "chipType()")
        .template _addMethod<&chipIDsList<Obj>>("chipIDsList", "chipIDsList(IStrList* list)")
        .template _addMethod<&toIString<Obj, &M::chipIDSummaryStr>>("chipIDSummaryStr", "chipIDSummaryStr(IString* str)")
        .template _addMethod<&call<Obj, &M::refreshDacs>>("refreshDacs", "refreshDacs()")
        .template _addMethod<&call<Obj, &M::refreshPixelCfg>>("refreshPixelCfg", "refreshPixelCfg()")
        .template _addMethod<&call<Obj, &M::isPolarityPositive>>("isPolarityPositive", "isPolarityPositive(int chip)")
        .template _addMethod<&call<Obj, &M::setPolarityPositive>>("setPolarityPositive",
                                                                  "setPolarityPositive(int chip, bool positive)")
        .template _addMethod<&chipLayout<Obj>>("chipLayout",
                                               "chipLayout(u32* width, u32* height, u32* chipOrder, u32* chipAngles)")
        .template _addMethod<&call<Obj, &M::adcCount>>("adcCount", "adcCount()")
        .template _addMethod<&call<Obj, &M::adcValue>>("adcValue", "adcValue(u32 index)")
        .template _addMethod<&call<Obj, &M::doSoftwareTrigger>>("doSoftwareTrigger", "doSoftwareTrigger(u32 flags)")
        .template _addMethod<&call<Obj, &M::isReadyForSoftwareTrigger>>("isReadyForSoftwareTrigger",
                                                                        "isReadyForSoftwareTrigger(u32 flags)")
        .template _addMethod<&registerBeforeSaveDataEvent<Obj>>(
            "registerBeforeSaveDataEvent",
            "registerBeforeSaveDataEvent(const BeforeSaveDataEventFunc func, const intptr_t userData)")
        .template _addMethod<&unregisterBeforeSaveDataEvent<Obj>>(
            "unregisterBeforeSaveDataEvent",
            "unregisterBeforeSaveDataEvent(const BeforeSaveDataEventFunc func, const intptr_t userData)")
        .template _addMethod<&call<Obj, &M::isConfigInDeviceSupported>>("isConfigInDeviceSupported",
                                                                        "isConfigInDeviceSupported()")
        .template _addMethod<&call<Obj, &M::hasConfigInDevice>>("hasConfigInDevice", "hasConfigInDevice()")
        .template _addMethod<&call<Obj, &M::loadConfigFromDevice>>("loadConfigFromDevice", "loadConfigFromDevice()")
        .template _addMethod<&call<Obj, &M::saveConfigToDevice>>("saveConfigToDevice", "saveConfigToDevice()")
        .template _addMethod<&call<Obj, &M::enableInterpolationOfMaskedPixels>>(
            "enableInterpolationOfMaskedPixels", "enableInterpolationOfMaskedPixels(bool enable, u32 flags)")
        .template _addMethod<&call<Obj, &M::isInterpolationOfMaskedPixelsEnabled>>(
            "isInterpolationOfMaskedPixelsEnabled", "isInterpolationOfMaskedPixelsEnabled()")
        .template _addMethod<&call<Obj, &M::isTriggerMaster>>("isTriggerMaster", "isTriggerMaster()")
        .template _addMethod<&anyArgs<Obj, &chipIDs<Obj>>>("chipIDs", "chipIDs()")
        .template _addMethod<&anyArgs<Obj, &text<Obj, &M::chipIDSummaryStr>>>("chipIDSummary", "chipIDSummary()")
        .template _addMethod<&anyArgs<Obj, &text<Obj, &M::sensorRefreshString>>>("sensorRefresh", "sensorRefresh()")
        .template _addMethod<&sensorType<Obj>>("sensorType", "sensorType(int chip)");
}

} // namespace zvpy
