/*
 * Hands four core containers to Python scripts: a method function takes the core pointer out of
 * its Python object, turns the arguments into C values, calls the core and makes a new Python
 * object of the answer. The method functions of a type are collected in one definition, built on
 * first use and shared by the create, get, type and init functions at the end. A bad index leaves
 * a method as a C++ exception, while a failed Python allocation leaves it as a null result with
 * the Python error set.
 */
#include "zvpy_containers.h"

namespace zvpy {

using WIString = Wrapper<zv::IString>;
using WIStrList = Wrapper<zv::IStrList>;
using WIByteBuff = Wrapper<zv::IByteBuff>;
using WIRefByteBuff = Wrapper<zv::IRefByteBuff>;

// Returns a new list that the caller owns, or null with the Python error set. An empty vector
// gives an empty list, not None.
PyObject* StrVectToPyObj(const std::vector<std::string>& texts)
{
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));
    if (!list)
        return nullptr;
    for (size_t i = 0; i < texts.size(); ++i) {
        // The length is passed explicitly, so a text with a zero byte inside keeps its tail. Bytes
        // that are not valid UTF-8 make this fail, and the whole list is given up.
        PyObject* item = PyUnicode_FromStringAndSize(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()));
        if (!item) {
            // Releasing the list also releases the items already placed in it; the slots not yet
            // filled are null, which the list's deallocation tolerates.
            Py_DECREF(list);
            return nullptr;
        }
        // The macro takes over the reference to item, so there must be no Py_DECREF after it. It
        // does not release an old slot value either, which is right only because the list is new.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

