/*
 * Gives Python three wrapped views of detector data: frame lists, single events and clustered
 * events. Each type has a definition that is built on first use, starts with the shared data
 * methods and then adds its own; the create, get, type and init functions at the end all go
 * through it. Event getters ask the core for a count, let it copy that many records into a private
 * array and turn the array into lists with filledList and listOf. Frames are handed out tied to
 * the object they came from. A failed copy gives None, while lack of memory raises.
 */
#include "zvpy_pixels.h"
#include "zvpy_constants.h"
#include "zvpy_autocall.h"
#include "zvpy_data.h"
#include "zvpy_datablock.h"

#include <cmath>
#include <memory>
#include <new>

namespace zvpy {

namespace {

using WITpxPixels = Wrapper<zv::ITpxPixels>;
using WITpx3Pixels = Wrapper<zv::ITpx3Pixels>;
using WITpx3Clusters = Wrapper<zv::ITpx3Clusters>;

// A new list of n items, each made by item(i); null with the Python error set on failure.
template <typename Item>
PyObject* filledList(uint64_t n, Item item)
{
    // The new list's slots are null until they are filled, so it must not reach other Python code
    // before the loop ends.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list)
        return nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        PyObject* value = item(i);
        if (!value) {
            // Dropping the list also releases the items stored so far; slots still null are
            // skipped. The Python error set by item(i) is left in place for the caller.
            Py_DECREF(list);
            return nullptr;
        }
        // The list takes over the reference, so value must not be released afterwards.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), value);
    }
    return list;
}

// A list of the given new lists (all or none: a null one fails the whole).
PyObject* listOf(std::initializer_list<PyObject*> items)
{
    // The arguments have all been built before this function runs, so one failure doesn't stop the
    // others from existing. Each non-null item is a reference owned here and has to end up in the
    // list or be released.
    bool complete = true;
    for (PyObject* item : items)
        complete = complete && item;
    // The list stays null both when an item is missing and when PyList_New fails, and the loop
    // then releases instead of storing. If the second of five lists is null, the other four are
    // released and the result is null with the error still set.
    PyObject* list = complete ? PyList_New(static_cast<Py_ssize_t>(items.size())) : nullptr;
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        if (list)
            PyList_SET_ITEM(list, i++, item);
        else
            Py_XDECREF(item);
    }
    return list;
}

// ---- ITpxPixels ----------------------------------------------------------------------------

// The list does not look at the index itself: one past its frames is refused here.
PyObject* TpxPixels_frame(WITpxPixels* self, PyObject* args)
{
    unsigned long long index = 0;
    // "K" converts without an overflow check, so a negative index wraps around: -1 becomes
    // 18446744073709551615 and is then refused by the comparison below like any index that is too
    // large.
    Py::ArgParseTuple(args, "K", &index);
    auto pixels = iface(self);
    const uint64_t frames = pixels->frameCount();
    if (index >= frames)
        throw Py::ValueError(fmt::format("frame index {} is beyond the list's {} frames", index, frames));
    // The frame stays part of the list, so its Python object is tied to the list, named by its
    // IData base, and is not treated as something to be freed on its own.
    return ownedBy(createIMpxFrame(pixels->frame(static_cast<size_t>(index))), static_cast<zv::IData*>(pixels));
}

// The core's count, failures (-1, -2) included, as an unsigned 64-bit value.
PyObject* TpxPixels_getCountInFile(WITpxPixels* self, PyObject* args)
{
    const char* path = nullptr;
    Py::ArgParseTuple(args, "s", &path);
    const int count = iface(self)->getCountInFile(path);
    // A failure therefore looks like a huge count in Python: -1 arrives as 18446744073709551615
    // and -2 as 18446744073709551614. Callers have to compare with these values, not with negative
    // numbers.
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(static_cast<long long>(count)));
}

PyObject* TpxPixels_asIData(WITpxPixels* self) { return dataView(iface(self)); }

WrapperType<zv::ITpxPixels>& tpxPixelsDef()
{
    // Built once, on the first call, and never deleted: Python objects of this type may exist
    // until the process ends and need their type object. The other two definitions follow the same
    // pattern.
    static WrapperType<zv::ITpxPixels>* def = [] {
        using O = WITpxPixels;
        auto* d = new WrapperType<zv::ITpxPixels>("ITpxPixels", "ITpxPixels object");
        addDataBlock<O>(*d);
        d->_addMethod<&TpxPixels_frame>("frame", "frame(size_t index)")
            ._addMethod<&call<O, &zv::ITpxPixels::clear>>("clear", "clear()")
            ._addMethod<&TpxPixels_getCountInFile>("getCountInFile", "getCountInFile(const char* fileName)")
            ._addMethod<&anyArgs<O, &TpxPixels_asIData>>("asIData", "asIData()");
        return d;
    }();
    return *def;
}

// ---- ITpx3Pixels ---------------------------------------------------------------------------

