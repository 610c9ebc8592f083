// A screenshot of the X-ray box panel for a person to look at (run under an X server): the
// panel the core-menu item "XRay Box" opens, on the four cabinet motors and an X-ray source
// plugged in by the program, after one refresh of the read-outs. Usage: beamcab_shots <dir>.
#include <QApplication>
#include <QPixmap>
#include <QWidget>

#include <cstdio>
#include <string>

#include "eqhost.h"
#include "mainwindow.h"
#include "simdevices.h"
#include "zv/IMenuItem.h"
#include "zv/containers.h"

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
    int result = 1;
    {
        QApplication app(argc, argv);
        const std::string failed = startCore();
        if (!failed.empty()) {
            fprintf(stderr, "%s\n", failed.c_str());
            removeTestDir();
            return 1;
        }
        simtest::Plugged plugged;
        const struct {
            const char* name;
            double position;
        } motors[] = {{"Det - Z", 152.5}, {"X axis", -12}, {"Y axis", 3.25}, {"Rtg - Z", 88}};
        uint32_t serial = 7501;
        for (const auto& m : motors)
            plugged.motor(m.name, serial++)->motorSetup()->position = m.position;
        plugged.add(ZV_DEVTYPE_XRAY, "SimXray", serial++);
        zv::PtrList<const zv::IMenuItem*> items;
        core()->zarvoMenu()->children(&items);
        for (uint32_t i = 0; i < items.size(); ++i)
            if (std::string(items.get(i)->name()) == "XRay Box")
                items.get(i)->callFunc();
        std::vector<QWidget*> windows = windowsOfClass("PluginBeamcab::MainWindow");
        if (!windows.empty()) {
            auto* panel = static_cast<PluginBeamcab::MainWindow*>(windows.front());
            panel->onRefresh();
            spin(300);
            panel->grab().save(QString::fromStdString(out + "/beamcab.png"));
            panel->hide();
            result = 0;
        } else {
            fprintf(stderr, "no panel\n");
        }
        exitCore();
    }
    removeTestDir();
    return result;
}
