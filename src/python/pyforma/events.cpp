// Event processing, the application's override cursor and the beep, for scripts on any
// thread. Each runs on the GUI thread with the GIL let go, so that Python callbacks that the
// events reach (and other Python threads) run meanwhile.
#include "appfunctions.h"

#include "_pyforma"

#include "py_utils.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>

#include <fmt/format.h>

void (*pyforma_beepFunction)() = &QApplication::beep;

PyObject* Application_processEvents(PyObject*, PyObject* args)
{
    struct Obj
    {
        int flag = 0;
    } record;
    // The flag may be left out or None: all events (0), as the doc string shows.
    PyObject* flag = Py_None;
    Py::ArgParseTuple(args, "|O", &flag);
    if (flag != Py_None && !PyArg_Parse(flag, "i", &record.flag))
        throw Py::PyError("PyArg_Parse");
    PyformaThreadFunc<Obj>::run(
        [](Obj* r) { QCoreApplication::processEvents(QEventLoop::ProcessEventsFlags(r->flag)); }, &record, true);
    // A callback the events reached called sys.exit: the script ends with its code.
    int code = 0;
    if (pyforma_detail::takeCallbackExit(&code, pyforma_detail::CallbackExitAt::Events))
        return pyforma_detail::raiseCallbackExit(code);
    Py_RETURN_NONE;
}

PyObject* Application_cursorShape(PyObject*)
{
    struct Obj
    {
        bool set = false;
        int shape = 0;
    } record;
    PyformaThreadFunc<Obj>::run(
        [](Obj* r) {
            if (const QCursor* cursor = QGuiApplication::overrideCursor()) {
                r->set = true;
                r->shape = int(cursor->shape());
            }
        },
        &record, false);
    if (!record.set)
        Py_RETURN_NONE;
    return PyLong_FromLong(record.shape);
}

PyObject* Application_setCursor(PyObject*, PyObject* args)
{
    struct Obj
    {
        int cursorType = 0;
    } record;
    Py::ArgParseTuple(args, "i", &record.cursorType);
    // Qt turns a shape it does not know into the arrow without a word, and a bitmap shape
    // without its bitmap into nothing usable: only -1 and the named shapes are taken.
    if (record.cursorType != -1 && (record.cursorType < 0 || record.cursorType > int(Qt::LastCursor)))
        throw Py::ValueError(fmt::format("Cursor shape {} is out of range (-1 or 0 to {})", record.cursorType,
                                         int(Qt::LastCursor)));
    PyformaThreadFunc<Obj>::run(
        [](Obj* r) {
            if (r->cursorType == -1)
                QGuiApplication::restoreOverrideCursor();
            else
                QGuiApplication::setOverrideCursor(QCursor(Qt::CursorShape(r->cursorType)));
        },
        &record, true);
    Py_RETURN_NONE;
}

PyObject* Application_beep(PyObject*)
{
    struct Obj
    {
    } record;
    PyformaThreadFunc<Obj>::run([](Obj*) { pyforma_beepFunction(); }, &record, true);
    Py_RETURN_NONE;
}
