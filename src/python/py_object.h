// The thin layer between the framework and the Python C API: typed reference holders,
// helpers that turn every failed call into a framework exception, object texts that never
// throw, the registry of live objects, and argument convertors. Everything here needs the
// GIL held by the caller, except ObjectStorage::remove.
#pragma once

#include "py_exceptions.h"
#include "py_objectref.h"

#include <fmt/format.h>

#include <cstdarg>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Py {

// A holder whose get() refuses a missing object.
class Object : public ObjectRef
{
public:
    using ObjectRef::ObjectRef;
    Object(const Object&) = default;
    Object& operator=(const Object&) = default;

    // The held object; PyError "Object is NULL" when a Python error is pending, otherwise
    // RuntimeError "Object '<ident>' is NULL".
    PyObject* get() const override;
    std::string class_name() const override { return "Object"; }
};

// A holder that accepts only objects of one kind; Kind gives check() and the class name.
template <typename Kind>
class ObjectSpecType : public Object
{
public:
    ObjectSpecType() = default;
    // Takes over the reference; an object of another kind is released again and refused.
    explicit ObjectSpecType(PyObject* object) : Object(object)
    {
        if (object && !Kind::check(object))
            refuse(object);
    }
    ObjectSpecType(const ObjectSpecType&) = default;
    ObjectSpecType& operator=(const ObjectSpecType&) = default;

    using ObjectRef::assign;
    // The kind check, then ObjectRef::assign. A refused object stays the caller's.
    void assign(PyObject* object)
    {
        if (!object || !Kind::check(object))
            refuse(object);
        ObjectRef::assign(object);
    }
    std::string class_name() const override { return Kind::className; }

private:
    [[noreturn]] void refuse(PyObject* object) const
    {
        throw Exception(fmt::format("Object '{}' is not convertible to type: {}",
                                    object ? Py_TYPE(object)->tp_name : "NULL", class_name()));
    }
};

template <typename Kind>
class ModuleT : public ObjectSpecType<Kind>
{
public:
    using ObjectSpecType<Kind>::ObjectSpecType;
};

bool isModuleNamed(PyObject* object, const char* name);

struct _ModuleT
{
    static constexpr const char* className = "Py::Module";
    static bool check(PyObject* o) { return PyModule_Check(o); }
};
struct _BuiltinsT
{
    static constexpr const char* className = "Py::Module::builtins";
    static bool check(PyObject* o) { return isModuleNamed(o, "builtins"); }
};
struct _SysModuleT
{
    static constexpr const char* className = "Py::Module::sys";
    static bool check(PyObject* o) { return isModuleNamed(o, "sys"); }
};
struct _CallableT
{
    static constexpr const char* className = "Py::Callable";
    static bool check(PyObject* o) { return PyCallable_Check(o); }
};

class Module : public ModuleT<_ModuleT>
{
public:
    using ModuleT<_ModuleT>::ModuleT;
};
class Builtins : public ModuleT<_BuiltinsT>
{
public:
    using ModuleT<_BuiltinsT>::ModuleT;
};
class SysModule : public ModuleT<_SysModuleT>
{
public:
    using ModuleT<_SysModuleT>::ModuleT;
};
class Callable : public ObjectSpecType<_CallableT>
{
public:
    using ObjectSpecType<_CallableT>::ObjectSpecType;
};

// Texts of objects. None of these throws; a failed call gives "" (Python error cleared,
// a warning on Py::logger).
namespace object {
std::string repr(PyObject* object);
std::string str(PyObject* object);
std::string __class__(PyObject* object);
std::string __name__(PyObject* object);
// "<NULL>", "<None>", "type: <t>", "module: sys", "function: f", "Exception: ValueError",
// or the object's own text; with verbose a sequence, dict or set shows its repr().
std::string ident(PyObject* object, bool verbose = false);

PyObject* get_attr(PyObject* object, const char* name);
PyObject* call(PyObject* callable, PyObject* args, PyObject* kwargs = nullptr);
PyObject* _call_function_args(PyObject* callable, PyObject** args, size_t count);

// PyObject_CallFunctionObjArgs with the arguments in order; new reference or PyError.
template <typename... Args>
PyObject* call_function_args(PyObject* callable, Args... args)
{
    PyObject* list[] = {static_cast<PyObject*>(args)..., nullptr};
    return _call_function_args(callable, list, sizeof...(Args));
}
} // namespace object

