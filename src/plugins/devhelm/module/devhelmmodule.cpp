// The loadable device-control plug-in: exports only zvGetPlugin.
#include "devhelm.h"

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return &PluginDevhelm::Devhelm::instance();
}
