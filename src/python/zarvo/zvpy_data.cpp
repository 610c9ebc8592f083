/*
 * Wraps the core's data objects, frames and metadata for Python and converts metadata values in
 * both directions. Reading takes an item's bytes and type code and builds a str, a number or a
 * list; writing turns a Python value into elements of the requested type and gives the bytes to
 * the data object. GetIData picks the Python type that fits a data object's format, and
 * noteDataGone reports the end of a data object and its sub-frames, so that their Python objects
 * can learn of it. The type codes 0 to 11 link both directions and index the size table, so codes,
 * table and switches must change together.
 */
#include "zvpy_data.h"
#include "zvpy_datablock.h"
#include "zvpy_frame.h"
#include "zvpy_multiframe.h"
#include "zvpy_pixels.h"

#include "zverrors.h"

#include "py_sequence.h"

#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>
#include <vector>

namespace zvpy {

namespace {

// Bytes per element of each element type code (BOOL is kept as a 32-bit integer, a string
// counts as a pointer's size).
constexpr size_t kElementSize[12] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 4, 8};
// The order is that of kElementSize: kI64 is 6, and entry 6 is 8 bytes. kString must stay last, as
// the range tests use it as the upper limit.
enum : int { kChar = 0, kByte, kI16, kU16, kI32, kU32, kI64, kU64, kFloat, kDouble, kBool, kString };

using WIData = Wrapper<zv::IData>;
using WIMetaData = Wrapper<zv::IMetaData>;
using WIMpxFrame = Wrapper<zv::IMpxFrame>;

WrapperType<zv::IData>& dataDef()
{
    static WrapperType<zv::IData>* def = [] {
        auto* d = new WrapperType<zv::IData>("IData", "IData object");
        // The template is instantiated for each wrapper type, so plain data and frames offer the
        // same block methods, each through its own interface pointer.
        addDataBlock<WIData>(*d);
        return d;
    }();
    return *def;
}

WrapperType<zv::IMpxFrame>& frameDef()
{
    static WrapperType<zv::IMpxFrame>* def = [] {
        auto* d = new WrapperType<zv::IMpxFrame>("IMpxFrame", "IMpxFrame object");
        addDataBlock<WIMpxFrame>(*d);
        addFrameMethods(*d);
        return d;
    }();
    return *def;
}

// ---- IMetaData --------------------------------------------------------------------------------

PyObject* IMetaData_name(WIMetaData* self) { return textResult(iface(self)->name()); }
PyObject* IMetaData_desc(WIMetaData* self) { return textResult(iface(self)->desc()); }
PyObject* IMetaData_type(WIMetaData* self) { return PyLong_FromLong(iface(self)->type()); }
// The size is in bytes, not elements: an item of three 32-bit integers answers 12.
PyObject* IMetaData_size(WIMetaData* self) { return PyLong_FromUnsignedLongLong(iface(self)->size()); }

PyObject* IMetaData_copy(WIMetaData* self, PyObject* args)
{
    PyObject* other = nullptr;
    Py::ArgParseTuple(args, "O!", getIMetaDataType(), &other);
    auto item = iface(self);
    item->copy(live<zv::IMetaData>(other));
    Py_RETURN_NONE;
}

template <typename T>
T element(const unsigned char* bytes, size_t index)
{
    // Copied instead of read through a cast pointer, because the item's bytes need not be aligned
    // for T. The index counts elements: for int32_t, index 2 reads bytes 8 to 11, and the caller
    // must make sure they exist.
    T value;
    std::memcpy(&value, bytes + index * sizeof(T), sizeof(T));
    return value;
}

// Element i of a value with more or fewer than one element.
PyObject* listElement(int type, const unsigned char* bytes, size_t i)
{
    // Text codes do not get here, as IMetaData_data answers them first, so the default case stands
    // for kDouble.
    switch (type) {
    case kByte: return PyLong_FromLong(bytes[i]);
    case kI16: return PyLong_FromLong(element<int16_t>(bytes, i));
    case kU16: return PyLong_FromLong(element<uint16_t>(bytes, i));
    case kI32:
    case kBool: return PyLong_FromLong(element<int32_t>(bytes, i));
    case kU32: return PyLong_FromUnsignedLong(element<uint32_t>(bytes, i));
    case kI64:
    case kU64: return PyLong_FromLongLong(element<int64_t>(bytes, i));
    case kFloat: return PyFloat_FromDouble(element<float>(bytes, i));
    default: return PyFloat_FromDouble(element<double>(bytes, i));
    }
}

// The value by its element type: texts as one str (read no further than the item's bytes),
// one element as a number, any other count as a list.
PyObject* IMetaData_data(WIMetaData* self)
{
    auto item = iface(self);
    const int type = item->type();
    const uint64_t size = item->size();
    const auto* bytes = static_cast<const unsigned char*>(item->data());
    // Tested before kElementSize is indexed: a code such as -1 or 12 has no entry there and gives
    // None.
    if (type < 0 || type > kString)
        Py_RETURN_NONE;
    if (type == kChar || type == kString) {
        if (!bytes)
            Py_RETURN_NONE;
        const char* text = reinterpret_cast<const char*>(bytes);
        // A zero byte ends the text early, but none is needed: 8 bytes with abc and five zeros
        // give a str of length 3, and a size of 0 gives an empty one. Invalid UTF-8 raises, as no
        // error handler is named.
        return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(strnlen(text, size)), nullptr);
    }
    // The division drops an incomplete last element: 10 bytes of 32-bit integers count as 2.
    // Without data the count is 0, so a numeric item gives an empty list where a text gives None.
    const size_t count = bytes ? size / kElementSize[type] : 0;
    // A single element comes back as a bare number, so a script that stored a list of one item
    // reads a number, not a list.
    if (count == 1) {
        switch (type) {
        case kI32:
        case kU32:
        case kBool: return PyLong_FromLong(element<int32_t>(bytes, 0));
        case kI64:
        case kU64: return PyLong_FromUnsignedLongLong(element<uint64_t>(bytes, 0));
        default: return listElement(type, bytes, 0);
        }
    }
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (!list)
        return nullptr;
    for (size_t i = 0; i < count; ++i) {
        PyObject* value = listElement(type, bytes, i);
        if (!value) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), value);
    }
    return list;
}

