// A wrapper structure T (starting with PyObject_HEAD) as a Python type: one static definition
// per type builds the type object from the method, member and get/set tables, creates
// instances, tracks the live ones and releases them. All operations run with the GIL the
// caller holds; none takes or releases it.
#pragma once

#include "py_method_def.h"
#include "py_object.h"
#include "py_utils.h"

#include <structmember.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include "py_source_location.h"
#include <stdexcept>
#include <vector>

namespace Py {

template <typename T, PyTypeObject* Base = &PyBaseObject_Type>
class ObjectDefinition
{
public:
    using SetupFunc = std::function<void(PyObject* args, T* object)>;
    using DeallocFunc = std::function<void(T* object)>;
    using InitFunc = std::function<void(T* object, PyObject* args, PyObject* kwargs)>;

    // name and doc must outlive the definition (string literals in practice). The logger is
    // named after the type, under the module's logger.
    ObjectDefinition(const char* name, const char* doc, const char* module = nullptr)
        : m_logger(Logger::getLogger(name, Log::NOTSET, module)), m_module(module),
          m_fullName(module ? fmt::format("{}.{}", module, name) : std::string(name))
    {
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&m_type), 1);
        m_type.tp_name = name;
        m_type.tp_basicsize = sizeof(T);
        m_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
        m_type.tp_doc = doc;
        m_type.tp_base = Base;
        m_type.tp_new = PyType_GenericNew;
        instance = this;
    }

    virtual ~ObjectDefinition()
    {
        Logger::_removeLogger(m_logger);
        m_logger.reset();
        if (instance == this)
            instance = nullptr;
    }

    ObjectDefinition(const ObjectDefinition&) = delete;
    ObjectDefinition& operator=(const ObjectDefinition&) = delete;

    // Appends the method-table row of F under this name; one function may be added under
    // several names, each row with its own full name. The int is not used.
    template <auto F>
    ObjectDefinition& _addMethod(const char* name, const char* doc, int = 0)
    {
        m_methods.push_back(StMethodDef<F>::get_def(name, doc, m_module, m_type.tp_name, m_logger));
        return *this;
    }

    // A member over an object field of T: reads None while the field is null, assignment
    // stores a new reference and releases the old one, deletion sets the field to null.
    ObjectDefinition& addMember(const char* name, PyObject* T::*field, const char* doc)
    {
        PyMemberDef member{};
        member.name = name;
        member.type = T_OBJECT;
        member.offset = fieldOffset(field);
        member.flags = 0;
        member.doc = doc;
        m_members.push_back(member);
        return *this;
    }

    ObjectDefinition& addGetSet(const PyGetSetDef& entry)
    {
        m_getset.push_back(entry);
        return *this;
    }

    // Releases an instance; the default frees its memory through the type's tp_free. Set
    // before createType to replace it.
    void setDeallocFunc(DeallocFunc func) { m_dealloc = std::move(func); }
    // The release function set so far (empty until one is set or createType installs the
    // default).
    const DeallocFunc& deallocFunc() const { return m_dealloc; }

    // The constructor's work (arguments and keywords of a call of the type), run by
    // init_wrapper as the type's tp_init. Set before createType.
    void setInitFunc(InitFunc func)
    {
        m_init = std::move(func);
        m_type.tp_init = reinterpret_cast<initproc>(&init_wrapper);
    }

    // The type's tp_init: the init function under the error contract of bound calls
    // ("Call: <full name>.__init__, ..." logged for failures that are not Python errors);
    // -1 with the Python error set when it throws.
    static int init_wrapper(PyObject* self, PyObject* args, PyObject* kwargs)
    {
        try {
            if (instance && instance->m_init)
                instance->m_init(reinterpret_cast<T*>(self), args, kwargs);
            return 0;
        } catch (...) {
            ExcInfo info = getExceptionInfo(nullptr);
            if (!info.isPyError && !info.hasPyError()) {
                std::shared_ptr<Logger> log = instance ? instance->m_logger : Py::logger;
                log->log(Log::ERROR, "Call: {}, {}", (instance ? instance->m_fullName : std::string()) + ".__init__",
                         info);
            }
            setPythonError(info);
            return -1;
        }
    }

    // Closes and installs the tables, installs dealloc_wrapper when the type has no
    // tp_dealloc yet, and readies the type when the interpreter runs (RuntimeError
    // "Object type is not ready" on failure). Returns the type object.
    virtual PyTypeObject* createType()
    {
        installTable(m_methods, m_methodTable, &m_type.tp_methods);
        installTable(m_members, m_memberTable, &m_type.tp_members);
        installTable(m_getset, m_getsetTable, &m_type.tp_getset);
        if (!m_type.tp_dealloc) {
            if (!m_dealloc)
                m_dealloc = &default_dealloc;
            m_type.tp_dealloc = reinterpret_cast<destructor>(&dealloc_wrapper);
        }
        if (Py_IsInitialized() && PyType_Ready(&m_type) < 0)
            throw RuntimeError("Object type is not ready");
        m_created = true;
        return &m_type;
    }

    // A new instance: the type is made and readied when needed, called with args, set up,
    // registered under "Object: <full name>" and returned (a new reference). When the call
    // of the type fails, null with its Python error. Any other failure logs "Cannot create
    // object" and throws TbError "Cannot init object: <full name>" (rethrow) or returns
    // null with the Python error set.
    PyObject* init(PyObject* args, SetupFunc setup, bool rethrow,
                   Py::source_location location = Py::source_location::current())
    {
        PyObject* object = nullptr;
        try {
            ready();
            if (!PyCallable_Check(reinterpret_cast<PyObject*>(&m_type)))
                throw PyError(fmt::format("{} is not callable object", m_fullName));
            object = PyObject_CallObject(reinterpret_cast<PyObject*>(&m_type), args);
            if (!object)
                return nullptr;
            if (setup)
                setup(args, reinterpret_cast<T*>(object));
            _addObject(reinterpret_cast<T*>(object), fmt::format("Object: {}", m_fullName));
            return object;
        } catch (...) {
            ExcInfo info = getExceptionInfo(nullptr, location);
            Py_XDECREF(object);
            m_logger->log(Log::ERROR, "Cannot create object", info);
            if (rethrow)
                throw TbError(fmt::format("Cannot init object: {}", m_fullName), info);
            setPythonError(info);
            return nullptr;
        }
    }

    // The first live instance the predicate accepts, with one more reference; otherwise
    // what init gives for the same arguments.
    PyObject* init_if(const std::function<bool(T*)>& predicate, PyObject* args, SetupFunc setup, bool rethrow)
    {
        {
            std::lock_guard<std::mutex> lock(_pyObjectsMutex);
            for (T* object : _pyObjects) {
                if (predicate(object)) {
                    Py_INCREF(reinterpret_cast<PyObject*>(object));
                    return reinterpret_cast<PyObject*>(object);
                }
            }
        }
        return init(args, std::move(setup), rethrow);
    }

    static void _addObject(T* object, const std::string& name)
    {
        {
            std::lock_guard<std::mutex> lock(_pyObjectsMutex);
            _pyObjects.push_back(object);
        }
        ObjectStorage::add(reinterpret_cast<PyObject*>(object), name);
    }

    // The type's tp_dealloc. The object leaves the instance list first, so nothing can find
    // it while it is released; a failing release is logged as "Dealloc object" and goes no
    // further.
    static void dealloc_wrapper(T* object)
    {
        bool listed = false;
        {
            std::lock_guard<std::mutex> lock(_pyObjectsMutex);
            auto it = std::find(_pyObjects.begin(), _pyObjects.end(), object);
            if (it != _pyObjects.end()) {
                _pyObjects.erase(it);
                listed = true;
            }
        }
        if (listed)
            ObjectStorage::remove(reinterpret_cast<PyObject*>(object));
        try {
            if (!instance)
                throw std::bad_function_call();
            instance->m_dealloc(object);
        } catch (...) {
            ExcInfo info = getExceptionInfo(nullptr);
            std::shared_ptr<Logger> log = instance ? instance->m_logger : Py::logger;
            log->log(Log::ERROR, "Dealloc object", info);
        }
    }

    static void default_dealloc(T* object)
    {
        PyObject* self = reinterpret_cast<PyObject*>(object);
        Py_TYPE(self)->tp_free(self);
    }

    // A host restarted Python: what readying stored in the type belongs to the interpreter
    // that has ended, so the type is made ready afresh (its slot functions stay).
    void forgetReadied()
    {
        keepBaseRecordOfEndedInterpreter();
        m_type.tp_flags &= ~(Py_TPFLAGS_READY | Py_TPFLAGS_READYING | Py_TPFLAGS_VALID_VERSION_TAG);
        m_type.tp_dict = nullptr;
        m_type.tp_bases = nullptr;
        m_type.tp_mro = nullptr;
        m_type.tp_cache = nullptr;
        m_type.tp_subclasses = nullptr;
        m_type.tp_weaklist = nullptr;
        m_type.tp_version_tag = 0;
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&m_type), 1);
        m_readied = false;
    }

    // A base that outlived the ended interpreter (object itself is never torn down while a
    // static type derives from it) still lists this type under its address, with a weak
    // reference that interpreter made. Readying afresh replaces that entry, and freeing the
    // old reference here would unlink it from the ended interpreter's collector lists, whose
    // heads the new interpreter reuses: the lists break and a later collection crashes.
    // The old reference is therefore kept for the life of the process (one per restart).
    void keepBaseRecordOfEndedInterpreter()
    {
        PyTypeObject* base = m_type.tp_base;
        if (!base || !base->tp_subclasses || !PyDict_Check(base->tp_subclasses))
            return;
        PyObject* key = PyLong_FromVoidPtr(&m_type);
        if (!key) {
            PyErr_Clear();
            return;
        }
        PyObject* record = PyDict_GetItemWithError(base->tp_subclasses, key); // borrowed
        Py_DECREF(key);
        if (record)
            Py_INCREF(record);
        else
            PyErr_Clear();
    }

    const std::shared_ptr<Logger>& logger() const { return m_logger; }
    const std::string& fullName() const { return m_fullName; }
    const char* module() const { return m_module; }
    PyTypeObject* type() { return &m_type; }
    bool created() const { return m_created; }
    bool readied() const { return m_readied; }

    // The type made and readied, with the definition's own reference taken once.
    PyTypeObject* ready()
    {
        if (m_readied && m_generation != _interpreterGeneration)
            forgetReadied();
        if (!m_created)
            createType();
        if (!m_readied) {
            m_generation = _interpreterGeneration;
            if (PyType_Ready(&m_type) < 0)
                throw std::runtime_error("Object type is not ready");
            Py_INCREF(reinterpret_cast<PyObject*>(&m_type));
            m_readied = true;
        }
        return &m_type;
    }

    // Live instances in creation order, for the code that looks one up.
    static std::vector<T*>& liveObjects() { return _pyObjects; }
    static std::mutex& liveObjectsMutex() { return _pyObjectsMutex; }

    static inline ObjectDefinition* instance = nullptr;

