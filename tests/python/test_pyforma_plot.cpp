// The plot object of pyforma seen from both sides: a script in the embedded interpreter
// drives a form's QWPlot, and the test reads the widget it finds by the script's id (pens,
// brushes, bar widths, points, ranges, colour maps, titles, legends, highlights and the
// selection that a drag reshapes). The main thread is the
// GUI thread, so the script's calls run there at once.
#include "pyforma_embed.h"
#include "widgets.h"
#include "wplot.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>
#include <cstdlib>

// The interpreter's finalization leaves behind what readying the module's extension types
// allocated (a method table this long gets its dictionary outside the interpreter's own
// pools), and fontconfig keeps what it cached for the plot's texts: neither is a leak of ours.
// The deep stacks of the embedded interpreter need a longer context to be matched.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libpython3\nleak:libfontconfig.so\n";
}

extern "C" const char* __asan_default_options()
{
    return "malloc_context_size=60";
}

namespace {

bool screenshots()
{
    return screenshotsRequested();
}

[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new PyformaPythonEnvironment(screenshots() ? "xcb" : "offscreen"));

// The module's types register themselves from their own files: these bring the files in.
[[gnu::used]] PyObject* (*const linkedTypes[])(QWidget*) = {&initWidget, &initWPlot};

QApplication* qtApp()
{
    return testApplication("test_pyforma_plot");
}

// A shown window with a plot and its object `p` (the way a form's plot is wrapped; the
// test owns the only reference, so the object goes with the test); the test holds the plot
// that the script's id names.
class PyformaPlot : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qtApp();
        m_globals = newGlobals();
        ASSERT_TRUE(run("import pyforma\napp = pyforma.App([])\n", m_globals));
        m_window = new QWidget();
        auto* box = new QVBoxLayout(m_window);
        box->addWidget(new QWPlot(m_window));
        m_window->resize(640, 420);
        m_window->show();
        PyObject* object = initWPlot(m_window->findChild<QWPlot*>());
        ASSERT_NE(object, nullptr) << takeError();
        PyDict_SetItemString(m_globals, "p", object);
        Py_DECREF(object);
        ASSERT_TRUE(run("pid = p.w()\n", m_globals));
        PyObject* id = PyDict_GetItemString(m_globals, "pid");
        ASSERT_NE(id, nullptr);
        plot = reinterpret_cast<QWPlot*>(static_cast<quintptr>(PyLong_AsUnsignedLongLong(id)));
        ASSERT_EQ(plot, m_window->findChild<QWPlot*>());
        QCoreApplication::processEvents();
    }
    void TearDown() override
    {
        delete m_window;
        Py_XDECREF(m_globals);
    }

    bool py(const std::string& code) { return run(code, m_globals); }
    std::string pyError(const std::string& call)
    {
        PyObject* result = PyRun_String(call.c_str(), Py_eval_input, m_globals, m_globals);
        if (result) {
            Py_DECREF(result);
            return "";
        }
        return takeError();
    }
    QWDLayer* layer(int index) const { return plot->dataArea->dataLayers.at(index); }

    QWPlot* plot = nullptr;
    QWidget* m_window = nullptr;
    PyObject* m_globals = nullptr;
};

QColor palette(int entry)
{
    return QColor::fromRgb(QWDLine::COLORS[entry]);
}

TEST_F(PyformaPlot, LinesTakeThePaletteByTheirPlaceAndBarLinesShareTheIndices)
{
    ASSERT_TRUE(py("p.addLine(0)\np.addBarLine(0)\np.addLine(0)\n"));
    QWDLayer* l = layer(0);
    ASSERT_EQ(l->lines.size(), 3);
    EXPECT_EQ(dynamic_cast<QWDBarLine*>(l->lines[0]), nullptr);
    ASSERT_NE(dynamic_cast<QWDBarLine*>(l->lines[1]), nullptr);
    EXPECT_EQ(dynamic_cast<QWDBarLine*>(l->lines[2]), nullptr);
    EXPECT_DOUBLE_EQ(static_cast<QWDBarLine*>(l->lines[1])->barWidth, 1.0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(l->lines[i]->pen.color(), palette(i)) << i;
        EXPECT_EQ(l->lines[i]->brush.color(), palette(i)) << i;
    }
    ASSERT_TRUE(py("for _ in range(19):\n    p.addLine(0)\n"));
    ASSERT_EQ(l->lines.size(), 22);
    EXPECT_EQ(l->lines[20]->pen.color(), palette(20));
    EXPECT_EQ(l->lines[21]->pen.color(), palette(0));
    // A second layer counts its own lines.
    ASSERT_TRUE(py("p.addLayer()\np.addBarLine(1)\n"));
    EXPECT_EQ(layer(1)->lines[0]->pen.color(), palette(0));
}

