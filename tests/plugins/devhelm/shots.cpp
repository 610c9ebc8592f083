// Screenshots of the controller's frame display for a person to look at (run under an X
// server): a frame with sub-frame tabs, one normalised by time with the statistics region and
// a selection, and the mask matrix of the simulated device. Usage: devhelm_shots <dir>.
#include <QApplication>
#include <QTabBar>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>
#include <string>

#include "devhelmhost.h"
#include "qmpxframe.h"
#include "zv/IMpxPixCfg.h"
#include "zvcore.h"

namespace devhelmtest {
zv::IZarvo* startCoreForShots(const char* dir);
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const std::string out = argc > 1 ? argv[1] : ".";
    zv::IZarvo* core = devhelmtest::startCoreForShots((out + "/shotcore").c_str());
    if (!core)
        return 1;
    {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* tabs = new QTabBar;
    auto* frame = new QMpxFrame;
    layout->addWidget(tabs);
    layout->addWidget(frame, 1);
    window.resize(520, 560);
    devhelmtest::TestCtrl ctrl(core, devhelmtest::simDevice(), frame, tabs);
    window.show();

    // A frame with two sub-frames: a gradient and a ring.
    zv::IMpxFrame* f = devhelmtest::makeFrame(256, 256, ZV_FRAMETYPE_U32, 0);
    const char* names[] = {"Gradient", "Ring"};
    for (int k = 0; k < 2; ++k) {
        zv::IMpxFrame* s = f->addSubFrame(names[k]);
        s->init(256, 256, ZV_FRAMETYPE_U32);
        uint32_t* v = s->dataU32();
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x)
                v[x + 256 * y] = k == 0 ? uint32_t(x + 2 * y) : uint32_t(400 * std::exp(-std::pow(std::hypot(x - 128, y - 64) - 50, 2) / 50));
    }
    frame->setRange(0, 800);
    ctrl.setFrame(f);
    for (int i = 0; i < 10; ++i)
        QApplication::processEvents();
    window.grab().save(QString::fromStdString(out + "/devhelm_subframes.png"));
    tabs->setCurrentIndex(1);
    frame->setRange(0, 400);
    for (int i = 0; i < 10; ++i)
        QApplication::processEvents();
    window.grab().save(QString::fromStdString(out + "/devhelm_ring.png"));

    // The mask matrix with a masked column and a masked rectangle.
    zv::IMpxPixCfg* cfg = devhelmtest::simDevice()->pixCfg();
    cfg->maskAll(false);
    cfg->maskColumn(40, true);
    cfg->maskRect(150, 20, 60, 30, true);
    ctrl.setPixCfgTabsShown(true);
    frame->setRange(0, 1);
    ctrl.onCurrentTabChanged(PluginDevhelm::DevCtrlMpx::PixCfgMask);
    for (int i = 0; i < 10; ++i)
        QApplication::processEvents();
    window.grab().save(QString::fromStdString(out + "/devhelm_mask.png"));
    ctrl.onCurrentTabChanged(0);
    }
    zvExit(0);
    return 0;
}
