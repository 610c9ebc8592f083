// A screenshot of the equalization window for a person to look at (run under an X server):
// the window the Timepix3 (or, with "mpx2", "tpx2" or "mpx3", the Timepix, Timepix2 or
// Medipix3) device's menu item "Equalization" opens, after a run on the simulated device whose
// pixels answer by the simulator's threshold model.
// Usage: equalization_shots <dir> [mpx2|tpx2|mpx3].
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cstdio>
#include <string>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSpinBox>

#include "eqhost.h"
#include "iequalization.h"
#include "simhwlib/simcontrol.h"
#include "simmpx2dev.h"
#include "simmpx3dev.h"
#include "simtpx2dev.h"
#include "simtpx3dev.h"
#include "zv/IDevMpx2.h"
#include "zv/IZvPlugin.h"

using namespace eqtest;

// shotsMain passes its own argv[1] to the lambda as out and calls it once the core runs, so the
// lambda's return value becomes the exit code.
int main(int argc, char** argv)
{
    return shotsMain(argc, argv, [&](const std::string& out) {
        // A kind matching none of the three names leaves all flags false, so every choice below
        // falls through to Timepix3.
        const std::string kind = argc > 2 ? argv[2] : "tpx3";
        const bool mpx2 = kind == "mpx2", tpx2 = kind == "tpx2", mpx3 = kind == "mpx3";
        zv::IDev* device = deviceOfType(mpx2   ? ZV_DEVTYPE_MPX2
                                        : tpx2 ? ZV_DEVTYPE_TPX2
                                        : mpx3 ? ZV_DEVTYPE_MPX3
                                               : ZV_DEVTYPE_TPX3);
        const zv::IMenuItem* item = menuEntry(device, "Equalization");
        // menuEntry returns null for a null device too, so this check covers a missing device as
        // well as a missing entry, and device can be dereferenced after it.
        if (!item) {
            fprintf(stderr, "no menu item\n");
            return 1;
        }
        // The threshold model must be on the simulated chips before the run starts, since the run
        // measures the answers it gives. When a cast yields null the model is skipped and the rest
        // goes on.
        simhw::ISimDev* sim = simhw::control(device->privateInterface());
        if (mpx2) {
            if (auto* chips = sim ? dynamic_cast<simhw::SimMpx2Dev*>(sim->hwDevice()) : nullptr) {
                simhw::Mpx2ThresholdModel model;
                model.digitalFailures = 20;
                chips->setThresholdModel(model);
            }
            // The scan writes a DAC for each threshold step, so a delay after every write would
            // add up against the two-minute wait below.
            if (auto* timepix = dynamic_cast<zv::IDevMpx2*>(device))
                timepix->setAfterSetDacDelay(0.0);
        } else if (mpx3) {
            if (auto* chips = sim ? dynamic_cast<simhw::SimMpx3Dev*>(sim->hwDevice()) : nullptr)
                chips->setThresholdModel(simhw::Mpx3ThresholdModel{});
        } else if (tpx2) {
            if (auto* chips = sim ? dynamic_cast<simhw::SimTpx2Dev*>(sim->hwDevice()) : nullptr) {
                simhw::Tpx2ThresholdModel model;
                model.digitalFailures = 20;
                chips->setThresholdModel(model);
            }
        } else if (auto* chips = sim ? dynamic_cast<simhw::SimTpx3Dev*>(sim->hwDevice()) : nullptr) {
            chips->setThresholdModel(simhw::Tpx3ThresholdModel{});
        }
        item->callFunc();
        const char* formClass = mpx2   ? "PluginEqualization::EqMpx2Form"
                                : tpx2 ? "PluginEqualization::EqTpx2Form"
                                : mpx3 ? "PluginEqualization::EqMpx3Form"
                                       : "PluginEqualization::EqTpx3Form";
        // The lookup follows the menu call without a wait, so the entry has to create its window
        // before callFunc returns.
        std::vector<QWidget*> forms = windowsOfClass(formClass);
        if (forms.size() != 1) {
            fprintf(stderr, "%zu windows\n", forms.size());
            return 1;
        }
        QWidget* form = forms[0];
        form->move(20, 20);
        // findChild matches object name and type together, so a control renamed or given another
        // class in the form must be changed here too.
        form->findChild<QSpinBox*>("sbSpacing")->setValue(2);
        if (mpx3) {
            // The model's positions: the target below those with adjustment 26, frames summed to
            // pass the threshold level.
            form->findChild<QSpinBox*>("sbEqTarget")->setValue(25);
            // From lies above To here: 120 down to 0 with a step of 2 spans 60 steps.
            form->findChild<QSpinBox*>("sbFrom")->setValue(120);
            form->findChild<QSpinBox*>("sbTo")->setValue(0);
            form->findChild<QSpinBox*>("sbStep")->setValue(2);
            form->findChild<QSpinBox*>("sbAcqCount")->setValue(3);
            form->findChild<QSpinBox*>("sbLoops")->setValue(2);
            form->findChild<QCheckBox*>("chbOptimizeDacDisc")->setChecked(true);
        }
        if (mpx2 || tpx2)
            form->findChild<QSpinBox*>("sbStep")->setValue(2);
        if (tpx2)
            form->findChild<QCheckBox*>("chbMaskNotFound")->setChecked(true);
        if (mpx2) {
            form->findChild<QSpinBox*>("sbThaAcqCount")->setValue(2);
            form->findChild<QDoubleSpinBox*>("sbThaAcqTime")->setValue(0.001);
            form->findChild<QSpinBox*>("sbThaRepeat")->setValue(3);
        }
        // A QDoubleSpinBox rounds to its decimals, so sbTime needs at least four of them to keep
        // 0.0001.
        form->findChild<QDoubleSpinBox*>("sbTime")->setValue(0.0001);
        zv::IPlugin* plugin = core()->plugin("equalization");
        auto* eq = plugin ? static_cast<IEqualization*>(plugin->privateInterface()) : nullptr;
        if (mpx3) {
            // Its script operations are the base window's: the button starts it.
            auto* start = form->findChild<QPushButton*>("btStart");
            start->click();
            // An enabled button counts as the end of the run, which relies on the click having
            // disabled it before the first check.
            waitUntil([&] { return start->isEnabled(); }, 120000);
        } else if (eq) {
            eq->start(device);
            // Waiting for the run to begin keeps the next wait from taking a run not yet started
            // for a finished one. Neither result is checked: after a timeout, or without the
            // plug-in, the pictures show the window as it is then.
            waitUntil([&] { return eq->isRunning(device); }, 5000);
            waitUntil([&] { return !eq->isRunning(device); }, 120000);
        }
        // Events go on for half a second so that pending updates and repaints reach the window
        // before it is captured.
        spin(500);
        // With out "/tmp/p", "tpx2" gives "/tmp/p/equalization_tpx2_window.png" and
        // "/tmp/p/equalization_tpx2_screen.png"; Timepix3 names carry no family suffix.
        const std::string prefix =
            out + (mpx2 ? "/equalization_mpx2" : tpx2 ? "/equalization_tpx2" : mpx3 ? "/equalization_mpx3" : "/equalization");
        form->grab().save(QString::fromStdString(prefix + "_window.png"));
        // grab() renders the form alone, while window id 0 captures the whole screen, including
        // whatever covers the form.
        QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(prefix + "_screen.png"));
        printf("window %dx%d visible %d\n", form->width(), form->height(), form->isVisible() ? 1 : 0);
        return 0;
    });
}
