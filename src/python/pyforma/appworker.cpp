#include "appworker.h"

#include "pyforma.h"

#include "_pyforma"
#include "py_exceptions.h"
#include "py_objectref.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <cxxabi.h>

#include <cerrno>

AppWorker::AppWorker(TApplication* app, PyObject* function, PyObject* arguments)
    : QThread(nullptr), appObject(app), func(function), args(arguments)
{
    Py_XINCREF(func);
}

AppWorker::~AppWorker()
{
    Py_XDECREF(func);
}

void AppWorker::requestStop()
{
    m_stopRequested = true;
    if (m_pythonThread)
        PyThreadState_SetAsyncExc(m_pythonThread, PyExc_SystemExit);
}

namespace {

// A Python exception out of the script function: its traceback on standard error (as an
// uncaught exception of a Python thread would show it) and an ERROR line. SystemExit is
// how a worker is stopped, or ends itself: nothing is printed for it.
void reportPythonFailure()
{
    if (!PyErr_Occurred())
        return;
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_Clear();
        return;
    }
    Py::ExcInfo info = Py::getTraceback(false);
    pyformaLogger->log(Py::Log::ERROR, "Worker thread: {}", info.getFullMsg());
    info.pyError.raiseException();
    // Never PyErr_Print here: with SystemExit it would end the process; this one is not.
    PyErr_PrintEx(0);
    PyErr_Clear();
}

} // namespace

// The interpreter's ending of this thread passes the catch clause for it with no exception
// object (see the method entry).
__attribute__((no_sanitize("null"))) void AppWorker::run()
{
    _appLogger->log(Py::Log::DEBUG, "Started AppWorker");
    if (!args) {
        _appLogger->log(Py::Log::ERROR, "PyTuple_Pack is None");
        return;
    }
    PyGILState_STATE gil = PyGILState_Ensure();
    m_pythonThread = PyThread_get_thread_ident();
    try {
        _appLogger->log(Py::Log::DEBUG, "Start func");
        PyObject* raw = m_stopRequested ? nullptr : PyObject_CallObject(func, args);
        if (!raw)
            reportPythonFailure();
        Py::ObjectRef result(raw);
        _appLogger->log(Py::Log::DEBUG, "Finish AppWorker, result:", result);
    } catch (abi::__forced_unwind&) {
        // The interpreter ends this thread (it is finalizing): nothing is held any more.
        throw;
    } catch (const std::exception& e) {
        const Py::ExcInfo info = Py::getExceptionInfo(&e, Py::source_location::current());
        errorCode = info.rc;
        pyformaLogger->exception("Worker thread", info.getFullMsg(), false, info.location);
    } catch (...) {
        errorCode = errno;
        pyformaLogger->exception("Worker thread", "Unknown exception", false, Py::source_location::current());
    }
    // A stop that came too late for the function must not hit whatever this thread state
    // would run next; the state goes with the release anyway.
    PyErr_Clear();
    m_pythonThread = 0;
    PyGILState_Release(gil);
}

bool stopWorker(AppWorker* worker, int timeoutMs)
{
    if (!worker->isRunning())
        return true;
    worker->requestStop();
    if (QThread::currentThread() == worker)
        return false;
    QCoreApplication* application = QCoreApplication::instance();
    const bool onGuiThread = application && QThread::currentThread() == application->thread();
    pyforma_detail::GilRelease release(true);
    QDeadlineTimer deadline(timeoutMs);
    while (!worker->wait(QDeadlineTimer(20))) {
        if (deadline.hasExpired())
            return false;
        if (onGuiThread)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}
