// The module pyforma inside a program that embeds the interpreter: the entry and the
// Application object where a Qt application runs first, and the GUI-thread calls of
// PyformaThreadFunc from Python threads. The main thread is the GUI thread and holds the GIL
// between the steps of a test.
//
// The suite of tests that need a process without a Qt application comes first, the one that
// restarts the interpreter last (suites run in the order they appear); ctest runs every test
// in a process of its own, so each also holds when run alone.
#include "_pyforma"
#include "pyforma.h"
#include "pyforma_embed.h"
#include "controls.h"
#include "propertytree.h"
#include "widgets.h"

#include "py_object.h"
#include "py_utils.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QButtonGroup>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A widget type of the template over QLabel, for the handlers under real input events.
struct TFilterLabel
{
    PyObject_HEAD
    QLabel* widget;
};

extern "C" const char* __lsan_default_suppressions()
{
    // The interpreter keeps memory until the process ends; so does fontconfig under the
    // widgets of a loaded form.
    return "leak:libpython3\nleak:libfontconfig.so\n";
}

namespace {

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PyformaPythonEnvironment("offscreen"));

QApplication* madeByTest = nullptr;

// The module's types register themselves from their own files: these bring the files in.
[[gnu::used]] PyObject* (*const linkedTypes[])(QWidget*) = {&initWidget, &initGroupBox, &initPropertyTreeView,
                                                              &initLabel};

WidgetObjectDef<TFilterLabel> filterLabelDef("FilterLabel", "FilterLabel object", "pyforma");

// A label that counts the presses and releases that reach it.
class CountingLabel : public QLabel
{
public:
    int presses = 0;
    int releases = 0;

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        ++presses;
        QLabel::mousePressEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        ++releases;
        QLabel::mouseReleaseEvent(event);
    }
};

// The Qt application of the process: the running one (made here, or by the module in an
// earlier test), else one made here.
QApplication* qtApp()
{
    return testApplication("test_pyforma", &madeByTest);
}

// Counts the call events that reach objects of the GUI thread.
class CallEventCounter : public QObject
{
public:
    CallEventCounter() { QCoreApplication::instance()->installEventFilter(this); }
    ~CallEventCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (dynamic_cast<ZarvoPro::QtGuiThreadEvent*>(event))
            ++count;
        return QObject::eventFilter(watched, event);
    }
    int count = 0;
};

struct Slots
{
    int input = 0;
    int first = -1;
    int second = -1;
    Qt::HANDLE thread = nullptr;
};

} // namespace

// ---- processes without a Qt application ----

