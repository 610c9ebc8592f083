// The type definition every widget type of the module is built with. A wrapper structure T
// starts with the Python object head and a field `widget` (a pointer to the Qt class Q of
// the type); the template gives each type the eighteen common methods, its text form, the
// common release function and the lookup that keeps one live Python object per widget.
//
// A wrapper is bound to its widget by init: a side table keeps, per wrapper, a guarded
// pointer to the widget. A wrapper made by calling its type (no entry) or whose widget Qt
// destroyed (a null guard) raises RuntimeError from every method and touches nothing; the
// widget is read and changed on the GUI thread only, where Qt destroys it, so the guard
// checked there cannot go stale during the call.
#pragma once

#include "_pyforma"
#include "eventfilter.h"

#include "py_object.h"
#include "py_object_def.h"
#include "py_utils.h"

#include <QLayout>
#include <QMutex>
#include <QPointer>
#include <QWidget>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace pyforma_detail {

// The guard of a wrapper (any thread, GIL held). Throws Py::RuntimeError when the wrapper
// is not bound to a widget or its widget is gone.
QPointer<QObject> widgetGuard(const void* wrapper);
// Whether the wrapper is bound to a widget that still lives (no exception).
bool widgetAlive(const void* wrapper);
void bindWidget(const void* wrapper, QObject* widget);
void unbindWidget(const void* wrapper);
// The guard of the widget with this id when a bound wrapper's widget lives at it, else null.
QPointer<QObject> liveWidget(unsigned long long id);
extern const char* const deletedWidgetText;
// The widget behind an object's "w" (GIL held): false when the object has no "w". The number
// "w" gives is taken only when a live widget object of the module stands for it, since any
// other number could point anywhere; anything else throws TypeError, prefixed with method.
bool widgetOfObject(PyObject* object, const char* method, QPointer<QObject>& widget);

// Types that the interpreter refused while the library loaded; the module's import fails
// while one is listed.
std::vector<std::string>& typeFailures();

} // namespace pyforma_detail

// The layout behind a layout object of the module, or null when the object is none of
// them; set by the module's layout type. May throw for a layout object that is unusable.
extern QLayout* (*pyformaLayoutOf)(PyObject* object);

// Finishes a widget type while the library loads; a failure is kept for the import to
// report instead of leaving the static initialiser.
template <typename Def>
void pyformaCreateType(Def& definition)
{
    try {
        definition.createType();
    } catch (...) {
        pyforma_detail::typeFailures().push_back(definition.fullName());
    }
}

// Runs fn with the wrapper's Qt object on the GUI thread, the GIL released, once the
// wrapper's guard holds there; throws the guard's RuntimeError otherwise. For every wrapper
// bound through the guard table (widgets and layouts alike).
template <typename W, typename F>
void pyformaGuiCall(W* wrapper, F&& fn)
{
    using Target = std::remove_pointer_t<decltype(wrapper->widget)>;
    struct Record
    {
        QPointer<QObject> guard;
        Target* widget;
    };
    Record record{pyforma_detail::widgetGuard(wrapper), wrapper->widget};
    const std::function<void(Record*)> call = [&fn](Record* r) {
        if (!r->guard)
            throw Py::RuntimeError(pyforma_detail::deletedWidgetText);
        fn(r->widget);
    };
    PyformaThreadFunc<Record>::run(call, &record, true);
}

template <typename T>
class WidgetObjectDef : public Py::ObjectDefinition<T, &PyBaseObject_Type>
{
    using Base = Py::ObjectDefinition<T, &PyBaseObject_Type>;

public:
    using Q = std::remove_pointer_t<decltype(T::widget)>;
    using ExtraFunc = std::function<void(PyObject* object, T* wrapper)>;
    using ReleaseHook = std::function<void(T* wrapper)>;

    WidgetObjectDef(const char* name, const char* doc, const char* module) : Base(name, doc, module)
    {
        self = this;
    }
    ~WidgetObjectDef() override
    {
        if (self == this)
            self = nullptr;
    }

    // What the common release function gives back besides the object itself (for
    // example a wrapper's attribute dictionary). Set before createType.
    void setReleaseHook(ReleaseHook hook) { m_releaseHook = std::move(hook); }

