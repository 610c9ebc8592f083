#include "py_object.h"

#include <climits>

namespace Py {

PyObject* Object::get() const
{
    if (holds())
        return m_ref->object;
    if (PyErr_Occurred())
        throw PyError("Object is NULL");
    throw RuntimeError(fmt::format("Object '{}' is NULL", object::ident(ObjectRef::get(), false)));
}

bool isModuleNamed(PyObject* object, const char* name)
{
    if (!object || !PyModule_Check(object))
        return false;
    const char* moduleName = PyModule_GetName(object);
    if (!moduleName) {
        PyErr_Clear();
        return false;
    }
    return std::string(moduleName) == name;
}

namespace {

bool isNone(PyObject* object)
{
    return Py_TYPE(object) == Py_TYPE(Py_None);
}

const char* typeName(PyObject* object)
{
    return object ? Py_TYPE(object)->tp_name : "NULL";
}

// Copies the text of a call's result before the result (which owns the text) is released.
std::string resultText(PyObject* result)
{
    ObjectRef held(result);
    const char* text = string::_stringAsString(result);
    if (!text) {
        PyErr_Clear();
        return std::string();
    }
    return text;
}

// The common shape of the four text helpers.
std::string objectText(PyObject* object, const char* nullText, const char* noneText, const char* what,
                       PyObject* (*call)(PyObject*))
{
    if (!object)
        return nullText;
    if (isNone(object))
        return noneText;
    PyObject* result = call(object);
    if (!result) {
        logger->log(Log::WARN, "Failed to get the '{}' attribute for object type: {}", what, typeName(object));
        PyErr_Clear();
        return std::string();
    }
    return resultText(result);
}

PyObject* classOf(PyObject* object)
{
    return PyObject_GetAttrString(object, "__class__");
}

PyObject* nameOf(PyObject* object)
{
    return PyObject_GetAttrString(object, "__name__");
}

} // namespace

namespace object {

std::string repr(PyObject* object)
{
    return objectText(object, "<NULL>", "<None>", "__repr__", &PyObject_Repr);
}

std::string str(PyObject* object)
{
    return objectText(object, "NULL", "None", "__str__", &PyObject_Str);
}

std::string __class__(PyObject* object)
{
    return objectText(object, "NULL", "NoneType", "__class__", &classOf);
}

std::string __name__(PyObject* object)
{
    return objectText(object, "NULL", "NoneType", "__name__", &nameOf);
}

std::string ident(PyObject* object, bool verbose)
{
    if (!object)
        return "<NULL>";
    if (isNone(object))
        return "<None>";
    const std::string base = fmt::format("type: {}", typeName(object));
    if (!Py_IsInitialized() || PyType_Check(object))
        return base;
    if (PyModule_Check(object)) {
        const char* name = PyModule_GetName(object);
        if (!name)
            PyErr_Clear();
        return fmt::format("{}: {}", typeName(object), name ? name : "");
    }
    if (Py_TYPE(object) == &PyFunction_Type)
        return fmt::format("{}: {}", typeName(object), PyEval_GetFuncName(object));
    if (PyExceptionInstance_Check(object))
        return fmt::format("Exception: {}", typeName(object));
    if (PySequence_Check(object) || PyDict_Check(object) || PyAnySet_Check(object))
        return verbose ? repr(object) : base;
    if (ObjectRef cls(PyObject_GetAttrString(object, "__class__")); cls.get()) {
        std::string text = __class__(object);
        if (!text.empty())
            return "Object: " + text;
    } else {
        PyErr_Clear();
    }
    if (ObjectRef text(PyObject_Str(object)); text.get()) {
        std::string s = str(object);
        if (!s.empty())
            return s;
    } else {
        PyErr_Clear();
    }
    if (ObjectRef text(PyObject_Repr(object)); text.get()) {
        std::string s = repr(object);
        if (!s.empty())
            return s;
    } else {
        PyErr_Clear();
    }
    return base;
}

PyObject* get_attr(PyObject* object, const char* name)
{
    PyObject* result = object ? PyObject_GetAttrString(object, name) : nullptr;
    if (!result)
        throw PyError(fmt::format("GetAttrString: {}", name ? name : ""));
    return result;
}

PyObject* call(PyObject* callable, PyObject* args, PyObject* kwargs)
{
    PyObject* result = nullptr;
    if (callable) {
        if (kwargs) {
            // PyObject_Call needs a tuple even when only keywords are given.
            ObjectRef empty(args ? nullptr : PyTuple_New(0));
            PyObject* positional = args ? args : empty.get();
            if (positional)
                result = PyObject_Call(callable, positional, kwargs);
        } else {
            result = PyObject_CallObject(callable, args);
        }
    }
    if (!result)
        throw PyError("CallObject");
    return result;
}

PyObject* _call_function_args(PyObject* callable, PyObject** args, size_t count)
{
    // Like PyObject_CallFunctionObjArgs, the arguments end at the first null.
    size_t used = 0;
    while (used < count && args[used])
        ++used;
    PyObject* result = nullptr;
    if (callable) {
        ObjectRef tuple(PyTuple_New(static_cast<Py_ssize_t>(used)));
        if (tuple.get()) {
            for (size_t i = 0; i < used; ++i) {
                Py_INCREF(args[i]);
                PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), args[i]);
            }
            result = PyObject_CallObject(callable, tuple.get());
        }
    }
    if (!result)
        throw PyError("CallFunctionObjArgs");
    return result;
}

} // namespace object