PyObject* Tpx3Pixels_rawPixels(WITpx3Pixels* self)
{
    auto pixels = iface(self);
    // The count is read once and used for the array, the copy and the lists. Asking again later
    // could give a different number and let a loop run past the array.
    const uint64_t n = pixels->pixelCount();
    // An empty list still gets an array of one element, so the core receives a real address. The
    // nothrow form returns null, which becomes a Python MemoryError below instead of a C++
    // exception.
    std::unique_ptr<zv::_RawTpx3Pixel[]> events(new (std::nothrow) zv::_RawTpx3Pixel[n ? n : 1]);
    if (!events)
        return PyErr_NoMemory();
    if (pixels->rawPixels(events.get(), n) != 0)
        Py_RETURN_NONE;
    const zv::_RawTpx3Pixel* e = events.get();
    // The five lists run in parallel: position i describes the same event in each. Unlike in
    // tpx3PixelLists, ToA is passed on without a limit at zero, and the overflow and ftoa fields
    // are kept.
    return listOf({filledList(n, [e](uint64_t i) { return PyLong_FromUnsignedLongLong(e[i].index); }),
                   filledList(n, [e](uint64_t i) { return PyFloat_FromDouble(static_cast<double>(e[i].toa)); }),
                   filledList(n, [e](uint64_t i) { return PyLong_FromLong(static_cast<long>(e[i].overflow)); }),
                   filledList(n, [e](uint64_t i) { return PyLong_FromLong(static_cast<long>(e[i].ftoa)); }),
                   filledList(n, [e](uint64_t i) { return PyLong_FromLong(static_cast<long>(e[i].tot)); })});
}

PyObject* Tpx3Pixels_pixels(WITpx3Pixels* self) { return tpx3PixelLists(iface(self)); }

// The preview belongs to its pixel list and goes with it.
PyObject* Tpx3Pixels_previewMpxFrame(WITpx3Pixels* self)
{
    auto pixels = iface(self);
    return ownedBy(createIMpxFrame(pixels->previewMpxFrame()), static_cast<zv::IData*>(pixels));
}

WrapperType<zv::ITpx3Pixels>& tpx3PixelsDef()
{
    static WrapperType<zv::ITpx3Pixels>* def = [] {
        using O = WITpx3Pixels;
        using X = zv::ITpx3Pixels;
        auto* d = new WrapperType<X>("ITpx3Pixels", "ITpx3Pixels object");
        addDataBlock<O>(*d);
        d->_addMethod<&call<O, &X::pixelCount>>("pixelCount", "pixelCount()")
            ._addMethod<&call<O, &X::totalPixelCount>>("totalPixelCount", "totalPixelCount()")
            ._addMethod<&anyArgs<O, &Tpx3Pixels_previewMpxFrame>>("previewMpxFrame", "previewMpxFrame()")
            ._addMethod<&call<O, &X::setFadeWindowSize>>("setFadeWindowSize", "setFadeWindowSize(double windowSize)")
            ._addMethod<&call<O, &X::fadeWindowSize>>("fadeWindowSize", "fadeWindowSize()")
            ._addMethod<&call<O, &X::setFrameType>>("setFrameType", "setFrameType(int frameType)" ZVPY_TPX3_FRAMETYPE_DOC)
            ._addMethod<&call<O, &X::frameType>>("frameType", "frameType()")
            ._addMethod<&anyArgs<O, &Tpx3Pixels_rawPixels>>("rawPixels",
                                                            "rawPixels() = > [[index], [toa], [overflow], [ftoa], [tot]]")
            ._addMethod<&anyArgs<O, &Tpx3Pixels_pixels>>("pixels", "pixels() => [[index], [toa], [tot]]");
        return d;
    }();
    return *def;
}

// ---- ITpx3Clusters -------------------------------------------------------------------------

// Every cluster as a list of [index, toa, energy] events; ToA and energy as stored.
PyObject* Tpx3Clusters_clusters(WITpx3Clusters* self)
{
    auto clusters = iface(self);
    const uint64_t c = clusters->clusterCount();
    const uint64_t p = clusters->pixelCount();
    // Two arrays are needed: one for the events of all clusters and one for the entries, each
    // holding a pointer to its first event and a count. Both must live until the nested lists are
    // finished, because the entries point into the events.
    std::unique_ptr<zv::_Tpx3Pixel[]> events(new (std::nothrow) zv::_Tpx3Pixel[p ? p : 1]);
    std::unique_ptr<zv::_Tpx3Cluster[]> entries(new (std::nothrow) zv::_Tpx3Cluster[c ? c : 1]);
    if (!events || !entries)
        return PyErr_NoMemory();
    if (clusters->clusters(events.get(), entries.get(), p, c) != 0)
        Py_RETURN_NONE;
    const zv::_Tpx3Pixel* first = events.get();
    // One past the last event. With p = 10, an entry starting at event 8 may hold 2 events, since
    // 8 + 2 reaches the end exactly, while 3 would be refused. An entry with count 0 skips the
    // test and gives an empty list, as its pointer isn't read.
    const zv::_Tpx3Pixel* end = first + p;
    return filledList(c, [&](uint64_t j) -> PyObject* {
        const zv::_Tpx3Cluster& cluster = entries[j];
        // An entry must lie inside the events copied for it.
        if (cluster.count && (cluster.pixels < first || cluster.pixels + cluster.count > end)) {
            PyErr_SetString(PyExc_RuntimeError, "a cluster points outside its events");
            return nullptr;
        }
        // A failure in the inner list returns null to the outer filledList, which then releases
        // the clusters already built.
        return filledList(cluster.count, [&](uint64_t i) {
            const zv::_Tpx3Pixel& e = cluster.pixels[i];
            // Variadic arguments aren't converted to fit the format, so the types must match it:
            // "I" an unsigned int and "d" a double. The cast ensures this for the ToT value,
            // whatever type the field has.
            return Py_BuildValue("[Idd]", e.index, e.toa, static_cast<double>(e.tot));
        });
    });
}

