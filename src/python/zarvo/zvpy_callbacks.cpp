#include "zvpy_callbacks.h"
#include "zvpy_data.h"
#include "zvpy_params.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <vector>

namespace zvpy {

namespace {

// Changed only by wrappers, which hold the GIL; adapters read only their own record.
std::vector<FuncPointer*>& registry()
{
    static std::vector<FuncPointer*>* records = new std::vector<FuncPointer*>();
    return *records;
}

void splitCallable(PyObject* object, PyObject** function, PyObject** instance)
{
    if (PyMethod_Check(object)) {
        *function = PyMethod_GET_FUNCTION(object);
        *instance = PyMethod_GET_SELF(object);
    } else {
        *function = object;
        *instance = nullptr;
    }
}

thread_local int tCallbackDepth = 0;

// Changed with the GIL held; adapters compare after taking the GIL.
std::atomic<uint64_t> gGeneration{0};

// The callables of menu items and parameter notifications of the running interpreter, each
// with the references the binding keeps; others (of a finalised interpreter) are skipped.
std::unordered_multiset<PyObject*>& liveObjects()
{
    static auto* objects = new std::unordered_multiset<PyObject*>();
    return *objects;
}

bool isLive(PyObject* object)
{
    return liveObjects().count(object) > 0;
}

// A menu item's callable with the interpreter it belongs to.
struct MenuRecord
{
    PyObject* object;
    uint64_t generation;
};

// Counts the adapter's call on this thread for insideCoreCallback.
struct InCallback {
    InCallback() { ++tCallbackDepth; }
    ~InCallback() { --tCallbackDepth; }
};

// Once the interpreter is being finalised, a thread that takes the GIL is ended on the spot,
// in the middle of the core's or the hardware library's code: the callback is skipped.
bool interpreterEnding()
{
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsInitialized() || Py_IsFinalizing();
#else
    return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

// The wrappers of core objects that an adapter hands to a callback for the length of the
// call, with the wrappers of their parts (metadata, sub-frames) made meanwhile on any thread:
// when the call returns, each goes stale (GONE_CALL_ENDED) and raises ValueError from then
// on instead of reaching an object the core frees or reuses right after. Scopes nest (a
// callback that runs a measurement of its own); they are changed and read with the GIL held.
class CallScope
{
public:
    explicit CallScope(PyObject* handed, const void* key)
    {
        active().push_back(this);
        add(handed, key);
    }
    ~CallScope()
    {
        auto& scopes = active();
        scopes.erase(std::remove(scopes.begin(), scopes.end(), this), scopes.end());
        for (PyObject* object : m_objects) {
            markGone(reinterpret_cast<Wrapper<void>*>(object), GONE_CALL_ENDED);
            Py_DECREF(object);
        }
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    void add(PyObject* object, const void* key)
    {
        if (!object || object == Py_None)
            return;
        Py_INCREF(object);
        m_objects.push_back(object);
        m_keys.push_back(key);
        m_keys.push_back(reinterpret_cast<Wrapper<void>*>(object)->ptr);
    }
    bool covers(const void* key) const
    {
        return key && std::find(m_keys.begin(), m_keys.end(), key) != m_keys.end();
    }

    static std::vector<CallScope*>& active()
    {
        static auto* scopes = new std::vector<CallScope*>();
        return *scopes;
    }

private:
    std::vector<PyObject*> m_objects;
    std::vector<const void*> m_keys;
};

// A strong reference to a callable for the length of one call and its error report: the
// callable may drop the registration that held it (unregister itself) and then raise.
class HeldCallable
{
public:
    explicit HeldCallable(PyObject* callable) : m_callable(callable) { Py_XINCREF(m_callable); }
    ~HeldCallable() { Py_XDECREF(m_callable); }
    HeldCallable(const HeldCallable&) = delete;
    HeldCallable& operator=(const HeldCallable&) = delete;
    PyObject* get() const { return m_callable; }

private:
    PyObject* m_callable;
};

// Calls the callable with the GIL taken on whatever thread the core uses, holding it until the
// error report is done. A raised exception is reported as unraisable and cleared: it never
// reaches the core, and the interpreter's next call starts clean.
void callWithGil(PyObject* callable, PyObject* args)
{
    PyGILState_STATE state = PyGILState_Ensure();
    {
        const HeldCallable held(callable);
        if (args) {
            PyObject* result = PyObject_Call(held.get(), args, nullptr);
            if (result)
                Py_DECREF(result);
            else
                PyErr_WriteUnraisable(held.get());
            Py_DECREF(args);
        } else {
            PyErr_WriteUnraisable(held.get());
        }
    }
    PyGILState_Release(state);
}

void eventAdapter(long value, long user)
{
    if (!user || interpreterEnding())
        return;
    InCallback inside;
    FuncPointer* record = reinterpret_cast<FuncPointer*>(user);
    PyGILState_STATE state = PyGILState_Ensure();
    if (record->generation == gGeneration.load()) {
        // Held before anything runs: the record goes with the callable's own unregistration.
        const HeldCallable held(record->object);
        callWithGil(held.get(), Py_BuildValue("(l)", value));
    }
    PyGILState_Release(state);
}

// The data object is wrapped by its format for the length of the call only: the device
// saves it right after and may free it then, so the wrapper (and every wrapper of its parts
// made during the call) goes stale when the callback returns.
void beforeSaveAdapter(zv::IData* data, long user)
{
    if (!user || interpreterEnding())
        return;
    InCallback inside;
    FuncPointer* record = reinterpret_cast<FuncPointer*>(user);
    PyGILState_STATE state = PyGILState_Ensure();
    if (record->generation != gGeneration.load()) {
        PyGILState_Release(state);
        return;
    }
    {
        // The record goes once the callable unregisters itself: nothing reads it after this.
        const HeldCallable held(record->object);
        PyObject* wrapped = nullptr;
        try {
            wrapped = GetIData(data);
        } catch (...) {
            wrapped = nullptr;
        }
        if (wrapped) {
            {
                const CallScope scope(wrapped, data);
                callWithGil(held.get(), Py_BuildValue("(O)", wrapped));
            }
            Py_DECREF(wrapped);
        } else {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_RuntimeError, "the data object could not be handed to Python");
            PyErr_WriteUnraisable(held.get());
        }
    }
    PyGILState_Release(state);
}

void menuAdapter(unsigned long long user)
{
    if (!user || interpreterEnding())
        return;
    InCallback inside;
    auto* record = reinterpret_cast<MenuRecord*>(user);
    PyGILState_STATE state = PyGILState_Ensure();
    if (record->generation == gGeneration.load()) {
        const HeldCallable held(record->object);
        callWithGil(held.get(), PyTuple_New(0));
    }
    PyGILState_Release(state);
}

int paramAdapter(zv::IParam* param, bool read, long user)
{
    if (!user)
        return -1;
    if (interpreterEnding())
        return 0;
    InCallback inside;
    PyGILState_STATE state = PyGILState_Ensure();
    int rc = -2;
    PyObject* callable = reinterpret_cast<PyObject*>(user);
    if (!isLive(callable)) {
        PyGILState_Release(state);
        return 0;
    }
    {
        const HeldCallable held(callable);
        // The parameter is the core's for the length of the call: its wrapper goes stale after it.
        PyObject* wrapper = createIParam(param);
        PyObject* result = nullptr;
        if (wrapper) {
            const CallScope scope(wrapper, param);
            result = PyObject_CallFunction(held.get(), "Oi", wrapper, read ? 1 : 0);
        }
        Py_XDECREF(wrapper);
        if (result == Py_None) {
            rc = 0;
        } else if (result) {
            const unsigned long long bits = PyLong_AsUnsignedLongLongMask(result);
            if (!(bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
                rc = static_cast<int>(static_cast<uint32_t>(bits));
        }
        Py_XDECREF(result);
        if (PyErr_Occurred())
            PyErr_WriteUnraisable(held.get());
    }
    PyGILState_Release(state);
    return rc;
}

} // namespace

bool insideCoreCallback() { return tCallbackDepth > 0; }

void noteCallPart(PyObject* object, const void* key)
{
    if (!object || object == Py_None || !key)
        return;
    for (CallScope* scope : CallScope::active()) {
        if (scope->covers(key)) {
            scope->add(object, key);
            return;
        }
    }
}

std::string noPointerText(const char* type, uint64_t born, int gone)
{
    if (gone == GONE_CALL_ENDED)
        return fmt::format("{} object was handed to a callback for the length of that call only, which has returned; "
                           "it holds no interface any more (copy what you need during the call, or get the object "
                           "again from its device)",
                           type);
    return noInterfaceText(type, born, gone);
}

ParamReadSetFunc getParamReadSetFunc(PyObject* function)
{
    return function && function != Py_None ? &paramAdapter : nullptr;
}

PyTypeObject* getParamReadSetFuncType() { return &PyBaseObject_Type; }

EventFunc getEventFunc(PyObject* function)
{
    return function && function != Py_None ? &eventAdapter : nullptr;
}

PyTypeObject* getEventFuncType() { return &PyBaseObject_Type; }

BeforeSaveDataEventFunc getBeforeSaveDataEventFunc(PyObject* function)
{
    return function == Py_None ? nullptr : &beforeSaveAdapter;
}

PyTypeObject* getBeforeSaveDataEventFuncType() { return &PyBaseObject_Type; }

std::string registrationKey(const void* owner, const char* event, const void* adapter)
{
    return fmt::format("{}/{}/{}", owner, event ? event : "", adapter);
}

long getIntptrtReg(PyObject* object, const std::string& key)
{
    if (!object || object == Py_None)
        return 0;
    auto* record = new FuncPointer{};
    record->key = key;
    splitCallable(object, &record->function, &record->instance);
    Py_INCREF(object);
    record->object = object;
    record->generation = gGeneration.load();
    registry().push_back(record);
    return reinterpret_cast<long>(record);
}

long getIntptrtUnreg(PyObject* object, const std::string& key)
{
    if (!object || object == Py_None)
        return 0;
    PyObject* function = nullptr;
    PyObject* instance = nullptr;
    splitCallable(object, &function, &instance);
    std::vector<FuncPointer*>& records = registry();
    for (auto it = records.begin(); it != records.end(); ++it) {
        if ((*it)->function == function && (*it)->instance == instance && (*it)->key == key) {
            FuncPointer* record = *it;
            records.erase(it);
            return reinterpret_cast<long>(record);
        }
    }
    return 0;
}

void finishUnreg(long user, int result)
{
    if (!user)
        return;
    FuncPointer* record = reinterpret_cast<FuncPointer*>(user);
    if (result != 0) {
        // Still known to the core (another event name, say): keep it registered, oldest first.
        registry().insert(registry().begin(), record);
        return;
    }
    Py_DECREF(record->object);
    delete record;
}

void dropReg(long user)
{
    if (!user)
        return;
    FuncPointer* record = reinterpret_cast<FuncPointer*>(user);
    std::vector<FuncPointer*>& records = registry();
    records.erase(std::remove(records.begin(), records.end(), record), records.end());
    Py_DECREF(record->object);
    delete record;
}

long getIntptrt(PyObject* object)
{
    if (!object || object == Py_None)
        return 0;
    Py_INCREF(object);
    liveObjects().insert(object);
    return reinterpret_cast<long>(object);
}

PyTypeObject* getIntptrtType() { return &PyBaseObject_Type; }

MenuFunc getMenuFunc(PyObject*) { return &menuAdapter; }

unsigned long long getMenuFuncPar(PyObject* object)
{
    if (!object)
        return 0;
    Py_INCREF(object);
    // Kept for the rest of the process, like the menu item: the core may call it any time.
    return reinterpret_cast<unsigned long long>(new MenuRecord{object, gGeneration.load()});
}

PyTypeObject* getMenuFuncType() { return &PyBaseObject_Type; }
PyTypeObject* getMenuFuncParType() { return &PyBaseObject_Type; }
PyTypeObject* getMenuItemIDType() { return &PyList_Type; }

uint32_t* getMenuItemID(PyObject* list)
{
    if (!list || list == Py_None)
        return nullptr;
    return new uint32_t(0);
}

int deleteMenuItemID(PyObject* list, uint32_t* buffer)
{
    if (!buffer)
        return 0;
    if (list && PyList_Check(list) && PyList_GET_SIZE(list) > 0)
        PyList_SetItem(list, 0, PyLong_FromLong(static_cast<int32_t>(*buffer)));
    delete buffer;
    return 0;
}

uint64_t interpreterGeneration()
{
    return gGeneration.load();
}

void forgetInterpreterRegistrations()
{
    // The objects go with the interpreter: no reference is given back, and the records the
    // core holds stay allocated with an old generation.
    registry().clear();
    liveObjects().clear();
    ++gGeneration;
}

void clearRegistrations()
{
    std::vector<FuncPointer*> records;
    records.swap(registry());
    for (FuncPointer* record : records) {
        Py_DECREF(record->object);
        delete record;
    }
}

} // namespace zvpy