namespace string {

const char* _stringAsString(PyObject* object)
{
    if (object && PyBytes_Check(object)) {
        if (PyBytes_GET_SIZE(object) > 0)
            return PyBytes_AS_STRING(object);
        logger->log(Log::WARN, "SizeError: PyBytes_GET_SIZE error");
        return nullptr;
    }
    if (object && PyUnicode_Check(object)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(object, &size);
        if (text && size > 0)
            return text;
        logger->log(Log::WARN, "UnicodeError: Failed to extract UTF-8 character");
        return nullptr;
    }
    logger->log(Log::WARN, "TypeError: PyObject '{}' is not unicode!", typeName(object));
    return nullptr;
}

} // namespace string

const char* stringAsString(PyObject* object)
{
    if (object && PyBytes_Check(object))
        return bytesAsString(object);
    if (!object || !PyUnicode_Check(object))
        throw TypeError(fmt::format("Object type {} is not string", typeName(object)));
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (!text || size <= 0)
        throw PyError("Failed to extract UTF-8 character");
    return text;
}

const char* bytesAsString(PyObject* object)
{
    if (!object || !PyBytes_Check(object))
        throw TypeError(fmt::format("Object type {} is not bytes", typeName(object)));
    if (PyBytes_GET_SIZE(object) <= 0)
        throw Exception("Check size failed");
    return PyBytes_AS_STRING(object);
}

PyObject* stringFromString(const char* text)
{
    PyObject* result = text ? PyUnicode_FromString(text) : nullptr;
    if (!result)
        throw PyError("Failed to extract UTF-8 character");
    return result;
}

PyObject* BuildValue(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    PyObject* result = format ? Py_VaBuildValue(format, args) : nullptr;
    va_end(args);
    if (!result)
        throw PyError(fmt::format("BuildValue: {}", format ? format : ""));
    return result;
}

namespace module {

PyObject* import(const char* name)
{
    PyObject* result = name ? PyImport_ImportModule(name) : nullptr;
    if (!result)
        throw PyError(fmt::format("ImportModule: {} error", name ? name : ""));
    return result;
}

PyObject* dict(PyObject* module)
{
    PyObject* result = module ? PyModule_GetDict(module) : nullptr;
    if (!result)
        throw PyError(fmt::format("Module_GetDict: {}", typeName(module)));
    return result;
}

int add_object(PyObject* module, const char* name, PyObject* object, bool addRef)
{
    if (addRef)
        Py_XINCREF(object);
    int rc = module && name ? PyModule_AddObject(module, name, object) : -1;
    if (rc < 0) {
        if (addRef)
            Py_XDECREF(object);
        throw PyError(fmt::format("Cannot added object {} to module {}", name ? name : "", object::ident(module, false)),
                      rc);
    }
    return rc;
}

namespace sys {

PyObject* get_path()
{
    PyObject* path = PySys_GetObject("path");
    if (!path)
        throw PyError("Cannot get sys.path");
    return path;
}

bool insert_path(PyObject* list, Py_ssize_t index, const std::string& path)
{
    ObjectRef text(stringFromString(path.c_str()));
    int contained = list ? PySequence_Contains(list, text.get()) : -1;
    if (contained == 1)
        return false;
    if (contained < 0)
        throw PyError("Error checking containment");
    list::insert(list, index, text.get(), true);
    return true;
}

namespace {
std::string sysItem(const char* key)
{
    Module sysModule(import("sys"));
    return stringAsString(dict::get_item(dict(sysModule.get()), key));
}
} // namespace

std::string versionStr()
{
    return sysItem("version");
}

std::string executable()
{
    return sysItem("executable");
}

} // namespace sys
} // namespace module

