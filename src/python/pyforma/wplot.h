// "WPlot": a layered plot (QWPlot) for scripts. Elements are addressed by index: layers by
// their position in the data area, lines (bar lines among them), scatters and highlights by
// their position in their layer's lists. Every widget access runs on the GUI thread; the
// changing work holds the object's mutex from the look-up to the refresh.
#pragma once

#include "widgets.h"

#include "qwplot.h"

#include <QMutex>

struct TWPlot
{
    PyObject_HEAD
    QWPlot* widget;
    // Owned; made when the object is bound to its widget.
    QMutex* mutex;
};

extern WidgetObjectDef<TWPlot> _plot;

// New reference, or null with the Python error set. GIL held.
PyObject* initWPlot(QWidget* widget);
// The window factory Plot(): a new parentless plot made on the GUI thread, wrapped.
PyObject* Window_Plot(TWindow* self);

// The look-ups of the indexed methods (GUI thread). A borrowed element, valid until its layer
// is cleared; a bad index throws Py::IndexError, the layer's before the element's.
QWDLayer* getPlotLayer(QWPlot* plot, int layerIdx);
QWDLine* getPlotLine(QWPlot* plot, int layerIdx, int lineIdx);
QWDScatter* getPlotScatter(QWPlot* plot, int layerIdx, int scatterIdx);
QWDHighlight* getPlotHighlight(QWPlot* plot, int layerIdx, int highlightIdx);

// Runs fn(plot) on the GUI thread under the object's mutex, the GIL let go meanwhile; a plot
// that is gone, or an object bound to none, raises RuntimeError and nothing runs.
template <typename F>
void plotCall(TWPlot* self, F&& fn)
{
    pyformaGuiCall(self, [self, &fn](QWPlot* plot) {
        QMutexLocker lock(self->mutex);
        fn(plot);
    });
}
