// A test-only extension module that shows the framework's whole contract to a plain Python
// process: module functions, a type with a member, aliases and a releasing dealloc, the
// error translation of every exception kind, the convertors, the object texts, the logger
// type and the module hooks.
#include "py_logger_type.h"
#include "py_module_def.h"
#include "py_object_def.h"

#include <stdexcept>
#include <string>

namespace {

using namespace Py;

// ---- the type "Widget" ------------------------------------------------------------------

struct TWidget
{
    // The object header has to stay the first member: Python sees a widget as a PyObject*, and the
    // casts between that and TWidget* rely on both having the same address.
    PyObject_HEAD
    PyObject* payload; // member "payload"
    // Set by the second lambda in widget_for and matched by its first one; Widget_fail also passes
    // it on as the rc of its ValueError.
    int key;
    // Any nonzero value makes releaseWidget throw once the widget has been torn down.
    int failRelease;
};

// The module's definition comes first, so the type's logger finds the module's logger
// (under "python") as its parent.
Py::ModuleDefinition moduleDef("pyframetest", "Test module of the Python binding framework");
// Objects at namespace scope are constructed from top to bottom, so this has to stand above
// widgetType, whose initializer registers methods on it.
ObjectDefinition<TWidget> widgetDef("Widget", "Widget object", "pyframetest");

PyObject* Widget_key(TWidget* self)
{
    return PyLong_FromLong(self->key);
}

// Registered as "fail" and as "failToo": each row reports its own full name.
PyObject* Widget_fail(TWidget* self, PyObject* args)
{
    const char* message = nullptr;
    ArgParseTuple(args, "s", &message);
    // The key travels as the error's rc, so a widget with key 5 raises a ValueError with rc 5,
    // which tells the tests which widget failed.
    throw ValueError(message, self->key);
}

PyObject* Widget_setFailRelease(TWidget* self, PyObject* args)
{
    // The argument is optional and an omitted one leaves this value alone: setFailRelease()
    // switches the failure on, setFailRelease(0) switches it off.
    int fail = 1;
    ArgParseTuple(args, "|i", &fail);
    self->failRelease = fail;
    Py_RETURN_NONE;
}

void releaseWidget(TWidget* self)
{
    // Read the flag before the dealloc below: self must not be touched once default_dealloc has
    // had it.
    const bool fail = self->failRelease != 0;
    // Py_CLEAR nulls the field before it drops the reference, so code run by the payload's own
    // destructor can't reach a dying object through it. A null payload is fine.
    Py_CLEAR(self->payload);
    ObjectDefinition<TWidget>::default_dealloc(self);
    // Throwing comes last, so a failing release still gives up the payload and the widget; thrown
    // earlier, it would leak both.
    if (fail)
        throw RuntimeError("release failed on purpose");
}

PyTypeObject* makeWidgetType()
{
    widgetDef._addMethod<&Widget_key>("key", "key() -> int")
        ._addMethod<&Widget_fail>("fail", "fail(message)")
        ._addMethod<&Widget_fail>("failToo", "")
        ._addMethod<&Widget_setFailRelease>("setFailRelease", "setFailRelease(fail: bool = True)")
        .addMember("payload", &TWidget::payload, "Any object");
    // Methods, member and dealloc function are all registered before createType() builds the type
    // from the definition.
    widgetDef.setDeallocFunc(&releaseWidget);
    return widgetDef.createType();
}

// Runs while the library is being loaded, before Python calls PyInit_pyframetest.
PyTypeObject* widgetType = makeWidgetType();

// ---- module functions -------------------------------------------------------------------

PyObject* widget_for(PyObject*, PyObject* args)
{
    int key = 0;
    ArgParseTuple(args, "i", &key);
    // The first lambda recognises a widget that has the key, the second stamps the key on a
    // widget. Both must use the same field: after widget_for(5) has stamped 5, a later search for
    // 5 can match that widget.
    return widgetDef.init_if([key](TWidget* w) { return w->key == key; }, nullptr,
                             [key](PyObject*, TWidget* w) { w->key = key; }, false);
}

PyObject* live_widgets(PyObject*)
{
    // The guard lives until the function returns, so the size is read while the mutex is held.
    std::lock_guard<std::mutex> lock(ObjectDefinition<TWidget>::liveObjectsMutex());
    return PyLong_FromSize_t(ObjectDefinition<TWidget>::liveObjects().size());
}

PyObject* storage_name(PyObject*, PyObject* args)
{
    PyObject* object = nullptr;
    ArgParseTuple(args, "O", &object);
    return stringFromString(ObjectStorage::nameOf(object).c_str());
}

// E needs a constructor taking a message and an rc. The standard exceptions have none, so raise_as
// throws those directly.
template <typename E>
[[noreturn]] void throwAs(const char* message, int rc)
{
    throw E(message, rc);
}

// Throws the framework class of that name, or a standard exception for "runtime_error" and
// friends, or an int for "int".
PyObject* raise_as(PyObject*, PyObject* args)
{
    const char* name = nullptr;
    const char* message = nullptr;
    // Keeps NO_RC when the caller leaves out the third argument.
    int rc = NO_RC;
    ArgParseTuple(args, "ss|i", &name, &message, &rc);
    // Copied into a std::string so that == below compares the text and not two pointers.
    const std::string n = name;
    if (n == "BaseException") throwAs<BaseException>(message, rc);
    if (n == "Exception") throwAs<Exception>(message, rc);
    if (n == "SystemError") throwAs<SystemError>(message, rc);
    if (n == "AssertionError") throwAs<AssertionError>(message, rc);
    if (n == "InternalError") throwAs<InternalError>(message, rc);
    if (n == "StatusError") throwAs<StatusError>(message, rc);
    if (n == "UnknownError") throwAs<UnknownError>(message, rc);
    if (n == "RuntimeError") throwAs<RuntimeError>(message, rc);
    if (n == "ConvertError") throwAs<ConvertError>(message, rc);
    if (n == "ParseAttrError") throwAs<ParseAttrError>(message, rc);
    if (n == "AttributeError") throwAs<AttributeError>(message, rc);
    if (n == "KeyError") throwAs<KeyError>(message, rc);
    if (n == "IndexError") throwAs<IndexError>(message, rc);
    if (n == "ValueError") throwAs<ValueError>(message, rc);
    if (n == "TypeError") throwAs<TypeError>(message, rc);
    // From here on the parsed rc is dropped, since these exceptions carry a message at most.
    if (n == "runtime_error") throw std::runtime_error(message);
    if (n == "invalid_argument") throw std::invalid_argument(message);
    if (n == "out_of_range") throw std::out_of_range(message);
    // An int doesn't derive from std::exception, so a handler for that base class doesn't catch
    // it.
    if (n == "int") throw 42;
    // Every path ends in a throw, hence no return statement. A misspelt name shows up in the test
    // as a logic_error that quotes it.
    throw std::logic_error("raise_as: unknown name " + n);
}

// "captured": a fetched KeyError inside PyError; "pending": a ZeroDivisionError left pending;
// "nothing": no Python error at all.
PyObject* raise_pyerror(PyObject*, PyObject* args)
{
    const char* mode = nullptr;
    ArgParseTuple(args, "s", &mode);
    const std::string m = mode;
    if (m == "captured") {
        PyErr_SetString(PyExc_KeyError, "fetched key");
        // getLastError has to run after PyErr_SetString, as the record it returns describes that
        // KeyError.
        throw PyError("captured", NO_RC, getLastError(false, false));
    }
    if (m == "pending") {
        PyErr_SetString(PyExc_ZeroDivisionError, "left pending");
        throw PyError("pending");
    }
    // Reached for every mode other than the two above, not just for "nothing".
    throw PyError("nothing pending");
}

// Captures a record with that type name and throws it again through the name table.
PyObject* rethrow(PyObject*, PyObject* args)
{
    const char* name = nullptr;
    const char* message = nullptr;
    int rc = NO_RC;
    ArgParseTuple(args, "ss|i", &name, &message, &rc);
    ExcInfo info;
    info.typeName = name;
    info.message = message;
    info.rc = rc;
    rethrowExcInfo(info);
}

// Calls the callable; on failure returns (getMsg(), traceback) of the captured error.
PyObject* traceback_of(PyObject*, PyObject* args)
{
    PyObject* callable = nullptr;
    ArgParseTuple(args, "O", &callable);
    // PyObject_CallObject returns a new reference, which the holder gives back on both paths; null
    // means that the callable raised.
    ObjectRef result(PyObject_CallObject(callable, nullptr));
    if (result.get())
        Py_RETURN_NONE;
    // Has to come straight after the failed call, while its error is still the current one; other
    // Python calls in between could replace or clear it.
    ExcInfo info = getTraceback(true);
    return BuildValue("(ss)", info.getMsg().c_str(), info.traceback.c_str());
}

PyObject* to_int(PyObject*, PyObject* args)
{
    PyObject* object = nullptr;
    ArgParseTuple(args, "O", &object);
    ObjectConvertor<int> convertor;
    // Both checks come before _get, so an unsuitable object is dealt with before its value is
    // read.
    convertor.checkObject(object);
    convertor.checkCorrectType(object);
    return PyLong_FromLong(convertor._get(object));
}

PyObject* to_int_list(PyObject*, PyObject* args)
{
    PyObject* object = nullptr;
    ArgParseTuple(args, "O", &object);
    ObjectConvertor<std::vector<int>> convertor;
    convertor.checkObject(object);
    convertor.checkCorrectType(object);
    const std::vector<int> values = convertor._get(object);
    ObjectRef list(PyList_New(0));
    for (int v : values) {
        ObjectRef item(PyLong_FromLong(v));
        // The index is the current size, so each item lands at the end: with three items in the
        // list, the fourth goes in at 3. The local variable doesn't hide the namespace, because
        // lookup before :: ignores variables.
        list::insert(list.get(), PyList_GET_SIZE(list.get()), item.get(), true);
    }
    // The holder gives up its reference on return, so the caller needs one of its own; without
    // this the list would be freed on the way out.
    Py_INCREF(list.get());
    return list.get();
}

PyObject* string_as_string(PyObject*, PyObject* args)
{
    PyObject* object = nullptr;
    ArgParseTuple(args, "O", &object);
    return stringFromString(stringAsString(object));
}

PyObject* ident(PyObject*, PyObject* args)
{
    PyObject* object = nullptr;
    int verbose = 0;
    ArgParseTuple(args, "O|i", &object, &verbose);
    return stringFromString(object::ident(object, verbose != 0).c_str());
}

// Copies and reassigns holders of the object; every reference they take is given back.
PyObject* hold_copies(PyObject*, PyObject* args)
{
    PyObject* object = nullptr;
    ArgParseTuple(args, "O", &object);
    // Parsing with "O" only borrows the object, while the holder below gives a reference back when
    // it ends, so one is taken for it here.
    Py_INCREF(object);
    ObjectRef first(object);
    ObjectRef second(first);
    Object third;
    third.assign(second.record());
    ObjectRef other(PyLong_FromLong(7));
    // Assigns over a holder that already owns something: the reference to the 7 has to be given up
    // and one to the object taken.
    other = first;
    Py_RETURN_NONE;
}

PyObject* insert_path(PyObject*, PyObject* args)
{
    PyObject* list = nullptr;
    int index = 0;
    const char* path = nullptr;
    // "O!" takes two arguments, the required type and the target, and turns down anything that
    // isn't a list.
    ArgParseTuple(args, "O!is", &PyList_Type, &list, &index, &path);
    return PyBool_FromLong(module::sys::insert_path(list, index, path));
}

PyObject* get_logger(PyObject*, PyObject* args)
{
    const char* name = nullptr;
    ArgParseTuple(args, "s", &name);
    return initLogger(name);
}

PyObject* logger_type(PyObject*)
{
    // The caller gets a reference of its own, so the type's count isn't lowered when the script
    // drops the result.
    Py_INCREF(reinterpret_cast<PyObject*>(LoggerType));
    return reinterpret_cast<PyObject*>(LoggerType);
}

PyObject* check_debug_mode(PyObject*)
{
    return PyBool_FromLong(check_debug());
}

// A second module definition whose module the tests create and drop.
ModuleDefinition subDef("pyframetest_sub", "Module made on request");

PyObject* sub_hello(PyObject*)
{
    return stringFromString("hello");
}

PyObject* make_sub(PyObject*, PyObject* args)
{
    int clearState = 0;
    ArgParseTuple(args, "|i", &clearState);
    // A null module is returned as it is, so the state is touched only when creation worked.
    PyObject* module = subDef.init(nullptr, false);
    if (module && clearState)
        *static_cast<void**>(PyModule_GetState(module)) = nullptr;
    return module;
}

PyObject* parse_kw(PyObject*, PyObject* args, PyObject* kwargs)
{
    // The null pointer ends the list of names. With "s|i" the name is required and count may be
    // left out: parse_kw(name="a") gives ("a", 1).
    static const char* const keywords[] = {"name", "count", nullptr};
    const char* name = nullptr;
    int count = 1;
    ArgParseTupleAndKeywords(args, kwargs, "s|i", keywords, &name, &count);
    return BuildValue("(si)", name, count);
}

PyModuleDef* makeModule()
{
    // The second module's definition is completed here at load time, so make_sub only has to call
    // init on it.
    subDef._addMethod<&sub_hello>("hello", "hello() -> str");
    subDef.createDef();
    moduleDef._addMethod<&widget_for>("widget_for", "widget_for(key) -> Widget")
        ._addMethod<&live_widgets>("live_widgets", "live_widgets() -> int")
        ._addMethod<&storage_name>("storage_name", "storage_name(object) -> str")
        ._addMethod<&raise_as>("raise_as", "raise_as(name, message, rc)")
        ._addMethod<&raise_as>("raise_again", "raise_again(name, message, rc)")
        ._addMethod<&raise_pyerror>("raise_pyerror", "raise_pyerror(mode)")
        ._addMethod<&rethrow>("rethrow", "rethrow(name, message, rc)")
        ._addMethod<&traceback_of>("traceback_of", "traceback_of(callable) -> (str, str)")
        ._addMethod<&to_int>("to_int", "to_int(object) -> int")
        ._addMethod<&to_int_list>("to_int_list", "to_int_list(object) -> list")
        ._addMethod<&string_as_string>("string_as_string", "string_as_string(object) -> str")
        ._addMethod<&ident>("ident", "ident(object, verbose=0) -> str")
        ._addMethod<&hold_copies>("hold_copies", "hold_copies(object)")
        ._addMethod<&insert_path>("insert_path", "insert_path(list, index, path) -> bool")
        ._addMethod<&get_logger>("get_logger", "get_logger(name) -> InternalLogger")
        ._addMethod<&logger_type>("logger_type", "logger_type() -> type")
        ._addMethod<&check_debug_mode>("check_debug", "check_debug() -> bool")
        ._addMethod<&make_sub>("make_sub", "make_sub(clearState=0) -> module")
        ._addMethod<&parse_kw>("parse_kw", nullptr);
    return moduleDef.createDef();
}

// Needs moduleDef and subDef to be constructed already, so it stays below both.
PyModuleDef* moduleDefinition = makeModule();

} // namespace

PyMODINIT_FUNC PyInit_pyframetest()
{
    Py::registerHandlers();
    // The lambda needs no capture because both definitions are at namespace scope.
    // widgetDef.ready() is evaluated only when init calls the lambda with the module, not at load
    // time.
    return moduleDef.init([](PyObject* module) { moduleDef.addObjectType(module, widgetDef.ready()); }, false);
}
