/*
 * Puts the methods of the core's frame object on its Python type and moves pixels between core
 * memory and Python lists. addFrameMethods fills a type definition passed in by its caller; many
 * entries are small templates given a core member function. Reading picks the element type from
 * the frame type and builds a list. Writing freezes the script's values, converts them into a
 * vector, then looks the frame up again and copies, because converting can run Python code that
 * alters the frame. Sub-frame wrappers are tied to the parent frame, and noteDataGone runs before
 * sub-frames are freed.
 */
#include "zvpy_frame.h"
#include "zvpy_constants.h"
#include "zvpy_containers.h"
#include "zvpy_data.h"
#include "zvpy_records.h"

#include "py_sequence.h"

#include <vector>

namespace zvpy {

namespace {

using WIMpxFrame = Wrapper<zv::IMpxFrame>;
using F = zv::IMpxFrame;

// Core booleans reach Python as the ints 1 and 0, not as True and False.
PyObject* flagResult(bool value) { return PyLong_FromLong(value ? 1 : 0); }

PyObject* init(WIMpxFrame* self, PyObject* args)
{
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned char type = 0;
    Py::ArgParseTuple(args, "IIb", &width, &height, &type);
    return PyLong_FromLong(iface(self)->init(width, height, type));
}

// path points into UTF-8 text held by the str in args, so it is valid for the length of this call.
// The core's int goes back as the return value, not as an exception.
PyObject* initFromFile(WIMpxFrame* self, PyObject* args)
{
    const char* path = nullptr;
    unsigned int index = 0;
    Py::ArgParseTuple(args, "sI", &path, &index);
    return PyLong_FromLong(iface(self)->initFromFile(path, index));
}

// The data goes into the IByteBuff that the script passes, and the return value is just the core's
// int.
PyObject* dataCopy(WIMpxFrame* self, PyObject* args)
{
    PyObject* buffer = nullptr;
    unsigned char type = 0;
    Py::ArgParseTuple(args, "O!b", getIByteBuffType(), &buffer, &type);
    auto frame = iface(self);
    return PyLong_FromLong(frame->dataCopy(live<zv::IByteBuff>(buffer), type));
}

PyObject* resize(WIMpxFrame* self, PyObject* args)
{
    unsigned int width = 0;
    unsigned int height = 0;
    Py::ArgParseTuple(args, "II", &width, &height);
    return PyLong_FromLong(iface(self)->resize(width, height));
}

PyObject* byteSize(WIMpxFrame* self) { return PyLong_FromUnsignedLongLong(iface(self)->byteSize()); }
PyObject* size(WIMpxFrame* self) { return PyLong_FromUnsignedLongLong(iface(self)->size()); }
PyObject* width(WIMpxFrame* self) { return PyLong_FromUnsignedLong(iface(self)->width()); }
PyObject* height(WIMpxFrame* self) { return PyLong_FromUnsignedLong(iface(self)->height()); }
PyObject* frameType(WIMpxFrame* self) { return PyLong_FromLong(iface(self)->frameType()); }

// This decides what data() and setData() do next, since both pick their element type from the
// frame type at the time of the call.
PyObject* setFrameType(WIMpxFrame* self, PyObject* args)
{
    unsigned char type = 0;
    Py::ArgParseTuple(args, "b", &type);
    return PyLong_FromLong(iface(self)->setFrameType(type));
}

// A core method fits flag, code, none or real if it is non-const, takes no parameters and has
// exactly that result type. A const method does not match these member pointers and needs a
// binding of its own.
template <bool (F::*Op)()>
PyObject* flag(WIMpxFrame* self) { return flagResult((iface(self)->*Op)()); }

template <int (F::*Op)()>
PyObject* code(WIMpxFrame* self) { return PyLong_FromLong((iface(self)->*Op)()); }

template <void (F::*Op)()>
PyObject* none(WIMpxFrame* self)
{
    (iface(self)->*Op)();
    Py_RETURN_NONE;
}

template <double (F::*Op)()>
PyObject* real(WIMpxFrame* self) { return PyFloat_FromDouble((iface(self)->*Op)()); }

// The d format also accepts a Python int and converts it to double.
template <int (F::*Op)(double)>
PyObject* codeWithReal(WIMpxFrame* self, PyObject* args)
{
    double value = 0;
    Py::ArgParseTuple(args, "d", &value);
    return PyLong_FromLong((iface(self)->*Op)(value));
}

// Counterpart of frameName: the text goes into an IString that the script supplies, and the call
// returns None.
PyObject* frameNameStr(WIMpxFrame* self, PyObject* args)
{
    PyObject* text = nullptr;
    Py::ArgParseTuple(args, "O!", getIStringType(), &text);
    auto frame = iface(self);
    frame->frameNameStr(live<zv::IString>(text));
    Py_RETURN_NONE;
}

PyObject* setFrameName(WIMpxFrame* self, PyObject* args)
{
    const char* name = nullptr;
    Py::ArgParseTuple(args, "s", &name);
    iface(self)->setFrameName(name);
    Py_RETURN_NONE;
}

PyObject* fillWithValue(WIMpxFrame* self, PyObject* args)
{
    double value = 0;
    Py::ArgParseTuple(args, "d", &value);
    iface(self)->fillWithValue(value);
    Py_RETURN_NONE;
}

// There is no ownedBy here, unlike in addSubFrame: the duplicate is wrapped without being tied to
// the frame it came from.
PyObject* duplicateFrame(WIMpxFrame* self) { return createIMpxFrame(iface(self)->duplicateFrame()); }

// Serves arithmetic and copying between two frames. self is the frame the core method is called on
// and other is passed as const, so a.addToFrame(b) calls the method on a with b as its argument.
template <int (F::*Op)(const zv::IMpxFrame*)>
PyObject* withFrame(WIMpxFrame* self, PyObject* args)
{
    PyObject* other = nullptr;
    Py::ArgParseTuple(args, "O!", getIMpxFrameType(), &other);
    auto frame = iface(self);
    return PyLong_FromLong((frame->*Op)(live<zv::IMpxFrame>(other)));
}

PyObject* setMask(WIMpxFrame* self, PyObject* args)
{
    PyObject* list = nullptr;
    unsigned long long count = 0;
    Py::ArgParseTuple(args, "O!K", getByteBuffType(), &list, &count);
    auto frame = iface(self);
    // The core receives a bare pointer and a count, so the count is compared with the list's
    // length before the array is made. The K format makes no range check: -1 arrives as
    // 18446744073709551615, far above the length of any list.
    checkSize(count, static_cast<unsigned long long>(PyList_GET_SIZE(list)), "mask list");
    unsigned char* array = getByteBuff(list);
    const int rc = frame->setMask(array, count);
    deleteByteBuff(list, array);
    return PyLong_FromLong(rc);
}

PyObject* ignoreMasked(WIMpxFrame* self, PyObject* args)
{
    int ignore = 0;
    Py::ArgParseTuple(args, "i", &ignore);
    // A non-zero int counts as true, so True, 1 and 2 have the same effect.
    return PyLong_FromLong(iface(self)->ignoreMasked(ignore != 0));
}

// The statistics take no argument from Python: the core computes over the whole frame.
template <double (F::*Op)(const zv::Region*)>
PyObject* statistic(WIMpxFrame* self, PyObject* args)
{
    // The empty format raises TypeError if the script passes anything, None included. The nullptr
    // below takes the place of the region.
    Py::ArgParseTuple(args, "");
    return PyFloat_FromDouble((iface(self)->*Op)(nullptr));
}

// The same as statistic for core methods that return uint32_t; the result is a Python int instead
// of a float.
template <uint32_t (F::*Op)(const zv::Region*)>
PyObject* counter(WIMpxFrame* self, PyObject* args)
{
    Py::ArgParseTuple(args, "");
    return PyLong_FromUnsignedLong((iface(self)->*Op)(nullptr));
}

PyObject* aboveValueCount(WIMpxFrame* self, PyObject* args)
{
    double value = 0;
    Py::ArgParseTuple(args, "d", &value);
    // The region is null here too, so the count covers the same area as the statistics.
    return PyLong_FromUnsignedLong(iface(self)->aboveValueCount(value, nullptr));
}

PyObject* chipRegion(WIMpxFrame* self, PyObject* args)
{
    unsigned int chip = 0;
    Py::ArgParseTuple(args, "I", &chip);
    zv::Region region{};
    return PyLong_FromLong(iface(self)->chipRegion(chip, &region));
}

PyObject* histogram(WIMpxFrame* self, PyObject* args)
{
    double from = 0;
    double to = 0;
    int bins = 0;
    PyObject* list = nullptr;
    Py::ArgParseTuple(args, "ddiO!", &from, &to, &bins, getDoubleBuffType(), &list);
    // The pointer is dropped; the one that is used comes from the second lookup inside the try.
    iface(self);
    const Py_ssize_t available = PyList_GET_SIZE(list);
    // The core is told that counts holds bins values, so bins must not exceed the list's length.
    // With a list of 10 entries, 16 bins raise ValueError, while 8 and 0 pass.
    if (bins < 0 || bins > available)
        throw Py::ValueError(fmt::format("bin count {} outside the {} entries of the list", bins, available));
    // The list's float conversions may run Python code: the frame is looked up afterwards.
    double* counts = getDoubleBuff(list);
    // The second lookup sits inside the try as well, so an exception from it or from the core
    // still goes through deleteDoubleBuff before it travels on.
    try {
        iface(self)->histogram(from, to, bins, counts, nullptr);
    } catch (...) {
        deleteDoubleBuff(list, counts);
        throw;
    }
    deleteDoubleBuff(list, counts);
    Py_RETURN_NONE;
}

PyObject* fractile(WIMpxFrame* self, PyObject* args)
{
    double fraction = 0;
    unsigned int precision = 0;
    Py::ArgParseTuple(args, "dI", &fraction, &precision);
    return PyFloat_FromDouble(iface(self)->fractile(fraction, precision, nullptr));
}

PyObject* subFrameCount(WIMpxFrame* self) { return PyLong_FromLong(static_cast<int>(iface(self)->subFrameCount())); }

PyObject* addSubFrame(WIMpxFrame* self, PyObject* args)
{
    const char* name = nullptr;
    Py::ArgParseTuple(args, "s", &name);
    auto frame = iface(self);
    // The new wrapper is tied to the parent frame, which is passed as its IData base, the same
    // form that subFrames uses.
    return ownedBy(createIMpxFrame(frame->addSubFrame(name)), static_cast<zv::IData*>(frame));
}

PyObject* removeSubFrame(WIMpxFrame* self, PyObject* args)
{
    unsigned int index = 0;
    Py::ArgParseTuple(args, "I", &index);
    auto frame = iface(self);
    zv::PtrList<zv::IMpxFrame*> list;
    frame->subFrameList(&list);
    const std::vector<zv::IMpxFrame*> subs = list.vect();
    // Noted while the sub-frame still exists: it is freed by the removal.
    if (index < subs.size())
        noteDataGone(subs[index]);
    return PyLong_FromLong(frame->removeSubFrame(index));
}

PyObject* removeAllSubFrames(WIMpxFrame* self)
{
    auto frame = iface(self);
    zv::PtrList<zv::IMpxFrame*> list;
    frame->subFrameList(&list);
    // The sub-frames are noted in a first pass, while their pointers are still valid, and then
    // removed together by one core call.
    for (zv::IMpxFrame* sub : list.vect())
        noteDataGone(sub);
    frame->removeAllSubFrames();
    Py_RETURN_NONE;
}

PyObject* frameName(WIMpxFrame* self) { return PyUnicode_FromString(iface(self)->frameName().c_str()); }

PyObject* subFrames(WIMpxFrame* self)
{
    auto frame = iface(self);
    zv::PtrList<zv::IMpxFrame*> list;
    frame->subFrameList(&list);
    PyObject* result = IMpxFrameVectToPyObj(list.vect());
    // IMpxFrameVectToPyObj wraps the frames without an owner, so the loop adds it. PyList_GET_ITEM
    // lends its reference, so nothing is released. A null result skips the loop and is passed on.
    for (Py_ssize_t i = 0; result && i < PyList_GET_SIZE(result); ++i)
        ownedBy(PyList_GET_ITEM(result, i), static_cast<zv::IData*>(frame));
    return result;
}

PyObject* asIData(WIMpxFrame* self) { return dataView(iface(self)); }

// ---- pixels as lists ----------------------------------------------------------------------

template <typename T, typename Make>
PyObject* pixelList(const T* pixels, uint64_t count, Make make)
{
    // The slots start empty, and PyList_SET_ITEM takes over the reference to value, so success
    // needs no release. If make fails at pixel 5, dropping the list also frees values 0 to 4, and
    // the null return leaves the Python error pending.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (!list)
        return nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        PyObject* value = make(pixels[i]);
        if (!value) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), value);
    }
    return list;
}

