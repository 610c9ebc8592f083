#include "pyembedmodules.h"

#include "qpyconsole.h"

#include "py_module_def.h"
#include "py_object_def.h"
#include "py_utils.h"
#include "zvpy_zarvo.h"

#include <QFile>

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cstring>

namespace {

// ------------------------------------------------------------------ zarvo

Py::ModuleDefinition& zarvoDef()
{
    static Py::ModuleDefinition def("zarvo", "This module provides the zarvo variable");
    return def;
}

// ------------------------------------------------------------------ console

Py::ModuleDefinition& consoleDef()
{
    static Py::ModuleDefinition def("console", "QPyConsole");
    return def;
}

// The widget work of a console function, on the GUI thread, with the interpreter lock given
// back meanwhile: the GUI thread may need it (load runs the lines it reads).
void onConsole(const std::function<void(QPyConsole*)>& work)
{
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        QPyConsole::runOnGuiThread([&] { work(QPyConsole::getInstance(nullptr, QString(), nullptr)); });
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure)
        std::rethrow_exception(failure);
}

QString fileArgument(PyObject* args)
{
    const char* name = nullptr;
    Py::ArgParseTuple(args, "s", &name);
    return QString::fromUtf8(name);
}

PyObject* console_clear(PyObject*)
{
    onConsole([](QPyConsole* c) { c->QConsole::clear(); });
    Py_RETURN_NONE;
}

PyObject* console_reset(PyObject*)
{
    onConsole([](QPyConsole* c) { c->QConsole::reset(QString()); });
    Py_RETURN_NONE;
}

PyObject* console_save(PyObject*, PyObject* args)
{
    const QString file = fileArgument(args);
    onConsole([&](QPyConsole* c) { c->saveScript(file); });
    Py_RETURN_NONE;
}

PyObject* console_load(PyObject*, PyObject* args)
{
    const QString file = fileArgument(args);
    onConsole([&](QPyConsole* c) { c->loadScript(file); });
    Py_RETURN_NONE;
}

PyObject* console_history(PyObject*, PyObject*)
{
    onConsole([](QPyConsole* c) { c->printHistory(); });
    Py_RETURN_NONE;
}

PyObject* console_quit(PyObject*, PyObject*)
{
    onConsole([](QPyConsole* c) {
        c->addOutput(QStringLiteral("Use reset() to restart the interpreter; otherwise exit your application\n"), -1);
    });
    Py_RETURN_NONE;
}

// The input() that the program's Python had before the console's: code of other threads
// (scripts, their threads) and code outside a typed command read through it.
PyObject* gPlainInput = nullptr;

// input() for typed code: it runs on the GUI thread, so the line is read in the console
// (the window answering meanwhile), not from the program's terminal.
PyObject* console_input(PyObject*, PyObject* args)
{
    PyObject* promptObject = nullptr;
    if (!PyArg_ParseTuple(args, "|O:input", &promptObject))
        return nullptr;
    QPyConsole* console = QPyConsole::instance();
    QCoreApplication* app = QCoreApplication::instance();
    if (!console || !app || QThread::currentThread() != app->thread() || !console->typedRunning()) {
        if (!gPlainInput) {
            PyErr_SetString(PyExc_RuntimeError, "input(): lost sys.stdin");
            return nullptr;
        }
        return PyObject_Call(gPlainInput, args, nullptr);
    }
    QString promptText;
    if (promptObject) {
        Py::ObjectRef text(PyObject_Str(promptObject));
        if (!text.get())
            return nullptr;
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
        if (!utf8)
            return nullptr;
        promptText = QString::fromUtf8(utf8, size);
    }
    if (PyObject* out = PySys_GetObject("stdout"); out && out != Py_None) {
        Py::ObjectRef flushed(PyObject_CallMethod(out, "flush", nullptr));
        if (!flushed.get())
            PyErr_Clear();
    }
    QString line;
    QPyConsole::LineRead read = QPyConsole::LineRead::Ended;
    Py_BEGIN_ALLOW_THREADS
    read = console->readTypedLine(promptText, &line);
    Py_END_ALLOW_THREADS
    if (read == QPyConsole::LineRead::Interrupted) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return nullptr;
    }
    if (read == QPyConsole::LineRead::Ended) {
        PyErr_SetNone(PyExc_EOFError);
        return nullptr;
    }
    const QByteArray utf8 = line.toUtf8();
    return PyUnicode_FromStringAndSize(utf8.constData(), utf8.size());
}

