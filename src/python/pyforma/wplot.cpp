// "WPlot": switches for the plot's frame items, layers and elements, refresh and clearing,
// and the methods that add, fill, clear, count and style layers, lines, bar lines, scatters,
// highlights and points.
#include "wplot.h"

#include "controls.h"

#include <QColor>

WidgetObjectDef<TWPlot> _plot("WPlot", "WPlot object", "pyforma");

PyObject* initWPlot(QWidget* widget)
{
    return _plot.init(widget);
}

PyObject* Window_Plot(TWindow* self)
{
    return newWindowWidget<QWPlot>(self, "Plot");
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

// Mouse dragging reshapes the highlight in edit mode: one about to be deleted must leave
// that mode first, or the next drag writes into freed memory.
void endEditModeIn(QWPlot* plot, const QList<QWDHighlight*>& doomed)
{
    if (plot->dataArea && plot->dataArea->selection && doomed.contains(plot->dataArea->selection))
        plot->dataArea->selection = nullptr;
}

PyObject* WPlot_clear(TWPlot* self, PyObject*)
{
    plotCall(self, [](QWPlot* plot) {
        if (plot->dataArea)
            plot->dataArea->selection = nullptr;
        plot->clear();
        plot->update();
    });
    Py_RETURN_NONE;
}

PyObject* WPlot_clearLayer(TWPlot* self, PyObject* args)
{
    int layerIdx = 0;
    Py::ArgParseTuple(args, "i", &layerIdx);
    plotCall(self, [=](QWPlot* plot) {
        QWDLayer* layer = getPlotLayer(plot, layerIdx);
        endEditModeIn(plot, layer->highlights);
        layer->clear();
        plot->update();
    });
    Py_RETURN_NONE;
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

// An element on the layer's own axes (and colour bar): "i".
template <typename Add>
PyObject* addToLayer(TWPlot* self, PyObject* args, Add add)
{
    int layerIdx = 0;
    Py::ArgParseTuple(args, "i", &layerIdx);
    plotCall(self, [layerIdx, &add](QWPlot* plot) {
        add(getPlotLayer(plot, layerIdx));
        plot->update();
    });
    Py_RETURN_NONE;
}

// Lines and bar lines take the palette colour of their place in the layer's line list.
PyObject* WPlot_addLine(TWPlot* self, PyObject* args)
{
    return addToLayer(self, args, [](QWDLayer* layer) { layer->addLine(nullptr, nullptr); });
}

PyObject* WPlot_addBarLine(TWPlot* self, PyObject* args)
{
    return addToLayer(self, args, [](QWDLayer* layer) { layer->addBarLine(nullptr, nullptr); });
}

// A new scatter starts with the jet map and hands it to the layer's colour bar.
PyObject* WPlot_addScatter(TWPlot* self, PyObject* args)
{
    return addToLayer(self, args, [](QWDLayer* layer) { layer->addScatter(nullptr, nullptr, nullptr, nullptr); });
}

// All four corners at 0, solid yellow, following neither axis.
PyObject* WPlot_addHighlight(TWPlot* self, PyObject* args)
{
    return addToLayer(self, args, [](QWDLayer* layer) { layer->addHighlight(); });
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

// ---- counts: read on the GUI thread, where every change is made ----

template <typename Read>
PyObject* plotCount(TWPlot* self, Read read)
{
    long long count = 0;
    pyformaGuiCall(self, [&count, &read](QWPlot* plot) { count = read(plot); });
    return PyLong_FromLongLong(count);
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
    return plotCount(self, [=](QWPlot* plot) {
        return static_cast<long long>(getPlotLine(plot, layerIdx, lineIdx)->points.size());
    });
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
    const auto component = [](int v) { return static_cast<unsigned>(v) <= 255u; };
    const QColor colour = component(r) && component(g) && component(b) ? QColor(r, g, b, 255) : QColor();
    plotCall(self, [=](QWPlot* plot) {
        QWDLine* line = getPlotLine(plot, layerIdx, lineIdx);
        line->pen.setColor(colour);
        line->brush.setColor(colour);
    });
    Py_RETURN_NONE;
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
            ._addMethod<&WPlot_setLineColor>("setLineColor", "setLineColor(layerIdx,lineIdx,r,g,b)");
        pyformaCreateType(_plot);
        widgetInitFuncs()["QWPlot"] = &initWPlot;
    }
};

const PlotTable plotTable;

} // namespace
