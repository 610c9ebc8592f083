// The DAC-scans plug-in: a "DAC Scans" item on every pixel detector (Medipix2/Timepix,
// Timepix3, Medipix3, Timepix2) opening that device's window with the analog and the
// counting DAC scan. One static object of the library.
//
// A device that goes away takes its window out of use first: its scans are aborted and waited
// for on the removing thread (the core destroys the device right after, see the window's
// stopForRemoval), then the window is deleted later.
#pragma once

#include "mainwindow.h"
#include "multidevplugin.h"

namespace PluginBiassweep {

class Biassweep : public MultiDevPlugin<MainWindow>
{
public:
    Biassweep();

    int initialize(zv::IZarvo* core) override;
    int onClose() override;
    // A window for a pixel detector only; null (nothing made) for any other device, which
    // may carry the item when it appeared after the start.
    MainWindow* createViewAndAdd(zv::IDev* device) override;
};

extern Biassweep biassweep;

} // namespace PluginBiassweep
