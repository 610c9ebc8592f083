/*
 * Carries values between Python and the plain C data that the core works with. List buffers turn a
 * list into a counted C array and, after the call, write the array back and free it. Buffer views
 * wrap memory that the core describes and copy it into lists on request. Parameter records keep
 * Python attributes apart from the C record: the attributes are converted each time a get function
 * is called, so the record is current only after that. DevInfo instead exposes its record
 * directly. The init functions prepare the types and have to run before the types are used.
 */
#include "zvpy_records.h"
#include "zvpy_containers.h"

#include "databuff.h"
#include "py_sequence.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

namespace zvpy {

// ---- list buffers -------------------------------------------------------------------------

namespace {

// Arrays carry their element count just before the first element, so writing back never
// reaches past what was allocated, whatever the list became meanwhile.
struct alignas(std::max_align_t) ArrayHeader
{
    // The struct's alignment pads its size to a multiple of the strictest standard alignment, so
    // the elements placed right behind it are aligned for doubles and 64-bit integers too.
    size_t count;
};

// Returns the address of the first element, not of the allocated block. Such a pointer must be
// released with freeArray; passing it to free or delete would hand over an address in the middle
// of the block. The elements are uninitialised.
template <typename T>
T* allocArray(size_t count)
{
    // Room for one element is kept even for count 0, while the stored count remains 0. With a
    // 16-byte header, three doubles take 16 + 3 * 8 = 40 bytes.
    void* memory = std::malloc(sizeof(ArrayHeader) + (count ? count : 1) * sizeof(T));
    if (!memory)
        throw std::bad_alloc();
    static_cast<ArrayHeader*>(memory)->count = count;
    return reinterpret_cast<T*>(static_cast<ArrayHeader*>(memory) + 1);
}

template <typename T>
size_t arrayCount(const T* array)
{
    // Works only on a pointer that came from allocArray. For any other address the step back would
    // read unrelated memory as the count.
    return (reinterpret_cast<const ArrayHeader*>(array) - 1)->count;
}

template <typename T>
void freeArray(const T* array)
{
    // Null is accepted and does nothing. The const is cast away only because free takes a
    // non-const pointer.
    if (array)
        std::free(const_cast<ArrayHeader*>(reinterpret_cast<const ArrayHeader*>(array) - 1));
}

// Converts one list item or throws; index serves only to name the item in the message.
template <typename T>
T itemValue(PyObject* item, Py_ssize_t index)
{
    if constexpr (std::is_floating_point_v<T>) {
        // bool passes as well, being a subclass of int, while strings and other objects with a
        // __float__ method are refused.
        if (!PyFloat_Check(item) && !PyLong_Check(item))
            throw Py::TypeError(fmt::format("list item {} is not a number", index));
        const double value = PyFloat_AsDouble(item);
        // -1.0 is both a normal value and the error result, so the error indicator decides. An int
        // too large for a double is one case that ends here.
        if (value == -1.0 && PyErr_Occurred())
            throw Py::PyError(fmt::format("list item {}", index));
        return static_cast<T>(value);
    } else {
        // Floats are refused even when they are whole: 1.0 in a list for an integer buffer raises.
        if (!PyLong_Check(item))
            throw Py::TypeError(fmt::format("list item {} is not an int", index));
        // The low bits of the value, whatever its sign or size.
        const unsigned long long bits = PyLong_AsUnsignedLongLongMask(item);
        // The same double meaning as above: an item of -1 gives all bits set without an error.
        if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred())
            throw Py::PyError(fmt::format("list item {}", index));
        // Narrowing keeps the low bits. For unsigned char, 300 becomes 44 and -1 becomes 255; for
        // short, 70000 becomes 4464. No range error is raised.
        return static_cast<T>(bits);
    }
}

// The reverse of itemValue. For plain char the platform's signedness picks the branch: where char
// is signed, a stored byte 200 comes back as -56, elsewhere as 200.
template <typename T>
PyObject* valueObject(T value)
{
    if constexpr (std::is_floating_point_v<T>)
        return PyFloat_FromDouble(static_cast<double>(value));
    else if constexpr (std::is_signed_v<T>)
        return PyLong_FromLongLong(static_cast<long long>(value));
    else
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
}

// The caller owns the returned array and has to give it to arrayToList or freeArray exactly once.
// An empty list gives a valid pointer with count 0, not null.
template <typename T>
T* listToArray(PyObject* list)
{
    if (!list || !PyList_Check(list))
        throw Py::TypeError("expected a list");
    // A float conversion may run Python code that changes the list: the items are read from
    // a copy holding each of them.
    const Py::FrozenItems items(list);
    const Py_ssize_t count = items.size();
    T* array = allocArray<T>(static_cast<size_t>(count));
    try {
        for (Py_ssize_t i = 0; i < count; ++i)
            array[i] = itemValue<T>(items[i], i);
    } catch (...) {
        // No object owns the array at this point, so a refused item, say the third of ten, would
        // leak it without this release.
        freeArray(array);
        throw;
    }
    return array;
}

// Ends the life of an array from listToArray: values the core wrote become visible in the list,
// then the memory goes. The array must not be used afterwards, whatever happened to the list.
template <typename T>
int arrayToList(PyObject* list, T* array)
{
    // Covers a conversion that failed before it produced an array.
    if (!array)
        return 0;
    // For anything but a list the writing back is skipped, but the array is still freed below.
    if (list && PyList_Check(list)) {
        // The item a value replaces may run Python code when it goes, which may shorten the
        // list: the length is looked at again for every value.
        const size_t count = arrayCount(array);
        for (size_t i = 0; i < count && i < static_cast<size_t>(PyList_GET_SIZE(list)); ++i) {
            PyObject* item = valueObject(array[i]);
            // PyList_SetItem takes over the new item's reference even when it fails, so there is
            // nothing to release here in either case.
            if (!item || PyList_SetItem(list, static_cast<Py_ssize_t>(i), item) < 0) {
                // The error is dropped and writing stops. Values already written stay in the list,
                // and the caller isn't told, as the result is 0 in every case.
                PyErr_Clear();
                break;
            }
        }
    }
    freeArray(array);
    return 0;
}

} // namespace

