// The loadable measurement-manager plug-in: exports only zvGetPlugin.
#include "runbook.h"

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return &PluginRunbook::RunbookPlugin::instance();
}
