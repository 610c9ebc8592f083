// "SpinBox" and "DoubleSpinBox": value, bounds and step, and the member `changed`, called
// when the user changes the value. A script's own changes are made with the box's signals
// blocked, so they call nothing.
#include "controls.h"

WidgetObjectDef<TSpinBox> _spinBox("SpinBox", "SpinBox object", "pyforma");
WidgetObjectDef<TDoubleSpinBox> _doubleSpinBox("DoubleSpinBox", "DoubleSpinBox object", "pyforma");
PyTypeObject* SpinBoxType = nullptr;
PyTypeObject* DoubleSpinBoxType = nullptr;

namespace {

// The value type and its argument and result format of each box.
template <typename T>
struct Box;
template <>
struct Box<TSpinBox>
{
    using Value = int;
    static constexpr const char* format = "i";
    using Companion = SSpinBox;
};
template <>
struct Box<TDoubleSpinBox>
{
    using Value = double;
    static constexpr const char* format = "d";
    using Companion = SDoubleSpinBox;
};

template <typename T, typename G>
PyObject* read(T* self, G getter)
{
    typename Box<T>::Value value{};
    pyformaGuiCall(self, [&value, getter](auto* w) { value = (w->*getter)(); });
    return Py_BuildValue(Box<T>::format, value);
}

template <typename T, typename S>
PyObject* write(T* self, PyObject* args, S setter)
{
    typename Box<T>::Value value{};
    Py::ArgParseTuple(args, Box<T>::format, &value);
    withSignalsBlocked(self, [value, setter](auto* w) { (w->*setter)(value); });
    Py_RETURN_NONE;
}

template <typename T>
using Q = std::remove_pointer_t<decltype(T::widget)>;

template <typename T>
PyObject* Box_value(T* self)
{
    return read(self, &Q<T>::value);
}
template <typename T>
PyObject* Box_maximum(T* self)
{
    return read(self, &Q<T>::maximum);
}
template <typename T>
PyObject* Box_minimum(T* self)
{
    return read(self, &Q<T>::minimum);
}
template <typename T>
PyObject* Box_step(T* self)
{
    return read(self, &Q<T>::singleStep);
}
template <typename T>
PyObject* Box_setValue(T* self, PyObject* args)
{
    return write(self, args, &Q<T>::setValue);
}
template <typename T>
PyObject* Box_setMaximum(T* self, PyObject* args)
{
    return write(self, args, &Q<T>::setMaximum);
}
template <typename T>
PyObject* Box_setMinimum(T* self, PyObject* args)
{
    return write(self, args, &Q<T>::setMinimum);
}
template <typename T>
PyObject* Box_setStep(T* self, PyObject* args)
{
    return write(self, args, &Q<T>::setSingleStep);
}

template <typename T>
PyObject* initBox(WidgetObjectDef<T>& definition, QWidget* widget)
{
    return definition.init(widget, [](PyObject*, T* wrapper) {
        wrapper->companion = makeCompanion<typename Box<T>::Companion>(wrapper);
        wrapper->changed = nullptr;
    });
}

template <typename T>
void defineBox(WidgetObjectDef<T>& definition, const char* setValueDoc)
{
    definition.template _addMethod<&Box_value<T>>("value", "value()")
        .template _addMethod<&Box_setValue<T>>("setValue", setValueDoc)
        .template _addMethod<&Box_maximum<T>>("maximum", "maximum()")
        .template _addMethod<&Box_minimum<T>>("minimum", "minimum()")
        .template _addMethod<&Box_step<T>>("step", "step()")
        .template _addMethod<&Box_setMaximum<T>>("setMaximum", "setMaximum(maximum)")
        .template _addMethod<&Box_setMinimum<T>>("setMinimum", "setMinimum(minimum)")
        .template _addMethod<&Box_setStep<T>>("setStep", "setStep(step)");
    finishControlType(definition, "changed", &T::changed, "Value changed signal");
}

} // namespace

PyObject* initSpinBox(QWidget* widget)
{
    return initBox(_spinBox, widget);
}

PyObject* initDoubleSpinBox(QWidget* widget)
{
    return initBox(_doubleSpinBox, widget);
}

namespace {

struct SpinBoxTables
{
    SpinBoxTables()
    {
        defineBox(_spinBox, "setValue(value)");
        SpinBoxType = _spinBox.type();
        defineBox(_doubleSpinBox, "setValue()");
        DoubleSpinBoxType = _doubleSpinBox.type();
        widgetInitFuncs()["QSpinBox"] = &initSpinBox;
        widgetInitFuncs()["QDoubleSpinBox"] = &initDoubleSpinBox;
    }
};

const SpinBoxTables spinBoxTables;

} // namespace
