// "Window": a top-level widget whose named descendants are its attributes, collected when
// the object is made, and the lookups from Qt objects to their wrappers.
#include "widgets.h"

#include "controls.h"

#include "mpxframes.h"
#include "propertytree.h"
#include "pyforma.h"
#include "wplot.h"

#include <QApplication>
#include <QEvent>
#include <QLayout>
#include <QListWidget>
#include <QProgressBar>
#include <QSlider>
#include <QTextEdit>
#include <QThread>
#include <QToolButton>

#include <memory>

WidgetObjectDef<TWindow> _window("Window", "Window object", "pyforma");

PyObject* getPyObjectForQWdiget(QWidget* widget)
{
    try {
        const char* className = widget->metaObject()->className();
        auto& table = widgetInitFuncs();
        auto it = table.find(className);
        if (it == table.end()) {
            pyformaLogger->log(Py::Log::WARN, "Cannot create object by class name: {}", className);
            return nullptr;
        }
        return it->second(widget);
    } catch (...) {
        Py::ExcInfo info = Py::getExceptionInfo(nullptr);
        pyformaLogger->log(Py::Log::CRIT, "getPyObjectForQWdiget{}", info);
        return nullptr;
    }
}

PyObject* getPyObjectForQLayout(QLayout* layout)
{
    if (!layout || std::string_view(layout->metaObject()->className()) != "QGridLayout")
        return nullptr;
    return initGridLayout(layout);
}

namespace {

bool hasAttribute(PyObject* target, const std::string& name)
{
    PyObject* value = PyObject_GetAttrString(target, name.c_str());
    if (value) {
        Py_DECREF(value);
        return true;
    }
    PyErr_Clear();
    return false;
}

// The walk's reference to a wrapper, kept by the wrapper's Qt object as a dynamic property.
// Qt frees an object's properties last, once every guard of the object reads null: the
// wrapper then goes (unless the script still holds it) with what its type keeps beside it
// (companion, mutex, model) while nothing takes its Qt object for alive. In the object's
// destroyed signal the guards of a widget still point at it, half destroyed.
class WalkReference
{
public:
    WalkReference(PyObject* wrapper, unsigned generation) : m_wrapper(wrapper), m_generation(generation) {}
    ~WalkReference()
    {
        // Nothing while the interpreter is gone or torn down, nor for an earlier one's object.
        if (!Py_IsInitialized() || _Py_IsFinalizing())
            return;
        const PyGILState_STATE gil = PyGILState_Ensure();
        if (m_generation == Py::_interpreterGeneration)
            Py_DECREF(m_wrapper);
        PyGILState_Release(gil);
    }
    WalkReference(const WalkReference&) = delete;
    WalkReference& operator=(const WalkReference&) = delete;

    bool holds(PyObject* wrapper) const { return m_wrapper == wrapper && m_generation == Py::_interpreterGeneration; }

private:
    PyObject* m_wrapper;
    unsigned m_generation;
};

using WalkHold = std::shared_ptr<WalkReference>;

constexpr const char* kWalkHold = "pyformaWalkHold";

// GUI thread, GIL held. Takes over the wrapping's reference for as long as the Qt object
// lives, so that a child wrapper (and a callback the script gave it) stays after the window
// object, and a deleted form leaves none of its wrappers behind. One reference per wrapper:
// a later walk that finds the same wrapper gives its own back.
void holdWhileAlive(QObject* object, PyObject* wrapper)
{
    const QVariant held = object->property(kWalkHold);
    if (held.canConvert<WalkHold>()) {
        const WalkHold hold = held.value<WalkHold>();
        if (hold && hold->holds(wrapper)) {
            Py_DECREF(wrapper);
            return;
        }
    }
    object->setProperty(kWalkHold, QVariant::fromValue(std::make_shared<WalkReference>(wrapper, Py::_interpreterGeneration)));
}

// Stores the wrapper of the object under the name; the walk keeps the wrapping's own
// reference until the object is destroyed.
void store(PyObject* target, const std::string& name, QObject* object, PyObject* wrapper)
{
    if (!wrapper) {
        PyErr_Clear();
        return;
    }
    if (PyObject_SetAttrString(target, name.c_str(), wrapper) < 0)
        PyErr_Clear();
    holdWhileAlive(object, wrapper);
}

} // namespace

