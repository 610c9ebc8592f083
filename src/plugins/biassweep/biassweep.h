// The DAC-scans plug-in: a "DAC Scans" item on every pixel detector (Medipix2/Timepix,
// Timepix3, Medipix3, Timepix2) opening that device's window with the analog and the
// counting DAC scan. One static object of the library.
#pragma once

#include "mainwindow.h"
#include "multidevplugin.h"

namespace PluginBiassweep {

class Biassweep : public MultiDevPlugin<MainWindow>
{
public:
    Biassweep();

    int initialize(zv::IZarvo* core) override;
    // A window for a pixel detector only; null (nothing made) for any other device, which
    // may carry the item when it appeared after the start.
    MainWindow* createViewAndAdd(zv::IDev* device) override;
};

extern Biassweep biassweep;

} // namespace PluginBiassweep
