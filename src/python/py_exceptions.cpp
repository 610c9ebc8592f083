/*
 * Carries errors between Python and C++ in both directions. getLastError and getTraceback take the
 * pending Python error into a record, and getExceptionInfo fills the same kind of record from a
 * C++ exception. From there setPythonError raises the record in Python, while rethrowExcInfo
 * throws it as the C++ class that its typeName selects. The fromCaptured functions serve that
 * second throw, so that a return code already written into the message is not added again. The
 * code that calls the Python C API needs the GIL, since it works on the calling thread's pending
 * error.
 */
#include "py_exceptions.h"

#include "py_object.h"
#include "threads.h"

#include <cerrno>
#include <frameobject.h>
#include <stdexcept>
#include <typeinfo>

namespace Py {

// A null message is stored as an empty text, since building a std::string from null is undefined.
BaseException::BaseException(const char* message, int rc, Py::source_location location)
    : m_message(message ? message : ""), m_rc(rc), m_location(location)
{
    update_msg();
}

BaseException::BaseException(const std::string& message, int rc, Py::source_location location)
    : m_message(message), m_rc(rc), m_location(location)
{
    update_msg();
}

// Takes the message as it stands and does not call update_msg: a text that already ends in ", (rc:
// 5)" would otherwise get the suffix twice.
BaseException::BaseException(Captured, const std::string& message, int rc, Py::source_location location)
    : m_message(message), m_rc(rc), m_location(location)
{
}

// Appends the code when rcShown accepts it: "open failed" with a shown code 5 becomes "open
// failed, (rc: 5)". It adds to the text on every call, so a constructor may call it only once.
void BaseException::update_msg()
{
    if (rcShown(m_rc))
        m_message += ", (rc: " + std::to_string(m_rc) + ")";
}

// A record without an exception type is replaced by an empty one, so its leftover value or message
// is not mistaken for a Python error.
PyError::PyError(const std::string& message, int rc, LastErrInfo err, Py::source_location location)
    : BaseException(message, rc, location), error(err.type.get() ? std::move(err) : LastErrInfo())
{
}

PyError::PyError(Captured, const std::string& message, int rc, const LastErrInfo& err,
                 Py::source_location location)
    : BaseException(Captured{}, message, rc, location), error(err.type.get() ? err : LastErrInfo())
{
}

PyError PyError::fromCaptured(const std::string& message, int rc, const LastErrInfo& error,
                              Py::source_location location)
{
    return PyError(Captured{}, message, rc, error, location);
}

// The base class gets the record's return code, and the whole record is copied into info, where
// __updateExcInfo reads it back.
TbError::TbError(const std::string& message, const ExcInfo& record, Py::source_location location)
    : BaseException(message, record.rc, location), info(record)
{
}

TbError::TbError(Captured, const ExcInfo& record, Py::source_location location)
    : BaseException(Captured{}, record.message, record.rc, location), info(record)
{
}

TbError TbError::fromCaptured(const ExcInfo& record, Py::source_location location)
{
    return TbError(Captured{}, record, location);
}

// The object pointers are handed over with their references: getLastError passes what PyErr_Fetch
// returned and does not release it.
LastErrInfo::LastErrInfo(PyObject* type, PyObject* value, PyObject* traceback, std::string typeName,
                         std::string message)
    : type(type), value(value), traceback(traceback), typeName(std::move(typeName)), message(std::move(message))
{
}

// Makes the stored error pending again and leaves the record usable. With a value the original
// exception object is raised, with only a type a new one is made from the message, and with
// neither nothing changes.
void LastErrInfo::raiseException() const
{
    if (value.holds()) {
        if (traceback.holds()) {
            // PyErr_Restore takes over the three references, so the record's own must be doubled
            // first. PyErr_SetObject in the other branch takes none and needs no such step.
            Py_XINCREF(type.get());
            Py_INCREF(value.get());
            Py_INCREF(traceback.get());
            PyErr_Restore(type.get(), value.get(), traceback.get());
        } else {
            PyErr_SetObject(type.get(), value.get());
        }
    } else if (type.get()) {
        PyErr_SetString(type.get(), message.c_str());
    }
}

// Fills only the fields that are still empty, so a name or message set earlier wins. A Python
// error supplies its own texts; otherwise placeholders are used.
void ExcInfo::update()
{
    if (isPyError || hasPyError()) {
        if (typeName.empty() && !pyError.typeName.empty())
            typeName = pyError.typeName;
        if (message.empty() && !pyError.message.empty())
            message = pyError.message;
    } else {
        if (typeName.empty())
            typeName = "<unknown exception type>";
        if (message.empty())
            message = "<unknown exception data>";
    }
}

// Adds the Python error only where it says something new. For ValueError with the text "bad" on
// both sides the result is "ValueError: bad (is PyErr)"; with a shown rc of 5 the texts differ and
// it is "ValueError: bad, rc: 5 (PyErr: ValueError: bad)".
std::string ExcInfo::getMsg() const
{
    std::string text = typeName + ": " + message;
    if (rcShown(rc))
        text += ", rc: " + std::to_string(rc);
    if (isPyError || hasPyError()) {
        const std::string pyText = fmt::format("{}: {}", pyError.typeName, pyError.message);
        if (pyText.empty() || pyText == text)
            text += " (is PyErr)";
        else
            text += " (PyErr: " + pyText + ")";
    }
    return text;
}

std::string ExcInfo::getFullMsg() const
{
    std::string text = getMsg();
    text += " (" +
            fmt::format("File: {}:{}:{} - {}", location.file_name(), location.line(), location.column(),
                        location.function_name()) +
            ")";
    if (!traceback.empty())
        text += "\nTraceback:\n" + traceback;
    return text;
}

std::ostream& operator<<(std::ostream& out, const ExcInfo& info)
{
    return out << info.getFullMsg();
}

// The error is moved out of the interpreter by the fetch, so afterwards the record holds it,
// whatever clear is. Printing happens only when clear is set as well.
LastErrInfo getLastError(bool clear, bool print)
{
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // A pending error may hold a bare text or no value at all; normalizing makes it an exception
    // instance, which the message and the traceback formatting rely on.
    PyErr_NormalizeException(&type, &value, &traceback);
    LastErrInfo info(type, value, traceback, std::string(), std::string());
    info.typeName = object::__name__(type);
    if (info.typeName.empty() || info.typeName == "NULL")
        info.typeName = "UnknownError";
    info.message = getErrorMsg(value);
    if (clear && print) {
        // The fetch took the error: it is shown from the record's own references.
        info.raiseException();
        // Needs the error pending again, which is why raiseException comes first; without it the
        // function would return at once.
        printPendingError();
    } else if (clear) {
        PyErr_Clear();
        info.cleared = true;
    }
    return info;
}

// Follows sys.exit: no code or None gives 0, sys.exit(3) gives 3, and any other object, such as a
// text, gives 1.
int systemExitCode(PyObject* value)
{
    if (!value || value == Py_None)
        return 0;
    ObjectRef code(PyObject_GetAttrString(value, "code"));
    if (!code.get()) {
        PyErr_Clear();
        return 0;
    }
    if (code.get() == Py_None)
        return 0;
    if (PyLong_Check(code.get())) {
        const long number = PyLong_AsLong(code.get());
        // -1 is both a valid code and the failure mark of PyLong_AsLong. sys.exit(-1) therefore
        // returns -1, while a number too large for a long leaves an error pending and gives 1.
        if (number == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return 1;
        }
        return static_cast<int>(number);
    }
    return 1;
}

// Shows and consumes the pending error. True is returned only for SystemExit, and only then is
// exitCode written; false means another error was shown or none was pending.
bool printPendingError(int* exitCode)
{
    if (!PyErr_Occurred())
        return false;
    // Has to be asked before the fetch, because it looks at the pending error and the fetch
    // removes that.
    const bool systemExit = PyErr_ExceptionMatches(PyExc_SystemExit);
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // Normalizing does not attach the traceback to the exception, and a hook may read it from the
    // value instead of its third argument.
    if (traceback && value)
        PyException_SetTraceback(value, traceback);
    ObjectRef typeRef(type), valueRef(value), tracebackRef(traceback);
    if (!systemExit) {
        // The script's sys.excepthook shows it, as for an uncaught exception; not through
        // PyErr_PrintEx, which ends the process when the hook itself raises SystemExit. A
        // hook that fails leaves it to the standard display.
        // Held for the call: a hook may replace sys.excepthook (itself) while it runs.
        PyObject* hook = PySys_GetObject("excepthook"); // borrowed
        Py_XINCREF(hook);
        ObjectRef hookRef(hook);
        // The argument list ends at the first null, so a missing value or traceback is passed as
        // None; a bare null would cut the call short.
        ObjectRef shown(hook && hook != Py_None && type
                            ? PyObject_CallFunctionObjArgs(hook, type, value ? value : Py_None,
                                                           traceback ? traceback : Py_None, nullptr)
                            : nullptr);
        // Null stands for both cases: there was no usable hook, or the hook raised. The hook's own
        // error is dropped and the original one displayed.
        if (!shown.get()) {
            PyErr_Clear();
            if (type)
                PyErr_Display(type, value ? value : Py_None, traceback);
        }
        PyErr_Clear();
        return false;
    }
    const int code = systemExitCode(value);
    // A text given to sys.exit is shown as given; a number or nothing as the exit code.
    std::string shown = std::to_string(code);
    // sys.exit("done") prints "done" although its code is 1; sys.exit(3) prints "3".
    if (value) {
        ObjectRef given(PyObject_GetAttrString(value, "code"));
        if (!given.get())
            PyErr_Clear();
        else if (given.get() != Py_None && !PyLong_Check(given.get()))
            shown = getErrorMsg(given.get());
    }
    // PySys_WriteStderr cuts at 1000 bytes; the line is written whole.
    ObjectRef line(PyUnicode_FromFormat("SystemExit: %s\n", shown.c_str()));
    // Held for both calls: its write may replace sys.stderr.
    PyObject* stream = PySys_GetObject("stderr"); // borrowed
    Py_XINCREF(stream);
    ObjectRef streamRef(stream);
    if (line.get() && stream && stream != Py_None) {
        // If the write fails, the flush is skipped, and the error left behind is cleared below.
        ObjectRef written(PyObject_CallMethod(stream, "write", "O", line.get()));
        ObjectRef flushed(written.get() ? PyObject_CallMethod(stream, "flush", nullptr) : nullptr);
    }
    PyErr_Clear();
    if (exitCode)
        *exitCode = code;
    return true;
}

// Does not raise: when str() of the value fails or its text cannot be encoded as UTF-8, the error
// is cleared and a fixed text returned.
std::string getErrorMsg(PyObject* value)
{
    if (!value)
        return "unknown message";
    ObjectRef text(PyObject_Str(value));
    if (text.holds() && PyUnicode_Check(text.get())) {
        // The buffer belongs to the string object; returning it copies it into a std::string
        // before text is released.
        const char* utf8 = PyUnicode_AsUTF8(text.get());
        if (utf8)
            return utf8;
    }
    logger->log(Log::WARN, "Cannot get Py::Exception message");
    PyErr_Clear();
    return "unknown message";
}

// Formats through Python's traceback module, as the interpreter would print it. It can throw when
// the import, the lookup or the join fails, so a caller that must not fail has to catch, as
// getTraceback does.
std::string getTracebackText(PyObject* type, PyObject* value, PyObject* traceback)
{
    if (!type || !value)
        return std::string();
    ObjectRef ownTraceback;
    if (!traceback) {
        // PyException_GetTraceback returns a new reference or null; ownTraceback holds it until
        // the text is built.
        ownTraceback.assign(PyException_GetTraceback(value));
        traceback = ownTraceback.get();
    }
    Module tracebackModule(module::import("traceback"));
    PyObject* function = dict::get_item(module::dict(tracebackModule.get()), "format_exception");
    if (!PyCallable_Check(function))
        throw Exception("<traceback.format_exception not callable>", NO_RC);
    ObjectRef lines(object::call_function_args(function, type, value, traceback ? traceback : Py_None));
    // The lines of format_exception carry their own line breaks, so they are joined with nothing
    // between them.
    ObjectRef separator(stringFromString(""));
    ObjectRef joined(PyUnicode_Join(separator.get(), lines.get()));
    if (!joined.get())
        throw PyError("PyUnicode_Join");
    return stringAsString(joined.get());
}

std::string getTracebackText(const LastErrInfo& error)
{
    return getTracebackText(error.type.get(), error.value.get(), error.traceback.get());
}

// Builds one line without the traceback module, from the outermost frame to the one that raised,
// for example "at main (run.py:3); at load (run.py:9); ". Anything but a traceback object gives an
// empty text.
std::string getTracebackFrameText(PyObject* traceback)
{
    if (!traceback || !PyTraceBack_Check(traceback))
        return std::string();
    std::string text;
    for (auto* entry = reinterpret_cast<PyTracebackObject*>(traceback); entry; entry = entry->tb_next) {
        PyFrameObject* frame = entry->tb_frame;
        if (!frame)
            continue;
        // PyFrame_GetCode returns a new reference. The name and file pointers below point into
        // strings of this code object, so it must live until the text is appended.
        ObjectRef code(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        auto* codeObject = reinterpret_cast<PyCodeObject*>(code.get());
        const char* name = codeObject ? PyUnicode_AsUTF8(codeObject->co_name) : nullptr;
        const char* file = codeObject ? PyUnicode_AsUTF8(codeObject->co_filename) : nullptr;
        if (!name || !file)
            PyErr_Clear();
        text += fmt::format("at {} ({}:{}); ", name ? name : "", file ? file : "", PyFrame_GetLineNumber(frame));
    }
    return text;
}

// Turns the pending Python error into a full record. The error is fetched first, update then
// copies its name and message, and the traceback text is formatted last from the record's
// references.
ExcInfo getTraceback(bool clear, Py::source_location location)
{
    ExcInfo info;
    info.rc = -1005;
    info.location = location;
    info.pyError = getLastError(false, false);
    info.update();
    if (info.pyError.traceback.holds()) {
        try {
            info.traceback = getTracebackText(info.pyError);
        } catch (...) {
            // A traceback that cannot be formatted (no traceback module, a failing
            // format_exception) leaves the record without one, and its error is dropped.
            info.traceback.clear();
            PyErr_Clear();
        }
    }
    if (clear) {
        PyErr_Clear();
        info.pyError.cleared = true;
    }
    return info;
}

// Names the base class whatever was thrown, and the spelling depends on the compiler.
const char* standardExceptionName()
{
    return typeid(std::exception).name();
}

// Expects a non-null exception. One of the framework's own is passed to the overload below, which
// replaces the type name and adds rc and location.
void __updateExcInfo(ExcInfo& info, const std::exception* exception)
{
    if (info.typeName.empty())
        info.typeName = standardExceptionName();
    info.message = exception->what();
    if (auto* own = dynamic_cast<const BaseException*>(exception)) {
        __updateExcInfo(info, own);
        return;
    }
    // A standard exception carries no return code, so the thread's errno as it stands at this
    // point is stored.
    info.rc = errno;
}

// Leaves the message to its caller: called directly with an empty one, it gets the text that
// update supplies.
void __updateExcInfo(ExcInfo& info, const BaseException* exception)
{
    info.typeName = exception->className();
    info.rc = exception->rc();
    info.location = exception->location();
    if (auto* pyError = dynamic_cast<const PyError*>(exception)) {
        info.isPyError = true;
        info.pyError = pyError->error;
    } else if (auto* tbError = dynamic_cast<const TbError*>(exception)) {
        info.isPyError = true;
        const ExcInfo& inner = tbError->info;
        // Without a traceback the one-line message takes its place, so the outer record still
        // tells where the text came from.
        const std::string text = inner.traceback.empty() ? inner.getMsg() : inner.traceback;
        if (!text.empty()) {
            info.pyError = inner.pyError;
            info.traceback = text;
        }
    }
    // Must come after the Python error is copied, since it takes missing texts from there.
    info.update();
}

// Without an argument it examines the exception being handled, so it is then meant to be called
// from inside a catch block.
ExcInfo getExceptionInfo(const std::exception* exception, Py::source_location location)
{
    ExcInfo info;
    info.location = location;
    try {
        if (exception) {
            // The checks run in this order because a bare throw with no exception in flight ends
            // the process through std::terminate.
            __updateExcInfo(info, exception);
        } else if (!std::current_exception()) {
            info.message = "Unknown exception";
        } else {
            try {
                throw;
            } catch (const std::exception& e) {
                __updateExcInfo(info, &e);
            } catch (...) {
                info.message = "Unknown exception";
                info.traceback = getStackTrace(true);
            }
        }
    } catch (...) {
        // Filling the record itself failed (no memory): keep what it holds.
    }
    return info;
}

// Python types for setPythonError, built on the first call. The pointers are borrowed and callers
// must not release them. Several names share a type: InternalError and StatusError both become
// RuntimeError.
const std::unordered_map<std::string, PyObject*>& _str_to_PyExcetionType()
{
    static const std::unordered_map<std::string, PyObject*> table = {
        {BaseException::name, PyExc_BaseException},
        {Exception::name, PyExc_Exception},
        {SystemError::name, PyExc_SystemError},
        {AssertionError::name, PyExc_AssertionError},
        {InternalError::name, PyExc_RuntimeError},
        {StatusError::name, PyExc_RuntimeError},
        {UnknownError::name, PyExc_AttributeError},
        {RuntimeError::name, PyExc_RuntimeError},
        {ConvertError::name, PyExc_RuntimeError},
        {ParseAttrError::name, PyExc_AttributeError},
        {AttributeError::name, PyExc_AttributeError},
        {KeyError::name, PyExc_KeyError},
        {IndexError::name, PyExc_IndexError},
        {ValueError::name, PyExc_ValueError},
        {TypeError::name, PyExc_TypeError},
        {NameError::name, PyExc_NameError},
        {"exception", PyExc_Exception},
        {"runtime_error", PyExc_RuntimeError},
        {"invalid_argument", PyExc_AttributeError},
        {"out_of_range", PyExc_ValueError},
        {"range_error", PyExc_ValueError},
        {"length_error", PyExc_ValueError},
        {"overflow_error", PyExc_RuntimeError},
    };
    return table;
}

namespace {

// Makes a table row whose function throws E through fromCaptured, keeping the recorded rc and
// location and leaving the message unchanged.
template <typename E>
std::pair<const std::string, std::function<void(const ExcInfo&)>> framework()
{
    return {E::name, [](const ExcInfo& info) { throw E::fromCaptured(info.message, info.rc, info.location); }};
}

// Standard classes have no room for an rc or a location, so only the message survives this throw.
template <typename E>
std::pair<const std::string, std::function<void(const ExcInfo&)>> standard(const char* name)
{
    return {name, [](const ExcInfo& info) { throw E(info.message); }};
}

} // namespace

// The C++ counterpart of the table above: the value is a function that throws the class. PyError
// also gets back its Python error, and TbError the whole record.
const std::unordered_map<std::string, std::function<void(const ExcInfo&)>>& _STR_TO_EXC()
{
    static const std::unordered_map<std::string, std::function<void(const ExcInfo&)>> table = {
        framework<BaseException>(),
        framework<Exception>(),
        framework<SystemError>(),
        framework<AssertionError>(),
        framework<InternalError>(),
        framework<StatusError>(),
        framework<UnknownError>(),
        framework<RuntimeError>(),
        framework<ConvertError>(),
        framework<ParseAttrError>(),
        framework<AttributeError>(),
        framework<KeyError>(),
        framework<IndexError>(),
        framework<ValueError>(),
        framework<TypeError>(),
        {PyError::name,
         [](const ExcInfo& info) { throw PyError::fromCaptured(info.message, info.rc, info.pyError, info.location); }},
        {TbError::name, [](const ExcInfo& info) { throw TbError::fromCaptured(info); }},
        standard<std::runtime_error>("runtime_error"),
        standard<std::invalid_argument>("invalid_argument"),
        standard<std::out_of_range>("out_of_range"),
        standard<std::range_error>("range_error"),
        standard<std::length_error>("length_error"),
        standard<std::overflow_error>("overflow_error"),
    };
    return table;
}

// Returns a borrowed type, or null for a null or unlisted name; the caller chooses the fallback.
PyObject* getExceptionType(const char* name)
{
    if (!name)
        return nullptr;
    const auto& table = _str_to_PyExcetionType();
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second;
}

// Does not return. The functions in the table throw, so the last line is reached only for a type
// name without a row, which then becomes an Exception.
void rethrowExcInfo(const ExcInfo& info)
{
    const auto& table = _STR_TO_EXC();
    auto it = table.find(info.typeName);
    if (it != table.end())
        it->second(info);
    throw Exception::fromCaptured(info.message, info.rc, info.location);
}

// The stored Python error comes first, as it keeps the original object and traceback. A record of
// a C++ exception is matched by name: KeyError raises Python's KeyError, and an unlisted name
// raises Exception.
void setPythonError(const ExcInfo& info)
{
    if (info.hasPyError()) {
        info.pyError.raiseException();
    } else if (info.isPyError) {
        // A failed C-API call normally left its own error pending; when nothing is, the
        // caller still gets an exception with the captured message.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_Exception, info.message.c_str());
    } else {
        PyObject* type = getExceptionType(info.typeName.c_str());
        PyErr_SetString(type ? type : PyExc_Exception, info.message.c_str());
    }
}

} // namespace Py