// Produces a matching trio per element type. The type function returns the plain list type, so an
// "O!" parse checks only that a list was passed; the items are checked during the conversion.
#define ZVPY_LIST_BUFFER(Name, T)                                                                 \
    T* get##Name##Buff(PyObject* list) { return listToArray<T>(list); }                         \
    PyTypeObject* get##Name##BuffType() { return &PyList_Type; }                                 \
    int delete##Name##Buff(PyObject* list, T* array) { return arrayToList<T>(list, array); }

// Get and delete of the same name must be paired, since delete reads the elements with its own T.
// Mixing them, for example I16 with I32, would interpret the array with the wrong element size.
ZVPY_LIST_BUFFER(Char, char)
ZVPY_LIST_BUFFER(Byte, unsigned char)
ZVPY_LIST_BUFFER(I16, short)
ZVPY_LIST_BUFFER(U16, unsigned short)
ZVPY_LIST_BUFFER(I32, int)
ZVPY_LIST_BUFFER(U32, unsigned int)
ZVPY_LIST_BUFFER(I64, long long)
ZVPY_LIST_BUFFER(Double, double)
#undef ZVPY_LIST_BUFFER

int deleteConstDoubleBuff(PyObject*, const double* array)
{
    // A const array can't have been changed by the core, so nothing is written back and the list
    // isn't looked at. The pointer still has to come from the double list conversion.
    freeArray(array);
    return 0;
}

// ---- buffer views -------------------------------------------------------------------------

