// The entry point through which the core's plug-in manager finds the plug-in object.
#include "quorlin.h"

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin() { return &PluginQuorlin::quorlin; }
