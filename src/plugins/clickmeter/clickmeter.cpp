// The particle-viewer plug-in: once loaded it opens the viewer window on the first
// Medipix2-class device. One static object of the library, returned by zvGetPlugin.
#include "mainwindow.h"
#include "takeoverplugin.h"

namespace {
TakeoverPlugin<PluginClickmeter::MainWindow> clickmeter(
    "clickmeter", "Plugin that shows image from the detectors and make sounds like geiger counter");
} // namespace

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin() { return &clickmeter; }
