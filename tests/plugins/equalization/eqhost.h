// The core started in this process for the equalization tests, with the GUI services object
// of the program handed to it: a temporary application directory whose "zarvo.ini" lists the
// simulated hardware library (a Timepix, a Medipix3, a Timepix3 and a Timepix2 device, a bias
// source and a motor), the file device and the equalization plug-in (or the one a test program
// names in ZV_HOST_PLUGIN). Started once for the test program, offscreen; helpers run the GUI
// thread's events while waiting. At run time ZV_HOST_DEVICES replaces the list of simulated
// devices (and leaves the file device out) and ZV_HOST_NO_GUI (any value) leaves the GUI services out.
#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "pluginhost.h"
#include "zv/IDev.h"
#include "zv/IGUI.h"
#include "zv/IMenuItem.h"
#include "zv/IZarvo.h"

namespace eqtest {

// The test program's folder (HOME and XDG_CONFIG_HOME below it), made before the Qt
// application; false when it cannot be made.
bool makeTestDir();
// Starts the core there with the GUI services object: "" or a note of what failed.
std::string startCore();
void removeTestDir();
zv::IZarvo* core();
// Ends the core (plug-ins closed and unloaded) on the calling thread; core() is null after.
void exitCore();
// Ends the core as the program does: its managers and plug-ins stay loaded to the process end
// (a run the exit gave up on may still be inside a hardware library then).
void exitCoreAsTheProgramDoes();
zv::IGUI* gui();
// The first device of the core with that device type, or null.
zv::IDev* deviceOfType(int type);
// Every device of the core, in its order.
std::vector<zv::IDev*> devices();
// The configurations directory of the core.
std::string configsDir();

// Waits that keep the GUI thread's events running (bounded), and work run off the GUI thread.
using corehost::offGuiThread;
using corehost::spin;
using corehost::waitUntil;

// The direct entry of the device's own menu with that name, or null.
const zv::IMenuItem* menuEntry(zv::IDev* device, const char* name);
// The direct entry of the menu below root with that name, or null (also for a null root).
const zv::IMenuItem* childEntry(zv::IMenuItem* root, const char* name);

// Top-level widgets of class className or of a class derived from it.
std::vector<QWidget*> windowsOfClass(const char* className);

// The first window of class className after the device's menu entry with that name was
// called; null (and a line on stderr) when there is no such entry or window.
QWidget* openMenuWindow(zv::IDev* device, const char* entry, const char* className);

// The frame of a screenshot program ("<program> <dir>"): the test folder, the application and
// the core, then shoot with the folder for the pictures on the GUI thread, then the core ended
// and the test folder removed. shoot's result; 2 for a wrong call, 1 when the core did not
// start.
int shotsMain(int argc, char** argv, const std::function<int(const std::string& out)>& shoot);

} // namespace eqtest