// Turns a null pixel pointer into a Python RuntimeError before anything is read or written. Empty
// frames do not get this far, since data() and setData() return earlier for them.
void requirePixels(const void* pixels)
{
    if (!pixels)
        throw Py::RuntimeError("the frame's pixels are not accessible");
}

PyObject* data(WIMpxFrame* self)
{
    auto frame = iface(self);
    const uint64_t count = frame->size();
    // An empty frame gives an empty list whatever its type, because this return comes before the
    // switch that rejects types without pixels.
    if (count == 0)
        return PyList_New(0);
    // The pairing of frame type, element type and getter must agree with pixelsOf and with the
    // switch in setData; a new pixel type has to be added in all three places.
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16: {
        const int16_t* pixels = frame->dataI16(0);
        requirePixels(pixels);
        return pixelList(pixels, count, [](int16_t v) { return PyLong_FromLong(v); });
    }
    case ZV_FRAMETYPE_U32: {
        const uint32_t* pixels = frame->dataU32(0);
        requirePixels(pixels);
        return pixelList(pixels, count, [](uint32_t v) { return PyLong_FromUnsignedLong(v); });
    }
    case ZV_FRAMETYPE_U64: {
        const uint64_t* pixels = frame->dataU64(0);
        requirePixels(pixels);
        // The value passes through a signed long long, so 18446744073709551615 comes out as -1,
        // while values below 9223372036854775808 are unchanged. setData also reads through long
        // long, so writing -1 back stores the same 64 bits.
        return pixelList(pixels, count, [](uint64_t v) { return PyLong_FromLongLong(static_cast<long long>(v)); });
    }
    case ZV_FRAMETYPE_DOUBLE: {
        const double* pixels = frame->dataDouble(0);
        requirePixels(pixels);
        return pixelList(pixels, count, [](double v) { return PyFloat_FromDouble(v); });
    }
    default: throw Py::ValueError(fmt::format("frame type {} holds no pixels", frame->frameType()));
    }
}