TEST_F(PyformaPlot, WidthsAndColoursOfLinesAndBarLines)
{
    ASSERT_TRUE(py("p.addLine(0)\np.addBarLine(0)\np.addLine(0)\n"));
    QWDLine* line = layer(0)->lines[0];
    auto* bars = dynamic_cast<QWDBarLine*>(layer(0)->lines[1]);
    ASSERT_NE(bars, nullptr);
    const int barPen = bars->pen.width();

    ASSERT_TRUE(py("p.setLineWidth(0, 1, 3)\n"));
    EXPECT_DOUBLE_EQ(bars->barWidth, 3.0);
    EXPECT_EQ(bars->pen.width(), barPen);
    ASSERT_TRUE(py("p.setLineWidth(0, 1, -1)\n"));
    EXPECT_DOUBLE_EQ(bars->barWidth, -1.0);
    ASSERT_TRUE(py("p.setLineWidth(0, 1, 0)\n"));
    EXPECT_DOUBLE_EQ(bars->barWidth, 0.0);
    ASSERT_TRUE(py("p.setLineWidth(0, 1, 10**6)\n"));
    EXPECT_DOUBLE_EQ(bars->barWidth, 1e6);
    // Bars far wider than the view, with points on them, paint without harm.
    ASSERT_TRUE(py("p.addPoint(0, 1, 1.0, 2.0)\np.addPoint(0, 1, 1e300, -1e300)\n"));
    EXPECT_FALSE(plot->grab().isNull());

    ASSERT_TRUE(py("p.setLineWidth(0, 0, 3)\n"));
    EXPECT_EQ(line->pen.width(), 3);
    // Widths the pen refuses leave it as it was.
    ASSERT_TRUE(py("p.setLineWidth(0, 0, -1)\np.setLineWidth(0, 0, 10**6)\n"));
    EXPECT_EQ(line->pen.width(), 3);

    ASSERT_TRUE(py("p.setLineColor(0, 0, 255, 255, 255)\n"));
    EXPECT_TRUE(line->pen.color().isValid());
    EXPECT_EQ(line->pen.color().rgba(), qRgba(255, 255, 255, 255));
    EXPECT_EQ(line->brush.color().rgba(), qRgba(255, 255, 255, 255));
    ASSERT_TRUE(py("p.setLineColor(0, 1, 10, 20, 30)\n"));
    EXPECT_EQ(bars->brush.color().rgba(), qRgba(10, 20, 30, 255));
    EXPECT_EQ(bars->pen.color().rgba(), qRgba(10, 20, 30, 255));
    for (const char* call : {"p.setLineColor(0, 1, 256, 0, 0)\n", "p.setLineColor(0, 2, 0, -1, 0)\n",
                             "p.setLineColor(0, 0, 0, 0, 2**31 - 1)\n"}) {
        ASSERT_TRUE(py(call)) << call;
    }
    EXPECT_FALSE(bars->pen.color().isValid());
    EXPECT_FALSE(bars->brush.color().isValid());
    EXPECT_FALSE(layer(0)->lines[2]->pen.color().isValid());
    EXPECT_FALSE(line->brush.color().isValid());
    // A failed look-up changes nothing.
    EXPECT_EQ(pyError("p.setLineColor(0, 3, 1, 2, 3)"), "IndexError: Line index out of range");
    EXPECT_EQ(pyError("p.setLineWidth(1, 0, 7)"), "IndexError: Layer index out of range");
    EXPECT_EQ(line->pen.width(), 3);
}

TEST_F(PyformaPlot, PointsAreReplacedByExactXAndStoredAsGiven)
{
    ASSERT_TRUE(py("p.addLine(0)\np.addPoint(0, 0, 1.0, 2.0)\np.replacePoint(0, 0, 1.0, 5.0)\n"));
    QWDLine* line = layer(0)->lines[0];
    ASSERT_EQ(line->points.size(), 1u);
    EXPECT_DOUBLE_EQ(line->points[0].y, 5.0);
    ASSERT_TRUE(py("p.replacePoint(0, 0, 3.0, 1.0)\n"));
    ASSERT_EQ(line->points.size(), 2u);
    EXPECT_DOUBLE_EQ(line->points[1].x, 3.0);
    EXPECT_DOUBLE_EQ(line->maxX, 3.0);

    ASSERT_TRUE(py("p.clearLine(0, 0)\np.addPoint(0, 0, 1, 2)\np.addPoint(0, 0, 1, 7)\np.replacePoint(0, 0, 1.0, 9.0)\n"));
    ASSERT_EQ(line->points.size(), 2u);
    EXPECT_DOUBLE_EQ(line->points[0].y, 9.0);
    EXPECT_DOUBLE_EQ(line->points[1].y, 7.0);
    EXPECT_DOUBLE_EQ(line->minX, 1.0);

    ASSERT_TRUE(py("p.addPoint(0, 0, float('nan'), float('inf'))\np.addPoint(0, 0, float('-inf'), float('nan'))\n"
                   "p.replacePoint(0, 0, float('nan'), 4.0)\n"));
    ASSERT_EQ(line->points.size(), 5u);
    EXPECT_TRUE(std::isnan(line->points[2].x));
    EXPECT_TRUE(std::isinf(line->points[2].y));
    EXPECT_TRUE(std::isinf(line->points[3].x) && line->points[3].x < 0);
    EXPECT_TRUE(std::isnan(line->points[4].x));
    EXPECT_DOUBLE_EQ(line->points[4].y, 4.0);
    // The plot paints such points without harm.
    EXPECT_FALSE(plot->grab().isNull());
}

