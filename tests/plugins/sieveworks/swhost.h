// The core started in this process for the image-filter tests, with the GUI services object
// of the program handed to it: a temporary application directory whose "zarvo.ini" lists the
// simulated hardware library (a Timepix, a Medipix3 and a motor), the file device and the
// image-filter plug-in. Started once per test program, offscreen. The flat-field filter's
// messages go to the splash text only, so the GUI object records every splash text.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pluginhost.h"
#include "zv/IDataFilter.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IGUI.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"

namespace swtest {

bool makeTestDir();
// Starts the core there: "" or a note of what failed.
std::string startCore();
void removeTestDir();
zv::IZarvo* core();
void exitCore();
zv::IGUI* gui();
std::string testDir();
std::string configsDir();
// A fresh folder below the test folder for one test's files.
std::string freshDir(const std::string& name);
std::vector<zv::IDev*> devices();
zv::IDevMpx* pixelDevice(int type);
zv::IDev* deviceOfType(int type);

// Splash texts shown since the last clear, and whether one holds the text.
std::vector<std::string> splashTexts();
void clearSplashTexts();
bool splashHas(const std::string& text);

// A frame of the core's data manager with these values (caller releases it).
zv::IMpxFrame* makeFrame(uint32_t width, uint32_t height, const std::vector<double>& values,
                         uint8_t type = ZV_FRAMETYPE_DOUBLE);
std::vector<double> valuesOf(zv::IMpxFrame* frame);

// Waits that keep the GUI thread's events running (bounded), and work run off the GUI thread.
using corehost::offGuiThread;
using corehost::waitUntil;

} // namespace swtest