PyObject* Tpx3Clusters_previewMpxFrame(WITpx3Clusters* self)
{
    auto clusters = iface(self);
    return ownedBy(createIMpxFrame(clusters->previewMpxFrame()), static_cast<zv::IData*>(clusters));
}

WrapperType<zv::ITpx3Clusters>& tpx3ClustersDef()
{
    static WrapperType<zv::ITpx3Clusters>* def = [] {
        using O = WITpx3Clusters;
        using X = zv::ITpx3Clusters;
        auto* d = new WrapperType<X>("ITpx3Clusters", "ITpx3Clusters object");
        addDataBlock<O>(*d);
        d->_addMethod<&call<O, &X::pixelCount>>("pixelCount", "pixelCount()")
            ._addMethod<&call<O, &X::clusterCount>>("clusterCount", "clusterCount()")
            ._addMethod<&call<O, &X::totalPixelCount>>("totalPixelCount", "totalPixelCount()")
            ._addMethod<&anyArgs<O, &Tpx3Clusters_previewMpxFrame>>("previewMpxFrame", "previewMpxFrame()")
            ._addMethod<&call<O, &X::setFadeWindowSize>>("setFadeWindowSize", "setFadeWindowSize(double windowSize)")
            ._addMethod<&call<O, &X::fadeWindowSize>>("fadeWindowSize", "fadeWindowSize()")
            ._addMethod<&call<O, &X::setFrameType>>("setFrameType", "setFrameType(int frameType)" ZVPY_TPX3_FRAMETYPE_DOC)
            ._addMethod<&call<O, &X::frameType>>("frameType", "frameType()")
            ._addMethod<&anyArgs<O, &Tpx3Clusters_clusters>>("clusters",
                                                             "clusters() => [[index, toa, tot], [index, toa, tot]]");
        return d;
    }();
    return *def;
}

} // namespace

// Shared by the pixels() method above and by callers outside this unit, which is why it takes the
// core's pointer and not a Python object. The result is a new reference, or null with an error set
// when memory runs out.
PyObject* tpx3PixelLists(zv::ITpx3Pixels* pixels)
{
    const uint64_t n = pixels->pixelCount();
    std::unique_ptr<zv::_Tpx3Pixel[]> events(new (std::nothrow) zv::_Tpx3Pixel[n ? n : 1]);
    if (!events)
        return PyErr_NoMemory();
    if (pixels->pixels(events.get(), n) != 0)
        Py_RETURN_NONE;
    const zv::_Tpx3Pixel* e = events.get();
    // Examples: a ToA of -3.5 becomes 0.0 and one of 7.25 stays, and a ToT of 12.9 becomes 12.0.
    // Only the lists are changed; the core's events keep their values.
    return listOf({filledList(n, [e](uint64_t i) { return PyLong_FromUnsignedLong(e[i].index); }),
                   filledList(n, [e](uint64_t i) { return PyFloat_FromDouble(e[i].toa < 0.0 ? 0.0 : e[i].toa); }),
                   filledList(n, [e](uint64_t i) { return PyFloat_FromDouble(std::trunc(static_cast<double>(e[i].tot))); })});
}

PyObject* createITpxPixels(zv::ITpxPixels* pointer) { return tpxPixelsDef().create(pointer); }
zv::ITpxPixels* getITpxPixels(PyObject* object) { return pointerOf<WITpxPixels>(object); }
PyTypeObject* getITpxPixelsType() { return tpxPixelsDef().type(); }
void initITpxPixelsType() { tpxPixelsDef().initType(); }

PyObject* createITpx3Pixels(zv::ITpx3Pixels* pointer) { return tpx3PixelsDef().create(pointer); }
zv::ITpx3Pixels* getITpx3Pixels(PyObject* object) { return pointerOf<WITpx3Pixels>(object); }
PyTypeObject* getITpx3PixelsType() { return tpx3PixelsDef().type(); }
void initITpx3PixelsType() { tpx3PixelsDef().initType(); }

PyObject* createITpx3Clusters(zv::ITpx3Clusters* pointer) { return tpx3ClustersDef().create(pointer); }
zv::ITpx3Clusters* getITpx3Clusters(PyObject* object) { return pointerOf<WITpx3Clusters>(object); }
PyTypeObject* getITpx3ClustersType() { return tpx3ClustersDef().type(); }
void initITpx3ClustersType() { tpx3ClustersDef().initType(); }

} // namespace zvpy