PyObject* console_writeLog(PyObject*, PyObject* args)
{
    const char* level = nullptr;
    const char* text = nullptr;
    Py::ArgParseTuple(args, "ss", &level, &text);
    const std::string levelName = level;
    const QString message = QString::fromUtf8(text);
    onConsole([&](QPyConsole* c) { c->writeLog(levelName.c_str(), message, false, true); });
    Py_RETURN_NONE;
}

// ------------------------------------------------------------------ redirector

// ConsoleRedirector is a text stream (a subclass of io's text stream base, so that scripts
// and libraries find what they read of sys.stdout: encoding, errors, writelines, closed,
// fileno raising UnsupportedOperation, and the rest), written in C so that a print costs
// no Python call. Its own fields follow the base's instance record, whose layout is the io
// module's: they are reached at the base's size. The type is made anew in every interpreter
// (the one it was made in owns it).
struct RedirectorFields
{
    int outputType;
    int closed;
};

Py_ssize_t gFieldsOffset = 0;
PyTypeObject* gTextBase = nullptr;

RedirectorFields* fieldsOf(PyObject* self)
{
    return reinterpret_cast<RedirectorFields*>(reinterpret_cast<char*>(self) + gFieldsOffset);
}

Py::ModuleDefinition& redirectorModuleDef()
{
    static Py::ModuleDefinition def("redirector", "Python console redirector");
    return def;
}

// The console, made on the GUI thread when none is there yet; null when none can be.
QPyConsole* redirectorConsole()
{
    QPyConsole* console = QPyConsole::instance();
    if (!console) {
        onConsole([](QPyConsole*) {});
        console = QPyConsole::instance();
    }
    return console;
}

bool refuseClosed(PyObject* self)
{
    if (!fieldsOf(self)->closed)
        return false;
    PyErr_SetString(PyExc_ValueError, "I/O operation on closed file.");
    return true;
}

// What the script writes is its own text: shown as written (the console joins the pieces
// of each stream into lines), never trimmed. Answers the characters written, as a text
// stream does.
PyObject* redirector_write(PyObject* self, PyObject* args)
{
    PyObject* text = nullptr;
    if (!PyArg_ParseTuple(args, "U:write", &text) || refuseClosed(self))
        return nullptr;
    const Py_ssize_t written = PyUnicode_GET_LENGTH(text);
    if (written == 0)
        return PyLong_FromSsize_t(0);
    try {
        if (PyUnicode_READY(text) < 0)
            return nullptr;
        QString shown;
        const int kind = PyUnicode_KIND(text);
        const void* data = PyUnicode_DATA(text);
        if (kind == PyUnicode_1BYTE_KIND) {
            // Latin-1 (ASCII among it): the characters as they are.
            shown = QString::fromLatin1(static_cast<const char*>(data), written);
        } else if (kind == PyUnicode_2BYTE_KIND &&
                   std::none_of(static_cast<const char16_t*>(data), static_cast<const char16_t*>(data) + written,
                                [](char16_t c) { return c >= 0xd800 && c < 0xe000; })) {
            shown = QString(reinterpret_cast<const QChar*>(data), written);
        } else {
            // Characters beyond 16 bits, and lone surrogates, which are shown with
            // replacement marks instead of failing the script's print.
            Py::ObjectRef bytes(PyUnicode_AsEncodedString(text, "utf-8", "replace"));
            if (!bytes.get())
                return nullptr;
            shown = QString::fromUtf8(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()));
        }
        // Only text that shows something makes the console (on the GUI thread, which may be
        // waiting for this thread as the program ends); blank text goes to one that is there.
        bool blank = true;
        for (QChar c : shown)
            if (!c.isSpace()) {
                blank = false;
                break;
            }
        QPyConsole* console = blank ? QPyConsole::instance() : redirectorConsole();
        if (console)
            console->addStreamOutput(shown, fieldsOf(self)->outputType);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    return PyLong_FromSsize_t(written);
}

