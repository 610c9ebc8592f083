/*
 * Builds the Python types for six pixel configuration interfaces and converts between their
 * objects and the C++ pointers. Each type has a definition function that fills its method table on
 * the first call and returns the same WrapperType afterwards; the create, type and init functions
 * further down go through it, so they agree on one definition. Methods are registered as template
 * adapters around interface calls, except where a type needs logic of its own, as the Medipix2
 * copy and the MXR matrix setter do. GetIMpxPixCfg picks the Python type for a C++ configuration
 * by its kind; anyPixCfg goes the other way, from an object to the base interface.
 */
#include "zvpy_pixcfg.h"
#include "zvpy_pixcfgblock.h"

#include "py_sequence.h"

#include <cstring>

namespace zvpy {

namespace {

using namespace pixcfgblock;

using WIMpxPixCfg = Wrapper<zv::IMpxPixCfg>;
using WIMpx2MxrPixCfg = Wrapper<zv::IMpx2MxrPixCfg>;
using WIMpx2TpxPixCfg = Wrapper<zv::IMpx2TpxPixCfg>;
using WIMpx3PixCfg = Wrapper<zv::IMpx3PixCfg>;
using WITpx3PixCfg = Wrapper<zv::ITpx3PixCfg>;
using WITpx2PixCfg = Wrapper<zv::ITpx2PixCfg>;

// copyFromPixCfg of IMpxPixCfg and the Medipix2 types: a configuration of any of these three
// types (the devices hand theirs out as the Medipix2 types); any other object, the other
// families' configurations included, raises TypeError.
template <typename Obj>
PyObject* copyFromMpx2PixCfg(Obj* self, PyObject* args)
{
    PyObject* other = nullptr;
    Py::ArgParseTuple(args, "O", &other);
    auto cfg = iface(self);
    // The type test has to come before live<>() below, which takes the object to be one of the
    // configuration wrappers and reads its pointer as the base interface. An IMpx3PixCfg object,
    // for instance, stops here although it is a pixel configuration too.
    if (!PyObject_TypeCheck(other, getIMpxPixCfgType()) && !PyObject_TypeCheck(other, getIMpx2MxrPixCfgType()) &&
        !PyObject_TypeCheck(other, getIMpx2TpxPixCfgType()))
        throw Py::TypeError(fmt::format("copyFromPixCfg: expected an IMpxPixCfg, IMpx2MxrPixCfg or IMpx2TpxPixCfg "
                                        "object, got {}",
                                        Py_TYPE(other)->tp_name));
    // The base interface is enough for all three accepted types. The library's return code goes to
    // the script as an int and is not turned into an exception.
    return PyLong_FromLong(cfg->copyFromPixCfg(live<zv::IMpxPixCfg>(other)));
}

// The general type, used for configurations whose kind has no type of its own. Unlike the five
// others it does not register the list setters and getters.
WrapperType<zv::IMpxPixCfg>& pixCfgDef()
{
    // The static is initialised once, by the first caller, and later calls skip the lambda. The
    // definition is allocated with new and never deleted, so no destructor runs for it at process
    // exit, when the interpreter may already be gone.
    static WrapperType<zv::IMpxPixCfg>* def = [] {
        auto* d = new WrapperType<zv::IMpxPixCfg>("IMpxPixCfg", "IMpxPixCfg object");
        addPixCfgBlock<WIMpxPixCfg>(*d);
        d->_addMethod<&copyFromMpx2PixCfg<WIMpxPixCfg>>("copyFromPixCfg", "copyFromPixCfg(pixCfg)");
        return d;
    }();
    return *def;
}

// The MXR THH matrix from any sequence of size() values, in the configuration's own
// (chip-by-chip) order: each value's low three bits become bits 5 to 7 of the pixel's byte,
// the other bits stay. A sequence of another length changes nothing and raises.
PyObject* mxrSetThhMatrix(WIMpx2MxrPixCfg* self, PyObject* args)
{
    PyObject* object = nullptr;
    Py::ArgParseTuple(args, "O", &object);
    auto cfg = iface(self);
    const Py::FrozenItems items(object);
    const auto count = static_cast<unsigned long long>(items.size());
    const unsigned long long size = cfg->size();
    // An exact match is required, so the loops below can use one index for the items, the values
    // and the pixels. An empty sequence passes only for a configuration of size 0.
    if (count != size)
        throw Py::ValueError(fmt::format("setThhMatrix: the sequence holds {} values, the configuration has {} pixels",
                                         count, size));
    // Every value is converted before the first byte changes.
    std::vector<uint8_t> values(static_cast<size_t>(count));
    for (unsigned long long i = 0; i < count; ++i) {
        PyObject* item = items[static_cast<Py_ssize_t>(i)];
        // Only int and its subclasses pass, so True counts as 1, while a float raises TypeError
        // even if its value is whole.
        if (!PyLong_Check(item))
            throw Py::TypeError(fmt::format("setThhMatrix: item {} is not an int", i));
        // The mask conversion wraps large and negative ints instead of raising an overflow error.
        // Its error value, all bits set, is also the proper result for -1, so only
        // PyErr_Occurred() can tell the two apart.
        const unsigned long long bits = PyLong_AsUnsignedLongLongMask(item);
        if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred())
            throw Py::PyError("setThhMatrix");
        // The cast to a byte drops all but the low three bits of the value. 5 gives 0xA0; 9 gives
        // 288, cut to 0x20, the same as 1; -1 gives 0xE0, the same as 7. Values out of range
        // therefore wrap silently.
        values[static_cast<size_t>(i)] = static_cast<uint8_t>(bits << 5);
    }
    // The pointer is fetched only after the whole sequence has been read and converted. The size
    // test after it keeps the write loop inside the buffer, which holds one byte per pixel.
    unsigned char* raw = cfg->raw();
    // A device left with a start inside lets its records go: the configuration has none.
    if (!raw || cfg->byteSize() < values.size())
        throw Py::ValueError("setThhMatrix: the configuration holds no pixels any more");
    // 0x1F keeps bits 0 to 4, which hold the pixel's other settings. With a byte of 0x53 and a
    // value of 5, 0x13 is kept and 0xA0 added, giving 0xB3.
    for (size_t i = 0; i < values.size(); ++i)
        raw[i] = static_cast<unsigned char>((raw[i] & 0x1F) | values[i]);
    // Writing through raw() goes through no setter, so the changed bytes are handed to the device
    // here. If this call returns an error code, the script receives it and the new bytes stay in
    // the configuration.
    return PyLong_FromLong(cfg->setToDevice());
}

// The THH matrix of one chip and the THH line and rectangle setters, the run the MXR and the
// Medipix3 tables share.
template <typename O, typename X, typename Def>
void addThhChipAndLines(Def& d)
{
    // The template keyword is needed because Def is a template parameter: without it the compiler
    // would read the < after _addMethod as a comparison. The chip matrices go through adapters of
    // their own because they exchange buffers, while the line and rectangle setters take plain
    // numbers and use call<>.
    d.template _addMethod<&matrixChip<O, X, &X::thhMatrixChip>>("thhMatrixChip", "thhMatrixChip(IByteBuff* buff, int chip)")
        .template _addMethod<&setMatrixChip<O, X, &X::setThhMatrixChip>>("setThhMatrixChip",
                                                                         "setThhMatrixChip(int chip, byte* buff)")
        .template _addMethod<&call<O, &X::setThhColumn>>("setThhColumn", "setThhColumn(u32 colIndex, byte thh)")
        .template _addMethod<&call<O, &X::setThhRow>>("setThhRow", "setThhRow(u32 rowIndex, byte thh)")
        .template _addMethod<&call<O, &X::setThhColumnChip>>("setThhColumnChip",
                                                             "setThhColumnChip(u32 colIndex, int chip, byte thh)")
        .template _addMethod<&call<O, &X::setThhRowChip>>("setThhRowChip", "setThhRowChip(u32 rowIndex, int chip, byte thh)")
        .template _addMethod<&call<O, &X::setThhRect>>("setThhRect",
                                                       "setThhRect(u32 x, u32 y, u32 width, u32 height, byte thh)");
}

// The type of MXR configurations. It has the THH methods and, unlike the Timepix and Medipix3
// types, its own routine for setting the whole matrix from a list.
WrapperType<zv::IMpx2MxrPixCfg>& mxrDef()
{
    static WrapperType<zv::IMpx2MxrPixCfg>* def = [] {
        using O = WIMpx2MxrPixCfg;
        using X = zv::IMpx2MxrPixCfg;
        auto* d = new WrapperType<X>("IMpx2MxrPixCfg", "IMpx2MxrPixCfg object");
        addPixCfgBlock<O>(*d);
        // Each interface method is a template argument of its adapter, so every entry gets a
        // separate function compiled for that method's signature. A changed signature in the
        // interface changes the conversion here, but the help text beside it has to be edited by
        // hand.
        d->_addMethod<&call<O, &X::setThhAll>>("setThhAll", "setThhAll(byte value)")
            ._addMethod<&call<O, &X::setThh>>("setThh", "setThh(u32 pixel, byte thh)")
            ._addMethod<&call<O, &X::thh>>("thh", "thh(u32 pixel)")
            ._addMethod<&call<O, &X::averageThh>>("averageThh", "averageThh()")
            ._addMethod<&call<O, &X::averageThhChip>>("averageThhChip", "averageThhChip(int chip)")
            ._addMethod<&call<O, &X::maxThh>>("maxThh", "maxThh()");
        addThhChipAndLines<O, X>(*d);
        d->_addMethod<&call<O, &X::incThhColumn>>("incThhColumn",
                                                    "incThhColumn(u32 colIndex, int inc, bool maskOutOfRange)")
            ._addMethod<&call<O, &X::incThhRow>>("incThhRow", "incThhRow(u32 rowIndex, int inc, bool maskOutOfRange)")
            ._addMethod<&countingOver<O, X, &X::incThhCountingOver>>(
                "incThhCountingOver", "incThhCountingOver(IMpxFrame* frame, int value, int inc, bool maskOutOfRange)")
            ._addMethod<&copyFromMpx2PixCfg<O>>("copyFromPixCfg", "copyFromPixCfg(pixCfg)");
        addPixCfgListSetters<O>(*d);
        d->_addMethod<&mxrSetThhMatrix>("setThhMatrix", "setThhMatrix([matrix], chipByChip)");
        addPixCfgListGetters<O>(*d);
        d->_addMethod<&matrixList<O, X, &X::thhMatrix>>("thhMatrix", "thhMatrix(isChipByChip)");
        return d;
    }();
    return *def;
}

// The type of Timepix configurations: the per-pixel value is a mode, not a THH. Its copyFromPixCfg
// is the one shared with the general and MXR types, so configurations can be copied among these
// three.
WrapperType<zv::IMpx2TpxPixCfg>& tpxDef()
{
    static WrapperType<zv::IMpx2TpxPixCfg>* def = [] {
        using O = WIMpx2TpxPixCfg;
        using X = zv::IMpx2TpxPixCfg;
        auto* d = new WrapperType<X>("IMpx2TpxPixCfg", "IMpx2TpxPixCfg object");
        addPixCfgBlock<O>(*d);
        d->_addMethod<&call<O, &X::setModeAll>>("setModeAll", "setModeAll(byte mode)")
            ._addMethod<&call<O, &X::setMode>>("setMode", "setMode(u32 pixel, byte mode)")
            ._addMethod<&call<O, &X::mode>>("mode", "mode(u32 pixel)")
            ._addMethod<&call<O, &X::modeAll>>("modeAll", "modeAll()")
            ._addMethod<&call<O, &X::averageMode>>("averageMode", "averageMode()")
            ._addMethod<&call<O, &X::averageModeChip>>("averageModeChip", "averageModeChip(int chip)")
            ._addMethod<&call<O, &X::maxMode>>("maxMode", "maxMode()")
            ._addMethod<&matrixChip<O, X, &X::modeMatrixChip>>("modeMatrixChip", "modeMatrixChip(IByteBuff* buff, int chip)")
            ._addMethod<&setMatrixChip<O, X, &X::setModeMatrixChip>>("setModeMatrixChip",
                                                                     "setModeMatrixChip(int chip, byte* buff)")
            ._addMethod<&call<O, &X::setModeColumn>>("setModeColumn", "setModeColumn(u32 colIndex, byte thl)")
            ._addMethod<&call<O, &X::setModeRow>>("setModeRow", "setModeRow(u32 rowIndex, byte thl)")
            ._addMethod<&call<O, &X::setModeColumnChip>>("setModeColumnChip",
                                                         "setModeColumnChip(u32 colIndex, int chip, byte thl)")
            ._addMethod<&call<O, &X::setModeRowChip>>("setModeRowChip", "setModeRowChip(u32 rowIndex, int chip, byte thl)")
            ._addMethod<&call<O, &X::setModeRect>>("setModeRect",
                                                   "setModeRect(u32 x, u32 y, u32 width, u32 height, byte mode)")
            ._addMethod<&copyFromMpx2PixCfg<O>>("copyFromPixCfg", "copyFromPixCfg(pixCfg)");
        addPixCfgListSetters<O>(*d);
        d->_addMethod<&setMatrixList<O, X, &X::setModeMatrix>>("setModeMatrix", "setModeMatrix([matrix], chipByChip)");
        addPixCfgListGetters<O>(*d);
        d->_addMethod<&matrixList<O, X, &X::modeMatrix>>("modeMatrix", "modeMatrix(isChipByChip)");
        return d;
    }();
    return *def;
}

// The type of Medipix3 configurations. Besides the calls that address a pixel alone, it has
// variants that also take a chip number, such as setThhChip and thhChip.
WrapperType<zv::IMpx3PixCfg>& mpx3Def()
{
    static WrapperType<zv::IMpx3PixCfg>* def = [] {
        using O = WIMpx3PixCfg;
        using X = zv::IMpx3PixCfg;
        auto* d = new WrapperType<X>("IMpx3PixCfg", "IMpx3PixCfg object");
        addPixCfgBlock<O>(*d);
        d->_addMethod<&call<O, &X::setThhAll>>("setThhAll", "setThhAll(byte thl)")
            ._addMethod<&call<O, &X::setThhAllChip>>("setThhAllChip", "setThhAllChip(int chip, byte thl)")
            ._addMethod<&call<O, &X::setThh>>("setThh", "setThh(u32 pixel, byte thh)")
            ._addMethod<&call<O, &X::setThhChip>>("setThhChip", "setThhChip(u32 pixel, int chip, byte thh)")
            ._addMethod<&call<O, &X::incThhColumn>>("incThhColumn",
                                                    "incThhColumn(u32 colIndex, int inc, bool maskOutOfRange)")
            ._addMethod<&call<O, &X::incThhRow>>("incThhRow", "incThhRow(u32 rowIndex, int inc, bool maskOutOfRange)")
            ._addMethod<&countingOver<O, X, &X::incThhCountingOver>>(
                "incThhCountingOver", "incThhCountingOver(IMpxFrame* frame, int value, int inc, bool maskOutOfRange)")
            ._addMethod<&call<O, &X::thh>>("thh", "thh(u32 pixel)")
            ._addMethod<&call<O, &X::thhChip>>("thhChip", "thhChip(u32 pixel, int chip)")
            ._addMethod<&call<O, &X::maxThh>>("maxThh", "maxThh()")
            ._addMethod<&call<O, &X::averageThh>>("averageThh", "averageThh()")
            ._addMethod<&call<O, &X::averageThhChip>>("averageThhChip", "averageThhChip(int chip)");
        addThhChipAndLines<O, X>(*d);
        // Copying is narrower here than for the Medipix2 types: the adapter is given the
        // IMpx3PixCfg type alone to check against.
        d->_addMethod<&copyFromPixCfg<O, zv::IMpx3PixCfg, &getIMpx3PixCfgType>>("copyFromPixCfg", "copyFromPixCfg(pixCfg)");
        addPixCfgListSetters<O>(*d);
        d->_addMethod<&setMatrixList<O, X, &X::setThhMatrix>>("setThhMatrix", "setThhMatrix([matrix], chipByChip)");
        addPixCfgListGetters<O>(*d);
        d->_addMethod<&matrixList<O, X, &X::thhMatrix>>("thhMatrix", "thhMatrix(isChipByChip)");
        return d;
    }();
    return *def;
}

template <typename I>
WrapperType<I>& plainDef(const char* name, const char* doc)
{
    static WrapperType<I>* def = [name, doc] {
        using O = Wrapper<I>;
        auto* d = new WrapperType<I>(name, doc);
        addPixCfgBlock<O>(*d);
        addPixCfgListSetters<O>(*d);
        addPixCfgListGetters<O>(*d);
        return d;
    }();
    return *def;
}

WrapperType<zv::ITpx3PixCfg>& tpx3Def() { return plainDef<zv::ITpx3PixCfg>("ITpx3PixCfg", "ITpx3PixCfg object"); }
WrapperType<zv::ITpx2PixCfg>& tpx2Def() { return plainDef<zv::ITpx2PixCfg>("ITpx2PixCfg", "ITpx2PixCfg object"); }

} // namespace

