// The base set of the pixel-configuration types: the 71 methods with which every
// configuration type's method table begins (IMpxPixCfg and the chip-specific types), as one
// template over the configuration's wrapper layout. Everything here runs with the GIL held.
#pragma once

#include "zvpy_autocall.h"
#include "zvpy_containers.h"
#include "zvpy_data.h"
#include "zvpy_listarray.h"
#include "zvpy_settings.h"

#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"

#include "databuff.h"

namespace zvpy {

// Pixels of one chip: what the per-chip matrix operations read or write.
inline constexpr unsigned long long kChipPixels = 65536;

namespace pixcfgblock {

using P = zv::IMpxPixCfg;

// The raw bytes the core hands out stay with the configuration: only the code is returned.
template <typename Obj>
PyObject* pixCfgData(Obj* self, PyObject* args)
{
    // An empty format accepts no arguments at all, so a Python caller that passes the two pointers
    // named in the method's text gets an error instead of a call.
    Py::ArgParseTuple(args, "");
    unsigned char* bytes = nullptr;
    uint64_t size = 0;
    auto cfg = iface(self);
    // The core needs somewhere to write its two results, so bytes and size exist only for this
    // call. Nothing is freed here, because the memory behind bytes is the configuration's own.
    return PyLong_FromLong(cfg->pixCfgData(&bytes, &size));
}

// One chip's matrix into the caller's byte buffer.
template <typename Obj, typename I, int (I::*Op)(zv::IByteBuff*, int32_t)>
PyObject* matrixChip(Obj* self, PyObject* args)
{
    PyObject* buff = nullptr;
    int chip = 0;
    // The format and the variables must agree in order and type: "O!" takes a type object and then
    // the address of an object pointer, "i" the address of an int. The object comes back as a
    // borrowed reference that args keeps alive during the call, so nothing is released here.
    Py::ArgParseTuple(args, "O!i", getIByteBuffType(), &buff, &chip);
    // The pointer is taken only after the parse. "i" may call an argument's __index__, which is
    // Python code and could destroy this very configuration; a pointer fetched earlier would then
    // be stale.
    auto cfg = iface(self);
    // The buffer object is turned into the core's pointer at the last moment for the same reason.
    // The core's return code goes to Python as an int, so a failing operation shows up as a value
    // to test and not as an exception.
    return PyLong_FromLong((cfg->*Op)(live<zv::IByteBuff>(buff), chip));
}

// One chip's matrix from a list of one value per pixel of the chip; a shorter list is
// refused before the core reads from it.
template <typename Obj, typename I, int (I::*Op)(int32_t, const uint8_t*)>
PyObject* setMatrixChip(Obj* self, PyObject* args)
{
    int chip = 0;
    PyObject* list = nullptr;
    // The byte buffer's Python type is the plain list type, so "O!" accepts a list or a subclass
    // of it and refuses bytes, tuples and arrays. The chip comes first here, while matrixChip
    // takes it last; both follow the argument order of the core's operations.
    Py::ArgParseTuple(args, "iO!", &chip, getByteBuffType(), &list);
    auto cfg = iface(self);
    // The core receives a bare pointer without a length, so this is the only place where the size
    // can be checked. With 65535 items the call stops here; with 65536 it goes on. The check has
    // to come before the conversion and the core's call.
    checkListLength(list, kChipPixels, "one chip's matrix");
    // The array lives until the end of the function, which covers the core's call below. Passing
    // values.data() of a temporary to a later statement would leave the core with a dangling
    // pointer.
    ByteArray values(list);
    return PyLong_FromLong((cfg->*Op)(chip, values.data()));
}

// Raises or lowers values of the configuration from a frame's content. It needs its own function
// because the first argument is a wrapped frame that must be checked and unwrapped, which the
// other arguments, plain numbers, don't need. Op is a template argument, so each operation gets a
// separate function whose address can stand in a method table.
template <typename Obj, typename I, int (I::*Op)(zv::IMpxFrame*, int32_t, int32_t, bool)>
PyObject* countingOver(Obj* self, PyObject* args)
{
    PyObject* frame = nullptr;
    int value = 0;
    int inc = 0;
    // Parsed as an int because "i" writes a whole int through the pointer, which would overrun a
    // bool. True and False are ints in Python and pass as 1 and 0.
    int maskOutOfRange = 0;
    Py::ArgParseTuple(args, "O!iii", getIMpxFrameType(), &frame, &value, &inc, &maskOutOfRange);
    auto cfg = iface(self);
    // The flag is reduced to a bool here, so 2 or -1 counts as true just like 1. The frame is
    // unwrapped after the parse, since converting the three numbers may have run Python code.
    return PyLong_FromLong((cfg->*Op)(live<zv::IMpxFrame>(frame), value, inc, maskOutOfRange != 0));
}

// Passes a settings object to the core, which reads the configuration's values from it. The type
// check in the parse must come first: live<> is told the interface by its template argument and
// relies on the object having the matching wrapper layout.
template <typename Obj>
PyObject* loadFromSettings(Obj* self, PyObject* args)
{
    PyObject* settings = nullptr;
    Py::ArgParseTuple(args, "O!", getISettingsType(), &settings);
    auto cfg = iface(self);
    // The result is the core's own code. Whether a failed load leaves the configuration partly
    // changed is decided by the core, so a caller should test the code before using the
    // configuration.
    return PyLong_FromLong(cfg->loadFromSettings(live<zv::ISettings>(settings)));
}

// The counterpart of loadFromSettings with the same argument and checks; here the settings object
// is the one that is written to. It stays the caller's object, and only its pointer is lent to the
// core for the call.
template <typename Obj>
PyObject* saveToSettings(Obj* self, PyObject* args)
{
    PyObject* settings = nullptr;
    Py::ArgParseTuple(args, "O!", getISettingsType(), &settings);
    auto cfg = iface(self);
    return PyLong_FromLong(cfg->saveToSettings(live<zv::ISettings>(settings)));
}

// A copy is deleted and its object forgets it, so a later call raises instead of reaching
// freed memory. A device's own configuration is refused by the core (-1026) and stays.
template <typename Obj>
PyObject* destroy(Obj* self)
{
    // The code is kept in a variable because it decides what happens to the Python object. Only 0
    // means that the core's object is gone; marking the object before the result is known would
    // make a refused, still living configuration unusable.
    const int rc = iface(self)->destroy();
    if (rc == 0)
        markGone(self, GONE_DESTROYED);
    // The Python object itself outlives the call in both cases, and the caller sees the code, for
    // example -1026 for a device's own configuration.
    return PyLong_FromLong(rc);
}

// copyFromPixCfg of the types that offer it, taking an object of the Python type of the
// configuration interface Other.
template <typename Obj, typename Other, PyTypeObject* (*OtherType)()>
PyObject* copyFromPixCfg(Obj* self, PyObject* args)
{
    // Other and OtherType have to belong together: the parse checks the object against OtherType's
    // result, and live<> then reads it as Other. The compiler can't notice a mismatched pair.
    // OtherType is a function and not a type object because the type objects are built at run time
    // and can't be template arguments.
    PyObject* other = nullptr;
    Py::ArgParseTuple(args, "O!", OtherType(), &other);
    auto cfg = iface(self);
    // The source is unwrapped after this configuration, with no parsing in between, so both
    // pointers are current when the core copies.
    return PyLong_FromLong(cfg->copyFromPixCfg(live<Other>(other)));
}

// Whole-matrix getters: one byte per pixel as a new list of ints; an operation that fails
// gives an empty list.
template <typename Obj, typename I, int (I::*Op)(zv::IByteBuff*, bool)>
PyObject* matrixList(Obj* self, PyObject* args)
{
    int chipByChip = 0;
    // The flag is required here, unlike in setMatrixList, where leaving it out means chip by chip.
    // It is an int for the parser and becomes a bool at the call.
    Py::ArgParseTuple(args, "i", &chipByChip);
    auto cfg = iface(self);
    // The buffer is local and owns its bytes, so they are released on each way out, including the
    // early returns. The core sizes and fills it through the IByteBuff interface.
    zv::DataBuff<uint8_t> buffer;
    // The core's code isn't passed on: Python sees a list of length 0 and no exception, so a
    // caller recognises a failure by the length.
    if ((cfg->*Op)(&buffer, chipByChip != 0) != 0)
        return PyList_New(0);
    // The length comes from what the core actually delivered and not from the configuration's
    // size(), so the loop stays within the buffer.
    const uint64_t count = buffer.size();
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (!list)
        return nullptr;
    const uint8_t* bytes = buffer.data();
    // PyList_SET_ITEM hands over the new reference and suits only a fresh list whose slots are
    // still empty. The values are 0 to 255, which CPython keeps as ready-made ints, so making an
    // item allocates nothing and has no failure to test.
    for (uint64_t i = 0; i < count; ++i)
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), PyLong_FromLong(bytes[i]));
    return list;
}