namespace {

template <typename T>
struct RefView
{
    // The beginning of this struct must match the base type's object, because readyView makes
    // IRefByteBuff the Python base. Code for the base finds ptr at its own offset, so new fields
    // belong at the end.
    PyObject_HEAD
    zv::IRefByteBuff* ptr; // the base type's field: the same object as view
    // Owned by the object and created in the init function. ptr points to the same thing and must
    // not be deleted separately.
    zv::RefDataBuff<T>* view;
};

template <typename T>
PyObject* RefView_size(RefView<T>* self)
{
    return PyLong_FromUnsignedLongLong(iface(self)->size());
}

template <typename T>
PyObject* RefView_byteSize(RefView<T>* self)
{
    return PyLong_FromUnsignedLongLong(iface(self)->byteSize());
}

template <typename T>
PyObject* RefView_data(RefView<T>* self)
{
    // The result isn't used: the call is made for its check of the object. The elements are read
    // through view, because only it knows T.
    iface(self);
    // A view that hasn't been pointed at memory has no data and gives an empty list, without
    // looking at its size.
    const T* data = self->view ? self->view->data() : nullptr;
    const uint64_t count = data ? self->view->size() : 0;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (!list)
        return nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        // The values are copied, so the list doesn't follow later changes of the viewed memory and
        // remains valid when that memory goes.
        PyObject* item = valueObject(data[i]);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// Each T has one static definition, and name and doc count only in the first call for that T. A
// second call with another name would return the first type unchanged, which is why the functions
// below fix one name per T.
template <typename T>
Py::ObjectDefinition<RefView<T>>& refViewDef(const char* name, const char* doc)
{
    static Py::ObjectDefinition<RefView<T>>* def = [name, doc] {
        auto* d = new Py::ObjectDefinition<RefView<T>>(name, doc, kModule);
        d->template _addMethod<&RefView_size<T>>("size", "size")
            .template _addMethod<&RefView_byteSize<T>>("byteSize", "byteSize")
            .template _addMethod<&RefView_data<T>>("data", "data");
        d->setInitFunc([](RefView<T>* self, PyObject*, PyObject*) {
            // Python code may call __init__ again on an existing object, so an earlier view is
            // deleted first. On the first run this relies on the object's memory starting zeroed,
            // as deleting null does nothing.
            delete self->view;
            self->view = new zv::RefDataBuff<T>();
            self->ptr = self->view;
        });
        d->setDeallocFunc([](RefView<T>* self) {
            // The view must go before default_dealloc, which gives up the object's own memory and
            // with it the pointer. Both fields are cleared so that nothing later in the
            // deallocation can follow them.
            delete self->view;
            self->view = nullptr;
            self->ptr = nullptr;
            Py::ObjectDefinition<RefView<T>>::default_dealloc(self);
        });
        return d;
    }();
    return *def;
}

auto& u32ViewDef() { return refViewDef<uint32_t>("RefU32Buff", "RefU32Buff object"); }
auto& i16ViewDef() { return refViewDef<int16_t>("RefI16Buff", "RefI16Buff object"); }
auto& doubleViewDef() { return refViewDef<double>("RefDoubleBuff", "RefDoubleBuff object"); }

template <typename Def>
PyTypeObject* readyView(Def& def)
{
    // The base has to be set before the type is made ready, since Python works out inheritance at
    // that moment, and the base must be ready itself. Once the type is readied the slot isn't
    // touched again.
    if (!def.readied()) {
        initIRefByteBuffType();
        def.type()->tp_base = getIRefByteBuffType();
    }
    return def.ready();
}

} // namespace

PyObject* createRefU32Buff()
{
    // Calling the type runs the init function, so the object starts with an empty view for the
    // core to fill. The result is a new reference, or null with the Python error set.
    return PyObject_CallNoArgs(reinterpret_cast<PyObject*>(readyView(u32ViewDef())));
}
// The type functions only return the type object and don't ready it; initRefBuffTypes has to have
// run, or for this type createRefU32Buff.
PyTypeObject* getRefU32BuffType() { return u32ViewDef().type(); }
PyTypeObject* getRefI16BuffType() { return i16ViewDef().type(); }
PyTypeObject* getRefDoubleBuffType() { return doubleViewDef().type(); }

void initRefBuffTypes()
{
    readyView(u32ViewDef());
    readyView(i16ViewDef());
    readyView(doubleViewDef());
}

// ---- records ------------------------------------------------------------------------------

namespace {

// One record type: Obj holds the attributes, its own record `rec` and the record to fill,
// `target`. Obj::defaults(self) sets the attributes, Obj::fill(self, record) converts them,
// Obj::release(self) drops what the attributes own.
template <typename Obj>
class RecordType : public Py::ObjectDefinition<Obj>
{
public:
    // The member table is stored by address and must outlive the type, which the static arrays
    // below do. It has to be set before ready(), because Python builds the attributes then.
    RecordType(const char* name, PyMemberDef* members) : Py::ObjectDefinition<Obj>(name, name, kModule)
    {
        this->type()->tp_members = members;
        this->setInitFunc([](Obj* self, PyObject*, PyObject*) {
            // Releasing first keeps a repeated __init__ from leaking the earlier attributes. As
            // with the views, the first run depends on zeroed memory, where the release functions
            // find only null pointers. The order matters: defaults overwrites the pointers without
            // releasing them.
            Obj::release(self);
            std::memset(static_cast<void*>(&self->rec), 0, sizeof(self->rec));
            self->target = &self->rec;
            Obj::defaults(self);
        });
        this->setDeallocFunc([](Obj* self) {
            Obj::release(self);
            Py::ObjectDefinition<Obj>::default_dealloc(self);
        });
    }

    // With a record, the object writes its values there instead of into its own. The record isn't
    // copied or owned, must stay valid as long as get may be called, and its present content isn't
    // read: the attributes still start at their defaults.
    PyObject* create(decltype(Obj::target) record)
    {
        PyObject* object = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(this->ready()));
        if (object && record)
            reinterpret_cast<Obj*>(object)->target = record;
        return object;
    }

