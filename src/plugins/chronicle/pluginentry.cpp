// The entry the core looks up in the loaded library.
#include "chronicle.h"

#define CHRONICLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
PluginChronicle::Chronicle plugin;
}

CHRONICLE_EXPORT zv::IZvPlugin* zvGetPlugin()
{
    return &plugin;
}
