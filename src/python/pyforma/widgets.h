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

PyObject* Widget_getattr(PyObject* self, char* name);
int Widget_setattr(PyObject* self, char* name, PyObject* value);

// Qt class name (as the meta-object gives it, case-sensitive) -> wrapping function.
std::map<std::string, std::function<PyObject*(QWidget*)>>& widgetInitFuncs();
#define _WIDGET_INIT_FUNCS widgetInitFuncs()