    // Converts the attributes anew on each call, so changes made in Python since the last call
    // take effect. The returned pointer belongs to the object or to create's caller. The object's
    // type isn't checked here, so the caller must have done that; a bad attribute throws.
    static decltype(Obj::target) get(PyObject* object)
    {
        Obj* self = reinterpret_cast<Obj*>(object);
        Obj::fill(self, self->target);
        return self->target;
    }
};

// The 32 bytes of a list attribute: zeros unless it holds exactly 32 items, each giving its
// low 8 bits.
void fillBytes32(PyObject* items, uint8_t out[32])
{
    // Zeroing first gives the result for a deleted attribute and for a wrong length: a list of 31
    // or 33 items yields 32 zeros and no error.
    std::memset(out, 0, 32);
    if (!items)
        return;
    const Py::FrozenItems sequence(items);
    if (sequence.size() == 32) {
        for (Py_ssize_t i = 0; i < 32; ++i) {
            PyObject* item = sequence[i];
            if (!PyLong_Check(item))
                throw Py::TypeError(fmt::format("item {} of the list is not an int", i));
            // Larger values are cut: 256 gives 0 and 511 gives 255, and -1 gives 255. An exception
            // at a later item leaves out partly filled, so callers pass a local array and copy it
            // only after success.
            out[i] = static_cast<uint8_t>(PyLong_AsUnsignedLongMask(item));
        }
    }
}

PyObject* zeros32()
{
    // Returns a new reference that the attribute takes over. The zeros are ints that CPython keeps
    // ready, so storing them unchecked can't leave a null slot.
    PyObject* list = PyList_New(32);
    if (!list)
        throw Py::PyError("list of 32 zeros");
    for (Py_ssize_t i = 0; i < 32; ++i)
        PyList_SET_ITEM(list, i, PyLong_FromLong(0));
    return list;
}

// The field's name becomes the attribute's name and its help text, so renaming a field changes the
// Python interface. The flags are 0, which makes the attribute writable. The type code must match
// the field's C type, as Python reads and writes the memory directly.
#define ZVPY_MEMBER(Obj, type, field) PyMemberDef{#field, type, offsetof(Obj, field), 0, #field}
// The null name marks the end of a member table; without it Python would read on past the array.
#define ZVPY_MEMBER_END PyMemberDef{nullptr, 0, 0, 0, nullptr}

// ---- MpxAcqParams

struct AcqObj
{
    PyObject_HEAD
    unsigned int type, count;
    double time;
    unsigned int mode, outputType, outputFlags, spacing;
    // T_BOOL works on a single char, hence char here and the comparison with 0 in fill.
    char integral, refreshDacs, refreshPixCfg;
    // An owned reference that Python code may replace with any object or delete; what it holds is
    // checked only in fill.
    PyObject* fileName;
    zv::_MpxAcqParams rec;
    // Points to rec above or to the record passed to create, and is what get fills and returns.
    zv::_MpxAcqParams* target;
    // Holds the text that the record's fileName points to, so the record doesn't depend on the
    // Python string staying alive. It is a pointer because Python allocates the object without
    // running C++ constructors.
    std::string* encodedName;

    static void defaults(AcqObj* o)
    {
        o->type = 0;
        o->count = 1;
        o->time = 1.0;
        o->mode = 0;
        o->outputType = 1;
        o->outputFlags = 0;
        o->spacing = 1;
        o->integral = o->refreshDacs = o->refreshPixCfg = 0;
        // The attribute owns this new string. Should it be null for lack of memory, fill treats it
        // like an empty name.
        o->fileName = PyUnicode_FromString("");
    }
    static void release(AcqObj* o)
    {
        // Py_CLEAR sets the field to null before it drops the reference, so code run by that drop
        // can't see the old object through the attribute.
        Py_CLEAR(o->fileName);
        // From here on, a record filled by this object has a dangling fileName. A record passed to
        // create must therefore not be used for its name after the object is gone.
        delete o->encodedName;
        o->encodedName = nullptr;
    }
    static void fill(AcqObj* o, zv::_MpxAcqParams* r)
    {
        const char* text = "";
        Py_ssize_t size = 0;
        // A deleted attribute and None both mean an empty name, and text and size keep their
        // initial values.
        if (o->fileName && o->fileName != Py_None) {
            if (!PyUnicode_Check(o->fileName))
                throw Py::TypeError(fmt::format("fileName must be a str, not {}", Py_TYPE(o->fileName)->tp_name));
            // The result points into the Python string, so it isn't freed here. Encoding fails for
            // text that has no UTF-8 form, such as a lone surrogate.
            text = PyUnicode_AsUTF8AndSize(o->fileName, &size);
            if (!text)
                throw Py::PyError("fileName is not valid text");
        }
        if (!o->encodedName)
            o->encodedName = new std::string();
        // Everything that can throw comes before the first write to the record, so a refused name
        // leaves the record as it was.
        o->encodedName->assign(text, static_cast<size_t>(size));
        r->type = o->type;
        r->count = o->count;
        r->time = o->time;
        r->mode = o->mode;
        r->outputType = o->outputType;
        r->outputFlags = o->outputFlags;
        r->spacing = o->spacing;
        r->integral = o->integral != 0;
        r->refreshDacs = o->refreshDacs != 0;
        r->refreshPixCfg = o->refreshPixCfg != 0;
        // Valid until the next fill or release, since assigning a new name may move the text. A
        // name containing a null character ends there for a reader of the C string.
        r->fileName = o->encodedName->c_str();
    }
};

PyMemberDef acqMembers[] = {
    ZVPY_MEMBER(AcqObj, T_UINT, type), ZVPY_MEMBER(AcqObj, T_UINT, count), ZVPY_MEMBER(AcqObj, T_DOUBLE, time),
    ZVPY_MEMBER(AcqObj, T_UINT, mode), ZVPY_MEMBER(AcqObj, T_UINT, outputType),
    ZVPY_MEMBER(AcqObj, T_UINT, outputFlags), ZVPY_MEMBER(AcqObj, T_UINT, spacing),
    ZVPY_MEMBER(AcqObj, T_BOOL, integral), ZVPY_MEMBER(AcqObj, T_BOOL, refreshDacs),
    ZVPY_MEMBER(AcqObj, T_BOOL, refreshPixCfg), ZVPY_MEMBER(AcqObj, T_OBJECT, fileName), ZVPY_MEMBER_END};

// ---- MpxRepeatParams

struct RepeatObj
{
    PyObject_HEAD
    unsigned int count;
    double delay;
    unsigned int outputFlags, outputDigits;
    zv::_MpxRepeatParams rec;
    zv::_MpxRepeatParams* target;

