// The Application object: the process's QApplication as scripts see it. App() creates the
// Qt application (the module then owns it) or, in a host that already runs one, the module
// wraps that one without owning it. At most one Application object is current at a time.
#include "pyforma.h"

#include "_pyforma"
#include "py_guicalls.h"

#include "eventfilter.h"
#include "py_sequence.h"
#include "py_utils.h"
#include "numberfields.h"
#include "wheelguard.h"
#include "windowfit.h"

#include <QThread>
#include <QCoreApplication>

#include <stdexcept>
#include <string>
#include <vector>

void (*pyforma_initStepHook)(PyObject* module) = nullptr;

namespace {

// Only touched with the GIL held.
TApplication* pyTApplication = nullptr;
// The interpreter generation the current object was made in: an object of an interpreter
// that has been finalized since is forgotten, never handed out again.
unsigned pyTApplicationGeneration = 0;

// The Qt application that App() created, and what it was given: Qt refers to the argument
// count and vector (and their texts) for as long as the application lives, which is until
// the process ends.
QApplication* createdApplication = nullptr;
int qtArgc = 0;
std::vector<std::string> qtArgTexts;
std::vector<char*> qtArgv;

QApplication* createApplication(PyObject* list)
{
    // Every element is converted before anything is created: a refused one leaves no
    // application behind.
    std::vector<std::string> texts;
    if (list) {
        const Py::FrozenItems items(list);
        texts.reserve(static_cast<size_t>(items.size()));
        for (Py_ssize_t i = 0; i < items.size(); ++i)
            texts.push_back(pyformaText(items[i]));
    }
    qtArgTexts = std::move(texts);
    qtArgv.clear();
    for (std::string& text : qtArgTexts)
        qtArgv.push_back(text.data());
    qtArgv.push_back(nullptr);
    qtArgc = static_cast<int>(qtArgTexts.size());
    createdApplication = new QApplication(qtArgc, qtArgv.data());
    installWindowFit(createdApplication);
    installWheelGuard(createdApplication);
    installDecimalFields(createdApplication);
    return createdApplication;
}

// Whether scripts own the application: App() made it, or the module that created it for
// scripts says so.
bool ownedByScripts(QApplication* application)
{
    return application == createdApplication || application->property(kScriptsOwnApplication).toBool();
}

} // namespace

namespace {

// The code of a SystemExit out of a callback that ended (or is to end) the scripts' loop;
// GIL held.
bool callbackExitPending = false;
int callbackExitCode = 0;
// It ended a running loop (rather than coming while none ran).
bool callbackExitInLoop = false;

} // namespace

void pyforma_detail::reportCallbackFailure()
{
    if (!PyErr_Occurred())
        return;
    QCoreApplication* running = QCoreApplication::instance();
    auto* application = qobject_cast<QApplication*>(running);
    if (PyErr_ExceptionMatches(PyExc_SystemExit) && application && ownedByScripts(application)) {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        const int code = Py::systemExitCode(value);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        PyErr_Clear();
        pyformaLogger->log(Py::Log::DEBUG, "A callback called sys.exit({}): the loop ends", code);
        callbackExitPending = true;
        callbackExitCode = code;
        callbackExitInLoop = QThread::currentThread()->loopLevel() > 0;
        // Callbacks run on the GUI thread: the loop running there ends.
        QCoreApplication::exit(code);
        return;
    }
    Py::printPendingError();
}

bool pyforma_detail::takeCallbackExit(int* code, CallbackExitAt at)
{
    if (!callbackExitPending)
        return false;
    if (at == CallbackExitAt::Events && callbackExitInLoop)
        return false;
    callbackExitPending = false;
    if (at == CallbackExitAt::LoopStart && callbackExitInLoop)
        return false;
    if (code)
        *code = callbackExitCode;
    return true;
}

PyObject* pyforma_detail::raiseCallbackExit(int code)
{
    PyObject* value = PyLong_FromLong(code);
    if (value) {
        PyErr_SetObject(PyExc_SystemExit, value);
        Py_DECREF(value);
    }
    return nullptr;
}

std::string pyformaText(PyObject* item)
{
    if ((PyUnicode_Check(item) && PyUnicode_GET_LENGTH(item) == 0) || (PyBytes_Check(item) && PyBytes_GET_SIZE(item) == 0))
        return std::string();
    return Py::stringAsString(item);
}

