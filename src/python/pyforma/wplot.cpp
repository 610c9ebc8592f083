// "WPlot": switches for the plot's frame items, layers and elements, refresh and clearing;
// the methods that add, fill, clear, count and style layers, lines, bar lines, scatters,
// highlights and points; titles, axis labels, ranges and legends; whole line data; and the
// highlight rectangles that the user can also drag.
#include "wplot.h"

#include "controls.h"

#include <QColor>

#include <fmt/format.h>

#include <array>
#include <vector>

WidgetObjectDef<TWPlot> _plot("WPlot", "WPlot object", "pyforma");

PyObject* initWPlot(QWidget* widget)
{
    return _plot.init(widget);
}

PyObject* Window_Plot(TWindow*)
{
    return newWindowWidget<QWPlot>("Plot");
}

QWDLayer* getPlotLayer(QWPlot* plot, int layerIdx)
{
    if (!plot->dataArea)
        throw Py::Exception("dataArea is not created");
    const QList<QWDLayer*>& layers = plot->dataArea->dataLayers;
    if (layerIdx < 0 || layerIdx >= layers.size())
        throw Py::IndexError("Layer index out of range");
    return layers[layerIdx];
}

namespace {

template <typename E>
E* elementAt(const QList<E*>& list, int index, const char* message)
{
    if (index < 0 || index >= list.size())
        throw Py::IndexError(message);
    return list[index];
}

} // namespace

QWDLine* getPlotLine(QWPlot* plot, int layerIdx, int lineIdx)
{
    return elementAt(getPlotLayer(plot, layerIdx)->lines, lineIdx, "Line index out of range");
}

QWDScatter* getPlotScatter(QWPlot* plot, int layerIdx, int scatterIdx)
{
    return elementAt(getPlotLayer(plot, layerIdx)->scatters, scatterIdx, "Scatter index out of range");
}

QWDHighlight* getPlotHighlight(QWPlot* plot, int layerIdx, int highlightIdx)
{
    return elementAt(getPlotLayer(plot, layerIdx)->highlights, highlightIdx, "Highlight index out of range");
}

