// The core started in this process for the education tests: a temporary application
// directory (also HOME, so the file dialogs' remembered folders land there) whose "zarvo.ini"
// lists the simulated hardware library with a Timepix device and a Timepix3 device of one
// chip each. Started once for the test program, offscreen.
#pragma once

#include <string>

#include "pluginhost.h"
#include "devctrlmpx.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IZarvo.h"

namespace tltest {

zv::IZarvo* core();
zv::IDevMpx* timepixDevice();
zv::IDevMpx* timepix3Device();
// The application directory; tutorlens.ini of the controller lies here.
const std::string& appDir();
// A fresh empty folder for one test, below the application directory.
std::string freshDir(const std::string& name);

// Waits that keep the GUI thread's events running (bounded).
using corehost::spin;
using corehost::waitUntil;

// A controller that lets the tests hand it frames as if they had been acquired.
class TestCtrl : public PluginTutorlens::DevCtrlMpx
{
public:
    using DevCtrlMpx::DevCtrlMpx;
    using DevCtrlMpx::processAcqFrame;
    void setMode(PluginTutorlens::MeasMode mode) { mMeasMode = mode; }
    double frameTime() const { return mFrameTime; }
    // A lock state of the test's choosing instead of the device's, announced like the
    // device's own lock changes.
    bool isDeviceLocked() const override { return forceLock ? forcedLock : DevCtrlMpx::isDeviceLocked(); }
    void setForcedLock(bool locked)
    {
        forceLock = true;
        forcedLock = locked;
        emit sigDevLockChanged();
    }
    bool forceLock = false;
    bool forcedLock = false;
    // Holds frame as the next acquired frame of a measurement of n frames and processes it.
    void feed(zv::IMpxFrame* frame, uint32_t n, bool live = false)
    {
        zv::RefData<zv::IMpxFrame> f(frame);
        {
            SyncHold hold(mFrameSync);
            mHeldFrames.push_back(f);
        }
        processAcqFrame(f, n, live);
    }
};

// A new frame of the core's data manager (the caller's reference), zero-filled.
inline zv::IMpxFrame* makeFrame(uint32_t width, uint32_t height, uint8_t type)
{
    zv::IMpxFrame* f = core()->dataMgr()->createFrame(width, height, type);
    if (f)
        f->fillWithZeros();
    return f;
}

} // namespace tltest
