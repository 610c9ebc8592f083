#include "qpyconsole.h"

#include "pyembedmodules.h"
#include "py_utils.h"
#include "zvpy_callbacks.h"
#include "zvpy_release.h"
#include "zvpy_zarvo.h"

#include "windowend.h"
#include "zv/IZarvo.h"

#include "windowend.h"

#include <QApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QMutexLocker>
#include <QTextBlock>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <optional>
#include <thread>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

zv::IZarvo* gZarvo = nullptr;
std::atomic<QPyConsole*> QPyConsole::mTheInstance{nullptr};

namespace {

constexpr const char* kPrompt = ">>";
// The prompt while a typed block is open.
constexpr const char* kContinuationPrompt = "...";
// How often closeInterpreter re-sends the interrupt to code that will not stop.
constexpr int kInterruptRepeatMs = 1000;
// How long a stop by signal may take before the console looks for a handler of the script's.
constexpr int kStopCheckMs = 500;
// The step of the wait for the other Python threads before the interpreter ends.
constexpr int kThreadPollMs = 20;
constexpr const char* kStdinName = "<stdin>";

// The signal that a stop sends to the interpreter thread: it breaks a blocking system call
// (a sleep, a socket) there, and Python then runs the handler below on that thread. Its
// default action is to ignore it, so one that arrives while no handler is installed is
// harmless, and the handler acts only when a stop asked for it.
constexpr int kStopSignal = SIGURG;
std::atomic<bool> gStopWanted{false};

PyObject* stopSignalHandler(PyObject*, PyObject*)
{
    if (!gStopWanted.exchange(false))
        Py_RETURN_NONE;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
}

PyMethodDef stopSignalDef = {"_console_stop", &stopSignalHandler, METH_VARARGS,
                             "Raises KeyboardInterrupt for the console's Stop"};
// The most candidates one completion asks the completer for.
constexpr int kMaxCompletions = 10000;

bool onGuiThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Lets queued calls (output, the console module's widget work) reach the GUI thread while it
// waits for the interpreter thread. Not inside the shutdown of a lost display, where an event
// processed would let the display's plug-in end the process again from within.
void serveQueuedCalls()
{
    if (onGuiThread() && !zvwin::endingInExit())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 5);
}

std::string fetchPendingError()
{
    if (!Py_IsInitialized() || !PyGILState_Check() || !PyErr_Occurred())
        return std::string();
    Py::LastErrInfo error = Py::getLastError(true, false);
    return error.typeName.empty() && error.message.empty() ? std::string() : error.typeName + ": " + error.message;
}

// Keeps the library that holds this code loaded for the rest of the process. A Python that
// the host runs keeps the types this library readied (their dictionaries, descriptors and
// caches point at them) after the console has gone; unloading the library with the core
// would leave them pointing at unmapped memory.
void keepLibraryLoaded()
{
    static bool kept = false;
    if (kept)
        return;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&keepLibraryLoaded), &info) && info.dli_fname)
        kept = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

// The program's end signals (SIGINT, SIGTERM, SIGHUP) reach its loop through a handler that
// the loop serves; a typed command runs on the GUI thread, so the loop would never see them.
// While one runs, a handler in front of the program's notes the signal (and passes it on),
// and a small thread raises KeyboardInterrupt in the typed code: it returns to the loop, which
// then runs the exit as usual. Signals left at their default or ignored are left alone.
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kTypedWatchMs = 50;
struct sigaction gProgramHandlers[std::size(kEndSignals)];
// What the handler in front calls, read there through atomics only (it may run on any thread).
using PlainHandler = void (*)(int);
using InfoHandler = void (*)(int, siginfo_t*, void*);
std::atomic<PlainHandler> gProgramPlain[std::size(kEndSignals)];
std::atomic<InfoHandler> gProgramInfo[std::size(kEndSignals)];
std::atomic<bool> gEndSignalSeen{false};

void endSignalInFront(int signal, siginfo_t* info, void* context)
{
    gEndSignalSeen = true;
    for (size_t i = 0; i < std::size(kEndSignals); ++i) {
        if (kEndSignals[i] != signal)
            continue;
        if (InfoHandler withInfo = gProgramInfo[i].load())
            withInfo(signal, info, context);
        else if (PlainHandler plain = gProgramPlain[i].load())
            plain(signal);
    }
}

// Python 3.11 takes its interpreter-wide mark "an asynchronous exception is pending" away only
// when a thread raises one of its own: PyThreadState_SetAsyncExc(id, NULL) leaves it set for
// good. With the mark left, every thread's code stops at each call and loop to look for one, and
// code under a trace function (the console's, a debugger's) never gets past the start of a call.
// Lock held: the current thread raises one into a code object that does nothing, and drops it.
void raiseIntoNothing()
{
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* code = Py_CompileString("None", "<interrupt>", Py_eval_input);
    PyObject* globals = code ? PyDict_New() : nullptr;
    PyObject* result = globals ? PyEval_EvalCode(code, globals, globals) : nullptr;
    Py_XDECREF(result);
    Py_XDECREF(globals);
    Py_XDECREF(code);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

// Lock held: the asynchronous exception still pending for the current thread (an interrupt that
// came as its code ended) is dropped, the mark with it.
void dropOwnPendingInterrupt()
{
    PyThreadState* self = PyThreadState_Get();
    if (!self->async_exc)
        return;
    raiseIntoNothing();
    if (self->async_exc)
        PyThreadState_SetAsyncExc(self->thread_id, nullptr);
}

// Lock held: the mark left by a clear of another thread's (or of code that cleared one through
// ctypes) is taken away, unless a thread has one pending still.
void clearStaleInterruptMark()
{
    PyThreadState* self = PyThreadState_Get();
    for (PyThreadState* t = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(self)); t;
         t = PyThreadState_Next(t))
        if (t->async_exc)
            return;
    if (PyThreadState_SetAsyncExc(self->thread_id, PyExc_KeyboardInterrupt) == 1)
        raiseIntoNothing();
}

// A typed command that runs longer than this gets the trace function that serves events.
constexpr auto kTypedTraceAfter = std::chrono::milliseconds(200);
// The trace function takes itself away once it has served the events, so that the command runs
// at its full speed between two serves; the watcher puts it back this often.
constexpr auto kTypedTraceLookAgain = std::chrono::milliseconds(kTypedWatchMs);
// The trace function reads the clock at one call in this many (a power of two), and serves
// events at most this often, each time for at most the slice.
constexpr unsigned kTypedTraceCallsPerLook = 128;
constexpr auto kTypedServeEvery = std::chrono::milliseconds(40);
constexpr int kTypedServeSliceMs = 20;

} // namespace