namespace {

// The colour of the components when each lies in 0..255 (compared unsigned, so negatives
// fail too), else Qt's invalid colour.
QColor rgbaColour(int r, int g, int b, int alpha)
{
    const auto component = [](int v) { return static_cast<unsigned>(v) <= 255u; };
    return component(r) && component(g) && component(b) && component(alpha) ? QColor(r, g, b, alpha) : QColor();
}

// ---- visibility ----

// A frame item switch: "|i", shown by default; no mutex (no list is touched).
template <typename Apply>
PyObject* frameSwitch(TWPlot* self, PyObject* args, Apply apply)
{
    int show = 1;
    Py::ArgParseTuple(args, "|i", &show);
    pyformaGuiCall(self, [show, &apply](QWPlot* plot) {
        apply(plot, show != 0);
        plot->update();
    });
    Py_RETURN_NONE;
}

PyObject* WPlot_showLabelX(TWPlot* self, PyObject* args)
{
    return frameSwitch(self, args, [](QWPlot* p, bool show) { p->labelBottom->setVisible(show); });
}

PyObject* WPlot_showLabelY(TWPlot* self, PyObject* args)
{
    return frameSwitch(self, args, [](QWPlot* p, bool show) { p->labelLeft->setVisible(show); });
}

PyObject* WPlot_showAxisX(TWPlot* self, PyObject* args)
{
    return frameSwitch(self, args, [](QWPlot* p, bool show) { p->axisBottom->setVisible(show); });
}

PyObject* WPlot_showAxisY(TWPlot* self, PyObject* args)
{
    return frameSwitch(self, args, [](QWPlot* p, bool show) { p->axisLeft->setVisible(show); });
}

PyObject* WPlot_showTitle(TWPlot* self, PyObject* args)
{
    return frameSwitch(self, args, [](QWPlot* p, bool show) { p->labelTitle->setVisible(show); });
}

PyObject* WPlot_showColorBar(TWPlot* self, PyObject* args)
{
    return frameSwitch(self, args, [](QWPlot* p, bool show) {
        p->colorBar->setVisible(show);
        p->axisColor->setVisible(show);
        // The layout is measured again at once, with the bar in or out.
        p->repaint();
    });
}

PyObject* WPlot_showRightLegend(TWPlot* self, PyObject* args)
{
    return frameSwitch(self, args, [](QWPlot* p, bool show) { p->legendRight->setVisible(show); });
}

PyObject* WPlot_showBottomLegend(TWPlot* self, PyObject* args)
{
    return frameSwitch(self, args, [](QWPlot* p, bool show) { p->legendBottom->setVisible(show); });
}

PyObject* WPlot_showLayer(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    int show = 1;
    Py::ArgParseTuple(args, "i|i", &layerIdx, &show);
    plotCall(self, [=](QWPlot* plot) {
        // The layer recomputes the automatic ranges and repaints itself.
        getPlotLayer(plot, layerIdx)->setVisible(show != 0);
        plot->update();
    });
    Py_RETURN_NONE;
}

// showLine and showScatter: only what is drawn changes, the ranges stay.
template <auto Lookup>
PyObject* elementSwitch(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    int index = 0;
    int show = 1;
    Py::ArgParseTuple(args, "ii|i", &layerIdx, &index, &show);
    plotCall(self, [=](QWPlot* plot) {
        Lookup(plot, layerIdx, index)->visible = show != 0;
        plot->update();
    });
    Py_RETURN_NONE;
}

PyObject* WPlot_showLine(TWPlot* self, PyObject* args)
{
    return elementSwitch<&getPlotLine>(self, args);
}

PyObject* WPlot_showScatter(TWPlot* self, PyObject* args)
{
    return elementSwitch<&getPlotScatter>(self, args);
}

// ---- refresh and clearing ----

// Arguments are ignored.
PyObject* WPlot_update(TWPlot* self, PyObject*)
{
    plotCall(self, [](QWPlot* plot) { plot->update(); });
    Py_RETURN_NONE;
}

// A selection among the deleted highlights is dropped by the layers themselves.
PyObject* WPlot_clear(TWPlot* self, PyObject*)
{
    plotCall(self, [](QWPlot* plot) {
        plot->clear();
        plot->update();
    });
    Py_RETURN_NONE;
}

// A step on one layer, "i", and the plot updated.
template <typename Step>
PyObject* onLayer(TWPlot* self, PyObject* args, Step step)
{
    int layerIdx = 0;
    Py::ArgParseTuple(args, "i", &layerIdx);
    plotCall(self, [layerIdx, &step](QWPlot* plot) {
        step(getPlotLayer(plot, layerIdx));
        plot->update();
    });
    Py_RETURN_NONE;
}

PyObject* WPlot_clearLayer(TWPlot* self, PyObject* args)
{
    return onLayer(self, args, [](QWDLayer* layer) { layer->clear(); });
}

// clearLine and clearScatter: the element stays with its index, colours and sizes.
template <auto Lookup>
PyObject* clearElement(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    int index = 0;
    Py::ArgParseTuple(args, "ii", &layerIdx, &index);
    plotCall(self, [=](QWPlot* plot) {
        Lookup(plot, layerIdx, index)->clear();
        plot->update();
    });
    Py_RETURN_NONE;
}

PyObject* WPlot_clearLine(TWPlot* self, PyObject* args)
{
    return clearElement<&getPlotLine>(self, args);
}

PyObject* WPlot_clearScatter(TWPlot* self, PyObject* args)
{
    return clearElement<&getPlotScatter>(self, args);
}

// ---- adding ----

// Arguments are ignored; the new layer is the last one.
PyObject* WPlot_addLayer(TWPlot* self, PyObject*)
{
    plotCall(self, [](QWPlot* plot) {
        if (!plot->dataArea)
            throw Py::Exception("dataArea is not created");
        plot->dataArea->addNewLayer();
        plot->update();
    });
    Py_RETURN_NONE;
}

// The add methods put an element on the layer's own axes (and colour bar). Lines and bar
// lines take the palette colour of their place in the layer's line list.
PyObject* WPlot_addLine(TWPlot* self, PyObject* args)
{
    return onLayer(self, args, [](QWDLayer* layer) { layer->addLine(nullptr, nullptr); });
}

PyObject* WPlot_addBarLine(TWPlot* self, PyObject* args)
{
    return onLayer(self, args, [](QWDLayer* layer) { layer->addBarLine(nullptr, nullptr); });
}

// A new scatter starts with the jet map and hands it to the layer's colour bar.
PyObject* WPlot_addScatter(TWPlot* self, PyObject* args)
{
    return onLayer(self, args, [](QWDLayer* layer) { layer->addScatter(nullptr, nullptr, nullptr, nullptr); });
}

// All four corners at 0, solid yellow, following neither axis.
PyObject* WPlot_addHighlight(TWPlot* self, PyObject* args)
{
    return onLayer(self, args, [](QWDLayer* layer) { layer->addHighlight(); });
}

// ---- points ----

// addPoint and replacePoint: the automatic ranges follow and the plot is painted at once.
template <bool Replace>
PyObject* linePoint(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    int lineIdx = 0;
    double x = 0;
    double y = 0;
    Py::ArgParseTuple(args, "iidd", &layerIdx, &lineIdx, &x, &y);
    plotCall(self, [=](QWPlot* plot) {
        QWDLine* line = getPlotLine(plot, layerIdx, lineIdx);
        if constexpr (Replace)
            line->replacePoint(x, y, true);
        else
            line->addPoint(x, y, true);
        plot->repaint();
    });
    Py_RETURN_NONE;
}

PyObject* WPlot_addPoint(TWPlot* self, PyObject* args)
{
    return linePoint<false>(self, args);
}

PyObject* WPlot_replacePoint(TWPlot* self, PyObject* args)
{
    return linePoint<true>(self, args);
}

// Without repaint the point waits for the next recomputation and paint (bulk loading).
PyObject* WPlot_addScatterPoint(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    int scatterIdx = 0;
    double x = 0;
    double y = 0;
    double z = 0;
    int repaint = 0;
    Py::ArgParseTuple(args, "iidddi", &layerIdx, &scatterIdx, &x, &y, &z, &repaint);
    plotCall(self, [=](QWPlot* plot) {
        getPlotScatter(plot, layerIdx, scatterIdx)->addPoint(x, y, z, repaint != 0);
        if (repaint != 0)
            plot->repaint();
    });
    Py_RETURN_NONE;
}

// ---- counts and read-backs: read on the GUI thread, where every change (the user's drags
// included) is made ----

template <typename Read>
auto plotRead(TWPlot* self, Read read)
{
    decltype(read(static_cast<QWPlot*>(nullptr))) value{};
    pyformaGuiCall(self, [&value, &read](QWPlot* plot) { value = read(plot); });
    return value;
}

template <typename Read>
PyObject* plotCount(TWPlot* self, Read read)
{
    return PyLong_FromLongLong(plotRead(self, [&read](QWPlot* plot) { return static_cast<long long>(read(plot)); }));
}

PyObject* WPlot_layerCount(TWPlot* self)
{
    return plotCount(self, [](QWPlot* plot) { return plot->dataArea ? plot->dataArea->dataLayers.size() : 0; });
}

// Tests its layer index itself, with a message of its own.
PyObject* WPlot_lineCount(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    Py::ArgParseTuple(args, "i", &layerIdx);
    return plotCount(self, [layerIdx](QWPlot* plot) {
        if (!plot->dataArea || layerIdx < 0 || layerIdx >= plot->dataArea->dataLayers.size())
            throw Py::IndexError("Layer index error");
        return plot->dataArea->dataLayers[layerIdx]->lines.size();
    });
}

PyObject* WPlot_scatterCount(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    Py::ArgParseTuple(args, "i", &layerIdx);
    return plotCount(self, [layerIdx](QWPlot* plot) { return getPlotLayer(plot, layerIdx)->scatters.size(); });
}

PyObject* WPlot_highlightCount(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    Py::ArgParseTuple(args, "i", &layerIdx);
    return plotCount(self, [layerIdx](QWPlot* plot) { return getPlotLayer(plot, layerIdx)->highlights.size(); });
}

PyObject* WPlot_pointCount(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    int lineIdx = 0;
    Py::ArgParseTuple(args, "ii", &layerIdx, &lineIdx);
    return plotCount(self, [=](QWPlot* plot) { return getPlotLine(plot, layerIdx, lineIdx)->points.size(); });
}

// ---- line style: shown at the plot's next paint ----

// A bar line takes the width as its bar width in X units (-1: thin strokes), any other line
// as its pen width in pixels.
PyObject* WPlot_setLineWidth(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    int lineIdx = 0;
    int width = 0;
    Py::ArgParseTuple(args, "iii", &layerIdx, &lineIdx, &width);
    plotCall(self, [=](QWPlot* plot) {
        QWDLine* line = getPlotLine(plot, layerIdx, lineIdx);
        if (auto* bars = dynamic_cast<QWDBarLine*>(line))
            bars->setBarWidth(static_cast<double>(width));
        else
            line->pen.setWidth(width);
    });
    Py_RETURN_NONE;
}

// Opaque when every component lies in 0..255, else Qt's invalid colour, applied all the same.
PyObject* WPlot_setLineColor(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    int lineIdx = 0;
    int r = 0;
    int g = 0;
    int b = 0;
    Py::ArgParseTuple(args, "iiiii", &layerIdx, &lineIdx, &r, &g, &b);
    const QColor colour = rgbaColour(r, g, b, 255);
    plotCall(self, [=](QWPlot* plot) {
        QWDLine* line = getPlotLine(plot, layerIdx, lineIdx);
        line->pen.setColor(colour);
        line->brush.setColor(colour);
    });
    Py_RETURN_NONE;
}

// ---- scatter style ----

// A number outside the predefined maps takes the jet map. The colour bar (one per plot,
// shared by the scatters) shows the map that was set last.
PyObject* WPlot_setScatterColorMap(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    int scatterIdx = 0;
    int map = 0;
    Py::ArgParseTuple(args, "iii", &layerIdx, &scatterIdx, &map);
    const auto chosen = static_cast<unsigned>(map) <= QWColorMap::InvertedGray
                            ? static_cast<QWColorMap::DefaultColorMap>(map)
                            : QWColorMap::Jet;
    plotCall(self, [=](QWPlot* plot) {
        QWDScatter* scatter = getPlotScatter(plot, layerIdx, scatterIdx);
        scatter->colorMap.setColorMap(chosen);
        if (scatter->colorBar)
            scatter->colorBar->setColorMap(&scatter->colorMap);
    });
    Py_RETURN_NONE;
}

// A positive size is in data units of the axis, zero or a negative one in pixels.
PyObject* WPlot_setScatterPointSize(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    int scatterIdx = 0;
    double width = 0;
    double height = 0;
    Py::ArgParseTuple(args, "iidd", &layerIdx, &scatterIdx, &width, &height);
    plotCall(self, [=](QWPlot* plot) {
        QWDScatter* scatter = getPlotScatter(plot, layerIdx, scatterIdx);
        scatter->cellWidth = width;
        scatter->cellHeight = height;
        plot->repaint();
    });
    Py_RETURN_NONE;
}

// ---- title and axis labels: the text changes, whether they are shown does not ----

template <QWLabel* QWPlot::*Label>
PyObject* labelText(TWPlot* self, PyObject* args)
{
    const char* text = nullptr;
    Py::ArgParseTuple(args, "s", &text);
    const QString value = QString::fromUtf8(text);
    plotCall(self, [&value](QWPlot* plot) {
        QWLabel* label = plot->*Label;
        label->text = value;
        // The layout measures the label again at the next paint.
        label->changed = true;
        plot->update();
    });
    Py_RETURN_NONE;
}

PyObject* WPlot_setTitle(TWPlot* self, PyObject* args)
{
    return labelText<&QWPlot::labelTitle>(self, args);
}

PyObject* WPlot_setLabelX(TWPlot* self, PyObject* args)
{
    return labelText<&QWPlot::labelBottom>(self, args);
}

PyObject* WPlot_setLabelY(TWPlot* self, PyObject* args)
{
    return labelText<&QWPlot::labelLeft>(self, args);
}

// ---- axis ranges ----

// An end switched on takes the data's extent at once; both off keep the range where it is.
template <QWAxis* QWPlot::*Axis>
PyObject* autoRange(TWPlot* self, PyObject* args)
{
    int lowerOn = 0;
    int upperOn = 0;
    Py::ArgParseTuple(args, "ii", &lowerOn, &upperOn);
    plotCall(self, [=](QWPlot* plot) {
        (plot->*Axis)->setAutoRange(lowerOn != 0, upperOn != 0);
        plot->update();
    });
    Py_RETURN_NONE;
}

PyObject* WPlot_setAutoRangeX(TWPlot* self, PyObject* args)
{
    return autoRange<&QWPlot::axisBottom>(self, args);
}

PyObject* WPlot_setAutoRangeY(TWPlot* self, PyObject* args)
{
    return autoRange<&QWPlot::axisLeft>(self, args);
}

// Taken in any order; the axis stops following the data, and the vertical ones (Y and the
// colour bar's) give the upper limit 1 % headroom.
template <QWAxis* QWPlot::*Axis>
PyObject* fixedRange(TWPlot* self, PyObject* args)
{
    double lower = 0;
    double upper = 0;
    Py::ArgParseTuple(args, "dd", &lower, &upper);
    plotCall(self, [=](QWPlot* plot) {
        (plot->*Axis)->setRange(lower, upper);
        plot->update();
    });
    Py_RETURN_NONE;
}

PyObject* WPlot_setRangeX(TWPlot* self, PyObject* args)
{
    return fixedRange<&QWPlot::axisBottom>(self, args);
}

PyObject* WPlot_setRangeY(TWPlot* self, PyObject* args)
{
    return fixedRange<&QWPlot::axisLeft>(self, args);
}

PyObject* WPlot_setRangeZ(TWPlot* self, PyObject* args)
{
    return fixedRange<&QWPlot::axisColor>(self, args);
}

// ---- legends ----

// One text per line of the layer, in line order; surplus texts stay unshown. Every item is
// converted before the legend changes, so a bad one leaves the old texts.
template <QWLegend* QWPlot::*Legend>
PyObject* legendTexts(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    PyObject* items = nullptr;
    Py::ArgParseTuple(args, "iO!", &layerIdx, &PyList_Type, &items);
    const QStringList texts = controlListTexts(items);
    plotCall(self, [layerIdx, &texts](QWPlot* plot) {
        (plot->*Legend)->setDataLayerAndLegends(getPlotLayer(plot, layerIdx), texts);
        plot->update();
    });
    Py_RETURN_NONE;
}

PyObject* WPlot_setRightLegend(TWPlot* self, PyObject* args)
{
    return legendTexts<&QWPlot::legendRight>(self, args);
}

PyObject* WPlot_setBottomLegend(TWPlot* self, PyObject* args)
{
    return legendTexts<&QWPlot::legendBottom>(self, args);
}

// ---- whole line data ----

// The items of a sequence argument, frozen in a tuple: the float conversions below may run
// Python code that changes a list while it is read. The count is the items', checked against
// what the object's own length says.
class FrozenSequence
{
public:
    FrozenSequence(PyObject* object, const char* name)
    {
        PyObject* fast = PySequence_Fast(object, "expected a list");
        if (!fast)
            throw Py::PyError("PySequence_Fast");
        m_items = PyList_Check(fast) ? PyList_AsTuple(fast) : (Py_INCREF(fast), fast);
        Py_DECREF(fast);
        if (!m_items)
            throw Py::PyError("PyList_AsTuple");
        const Py_ssize_t claimed = PySequence_Size(object);
        if (claimed < 0)
            throw Py::PyError("PySequence_Size");
        if (claimed != size())
            throw Py::ValueError(
                fmt::format("len({}) is {} but {} items were read from it", name, claimed, size()));
    }
    ~FrozenSequence() { Py_XDECREF(m_items); }
    FrozenSequence(const FrozenSequence&) = delete;
    FrozenSequence& operator=(const FrozenSequence&) = delete;

