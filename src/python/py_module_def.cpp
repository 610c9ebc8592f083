/*
 * Builds Python modules from a definition that outlives them and can be initialised again.
 * createDef turns the collected methods and slots into the tables Python reads, and init creates
 * the module, stores the definition's address in its state and runs the setup. When Python frees
 * the module, free_wrapper reads that address back, calls the free function and resets the
 * definition, so the next init builds its tables anew.
 */
#include "py_module_def.h"

#include <algorithm>

namespace Py {

ModuleDefinition::ModuleDefinition(const char* name, const char* doc)
    : m_logger(Logger::getLogger(name ? name : "", Log::NOTSET, "python")), m_def{}
{
    m_def.m_base = PyModuleDef_HEAD_INIT;
    m_def.m_name = name;
    m_def.m_doc = doc;
    // Room for one pointer per module. free_wrapper is static and receives only the module, so
    // this is how it finds its definition.
    m_def.m_size = sizeof(ModuleDefinition*);
}

ModuleDefinition::~ModuleDefinition()
{
    Logger::_removeLogger(m_logger);
    m_logger.reset();
}

ModuleDefinition& ModuleDefinition::addSlot(const PyModuleDef_Slot& slot)
{
    m_slots.push_back(slot);
    return *this;
}

PyModuleDef* ModuleDefinition::createDef()
{
    if (!m_methods.empty()) {
        // One extra zeroed entry marks the end for Python: three methods take an array of four.
        // The copy also keeps the installed table apart from the vector, which may reallocate as
        // it grows.
        auto table = std::make_unique<PyMethodDef[]>(m_methods.size() + 1);
        std::copy(m_methods.begin(), m_methods.end(), table.get());
        table[m_methods.size()] = PyMethodDef{};
        m_def.m_methods = table.get();
        m_methodTables.push_back(std::move(table));
    }
    if (!m_slots.empty()) {
        auto table = std::make_unique<PyModuleDef_Slot[]>(m_slots.size() + 1);
        std::copy(m_slots.begin(), m_slots.end(), table.get());
        table[m_slots.size()] = PyModuleDef_Slot{0, nullptr};
        m_def.m_slots = table.get();
        m_slotTables.push_back(std::move(table));
    }
    if (!m_def.m_free) {
        m_freeFunc = m_freeFunc ? m_freeFunc : &default_free;
        m_def.m_free = &free_wrapper;
    }
    m_created = true;
    return &m_def;
}

PyObject* ModuleDefinition::init(SetupFunc setup, bool rethrow, Py::source_location location)
{
    if (check_debug()) {
        m_logger->initLogger(static_cast<const char*>(nullptr), Log::DEBUG, true, false, true, true);
        m_logger->log(Log::DEBUG, "Init python module with debug mode from python code.");
    }
    if (!m_created)
        createDef();
    m_module = nullptr;
    PyObject* module = nullptr;
    try {
        module = PyModule_Create2(&m_def, 1013);
        if (!module)
            return nullptr;
        void* state = PyModule_GetState(module);
        // The address must be in the state before setup runs: if setup throws, dropping the module
        // can already lead to free_wrapper, which needs it.
        if (!state)
            throw PyError("PyModule_GetState");
        *static_cast<ModuleDefinition**>(state) = this;
        module::add_object(module, "_isDebugMode", Py_False, true);
        if (setup)
            setup(module);
        m_module = module;
        return module;
    } catch (...) {
        if (rethrow) {
            Py_XDECREF(module);
            throw;
        }
        // The failure is captured before the module is released, because releasing it can run the
        // free function.
        ExcInfo info = getExceptionInfo(nullptr, location);
        m_logger->exception("Init module", info.getFullMsg(), false, location);
        setPythonError(info);
        Py_XDECREF(module);
        m_module = nullptr;
        return nullptr;
    }
}

void ModuleDefinition::addObjectType(PyObject* module, PyTypeObject* type, const char* name)
{
    if (!type)
        throw Exception("Cannot add object");
    if (!(type->tp_flags & Py_TPFLAGS_READY) && PyType_Ready(type) < 0)
        throw RuntimeError("Object type is not ready");
    const char* shown = name ? name : type->tp_name;
    // PyModule_AddObject takes over a reference only on success, so one is added first and given
    // back on failure. A null module takes the same failure path.
    Py_INCREF(reinterpret_cast<PyObject*>(type));
    if (!module || PyModule_AddObject(module, shown, reinterpret_cast<PyObject*>(type)) < 0) {
        Py_DECREF(reinterpret_cast<PyObject*>(type));
        throw Exception("Cannot add object");
    }
}

void ModuleDefinition::free_wrapper(void* module)
{
    void* state = module ? PyModule_GetState(static_cast<PyObject*>(module)) : nullptr;
    ModuleDefinition* def = state ? *static_cast<ModuleDefinition**>(state) : nullptr;
    if (!def) {
        // PyModule_GetState may have set a Python error, which must not stay pending after the
        // module is freed.
        PyErr_Clear();
        Py::logger->log(Log::WARN, "ModuleDefinition::free_wrapper, ModuleState is NULL");
        return;
    }
    try {
        // Python calls this through a C function pointer, so an exception from the free function
        // is logged here and the reset below still happens.
        def->m_freeFunc(module);
    } catch (...) {
        ExcInfo info = getExceptionInfo(nullptr);
        def->m_logger->log(Log::ERROR, "Free module", info);
    }
    def->m_module = nullptr;
    def->m_created = false;
    *static_cast<ModuleDefinition**>(state) = nullptr;
    // A count of one means that no other logger shares the file. A file log shared with the parent
    // counts at least two and stays attached.
    if (def->m_logger->fileLog() && def->m_logger->fileLog().use_count() == 1)
        def->m_logger->releaseFileLog();
}

void ModuleDefinition::default_free(void*)
{
}

} // namespace Py
