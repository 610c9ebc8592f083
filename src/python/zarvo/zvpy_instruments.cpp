/*
 * Gives Python scripts three device types, for motors, X-ray sources and bias supplies. Their
 * method tables live in motorDef(), xrayDef() and kilovoltDef(), which build a table on first use
 * and return the same one afterwards. A table starts with the shared device block and then adds
 * the instrument's rows; the core method of a row is a template argument, so the compiler makes a
 * separate entry function for it. The functions at the end give the rest of the binding its access
 * to the wrappers and the types.
 */
#include "zvpy_instruments.h"
#include "zvpy_autocall.h"
#include "zvpy_containers.h"
#include "zvpy_devblock.h"
#include "zvpy_device.h"

namespace zvpy {

namespace {

using WIDevMotor = DevWrapper<zv::IDevMotor>;
using WIDevXray = DevWrapper<zv::IDevXray>;
using WIDevKilovolt = DevWrapper<zv::IDevKilovolt>;

// The same device as a plain IDev object, for methods that take one.
template <typename Obj>
PyObject* asIDev(Obj* self)
{
    // The temporary that iface() returns lives until the end of this statement, so whatever it
    // holds is kept while createIDev() runs with the raw pointer.
    return createIDev(iface(self).get());
}

// An operation that fills the caller's IString: the core's code.
template <typename Obj, auto Op>
PyObject* toIString(Obj* self, PyObject* args)
{
    PyObject* text = nullptr;
    // "O!" accepts an IString object or a subclass and stores a borrowed reference; the args tuple
    // keeps the object alive through the core call, so nothing is released here.
    Py::ArgParseTuple(args, "O!", getIStringType(), &text);
    auto device = iface(self);
    // The core's code goes back as a Python int and raises nothing, so a script has to compare it
    // itself.
    return PyLong_FromLong((device->*Op)(live<zv::IString>(text)));
}

// The text an IString operation writes, as a str ("" when nothing was written); its code is
// not looked at.
template <typename Obj, auto Op>
PyObject* textOf(Obj* self)
{
    auto device = iface(self);
    zv::String value;
    (device->*Op)(&value);
    // PyUnicode_FromString must not get a null pointer, hence the test. It copies the text before
    // value goes out of scope, and it decodes UTF-8, so other bytes from the core end in
    // UnicodeDecodeError.
    return PyUnicode_FromString(value.get() ? value.get() : "");
}

using Mo = zv::IDevMotor;

// The table is a function-local static: whichever of the create, type and init functions comes
// first builds it, and later calls get the same object.
WrapperType<zv::IDevMotor, WIDevMotor>& motorDef()
{
    static auto* def = [] {
        using O = WIDevMotor;
        // Allocated with new and not deleted here, so the table stays valid for Python objects
        // that still exist while the process destroys its statics.
        auto* d = new WrapperType<zv::IDevMotor, O>("IDevMotor", "IDevMotor object");
        addDevBlock<O>(*d);
        // motorNameStr fills the caller's IString and answers the core's code, while motorName
        // further down returns the text as a str and drops the code. textOf and asIDev take no
        // argument tuple, so anyArgs adapts them to a row.
        d->_addMethod<&toIString<O, &Mo::motorNameStr>>("motorNameStr", "motorNameStr(IString* name)")
            ._addMethod<&call<O, &Mo::moveAbsolute>>("moveAbsolute", "moveAbsolute(double dest, bool wait)")
            ._addMethod<&call<O, &Mo::moveRelative>>("moveRelative", "moveRelative(double dest, bool wait)")
            ._addMethod<&call<O, &Mo::moveAbsoluteSteps>>("moveAbsoluteSteps", "moveAbsoluteSteps(int dest, bool wait)")
            ._addMethod<&call<O, &Mo::moveRelativeSteps>>("moveRelativeSteps", "moveRelativeSteps(int dest, bool wait)")
            ._addMethod<&call<O, &Mo::stop>>("stop", "stop()")
            ._addMethod<&call<O, &Mo::setZero>>("setZero", "setZero()")
            ._addMethod<&call<O, &Mo::position>>("position", "position()")
            ._addMethod<&call<O, &Mo::positionSteps>>("positionSteps", "positionSteps()")
            ._addMethod<&call<O, &Mo::isRunning>>("isRunning", "isRunning()")
            ._addMethod<&anyArgs<O, &textOf<O, &Mo::motorNameStr>>>("motorName", "motorName()")
            ._addMethod<&anyArgs<O, &asIDev<O>>>("asIDev", "asIDev()");
        return d;
    }();
    return *def;
}

using X = zv::IDevXray;

WrapperType<zv::IDevXray, WIDevXray>& xrayDef()
{
    static auto* def = [] {
        using O = WIDevXray;
        auto* d = new WrapperType<zv::IDevXray, O>("IDevXray", "IDevXray object");
        addDevBlock<O>(*d);
        // The table itself compares no value with the limits: a script that wants the permitted
        // range reads minVoltage() and maxVoltage(), or the current pair, before it sets a value.
        d->_addMethod<&call<O, &X::turnXrayOn>>("turnXrayOn", "turnXrayOn()")
            ._addMethod<&call<O, &X::turnXrayOff>>("turnXrayOff", "turnXrayOff()")
            ._addMethod<&call<O, &X::setVoltage>>("setVoltage", "setVoltage(double voltage)")
            ._addMethod<&call<O, &X::setCurrent>>("setCurrent", "setCurrent(double current)")
            ._addMethod<&call<O, &X::isXrayOn>>("isXrayOn", "isXrayOn()")
            ._addMethod<&call<O, &X::isInterlockOn>>("isInterlockOn", "isInterlockOn()")
            ._addMethod<&call<O, &X::voltage>>("voltage", "voltage()")
            ._addMethod<&call<O, &X::current>>("current", "current()")
            ._addMethod<&call<O, &X::voltageMonitor>>("voltageMonitor", "voltageMonitor()")
            ._addMethod<&call<O, &X::currentMonitor>>("currentMonitor", "currentMonitor()")
            ._addMethod<&call<O, &X::status>>("status", "status()")
            ._addMethod<&call<O, &X::temperature>>("temperature", "temperature()")
            ._addMethod<&call<O, &X::minVoltage>>("minVoltage", "minVoltage()")
            ._addMethod<&call<O, &X::maxVoltage>>("maxVoltage", "maxVoltage()")
            ._addMethod<&call<O, &X::minCurrent>>("minCurrent", "minCurrent()")
            ._addMethod<&call<O, &X::maxCurrent>>("maxCurrent", "maxCurrent()")
            ._addMethod<&anyArgs<O, &asIDev<O>>>("asIDev", "asIDev()");
        return d;
    }();
    return *def;
}

using K = zv::IDevKilovolt;

WrapperType<zv::IDevKilovolt, WIDevKilovolt>& kilovoltDef()
{
    static auto* def = [] {
        using O = WIDevKilovolt;
        auto* d = new WrapperType<zv::IDevKilovolt, O>("IDevKilovolt", "IDevKilovolt object");
        addDevBlock<O>(*d);
        // Rows with a u32 index address one channel; count, getPolarity and the sensor refresh
        // rows take none. The refresh string can be read in two ways, like the motor's name:
        // sensorRefreshString answers the code, sensorRefresh the text.
        d->_addMethod<&call<O, &K::setVoltage>>("setVoltage", "setVoltage(u32 index, double voltage)")
            ._addMethod<&call<O, &K::voltage>>("voltage", "voltage(u32 index)")
            ._addMethod<&call<O, &K::count>>("count", "count()")
            ._addMethod<&call<O, &K::voltageSense>>("voltageSense", "voltageSense(u32 index)")
            ._addMethod<&call<O, &K::currentSense>>("currentSense", "currentSense(u32 index)")
            ._addMethod<&call<O, &K::minVoltage>>("minVoltage", "minVoltage(u32 index)")
            ._addMethod<&call<O, &K::maxVoltage>>("maxVoltage", "maxVoltage(u32 index)")
            ._addMethod<&call<O, &K::isSensorRefreshSupported>>("isSensorRefreshSupported",
                                                                 "isSensorRefreshSupported()")
            ._addMethod<&call<O, &K::doSensorRefresh>>("doSensorRefresh", "doSensorRefresh()")
            ._addMethod<&toIString<O, &K::sensorRefreshString>>("sensorRefreshString",
                                                                "sensorRefreshString(IString* str)")
            ._addMethod<&call<O, &K::setSensorRefresh>>("setSensorRefresh",
                                                        "setSensorRefresh(const char* refreshString)")
            ._addMethod<&call<O, &K::getPolarity>>("getPolarity", "getPolarity()")
            ._addMethod<&anyArgs<O, &asIDev<O>>>("asIDev", "asIDev()")
            ._addMethod<&anyArgs<O, &textOf<O, &K::sensorRefreshString>>>("sensorRefresh", "sensorRefresh()");
        return d;
    }();
    return *def;
}

} // namespace

PyObject* createIDevMotor(zv::IDevMotor* pointer) { return motorDef().createHeld(pointer, true); }
// Reads the wrapper without going through the table; the caller must have checked the object
// against getIDevMotorType() first.
zv::IDevMotor* getIDevMotor(PyObject* object) { return pointerOf<WIDevMotor>(object); }
PyTypeObject* getIDevMotorType() { return motorDef().type(); }
void initIDevMotorType() { motorDef().initType(); }

PyObject* createIDevXray(zv::IDevXray* pointer) { return xrayDef().createHeld(pointer, true); }
// An extension module's request for the device does not come through here: the host table uses
// devicePointer(), which refuses a device that has gone.
zv::IDevXray* getIDevXray(PyObject* object) { return pointerOf<WIDevXray>(object); }
PyTypeObject* getIDevXrayType() { return xrayDef().type(); }
void initIDevXrayType() { xrayDef().initType(); }

PyObject* createIDevKilovolt(zv::IDevKilovolt* pointer) { return kilovoltDef().createHeld(pointer, true); }
zv::IDevKilovolt* getIDevKilovolt(PyObject* object) { return pointerOf<WIDevKilovolt>(object); }
PyTypeObject* getIDevKilovoltType() { return kilovoltDef().type(); }
// Works on the same static table as createIDevKilovolt() and getIDevKilovoltType(), so the type
// prepared here is the one they use.
void initIDevKilovoltType() { kilovoltDef().initType(); }

} // namespace zvpy
