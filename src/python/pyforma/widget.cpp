// "Widget": any QWidget, with attributes a script sets freely on the object (they never
// reach the widget). A name set on the object shadows a method of that name for it.
#include "widgets.h"

WidgetObjectDef<TWidget> _widget("Widget", "Widget object", "pyforma");
PyTypeObject* WidgetType = nullptr;

std::map<std::string, std::function<PyObject*(QWidget*)>>& widgetInitFuncs()
{
    static std::map<std::string, std::function<PyObject*(QWidget*)>> table;
    return table;
}

PyObject* initWidget(QWidget* widget)
{
    return _widget.init(widget, [](PyObject*, TWidget* object) { object->attributes = nullptr; });
}

PyObject* Widget_getattr(PyObject* self, char* name)
{
    auto* object = reinterpret_cast<TWidget*>(self);
    if (object->attributes) {
        if (std::string_view(name) == "__members__")
            return PyDict_Keys(object->attributes);
        if (PyObject* value = PyDict_GetItemString(object->attributes, name)) {
            Py_INCREF(value);
            return value;
        }
    }
    PyObject* key = PyUnicode_FromString(name);
    if (!key)
        return nullptr;
    PyObject* result = PyObject_GenericGetAttr(self, key);
    Py_DECREF(key);
    return result;
}

int Widget_setattr(PyObject* self, char* name, PyObject* value)
{
    auto* object = reinterpret_cast<TWidget*>(self);
    if (!object->attributes) {
        object->attributes = PyDict_New();
        if (!object->attributes)
            return -1;
    }
    if (value)
        return PyDict_SetItemString(object->attributes, name, value);
    if (PyDict_DelItemString(object->attributes, name) < 0) {
        PyErr_SetString(PyExc_AttributeError, "delete non-existing attribute");
        return -1;
    }
    return 0;
}

namespace {

struct WidgetTable
{
    WidgetTable()
    {
        PyTypeObject* type = _widget.type();
        type->tp_getattr = &Widget_getattr;
        type->tp_setattr = &Widget_setattr;
        _widget.setReleaseHook([](TWidget* object) { Py_CLEAR(object->attributes); });
        pyformaCreateType(_widget);
        WidgetType = _widget.type();
        widgetInitFuncs()["QWidget"] = &initWidget;
    }
};

const WidgetTable widgetTable;

} // namespace
