// The live-preview plug-in: once loaded it opens the preview window on the first
// Medipix2-class device. One static object of the library, returned by zvGetPlugin.
#include "mainwindow.h"
#include "takeoverplugin.h"

namespace {
TakeoverPlugin<PluginQuicklook::MainWindow> quicklook("quicklook", "Plugin that shows just live preview from detector");
} // namespace

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin() { return &quicklook; }
