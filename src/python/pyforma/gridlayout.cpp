// "GridLayout": a QGridLayout. Its "l" is what a widget's setLayout takes; its cells take the
// widgets of the module's live widget objects only.
#include "widgets.h"

Py::ObjectDefinition<TGridLayout, &PyBaseObject_Type> _gridLayout("GridLayout", "GridLayout object", "pyforma");

PyObject* initGridLayout(QLayout* layout)
{
    return _gridLayout.init_if(
        [layout](TGridLayout* object) {
            return object->widget && static_cast<QLayout*>(object->widget) == layout &&
                   pyforma_detail::widgetAlive(object);
        },
        nullptr,
        [layout](PyObject*, TGridLayout* object) {
            object->widget = qobject_cast<QGridLayout*>(layout);
            if (object->widget)
                pyforma_detail::bindWidget(object, layout);
        },
        false);
}

namespace {

unsigned long long layoutId(const QGridLayout* layout)
{
    return static_cast<unsigned long long>(reinterpret_cast<quintptr>(layout));
}

PyObject* GridLayout_l(TGridLayout* self)
{
    pyforma_detail::widgetGuard(self);
    return PyLong_FromUnsignedLongLong(layoutId(self->widget));
}

template <typename Read>
PyObject* readInt(TGridLayout* self, Read read)
{
    int value = 0;
    pyformaGuiCall(self, [&value, &read](QGridLayout* layout) { value = read(layout); });
    return PyLong_FromLong(value);
}

PyObject* GridLayout_spacing(TGridLayout* self)
{
    return readInt(self, [](QGridLayout* l) { return l->spacing(); });
}

PyObject* GridLayout_rowCount(TGridLayout* self)
{
    return readInt(self, [](QGridLayout* l) { return l->rowCount(); });
}

PyObject* GridLayout_columnCount(TGridLayout* self)
{
    return readInt(self, [](QGridLayout* l) { return l->columnCount(); });
}

PyObject* GridLayout_verticalSpacing(TGridLayout* self)
{
    return readInt(self, [](QGridLayout* l) { return l->verticalSpacing(); });
}

PyObject* GridLayout_horizontalSpacing(TGridLayout* self)
{
    return readInt(self, [](QGridLayout* l) { return l->horizontalSpacing(); });
}

PyObject* GridLayout_setSpacing(TGridLayout* self, PyObject* args)
{
    int spacing = 0;
    Py::ArgParseTuple(args, "i", &spacing);
    pyformaGuiCall(self, [spacing](QGridLayout* l) { l->setSpacing(spacing); });
    Py_RETURN_NONE;
}

PyObject* GridLayout_setContentsMargins(TGridLayout* self, PyObject* args)
{
    int left = 0, top = 0, right = 0, bottom = 0;
    Py::ArgParseTuple(args, "iiii", &left, &top, &right, &bottom);
    pyformaGuiCall(self, [=](QGridLayout* l) { l->setContentsMargins(left, top, right, bottom); });
    Py_RETURN_NONE;
}

PyObject* GridLayout_setRowStretch(TGridLayout* self, PyObject* args)
{
    int row = 0, stretch = 0;
    Py::ArgParseTuple(args, "ii", &row, &stretch);
    pyformaGuiCall(self, [=](QGridLayout* l) { l->setRowStretch(row, stretch); });
    Py_RETURN_NONE;
}

PyObject* GridLayout_setColumnStretch(TGridLayout* self, PyObject* args)
{
    int column = 0, stretch = 0;
    Py::ArgParseTuple(args, "ii", &column, &stretch);
    pyformaGuiCall(self, [=](QGridLayout* l) { l->setColumnStretch(column, stretch); });
    Py_RETURN_NONE;
}

PyObject* GridLayout_setVerticalSpacing(TGridLayout* self, PyObject* args)
{
    int spacing = 0;
    Py::ArgParseTuple(args, "i", &spacing);
    pyformaGuiCall(self, [spacing](QGridLayout* l) { l->setVerticalSpacing(spacing); });
    Py_RETURN_NONE;
}

PyObject* GridLayout_setHorizontalSpacing(TGridLayout* self, PyObject* args)
{
    int spacing = 0;
    Py::ArgParseTuple(args, "i", &spacing);
    pyformaGuiCall(self, [spacing](QGridLayout* l) { l->setHorizontalSpacing(spacing); });
    Py_RETURN_NONE;
}

PyObject* GridLayout_addWidget(TGridLayout* self, PyObject* args)
{
    PyObject* object = nullptr;
    int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
    Py::ArgParseTuple(args, "Oiiii", &object, &row, &column, &rowSpan, &columnSpan);
    pyforma_detail::widgetGuard(self);
    QPointer<QObject> widget;
    if (!pyforma_detail::widgetOfObject(object, "addWidget", widget))
        Py_RETURN_NONE;
    pyformaGuiCall(self, [=](QGridLayout* l) {
        if (!widget)
            throw Py::RuntimeError(pyforma_detail::deletedWidgetText);
        l->addWidget(static_cast<QWidget*>(widget.data()), row, column, rowSpan, columnSpan, Qt::Alignment());
    });
    Py_RETURN_NONE;
}

// A layout object of the module for the widgets' setLayout, or null for other objects.
QLayout* layoutOf(PyObject* object)
{
    if (!PyObject_TypeCheck(object, _gridLayout.type()))
        return nullptr;
    auto* wrapper = reinterpret_cast<TGridLayout*>(object);
    pyforma_detail::widgetGuard(wrapper);
    return wrapper->widget;
}

struct GridLayoutTable
{
    GridLayoutTable()
    {
        _gridLayout._addMethod<&GridLayout_l>("l", "l")
            ._addMethod<&GridLayout_setSpacing>("setSpacing", "setSpacing(spacing)")
            ._addMethod<&GridLayout_spacing>("spacing", "spacing()")
            ._addMethod<&GridLayout_rowCount>("rowCount", "rowCount()")
            ._addMethod<&GridLayout_columnCount>("columnCount", "columnCount()")
            ._addMethod<&GridLayout_verticalSpacing>("verticalSpacing", "verticalSpacing()")
            ._addMethod<&GridLayout_horizontalSpacing>("horizontalSpacing", "horizontalSpacing()")
            ._addMethod<&GridLayout_setContentsMargins>("setContentsMargins", "setContentsMargin(left, top, right, bottom)")
            ._addMethod<&GridLayout_setRowStretch>("setRowStretch", "setRowStretch(row,stretch)")
            ._addMethod<&GridLayout_setColumnStretch>("setColumnStretch", "setColumnStretch(column,stretch)")
            ._addMethod<&GridLayout_setVerticalSpacing>("setVerticalSpacing", "setVerticalSpacing(spacing)")
            ._addMethod<&GridLayout_setHorizontalSpacing>("setHorizontalSpacing", "setHorizontalSpacing(spacing)")
            ._addMethod<&GridLayout_addWidget>("addWidget", "addWidget(widget,row,column,rowSpan,colSpan)");
        // The binding goes with the object; the layout stays with its widget.
        _gridLayout.setDeallocFunc([](TGridLayout* object) {
            pyforma_detail::unbindWidget(object);
            PyObject* self = reinterpret_cast<PyObject*>(object);
            Py_TYPE(self)->tp_free(self);
        });
        pyformaCreateType(_gridLayout);
        pyformaLayoutOf = &layoutOf;
    }
};

const GridLayoutTable gridLayoutTable;

} // namespace