void listAllChildrenWidgets(PyObject* target, QObject* root)
{
    const QObjectList children = root->children();
    for (QObject* child : children) {
        const std::string name = child->objectName().toStdString();
        if (child->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(child);
            if (!hasAttribute(target, name))
                store(target, name, widget, getPyObjectForQWdiget(widget));
            if (!child->children().isEmpty())
                listAllChildrenWidgets(target, child);
        } else if (auto* layout = qobject_cast<QLayout*>(child)) {
            if (!hasAttribute(target, name) && std::string_view(layout->metaObject()->className()) == "QGridLayout")
                store(target, name, layout, initGridLayout(layout));
            if (!child->children().isEmpty())
                listAllChildrenWidgets(target, child);
        }
    }
}

PyObject* addNewWidget(TWindow* window, QWidget* widget, const char* name)
{
    PyObject* wrapper = getPyObjectForQWdiget(widget);
    if (wrapper && PyObject_SetAttrString(reinterpret_cast<PyObject*>(window), name, wrapper) < 0)
        PyErr_Clear();
    return wrapper;
}

namespace {

// Dynamic properties of the windows the module made: made by it, closed (hidden since its
// last close), and no Window object left for it.
constexpr const char* kOwnedWindow = "pyformaOwnedWindow";
constexpr const char* kClosedWindow = "pyformaClosedWindow";
constexpr const char* kDroppedWindow = "pyformaDroppedWindow";

// GUI thread: a window that is closed and dropped is deleted (later, out of whatever of its
// own is still on the stack).
void settleWindow(QWidget* window)
{
    if (window->isVisible() || !window->property(kClosedWindow).toBool() ||
        !window->property(kDroppedWindow).toBool())
        return;
    window->setProperty(kDroppedWindow, false);
    window->deleteLater();
}

// Watches the module's windows for their close (an accepted close hides the window once the
// event has been handled, so the state is read afterwards) and their show.
class WindowReaper : public QObject
{
public:
    using QObject::QObject;

    static WindowReaper* instance()
    {
        static QPointer<WindowReaper> reaper;
        if (!reaper)
            reaper = new WindowReaper(QCoreApplication::instance());
        return reaper;
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            watched->setProperty(kClosedWindow, false);
        } else if (event->type() == QEvent::Close) {
            QPointer<QObject> guard(watched);
            QMetaObject::invokeMethod(
                this,
                [guard] {
                    auto* window = qobject_cast<QWidget*>(guard.data());
                    if (!window || window->isVisible())
                        return;
                    window->setProperty(kClosedWindow, true);
                    settleWindow(window);
                },
                Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }
};

// The last Window object of a widget went (GIL held, any thread): a window of the module's
// is deleted once it is closed.
void windowDropped(TWindow* wrapper)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!wrapper->widget || !application || !pyforma_detail::widgetAlive(wrapper))
        return;
    const QPointer<QObject> guard = pyforma_detail::widgetGuard(wrapper);
    QMetaObject::invokeMethod(
        application,
        [guard] {
            auto* window = qobject_cast<QWidget*>(guard.data());
            if (!window || !window->property(kOwnedWindow).toBool())
                return;
            window->setProperty(kDroppedWindow, true);
            settleWindow(window);
        },
        Qt::QueuedConnection);
}

} // namespace

void pyformaOwnWindow(QWidget* window)
{
    window->setProperty(kOwnedWindow, true);
    window->installEventFilter(WindowReaper::instance());
}

