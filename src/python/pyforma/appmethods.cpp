// The Application object's own methods: names, the event loop with a worker function beside
// it, the worker controls, Ctrl+C and the application's Python event handler. Whatever
// touches the Qt application goes through the GUI thread (at once when the caller is that
// thread), so the methods are safe from any Python thread while the loop runs.
#include "pyforma.h"

#include "_pyforma"
#include "eventfilter.h"
#include "py_utils.h"
#include "widgets.h"

#include <QPointer>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// How long terminateWorker and the release of an owning object wait for a stopped worker.
constexpr int workerStopTimeoutMs = 10000;

// Runs fn() on the GUI thread with the GIL released and waits for it.
template <typename F>
void onGuiThread(F&& fn)
{
    struct Record
    {
    } record;
    PyformaThreadFunc<Record>::run([&fn](Record*) { fn(); }, &record, true);
}

unsigned long long idOf(const QObject* object)
{
    return static_cast<unsigned long long>(reinterpret_cast<quintptr>(object));
}

// Workers of an earlier "exec" that still ran when a later one started its own: they keep
// running until their function returns and are deleted once finished. GIL held.
std::vector<AppWorker*> retiredWorkers;

void deleteFinishedRetired()
{
    for (auto it = retiredWorkers.begin(); it != retiredWorkers.end();) {
        if ((*it)->isFinished()) {
            delete *it;
            it = retiredWorkers.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- Ctrl+C ----

// The SIGINT handler only writes to this pipe (async-signal-safe); a notifier on the GUI
// thread reads it and quits the event loop.
int interruptPipe[2] = {-1, -1};
QSocketNotifier* interruptNotifier = nullptr;

extern "C" void handle_close(int)
{
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a pending request: nothing is lost by dropping this one.
    [[maybe_unused]] const ssize_t written = ::write(interruptPipe[1], &byte, 1);
    errno = saved;
}

// Interrupts left over from an earlier loop (or from no loop at all) do not end the next one.
void dropPendingInterrupts()
{
    char buffer[64];
    if (interruptPipe[0] >= 0)
        while (::read(interruptPipe[0], buffer, sizeof buffer) > 0) {
        }
}

// GUI thread.
void installInterruptNotifier()
{
    if (interruptNotifier)
        return;
    if (interruptPipe[0] < 0 && ::pipe2(interruptPipe, O_NONBLOCK | O_CLOEXEC) != 0)
        throw Py::RuntimeError(fmt::format("Cannot create the interrupt pipe: errno {}", errno));
    interruptNotifier = new QSocketNotifier(interruptPipe[0], QSocketNotifier::Read);
    QObject::connect(interruptNotifier, &QSocketNotifier::activated, interruptNotifier, [] {
        // Several interrupts at once end the loop once.
        dropPendingInterrupts();
        QCoreApplication::quit();
    });
}

} // namespace

PyObject* Application_id(TApplication* self)
{
    return PyLong_FromUnsignedLongLong(idOf(self->app));
}

namespace {

PyObject* setName(TApplication* self, PyObject* args, void (*setter)(const QString&))
{
    const char* text = nullptr;
    Py::ArgParseTuple(args, "s", &text);
    check_main_app(self, nullptr);
    const QString name = QString::fromUtf8(text);
    onGuiThread([&name, setter] { setter(name); });
    Py_RETURN_NONE;
}

} // namespace

PyObject* Application_setOrganizationName(TApplication* self, PyObject* args)
{
    return setName(self, args, &QCoreApplication::setOrganizationName);
}

PyObject* Application_setApplicationName(TApplication* self, PyObject* args)
{
    return setName(self, args, &QCoreApplication::setApplicationName);
}

PyObject* Application_setQuitOnLastWindowClosed(TApplication*, PyObject* args)
{
    int quit = 0;
    Py::ArgParseTuple(args, "i", &quit);
    onGuiThread([quit] { QGuiApplication::setQuitOnLastWindowClosed(quit != 0); });
    Py_RETURN_NONE;
}

PyObject* Application_focusWidget(TApplication*)
{
    struct Record
    {
        PyObject* result = nullptr;
    } record;
    // The wrapper is made on the GUI thread, with the GIL taken there.
    PyformaThreadFunc<Record>::run(
        [](Record* r) {
            QWidget* widget = QApplication::focusWidget();
            if (!widget)
                return;
            const PyformaGilHold gil;
            r->result = initWidget(widget);
            if (!r->result)
                pyformaThrowPending("focusWidget");
        },
        &record, false);
    if (!record.result)
        Py_RETURN_NONE;
    return record.result;
}

PyObject* Application_setKeyboardInterrupt(TApplication*)
{
    onGuiThread([] { installInterruptNotifier(); });
    struct sigaction action = {};
    action.sa_handler = &handle_close;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0)
        throw Py::RuntimeError(fmt::format("Cannot install the SIGINT handler: errno {}", errno));
    Py_RETURN_NONE;
}

PyObject* Application_setKeyboardInputInterval(TApplication*, PyObject* args)
{
    int interval = 0;
    Py::ArgParseTuple(args, "i", &interval);
    onGuiThread([interval] { QApplication::setKeyboardInputInterval(interval); });
    Py_RETURN_NONE;
}

PyObject* Application_exec(TApplication* self, PyObject* args, PyObject*)
{
    PyObject* func = nullptr;
    Py::ArgParseTuple(args, "|O", &func);
    if (func && !PyCallable_Check(func))
        throw Py::TypeError("First argument mut be callable function");
    check_main_app(self, nullptr);
    // An application that another module created for scripts may be gone since (its loop
    // has ended); the object still names it.
    if (self->app != QCoreApplication::instance())
        throw Py::RuntimeError("The Qt application of this Application object is gone");
    // Qt runs the loop only on the application's own thread.
    if (QThread::currentThread() != self->app->thread())
        throw Py::RuntimeError("exec must be called on the thread that created the application");
    deleteFinishedRetired();
    // A callback that called sys.exit while no loop ran (a click the script made itself)
    // ends the script before its loop starts.
    int exitCode = 0;
    if (pyforma_detail::takeCallbackExit(&exitCode, pyforma_detail::CallbackExitAt::LoopStart))
        return pyforma_detail::raiseCallbackExit(exitCode);
    AppWorker* worker = nullptr;
    if (func) {
        if (self->worker) {
            if (self->worker->isRunning())
                retiredWorkers.push_back(self->worker);
            else
                delete self->worker;
            self->worker = nullptr;
        }
        PyObject* tuple = PyTuple_Pack(1, reinterpret_cast<PyObject*>(self));
        if (!tuple)
            PyErr_Clear();
        worker = new AppWorker(self, func, tuple);
        self->worker = worker;
    }
    int rc = 0;
    {
        pyforma_detail::GilRelease release(true);
        dropPendingInterrupts();
        if (worker)
            worker->start(QThread::InheritPriority);
        rc = QApplication::exec();
    }
    clearPyApp(self);
    // A callback's sys.exit ended the loop: the script ends with its code, as it would
    // have outside the loop.
    if (pyforma_detail::takeCallbackExit(&rc, pyforma_detail::CallbackExitAt::LoopEnd))
        return pyforma_detail::raiseCallbackExit(rc);
    return PyLong_FromLong(rc);
}

namespace {

// quit and exit: the worker is asked to quit (its function runs on), then the loop ends.
void endLoop(TApplication* self, int rc)
{
    check_main_app(self, nullptr);
    AppWorker* worker = self->worker;
    onGuiThread([worker, rc] {
        if (worker && worker->isRunning())
            worker->quit();
        QCoreApplication::exit(rc);
    });
    clearPyApp(self);
}

} // namespace

PyObject* Application_quit(TApplication* self)
{
    endLoop(self, 0);
    Py_RETURN_NONE;
}

PyObject* Application_exit(TApplication* self, PyObject* args)
{
    int rc = 0;
    Py::ArgParseTuple(args, "|i", &rc);
    endLoop(self, rc);
    Py_RETURN_NONE;
}

PyObject* Application_closeAllWindows(TApplication* self)
{
    check_main_app(self, nullptr);
    onGuiThread([] { QApplication::closeAllWindows(); });
    Py_RETURN_NONE;
}

PyObject* Application_startingUp(TApplication*)
{
    bool value = false;
    onGuiThread([&value] { value = QCoreApplication::startingUp(); });
    return PyBool_FromLong(value);
}

PyObject* Application_closingDown(TApplication*)
{
    bool value = false;
    onGuiThread([&value] { value = QCoreApplication::closingDown(); });
    return PyBool_FromLong(value);
}

PyObject* Application_workerIsRunning(TApplication* self)
{
    return PyBool_FromLong(self->worker && self->worker->isRunning());
}

PyObject* Application_workerIsFinished(TApplication* self)
{
    return PyBool_FromLong(self->worker && self->worker->isFinished());
}

PyObject* Application_quitWorker(TApplication* self)
{
    check_main_app(self, nullptr);
    if (AppWorker* worker = self->worker) {
        pyforma_detail::GilRelease release(true);
        if (worker->isRunning())
            worker->quit();
    }
    Py_RETURN_NONE;
}

PyObject* Application_terminateWorker(TApplication* self)
{
    check_main_app(self, nullptr);
    if (self->worker && !stopWorker(self->worker, workerStopTimeoutMs) && QThread::currentThread() != self->worker)
        _appLogger->log(Py::Log::WARN, "The worker thread did not stop within {} ms", workerStopTimeoutMs);
    Py_RETURN_NONE;
}

PyObject* Application_setEventHandler(TApplication* self, PyObject* args)
{
    PyObject* handler = nullptr;
    Py::ArgParseTuple(args, "O", &handler);
    ObjectEventFilter* filter = EventFilter<QApplication>::getInstance();
    if (handler == Py_None) {
        if (self->app)
            filter->_removeHandler(self->app);
        Py_RETURN_NONE;
    }
    if (!PyCallable_Check(handler)) {
        PyErr_SetString(PyExc_TypeError, "The argument must be callable");
        return nullptr;
    }
    if (!self->app)
        throw Py::RuntimeError("The Application object stands for no application");
    filter->_addHandler(self->app, handler, QPointer<QObject>(self->app));
    Py_RETURN_NONE;
}

void pyformaReleaseWorker(TApplication* self)
{
    if (!self->worker)
        return;
    if (stopWorker(self->worker, workerStopTimeoutMs)) {
        delete self->worker;
    } else {
        // Deleting a running thread would end the process; it is left to run out.
        _appLogger->log(Py::Log::WARN, "The worker thread did not stop within {} ms", workerStopTimeoutMs);
        retiredWorkers.push_back(self->worker);
    }
    self->worker = nullptr;
}
