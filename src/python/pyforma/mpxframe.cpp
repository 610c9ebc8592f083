// "MpxFrame": a frame view (QMpxFrame) of a script: display switches, colour map, range,
// rotation and mirroring, data, and the fit of the frame to its data size.
#include "mpxframes.h"

#include <QMutexLocker>

WidgetObjectDef<TMpxFrame> _mpxFrame("MpxFrame", "MpxFrame object", "pyforma");

// The widget is passed twice because here the watched widget and the frame are the same object.
// The address of clicked stands for all three callables, which the bridge reaches by their place
// after it.
SMpxFrame::SMpxFrame(TMpxFrame* wrapper) : FrameBridge(wrapper->widget, wrapper->widget, &wrapper->clicked)
{
    connectFrame();
}

// The scale comes from the side that limits it. With a reference of 400 x 300 and data of 100 x
// 100 the sides allow 4 and 3, so 3 is taken and the frame becomes 300 x 300.
void SMpxFrame::fit(const QSize& reference)
{
    QMpxFrame* frame = m_frame.data();
    const QSize data = dataSize();
    const float s = frameFitScale(reference.width(), reference.height(), data.width(), data.height());
    // The frame pointer is null once the widget has been deleted. The scale is 0 until a data size
    // has been stored, because the stored size starts as 0 x 0.
    if (!frame || s == 0.0f)
        return;
    const int width = frameFitLength(float(data.width()) * s);
    const int height = frameFitLength(float(data.height()) * s);
    // Skipping an equal size ends the repetition while automatic resizing is on: the resize to 300
    // x 300 leads to another fit, which again gets scale 3 and finds nothing to change.
    if (width != reference.width() || height != reference.height())
        frame->resize(width, height);
}

PyObject* initMpxFrame(QWidget* widget)
{
    // The bridge is made last because its constructor reads the wrapper's widget and takes the
    // address of the callables, which must hold null rather than leftover values by then.
    return _mpxFrame.init(widget, [](PyObject*, TMpxFrame* wrapper) {
        wrapper->clicked = nullptr;
        wrapper->selRectsChanged = nullptr;
        wrapper->zoomRectChanged = nullptr;
        wrapper->bridge = makeCompanion<SMpxFrame>(wrapper);
    });
}

