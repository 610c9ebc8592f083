// The exception family, captured Python errors, failure records and the two name tables.
#include "embed_env.h"
#include "py_exceptions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

namespace {

using Py::ExcInfo;

// Runs code that must fail and leaves its error pending.
void failWith(const std::string& code)
{
    // The ASSERT macros return only from this helper, which is why it returns void; the calling
    // test goes on even if one fails.
    Py::ObjectRef result(runPython(code));
    ASSERT_EQ(result.get(), nullptr);
    ASSERT_TRUE(PyErr_Occurred());
}

TEST(Exceptions, CodeSuffixOnlyForShownCodes)
{
    struct Case
    {
        int rc;
        const char* expected;
    };
    // Neither 0 nor NO_RC is shown. INT_MIN + 1 is an ordinary code, so the exclusion covers the
    // single value NO_RC and not a range of very small numbers.
    const Case cases[] = {{-5, "Failed, (rc: -5)"},
                          {0, "Failed"},
                          {Py::NO_RC, "Failed"},
                          {INT_MIN + 1, "Failed, (rc: -2147483647)"},
                          {1005, "Failed, (rc: 1005)"}};
    for (const Case& c : cases) {
        Py::ValueError e("Failed", c.rc);
        EXPECT_STREQ(e.what(), c.expected) << c.rc;
        // rc() returns the code even when the text leaves it out.
        EXPECT_EQ(e.rc(), c.rc);
    }
    // Passing a stored location makes the expected line known; otherwise it would be that of the
    // constructor call.
    const auto here = Py::source_location::current();
    Py::TypeError located(std::string("where"), Py::NO_RC, here);
    EXPECT_EQ(located.location().line(), here.line());
    EXPECT_STREQ(located.className(), "TypeError");
    EXPECT_STREQ(Py::BaseException("b").className(), "BaseException");
}

TEST(Exceptions, ClassNamesAndPythonTypes)
{
    // Several names share one Python type: InternalError, StatusError and ConvertError all become
    // RuntimeError. The lower-case names are those of the standard C++ classes.
    const std::pair<const char*, PyObject*> cases[] = {
        {"BaseException", PyExc_BaseException}, {"Exception", PyExc_Exception},
        {"SystemError", PyExc_SystemError},     {"AssertionError", PyExc_AssertionError},
        {"InternalError", PyExc_RuntimeError},  {"StatusError", PyExc_RuntimeError},
        {"UnknownError", PyExc_AttributeError}, {"RuntimeError", PyExc_RuntimeError},
        {"ConvertError", PyExc_RuntimeError},   {"ParseAttrError", PyExc_AttributeError},
        {"AttributeError", PyExc_AttributeError}, {"KeyError", PyExc_KeyError},
        {"IndexError", PyExc_IndexError},       {"ValueError", PyExc_ValueError},
        {"TypeError", PyExc_TypeError},         {"NameError", PyExc_NameError},
        {"exception", PyExc_Exception},         {"runtime_error", PyExc_RuntimeError},
        {"invalid_argument", PyExc_AttributeError}, {"out_of_range", PyExc_ValueError},
        {"range_error", PyExc_ValueError},      {"length_error", PyExc_ValueError},
        {"overflow_error", PyExc_RuntimeError},
    };
    // Equals the number of cases above, so a name added to the table fails here until it gets a
    // case.
    EXPECT_EQ(Py::_str_to_PyExcetionType().size(), 23u);
    for (auto [name, type] : cases)
        EXPECT_EQ(Py::getExceptionType(name), type) << name;
    // Only the table's names are known, not every Python exception. PyError is left out of it, and
    // null is accepted.
    EXPECT_EQ(Py::getExceptionType("ZeroDivisionError"), nullptr);
    EXPECT_EQ(Py::getExceptionType("PyError"), nullptr);
    EXPECT_EQ(Py::getExceptionType(nullptr), nullptr);
}

// What a rethrow of a record with that type name throws.
std::string rethrownClass(const ExcInfo& info, std::string* message = nullptr, int* rc = nullptr)
{
    try {
        // Framework exceptions are also std::exceptions, so their handler must come first;
        // otherwise className() and the code would be lost.
        Py::rethrowExcInfo(info);
    } catch (const Py::BaseException& e) {
        if (message)
            *message = e.what();
        if (rc)
            *rc = e.rc();
        return e.className();
    } catch (const std::exception& e) {
        if (message)
            *message = e.what();
        // typeid on a reference to a polymorphic class gives the class really thrown, so a
        // runtime_error is told from a range_error.
        return typeid(e).name();
    }
    return "nothing";
}

TEST(Exceptions, RethrowByName)
{
    // The 17 framework names and 6 standard names below make up the 23. Unlike the table of Python
    // types it has PyError and TbError, but neither NameError nor "exception".
    EXPECT_EQ(Py::_STR_TO_EXC().size(), 23u);
    const char* framework[] = {"BaseException",  "Exception",      "SystemError",    "AssertionError",
                               "InternalError",  "StatusError",    "UnknownError",   "RuntimeError",
                               "ConvertError",   "ParseAttrError", "AttributeError", "KeyError",
                               "IndexError",     "ValueError",     "TypeError",      "PyError",
                               "TbError"};
    for (const char* name : framework) {
        ExcInfo info;
        info.typeName = name;
        info.message = "captured";
        // The code comes back through rc() while the message stays "captured": a rethrow does not
        // add ", (rc: -7)" to it.
        info.rc = -7;
        std::string message;
        int rc = 0;
        EXPECT_EQ(rethrownClass(info, &message, &rc), name);
        EXPECT_EQ(message, "captured") << name;
        EXPECT_EQ(rc, -7) << name;
    }
    const std::pair<const char*, const char*> standard[] = {
        {"runtime_error", typeid(std::runtime_error).name()},   {"invalid_argument", typeid(std::invalid_argument).name()},
        {"out_of_range", typeid(std::out_of_range).name()},     {"range_error", typeid(std::range_error).name()},
        {"length_error", typeid(std::length_error).name()},     {"overflow_error", typeid(std::overflow_error).name()},
    };
    // Standard exceptions carry no code, so only class and text are compared.
    for (auto [name, cls] : standard) {
        ExcInfo info;
        info.typeName = name;
        info.message = "std text";
        std::string message;
        EXPECT_EQ(rethrownClass(info, &message), cls);
        EXPECT_EQ(message, "std text");
    }
}

TEST(Exceptions, RethrowOfAnUnknownNameThrowsTheGeneralException)
{
    // "exception" and "NameError" have a Python type in the other table but no class to rethrow,
    // so they fall back to Exception too. Message and code survive the change of class.
    for (const char* name : {"ZeroDivisionError", "St9exception", "exception", "NameError", ""}) {
        ExcInfo info;
        info.typeName = name;
        info.message = "kept text";
        info.rc = -1005;
        std::string message;
        int rc = 0;
        EXPECT_EQ(rethrownClass(info, &message, &rc), "Exception") << name;
        EXPECT_EQ(message, "kept text");
        EXPECT_EQ(rc, -1005);
    }
}

TEST(Exceptions, RethrowKeepsTheCapturedMessage)
{
    ExcInfo info;
    try {
        throw Py::ValueError("Failed", -5);
    } catch (...) {
        // Null makes getExceptionInfo look at the exception being handled, so this call belongs
        // inside the handler.
        info = Py::getExceptionInfo(nullptr);
    }
    // The code appears twice: once in the suffix that the constructor put into the message, and
    // once from the record's own rc field.
    EXPECT_EQ(info.getMsg(), "ValueError: Failed, (rc: -5), rc: -5");
    std::string message;
    EXPECT_EQ(rethrownClass(info, &message), "ValueError");
    // The captured message carries its suffix already; none is added twice.
    EXPECT_EQ(message, "Failed, (rc: -5)");
}

TEST(Exceptions, CapturedPyErrorAndTbErrorComeBackAsThemselves)
{
    failWith("raise KeyError('k')");
    // Takes the pending error into a record, which the PyError below then carries.
    Py::LastErrInfo fetched = Py::getLastError(false, false);
    ExcInfo fromPyError;
    try {
        throw Py::PyError("api failed", Py::NO_RC, fetched);
    } catch (const std::exception& e) {
        fromPyError = Py::getExceptionInfo(&e);
    }
    EXPECT_TRUE(fromPyError.isPyError);
    EXPECT_EQ(fromPyError.typeName, "PyError");
    // The captured Python error is added in brackets because its text differs from that of the
    // PyError around it.
    EXPECT_EQ(fromPyError.getMsg(), "PyError: api failed (PyErr: KeyError: 'k')");
    try {
        Py::rethrowExcInfo(fromPyError);
    } catch (const Py::PyError& e) {
        // Compared by address: the rethrown exception holds the very same Python objects, not new
        // ones with equal text.
        EXPECT_EQ(e.error.type.get(), PyExc_KeyError);
        EXPECT_EQ(e.error.value.get(), fetched.value.get());
    }

    ExcInfo fromTbError;
    try {
        // Wraps the first record. Its full message becomes the traceback of the outer record, and
        // the captured Python error is handed on through both levels.
        throw Py::TbError("outer", fromPyError);
    } catch (const std::exception& e) {
        fromTbError = Py::getExceptionInfo(&e);
    }
    EXPECT_EQ(fromTbError.typeName, "TbError");
    EXPECT_TRUE(fromTbError.isPyError);
    EXPECT_EQ(fromTbError.traceback, fromPyError.getMsg());
    EXPECT_EQ(fromTbError.pyError.type.get(), PyExc_KeyError);
    try {
        Py::rethrowExcInfo(fromTbError);
    } catch (const Py::TbError& e) {
        EXPECT_STREQ(e.what(), "outer");
        EXPECT_EQ(e.info.typeName, "TbError");
        EXPECT_EQ(e.info.traceback, fromPyError.getMsg());
    }
}

TEST(Exceptions, ExceptionInfoOfEachOrigin)
{
    // Called outside any handler, so there is no exception to describe: the type name is empty and
    // no native stack is taken.
    ExcInfo none = Py::getExceptionInfo(nullptr);
    EXPECT_EQ(none.getMsg(), ": Unknown exception");
    EXPECT_TRUE(none.traceback.empty());

    ExcInfo unknown;
    try {
        throw 42;
    } catch (...) {
        // Same text as without an exception, but here something was thrown, so the native stack is
        // recorded as the traceback.
        unknown = Py::getExceptionInfo(nullptr);
    }
    EXPECT_EQ(unknown.message, "Unknown exception");
    EXPECT_EQ(unknown.typeName, "");
    EXPECT_FALSE(unknown.traceback.empty());

    // For a standard exception the record takes its code from errno, so errno gets a known value
    // first.
    errno = EACCES;
    std::runtime_error standard("plain");
    ExcInfo fromStd = Py::getExceptionInfo(&standard);
    EXPECT_EQ(fromStd.typeName, Py::standardExceptionName());
    // The mangled name of std::exception is used for each standard exception, here a
    // runtime_error; the concrete class is not recorded.
    EXPECT_EQ(fromStd.typeName, "St9exception");
    EXPECT_EQ(fromStd.rc, EACCES);
    EXPECT_EQ(fromStd.getMsg(), fmt::format("St9exception: plain, rc: {}", EACCES));

    const auto here = Py::source_location::current();
    Py::IndexError own("out", 3, here);
    ExcInfo fromOwn = Py::getExceptionInfo(&own);
    EXPECT_EQ(fromOwn.typeName, "IndexError");
    EXPECT_EQ(fromOwn.location.line(), here.line());
    // "out, (rc: 3)" is the exception's own message; the second "rc: 3" comes from the record, and
    // the location ends the line.
    EXPECT_EQ(fromOwn.getFullMsg(), fmt::format("IndexError: out, (rc: 3), rc: 3 (File: {}:{}:{} - {})",
                                                here.file_name(), here.line(), here.column(), here.function_name()));
    // Formatting and joining both give the full message, location included.
    EXPECT_EQ(fmt::format("{}", fromOwn), fromOwn.getFullMsg());
    EXPECT_EQ(StdString::join(" ", "x", fromOwn).str(), "x " + fromOwn.getFullMsg());

    ExcInfo empty;
    // Even an empty record keeps the fixed parts: the colon after the missing type name and a
    // location of zeros.
    EXPECT_EQ(empty.getFullMsg(), ":  (File: :0:0 - )");
    empty.traceback = "tb";
    EXPECT_EQ(empty.getFullMsg(), ":  (File: :0:0 - )\nTraceback:\ntb");
}

TEST(Exceptions, IsPyErrWhenThePythonTextIsTheSame)
{
    ExcInfo info;
    info.isPyError = true;
    info.typeName = "KeyError";
    info.message = "'k'";
    info.pyError.typeName = "KeyError";
    info.pyError.message = "'k'";
    // Type and message equal those of the Python error, so a short mark replaces the repeated
    // text.
    EXPECT_EQ(info.getMsg(), "KeyError: 'k' (is PyErr)");
    // With a code the text becomes "KeyError: 'k', rc: -3" and no longer equals the Python error's
    // "KeyError: 'k'", so both are written out.
    info.rc = -3;
    EXPECT_EQ(info.getMsg(), "KeyError: 'k', rc: -3 (PyErr: KeyError: 'k')");
}

TEST(Traceback, NothingPending)
{
    ASSERT_FALSE(PyErr_Occurred());
    ExcInfo info = Py::getTraceback(false);
    // With nothing pending the record is filled with placeholders and the code -1005, and no
    // traceback is made.
    EXPECT_EQ(info.typeName, "<unknown exception type>");
    EXPECT_EQ(info.message, "<unknown exception data>");
    EXPECT_EQ(info.rc, -1005);
    EXPECT_TRUE(info.traceback.empty());
    EXPECT_EQ(info.getMsg(), "<unknown exception type>: <unknown exception data>, rc: -1005");
}

TEST(Traceback, PythonErrorWithItsTraceback)
{
    failWith("def f():\n    return 1 / 0\nf()\n");
    ExcInfo info = Py::getTraceback(true);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_TRUE(info.pyError.cleared);
    // The code -1005 makes the two texts differ, so the Python error is repeated in brackets.
    EXPECT_EQ(info.getMsg(), "ZeroDivisionError: division by zero, rc: -1005 (PyErr: ZeroDivisionError: division by zero)");
    // Only the start, one frame and the end are checked, because Python versions differ in the
    // lines between them.
    EXPECT_EQ(info.traceback.rfind("Traceback (most recent call last):\n", 0), 0u) << info.traceback;
    EXPECT_NE(info.traceback.find("line 2, in f"), std::string::npos);
    EXPECT_TRUE(info.traceback.ends_with("ZeroDivisionError: division by zero\n"));
    // The record holds the error's objects itself, so the text can be made again after the
    // interpreter's error is cleared.
    EXPECT_EQ(Py::getTracebackText(info.pyError), info.traceback);
    // Frames run from the outermost call to the place of the error, each closed by "; ".
    EXPECT_EQ(Py::getTracebackFrameText(info.pyError.traceback.get()), "at <module> (<string>:3); at f (<string>:2); ");
    EXPECT_EQ(Py::getTracebackFrameText(Py_None), "");
    EXPECT_EQ(Py::getTracebackFrameText(nullptr), "");
    EXPECT_EQ(Py::getTracebackText(nullptr, nullptr, nullptr), "");
}

TEST(Traceback, UnformattableTracebackIsLeftEmpty)
{
    Py::ObjectRef globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    // None in sys.modules makes every import of that module fail, so the traceback cannot be
    // formatted. The old entry is saved for the end of the test.
    Py::ObjectRef setup(runPython("import sys\nsaved = sys.modules.get('traceback')\nsys.modules['traceback'] = None\n",
                                  globals.get()));
    ASSERT_TRUE(setup.get());
    failWith("1 / 0");
    ExcInfo info = Py::getTraceback(false);
    // Neither the original error nor the one from the failed import may stay pending; the type
    // name is still recorded.
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_TRUE(info.traceback.empty());
    EXPECT_EQ(info.typeName, "ZeroDivisionError");
    Py::ObjectRef restore(runPython("sys.modules['traceback'] = saved\n", globals.get()));
    ASSERT_TRUE(restore.get());
}

TEST(LastError, FetchClearAndMessage)
{
    failWith("raise ValueError('bad value')");
    Py::LastErrInfo info = Py::getLastError(true, false);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_TRUE(info.cleared);
    EXPECT_EQ(info.typeName, "ValueError");
    EXPECT_EQ(info.message, "bad value");
    // The value is an exception instance, not just the text that the error was raised with.
    EXPECT_TRUE(PyExceptionInstance_Check(info.value.get()));

    // Restored as it was.
    info.raiseException();
    // raiseException made the error pending again. Called with false, getLastError still takes it
    // out, as the "nothing pending" call below shows.
    Py::LastErrInfo again = Py::getLastError(false, false);
    EXPECT_EQ(again.value.get(), info.value.get());

    // Nothing pending.
    Py::LastErrInfo nothing = Py::getLastError(false, false);
    EXPECT_EQ(nothing.typeName, "UnknownError");
    EXPECT_EQ(nothing.message, "unknown message");

    // A value whose str() fails.
    Py::ObjectRef globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    Py::ObjectRef made(runPython("class E(Exception):\n    def __str__(self):\n        raise RuntimeError()\ne = E()\n",
                                 globals.get()));
    ASSERT_TRUE(made.get());
    // PyDict_GetItemString returns a borrowed reference, so globals must outlive this use. The
    // error raised by __str__ is swallowed, and a null value gives the same placeholder.
    EXPECT_EQ(Py::getErrorMsg(PyDict_GetItemString(globals.get(), "e")), "unknown message");
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(Py::getErrorMsg(nullptr), "unknown message");
}

TEST(LastError, RecordsGiveBackEveryReference)
{
    Py::ObjectRef globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    Py::ObjectRef made(runPython("class E(Exception):\n    pass\nerr = E('x')\n", globals.get()));
    ASSERT_TRUE(made.get());
    PyObject* type = PyDict_GetItemString(globals.get(), "E");
    PyObject* value = PyDict_GetItemString(globals.get(), "err");
    // Counted before the loop and compared after it, when all records made inside are destroyed.
    // Ten rounds make even one lost reference per round plain.
    const Py_ssize_t typeCount = Py_REFCNT(type);
    const Py_ssize_t valueCount = Py_REFCNT(value);
    for (int i = 0; i < 10; ++i) {
        PyErr_SetObject(type, value);
        ExcInfo info;
        try {
            throw Py::PyError("failed", Py::NO_RC, Py::getLastError(false, false));
        } catch (const std::exception& e) {
            info = Py::getExceptionInfo(&e);
        }
        // Copies the record so that the references taken by copying are checked as well.
        ExcInfo copy = info;
        // Puts the error back into the interpreter, which then holds references of its own; the
        // clear below gives them up.
        info.pyError.raiseException();
        PyErr_Clear();
    }
    EXPECT_EQ(Py_REFCNT(type), typeCount);
    EXPECT_EQ(Py_REFCNT(value), valueCount);
}

// An error shown as an uncaught exception is, with sys.stderr replaced by a list: a
// SystemExit is one line with its code and ends nothing; anything else is the traceback.
TEST(PrintPending, SystemExitIsALineAndTheInterpreterGoesOn)
{
    Py::ObjectRef globals(PyDict_New());
    // sink stays reachable in globals, so its text can be read after sys.stderr is put back.
    Py::ObjectRef setup(runPython("import sys\nclass Sink:\n    def __init__(self): self.parts = []\n"
                                  "    def write(self, text): self.parts.append(text)\n"
                                  "    def flush(self): pass\n"
                                  "saved, sink = sys.stderr, Sink()\nsys.stderr = sink\n",
                                  globals.get()));
    ASSERT_TRUE(setup.get());
    struct Case
    {
        const char* raise;
        bool systemExit;
        int code;
        const char* shown;
    };
    // A missing or None exit value gives code 0, and a text gives 1 and is printed itself. For an
    // error that is no exit the code must stay at -1.
    const Case cases[] = {
        {"raise SystemExit(3)", true, 3, "SystemExit: 3\n"},
        {"import sys\nsys.exit()", true, 0, "SystemExit: 0\n"},
        {"raise SystemExit(None)", true, 0, "SystemExit: 0\n"},
        {"raise SystemExit('leaving now')", true, 1, "SystemExit: leaving now\n"},
        {"raise ValueError('not an exit')", false, -1, "ValueError: not an exit\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raise);
        Py::ObjectRef cleared(runPython("sink.parts.clear()\n", globals.get()));
        failWith(c.raise);
        // Starts at -1, so the test can tell whether printPendingError wrote to it.
        int code = -1;
        EXPECT_EQ(Py::printPendingError(&code), c.systemExit);
        EXPECT_FALSE(PyErr_Occurred());
        EXPECT_EQ(code, c.code);
        Py::ObjectRef joined(runPython("written = ''.join(sink.parts)\n", globals.get()));
        ASSERT_TRUE(joined.get());
        const std::string written = PyUnicode_AsUTF8(PyDict_GetItemString(globals.get(), "written"));
        // An "ends with" test, since the traceback comes before the last line of a ValueError. The
        // size is checked first because the unsigned subtraction would wrap on a shorter text.
        EXPECT_TRUE(written.size() >= std::strlen(c.shown) &&
                    written.compare(written.size() - std::strlen(c.shown), std::string::npos, c.shown) == 0)
            << written;
        // An exit that really took place would have finalized the interpreter.
        EXPECT_TRUE(Py_IsInitialized());
    }
    // A hook that raises SystemExit itself ends nothing either: the standard display shows
    // the error.
    Py::ObjectRef hooked(runPython("sys.excepthook = lambda *a: sys.exit(9)\nsink.parts.clear()\n", globals.get()));
    ASSERT_TRUE(hooked.get());
    failWith("raise KeyError('hooked')");
    // False, because the pending error was a KeyError; the SystemExit raised by the hook does not
    // change the answer.
    EXPECT_FALSE(Py::printPendingError());
    EXPECT_FALSE(PyErr_Occurred());
    Py::ObjectRef joined(runPython("written = ''.join(sink.parts)\nsys.excepthook = sys.__excepthook__\n",
                                   globals.get()));
    ASSERT_TRUE(joined.get());
    // Searched for anywhere, because the standard display may write more than this error.
    EXPECT_NE(std::string(PyUnicode_AsUTF8(PyDict_GetItemString(globals.get(), "written"))).find("KeyError: 'hooked'"),
              std::string::npos);
    EXPECT_TRUE(Py_IsInitialized());

    // Nothing pending: nothing written.
    Py::ObjectRef cleared(runPython("sink.parts.clear()\n", globals.get()));
    // The code pointer may be left out, and with nothing pending the result is false.
    EXPECT_FALSE(Py::printPendingError());
    Py::ObjectRef counted(runPython("count = len(sink.parts)\n", globals.get()));
    ASSERT_TRUE(counted.get());
    EXPECT_EQ(PyLong_AsLong(PyDict_GetItemString(globals.get(), "count")), 0);
    Py::ObjectRef restore(runPython("sys.stderr = saved\n", globals.get()));
    ASSERT_TRUE(restore.get());
}

// A stream or a hook that replaces itself while the error is shown (sys.stderr's write puts
// the old stream back, sys.excepthook puts the standard hook back) and so drops the last
// reference to itself: the printer holds each until it is done with it, so the stream's flush
// still reaches it and each goes only afterwards.
TEST(PrintPending, StreamAndHookThatReplaceThemselvesLiveUntilDone)
{
    Py::ObjectRef globals(PyDict_New());
    // Each object notes its own end through __del__, so the order in events shows whether it went
    // before or after its last use.
    Py::ObjectRef setup(runPython("import sys\nevents = []\n"
                                  "class Once:\n"
                                  "    def write(self, text):\n"
                                  "        events.append('write')\n"
                                  "        sys.stderr = saved\n"
                                  "    def flush(self): events.append('flush')\n"
                                  "    def __del__(self): events.append('stream gone')\n"
                                  "class Hook:\n"
                                  "    def __call__(self, *args):\n"
                                  "        events.append('hook')\n"
                                  "        sys.excepthook = sys.__excepthook__\n"
                                  "    def __del__(self): events.append('hook gone')\n"
                                  "saved = sys.stderr\n",
                                  globals.get()));
    ASSERT_TRUE(setup.get());
    struct Case
    {
        const char* install;
        const char* raise;
        bool systemExit;
        const char* events;
    };
    // In the first case write puts the old stream back, which drops sys.stderr's reference; flush
    // still arrives, and only then is the stream gone. The hook does the same to itself within its
    // single call.
    const Case cases[] = {
        {"sys.stderr = Once()\n", "raise SystemExit(4)", true, "write,flush,stream gone"},
        {"sys.excepthook = Hook()\n", "raise ValueError('hooked once')", false, "hook,hook gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raise);
        // The list is shared by both cases, so it is emptied before the new object is installed.
        Py::ObjectRef installed(runPython(std::string("events.clear()\n") + c.install, globals.get()));
        ASSERT_TRUE(installed.get());
        failWith(c.raise);
        EXPECT_EQ(Py::printPendingError(), c.systemExit);
        EXPECT_FALSE(PyErr_Occurred());
        // Read only after the printer has returned, so the "gone" entries made when it let go of
        // its references are included.
        Py::ObjectRef joined(runPython("shown = ','.join(events)\n", globals.get()));
        ASSERT_TRUE(joined.get());
        EXPECT_EQ(std::string(PyUnicode_AsUTF8(PyDict_GetItemString(globals.get(), "shown"))), c.events);
    }
    // Puts both back even if a case did not replace itself, so later output does not go to the
    // test's objects.
    Py::ObjectRef restore(runPython("sys.stderr = saved\nsys.excepthook = sys.__excepthook__\n", globals.get()));
    ASSERT_TRUE(restore.get());
}

} // namespace
