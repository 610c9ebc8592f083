// The core started in this process for the measurement-utilities tests, with the GUI
// services object of the program handed to it: a temporary application directory whose
// "zarvo.ini" lists the simulated hardware library (a Timepix, a Timepix3, a Timepix2, a
// Timepix with a TDI mode, "SimTdi", and a Medipix3) and the file device. Started once for the
// test program, offscreen; HOME and the Qt settings live in the temporary directory too.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pluginhost.h"
#include "zv/IDev.h"
#include "zv/IZarvo.h"

namespace hstest {

bool makeTestDir();
std::string startCore();
void exitCore();
void removeTestDir();
zv::IZarvo* core();
// The first device of the core with that device type, or null.
zv::IDev* deviceOfType(int type);
// The first device whose name begins with the text, or null.
zv::IDev* deviceNamed(const std::string& name);
// The test program's temporary folder; every test makes its own folder below it.
std::string testDir();
std::string configsDir();
// A fresh folder below the test folder, named after the running test.
std::string freshDir();

// Waits that keep the GUI thread's events running (bounded).
using corehost::spin;
using corehost::waitUntil;

} // namespace hstest
