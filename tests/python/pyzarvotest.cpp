// A test-only module that reaches what scripts of the binding cannot call directly yet: the
// list buffers, the record conversions and a device's identity record. It compiles its own
// copy of the binding; the record objects it is handed come from pyzarvo and share their
// layout with this copy, so the conversions are the ones pyzarvo runs.
#include "py_module_def.h"
#include "py_utils.h"
#include "zvpy_containers.h"
#include "zvpy_data.h"
#include "zvpy_datamgr.h"
#include "zvpy_device.h"
#include "zvpy_devmpx.h"
#include "zvpy_pixels.h"
#include "zvpy_menu.h"
#include "zvpy_multiframe.h"
#include "zvpy_params.h"
#include "zvpy_settings.h"
#include "zvpy_zarvo.h"
#include "zvpy_records.h"

#include "zv/IDataMgr.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxFrame.h"
#include "zv/IMultiMpxFrame.h"
#include "zv/IZarvo.h"

#include "databuff.h"
#include "fakepixels.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

namespace {

Py::ModuleDefinition moduleDef("pyzarvotest", "Test module of the core binding");

void requireType(PyObject* object, const char* name)
{
    if (std::strcmp(Py_TYPE(object)->tp_name, name) != 0)
        throw Py::TypeError(fmt::format("expected a {} object, got {}", name, Py_TYPE(object)->tp_name));
}

// The array a byte list becomes, as a list, after it was written back into the list.
PyObject* byte_roundtrip(PyObject*, PyObject* args)
{
    PyObject* list = nullptr;
    Py::ArgParseTuple(args, "O!", zvpy::getByteBuffType(), &list);
    unsigned char* array = zvpy::getByteBuff(list);
    const Py_ssize_t count = PyList_GET_SIZE(list);
    PyObject* seen = PyList_New(count);
    for (Py_ssize_t i = 0; i < count; ++i)
        PyList_SET_ITEM(seen, i, PyLong_FromLong(array[i]));
    zvpy::deleteByteBuff(list, array);
    return seen;
}

template <typename Rec, Rec* (*Get)(PyObject*)>
PyObject* recordBytes(PyObject* args, const char* name)
{
    PyObject* object = nullptr;
    Py::ArgParseTuple(args, "O", &object);
    requireType(object, name);
    const Rec* record = Get(object);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(record), sizeof(Rec));
}

PyObject* tpx3tp_bytes(PyObject*, PyObject* args)
{
    return recordBytes<zv::_Tpx3TpParams, &zvpy::getTpx3TpParams>(args, "Tpx3TpParams");
}

PyObject* mpx3tp_bytes(PyObject*, PyObject* args)
{
    return recordBytes<zv::_Mpx3TpParams, &zvpy::getMpx3TpParams>(args, "Mpx3TpParams");
}

PyObject* advstg_bytes(PyObject*, PyObject* args)
{
    return recordBytes<zv::_Tpx2AdvStg, &zvpy::getTpx2AdvStg>(args, "Tpx2AdvStg");
}

// (count, time, spacing, file name) of the converted acquisition record.
PyObject* acq_record(PyObject*, PyObject* args)
{
    PyObject* object = nullptr;
    Py::ArgParseTuple(args, "O", &object);
    requireType(object, "MpxAcqParams");
    const zv::_MpxAcqParams* record = zvpy::getMpxAcqParams(object);
    return Py_BuildValue("(IdIs)", record->count, record->time, record->spacing, record->fileName);
}

