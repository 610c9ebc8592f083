// "PushButton", "CheckBox" and "RadioButton": text, checked state and the member `clicked`,
// called when the user clicks (not for setChecked, which Qt does not report as a click).
#include "controls.h"

// Three Python types share one set of template methods, instantiated per wrapper type. While
// static objects are initialised, buttonTables fills in the types and registers a factory for each
// under its Qt class name. A factory makes the wrapper with a companion that listens to the Qt
// button, while method calls reach the widget through pyformaGuiCall. These definitions must stay
// above buttonTables, whose constructor uses them: objects in one file are initialised in order.
WidgetObjectDef<TPushButton> _pushButton("PushButton", "PushButton object", "pyforma");
WidgetObjectDef<TCheckBox> _checkBox("CheckBox", "CheckBox object", "pyforma");
WidgetObjectDef<TRadioButton> _radioButton("RadioButton", "RadioButton object", "pyforma");

namespace {

template <typename T, typename S>
PyObject* initButton(WidgetObjectDef<T>& definition, QWidget* widget)
{
    return definition.init(widget, [](PyObject*, T* wrapper) {
        // The companion keeps the address of the field and reads it at each click, so a callable
        // set later is found and null calls nothing.
        wrapper->companion = makeCompanion<S>(wrapper);
        wrapper->clicked = nullptr;
    });
}

template <typename T>
PyObject* Button_text(T* self)
{
    return controlText(self);
}

template <typename T>
PyObject* Button_setText(T* self, PyObject* args)
{
    return controlSetText(self, args);
}

template <typename T>
PyObject* Button_setChecked(T* self, PyObject* args)
{
    int checked = 0;
    Py::ArgParseTuple(args, "i", &checked);
    // Only 0 unchecks; 2 or -1 checks like 1. Qt ignores 0 for the checked radio button of an
    // exclusive group.
    pyformaGuiCall(self, [checked](auto* w) { w->setChecked(checked != 0); });
    Py_RETURN_NONE;
}

// An int, not a bool.
template <typename T>
PyObject* Button_isChecked(T* self)
{
    bool checked = false;
    // The lambda writes to a local, so the call has to finish before the value is read.
    pyformaGuiCall(self, [&checked](auto* w) { checked = w->isChecked(); });
    return Py_BuildValue("i", checked ? 1 : 0);
}

} // namespace

PyObject* initPushButton(QWidget* widget)
{
    return initButton<TPushButton, SPushButton>(_pushButton, widget);
}

PyObject* initCheckBox(QWidget* widget)
{
    return initButton<TCheckBox, SCheckBox>(_checkBox, widget);
}

PyObject* initRadioButton(QWidget* widget)
{
    return initButton<TRadioButton, SRadioButton>(_radioButton, widget);
}

namespace {

template <typename T>
void addCheckMethods(WidgetObjectDef<T>& definition)
{
    // The type depends on T, so the calls need the template keyword to parse.
    definition.template _addMethod<&Button_text<T>>("text", "text()")
        .template _addMethod<&Button_setText<T>>("setText", "setText(text)")
        .template _addMethod<&Button_setChecked<T>>("setChecked", "setChecked(isChecked)")
        .template _addMethod<&Button_isChecked<T>>("isChecked", "isChecked()");
}

struct ButtonTables
{
    ButtonTables()
    {
        _pushButton._addMethod<&Button_text<TPushButton>>("text", "text()")
            ._addMethod<&Button_setText<TPushButton>>("setText", "setText(text)");
        finishControlType(_pushButton, "clicked", &TPushButton::clicked, "Clicked signal");
        addCheckMethods(_checkBox);
        finishControlType(_checkBox, "clicked", &TCheckBox::clicked, "Clicked signal");
        addCheckMethods(_radioButton);
        finishControlType(_radioButton, "clicked", &TRadioButton::clicked, "Clicked signal");
        widgetInitFuncs()["QPushButton"] = &initPushButton;
        widgetInitFuncs()["QCheckBox"] = &initCheckBox;
        widgetInitFuncs()["QRadioButton"] = &initRadioButton;
    }
};

const ButtonTables buttonTables;

} // namespace
