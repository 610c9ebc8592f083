// The framework's error model: exceptions that carry a return code and the source location
// of their throw, captured Python errors (LastErrInfo), one record for any failure
// (ExcInfo), and the two name tables that raise a failure in Python or throw a captured one
// again on another thread.
#pragma once

#include "py_logger.h"
#include "py_objectref.h"

#include <fmt/format.h>

#include <climits>
#include <exception>
#include <functional>
#include "py_source_location.h"
#include <string>
#include <unordered_map>

namespace Py {

// "No code" in exceptions and records.
constexpr int NO_RC = INT_MIN;

// A code is shown in texts only when its low 31 bits are not all zero (0 and INT_MIN are not).
inline bool rcShown(int rc)
{
    return (static_cast<unsigned>(rc) & 0x7FFFFFFFu) != 0;
}

class BaseException : public std::exception
{
public:
    static constexpr const char* name = "BaseException";

    BaseException(const char* message, int rc = NO_RC,
                  Py::source_location location = Py::source_location::current());
    BaseException(const std::string& message, int rc = NO_RC,
                  Py::source_location location = Py::source_location::current());
    ~BaseException() override = default;

    // The whole message, code suffix included.
    const char* what() const noexcept override { return m_message.c_str(); }
    // Appends ", (rc: <code>)" when the code is shown; runs once per construction.
    virtual void update_msg();
    virtual const char* className() const { return name; }
    // Builds the exception around a message captured earlier, which already carries its
    // code suffix: no second one is added.
    static BaseException fromCaptured(const std::string& message, int rc, Py::source_location location)
    {
        return BaseException(Captured{}, message, rc, location);
    }

    const std::string& message() const { return m_message; }
    int rc() const { return m_rc; }
    const Py::source_location& location() const { return m_location; }

protected:
    struct Captured {};
    BaseException(Captured, const std::string& message, int rc, Py::source_location location);

    std::string m_message;
    int m_rc;
    Py::source_location m_location;
};

#define ZV_PY_EXCEPTION(Class)                                                                       \
    class Class : public BaseException                                                               \
    {                                                                                                \
    public:                                                                                          \
        static constexpr const char* name = #Class;                                                  \
        using BaseException::BaseException;                                                         \
        const char* className() const override { return name; }                                      \
        static Class fromCaptured(const std::string& message, int rc, Py::source_location location) \
        {                                                                                            \
            return Class(Captured{}, message, rc, location);                                         \
        }                                                                                            \
    };

ZV_PY_EXCEPTION(Exception)
ZV_PY_EXCEPTION(SystemError)
ZV_PY_EXCEPTION(AssertionError)
ZV_PY_EXCEPTION(InternalError)
ZV_PY_EXCEPTION(StatusError)
ZV_PY_EXCEPTION(UnknownError)
ZV_PY_EXCEPTION(RuntimeError)
ZV_PY_EXCEPTION(ConvertError)
ZV_PY_EXCEPTION(ParseAttrError)
ZV_PY_EXCEPTION(AttributeError)
ZV_PY_EXCEPTION(KeyError)
ZV_PY_EXCEPTION(IndexError)
ZV_PY_EXCEPTION(ValueError)
ZV_PY_EXCEPTION(TypeError)

#undef ZV_PY_EXCEPTION

// Only its name exists; it appears in the Python-type table.
struct NameError
{
    static constexpr const char* name = "NameError";
};

// A fetched Python error: type, value and traceback are shared holders, so a record gives
// back every reference the fetch returned.
struct LastErrInfo
{
    LastErrInfo() = default;
    // Takes over the given references.
    LastErrInfo(PyObject* type, PyObject* value, PyObject* traceback, std::string typeName, std::string message);

    // Sets the record as the interpreter's pending error. Needs the GIL.
    void raiseException() const;

    ObjectRef type;
    ObjectRef value;
    ObjectRef traceback;
    std::string typeName;
    std::string message;
    bool cleared = false;
};

// One captured failure of any origin. A plain value: captured on one thread, it can be
// copied to another (with the GIL when its Python error holds objects).
struct ExcInfo
{
    // Fills an empty type name and message from the Python error, or with placeholders.
    void update();
    // "<type>: <message>[, rc: <code>][ (PyErr: ...)| (is PyErr)]".
    std::string getMsg() const;
    // getMsg(), the location " (File: f:l:c - fn)" and "\nTraceback:\n..." when there is one.
    std::string getFullMsg() const;
    // True when the Python error holds an exception type.
    bool hasPyError() const { return pyError.type.get() != nullptr; }