    PyTypeObject* createType() override
    {
        if (!m_commonAdded) {
            m_commonAdded = true;
            this->template _addMethod<&widget_w>("w", "w()");
            this->template _addMethod<&widget_setEnabled>("setEnabled", "setEnabled(enabled: bool)");
            this->template _addMethod<&widget_isEnabled>("isEnabled", "isEnabled() -> bool");
            this->template _addMethod<&widget_setVisible>("setVisible", "setVisible(visible: bool)");
            this->template _addMethod<&widget_isVisible>("isVisible", "isVisible() -> bool");
            this->template _addMethod<&widget_show>("show", "show(visible: bool)");
            this->template _addMethod<&widget_tooltip>("tooltip", "tooltip() -> str");
            this->template _addMethod<&widget_setToolTip>("setToolTip", "setToolTip(text: str)");
            this->template _addMethod<&widget_pos>("pos", "pos() -> [x, y]");
            this->template _addMethod<&widget_setPosition>("setPosition", "setPosition(x: int, y: int)");
            this->template _addMethod<&widget_size>("size", "size() -> [width, height]");
            this->template _addMethod<&widget_setSize>("setSize", "setSize(width: int, height: int)");
            this->template _addMethod<&widget_setMinimumSize>("setMinimumSize",
                                                              "setMinimumSize(width: int, height: int)");
            this->template _addMethod<&widget_setMaximumSize>("setMaximumSize",
                                                              "setMaximumSize(width: int, height: int)");
            this->template _addMethod<&widget_setLayout>("setLayout", "setLayout(layout)");
            this->template _addMethod<&widget_setStyleSheet>("setStyleSheet", "setStyleSheet(styleSheetText: str)");
            this->template _addMethod<&widget_setEventHandler>(
                "setEventHandler",
                "setEventHandler(Callable[[evtType: str, widgetID: int, evtObject: str], None]) -> int");
            this->template _addMethod<&widget_setfilterEvents>("setFilterEvents", "setFilterEvents(List[int])");
            PyTypeObject* type = this->type();
            if (!type->tp_repr)
                type->tp_repr = reinterpret_cast<reprfunc>(&widget_repr);
            if (!type->tp_dealloc) {
                typename Base::DeallocFunc own = this->deallocFunc();
                if (own) {
                    // The type's own release keeps its handler; only the binding goes.
                    this->setDeallocFunc([own](T* wrapper) {
                        pyforma_detail::unbindWidget(wrapper);
                        own(wrapper);
                    });
                } else {
                    this->setDeallocFunc(&widget_dealloc);
                }
            }
        }
        return Base::createType();
    }

    // The live object of the widget (one more reference) or a new one bound to it; null
    // with the Python error set when none can be made. GIL held.
    PyObject* init(QWidget* widget, ExtraFunc extra = {})
    {
        return this->init_if(
            [widget](T* object) {
                return object->widget && static_cast<QWidget*>(object->widget) == widget &&
                       pyforma_detail::widgetAlive(object);
            },
            nullptr,
            [widget, extra](PyObject*, T* object) {
                if constexpr (std::is_same_v<Q, QWidget>)
                    object->widget = widget;
                else
                    object->widget = dynamic_cast<Q*>(widget);
                if constexpr (requires { object->mutex; })
                    object->mutex = new QMutex();
                if (object->widget)
                    pyforma_detail::bindWidget(object, widget);
                if (extra)
                    extra(reinterpret_cast<PyObject*>(object), object);
            },
            false);
    }

    static PyObject* widget_repr(T* wrapper)
    {
        const std::string text = fmt::format("<{} w={}>", typeid(T*).name(), handle(wrapper->widget));
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    }

    static void widget_dealloc(T* wrapper)
    {
        if (wrapper->widget) {
            QPointer<QObject> guard;
            if (pyforma_detail::widgetAlive(wrapper))
                guard = pyforma_detail::widgetGuard(wrapper);
            // A widget Qt destroyed took its entry along already.
            if (guard)
                EventFilter<Q>::getInstance()->_removeHandler(wrapper->widget, guard);
        }
        if (self && self->m_releaseHook)
            self->m_releaseHook(wrapper);
        if constexpr (requires { wrapper->mutex; }) {
            delete wrapper->mutex;
            wrapper->mutex = nullptr;
        }
        pyforma_detail::unbindWidget(wrapper);
        PyObject* object = reinterpret_cast<PyObject*>(wrapper);
        Py_TYPE(object)->tp_free(object);
    }

    static PyObject* widget_w(T* wrapper)
    {
        pyforma_detail::widgetGuard(wrapper);
        return PyLong_FromUnsignedLongLong(handle(wrapper->widget));
    }

    static PyObject* widget_setEnabled(T* wrapper, PyObject* args)
    {
        int value = 0;
        Py::ArgParseTuple(args, "i", &value);
        pyformaGuiCall(wrapper, [value](Q* w) {
            w->setEnabled(value != 0);
            w->update();
        });
        Py_RETURN_NONE;
    }

    static PyObject* widget_isEnabled(T* wrapper)
    {
        bool result = false;
        pyformaGuiCall(wrapper, [&result](Q* w) { result = w->isEnabled(); });
        return PyBool_FromLong(result);
    }

    static PyObject* widget_setVisible(T* wrapper, PyObject* args)
    {
        int value = 0;
        Py::ArgParseTuple(args, "i", &value);
        pyformaGuiCall(wrapper, [value](Q* w) {
            w->setVisible(value != 0);
            w->update();
        });
        Py_RETURN_NONE;
    }

    static PyObject* widget_isVisible(T* wrapper)
    {
        bool result = false;
        pyformaGuiCall(wrapper, [&result](Q* w) { result = w->isVisible(); });
        return PyBool_FromLong(result);
    }

    static PyObject* widget_show(T* wrapper, PyObject* args)
    {
        int value = 1;
        Py::ArgParseTuple(args, "|i", &value);
        pyformaGuiCall(wrapper, [value](Q* w) { w->setVisible(value != 0); });
        Py_RETURN_NONE;
    }