// The TypeError for an item that does not convert: its index, its type and the converter's
// own words (the pending error, which is cleared).
[[noreturn]] void badItem(uint64_t index, PyObject* item, const char* wanted)
{
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    // PyErr_Fetch hands over owned references and clears the pending error, hence the Py_XDECREF
    // calls below. value can be null, in which case reason stays empty and the message ends after
    // the wanted kind.
    PyErr_Fetch(&type, &value, &trace);
    std::string reason;
    if (PyObject* text = value ? PyObject_Str(value) : nullptr) {
        // utf8 points into memory owned by text, so it is copied into reason before text is
        // released.
        if (const char* utf8 = PyUnicode_AsUTF8(text))
            reason = utf8;
        Py_DECREF(text);
    }
    // PyObject_Str or the UTF-8 conversion may have failed and set an error of its own; it is
    // cleared so that the TypeError thrown below is the one reported.
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    // For a str at index 2 of an integer frame the message begins with "setData: item 2 (str) is
    // not an int".
    throw Py::TypeError(fmt::format("setData: item {} ({}) is not {}{}{}", index, Py_TYPE(item)->tp_name, wanted,
                                    reason.empty() ? "" : ": ", reason));
}

// Every value is converted before the first pixel is written: a value that does not convert
// leaves the frame as it was and raises TypeError naming the item. The items are the frozen
// copy's, so a conversion that changes the script's list reads nothing freed.
template <typename T>
std::vector<T> convertPixels(const Py::FrozenItems& items)
{
    const auto count = static_cast<uint64_t>(items.size());
    std::vector<T> converted(count);
    for (uint64_t i = 0; i < count; ++i) {
        PyObject* item = items[static_cast<Py_ssize_t>(i)];
        if constexpr (std::is_floating_point_v<T>) {
            const double value = PyFloat_AsDouble(item);
            // -1.0 is both a legitimate value and the converter's failure signal, so
            // PyErr_Occurred decides between them. badItem does not return, so the assignment
            // below is reached with a good value.
            if (value == -1.0 && PyErr_Occurred())
                badItem(i, item, "a number");
            converted[i] = value;
        } else {
            // An int outside the long long range fails here as well and is reported through
            // badItem with its index.
            const long long value = PyLong_AsLongLong(item);
            if (value == -1 && PyErr_Occurred())
                badItem(i, item, "an int");
            // The cast to a narrower unsigned type keeps the low bits: in a U32 frame -1 is stored
            // as 4294967295 and 4294967296 as 0.
            converted[i] = static_cast<T>(value);
        }
    }
    return converted;
}