    std::string typeName;
    std::string message;
    std::string traceback;
    int rc = NO_RC;
    Py::source_location location{};
    LastErrInfo pyError;
    bool isPyError = false;
};

// Writes getFullMsg() (joined message texts).
std::ostream& operator<<(std::ostream& out, const ExcInfo& info);

// A call of the Python C API failed. With an empty LastErrInfo the interpreter's pending
// error (set by the failed call) is the one that reaches Python.
class PyError : public BaseException
{
public:
    static constexpr const char* name = "PyError";
    PyError(const std::string& message, int rc = NO_RC, LastErrInfo error = LastErrInfo(),
            Py::source_location location = Py::source_location::current());
    const char* className() const override { return name; }
    static PyError fromCaptured(const std::string& message, int rc, const LastErrInfo& error,
                                Py::source_location location);

    LastErrInfo error;

private:
    PyError(Captured, const std::string& message, int rc, const LastErrInfo& error, Py::source_location location);
};

// Carries a whole captured failure; its code is the record's.
class TbError : public BaseException
{
public:
    static constexpr const char* name = "TbError";
    TbError(const std::string& message, const ExcInfo& info,
            Py::source_location location = Py::source_location::current());
    const char* className() const override { return name; }
    // The captured record thrown again at the calling site, message unchanged.
    static TbError fromCaptured(const ExcInfo& info,
                                Py::source_location location = Py::source_location::current());

    ExcInfo info;

private:
    TbError(Captured, const ExcInfo& info, Py::source_location location);
};

// Capture of Python errors; every one needs the GIL.

// Fetches (and so clears) the pending Python error. With clear and print the error is
// printed (printPendingError: a SystemExit never ends the process); with clear only,
// cleared is set.
LastErrInfo getLastError(bool clear, bool print);
// str() of an exception value, "unknown message" when there is none.
std::string getErrorMsg(PyObject* value);
// The process exit code a SystemExit value stands for, as the interpreter reckons it: 0 for
// no code or None, the integer itself, 1 for anything else.
int systemExitCode(PyObject* value);
// Shows the pending error on sys.stderr the way an uncaught exception is shown (the
// traceback), and clears it. A SystemExit is shown as the one line "SystemExit: <code>" and
// never ends anything: PyErr_Print would finalise the interpreter for it, on whatever thread
// the error happens to be. Returns true for a SystemExit, its code in *exitCode when given.
// Nothing pending: false. Needs the GIL.
bool printPendingError(int* exitCode = nullptr);
// The pending Python error as a record with code -1005 and its traceback text. A traceback
// that cannot be formatted is left empty, with the formatting's own error cleared. Never
// throws.
ExcInfo getTraceback(bool clear, Py::source_location location = Py::source_location::current());
// The standard traceback text; empty for a null type or value. Throws when the traceback
// module cannot format it.
std::string getTracebackText(PyObject* type, PyObject* value, PyObject* traceback);
std::string getTracebackText(const LastErrInfo& error);
// "at <name> (<file>:<line>); " for each entry of a traceback chain.
std::string getTracebackFrameText(PyObject* traceback);

// Capture of native exceptions. With a null pointer the exception being handled is used
// (call it inside a catch block). Never throws.
ExcInfo getExceptionInfo(const std::exception* exception,
                         Py::source_location location = Py::source_location::current());
void __updateExcInfo(ExcInfo& info, const std::exception* exception);
void __updateExcInfo(ExcInfo& info, const BaseException* exception);

// The type name a standard exception outside the framework is captured under.
const char* standardExceptionName();

// Name to Python exception type (23 entries).
const std::unordered_map<std::string, PyObject*>& _str_to_PyExcetionType();
// Name to a function that throws the captured record as that class (23 entries).
const std::unordered_map<std::string, std::function<void(const ExcInfo&)>>& _STR_TO_EXC();

// The Python exception type of a name (borrowed), null when the name is not in the table.
PyObject* getExceptionType(const char* name);

// Throws the captured record as its own class; a type name that is not in the table
// (a standard or Python exception outside the framework, or none) throws Py::Exception
// with the captured message and code.
[[noreturn]] void rethrowExcInfo(const ExcInfo& info);

// Sets the Python error for a captured failure, the way a bound call reports it: the held
// Python error again; for a failed C-API call without one the pending error, or Exception
// with the message when nothing is pending; otherwise the mapped type with the message.
// Needs the GIL.
void setPythonError(const ExcInfo& info);

} // namespace Py

template <>
struct fmt::formatter<Py::ExcInfo> : fmt::formatter<fmt::string_view>
{
    template <typename Ctx>
    auto format(const Py::ExcInfo& info, Ctx& ctx) const
    {
        const std::string text = info.getFullMsg();
        return fmt::formatter<fmt::string_view>::format(text, ctx);
    }
};
