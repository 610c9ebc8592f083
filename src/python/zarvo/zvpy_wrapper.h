// The pattern every Python type of a core interface follows: a small Python object that
// borrows one interface pointer, a static type named after the interface ("IStrList", doc
// "IStrList object"), and the functions create<X>, get<X>, get<X>Type and init<X>Type.
// The wrapper never releases what it points to. Everything here runs with the GIL held.
#pragma once

#include "py_object_def.h"

#include "zv/IDev.h"
#include "zv/IZarvo.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace zvpy {

// The logger name of the binding's types and functions.
inline constexpr const char* kModule = "zarvo";

// Every wrapper layout starts with these fields, in this order, so that a wrapper passed as
// an argument can be read through the plain layout whichever type it has:
// - ptr: the interface; null for a wrapper made by calling its type, and once it was
//   destroyed or gave its reference back through this wrapper (see gone);
// - born: the moment it was made (0 when made by calling its type); the core's end makes it
//   stale, since everything it may point to belongs to that core and its libraries;
// - gone: why ptr was cleared (GONE_DESTROYED, GONE_RELEASED), 0 otherwise;
// - owned: 1 for a wrapper that owns one reference of its data object (made by a RefInc
//   call): giving it back a second time is refused instead of freeing what others hold;
// - owner: what the object belongs to (a device for its DACs, pixel configuration and
//   parameters; a frame for its sub-frames and metadata), null for none: once the owner is
//   gone after the moment the wrapper was made, the wrapper refuses its methods.
// - gone may also be GONE_CALL_ENDED: the object was handed to a callback for the length of
//   that call only (the core frees or reuses it afterwards), or is a part of such an object
//   made during the call.
enum : int { GONE_DESTROYED = 1, GONE_RELEASED = 2, GONE_CALL_ENDED = 3 };

template <typename I>
struct Wrapper
{
    PyObject_HEAD
    I* ptr;
    uint64_t born;
    int gone;
    int owned;
    const void* owner;
};

// A wrapper of an object that either belongs to the script or was handed out by an owner's
// getter (a device of the device manager, the core's settings, a device's parameters or user
// settings). An owner-held object is never destroyed through its wrapper.
template <typename I>
struct HeldWrapper
{
    PyObject_HEAD
    I* ptr;
    uint64_t born;
    int gone;
    int owned;
    const void* owner;
    int held;
};

// A wrapper of a device (held by the device manager). It knows itself stale once its device
// was removed or the core ended after the moment it was made.
template <typename I>
struct DevWrapper
{
    PyObject_HEAD
    I* ptr;
    uint64_t born;
    int gone;
    int owned;
    const void* owner;
    int held;
};

// The moment a wrapper is made at; whether the device of a wrapper made at that moment has
// gone since (DeviceRemoved fired for it, or the core ended); and whether the core ended
// since that moment. Any thread.
uint64_t deviceEpoch();
bool deviceIsGone(const zv::IDev* device, uint64_t born);
bool coreEndedSince(uint64_t born);

// Objects that went through the binding (a frame destroyed or given back for the last time,
// a sub-frame removed) are noted with the moment, as removed devices are: a wrapper made
// before that moment of the object itself or of something it owns refuses its methods. The
// ValueError text of such a wrapper (null when neither its object nor its owner went). Any
// thread.
enum class GoneKind { Device, Frame };
void noteGone(const void* object, GoneKind kind);
const char* goneSinceWhy(const void* object, const void* owner, uint64_t born);

// A forked child of the process that started the core: the child's copy of the core has
// none of its threads and may have been forked while one of them held a lock, so nothing in
// it is ever called. noteCoreStarted records the process (the loader, once the core is
// loaded) and noteCoreGone forgets it (the core has ended); refuseInForkedChild raises
// RuntimeError naming the process the core was started in. Any thread.
void noteCoreStarted();
void noteCoreGone();
bool inForkedChild();
std::string forkedChildText();
void refuseInForkedChild();

// Why a wrapper holds no interface, for the ValueError of a method called on it.
std::string noInterfaceText(const char* type, uint64_t born, int gone);

// The definition of one wrapper type; Obj is the object layout (Wrapper<I> or a layout that
// starts like it).
template <typename I, typename Obj = Wrapper<I>>
class WrapperType : public Py::ObjectDefinition<Obj>
{
public:
    WrapperType(const char* name, const char* doc) : Py::ObjectDefinition<Obj>(name, doc, kModule)
    {
        // A type called from Python makes an object without an interface (init clears it).
        this->setInitFunc([](Obj* self, PyObject*, PyObject*) {
            self->ptr = nullptr;
            if constexpr (requires(Obj* o) { o->born; o->gone; o->owned; }) {
                self->born = 0;
                self->gone = 0;
                self->owned = 0;
            }
            if constexpr (requires(Obj* o) { o->owner; })
                self->owner = nullptr;
        });
    }