WrapperType<zv::IMetaData>& metaDataDef()
{
    static WrapperType<zv::IMetaData>* def = [] {
        auto* d = new WrapperType<zv::IMetaData>("IMetaData", "IMetaData object");
        d->_addMethod<&IMetaData_name>("name", "name()")
            ._addMethod<&IMetaData_desc>("desc", "desc()")
            ._addMethod<&IMetaData_type>("type", "type()")
            ._addMethod<&IMetaData_size>("size", "size()")
            ._addMethod<&IMetaData_copy>("copy", "copy(const IMetaData* metaData)")
            ._addMethod<&IMetaData_data>("data", "data()");
        return d;
    }();
    return *def;
}

// ---- metadata values from Python ----------------------------------------------------------------

template <typename Target, typename Source>
void storeAs(const std::vector<Source>& source, std::vector<unsigned char>& out)
{
    out.resize(source.size() * sizeof(Target));
    for (size_t i = 0; i < source.size(); ++i) {
        Target value;
        if constexpr (std::is_floating_point_v<Source> && std::is_integral_v<Target>) {
            // Truncated toward zero; values beyond the 64-bit range (and NaN) keep the low
            // bits of the nearest 64-bit value.
            const Source x = source[i];
            // A cast of an out-of-range double to an integer is undefined in C++, so the extremes
            // are sorted out first; both limits lie just inside the 64-bit range. Only NaN differs
            // from itself. For uint8_t, 300.7 becomes 300 and then 44, and -1.5 becomes -1 and
            // then 255.
            const long long whole = x != x ? 0
                                    : x >= 9.2e18 ? std::numeric_limits<long long>::max()
                                    : x <= -9.2e18 ? std::numeric_limits<long long>::min()
                                                   : static_cast<long long>(x);
            value = static_cast<Target>(whole);
        } else {
            // An integer that is too wide keeps its low bits: 300 stored as uint8_t is 44, and -1
            // as uint16_t is 65535.
            value = static_cast<Target>(source[i]);
        }
        std::memcpy(out.data() + i * sizeof(Target), &value, sizeof(Target));
    }
}