private:
    static Py_ssize_t fieldOffset(PyObject* T::*field)
    {
        alignas(T) static char probe[sizeof(T)];
        T* object = reinterpret_cast<T*>(probe);
        return reinterpret_cast<char*>(&(object->*field)) - probe;
    }

    // Copies the rows and a zeroed closing entry into an array that lives as long as the
    // definition: a type (and what readying it made) keeps pointing at its tables, so a
    // table once installed is never replaced.
    template <typename Row>
    static void installTable(const std::vector<Row>& rows, std::unique_ptr<Row[]>& table, Row** target)
    {
        if (rows.empty() || table)
            return;
        table = std::make_unique<Row[]>(rows.size() + 1);
        std::copy(rows.begin(), rows.end(), table.get());
        table[rows.size()] = Row{};
        *target = table.get();
    }

    std::shared_ptr<Logger> m_logger;
    const char* m_module;
    std::string m_fullName;
    PyTypeObject m_type{};
    bool m_created = false;
    DeallocFunc m_dealloc;
    InitFunc m_init;
    std::vector<PyMethodDef> m_methods;
    std::vector<PyMemberDef> m_members;
    std::vector<PyGetSetDef> m_getset;
    std::unique_ptr<PyMethodDef[]> m_methodTable;
    std::unique_ptr<PyMemberDef[]> m_memberTable;
    std::unique_ptr<PyGetSetDef[]> m_getsetTable;
    bool m_readied = false;
    unsigned m_generation = 0;

    static inline std::vector<T*> _pyObjects;
    static inline std::mutex _pyObjectsMutex;
};

} // namespace Py
