// Screenshots of the spectral-imaging window for a person to look at: a Timepix3 view after
// an accumulation of simulated fluorescence lines, showing the image of one energy bin, the
// sum frame at zoom 2 and the global spectrum; and the window after a measurement of the
// simulated Timepix3 device (rates, progress and buttons at the end of the run). Run under an X server; writes PNG files into
// the folder given as the first argument (default: the working folder).
#include <QApplication>
#include <QDir>
#include <QPixmap>

#include <cmath>
#include <cstdio>
#include <random>

#include "huescanhost.h"
#include "runbook.h"
#include "ui_viewhuescan.h"
#include "viewhuescan.h"
#include "zv/IDev.h"

using PluginAssaykit::ViewHuescan;

namespace {

// Clusters of 1 to 4 pixels around random points: a 22 keV and a 59.5 keV line, brighter in a
// disc in the middle, over a flat background.
void accumulate(ViewHuescan& view)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<double> pos(0, 256), unit(0, 1);
    std::normal_distribution<double> spread(0, 1.5);
    for (int batch = 0; batch < 40; ++batch) {
        t3cl::DoubleLinkedList<t3cl::Cluster> list;
        for (int i = 0; i < 5000; ++i) {
            const double x = pos(random), y = pos(random);
            const bool inDisc = std::hypot(x - 128, y - 128) < 70;
            const double pick = unit(random);
            double energy = pick < 0.4 ? 22 : pick < (inDisc ? 0.9 : 0.55) ? 59.5 : 5 + 95 * unit(random);
            energy += spread(random);
            const int size = 1 + int(unit(random) * 4);
            t3cl::Cluster* c = view.mClusterer.createCluster();
            for (int k = 0; k < size; ++k) {
                const int px = std::min(255, int(x) + (k & 1)), py = std::min(255, int(y) + (k >> 1));
                c->insertAsLast(view.mClusterer.createPixel(uint32_t(py * 256 + px), float(energy / size),
                                                            batch * 1e6 + i * 100.0));
            }
            view.analyzeClusterProp(c);
            list.insertAsLast(c);
        }
        view.analyzeClusters(list);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (!hstest::makeTestDir())
        return 1;
    int rc = 0;
    {
        QApplication app(argc, argv);
        const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
        const std::string started = hstest::startCore();
        if (!started.empty()) {
            fprintf(stderr, "core: %s\n", started.c_str());
            return 1;
        }
        PluginAssaykit::Runbook runbook;
        {
            ViewHuescan view(nullptr, hstest::core(), &runbook, hstest::deviceOfType(ZV_DEVTYPE_TPX3));
            view.setParameters(0, 100, 100, 2, true);
            view.prepareData();
            accumulate(view);
            view.show();
            // As a user would: the panel's range follows the data (minimum to maximum).
            view.ui->mpxFrame->setAutoRange(1);
            hstest::spin(300);
            view.ui->sbEnergy->setValue(59);
            hstest::spin(300);
            if (!view.grab().save(out + "/huescan_bin.png"))
                rc = 2;
            view.ui->chbSum->setChecked(true);
            view.on_chbSum_clicked();
            hstest::spin(300);
            if (!view.grab().save(out + "/huescan_sum.png"))
                rc = 2;
            view.ui->chbSum->setChecked(false);
            view.ui->chbNormalize->setChecked(true);
            view.on_chbNormalize_clicked();
            hstest::spin(300);
            if (!view.grab().save(out + "/huescan_normalized.png"))
                rc = 2;
        }
        {
            ViewHuescan view(nullptr, hstest::core(), &runbook, hstest::deviceOfType(ZV_DEVTYPE_TPX3));
            view.setParameters(0, 100, 100, 1, true);
            view.show();
            view.ui->mpxFrame->setAutoRange(1);
            view.ui->sbEnergy->setValue(40);
            if (view.startMeasurement(0.1, 3, QString(), true, false) != 0)
                rc = 3;
            hstest::waitUntil([&view] { return !view.mRunning; }, 30000);
            view.ui->sbEnergy->setValue(40);
            hstest::spin(300);
            if (!view.grab().save(out + "/huescan_run.png"))
                rc = 2;
        }
        hstest::exitCore();
    }
    hstest::removeTestDir();
    return rc;
}
