// A screenshot of the spectral-imaging window after a replay, for a person to look at (run
// under an X server): the window the Timepix3 device's menu entry "Spectra Imaging" opens,
// after replaying a generated pixel list of clusters of one to three pixels whose ToT sums
// fall into two peaks, with an energy of the first peak chosen.
// Usage: huescan_window_shots <dir>.
#include <QApplication>
#include <QSlider>
#include <QTest>
#include <QDoubleSpinBox>
#include <QWidget>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "eqhost.h"
#include "ihuescan.h"
#include "mainwindow.h"
#include "zv/IZvPlugin.h"

using namespace eqtest;

int main(int argc, char** argv)
{
    return shotsMain(argc, argv, [](const std::string& out) {
        zv::IDev* device = deviceOfType(ZV_DEVTYPE_TPX3);
        QWidget* window = openMenuWindow(device, "Spectra Imaging", "PluginHuescan::MainWindow");
        if (!window)
            return 1;
        window->resize(1280, 640);

        const std::string input = out + "/huescan_replay.t3pa";
        {
            std::ofstream rows(input);
            rows << "Index\tMatrix Index\t[ToA]\tToT\tFToA\tOverflow\n";
            std::mt19937 rng(7);
            std::normal_distribution<double> radius(70, 15), peakA(600, 40), peakB(1500, 60);
            std::uniform_real_distribution<double> angle(0, 6.283185), pick(0, 1);
            std::uniform_int_distribution<int> size(1, 3);
            uint64_t toa = 1000, n = 0;
            for (int c = 0; c < 300000; ++c) {
                const double r = radius(rng), a = angle(rng);
                const int x = std::min(254, std::max(0, int(128 + r * std::cos(a))));
                const int y = std::min(254, std::max(0, int(128 + r * std::sin(a))));
                const int s = size(rng);
                const double total = pick(rng) < 0.6 ? peakA(rng) : peakB(rng);
                const int cells[3][2] = {{0, 0}, {1, 0}, {0, 1}};
                for (int k = 0; k < s; ++k)
                    rows << n++ << '\t' << (y + cells[k][1]) * 256 + x + cells[k][0] << '\t' << toa + k << '\t'
                         << std::max(1, int(total / s)) << "\t0\t0\n";
                toa += 200;
            }
        }
        auto* h = static_cast<IHuescan*>(core()->plugin("huescan")->privateInterface());
        h->siReplayData(device, input.c_str(), "");
        waitUntil([&] { return !h->siIsRunning(device); }, 60000);
        spin(300);
        if (auto* energy = window->findChild<QDoubleSpinBox*>("sbEnergy"))
            energy->setValue(600);
        spin(300);
        const QString file = QString::fromStdString(out + "/huescan_replay.png");
        bool saved = window->grab().save(file);
        printf("%s %s\n", saved ? "saved" : "could not save", file.toUtf8().constData());

        // The energy moved with the keyboard (End, then Page Down twice): spin box, marker and
        // frame at the slider's energy.
        if (auto* slider = window->findChild<QSlider*>("slEnergy")) {
            slider->setFocus();
            QTest::keyClick(slider, Qt::Key_End);
            QTest::keyClick(slider, Qt::Key_PageDown);
            QTest::keyClick(slider, Qt::Key_PageDown);
        }
        spin(300);
        const QString keys = QString::fromStdString(out + "/huescan_keyboard.png");
        saved = window->grab().save(keys) && saved;
        printf("%s %s\n", saved ? "saved" : "could not save", keys.toUtf8().constData());

        // A damaged file before a good one: the end line names it, in red.
        auto* huescan = static_cast<PluginHuescan::MainWindow*>(window);
        const std::string damaged = out + "/huescan_damaged.t3pa";
        {
            std::ofstream rows(damaged);
            rows << "Index\tMatrix Index\t[ToA]\tToT\tFToA\tOverflow\n0\t100\t1000\t50\t0\t0\n1\tabc\t1\t2\t3\t0\n";
        }
        huescan->replayData({QString::fromStdString(damaged), QString::fromStdString(input)}, QString());
        waitUntil([&] { return !huescan->replaying; }, 60000);
        spin(300);
        const QString bad = QString::fromStdString(out + "/huescan_badfile.png");
        saved = window->grab().save(bad) && saved;
        printf("%s %s\n", saved ? "saved" : "could not save", bad.toUtf8().constData());

        // The same window once its device has gone during a replay: Start off, the replay went
        // on to its end, the reason in the message line, the data still shown.
        huescan->replayData({QString::fromStdString(input)}, QString());
        huescan->stopForRemoval(5000);
        waitUntil([&] { return !huescan->replaying; }, 60000);
        spin(300);
        const QString removed = QString::fromStdString(out + "/huescan_removed.png");
        saved = window->grab().save(removed) && saved;
        printf("%s %s\n", saved ? "saved" : "could not save", removed.toUtf8().constData());
        return saved ? 0 : 1;
    });
}