// A flush shows the line written so far (print(..., flush=True), input()).
PyObject* redirector_flush(PyObject* self, PyObject*)
{
    if (refuseClosed(self))
        return nullptr;
    if (QPyConsole* console = QPyConsole::instance())
        console->showOpenLines();
    Py_RETURN_NONE;
}

PyObject* redirector_isatty(PyObject*, PyObject*)
{
    Py_RETURN_FALSE;
}

PyObject* redirector_writable(PyObject* self, PyObject*)
{
    if (refuseClosed(self))
        return nullptr;
    Py_RETURN_TRUE;
}

// Closed as any stream: what is written next raises ValueError. The base's close flushes.
PyObject* redirector_close(PyObject* self, PyObject*)
{
    if (fieldsOf(self)->closed)
        Py_RETURN_NONE;
    Py::ObjectRef close(PyObject_GetAttrString(reinterpret_cast<PyObject*>(gTextBase), "close"));
    if (!close.get())
        return nullptr;
    Py::ObjectRef done(PyObject_CallOneArg(close.get(), self));
    fieldsOf(self)->closed = 1;
    return done.get() ? Py_NewRef(Py_None) : nullptr;
}

PyObject* redirector_closed(PyObject* self, void*)
{
    return PyBool_FromLong(fieldsOf(self)->closed);
}

PyObject* redirector_encoding(PyObject*, void*)
{
    return PyUnicode_FromString("utf-8");
}

PyObject* redirector_errors(PyObject*, void*)
{
    return PyUnicode_FromString("replace");
}

// Every line is shown once it ends.
PyObject* redirector_lineBuffering(PyObject*, void*)
{
    Py_RETURN_TRUE;
}

