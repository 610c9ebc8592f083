/*
 * Lets scripts read, set, load, save and copy the DAC values of a pixel device. Nearly every
 * method parses its arguments, calls one core operation and returns the answer; a core error code
 * comes back as an ordinary int and raises nothing. Operations of the same signature share a
 * template that takes the member function as its parameter. An argument that is itself a wrapped
 * object is checked for its Python type while parsing, and its core pointer is taken just before
 * the call. After a successful destroy the Python object is marked, which ends its use.
 */
#include "zvpy_dacs.h"
#include "zvpy_containers.h"
#include "zvpy_settings.h"

namespace zvpy {

namespace {

using WIMpxDacs = Wrapper<zv::IMpxDacs>;
using D = zv::IMpxDacs;

// The operation is a template argument, so each instance is a separate plain function whose
// address can be given to _addMethod. This one fits const operations only; code below is its
// counterpart for those that change the set, as the two pointer types do not convert into each
// other.
template <int (D::*Op)() const>
PyObject* intOf(WIMpxDacs* self) { return PyLong_FromLong((iface(self)->*Op)()); }

// Goes through the unsigned conversion, so that a count above the int range would not turn
// negative.
template <unsigned (D::*Op)() const>
PyObject* countOf(WIMpxDacs* self) { return PyLong_FromUnsignedLong((iface(self)->*Op)()); }

template <int (D::*Op)()>
PyObject* code(WIMpxDacs* self) { return PyLong_FromLong((iface(self)->*Op)()); }

PyObject* namesList(WIMpxDacs* self, PyObject* args)
{
    PyObject* list = nullptr;
    // O! accepts only an IStrList object or a subclass and raises TypeError otherwise. The
    // reference in list is borrowed from args and must not be released here.
    Py::ArgParseTuple(args, "O!", getIStrListType(), &list);
    auto dacs = iface(self);
    return PyLong_FromLong(dacs->namesList(live<zv::IStrList>(list)));
}

template <int (D::*Op)(unsigned) const>
PyObject* limit(WIMpxDacs* self, PyObject* args)
{
    unsigned int index = 0;
    Py::ArgParseTuple(args, "I", &index);
    // The index goes to the core as parsed, with no range test here. The core pointer is taken
    // after the parsing, since an index object's __index__ may run script code that destroys this
    // set.
    return PyLong_FromLong((iface(self)->*Op)(index));
}

PyObject* dac(WIMpxDacs* self, PyObject* args)
{
    unsigned int index = 0;
    int chip = 0;
    Py::ArgParseTuple(args, "Ii", &index, &chip);
    return PyLong_FromLong(iface(self)->dac(index, chip));
}

PyObject* analogDac(WIMpxDacs* self, PyObject* args)
{
    unsigned int index = 0;
    int chip = 0;
    unsigned int senseCount = 0;
    Py::ArgParseTuple(args, "IiI", &index, &chip, &senseCount);
    return PyFloat_FromDouble(iface(self)->analogDac(index, chip, senseCount));
}

PyObject* setDac(WIMpxDacs* self, PyObject* args)
{
    unsigned int index = 0;
    int chip = 0;
    int value = 0;
    Py::ArgParseTuple(args, "Iii", &index, &chip, &value);
    return PyLong_FromLong(iface(self)->setDac(index, chip, value));
}

PyObject* setDacAndGetAnalog(WIMpxDacs* self, PyObject* args)
{
    unsigned int index = 0;
    int chip = 0;
    int value = 0;
    unsigned int senseCount = 0;
    Py::ArgParseTuple(args, "IiiI", &index, &chip, &value, &senseCount);
    return PyFloat_FromDouble(iface(self)->setDacAndGetAnalog(index, chip, value, senseCount));
}

PyObject* setExternalDac(WIMpxDacs* self, PyObject* args)
{
    int index = 0;
    int chip = 0;
    double value = 0.0;
    // The index is signed here, unlike in the other methods, and d writes a full double, so value
    // must not become a float.
    Py::ArgParseTuple(args, "iid", &index, &chip, &value);
    return PyLong_FromLong(iface(self)->setExternalDac(index, chip, value));
}

template <int (D::*Op)(const char*)>
PyObject* withPath(WIMpxDacs* self, PyObject* args)
{
    const char* path = nullptr;
    // The s format refuses None and texts with a zero inside. The path is UTF-8 and belongs to the
    // str object in args, so it is valid only during this call.
    Py::ArgParseTuple(args, "s", &path);
    return PyLong_FromLong((iface(self)->*Op)(path));
}

PyObject* loadFromSettings(WIMpxDacs* self, PyObject* args)
{
    PyObject* settings = nullptr;
    Py::ArgParseTuple(args, "O!", getISettingsType(), &settings);
    auto dacs = iface(self);
    return PyLong_FromLong(dacs->loadFromSettings(live<zv::ISettings>(settings)));
}

PyObject* saveToSettings(WIMpxDacs* self, PyObject* args)
{
    PyObject* settings = nullptr;
    Py::ArgParseTuple(args, "O!", getISettingsType(), &settings);
    auto dacs = iface(self);
    return PyLong_FromLong(dacs->saveToSettings(live<zv::ISettings>(settings)));
}

PyObject* copyFromDacs(WIMpxDacs* self, PyObject* args)
{
    PyObject* other = nullptr;
    // Asking for the type here is fine because it happens at call time. Doing so inside the
    // initialiser of dacsDef would enter that static again before it is complete, which C++ leaves
    // undefined.
    Py::ArgParseTuple(args, "O!", getIMpxDacsType(), &other);
    auto dacs = iface(self);
    return PyLong_FromLong(dacs->copyFromDacs(live<zv::IMpxDacs>(other)));
}

// A copy is deleted and its object forgets it, so a later call raises instead of reaching
// freed memory; the device's own set refuses (-1026) and stays usable.
PyObject* destroy(WIMpxDacs* self)
{
    // The code is kept first, since after a 0 the core object must not be used again; the marking
    // works on the Python object alone.
    const int rc = iface(self)->destroy();
    if (rc == 0)
        markGone(self, GONE_DESTROYED);
    return PyLong_FromLong(rc);
}

PyObject* names(WIMpxDacs* self)
{
    // The convenience form of namesList: the core fills a list on the stack, and its texts are
    // copied into a Python list before it goes out of scope. The script gets the names alone,
    // without the code that namesList returns.
    zv::StrList list;
    iface(self)->namesList(&list);
    return StrVectToPyObj(list.vect());
}

WrapperType<zv::IMpxDacs>& dacsDef()
{
    // Built on the first call and kept for the whole process. The texts beside the names show the
    // core's C++ signatures, so a changed argument format needs its text changed too.
    static WrapperType<zv::IMpxDacs>* def = [] {
        using O = WIMpxDacs;
        auto* d = new WrapperType<zv::IMpxDacs>("IMpxDacs", "IMpxDacs object");
        d->_addMethod<&anyArgs<O, &intOf<&D::chipType>>>("chipType", "chipType()")
            ._addMethod<&anyArgs<O, &countOf<&D::count>>>("count", "count()")
            ._addMethod<&anyArgs<O, &countOf<&D::singleChipCount>>>("singleChipCount", "singleChipCount()")
            ._addMethod<&namesList>("namesList", "namesList(IStrList* list)")
            ._addMethod<&limit<&D::maxValue>>("maxValue", "maxValue(u32 dacIndex)")
            ._addMethod<&limit<&D::minValue>>("minValue", "minValue(u32 dacIndex)")
            ._addMethod<&dac>("dac", "dac(u32 index, int chip)")
            ._addMethod<&analogDac>("analogDac", "analogDac(u32 index, int chip, u32 senseCount)")
            ._addMethod<&setDac>("setDac", "setDac(u32 index, int chip, int value)")
            ._addMethod<&setDacAndGetAnalog>("setDacAndGetAnalog",
                                             "setDacAndGetAnalog(u32 index, int chip, int value, u32 senseCount)")
            ._addMethod<&setExternalDac>("setExternalDac", "setExternalDac(int index, int chip, double value)")
            ._addMethod<&anyArgs<O, &code<&D::setToDevice>>>("setToDevice", "setToDevice()")
            ._addMethod<&anyArgs<O, &code<&D::setDefault>>>("setDefault", "setDefault()")
            ._addMethod<&withPath<&D::loadFromFile>>("loadFromFile", "loadFromFile(const char* fileName)")
            ._addMethod<&withPath<&D::saveToFile>>("saveToFile", "saveToFile(const char* fileName)")
            ._addMethod<&loadFromSettings>("loadFromSettings", "loadFromSettings(const ISettings* settings)")
            ._addMethod<&saveToSettings>("saveToSettings", "saveToSettings(ISettings* settings)")
            ._addMethod<&copyFromDacs>("copyFromDacs", "copyFromDacs(const IMpxDacs* dacs)")
            ._addMethod<&anyArgs<O, &destroy>>("destroy", "destroy()")
            ._addMethod<&anyArgs<O, &names>>("names", "names()");
        return d;
    }();
    return *def;
}

} // namespace

PyObject* createIMpxDacs(zv::IMpxDacs* pointer) { return dacsDef().create(pointer); }
zv::IMpxDacs* getIMpxDacs(PyObject* object) { return pointerOf<WIMpxDacs>(object); }
PyTypeObject* getIMpxDacsType() { return dacsDef().type(); }
void initIMpxDacsType() { dacsDef().initType(); }

} // namespace zvpy