// The getters return different pointer types, so if constexpr is needed to discard the branches
// that would not convert to T*. The last branch compiles for double alone, which leaves exactly
// the four types setData uses.
template <typename T>
T* pixelsOf(F* frame)
{
    if constexpr (std::is_same_v<T, int16_t>)
        return frame->dataI16(0);
    else if constexpr (std::is_same_v<T, uint32_t>)
        return frame->dataU32(0);
    else if constexpr (std::is_same_v<T, uint64_t>)
        return frame->dataU64(0);
    else
        return frame->dataDouble(0);
}

// The conversions run Python code, which may resize or re-type the frame (or take it away):
// the pixels are looked up only afterwards, and a frame that is no longer the one the values
// were counted for is left alone.
template <typename T>
void storePixels(WIMpxFrame* self, uint64_t count, unsigned char type, const std::vector<T>& values)
{
    auto frame = iface(self);
    // Matching count and type keep std::copy within the pixels and the element type right. If 4
    // values were converted and size() now gives 6, ValueError is raised and no pixel is written.
    if (frame->size() != count || frame->frameType() != type)
        throw Py::ValueError("setData: the frame changed while the values were converted");
    T* pixels = pixelsOf<T>(frame);
    requirePixels(pixels);
    std::copy(values.begin(), values.end(), pixels);
}