namespace string {
// The text inside a str (non-empty UTF-8) or bytes (non-empty) object; null otherwise, with
// a warning and possibly a pending Python error.
const char* _stringAsString(PyObject* object);
} // namespace string

// Throwing helpers: each returns what its C-API call returns, with the same ownership.
const char* stringAsString(PyObject* object);
const char* bytesAsString(PyObject* object);
PyObject* stringFromString(const char* text);
PyObject* BuildValue(const char* format, ...);

namespace module {
PyObject* import(const char* name);
PyObject* dict(PyObject* module);
// With addRef the caller keeps its reference; without, the module takes it over on success.
int add_object(PyObject* module, const char* name, PyObject* object, bool addRef);
namespace sys {
PyObject* get_path();
// Inserts the path before index unless the list holds it already; true when inserted.
bool insert_path(PyObject* list, Py_ssize_t index, const std::string& path);
std::string versionStr();
std::string executable();
} // namespace sys
} // namespace module

namespace dict {
PyObject* get_item(PyObject* dict, const char* key);
bool contains(PyObject* dict, PyObject* key);
void del_item(PyObject* dict, const char* key);
} // namespace dict

namespace list {
// With addRef the caller keeps its reference; without, the list takes it over on success.
int insert(PyObject* list, Py_ssize_t index, PyObject* item, bool addRef);
} // namespace list

// Process-wide registry of live Python objects by address (no references held). Any thread;
// add with an empty name asks Python for the object's text and then needs the GIL.
class ObjectStorage
{
public:
    static void add(PyObject* object, const std::string& name);
    static bool remove(PyObject* object);
    // The name registered for the object, empty when none.
    static std::string nameOf(PyObject* object);

    static std::map<PyObject*, std::string>& _allObjects();
    static std::recursive_mutex& mutex();
};

namespace types {
template <typename T>
struct TypeName;
template <>
struct TypeName<int>
{
    static constexpr const char* name = "int";
};
template <>
struct TypeName<std::vector<int>>
{
    static constexpr const char* name = "list";
};
} // namespace types

template <typename T>
class IConvertor : public types::TypeName<T>
{
public:
    // ValueError "No object" for null, "Object is None" for None.
    virtual void checkObject(PyObject* object);
    // TypeError "Object type: <t> != <expected>".
    virtual void checkCorrectType(PyObject* object);
};

template <typename T>
class INumberConvertor : public IConvertor<T>
{
public:
    // The value; a non-integer or a value outside T raises with the pending Python error.
    virtual T _get(PyObject* object);
};

template <typename T>
class IListConvertor : public IConvertor<T>
{
public:
    // Every item converted in order; the first item's type is checked before anything else,
    // and any item that is None, not an integer or out of range is refused.
    virtual T _get(PyObject* object);
};

template <typename T>
class ObjectConvertor;

template <>
class ObjectConvertor<int> : public INumberConvertor<int>
{
};

template <>
class ObjectConvertor<std::vector<int>> : public IListConvertor<std::vector<int>>
{
};

template <>
void IConvertor<int>::checkCorrectType(PyObject* object);
template <>
void IConvertor<std::vector<int>>::checkCorrectType(PyObject* object);
template <>
int INumberConvertor<int>::_get(PyObject* object);
template <>
std::vector<int> IListConvertor<std::vector<int>>::_get(PyObject* object);

extern template class IConvertor<int>;
extern template class IConvertor<std::vector<int>>;

} // namespace Py