    static PyObject* widget_tooltip(T* wrapper)
    {
        QByteArray text;
        pyformaGuiCall(wrapper, [&text](Q* w) { text = w->toolTip().toUtf8(); });
        return PyUnicode_FromStringAndSize(text.constData(), text.size());
    }

    static PyObject* widget_setToolTip(T* wrapper, PyObject* args)
    {
        const char* text = nullptr;
        Py::ArgParseTuple(args, "s", &text);
        pyformaGuiCall(wrapper, [text](Q* w) { w->setToolTip(QString::fromUtf8(text)); });
        Py_RETURN_NONE;
    }

    static PyObject* widget_pos(T* wrapper)
    {
        QPoint point;
        pyformaGuiCall(wrapper, [&point](Q* w) { point = w->pos(); });
        return Py_BuildValue("(ii)", point.x(), point.y());
    }

    static PyObject* widget_setPosition(T* wrapper, PyObject* args)
    {
        int x = 0;
        int y = 0;
        Py::ArgParseTuple(args, "ii", &x, &y);
        pyformaGuiCall(wrapper, [x, y](Q* w) { w->move(x, y); });
        Py_RETURN_NONE;
    }

    static PyObject* widget_size(T* wrapper)
    {
        QSize size;
        pyformaGuiCall(wrapper, [&size](Q* w) { size = w->size(); });
        return Py_BuildValue("(ii)", size.width(), size.height());
    }

    static PyObject* widget_setSize(T* wrapper, PyObject* args)
    {
        int width = 0;
        int height = 0;
        Py::ArgParseTuple(args, "ii", &width, &height);
        pyformaGuiCall(wrapper, [width, height](Q* w) { w->resize(width, height); });
        Py_RETURN_NONE;
    }

    static PyObject* widget_setMinimumSize(T* wrapper, PyObject* args)
    {
        int width = 0;
        int height = 0;
        Py::ArgParseTuple(args, "ii", &width, &height);
        pyformaGuiCall(wrapper, [width, height](Q* w) { w->setMinimumSize(width, height); });
        Py_RETURN_NONE;
    }

    static PyObject* widget_setMaximumSize(T* wrapper, PyObject* args)
    {
        int width = 0;
        int height = 0;
        Py::ArgParseTuple(args, "ii", &width, &height);
        pyformaGuiCall(wrapper, [width, height](Q* w) { w->setMaximumSize(width, height); });
        Py_RETURN_NONE;
    }

    // Only the module's own layout objects are taken: an address from any other object
    // could point anywhere.
    static PyObject* widget_setLayout(T* wrapper, PyObject* args)
    {
        PyObject* object = nullptr;
        Py::ArgParseTuple(args, "O", &object);
        pyforma_detail::widgetGuard(wrapper);
        const int hasL = PyObject_HasAttrString(object, "l");
        if (!hasL)
            Py_RETURN_NONE;
        QLayout* layout = pyformaLayoutOf ? pyformaLayoutOf(object) : nullptr;
        if (!layout)
            throw Py::TypeError(fmt::format("setLayout: {} is not a layout of this module", Py_TYPE(object)->tp_name));
        pyformaGuiCall(wrapper, [layout](Q* w) { w->setLayout(layout); });
        Py_RETURN_NONE;
    }

    static PyObject* widget_setStyleSheet(T* wrapper, PyObject* args)
    {
        const char* text = nullptr;
        Py::ArgParseTuple(args, "s", &text);
        pyformaGuiCall(wrapper, [text](Q* w) { w->setStyleSheet(QString::fromUtf8(text)); });
        Py_RETURN_NONE;
    }

    static PyObject* widget_setEventHandler(T* wrapper, PyObject* args)
    {
        PyObject* handler = nullptr;
        Py::ArgParseTuple(args, "O", &handler);
        const QPointer<QObject> guard = pyforma_detail::widgetGuard(wrapper);
        ObjectEventFilter* filter = EventFilter<Q>::getInstance();
        if (handler == Py_None || Py_TYPE(handler) == Py_TYPE(Py_None))
            filter->_removeHandler(wrapper->widget, guard);
        else if (!PyCallable_Check(handler))
            throw Py::TypeError("The argument must be callable");
        else
            filter->_addHandler(wrapper->widget, handler, guard);
        Py_RETURN_NONE;
    }

    static PyObject* widget_setfilterEvents(T* wrapper, PyObject* args)
    {
        PyObject* list = nullptr;
        Py::ArgParseTuple(args, "O", &list);
        pyforma_detail::widgetGuard(wrapper);
        Py::ObjectConvertor<std::vector<int>> convertor;
        convertor.checkObject(list);
        convertor.checkCorrectType(list);
        const std::vector<int> types = convertor._get(list);
        EventFilter<Q>::getInstance()->setEventTypes(types);
        Py_RETURN_NONE;
    }

private:
    static unsigned long long handle(const Q* widget)
    {
        return static_cast<unsigned long long>(reinterpret_cast<quintptr>(widget));
    }

    static inline WidgetObjectDef* self = nullptr;
    ReleaseHook m_releaseHook;
    bool m_commonAdded = false;
};