TEST(PyformaWithoutQt, NoApplicationRefusesTheCall)
{
    if (QCoreApplication::instance())
        GTEST_SKIP() << "a Qt application runs already in this process (ctest runs this test alone)";
    Slots record;
    bool ran = false;
    try {
        PyformaThreadFunc<Slots>::run([&](Slots*) { ran = true; }, &record, true);
        ADD_FAILURE() << "no exception";
    } catch (const Py::Exception& e) {
        EXPECT_STREQ(e.what(), "No QApplication: call pyforma.App() first");
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(PyGILState_Check());
}

TEST(PyformaWithoutQt, OwningObjectReleasedQuitsTheEventLoop)
{
    if (QCoreApplication::instance())
        GTEST_SKIP() << "a Qt application runs already in this process (ctest runs this test alone)";
    Py::ObjectRef globals(newGlobals());
    ASSERT_TRUE(run("import pyforma\na = pyforma.App(['prog', '-platform', 'offscreen'])\n", globals.get()));
    TApplication* current = getPyApp();
    ASSERT_NE(current, nullptr);
    EXPECT_TRUE(current->isMain);
    EXPECT_EQ(current->app, QCoreApplication::instance());

    bool timedOut = false;
    QTimer::singleShot(0, [&] { run("del a\ndel pyforma.app\n", globals.get()); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::exit(2);
    });
    guard.start(10000);
    const int rc = QCoreApplication::exec();
    guard.stop();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(getPyApp(), nullptr);

    // The application the module made is wrapped again, owned again; no second one.
    QCoreApplication* before = QCoreApplication::instance();
    ASSERT_TRUE(run("b = pyforma.App(['other'])\nsame = b is pyforma.app\n", globals.get()));
    EXPECT_EQ(QCoreApplication::instance(), before);
    ASSERT_NE(getPyApp(), nullptr);
    EXPECT_TRUE(getPyApp()->isMain);
    EXPECT_EQ(PyDict_GetItemString(globals.get(), "same"), Py_True);
    ASSERT_TRUE(run("del b\ndel pyforma.app\nimport sys\ndel sys.modules['pyforma']\ndel pyforma\n", globals.get()));
}

// The worker's log lines, and what a failing function leaves on standard error.
TEST(PyformaWithoutQt, WorkerLogsItsRunAndReportsAFailingFunction)
{
    if (QCoreApplication::instance())
        GTEST_SKIP() << "a Qt application runs already in this process (ctest runs this test alone)";
    Py::ObjectRef globals(newGlobals());
    ASSERT_TRUE(run("import pyforma\na = pyforma.App(['prog', '-platform', 'offscreen'])\n"
                    "def failing(app):\n    app.exit(4)\n    raise ValueError('worker failed on purpose')\n"
                    "def leaving(app):\n    app.exit(5)\n    raise SystemExit(1)\n",
                    globals.get()));
    TApplication* app = getPyApp();
    ASSERT_NE(app, nullptr);
    const auto finished = [&] { return app->worker && app->worker->isFinished(); };
    const bool console = pyformaLogger->console();
    const int consoleLevel = pyformaLogger->consoleLevel();
    pyformaLogger->setConsole(true);
    pyformaLogger->setConsoleLevel(Py::Log::ERROR);
    std::string errors;
    const std::string out = loggerOutput(_appLogger, Py::Log::DEBUG, [&] {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(run("rc = a.exec(failing)\n", globals.get()));
        EXPECT_TRUE(spinUntil(finished, 10000));
        run("import sys\nsys.stderr.flush()\n", globals.get());
        errors = testing::internal::GetCapturedStderr();
    });
    EXPECT_EQ(PyLong_AsLong(PyDict_GetItemString(globals.get(), "rc")), 4);
    for (const char* line : {"\x1b[32mDEBUG\x1b[0m [pyforma] [Application] Started AppWorker\n",
                             "\x1b[32mDEBUG\x1b[0m [pyforma] [Application] Start func\n",
                             "\x1b[32mDEBUG\x1b[0m [pyforma] [Application] Finish AppWorker, result: [null]\n",
                             "\x1b[31mERROR\x1b[0m [pyforma] Worker thread: ValueError: worker failed on purpose"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in:\n" << out;
    EXPECT_NE(errors.find("Traceback (most recent call last)"), std::string::npos) << errors;
    EXPECT_NE(errors.find("in failing"), std::string::npos) << errors;
    EXPECT_NE(errors.find("ValueError: worker failed on purpose"), std::string::npos) << errors;

    // SystemExit is how a worker ends: no traceback, no ERROR line, the process goes on.
    ASSERT_TRUE(run("a = pyforma.App([])\n", globals.get()));
    app = getPyApp();
    std::string quiet;
    const std::string second = loggerOutput(_appLogger, Py::Log::DEBUG, [&] {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(run("rc = a.exec(leaving)\n", globals.get()));
        EXPECT_TRUE(spinUntil(finished, 10000));
        quiet = testing::internal::GetCapturedStderr();
    });
    pyformaLogger->setConsole(console);
    pyformaLogger->setConsoleLevel(consoleLevel);
    EXPECT_EQ(PyLong_AsLong(PyDict_GetItemString(globals.get(), "rc")), 5);
    EXPECT_NE(second.find("Finish AppWorker, result: [null]"), std::string::npos) << second;
    EXPECT_EQ(second.find("Worker thread"), std::string::npos) << second;
    EXPECT_EQ(quiet.find("Traceback"), std::string::npos) << quiet;
}

// Releasing an owning object stops its running worker with SystemExit (its finally blocks
// run) and waits for it while the GUI thread serves the worker's GUI-thread calls.
TEST(PyformaWithoutQt, ReleasedOwningObjectStopsItsWorker)
{
    if (QCoreApplication::instance())
        GTEST_SKIP() << "a Qt application runs already in this process (ctest runs this test alone)";
    Py::ObjectRef globals(newGlobals());
    ASSERT_TRUE(run("import pyforma, time\na = pyforma.App(['prog', '-platform', 'offscreen'])\n"
                    "log = []\n"
                    "def endless():\n"
                    "    log.append('started')\n"
                    "    try:\n"
                    "        while True:\n"
                    "            pyforma.getWindow()\n"
                    "    finally:\n"
                    "        log.append('unwound')\n",
                    globals.get()));
    TApplication* app = getPyApp();
    ASSERT_NE(app, nullptr);
    // A worker whose arguments do not hold the object (exec's would keep it alive), calling
    // a module function (a method call would hold the object while it runs).
    PyObject* func = PyDict_GetItemString(globals.get(), "endless");
    app->worker = new AppWorker(app, func, PyTuple_New(0));
    app->worker->start();
    PyObject* log = PyDict_GetItemString(globals.get(), "log");
    ASSERT_TRUE(spinUntil([&] {
        PyGILState_STATE gil = PyGILState_Ensure();
        const bool started = PyList_GET_SIZE(log) > 0;
        PyGILState_Release(gil);
        return started;
    }, 10000));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(run("del a\ndel pyforma.app\n", globals.get()));
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(getPyApp(), nullptr);
    PyObject* text = PyObject_Repr(log);
    EXPECT_STREQ(PyUnicode_AsUTF8(text), "['started', 'unwound']");
    Py_XDECREF(text);
}

// ---- a Qt application made before the module ----

TEST(PyformaEmbed, ImportWrapsTheRunningApplication)
{
    QApplication* application = qtApp();
    Py::ObjectRef globals(newGlobals());
    ASSERT_TRUE(run("import pyforma\napp = pyforma.app\nname = type(app).__name__\nsame = pyforma.App([]) is app\n",
                    globals.get()));
    TApplication* current = getPyApp();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(reinterpret_cast<PyObject*>(current), PyDict_GetItemString(globals.get(), "app"));
    EXPECT_EQ(current->app, application);
    EXPECT_FALSE(current->isMain);
    EXPECT_EQ(current->worker, nullptr);
    EXPECT_EQ(Py::object::str(PyDict_GetItemString(globals.get(), "name")), "Application");
    EXPECT_EQ(PyDict_GetItemString(globals.get(), "same"), Py_True);
    EXPECT_NE(Py::ObjectStorage::nameOf(reinterpret_cast<PyObject*>(current)).find("Object: pyforma.Application"),
              std::string::npos);

    const struct
    {
        const char* text;
        const char* expected;
    } cases[] = {{nullptr, "Application is created"}, {"Not the owner", "Not the owner"}};
    for (const auto& c : cases) {
        try {
            check_main_app(current, c.text);
            ADD_FAILURE() << "no exception for " << (c.text ? c.text : "null");
        } catch (const Py::Exception& e) {
            EXPECT_STREQ(e.what(), c.expected);
            EXPECT_STREQ(e.className(), "Exception");
        }
    }
    EXPECT_THROW(initApplication(nullptr, false), std::runtime_error);

    // Released while no one holds it: App() wraps the running application again, owning it
    // only when the module made it (an earlier test of this process may have), and without
    // making a second one.
    ASSERT_TRUE(run("del app\ndel pyforma.app\n", globals.get()));
    EXPECT_EQ(getPyApp(), nullptr);
    ASSERT_TRUE(run("again = pyforma.App(['x'])\n", globals.get()));
    ASSERT_NE(getPyApp(), nullptr);
    EXPECT_EQ(getPyApp()->isMain, application != madeByTest);
    EXPECT_EQ(getPyApp()->app, application);
    EXPECT_EQ(QCoreApplication::instance(), application);
}

TEST(PyformaEmbed, SecondInterpreterInstallsNoHandlers)
{
    qtApp();
    Py::ObjectRef globals(newGlobals());
    ASSERT_TRUE(run("import pyforma\n", globals.get()));
    ASSERT_TRUE(Py::_regHandler);

    struct sigaction mine {}, previous {};
    mine.sa_handler = [](int) {};
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &mine, &previous), 0);

    PyThreadState* mainState = PyThreadState_Get();
    PyThreadState* sub = Py_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    PyObject* subGlobals = newGlobals();
    const bool imported = run("import pyforma\nok = pyforma.app is not None and type(pyforma.app).__name__ == 'Application'\n",
                              subGlobals);
    const bool ok = imported && PyDict_GetItemString(subGlobals, "ok") == Py_True;
    Py_DECREF(subGlobals);
    Py_EndInterpreter(sub);
    PyThreadState_Swap(mainState);

    struct sigaction now {};
    sigaction(SIGSEGV, &previous, &now);
    EXPECT_TRUE(imported);
    EXPECT_TRUE(ok);
    EXPECT_EQ(now.sa_handler, mine.sa_handler);

    // The main interpreter's module still works after the other one ended.
    ASSERT_TRUE(run("import sys\ndel sys.modules['pyforma']\nimport pyforma\nok = pyforma.app is not None\n", globals.get()));
    EXPECT_EQ(PyDict_GetItemString(globals.get(), "ok"), Py_True);
}

TEST(PyformaEmbed, FailingAtExitRegistrationIsLogged)
{
    qtApp();
    // The interpreter's table of exit hooks is full: registering one more fails.
    static void (*const noop)() = [] {};
    for (int i = 0; i < 64 && Py_AtExit(noop) == 0; ++i) {
    }
    ASSERT_NE(Py_AtExit(noop), 0);
    Py::_regHandler = false;
    PyObject* module = nullptr;
    const std::string out = loggerOutput(Py::logger, Py::Log::WARN, [&] { module = pyforma_entry(); });
    EXPECT_NE(module, nullptr);
    EXPECT_EQ(takeError(), "");
    EXPECT_TRUE(Py::_regHandler);
    EXPECT_NE(out.find("WARN\33[0m [python] Cannot register atexit function"), std::string::npos) << out;
    Py_XDECREF(module);
}

TEST(PyformaEmbed, FailingInitStepFailsTheImport)
{
    qtApp();
    pyforma_initStepHook = [](PyObject*) { throw Py::KeyError("broken init step"); };
    PyObject* module = nullptr;
    std::string error;
    const std::string out = loggerOutput(pyformaModule.logger(), Py::Log::CRIT, [&] {
        module = pyforma_entry();
        error = takeError();
    });
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(error, "KeyError: 'broken init step'");
    EXPECT_NE(out.find("[pyforma] Init module KeyError: broken init step"), std::string::npos) << out;

    // The same through import: the module is not left in sys.modules.
    Py::ObjectRef globals(newGlobals());
    run("import sys\nsys.modules.pop('pyforma', None)\n", globals.get());
    PyObject* result = nullptr;
    loggerOutput(pyformaModule.logger(), Py::Log::ALERT, [&] {
        result = PyRun_String("import pyforma\n", Py_file_input, globals.get(), globals.get());
    });
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(takeError(), "KeyError: 'broken init step'");
    pyforma_initStepHook = nullptr;
    ASSERT_TRUE(run("present = 'pyforma' in sys.modules\nimport pyforma\n", globals.get()));
    EXPECT_EQ(PyDict_GetItemString(globals.get(), "present"), Py_False);
}

// ---- GUI-thread calls ----

TEST(PyformaThreadFunc, CallOnTheGuiThreadRunsAtOnce)
{
    qtApp();
    Py::ObjectRef globals(newGlobals());
    ASSERT_TRUE(run("import threading\ncounter = [0]\nstop = [False]\n"
                    "def spin():\n    while not stop[0]:\n        counter[0] += 1\n"
                    "t = threading.Thread(target=spin)\nt.start()\n",
                    globals.get()));
    auto counter = [&] {
        PyGILState_STATE gil = PyGILState_Ensure();
        PyObject* list = PyDict_GetItemString(globals.get(), "counter");
        const long value = PyLong_AsLong(PyList_GetItem(list, 0));
        PyGILState_Release(gil);
        return value;
    };
    ASSERT_TRUE(spinUntil([&] { return counter() > 0; }, 5000)) << "the Python thread did not start";

    const struct
    {
        bool releaseGil;
        bool othersRun;
    } cases[] = {{true, true}, {false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.releaseGil ? "GIL released" : "GIL kept");
        CallEventCounter events;
        Slots record;
        long progressed = 0;
        PyformaThreadFunc<Slots>::run(
            [&](Slots* r) {
                r->thread = QThread::currentThreadId();
                const long start = counter();
                QElapsedTimer clock;
                clock.start();
                // Bounded either way: 200 ms where nothing may happen, else until the other
                // thread has clearly run.
                const int limitMs = c.othersRun ? 5000 : 200;
                while (clock.elapsed() < limitMs && counter() - start < 1000)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                progressed = counter() - start;
                r->first = 1;
            },
            &record, c.releaseGil);
        EXPECT_EQ(record.first, 1) << "the call had not run when run() returned";
        EXPECT_EQ(record.thread, QThread::currentThreadId());
        EXPECT_TRUE(PyGILState_Check());
        if (c.othersRun)
            EXPECT_GE(progressed, 1000);
        else
            EXPECT_EQ(progressed, 0);
        QCoreApplication::processEvents();
        EXPECT_EQ(events.count, 0);
    }
    ASSERT_TRUE(run("stop[0] = True\n", globals.get()));
    {
        pyforma_detail::GilRelease release(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(run("t.join(5)\nalive = t.is_alive()\n", globals.get()));
    EXPECT_EQ(PyDict_GetItemString(globals.get(), "alive"), Py_False);
}

TEST(PyformaThreadFunc, CallFromAnotherThreadWaitsForTheEventLoop)
{
    qtApp();
    CallEventCounter events;
    Slots record;
    record.input = 21;
    std::atomic<bool> ran{false};
    std::atomic<bool> returned{false};
    PyThread caller([&] {
        PyformaThreadFunc<Slots>::run(
            [&](Slots* r) {
                r->first = r->input * 2;
                r->thread = QThread::currentThreadId();
                ran = true;
            },
            &record, true);
        returned = true;
    });
    {
        // No events delivered: the call waits.
        pyforma_detail::GilRelease release(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_FALSE(ran);
    EXPECT_FALSE(returned);
    ASSERT_TRUE(spinUntil([&] { return returned.load(); }, 10000));
    EXPECT_TRUE(ran);
    EXPECT_EQ(record.first, 42);
    EXPECT_EQ(record.thread, QThread::currentThreadId());
    EXPECT_EQ(events.count, 1);
}

namespace {

// What a failing GUI-thread step throws, by case.
enum class Failure
{
    IndexError,
    TypeErrorWithCode,
    StandardException,
    NotAnException,
    HeldPythonError,
    PendingPythonError,
};

Failure currentFailure;

void throwFailure(Failure failure)
{
    switch (failure) {
    case Failure::IndexError:
        throw Py::IndexError("index 7 is out of range");
    case Failure::TypeErrorWithCode:
        throw Py::TypeError("wrong type", 5);
    case Failure::StandardException:
        throw std::runtime_error("plain failure");
    case Failure::NotAnException:
        throw 5;
    case Failure::HeldPythonError: {
        PyGILState_STATE gil = PyGILState_Ensure();
        PyErr_SetString(PyExc_ValueError, "value from Python");
        Py::LastErrInfo error = Py::getLastError(true, false);
        PyGILState_Release(gil);
        // The exception holds Python objects while no GIL is held.
        throw Py::PyError("call failed", Py::NO_RC, error);
    }
    case Failure::PendingPythonError: {
        struct Gil
        {
            PyGILState_STATE state = PyGILState_Ensure();
            ~Gil() { PyGILState_Release(state); }
        } gil;
        PyErr_SetString(PyExc_KeyError, "pending key");
        throw Py::PyError("PyDict_GetItem");
    }
    }
}

// A module-style function: fills half of its result slots on the GUI thread, then fails;
// a normal return would hand out the slots.
PyObject* failingCall(PyObject*, PyObject*)
{
    Slots record;
    PyformaThreadFunc<Slots>::run(
        [](Slots* r) {
            r->first = 1;
            throwFailure(currentFailure);
            r->second = 2;
        },
        &record, true);
    return Py_BuildValue("(ii)", record.first, record.second);
}

} // namespace

TEST(PyformaThreadFunc, FailuresReachPythonAsTheirOwnClass)
{
    qtApp();
    Py::StMethodDef<&failingCall>::get_def("failing", "", "pyformatest", nullptr, nullptr);
    const struct
    {
        Failure failure;
        const char* expected;
    } cases[] = {
        {Failure::IndexError, "IndexError: index 7 is out of range"},
        {Failure::TypeErrorWithCode, "TypeError: wrong type, (rc: 5)"},
        {Failure::StandardException, "Exception: plain failure"},
        {Failure::NotAnException, "RuntimeError: Unknown exception"},
        {Failure::HeldPythonError, "ValueError: value from Python"},
        {Failure::PendingPythonError, "KeyError: 'pending key'"},
    };
    for (const auto& c : cases) {
        currentFailure = c.failure;
        for (bool direct : {false, true}) {
            SCOPED_TRACE(std::string(c.expected) + (direct ? " (GUI thread)" : " (other thread)"));
            std::string error;
            PyObject* result = reinterpret_cast<PyObject*>(1);
            auto call = [&] {
                Py::ObjectRef args(PyTuple_New(0));
                result = Py::StMethodDef<&failingCall>::_call(0, nullptr, args.get(), nullptr);
                error = takeError();
            };
            if (direct) {
                call();
            } else {
                PyThread thread(call);
            }
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(error, c.expected);
            EXPECT_FALSE(PyErr_Occurred());
        }
    }
}

TEST(PyformaThreadFunc, RethrownFailureKeepsClassCodeAndLocation)
{
    qtApp();
    int throwLine = 0;
    Py::IndexError indexCaught("none");
    Py::TypeError typeCaught("none");
    bool indexOk = false, typeOk = false;
    PyThread thread([&] {
        try {
            PyformaThreadFunc<Slots>::run(
                [&](Slots*) {
                    throwLine = __LINE__ + 1;
                    throw Py::IndexError("missing");
                },
                nullptr, true);
        } catch (const Py::IndexError& e) {
            indexCaught = e;
            indexOk = true;
        }
        try {
            PyformaThreadFunc<Slots>::run([&](Slots*) { throw Py::TypeError("bad", 5); }, nullptr, true);
        } catch (const Py::TypeError& e) {
            typeCaught = e;
            typeOk = true;
        }
    });
    ASSERT_TRUE(spinUntil([&] { return thread.done(); }, 10000));
    ASSERT_TRUE(indexOk);
    EXPECT_STREQ(indexCaught.what(), "missing");
    EXPECT_EQ(indexCaught.rc(), Py::NO_RC);
    EXPECT_EQ(indexCaught.location().line(), static_cast<unsigned>(throwLine));
    EXPECT_NE(std::string(indexCaught.location().file_name()).find("test_pyforma_embed.cpp"), std::string::npos);
    ASSERT_TRUE(typeOk);
    EXPECT_STREQ(typeCaught.what(), "bad, (rc: 5)");
    EXPECT_EQ(typeCaught.rc(), 5);
}

TEST(PyformaThreadFunc, EventsOfOtherKindsAreNotHandled)
{
    qtApp();
    int runs = 0;
    Slots record;
    PyformaThreadFunc<Slots> call([&](Slots*) { ++runs; }, &record);
    const int type = PyformaThreadFunc<Slots>::eventType();
    call.setType(type);
    struct Other
    {
    };
    const struct
    {
        const char* name;
        QEvent* event;
        bool handled;
    } cases[] = {
        {"registered type, other tag", new ZarvoPro::QtGuiThreadEvent(QEvent::Type(type), PyformaThreadFunc<Other>::tag(), 0, nullptr), false},
        {"registered type, no tag", new ZarvoPro::QtGuiThreadEvent(QEvent::Type(type), nullptr, 0, nullptr), false},
        {"another type", new QEvent(QEvent::Type(PyformaThreadFunc<Other>::eventType())), false},
        {"a plain Qt event", new QEvent(QEvent::User), false},
        {"its own call", new ZarvoPro::QtGuiThreadEvent(QEvent::Type(type), PyformaThreadFunc<Slots>::tag(), 0, nullptr), true},
        {"its own call again", new ZarvoPro::QtGuiThreadEvent(QEvent::Type(type), PyformaThreadFunc<Slots>::tag(), 0, nullptr), false},
    };
    int expectedRuns = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call.event(c.event), c.handled);
        expectedRuns += c.handled ? 1 : 0;
        EXPECT_EQ(runs, expectedRuns);
        delete c.event;
    }
}

TEST(PyformaThreadFunc, EachInstantiationHasItsOwnTypeAndTag)
{
    struct A
    {
    };
    struct B
    {
    };
    const int a = PyformaThreadFunc<A>::eventType();
    const int b = PyformaThreadFunc<B>::eventType();
    EXPECT_NE(a, b);
    EXPECT_GE(a, QEvent::User);
    EXPECT_GE(b, QEvent::User);
    EXPECT_EQ(PyformaThreadFunc<A>::eventType(), a);
    EXPECT_NE(PyformaThreadFunc<A>::tag(), PyformaThreadFunc<B>::tag());
}

TEST(PyformaThreadFunc, NestedCallsOnTheGuiThreadRunDirectly)
{
    qtApp();
    struct Inner
    {
        std::vector<int>* steps;
    };
    std::vector<int> steps;
    PyThread thread([&] {
        PyformaThreadFunc<Slots>::run(
            [&](Slots*) {
                steps.push_back(1);
                PyformaThreadFunc<Inner>::run([](Inner* inner) { inner->steps->push_back(2); }, Inner{&steps}, true);
                steps.push_back(3);
            },
            nullptr, true);
    });
    ASSERT_TRUE(spinUntil([&] { return thread.done(); }, 10000));
    EXPECT_EQ(steps, (std::vector<int>{1, 2, 3}));
}

TEST(PyformaThreadFunc, ManyThreadsManyCallsCompleteInOrder)
{
    qtApp();
    constexpr int threads = 8;
    constexpr int calls = 1000;
    std::vector<std::vector<int>> seen(threads);
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            PyGILState_STATE gil = PyGILState_Ensure();
            for (int i = 0; i < calls; ++i)
                PyformaThreadFunc<Slots>::run([&seen, t, i](Slots*) { seen[t].push_back(i); }, nullptr, true);
            PyGILState_Release(gil);
            ++finished;
        });
    }
    const bool done = spinUntil([&] { return finished.load() == threads; }, 120000);
    {
        pyforma_detail::GilRelease release(true);
        for (std::thread& worker : workers)
            worker.join();
    }
    ASSERT_TRUE(done);
    std::vector<int> expected(calls);
    for (int i = 0; i < calls; ++i)
        expected[i] = i;
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(seen[t], expected) << "thread " << t;
    // Every call object has been deleted by now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// ---- last: the interpreter restarts ----

// ---- event handlers under real input events ----

namespace {

// The wrapper of the label published in the globals under the name.
void publish(PyObject* globals, const char* name, QLabel* label)
{
    PyObject* object = filterLabelDef.init(label);
    ASSERT_NE(object, nullptr) << takeError();
    PyDict_SetItemString(globals, name, object);
    Py_DECREF(object);
}

} // namespace

TEST(PyformaEventFilter, ClickReachesTheHandlerWhichSwallowsThePress)
{
    qtApp();
    PyObject* globals = newGlobals();
    CountingLabel label;
    label.setObjectName("lbl");
    label.resize(100, 30);
    label.show();
    publish(globals, "w", &label);
    ASSERT_TRUE(run("calls = []\n"
                    "def h(t, i, n):\n"
                    "    calls.append((t, i, n))\n"
                    "    return t == 2\n"
                    "w.setEventHandler(h)\n",
                    globals));
    QTest::mouseClick(&label, Qt::LeftButton);
    EXPECT_EQ(label.presses, 0);
    EXPECT_EQ(label.releases, 1);
    ASSERT_TRUE(run("ok = calls == [(2, w.w(), 'lbl'), (3, w.w(), 'lbl')]\n", globals));
    EXPECT_EQ(PyDict_GetItemString(globals, "ok"), Py_True);
    // Removed: the click reaches the label untouched.
    ASSERT_TRUE(run("w.setEventHandler(None)\n", globals));
    QTest::mouseClick(&label, Qt::LeftButton);
    EXPECT_EQ(label.presses, 1);
    EXPECT_EQ(EventFilter<QLabel>::getInstance()->handlerCount(), 0u);
    Py_DECREF(globals);
}

TEST(PyformaEventFilter, HandlerSetFromAPythonThreadIsInstalledOnTheGuiThread)
{
    qtApp();
    PyObject* globals = newGlobals();
    CountingLabel first;
    CountingLabel second;
    publish(globals, "a", &first);
    publish(globals, "b", &second);
    ASSERT_TRUE(run("calls = []\n"
                    "def on_b(*args):\n"
                    "    calls.append('b')\n"
                    "def on_a(*args):\n"
                    "    calls.append('a')\n"
                    "    b.setEventHandler(on_b)\n"
                    "    return True\n",
                    globals));
    std::atomic<bool> ok{true};
    {
        PyThread thread([&] {
            for (int i = 0; i < 50; ++i)
                ok = ok && run("a.setEventHandler(on_a)\n", globals);
        });
        // The first installation is in place before the first click (on a loaded machine the
        // thread may start late); from then on no replacement may leave a gap.
        ASSERT_TRUE(spinUntil([] { return EventFilter<QLabel>::getInstance()->handlerCount() >= 1; }, 10000));
        spinUntil([] { return false; }, 20);
        // Delivered while the thread keeps replacing the handler.
        for (int i = 0; i < 20 && !thread.done(); ++i) {
            spinUntil([] { return false; }, 5);
            QTest::mouseClick(&first, Qt::LeftButton);
        }
    }
    EXPECT_TRUE(ok);
    // The thread has ended, so every installation it queued is posted by now: deliver them all
    // before the last clicks (a fixed pause was too short on a loaded machine).
    QCoreApplication::sendPostedEvents();
    spinUntil([] { return false; }, 20);
    QTest::mouseClick(&first, Qt::LeftButton);
    QTest::mouseClick(&second, Qt::LeftButton);
    EXPECT_EQ(first.presses, 0);
    EXPECT_EQ(second.presses, 1);
    ASSERT_TRUE(run("ok = 'a' in calls and calls[-2:] == ['b', 'b']\n", globals));
    EXPECT_EQ(PyDict_GetItemString(globals, "ok"), Py_True);
    ASSERT_TRUE(run("a.setEventHandler(None)\nb.setEventHandler(None)\n", globals));
    EXPECT_EQ(EventFilter<QLabel>::getInstance()->handlerCount(), 0u);
    Py_DECREF(globals);
}

// Control wrappers made on the GUI thread (as forms and factories make them) or on a Python
// thread, and freed on that Python thread while the user clicks the button: every companion
// is made on the GUI thread, a freed wrapper's companion is let go under the GIL and deleted
// on the GUI thread, and no click reaches a freed wrapper.
TEST(PyformaControls, WrappersFreedOnAPythonThreadWhileClicksArrive)
{
    qtApp();
    QPushButton button(QStringLiteral("press"));
    button.resize(80, 30);
    button.show();
    Py::ObjectRef globals(newGlobals());
    ASSERT_TRUE(run("calls = []\ndef clicked():\n    calls.append(1)\n", globals.get()));
    PyObject* callable = PyDict_GetItemString(globals.get(), "clicked");
    PyObject* calls = PyDict_GetItemString(globals.get(), "calls");
    constexpr int total = 3000;
    // Handed over and taken with the GIL held.
    std::vector<PyObject*> pending;
    std::atomic<bool> made{false};
    std::atomic<int> freed{0};
    std::atomic<int> ownMade{0};
    int clicks = 0;
    {
        PyThread thread([&] {
            while (!made || !pending.empty()) {
                std::vector<PyObject*> batch;
                batch.swap(pending);
                for (PyObject* wrapper : batch) {
                    Py_DECREF(wrapper);
                    ++freed;
                }
                // One of its own as well: its companion is made on the GUI thread.
                if (PyObject* own = initPushButton(&button)) {
                    PyObject_SetAttrString(own, "clicked", callable);
                    Py_DECREF(own);
                    ++ownMade;
                } else {
                    PyErr_Clear();
                }
                pyforma_detail::GilRelease release(true);
                std::this_thread::yield();
            }
        });
        bool failed = false;
        for (int i = 0; i < total && !failed; i += 20) {
            for (int k = 0; k < 20; ++k) {
                PyObject* wrapper = initPushButton(&button);
                if (!wrapper) {
                    ADD_FAILURE() << takeError();
                    failed = true;
                    break;
                }
                PyObject_SetAttrString(wrapper, "clicked", callable);
                pending.push_back(wrapper);
            }
            pyforma_detail::GilRelease release(true);
            for (int k = 0; k < 3; ++k, ++clicks)
                QTest::mouseClick(&button, Qt::LeftButton);
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        made = true;
    }
    EXPECT_EQ(freed.load(), total);
    EXPECT_GT(clicks, 0);
    EXPECT_GT(ownMade.load(), 0);
    EXPECT_LE(PyList_GET_SIZE(calls), 3 * clicks);
    {
        pyforma_detail::GilRelease release(true);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    const Py_ssize_t before = PyList_GET_SIZE(calls);
    {
        pyforma_detail::GilRelease release(true);
        QTest::mouseClick(&button, Qt::LeftButton);
    }
    EXPECT_EQ(PyList_GET_SIZE(calls), before);
}

TEST(PyformaEventFilter, DestroyedWidgetTakesItsEntryAlong)
{
    qtApp();
    PyObject* globals = newGlobals();
    auto* label = new CountingLabel();
    publish(globals, "w", label);
    ASSERT_TRUE(run("w.setEventHandler(lambda *a: True)\n", globals));
    ObjectEventFilter* filter = EventFilter<QLabel>::getInstance();
    EXPECT_EQ(filter->handlerCount(), 1u);
    QObject* address = label;
    delete label;
    EXPECT_EQ(filter->handlerCount(), 0u);
    EXPECT_EQ(filter->_getHandler(address), nullptr);
    ASSERT_TRUE(run("try:\n    w.setEventHandler(print)\n    err = None\nexcept RuntimeError as e:\n    err = str(e)\n",
                    globals));
    EXPECT_EQ(Py::object::str(PyDict_GetItemString(globals, "err")), "The widget of this object has been deleted");
    EXPECT_EQ(filter->handlerCount(), 0u);
    Py_DECREF(globals);
}

// ---- forms ----

TEST(PyformaForms, UnlistedClassesWarnOnceAndTheLoaderBuildsTheLibraryWidgets)
{
    qtApp();
    const QString form = QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <widget class="QWidget" name="Form">
  <layout class="QVBoxLayout" name="box">
   <item><widget class="QFrame" name="frame"><layout class="QVBoxLayout" name="inner">
     <item><widget class="QGroupBox" name="group"/></item></layout></widget></item>
   <item><widget class="QMpxFrame" name="mpx"/></item>
   <item><widget class="qmpxframe" name="lower"/></item>
   <item><widget class="QMpxFramePanel" name="panel"/></item>
   <item><widget class="QWPlot" name="plot"/></item>
   <item><widget class="QPropertyTreeView" name="tree"/></item>
  </layout>
 </widget>
</ui>)");
    PyObject* window = nullptr;
    const std::string out = loggerOutput(pyformaLogger, 10, [&] {
        PyformaThreadFunc<QString>::run([&window](QString* text) { window = loadUIFromString(*text); },
                                        const_cast<QString*>(&form), false);
    });
    ASSERT_NE(window, nullptr) << takeError();
    auto* widget = reinterpret_cast<TWindow*>(window)->widget;
    // Built by the loader under their own names, the other case left to Qt; the frame view, the
    // frame panel, the plot and the property tree come as their own types.
    EXPECT_NE(std::string(widget->findChild<QWidget*>("mpx")->metaObject()->className()), "QWidget");
    auto* lower = widget->findChild<QWidget*>("lower");
    EXPECT_TRUE(lower == nullptr || std::string(lower->metaObject()->className()) != "QMpxFrame");
    size_t frames = 0;
    for (size_t at = out.find("class name: QFrame"); at != std::string::npos; at = out.find("class name: QFrame", at + 1))
        ++frames;
    EXPECT_EQ(frames, 1u) << out;
    EXPECT_EQ(out.find("QVBoxLayout"), std::string::npos) << out;
    struct Wrapped
    {
        const char* name;
        const char* type;
        const char* className;
    };
    for (const auto& [name, type, className] :
         {Wrapped{"mpx", "MpxFrame", "QMpxFrame"}, Wrapped{"panel", "MpxFramePanel", "QMpxFramePanel"},
          Wrapped{"plot", "WPlot", "QWPlot"}, Wrapped{"tree", "PropertyTreeView", "QPropertyTreeView"}}) {
        EXPECT_EQ(out.find(std::string("Cannot create object by class name: ") + className),
                  std::string::npos)
            << out;
        PyObject* wrapped = PyObject_GetAttrString(window, name);
        ASSERT_NE(wrapped, nullptr) << takeError();
        EXPECT_STREQ(Py_TYPE(wrapped)->tp_name, type) << name;
        Py_DECREF(wrapped);
    }
    PyObject* group = PyObject_GetAttrString(window, "group");
    ASSERT_NE(group, nullptr) << takeError();
    EXPECT_STREQ(Py_TYPE(group)->tp_name, "GroupBox");
    Py_DECREF(group);
    Py_DECREF(window);
    delete widget;
}

// Qt's object hooks, the interface debugging tools use to see every QObject made and freed.
extern quintptr Q_CORE_EXPORT qtHookData[];

namespace {

// The form builder's kinds of object (widgets, layouts, actions, groups) and the companions of
// the controls' wrappers made while it lives and not freed since.
class LiveFormObjects
{
public:
    LiveFormObjects()
    {
        s_self = this;
        m_added = std::exchange(qtHookData[kAddObject], reinterpret_cast<quintptr>(&added));
        m_removed = std::exchange(qtHookData[kRemoveObject], reinterpret_cast<quintptr>(&removed));
    }
    ~LiveFormObjects()
    {
        qtHookData[kAddObject] = m_added;
        qtHookData[kRemoveObject] = m_removed;
        s_self = nullptr;
    }
    LiveFormObjects(const LiveFormObjects&) = delete;
    LiveFormObjects& operator=(const LiveFormObjects&) = delete;

    std::string left() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string text;
        for (QObject* object : m_live)
            if (object->isWidgetType() || qobject_cast<QLayout*>(object) || qobject_cast<QAction*>(object)
                || qobject_cast<QActionGroup*>(object) || qobject_cast<QButtonGroup*>(object)
                || dynamic_cast<ControlCompanion*>(object))
                text += std::string(object->metaObject()->className()) + " \"" + object->objectName().toStdString()
                        + "\" ";
        return text;
    }

private:
    static constexpr int kAddObject = 3;
    static constexpr int kRemoveObject = 4;
    static void added(QObject* object)
    {
        std::lock_guard<std::mutex> lock(s_self->m_mutex);
        s_self->m_live.insert(object);
    }
    static void removed(QObject* object)
    {
        std::lock_guard<std::mutex> lock(s_self->m_mutex);
        s_self->m_live.erase(object);
    }

    static inline LiveFormObjects* s_self = nullptr;
    mutable std::mutex m_mutex;
    std::set<QObject*> m_live;
    quintptr m_added = 0;
    quintptr m_removed = 0;
};

// Loads the form on the GUI thread and drops what the load gave; whether it loaded.
bool loadAndDrop(const QString& form)
{
    PyObject* window = nullptr;
    PyformaThreadFunc<QString>::run(
        [&window](QString* text) {
            try {
                window = loadUIFromString(*text);
            } catch (const Py::Exception&) {
                PyErr_Clear();
            }
        },
        const_cast<QString*>(&form), false);
    if (!window)
        return false;
    QWidget* widget = reinterpret_cast<TWindow*>(window)->widget;
    Py_DECREF(window);
    delete widget;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return true;
}

} // namespace

// Forms the builder cannot build whole, with what it makes before it gives up: nothing of
// theirs stays alive once the form (if any) is deleted.
TEST(PyformaForms, FormsTheBuilderGivesUpOnLeaveNoObjectBehind)
{
    qtApp();
    ASSERT_GE(qtHookData[1], 5u);
    struct Case
    {
        const char* what;
        bool loads;
        const char* form;
    };
    const Case cases[] = {
        {"top widget of an unknown class", false, R"(<ui version="4.0">
 <widget class="NoSuchClass" name="top">
  <action name="act"/>
  <layout class="QVBoxLayout" name="box">
   <item><widget class="QPushButton" name="button">
    <attribute name="buttonGroup"><string notr="true">group</string></attribute></widget></item>
   <item><spacer name="gap"/></item>
  </layout>
  <widget class="QGroupBox" name="child"/>
 </widget>
 <buttongroups><buttongroup name="group"/></buttongroups>
</ui>)"},
        {"unknown classes inside layouts, a second layout on a grid", true, R"(<ui version="4.0">
 <widget class="QWidget" name="top">
  <layout class="QGridLayout" name="grid">
   <item row="0" column="0"><widget class="NoSuchClass" name="lost">
    <layout class="QVBoxLayout" name="lostBox"/></widget></item>
   <item row="1" column="0"><layout class="QHBoxLayout" name="inner">
    <item><widget class="AlsoUnknown" name="lost2"/></item><item><spacer name="gap"/></item></layout></item>
   <item row="2" column="0"><widget class="QPushButton" name="button">
    <attribute name="buttonGroup"><string notr="true">group</string></attribute></widget></item>
  </layout>
  <layout class="QVBoxLayout" name="second"><item><widget class="QLabel" name="label"/></item></layout>
 </widget>
 <buttongroups><buttongroup name="group"/></buttongroups>
</ui>)"},
        {"a layout on a main window", true, R"(<ui version="4.0">
 <widget class="QMainWindow" name="top">
  <layout class="QVBoxLayout" name="box"/>
  <widget class="QWidget" name="central"/>
 </widget>
</ui>)"},
        {"a page its container does not take", true, R"(<ui version="4.0">
 <widget class="QTabWidget" name="top">
  <widget class="QWidget" name="page">
   <layout class="QVBoxLayout" name="pageBox"><item><widget class="QLabel" name="text"/></item></layout>
  </widget>
 </widget>
 <customwidgets><customwidget><class>QTabWidget</class><extends>QWidget</extends>
  <addpagemethod>noSuchMethod</addpagemethod></customwidget></customwidgets>
</ui>)"},
    };
    const auto liveButtons = [] {
        std::lock_guard<std::mutex> lock(_pushButton.liveObjectsMutex());
        return _pushButton.liveObjects().size();
    };
    for (const Case& c : cases) {
        const QString form = QString::fromUtf8(c.form);
        // Once before counting, for what Qt makes once per process (styles, fonts).
        EXPECT_EQ(loadAndDrop(form), c.loads) << c.what;
        const size_t buttons = liveButtons();
        LiveFormObjects live;
        EXPECT_EQ(loadAndDrop(form), c.loads) << c.what;
        EXPECT_EQ(live.left(), "") << c.what;
        // The wrappers the form's walk made went with their widgets.
        EXPECT_EQ(liveButtons(), buttons) << c.what;
    }
}

// A control of a form keeps its wrapper, and the callback the script gave it, after the
// form's Window object is gone, for as long as the control lives; wrapping the form again
// adds no lasting reference; deleting the form frees the wrapper and its companion.
TEST(PyformaForms, ChildWrappersLiveAsLongAsTheirWidgets)
{
    qtApp();
    const QString form = QStringLiteral(R"(<ui version="4.0">
 <widget class="QWidget" name="top">
  <layout class="QVBoxLayout" name="box"><item><widget class="QPushButton" name="push"/></item></layout>
 </widget>
</ui>)");
    const auto liveButtons = [] {
        std::lock_guard<std::mutex> lock(_pushButton.liveObjectsMutex());
        return _pushButton.liveObjects().size();
    };
    const size_t buttonsBefore = liveButtons();
    LiveFormObjects live;
    PyObject* window = nullptr;
    PyformaThreadFunc<QString>::run([&window](QString* text) { window = loadUIFromString(*text); },
                                    const_cast<QString*>(&form), false);
    ASSERT_NE(window, nullptr) << takeError();
    QWidget* widget = reinterpret_cast<TWindow*>(window)->widget;
    auto* button = widget->findChild<QPushButton*>("push");
    ASSERT_NE(button, nullptr);
    PyObject* globals = newGlobals();
    PyDict_SetItemString(globals, "w", window);
    Py_DECREF(window);
    ASSERT_TRUE(run("hits = []\nw.push.clicked = lambda: hits.append(1)\npush = w.push\ndel w\n", globals));
    PyObject* push = PyDict_GetItemString(globals, "push");
    ASSERT_NE(push, nullptr);
    // The walk's reference and the script's own.
    EXPECT_EQ(Py_REFCNT(push), 2);
    ASSERT_TRUE(run("del push\n", globals));
    button->click();
    PyObject* hits = PyDict_GetItemString(globals, "hits");
    ASSERT_NE(hits, nullptr);
    EXPECT_EQ(PyList_Size(hits), 1);
    EXPECT_EQ(liveButtons(), buttonsBefore + 1);
    for (int i = 0; i < 2; ++i) {
        PyObject* again = initWindow(widget);
        ASSERT_NE(again, nullptr) << takeError();
        PyObject* same = PyObject_GetAttrString(again, "push");
        ASSERT_NE(same, nullptr) << takeError();
        Py_DECREF(again);
        // Only the walk's reference is left besides this one.
        EXPECT_EQ(Py_REFCNT(same), 2) << i;
        Py_DECREF(same);
    }
    button->click();
    EXPECT_EQ(PyList_Size(hits), 2);
    delete widget;
    EXPECT_EQ(live.left(), "");
    EXPECT_EQ(liveButtons(), buttonsBefore);
    Py_DECREF(globals);
}

TEST(PyformaForms, FailedWrappingOnTheGuiThreadRaisesItsErrorOnTheCaller)
{
    qtApp();
    // A step on the GUI thread for a Python thread whose wrapping leaves a Python error.
    PyObject* globals = newGlobals();
    std::string error;
    {
        PyThread thread([&] {
            struct Obj
            {
                int unused = 0;
            } record;
            try {
                PyformaThreadFunc<Obj>::run(
                    [](Obj*) {
                        PyGILState_STATE gil = PyGILState_Ensure();
                        PyErr_SetString(PyExc_KeyError, "wrapping failed");
                        try {
                            throw Py::PyError("wrap", Py::NO_RC, Py::getLastError(true, false));
                        } catch (...) {
                            PyGILState_Release(gil);
                            throw;
                        }
                    },
                    &record, false);
            } catch (const std::exception&) {
                Py::setPythonError(Py::getExceptionInfo(nullptr));
                error = takeError();
            }
        });
    }
    EXPECT_EQ(error, "KeyError: 'wrapping failed'");
    Py_DECREF(globals);
}

// A window factory whose wrapper cannot be made: the wrapping's own Python error reaches the
// script, from the GUI thread itself and from a Python thread, and nothing stays pending on
// the GUI thread; the control made meanwhile stays, unplaced.
TEST(PyformaForms, FactoryWhoseWrapperFailsRaisesTheWrappingsError)
{
    qtApp();
    PyObject* globals = newGlobals();
    ASSERT_TRUE(run("import pyforma, threading\napp = pyforma.App([])\nw = pyforma.MainWindow()\n"
                    "def raised(call, *args):\n"
                    "    try:\n"
                    "        call(*args)\n"
                    "    except BaseException as e:\n"
                    "        return [type(e).__name__, str(e)]\n"
                    "    return None\n",
                    globals));
    auto& table = widgetInitFuncs();
    const auto original = table.at("QLabel");
    std::atomic<int> failed{0};
    table["QLabel"] = [&failed](QWidget*) -> PyObject* {
        ++failed;
        PyErr_SetString(PyExc_MemoryError, "no room for the wrapper");
        return nullptr;
    };
    const int labelsBefore = int(QApplication::allWidgets().size());
    ASSERT_TRUE(run("direct = raised(w.Label, 'x')\n", globals));
    bool threadOk = false;
    {
        PyThread thread([&] { threadOk = run("threaded = raised(w.Label, 'y')\n", globals); });
    }
    EXPECT_TRUE(threadOk);
    EXPECT_FALSE(PyErr_Occurred()) << takeError();
    table["QLabel"] = original;
    EXPECT_EQ(failed.load(), 2);
    for (const char* name : {"direct", "threaded"}) {
        PyObject* value = PyDict_GetItemString(globals, name);
        ASSERT_NE(value, nullptr) << name;
        Py::ObjectRef text(PyObject_Repr(value));
        EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), "['MemoryError', 'no room for the wrapper']") << name;
    }
    EXPECT_EQ(int(QApplication::allWidgets().size()), labelsBefore + 2);
    // With the table whole again the factory makes its wrapper.
    ASSERT_TRUE(run("ok = type(w.Label('z')).__name__\n", globals));
    Py::ObjectRef ok(PyObject_Str(PyDict_GetItemString(globals, "ok")));
    EXPECT_STREQ(PyUnicode_AsUTF8(ok.get()), "Label");
    Py_DECREF(globals);
}