class QPyConsole::TypedRunWatch
{
public:
    // GUI thread, interpreter lock held.
    explicit TypedRunWatch(QPyConsole* console)
        : mConsole(console), mThreadId(PyThread_get_thread_ident()), mStart(std::chrono::steady_clock::now())
    {
        gEndSignalSeen = false;
        for (size_t i = 0; i < std::size(kEndSignals); ++i) {
            struct sigaction current;
            if (sigaction(kEndSignals[i], nullptr, &current) != 0)
                continue;
            const bool function = (current.sa_flags & SA_SIGINFO) ||
                                  (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
            if (!function)
                continue;
            gProgramHandlers[i] = current;
            gProgramInfo[i] = (current.sa_flags & SA_SIGINFO) ? current.sa_sigaction : nullptr;
            gProgramPlain[i] = (current.sa_flags & SA_SIGINFO) ? nullptr : current.sa_handler;
            struct sigaction front = current;
            front.sa_flags = (current.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
            front.sa_sigaction = endSignalInFront;
            if (sigaction(kEndSignals[i], &front, nullptr) == 0)
                mReplaced[i] = true;
        }
        mConsole->m_typedState = PyThreadState_Get();
        mConsole->m_typedServedAt = mStart;
        mConsole->m_typedWatch = this;
        mWatcher = std::thread([this] { watch(); });
    }

    // GUI thread, interpreter lock held.
    ~TypedRunWatch()
    {
        for (size_t i = 0; i < std::size(kEndSignals); ++i)
            if (mReplaced[i])
                sigaction(kEndSignals[i], &gProgramHandlers[i], nullptr);
        // The watcher may wait for the lock to raise the interrupt.
        Py_BEGIN_ALLOW_THREADS
        stopWatching();
        Py_END_ALLOW_THREADS
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        // The trace function goes with the command; one the code put in its place stays.
        PyThreadState* state = PyThreadState_Get();
        if (state->c_tracefunc == &QPyConsole::typedTrace && _PyEval_SetTrace(state, nullptr, nullptr) < 0)
            PyErr_Clear();
        // A frame that outlives the command (a generator's) is traced as before it.
        for (PyFrameObject* frame : mConsole->m_typedOpcodeFrames) {
            if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(frame), "f_trace_opcodes", Py_False) < 0)
                PyErr_Clear();
            Py_DECREF(frame);
        }
        mConsole->m_typedOpcodeFrames.clear();
        // An interrupt raised as the command ended must not hit the next Python code here.
        dropOwnPendingInterrupt();
        PyErr_Restore(type, value, traceback);
        gEndSignalSeen = false;
        mConsole->m_typedWatch = nullptr;
        mConsole->m_typedState = nullptr;
        mConsole->m_typedStopWanted = false;
        mConsole->m_typedEndAsked = false;
        // The program's exit, waiting for the command, goes on.
        mConsole->m_typedLoop.reset();
    }

    TypedRunWatch(const TypedRunWatch&) = delete;
    TypedRunWatch& operator=(const TypedRunWatch&) = delete;

    // Any thread that does not hold the interpreter lock: the watcher ends and is waited for.
    void stopWatching()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mWake.notify_all();
        if (mWatcher.joinable())
            mWatcher.join();
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        auto lookAt = mStart + kTypedTraceAfter;
        while (!mStop) {
            mWake.wait_for(lock, std::chrono::milliseconds(kTypedWatchMs));
            if (mStop)
                break;
            const bool signal = gEndSignalSeen.exchange(false);
            const auto now = std::chrono::steady_clock::now();
            const bool look = now >= lookAt;
            if (look)
                lookAt = now + kTypedTraceLookAgain;
            if (!signal && !look)
                continue;
            lock.unlock();
            mConsole->withLockUnlessEnding([&] {
                if (signal)
                    PyThreadState_SetAsyncExc(mThreadId, PyExc_KeyboardInterrupt);
                if (look)
                    mConsole->traceTypedCommand();
            });
            lock.lock();
        }
    }

    QPyConsole* mConsole;
    unsigned long mThreadId;
    std::chrono::steady_clock::time_point mStart;
    bool mReplaced[std::size(kEndSignals)] = {};
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mStop = false;
    std::thread mWatcher;
};

bool QPyConsole::withLockUnlessEnding(const std::function<void()>& fn)
{
    // As interruptRun: the interpreter thread marks its end under this mutex before it takes
    // the lock to finalise.
    QMutexLocker lock(&m_abortMutex);
    if (m_finalizing || !isInitialized() || !Py_IsInitialized())
        return false;
    PyGILState_STATE gil = PyGILState_Ensure();
    fn();
    PyGILState_Release(gil);
    return true;
}

void QPyConsole::traceTypedCommand()
{
    PyThreadState* state = m_typedState.load();
    if (!state)
        return;
    // The code's own.
    if (state->c_tracefunc && state->c_tracefunc != &QPyConsole::typedTrace)
        return;
    // Not there any more since the last serve (else still there: a Ctrl+C waits for a line).
    if (!state->c_tracefunc) {
        // Under a trace function a mark left set would hold the command at its next call for good.
        clearStaleInterruptMark();
        // Without an object of its own: sys.gettrace() in the command still answers None.
        if (_PyEval_SetTrace(state, &QPyConsole::typedTrace, nullptr) < 0) {
            PyErr_Clear();
            return;
        }
    }
    {
        // The innermost frame's instructions are traced one by one: a loop may have no line of
        // its own to trace (a one-line "while True: pass" jumps to itself).
        PyFrameObject* frame = PyThreadState_GetFrame(state); // new or null
        if (!frame)
            return;
        if (std::find(m_typedOpcodeFrames.begin(), m_typedOpcodeFrames.end(), frame) == m_typedOpcodeFrames.end() &&
            PyObject_SetAttrString(reinterpret_cast<PyObject*>(frame), "f_trace_opcodes", Py_True) == 0) {
            m_typedOpcodeFrames.push_back(frame);
            return;
        }
        PyErr_Clear();
        Py_DECREF(frame);
    }
}

int QPyConsole::typedTrace(PyObject*, PyFrameObject*, int what, PyObject*)
{
    QPyConsole* self = mTheInstance.load(std::memory_order_relaxed);
    if (!self || self->m_typedDepth == 0)
        return 0;
    if (!self->m_typedStopWanted && (++self->m_typedTraceCalls & (kTypedTraceCallsPerLook - 1)) != 0)
        return 0;
    return self->serveTyped(what);
}

int QPyConsole::serveTyped(int what)
{
    if (!m_typedStopWanted && !m_typedServing && !zvwin::endingInExit() &&
        std::chrono::steady_clock::now() - m_typedServedAt >= kTypedServeEvery) {
        if (!m_typedLoop) {
            // From now on the program's exit waits for the command, and asks it to end.
            m_typedLoop = std::make_unique<zvwin::TurnedLoop>();
            m_typedLoop->setAtExit([this] { abandonTypedCommand(); });
        }
        m_typedServing = true;
        PyThreadState* state = PyEval_SaveThread();
        QCoreApplication::processEvents(QEventLoop::AllEvents, kTypedServeSliceMs);
        PyEval_RestoreThread(state);
        m_typedServing = false;
        ++m_typedServes;
        // Measured after the events: the command gets its share of the time whatever they took.
        m_typedServedAt = std::chrono::steady_clock::now();
        if (m_typedLoop && m_typedLoop->endAsked())
            m_typedEndAsked = m_typedStopWanted = true;
        // Until the watcher puts it back, unless KeyboardInterrupt is still to be raised.
        if (!m_typedStopWanted && _PyEval_SetTrace(PyThreadState_Get(), nullptr, nullptr) < 0)
            PyErr_Clear();
    }
    // Between two lines (or instructions), as a terminal's Ctrl+C comes.
    if (!m_typedStopWanted || (what != PyTrace_LINE && what != PyTrace_OPCODE))
        return 0;
    m_typedStopWanted = m_typedEndAsked;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return -1;
}