    Py_ssize_t size() const { return PyTuple_GET_SIZE(m_items); }
    double value(Py_ssize_t index) const
    {
        const double v = PyFloat_AsDouble(PyTuple_GET_ITEM(m_items, index));
        if (v == -1.0 && PyErr_Occurred())
            throw Py::PyError("PyFloat_AsDouble");
        return v;
    }

private:
    PyObject* m_items = nullptr;
};

// Points in the given order, unsorted; the x extent runs over all of them. Two empty
// sequences empty the line and leave the axes as they are.
PyObject* WPlot_setLineData(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    int lineIdx = 0;
    PyObject* xsArg = nullptr;
    PyObject* ysArg = nullptr;
    Py::ArgParseTuple(args, "iiOO", &layerIdx, &lineIdx, &xsArg, &ysArg);
    std::vector<QWDPoint> points;
    {
        const FrozenSequence xs(xsArg, "xs");
        const FrozenSequence ys(ysArg, "ys");
        if (xs.size() != ys.size())
            throw Py::Exception("len(xs) != len(sy)");
        points.reserve(static_cast<size_t>(xs.size()));
        for (Py_ssize_t i = 0; i < xs.size(); ++i) {
            const double x = xs.value(i);
            points.push_back({x, ys.value(i)});
        }
    }
    plotCall(self, [=, &points](QWPlot* plot) {
        QWDLine* line = getPlotLine(plot, layerIdx, lineIdx);
        line->points = std::move(points);
        if (!line->points.empty()) {
            line->minX = line->maxX = line->points.front().x;
            for (const QWDPoint& point : line->points) {
                if (point.x > line->maxX)
                    line->maxX = point.x;
                if (point.x < line->minX)
                    line->minX = point.x;
            }
            line->onNewData();
            plot->repaint();
        }
        plot->update();
    });
    Py_RETURN_NONE;
}

// ---- highlights ----

// On: the highlight becomes the data area's selection, which the user's drags reshape. Off
// looks at no index.
PyObject* WPlot_setHighlightMode(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    int highlightIdx = 0;
    int enabled = 0;
    Py::ArgParseTuple(args, "iii", &layerIdx, &highlightIdx, &enabled);
    plotCall(self, [=](QWPlot* plot) {
        if (enabled != 0) {
            QWDHighlight* highlight = getPlotHighlight(plot, layerIdx, highlightIdx);
            plot->dataArea->selection = highlight;
        } else if (plot->dataArea) {
            plot->dataArea->selection = nullptr;
        }
        plot->repaint();
        plot->update();
    });
    Py_RETURN_NONE;
}

// Stored as given, neither ordered nor clipped. After a drag, x1 and y2 are where it started,
// x2 and y1 where it ended, as onSelection reports them.
PyObject* WPlot_setHighlightRect(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    int highlightIdx = 0;
    double x1 = 0;
    double x2 = 0;
    double y1 = 0;
    double y2 = 0;
    Py::ArgParseTuple(args, "iidddd", &layerIdx, &highlightIdx, &x1, &x2, &y1, &y2);
    plotCall(self, [=](QWPlot* plot) {
        QWDHighlight* highlight = getPlotHighlight(plot, layerIdx, highlightIdx);
        highlight->rectX1 = x1;
        highlight->rectX2 = x2;
        highlight->rectY1 = y1;
        highlight->rectY2 = y2;
        plot->repaint();
    });
    Py_RETURN_NONE;
}

// Components outside 0..255 give Qt's invalid colour, applied all the same.
PyObject* WPlot_setHighlightColor(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    int highlightIdx = 0;
    int r = 0;
    int g = 0;
    int b = 0;
    int alpha = 0;
    Py::ArgParseTuple(args, "iiiiii", &layerIdx, &highlightIdx, &r, &g, &b, &alpha);
    const QColor colour = rgbaColour(r, g, b, alpha);
    plotCall(self, [=](QWPlot* plot) {
        getPlotHighlight(plot, layerIdx, highlightIdx)->brush.setColor(colour);
        plot->repaint();
    });
    Py_RETURN_NONE;
}

// [x1, x2, y1, y2], in the order of setHighlightRect and onSelection.
PyObject* WPlot_highlightRect(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    int highlightIdx = 0;
    Py::ArgParseTuple(args, "ii", &layerIdx, &highlightIdx);
    const std::array<double, 4> rect = plotRead(self, [=](QWPlot* plot) {
        const QWDHighlight* h = getPlotHighlight(plot, layerIdx, highlightIdx);
        return std::array<double, 4>{h->rectX1, h->rectX2, h->rectY1, h->rectY2};
    });
    PyObject* list = Py_BuildValue("[dddd]", rect[0], rect[1], rect[2], rect[3]);
    if (!list)
        throw Py::PyError("Py_BuildValue");
    return list;
}

struct PlotTable
{
    PlotTable()
    {
        _plot._addMethod<&WPlot_showLabelX>("showLabelX", "showLabelX(show: bool = True)")
            ._addMethod<&WPlot_showLabelY>("showLabelY", "showLabelY(show: bool = True)")
            ._addMethod<&WPlot_showAxisX>("showAxisX", "showAxisX(show: bool = True)")
            ._addMethod<&WPlot_showAxisY>("showAxisY", "showAxisY(show: bool = True)")
            ._addMethod<&WPlot_showTitle>("showTitle", "showTitle(show: bool = True)")
            ._addMethod<&WPlot_showColorBar>("showColorBar", "showColorBar(show: bool = True)")
            ._addMethod<&WPlot_showLayer>("showLayer", "showLayer(layerIdx: int, show: bool = True)")
            ._addMethod<&WPlot_showLine>("showLine", "showLine(layerIdx,lineIdx,show: bool = True)")
            ._addMethod<&WPlot_showScatter>("showScatter", "showScatter(layerIdx,scatterIdx,show: bool = True)")
            ._addMethod<&WPlot_showRightLegend>("showRightLegend", "showRightLegend(show: bool = True)")
            ._addMethod<&WPlot_showBottomLegend>("showBottomLegend", "showBottomLegend(show: bool = True)")
            ._addMethod<&WPlot_update>("update", "update()")
            ._addMethod<&WPlot_clear>("clear", "clear()")
            ._addMethod<&WPlot_clearLayer>("clearLayer", "clearLayer(layerIdx)")
            ._addMethod<&WPlot_clearLine>("clearLine", "clearLine(layerIdx,lineIdx)")
            ._addMethod<&WPlot_clearScatter>("clearScatter", "clearScatter(layerIdx,scatterIdx)")
            ._addMethod<&WPlot_addLayer>("addLayer", "addLayer()")
            ._addMethod<&WPlot_addLine>("addLine", "addLine(layerIdx)")
            ._addMethod<&WPlot_addBarLine>("addBarLine", "addBarLine(layerIdx)")
            ._addMethod<&WPlot_addScatter>("addScatter", "addScatter(layerIdx)")
            ._addMethod<&WPlot_addHighlight>("addHighlight", "addHighlight(layerIdx)")
            ._addMethod<&WPlot_addPoint>("addPoint", "addPoint(layerIdx,lineIdx,x,y)")
            ._addMethod<&WPlot_addScatterPoint>("addScatterPoint", "addScatterPoint(layerIdx,scatterIdx,x,y,z,repaint)")
            ._addMethod<&WPlot_replacePoint>("replacePoint", "replacePoint(layerIdx,lineIdx,x,y)")
            ._addMethod<&WPlot_layerCount>("layerCount", "layerCount()")
            ._addMethod<&WPlot_lineCount>("lineCount", "lineCount(layerIdx)")
            ._addMethod<&WPlot_scatterCount>("scatterCount", "scatterCount(layerIdx)")
            ._addMethod<&WPlot_highlightCount>("highlightCount", "highlightCount(layerIdx)")
            ._addMethod<&WPlot_pointCount>("pointCount", "pointCount(layerIdx,lineIdx)")
            ._addMethod<&WPlot_setLineWidth>("setLineWidth", "setLineWidth(layerIdx,lineIdx,width)")
            ._addMethod<&WPlot_setLineColor>("setLineColor", "setLineColor(layerIdx,lineIdx,r,g,b)")
            ._addMethod<&WPlot_setScatterColorMap>("setScatterColorMap",
                                                   "setScatterColorMap(layerIdx,scatterIdx,colorMapIdx)")
            ._addMethod<&WPlot_setScatterPointSize>("setScatterPointSize",
                                                    "setScatterPointSize(layerIdx,scatterIdx,width,height)")
            ._addMethod<&WPlot_setTitle>("setTitle", "setTitle(title)")
            ._addMethod<&WPlot_setLabelX>("setLabelX", "setLabelX(text)")
            ._addMethod<&WPlot_setLabelY>("setLabelY", "setLabelY(text)")
            ._addMethod<&WPlot_setAutoRangeX>("setAutoRangeX", "setAutoRangeX(lowerOn,upperOn)")
            ._addMethod<&WPlot_setAutoRangeY>("setAutoRangeY", "setAutoRangeY(lowerOn,upperOn)")
            ._addMethod<&WPlot_setRangeX>("setRangeX", "setRangeX(lower,upper)")
            ._addMethod<&WPlot_setRangeY>("setRangeY", "setRangeY(lower,upper)")
            ._addMethod<&WPlot_setRangeZ>("setRangeZ", "setRangeZ(lower,upper)")
            ._addMethod<&WPlot_setRightLegend>("setRightLegend", "setRightLegend(layerIdx,[items])")
            ._addMethod<&WPlot_setBottomLegend>("setBottomLegend", "setBottomLegend(layerIdx,[items]")
            ._addMethod<&WPlot_setLineData>("setLineData", "setLineData(layerIdx,lineIdx,[xs],[ys])")
            ._addMethod<&WPlot_setHighlightMode>("setHighlightMode", "setHighlightMode(layerIdx,highlightIdx,enabled)")
            ._addMethod<&WPlot_setHighlightRect>("setHighlightRect",
                                                 "setHighlightRect(layerIdx,highlightIdx,x1,x2,y1,y2)")
            ._addMethod<&WPlot_setHighlightColor>("setHighlightColor",
                                                  "setHighlightColor(layerIdx,highlightIdx,r,g,b,alpha)")
            ._addMethod<&WPlot_highlightRect>("highlightRect", "highlightRect(layerIdx, highlightIndex)");
        pyformaCreateType(_plot);
        widgetInitFuncs()["QWPlot"] = &initWPlot;
    }
};

const PlotTable plotTable;

} // namespace
