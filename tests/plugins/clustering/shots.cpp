// A screenshot of the clustering window during a replay, for a person to look at (run under
// an X server): the window the Timepix3 device's menu entry "Clustering" opens, part-way
// through the replay of a generated pixel list of clusters of two to four pixels.
// Usage: clustering_shots <dir>.
#include <QApplication>
#include <QPushButton>
#include <QWidget>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "eqhost.h"
#include "iclustering.h"
#include "zv/IZvPlugin.h"

using namespace eqtest;

int main(int argc, char** argv)
{
    return shotsMain(argc, argv, [](const std::string& out) {
        zv::IDev* device = deviceOfType(ZV_DEVTYPE_TPX3);
        QWidget* window = openMenuWindow(device, "Clustering", "PluginClustering::MainWindow");
        if (!window)
            return 1;
        window->resize(1280, 760);

        // Clusters spread over a ring of the chip, ToT falling off from their first pixel.
        const std::string input = out + "/replay.t3pa";
        {
            std::ofstream rows(input);
            rows << "Index\tMatrix Index\t[ToA]\tToT\tFToA\tOverflow\n";
            std::mt19937 rng(5);
            std::normal_distribution<double> radius(80, 12);
            std::uniform_real_distribution<double> angle(0, 6.283185);
            std::uniform_int_distribution<int> size(2, 4), tot(20, 300);
            uint64_t toa = 1000, n = 0;
            for (int c = 0; c < 1500000; ++c) {
                const double r = radius(rng), a = angle(rng);
                const int x = std::min(254, std::max(0, int(128 + r * std::cos(a))));
                const int y = std::min(254, std::max(0, int(128 + r * std::sin(a))));
                const int s = size(rng), t = tot(rng);
                const int cells[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
                for (int k = 0; k < s; ++k)
                    rows << n++ << '\t' << (y + cells[k][1]) * 256 + x + cells[k][0] << '\t' << toa + k << '\t'
                         << std::max(1, t >> k) << "\t0\t0\n";
                toa += 40;
            }
        }
        auto* c = static_cast<IClustering*>(core()->plugin("clustering")->privateInterface());
        c->replayData(device, input.c_str());
        spin(1300);
        const bool running = c->isRunning(device);
        const QString file = QString::fromStdString(out + "/clustering_replay.png");
        const bool saved = window->grab().save(file);
        printf("%s %s (replay %s)\n", saved ? "saved" : "could not save", file.toUtf8().constData(),
               running ? "running" : "already ended");
        if (auto* replay = window->findChild<QPushButton*>("btReplay"))
            if (replay->text() == "Stop")
                replay->click();
        spin(500);

        // A replay that ends within one refresh of the window: its end and its statistics.
        const std::string shortInput = out + "/short.t3pa";
        {
            std::ofstream rows(shortInput);
            rows << "Index\tMatrix Index\t[ToA]\tToT\tFToA\tOverflow\n";
            for (int c = 0; c < 2000; ++c)
                rows << c << '\t' << (c * 997) % 65536 << '\t' << 1000 + 40 * c << '\t' << 20 + c % 200 << "\t0\t0\n";
        }
        waitUntil([&] { return !c->isRunning(device); }, 20000);
        c->replayData(device, shortInput.c_str());
        waitUntil([&] { return !c->isRunning(device); }, 20000);
        spin(300);
        const QString endFile = QString::fromStdString(out + "/clustering_replay_end.png");
        const bool endSaved = window->grab().save(endFile);
        printf("%s %s\n", endSaved ? "saved" : "could not save", endFile.toUtf8().constData());

        // A text under the name of a cluster log: refused, the end says what was not read.
        const std::string textInput = out + "/readme.clog";
        std::ofstream(textInput) << "# Zarvo\n\nA suite for hybrid pixel detectors.\nSee the manual [chapter 3].\n";
        c->replayData(device, textInput.c_str());
        waitUntil([&] { return !c->isRunning(device); }, 20000);
        spin(300);
        const QString refusedFile = QString::fromStdString(out + "/clustering_replay_refused.png");
        const bool refusedSaved = window->grab().save(refusedFile);
        printf("%s %s\n", refusedSaved ? "saved" : "could not save", refusedFile.toUtf8().constData());
        return saved && endSaved && refusedSaved ? 0 : 1;
    });
}