void QPyConsole::abandonTypedCommand()
{
    m_typedAbandoned = true;
    if (m_typedWatch)
        m_typedWatch->stopWatching();
}

QPyConsole* QPyConsole::getInstance(QWidget* parent, const QString& title, zv::IZarvo* zarvo)
{
    QPyConsole* console = mTheInstance.load();
    if (!console) {
        console = new QPyConsole(parent, title, zarvo);
        mTheInstance = console;
    } else if (parent && console->parentWidget() != parent) {
        console->setParent(parent);
    }
    return console;
}

void QPyConsole::runOnGuiThread(const std::function<void()>& fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        throw Py::RuntimeError("No application object: the console cannot be reached");
    if (onGuiThread()) {
        fn();
        return;
    }
    std::exception_ptr failure;
    QMetaObject::invokeMethod(
        app,
        [&] {
            try {
                fn();
            } catch (...) {
                failure = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (failure)
        std::rethrow_exception(failure);
}

QPyConsole::QPyConsole(QWidget* parent, const QString& title, zv::IZarvo* zarvo)
    : QConsole(parent, title), m_zarvo(zarvo)
{
    const StdPath appDir = StdPath(zarvo && zarvo->appDir() ? zarvo->appDir() : ".").abs();
    StdPath script = appDir;
    script.add("scripts").add("init_console.py");
    m_initScript = QString::fromStdString(script.string());

    m_interp = std::make_unique<Py::MainInterpreter>();
    setNormalPrompt(true);
    m_codeReady.reset();
    m_queued = false;
    gZarvo = zarvo;
    // In a Python that a program of its own runs (the suite started from a script), the
    // handlers are that program's: ones of this library would outlive it.
    if (m_interp->embedMode())
        Py::registerHandlers();

    if (m_interp->embedMode()) {
        m_interp->setAppName(L"pyconsola");
        StdPath home = appDir;
        home.add("libs").add(fmt::format("python{}.{}", PY_MAJOR_VERSION, PY_MINOR_VERSION));
        m_interp->setPythonHome(home);
    }
    m_interp->setAppDir(appDir);
    m_interp->setGlobalsAsMain(m_interp->embedMode());
    for (const char* sub : {"libs", "scripts", "hwlibs"}) {
        StdPath path = appDir;
        m_interp->addPythonPath(path.add(sub));
    }
    m_interp->addInitTab("redirector", &PyInit_redirector);
    m_interp->addInitTab("console", &PyInit_console);
    m_interp->addInitTab("zarvo", &PyInit_zarvo);

    if (zarvo && zarvo->logsDir()) {
        StdPath logs(zarvo->logsDir());
        StdPath interpreterLog = logs;
        StdPath pythonLog = logs;
        Py::interpreterLgger->initLogger(interpreterLog.add("pyinterpreter.log"), Py::Log::WARN, true, false, true,
                                         true, true);
        Py::logger->initLogger(pythonLog.add("python.log"), Py::Log::WARN, true, false, true, true, true);
    }
}

QPyConsole::~QPyConsole()
{
    try {
        // The interpreter thread uses this object until its very end.
        while (!endForGood()) {
        }
        m_interp.reset();
    } catch (const std::exception& e) {
        Py::logger->log(Py::Log::ERROR, "Console end:", e.what());
    } catch (...) {
        Py::logger->log(Py::Log::ERROR, "Console end: unknown failure");
    }
    QPyConsole* self = this;
    mTheInstance.compare_exchange_strong(self, nullptr);
}

void QPyConsole::queuePrompt()
{
    // After the output queued before it, on the GUI thread, as a prompt of its own: typed
    // text after it is a command again even when the code cleared the console.
    queueAfterOutput([this] { displayPromptLine(); });
}

void QPyConsole::setNormalPrompt(bool display)
{
    setPrompt(QString::fromLatin1(kPrompt), display);
}

void QPyConsole::setLastError(const QString& text)
{
    QMutexLocker lock(&m_textMutex);
    m_lastError = text;
}

QString QPyConsole::getLastError() const
{
    QMutexLocker lock(&m_textMutex);
    return m_lastError;
}

QString QPyConsole::takeCode(QString* fileName)
{
    QMutexLocker lock(&m_textMutex);
    QString code = m_code;
    *fileName = m_codeFile;
    m_code.clear();
    m_codeFile.clear();
    return code;
}

bool QPyConsole::takeFollowUp(QString* code, QString* fileName)
{
    QMutexLocker lock(&m_textMutex);
    if (m_followUps.empty())
        return false;
    *code = m_followUps.front().first;
    *fileName = m_followUps.front().second;
    m_followUps.erase(m_followUps.begin());
    return true;
}

bool QPyConsole::onInterpreterThread() const
{
    return m_threadKnown && pthread_equal(pthread_self(), m_thread.load());
}

bool QPyConsole::executeAfterCurrent(const QString& code, const QString& fileName)
{
    if (!onInterpreterThread() || m_stop || m_abort)
        return false;
    QMutexLocker lock(&m_textMutex);
    m_followUps.emplace_back(code, fileName);
    return true;
}

void QPyConsole::runQueued(const QString& code, const QString& fileName)
{
    try {
        // Top-level names go to the namespace itself: functions of the script see them.
        PyObject* globals = m_interp->globals();
        const std::string name = fileName.isEmpty() ? std::string(kStdinName) : fileName.toStdString();
        m_interp->runCode(code.toStdString(), name, Py::START_FILE, globals, globals);
        // What the script left unfinished is shown before the prompt (or the error).
        closeOpenLines();
        queuePrompt();
    } catch (const std::exception& e) {
        closeOpenLines();
        if (!m_abort)
            writeLog(e, true);
    } catch (...) {
        closeOpenLines();
        if (!m_abort)
            writeLogTraceback(QStringLiteral("Exception in Python Interpreter"), true);
    }
}

bool QPyConsole::isInitialized() const
{
    return m_interp && m_interp->isInitialized();
}

bool QPyConsole::serving() const
{
    return isInitialized() && m_threadHandle && !m_stop;
}

bool QPyConsole::isStarted() const
{
    return m_interp && serving();
}

bool QPyConsole::startThread()
{
    if (m_threadActive)
        return true;
    // The previous interpreter thread has done its work; it only has to return.
    joinWorker();
    m_threadActive = true;
    try {
        m_worker = std::thread(&QPyConsole::interpreterThread, this);
    } catch (const std::exception&) {
        m_threadActive = false;
        return false;
    }
    return true;
}

void QPyConsole::joinWorker()
{
    if (!m_worker.joinable())
        return;
    if (m_worker.get_id() == std::this_thread::get_id())
        m_worker.detach();
    else
        m_worker.join();
}

bool QPyConsole::startInterpreter()
{
    setLastError(QString());
    return startThread();
}

void QPyConsole::interpreterThread()
{
    m_stop = false;
    setLastError(QString());
    {
        QMutexLocker lock(&m_abortMutex);
        m_thread = pthread_self();
        m_threadKnown = true;
    }
    // A stop ends the long core calls of this thread too.
    zvpy::release::setInterruptibleThread(true);
    // In an interpreter of its own the console stops every thread of it before it ends.
    zvpy::release::setAllThreadsInterruptible(m_interp->embedMode());
    writeLog("DEBUG", QStringLiteral("Start interpreterThread"), false, true);
    const bool hosted = !m_interp->embedMode() && Py_IsInitialized();
#if defined(__SANITIZE_ADDRESS__)
    // Under the address checker the library stays for the leak check at the process's end:
    // what it keeps for the whole process (its type definitions, the registries of loggers and
    // callbacks) is then reached through its globals, and the check names its code in full.
    keepLibraryLoaded();
#endif
    if (hosted) {
        keepLibraryLoaded();
        // The modules that the console adds to a Python it does not own, so that they go
        // again with it (their code goes with the plug-in's library).
        m_addedModules.clear();
        PyGILState_STATE gil = PyGILState_Ensure();
        PyObject* modules = PyImport_GetModuleDict();
        for (const char* name : {"redirector", "console", "zarvo"})
            if (!PyDict_GetItemString(modules, name))
                m_addedModules.emplace_back(name);
        PyGILState_Release(gil);
    }
    bool started = false;
    try {
        m_interp->init();
        m_pyThreadId = PyThread_get_thread_ident();
        prepareStop();
        PyObject* path = Py::module::sys::get_path();
        const std::string zip = fmt::format("python{}{}.zip", PY_MAJOR_VERSION, PY_MINOR_VERSION);
        m_addedPaths.clear();
        for (const std::string& entry : {std::string("\\"), std::string(".\\"), std::string("libs"),
                                         std::string("scripts"), zip}) {
            Py::Object text(Py::BuildValue("s", entry.c_str()));
            const int present = PySequence_Contains(path, text.get());
            if (present < 0)
                PyErr_Clear();
            if (present == 0)
                m_addedPaths.push_back(entry);
            Py::module::sys::insert_path(path, 0, entry);
        }

        if (!m_interp->embedMode()) {
            m_hostStdout = PySys_GetObject("stdout"); // borrowed
            m_hostStderr = PySys_GetObject("stderr");
            Py_XINCREF(m_hostStdout);
            Py_XINCREF(m_hostStderr);
        }
        Py::Object redirector(Py::module::import("redirector"));
        Py::Callable type;
        type.assign(Py::object::get_attr(redirector.get(), "ConsoleRedirector"));
        for (auto [name, outputType] : {std::pair{"stdout", 10}, std::pair{"stderr", 40}}) {
            Py::Object args(Py::BuildValue("(i)", outputType));
            Py::Object stream(Py::object::call(type.get(), args.get()));
            if (PySys_SetObject(name, stream.get()) < 0)
                throw Py::PyError(fmt::format("PySys_SetObject: {}", name));
        }

        Py::Builtins builtins;
        builtins.assign(Py::module::import("builtins"));
        if (m_interp->embedMode()) {
            // What the interactive interpreter's start adds (this Python starts without it):
            // help, copyright, credits and license; exit says what quit says.
            Py::Object site(Py::module::import("site"));
            for (const char* setter : {"sethelper", "setcopyright"}) {
                Py::ObjectRef done(PyObject_CallMethod(site.get(), setter, nullptr));
                if (!done.get())
                    throw Py::PyError(fmt::format("site.{}", setter));
            }
        }
        Py::Object console(Py::module::import("console"));
        for (const char* name : {"clear", "reset", "save", "load", "history", "quit", "input"}) {
            if (!m_interp->embedMode()) {
                PyObject* previous = PyObject_GetAttrString(builtins.get(), name); // new or null
                if (!previous)
                    PyErr_Clear();
                m_hostBuiltins.emplace_back(name, previous);
            }
            Py::Object function(Py::object::get_attr(console.get(), name));
            if (PyObject_SetAttrString(builtins.get(), name, function.get()) < 0)
                throw Py::PyError(fmt::format("SetAttrString: {}", name));
            if (m_interp->embedMode() && std::strcmp(name, "quit") == 0 &&
                PyObject_SetAttrString(builtins.get(), "exit", function.get()) < 0)
                throw Py::PyError("SetAttrString: exit");
        }

        Py::Object zarvoModule(Py::module::import("zarvo"));
        Py::Object zarvoObject(Py::object::get_attr(zarvoModule.get(), "zarvo"));
        if (m_interp->embedMode()) {
            Py::Object mainModule(Py::module::import("__main__"));
            if (PyObject_SetAttrString(mainModule.get(), "zarvo", zarvoObject.get()) < 0)
                throw Py::PyError("SetAttrString: zarvo");
        } else {
            // The host's __main__ belongs to its script: the console's code runs in a
            // namespace of its own, which goes with the console.
            PyObject* globals = m_interp->globals();
            if (!globals || PyDict_SetItemString(globals, "zarvo", zarvoObject.get()) < 0)
                throw Py::PyError("SetItemString: zarvo");
            Py::Object name(Py::BuildValue("s", "__main__"));
            if (PyDict_SetItemString(globals, "__name__", name.get()) < 0)
                throw Py::PyError("SetItemString: __name__");
        }
        started = true;
    } catch (const std::exception& e) {
        writeLog(e, true);
    } catch (...) {
        writeLogTraceback(QStringLiteral("Failed start interpreterThread"), true);
    }

    if (started) {
        m_interp->unBlockThreads();
        m_threadHandle = true;
        writeLog("DEBUG", QStringLiteral("Start interpreterThread"), false, true);
        Q_EMIT interpreterStarted();
        for (;;) {
        while (m_interp->isInitialized() && !m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!m_codeReady.wait(400))
                continue;
            if (m_stop)
                break;
            QString fileName;
            QString code = takeCode(&fileName);
            if (code.isEmpty()) {
                m_queued = false;
                continue;
            }
            Q_EMIT codeExecutionStart();
            m_interp->blockThreads();
            beginRun();
            for (;;) {
                runQueued(code, fileName);
                // A stop drops what the stopped code queued after it.
                if (m_stop || m_abort || !takeFollowUp(&code, &fileName))
                    break;
            }
            {
                QMutexLocker lock(&m_textMutex);
                m_followUps.clear();
            }
            {
                QMutexLocker run(&m_runMutex);
                m_running = false;
            }
            if (m_abort && !m_stop)
                writeLog(QStringLiteral("Code execution aborted."));
            if (m_abort) {
                // What the stop did not need any more must not stop the next code.
                zvpy::release::clearInterrupt();
                gStopWanted = false;
            }
            m_abort = false;
            m_interp->unBlockThreads();
            m_codeReady.reset();
            m_queued = false;
            m_runFinished.set();
            Q_EMIT codeExecutionFinished();
        }
        {
            // From here on no other thread may take the interpreter lock: one that waits for
            // it while the interpreter is finalised is ended on the spot.
            QMutexLocker lock(&m_abortMutex);
            m_finalizing = true;
        }
        m_interp->blockThreads();
        if (!m_interp->embedMode() || !m_interp->isInitialized())
            break;
        // A thread of the scripts that is still inside a call when the interpreter ends
        // would come back into the next one: they all end first, or this one goes on.
        m_stoppingThreads = true;
        const bool alone = stopOtherThreads();
        m_stoppingThreads = false;
        if (alone || m_endingForGood)
            break;
        {
            QMutexLocker lock(&m_abortMutex);
            m_finalizing = false;
        }
        m_interp->unBlockThreads();
        m_abort = false;
        m_stop = false;
        m_stopRefused = true;
        }
    }
    m_finalizing = true;
    try {
        if (Py_IsInitialized() && PyGILState_Check()) {
            // An interrupt asked for while stopping must not reach the interpreter's own
            // shutdown code.
            PyErr_CheckSignals();
            PyErr_Clear();
            dropOwnPendingInterrupt();
            // Callables that scripts registered with the core die with this interpreter; the
            // core keeps calling their adapters, which must not reach them in the next one.
            zvpy::forgetInterpreterRegistrations();
            if (!m_interp->embedMode()) {
                restoreHostPython();
            } else {
                // What the modules hold of this interpreter goes with it, not with the process.
                zvpy::zvpy_releaseConstants();
                releaseEmbeddedModuleObjects();
            }
        }
        m_stopSignal = false;
        gStopWanted = false;
        zvpy::release::clearInterrupt();
        m_interp->finalize();
    } catch (const std::exception& e) {
        Py::logger->log(Py::Log::ERROR, "Interpreter finalize:", e.what());
    } catch (...) {
        Py::logger->log(Py::Log::ERROR, "Interpreter finalize: unknown failure");
    }
    zvpy::release::setInterruptibleThread(false);
    zvpy::release::setAllThreadsInterruptible(false);
    {
        // No stop signal may be sent to a thread that is about to end.
        QMutexLocker lock(&m_abortMutex);
        m_threadKnown = false;
    }
    m_abort = false;
    m_codeReady.set();
    m_threadHandle = false;
    m_stop = false;
    m_finalizing = false;
    Q_EMIT interpreterFinalized();
    m_threadActive = false;
}

void QPyConsole::prepareStop()
{
    m_stopSignal = false;
    gStopWanted = false;
    installStopHandler();
}

void QPyConsole::beginRun()
{
    // Code of an earlier run (or a Stop that came as it ended) may have left a stop behind,
    // and may have replaced or ignored the stop signal, or blocked it on this thread.
    dropOwnPendingInterrupt();
    if (m_interp->embedMode()) {
        sigset_t stopSet;
        sigemptyset(&stopSet);
        sigaddset(&stopSet, kStopSignal);
        pthread_sigmask(SIG_UNBLOCK, &stopSet, nullptr);
        installStopHandler();
    }
    QMutexLocker run(&m_runMutex);
    m_abort = false;
    gStopWanted = false;
    zvpy::release::clearInterrupt();
    ++m_runSerial;
    m_running = true;
}

void QPyConsole::installStopHandler()
{
    if (!m_interp->embedMode())
        return;
    // Python runs signal handlers on the thread that started it, which here is this one: a
    // handler of the stop signal then turns a stop into KeyboardInterrupt also inside a
    // blocking call, which the signal breaks. Where Python refuses (another thread started
    // it), the stop reaches running Python code only.
    PyObject* signalModule = PyImport_ImportModule("signal");
    PyObject* handler = signalModule ? PyCFunction_New(&stopSignalDef, nullptr) : nullptr;
    PyObject* done = handler ? PyObject_CallMethod(signalModule, "signal", "iO", kStopSignal, handler) : nullptr;
    m_stopSignal = done != nullptr;
    if (!done)
        PyErr_Clear();
    Py_XDECREF(done);
    Py_XDECREF(handler);
    Py_XDECREF(signalModule);
}

bool QPyConsole::stopOtherThreads()
{
    PyThreadState* self = PyThreadState_Get();
    PyInterpreterState* interp = PyThreadState_GetInterpreter(self);
    auto others = [&] {
        std::vector<unsigned long> ids;
        // A typed command that the program's shutdown left below on the GUI thread never
        // returns, so it is not waited for.
        PyThreadState* abandoned = m_typedAbandoned ? m_typedState.load() : nullptr;
        for (PyThreadState* t = PyInterpreterState_ThreadHead(interp); t; t = PyThreadState_Next(t))
            if (t != self && t != abandoned)
                ids.push_back(t->thread_id);
        return ids;
    };
    std::vector<unsigned long> ids = others();
    if (ids.empty())
        return true;
    // The same stop as the Stop button's, for each of them: KeyboardInterrupt at its next
    // Python instruction, and its long core calls aborted.
    zvpy::release::interruptAllCalls();
    QElapsedTimer timer, sinceRequest;
    timer.start();
    bool request = true;
    while (!ids.empty()) {
        if (request || sinceRequest.elapsed() >= kInterruptRepeatMs) {
            for (unsigned long id : ids)
                PyThreadState_SetAsyncExc(id, PyExc_KeyboardInterrupt);
            sinceRequest.start();
            request = false;
        }
        if (timer.elapsed() >= threadStopWaitMs)
            break;
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(kThreadPollMs));
        Py_END_ALLOW_THREADS
        ids = others();
    }
    zvpy::release::clearInterrupt();
    if (ids.empty())
        return true;
    // Only where one is still pending (see raiseIntoNothing).
    for (PyThreadState* t = PyInterpreterState_ThreadHead(interp); t; t = PyThreadState_Next(t))
        if (t != self && t->async_exc && std::find(ids.begin(), ids.end(), t->thread_id) != ids.end())
            PyThreadState_SetAsyncExc(t->thread_id, nullptr);
    // Named as the threading module knows them.
    QStringList names;
    PyObject* threading = PyImport_ImportModule("threading");
    PyObject* all = threading ? PyObject_CallMethod(threading, "enumerate", nullptr) : nullptr;
    // The threads' attributes may run Python code: each thread is read from a tuple that
    // holds it.
    PyObject* threads = all && PyList_Check(all) ? PyList_AsTuple(all) : nullptr;
    for (unsigned long id : ids) {
        QString name = QStringLiteral("thread %1").arg(id);
        const Py_ssize_t count = threads ? PyTuple_GET_SIZE(threads) : 0;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* thread = PyTuple_GET_ITEM(threads, i);
            PyObject* ident = PyObject_GetAttrString(thread, "ident");
            const bool match = ident && PyLong_Check(ident) && PyLong_AsUnsignedLong(ident) == id;
            Py_XDECREF(ident);
            if (!match)
                continue;
            PyObject* text = PyObject_GetAttrString(thread, "name");
            const char* utf8 = text && PyUnicode_Check(text) ? PyUnicode_AsUTF8(text) : nullptr;
            if (utf8)
                name = QStringLiteral("\"%1\"").arg(QString::fromUtf8(utf8));
            Py_XDECREF(text);
            PyObject* daemon = PyObject_GetAttrString(thread, "daemon");
            if (daemon && PyObject_IsTrue(daemon) == 0)
                name += QStringLiteral(" (not a daemon thread)");
            Py_XDECREF(daemon);
            break;
        }
        names.append(name);
    }
    Py_XDECREF(threads);
    Py_XDECREF(all);
    Py_XDECREF(threading);
    PyErr_Clear();
    const QString which = names.join(QStringLiteral(", "));
    const QString bound = QString::number(threadStopWaitMs / 1000.0);
    if (m_endingForGood) {
        // The interpreter ends under those threads, which are then left inside the Python
        // library (or this one) until the process ends: neither may be unloaded with the core.
        keepLibraryLoaded();
        writeLog("WARNING",
                 QStringLiteral("The Python thread %1 did not stop within %2 s; the interpreter ends all the same")
                     .arg(which, bound),
                 true, false);
    } else {
        writeLog("ERROR",
                 QStringLiteral("Restart refused: the Python thread %1 did not stop within %2 s; the interpreter goes on")
                     .arg(which, bound),
                 true, true);
    }
    return false;
}

