#include "pyformazarvoloader.h"

#include "pyzarvofuncs.h"

#include "appworker.h"
#include "gui.h"
#include "pyforma.h"
#include "numberfields.h"
#include "wheelguard.h"
#include "windowfit.h"

#include "py_logger.h"

#include "zverrors.h"

#include <dlfcn.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>

#include <thread>

namespace {

using ZvSetGuiFunc = void (*)(zv::IGUI*);

// Workers whose function did not end when asked to: a running QThread must not be destroyed,
// so they are left to run out for the rest of the process.
std::vector<AppWorker*> abandonedWorkers;

// Waits for the worker with the GIL released, at most timeoutMs, serving the GUI thread's
// events meanwhile: the function may wait for a call it posted to this thread. GIL held on
// entry and on return.
bool waitForWorker(AppWorker* worker, int timeoutMs)
{
    bool ended = false;
    Py_BEGIN_ALLOW_THREADS
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (worker->wait(QDeadlineTimer(20))) {
            ended = true;
            break;
        }
        if (deadline.hasExpired())
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    Py_END_ALLOW_THREADS
    return ended;
}

} // namespace

PyformaZarvoLoader::~PyformaZarvoLoader()
{
    // The object may outlive the Qt application at process exit; it deletes no widget.
    delete m_gui;
    m_gui = nullptr;
}

void PyformaZarvoLoader::coreExited()
{
    if (ZarvoPro::GUI* services = m_gui)
        services->finalize();
    std::lock_guard<std::mutex> hold(m_loopLock);
    if (m_loopGuard)
        QMetaObject::invokeMethod(m_loopGuard, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

int PyformaZarvoLoader::callInitialize(int (*initialize)(int, char**), int argc, char** argv)
{
    // start() runs the core without the GUI: nothing to serve.
    if (!m_startingGui)
        return PyZarvoLoader::callInitialize(initialize, argc, argv);
    int rc = 0;
    QEventLoop loop;
    Py_BEGIN_ALLOW_THREADS
    std::thread starter([&] {
        rc = initialize(argc, argv);
        // Posted: delivered by the loop below, also when it has not started yet.
        QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    starter.join();
    Py_END_ALLOW_THREADS
    return rc;
}

int PyformaZarvoLoader::startZarvoGui(PyObject* func)
{
    QApplication* application = nullptr;
    bool created = false;
    if (QCoreApplication* existing = QCoreApplication::instance()) {
        // Qt runs the loop (and creates widgets) only on the application's own thread.
        if (existing->thread() != QThread::currentThread()) {
            setLastError("Qt application runs on another thread");
            return ZV_ERR_OPERATION_FAILED;
        }
        application = qobject_cast<QApplication*>(existing);
        if (!application) {
            setLastError("Qt application of this process is not a QApplication");
            return ZV_ERR_OPERATION_FAILED;
        }
    } else {
        m_qtTexts = arguments();
        m_qtArgv.clear();
        for (std::string& text : m_qtTexts)
            m_qtArgv.push_back(text.data());
        m_qtArgv.push_back(nullptr);
        m_qtArgc = static_cast<int>(m_qtTexts.size());
        application = new QApplication(m_qtArgc, m_qtArgv.data());
        created = true;
        // The core gets what Qt left of them.
        setArgcv(m_qtArgc, m_qtArgv.data());
        // Scripts of this process own it: pyforma's Application ends its loop.
        application->setProperty(kScriptsOwnApplication, true);
    }

    // The plug-ins' windows fit the screen also in a script's process; a second call keeps
    // the one filter an application has.
    installWindowFit(application);
    installWheelGuard(application);
    installDecimalFields(application);

    ZarvoPro::GUI* previous = m_gui;
    m_gui = new ZarvoPro::GUI();
    m_gui->initialize();
    // Its widgets went with the loop it served.
    delete previous;

    const bool quitOnLast = QGuiApplication::quitOnLastWindowClosed();
    if (func)
        QGuiApplication::setQuitOnLastWindowClosed(false);

    int rc = 0;
    try {
        rc = runLoop(application, func);
    } catch (...) {
        m_gui->destroyWidgets();
        QGuiApplication::setQuitOnLastWindowClosed(quitOnLast);
        if (created)
            delete application;
        throw;
    }
    m_gui->destroyWidgets();
    QGuiApplication::setQuitOnLastWindowClosed(quitOnLast);
    if (created)
        delete application;
    return rc;
}

int PyformaZarvoLoader::runLoop(QApplication* application, PyObject* func)
{
    {
        pyzarvo::LoaderHold hold;
        int rc = loadZarvo();
        if (rc != 0)
            return rc;
        auto setGui = reinterpret_cast<ZvSetGuiFunc>(dlsym(libraryHandle(), "zvSetGui"));
        if (!setGui) {
            exitZarvo();
            setLastError("ZvCore library is corrupted");
            return ZV_ERR_OPERATION_FAILED;
        }
        setGui(m_gui);
        m_startingGui = true;
        try {
            rc = initZarvo();
        } catch (...) {
            m_startingGui = false;
            throw;
        }
        m_startingGui = false;
        if (rc != 0)
            return rc;
    }

    AppWorker* worker = nullptr;
    if (func) {
        PyObject* noArguments = PyTuple_New(0);
        if (!noArguments)
            PyErr_Clear();
        worker = new AppWorker(nullptr, func, noArguments);
    }
    {
        std::lock_guard<std::mutex> hold(m_loopLock);
        m_loopGuard = new QObject();
    }
    // The core may have ended while it started (its exit callback found no loop yet).
    if (!isRunning())
        QMetaObject::invokeMethod(m_loopGuard, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);

    int rc = 0;
    Py_BEGIN_ALLOW_THREADS
    if (worker)
        worker->start(QThread::InheritPriority);
    rc = application->exec();
    Py_END_ALLOW_THREADS
    {
        std::lock_guard<std::mutex> hold(m_loopLock);
        delete m_loopGuard;
        m_loopGuard = nullptr;
    }

    // No script function may call into a core that is gone, and a running QThread must not
    // be destroyed: the function is waited for, and stopped when it does not end by itself.
    if (worker) {
        bool ended = waitForWorker(worker, kWorkerGraceMs);
        if (!ended) {
            Py::logger->log(Py::Log::WARN, "startgui: the script function still runs {} s after the event loop "
                                           "ended; it is stopped", kWorkerGraceMs / 1000);
            ended = stopWorker(worker, kWorkerStopMs);
        }
        if (ended) {
            delete worker;
        } else {
            Py::logger->log(Py::Log::WARN, "startgui: the script function did not stop; the core is stopped "
                                           "under it (its calls are refused)");
            abandonedWorkers.push_back(worker);
        }
    }

    // Calls of other threads that wait for this one now get their cancel answers.
    m_gui->setExiting();
    // A script thread may be stopping the core: its plug-ins close their windows through
    // this thread.
    pyzarvo::LoaderHold hold([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
    exitZarvo();
    return rc;
}