TEST(PyformaRestart, ModuleReferenceKeptPastFinalize)
{
    QApplication* application = qtApp();
    Py::ObjectRef globals(newGlobals());
    ASSERT_TRUE(run("import pyforma\nold = pyforma.app\n", globals.get()));
    PyObject* oldModule = PyDict_GetItemString(PyImport_GetModuleDict(), "pyforma");
    ASSERT_NE(oldModule, nullptr);
    // Kept past the end of the interpreter on purpose; never touched again.
    Py_INCREF(oldModule);
    PyObject* oldApp = reinterpret_cast<PyObject*>(getPyApp());
    ASSERT_NE(oldApp, nullptr);
    Py_INCREF(oldApp);
    globals = Py::ObjectRef();

    ASSERT_EQ(Py_FinalizeEx(), 0);
    Py::newInterpreterGeneration();
    Py_InitializeEx(0);

    Py::ObjectRef fresh(newGlobals());
    ASSERT_TRUE(run("import pyforma\nname = type(pyforma.app).__name__\nsame = pyforma.App([]) is pyforma.app\n",
                    fresh.get()));
    TApplication* current = getPyApp();
    ASSERT_NE(current, nullptr);
    EXPECT_NE(reinterpret_cast<PyObject*>(current), oldApp);
    EXPECT_EQ(current->app, application);
    EXPECT_EQ(Py::object::str(PyDict_GetItemString(fresh.get(), "name")), "Application");
    EXPECT_EQ(PyDict_GetItemString(fresh.get(), "same"), Py_True);
}

