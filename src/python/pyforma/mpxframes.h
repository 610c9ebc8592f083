// The detector-frame types of the module: "MpxFrame" (a QMpxFrame) and "MpxFramePanel" (a
// QMpxFramePanel, the frame under its toolbar). Each wrapper keeps a bridge beside it, a
// control companion that passes the frame's clicks, selections and zoom changes to the
// callables in the members `clicked`, `selRectsChanged` and `zoomRectChanged`, keeps the data
// size and fits the widget to it (once, or at every resize while it filters the widget's
// events). Frame data travel as row-major doubles converted on the calling thread.
#pragma once

#include "controls.h"

#include "qmpxframe.h"
#include "qmpxframepanel.h"

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <atomic>
#include <cstdint>
#include <memory>

class SMpxFrame;
class SMpxFramePanel;

struct TMpxFrame
{
    PyObject_HEAD
    QMpxFrame* widget;
    QMutex* mutex;
    SMpxFrame* bridge;
    // Consecutive: the bridge calls them by their place.
    PyObject* clicked;
    PyObject* selRectsChanged;
    PyObject* zoomRectChanged;
};

struct TMpxFramePanel
{
    PyObject_HEAD
    QMpxFramePanel* widget;
    SMpxFramePanel* bridge;
    QMutex* mutex;
    PyObject* clicked;
    PyObject* selRectsChanged;
    PyObject* zoomRectChanged;
};

// A data size that the GUI thread writes and script threads read for their defaults: both
// sides in one word, so no reader sees half of a change.
class AtomicSize
{
public:
    QSize load() const
    {
        const std::uint64_t v = m_value.load();
        return QSize(static_cast<std::int32_t>(v >> 32), static_cast<std::int32_t>(v & 0xffffffffu));
    }
    void store(QSize size)
    {
        m_value.store((std::uint64_t(std::uint32_t(size.width())) << 32) | std::uint32_t(size.height()));
    }

private:
    std::atomic<std::uint64_t> m_value{0};
};

// What both bridges share: the three slots, the data size and the resize filter. The bridge
// belongs to the GUI thread and is let go with detach() like every companion.
class FrameBridge : public ControlCompanion
{
    Q_OBJECT
public:
    FrameBridge(QWidget* watched, QMpxFrame* frame, PyObject** callables);
    ~FrameBridge() override;

    QSize dataSize() const { return m_dataSize.load(); }
    // Stores the size and fits the widget's current size to it.
    void setSize(const QSize& size);
    // The size step of the data methods: a new size is stored and fitted, the same one not.
    void sizeStep(const QSize& size);
    void resizeFrame(const QSize& size) { fit(size); }
    void setAutoResize(bool on);

public slots:
    // The frame's signals of the same signatures; the position in the widget is not passed on.
    void clicked(uint x, uint y, uint screenX, uint screenY, Qt::MouseButton button);
    void selectionRectsChanged(QList<QRect> rects);
    void zoomRectChanged(QRect rect);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Resizes the widget so that its frame fits the data size, reference the size the
    // widget has or is about to take. Nothing happens while a data side is 0.
    virtual void fit(const QSize& reference) = 0;
    // Connects the frame's three signals to the slots.
    void connectFrame();

    QPointer<QWidget> m_watched;
    QPointer<QMpxFrame> m_frame;

private:
    AtomicSize m_dataSize;
    bool m_autoResize = false;
    bool m_filterInstalled = false;
};

// Fits the frame itself.
class SMpxFrame : public FrameBridge
{
    Q_OBJECT
public:
    explicit SMpxFrame(TMpxFrame* wrapper);

protected:
    void fit(const QSize& reference) override;
};

// Measures the inner frame and fits the whole panel.
class SMpxFramePanel : public FrameBridge
{
    Q_OBJECT
public:
    explicit SMpxFramePanel(TMpxFramePanel* wrapper);

protected:
    void fit(const QSize& reference) override;
};

// The scale of the fit rule: data dw x dh shown in w x h at the largest scale that fits, never
// below one screen pixel per data pixel; 0 when a data side is 0.
float frameFitScale(int w, int h, int dw, int dh);
// A fitted length as a widget size (truncated; kept within what a widget can take).
int frameFitLength(float length);

// Frame data of a script: width x height doubles in row order.
struct FrameData
{
    std::unique_ptr<double[]> values;
    int width = 0;
    int height = 0;
};

