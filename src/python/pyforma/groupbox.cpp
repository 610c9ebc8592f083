// "GroupBox": a QGroupBox, whose title a script sets.
#include "widgets.h"

WidgetObjectDef<TGroupBox> _groupBox("GroupBox", "GroupBox object", "pyforma");
PyTypeObject* GroupBoxType = nullptr;

PyObject* initGroupBox(QWidget* widget)
{
    return _groupBox.init(widget);
}

namespace {

PyObject* GroupBox_setTitle(TGroupBox* self, PyObject* args)
{
    const char* title = nullptr;
    Py::ArgParseTuple(args, "s", &title);
    // The guard and the GUI-thread call of the common methods.
    pyformaGuiCall(self, [title](QGroupBox* box) {
        box->setTitle(title ? QString::fromUtf8(title) : QString());
    });
    Py_RETURN_NONE;
}

struct GroupBoxTable
{
    GroupBoxTable()
    {
        _groupBox._addMethod<&GroupBox_setTitle>("setTitle", "setTitle(title)", 1);
        pyformaCreateType(_groupBox);
        GroupBoxType = _groupBox.type();
        widgetInitFuncs()["QGroupBox"] = &initGroupBox;
    }
};

const GroupBoxTable groupBoxTable;

} // namespace