TEST_F(PyformaPlot, ScatterPointsEnterTheRangesOnlyWithRepaint)
{
    ASSERT_TRUE(py("p.addScatter(0)\n"));
    QWDScatter* scatter = layer(0)->scatters.at(0);
    EXPECT_EQ(scatter->colorBar, plot->colorBar);
    QWColorMap jet(QWColorMap::Jet);
    ASSERT_EQ(scatter->colorMap.count, jet.count);
    EXPECT_EQ(scatter->colorMap.defaultColorMap, QWColorMap::Jet);
    EXPECT_EQ(scatter->colorMap.colors[0], jet.colors[0]);
    EXPECT_FALSE(plot->colorBar->image.isNull());

    ASSERT_TRUE(py("p.addScatterPoint(0, 0, 100.0, 2.0, 3.0, 0)\n"));
    EXPECT_EQ(scatter->points.size(), 1u);
    EXPECT_LT(plot->axisBottom->rangeMax, 100.0);
    ASSERT_TRUE(py("p.addScatterPoint(0, 0, 200.0, 3.0, 4.0, 1)\n"));
    EXPECT_GE(plot->axisBottom->rangeMax, 200.0);
    ASSERT_TRUE(py("p.clearScatter(0, 0)\np.addScatterPoint(0, 0, 150.0, 1.0, 9.0, 5)\n"));
    EXPECT_EQ(scatter->points.size(), 1u);
    EXPECT_DOUBLE_EQ(scatter->minX, 100.0);
    EXPECT_DOUBLE_EQ(scatter->maxX, 200.0);
    EXPECT_DOUBLE_EQ(scatter->minValue, 3.0);
    EXPECT_DOUBLE_EQ(scatter->maxValue, 9.0);
}

TEST_F(PyformaPlot, SwitchesWriteIntoTheWidget)
{
    ASSERT_TRUE(py("p.addLine(0)\np.addBarLine(0)\np.addScatter(0)\n"));
    EXPECT_FALSE(plot->labelTitle->visible);
    ASSERT_TRUE(py("p.showTitle()\np.showLabelX(2)\np.showLabelY(True)\np.showColorBar()\n"
                   "p.showAxisX(0)\np.showAxisY(False)\np.showRightLegend(0)\np.showBottomLegend(0)\n"
                   "p.showLine(0, 1, False)\np.showScatter(0, 0, 0)\np.showLayer(0, 0)\n"));
    EXPECT_TRUE(plot->labelTitle->visible);
    EXPECT_TRUE(plot->labelBottom->visible);
    EXPECT_TRUE(plot->labelLeft->visible);
    EXPECT_TRUE(plot->colorBar->visible);
    EXPECT_TRUE(plot->axisColor->visible);
    EXPECT_FALSE(plot->axisBottom->visible);
    EXPECT_FALSE(plot->axisLeft->visible);
    EXPECT_FALSE(plot->legendRight->visible);
    EXPECT_FALSE(plot->legendBottom->visible);
    EXPECT_TRUE(layer(0)->lines[0]->visible);
    EXPECT_FALSE(layer(0)->lines[1]->visible);
    EXPECT_FALSE(layer(0)->scatters[0]->visible);
    EXPECT_FALSE(layer(0)->visible);
    // Neither the top and right axes nor the second labels have a switch.
    EXPECT_FALSE(plot->labelTop->visible);
    EXPECT_FALSE(plot->labelRight->visible);
    ASSERT_TRUE(py("p.clear()\n"));
    EXPECT_TRUE(plot->labelTitle->visible);
    EXPECT_FALSE(plot->axisBottom->visible);
    EXPECT_TRUE(plot->dataArea->dataLayers.isEmpty());
}

TEST_F(PyformaPlot, IndexErrorsAreLoggedArgumentErrorsAreNot)
{
    std::string error;
    const std::string indexOut =
        loggerOutput(_plot.logger(), 10, [&] { error = pyError("p.lineCount(1)"); });
    EXPECT_EQ(error, "IndexError: Layer index error");
    EXPECT_NE(indexOut.find("Call: pyforma.WPlot.lineCount, "), std::string::npos) << indexOut;
    const std::string parseOut =
        loggerOutput(_plot.logger(), 10, [&] { error = pyError("p.addPoint(0, 0, 'x', 1.0)"); });
    EXPECT_EQ(error.rfind("TypeError: ", 0), 0u) << error;
    EXPECT_EQ(parseOut.find("addPoint"), std::string::npos) << parseOut;
}

TEST_F(PyformaPlot, DroppingTheObjectLeavesThePlotAndItsContent)
{
    ASSERT_TRUE(py("p.addLine(0)\np.addPoint(0, 0, 1.0, 2.0)\nfirst = id(p)\n"
                   "same = pyforma.getWidget(pid) is p\ndel p\n"));
    ASSERT_EQ(layer(0)->lines.size(), 1);
    // The next request for the widget makes a new object over the same plot.
    PyObject* object = initWPlot(plot);
    ASSERT_NE(object, nullptr) << takeError();
    PyDict_SetItemString(m_globals, "q", object);
    Py_DECREF(object);
    ASSERT_TRUE(py("res = [same, q.w() == pid, q.lineCount(0), q.pointCount(0, 0)]\n"));
    EXPECT_EQ(Py::object::str(PyDict_GetItemString(m_globals, "res")), "[True, True, 1, 1]");
}

// Mouse dragging reshapes the highlight in edit mode; clearing must not leave it pointing
// at a deleted highlight.
class PyformaPlotEditMode : public PyformaPlot, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(PyformaPlotEditMode, ClearingEndsTheEditModeOfADeletedHighlight)
{
    ASSERT_TRUE(py("p.addHighlight(0)\np.addLayer()\np.addHighlight(1)\np.setHighlightMode(0, 0, 1)\n"));
    ASSERT_EQ(plot->dataArea->selection, layer(0)->highlights.at(0));
    ASSERT_TRUE(py(GetParam()));
    EXPECT_EQ(plot->dataArea->selection, nullptr);
    const QRect area = plot->dataArea->rect;
    ASSERT_FALSE(area.isEmpty());
    QTest::mousePress(plot, Qt::LeftButton, {}, area.center());
    QTest::mouseMove(plot, area.center() + QPoint(30, 20));
    QTest::mouseRelease(plot, Qt::LeftButton, {}, area.center() + QPoint(40, 25));
    EXPECT_FALSE(plot->grab().isNull());
}

