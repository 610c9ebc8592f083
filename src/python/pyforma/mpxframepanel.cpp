// "MpxFramePanel": a frame panel (QMpxFramePanel) of a script: the toolbar's buttons shown or
// hidden, the view of its inner frame, its range and automatic range, data, and the fit of the
// whole panel to its data size.
#include "mpxframes.h"

#include <QMutexLocker>

#include <fmt/format.h>

WidgetObjectDef<TMpxFramePanel> _mpxFramePanel("MpxFramePanel", "MpxFramePanel object", "pyforma");

// The bridge watches and resizes the whole panel but measures the frame inside it. The test keeps
// a null widget from being dereferenced while the base class arguments are worked out.
SMpxFramePanel::SMpxFramePanel(TMpxFramePanel* wrapper)
    : FrameBridge(wrapper->widget, wrapper->widget ? wrapper->widget->mFrame : nullptr, &wrapper->clicked)
{
    connectFrame();
}

// Only the inner frame is scaled; what the panel has above it is added back unchanged. Take a
// reference of 800 x 640, an inner frame of 800 x 600 and data of 400 x 200: the sides allow 2 and
// 3, the scale is 2, and the panel becomes 800 wide and 640 - 600 + 400 = 440 high.
void SMpxFramePanel::fit(const QSize& reference)
{
    QWidget* panel = m_watched.data();
    QMpxFrame* frame = m_frame.data();
    // Either pointer turns null when its widget is deleted, and the frame is measured below, so
    // both are tested first.
    if (!panel || !frame)
        return;
    // The layout has given the inner frame its share of the reference size already; the
    // height above it (the toolbar) stays.
    const QSize data = dataSize();
    const int fw = frame->width();
    const int fh = frame->height();
    const float s = frameFitScale(fw, fh, data.width(), data.height());
    if (s == 0.0f)
        return;
    // The width has no extra part as the height has, so it counts on the frame spanning the panel
    // from side to side.
    const int width = frameFitLength(s * float(data.width()));
    const int height = frameFitLength(float(reference.height() - fh) + s * float(data.height()));
    // In the example above, a second fit sees 800 x 440 with an inner frame of 800 x 400, gets the
    // same result and stops here. Without the test, automatic resizing would keep asking for sizes
    // the panel already has.
    if (width != reference.width() || height != reference.height())
        panel->resize(width, height);
}

PyObject* initMpxFramePanel(QWidget* widget)
{
    // The callables are cleared before the bridge receives their address, and the wrapper's widget
    // must be set already, because the bridge's constructor takes the inner frame from it.
    return _mpxFramePanel.init(widget, [](PyObject*, TMpxFramePanel* wrapper) {
        wrapper->clicked = nullptr;
        wrapper->selRectsChanged = nullptr;
        wrapper->zoomRectChanged = nullptr;
        wrapper->bridge = makeCompanion<SMpxFramePanel>(wrapper);
    });
}