    static void defaults(RepeatObj* o)
    {
        o->count = 1;
        o->delay = 0.0;
        o->outputFlags = 0;
        o->outputDigits = 0;
    }
    // Nothing is owned here, but RecordType calls release for its init and dealloc functions, so
    // the function has to exist.
    static void release(RepeatObj*) {}
    static void fill(RepeatObj* o, zv::_MpxRepeatParams* r)
    {
        r->count = o->count;
        r->delay = o->delay;
        r->outputFlags = o->outputFlags;
        r->outputDigits = o->outputDigits;
    }
};

PyMemberDef repeatMembers[] = {ZVPY_MEMBER(RepeatObj, T_UINT, count), ZVPY_MEMBER(RepeatObj, T_DOUBLE, delay),
                               ZVPY_MEMBER(RepeatObj, T_UINT, outputFlags),
                               ZVPY_MEMBER(RepeatObj, T_UINT, outputDigits), ZVPY_MEMBER_END};

// ---- Mpx2TpParams

struct Mpx2TpObj
{
    PyObject_HEAD
    unsigned int count;
    double period, height;
    char manualTpBits;
    zv::_Mpx2TpParams rec;
    zv::_Mpx2TpParams* target;

    static void defaults(Mpx2TpObj* o)
    {
        o->count = 1;
        o->period = 10000000.0;
        o->height = 1.0;
        o->manualTpBits = 0;
    }
    static void release(Mpx2TpObj*) {}
    // Only plain numbers are copied, so this conversion can't fail, in contrast to the records
    // with a list or a name.
    static void fill(Mpx2TpObj* o, zv::_Mpx2TpParams* r)
    {
        r->count = o->count;
        r->period = o->period;
        r->height = o->height;
        r->manualTpBits = o->manualTpBits != 0;
    }
};

PyMemberDef mpx2TpMembers[] = {ZVPY_MEMBER(Mpx2TpObj, T_UINT, count), ZVPY_MEMBER(Mpx2TpObj, T_DOUBLE, period),
                               ZVPY_MEMBER(Mpx2TpObj, T_DOUBLE, height),
                               ZVPY_MEMBER(Mpx2TpObj, T_BOOL, manualTpBits), ZVPY_MEMBER_END};

// ---- Mpx3TpParams

struct Mpx3TpObj
{
    PyObject_HEAD
    unsigned int count;
    double period, charge1, charge2;
    char manualTpBits, autoCtpr;
    // Python may assign any object; its length and items are looked at only when the record is
    // filled.
    PyObject* ctpr;
    zv::_Mpx3TpParams rec;
    zv::_Mpx3TpParams* target;

    static void defaults(Mpx3TpObj* o)
    {
        o->count = 1;
        o->period = 10000000.0;
        o->charge1 = 1.0;
        o->charge2 = 1.0;
        o->manualTpBits = 0;
        o->autoCtpr = 1;
        // The list is created per object. Sharing one would let a change made through one object
        // show up in the others.
        o->ctpr = zeros32();
    }
    static void release(Mpx3TpObj* o) { Py_CLEAR(o->ctpr); }
    static void fill(Mpx3TpObj* o, zv::_Mpx3TpParams* r)
    {
        // The list is converted into a local array first, because that step may throw. The record
        // then receives either all its values or none.
        uint8_t bytes[32];
        fillBytes32(o->ctpr, bytes);
        r->count = o->count;
        r->period = o->period;
        r->charge1 = o->charge1;
        r->charge2 = o->charge2;
        r->manualTpBits = o->manualTpBits != 0;
        r->autoCtpr = o->autoCtpr != 0;
        std::memcpy(r->ctpr, bytes, 32);
    }
};

PyMemberDef mpx3TpMembers[] = {
    ZVPY_MEMBER(Mpx3TpObj, T_UINT, count),        ZVPY_MEMBER(Mpx3TpObj, T_DOUBLE, period),
    ZVPY_MEMBER(Mpx3TpObj, T_DOUBLE, charge1),    ZVPY_MEMBER(Mpx3TpObj, T_DOUBLE, charge2),
    ZVPY_MEMBER(Mpx3TpObj, T_BOOL, manualTpBits), ZVPY_MEMBER(Mpx3TpObj, T_BOOL, autoCtpr),
    ZVPY_MEMBER(Mpx3TpObj, T_OBJECT, ctpr),       ZVPY_MEMBER_END};

// ---- Tpx3TpParams

struct Tpx3TpObj
{
    PyObject_HEAD
    unsigned int count, charge;
    double period;
    unsigned int phase;
    char manualTpBits, autoCtpr, digital, external;
    PyObject* ctpr;
    zv::_Tpx3TpParams rec;
    zv::_Tpx3TpParams* target;

