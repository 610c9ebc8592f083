// A collection of native functions as a Python module. One static definition per module:
// its functions are added while the library loads, and every init (a new interpreter, a
// re-import) creates a new module that keeps the definition in its state. Runs with the GIL
// the caller holds.
#pragma once

#include "py_method_def.h"
#include "py_object.h"
#include "py_utils.h"

#include <functional>
#include <memory>
#include "py_source_location.h"
#include <vector>

namespace Py {

class ModuleDefinition
{
public:
    using SetupFunc = std::function<void(PyObject* module)>;
    using FreeFunc = void (*)(void* module);

    // name and doc must outlive the definition. The logger is named after the module,
    // under "python".
    ModuleDefinition(const char* name, const char* doc);
    virtual ~ModuleDefinition();

    ModuleDefinition(const ModuleDefinition&) = delete;
    ModuleDefinition& operator=(const ModuleDefinition&) = delete;

    // Appends the module function F under this name (full name "module.name"). The int is
    // not used.
    template <auto F>
    ModuleDefinition& _addMethod(const char* name, const char* doc, int = -1)
    {
        m_methods.push_back(StMethodDef<F>::get_def(name, doc, m_def.m_name, nullptr, m_logger));
        return *this;
    }

    ModuleDefinition& addSlot(const PyModuleDef_Slot& slot);
    // Called with the module when the interpreter frees it; set before createDef.
    void setFreeFunc(FreeFunc func) { m_freeFunc = func; }

    // Closes the tables and installs them; returns the module definition.
    PyModuleDef* createDef();

    // A new module: definition in its state, "_isDebugMode" False, setup run. A failure is
    // thrown on with rethrow; otherwise reported ("Init module", CRIT), raised in Python,
    // and null returned.
    PyObject* init(SetupFunc setup, bool rethrow, Py::source_location location = Py::source_location::current());

    // Adds a type to the module under its own name or the given one; the type is readied
    // first when needed. Exception "Cannot add object" when the module refuses it.
    void addObjectType(PyObject* module, PyTypeObject* type, const char* name = nullptr);

    // The module's m_free.
    static void free_wrapper(void* module);
    static void default_free(void* module);

    const std::shared_ptr<Logger>& logger() const { return m_logger; }
    PyObject* module() const { return m_module; }
    bool created() const { return m_created; }
    PyModuleDef* def() { return &m_def; }

private:
    std::shared_ptr<Logger> m_logger;
    std::vector<PyModuleDef_Slot> m_slots;
    std::vector<PyMethodDef> m_methods;
    PyModuleDef m_def;
    bool m_created = false;
    PyObject* m_module = nullptr;
    FreeFunc m_freeFunc = nullptr;
    // Every table ever installed: functions of an earlier module may still point at theirs.
    std::vector<std::unique_ptr<PyMethodDef[]>> m_methodTables;
    std::vector<std::unique_ptr<PyModuleDef_Slot[]>> m_slotTables;
};

} // namespace Py
