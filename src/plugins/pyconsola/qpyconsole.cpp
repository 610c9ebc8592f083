#include "qpyconsole.h"

#include "pyembedmodules.h"
#include "py_utils.h"
#include "zvpy_callbacks.h"

#include "zv/IZarvo.h"

#include <QApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QMutexLocker>
#include <QThread>

#include <csignal>
#include <chrono>
#include <thread>

zv::IZarvo* gZarvo = nullptr;
std::atomic<QPyConsole*> QPyConsole::mTheInstance{nullptr};

namespace {

constexpr const char* kPrompt = ">>";
// How long closeInterpreter waits for code that will not stop, re-sending the interrupt.
constexpr int kCloseTimeoutMs = 15000;
constexpr int kInterruptRepeatMs = 1000;
// The most candidates one completion asks the completer for.
constexpr int kMaxCompletions = 10000;

bool onGuiThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Lets queued calls (output, the console module's widget work) reach the GUI thread while it
// waits for the interpreter thread.
void serveQueuedCalls()
{
    if (onGuiThread())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 5);
}

std::string fetchPendingError()
{
    if (!Py_IsInitialized() || !PyGILState_Check() || !PyErr_Occurred())
        return std::string();
    Py::LastErrInfo error = Py::getLastError(true, false);
    return error.typeName.empty() && error.message.empty() ? std::string() : error.typeName + ": " + error.message;
}

} // namespace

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
    Py::registerHandlers();

    if (m_interp->embedMode()) {
        m_interp->setAppName(L"pyconsola");
        StdPath home = appDir;
        home.add("libs").add(fmt::format("python{}.{}", PY_MAJOR_VERSION, PY_MINOR_VERSION));
        m_interp->setPythonHome(home);
    }
    m_interp->setAppDir(appDir);
    m_interp->setGlobalsAsMain(true);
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
        if (m_threadActive)
            closeInterpreter();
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
    QMetaObject::invokeMethod(this, [this] { displayPromptLine(); }, Qt::AutoConnection);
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

QString QPyConsole::takeCode()
{
    QMutexLocker lock(&m_textMutex);
    QString code = m_code;
    m_code.clear();
    return code;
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
    m_threadActive = true;
    try {
        std::thread(&QPyConsole::interpreterThread, this).detach();
    } catch (const std::exception&) {
        m_threadActive = false;
        return false;
    }
    return true;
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
    writeLog("DEBUG", QStringLiteral("Start interpreterThread"), false, true);
    bool started = false;
    try {
        m_interp->init();
        m_pyThreadId = PyThread_get_thread_ident();
        PyObject* path = Py::module::sys::get_path();
        const std::string zip = fmt::format("python{}{}.zip", PY_MAJOR_VERSION, PY_MINOR_VERSION);
        for (const std::string& entry : {std::string("\\"), std::string(".\\"), std::string("libs"),
                                         std::string("scripts"), zip})
            Py::module::sys::insert_path(path, 0, entry);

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
        Py::Object console(Py::module::import("console"));
        for (const char* name : {"clear", "reset", "save", "load", "history", "quit"}) {
            Py::Object function(Py::object::get_attr(console.get(), name));
            if (PyObject_SetAttrString(builtins.get(), name, function.get()) < 0)
                throw Py::PyError(fmt::format("SetAttrString: {}", name));
        }

        Py::Object zarvoModule(Py::module::import("zarvo"));
        Py::Object zarvoObject(Py::object::get_attr(zarvoModule.get(), "zarvo"));
        Py::Object mainModule(Py::module::import("__main__"));
        if (PyObject_SetAttrString(mainModule.get(), "zarvo", zarvoObject.get()) < 0)
            throw Py::PyError("SetAttrString: zarvo");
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
        while (m_interp->isInitialized() && !m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!m_codeReady.wait(400))
                continue;
            if (m_stop)
                break;
            const QString code = takeCode();
            if (code.isEmpty()) {
                m_queued = false;
                continue;
            }
            Q_EMIT codeExecutionStart();
            m_interp->blockThreads();
            try {
                // Top-level names go to __main__ itself: functions of the script see them.
                PyObject* globals = m_interp->globals();
                m_interp->runCode(code.toStdString(), "<stdin>", Py::START_FILE, globals, globals);
                queuePrompt();
            } catch (const std::exception& e) {
                if (!m_abort)
                    writeLog(e, true);
            } catch (...) {
                if (!m_abort)
                    writeLogTraceback(QStringLiteral("Exception in Python Interpreter"), true);
            }
            if (m_abort && !m_stop)
                writeLog(QStringLiteral("Code execution aborted."));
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
    }
    m_finalizing = true;
    try {
        if (Py_IsInitialized() && PyGILState_Check()) {
            // An interrupt asked for while stopping must not reach the interpreter's own
            // shutdown code.
            PyErr_CheckSignals();
            PyErr_Clear();
            PyThreadState_SetAsyncExc(m_pyThreadId.load(), nullptr);
            // Callables that scripts registered with the core die with this interpreter; the
            // core keeps calling their adapters, which must not reach them in the next one.
            zvpy::forgetInterpreterRegistrations();
        }
        m_interp->finalize();
    } catch (const std::exception& e) {
        Py::logger->log(Py::Log::ERROR, "Interpreter finalize:", e.what());
    } catch (...) {
        Py::logger->log(Py::Log::ERROR, "Interpreter finalize: unknown failure");
    }
    m_abort = false;
    m_codeReady.set();
    m_threadHandle = false;
    m_stop = false;
    m_finalizing = false;
    Q_EMIT interpreterFinalized();
    m_threadActive = false;
}

