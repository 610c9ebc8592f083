// A test-only module for scripts that run beside a Qt event loop on another thread: it lists
// the top-level windows, grabs one into a PNG file, presses a window's action or a button
// (timing how long the GUI thread takes), reads a widget's text and quits the application later. Each
// runs on the application's thread while the caller waits without the GIL.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>
#include <QMetaObject>
#include <QPixmap>
#include <QThread>
#include <QWidget>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct WindowInfo {
    std::string className;
    std::string objectName;
    std::string title;
    bool visible = false;
    int width = 0;
    int height = 0;
};

// Runs fn on the application's thread; false without an application.
bool onGuiThread(const std::function<void()>& fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    if (QThread::currentThread() == app->thread()) {
        fn();
        return true;
    }
    bool done = false;
    Py_BEGIN_ALLOW_THREADS
    done = QMetaObject::invokeMethod(app, fn, Qt::BlockingQueuedConnection);
    Py_END_ALLOW_THREADS
    return done;
}

std::vector<WindowInfo> windows()
{
    std::vector<WindowInfo> list;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        WindowInfo info;
        info.className = widget->metaObject()->className();
        info.objectName = widget->objectName().toStdString();
        info.title = widget->windowTitle().toStdString();
        info.visible = widget->isVisible();
        info.width = widget->width();
        info.height = widget->height();
        list.push_back(info);
    }
    return list;
}

// topWindows() -> [(class, objectName, title, visible, width, height)]
PyObject* topWindows(PyObject*, PyObject*)
{
    std::vector<WindowInfo> list;
    if (!onGuiThread([&list] { list = windows(); })) {
        PyErr_SetString(PyExc_RuntimeError, "no Qt application");
        return nullptr;
    }
    PyObject* result = PyList_New(0);
    for (const WindowInfo& info : list) {
        PyObject* item = Py_BuildValue("(sssOii)", info.className.c_str(), info.objectName.c_str(), info.title.c_str(),
                                       info.visible ? Py_True : Py_False, info.width, info.height);
        PyList_Append(result, item);
        Py_DECREF(item);
    }
    return result;
}

// grabWindow(className, path) -> saved: the first visible top-level window of that class.
PyObject* grabWindow(PyObject*, PyObject* args)
{
    const char* className = nullptr;
    const char* path = nullptr;
    if (!PyArg_ParseTuple(args, "ss", &className, &path))
        return nullptr;
    const std::string wanted = className;
    const QString file = QString::fromUtf8(path);
    bool saved = false;
    onGuiThread([&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && wanted == widget->metaObject()->className()) {
                saved = widget->grab().save(file, "PNG");
                return;
            }
        }
    });
    return PyBool_FromLong(saved);
}

QWidget* firstOfClass(const std::string& className)
{
    for (QWidget* widget : QApplication::allWidgets())
        if (className == widget->metaObject()->className())
            return widget;
    return nullptr;
}

// Runs work on the application's thread and waits at most seconds for it (0: posted, not
// waited for): its answer, or -1 when the GUI thread did not answer in time. The caller never
// waits longer than asked: a frozen GUI thread is what it measures.
PyObject* runTimed(std::function<double()> work, double seconds)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        PyErr_SetString(PyExc_RuntimeError, "no Qt application");
        return nullptr;
    }
    struct Shared {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        double taken = -2.0;
    };
    auto shared = std::make_shared<Shared>();
    QMetaObject::invokeMethod(
        app,
        [shared, work] {
            const double taken = work();
            std::lock_guard<std::mutex> hold(shared->lock);
            shared->taken = taken;
            shared->done = true;
            shared->ended.notify_all();
        },
        Qt::QueuedConnection);
    if (seconds <= 0)
        return PyFloat_FromDouble(0.0);
    double taken = -1.0;
    Py_BEGIN_ALLOW_THREADS
    std::unique_lock<std::mutex> hold(shared->lock);
    if (shared->ended.wait_for(hold, std::chrono::milliseconds(static_cast<long>(seconds * 1000)),
                               [&] { return shared->done; }))
        taken = shared->taken;
    Py_END_ALLOW_THREADS
    return PyFloat_FromDouble(taken);
}

