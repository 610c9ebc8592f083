// The plot object of pyforma seen from both sides: a script in the embedded interpreter
// drives a form's QWPlot, and the test reads the widget it finds by the script's id (pens,
// brushes, bar widths, points, ranges, the highlight in edit mode). The main thread is the
// GUI thread, so the script's calls run there at once.
#include "pyforma_embed.h"
#include "widgets.h"
#include "wplot.h"

#include <QApplication>
#include <QImage>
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

// Captures what the logger writes to the console at the level or above while step runs.
template <typename Step>
std::string loggerOutput(const std::shared_ptr<Py::Logger>& logger, int level, Step step)
{
    const bool console = logger->console();
    const int consoleLevel = logger->consoleLevel();
    logger->setConsole(true);
    logger->setConsoleLevel(level);
    testing::internal::CaptureStdout();
    step();
    std::string out = testing::internal::GetCapturedStdout();
    logger->setConsole(console);
    logger->setConsoleLevel(consoleLevel);
    return out;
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
    ASSERT_TRUE(py("p.addHighlight(0)\np.addLayer()\np.addHighlight(1)\n"));
    plot->repaint();
    plot->dataArea->selection = layer(0)->highlights.at(0);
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
    ASSERT_TRUE(py("p.addHighlight(0)\np.addLayer()\np.addLine(1)\n"));
    QWDHighlight* kept = layer(0)->highlights.at(0);
    plot->dataArea->selection = kept;
    ASSERT_TRUE(py("p.clearLayer(1)\n"));
    EXPECT_EQ(plot->dataArea->selection, kept);
    plot->dataArea->selection = nullptr;
}

// A picture for the eye (Xvfb, on request): title and labels, three lines, a bar line, a jet
// scatter and a highlight.
TEST_F(PyformaPlot, Screenshot)
{
    if (!screenshots())
        GTEST_SKIP() << "screenshots only on request (ZV_SCREENSHOT_DIR and an X display)";
    ASSERT_TRUE(py(R"(
import math
p.showTitle(); p.showLabelX(); p.showLabelY(); p.showColorBar()
for k in range(3):
    p.addLine(0)
    for i in range(41):
        x = i * 0.25
        p.addPoint(0, k, x, 4 + 3 * math.sin(x / (1 + k) + k))
p.addBarLine(0)
for i in range(10):
    p.addPoint(0, 3, i + 0.5, 1 + (i % 4) * 0.6)
p.setLineWidth(0, 3, 1)
p.setLineWidth(0, 0, 2)
p.addScatter(0)
for i in range(12):
    for j in range(5):
        p.addScatterPoint(0, 0, 0.4 + i * 0.8, 7.5 + j * 0.5, (i + j) / 16, 0)
p.addScatterPoint(0, 0, 9.9, 10.0, 1.0, 1)
p.addHighlight(0)
)"));
    // Cells large enough to see their colours (the value axis spans 0 to 1).
    layer(0)->scatters.at(0)->cellWidth = -7;
    layer(0)->scatters.at(0)->cellHeight = -7;
    QWDHighlight* highlight = layer(0)->highlights.at(0);
    highlight->rectX1 = 2.0;
    highlight->rectX2 = 4.0;
    highlight->rectY1 = 0.0;
    highlight->rectY2 = 10.0;
    highlight->brush = QBrush(QColor(255, 255, 0, 90), Qt::SolidPattern);
    m_window->resize(720, 460);
    spinUntil([] { return false; }, 300);
    const QString path = QString::fromLocal8Bit(std::getenv("ZV_SCREENSHOT_DIR")) + "/wplot.png";
    EXPECT_TRUE(m_window->grab().save(path));
}

} // namespace