INSTANTIATE_TEST_SUITE_P(Clearing, PyformaPlotEditMode, ::testing::Values("p.clearLayer(0)\n", "p.clear()\n"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return info.index == 0 ? std::string("ClearLayer") : std::string("Clear");
                         });

TEST_F(PyformaPlot, ClearingAnotherLayerKeepsTheEditMode)
{
    ASSERT_TRUE(py("p.addHighlight(0)\np.addLayer()\np.addHighlight(1)\np.setHighlightMode(0, 0, 1)\n"));
    QWDHighlight* kept = layer(0)->highlights.at(0);
    ASSERT_TRUE(py("p.clearLayer(1)\n"));
    EXPECT_EQ(plot->dataArea->selection, kept);
}

// The value the script left in `res`, as str() gives it.
class PyformaPlotRead : public PyformaPlot
{
protected:
    std::string res(const std::string& expression)
    {
        if (!py("res = " + expression + "\n"))
            return "<failed>";
        return Py::object::str(PyDict_GetItemString(m_globals, "res"));
    }
};

TEST_F(PyformaPlotRead, RangesAreTakenAsGivenWithHeadroomOnTheVerticalAxes)
{
    ASSERT_TRUE(py("p.setRangeX(0, 100)\np.setRangeY(0, 100)\n"));
    EXPECT_EQ(plot->axisBottom->rangeMin, 0.0);
    EXPECT_EQ(plot->axisBottom->rangeMax, 100.0);
    EXPECT_EQ(plot->axisLeft->rangeMin, 0.0);
    EXPECT_DOUBLE_EQ(plot->axisLeft->rangeMax, 101.0);
    for (QWAxis* axis : {plot->axisBottom, plot->axisLeft})
        EXPECT_FALSE(axis->autoMin || axis->autoMax);
    // The axes no longer follow the data.
    ASSERT_TRUE(py("p.addLine(0)\np.setLineData(0, 0, [200, 300], [500, 600])\n"));
    EXPECT_EQ(plot->axisBottom->rangeMax, 100.0);
    EXPECT_DOUBLE_EQ(plot->axisLeft->rangeMax, 101.0);

    ASSERT_TRUE(py("p.setRangeY(-10, -1)\np.setRangeX(10, 0)\n"));
    EXPECT_EQ(plot->axisLeft->rangeMin, -10.0);
    EXPECT_DOUBLE_EQ(plot->axisLeft->rangeMax, -0.99);
    EXPECT_EQ(plot->axisBottom->rangeMin, 10.0);
    EXPECT_EQ(plot->axisBottom->rangeMax, 0.0);

    // The colour bar's axis alone.
    ASSERT_TRUE(py("p.setRangeZ(2, 8)\n"));
    EXPECT_EQ(plot->axisColor->rangeMin, 2.0);
    EXPECT_DOUBLE_EQ(plot->axisColor->rangeMax, 8.08);
    EXPECT_EQ(plot->axisBottom->rangeMin, 10.0);
    EXPECT_EQ(plot->axisLeft->rangeMin, -10.0);
    // Painting reversed and odd ranges does no harm.
    ASSERT_TRUE(py("p.setRangeZ(float('nan'), float('inf'))\n"));
    EXPECT_FALSE(plot->grab().isNull());
}

TEST_F(PyformaPlotRead, AutomaticRangesFollowTheDataEndByEnd)
{
    ASSERT_TRUE(py("p.addLine(0)\np.setLineData(0, 0, [10, 30, 50], [1, 2, 3])\np.setRangeX(0, 100)\n"));
    ASSERT_TRUE(py("p.setAutoRangeX(1, 0)\n"));
    EXPECT_EQ(plot->axisBottom->rangeMin, 10.0);
    EXPECT_EQ(plot->axisBottom->rangeMax, 100.0);
    EXPECT_TRUE(plot->axisBottom->autoMin);
    EXPECT_FALSE(plot->axisBottom->autoMax);
    // Frozen where it stands, then following the data at both ends again.
    ASSERT_TRUE(py("p.setAutoRangeX(False, False)\np.setLineData(0, 0, [0, 70], [1, 2])\n"));
    EXPECT_EQ(plot->axisBottom->rangeMin, 10.0);
    ASSERT_TRUE(py("p.setAutoRangeX(1, 1)\n"));
    EXPECT_EQ(plot->axisBottom->rangeMin, 0.0);
    EXPECT_EQ(plot->axisBottom->rangeMax, 70.0);
    ASSERT_TRUE(py("p.setRangeY(5, 6)\np.setAutoRangeY(0, 7)\n"));
    EXPECT_EQ(plot->axisLeft->rangeMin, 5.0);
    EXPECT_DOUBLE_EQ(plot->axisLeft->rangeMax, 2.0 * 1.01);
    EXPECT_FALSE(plot->axisLeft->autoMin);
    EXPECT_TRUE(plot->axisLeft->autoMax);
}