// Whole-matrix setters: a list of at least size() values (refused before the core reads
// otherwise), chip-by-chip order unless the optional flag is 0; the bytes go back into the
// list.
template <typename Obj, typename I, int (I::*Op)(const uint8_t*, bool)>
PyObject* setMatrixList(Obj* self, PyObject* args)
{
    PyObject* list = nullptr;
    // This initial value is the default: the parser leaves the variable untouched when the
    // optional argument is missing.
    int chipByChip = 1;
    Py::ArgParseTuple(args, "O!|i", getByteBuffType(), &list, &chipByChip);
    auto cfg = iface(self);
    // The limit is asked from the configuration at each call, because the matrix covers all its
    // chips and has no fixed size. For a configuration whose size() is 131072, a list of 65536
    // values would be refused here, although it is long enough for setMatrixChip.
    checkListLength(list, cfg->size(), "the configuration's matrix");
    ByteArray values(list);
    // The result object is made while the array still exists; the array ends after it, when the
    // function is left.
    return PyLong_FromLong((cfg->*Op)(values.data(), chipByChip != 0));
}

} // namespace pixcfgblock

// Appends the whole-matrix list forms of mask, test bit and THL: the three setters, then
// (after the family's own setter, when Between adds one) the three getters.
template <typename Obj, typename Def>
void addPixCfgListSetters(Def& d)
{
    using namespace pixcfgblock;
    // Def depends on a template parameter, so the word template is needed before _addMethod;
    // without it the compiler would read the following bracket as a comparison. The operation is
    // fixed at compile time through its member pointer, which also makes the compiler check that
    // its signature is (const uint8_t*, bool).
    d.template _addMethod<&setMatrixList<Obj, P, &P::setMaskMatrix>>("setMaskMatrix", "setMaskMatrix([matrix], chipByChip)")
        .template _addMethod<&setMatrixList<Obj, P, &P::setTestBitMatrix>>("setTestBitMatrix",
                                                                           "setTestBitMatrix([matrix], chipByChip)")
        .template _addMethod<&setMatrixList<Obj, P, &P::setThlMatrix>>("setThlMatrix", "setThlMatrix([matrix], chipByChip)");
}