namespace {

// Returns the number itself rather than a bool, because the rotation, the colour map index and the
// range mode are parsed here too. Switches compare the result with 0 themselves.
int switchArg(PyObject* args)
{
    int on = 0;
    Py::ArgParseTuple(args, "i", &on);
    return on;
}

// A switch of the inner frame.
template <void (QMpxFrame::*Setter)(bool)>
PyObject* MpxFramePanel_frameSwitch(TMpxFramePanel* self, PyObject* args)
{
    // Parsing comes before the GUI call, so the Python arguments are not touched in the lambda,
    // which captures a plain bool by value.
    const bool on = switchArg(args) != 0;
    pyformaGuiCall(self, [on](QMpxFramePanel* w) { (w->mFrame->*Setter)(on); });
    Py_RETURN_NONE;
}

// A toolbar action shown or hidden.
template <QAction* QMpxFramePanel::*Action>
PyObject* MpxFramePanel_showAction(TMpxFramePanel* self, PyObject* args)
{
    const bool on = switchArg(args) != 0;
    // The visibility is set on the action, and Qt shows or hides the toolbar's button for it
    // accordingly.
    pyformaGuiCall(self, [on](QMpxFramePanel* w) { (w->*Action)->setVisible(on); });
    Py_RETURN_NONE;
}

// A toolbar menu button shown or hidden.
template <QToolButton* QMpxFramePanel::*Button>
PyObject* MpxFramePanel_showButton(TMpxFramePanel* self, PyObject* args)
{
    const bool on = switchArg(args) != 0;
    // These buttons are widgets of their own, reached through a different type of member pointer,
    // hence a template separate from the one for actions.
    pyformaGuiCall(self, [on](QMpxFramePanel* w) { (w->*Button)->setVisible(on); });
    Py_RETURN_NONE;
}

PyObject* MpxFramePanel_keepAspectRatio(TMpxFramePanel* self, PyObject* args)
{
    const bool on = switchArg(args) != 0;
    // Goes through the panel's own method, unlike the switches that are set directly on the inner
    // frame.
    pyformaGuiCall(self, [on](QMpxFramePanel* w) { w->keepAspectRatio(on); });
    Py_RETURN_NONE;
}

PyObject* MpxFramePanel_setRotation(TMpxFramePanel* self, PyObject* args)
{
    const int rotation = switchArg(args);
    // The parsed number is used as it is, not reduced to on or off.
    pyformaGuiCall(self, [rotation](QMpxFramePanel* w) { w->mFrame->setRotation(rotation); });
    Py_RETURN_NONE;
}

PyObject* MpxFramePanel_setColorMap(TMpxFramePanel* self, PyObject* args)
{
    const int index = switchArg(args);
    pyformaGuiCall(self, [index](QMpxFramePanel* w) { w->mFrame->setColorMap(ColorMap::DefaultColorMap(index)); });
    Py_RETURN_NONE;
}

PyObject* MpxFramePanel_setRange(TMpxFramePanel* self, PyObject* args)
{
    double minimum = 0.0;
    double maximum = 0.0;
    Py::ArgParseTuple(args, "dd", &minimum, &maximum);
    pyformaGuiCall(self, [minimum, maximum](QMpxFramePanel* w) {
        // The panel takes the limits first, and the frame is then given the panel's mMin and mMax
        // instead of the script's numbers. In this order both hold the same range even where
        // setMinMax stores something other than its arguments.
        w->setMinMax(minimum, maximum, false);
        w->mFrame->setRange(w->mMin, w->mMax);
    });
    Py_RETURN_NONE;
}

// Arguments are ignored.
PyObject* MpxFramePanel_range(TMpxFramePanel* self, PyObject*)
{
    // The panel has no image of its own to read here, so the accessor leads to the inner frame,
    // whose displayed limits are returned.
    return displayedRange(self, [](QMpxFramePanel* w) { return w->mFrame; });
}

// The panel has nine modes, one menu entry each; no other number may reach the menu.
PyObject* MpxFramePanel_setAutoRange(TMpxFramePanel* self, PyObject* args)
{
    const int mode = switchArg(args);
    // Checked before the GUI call, so a bad mode raises the error with the panel unchanged. Both
    // ends are allowed: -1 and 8 pass, while -2 and 9 throw.
    if (mode < -1 || mode > 8)
        throw Py::ValueError(fmt::format("setAutoRange: mode {} is not one of -1 to 8", mode));
    pyformaGuiCall(self, [mode](QMpxFramePanel* w) { w->setAutoRange(mode); });
    Py_RETURN_NONE;
}

// The panel ranges a matrix by its mode from the second one on; a script's first matrix is
// ranged as well.
void showData(QMpxFramePanel* panel, double* values, int width, int height)
{
    // Must be read before setData, since the question is whether the panel held data before this
    // call.
    const bool first = !panel->mHasData;
    panel->setData(values, unsigned(width), unsigned(height));
    // Follows setData so that the new matrix is there to be ranged. The value -1 is also the
    // lowest mode a script may pass to setAutoRange.
    if (first)
        panel->setAutoRange(-1);
}

PyObject* MpxFramePanel_setDataSize(TMpxFramePanel* self, PyObject* args)
{
    // An explicit call fits the panel even when the size is the one already stored; the data
    // methods fit it only when the size changes.
    return frameSetDataSize(self, args);
}

PyObject* MpxFramePanel_setAutoResize(TMpxFramePanel* self, PyObject* args)
{
    // Called without an argument, this switches automatic resizing on; 0 switches it off.
    return frameSetAutoResize(self, args);
}

PyObject* MpxFramePanel_clearData(TMpxFramePanel* self, PyObject* args)
{
    // The size step runs before the data are shown, so the panel has been fitted when showData
    // gets the buffer. That buffer lives only for the duration of the call.
    return frameClearData(self, args, &showData);
}

PyObject* MpxFramePanel_setData(TMpxFramePanel* self, PyObject* args)
{
    // With true the wrapper's mutex is held while the data are shown, the same mutex that
    // clearData takes. The script's data are converted before that, outside the lock.
    return frameSetData(self, args, true, &showData);
}

// Fills the type definition and only then creates the type. Each templated entry is a separate
// function made for one setter, action or button, so a new switch of these kinds needs just
// another line here.
struct MpxFramePanelTable
{
    MpxFramePanelTable()
    {
        using P = QMpxFramePanel;
        _mpxFramePanel
            ._addMethod<&MpxFramePanel_frameSwitch<&QMpxFrame::showColorBar>>("showColorBar", "showColorBar(show)")
            ._addMethod<&MpxFramePanel_frameSwitch<&QMpxFrame::showAxis>>("showAxis", "showAxis(show)")
            ._addMethod<&MpxFramePanel_frameSwitch<&QMpxFrame::showGrid>>("showGrid", "showGrid(show)")
            ._addMethod<&MpxFramePanel_showAction<&P::mAcSave>>("showSaveButton", "showSaveButton(show)")
            ._addMethod<&MpxFramePanel_showAction<&P::mAcGrid>>("showGridButton", "showGridButton(show)")
            ._addMethod<&MpxFramePanel_showAction<&P::mAcRotate>>("showRotateButton", "showRotateButton(show)")
            ._addMethod<&MpxFramePanel_showButton<&P::mBtAutoRange>>("showAutoRangeButton",
                                                                     "showAutoRangeButton(show)")
            ._addMethod<&MpxFramePanel_showButton<&P::mBtColorMap>>("showColorMapButton", "showColorMapButton(show)")
            ._addMethod<&MpxFramePanel_showAction<&P::mAcUnderWarn>>("showUnderButton", "showUnderButton(show)")
            ._addMethod<&MpxFramePanel_showAction<&P::mAcOverWarn>>("showOverButton", "showOverButton(show)")
            ._addMethod<&MpxFramePanel_keepAspectRatio>("keepAspectRatio", "keepAspectRatio(keep)")
            ._addMethod<&MpxFramePanel_frameSwitch<&QMpxFrame::setUnderWarning>>("setUnderWarning",
                                                                                 "setUnderWarning(show)")
            ._addMethod<&MpxFramePanel_frameSwitch<&QMpxFrame::setOverWarning>>("setOverWarning", "setOverWarning(show)")
            ._addMethod<&MpxFramePanel_frameSwitch<&QMpxFrame::setMirrored>>("setMirrored", "setMirrored(mirrored)")
            ._addMethod<&MpxFramePanel_setRotation>("setRotation", "setRotation(rotation)")
            ._addMethod<&MpxFramePanel_setColorMap>("setColorMap", "setColorMap(colorMapIndex)")
            ._addMethod<&MpxFramePanel_setRange>("setRange", "setRange(min, max)")
            ._addMethod<&MpxFramePanel_range>("range", "range()")
            ._addMethod<&MpxFramePanel_setAutoRange>("setAutoRange", "setAutoRange(isAutoRange)")
            ._addMethod<&MpxFramePanel_setDataSize>("setDataSize", "setDataSize(width, height)")
            ._addMethod<&MpxFramePanel_setAutoResize>("setAutoResize", "setAutoResize(auto_resize: bool = true)")
            ._addMethod<&MpxFramePanel_clearData>("clearData", "clearData(value, width, height)")
            ._addMethod<&MpxFramePanel_setData>("setData", "setData([data], width, height)");
        addFrameMembers(_mpxFramePanel);
        _mpxFramePanel.setDeallocFunc(&releaseControl<TMpxFramePanel>);
        pyformaCreateType(_mpxFramePanel);
        // Entered under the Qt class name, so that initMpxFramePanel can be looked up for a widget
        // of that class.
        widgetInitFuncs()["QMpxFramePanel"] = &initMpxFramePanel;
    }
};

// Its construction at load time performs the registration, so it must come after _mpxFramePanel,
// which has to be constructed first.
const MpxFramePanelTable mpxFramePanelTable;

} // namespace

// The window argument is unnamed because it is not used: the new panel does not become its child.
PyObject* Window_MpxFramePanel(TWindow*)
{
    return newWindowWidget<QMpxFramePanel>("MpxFramePanel");
}
