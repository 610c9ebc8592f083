#include "pyembedmodules.h"

#include "qpyconsole.h"

#include "py_module_def.h"
#include "py_object_def.h"
#include "py_utils.h"
#include "zvpy_zarvo.h"

#include <QFile>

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

struct TRedirector
{
    PyObject_HEAD
    int outputType;
};

Py::ObjectDefinition<TRedirector>& redirectorDef()
{
    static Py::ObjectDefinition<TRedirector> def("ConsoleRedirector", "ConsoleRedirector object", "redirector");
    return def;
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

// What the script writes is its own text: shown as written (the console joins the pieces
// of each stream into lines), never trimmed.
PyObject* redirector_write(TRedirector* self, PyObject* args)
{
    PyObject* text = nullptr;
    Py::ArgParseTuple(args, "U", &text);
    // Text that is not valid UTF-8 (lone surrogates) is shown with replacement marks
    // instead of failing the script's print.
    Py::ObjectRef bytes(PyUnicode_AsEncodedString(text, "utf-8", "replace"));
    if (!bytes.get())
        throw Py::PyError("write: cannot encode the text");
    if (PyBytes_GET_SIZE(bytes.get()) == 0)
        Py_RETURN_NONE;
    const QString written = QString::fromUtf8(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()));
    // Only text that shows something makes the console (on the GUI thread, which may be
    // waiting for this thread as the program ends); blank text goes to one that is there.
    QPyConsole* console = written.trimmed().isEmpty() ? QPyConsole::instance() : redirectorConsole();
    if (console)
        console->addStreamOutput(written, self->outputType);
    Py_RETURN_NONE;
}

// A flush shows the line written so far (print(..., flush=True), input()).
PyObject* redirector_flush(TRedirector*, PyObject*)
{
    if (QPyConsole* console = QPyConsole::instance())
        console->showOpenLines();
    Py_RETURN_NONE;
}

PyObject* redirector_isatty(TRedirector*, PyObject*)
{
    Py_RETURN_FALSE;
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
            ._addMethod<&console_writeLog>("writeLog", "add log to console");
        tables = true;
    }
    if (!def.created())
        def.createDef();
    return def.init(nullptr, false);
}

extern "C" PyObject* PyInit_redirector()
{
    static bool first = true;
    Py::ObjectDefinition<TRedirector>& type = redirectorDef();
    if (first) {
        type.setInitFunc([](TRedirector* self, PyObject* args, PyObject*) {
            int outputType = 0;
            Py::ArgParseTuple(args, "|i", &outputType);
            self->outputType = outputType;
        });
        type._addMethod<&redirector_write>("write", "implement the write method to redirect stdout/err")
            ._addMethod<&redirector_flush>("flush", "flush")
            ._addMethod<&redirector_isatty>("isatty", "isatty");
        first = false;
    }
    return redirectorModuleDef().init(
        [](PyObject* module) { redirectorModuleDef().addObjectType(module, redirectorDef().ready(), "ConsoleRedirector"); },
        false);
}