int redirector_init(PyObject* self, PyObject* args, PyObject* kwargs)
{
    int outputType = 0;
    static const char* keywords[] = {"outputType", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i:ConsoleRedirector", const_cast<char**>(keywords), &outputType))
        return -1;
    fieldsOf(self)->outputType = outputType;
    fieldsOf(self)->closed = 0;
    return 0;
}

void redirector_dealloc(PyObject* self)
{
    // A heap type is held by each of its instances.
    PyTypeObject* type = Py_TYPE(self);
    gTextBase->tp_dealloc(self);
    Py_DECREF(type);
}

PyMethodDef gRedirectorMethods[] = {
    {"write", &redirector_write, METH_VARARGS, "implement the write method to redirect stdout/err"},
    {"flush", &redirector_flush, METH_VARARGS, "flush"},
    {"isatty", &redirector_isatty, METH_VARARGS, "isatty"},
    {"writable", &redirector_writable, METH_NOARGS, "True: the console is written to"},
    {"close", &redirector_close, METH_NOARGS, "Closes the stream: writing to it afterwards raises ValueError"},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef gRedirectorGetSet[] = {
    {"closed", &redirector_closed, nullptr, "True once closed", nullptr},
    {"encoding", &redirector_encoding, nullptr, "The encoding of the text shown: utf-8", nullptr},
    {"errors", &redirector_errors, nullptr, "Characters that cannot be encoded are replaced", nullptr},
    {"line_buffering", &redirector_lineBuffering, nullptr, "True: each line is shown once it ends", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The type for the running interpreter; a new reference.
PyObject* makeRedirectorType()
{
    Py::ObjectRef io(PyImport_ImportModule("_io"));
    if (!io.get())
        throw Py::PyError("Cannot import _io");
    Py::ObjectRef base(PyObject_GetAttrString(io.get(), "_TextIOBase"));
    if (!base.get() || !PyType_Check(base.get()))
        throw Py::PyError("Cannot find _io._TextIOBase");
    gTextBase = reinterpret_cast<PyTypeObject*>(base.get());
    gFieldsOffset = (gTextBase->tp_basicsize + Py_ssize_t(alignof(RedirectorFields)) - 1) /
                    Py_ssize_t(alignof(RedirectorFields)) * Py_ssize_t(alignof(RedirectorFields));
    static char doc[] = "ConsoleRedirector object";
    PyType_Slot slots[] = {{Py_tp_doc, doc},
                           {Py_tp_init, reinterpret_cast<void*>(&redirector_init)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(&redirector_dealloc)},
                           {Py_tp_methods, gRedirectorMethods},
                           {Py_tp_getset, gRedirectorGetSet},
                           {0, nullptr}};
    PyType_Spec spec{"redirector.ConsoleRedirector", int(gFieldsOffset + Py_ssize_t(sizeof(RedirectorFields))), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    Py::ObjectRef bases(PyTuple_Pack(1, base.get()));
    PyObject* type = bases.get() ? PyType_FromSpecWithBases(&spec, bases.get()) : nullptr;
    if (!type)
        throw Py::PyError("Cannot make the type ConsoleRedirector");
    // What checks for io's text streams (isinstance(sys.stdout, io.TextIOBase)) counts it.
    Py::ObjectRef pyio(PyImport_ImportModule("io"));
    Py::ObjectRef textBase(pyio.get() ? PyObject_GetAttrString(pyio.get(), "TextIOBase") : nullptr);
    Py::ObjectRef registered(textBase.get() ? PyObject_CallMethod(textBase.get(), "register", "O", type) : nullptr);
    if (!registered.get())
        PyErr_Clear();
    // The base is kept alive by the type.
    return type;
}

} // namespace

extern "C" PyObject* PyInit_zarvo()
{
    return zarvoDef().init(
        [](PyObject* module) {
            PyObject* zarvo = zvpy::zvpy_initializeZarvoApiAndGetZarvoObj(gZarvo);
            if (!zarvo)
                throw Py::PyError("Cannot create the zarvo object");
            Py::module::add_object(module, "zarvo", zarvo, false);
        },
        false);
}

extern "C" PyObject* PyInit_console()
{
    static bool tables = false;
    Py::ModuleDefinition& def = consoleDef();
    if (!tables) {
        def._addMethod<&console_clear>("clear", "clears the console")
            ._addMethod<&console_reset>("reset", "reset the interpreter and clear the console")
            ._addMethod<&console_save>("save", "save commands up to now in given file")
            ._addMethod<&console_load>("load", "load commands from given file")
            ._addMethod<&console_history>("history", "shows the history")
            ._addMethod<&console_quit>("quit", "print information about quitting")
            ._addMethod<&console_input>("input", "reads a line typed in the console")
            ._addMethod<&console_writeLog>("writeLog", "add log to console");
        tables = true;
    }
    if (!def.created())
        def.createDef();
    return def.init(
        [](PyObject*) {
            // Taken before the console puts its own into builtins (never one of its own).
            Py::ObjectRef current(PyObject_GetAttrString(PyEval_GetBuiltins(), "input"));
            if (!current.get()) {
                PyErr_Clear();
                return;
            }
            Py::ObjectRef owner(PyObject_GetAttrString(current.get(), "__module__"));
            if (!owner.get())
                PyErr_Clear();
            const char* ownerName = owner.get() && PyUnicode_Check(owner.get()) ? PyUnicode_AsUTF8(owner.get()) : nullptr;
            if (ownerName && std::strcmp(ownerName, "console") == 0)
                return;
            // One reference, given back by the console's own interpreter before it ends
            // (releaseEmbeddedModuleObjects); a restarted interpreter must not free what the
            // ended one made, so one of a Python the console does not own is kept for good.
            Py_INCREF(current.get());
            gPlainInput = current.get();
        },
        false);
}

void releaseEmbeddedModuleObjects() { Py_CLEAR(gPlainInput); }

extern "C" PyObject* PyInit_redirector()
{
    return redirectorModuleDef().init(
        [](PyObject* module) {
            PyObject* type = makeRedirectorType();
            if (PyModule_AddObject(module, "ConsoleRedirector", type) < 0) {
                Py_DECREF(type);
                throw Py::PyError("Cannot add object");
            }
        },
        false);
}
