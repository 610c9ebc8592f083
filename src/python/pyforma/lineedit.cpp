// "LineEdit": the text of a QLineEdit.
#include "controls.h"

WidgetObjectDef<TLineEdit> _lineEdit("LineEdit", "LineEdit object", "pyforma");
PyTypeObject* LineEditType = nullptr;

PyObject* initLineEdit(QWidget* widget)
{
    return _lineEdit.init(widget);
}

namespace {

PyObject* LineEdit_text(TLineEdit* self)
{
    return controlText(self);
}

PyObject* LineEdit_setText(TLineEdit* self, PyObject* args)
{
    return controlSetText(self, args);
}

struct LineEditTable
{
    LineEditTable()
    {
        _lineEdit._addMethod<&LineEdit_text>("text", "text()")._addMethod<&LineEdit_setText>("setText", "setText(text)");
        pyformaCreateType(_lineEdit);
        LineEditType = _lineEdit.type();
        widgetInitFuncs()["QLineEdit"] = &initLineEdit;
    }
};

const LineEditTable lineEditTable;

} // namespace
