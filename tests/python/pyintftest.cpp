// A test-only extension module built like a plug-in's Python module: it links nothing of the
// binding and reaches it only through the host-interface table published in __main__. At
// import it takes the table and registers its Python type "SimDevice" for the private
// interface of the simulated hardware library's devices; its functions convert devices,
// frames, strings and lists through the table, and drive the simulated library (plugging
// instruments in and out) through the library's test controls.
#include "zvpy_extension.h"

#include "simlibrary.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

IZarvoPyIntf* gZvPyIntf = nullptr;

namespace {

// ---- the simulated library --------------------------------------------------------------

// add_device(libraryPath, deviceType, name, serial): plugs a device in; the core announces it
// ("NewDevice") before this returns.
PyObject* add_device(PyObject*, PyObject* args)
{
    const char* path = nullptr;
    int type = 0;
    const char* name = nullptr;
    unsigned int serial = 0;
    if (!PyArg_ParseTuple(args, "sisI", &path, &type, &name, &serial))
        return nullptr;
    simhw::ISimHwLib* lib = simLibrary(path);
    if (!lib)
        return nullptr;
    simhw::ISimDev* device = nullptr;
    Py_BEGIN_ALLOW_THREADS
    device = lib->addDevice(type, name, serial);
    Py_END_ALLOW_THREADS
    return PyBool_FromLong(device != nullptr);
}

// unplug(libraryPath, serial): the device's removal event, then it is closed and destroyed;
// the library's answer (0, or -1 for an unknown serial).
PyObject* unplug(PyObject*, PyObject* args)
{
    const char* path = nullptr;
    unsigned int serial = 0;
    if (!PyArg_ParseTuple(args, "sI", &path, &serial))
        return nullptr;
    simhw::ISimHwLib* lib = simLibrary(path);
    if (!lib)
        return nullptr;
    int rc = 0;
    // The core's DeviceRemoved listeners run on the library's thread, which waits for them.
    Py_BEGIN_ALLOW_THREADS
    rc = lib->unplug(serial);
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(rc);
}

// ---- the private-interface type ---------------------------------------------------------

struct SimDeviceObject
{
    PyObject_HEAD
    simhw::ISimDev* sim;
};

int SimDevice_init(PyObject* self, PyObject* args, PyObject*)
{
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O", &capsule))
        return -1;
    auto* object = static_cast<zv::IObject*>(PyCapsule_GetPointer(capsule, nullptr));
    if (!object)
        return -1;
    reinterpret_cast<SimDeviceObject*>(self)->sim = simhw::control(object);
    if (!reinterpret_cast<SimDeviceObject*>(self)->sim) {
        PyErr_SetString(PyExc_TypeError, "not a simulated device");
        return -1;
    }
    return 0;
}

simhw::ISimDev* simOf(PyObject* self)
{
    simhw::ISimDev* sim = reinterpret_cast<SimDeviceObject*>(self)->sim;
    if (!sim)
        PyErr_SetString(PyExc_ValueError, "SimDevice holds no device");
    return sim;
}

// The operations the instrument was asked, in order, as a list of str made by the table.
PyObject* SimDevice_calls(PyObject* self, PyObject*)
{
    simhw::ISimDev* sim = simOf(self);
    return sim ? gZvPyIntf->StrVectToPyObj(sim->calls()) : nullptr;
}

// The core device of this hardware device, as the table's list of typed devices.
PyObject* SimDevice_coreDevices(PyObject* self, PyObject*)
{
    simhw::ISimDev* sim = simOf(self);
    if (!sim)
        return nullptr;
    return gZvPyIntf->DevVectToPyObj(std::vector<zv::IDev*>{sim->coreDevice()});
}

// setup(key, value): a knob of the instrument's answers.
PyObject* SimDevice_setup(PyObject* self, PyObject* args)
{
    const char* key = nullptr;
    PyObject* value = nullptr;
    if (!PyArg_ParseTuple(args, "sO", &key, &value))
        return nullptr;
    simhw::ISimDev* sim = simOf(self);
    if (!sim)
        return nullptr;
    const std::string name = key;
    if (name == "running" && sim->motorSetup()) {
        sim->motorSetup()->running = PyObject_IsTrue(value);
    } else if (name == "interlock" && sim->xraySetup()) {
        sim->xraySetup()->interlock = PyObject_IsTrue(value);
    } else if (name == "refreshText" && sim->kilovoltSetup() && PyUnicode_Check(value)) {
        sim->kilovoltSetup()->refreshText = PyUnicode_AsUTF8(value);
    } else if (name == "channels" && sim->kilovoltSetup() && PyLong_Check(value)) {
        sim->kilovoltSetup()->channels = PyLong_AsUnsignedLongLong(value);
    } else {
        PyErr_Format(PyExc_KeyError, "no setting %s for this device", key);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef simDeviceMethods[] = {
    {"calls", &SimDevice_calls, METH_NOARGS, "calls()"},
    {"coreDevices", &SimDevice_coreDevices, METH_NOARGS, "coreDevices()"},
    {"setup", &SimDevice_setup, METH_VARARGS, "setup(key, value)"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot simDeviceSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(&SimDevice_init)},
    {Py_tp_new, reinterpret_cast<void*>(&PyType_GenericNew)},
    {Py_tp_methods, simDeviceMethods},
    {Py_tp_doc, const_cast<char*>("SimDevice object")},
    {0, nullptr},
};

PyType_Spec simDeviceSpec = {"pyintftest.SimDevice", sizeof(SimDeviceObject), 0, Py_TPFLAGS_DEFAULT,
                             simDeviceSlots};

// ---- conversions through the table ------------------------------------------------------

// register_type(id, type): another Python type for a private-interface identifier.
PyObject* register_type(PyObject*, PyObject* args)
{
    unsigned int id = 0;
    PyObject* type = nullptr;
    if (!PyArg_ParseTuple(args, "IO!", &id, &PyType_Type, &type))
        return nullptr;
    Py_INCREF(type);
    gZvPyIntf->registerIObject(id, reinterpret_cast<PyTypeObject*>(type));
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

// The core's devices, typed by the table.
PyObject* devices(PyObject*, PyObject*)
{
    zv::IZarvo* core = gZvPyIntf->getGlobalIZarvo();
    if (!core) {
        PyErr_SetString(PyExc_RuntimeError, "no core");
        return nullptr;
    }
    zv::PtrList<zv::IDev*> list;
    core->deviceList(&list);
    return gZvPyIntf->DevVectToPyObj(list.vect());
}

// The device's full name and type, read through the pointer the table takes out of any IDev
// object.
PyObject* device_name(PyObject*, PyObject* args)
{
    PyObject* object = nullptr;
    if (!PyArg_ParseTuple(args, "O!", gZvPyIntf->getIDevType(), &object))
        return nullptr;
    zv::IDev* device = gZvPyIntf->getIDev(object);
    if (!device)
        return nullptr;
    return Py_BuildValue("(si)", device->fullName().c_str(), device->deviceType());
}

// move(motor, position): an absolute move with wait through the motor's pointer; its code.
PyObject* move(PyObject*, PyObject* args)
{
    PyObject* object = nullptr;
    double position = 0.0;
    if (!PyArg_ParseTuple(args, "O!d", gZvPyIntf->getIDevMotorType(), &object, &position))
        return nullptr;
    zv::IDevMotor* motor = gZvPyIntf->getIDevMotor(object);
    if (!motor)
        return nullptr;
    return PyLong_FromLong(motor->moveAbsolute(position, true));
}

// The device's private interface, created by the table from the registered type.
PyObject* private_of(PyObject*, PyObject* args)
{
    PyObject* object = nullptr;
    if (!PyArg_ParseTuple(args, "O!", gZvPyIntf->getIDevType(), &object))
        return nullptr;
    zv::IDev* device = gZvPyIntf->getIDev(object);
    if (!device)
        return nullptr;
    return gZvPyIntf->createIObject(device->privateInterface());
}

// new_frame(width, height): a new u32 frame of the core's data manager (the script destroys
// it).
PyObject* new_frame(PyObject*, PyObject* args)
{
    unsigned int width = 0;
    unsigned int height = 0;
    if (!PyArg_ParseTuple(args, "II", &width, &height))
        return nullptr;
    zv::IZarvo* core = gZvPyIntf->getGlobalIZarvo();
    if (!core) {
        PyErr_SetString(PyExc_RuntimeError, "no core");
        return nullptr;
    }
    return gZvPyIntf->createIMpxFrame(core->dataMgr()->createFrame(width, height, ZV_FRAMETYPE_U32));
}

// The sum of the frame's pixels, through the frame's pointer.
PyObject* frame_sum(PyObject*, PyObject* args)
{
    PyObject* object = nullptr;
    if (!PyArg_ParseTuple(args, "O!", gZvPyIntf->getIMpxFrameType(), &object))
        return nullptr;
    zv::IMpxFrame* frame = gZvPyIntf->getIMpxFrame(object);
    if (!frame)
        return nullptr;
    return PyFloat_FromDouble(frame->sum());
}

// Text holders of this module, as IString objects of the binding.
std::deque<zv::String> strings;

PyObject* new_string(PyObject*, PyObject* args)
{
    const char* text = nullptr;
    if (!PyArg_ParseTuple(args, "s", &text))
        return nullptr;
    strings.emplace_back(text);
    return gZvPyIntf->createIString(&strings.back());
}

PyObject* string_text(PyObject*, PyObject* args)
{
    PyObject* object = nullptr;
    if (!PyArg_ParseTuple(args, "O!", gZvPyIntf->getIStringType(), &object))
        return nullptr;
    zv::IString* text = gZvPyIntf->getIString(object);
    return PyUnicode_FromString(text && text->get() ? text->get() : "");
}

// doubled(list): each item of a list of unsigned ints doubled in place through the table's
// list buffer; the sum before.
PyObject* doubled(PyObject*, PyObject* args)
{
    PyObject* list = nullptr;
    if (!PyArg_ParseTuple(args, "O!", gZvPyIntf->getU32BuffType(), &list))
        return nullptr;
    unsigned int* values = gZvPyIntf->getU32Buff(list);
    if (!values)
        return nullptr;
    unsigned long long sum = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        sum += values[i];
        values[i] *= 2;
    }
    gZvPyIntf->deleteU32Buff(list, values);
    return PyLong_FromUnsignedLongLong(sum);
}

// ---- the table itself -------------------------------------------------------------------

// The 45 wrapper types in the table's order, as (name, doc) pairs read from the type objects
// the table answers.
PyObject* wrapper_types(PyObject*, PyObject*)
{
    IZarvoPyIntf* t = gZvPyIntf;
    const std::vector<PyTypeObject*> types = {
        t->getIStringType(), t->getIStrListType(), t->getIByteBuffType(), t->getIRefByteBuffType(),
        t->getIParamType(), t->getIParamMgrType(), t->getIParamSetType(), t->getIMetaDataType(), t->getIDataType(),
        t->getIMpxFrameType(), t->getIMultiMpxFrameType(), t->getIBinaryMultiMpxFrameType(), t->getIFileTypeType(),
        t->getIZarvoRawDataFileType(), t->getIDataFormatType(), t->getIDataMgrType(), t->getIMenuItemType(),
        t->getIDataFilterType(), t->getIDataFilterGroupType(), t->getIDataFilterMgrType(), t->getIDevType(),
        t->getIMpxDacsType(), t->getIMpxPixCfgType(), t->getIDevMpxType(), t->getIMpx2MxrPixCfgType(),
        t->getIMpx2TpxPixCfgType(), t->getITpxPixelsType(), t->getIDevMpx2Type(), t->getIMpx3PixCfgType(),
        t->getIDevMpx3Type(), t->getITpx3PixCfgType(), t->getITpx3PixelsType(), t->getITpx3ClustersType(),
        t->getIDevTpx3Type(), t->getITpx2PixCfgType(), t->getIDevTpx2Type(), t->getIDevFileType(),
        t->getIDevMotorType(), t->getIDevXrayType(), t->getIDevKilovoltType(), t->getIPluginType(),
        t->getISettingsType(), t->getISettingsBinType(), t->getIExtSettingsType(), t->getIZarvoType()};
    PyObject* list = PyList_New(0);
    for (PyTypeObject* type : types) {
        PyObject* pair = Py_BuildValue("(ssO)", type->tp_name, type->tp_doc ? type->tp_doc : "",
                                       reinterpret_cast<PyObject*>(type));
        PyList_Append(list, pair);
        Py_DECREF(pair);
    }
    return list;
}

// What create<X> of a null pointer gives, for a few wrapped interfaces and the records'
// types: [createIDev(null), createIMpxFrame(null), createIDevMotor(null),
// GetIMpxPixCfg(null), createIObject(null)].
PyObject* null_objects(PyObject*, PyObject*)
{
    IZarvoPyIntf* t = gZvPyIntf;
    return Py_BuildValue("[NNNNN]", t->createIDev(nullptr), t->createIMpxFrame(nullptr), t->createIDevMotor(nullptr),
                         t->GetIMpxPixCfg(nullptr), t->createIObject(nullptr));
}

// The vtable slot of a virtual operation (the Itanium C++ ABI: a pointer to a virtual member
// holds one plus the slot's byte offset).
template <typename M>
long slotOf(M member)
{
    struct
    {
        uintptr_t ptr;
        ptrdiff_t adj;
    } rep{};
    static_assert(sizeof(member) == sizeof(rep));
    std::memcpy(&rep, &member, sizeof(rep));
    return static_cast<long>((rep.ptr - 1) / sizeof(void*));
}

#define SLOT(name) Py_BuildValue("(sl)", #name, slotOf(&IZarvoPyIntf::name))
#define SLOTS3(X) SLOT(create##X), SLOT(get##X), SLOT(get##X##Type)
#define BUFF(B) SLOT(get##B##Buff), SLOT(get##B##BuffType), SLOT(delete##B##Buff)

// (name, slot) of every operation of the table as this module's declaration has them.
PyObject* table_slots(PyObject*, PyObject*)
{
    const std::vector<PyObject*> rows = {
        SLOT(DevVectToPyObj), SLOT(StrVectToPyObj), SLOT(IParamVectToPyObj), SLOT(IPluginVectToPyObj),
        SLOT(IDataFilterVectToPyObj), SLOT(GetIMpxPixCfg), SLOTS3(MpxAcqParams), SLOTS3(MpxRepeatParams),
        SLOT(createRefU32Buff), SLOT(getRefU32BuffType), SLOT(getDevInfoType), SLOT(getDevInfo),
        SLOT(registerIObject), SLOT(createIObject), BUFF(Char), BUFF(Byte), BUFF(I16), BUFF(U16), BUFF(I32),
        BUFF(U32), BUFF(I64), BUFF(Double), SLOT(deleteConstDoubleBuff), SLOT(getEventFunc),
        SLOT(getEventFuncType), SLOT(getIntptrtFunc), SLOT(getIntptrtType), SLOT(getGlobalIZarvo),
        SLOTS3(IString), SLOTS3(IStrList), SLOTS3(IByteBuff), SLOTS3(IRefByteBuff), SLOTS3(IParam),
        SLOTS3(IParamMgr), SLOTS3(IParamSet), SLOTS3(IMetaData), SLOTS3(IData), SLOTS3(IMpxFrame),
        SLOTS3(IMultiMpxFrame), SLOTS3(IBinaryMultiMpxFrame), SLOTS3(IFileType), SLOTS3(IZarvoRawDataFile),
        SLOTS3(IDataFormat), SLOTS3(IDataMgr), SLOTS3(IMenuItem), SLOTS3(IDataFilter), SLOTS3(IDataFilterGroup),
        SLOTS3(IDataFilterMgr), SLOTS3(IDev), SLOTS3(IMpxDacs), SLOTS3(IMpxPixCfg), SLOTS3(IDevMpx),
        SLOTS3(IMpx2MxrPixCfg), SLOTS3(IMpx2TpxPixCfg), SLOTS3(ITpxPixels), SLOTS3(IDevMpx2), SLOTS3(IMpx3PixCfg),
        SLOTS3(IDevMpx3), SLOTS3(ITpx3PixCfg), SLOTS3(ITpx3Pixels), SLOTS3(ITpx3Clusters), SLOTS3(IDevTpx3),
        SLOTS3(ITpx2PixCfg), SLOTS3(IDevTpx2), SLOTS3(IDevFile), SLOTS3(IDevMotor), SLOTS3(IDevXray),
        SLOTS3(IDevKilovolt), SLOTS3(IPlugin), SLOTS3(ISettings), SLOTS3(ISettingsBin), SLOTS3(IExtSettings),
        SLOTS3(IZarvo), SLOTS3(Mpx2TpParams), SLOTS3(Mpx3TpParams), SLOTS3(Tpx3TpParams)};
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i)
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), rows[i]);
    return list;
}

