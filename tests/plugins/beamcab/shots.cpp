// A screenshot of the X-ray box panel for a person to look at (run under an X server): the
// panel the core-menu item "XRay Box" opens, on the four cabinet motors and an X-ray source
// plugged in by the program, after one refresh of the read-outs, and once more after a typed
// voltage was refused. Usage: beamcab_shots <dir>.
#include <QLineEdit>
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
    return shotsMain(argc, argv, [](const std::string& out) {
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
        if (windows.empty()) {
            fprintf(stderr, "no panel\n");
            return 1;
        }
        auto* panel = static_cast<PluginBeamcab::MainWindow*>(windows.front());
        panel->onRefresh();
        spin(300);
        panel->grab().save(QString::fromStdString(out + "/beamcab.png"));
        // A typed voltage that is not a number: refused in the panel, its reason in the status bar.
        auto* voltage = panel->findChild<QLineEdit*>("edXrayV");
        if (voltage) {
            voltage->setText("nan");
            QMetaObject::invokeMethod(panel, "on_edXrayV_editingFinished");
            spin(100);
            panel->grab().save(QString::fromStdString(out + "/beamcab_refused.png"));
        }
        // Ended with the plug-in, while its motors are still there.
        panel->hide();
        return 0;
    });
}
