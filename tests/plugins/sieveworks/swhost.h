// The core started in this process for the image-filter tests, with the GUI services object
// of the program handed to it: a temporary application directory whose "zarvo.ini" lists the
// simulated hardware library (a Timepix, a Medipix3 and a motor), the file device and the
// image-filter plug-in. Started once per test program, offscreen. The flat-field filter's
// messages go to the splash text only, so the GUI object records every splash text.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>
#include <string>
#include <vector>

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

inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Runs fn on a thread of its own while the GUI thread keeps handling events (bounded).
bool offGuiThread(const std::function<void()>& fn, int timeoutMs = 10000);

} // namespace swtest