namespace {

// ---- IString ----------------------------------------------------------------------------

PyObject* IString_set(WIString* self, PyObject* args)
{
    const char* text = nullptr;
    Py::ArgParseTuple(args, "s", &text);
    iface(self)->set(text);
    Py_RETURN_NONE;
}

PyObject* IString_get(WIString* self)
{
    return textResult(iface(self)->get());
}

WrapperType<zv::IString>& stringDef()
{
    // The definition is allocated once and never deleted, so the Python type built from it stays
    // valid until the process ends. Later calls return the same one.
    static WrapperType<zv::IString>* def = [] {
        auto* d = new WrapperType<zv::IString>("IString", "IString object");
        d->_addMethod<&IString_set>("set", "set(const char* s)")._addMethod<&IString_get>("get", "get()");
        return d;
    }();
    return *def;
}

// ---- IStrList ---------------------------------------------------------------------------

PyObject* IStrList_size(WIStrList* self)
{
    return PyLong_FromUnsignedLong(iface(self)->size());
}

// The core's lists do not test indexes; an index outside the list is refused here.
PyObject* IStrList_get(WIStrList* self, PyObject* args)
{
    unsigned int index = 0;
    Py::ArgParseTuple(args, "I", &index);
    // Fetched after the parsing, because converting an argument can run script code (its
    // __index__), which may change the list or end its life.
    auto list = iface(self);
    if (index >= list->size())
        throw Py::IndexError(fmt::format("index {} is outside the list of {} items", index, list->size()));
    return textResult(list->get(index));
}

PyObject* IStrList_add(WIStrList* self, PyObject* args)
{
    const char* text = nullptr;
    Py::ArgParseTuple(args, "s", &text);
    iface(self)->add(text);
    Py_RETURN_NONE;
}

PyObject* IStrList_insert(WIStrList* self, PyObject* args)
{
    int index = 0;
    const char* text = nullptr;
    Py::ArgParseTuple(args, "is", &index, &text);
    auto list = iface(self);
    // The negative case is tested first, as the cast would turn it into a large unsigned number.
    // The size itself is allowed and means the end: a list of 3 items takes 0 to 3 and refuses 4.
    if (index < 0 || static_cast<unsigned>(index) > list->size())
        throw Py::IndexError(fmt::format("index {} is outside 0 to {}", index, list->size()));
    list->insert(index, text);
    Py_RETURN_NONE;
}

PyObject* IStrList_erase(WIStrList* self, PyObject* args)
{
    unsigned int index = 0;
    Py::ArgParseTuple(args, "I", &index);
    return PyLong_FromLong(iface(self)->erase(index));
}

PyObject* IStrList_clear(WIStrList* self)
{
    iface(self)->clear();
    Py_RETURN_NONE;
}

PyObject* IStrList_vect(WIStrList* self)
{
    // The result is a snapshot with its own str objects: changing the Python list does not change
    // the core's list, nor the other way round.
    return StrVectToPyObj(iface(self)->vect());
}

WrapperType<zv::IStrList>& strListDef()
{
    static WrapperType<zv::IStrList>* def = [] {
        auto* d = new WrapperType<zv::IStrList>("IStrList", "IStrList object");
        d->_addMethod<&IStrList_size>("size", "size()")
            ._addMethod<&IStrList_get>("get", "get(unsigned index)")
            ._addMethod<&IStrList_add>("add", "add(const char* value)")
            ._addMethod<&IStrList_insert>("insert", "insert(int index, const char* value)")
            ._addMethod<&IStrList_erase>("erase", "erase(unsigned index)")
            ._addMethod<&IStrList_clear>("clear", "clear()")
            ._addMethod<&IStrList_vect>("vect", "vect()");
        return d;
    }();
    return *def;
}

// ---- IByteBuff --------------------------------------------------------------------------

PyObject* IByteBuff_size(WIByteBuff* self)
{
    // Converted as a 64-bit value, unlike the 32-bit count of IStrList, so the size of a large
    // buffer is not cut.
    return PyLong_FromUnsignedLongLong(iface(self)->size());
}

PyObject* IByteBuff_byteSize(WIByteBuff* self)
{
    return PyLong_FromUnsignedLongLong(iface(self)->byteSize());
}

PyObject* IByteBuff_resizeByte(WIByteBuff* self, PyObject* args)
{
    unsigned long long size = 0;
    Py::ArgParseTuple(args, "K", &size);
    iface(self)->resizeByte(size);
    Py_RETURN_NONE;
}

WrapperType<zv::IByteBuff>& byteBuffDef()
{
    static WrapperType<zv::IByteBuff>* def = [] {
        auto* d = new WrapperType<zv::IByteBuff>("IByteBuff", "IByteBuff object");
        d->_addMethod<&IByteBuff_size>("size", "size()")
            ._addMethod<&IByteBuff_byteSize>("byteSize", "byteSize()")
            ._addMethod<&IByteBuff_resizeByte>("resizeByte", "resizeByte(size_t newByteSize)");
        return d;
    }();
    return *def;
}

// ---- IRefByteBuff -----------------------------------------------------------------------

PyObject* IRefByteBuff_size(WIRefByteBuff* self)
{
    return PyLong_FromUnsignedLongLong(iface(self)->size());
}

PyObject* IRefByteBuff_byteSize(WIRefByteBuff* self)
{
    return PyLong_FromUnsignedLongLong(iface(self)->byteSize());
}

WrapperType<zv::IRefByteBuff>& refByteBuffDef()
{
    static WrapperType<zv::IRefByteBuff>* def = [] {
        auto* d = new WrapperType<zv::IRefByteBuff>("IRefByteBuff", "IRefByteBuff object");
        d->_addMethod<&IRefByteBuff_size>("size", "size()")._addMethod<&IRefByteBuff_byteSize>("byteSize", "byteSize()");
        return d;
    }();
    return *def;
}

} // namespace

// The definitions above are local to this source, so other modules reach the types only through
// these functions. All four of a group must use the same definition, or the objects created would
// not pass the type checks made with the type function.
PyObject* createIString(zv::IString* pointer) { return stringDef().create(pointer); }
zv::IString* getIString(PyObject* object) { return pointerOf<WIString>(object); }
PyTypeObject* getIStringType() { return stringDef().type(); }
void initIStringType() { stringDef().initType(); }

PyObject* createIStrList(zv::IStrList* pointer) { return strListDef().create(pointer); }
zv::IStrList* getIStrList(PyObject* object) { return pointerOf<WIStrList>(object); }
PyTypeObject* getIStrListType() { return strListDef().type(); }
void initIStrListType() { strListDef().initType(); }

PyObject* createIByteBuff(zv::IByteBuff* pointer) { return byteBuffDef().create(pointer); }
zv::IByteBuff* getIByteBuff(PyObject* object) { return pointerOf<WIByteBuff>(object); }
PyTypeObject* getIByteBuffType() { return byteBuffDef().type(); }
void initIByteBuffType() { byteBuffDef().initType(); }

PyObject* createIRefByteBuff(zv::IRefByteBuff* pointer) { return refByteBuffDef().create(pointer); }
zv::IRefByteBuff* getIRefByteBuff(PyObject* object) { return pointerOf<WIRefByteBuff>(object); }
PyTypeObject* getIRefByteBuffType() { return refByteBuffDef().type(); }
void initIRefByteBuffType() { refByteBuffDef().initType(); }

} // namespace zvpy
