// The loadable education-view plug-in: exports only zvGetPlugin.
#include "tutorlens.h"

static PluginTutorlens::Tutorlens gTutorlens;

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin() { return &gTutorlens; }