namespace {

// A switch parsed with "i" and handed to the frame on the GUI thread.
template <void (QMpxFrame::*Setter)(bool)>
PyObject* MpxFrame_switch(TMpxFrame* self, PyObject* args)
{
    // The "i" format writes a whole int, so the target must not be a bool. Each nonzero number
    // counts as on, 2 as well as 1.
    int on = 0;
    Py::ArgParseTuple(args, "i", &on);
    pyformaGuiCall(self, [on](QMpxFrame* w) { (w->*Setter)(on != 0); });
    Py_RETURN_NONE;
}

PyObject* MpxFrame_setRotation(TMpxFrame* self, PyObject* args)
{
    int rotation = 0;
    Py::ArgParseTuple(args, "i", &rotation);
    pyformaGuiCall(self, [rotation](QMpxFrame* w) { w->setRotation(rotation); });
    Py_RETURN_NONE;
}

PyObject* MpxFrame_setColorMap(TMpxFrame* self, PyObject* args)
{
    int index = 0;
    Py::ArgParseTuple(args, "i", &index);
    // The colour map is made from the index inside the lambda, so this too happens on the GUI
    // thread.
    pyformaGuiCall(self, [index](QMpxFrame* w) { w->setColorMap(ColorMap::DefaultColorMap(index)); });
    Py_RETURN_NONE;
}

PyObject* MpxFrame_setRange(TMpxFrame* self, PyObject* args)
{
    double minimum = 0.0;
    double maximum = 0.0;
    Py::ArgParseTuple(args, "dd", &minimum, &maximum);
    // Both limits are passed on in the order given; nothing here swaps or compares them.
    pyformaGuiCall(self, [minimum, maximum](QMpxFrame* w) { w->setRange(minimum, maximum); });
    Py_RETURN_NONE;
}

// Arguments are ignored.
PyObject* MpxFrame_range(TMpxFrame* self, PyObject*)
{
    // The wrapped widget is the frame itself, so the accessor returns its argument. The two
    // numbers are read from the frame's image, not from what setRange was last given.
    return displayedRange(self, [](QMpxFrame* w) { return w; });
}

PyObject* MpxFrame_setDataSize(TMpxFrame* self, PyObject* args)
{
    // The stored size also serves as the default of the data methods: after setDataSize(4, 2), a
    // setData call with only the data is read as 4 x 2.
    return frameSetDataSize(self, args);
}

PyObject* MpxFrame_setAutoResize(TMpxFrame* self, PyObject* args)
{
    return frameSetAutoResize(self, args);
}

// The caller owns the values and frees them soon after this returns. The casts need sides that are
// not negative, as -1 would become 4294967295.
void showFrameData(QMpxFrame* w, const double* values, int width, int height)
{
    w->setData(values, unsigned(width), unsigned(height));
}

PyObject* MpxFrame_clearData(TMpxFrame* self, PyObject* args)
{
    // With a stored size of 4 x 2, clearData(5) shows eight doubles of 5.0.
    return frameClearData(self, args, &showFrameData);
}

// The mutex serialises clearData only.
PyObject* MpxFrame_setData(TMpxFrame* self, PyObject* args)
{
    // With false the helper passes a null mutex to QMutexLocker, which then locks nothing.
    return frameSetData(self, args, false, &showFrameData);
}

// Registers the type as a side effect of construction. The methods, members and release function
// are set before the type is created from them. The last entry is keyed by the Qt class name, not
// by the script's name for the type.
struct MpxFrameTable
{
    MpxFrameTable()
    {
        _mpxFrame._addMethod<&MpxFrame_switch<&QMpxFrame::showColorBar>>("showColorBar", "showColorBar(show)")
            ._addMethod<&MpxFrame_switch<&QMpxFrame::showAxis>>("showAxis", "showAxis(show)")
            ._addMethod<&MpxFrame_switch<&QMpxFrame::showGrid>>("showGrid", "showGrid(show)")
            ._addMethod<&MpxFrame_switch<&QMpxFrame::keepAspectRatio>>("keepAspectRatio", "keepAspectRatio(keep)")
            ._addMethod<&MpxFrame_switch<&QMpxFrame::setUnderWarning>>("setUnderWarning", "setUnderWarning(show)")
            ._addMethod<&MpxFrame_switch<&QMpxFrame::setOverWarning>>("setOverWarning", "setOverWarning(show)")
            ._addMethod<&MpxFrame_switch<&QMpxFrame::setMirrored>>("setMirrored", "setMirrored(isMirrored)")
            ._addMethod<&MpxFrame_setRotation>("setRotation", "setRotation(rotation)")
            ._addMethod<&MpxFrame_setColorMap>("setColorMap", "setColorMap(colorMapIndex)")
            ._addMethod<&MpxFrame_setRange>("setRange", "setRange(min, max)")
            ._addMethod<&MpxFrame_range>("range", "range()")
            ._addMethod<&MpxFrame_setDataSize>("setDataSize", "setDataSize(width, height)")
            ._addMethod<&MpxFrame_setAutoResize>("setAutoResize", "setAutoResize(auto_resize: bool = true)")
            ._addMethod<&MpxFrame_clearData>("clearData", "clearData(value, width, height)")
            ._addMethod<&MpxFrame_setData>("setData", "setData([data], width, height)");
        addFrameMembers(_mpxFrame);
        _mpxFrame.setDeallocFunc(&releaseControl<TMpxFrame>);
        pyformaCreateType(_mpxFrame);
        widgetInitFuncs()["QMpxFrame"] = &initMpxFrame;
    }
};

// Must stay below the definition of _mpxFrame: objects at namespace scope in one source file are
// constructed in the order they are defined, and this constructor uses that one.
const MpxFrameTable mpxFrameTable;

} // namespace

PyObject* Window_MpxFrame(TWindow*)
{
    return newWindowWidget<QMpxFrame>("MpxFrame");
}
