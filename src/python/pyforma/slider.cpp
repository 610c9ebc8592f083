// "Slider": value, handle position, range and steps of a QSlider, its orientation, and the
// member `changed`, called on every value change: the user's and the script's own (the
// setters unblock the slider's signals, so a script's setValue calls it before it returns).
// Only setPageStep, which changes no value, blocks them.
#include "controls.h"

#include <QSlider>

class SSlider;

struct TSlider
{
    PyObject_HEAD
    QSlider* widget;
    SSlider* bridge;
    PyObject* changed;
};

class SSlider : public ControlCompanion
{
    Q_OBJECT
public:
    explicit SSlider(TSlider* w) : ControlCompanion(w->widget, &w->changed), owner(w)
    {
        if (w->widget)
            connect(w->widget, SIGNAL(valueChanged(int)), this, SLOT(onChanged(int)));
    }
    TSlider* owner;
public slots:
    void onChanged(int value)
    {
        (void)value;
        emitted();
    }
};

WidgetObjectDef<TSlider> _slider("Slider", "Slider object", "pyforma");

PyObject* initSlider(QWidget* widget)
{
    return _slider.init(widget, [](PyObject*, TSlider* wrapper) {
        wrapper->bridge = makeCompanion<SSlider>(wrapper);
        wrapper->changed = nullptr;
    });
}

namespace {

template <int (QAbstractSlider::*getter)() const>
PyObject* Slider_read(TSlider* self)
{
    return controlInt(self, getter);
}

PyObject* Slider_orientation(TSlider* self)
{
    return controlInt(self, &QAbstractSlider::orientation);
}

// The value change the setter causes reaches the callback: the GIL is free meanwhile.
template <void (QAbstractSlider::*setter)(int)>
PyObject* Slider_set(TSlider* self, PyObject* args)
{
    int value = 0;
    Py::ArgParseTuple(args, "i", &value);
    pyformaGuiCall(self, [value](QSlider* w) {
        w->blockSignals(false);
        (w->*setter)(value);
    });
    Py_RETURN_NONE;
}

PyObject* Slider_setPageStep(TSlider* self, PyObject* args)
{
    int step = 0;
    Py::ArgParseTuple(args, "i", &step);
    withSignalsBlocked(self, [step](QSlider* w) { w->setPageStep(step); });
    Py_RETURN_NONE;
}

struct SliderTable
{
    SliderTable()
    {
        using S = QAbstractSlider;
        _slider._addMethod<&Slider_read<&S::value>>("value", "value()")
            ._addMethod<&Slider_set<&S::setValue>>("setValue", "setValue(value)")
            ._addMethod<&Slider_set<&S::setSliderPosition>>("setSliderPosition", "setSliderPosition(value)")
            ._addMethod<&Slider_read<&S::maximum>>("maximum", "maximum()")
            ._addMethod<&Slider_read<&S::minimum>>("minimum", "minimum()")
            ._addMethod<&Slider_read<&S::singleStep>>("singleStep", "singleStep()")
            ._addMethod<&Slider_read<&S::sliderPosition>>("sliderPosition", "sliderPosition()")
            ._addMethod<&Slider_orientation>("orientation", "orientation()")
            ._addMethod<&Slider_read<&S::pageStep>>("pageStep", "pageStep()")
            ._addMethod<&Slider_read<&S::singleStep>>("step", "step()")
            ._addMethod<&Slider_set<&S::setMaximum>>("setMaximum", "setMaximum(maximum)")
            ._addMethod<&Slider_set<&S::setMinimum>>("setMinimum", "setMinimum(minimum)")
            ._addMethod<&Slider_set<&S::setSingleStep>>("setSingleStep", "setSingleStep(step)")
            ._addMethod<&Slider_setPageStep>("setPageStep", "setPageStep(step)");
        finishControlType(_slider, "changed", &TSlider::changed, "Value changed signal");
        widgetInitFuncs()["QSlider"] = &initSlider;
    }
};

const SliderTable sliderTable;

} // namespace

#include "slider.moc"
