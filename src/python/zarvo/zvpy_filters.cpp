/*
 * Exposes the core's data filters, filter groups and filter manager to Python. A binding unpacks
 * its Python arguments, gets the core pointer behind self with iface(), calls the core and turns
 * the result into a Python object. The filter bindings are templates over the wrapper type, so
 * addFilterMethods can register the same set on a filter and on a group. filterDef, groupDef and
 * mgrDef build their method tables on first use, and the create, type and init functions at the
 * end work on those shared definitions.
 */
#include "zvpy_filters.h"
#include "zvpy_containers.h"
#include "zvpy_data.h"
#include "zvpy_device.h"
#include "zvpy_params.h"
#include "zvpy_settings.h"

namespace zvpy {

namespace {

using WIDataFilter = Wrapper<zv::IDataFilter>;
using WIDataFilterGroup = Wrapper<zv::IDataFilterGroup>;
using WIDataFilterMgr = Wrapper<zv::IDataFilterMgr>;
using F = zv::IDataFilter;

// For a group wrapper the pointer from iface() converts implicitly to the filter interface, which
// lets the templates below be written once and instantiated for both wrapper types.
template <typename Obj>
F* filterOf(Obj* self) { return iface(self); }

template <typename Obj>
PyObject* filterType(Obj* self) { return PyLong_FromLong(filterOf(self)->filterType()); }

// Op hands its text back through the IString argument, so Python gets None and reads the text from
// the object it passed in. A core method has to be const with exactly this signature to fit the
// template parameter.
template <typename Obj, void (F::*Op)(zv::IString*) const>
PyObject* textInto(Obj* self, PyObject* args)
{
    PyObject* text = nullptr;
    // The O! format accepts an instance of the given type or of a subtype and refuses anything
    // else with a TypeError, None included. The reference is borrowed from args, so nothing is
    // released here.
    Py::ArgParseTuple(args, "O!", getIStringType(), &text);
    F* filter = filterOf(self);
    (filter->*Op)(live<zv::IString>(text));
    Py_RETURN_NONE;
}

template <typename Obj>
PyObject* device(Obj* self) { return deviceResult(filterOf(self)->device()); }

template <typename Obj>
PyObject* isDataSupported(Obj* self, PyObject* args)
{
    PyObject* data = nullptr;
    Py::ArgParseTuple(args, "O!", getIDataType(), &data);
    F* filter = filterOf(self);
    // The answer is the int 1 or 0, not a Python bool.
    return PyLong_FromLong(filter->isDataSupported(live<zv::IData>(data)) ? 1 : 0);
}

// The result is wrapped as IDataFilter whichever type Obj is: called on a group, this gives an
// object without the group's own methods, such as addFilter.
template <typename Obj>
PyObject* createNewInstance(Obj* self) { return createIDataFilter(filterOf(self)->createNewInstance()); }

// Replace picks the core call and with it the kind of result: applyFilterReplace gives the core's
// int, applyFilter gives data wrapped by GetIData. frameIndex goes to the core as given.
template <typename Obj, bool Replace>
PyObject* apply(Obj* self, PyObject* args)
{
    PyObject* data = nullptr;
    int frameIndex = 0;
    Py::ArgParseTuple(args, "O!i", getIDataType(), &data, &frameIndex);
    F* filter = filterOf(self);
    zv::IData* input = live<zv::IData>(data);
    if constexpr (Replace)
        return PyLong_FromLong(filter->applyFilterReplace(input, frameIndex));
    else
        return GetIData(filter->applyFilter(input, frameIndex));
}

template <typename Obj>
PyObject* parameters(Obj* self) { return createIParamMgrHeld(filterOf(self)->parameters()); }

template <typename Obj>
PyObject* hasConfigGUI(Obj* self) { return PyLong_FromLong(filterOf(self)->hasConfigGUI() ? 1 : 0); }

template <typename Obj>
PyObject* showConfigGUI(Obj* self)
{
    filterOf(self)->showConfigGUI();
    Py_RETURN_NONE;
}

// Saving and loading differ just in Op. The core's int goes back to the script as a return value
// and is not turned into an exception.
template <typename Obj, int (F::*Op)(zv::ISettings*)>
PyObject* withSettings(Obj* self, PyObject* args)
{
    PyObject* settings = nullptr;
    Py::ArgParseTuple(args, "O!", getISettingsType(), &settings);
    F* filter = filterOf(self);
    return PyLong_FromLong((filter->*Op)(getISettings(settings)));
}

template <typename Obj>
PyObject* privateInterface(Obj* self) { return createIObject(filterOf(self)->privateInterface()); }

// The core deletes the filter; the Python object is left as it is.
template <typename Obj>
PyObject* destroy(Obj* self)
{
    filterOf(self)->destroy();
    Py_RETURN_NONE;
}

// PyUnicode_FromString copies the text before the full expression ends, so even a string returned
// by value lives long enough. The bytes have to be valid UTF-8, otherwise a UnicodeDecodeError is
// raised.
template <typename Obj>
PyObject* filterName(Obj* self) { return PyUnicode_FromString(filterOf(self)->filterName().c_str()); }

template <typename Obj>
PyObject* filterDescription(Obj* self) { return PyUnicode_FromString(filterOf(self)->filterDescription().c_str()); }

// The 17 filter methods with which both filter types begin.
template <typename Obj, typename Def>
void addFilterMethods(Def& d)
{
    // The template keyword is required because the type of d depends on Def. Bindings that take
    // just self go through anyArgs, while those with an args parameter are registered directly.
    d.template _addMethod<&anyArgs<Obj, &filterType<Obj>>>("filterType", "filterType()")
        .template _addMethod<&textInto<Obj, &F::filterNameStr>>("filterNameStr", "filterNameStr(IString* name)")
        .template _addMethod<&textInto<Obj, &F::filterDescriptionStr>>("filterDescriptionStr",
                                                                        "filterDescriptionStr(IString* description)")
        .template _addMethod<&anyArgs<Obj, &device<Obj>>>("device", "device()")
        .template _addMethod<&isDataSupported<Obj>>("isDataSupported", "isDataSupported(IData* data)")
        .template _addMethod<&anyArgs<Obj, &createNewInstance<Obj>>>("createNewInstance", "createNewInstance()")
        .template _addMethod<&apply<Obj, false>>("applyFilter", "applyFilter(const IData* data, int frameIndex)")
        .template _addMethod<&apply<Obj, true>>("applyFilterReplace", "applyFilterReplace(IData* data, int frameIndex)")
        .template _addMethod<&anyArgs<Obj, &parameters<Obj>>>("parameters", "parameters()")
        .template _addMethod<&anyArgs<Obj, &hasConfigGUI<Obj>>>("hasConfigGUI", "hasConfigGUI()")
        .template _addMethod<&anyArgs<Obj, &showConfigGUI<Obj>>>("showConfigGUI", "showConfigGUI()")
        .template _addMethod<&withSettings<Obj, &F::saveToSettings>>("saveToSettings",
                                                                      "saveToSettings(ISettings* settings)")
        .template _addMethod<&withSettings<Obj, &F::loadFromSettings>>("loadFromSettings",
                                                                        "loadFromSettings(ISettings* settings)")
        .template _addMethod<&anyArgs<Obj, &privateInterface<Obj>>>("privateInterface", "privateInterface()")
        .template _addMethod<&anyArgs<Obj, &destroy<Obj>>>("destroy", "destroy()")
        .template _addMethod<&anyArgs<Obj, &filterName<Obj>>>("filterName", "filterName()")
        .template _addMethod<&anyArgs<Obj, &filterDescription<Obj>>>("filterDescription", "filterDescription()");
}

// The definition is built by whichever caller comes first and stays for the life of the process,
// because nothing deletes it. The methods are added inside the initialiser, so create(), type()
// and initType() cannot be reached with a half-filled table.
WrapperType<zv::IDataFilter>& filterDef()
{
    static WrapperType<zv::IDataFilter>* def = [] {
        auto* d = new WrapperType<zv::IDataFilter>("IDataFilter", "IDataFilter object");
        addFilterMethods<WIDataFilter>(*d);
        return d;
    }();
    return *def;
}

// ---- IDataFilterGroup ----------------------------------------------------------------------

PyObject* group_filterCount(WIDataFilterGroup* self) { return PyLong_FromUnsignedLong(iface(self)->filterCount()); }

// Fills a list object that the script supplies and returns None, so the script reads the result
// from its own argument.
PyObject* group_filterList(WIDataFilterGroup* self, PyObject* args)
{
    PyObject* list = nullptr;
    Py::ArgParseTuple(args, "O!", getIStrListType(), &list);
    auto group = iface(self);
    group->filterList(live<zv::IStrList>(list));
    Py_RETURN_NONE;
}

// Adding and removing by name differ just in the core method given as Op. The s format yields
// UTF-8 text owned by the str in args, so name is valid for the length of this call. None raises
// TypeError, and a str with an embedded null character raises ValueError.
template <int (zv::IDataFilterGroup::*Op)(const char*)>
PyObject* group_byName(WIDataFilterGroup* self, PyObject* args)
{
    const char* name = nullptr;
    Py::ArgParseTuple(args, "s", &name);
    return PyLong_FromLong((iface(self)->*Op)(name));
}

PyObject* group_removeAllFilters(WIDataFilterGroup* self) { return PyLong_FromLong(iface(self)->removeAllFilters()); }
// The entries here are strings, whereas the manager's filters() gives IDataFilter objects.
PyObject* group_filters(WIDataFilterGroup* self) { return StrVectToPyObj(iface(self)->filters()); }

WrapperType<zv::IDataFilterGroup>& groupDef()
{
    static WrapperType<zv::IDataFilterGroup>* def = [] {
        using O = WIDataFilterGroup;
        using G = zv::IDataFilterGroup;
        auto* d = new WrapperType<zv::IDataFilterGroup>("IDataFilterGroup", "IDataFilterGroup object");
        // The shared methods are instantiated again with the group wrapper, because a binding made
        // for WIDataFilter takes a different self type.
        addFilterMethods<O>(*d);
        d->_addMethod<&anyArgs<O, &group_filterCount>>("filterCount", "filterCount()")
            ._addMethod<&group_filterList>("filterList", "filterList(IStrList* list)")
            ._addMethod<&group_byName<&G::addFilter>>("addFilter", "addFilter(const char* filterName)")
            ._addMethod<&group_byName<&G::removeFilter>>("removeFilter", "removeFilter(const char* filterName)")
            ._addMethod<&anyArgs<O, &group_removeAllFilters>>("removeAllFilters", "removeAllFilters()")
            ._addMethod<&anyArgs<O, &group_filters>>("filters", "filters()");
        return d;
    }();
    return *def;
}

// ---- IDataFilterMgr ------------------------------------------------------------------------

PyObject* mgr_filterCount(WIDataFilterMgr* self) { return PyLong_FromUnsignedLong(iface(self)->filterCount()); }

PyObject* mgr_deviceFilterCount(WIDataFilterMgr* self, PyObject* args)
{
    PyObject* dev = nullptr;
    Py::ArgParseTuple(args, "O!", getIDevType(), &dev);
    auto manager = iface(self);
    // The result of heldArg stays in a local, so it lasts until the core call has returned.
    auto device = heldArg<zv::IDev>(dev);
    return PyLong_FromUnsignedLong(manager->deviceFilterCount(device));
}

// The O! check uses the IDataFilter type. An IDataFilterGroup object is not an instance of it, so
// passing a group raises TypeError.
template <int (zv::IDataFilterMgr::*Op)(zv::IDataFilter*)>
PyObject* mgr_withFilter(WIDataFilterMgr* self, PyObject* args)
{
    PyObject* filter = nullptr;
    Py::ArgParseTuple(args, "O!", getIDataFilterType(), &filter);
    auto manager = iface(self);
    return PyLong_FromLong((manager->*Op)(live<zv::IDataFilter>(filter)));
}

// Both arguments are type-checked before either is turned into a core pointer, so a filter
// argument of the wrong type is reported before the device is looked up.
template <int (zv::IDataFilterMgr::*Op)(const zv::IDev*, zv::IDataFilter*)>
PyObject* mgr_withDeviceFilter(WIDataFilterMgr* self, PyObject* args)
{
    PyObject* dev = nullptr;
    PyObject* filter = nullptr;
    Py::ArgParseTuple(args, "O!O!", getIDevType(), &dev, getIDataFilterType(), &filter);
    auto manager = iface(self);
    auto device = heldArg<zv::IDev>(dev);
    return PyLong_FromLong((manager->*Op)(device, live<zv::IDataFilter>(filter)));
}

// The result is wrapped with the group type, so the script can call both the filter methods and
// the group's own on it.
PyObject* mgr_createFilterGroup(WIDataFilterMgr* self, PyObject* args)
{
    const char* name = nullptr;
    Py::ArgParseTuple(args, "s", &name);
    return createIDataFilterGroup(iface(self)->createFilterGroup(name));
}

// If the name belongs to a group, the script still gets a plain IDataFilter, since
// createIDataFilter knows just the filter interface.
PyObject* mgr_filterByName(WIDataFilterMgr* self, PyObject* args)
{
    const char* name = nullptr;
    Py::ArgParseTuple(args, "s", &name);
    return createIDataFilter(iface(self)->filterByName(name));
}

PyObject* mgr_deviceFilterByName(WIDataFilterMgr* self, PyObject* args)
{
    PyObject* dev = nullptr;
    const char* name = nullptr;
    Py::ArgParseTuple(args, "O!s", getIDevType(), &dev, &name);
    auto manager = iface(self);
    auto device = heldArg<zv::IDev>(dev);
    return createIDataFilter(manager->deviceFilterByName(device, name));
}

PyObject* mgr_filters(WIDataFilterMgr* self)
{
    // The core fills this local through its address, and the Python list is built from it before
    // it goes out of scope. The script does not have to supply a list object, unlike with the
    // group's filterList.
    zv::PtrList<zv::IDataFilter*> list;
    iface(self)->filterList(&list);
    return IDataFilterVectToPyObj(list.vect());
}

PyObject* mgr_deviceFilters(WIDataFilterMgr* self, PyObject* args)
{
    PyObject* dev = nullptr;
    int include = 0;
    // include is read as an int, so True arrives as 1 and False as 0. The test against 0 further
    // down makes 2 or -1 count as true as well.
    Py::ArgParseTuple(args, "O!i", getIDevType(), &dev, &include);
    auto manager = iface(self);
    zv::PtrList<zv::IDataFilter*> list;
    auto device = heldArg<zv::IDev>(dev);
    manager->deviceFilterList(device, include != 0, &list);
    return IDataFilterVectToPyObj(list.vect());
}

// Core methods that share a signature share a binding: mgr_withFilter serves addFilter and
// removeFilter, and mgr_withDeviceFilter serves the two device variants. Another core method with
// either signature needs just one more entry here.
WrapperType<zv::IDataFilterMgr>& mgrDef()
{
    static WrapperType<zv::IDataFilterMgr>* def = [] {
        using O = WIDataFilterMgr;
        using M = zv::IDataFilterMgr;
        auto* d = new WrapperType<zv::IDataFilterMgr>("IDataFilterMgr", "IDataFilterMgr object");
        d->_addMethod<&anyArgs<O, &mgr_filterCount>>("filterCount", "filterCount()")
            ._addMethod<&mgr_deviceFilterCount>("deviceFilterCount", "deviceFilterCount(const IDev* device)")
            ._addMethod<&mgr_withFilter<&M::addFilter>>("addFilter", "addFilter(IDataFilter* dataFilter)")
            ._addMethod<&mgr_withDeviceFilter<&M::addDeviceFilter>>(
                "addDeviceFilter", "addDeviceFilter(const IDev* device, IDataFilter* dataFilter)")
            ._addMethod<&mgr_createFilterGroup>("createFilterGroup", "createFilterGroup(const char* name)")
            ._addMethod<&mgr_withFilter<&M::removeFilter>>("removeFilter", "removeFilter(IDataFilter* dataFilter)")
            ._addMethod<&mgr_withDeviceFilter<&M::removeDeviceFilter>>(
                "removeDeviceFilter", "removeDeviceFilter(const IDev* device, IDataFilter* dataFilter)")
            ._addMethod<&mgr_filterByName>("filterByName", "filterByName(const char* filterName)")
            ._addMethod<&mgr_deviceFilterByName>("deviceFilterByName",
                                                 "deviceFilterByName(const IDev* device, const char* filterName)")
            ._addMethod<&anyArgs<O, &mgr_filters>>("filters", "filters()")
            ._addMethod<&mgr_deviceFilters>("deviceFilters",
                                            "deviceFilters(const IDev* device, bool includeNonDeviceFilters)");
        return d;
    }();
    return *def;
}

} // namespace

// create, type and init all go through filterDef(), so the first of them to run builds the
// definition, method table included. getIDataFilter does not touch the definition and goes
// straight to the wrapper object.
PyObject* createIDataFilter(zv::IDataFilter* pointer) { return filterDef().create(pointer); }
zv::IDataFilter* getIDataFilter(PyObject* object) { return pointerOf<WIDataFilter>(object); }
PyTypeObject* getIDataFilterType() { return filterDef().type(); }
void initIDataFilterType() { filterDef().initType(); }

// A group wrapped here shows the group methods; the same group given to createIDataFilter would
// show just the filter ones.
PyObject* createIDataFilterGroup(zv::IDataFilterGroup* pointer) { return groupDef().create(pointer); }
zv::IDataFilterGroup* getIDataFilterGroup(PyObject* object) { return pointerOf<WIDataFilterGroup>(object); }
PyTypeObject* getIDataFilterGroupType() { return groupDef().type(); }
void initIDataFilterGroupType() { groupDef().initType(); }

PyObject* createIDataFilterMgr(zv::IDataFilterMgr* pointer) { return mgrDef().create(pointer); }
zv::IDataFilterMgr* getIDataFilterMgr(PyObject* object) { return pointerOf<WIDataFilterMgr>(object); }
PyTypeObject* getIDataFilterMgrType() { return mgrDef().type(); }
void initIDataFilterMgrType() { mgrDef().initType(); }

// mgr_filters and mgr_deviceFilters both return through here, so a change in how the entries are
// wrapped reaches both.
PyObject* IDataFilterVectToPyObj(const std::vector<zv::IDataFilter*>& filters)
{
    return objectList(filters, [](zv::IDataFilter* filter) { return createIDataFilter(filter); });
}

} // namespace zvpy
