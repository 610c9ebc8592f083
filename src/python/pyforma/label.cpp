// "Label": a QLabel's text, with its text and background colours set in the same call.
#include "controls.h"

#include <QColor>
#include <QPalette>

WidgetObjectDef<TLabel> _label("Label", "Label object", "pyforma");
PyTypeObject* LabelType = nullptr;

PyObject* initLabel(QWidget* widget)
{
    return _label.init(widget);
}

namespace {

PyObject* Label_text(TLabel* self)
{
    return controlText(self);
}

PyObject* Label_setText(TLabel* self, PyObject* args, PyObject* kwargs)
{
    static const char* const keywords[] = {"text", "color", "bgcolor", nullptr};
    const char* text = nullptr;
    const char* color = "";
    const char* bgcolor = "";
    Py::ArgParseTupleAndKeywords(args, kwargs, "s|ss", keywords, &text, &color, &bgcolor);
    // Both colours are checked before anything changes.
    const QColor foreground = *color ? QColor::fromString(QString::fromUtf8(color)) : QColor();
    if (*color && !foreground.isValid())
        throw Py::ValueError("Foreground color is not valid");
    const QColor background = *bgcolor ? QColor::fromString(QString::fromUtf8(bgcolor)) : QColor();
    if (*bgcolor && !background.isValid())
        throw Py::ValueError("Background color is not valid");
    const QString value = QString::fromUtf8(text);
    pyformaGuiCall(self, [&](QLabel* w) {
        w->setText(value);
        QPalette palette = w->palette();
        if (foreground.isValid())
            palette.setBrush(QPalette::All, w->foregroundRole(), QBrush(foreground, Qt::SolidPattern));
        if (background.isValid())
            palette.setBrush(QPalette::All, w->backgroundRole(), QBrush(background, Qt::SolidPattern));
        w->setPalette(palette);
    });
    Py_RETURN_NONE;
}

struct LabelTable
{
    LabelTable()
    {
        _label._addMethod<&Label_text>("text", "text()")._addMethod<&Label_setText>("setText", "setText(text)");
        pyformaCreateType(_label);
        LabelType = _label.type();
        widgetInitFuncs()["QLabel"] = &initLabel;
    }
};

const LabelTable labelTable;

} // namespace