TEST_F(PyformaPlotRead, ScatterMapsAndTheSharedColourBar)
{
    ASSERT_TRUE(py("p.addScatter(0)\np.addScatter(0)\n"));
    QWDScatter* first = layer(0)->scatters.at(0);
    QWDScatter* second = layer(0)->scatters.at(1);
    // The bar's bottom row holds the map's first colour.
    const auto barBottom = [this] {
        const QImage& image = plot->colorBar->image;
        return image.isNull() ? QRgb(0) : image.pixel(0, image.height() - 1);
    };
    const auto firstColour = [](QWColorMap::DefaultColorMap map) { return QWColorMap(map).colors[0]; };

    ASSERT_TRUE(py("p.setScatterColorMap(0, 0, 7)\n"));
    EXPECT_EQ(first->colorMap.defaultColorMap, QWColorMap::InvertedGray);
    EXPECT_EQ(first->colorMap.colors[0], firstColour(QWColorMap::InvertedGray));
    EXPECT_EQ(barBottom(), firstColour(QWColorMap::InvertedGray));
    EXPECT_EQ(second->colorMap.defaultColorMap, QWColorMap::Jet);

    ASSERT_TRUE(py("p.setScatterColorMap(0, 1, 3)\n"));
    EXPECT_EQ(barBottom(), firstColour(QWColorMap::Hot));
    EXPECT_EQ(first->colorMap.defaultColorMap, QWColorMap::InvertedGray);
    ASSERT_TRUE(py("p.setScatterColorMap(0, 0, 0)\n"));
    EXPECT_EQ(barBottom(), firstColour(QWColorMap::Gray));

    // Numbers outside the eight maps take jet.
    for (const char* call : {"p.setScatterColorMap(0, 0, 8)\n", "p.setScatterColorMap(0, 1, -1)\n"})
        ASSERT_TRUE(py(call)) << call;
    for (QWDScatter* scatter : {first, second}) {
        EXPECT_EQ(scatter->colorMap.defaultColorMap, QWColorMap::Jet);
        EXPECT_EQ(scatter->colorMap.count, QWColorMap(QWColorMap::Jet).count);
    }
    EXPECT_EQ(barBottom(), firstColour(QWColorMap::Jet));
    EXPECT_EQ(pyError("p.setScatterColorMap(0, 2, 1)"), "IndexError: Scatter index out of range");
}

// Counts the plot's paint events.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

TEST_F(PyformaPlotRead, PointSizesAreStoredAndPaintedBeforeTheCallReturns)
{
    ASSERT_TRUE(py("p.addScatter(0)\n"));
    QWDScatter* scatter = layer(0)->scatters.at(0);
    EXPECT_EQ(scatter->cellWidth, -2.0);
    EXPECT_EQ(scatter->cellHeight, -2.0);
    PaintCounter counter(plot);
    ASSERT_TRUE(py("p.setScatterPointSize(0, 0, -5, -5)\n"));
    EXPECT_EQ(scatter->cellWidth, -5.0);
    EXPECT_EQ(scatter->cellHeight, -5.0);
    EXPECT_EQ(counter.paints, 1);
    ASSERT_TRUE(py("p.setScatterPointSize(0, 0, 0.5, 2.0)\n"));
    EXPECT_EQ(scatter->cellWidth, 0.5);
    EXPECT_EQ(scatter->cellHeight, 2.0);
    EXPECT_EQ(counter.paints, 2);
    EXPECT_EQ(pyError("p.setScatterPointSize(0, 1, 1.0, 1.0)"), "IndexError: Scatter index out of range");
    EXPECT_EQ(scatter->cellWidth, 0.5);
    EXPECT_EQ(counter.paints, 2);
}

TEST_F(PyformaPlotRead, TitlesChangeTheirTextAndStayHiddenUntilShown)
{
    QWLabel* title = plot->labelTitle;
    EXPECT_EQ(title->text, "Graph Title");
    ASSERT_TRUE(py("p.setTitle('Counts per frame')\np.setLabelX('Energy [keV]')\np.setLabelY('Zähler Ω')\n"));
    EXPECT_EQ(title->text, "Counts per frame");
    EXPECT_EQ(plot->labelBottom->text, "Energy [keV]");
    EXPECT_EQ(plot->labelLeft->text, QString::fromUtf8("Zähler Ω"));
    for (QWLabel* label : {title, plot->labelBottom, plot->labelLeft}) {
        EXPECT_FALSE(label->visible);
        // Measured again by the layout, once.
        EXPECT_TRUE(label->sizeHintsChanged());
        EXPECT_FALSE(label->sizeHintsChanged());
    }
    ASSERT_TRUE(py("p.showTitle()\np.setTitle('')\n"));
    EXPECT_TRUE(title->visible);
    EXPECT_TRUE(title->text.isEmpty());
    // Argument errors change nothing and are not the method's failures.
    EXPECT_EQ(pyError("p.setTitle(5)").rfind("TypeError: ", 0), 0u);
    EXPECT_EQ(pyError("p.setAutoRangeY(1)").rfind("TypeError: ", 0), 0u);
    EXPECT_TRUE(title->text.isEmpty());
    EXPECT_TRUE(plot->axisLeft->autoMin && plot->axisLeft->autoMax);
}