PyObject* initWindow(QWidget* widget)
{
    return _window.init(widget, [widget](PyObject* object, TWindow* window) {
        window->attributes = nullptr;
        // A window dropped before is the script's again.
        if (QThread::currentThread() == widget->thread())
            widget->setProperty(kDroppedWindow, false);
        listAllChildrenWidgets(object, widget);
    });
}

TWindow* getPyWindowById(unsigned long long id)
{
    std::lock_guard<std::mutex> lock(_window.liveObjectsMutex());
    for (TWindow* window : _window.liveObjects())
        if (static_cast<unsigned long long>(reinterpret_cast<quintptr>(window->widget)) == id &&
            pyforma_detail::widgetAlive(window))
            return window;
    return nullptr;
}

PyObject* Window_getattr(PyObject* self, char* name)
{
    auto* window = reinterpret_cast<TWindow*>(self);
    if (std::string_view(name) == "onEvent") {
        PyObject* handler = window->widget ? EventFilter<QWidget>::getInstance()->_getHandler(window->widget) : nullptr;
        if (!handler)
            handler = Py_None;
        Py_INCREF(handler);
        return handler;
    }
    return attributeRead(self, window->attributes, name);
}

int Window_setattr(PyObject* self, char* name, PyObject* value)
{
    return attributeWrite(&reinterpret_cast<TWindow*>(self)->attributes, name, value);
}

