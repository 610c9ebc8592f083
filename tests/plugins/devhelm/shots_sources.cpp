// Screenshots of the bias-source and X-ray-source tabs with the simulated library's
// instruments (readings polled, an X-ray source switched on, and a field locked while the
// source holds its set call), and of the Timepix2 tab with its settings dialog.
#include <QApplication>
#include <QDoubleSpinBox>
#include <QRadioButton>
#include <QSpinBox>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "devctrltpx2.h"
#include "devviewhvsource.h"
#include "devviewtpx2.h"
#include "dlgdevstgtpx2.h"
#include "pnldevstgtpx2.h"
#include "zv/IDevTpx2.h"
#include "zv/IParam.h"
#include "devviewxray.h"
#include "simplug.h"
#include "ui_devviewhvsource.h"
#include "ui_devviewxray.h"
#include "ui_dlgdevstgtpx2.h"

using namespace PluginDevhelm;

namespace {

// Lets the window run (polls, queued signals) for ms milliseconds.
void settleSources(int ms = 300) { devhelmtest::waitUntil([] { return false; }, ms); }

} // namespace

void sourceViewShots(const std::string& out)
{
    // Declared before the views, so its destructor unplugs the instruments only after the blocks
    // holding the views have ended.
    devhelmtest::Plugged plugged;
    simhw::ISimDev* bias = plugged.add(ZV_DEVTYPE_HVSOURCE, "Bias", 7801);
    if (!bias)
        return;
    // Each list holds one entry per source: the first runs from 0 to 500 V, the second is given
    // the limits 500 and 0 the other way round.
    bias->kilovoltSetup()->minVolts = {0, 500};
    bias->kilovoltSetup()->maxVolts = {500, 0};
    // Set before the view is built, so its polls find these readings from the start.
    bias->kilovoltSetup()->senseVoltsByChannel = {499.9, 300};
    bias->kilovoltSetup()->senseMicroAmpsByChannel = {1.5, 0.02};
    {
        DevViewHvSource view(nullptr, devhelmtest::core(), bias->coreDevice());
        view.resize(640, 360);
        view.show();
        view.form()->sbVoltage1->setValue(150);
        // A longer wait than the later ones, to give the polled readings time to reach the fields.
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
            // Guards open; the held call sleeps on cv until open turns true.
            std::mutex lock;
            std::condition_variable cv;
            bool open = false;
        };
        // Shared ownership, because the callback stored in the simulated tube keeps its copy after
        // this block and its local pointer are gone.
        auto gate = std::make_shared<Gate>();
        // Holds each set call until the gate opens. The call has to run on another thread: if it
        // blocked this one, the lines that open the gate would never be reached. Once open, the
        // gate stays open and later calls pass straight through.
        tube->xraySetup()->duringSet = [gate] {
            std::unique_lock<std::mutex> hold(gate->lock);
            gate->cv.wait(hold, [&] { return gate->open; });
        };
        view.form()->btTurnOff->click();
        // Called directly, as if the user had just finished editing the voltage, so no focus
        // change is needed.
        view.on_sbVoltage_editingFinished();
        settleSources(700);
        // Has to be taken before the gate opens, while the fields are still locked.
        view.grab().save(QString::fromStdString(out + "/devhelm_xray_sending.png"));
        {
            // The flag changes under the lock, so a waiting call cannot check it, miss the
            // notification and then sleep on.
            std::lock_guard<std::mutex> hold(gate->lock);
            gate->open = true;
        }
        gate->cv.notify_all();
        // Lets the released calls finish and their results arrive while the view still exists.
        settleSources();
    }
}

void tpx2TabShots(const std::string& out)
{
    devhelmtest::Plugged plugged;
    simhw::ISimDev* sim = devhelmtest::simLibrary()->addFamilyDevice("tpx2", "SimTpx2", 7901);
    // Null when the library added no device or its core device has no Timepix2 interface.
    auto* dev = sim ? dynamic_cast<zv::IDevTpx2*>(sim->coreDevice()) : nullptr;
    if (!dev)
        return;
    // The device was added through the library and not through Plugged::add, so its serial is
    // registered here to have it unplugged at the end.
    plugged.adopt(7901);
    if (dev->parameters())
        dev->parameters()->createU16("ToAVersion", "Time-of-arrival version", 2, nullptr, 0, 0);
    // Set before the tab and the dialog are built, so both are made for a device already in this
    // mode.
    dev->setOperationMode(8);
    {
        DevViewTpx2 view(nullptr, devhelmtest::core(), dev);
        view.resize(1100, 900);
        view.show();
        // A frame of the device, so that the display and the side panels have something.
        zv::IMpxFrame* f = devhelmtest::makeFrame(256, 256, ZV_FRAMETYPE_U32, 0);
        uint32_t* v = f->dataU32();
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x)
                v[y * 256 + x] = uint32_t((x * 3 + y * 5) % 200);
        view.showFrame(f);
        // Gives back the reference this function holds; f is not used after this.
        f->decRefCount();
        view.setRange(0, 200);
        settleSources(600);
        view.grab().save(QString::fromStdString(out + "/devhelm_tpx2tab.png"));
        view.settingsPanel()->grab().save(QString::fromStdString(out + "/devhelm_pnl_devstgtpx2.png"));
    }
    bool integrated = false, depth = true;
    DlgDevStgTpx2 dialog(nullptr, dev, integrated, depth);
    dialog.show();
    settleSources();
    dialog.grab().save(QString::fromStdString(out + "/devhelm_dlgdevstgtpx2.png"));
    dialog.form()->tbTab->setCurrentIndex(1);
    settleSources();
    dialog.grab().save(QString::fromStdString(out + "/devhelm_dlgdevstgtpx2_chips.png"));
}