    static void defaults(Tpx3TpObj* o)
    {
        o->count = 1;
        o->charge = 0;
        o->period = 10000000.0;
        o->phase = 0;
        o->manualTpBits = 0;
        o->autoCtpr = 1;
        o->digital = 0;
        o->external = 0;
        o->ctpr = zeros32();
    }
    static void release(Tpx3TpObj* o) { Py_CLEAR(o->ctpr); }
    static void fill(Tpx3TpObj* o, zv::_Tpx3TpParams* r)
    {
        uint8_t bytes[32];
        fillBytes32(o->ctpr, bytes);
        r->count = o->count;
        r->period = o->period;
        // The attribute is a full unsigned int, while the record has one byte. Only the low 8 bits
        // are used, so 257 gives 1.
        r->phase = static_cast<uint8_t>(o->phase & 0xFFu);
        r->digital = o->digital != 0;
        r->external = o->external != 0;
        r->manualTpBits = o->manualTpBits != 0;
        r->autoCtpr = o->autoCtpr != 0;
        std::memcpy(r->ctpr, bytes, 32);
        r->charge = o->charge;
    }
};

PyMemberDef tpx3TpMembers[] = {
    ZVPY_MEMBER(Tpx3TpObj, T_UINT, count),        ZVPY_MEMBER(Tpx3TpObj, T_UINT, charge),
    ZVPY_MEMBER(Tpx3TpObj, T_DOUBLE, period),     ZVPY_MEMBER(Tpx3TpObj, T_UINT, phase),
    ZVPY_MEMBER(Tpx3TpObj, T_BOOL, manualTpBits), ZVPY_MEMBER(Tpx3TpObj, T_BOOL, autoCtpr),
    ZVPY_MEMBER(Tpx3TpObj, T_BOOL, digital),      ZVPY_MEMBER(Tpx3TpObj, T_BOOL, external),
    ZVPY_MEMBER(Tpx3TpObj, T_OBJECT, ctpr),       ZVPY_MEMBER_END};

// ---- Tpx2TpParams

struct Tpx2TpObj
{
    PyObject_HEAD
    unsigned int count;
    double period, height;
    char manualTpBits, digital;
    zv::_Tpx2TpParams rec;
    zv::_Tpx2TpParams* target;

    static void defaults(Tpx2TpObj* o)
    {
        o->count = 1;
        o->period = 10000000.0;
        o->height = 1.0;
        o->manualTpBits = 0;
        o->digital = 0;
    }
    static void release(Tpx2TpObj*) {}
    static void fill(Tpx2TpObj* o, zv::_Tpx2TpParams* r)
    {
        r->count = o->count;
        r->period = o->period;
        r->height = o->height;
        r->manualTpBits = o->manualTpBits != 0;
        r->digital = o->digital != 0;
    }
};

PyMemberDef tpx2TpMembers[] = {ZVPY_MEMBER(Tpx2TpObj, T_UINT, count), ZVPY_MEMBER(Tpx2TpObj, T_DOUBLE, period),
                               ZVPY_MEMBER(Tpx2TpObj, T_DOUBLE, height),
                               ZVPY_MEMBER(Tpx2TpObj, T_BOOL, manualTpBits),
                               ZVPY_MEMBER(Tpx2TpObj, T_BOOL, digital), ZVPY_MEMBER_END};

// ---- Tpx2AdvStg

struct AdvStgObj
{
    PyObject_HEAD
    char colPairClkGate, ioDigPixIn, ioPixelProbe, shutterTime, staggeredShutter, supPixelClkGate, toaOverflow;
    unsigned char digProbeSel0, digProbeSel1;
    PyObject* preampOutSel;
    zv::_Tpx2AdvStg rec;
    zv::_Tpx2AdvStg* target;

