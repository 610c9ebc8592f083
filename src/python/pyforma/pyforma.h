// The module "pyforma": Qt windows, forms and dialogs for Python scripts. This header holds
// what the module's parts share: the module definition and its logger, the Application
// object (the process's QApplication as scripts see it) and the functions that make and find
// it. Everything here runs with the GIL held by the caller.
#pragma once

#include "py_module_def.h"
#include "py_object_def.h"

#include "appworker.h"

#include <QApplication>

#include <memory>
#include <string>

// The Python object of type "Application".
struct TApplication
{
    PyObject_HEAD
    // The Qt application the object stands for; never deleted by the object.
    QApplication* app;
    // Owned; null until "exec" starts a worker.
    AppWorker* worker;
    // The module created the QApplication for this object (App()); false when the object
    // wraps an application that ran before.
    bool isMain;
};

// The boolean property of a QApplication that another script module created for scripts
// (the module that starts the suite): scripts control its loop and names as if App() had
// made it.
constexpr const char* kScriptsOwnApplication = "zvScriptsOwnApplication";

extern Py::ModuleDefinition pyformaModule;
extern std::shared_ptr<Py::Logger> pyformaLogger;

// The type definition of "Application" and its logger.
extern Py::ObjectDefinition<TApplication, &PyBaseObject_Type> _app;
extern std::shared_ptr<Py::Logger> _appLogger;

// The current Application object, made when there is none (new reference). Throws
// std::runtime_error "app is NULL" for a null application; a failed creation gives null
// with the Python error set.
TApplication* initApplication(QApplication* application, bool isMain);
// The current Application object or null (borrowed).
TApplication* getPyApp();
// Throws Py::Exception with the text ("Application is created" for null) unless the object
// owns its Qt application.
void check_main_app(TApplication* self, const char* text);

// Makes the object no longer the current one (the loop it ran has ended or is ending);
// another current object stays.
void clearPyApp(TApplication* self);
// Stops the object's worker, waits for it and deletes it (GIL held).
void pyformaReleaseWorker(TApplication* self);

// The Application type's own methods.
PyObject* Application_id(TApplication* self);
PyObject* Application_setOrganizationName(TApplication* self, PyObject* args);
PyObject* Application_setApplicationName(TApplication* self, PyObject* args);
PyObject* Application_setQuitOnLastWindowClosed(TApplication* self, PyObject* args);
PyObject* Application_focusWidget(TApplication* self);
PyObject* Application_setKeyboardInterrupt(TApplication* self);
PyObject* Application_setKeyboardInputInterval(TApplication* self, PyObject* args);
PyObject* Application_exec(TApplication* self, PyObject* args, PyObject* kwargs);
PyObject* Application_quit(TApplication* self);
PyObject* Application_exit(TApplication* self, PyObject* args);
PyObject* Application_closeAllWindows(TApplication* self);
PyObject* Application_startingUp(TApplication* self);
PyObject* Application_closingDown(TApplication* self);
PyObject* Application_workerIsRunning(TApplication* self);
PyObject* Application_workerIsFinished(TApplication* self);
PyObject* Application_quitWorker(TApplication* self);
PyObject* Application_terminateWorker(TApplication* self);
PyObject* Application_setEventHandler(TApplication* self, PyObject* args);

// The UTF-8 text of a str or bytes element of a script's list; an empty one is a valid
// (empty) text. Other types throw Py::TypeError "Object type {} is not string".
std::string pyformaText(PyObject* item);

// The module function App (new reference).
PyObject* pyforma_App(PyObject* self, PyObject* args);
// The module's init step: publishes the running Qt application as "app" (or None).
void pyforma_initModule(PyObject* module);
// The body of PyInit_pyforma: installs the process hooks once and makes a new module.
PyObject* pyforma_entry();

// Test seam: called with the new module at the start of the init step when set.
extern void (*pyforma_initStepHook)(PyObject* module);