// What a namespace package's start-up file (as installed beside the scientific Python stack)
// makes at every interpreter start, then the module imported, in two interpreters after one
// another: the types the module readies again leave the ended interpreter's objects alone, so
// collections and the last finalization find whole lists. The type is listed once among the
// subclasses of its base.
TEST(PyformaRestart, RestartsBesideAStartupFileThatMakesModules)
{
    qtApp();
    char folder[] = "/tmp/zv_nspkg_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string startup = std::string("import sys, os, gc, importlib.util, importlib.machinery\n"
                                            "os.makedirs(os.path.join('") +
                                folder +
                                "', 'zv_nspkg'), exist_ok=True)\n"
                                "spec = importlib.machinery.PathFinder.find_spec('zv_nspkg', ['" +
                                folder +
                                "'])\n"
                                "sys.modules.setdefault('zv_nspkg', importlib.util.module_from_spec(spec))\n"
                                "import pyforma\n"
                                "gc.collect()\n"
                                "listed = [c for c in object.__subclasses__() if c is type(pyforma.app)]\n"
                                "count = len(listed)\n";
    for (int round = 0; round < 3; ++round) {
        {
            Py::ObjectRef globals(newGlobals());
            ASSERT_TRUE(run(startup, globals.get())) << "round " << round;
            PyObject* count = PyDict_GetItemString(globals.get(), "count");
            ASSERT_NE(count, nullptr);
            EXPECT_EQ(PyLong_AsLong(count), 1) << "round " << round;
        }
        ASSERT_EQ(Py_FinalizeEx(), 0) << "round " << round;
        Py::newInterpreterGeneration();
        Py_InitializeEx(0);
    }
    Py::ObjectRef globals(newGlobals());
    EXPECT_TRUE(run("import gc, pyforma\nfor _ in range(3):\n    gc.collect()\n", globals.get()));
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
