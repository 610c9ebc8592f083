#include "healthwatch.h"

namespace PluginHealthwatch {

namespace {
// No device-class filter: the template's initialisation offers the window to every device.
Healthwatch plugin;
} // namespace

} // namespace PluginHealthwatch

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return static_cast<zv::IZvPlugin*>(&PluginHealthwatch::plugin);
}
