// A core of the test program that loads one plug-in with the program's GUI services object
// and no hardware library (offscreen): for plug-ins whose tests need no devices. Needs the
// GUI services library and the test application of tests/app.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "pluginhost.h"
#include "gui.h"
#include "guitest.h"
#include "zvcore.h"

namespace corehost {

struct GuiCoreStart {
    // The mkdtemp pattern of the test folder, the program name the core is started as and
    // the plug-in's library.
    const char* pattern = nullptr;
    const char* program = nullptr;
    const char* plugin = nullptr;
    bool fileDevice = false;
    // A "tmp" of the test folder as TMPDIR, the system's temporary location of the process.
    bool ownTmp = false;
};

// Makes the test folder (HOME below it), then starts the core there with a new GUI services
// object handed over: *dir, *core and *gui are what was made; "" or a note of what failed.
inline std::string startGuiCore(const GuiCoreStart& s, std::string* dir, zv::IZarvo** core, ZarvoPro::GUI** gui)
{
    *dir = makeTestDir(s.pattern, false);
    if (dir->empty())
        return "no temporary folder";
    if (s.ownTmp) {
        std::filesystem::create_directories(*dir + "/tmp");
        setenv("TMPDIR", (*dir + "/tmp").c_str(), 1);
    }
    CoreIni ini;
    ini.fileDevice = s.fileDevice;
    ini.hwlibs = "hwlibs/none";
    ini.plugins = s.plugin;
    ini.devMpx = false;
    return startCore(*dir, s.program, ini, core, [gui] {
        guitest::app();
        *gui = new ZarvoPro::GUI();
        (*gui)->initialize();
        zvSetGui(*gui);
    });
}

// Ends the core, destroys the GUI object's widgets (the object may outlive the application;
// it is left to the process end) and removes the test folder.
inline void endGuiCore(zv::IZarvo** core, ZarvoPro::GUI* gui, const std::string& dir)
{
    exitCore(core);
    if (gui)
        gui->destroyWidgets();
    removeDir(dir);
}

} // namespace corehost