// Create, type and init all reach the same definition, whichever runs first. Reading the pointer
// back needs only the wrapper class and does not go through the definition.
PyObject* createIMpxPixCfg(zv::IMpxPixCfg* pointer) { return pixCfgDef().create(pointer); }
zv::IMpxPixCfg* getIMpxPixCfg(PyObject* object) { return pointerOf<WIMpxPixCfg>(object); }
PyTypeObject* getIMpxPixCfgType() { return pixCfgDef().type(); }
void initIMpxPixCfgType() { pixCfgDef().initType(); }

PyObject* createIMpx2MxrPixCfg(zv::IMpx2MxrPixCfg* pointer) { return mxrDef().create(pointer); }
zv::IMpx2MxrPixCfg* getIMpx2MxrPixCfg(PyObject* object) { return pointerOf<WIMpx2MxrPixCfg>(object); }
PyTypeObject* getIMpx2MxrPixCfgType() { return mxrDef().type(); }
void initIMpx2MxrPixCfgType() { mxrDef().initType(); }

PyObject* createIMpx2TpxPixCfg(zv::IMpx2TpxPixCfg* pointer) { return tpxDef().create(pointer); }
zv::IMpx2TpxPixCfg* getIMpx2TpxPixCfg(PyObject* object) { return pointerOf<WIMpx2TpxPixCfg>(object); }
PyTypeObject* getIMpx2TpxPixCfgType() { return tpxDef().type(); }
void initIMpx2TpxPixCfgType() { tpxDef().initType(); }

