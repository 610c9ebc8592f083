// Painting the two plot widgets, each against QPainter::drawPolyline of the same points on the
// same kind of image, measured in the same run:
//   x_polyline (BM_WPlot_4x10k)   = four antialiased polylines of 10,000 points / the whole
//                                   layered plot with those four lines (axes, grid, legend
//                                   included); target: at least 0.5
//   x_polyline (BM_QPlot_100k)    = one polyline of 100,000 points, pen width 2 / the whole
//                                   simple plot with that line; target: at least 0.5
// The widgets are never shown: the benchmark runs offscreen.
#include "bench_qt.h"
#include "bench_ratio.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPolygon>

#include <cmath>
#include <random>
#include <vector>

#include "qplot.h"
#include "qwplot.h"

namespace {

constexpr int kRepetitions = 15;

// A noisy curve: a slow wave plus counting noise, the shape of a scan or spectrum.
std::vector<double> curve(size_t n, unsigned int seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, 30);
    std::vector<double> y(n);
    for (size_t i = 0; i < n; ++i)
        y[i] = 1000 + 600 * std::sin(double(i) / double(n) * 12 + seed) + noise(random);
    return y;
}

QImage canvas(QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    return image;
}

void BM_WPlot_4x10k(benchmark::State& state)
{
    constexpr size_t kPoints = 10000;
    QWPlot plot;
    plot.resize(900, 600);
    QWDLayer* layer = plot.dataArea->dataLayers.first();
    QList<QWDLine*> lines;
    for (unsigned int k = 0; k < 4; ++k) {
        QWDLine* line = layer->addLine(nullptr, nullptr);
        const std::vector<double> y = curve(kPoints, k + 1);
        for (size_t i = 0; i < kPoints; ++i)
            line->addPoint(double(i), y[i] + 500.0 * k, false);
        lines.append(line);
    }
    lines.first()->onNewData();
    plot.legendRight->setDataLayerAndLegends(layer, {"a", "b", "c", "d"});
    QImage image = canvas(plot.size());
    auto ours = [&] { plot.render(&image); };
    ours(); // lays the plot out

    // The same pixels the lines draw, handed straight to the painter.
    std::vector<QPolygon> polygons;
    for (const QWDLine* line : lines) {
        QPolygon poly;
        for (const QWDPoint& p : line->points)
            poly.append(QPoint(int(line->xAxis->coordToPixel(p.x)), int(line->yAxis->coordToPixel(p.y))));
        polygons.push_back(poly);
    }
    QImage baseImage = canvas(plot.size());
    auto base = [&] {
        QPainter painter(&baseImage);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setClipRect(plot.dataArea->rect);
        for (size_t k = 0; k < polygons.size(); ++k) {
            painter.setPen(lines[qsizetype(k)]->pen);
            painter.drawPolyline(polygons[k]);
        }
    };
    for (auto _ : state)
        ours();
    auto [o, b] = zvbench::alternatingMedianNs(ours, base, kRepetitions);
    zvbench::reportRatio(state, "polyline", b, o);
}
BENCHMARK(BM_WPlot_4x10k)->Unit(benchmark::kMillisecond);

void BM_QPlot_100k(benchmark::State& state)
{
    constexpr size_t kPoints = 100000;
    QPlot plot;
    plot.resize(900, 600);
    auto* line = new QPlotLine;
    const std::vector<double> y = curve(kPoints, 7);
    for (size_t i = 0; i < kPoints; ++i)
        line->points.push_back({double(i), y[i]});
    plot.layers.first()->addLine(line);
    plot.setAutoRange(true, true);
    QImage image = canvas(plot.size());
    auto ours = [&] { plot.render(&image); };
    ours();

    const QRect area = plot.dataArea;
    QPolygon poly;
    for (const QPlotPoint& p : line->points)
        poly.append(QPoint(area.left() + int((p.x - plot.xMin) / plot.xScale + 0.5),
                           area.bottom() - int((p.y - plot.yMin) / plot.yScale + 0.5)));
    QImage baseImage = canvas(plot.size());
    auto base = [&] {
        QPainter painter(&baseImage);
        painter.setClipRect(area);
        painter.setPen(QPen(line->color, line->width, Qt::SolidLine));
        painter.drawPolyline(poly);
    };
    for (auto _ : state)
        ours();
    auto [o, b] = zvbench::alternatingMedianNs(ours, base, kRepetitions);
    zvbench::reportRatio(state, "polyline", b, o);
}
BENCHMARK(BM_QPlot_100k)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return zvbench::runWithApplication(argc, argv);
}