void QPyConsole::executeCode(const QString& code, double waitSeconds)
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
    // The interrupt reaches Python only where Python owns the SIGINT handler; where the
    // program installed its own, the interpreter thread gets KeyboardInterrupt directly.
    bool pythonHandler = false;
    PyObject* signalModule = PyImport_ImportModule("signal");
    if (signalModule) {
        PyObject* handler = PyObject_CallMethod(signalModule, "getsignal", "i", SIGINT);
        PyObject* defaultHandler = PyObject_GetAttrString(signalModule, "default_int_handler");
        pythonHandler = handler && defaultHandler && handler == defaultHandler;
        Py_XDECREF(handler);
        Py_XDECREF(defaultHandler);
        Py_DECREF(signalModule);
    }
    PyErr_Clear();
    if (pythonHandler)
        PyErr_SetInterrupt();
    else if (m_pyThreadId)
        PyThreadState_SetAsyncExc(m_pyThreadId.load(), PyExc_KeyboardInterrupt);
}

void QPyConsole::abortCodeExecution()
{
    m_abort = true;
    QMutexLocker lock(&m_abortMutex);
    if (!isInitialized() || m_finalizing)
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
        if (timer.elapsed() > kCloseTimeoutMs) {
            writeLog("ERROR", QStringLiteral("Cannot stop interpreter: the running code does not end"), true, false);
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

bool QPyConsole::restartInterpreter(bool clear, const QString&)
{
    if (m_stop) {
        writeLog("ERROR", QStringLiteral("Interpreter is now restarted"), false, true);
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
        const QString trimmed = command.trimmed();
        const bool comment = trimmed.startsWith(QLatin1Char('#'));
        if (!comment)
            m_buffer += command;
        if (!comment && !trimmed.endsWith(QLatin1Char(':'))) {
            PyGILState_STATE gil = PyGILState_Ensure();
            try {
                PyObject* globals = m_interp->globals();
                m_interp->runCode(m_buffer.trimmed().toStdString(), "<string>", Py::START_SINGLE, globals, globals);
            } catch (const std::exception& e) {
                writeLog(e, false);
                code = -1;
            } catch (...) {
                writeLogTraceback(QStringLiteral("Exception in Python Interpreter"), false);
                code = -1;
            }
            PyGILState_Release(gil);
        } else {
            finished = false;
        }
    } else {
        code = -1;
    }
    if (!finished) {
        setNormalPrompt(false);
        m_buffer += QLatin1Char('\n');
        ++m_lineCount;
        int recorded = 0;
        QConsole::interpretCommand(command, &recorded);
        if (result)
            *result = 0;
        return QString();
    }
    m_lineCount = 0;
    m_buffer.clear();
    // A command that ran is recorded (and so saved by saveScript); an empty line or a
    // failed one is only kept in the history.
    if (result)
        *result = code;
    QConsole::interpretCommand(command, &code);
    return QString();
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
