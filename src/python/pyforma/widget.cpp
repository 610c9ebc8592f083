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

PyObject* attributeRead(PyObject* self, PyObject* attributes, const char* name)
{
    if (attributes) {
        if (std::string_view(name) == "__members__")
            return PyDict_Keys(attributes);
        if (PyObject* value = PyDict_GetItemString(attributes, name)) {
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

int attributeWrite(PyObject** attributes, const char* name, PyObject* value)
{
    if (!*attributes) {
        *attributes = PyDict_New();
        if (!*attributes)
            return -1;
    }
    if (value)
        return PyDict_SetItemString(*attributes, name, value);
    if (PyDict_DelItemString(*attributes, name) < 0) {
        PyErr_SetString(PyExc_AttributeError, "delete non-existing attribute");
        return -1;
    }
    return 0;
}

PyObject* Widget_getattr(PyObject* self, char* name)
{
    return attributeRead(self, reinterpret_cast<TWidget*>(self)->attributes, name);
}

int Widget_setattr(PyObject* self, char* name, PyObject* value)
{
    return attributeWrite(&reinterpret_cast<TWidget*>(self)->attributes, name, value);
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