void QPyConsole::restoreHostPython()
{
    // The console's namespace and what its code left there die while their code still exists.
    if (PyObject* globals = m_interp->globals())
        PyDict_Clear(globals);
    if (m_hostStdout)
        PySys_SetObject("stdout", m_hostStdout);
    if (m_hostStderr)
        PySys_SetObject("stderr", m_hostStderr);
    Py_CLEAR(m_hostStdout);
    Py_CLEAR(m_hostStderr);
    PyErr_Clear();
    if (PyObject* builtins = PyImport_ImportModule("builtins")) {
        for (auto& [name, previous] : m_hostBuiltins) {
            if (previous)
                PyObject_SetAttrString(builtins, name.c_str(), previous);
            else
                PyObject_DelAttrString(builtins, name.c_str());
            Py_XDECREF(previous);
            PyErr_Clear();
        }
        Py_DECREF(builtins);
    }
    m_hostBuiltins.clear();
    PyErr_Clear();
    if (PyObject* path = PySys_GetObject("path")) {
        for (const std::string& entry : m_addedPaths) {
            PyObject* text = PyUnicode_FromString(entry.c_str());
            const Py_ssize_t at = text ? PySequence_Index(path, text) : -1;
            if (at >= 0)
                PySequence_DelItem(path, at);
            Py_XDECREF(text);
            PyErr_Clear();
        }
    }
    m_addedPaths.clear();
    PyObject* modules = PyImport_GetModuleDict();
    for (const std::string& name : m_addedModules)
        if (PyDict_DelItemString(modules, name.c_str()) < 0)
            PyErr_Clear();
    m_addedModules.clear();
    PyGC_Collect();
    PyType_ClearCache();
    PyErr_Clear();
}