    static void defaults(AdvStgObj* o)
    {
        // Three switches start on, namely this one, supPixelClkGate and toaOverflow; the rest
        // start off, and the selectors are zeros.
        o->colPairClkGate = 1;
        o->ioDigPixIn = 0;
        o->ioPixelProbe = 0;
        o->shutterTime = 0;
        o->staggeredShutter = 0;
        o->supPixelClkGate = 1;
        o->toaOverflow = 1;
        o->digProbeSel0 = 0;
        o->digProbeSel1 = 0;
        o->preampOutSel = zeros32();
    }
    static void release(AdvStgObj* o) { Py_CLEAR(o->preampOutSel); }
    // The reverse direction is putTpx2AdvStg below. A field added to the record has to be added in
    // both, in defaults and in the member table.
    static void fill(AdvStgObj* o, zv::_Tpx2AdvStg* r)
    {
        uint8_t bytes[32];
        fillBytes32(o->preampOutSel, bytes);
        r->supPixelClkGate = o->supPixelClkGate != 0;
        r->ioPixelProbe = o->ioPixelProbe != 0;
        r->ioDigPixIn = o->ioDigPixIn != 0;
        r->staggeredShutter = o->staggeredShutter != 0;
        r->shutterTime = o->shutterTime != 0;
        r->colPairClkGate = o->colPairClkGate != 0;
        r->toaOverflow = o->toaOverflow != 0;
        r->digProbeSel0 = o->digProbeSel0;
        r->digProbeSel1 = o->digProbeSel1;
        std::memcpy(r->preampOutSel, bytes, 32);
    }
};

PyMemberDef advStgMembers[] = {
    ZVPY_MEMBER(AdvStgObj, T_BOOL, colPairClkGate), ZVPY_MEMBER(AdvStgObj, T_BOOL, ioDigPixIn),
    ZVPY_MEMBER(AdvStgObj, T_BOOL, ioPixelProbe),   ZVPY_MEMBER(AdvStgObj, T_BOOL, shutterTime),
    ZVPY_MEMBER(AdvStgObj, T_BOOL, staggeredShutter), ZVPY_MEMBER(AdvStgObj, T_BOOL, supPixelClkGate),
    ZVPY_MEMBER(AdvStgObj, T_BOOL, toaOverflow),    ZVPY_MEMBER(AdvStgObj, T_UBYTE, digProbeSel0),
    ZVPY_MEMBER(AdvStgObj, T_UBYTE, digProbeSel1),  ZVPY_MEMBER(AdvStgObj, T_OBJECT, preampOutSel),
    ZVPY_MEMBER_END};

template <typename Obj>
RecordType<Obj>& recordDef(const char* name, PyMemberDef* members)
{
    // One definition exists per Obj, and its arguments matter only in the first call. It is never
    // deleted, because objects of the type may outlive any orderly shutdown.
    static RecordType<Obj>* def = new RecordType<Obj>(name, members);
    return *def;
}

auto& acqDef() { return recordDef<AcqObj>("MpxAcqParams", acqMembers); }
auto& repeatDef() { return recordDef<RepeatObj>("MpxRepeatParams", repeatMembers); }
auto& mpx2TpDef() { return recordDef<Mpx2TpObj>("Mpx2TpParams", mpx2TpMembers); }
auto& mpx3TpDef() { return recordDef<Mpx3TpObj>("Mpx3TpParams", mpx3TpMembers); }
auto& tpx3TpDef() { return recordDef<Tpx3TpObj>("Tpx3TpParams", tpx3TpMembers); }
auto& tpx2TpDef() { return recordDef<Tpx2TpObj>("Tpx2TpParams", tpx2TpMembers); }
auto& advStgDef() { return recordDef<AdvStgObj>("Tpx2AdvStg", advStgMembers); }

// ---- DevInfo

struct DevInfoObj
{
    // There is no separate set of attributes and no target: Python reads and writes the record
    // itself, so whatever is put into it is visible at once without a conversion step.
    PyObject_HEAD
    zv::_DevInfo rec;
};

PyObject* DevInfo_getname(PyObject* self, void*)
{
    return textResult(reinterpret_cast<DevInfoObj*>(self)->rec.name);
}

// A record that holds no name prints an empty name.
PyObject* DevInfo_repr(PyObject* self)
{
    // The name is replaced when null because the "%s" of PyUnicode_FromFormat needs a valid C
    // string.
    const zv::_DevInfo& r = reinterpret_cast<DevInfoObj*>(self)->rec;
    return PyUnicode_FromFormat("<name: %s, type: %u, vendor: %u, serial: %u, dataFormat:%u>", r.name ? r.name : "",
                                r.type, r.vendor, r.serial, r.dataFormat);
}

// Each offset is the sum of the record's place in the object and the field's place in the record,
// so these attributes access the record's own memory. They are writable.
PyMemberDef devInfoMembers[] = {
    PyMemberDef{"type", T_UINT, offsetof(DevInfoObj, rec) + offsetof(zv::_DevInfo, type), 0, "type"},
    PyMemberDef{"vendor", T_UINT, offsetof(DevInfoObj, rec) + offsetof(zv::_DevInfo, vendor), 0, "vendor"},
    PyMemberDef{"serial", T_UINT, offsetof(DevInfoObj, rec) + offsetof(zv::_DevInfo, serial), 0, "serial"},
    PyMemberDef{"dataFormat", T_UINT, offsetof(DevInfoObj, rec) + offsetof(zv::_DevInfo, dataFormat), 0,
                "dataFormat"},
    ZVPY_MEMBER_END};

// With no setter, assigning to name raises an AttributeError. It goes through a getter because the
// record holds C text that must be turned into a Python string. The empty entry ends the table.
PyGetSetDef devInfoGetSet[] = {{"name", &DevInfo_getname, nullptr, "name", nullptr}, {}};

Py::ObjectDefinition<DevInfoObj>& devInfoDef()
{
    static Py::ObjectDefinition<DevInfoObj>* def = [] {
        auto* d = new Py::ObjectDefinition<DevInfoObj>("DevInfo", "DevInfo", kModule);
        // These slots have to be filled before initDevInfoType readies the type. Using the same
        // function for str and repr makes printing and inspecting an object give the same text.
        d->type()->tp_members = devInfoMembers;
        d->type()->tp_getset = devInfoGetSet;
        d->type()->tp_repr = &DevInfo_repr;
        d->type()->tp_str = &DevInfo_repr;
        // A repeated __init__ resets the whole record. Nothing is freed, as the object doesn't own
        // the name its record points to.
        d->setInitFunc([](DevInfoObj* self, PyObject*, PyObject*) { self->rec = zv::_DevInfo{}; });
        return d;
    }();
    return *def;
}

} // namespace