PyObject* createIMpx3PixCfg(zv::IMpx3PixCfg* pointer) { return mpx3Def().create(pointer); }
zv::IMpx3PixCfg* getIMpx3PixCfg(PyObject* object) { return pointerOf<WIMpx3PixCfg>(object); }
PyTypeObject* getIMpx3PixCfgType() { return mpx3Def().type(); }
void initIMpx3PixCfgType() { mpx3Def().initType(); }

PyObject* createITpx3PixCfg(zv::ITpx3PixCfg* pointer) { return tpx3Def().create(pointer); }
zv::ITpx3PixCfg* getITpx3PixCfg(PyObject* object) { return pointerOf<WITpx3PixCfg>(object); }
PyTypeObject* getITpx3PixCfgType() { return tpx3Def().type(); }
void initITpx3PixCfgType() { tpx3Def().initType(); }

PyObject* createITpx2PixCfg(zv::ITpx2PixCfg* pointer) { return tpx2Def().create(pointer); }
zv::ITpx2PixCfg* getITpx2PixCfg(PyObject* object) { return pointerOf<WITpx2PixCfg>(object); }
PyTypeObject* getITpx2PixCfgType() { return tpx2Def().type(); }
void initITpx2PixCfgType() { tpx2Def().initType(); }

// The object must not be null, since its type is read at once.
zv::IMpxPixCfg* anyPixCfg(PyObject* object)
{
    // The braced list calls all six type getters before the first test, so every definition exists
    // after one call. The order has no effect on the result, because each match returns through
    // the same live<>() call. Subclasses of the six types match too.
    for (PyTypeObject* type : {getIMpxPixCfgType(), getIMpx2MxrPixCfgType(), getIMpx2TpxPixCfgType(),
                               getIMpx3PixCfgType(), getITpx3PixCfgType(), getITpx2PixCfgType()})
        if (PyObject_TypeCheck(object, type))
            return live<zv::IMpxPixCfg>(object);
    throw Py::TypeError(fmt::format("expected a pixel configuration object, got {}", Py_TYPE(object)->tp_name));
}

