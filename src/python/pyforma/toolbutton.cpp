// "ToolButton": the text of a QToolButton and the member `clicked`, called when the user
// clicks it (setText calls nothing).
#include "controls.h"

#include <QToolButton>

class SToolButton;

struct TToolButton
{
    PyObject_HEAD
    QToolButton* widget;
    SToolButton* bridge;
    PyObject* clicked;
};

class SToolButton : public ControlCompanion
{
    Q_OBJECT
public:
    explicit SToolButton(TToolButton* w) : ControlCompanion(w->widget, &w->clicked), wrapper(w)
    {
        if (w->widget)
            connect(w->widget, &QAbstractButton::clicked, this, &SToolButton::onClicked);
    }
    TToolButton* wrapper;
public slots:
    void onClicked() { emitted(); }
};

WidgetObjectDef<TToolButton> _toolButton("ToolButton", "ToolButton object", "pyforma");

PyObject* initToolButton(QWidget* widget)
{
    return _toolButton.init(widget, [](PyObject*, TToolButton* wrapper) {
        wrapper->bridge = makeCompanion<SToolButton>(wrapper);
        wrapper->clicked = nullptr;
    });
}

namespace {

PyObject* ToolButton_text(TToolButton* self)
{
    return controlText(self);
}

PyObject* ToolButton_setText(TToolButton* self, PyObject* args)
{
    return controlSetText(self, args);
}

struct ToolButtonTable
{
    ToolButtonTable()
    {
        _toolButton._addMethod<&ToolButton_text>("text", "text()")
            ._addMethod<&ToolButton_setText>("setText", "setText(text)");
        finishControlType(_toolButton, "clicked", &TToolButton::clicked, "Clicked signal");
        widgetInitFuncs()["QToolButton"] = &initToolButton;
    }
};

const ToolButtonTable toolButtonTable;

} // namespace

#include "toolbutton.moc"