TEST_F(PyformaPlotRead, LegendsBindALayerAndShowOneEntryPerLineWithAText)
{
    ASSERT_TRUE(py("p.addLine(0)\np.addBarLine(0)\np.addLayer()\np.addLine(1)\n"));
    QImage canvas(10, 10, QImage::Format_ARGB32);
    QPainter painter(&canvas);
    // The right legend is as wide as the longest text that it shows.
    const auto rightWidth = [&] { return plot->legendRight->widthHint(&painter); };
    const auto bottomHeight = [&] { return plot->legendBottom->heightHint(&painter); };

    ASSERT_TRUE(py("p.setRightLegend(0, ['a', 'bbbb', 'a much longer third text'])\n"));
    EXPECT_EQ(plot->legendRight->layer, layer(0));
    EXPECT_EQ(plot->legendRight->texts, (QList<QString>{"a", "bbbb", "a much longer third text"}));
    const int threeTexts = rightWidth();
    ASSERT_TRUE(py("p.setRightLegend(0, ['a', 'bbbb'])\n"));
    EXPECT_EQ(rightWidth(), threeTexts);
    ASSERT_TRUE(py("p.setRightLegend(0, ['a'])\n"));
    EXPECT_LT(rightWidth(), threeTexts);
    EXPECT_GT(rightWidth(), 0);
    ASSERT_TRUE(py("p.setRightLegend(0, [])\n"));
    EXPECT_EQ(plot->legendRight->layer, layer(0));
    EXPECT_EQ(rightWidth(), 0);
    EXPECT_EQ(bottomHeight(), 0);

    ASSERT_TRUE(py("p.setBottomLegend(1, ['one', b'two', 'dr\\u00eai\\x00hidden'])\n"));
    EXPECT_EQ(plot->legendBottom->layer, layer(1));
    EXPECT_EQ(plot->legendBottom->texts, (QList<QString>{"one", "two", QString::fromUtf8("drêi")}));
    EXPECT_EQ(plot->legendRight->layer, layer(0));
    EXPECT_GT(bottomHeight(), 0);

    // Failures leave the legend as it was.
    EXPECT_EQ(pyError("p.setBottomLegend(5, ['x'])"), "IndexError: Layer index out of range");
    EXPECT_EQ(pyError("p.setBottomLegend(0, ('x',))").rfind("TypeError: ", 0), 0u);
    EXPECT_EQ(pyError("p.setBottomLegend(0, ['x', 3])"), "TypeError: Object type int is not string");
    EXPECT_EQ(pyError("p.setBottomLegend(0, ['x', ''])"), "Exception: Failed to extract UTF-8 character");
    EXPECT_EQ(plot->legendBottom->layer, layer(1));
    EXPECT_EQ(plot->legendBottom->texts.size(), 3);
    // Clearing the plot unbinds both.
    ASSERT_TRUE(py("p.clear()\n"));
    EXPECT_EQ(plot->legendRight->layer, nullptr);
    EXPECT_TRUE(plot->legendBottom->texts.isEmpty());
    painter.end();
}

TEST_F(PyformaPlotRead, LineDataReplacesThePointsInTheGivenOrder)
{
    ASSERT_TRUE(py("p.addLine(0)\np.addBarLine(0)\np.addPoint(0, 0, 40.0, 1.0)\n"));
    QWDLine* line = layer(0)->lines.at(0);
    PaintCounter counter(plot);
    ASSERT_TRUE(py("p.setLineData(0, 0, [3, 1, 2], [7, 8, 9])\n"));
    EXPECT_EQ(counter.paints, 1);
    ASSERT_EQ(line->points.size(), 3u);
    const double expected[3][2] = {{3, 7}, {1, 8}, {2, 9}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(line->points[i].x, expected[i][0]) << i;
        EXPECT_EQ(line->points[i].y, expected[i][1]) << i;
    }
    EXPECT_EQ(line->minX, 1.0);
    EXPECT_EQ(line->maxX, 3.0);
    // The X axis follows the new extent at once.
    EXPECT_EQ(plot->axisBottom->rangeMin, 1.0);
    EXPECT_EQ(plot->axisBottom->rangeMax, 3.0);

    // Any sequence: a tuple and a range; a bar line is filled the same way.
    ASSERT_TRUE(py("p.setLineData(0, 1, (0.5, 1.5, 2.5), range(3))\n"));
    auto* bars = layer(0)->lines.at(1);
    ASSERT_EQ(bars->points.size(), 3u);
    EXPECT_EQ(bars->points[2].x, 2.5);
    EXPECT_EQ(bars->points[2].y, 2.0);

    // Two empty lists empty the line; the axes stay until something recomputes them.
    const double before = plot->axisBottom->rangeMax;
    ASSERT_TRUE(py("p.setLineData(0, 0, [], [])\n"));
    EXPECT_TRUE(line->points.empty());
    EXPECT_EQ(plot->axisBottom->rangeMax, before);
    EXPECT_EQ(line->minX, 1.0);
    ASSERT_TRUE(py("p.setLineData(0, 0, [3, 1, 2], [7, 8, 9])\n"));

    // Failures leave the points as they were.
    const std::pair<const char*, const char*> failures[] = {
        {"p.setLineData(0, 0, 5, [1])", "TypeError: expected a list"},
        {"p.setLineData(0, 0, [1, 2], [1])", "Exception: len(xs) != len(sy)"},
        {"p.setLineData(0, 0, [1, '2'], [1, 2])", "TypeError: must be real number, not str"},
        {"p.setLineData(0, 0, [1, 2], [1, None])", "TypeError: must be real number, not NoneType"},
        {"p.setLineData(0, 2, [1], [1])", "IndexError: Line index out of range"},
        {"p.setLineData(1, 0, [1], [1])", "IndexError: Layer index out of range"},
        {"p.setLineData(0, 0, (x for x in [1]), [1])", "TypeError: object of type 'generator' has no len()"},
    };
    for (const auto& [call, error] : failures)
        EXPECT_EQ(pyError(call), error) << call;
    EXPECT_EQ(pyError("p.setLineData(0, 0, {1: 2}, [1])").rfind("TypeError: ", 0), 0u);
    ASSERT_EQ(line->points.size(), 3u);
    EXPECT_EQ(line->points[0].x, 3.0);
    EXPECT_EQ(line->maxX, 3.0);
}

