// The core started in this process for the device-control tests: a temporary application
// directory with "zarvo.ini" listing the simulated hardware library (a Medipix3 device of one
// chip, unsigned 32-bit frames of 256 x 256; one of three chips; a Timepix device and a
// Timepix3 device of one chip each; a Timepix3
// device of three chips and a Medipix2 MXR device)
// and the file device. Started once for the whole test
// program; helpers wait on the GUI thread while queued signals arrive.
#pragma once

#include <string>

#include "pluginhost.h"
#include "devctrlmpx.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IZarvo.h"

namespace devhelmtest {

// The started core, or null when the start failed.
zv::IZarvo* core();
// The simulated Medipix3 device and the file device of the core.
zv::IDevMpx* simDevice();
zv::IDevMpx* fileDevice();
// The simulated Medipix3 device of three chips and the Timepix device.
zv::IDevMpx* simDevice3Chips();
zv::IDevMpx* timepixDevice();
// The simulated Timepix3 device (one chip).
zv::IDevMpx* timepix3Device();
// A Timepix3 device of three chips and a Medipix2 MXR device of one chip.
zv::IDevMpx* timepix3Device3Chips();
zv::IDevMpx* mxrDevice();
// The temporary application directory (configurations below "configs").
const std::string& appDir();

// Runs the GUI thread's events until pred holds or a bound passes (pred's last answer).
using corehost::waitUntil;

// A controller whose run is the common acquisition (with the family's test-pulse block), and
// which counts the frames it draws.
class TestCtrl : public PluginDevhelm::DevCtrlMpx
{
public:
    using DevCtrlMpx::DevCtrlMpx;
    // As every family controller does: a run still under way calls run() until it ends.
    ~TestCtrl() override { endListenersAndWorkers(); }
    void run() override { runAcquisition(mTpParams.familyBlock()); }
    void showFrame(zv::IMpxFrame* frame) override
    {
        if (frame)
            ++draws;
        DevCtrlMpx::showFrame(frame);
    }
    void setPixCfgTabsShown(bool on) { mPixCfgTabsShown = on; }
    int draws = 0;
};

// A new frame of the core's data manager (one reference, the caller's) with every pixel value.
inline zv::IMpxFrame* makeFrame(uint32_t width, uint32_t height, uint8_t type, double value)
{
    zv::IMpxFrame* f = core()->dataMgr()->createFrame(width, height, type);
    if (f)
        f->fillWithValue(value);
    return f;
}

} // namespace devhelmtest