#undef BUFF
#undef SLOTS3
#undef SLOT

PyMethodDef moduleMethods[] = {
    {"add_device", &add_device, METH_VARARGS, "add_device(libraryPath, deviceType, name, serial)"},
    {"unplug", &unplug, METH_VARARGS, "unplug(libraryPath, serial)"},
    {"register_type", &register_type, METH_VARARGS, "register_type(id, type)"},
    {"devices", &devices, METH_NOARGS, "devices()"},
    {"device_name", &device_name, METH_VARARGS, "device_name(IDev)"},
    {"move", &move, METH_VARARGS, "move(IDevMotor, position)"},
    {"private_of", &private_of, METH_VARARGS, "private_of(IDev)"},
    {"new_frame", &new_frame, METH_VARARGS, "new_frame(width, height)"},
    {"frame_sum", &frame_sum, METH_VARARGS, "frame_sum(IMpxFrame)"},
    {"new_string", &new_string, METH_VARARGS, "new_string(text)"},
    {"string_text", &string_text, METH_VARARGS, "string_text(IString)"},
    {"doubled", &doubled, METH_VARARGS, "doubled(list)"},
    {"wrapper_types", &wrapper_types, METH_NOARGS, "wrapper_types()"},
    {"null_objects", &null_objects, METH_NOARGS, "null_objects()"},
    {"table_slots", &table_slots, METH_NOARGS, "table_slots()"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "pyintftest", "Extension module over the host-interface table", -1,
                         moduleMethods, nullptr, nullptr, nullptr, nullptr};

} // namespace

PyMODINIT_FUNC PyInit_pyintftest()
{
    gZvPyIntf = zvpyImportIntf("pyintftest");
    if (!gZvPyIntf)
        return nullptr;
    PyObject* module = PyModule_Create(&moduleDef);
    if (!module)
        return nullptr;
    PyObject* type = PyType_FromSpec(&simDeviceSpec);
    if (!type || PyModule_AddObjectRef(module, "SimDevice", type) < 0) {
        Py_XDECREF(type);
        Py_DECREF(module);
        return nullptr;
    }
    // The table keeps the reference handed over.
    gZvPyIntf->registerIObject(simhw::SIM_DEVICE_OBJECT_ID, reinterpret_cast<PyTypeObject*>(type));
    if (PyErr_Occurred()) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
