// The definition of the module "pyforma" and of its Application type, both built while the
// library loads (the type after the module's function table), and the module's entry.
#include "pyforma.h"

#include "py_utils.h"
#include "widgets.h"

Py::ModuleDefinition pyformaModule("pyforma", "This module provides gui to python");
std::shared_ptr<Py::Logger> pyformaLogger = pyformaModule.logger();

namespace {

struct ModuleTable
{
    ModuleTable()
    {
        pyformaModule._addMethod<&pyforma_App>("App", "App(args: List[str] = []) -> int", -1)
            ._addMethod<&Application_MainWindow>("MainWindow", "MainWindow()")
            ._addMethod<&Application_getWindow>("getWindow", "getWindow(w: int) -> Optionl[TWindow]")
            ._addMethod<&Application_getWidget>("getWidget", "getWidget(w: int) -> Optionl[Any]")
            ._addMethod<&Application_loadFromUiFile>("loadFromUiFile", "loadFromUiFile(uiFilePath: str)")
            ._addMethod<&Application_loadFromUiString>("loadFromUiString", "loadFromUiString(xmlstring: str)");
        pyformaModule.createDef();
    }
};

const ModuleTable moduleTable;

} // namespace

Py::ObjectDefinition<TApplication, &PyBaseObject_Type> _app("Application", "Application object", "pyforma");
std::shared_ptr<Py::Logger> _appLogger = _app.logger();

void Application_pydealloc(TApplication* self);

namespace {

struct ApplicationTable
{
    ApplicationTable()
    {
        // The type's own methods, then the module functions that are methods as well, then
        // the event handler.
        _app._addMethod<&Application_id>("id", "id() -> int")
            ._addMethod<&Application_setOrganizationName>("setOrganizationName", "setOrganizationName(name: str)")
            ._addMethod<&Application_setApplicationName>("setApplicationName", "setApplicationName(name: str)")
            ._addMethod<&Application_setQuitOnLastWindowClosed>("setQuitOnLastWindowClosed",
                                                                "setQuitOnLastWindowClosed(quit: bool)")
            ._addMethod<&Application_focusWidget>("focusWidget", "focusWidget() -> TWidget")
            ._addMethod<&Application_setKeyboardInterrupt>("setKeyboardInterrupt", "setKeyboardInterrupt()")
            ._addMethod<&Application_setKeyboardInputInterval>("setKeyboardInputInterval",
                                                               "setKeyboardInputInterval(interval: int)")
            ._addMethod<&Application_exec>("exec", "exec()")
            ._addMethod<&Application_quit>("quit", "quit()")
            ._addMethod<&Application_exit>("exit", "exit(retcode: int = 0)")
            ._addMethod<&Application_closeAllWindows>("closeAllWindows", "closeAllWindows() -> bool")
            ._addMethod<&Application_startingUp>("startingUp", "startingUp() -> bool")
            ._addMethod<&Application_closingDown>("closingDown", "closingDown() -> bool")
            ._addMethod<&Application_workerIsRunning>("workerIsRunning", "workerIsRunning() -> bool")
            ._addMethod<&Application_workerIsFinished>("workerIsFinished", "workerIsFinished() -> bool")
            ._addMethod<&Application_quitWorker>("quitWorker", "quitWorker()")
            ._addMethod<&Application_terminateWorker>("terminateWorker", "terminateWorker()");
        _app._addMethod<&Application_setEventHandler>(
            "setEventHandler",
            "setEventHandler(Callable[[evtType: str, widgetID: int, evtObject: str], None]) -> int");
        _app.setDeallocFunc(&Application_pydealloc);
        _app.createType();
    }
};

const ApplicationTable applicationTable;

} // namespace

PyObject* pyforma_entry()
{
    Py::registerHandlers();
    if (!pyforma_detail::typeFailures().empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Object type is not ready");
        return nullptr;
    }
    return pyformaModule.init(&pyforma_initModule, false);
}