PyTypeObject* getDevInfoType() { return devInfoDef().type(); }
void initDevInfoType() { devInfoDef().ready(); }
// The pointer leads into the Python object, so it is valid only while that object lives. The
// caller must already know that the object is a DevInfo.
zv::_DevInfo* getDevInfo(PyObject* object) { return &reinterpret_cast<DevInfoObj*>(object)->rec; }

// Here def is the name of a function, called anew in each generated function, so the type is built
// on first use and not during static initialisation. The create function readies the type by
// itself, while the type function doesn't.
#define ZVPY_RECORD(Name, Rec, def)                                                                 \
    PyObject* create##Name(Rec* record) { return def().create(record); }                           \
    Rec* get##Name(PyObject* object) { return def().get(object); }                                 \
    PyTypeObject* get##Name##Type() { return def().type(); }                                        \
    void init##Name##Type() { def().ready(); }

ZVPY_RECORD(MpxAcqParams, zv::_MpxAcqParams, acqDef)
ZVPY_RECORD(MpxRepeatParams, zv::_MpxRepeatParams, repeatDef)
ZVPY_RECORD(Mpx2TpParams, zv::_Mpx2TpParams, mpx2TpDef)
ZVPY_RECORD(Mpx3TpParams, zv::_Mpx3TpParams, mpx3TpDef)
ZVPY_RECORD(Tpx3TpParams, zv::_Tpx3TpParams, tpx3TpDef)
ZVPY_RECORD(Tpx2TpParams, zv::_Tpx2TpParams, tpx2TpDef)
ZVPY_RECORD(Tpx2AdvStg, zv::_Tpx2AdvStg, advStgDef)
#undef ZVPY_RECORD

void putTpx2AdvStg(PyObject* object, const zv::_Tpx2AdvStg* r)
{
    // Copies a record into the attributes, not into the object's own record; the next get converts
    // them back into its target. The object must be a Tpx2AdvStg, which isn't checked here.
    auto* o = reinterpret_cast<AdvStgObj*>(object);
    // The new list is made before anything is changed, so running out of memory leaves the
    // object's attributes as they were.
    PyObject* selectors = PyList_New(32);
    if (!selectors)
        throw Py::PyError("Tpx2AdvStg");
    for (Py_ssize_t i = 0; i < 32; ++i)
        PyList_SET_ITEM(selectors, i, PyLong_FromLong(r->preampOutSel[i]));
    o->supPixelClkGate = r->supPixelClkGate;
    o->ioPixelProbe = r->ioPixelProbe;
    o->ioDigPixIn = r->ioDigPixIn;
    o->staggeredShutter = r->staggeredShutter;
    o->shutterTime = r->shutterTime;
    o->colPairClkGate = r->colPairClkGate;
    o->toaOverflow = r->toaOverflow;
    o->digProbeSel0 = r->digProbeSel0;
    o->digProbeSel1 = r->digProbeSel1;
    // The new list is stored before the old one is released, because that release may run Python
    // code that looks at this attribute. It also takes over the reference to selectors, and copes
    // with an attribute that was deleted.
    Py_XSETREF(o->preampOutSel, selectors);
}

} // namespace zvpy