template <typename T>
void setPixels(WIMpxFrame* self, const Py::FrozenItems& items, uint64_t count, unsigned char type)
{
    // Inaccessible pixels are reported before any item is converted. The pointer itself is not
    // kept, because the conversions can make it stale; storePixels fetches its own.
    requirePixels(pixelsOf<T>(iface(self)));
    const std::vector<T> values = convertPixels<T>(items);
    storePixels(self, count, type, values);
}

PyObject* setData(WIMpxFrame* self, PyObject* args)
{
    PyObject* values = nullptr;
    Py::ArgParseTuple(args, "O", &values);
    // The result is dropped; the frame pointer used below is fetched once the items have been
    // frozen.
    iface(self);
    const Py::FrozenItems items(values, "expected a list");
    auto frame = iface(self);
    const uint64_t count = frame->size();
    const auto given = static_cast<uint64_t>(items.size());
    // The number of values must match exactly: 3 values for a frame of 4 pixels raise ValueError
    // instead of filling the first 3.
    if (given != count)
        throw Py::ValueError(fmt::format("setData: {} values for a frame of {} pixels", given, count));
    // An empty list for an empty frame succeeds whatever the frame type, in line with data().
    if (count == 0)
        Py_RETURN_NONE;
    // The type is read once and handed down, so that storePixels can compare it with the frame's
    // type after the conversions.
    const unsigned char type = frame->frameType();
    switch (type) {
    case ZV_FRAMETYPE_I16: setPixels<int16_t>(self, items, count, type); break;
    case ZV_FRAMETYPE_U32: setPixels<uint32_t>(self, items, count, type); break;
    case ZV_FRAMETYPE_U64: setPixels<uint64_t>(self, items, count, type); break;
    case ZV_FRAMETYPE_DOUBLE: setPixels<double>(self, items, count, type); break;
    default: throw Py::ValueError(fmt::format("frame type {} holds no pixels", type));
    }
    Py_RETURN_NONE;
}