namespace dict {

PyObject* get_item(PyObject* dict, const char* key)
{
    PyObject* item = dict && key ? PyDict_GetItemString(dict, key) : nullptr;
    if (!item)
        throw KeyError(fmt::format("PyDict_GetItemString: {}", key ? key : ""));
    return item;
}

bool contains(PyObject* dict, PyObject* key)
{
    int rc = dict && key ? PyDict_Contains(dict, key) : -1;
    if (rc < 0)
        throw PyError("Dict Contains object error", rc);
    return rc == 1;
}

void del_item(PyObject* dict, const char* key)
{
    int rc = dict && key ? PyDict_DelItemString(dict, key) : -1;
    if (rc < 0)
        throw PyError(fmt::format("DetItemString: {}", key ? key : ""), rc);
}

} // namespace dict

namespace list {

int insert(PyObject* list, Py_ssize_t index, PyObject* item, bool addRef)
{
    // PyList_Insert takes its own reference to the item.
    int rc = list && item ? PyList_Insert(list, index, item) : -1;
    if (rc < 0)
        throw PyError("Cannot insert object to list", rc);
    if (!addRef)
        Py_DECREF(item);
    return rc;
}

} // namespace list

namespace {
struct StorageState
{
    std::map<PyObject*, std::string> objects;
    std::recursive_mutex mutex;
};

StorageState& storage()
{
    // Never destroyed: objects may be released while the process ends.
    static StorageState* state = new StorageState;
    return *state;
}
} // namespace

std::map<PyObject*, std::string>& ObjectStorage::_allObjects()
{
    return storage().objects;
}

std::recursive_mutex& ObjectStorage::mutex()
{
    return storage().mutex;
}

void ObjectStorage::add(PyObject* object, const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    _allObjects()[object] = name.empty() ? object::ident(object, false) : name;
}

bool ObjectStorage::remove(PyObject* object)
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    return _allObjects().erase(object) > 0;
}

std::string ObjectStorage::nameOf(PyObject* object)
{
    std::lock_guard<std::recursive_mutex> lock(mutex());
    auto it = _allObjects().find(object);
    return it == _allObjects().end() ? std::string() : it->second;
}

template <typename T>
void IConvertor<T>::checkObject(PyObject* object)
{
    if (!object)
        throw ValueError("No object");
    if (isNone(object))
        throw ValueError("Object is None");
}

template <>
void IConvertor<int>::checkCorrectType(PyObject* object)
{
    if (!object || !PyLong_Check(object))
        throw TypeError(fmt::format("Object type: {} != {}", typeName(object), types::TypeName<int>::name));
}

template <>
void IConvertor<std::vector<int>>::checkCorrectType(PyObject* object)
{
    if (!object || (!PyList_Check(object) && !PyTuple_Check(object)))
        throw TypeError(
            fmt::format("Object type: {} != {}", typeName(object), types::TypeName<std::vector<int>>::name));
}

template <>
int INumberConvertor<int>::_get(PyObject* object)
{
    const long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred())
        throw PyError("PyLong_AsLong");
    if (value > INT_MAX || value < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError, value > INT_MAX ? "signed integer is greater than maximum"
                                                             : "signed integer is less than minimum");
        throw PyError("PyLong_AsLong");
    }
    return static_cast<int>(value);
}

template <>
std::vector<int> IListConvertor<std::vector<int>>::_get(PyObject* object)
{
    const Py_ssize_t size = Py_SIZE(object);
    if (size < 0)
        throw TypeError("Failed data length");
    ObjectConvertor<int> convertor;
    std::vector<int> result;
    result.reserve(static_cast<size_t>(size));
    // The items are read again for every element and held while they convert: converting
    // a non-int object runs its __index__, which may change the list.
    for (Py_ssize_t i = 0; i < Py_SIZE(object); ++i) {
        PyObject** items = PyList_Check(object) ? reinterpret_cast<PyListObject*>(object)->ob_item
                                                : reinterpret_cast<PyTupleObject*>(object)->ob_item;
        ObjectRef item((Py_XINCREF(items[i]), items[i]));
        if (i == 0)
            convertor.checkCorrectType(item.get());
        convertor.checkObject(item.get());
        // Every item converts with its error check, so a later non-integer or an
        // out-of-range value raises instead of leaving -1 in the list.
        result.push_back(convertor._get(item.get()));
    }
    return result;
}

template class IConvertor<int>;
template class IConvertor<std::vector<int>>;

} // namespace Py
