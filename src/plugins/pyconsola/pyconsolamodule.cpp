// The loadable scripting plug-in: the core finds it through the Plugins list of "zarvo.ini".
#include "pyconsola.h"

#include <QtGlobal>

extern "C" __attribute__((visibility("default"))) zv::IZvPlugin* zvGetPlugin()
{
    return &PluginPyconsola::instance();
}