PyObject* addMetaData(WIMpxFrame* self, PyObject* args)
{
    const char* name = nullptr;
    const char* desc = nullptr;
    int type = 0;
    PyObject* value = nullptr;
    Py::ArgParseTuple(args, "ssiO", &name, &desc, &type, &value);
    iface(self);
    // A lambda is passed instead of a pointer, so addMetaDataFromPy can look the frame up at the
    // moment it needs it. The explicit return type converts the frame pointer to its IData base.
    return PyLong_FromLong(addMetaDataFromPy([self]() -> zv::IData* { return iface(self); }, name, desc, type, value));
}

} // namespace

void addFrameMethods(WrapperType<zv::IMpxFrame>& d)
{
    using O = WIMpxFrame;
    // ZVPY_FRAMETYPE_DOC is joined to the literal before it at compile time, so it has to be a
    // string literal itself. Bindings that take just self go through anyArgs; statistic and
    // counter are registered directly because they check for an empty argument tuple themselves.
    d._addMethod<&init>("init", "init(u32 width, u32 height, u8 frameType)" ZVPY_FRAMETYPE_DOC)
        ._addMethod<&initFromFile>("initFromFile", "initFromFile(const char* fileName, u32 index)")
        ._addMethod<&dataCopy>("dataCopy", "dataCopy(IByteBuff* buff, u8 type)" ZVPY_FRAMETYPE_DOC)
        ._addMethod<&resize>("resize", "resize(u32 width, u32 height)")
        ._addMethod<&anyArgs<O, &byteSize>>("byteSize", "byteSize()")
        ._addMethod<&anyArgs<O, &size>>("size", "size()")
        ._addMethod<&anyArgs<O, &width>>("width", "width()")
        ._addMethod<&anyArgs<O, &height>>("height", "height()")
        ._addMethod<&anyArgs<O, &frameType>>("frameType", "frameType()")
        ._addMethod<&setFrameType>("setFrameType", "setFrameType(u8 newFrameType)" ZVPY_FRAMETYPE_DOC)
        ._addMethod<&anyArgs<O, &flag<&F::isDeviceFrame>>>("isDeviceFrame", "isDeviceFrame()")
        ._addMethod<&frameNameStr>("frameNameStr", "frameNameStr(IString* name)")
        ._addMethod<&setFrameName>("setFrameName", "setFrameName(const char* name)")
        ._addMethod<&anyArgs<O, &none<&F::fillWithZeros>>>("fillWithZeros", "fillWithZeros()")
        ._addMethod<&fillWithValue>("fillWithValue", "fillWithValue(double value)")
        ._addMethod<&anyArgs<O, &duplicateFrame>>("duplicateFrame", "duplicateFrame()")
        ._addMethod<&withFrame<&F::addToFrame>>("addToFrame", "addToFrame(const IMpxFrame* frame)")
        ._addMethod<&withFrame<&F::substractFromFrame>>("substractFromFrame",
                                                         "substractFromFrame(const IMpxFrame* frame)")
        ._addMethod<&withFrame<&F::copyFromFrame>>("copyFromFrame", "copyFromFrame(const IMpxFrame* frame)")
        ._addMethod<&withFrame<&F::copyDataFromFrame>>("copyDataFromFrame",
                                                        "copyDataFromFrame(const IMpxFrame* frame)")
        ._addMethod<&codeWithReal<&F::multiplyWithValue>>("multiplyWithValue", "multiplyWithValue(double value)")
        ._addMethod<&withFrame<&F::multiplyWithFrame>>("multiplyWithFrame", "multiplyWithFrame(const IMpxFrame* frame)")
        ._addMethod<&withFrame<&F::divideWithFrame>>("divideWithFrame", "divideWithFrame(const IMpxFrame* frame)")
        ._addMethod<&setMask>("setMask", "setMask(byte* mask, size_t size)")
        ._addMethod<&ignoreMasked>("ignoreMasked", "ignoreMasked(bool ignore)")
        ._addMethod<&statistic<&F::max>>("max", "max(const Region* region)")
        ._addMethod<&statistic<&F::min>>("min", "min(const Region* region)")
        ._addMethod<&statistic<&F::minNonZero>>("minNonZero", "minNonZero(const Region* region)")
        ._addMethod<&statistic<&F::mean>>("mean", "mean(const Region* region)")
        ._addMethod<&statistic<&F::sum>>("sum", "sum(const Region* region)")
        ._addMethod<&statistic<&F::stdDev>>("stdDev", "stdDev(const Region* region)")
        ._addMethod<&statistic<&F::median>>("median", "median(const Region* region)")
        ._addMethod<&counter<&F::nonZeroCount>>("nonZeroCount", "nonZeroCount(const Region* region)")
        ._addMethod<&counter<&F::nonMaskedCount>>("nonMaskedCount", "nonMaskedCount(const Region* region)")
        ._addMethod<&aboveValueCount>("aboveValueCount", "aboveValueCount(double value, const Region* region)")
        ._addMethod<&anyArgs<O, &real<&F::acqTime>>>("acqTime", "acqTime()")
        ._addMethod<&codeWithReal<&F::setAcqTime>>("setAcqTime", "setAcqTime(double acqTime)")
        ._addMethod<&anyArgs<O, &real<&F::startTime>>>("startTime", "startTime()")
        ._addMethod<&codeWithReal<&F::setStartTime>>("setStartTime", "setStartTime(double startTime)")
        ._addMethod<&anyArgs<O, &flag<&F::isIgnoringMasked>>>("isIgnoringMasked", "isIgnoringMasked()")
        ._addMethod<&chipRegion>("chipRegion", "chipRegion(u32 chip, Region* region)")
        ._addMethod<&histogram>("histogram",
                                "histogram(double from, double to, int binCount, double* data, const Region* region)")
        ._addMethod<&fractile>("fractile", "fractile(double fract, u32 precision, const Region* region)")
        ._addMethod<&anyArgs<O, &code<&F::convertToChipByChip>>>("convertToChipByChip", "convertToChipByChip()")
        ._addMethod<&anyArgs<O, &code<&F::convertFromChipByChip>>>("convertFromChipByChip", "convertFromChipByChip()")
        ._addMethod<&anyArgs<O, &subFrameCount>>("subFrameCount", "subFrameCount()")
        ._addMethod<&addSubFrame>("addSubFrame", "addSubFrame(const char* subFrameName)")
        ._addMethod<&removeSubFrame>("removeSubFrame", "removeSubFrame(u32 subFrameIndex)")
        ._addMethod<&anyArgs<O, &removeAllSubFrames>>("removeAllSubFrames", "removeAllSubFrames()")
        ._addMethod<&anyArgs<O, &flag<&F::isSubFrame>>>("isSubFrame", "isSubFrame()")
        ._addMethod<&anyArgs<O, &frameName>>("frameName", "frameName()")
        ._addMethod<&anyArgs<O, &subFrames>>("subFrames", "subFrames()")
        ._addMethod<&anyArgs<O, &asIData>>("asIData", "asIData()")
        ._addMethod<&anyArgs<O, &data>>("data", "data()")
        ._addMethod<&setData>("setData", "setData([data])")
        ._addMethod<&addMetaData>("addMetaData", "addMetaData(metaDataName, description, type, data)");
}

// No owner is recorded here. subFrames ties the entries to their parent afterwards, and another
// caller that passes sub-frames has to do the same.
PyObject* IMpxFrameVectToPyObj(const std::vector<zv::IMpxFrame*>& frames)
{
    return objectList(frames, [](zv::IMpxFrame* frame) { return createIMpxFrame(frame); });
}

} // namespace zvpy
