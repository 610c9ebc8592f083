// Screenshots of the particle viewer (with its legend and hits painted by particle type), the
// count-rate window with points and the live preview, for a person to look at (run under an
// X server). Usage: viewer_shots <dir>.
#include <QCheckBox>
#include <QPixmap>
#include <QTemporaryDir>
#include <QWidget>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "eqhost.h"
#include "mainwindow.h"
#include "../../../src/plugins/quicklook/mainwindow.h"
#include "../../../src/plugins/rateboard/mainwindow.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"

using namespace eqtest;

namespace {

// Both outcomes go to stderr with the path, and the result is returned rather than acted on, so
// one failed picture does not stop the ones after it.
bool save(QWidget* w, const std::string& path)
{
    spin(300);
    const bool ok = w->grab().save(QString::fromStdString(path));
    fprintf(stderr, "%s %s\n", ok ? "saved" : "failed", path.c_str());
    return ok;
}

// Tracks of every kind scattered over a 256 x 256 frame.
zv::IMpxFrame* particleFrame()
{
    // The caller owns the returned frame and ends it with destroy().
    zv::IMpxFrame* f = core()->dataMgr()->createFrame(256, 256, ZV_FRAMETYPE_DOUBLE);
    double* v = f->dataDouble();
    // The fixed seed repeats the same scatter of tracks from run to run.
    std::mt19937 rng(11);
    // Writes replace what is there instead of adding to it, so where tracks cross, the shape drawn
    // last wins.
    auto put = [&](int x, int y, double value) {
        if (x >= 0 && y >= 0 && x < 256 && y < 256)
            v[y * 256 + x] = value;
    };
    // Corners and centres lie in 8..240, so a disc of radius 5 reaches 3..245 at most and keeps
    // its full outline.
    std::uniform_int_distribution<int> pos(8, 240);
    for (int i = 0; i < 60; ++i)
        put(pos(rng), pos(rng), 20);
    for (int i = 0; i < 15; ++i) {
        const int x = pos(rng), y = pos(rng);
        // k % 2 and k / 2 walk a 2 x 2 block: (0,0), (1,0), (0,1), (1,1).
        for (int k = 0; k < 4; ++k)
            put(x + k % 2, y + k / 2, 30);
    }
    for (int i = 0; i < 4; ++i) {
        const int x = pos(rng), y = pos(rng);
        for (int dy = -5; dy <= 5; ++dy)
            for (int dx = -5; dx <= 5; ++dx)
                if (dx * dx + dy * dy <= 25)
                    put(x + dx, y + dy, 200);
    }
    for (int i = 0; i < 3; ++i) {
        // Halving x leaves room for the 60 columns of the track: it starts at 120 at most and ends
        // at 179 at most.
        const int x = pos(rng) / 2, y = pos(rng);
        for (int k = 0; k < 60; ++k)
            put(x + k, y + k / 4, 15);
    }
    for (int i = 0; i < 5; ++i) {
        double x = pos(rng), y = pos(rng), a = 0;
        for (int k = 0; k < 40; ++k) {
            // Each step is one pixel long and turns by 0.15 rad, which bends the track to a radius
            // of about 1 / 0.15 = 6.7 pixels. After 40 steps it has turned 6 rad, just short of a
            // full circle. A step moves the truncated position by one pixel at most in x and y, so
            // the curl has no gaps.
            a += 0.15;
            x += std::cos(a);
            y += std::sin(a);
            put(int(x), int(y), 25);
        }
    }
    // A 14 x 4 bar drawn last, so no other track can overwrite part of it.
    const int x0 = 30, y0 = 200;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 14; ++x)
            put(x0 + x, y0 + y, 300);
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    return shotsMain(argc, argv, [](const std::string& out) {
        QTemporaryDir dir;
        bool ok = true;
        {
            const QString ini = dir.filePath("clickmeter.ini");
            // The unnamed stream is closed at the end of this statement, so the file is complete
            // before the window reads it.
            std::ofstream(ini.toStdString()) << "[Settings]\nAcqTime = 100\nShowParticleType = true\n"
                                                "ShowParticleNames = true\nFrameMax = 6\nColorMap = 1\n";
            PluginClickmeter::MainWindow w(nullptr, core());
            w.setSettingsFile(ini);
            w.initialize();
            w.showView(true);
            // As maximised on a screen of 1100 x 900 (the X server of the shots has no window
            // manager that would maximise it).
            w.resize(1100, 900);
            zv::IMpxFrame* f = particleFrame();
            w.processFrame(f);
            // The frame is gone before the picture is taken, so the window has to paint from what
            // processFrame took out of it.
            f->destroy();
            // &= evaluates its right side even when ok is already false, so the remaining pictures
            // are still attempted.
            ok &= save(&w, out + "/clickmeter_viewer.png");
        }
        {
            auto* w = new PluginRateboard::MainWindow(nullptr, core(), deviceOfType(ZV_DEVTYPE_MPX2), nullptr);
            w->show();
            // Seconds since the epoch with a millisecond fraction.
            const double now = double(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()) / 1000.0;
            // Ninety points two seconds apart, oldest first, from now - 180 to now - 2. The first
            // curve swings 20 percent around 65536, the second between 20 and 40.
            for (int i = 0; i < 90; ++i)
                w->onUpdatePlots(now - 180 + 2 * i, 65536 * (1.0 + 0.2 * std::sin(i / 7.0)),
                                 30 + 10 * std::cos(i / 5.0));
            ok &= save(w, out + "/rateboard_window.png");
            delete w;
        }
        {
            const QString ini = dir.filePath("quicklook.ini");
            std::ofstream(ini.toStdString()) << "[Settings]\nAcqTime = 100\nAutorange = 1\n";
            PluginQuicklook::MainWindow w(nullptr, core());
            w.setSettingsFile(ini);
            w.initialize();
            w.showView(true);
            zv::IMpxFrame* f = core()->dataMgr()->createFrame(256, 256, ZV_FRAMETYPE_I16);
            int16_t* v = f->dataI16();
            // A disc of radius 90 around (128, 100) on a background of 5. Its values rise from
            // left to right: 50 + 39 / 4 = 59 at the left edge, 50 + 217 / 4 = 104 at the right.
            for (int y = 0; y < 256; ++y)
                for (int x = 0; x < 256; ++x)
                    v[y * 256 + x] = int16_t(std::hypot(x - 128, y - 100) < 90 ? 50 + x / 4 : 5);
            w.processFrame(f);
            f->destroy();
            ok &= save(&w, out + "/quicklook_preview.png");
        }
        return ok ? 0 : 1;
    });
}
