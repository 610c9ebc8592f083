// The module functions that are not about one window: event processing, the override cursor,
// the beep and the standard dialogs. Each is a module function and an Application method at
// once, ignores the object it is called on, and does its Qt work on the GUI thread; the
// dialogs let the GIL go while they are open.
#pragma once

#include <Python.h>

// The system beep, run on the GUI thread. A test replaces it to count the beeps (the
// offscreen platform has no sound of its own).
extern void (*pyforma_beepFunction)();

PyObject* Application_processEvents(PyObject* self, PyObject* args);
PyObject* Application_cursorShape(PyObject* self);
PyObject* Application_setCursor(PyObject* self, PyObject* args);
PyObject* Application_beep(PyObject* self);

PyObject* Application_showMessage(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Application_showWarning(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Application_showError(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Application_showQuestion(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Application_inputText(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Application_showItemSelection(PyObject* self, PyObject* args, PyObject* kwargs);

PyObject* Application_getOpenFileName(PyObject* self, PyObject* args);
PyObject* Application_getExistingDirectory(PyObject* self, PyObject* args);
PyObject* Application_getSaveFileName(PyObject* self, PyObject* args);
PyObject* Application_getSaveFileNameAndFilter(PyObject* self, PyObject* args);