TApplication* getPyApp()
{
    if (pyTApplication && pyTApplicationGeneration != Py::_interpreterGeneration)
        pyTApplication = nullptr;
    return pyTApplication;
}

TApplication* initApplication(QApplication* application, bool isMain)
{
    if (!application)
        throw std::runtime_error("app is NULL");
    if (TApplication* current = getPyApp()) {
        Py_INCREF(reinterpret_cast<PyObject*>(current));
        return current;
    }
    PyObject* object = _app.init(
        nullptr,
        [application, isMain](PyObject*, TApplication* self) {
            self->app = application;
            self->worker = nullptr;
            self->isMain = isMain;
            pyTApplication = self;
            pyTApplicationGeneration = Py::_interpreterGeneration;
        },
        false);
    return reinterpret_cast<TApplication*>(object);
}

void check_main_app(TApplication* self, const char* text)
{
    if (self && self->isMain)
        return;
    throw Py::Exception(text ? text : "Application is created");
}

void clearPyApp(TApplication* self)
{
    if (pyTApplication == self)
        pyTApplication = nullptr;
}

void Application_pydealloc(TApplication* self)
{
    if (self->isMain) {
        pyformaReleaseWorker(self);
        QCoreApplication::quit();
    }
    if (self->app)
        EventFilter<QApplication>::getInstance()->_removeHandler(self->app);
    PyObject* object = reinterpret_cast<PyObject*>(self);
    Py_TYPE(object)->tp_free(object);
    if (pyTApplication == self)
        pyTApplication = nullptr;
}

PyObject* pyforma_App(PyObject* self, PyObject* args)
{
    PyObject* list = nullptr;
    Py::ArgParseTuple(args, "|O!", &PyList_Type, &list);
    if (TApplication* current = getPyApp()) {
        Py_INCREF(reinterpret_cast<PyObject*>(current));
        return reinterpret_cast<PyObject*>(current);
    }
    QApplication* application = nullptr;
    bool isMain = true;
    if (QCoreApplication* running = QCoreApplication::instance()) {
        // A Qt application exists but no current object (the last one was released):
        // wrap it again, owning it when this module created it. Qt allows one per process.
        application = qobject_cast<QApplication*>(running);
        if (!application)
            throw Py::RuntimeError("The Qt application of this process is not a QApplication");
        isMain = ownedByScripts(application);
    } else {
        application = createApplication(list);
    }
    TApplication* object = initApplication(application, isMain);
    if (!object)
        throw Py::PyError("initApplication");
    PyObject* module = self && PyModule_Check(self) ? self : pyformaModule.module();
    if (module && PyObject_SetAttrString(module, "app", reinterpret_cast<PyObject*>(object)) < 0) {
        Py_DECREF(reinterpret_cast<PyObject*>(object));
        throw Py::PyError("Cannot set pyforma.app");
    }
    return reinterpret_cast<PyObject*>(object);
}

namespace {

int guiCallsOnGuiThread()
{
    QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread() ? 1 : 0;
}

void guiCallsServe()
{
    pyforma_detail::serveCalls();
}

void guiCallsSetBlocked(int delta)
{
    pyforma_detail::guiBlocked() += delta;
}

const Py::GuiCalls guiCallTable = {1, &guiCallsOnGuiThread, &guiCallsServe, &guiCallsSetBlocked};

} // namespace

void pyforma_initModule(PyObject* module)
{
    // For modules whose long calls block the GUI thread: the calls posted to it meanwhile
    // are served, or fail once it can serve none.
    PyObject* calls = PyCapsule_New(const_cast<Py::GuiCalls*>(&guiCallTable), Py::GUI_CALLS_CAPSULE, nullptr);
    if (!calls)
        throw Py::PyError("Cannot make pyforma._gui_calls");
    Py::module::add_object(module, "_gui_calls", calls, false);
    if (pyforma_initStepHook)
        pyforma_initStepHook(module);
#if PY_VERSION_HEX < 0x03090000
    PyEval_InitThreads();
#endif
    // A Qt application of another kind (no widgets) is not one scripts can use.
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    PyObject* value = Py_None;
    Py_INCREF(value);
    if (application) {
        Py_DECREF(value);
        value = reinterpret_cast<PyObject*>(initApplication(application, ownedByScripts(application)));
        if (!value)
            throw Py::PyError("initApplication");
    }
    Py::module::add_object(module, "app", value, false);
}