// An object whose own length is not the number of items it yields.
TEST_F(PyformaPlotRead, LineDataCountsTheItemsReadNotALengthThatLies)
{
    ASSERT_TRUE(py("p.addLine(0)\np.setLineData(0, 0, [1], [2])\n"
                   "class Lying:\n"
                   "    def __init__(self, n, items): self.n, self.items = n, items\n"
                   "    def __len__(self): return self.n\n"
                   "    def __iter__(self): return iter(self.items)\n"
                   "class Shrinking:\n"
                   "    def __float__(self):\n"
                   "        xs.clear()\n"
                   "        return 1.0\n"
                   "xs = []\n"
                   "xs.extend([Shrinking(), 2.0, 3.0])\n"));
    EXPECT_EQ(pyError("p.setLineData(0, 0, Lying(1000, [1.0, 2.0]), [1.0, 2.0])"),
              "ValueError: len(xs) is 1000 but 2 items were read from it");
    EXPECT_EQ(pyError("p.setLineData(0, 0, [1.0, 2.0], Lying(1, [1.0, 2.0]))"),
              "ValueError: len(ys) is 1 but 2 items were read from it");
    ASSERT_EQ(layer(0)->lines.at(0)->points.size(), 1u);
    // A list that a conversion empties is read as it was when the call began.
    ASSERT_TRUE(py("p.setLineData(0, 0, xs, [4.0, 5.0, 6.0])\n"));
    ASSERT_EQ(layer(0)->lines.at(0)->points.size(), 3u);
    EXPECT_EQ(layer(0)->lines.at(0)->points[2].x, 3.0);
}

TEST_F(PyformaPlotRead, HighlightRectanglesColoursAndSelection)
{
    ASSERT_TRUE(py("p.addHighlight(0)\np.addHighlight(0)\n"));
    QWDHighlight* highlight = layer(0)->highlights.at(0);
    EXPECT_EQ(res("p.highlightRect(0, 1)"), "[0.0, 0.0, 0.0, 0.0]");
    ASSERT_TRUE(py("p.setHighlightRect(0, 0, 5, 1, 2, 0)\n"));
    EXPECT_EQ(res("p.highlightRect(0, 0)"), "[5.0, 1.0, 2.0, 0.0]");
    EXPECT_EQ(highlight->rectX1, 5.0);
    EXPECT_EQ(highlight->rectX2, 1.0);

    ASSERT_TRUE(py("p.setHighlightColor(0, 0, 255, 0, 0, 128)\n"));
    EXPECT_EQ(highlight->brush.color().rgba(), qRgba(255, 0, 0, 128));
    EXPECT_EQ(highlight->brush.style(), Qt::SolidPattern);
    for (const char* call : {"p.setHighlightColor(0, 1, 256, 0, 0, 255)\n", "p.setHighlightColor(0, 0, -1, 0, 0, 255)\n"})
        ASSERT_TRUE(py(call)) << call;
    EXPECT_FALSE(highlight->brush.color().isValid());
    EXPECT_FALSE(layer(0)->highlights.at(1)->brush.color().isValid());
    ASSERT_TRUE(py("p.setHighlightColor(0, 1, 0, 0, 255, 300)\n"));
    EXPECT_FALSE(layer(0)->highlights.at(1)->brush.color().isValid());

    ASSERT_TRUE(py("p.setHighlightMode(0, 1, 1)\n"));
    EXPECT_EQ(plot->dataArea->selection, layer(0)->highlights.at(1));
    EXPECT_EQ(pyError("p.setHighlightMode(0, 5, 1)"), "IndexError: Highlight index out of range");
    EXPECT_EQ(plot->dataArea->selection, layer(0)->highlights.at(1));
    ASSERT_TRUE(py("p.setHighlightMode(0, 5, 0)\np.setHighlightMode(-3, 99, 0)\n"));
    EXPECT_EQ(plot->dataArea->selection, nullptr);

    EXPECT_EQ(pyError("p.setHighlightRect(0, 2, 1, 2, 3, 4)"), "IndexError: Highlight index out of range");
    EXPECT_EQ(pyError("p.highlightRect(1, 0)"), "IndexError: Layer index out of range");
    EXPECT_EQ(pyError("p.setHighlightColor(0, -1, 1, 2, 3, 4)"), "IndexError: Highlight index out of range");
    EXPECT_EQ(res("p.highlightRect(0, 0)"), "[5.0, 1.0, 2.0, 0.0]");
    // Clearing the layer ends the selection with the highlight.
    ASSERT_TRUE(py("p.setHighlightMode(0, 0, 1)\np.clearLayer(0)\n"));
    EXPECT_EQ(plot->dataArea->selection, nullptr);
}

