// What the tests that embed the interpreter beside the module pyforma share: running
// Python statements, the pending error as text, delivering the GUI thread's events for a
// bounded time, and a Python thread that is joined also when an assertion failed. The main
// thread is the GUI thread and holds the GIL between the steps of a test.
#pragma once

#include "_pyforma"

#include "py_object.h"
#include "pyforma.h"

#include <Python.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <filesystem>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// The interpreter of the test program, with the module pyforma built in, on the given Qt
// platform; home, runtime and configuration folders of its own, removed at the end.
class PyformaPythonEnvironment : public ::testing::Environment
{
public:
    explicit PyformaPythonEnvironment(std::string platform) : m_platform(std::move(platform)) {}
    void SetUp() override
    {
        setenv("QT_QPA_PLATFORM", m_platform.c_str(), 1);
        char runtime[] = "/tmp/zv_pyforma_XXXXXX";
        if (mkdtemp(runtime)) {
            m_runtimeDir = runtime;
            setenv("XDG_RUNTIME_DIR", runtime, 1);
            setenv("HOME", runtime, 1);
            setenv("XDG_CONFIG_HOME", (m_runtimeDir + "/cfg").c_str(), 1);
        }
        PyImport_AppendInittab("pyforma", &pyforma_entry);
        Py_InitializeEx(0);
    }
    void TearDown() override
    {
        if (Py_IsInitialized())
            Py_FinalizeEx();
        if (!m_runtimeDir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_runtimeDir, ec);
        }
    }

private:
    std::string m_platform;
    std::string m_runtimeDir;
};

// Screenshots are taken on request (ZV_SCREENSHOT_DIR) on the X server of the caller.
inline bool screenshotsRequested()
{
    return std::getenv("ZV_SCREENSHOT_DIR") && std::getenv("DISPLAY");
}

// The Qt application of the process: the running one (made here, or by the module in an
// earlier test), else a new one under the given program name.
inline QApplication* testApplication(const char* program, QApplication** made = nullptr)
{
    if (auto* running = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return running;
    static int argc = 1;
    static std::string name;
    name = program;
    static char* argv[] = {name.data(), nullptr};
    argv[0] = name.data();
    auto* application = new QApplication(argc, argv);
    if (made)
        *made = application;
    return application;
}

// Statements run in the given globals; false with the Python error printed on failure.
inline bool run(const std::string& code, PyObject* globals)
{
    PyObject* result = PyRun_String(code.c_str(), Py_file_input, globals, globals);
    if (!result) {
        PyErr_Print();
        return false;
    }
    Py_DECREF(result);
    return true;
}

inline PyObject* newGlobals()
{
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    return globals;
}

// The pending Python error as "Type: text", cleared; "" when none.
inline std::string takeError()
{
    if (!PyErr_Occurred())
        return "";
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    text += ": " + Py::object::str(value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return text;
}

// Console output of a logger at the level or above, captured around a step (level shown as
// its coloured name, no time stamps); the logger's console settings are put back afterwards.
template <typename Step>
std::string loggerOutput(const std::shared_ptr<Py::Logger>& logger, int level, Step step)
{
    const bool console = logger->console();
    const int consoleLevel = logger->consoleLevel();
    const bool noTime = logger->noTime();
    logger->setConsole(true);
    logger->setConsoleLevel(level);
    logger->setNoTime(true);
    testing::internal::CaptureStdout();
    step();
    std::string out = testing::internal::GetCapturedStdout();
    logger->setConsole(console);
    logger->setConsoleLevel(consoleLevel);
    logger->setNoTime(noTime);
    return out;
}

// Runs the GUI thread's events, with the GIL let go, until the condition holds or the time
// is up; answers the condition.
inline bool spinUntil(const std::function<bool()>& condition, int timeoutMs)
{
    pyforma_detail::GilRelease release(true);
    QElapsedTimer clock;
    clock.start();
    while (!condition() && clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return condition();
}

// A thread that runs with the GIL (taken the way Python threads of a host do), joined at
// the end of the test also when an assertion failed.
class PyThread
{
public:
    explicit PyThread(std::function<void()> body)
        : m_thread([this, body = std::move(body)] {
              PyGILState_STATE gil = PyGILState_Ensure();
              body();
              PyGILState_Release(gil);
              m_done = true;
          })
    {
    }
    ~PyThread()
    {
        // The body may wait for the GUI thread: keep delivering until it has ended.
        spinUntil([this] { return m_done.load(); }, 30000);
        pyforma_detail::GilRelease release(true);
        m_thread.join();
    }
    bool done() const { return m_done; }

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};
