// "ProgressBar": the value and range of a QProgressBar. A new range is set with the bar's
// signals blocked; setValue leaves them as they are.
#include "controls.h"

#include <QProgressBar>

// Wraps a QProgressBar for scripts: the methods pass a QProgressBar member function or a lambda to
// shared helpers that run it on the widget. A static table object registers the methods, creates
// the type and files the wrapping function under the Qt class name while the library loads.
struct TProgressBar
{
    PyObject_HEAD
    QProgressBar* widget;
};

WidgetObjectDef<TProgressBar> _progressBar("ProgressBar", "ProgressBar object", "pyforma");

PyObject* initProgressBar(QWidget* widget)
{
    return _progressBar.init(widget);
}

namespace {

PyObject* ProgressBar_value(TProgressBar* self)
{
    return controlInt(self, &QProgressBar::value);
}

PyObject* ProgressBar_maximum(TProgressBar* self)
{
    return controlInt(self, &QProgressBar::maximum);
}

PyObject* ProgressBar_minimum(TProgressBar* self)
{
    return controlInt(self, &QProgressBar::minimum);
}

PyObject* ProgressBar_setValue(TProgressBar* self, PyObject* args)
{
    int value = 0;
    Py::ArgParseTuple(args, "i", &value);
    pyformaGuiCall(self, [value](QProgressBar* w) { w->setValue(value); });
    Py_RETURN_NONE;
}

// One body serves both ends of the range. The setter is a template argument, so each instance is a
// plain function whose address the table can take.
template <void (QProgressBar::*setter)(int)>
PyObject* ProgressBar_setBound(TProgressBar* self, PyObject* args)
{
    int value = 0;
    Py::ArgParseTuple(args, "i", &value);
    withSignalsBlocked(self, [value](QProgressBar* w) { (w->*setter)(value); });
    Py_RETURN_NONE;
}

struct ProgressBarTable
{
    ProgressBarTable()
    {
        _progressBar._addMethod<&ProgressBar_value>("value", "value()")
            ._addMethod<&ProgressBar_setValue>("setValue", "setValue(value)")
            ._addMethod<&ProgressBar_maximum>("maximum", "maximum()")
            ._addMethod<&ProgressBar_minimum>("minimum", "minimum()")
            ._addMethod<&ProgressBar_setBound<&QProgressBar::setMaximum>>("setMaximum", "setMaximum(maximum)")
            ._addMethod<&ProgressBar_setBound<&QProgressBar::setMinimum>>("setMinimum", "setMinimum(minimum)");
        pyformaCreateType(_progressBar);
        widgetInitFuncs()["QProgressBar"] = &initProgressBar;
    }
};

// Exists for what its constructor does. It has to stay below _progressBar, since the globals of
// one file are initialised from top to bottom.
const ProgressBarTable progressBarTable;

} // namespace