void QPyConsole::executeCode(const QString& code, double waitSeconds, const QString& fileName)
{
    if (!m_interp || !m_interp->isInitialized() || !m_threadHandle || m_stop) {
        QMessageBox::critical(this, QStringLiteral("Error"), QStringLiteral("Interpreter is not started!"),
                              QMessageBox::Ok);
        return;
    }
    if (m_queued) {
        QMessageBox::warning(this, QStringLiteral("Error"), QStringLiteral("Wait for finish process code!"),
                             QMessageBox::Ok);
        return;
    }
    m_runFinished.reset();
    {
        QMutexLocker lock(&m_textMutex);
        m_code = code;
        m_codeFile = fileName;
    }
    m_queued = true;
    m_codeReady.set();
    if (waitSeconds < 0)
        return;
    const qint64 limitMs = static_cast<qint64>((waitSeconds == 0 ? 1000.0 : waitSeconds) * 1000.0);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < limitMs) {
        const qint64 left = limitMs - timer.elapsed();
        if (m_runFinished.wait(static_cast<uint32_t>(std::clamp<qint64>(left, 1, 50))))
            break;
        serveQueuedCalls();
    }
}

void QPyConsole::interruptPython()
{
    // Without the stop signal the interpreter thread gets KeyboardInterrupt at its next
    // Python instruction (never the host's main thread, whose Ctrl-C it would be).
    if (m_pyThreadId)
        PyThreadState_SetAsyncExc(m_pyThreadId.load(), PyExc_KeyboardInterrupt);
}

