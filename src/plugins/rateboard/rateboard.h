// The count-rate plug-in: a "Cluster Count Rates" item on every Medipix2-class device that
// opens the device's rate window. One static object of the library. A device of another kind
// that appears later also carries the item (the template gives it to every new device), but
// no window is made for it. A device that goes away takes its window's frame handling with
// it first (the window's stopForRemoval); the window is deleted later.
#pragma once

#include "mainwindow.h"
#include "multidevplugin.h"

namespace PluginRateboard {

class Rateboard : public MultiDevPlugin<MainWindow>
{
public:
    Rateboard();

    int initialize(zv::IZarvo* core) override;
    int onClose() override;
    MainWindow* createViewAndAdd(zv::IDev* device) override;
};

} // namespace PluginRateboard