// The elements converted to the type code's element type (text types: the bytes up to and
// including the first zero, the rest zero).
template <typename Source>
std::vector<unsigned char> toElements(const std::vector<Source>& source, int type)
{
    std::vector<unsigned char> out;
    switch (type) {
    case kChar:
    case kString: {
        // One byte for each source value, all zero at first, so what follows the first zero needs
        // no clearing: the list 72, 105, 0, 33 is stored as 72, 105, 0, 0.
        out.assign(source.size(), 0);
        for (size_t i = 0; i < source.size(); ++i) {
            out[i] = static_cast<unsigned char>(static_cast<long long>(source[i]));
            if (out[i] == 0)
                break;
        }
        break;
    }
    case kByte: storeAs<uint8_t>(source, out); break;
    case kI16: storeAs<int16_t>(source, out); break;
    case kU16: storeAs<uint16_t>(source, out); break;
    case kI32:
    case kBool: storeAs<int32_t>(source, out); break;
    case kU32: storeAs<uint32_t>(source, out); break;
    case kI64: storeAs<int64_t>(source, out); break;
    case kU64: storeAs<uint64_t>(source, out); break;
    case kFloat: storeAs<float>(source, out); break;
    // Stands for kDouble: addMetaDataFromPy has refused the codes outside the range before it
    // converts anything.
    default: storeAs<double>(source, out); break;
    }
    return out;
}

long long intOf(PyObject* value)
{
    const long long number = PyLong_AsLongLong(value);
    // -1 is a valid number as well as the error mark, so only the pending Python error tells them
    // apart. An int beyond 64 bits ends here as an exception.
    if (number == -1 && PyErr_Occurred())
        throw Py::PyError("metadata value");
    return number;
}

double floatOf(PyObject* value)
{
    // Also accepts ints, so a list that starts with a float may contain them: 1.5, 2 is read as
    // 1.5 and 2.0.
    const double number = PyFloat_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred())
        throw Py::PyError("metadata value");
    return number;
}

} // namespace

// There are two ways to fail: a bad type code or an empty list gives a return code, while a value
// that cannot be converted throws. Otherwise the result is the core's own. The data object comes
// as a function, not a pointer, so that it can be looked up at the last moment.
int addMetaDataFromPy(const std::function<zv::IData*()>& data, const char* name, const char* desc, int type,
                      PyObject* value)
{
    if (type < 0 || type > kString)
        return ZV_ERR_INVALID_ARG;
    // Stays empty for a value of another kind, such as a tuple, and for a list whose first item is
    // neither int nor float; the core then gets a null pointer and size 0.
    std::vector<unsigned char> bytes;
    // A bool is an int subclass in Python, so True takes this path and is stored as 1.
    if (PyLong_Check(value)) {
        bytes = toElements(std::vector<long long>{intOf(value)}, type);
    } else if (PyFloat_Check(value)) {
        bytes = toElements(std::vector<double>{floatOf(value)}, type);
    } else if (PyUnicode_Check(value)) {
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value, &length);
        if (!text)
            throw Py::PyError("metadata value");
        // The extra byte is the terminating zero that Python guarantees after the text, so abc
        // makes 4 bytes and an empty str makes 1. With a numeric type each byte becomes an
        // element: abc as kI16 is stored as 97, 98, 99, 0 in 8 bytes.
        std::vector<signed char> chars(text, text + length + 1);
        bytes = toElements(chars, type);
    } else if (PyList_Check(value)) {
        // The items' own conversions may change the list: they are read from a copy.
        const Py::FrozenItems items(value);
        const Py_ssize_t count = items.size();
        // Must come before the first item is read, as that item decides whether the whole list is
        // converted as integers or as doubles.
        if (count == 0)
            return -1;
        PyObject* first = items[0];
        if (PyLong_Check(first)) {
            std::vector<long long> numbers(static_cast<size_t>(count));
            for (Py_ssize_t i = 0; i < count; ++i)
                numbers[static_cast<size_t>(i)] = intOf(items[i]);
            bytes = toElements(numbers, type);
        } else if (PyFloat_Check(first)) {
            std::vector<double> numbers(static_cast<size_t>(count));
            for (Py_ssize_t i = 0; i < count; ++i)
                numbers[static_cast<size_t>(i)] = floatOf(items[i]);
            bytes = toElements(numbers, type);
        }
    }
    // Looked up after the conversions, which may have taken the data object away.
    return data()->addMetaData(name, desc, static_cast<uint8_t>(type), bytes.empty() ? nullptr : bytes.data(),
                               bytes.size());
}