void QPyConsole::abortCodeExecution()
{
    unsigned serial = 0;
    {
        // A stop that comes once the code has ended must not stop the next code.
        QMutexLocker run(&m_runMutex);
        if (!m_running)
            return;
        m_abort = true;
        serial = m_runSerial;
        QMutexLocker lock(&m_abortMutex);
        if (!isInitialized() || m_finalizing)
            return;
        // A long core call of the running code is aborted as well.
        zvpy::release::interruptCalls();
        if (m_stopSignal && m_threadKnown) {
            // No interpreter lock needed: the signal's handler raises KeyboardInterrupt in
            // the running code, and breaks the system call it may be blocked in first.
            const unsigned stop = ++m_stopSerial;
            gStopWanted = true;
            pthread_kill(m_thread.load(), kStopSignal);
            // The code may have put a handler of its own in the console's place. The check
            // of an earlier stop of the same run must not take this one for lost.
            QMetaObject::invokeMethod(
                this,
                [this, serial, stop] {
                    QTimer::singleShot(kStopCheckMs, this, [this, serial, stop] { checkStopTaken(serial, stop); });
                },
                Qt::QueuedConnection);
            return;
        }
    }
    interruptRun(serial);
}

void QPyConsole::checkStopTaken(unsigned serial, unsigned stop)
{
    if (!m_running || m_runSerial != serial || m_stopSerial != stop || !gStopWanted)
        return;
    gStopWanted = false;
    writeLog("WARNING",
             QStringLiteral("The running script replaced the console's stop signal handler (SIGURG): its Python "
                            "code is stopped, its blocking calls cannot be interrupted."),
             true, true);
    interruptRun(serial);
}

void QPyConsole::interruptRun(unsigned serial)
{
    // Never under m_runMutex: the interpreter thread takes that one with the lock held.
    QMutexLocker lock(&m_abortMutex);
    if (!isInitialized() || m_finalizing || !m_running || m_runSerial != serial)
        return;
    PyGILState_STATE gil = PyGILState_Ensure();
    try {
        interruptPython();
    } catch (const std::exception& e) {
        writeLog(e, true);
    } catch (...) {
        writeLogTraceback(QStringLiteral("Exception in Python Interpreter"), true);
    }
    PyGILState_Release(gil);
}