// Lets the device of the given type of the core loaded from corePath fill the DevInfo object;
// the device's result, or -1 when there is no such device.
PyObject* fill_devinfo(PyObject*, PyObject* args)
{
    PyObject* object = nullptr;
    const char* corePath = nullptr;
    int deviceType = 0;
    Py::ArgParseTuple(args, "Osi", &object, &corePath, &deviceType);
    requireType(object, "DevInfo");
    void* handle = dlopen(corePath, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
        throw Py::RuntimeError(fmt::format("{} is not loaded", corePath));
    auto getZarvo = reinterpret_cast<zv::IZarvo* (*)()>(dlsym(handle, "zvGetZarvo"));
    zv::PtrList<zv::IDev*> devices;
    if (getZarvo)
        getZarvo()->deviceList(&devices);
    dlclose(handle);
    for (zv::IDev* device : devices.vect())
        if (device->deviceType() == deviceType)
            return PyLong_FromLong(device->deviceInfo(zvpy::getDevInfo(object)));
    return PyLong_FromLong(-1);
}

// The core object of the core library loaded from corePath.
zv::IZarvo* loadedCore(const char* corePath)
{
    void* handle = dlopen(corePath, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
        throw Py::RuntimeError(fmt::format("{} is not loaded", corePath));
    auto getZarvo = reinterpret_cast<zv::IZarvo* (*)()>(dlsym(handle, "zvGetZarvo"));
    dlclose(handle);
    if (!getZarvo)
        throw Py::RuntimeError("no core object");
    return getZarvo();
}

// A new i16 frame of the core's data manager, as this module's IData object (the script
// destroys it).
PyObject* new_frame(PyObject*, PyObject* args)
{
    const char* corePath = nullptr;
    unsigned int width = 0;
    unsigned int height = 0;
    Py::ArgParseTuple(args, "sII", &corePath, &width, &height);
    zv::IMpxFrame* frame = loadedCore(corePath)->dataMgr()->createFrame(width, height, 2);
    zvpy::zvpy_initialize_zarvo_types();
    return zvpy::createIData(frame);
}

// A new binary multi-frame of the core's data manager holding count u32 frames, frame i
// filled with i + 1, as this module's IBinaryMultiMpxFrame object (the script destroys it).
PyObject* new_multiframe(PyObject*, PyObject* args)
{
    const char* corePath = nullptr;
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int count = 0;
    Py::ArgParseTuple(args, "sIII", &corePath, &width, &height, &count);
    zv::IBinaryMultiMpxFrame* frames = loadedCore(corePath)->dataMgr()->createBinaryMultiFrame();
    if (!frames)
        throw Py::RuntimeError("no binary multi-frame");
    const uint64_t pixels = uint64_t{width} * height;
    if (frames->init(width, height, 5, pixels * count * sizeof(uint32_t), 0) != 0)
        throw Py::RuntimeError("binary multi-frame refused its size");
    auto* values = reinterpret_cast<uint32_t*>(frames->rawData());
    for (uint64_t i = 0; i < pixels * count; ++i)
        values[i] = static_cast<uint32_t>(i / pixels + 1);
    frames->setFrameCount(count);
    zvpy::zvpy_initialize_zarvo_types();
    return zvpy::createIBinaryMultiMpxFrame(frames);
}

// The core's menu item at the path of names below the root menu, as this module's
// IMenuItem object; None when no item has that path.
PyObject* menu_item(PyObject*, PyObject* args)
{
    const char* corePath = nullptr;
    PyObject* names = nullptr;
    Py::ArgParseTuple(args, "sO!", &corePath, &PyList_Type, &names);
    const zv::IMenuItem* item = loadedCore(corePath)->zarvoMenu();
    for (Py_ssize_t i = 0; item && i < PyList_GET_SIZE(names); ++i) {
        const char* name = PyUnicode_AsUTF8(PyList_GET_ITEM(names, i));
        if (!name)
            throw Py::PyError("menu_item");
        zv::PtrList<const zv::IMenuItem*> children;
        item->children(&children);
        const zv::IMenuItem* found = nullptr;
        for (const zv::IMenuItem* child : children.vect())
            if (child->name() && std::strcmp(child->name(), name) == 0)
                found = child;
        item = found;
    }
    zvpy::zvpy_initialize_zarvo_types();
    return zvpy::createIMenuItem(const_cast<zv::IMenuItem*>(item));
}

// A new raw-data file of the core's data manager, for a new 2 x 2 u32 frame of the manager
// (kept until the core ends) or for no data object (reading only), as this module's
// IZarvoRawDataFile object (the script destroys it).
PyObject* raw_file(PyObject*, PyObject* args)
{
    const char* corePath = nullptr;
    int withFrame = 0;
    Py::ArgParseTuple(args, "si", &corePath, &withFrame);
    zv::IDataMgr* manager = loadedCore(corePath)->dataMgr();
    zv::IData* data = withFrame ? manager->createFrame(2, 2, 5) : nullptr;
    zv::IZarvoRawDataFile* file = manager->createZarvoRawDataFile(data);
    zvpy::zvpy_initialize_zarvo_types();
    return zvpy::createIZarvoRawDataFile(file);
}

// The metadata conversion of frames, on this module's IData object.
PyObject* add_metadata(PyObject*, PyObject* args)
{
    PyObject* object = nullptr;
    const char* name = nullptr;
    const char* desc = nullptr;
    int type = 0;
    PyObject* value = nullptr;
    Py::ArgParseTuple(args, "OssiO", &object, &name, &desc, &type, &value);
    requireType(object, "IData");
    return PyLong_FromLong(
        zvpy::addMetaDataFromPy([object] { return zvpy::getIData(object); }, name, desc, type, value));
}

// A byte-buffer store of the core for the path, as this module's ISettingsBin object (the
// script destroys it).
PyObject* settings_bin(PyObject*, PyObject* args)
{
    const char* corePath = nullptr;
    const char* path = nullptr;
    Py::ArgParseTuple(args, "ss", &corePath, &path);
    zv::ISettings* store = loadedCore(corePath)->createSettings(path, ZV_STGTYPE_BIN);
    zvpy::zvpy_initialize_zarvo_types();
    return zvpy::createISettingsBin(static_cast<zv::ISettingsBin*>(store));
}

// The core's device of that id as this module's IDev object, so that the methods taking
// this module's text holders can be called.
PyObject* device_of(PyObject*, PyObject* args)
{
    const char* corePath = nullptr;
    unsigned int id = 0;
    Py::ArgParseTuple(args, "sI", &corePath, &id);
    zv::IDev* device = loadedCore(corePath)->device(id);
    zvpy::zvpy_initialize_zarvo_types();
    return zvpy::createIDev(device);
}

// A new parameter list of the core as this module's IParamMgr object (the script destroys it).
PyObject* param_list(PyObject*, PyObject* args)
{
    const char* corePath = nullptr;
    Py::ArgParseTuple(args, "s", &corePath);
    zv::IParamMgr* list = loadedCore(corePath)->createParamMgr();
    zvpy::zvpy_initialize_zarvo_types();
    return zvpy::createIParamMgr(list);
}

// The core's first device of that type, or null.
zv::IDev* deviceOfType(const char* corePath, int deviceType)
{
    zv::PtrList<zv::IDev*> devices;
    loadedCore(corePath)->deviceList(&devices);
    for (zv::IDev* device : devices.vect())
        if (device->deviceType() == deviceType)
            return device;
    return nullptr;
}

// The core's first device of that type as this module's object of its most specific type,
// so that the methods taking this module's containers can be called; None when there is none.
PyObject* typed_device(PyObject*, PyObject* args)
{
    const char* corePath = nullptr;
    int deviceType = 0;
    Py::ArgParseTuple(args, "si", &corePath, &deviceType);
    zv::IDev* device = deviceOfType(corePath, deviceType);
    zvpy::zvpy_initialize_zarvo_types();
    return zvpy::getRightDevice(device);
}

// The core's first device of that type as this module's generic pixel-device object (IDevMpx,
// which the device lists never give), and the core's data manager as this module's object.
PyObject* pixel_device(PyObject*, PyObject* args)
{
    const char* corePath = nullptr;
    int deviceType = 0;
    Py::ArgParseTuple(args, "si", &corePath, &deviceType);
    zv::IDev* device = deviceOfType(corePath, deviceType);
    if (!device || device->deviceType() == ZV_DEVTYPE_MOTOR || device->deviceType() > ZV_DEVTYPE_DATADEV)
        throw Py::ValueError(fmt::format("no pixel device of type {}", deviceType));
    zvpy::zvpy_initialize_zarvo_types();
    return zvpy::createIDevMpx(static_cast<zv::IDevMpx*>(device));
}

PyObject* data_manager(PyObject*, PyObject* args)
{
    const char* corePath = nullptr;
    Py::ArgParseTuple(args, "s", &corePath);
    zv::IDataMgr* manager = loadedCore(corePath)->dataMgr();
    zvpy::zvpy_initialize_zarvo_types();
    return zvpy::createIDataMgr(manager);
}

// Items of a list of tuples of numbers, each tuple parsed with the format.
template <typename Each>
void eachTuple(PyObject* list, const char* what, Each each)
{
    if (!PyList_Check(list))
        throw Py::TypeError(fmt::format("{}: expected a list", what));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        each(PyList_GET_ITEM(list, i));
}

zv::_Tpx3Pixel convertedEvent(PyObject* item)
{
    double toa = 0.0;
    float tot = 0.0f;
    unsigned int index = 0;
    Py::ArgParseTuple(item, "dfI", &toa, &tot, &index);
    return zv::_Tpx3Pixel{toa, tot, index};
}

// A pixel-event object holding the raw events [(index, toa, overflow, ftoa, tot)] and, for
// pixels(), the converted events [(toa, tot, index)], as this module's ITpx3Pixels object (the
// script destroys it).
PyObject* fake_pixels(PyObject*, PyObject* args)
{
    PyObject* raw = nullptr;
    PyObject* converted = nullptr;
    Py::ArgParseTuple(args, "OO", &raw, &converted);
    std::vector<zv::_RawTpx3Pixel> rawEvents;
    eachTuple(raw, "raw", [&](PyObject* item) {
        unsigned long long index = 0, toa = 0, overflow = 0, ftoa = 0, tot = 0;
        Py::ArgParseTuple(item, "KKKKK", &index, &toa, &overflow, &ftoa, &tot);
        zv::_RawTpx3Pixel event{};
        event.index = index;
        event.toa = toa;
        event.overflow = overflow;
        event.ftoa = ftoa;
        event.tot = tot;
        rawEvents.push_back(event);
    });
    std::vector<zv::_Tpx3Pixel> convertedEvents;
    eachTuple(converted, "converted", [&](PyObject* item) { convertedEvents.push_back(convertedEvent(item)); });
    zvpy::zvpy_initialize_zarvo_types();
    return zvpy::createITpx3Pixels(new fake::Pixels(std::move(rawEvents), std::move(convertedEvents)));
}

// count events, event i at pixel i mod 65536, ToA 25 i ns, ToT i mod 1024, in both forms.
PyObject* fake_pixels_generated(PyObject*, PyObject* args)
{
    unsigned long long count = 0;
    Py::ArgParseTuple(args, "K", &count);
    std::vector<zv::_RawTpx3Pixel> raw(count);
    std::vector<zv::_Tpx3Pixel> converted(count);
    for (unsigned long long i = 0; i < count; ++i) {
        raw[i].index = i % 65536;
        raw[i].toa = i;
        raw[i].tot = i % 1024;
        converted[i] = zv::_Tpx3Pixel{25.0 * static_cast<double>(i), static_cast<float>(i % 1024),
                                      static_cast<uint32_t>(i % 65536)};
    }
    zvpy::zvpy_initialize_zarvo_types();
    return zvpy::createITpx3Pixels(new fake::Pixels(std::move(raw), std::move(converted)));
}

// A Timepix pixel list of that many frames whose getCountInFile answers countInFile, as this
// module's ITpxPixels object (the script destroys it).
PyObject* fake_pixel_list(PyObject*, PyObject* args)
{
    unsigned long long frames = 0;
    int countInFile = 0;
    Py::ArgParseTuple(args, "Ki", &frames, &countInFile);
    zvpy::zvpy_initialize_zarvo_types();
    return zvpy::createITpxPixels(new fake::TpxPixels(frames, countInFile));
}

// A clusters object of the clusters [[(toa, tot, index), ...], ...], as this module's
// ITpx3Clusters object (the script destroys it).
PyObject* fake_clusters(PyObject*, PyObject* args)
{
    PyObject* list = nullptr;
    Py::ArgParseTuple(args, "O", &list);
    std::vector<std::vector<zv::_Tpx3Pixel>> groups;
    eachTuple(list, "clusters", [&](PyObject* cluster) {
        groups.emplace_back();
        eachTuple(cluster, "cluster", [&](PyObject* item) { groups.back().push_back(convertedEvent(item)); });
    });
    zvpy::zvpy_initialize_zarvo_types();
    return zvpy::createITpx3Clusters(new fake::Clusters(std::move(groups)));
}

// Containers of the test module's own, wrapped by its copy of the binding's types: a text
// holder and a list of texts as another module would hand them to a script.
zv::String gString;
zv::StrList gStrList;
zv::DataBuff<unsigned char> gByteBuff;

PyObject* string_holder(PyObject*)
{
    zvpy::initIStringType();
    return zvpy::createIString(&gString);
}

PyObject* strlist_holder(PyObject*)
{
    zvpy::initIStrListType();
    return zvpy::createIStrList(&gStrList);
}

PyObject* byte_buffer(PyObject*)
{
    zvpy::initIByteBuffType();
    return zvpy::createIByteBuff(&gByteBuff);
}

// Publishes this module's copy of the binding for the core loaded from corePath ("" for no
// core), as a second binding in the process would: its IZarvo object.
PyObject* publish_binding(PyObject*, PyObject* args)
{
    const char* corePath = nullptr;
    Py::ArgParseTuple(args, "s", &corePath);
    zv::IZarvo* core = *corePath ? loadedCore(corePath) : nullptr;
    return zvpy::zvpy_initializeZarvoApiAndGetZarvoObj(core);
}

PyModuleDef* makeDef()
{
    moduleDef._addMethod<&byte_roundtrip>("byte_roundtrip", "byte_roundtrip(list)")
        ._addMethod<&tpx3tp_bytes>("tpx3tp_bytes", "tpx3tp_bytes(Tpx3TpParams)")
        ._addMethod<&mpx3tp_bytes>("mpx3tp_bytes", "mpx3tp_bytes(Mpx3TpParams)")
        ._addMethod<&advstg_bytes>("advstg_bytes", "advstg_bytes(Tpx2AdvStg)")
        ._addMethod<&acq_record>("acq_record", "acq_record(MpxAcqParams)")
        ._addMethod<&string_holder>("string_holder", "string_holder()")
        ._addMethod<&strlist_holder>("strlist_holder", "strlist_holder()")
        ._addMethod<&new_frame>("new_frame", "new_frame(corePath, width, height)")
        ._addMethod<&raw_file>("raw_file", "raw_file(corePath, withFrame)")
        ._addMethod<&menu_item>("menu_item", "menu_item(corePath, names)")
        ._addMethod<&new_multiframe>("new_multiframe", "new_multiframe(corePath, width, height, count)")
        ._addMethod<&add_metadata>("add_metadata", "add_metadata(IData, name, desc, type, value)")
        ._addMethod<&settings_bin>("settings_bin", "settings_bin(corePath, path)")
        ._addMethod<&device_of>("device_of", "device_of(corePath, id)")
        ._addMethod<&param_list>("param_list", "param_list(corePath)")
        ._addMethod<&typed_device>("typed_device", "typed_device(corePath, deviceType)")
        ._addMethod<&pixel_device>("pixel_device", "pixel_device(corePath, deviceType)")
        ._addMethod<&data_manager>("data_manager", "data_manager(corePath)")
        ._addMethod<&fake_pixels>("fake_pixels", "fake_pixels(raw, converted)")
        ._addMethod<&fake_pixels_generated>("fake_pixels_generated", "fake_pixels_generated(count)")
        ._addMethod<&fake_clusters>("fake_clusters", "fake_clusters(clusters)")
        ._addMethod<&fake_pixel_list>("fake_pixel_list", "fake_pixel_list(frames, countInFile)")
        ._addMethod<&byte_buffer>("byte_buffer", "byte_buffer()")
        ._addMethod<&publish_binding>("publish_binding", "publish_binding(corePath)")
        ._addMethod<&fill_devinfo>("fill_devinfo", "fill_devinfo(DevInfo, corePath, deviceType)");
    return moduleDef.createDef();
}

PyModuleDef* def = makeDef();

} // namespace

PyMODINIT_FUNC PyInit_pyzarvotest()
{
    return moduleDef.init(nullptr, false);
}
