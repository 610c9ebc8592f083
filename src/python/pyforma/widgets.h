// The plain container types of the module: "Widget" (any QWidget, with free attributes),
// "GroupBox" (a QGroupBox) and "GridLayout" (a QGridLayout), and the table that finds the
// wrapping function of a Qt widget by its class name. Everything here runs with the GIL held.
#pragma once

#include "widgetobject.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QWidget>

#include <functional>
#include <map>
#include <string>

struct TWidget
{
    PyObject_HEAD
    QWidget* widget;
    // Owned; null until the first assignment.
    PyObject* attributes;
};

struct TGroupBox
{
    PyObject_HEAD
    QGroupBox* widget;
};

struct TGridLayout
{
    PyObject_HEAD
    QGridLayout* widget;
};

extern WidgetObjectDef<TWidget> _widget;
extern WidgetObjectDef<TGroupBox> _groupBox;
extern Py::ObjectDefinition<TGridLayout, &PyBaseObject_Type> _gridLayout;
extern PyTypeObject* WidgetType;
extern PyTypeObject* GroupBoxType;

// New references; null with the Python error set when no object can be made.
PyObject* initWidget(QWidget* widget);
PyObject* initGroupBox(QWidget* widget);
PyObject* initGridLayout(QLayout* layout);

// The attribute dictionary of Widget and Window objects: its entries come before the type's
// methods ("__members__" lists them); deleting a missing name raises AttributeError
// "delete non-existing attribute".
PyObject* attributeRead(PyObject* self, PyObject* attributes, const char* name);
int attributeWrite(PyObject** attributes, const char* name, PyObject* value);

PyObject* Widget_getattr(PyObject* self, char* name);
int Widget_setattr(PyObject* self, char* name, PyObject* value);

// Qt class name (as the meta-object gives it, case-sensitive) -> wrapping function.
std::map<std::string, std::function<PyObject*(QWidget*)>>& widgetInitFuncs();
#define _WIDGET_INIT_FUNCS widgetInitFuncs()

// ---- windows ----

struct TWindow
{
    PyObject_HEAD
    QWidget* widget;
    // Owned; the child wrappers and what the script assigns. Null until the first store.
    PyObject* attributes;
};

extern WidgetObjectDef<TWindow> _window;

// The GIL of a GUI-thread step that makes wrappers for a caller who let it go, taken
// ensure-style so that it also works on a thread without an interpreter thread state, and
// given back on every way out of the scope.
struct PyformaGilHold
{
    PyGILState_STATE state = PyGILState_Ensure();
    ~PyformaGilHold() { PyGILState_Release(state); }
    PyformaGilHold() = default;
    PyformaGilHold(const PyformaGilHold&) = delete;
    PyformaGilHold& operator=(const PyformaGilHold&) = delete;
};

// A wrapping that gave no object, thrown with the Python error it left pending (fetched, so
// that a step on the GUI thread hands it to the calling thread instead of leaving it behind),
// or RuntimeError "<what>: no object" when it left none. GIL held.
[[noreturn]] void pyformaThrowPending(const char* what);

// The Window object of a widget (the live one, else a new one with its child walk); new
// reference, or null with the Python error set. GUI thread, GIL held.
PyObject* initWindow(QWidget* widget);
// A top-level window the module made for a script (a main window, a loaded form): once it
// is closed and no Window object stands for it any more, nothing can show it again, and it
// is deleted. GUI thread.
void pyformaOwnWindow(QWidget* window);
// The wrapper of a widget by its Qt class name (new reference), or null: an unlisted class
// logs a warning and sets no Python error. GIL held.
PyObject* getPyObjectForQWdiget(QWidget* widget);
// The GridLayout object of a grid layout (new reference); null for other layouts.
PyObject* getPyObjectForQLayout(QLayout* layout);
// Stores wrappers of root's named descendants as attributes of target.
void listAllChildrenWidgets(PyObject* target, QObject* root);
PyObject* addNewWidget(TWindow* window, QWidget* widget, const char* name);
// The live Window object of the id (borrowed), or null.
TWindow* getPyWindowById(unsigned long long id);

PyObject* Window_getattr(PyObject* self, char* name);
int Window_setattr(PyObject* self, char* name, PyObject* value);

// Forms (GUI thread; each takes the GIL itself). Throw Py::Exception "UI->load from file" /
// "UI->load from string" when no widget could be built.
PyObject* loadUIFromFile(const QString& path);
PyObject* loadUIFromString(const QString& text);

// The module functions over windows and widgets.
PyObject* Application_MainWindow(PyObject* self);
PyObject* Application_getWindow(PyObject* self, PyObject* args);
PyObject* Application_getWidget(PyObject* self, PyObject* args);
PyObject* Application_loadFromUiFile(PyObject* self, PyObject* args);
PyObject* Application_loadFromUiString(PyObject* self, PyObject* args);
