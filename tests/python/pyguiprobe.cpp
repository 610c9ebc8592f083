// A test-only module for scripts that run beside a Qt event loop on another thread: it lists
// the top-level windows and grabs one into a PNG file, both done on the application's thread
// while the caller waits without the GIL.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <QApplication>
#include <QMetaObject>
#include <QPixmap>
#include <QThread>
#include <QWidget>

#include <functional>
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

PyMethodDef methods[] = {
    {"topWindows", topWindows, METH_NOARGS, "topWindows()"},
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