TEST_F(PyformaPlotRead, ADragSetsTheSelectionAndReportsItInTheReadBackOrder)
{
    ASSERT_TRUE(py("p.setRangeX(0, 100)\np.setRangeY(0, 50)\np.addHighlight(0)\np.addHighlight(0)\n"
                   "p.setHighlightMode(0, 1, 1)\n"));
    plot->repaint();
    std::vector<double> reported;
    QObject::connect(plot, &QWPlot::onSelection, [&reported](double x1, double x2, double y1, double y2) {
        reported = {x1, x2, y1, y2};
    });
    const QRect area = plot->dataArea->rect;
    ASSERT_FALSE(area.isEmpty());
    const QPoint from = area.topLeft() + QPoint(area.width() / 4, area.height() / 4);
    const QPoint to = area.center() + QPoint(area.width() / 8, area.height() / 8);
    QTest::mousePress(plot, Qt::LeftButton, {}, from);
    QTest::mouseMove(plot, to);
    QTest::mouseRelease(plot, Qt::LeftButton, {}, to);
    ASSERT_EQ(reported.size(), 4u);
    // The press point gives x1 and y2, the end point x2 and y1.
    EXPECT_NEAR(reported[0], plot->axisBottom->pixelToCoord(from.x()), 1e-9);
    EXPECT_NEAR(reported[1], plot->axisBottom->pixelToCoord(to.x()), 1e-9);
    EXPECT_NEAR(reported[2], plot->axisLeft->pixelToCoord(to.y()), 1e-9);
    EXPECT_NEAR(reported[3], plot->axisLeft->pixelToCoord(from.y()), 1e-9);
    EXPECT_LT(reported[0], reported[1]);
    EXPECT_LT(reported[2], reported[3]);
    // The axes kept their ranges: the drag went to the highlight.
    EXPECT_EQ(plot->axisBottom->rangeMin, 0.0);
    EXPECT_EQ(plot->axisBottom->rangeMax, 100.0);
    EXPECT_EQ(res("p.highlightRect(0, 0)"), "[0.0, 0.0, 0.0, 0.0]");
    ASSERT_TRUE(py("res = p.highlightRect(0, 1)\n"));
    PyObject* list = PyDict_GetItemString(m_globals, "res");
    ASSERT_TRUE(list && PyList_Check(list) && PyList_GET_SIZE(list) == 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(PyFloat_AsDouble(PyList_GET_ITEM(list, i)), reported[i]) << i;

    // From a Python thread the read waits for the GUI thread, where the drags happen.
    std::string fromThread;
    {
        PyThread thread([&] {
            PyObject* result = PyRun_String("p.highlightRect(0, 1)", Py_eval_input, m_globals, m_globals);
            fromThread = result ? Py::object::str(result) : takeError();
            Py_XDECREF(result);
        });
    }
    EXPECT_EQ(fromThread, res("p.highlightRect(0, 1)"));
}

TEST_F(PyformaPlotRead, FailuresOfTheNewRowsAreLoggedOnceArgumentErrorsNot)
{
    ASSERT_TRUE(py("p.addHighlight(0)\n"));
    std::string error;
    const std::string out = loggerOutput(_plot.logger(), 10, [&] { error = pyError("p.setHighlightRect(0, 3, 1, 2, 3, 4)"); });
    EXPECT_EQ(error, "IndexError: Highlight index out of range");
    const std::string line = "Call: pyforma.WPlot.setHighlightRect, ";
    ASSERT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << out;
    const std::string parseOut = loggerOutput(_plot.logger(), 10, [&] { error = pyError("p.setRangeX('a', 1)"); });
    EXPECT_EQ(error.rfind("TypeError: ", 0), 0u) << error;
    EXPECT_EQ(parseOut.find("setRangeX"), std::string::npos) << parseOut;
    EXPECT_EQ(pyError("p.setRangeX(lower=1, upper=2)").rfind("TypeError: ", 0), 0u);
}

// A picture for the eye (Xvfb, on request): two lines, a bar line, a scatter with its colour
// bar, both legends, a highlight and the title and labels, all set through the script.
TEST_F(PyformaPlot, Screenshot)
{
    if (!screenshots())
        GTEST_SKIP() << "screenshots only on request (ZV_SCREENSHOT_DIR and an X display)";
    ASSERT_TRUE(py(R"py(
import math
p.showTitle(); p.showLabelX(); p.showLabelY(); p.showColorBar()
p.setTitle("Spectrum and hit map"); p.setLabelX("Energy [keV]"); p.setLabelY("Counts")
xs = [i * 0.25 for i in range(41)]
for k in range(2):
    p.addLine(0)
    p.setLineData(0, k, xs, [4 + 3 * math.sin(x / (1 + k) + k) for x in xs])
p.setLineWidth(0, 0, 2)
p.setLineColor(0, 1, 200, 30, 160)
p.addBarLine(0)
p.setLineData(0, 2, [i + 0.5 for i in range(10)], [1 + (i % 4) * 0.6 for i in range(10)])
p.setLineWidth(0, 2, 1)
p.addScatter(0)
for i in range(12):
    for j in range(5):
        p.addScatterPoint(0, 0, 0.4 + i * 0.8, 7.5 + j * 0.5, (i + j) / 16, 0)
p.addScatterPoint(0, 0, 9.9, 10.0, 1.0, 1)
p.setScatterPointSize(0, 0, -7, -7)
p.setScatterColorMap(0, 0, 3)
p.setRangeZ(0, 1)
p.addHighlight(0)
p.setHighlightRect(0, 0, 2.0, 4.0, 0.0, 10.0)
p.setHighlightColor(0, 0, 255, 255, 0, 90)
p.setRightLegend(0, ["slow", "fast", "bars"])
p.setBottomLegend(0, ["sin(x)", "sin(x/2)", "histogram"])
p.setRangeY(0, 11)
)py"));
    m_window->resize(760, 500);
    spinUntil([] { return false; }, 300);
    const QString path = QString::fromLocal8Bit(std::getenv("ZV_SCREENSHOT_DIR")) + "/wplot.png";
    EXPECT_TRUE(m_window->grab().save(path));
}

} // namespace