bool QPyConsole::closeInterpreter()
{
    if (!m_threadActive)
        return true;
    m_stopRefused = false;
    m_stop = true;
    abortCodeExecution();
    m_codeReady.reset();
    m_queued = false;
    QElapsedTimer timer, sinceInterrupt;
    timer.start();
    sinceInterrupt.start();
    while (m_threadActive) {
        m_codeReady.wait(20);
        serveQueuedCalls();
        if (!m_threadActive)
            break;
        if (m_stopRefused.exchange(false)) {
            // The interpreter thread named the Python threads that would not stop.
            m_queued = false;
            return false;
        }
        if (m_stoppingThreads) {
            // That wait has a bound of its own.
            timer.restart();
            continue;
        }
        if (timer.elapsed() > closeWaitMs) {
            writeLog("ERROR",
                     QStringLiteral("The script is still running: it did not stop within %1 s").arg(closeWaitMs / 1000.0),
                     true, true);
            return false;
        }
        if (sinceInterrupt.elapsed() > kInterruptRepeatMs && m_threadHandle) {
            // Code that caught the interrupt is interrupted again.
            abortCodeExecution();
            sinceInterrupt.restart();
        }
    }
    m_queued = false;
    return true;
}

bool QPyConsole::endForGood()
{
    m_endingForGood = true;
    if (m_threadActive && !closeInterpreter()) {
        keepLibraryLoaded();
        return false;
    }
    joinWorker();
    return true;
}