// Throws Py::ValueError unless width and height are not negative and their product fits a
// signed 32-bit count.
void checkFrameSize(int width, int height);
// setData's arguments "O|ii" (sizes defaulting to defaults) turned into frame data; throws the
// script's error with nothing changed. GIL held.
FrameData frameDataFromArgs(PyObject* args, QSize defaults);
// clearData's arguments "|fii": the value and a size.
struct FrameFill
{
    double value = 0.0;
    int width = 0;
    int height = 0;
};
FrameFill frameFillFromArgs(PyObject* args, QSize defaults);
// A buffer of n copies of value (never null, also for n = 0).
std::unique_ptr<double[]> filledFrame(double value, int width, int height);

// The range a frame displays as the list [min, max], read on the GUI thread.
template <typename T, typename F>
PyObject* displayedRange(T* wrapper, F&& frameOf)
{
    double range[2] = {0.0, 0.0};
    pyformaGuiCall(wrapper, [&](auto* w) {
        QMpxFrame* frame = frameOf(w);
        range[0] = frame->image->minimum;
        range[1] = frame->image->maximum;
    });
    return Py_BuildValue("[dd]", range[0], range[1]);
}

// The bridge of a wrapper bound to a live widget; the guard's RuntimeError otherwise.
template <typename T>
auto* bridgeOf(T* wrapper)
{
    pyforma_detail::widgetGuard(wrapper);
    if (!wrapper->bridge)
        throw Py::RuntimeError("The object has no bridge");
    return wrapper->bridge;
}

// The three callback members of both types.
template <typename T>
void addFrameMembers(WidgetObjectDef<T>& definition)
{
    definition.addMember("clicked", &T::clicked, "Clicked signal(x,y,button)");
    definition.addMember("selRectsChanged", &T::selRectsChanged,
                         "Selection rects changed signal(list(rects[x,y,width,height]))");
    definition.addMember("zoomRectChanged", &T::zoomRectChanged, "Zoom rect changed signal([x,y,width,height])");
}

// The methods both types share. setDataSize(width, height) and setAutoResize(on = 1) reach
// the bridge on the GUI thread.
template <typename T>
PyObject* frameSetDataSize(T* self, PyObject* args)
{
    int width = 0;
    int height = 0;
    Py::ArgParseTuple(args, "ii", &width, &height);
    checkFrameSize(width, height);
    auto* bridge = bridgeOf(self);
    pyformaGuiCall(self, [bridge, width, height](auto*) { bridge->setSize(QSize(width, height)); });
    Py_RETURN_NONE;
}

template <typename T>
PyObject* frameSetAutoResize(T* self, PyObject* args)
{
    int on = 1;
    Py::ArgParseTuple(args, "|i", &on);
    auto* bridge = bridgeOf(self);
    pyformaGuiCall(self, [bridge, on](auto*) { bridge->setAutoResize(on != 0); });
    Py_RETURN_NONE;
}

// clearData(value, width, height) and setData(data, width, height): the values are handed to
// show(widget, values, width, height) on the GUI thread after the size step, with the
// wrapper's mutex held (always for clearData, for setData when lockData).
template <typename T, typename Show>
PyObject* frameClearData(T* self, PyObject* args, Show&& show)
{
    auto* bridge = bridgeOf(self);
    const FrameFill fill = frameFillFromArgs(args, bridge->dataSize());
    QMutex* mutex = self->mutex;
    pyformaGuiCall(self, [bridge, mutex, &fill, &show](auto* w) {
        bridge->sizeStep(QSize(fill.width, fill.height));
        QMutexLocker lock(mutex);
        const std::unique_ptr<double[]> values = filledFrame(fill.value, fill.width, fill.height);
        show(w, values.get(), fill.width, fill.height);
    });
    Py_RETURN_NONE;
}

template <typename T, typename Show>
PyObject* frameSetData(T* self, PyObject* args, bool lockData, Show&& show)
{
    auto* bridge = bridgeOf(self);
    FrameData data = frameDataFromArgs(args, bridge->dataSize());
    QMutex* mutex = lockData ? self->mutex : nullptr;
    pyformaGuiCall(self, [bridge, mutex, &data, &show](auto* w) {
        bridge->sizeStep(QSize(data.width, data.height));
        QMutexLocker lock(mutex);
        show(w, data.values.get(), data.width, data.height);
        data.values.reset();
    });
    Py_RETURN_NONE;
}

extern WidgetObjectDef<TMpxFrame> _mpxFrame;
extern WidgetObjectDef<TMpxFramePanel> _mpxFramePanel;

PyObject* initMpxFrame(QWidget* widget);
PyObject* initMpxFramePanel(QWidget* widget);

// The window factories MpxFrame() and MpxFramePanel(): a new parentless widget of the GUI
// thread, wrapped.
PyObject* Window_MpxFrame(TWindow* self);
PyObject* Window_MpxFramePanel(TWindow* self);
