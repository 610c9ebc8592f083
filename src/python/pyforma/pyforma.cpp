// The definition of the module "pyforma" and of its Application type, both built while the
// library loads (the type after the module's function table), and the module's entry.
#include "pyforma.h"

#include "appfunctions.h"
#include "py_utils.h"
#include "widgets.h"

// Fills two method tables that largely share their functions, so a script can call showMessage,
// for example, on the module or on an application object. The work is done by the constructors of
// static objects, from top to bottom: each definition comes first, then the table object that adds
// the methods and completes it. The import arrives later through pyforma_entry, which refuses to
// go on if a type failed while the library loaded and otherwise makes the module from its finished
// definition.
Py::ModuleDefinition pyformaModule("pyforma", "This module provides gui to python");
// Taken from the definition above, so it has to stay below it.
std::shared_ptr<Py::Logger> pyformaLogger = pyformaModule.logger();

namespace {

// Texts that two rows share (the second row of the save dialog shows the first one's).
constexpr const char* itemSelectionDoc = "showItemSelection(title: str, message: str, items: list, currentIndex: int, "
                                         "editable: bool, beep: bool = 0) -> Optional[str]";
// Used for getSaveFileName and getSaveFileNameAndFilter alike; a change of this text shows in both
// rows, on the module and on the type.
constexpr const char* saveFileNameDoc = "getSaveFileName(dir: str, filter: str) -> str";

// The rows that the module's table and the Application type's table share, with the same
// doc strings and in the same order in both.
template <typename Definition>
Definition& addDialogsAndCursor(Definition& definition)
{
    // The word template is required because the type of definition depends on the template
    // parameter; without it the compiler would read the angle bracket as a comparison. The chain
    // returns the definition itself, so a caller can go on adding methods to the result, as both
    // do with beep.
    return definition
        .template _addMethod<&Application_showMessage>("showMessage",
                                                       "showMessage(title: str, message: str, beep: bool = 0) -> None")
        .template _addMethod<&Application_showWarning>("showWarning",
                                                       "showWarning(title: str, message: str, beep: bool = 0) -> None")
        .template _addMethod<&Application_showError>("showError",
                                                     "showError(title: str, message: str, beep: bool = 0) -> None")
        .template _addMethod<&Application_showQuestion>("showQuestion",
                                                        "showQuestion(title: str, message: str, beep: bool = 0) -> str")
        .template _addMethod<&Application_inputText>(
            "inputText", "inputText(title: str, label: str, text: strc='', beep: bool = 0) -> Optional[str]")
        .template _addMethod<&Application_showItemSelection>("showItemSelection", itemSelectionDoc)
        .template _addMethod<&Application_getOpenFileName>("getOpenFileName",
                                                           "getOpenFileName(dir: str, filter: str) -> str")
        .template _addMethod<&Application_getExistingDirectory>("getExistingDirectory",
                                                                "getExistingDirectory(dir: str) -> str")
        .template _addMethod<&Application_getSaveFileName>("getSaveFileName", saveFileNameDoc)
        .template _addMethod<&Application_getSaveFileNameAndFilter>("getSaveFileNameAndFilter", saveFileNameDoc)
        .template _addMethod<&Application_cursorShape>("cursorShape", "setCursor() -> Optional[None]")
        .template _addMethod<&Application_setCursor>("setCursor", "setCursor(cursorType: int) -> None");
}

// Adds the module's functions and completes its definition in the constructor. A function that
// scripts should also find on the application object needs a row in ApplicationTable too, unless
// it goes into addDialogsAndCursor, which serves both.
struct ModuleTable
{
    ModuleTable()
    {
        pyformaModule._addMethod<&pyforma_App>("App", "App(args: List[str] = []) -> int", -1)
            ._addMethod<&Application_MainWindow>("MainWindow", "MainWindow()")
            ._addMethod<&Application_getWindow>("getWindow", "getWindow(w: int) -> Optionl[TWindow]")
            ._addMethod<&Application_getWidget>("getWidget", "getWidget(w: int) -> Optionl[Any]")
            ._addMethod<&Application_processEvents>("processEvents", "processEvents(Optional[int] flag = None) -> None")
            ._addMethod<&Application_loadFromUiFile>("loadFromUiFile", "loadFromUiFile(uiFilePath: str)")
            ._addMethod<&Application_loadFromUiString>("loadFromUiString", "loadFromUiString(xmlstring: str)");
        // Registered outside the shared rows because its doc string differs between the two
        // tables.
        addDialogsAndCursor(pyformaModule)._addMethod<&Application_beep>("beep", "beep() -> None");
        // Comes after the last function has been added, so that the definition is built from the
        // full table.
        pyformaModule.createDef();
    }
};

// Exists for its constructor, which needs pyformaModule to be initialised already and so stands
// below it.
const ModuleTable moduleTable;

} // namespace

// The type derives directly from Python's object. It is defined ahead of applicationTable, whose
// constructor fills it.
Py::ObjectDefinition<TApplication, &PyBaseObject_Type> _app("Application", "Application object", "pyforma");
std::shared_ptr<Py::Logger> _appLogger = _app.logger();

// Declared here because the table below takes its address.
void Application_pydealloc(TApplication* self);

namespace {

// Does for the Application type what ModuleTable does for the module, and ends by creating the
// type.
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
        // The module's functions, under the same names; their object is not used.
        _app._addMethod<&Application_MainWindow>("MainWindow", "create or return exists MainWindow")
            ._addMethod<&Application_getWindow>("getWindow", "getWindow() -> Optopnal[TWindow]")
            ._addMethod<&Application_getWidget>("getWidget", "getWidget(w: int) -> Optionl[Any]")
            ._addMethod<&Application_loadFromUiFile>("loadFromUiFile", "loadFromUiFile() -> TWindow")
            ._addMethod<&Application_loadFromUiString>("loadFromUiString", "loadFromUiString() -> TWindow")
            ._addMethod<&Application_processEvents>("processEvents", "processEvents()");
        // The same shared rows again, this time on the type. A change in addDialogsAndCursor
        // therefore reaches both tables.
        addDialogsAndCursor(_app)._addMethod<&Application_beep>("beep", "beep()");
        _app._addMethod<&Application_setEventHandler>(
            "setEventHandler",
            "setEventHandler(Callable[[evtType: str, widgetID: int, evtObject: str], None]) -> int");
        // Set before createType, so that the type is created with its own dealloc function in
        // place.
        _app.setDeallocFunc(&Application_pydealloc);
        _app.createType();
    }
};

const ApplicationTable applicationTable;

} // namespace

// Gives the new module, or null with a Python error set, as the import machinery expects: null
// without an error would surface as a SystemError.
PyObject* pyforma_entry()
{
    Py::registerHandlers();
    // Types are created while the library loads, before there is an import call to fail. The
    // failures recorded by then are turned into an exception here, and a single one is enough to
    // refuse the whole module.
    if (!pyforma_detail::typeFailures().empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Object type is not ready");
        return nullptr;
    }
    return pyformaModule.init(&pyforma_initModule, false);
}