bool QPyConsole::restartInterpreter(bool clear, const QString&)
{
    if (m_stop) {
        writeLog("ERROR", QStringLiteral("Interpreter is now restarted"), false, true);
        return false;
    }
    // The typed code that runs below on this thread (serving events, or waiting for a line)
    // would be left in an ended interpreter.
    if (m_readingLine) {
        writeLog("ERROR", QStringLiteral("Cannot restart the interpreter: typed code waits for a line (input())"),
                 false, false);
        return false;
    }
    if (m_typedDepth > 0) {
        writeLog("ERROR", QStringLiteral("Cannot restart the interpreter: a typed command runs (Ctrl+C stops it)"),
                 true, false);
        return false;
    }
    if (!closeInterpreter())
        return false;
    if (clear) {
        QConsole::clear();
        setNormalPrompt(true);
    }
    setLastError(QString());
    if (!startThread()) {
        writeLog("ERROR", QStringLiteral("Cannot correct start interpreter"), false, true);
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    // Bounded: a start that neither succeeds nor reports an error counts as failed.
    while (timer.elapsed() < 60000) {
        const bool up = isInitialized() && m_threadHandle && !m_stop;
        if (getLastError().isEmpty()) {
            if (up)
                return true;
        } else {
            if (up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                qDebug() << "Start interpreter - OK";
                return true;
            }
            if (!m_threadActive)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    writeLog("ERROR", QStringLiteral("Cannot correct start interpreter"), false, true);
    return false;
}

void QPyConsole::setDebug(bool debug, bool verbose)
{
    if (debug == m_interp->debug() && verbose == m_interp->verbose()) {
        m_interp->setDebug(debug, verbose);
        return;
    }
    m_interp->setDebug(debug, verbose);
    if (m_interp->embedMode() && isInitialized() && m_threadHandle && !m_stop)
        restartInterpreter(true, QString());
}

void QPyConsole::clearConsole()
{
    QConsole::clear();
    // The new prompt starts a new command: a block typed before it is left.
    m_buffer.clear();
    m_lineCount = 0;
    setNormalPrompt(true);
}

void QPyConsole::printHistory()
{
    const QStringList& entries = getHistory();
    for (int i = 0; i < entries.size(); ++i)
        addOutput(QStringLiteral("%1\t%2\n").arg(i + 1).arg(entries.at(i)), -1);
    queuePrompt();
}

void QPyConsole::writeLog(const char* level, const QString& text, bool show, bool prompt)
{
    const std::string name = level ? level : "";
    const int number = Py::Log::levelFromString(name);
    Py::logger->log(number, text.toStdString());
    if (show || (m_interp && m_interp->debug())) {
        addOutput(text, number);
        if (prompt)
            queuePrompt();
    }
    if (number > 39)
        setLastError(text);
}

void QPyConsole::writeLog(const QString& text)
{
    addOutput(text, -1);
    queuePrompt();
}

void QPyConsole::writeLog(const std::exception& error, bool prompt)
{
    std::string text;
    if (auto* tb = dynamic_cast<const Py::TbError*>(&error)) {
        text = tb->info.traceback.empty() ? tb->info.getMsg() : tb->info.traceback;
    }
    if (text.empty()) {
        if (auto* py = dynamic_cast<const Py::PyError*>(&error)) {
            if (!py->error.typeName.empty() || !py->error.message.empty())
                text = fmt::format("{}: {}", py->error.typeName, py->error.message);
            else {
                // The failed call left its error pending: it belongs in the message, and
                // must not linger for the next call.
                const std::string pending = fetchPendingError();
                text = pending.empty() ? std::string(py->what()) : std::string(py->what()) + ": " + pending;
            }
        }
    }
    if (text.empty()) {
        if (auto* own = dynamic_cast<const Py::BaseException*>(&error))
            text = own->what();
    }
    if (text.empty())
        text = fmt::format("{}: {}", typeid(error).name(), error.what());
    // Trailing line feeds of a traceback would show as an empty paragraph.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    writeLog("ERROR", QString::fromStdString(text), true, prompt);
}

void QPyConsole::writeLogTraceback(const QString& text, bool prompt, Py::source_location location)
{
    const Py::ExcInfo info = Py::getExceptionInfo(nullptr, location);
    Py::logger->log(Py::Log::CRIT, info.getFullMsg());
    setLastError(text);
    if (m_interp && m_interp->debug()) {
        addOutput(text, 50);
        if (prompt)
            queuePrompt();
    }
}

QString QPyConsole::interpretCommand(const QString& command, int* result)
{
    if (!isInitialized()) {
        writeLog("ERROR", QStringLiteral("Interpreter is not initialized"), false, true);
        if (result)
            *result = -1;
        return QString();
    }
    int code = 0;
    bool finished = true;
    if (!(command.isEmpty() && m_lineCount == 0)) {
        // The lines typed so far are one command, gathered as the interactive interpreter
        // gathers them: its own test says whether they are complete, so that a block (a
        // compound statement, also one written on one line) runs whole at the empty line
        // that ends it, and a complete statement is compiled as one, its value shown.
        if (m_lineCount > 0)
            m_buffer += QLatin1Char('\n');
        m_buffer += command;
        PyGILState_STATE gil = PyGILState_Ensure();
        try {
            Py::Object codeop(Py::module::import("codeop"));
            const QByteArray source = m_buffer.toUtf8();
            Py::ObjectRef compiled(
                PyObject_CallMethod(codeop.get(), "compile_command", "sss", source.constData(), kStdinName, "single"));
            if (!compiled.get()) {
                // A terminal shows where the text is wrong, not the frames of the test.
                PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
                PyErr_Fetch(&type, &value, &traceback);
                PyErr_NormalizeException(&type, &value, &traceback);
                Py_XDECREF(traceback);
                if (value)
                    PyException_SetTraceback(value, Py_None);
                PyErr_Restore(type, value, nullptr);
                Py::ExcInfo info = Py::getTraceback(false);
                try {
                    info.traceback = Py::getTracebackText(info.pyError);
                } catch (...) {
                    info.traceback.clear();
                }
                PyErr_Clear();
                throw Py::TbError("Cannot compile string", info);
            }
            if (compiled.get() == Py_None) {
                finished = false;
            } else {
                PyObject* globals = m_interp->globals();
                {
                    std::optional<TypedRunWatch> watch;
                    if (m_typedDepth++ == 0)
                        watch.emplace(this);
                    struct Depth {
                        int& depth;
                        ~Depth() { --depth; }
                    } depth{m_typedDepth};
                    m_interp->evalCode(compiled.get(), globals, globals);
                }
                closeOpenLines();
            }
        } catch (const std::exception& e) {
            closeOpenLines();
            writeLog(e, false);
            code = -1;
        } catch (...) {
            closeOpenLines();
            writeLogTraceback(QStringLiteral("Exception in Python Interpreter"), false);
            code = -1;
        }
        PyGILState_Release(gil);
    } else {
        code = -1;
    }
    if (!finished) {
        setPrompt(QString::fromLatin1(kContinuationPrompt), false);
        ++m_lineCount;
        int recorded = 0;
        QConsole::interpretCommand(command, &recorded);
        if (result)
            *result = 0;
        return QString();
    }
    setNormalPrompt(false);
    m_lineCount = 0;
    m_buffer.clear();
    // A command that ran is recorded (and so saved by saveScript); an empty line or a
    // failed one is only kept in the history.
    if (result)
        *result = code;
    QConsole::interpretCommand(command, &code);
    if (m_typedDepth == 0 && !m_typedAhead.isEmpty()) {
        // What was typed while the command ran is read after it, line by line at the prompt.
        QTimer::singleShot(0, this, [this] {
            if (m_typedDepth > 0 || m_typedAhead.isEmpty())
                return;
            const QString line = m_typedAhead.takeFirst();
            replaceCurrentCommand(line);
            returnLine(line);
        });
    }
    return QString();
}

bool QPyConsole::takeLineWhileBusy(const QString& line)
{
    if (m_typedDepth == 0)
        return false;
    m_typedAhead.append(line);
    if (m_readingLine && m_readLoop)
        m_readLoop->quit();
    // The next text stands on a line of its own, without a prompt, as in a terminal.
    appendParagraph(QString(), promptColor);
    moveCursor(QTextCursor::End);
    promptParagraph = textCursor().blockNumber();
    promptLength = 0;
    return true;
}

QPyConsole::LineRead QPyConsole::readTypedLine(const QString& promptText, QString* line)
{
    if (m_readingLine || !onGuiThread())
        return LineRead::Ended;
    // The prompt after what the code wrote so far, where the answer is typed.
    closeOpenLines();
    flushOutput();
    const QString savedPrompt = prompt;
    moveCursor(QTextCursor::End);
    // The command's own line is ended first, as its Return ended it in a terminal.
    if (document()->lastBlock().blockNumber() == promptParagraph && !document()->lastBlock().text().isEmpty())
        appendParagraph(QString(), promptColor);
    moveCursor(QTextCursor::End);
    setPrompt(promptText, false);
    displayPrompt();
    promptLength = textCursor().positionInBlock();
    m_readingLine = true;
    m_readInterrupted = false;
    LineRead answer = LineRead::Ended;
    {
        zvwin::TurnedLoop turned;
        turned.setAtExit([this] { abandonTypedCommand(); });
        QEventLoop loop;
        m_readLoop = &loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (turned.endAsked())
                loop.quit();
        });
        poll.start(kTypedWatchMs);
        while (!turned.endAsked() && !m_readInterrupted && m_typedAhead.isEmpty() && !m_finalizing)
            loop.exec();
        m_readLoop = nullptr;
        if (m_readInterrupted)
            answer = LineRead::Interrupted;
        else if (!m_typedAhead.isEmpty() && !turned.endAsked()) {
            answer = LineRead::Line;
            if (line)
                *line = m_typedAhead.takeFirst();
            // Nothing typed after the answer: what the code writes next follows its line.
            QTextCursor end(document());
            end.movePosition(QTextCursor::End);
            if (m_typedAhead.isEmpty() && end.block().text().isEmpty() && end.blockNumber() > 0) {
                end.deletePreviousChar();
                moveCursor(QTextCursor::End);
                promptParagraph = end.blockNumber();
            }
        }
    }
    m_readingLine = false;
    m_readInterrupted = false;
    setPrompt(savedPrompt, false);
    return answer;
}

void QPyConsole::interruptTyped()
{
    // Ctrl+C while typed code waits for a line ends that wait with KeyboardInterrupt.
    if (m_readingLine) {
        m_typedAhead.clear();
        m_readInterrupted = true;
        if (m_readLoop)
            m_readLoop->quit();
        return;
    }
    // A typed command that runs below, serving events: KeyboardInterrupt at its next line.
    if (m_typedDepth > 0) {
        if (m_typedServing) {
            m_typedStopWanted = true;
            return;
        }
        // Below a loop of some other code (a dialog the command opened): at the command's
        // next instruction.
        if (PyThreadState* state = m_typedState.load(); state && Py_IsInitialized()) {
            PyGILState_STATE gil = PyGILState_Ensure();
            PyThreadState_SetAsyncExc(state->thread_id, PyExc_KeyboardInterrupt);
            PyGILState_Release(gil);
        }
        return;
    }
    // A script of the console's thread is stopped as its Stop stops it.
    if (m_running) {
        abortCodeExecution();
        return;
    }
    m_buffer.clear();
    m_lineCount = 0;
    setNormalPrompt(false);
    QConsole::interruptTyped();
}

QStringList QPyConsole::suggestCommand(const QString& command, QString& prefix)
{
    QStringList list;
    if (!isInitialized()) {
        writeLog("ERROR", QStringLiteral("Interpreter is not initialized"), false, true);
        return list;
    }
    prefix.clear();
    if (command.isEmpty())
        return list;
    QString word = command.split(QLatin1Char(' ')).last();
    word = word.split(QLatin1Char('(')).last();
    const QString head = command.left(command.size() - word.size());
    PyGILState_STATE gil = PyGILState_Ensure();
    try {
        Py::Object rl(Py::module::import("rlcompleter"));
        Py::Callable completerType;
        completerType.assign(Py::object::get_attr(rl.get(), "Completer"));
        Py::Object completer(Py::object::call(completerType.get(), nullptr));
        const QByteArray local = word.toLocal8Bit();
        for (int state = 0; state < kMaxCompletions; ++state) {
            Py::ObjectRef answer(Py::object::call_method(completer.get(), "complete", "si", local.constData(), state));
            if (!answer.get() || answer.get() == Py_None)
                break;
            const char* text = PyUnicode_Check(answer.get()) ? PyUnicode_AsUTF8(answer.get()) : nullptr;
            if (!text) {
                PyErr_Clear();
                continue;
            }
            const QString candidate = QString::fromUtf8(text).trimmed();
            if (!candidate.isEmpty())
                list.append(head + candidate);
        }
    } catch (const std::exception& e) {
        writeLog(e, true);
    } catch (...) {
        writeLogTraceback(QStringLiteral("Exception in Python Interpreter"), true);
    }
    PyGILState_Release(gil);
    list.removeDuplicates();
    return list;
}