PyObject* createIData(zv::IData* pointer) { return dataDef().create(pointer); }

PyObject* dataView(zv::IData* data)
{
    // Gives the plain IData type whatever the format, unlike GetIData, so a frame seen through
    // this view has the block methods but not the frame methods.
    PyObject* object = createIData(data);
    noteCallPart(object, data);
    return object;
}
zv::IData* getIData(PyObject* object) { return pointerOf<WIData>(object); }
PyTypeObject* getIDataType() { return dataDef().type(); }
void initIDataType() { dataDef().initType(); }

PyObject* createIMetaData(zv::IMetaData* pointer) { return metaDataDef().create(pointer); }
zv::IMetaData* getIMetaData(PyObject* object) { return pointerOf<WIMetaData>(object); }
PyTypeObject* getIMetaDataType() { return metaDataDef().type(); }
void initIMetaDataType() { metaDataDef().initType(); }

PyObject* createIMpxFrame(zv::IMpxFrame* pointer) { return frameDef().create(pointer); }
zv::IMpxFrame* getIMpxFrame(PyObject* object) { return pointerOf<WIMpxFrame>(object); }
PyTypeObject* getIMpxFrameType() { return frameDef().type(); }
void initIMpxFrameType() { frameDef().initType(); }

// Must run while the data object still exists, because the cast and the sub-frame list read from
// it. Null is accepted and ignored.
void noteDataGone(zv::IData* data)
{
    if (!data)
        return;
    if (auto* frame = dynamic_cast<zv::IMpxFrame*>(data)) {
        zv::PtrList<zv::IMpxFrame*> list;
        frame->subFrameList(&list);
        // Each sub-frame goes through the same function, so deeper levels and both pointer forms
        // of each are covered as well.
        for (zv::IMpxFrame* sub : list.vect())
            noteDataGone(sub);
        // A frame may have been wrapped as IMpxFrame (by GetIData) or as IData (by dataView), and
        // the two pointers to one object need not have the same address, so both are reported.
        noteGone(frame, GoneKind::Frame);
    }
    noteGone(data, GoneKind::Frame);
}

PyObject* GetIData(zv::IData* pointer)
{
    if (!pointer)
        Py_RETURN_NONE;
    // The static casts rely on the format alone: an object that reports a format must really be of
    // the class paired with it here, or the cast is undefined.
    if (pointer->dataFormat() == ZV_DATAFORMAT_FRAME)
        return createIMpxFrame(static_cast<zv::IMpxFrame*>(pointer));
    if (pointer->dataFormat() == ZV_DATAFORMAT_MULTIFRAME)
        return createIMultiMpxFrame(static_cast<zv::IMultiMpxFrame*>(pointer));
    if (pointer->dataFormat() == ZV_DATAFORMAT_TPX3_PIXELS)
        return createITpx3Pixels(static_cast<zv::ITpx3Pixels*>(pointer));
    if (pointer->dataFormat() == ZV_DATAFORMAT_TPX_PIXELS)
        return createITpxPixels(static_cast<zv::ITpxPixels*>(pointer));
    // Formats without a Python type of their own, such as ZV_DATAFORMAT_TPX3_CLUSTERS, end here
    // and offer the block methods only.
    return createIData(pointer);
}

} // namespace zvpy
