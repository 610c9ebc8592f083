// "TextEdit": a QTextEdit as a text box a script reads, adds paragraphs to and clears.
// setText adds a paragraph as append does; the old text stays (scripts rely on it).
#include "controls.h"

#include <QTextEdit>

struct TTextEdit
{
    PyObject_HEAD
    QTextEdit* widget;
};

WidgetObjectDef<TTextEdit> _textEdit("TextEdit", "TextEdit object", "pyforma");

PyObject* initTextEdit(QWidget* widget)
{
    return _textEdit.init(widget);
}

namespace {

PyObject* TextEdit_text(TTextEdit* self)
{
    QByteArray text;
    pyformaGuiCall(self, [&text](QTextEdit* w) { text = w->document()->toPlainText().toUtf8(); });
    return PyUnicode_FromStringAndSize(text.constData(), text.size());
}

PyObject* TextEdit_append(TTextEdit* self, PyObject* args)
{
    const char* text = nullptr;
    Py::ArgParseTuple(args, "s", &text);
    const QString value = QString::fromUtf8(text);
    pyformaGuiCall(self, [&value](QTextEdit* w) { w->append(value); });
    Py_RETURN_NONE;
}

PyObject* TextEdit_clear(TTextEdit* self)
{
    pyformaGuiCall(self, [](QTextEdit* w) { w->clear(); });
    Py_RETURN_NONE;
}

struct TextEditTable
{
    TextEditTable()
    {
        _textEdit._addMethod<&TextEdit_text>("text", "text()")
            ._addMethod<&TextEdit_append>("setText", "setText(text)")
            ._addMethod<&TextEdit_append>("append", "append(text)")
            ._addMethod<&TextEdit_clear>("clear", "clear()");
        pyformaCreateType(_textEdit);
        widgetInitFuncs()["QTextEdit"] = &initTextEdit;
    }
};

const TextEditTable textEditTable;

} // namespace