PyObject* GetIMpxPixCfg(zv::IMpxPixCfg* pointer)
{
    // This test must stay ahead of the switch, which calls a method on the pointer.
    if (!pointer)
        Py_RETURN_NONE;
    // The casts are unchecked and rely on pixCfgType() naming the real interface. A kind returned
    // for the wrong class would give the script methods that call through a wrong interface, so a
    // new kind needs both its own case and a matching type.
    switch (pointer->pixCfgType()) {
    case ZV_PIXCFG_MXR:
        return createIMpx2MxrPixCfg(static_cast<zv::IMpx2MxrPixCfg*>(pointer));
    case ZV_PIXCFG_TPX:
        return createIMpx2TpxPixCfg(static_cast<zv::IMpx2TpxPixCfg*>(pointer));
    case ZV_PIXCFG_MPX3:
        return createIMpx3PixCfg(static_cast<zv::IMpx3PixCfg*>(pointer));
    case ZV_PIXCFG_TPX3:
        return createITpx3PixCfg(static_cast<zv::ITpx3PixCfg*>(pointer));
    case ZV_PIXCFG_TPX2:
        return createITpx2PixCfg(static_cast<zv::ITpx2PixCfg*>(pointer));
    default:
        // Any other kind is still usable from Python, through the methods of the general type.
        return createIMpxPixCfg(pointer);
    }
}

} // namespace zvpy