namespace {

template <typename F>
PyObject* onWindow(TWindow* self, F&& fn)
{
    pyformaGuiCall(self, std::forward<F>(fn));
    Py_RETURN_NONE;
}

PyObject* Window_hide(TWindow* self)
{
    return onWindow(self, [](QWidget* w) { w->hide(); });
}

PyObject* Window_focus(TWindow* self)
{
    return onWindow(self, [](QWidget* w) { w->activateWindow(); });
}

PyObject* Window_close(TWindow* self)
{
    return onWindow(self, [](QWidget* w) { (void)w->close(); });
}

PyObject* Window_setTitle(TWindow* self, PyObject* args)
{
    const char* title = nullptr;
    Py::ArgParseTuple(args, "s", &title);
    return onWindow(self, [title](QWidget* w) { w->setWindowTitle(QString::fromUtf8(title)); });
}

PyObject* Window_processEvents(TWindow* self)
{
    return onWindow(self, [](QWidget*) { QCoreApplication::processEvents(QEventLoop::AllEvents); });
}

// Like the factories, the layout owes nothing to the window: one whose widget is gone still
// makes layouts for the controls it made.
PyObject* Window_newGridLayout(TWindow*)
{
    struct Obj
    {
        QGridLayout* layout = nullptr;
    } record;
    PyformaThreadFunc<Obj>::run([](Obj* r) { r->layout = new QGridLayout(); }, &record, true);
    PyObject* object = getPyObjectForQLayout(record.layout);
    if (!object)
        throw Py::PyError("newGridLayout");
    return object;
}

// The controls a script builds a window from. Each is new, parentless and hidden until a
// layout places it; the window they are asked of plays no part.
PyObject* Window_newLabel(TWindow*, PyObject* args)
{
    return newTitledWindowWidget<QLabel>(args, "Label");
}

PyObject* Window_newCheckBox(TWindow*, PyObject* args)
{
    return newTitledWindowWidget<QCheckBox>(args, "CheckBox");
}

PyObject* Window_newButton(TWindow*, PyObject* args)
{
    return newTitledWindowWidget<QPushButton>(args, "Button");
}

PyObject* Window_newSpinBox(TWindow*)
{
    return newWindowWidget<QSpinBox>("SpinBox");
}

PyObject* Window_newDoubleSpinBox(TWindow*)
{
    return newWindowWidget<QDoubleSpinBox>("DoubleSpinBox");
}

PyObject* Window_newRadioButton(TWindow*, PyObject* args)
{
    return newTitledWindowWidget<QRadioButton>(args, "RadioButton");
}

PyObject* Window_newComboBox(TWindow*)
{
    return newWindowWidget<QComboBox>("ComboBox");
}

PyObject* Window_newToolButton(TWindow*)
{
    return newWindowWidget<QToolButton>("ToolButton");
}

PyObject* Window_newLineEdit(TWindow*)
{
    return newWindowWidget<QLineEdit>("LineEdit");
}

PyObject* Window_newTextEdit(TWindow*)
{
    return newWindowWidget<QTextEdit>("TextEdit");
}

// Qt's slider with the parent alone is vertical.
PyObject* Window_newSlider(TWindow*)
{
    return newWindowWidget<QSlider>("Slider");
}

PyObject* Window_newProgressBar(TWindow*)
{
    return newWindowWidget<QProgressBar>("ProgressBar");
}

PyObject* Window_newPropertyTreeView(TWindow*)
{
    return newWindowWidget<QPropertyTreeView>("PropertyTreeView");
}

PyObject* Window_newListWidget(TWindow*)
{
    return newWindowWidget<QListWidget>("ListWidget");
}

PyObject* Window_newWidget(TWindow*)
{
    return newWindowWidget<QWidget>("Widget");
}

PyObject* Window_newGroupBox(TWindow*)
{
    return newWindowWidget<QGroupBox>("GroupBox");
}

struct WindowTable
{
    WindowTable()
    {
        _window._addMethod<&Window_hide>("hide", "hide()")
            ._addMethod<&Window_focus>("focus", "focus()")
            ._addMethod<&Window_close>("close", "close()")
            ._addMethod<&Window_setTitle>("setTitle", "setTitle()")
            ._addMethod<&Window_processEvents>("processEvents", "processEvents()")
            ._addMethod<&Window_newGridLayout>("newGridLayout", "GridLayout()")
            ._addMethod<&Window_newLabel>("Label", "Label(title)")
            ._addMethod<&Window_newCheckBox>("CheckBox", "CheckBox(title)")
            ._addMethod<&Window_newButton>("Button", "Button(title)")
            ._addMethod<&Window_newSpinBox>("SpinBox", "SpinBox()")
            ._addMethod<&Window_newDoubleSpinBox>("DoubleSpinBox", "DoubleSpinBox()")
            ._addMethod<&Window_newRadioButton>("RadioButton", "RadioButton()")
            ._addMethod<&Window_newComboBox>("ComboBox", "ComboBox()")
            ._addMethod<&Window_newToolButton>("ToolButton", "ToolButton()")
            ._addMethod<&Window_newLineEdit>("LineEdit", "LineEdit()")
            ._addMethod<&Window_newTextEdit>("TextEdit", "TextEdit()")
            ._addMethod<&Window_newSlider>("Slider", "Slider()")
            ._addMethod<&Window_newProgressBar>("ProgressBar", "ProgressBar()")
            ._addMethod<&Window_newPropertyTreeView>("PropertyTreeView", "PropertyTreeView()")
            ._addMethod<&Window_newListWidget>("ListWidget", "ListWidget()")
            ._addMethod<&Window_newWidget>("Widget", "Widget()")
            ._addMethod<&Window_newGroupBox>("GroupBox", "GroupBox()")
            ._addMethod<&Window_MpxFrame>("MpxFrame", "MpxFrame()")
            ._addMethod<&Window_MpxFramePanel>("MpxFramePanel", "MpxFramePanel()")
            ._addMethod<&Window_Plot>("Plot", "Plot()");
        PyTypeObject* type = _window.type();
        type->tp_getattr = &Window_getattr;
        type->tp_setattr = &Window_setattr;
        _window.setReleaseHook([](TWindow* object) {
            Py_CLEAR(object->attributes);
            windowDropped(object);
        });
        pyformaCreateType(_window);
    }
};

const WindowTable windowTable;

} // namespace

