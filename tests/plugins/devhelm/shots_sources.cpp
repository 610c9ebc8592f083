// Screenshots of the bias-source and X-ray-source tabs with the simulated library's
// instruments: readings polled, an X-ray source switched on, and a field locked while the
// source holds its set call.
#include <QApplication>
#include <QDoubleSpinBox>
#include <QRadioButton>
#include <QSpinBox>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "devviewhvsource.h"
#include "devviewxray.h"
#include "simplug.h"
#include "ui_devviewhvsource.h"
#include "ui_devviewxray.h"

using namespace PluginDevhelm;

namespace {

// Lets the window run (polls, queued signals) for ms milliseconds.
void settleSources(int ms = 300) { devhelmtest::waitUntil([] { return false; }, ms); }

} // namespace

void sourceViewShots(const std::string& out)
{
    devhelmtest::Plugged plugged;
    simhw::ISimDev* bias = plugged.add(ZV_DEVTYPE_HVSOURCE, "Bias", 7801);
    if (!bias)
        return;
    bias->kilovoltSetup()->minVolts = {0, 500};
    bias->kilovoltSetup()->maxVolts = {500, 0};
    bias->kilovoltSetup()->senseVoltsByChannel = {499.9, 300};
    bias->kilovoltSetup()->senseMicroAmpsByChannel = {1.5, 0.02};
    {
        DevViewHvSource view(nullptr, devhelmtest::core(), bias->coreDevice());
        view.resize(640, 360);
        view.show();
        view.form()->sbVoltage1->setValue(150);
        settleSources(1200);
        view.grab().save(QString::fromStdString(out + "/devhelm_hvsource.png"));
        view.form()->rbSource2->click();
        settleSources();
        view.grab().save(QString::fromStdString(out + "/devhelm_hvsource_source2.png"));
    }

    simhw::ISimDev* tube = plugged.add(ZV_DEVTYPE_XRAY, "Tube", 7802);
    tube->xraySetup()->voltageMonitor = 39.987654;
    tube->xraySetup()->currentMonitor = 99.5;
    {
        DevViewXray view(nullptr, devhelmtest::core(), tube->coreDevice());
        view.resize(760, 360);
        view.show();
        view.form()->btTurnOn->click();
        settleSources(700);
        view.grab().save(QString::fromStdString(out + "/devhelm_xray_on.png"));
        // A set call the source holds: both fields locked and yellow.
        struct Gate {
            std::mutex lock;
            std::condition_variable cv;
            bool open = false;
        };
        auto gate = std::make_shared<Gate>();
        tube->xraySetup()->duringSet = [gate] {
            std::unique_lock<std::mutex> hold(gate->lock);
            gate->cv.wait(hold, [&] { return gate->open; });
        };
        view.form()->btTurnOff->click();
        view.on_sbVoltage_editingFinished();
        settleSources(700);
        view.grab().save(QString::fromStdString(out + "/devhelm_xray_sending.png"));
        {
            std::lock_guard<std::mutex> hold(gate->lock);
            gate->open = true;
        }
        gate->cv.notify_all();
        settleSources();
    }
}