// Kept apart from the setters so that a configuration type can append a setter of its own between
// the two calls. Calling this one first would change the order of the table.
template <typename Obj, typename Def>
void addPixCfgListGetters(Def& d)
{
    using namespace pixcfgblock;
    // These names differ from the per-chip ones by the missing Chip ending, and so do the results:
    // maskMatrix returns a new list, while maskMatrixChip fills a buffer passed by the caller and
    // returns a code.
    d.template _addMethod<&matrixList<Obj, P, &P::maskMatrix>>("maskMatrix", "maskMatrix(isChipByChip)")
        .template _addMethod<&matrixList<Obj, P, &P::testBitMatrix>>("testBitMatrix", "testBitMatrix(isChipByChip)")
        .template _addMethod<&matrixList<Obj, P, &P::thlMatrix>>("thlMatrix", "thlMatrix(isChipByChip)");
}

// Appends the 71 methods of the base set to a configuration type's table.
template <typename Obj, typename Def>
void addPixCfgBlock(Def& d)
{
    using namespace pixcfgblock;
    // Methods whose arguments are plain values go through call<>. Those that take a wrapped
    // object, a list or output pointers use the functions above, and destroy goes through anyArgs
    // because it takes no argument tuple. A new method with an object or pointer argument needs a
    // function of its own in the same way. The order matters, since these entries form the common
    // beginning of the types' tables, so additions here shift whatever a type appends afterwards.
    d.template _addMethod<&call<Obj, &P::pixCfgType>>("pixCfgType", "pixCfgType()")
        .template _addMethod<&pixCfgData<Obj>>("pixCfgData", "pixCfgData(byte** cfg, size_t* size)")
        .template _addMethod<&call<Obj, &P::maskAll>>("maskAll", "maskAll(bool masked)")
        .template _addMethod<&call<Obj, &P::maskAllChip>>("maskAllChip", "maskAllChip(int chip, bool masked)")
        .template _addMethod<&call<Obj, &P::mask>>("mask", "mask(u32 pixel, bool masked)")
        .template _addMethod<&call<Obj, &P::maskChip>>("maskChip", "maskChip(u32 pixel, int chip, bool masked)")
        .template _addMethod<&call<Obj, &P::maskColumn>>("maskColumn", "maskColumn(u32 colIndex, bool masked)")
        .template _addMethod<&call<Obj, &P::maskColumnChip>>("maskColumnChip",
                                                             "maskColumnChip(u32 colIndex, int chip, bool masked)")
        .template _addMethod<&call<Obj, &P::maskRow>>("maskRow", "maskRow(u32 rowIndex, bool masked)")
        .template _addMethod<&call<Obj, &P::maskRowChip>>("maskRowChip",
                                                          "maskRowChip(u32 rowIndex, int chip, bool masked)")
        .template _addMethod<&call<Obj, &P::maskRect>>("maskRect",
                                                       "maskRect(u32 x, u32 y, u32 width, u32 height, bool masked)")
        .template _addMethod<&call<Obj, &P::isMasked>>("isMasked", "isMasked(u32 pixel)")
        .template _addMethod<&call<Obj, &P::isMaskedChip>>("isMaskedChip", "isMaskedChip(u32 pixel, int chip)")
        .template _addMethod<&call<Obj, &P::isMaskedColumn>>("isMaskedColumn", "isMaskedColumn(u32 colIndex)")
        .template _addMethod<&call<Obj, &P::isMaskedColumnChip>>("isMaskedColumnChip",
                                                                 "isMaskedColumnChip(u32 colIndex, int chip)")
        .template _addMethod<&call<Obj, &P::isMaskedRow>>("isMaskedRow", "isMaskedRow(u32 rowIndex)")
        .template _addMethod<&call<Obj, &P::isMaskedRowChip>>("isMaskedRowChip",
                                                              "isMaskedRowChip(u32 rowIndex, int chip)")
        .template _addMethod<&call<Obj, &P::maskedCount>>("maskedCount", "maskedCount()")
        .template _addMethod<&call<Obj, &P::maskedCountChip>>("maskedCountChip", "maskedCountChip(int chip)")
        .template _addMethod<&matrixChip<Obj, P, &P::maskMatrixChip>>("maskMatrixChip",
                                                                   "maskMatrixChip(IByteBuff* buff, int chip)")
        .template _addMethod<&setMatrixChip<Obj, P, &P::setMaskMatrixChip>>("setMaskMatrixChip",
                                                                         "setMaskMatrixChip(int chip, byte* buff)")
        .template _addMethod<&call<Obj, &P::setTestBitAll>>("setTestBitAll", "setTestBitAll(bool tbOn)")
        .template _addMethod<&call<Obj, &P::setTestBitAllChip>>("setTestBitAllChip",
                                                                "setTestBitAllChip(int chip, bool tbOn)")
        .template _addMethod<&call<Obj, &P::setTestBit>>("setTestBit", "setTestBit(u32 pixel, bool tbOn)")
        .template _addMethod<&call<Obj, &P::setTestBitChip>>("setTestBitChip",
                                                             "setTestBitChip(u32 pixel, int chip, bool tbOn)")
        .template _addMethod<&call<Obj, &P::setTestBitColumn>>("setTestBitColumn",
                                                               "setTestBitColumn(u32 colIndex, bool tbOn)")
        .template _addMethod<&call<Obj, &P::setTestBitRow>>("setTestBitRow", "setTestBitRow(u32 rowIndex, bool tbOn)")
        .template _addMethod<&call<Obj, &P::setTestBitColumnChip>>(
            "setTestBitColumnChip", "setTestBitColumnChip(u32 colIndex, int chip, bool tbOn)")
        .template _addMethod<&call<Obj, &P::setTestBitRowChip>>("setTestBitRowChip",
                                                                "setTestBitRowChip(u32 rowIndex, int chip, bool tbOn)")
        .template _addMethod<&call<Obj, &P::setTestBitRect>>(
            "setTestBitRect", "setTestBitRect(u32 x, u32 y, u32 width, u32 height, bool tbOn)")
        .template _addMethod<&call<Obj, &P::isTestBitOn>>("isTestBitOn", "isTestBitOn(u32 pixel)")
        .template _addMethod<&call<Obj, &P::isTestBitOnChip>>("isTestBitOnChip", "isTestBitOnChip(u32 pixel, int chip)")
        .template _addMethod<&call<Obj, &P::isTestBitOnColumn>>("isTestBitOnColumn", "isTestBitOnColumn(u32 colIndex)")
        .template _addMethod<&call<Obj, &P::isTestBitOnColumnChip>>("isTestBitOnColumnChip",
                                                                    "isTestBitOnColumnChip(u32 colIndex, int chip)")
        .template _addMethod<&call<Obj, &P::isTestBitOnRow>>("isTestBitOnRow", "isTestBitOnRow(u32 rowIndex)")
        .template _addMethod<&call<Obj, &P::isTestBitOnRowChip>>("isTestBitOnRowChip",
                                                                 "isTestBitOnRowChip(u32 rowIndex, int chip)")
        .template _addMethod<&call<Obj, &P::testBitOnCount>>("testBitOnCount", "testBitOnCount()")
        .template _addMethod<&call<Obj, &P::testBitOnCountChip>>("testBitOnCountChip", "testBitOnCountChip(int chip)")
        .template _addMethod<&matrixChip<Obj, P, &P::testBitMatrixChip>>("testBitMatrixChip",
                                                                      "testBitMatrixChip(IByteBuff* buff, int chip)")
        .template _addMethod<&setMatrixChip<Obj, P, &P::setTestBitMatrixChip>>(
            "setTestBitMatrixChip", "setTestBitMatrixChip(int chip, byte* buff)")
        .template _addMethod<&call<Obj, &P::setThlAll>>("setThlAll", "setThlAll(byte thl)")
        .template _addMethod<&call<Obj, &P::setThlAllChip>>("setThlAllChip", "setThlAllChip(int chip, byte thl)")
        .template _addMethod<&call<Obj, &P::setThl>>("setThl", "setThl(u32 pixel, byte thl)")
        .template _addMethod<&call<Obj, &P::setThlChip>>("setThlChip", "setThlChip(u32 pixel, int chip, byte thl)")
        .template _addMethod<&call<Obj, &P::setThlRow>>("setThlRow", "setThlRow(u32 rowIndex, byte thl)")
        .template _addMethod<&call<Obj, &P::setThlColumnChip>>("setThlColumnChip",
                                                               "setThlColumnChip(u32 colIndex, int chip, byte thl)")
        .template _addMethod<&call<Obj, &P::setThlRect>>("setThlRect",
                                                         "setThlRect(u32 x, u32 y, u32 width, u32 height, byte thl)")
        .template _addMethod<&call<Obj, &P::incThlColumn>>("incThlColumn",
                                                           "incThlColumn(u32 colIndex, int inc, bool maskOutOfRange)")
        .template _addMethod<&call<Obj, &P::incThlRow>>("incThlRow",
                                                        "incThlRow(u32 rowIndex, int inc, bool maskOutOfRange)")
        .template _addMethod<&countingOver<Obj, P, &P::incThlCountingOver>>(
            "incThlCountingOver", "incThlCountingOver(IMpxFrame* frame, int value, int inc, bool maskOutOfRange)")
        .template _addMethod<&call<Obj, &P::thl>>("thl", "thl(u32 pixel)")
        .template _addMethod<&call<Obj, &P::thlChip>>("thlChip", "thlChip(u32 pixel, int chip)")
        .template _addMethod<&call<Obj, &P::averageThl>>("averageThl", "averageThl()")
        .template _addMethod<&call<Obj, &P::averageThlChip>>("averageThlChip", "averageThlChip(int chip)")
        .template _addMethod<&matrixChip<Obj, P, &P::thlMatrixChip>>("thlMatrixChip",
                                                                  "thlMatrixChip(IByteBuff* buff, int chip)")
        .template _addMethod<&setMatrixChip<Obj, P, &P::setThlMatrixChip>>("setThlMatrixChip",
                                                                        "setThlMatrixChip(int chip, byte* buff)")
        .template _addMethod<&call<Obj, &P::maxThl>>("maxThl", "maxThl()")
        .template _addMethod<&call<Obj, &P::size>>("size", "size()")
        .template _addMethod<&call<Obj, &P::byteSize>>("byteSize", "byteSize()")
        .template _addMethod<&call<Obj, &P::width>>("width", "width()")
        .template _addMethod<&call<Obj, &P::height>>("height", "height()")
        .template _addMethod<&call<Obj, &P::loadFromFile>>("loadFromFile", "loadFromFile(const char* fileName, u32 type)")
        .template _addMethod<&call<Obj, &P::saveToFile>>("saveToFile", "saveToFile(const char* fileName, u32 type)")
        .template _addMethod<&loadFromSettings<Obj>>("loadFromSettings", "loadFromSettings(const ISettings* settings)")
        .template _addMethod<&saveToSettings<Obj>>("saveToSettings", "saveToSettings(ISettings* settings)")
        .template _addMethod<&call<Obj, &P::setDefault>>("setDefault", "setDefault()")
        .template _addMethod<&call<Obj, &P::setToDevice>>("setToDevice", "setToDevice()")
        .template _addMethod<&call<Obj, &P::setSpacingPixCfg>>("setSpacingPixCfg",
                                                               "setSpacingPixCfg(u32 spacing, u32 subIndex)")
        .template _addMethod<&call<Obj, &P::setTestBitByMaskBit>>("setTestBitByMaskBit",
                                                                  "setTestBitByMaskBit(bool manualTpBits)")
        .template _addMethod<&call<Obj, &P::setTestPulseSpacingPixCfg>>(
            "setTestPulseSpacingPixCfg", "setTestPulseSpacingPixCfg(u32 spacing, u32 subIndex, bool manualTpBits)")
        .template _addMethod<&anyArgs<Obj, &destroy<Obj>>>("destroy", "destroy()");
}

} // namespace zvpy