// triggerAction(windowClass, actionName, seconds) -> seconds the GUI thread took, -1 when it
// did not answer within seconds (0: posted, not waited for), -2 when there is no such action.
PyObject* triggerAction(PyObject*, PyObject* args)
{
    const char* className = nullptr;
    const char* actionName = nullptr;
    double seconds = 10.0;
    if (!PyArg_ParseTuple(args, "ss|d", &className, &actionName, &seconds))
        return nullptr;
    const std::string wanted = className;
    const QString action = QString::fromUtf8(actionName);
    return runTimed(
        [wanted, action] {
            QElapsedTimer timer;
            timer.start();
            if (QWidget* window = firstOfClass(wanted)) {
                if (auto* found = window->findChild<QAction*>(action)) {
                    found->trigger();
                    return timer.elapsed() / 1000.0;
                }
            }
            return -2.0;
        },
        seconds);
}

// ping(seconds) -> 0 once the GUI thread has run a posted call, -1 when it did not within
// seconds: the caller times how long the window takes to answer.
PyObject* ping(PyObject*, PyObject* args)
{
    double seconds = 10.0;
    if (!PyArg_ParseTuple(args, "|d", &seconds))
        return nullptr;
    return runTimed([] { return 0.0; }, seconds);
}

// clickButton(text, seconds) -> seconds the GUI thread took for the click (its slots ran
// inside it), -1 when it did not answer within seconds, -2 when no visible button shows text.
PyObject* clickButton(PyObject*, PyObject* args)
{
    const char* text = nullptr;
    double seconds = 10.0;
    if (!PyArg_ParseTuple(args, "s|d", &text, &seconds))
        return nullptr;
    const QString wanted = QString::fromUtf8(text);
    return runTimed(
        [wanted] {
            QElapsedTimer timer;
            timer.start();
            for (QWidget* widget : QApplication::allWidgets()) {
                auto* button = qobject_cast<QAbstractButton*>(widget);
                if (button && button->isVisible() && button->text() == wanted) {
                    button->click();
                    return timer.elapsed() / 1000.0;
                }
            }
            return -2.0;
        },
        seconds);
}

// widgetText(className) -> the plain text of the first widget of that class ("" for none).
PyObject* widgetText(PyObject*, PyObject* args)
{
    const char* className = nullptr;
    if (!PyArg_ParseTuple(args, "s", &className))
        return nullptr;
    const std::string wanted = className;
    QString text;
    if (!onGuiThread([&] {
            QWidget* widget = firstOfClass(wanted);
            if (auto* edit = qobject_cast<QTextEdit*>(widget))
                text = edit->toPlainText();
            else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget))
                text = plain->toPlainText();
        })) {
        PyErr_SetString(PyExc_RuntimeError, "no Qt application");
        return nullptr;
    }
    return PyUnicode_FromString(text.toUtf8().constData());
}

// quitLater(ms): the application quits that long after the call (posted, not waited for).
PyObject* quitLater(PyObject*, PyObject* args)
{
    int ms = 0;
    if (!PyArg_ParseTuple(args, "i", &ms))
        return nullptr;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        PyErr_SetString(PyExc_RuntimeError, "no Qt application");
        return nullptr;
    }
    QMetaObject::invokeMethod(app, [ms] { QTimer::singleShot(ms, [] { QCoreApplication::quit(); }); },
                              Qt::QueuedConnection);
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"topWindows", topWindows, METH_NOARGS, "topWindows()"},
    {"triggerAction", triggerAction, METH_VARARGS, "triggerAction(windowClass, actionName, seconds=10)"},
    {"ping", ping, METH_VARARGS, "ping(seconds=10)"},
    {"clickButton", clickButton, METH_VARARGS, "clickButton(text, seconds=10)"},
    {"widgetText", widgetText, METH_VARARGS, "widgetText(className)"},
    {"quitLater", quitLater, METH_VARARGS, "quitLater(ms)"},
    {"grabWindow", grabWindow, METH_VARARGS, "grabWindow(className, path)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "pyguiprobe", "Looks at the windows of a running Qt application", -1,
                         methods, nullptr, nullptr, nullptr, nullptr};

} // namespace

PyMODINIT_FUNC PyInit_pyguiprobe()
{
    return PyModule_Create(&moduleDef);
}
