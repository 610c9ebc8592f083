// What "MpxFrame" and "MpxFramePanel" share: the bridge's calls, data size and resize filter,
// the fit rule's arithmetic and the conversion of a script's frame data.
#include "mpxframes.h"

#include <QEvent>
#include <QResizeEvent>
#include <QWidget>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

FrameBridge::FrameBridge(QWidget* watched, QMpxFrame* frame, PyObject** callables)
    : ControlCompanion(watched, callables), m_watched(watched), m_frame(frame)
{
}

FrameBridge::~FrameBridge()
{
    if (m_filterInstalled && m_watched)
        m_watched->removeEventFilter(this);
}

void FrameBridge::setSize(const QSize& size)
{
    m_dataSize.store(size);
    if (m_watched)
        fit(m_watched->size());
}

void FrameBridge::sizeStep(const QSize& size)
{
    if (size != m_dataSize.load())
        setSize(size);
}

void FrameBridge::setAutoResize(bool on)
{
    m_autoResize = on;
    if (!m_watched)
        return;
    if (on && !m_filterInstalled) {
        m_watched->installEventFilter(this);
        m_filterInstalled = true;
    } else if (!on && m_filterInstalled) {
        m_watched->removeEventFilter(this);
        m_filterInstalled = false;
    }
}

bool FrameBridge::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize && watched == m_watched.data()) {
        fit(static_cast<QResizeEvent*>(event)->size());
        return true;
    }
    return QObject::eventFilter(watched, event);
}

namespace {

PyObject* rectList(const QRect& r)
{
    return Py_BuildValue("[iiii]", r.left(), r.top(), r.right() - r.left() + 1, r.bottom() - r.top() + 1);
}

} // namespace

void FrameBridge::connectFrame()
{
    QMpxFrame* frame = m_frame.data();
    if (!frame)
        return;
    connect(frame, SIGNAL(clicked(uint, uint, uint, uint, Qt::MouseButton)), this,
            SLOT(clicked(uint, uint, uint, uint, Qt::MouseButton)));
    connect(frame, SIGNAL(selectionRectsChanged(QList<QRect>)), this, SLOT(selectionRectsChanged(QList<QRect>)));
    connect(frame, SIGNAL(zoomRectChanged(QRect)), this, SLOT(zoomRectChanged(QRect)));
}

void FrameBridge::clicked(uint x, uint y, uint, uint, Qt::MouseButton button)
{
    emitted(0, [x, y, button] { return Py_BuildValue("(iii)", int(x), int(y), int(button)); });
}

void FrameBridge::selectionRectsChanged(QList<QRect> rects)
{
    emitted(1, [&rects]() -> PyObject* {
        PyObject* list = PyList_New(rects.size());
        if (!list)
            return nullptr;
        for (qsizetype i = 0; i < rects.size(); ++i) {
            PyObject* item = rectList(rects[i]);
            if (!item) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, i, item);
        }
        return Py_BuildValue("(N)", list);
    });
}

void FrameBridge::zoomRectChanged(QRect rect)
{
    emitted(2, [&rect]() -> PyObject* {
        PyObject* list = rectList(rect);
        return list ? Py_BuildValue("(N)", list) : nullptr;
    });
}

float frameFitScale(int w, int h, int dw, int dh)
{
    if (dw <= 0 || dh <= 0)
        return 0.0f;
    const float sx = float(w) / float(dw);
    const float sy = float(h) / float(dh);
    float s = sx < sy ? sx : sy;
    if (1.0f > s)
        s = 1.0f;
    return s;
}

int frameFitLength(float length)
{
    // A huge data side times the scale is no widget size; Qt takes none beyond its maximum.
    if (!(length > 0.0f))
        return 0;
    if (length >= float(QWIDGETSIZE_MAX))
        return QWIDGETSIZE_MAX;
    return static_cast<int>(length);
}

void checkFrameSize(int width, int height)
{
    if (width < 0 || height < 0)
        throw Py::ValueError(fmt::format("Invalid data size {} x {}: a side is negative", width, height));
    if (std::int64_t(width) * height > std::numeric_limits<std::int32_t>::max())
        throw Py::ValueError(fmt::format("Invalid data size {} x {}: more than 2147483647 pixels", width, height));
}

namespace {

struct SequenceRef
{
    PyObject* object;
    ~SequenceRef() { Py_XDECREF(object); }
};

} // namespace

FrameData frameDataFromArgs(PyObject* args, QSize defaults)
{
    PyObject* data = nullptr;
    int width = defaults.width();
    int height = defaults.height();
    Py::ArgParseTuple(args, "O|ii", &data, &width, &height);
    checkFrameSize(width, height);
    const Py_ssize_t count = Py_ssize_t(width) * height;

    SequenceRef sequence{PySequence_Fast(data, "expected a list")};
    PyObject* failedType = nullptr;
    PyObject* failedValue = nullptr;
    PyObject* failedTrace = nullptr;
    if (!sequence.object)
        PyErr_Fetch(&failedType, &failedValue, &failedTrace);
    const Py_ssize_t length = PySequence_Size(data);
    if (length < 0)
        PyErr_Clear();
    if (length != count) {
        Py_XDECREF(failedType);
        Py_XDECREF(failedValue);
        Py_XDECREF(failedTrace);
        throw Py::ValueError("Failed data length");
    }
    if (!sequence.object) {
        PyErr_Restore(failedType, failedValue, failedTrace);
        pyformaThrowPending("setData");
    }
    if (PySequence_Fast_GET_SIZE(sequence.object) != count)
        throw Py::ValueError("Failed data length");

    FrameData frame;
    frame.values.reset(new double[count > 0 ? count : 1]);
    frame.width = width;
    frame.height = height;
    double* out = frame.values.get();
    PyObject* seq = sequence.object;
    for (Py_ssize_t i = 0; i < count; ++i) {
        // An element's own conversion may run Python code that changes the list.
        if (PySequence_Fast_GET_SIZE(seq) != count)
            throw Py::ValueError("Failed data length");
        PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
        if (PyFloat_CheckExact(item)) {
            out[i] = PyFloat_AS_DOUBLE(item);
            continue;
        }
        Py_INCREF(item);
        const double value = PyFloat_AsDouble(item);
        Py_DECREF(item);
        if (value == -1.0 && PyErr_Occurred())
            pyformaThrowPending("setData");
        out[i] = value;
    }
    return frame;
}

FrameFill frameFillFromArgs(PyObject* args, QSize defaults)
{
    float value = 0.0f;
    FrameFill fill;
    fill.width = defaults.width();
    fill.height = defaults.height();
    Py::ArgParseTuple(args, "|fii", &value, &fill.width, &fill.height);
    checkFrameSize(fill.width, fill.height);
    fill.value = double(value);
    return fill;
}

std::unique_ptr<double[]> filledFrame(double value, int width, int height)
{
    const size_t count = size_t(width) * size_t(height);
    std::unique_ptr<double[]> values(new double[count > 0 ? count : 1]);
    std::fill(values.get(), values.get() + count, value);
    return values;
}
