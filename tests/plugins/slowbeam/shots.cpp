// A screenshot of the neutron-imaging window after a replay, for a person to look at (run
// under an X server): the window the Timepix3 device's menu entry "Neutron Imaging" opens,
// after the replay of a generated pixel file of ten-pixel clusters on a disc with a bar-shaped
// shadow; then the same window after its device went away. Usage: slowbeam_shots <dir>.
#include <QApplication>
#include <QPixmap>
#include <QWidget>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "eqhost.h"
#include "mainwindow.h"
#include "ui_mainwindow.h"

using namespace eqtest;

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    if (!makeTestDir())
        return 1;
    QApplication app(argc, argv);
    const std::string failed = startCore();
    if (!failed.empty()) {
        fprintf(stderr, "%s\n", failed.c_str());
        removeTestDir();
        return 1;
    }
    zv::IDev* device = deviceOfType(ZV_DEVTYPE_TPX3);
    const zv::IMenuItem* item = menuEntry(device, "Neutron Imaging");
    if (!item) {
        fprintf(stderr, "no menu item\n");
        return 1;
    }
    item->callFunc();
    std::vector<QWidget*> windows = windowsOfClass("PluginSlowbeam::MainWindow");
    if (windows.empty()) {
        fprintf(stderr, "no window\n");
        return 1;
    }
    auto* window = static_cast<PluginSlowbeam::MainWindow*>(windows.front());
    window->resize(900, 640);
    window->ui->sbZoom->setValue(2);

    const std::string input = out + "/replay.t3pa";
    {
        std::ofstream rows(input);
        rows << "Index\tMatrix Index\t[ToA]\tToT\tFToA\tOverflow\n";
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> pos(2, 244);
        uint64_t toa = 1000, n = 0;
        for (int c = 0; c < 40000; ++c) {
            const double x = pos(rng), y = pos(rng);
            if (std::hypot(x - 123, y - 123) > 118 || (x > 90 && x < 150 && y > 40 && y < 210 && rng() % 5))
                continue;
            for (int i = 0; i < 10; ++i) {
                const int px = int(x) + i % 5, py = int(y) + i / 5;
                rows << n++ << "\t" << py * 256 + px << "\t" << toa << "\t" << 10 + (rng() % 50) << "\t0\t0\n";
            }
            toa += 400;
        }
    }
    window->replayData({QString::fromStdString(input)});
    waitUntil([window] { return !window->mReplaying.load(); }, 60000);
    spin(300);
    const QString shot = QString::fromStdString(out + "/slowbeam_replay.png");
    bool saved = window->grab().save(shot);
    fprintf(stderr, "%s %s\n", saved ? "saved" : "failed", shot.toUtf8().constData());
    // The same window once its device has gone: the image stays, Start is off, the status
    // line says why.
    window->stopForRemoval(5000);
    spin(300);
    const QString removed = QString::fromStdString(out + "/slowbeam_removed.png");
    saved = window->grab().save(removed) && saved;
    fprintf(stderr, "%s %s\n", saved ? "saved" : "failed", removed.toUtf8().constData());
    window->close();
    exitCore();
    removeTestDir();
    return saved ? 0 : 1;
}