    // Readies the type once; later calls only return it.
    PyTypeObject* initType() { return this->ready(); }

    // A new wrapper for the pointer; None for null. The type is called without arguments.
    PyObject* create(I* pointer)
    {
        if (!pointer)
            Py_RETURN_NONE;
        return createAlways(pointer);
    }

    // A new wrapper even for a null pointer (the core object's type does so).
    PyObject* createAlways(I* pointer)
    {
        PyObject* object = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(initType()));
        if (!object)
            return nullptr;
        reinterpret_cast<Obj*>(object)->ptr = pointer;
        if constexpr (requires(Obj* o) { o->born; })
            reinterpret_cast<Obj*>(object)->born = deviceEpoch();
        return object;
    }

    // A new wrapper of an object that belongs to the script (held 0) or to its owner (held 1).
    PyObject* createHeld(I* pointer, bool held)
    {
        PyObject* object = create(pointer);
        if (object && object != Py_None)
            reinterpret_cast<Obj*>(object)->held = held ? 1 : 0;
        return object;
    }
};

// A new wrapper (of the plain layout) of a part of, or another view of, the core object
// behind key: when key is an object handed to a callback that is still running, the new
// wrapper goes stale with it when the call returns. Needs the GIL (zvpy_callbacks.cpp).
void noteCallPart(PyObject* object, const void* key);

// The ValueError text of a wrapper that holds no interface.
std::string noPointerText(const char* type, uint64_t born, int gone);

// Binds the new wrapper (None passes through) to the owner of what it points to (see
// Wrapper::owner). Only for objects made by a WrapperType (create, createHeld), whose layouts
// all have the field; never for an object of a type that a module registered.
inline PyObject* ownedBy(PyObject* object, const void* owner)
{
    if (object && object != Py_None) {
        reinterpret_cast<Wrapper<void>*>(object)->owner = owner;
        noteCallPart(object, owner);
    }
    return object;
}

// Marks the new wrapper of a RefInc call (None passes through) as owning the one reference
// that call took. Every data type has the plain layout.
inline PyObject* ownedResult(PyObject* object)
{
    if (object && object != Py_None)
        reinterpret_cast<Wrapper<void>*>(object)->owned = 1;
    return object;
}

// The interface pointer of a wrapper; no type check (the caller parsed it with "O!").
template <typename Obj>
auto pointerOf(PyObject* object)
{
    return reinterpret_cast<Obj*>(object)->ptr;
}

// The wrapper's interface, for a method about to call it. A wrapper that holds none, or
// whose core has ended, raises ValueError naming its type and why.
template <typename Obj>
auto iface(Obj* self)
{
    refuseInForkedChild();
    auto pointer = self->ptr;
    const char* type = Py_TYPE(reinterpret_cast<PyObject*>(self))->tp_name;
    if constexpr (requires(Obj* o) { o->born; o->gone; }) {
        if (!pointer)
            throw Py::ValueError(noPointerText(type, self->born, self->gone));
        if (coreEndedSince(self->born))
            throw Py::ValueError(fmt::format("{} object: the core it belongs to has ended (pyzarvo.exit() or the "
                                             "core's own exit); get the object again from the running core",
                                             type));
        const void* owner = nullptr;
        if constexpr (requires(Obj* o) { o->owner; })
            owner = self->owner;
        if (const char* why = goneSinceWhy(pointer, owner, self->born))
            throw Py::ValueError(fmt::format("{} object: {}", type, why));
    } else if (!pointer) {
        throw Py::ValueError(noInterfaceText(type, 0, 0));
    }
    return pointer;
}

// The ValueError text of a device wrapper whose device has gone.
std::string deviceRemovedText(const char* type);

// A device wrapper's device, checked but not held: one whose device was removed (or whose
// core ended) raises ValueError instead of reaching the freed device. For a device passed as
// an argument; a method of the wrapper itself holds its device (iface).
template <typename I>
I* devicePointer(DevWrapper<I>* self)
{
    refuseInForkedChild();
    I* pointer = self->ptr;
    const char* type = Py_TYPE(reinterpret_cast<PyObject*>(self))->tp_name;
    if (!pointer)
        throw Py::ValueError(noPointerText(type, self->born, self->gone));
    if (deviceIsGone(pointer, self->born))
        throw Py::ValueError(deviceRemovedText(type));
    return pointer;
}

