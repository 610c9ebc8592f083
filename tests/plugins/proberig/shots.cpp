// A screenshot of the Timepix3 device-test window for a person to look at (run under an X
// server): a check file loaded and a run of the digital test on the simulated Timepix3 with
// three broken pixels. Usage: proberig_shots <dir>.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "eqhost.h"
#include "proberigtpx3form.h"
#include "simhwlib/simcontrol.h"
#include "simtpx3dev.h"
#include "ui_proberigtpx3form.h"

using namespace eqtest;

// Drives the device-test window through two runs on the simulated chip and saves a picture of the
// window after each. The test folder, the application, the core and the window are set up in that
// order and taken down in reverse, with nested blocks setting the lifetimes. Broken pixels are set
// directly on the simulated device, while the window is worked through its own widgets. The exit
// code is 0 only when both pictures were saved, 2 for a missing argument and 1 for the rest.
int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    if (!makeTestDir())
        return 1;
    // Stays 1 until a picture is saved, so a missing device or a run that times out also ends with
    // a failure code.
    int result = 1;
    {
        QApplication app(argc, argv);
        const std::string failed = startCore();
        if (!failed.empty()) {
            fprintf(stderr, "%s\n", failed.c_str());
            removeTestDir();
            return 1;
        }
        simhw::ISimHwLib* lib = simhw::controlAt(ZV_SIMHW_LIBRARY);
        simhw::ISimDev* sim = lib ? lib->device(simhw::DECLARED_FIRST_SERIAL + 2) : nullptr;
        // The cast gives null when the device at this serial is not the simulated Timepix3; both
        // runs are then skipped.
        auto* chips = sim ? dynamic_cast<simhw::SimTpx3Dev*>(sim->hwDevice()) : nullptr;
        zv::IDev* device = deviceOfType(ZV_DEVTYPE_TPX3);
        if (chips && device) {
            // Three broken pixels give 3 bad and 65533 good, each one off the 2 and 65534 expected
            // by the check file, which is less than its interval of 2.
            chips->brokenPixels = {1000, 30000, 50000};
            const std::string check = configsDir() + "/check.json";
            // The temporary stream closes at the end of this statement, so the file is complete
            // before the window loads it.
            std::ofstream(check) << R"({"DIGTEST": {"intervals": {"countBadPixels": 2, "countGoodPixels": 2},
                "results": {"countBadPixels": 2, "countGoodPixels": 65534}, "settings": {"maxCountBadPixels": 10}}})";
            {
                // Lives in a block of its own so that it is destroyed before the core exits.
                PluginProberig::ProberigTpx3Form window(nullptr, core());
                window.init(device);
                Ui_ProberigTpx3Form* ui = window.form();
                window.resize(1100, 560);
                window.show();
                ui->chkCheckFile->setChecked(true);
                ui->leCheckFile->setText(QString::fromStdString(check));
                ui->btCheckLoad->click();
                ui->btStart->click();
                if (waitUntil([&] { return !window.intfIsRunning(); }, 20000)) {
                    spin(500);
                    const std::string file = out + "/proberig_tpx3_checked.png";
                    result = window.grab().save(QString::fromStdString(file)) ? 0 : 1;
                    printf("%s\n", file.c_str());
                }
                // A reference run saved with its frame, then a run with as many bad pixels
                // elsewhere whose results go to a folder that does not exist.
                ui->chkCheckFile->setChecked(false);
                ui->chkOutFile->setChecked(true);
                const std::string reference = configsDir() + "/reference.json";
                ui->leOutFile->setText(QString::fromStdString(reference));
                // QLineEdit emits editingFinished only on user input, not on setText, so it is
                // emitted by hand.
                emit ui->leOutFile->editingFinished();
                ui->btStart->click();
                // The run has to end before its saved results are loaded as the check file below.
                waitUntil([&] { return !window.intfIsRunning(); }, 20000);
                ui->chkCheckFile->setChecked(true);
                ui->leCheckFile->setText(QString::fromStdString(reference));
                ui->btCheckLoad->click();
                // Still three bad pixels, so both counts equal the reference and only the frame
                // differs.
                chips->brokenPixels = {2000, 31000, 52000};
                ui->leOutFile->setText(QString::fromStdString(configsDir() + "/missing/out.json"));
                emit ui->leOutFile->editingFinished();
                ui->btStart->click();
                // The second picture is taken only if the first was saved, so its own outcome can
                // replace the result.
                if (result == 0 && waitUntil([&] { return !window.intfIsRunning(); }, 20000)) {
                    spin(500);
                    const std::string file = out + "/proberig_tpx3_frame_output.png";
                    result = window.grab().save(QString::fromStdString(file)) ? 0 : 1;
                    printf("%s\n", file.c_str());
                }
            }
            chips->brokenPixels.clear();
        }
        exitCore();
    }
    removeTestDir();
    return result;
}
