// Screenshots of the calibration-grid dialog (a frame of four fields with their areas and
// values) and of the calibration plot (a sheared 3 x 3 mesh with sample points, their mean and
// the cell found for it), for a person to look at. Run under an X server; writes PNG files
// into the folder given as the first argument (default: the working folder).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <vector>

#include "dlgmdgrid.h"
#include "mdgrid.h"
#include "qmdcalibgrid.h"

using namespace PluginAssaykit;

namespace {

// Runs the events for ms milliseconds.
void spin(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    int rc = 0;

    // A 128 x 128 calibration frame: four square fields of two materials, brighter or darker,
    // on an open beam.
    const int w = 128, h = 128;
    std::vector<double> frame(size_t(w) * h);
    const QRect fields[4] = {QRect(16, 16, 40, 40), QRect(72, 16, 40, 40), QRect(16, 72, 40, 40),
                             QRect(72, 72, 40, 40)};
    const double levels[4] = {900, 700, 550, 380};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double v = 1000 + 30 * std::sin(x * 0.3) * std::cos(y * 0.2);
            for (int k = 0; k < 4; ++k)
                if (fields[k].contains(x, y))
                    v = levels[k] + 15 * std::sin(x * 0.9 + y);
            frame[size_t(y) * w + x] = v;
        }
    Grid grid;
    grid.columns = 2;
    grid.rows = 2;
    for (int k = 0; k < 4; ++k)
        grid.points.append(GridPoint{double(k % 2) * 0.5, double(k / 2) * 1.25, fields[k]});
    {
        DlgMdGrid dialog;
        // The dialog as the view runs it, photographed once it has been laid out and closed.
        QTimer::singleShot(600, &dialog, [&] {
            if (!dialog.grab().save(out + "/mdgrid_dialog.png"))
                rc = 1;
            dialog.reject();
        });
        dialog.showDialog(frame.data(), w, h, &grid);
    }

    // A 3 x 3 calibration mesh, sheared as two materials mix in a real measurement, with a
    // cluster of sample points inside one cell.
    {
        QList<CalibItem> items;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                const double a = c * 1.0 + r * 0.25, b = r * 1.0 + c * 0.15 - 0.2 * c * r;
                items.append(CalibItem{0, 0, a, b, c * 0.5, r * 1.25});
            }
        QMDCalibGrid plot;
        plot.resize(420, 320);
        plot.setItems(items, 3, 3);
        for (int k = 0; k < 12; ++k)
            plot.samplePoints.append(QPointF(1.55 + 0.12 * std::sin(k * 1.7), 1.35 + 0.1 * std::cos(k * 2.3)));
        // The cell of columns 1-2, rows 1-2, in thousandths.
        const int corners[4] = {4, 5, 8, 7};
        for (int k = 0; k < 4; ++k) {
            const CalibItem& it = items[corners[k]];
            plot.cellCorners[k] = Point{int32_t(it.coord1 * 1000), int32_t(it.coord2 * 1000)};
        }
        plot.cellCorners[4] = plot.cellCorners[0];
        plot.show();
        spin(300);
        if (!plot.grab().save(out + "/mdgrid_plot.png"))
            rc = 1;
    }
    if (rc)
        fprintf(stderr, "a screenshot could not be written to %s\n", qPrintable(out));
    return rc;
}