// The core's hold of one device for one call (see IZarvo::holdDevice); a core without holds
// gives an empty one. takeDeviceHold answers false when the device is no longer listed.
struct DeviceHoldToken {
    zv::IZarvo* core = nullptr;
    void* hold = nullptr;
};
bool takeDeviceHold(zv::IDev* device, DeviceHoldToken* token);
void releaseDeviceHold(const DeviceHoldToken& token);

// A device wrapper's device held for the length of one method call, the parts run without
// the GIL included: a removal meanwhile (unplug, a library that drops the device) closes the
// device but leaves it in memory until the call has returned. Made by iface, kept in a local
// (auto device = iface(self)) or used in one expression (iface(self)->call()); never copied.
// It does not turn into a plain pointer as a temporary, which would end the hold too early.
template <typename I>
class DevCall
{
public:
    DevCall(I* device, DeviceHoldToken token) : mDevice(device), mToken(token) {}
    ~DevCall() { releaseDeviceHold(mToken); }
    DevCall(const DevCall&) = delete;
    DevCall& operator=(const DevCall&) = delete;

    I* operator->() const { return mDevice; }
    I* get() const { return mDevice; }
    operator I*() const& { return mDevice; }
    operator I*() const&& = delete;

private:
    I* mDevice;
    DeviceHoldToken mToken;
};

// The plain pointer of a held device (DevCall) or of a plain pointer itself.
template <typename P>
auto rawOf(const P& pointer)
{
    if constexpr (requires { pointer.get(); })
        return pointer.get();
    else
        return pointer;
}

// A device wrapper's device, checked as devicePointer does and held for the call.
template <typename I>
DevCall<I> iface(DevWrapper<I>* self)
{
    I* pointer = devicePointer(self);
    DeviceHoldToken token;
    if (!takeDeviceHold(pointer, &token))
        throw Py::ValueError(deviceRemovedText(Py_TYPE(reinterpret_cast<PyObject*>(self))->tp_name));
    return DevCall<I>(pointer, token);
}

// The owner key of a device's part: the device as the core announces its removal.
template <typename P>
const void* deviceOwner(const P& device)
{
    return static_cast<const zv::IDev*>(rawOf(device));
}

// Clears the wrapper's interface after it was destroyed (or its reference given back)
// through it.
template <typename Obj>
void markGone(Obj* self, int why)
{
    self->ptr = nullptr;
    if constexpr (requires(Obj* o) { o->gone; })
        self->gone = why;
}

// The interface of a wrapper passed as an argument (already checked with "O!"); one made by
// calling its type holds none and is refused before the core is called. A device argument
// goes through heldArg instead.
template <typename I>
I* live(PyObject* object)
{
    static_assert(!std::is_base_of_v<zv::IDev, I>, "a device argument is held for the call: use heldArg");
    return iface(reinterpret_cast<Wrapper<I>*>(object));
}

// A device passed as an argument (already checked with "O!"), looked up in the device list
// and held for the call as the wrapper's own methods hold theirs: a device that has gone
// raises the removed device's ValueError. Kept in a local for the length of the call.
template <typename I>
DevCall<I> heldArg(PyObject* object)
{
    return iface(reinterpret_cast<DevWrapper<I>*>(object));
}

// Refuses a byte count that exceeds what the caller handed over.
inline void checkSize(unsigned long long size, unsigned long long available, const char* what)
{
    if (size > available)
        throw Py::ValueError(fmt::format("size {} exceeds the {} of {} bytes", size, what, available));
}

// A method without parameters that ignores any arguments it is given.
template <typename Obj, PyObject* (*F)(Obj*)>
PyObject* anyArgs(Obj* self, PyObject*)
{
    return F(self);
}

// A new str of a core text; None for a null text.
inline PyObject* textResult(const char* text)
{
    if (!text)
        Py_RETURN_NONE;
    return PyUnicode_FromString(text);
}

// A new list with one new object per pointer, in order, each made by Create.
template <typename P, typename Create>
PyObject* objectList(const std::vector<P*>& pointers, Create create)
{
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(pointers.size()));
    if (!list)
        return nullptr;
    for (size_t i = 0; i < pointers.size(); ++i) {
        PyObject* item = create(pointers[i]);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// A new list of str, one per text, in order.
PyObject* StrVectToPyObj(const std::vector<std::string>& texts);

} // namespace zvpy
