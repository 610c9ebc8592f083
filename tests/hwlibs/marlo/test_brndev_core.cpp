// The network readout device through the real core: a temporary "zarvo.ini" lists the
// tests-only library, which makes a device for the simulated board; the core sees a Medipix3
// device with the board's parameters, and its exit closes the device, which switches the
// chip supplies off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "brnsim.h"
#include "devhost.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx3.h"
#include "zv/IParam.h"

using namespace coretest;
using namespace devtest;

TEST(MarloCore, TypeTwentyThreeDeviceThroughTheCore)
{
    TempAppDir app;
    app.writeFile("zarvo.ini",
                  iniWithHwlibs({ZV_MARLOTEST_LIBRARY}, "LogStackTrace = false\nFileDeviceWhenNoDevs = false\n"));
    auto out = runInChild([&](Transcript& t) {
        brnsim::Board board;
        {
            std::lock_guard<std::mutex> hold(board.mu);
            board.cpu.present = true;
            board.cpu.version = "CPU 1.7";
            board.cpu.names = "Temp;U1";
            board.cpu.values = "30;3.3";
            board.cpu.deviceInfo = "biasVer=CDBM v1.0;biasMinV=0;biasMaxV=150";
            board.channels[1].chips = 0;
            for (int c = 2; c < 5; ++c)
                board.channels[size_t(c)].chips = 0;
        }
        const std::string boards = "127.0.0.1:" + std::to_string(board.commandPort()) + ":" +
                                   std::to_string(board.dataPort()) + ":7:23,127.0.0.1:1:1:8:23";
        setenv("ZVMARLO_BOARDS", boards.c_str(), 1);
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        t.addf("devices %u", zarvo->deviceCount());
        for (uint32_t d = 0; d < zarvo->deviceCount(); ++d) {
            zv::IDev* dev = zarvo->device(d);
            auto* mpx = dynamic_cast<zv::IDevMpx*>(dev);
            zv::_DevInfo info{};
            dev->deviceInfo(&info);
            t.addf("%u: type %d mpx3 %d chips %u chip type %u name %s hw %d serial %u", d, dev->deviceType(),
                   dynamic_cast<zv::IDevMpx3*>(dev) != nullptr, mpx ? mpx->chipCount() : 0,
                   mpx ? mpx->chipType() : 0, info.name, info.type, info.serial);
            zv::IParamMgr* params = dev->parameters();
            for (const char* name : {"HwLibVer", "FirmwareCpu", "DeviceSerial", "Temp"}) {
                zv::IParam* p = params ? params->get(name) : nullptr;
                t.addf("   %s = %s", name, p ? p->getString().c_str() : "(none)");
            }
        }
        core.exit(0);
        std::lock_guard<std::mutex> hold(board.mu);
        std::string power;
        for (int r : board.cpu.powerRequests)
            power += " " + std::to_string(r);
        t.add("power" + power);
    });
    EXPECT_EQ(out, (std::vector<std::string>{
                       "start 0",
                       "devices 1",
                       "0: type 2 mpx3 1 chips 1 chip type 3 name Brennor hw 23 serial 7",
                       "   HwLibVer = Version 1.0 (Aug 31 2025)",
                       "   FirmwareCpu = CPU 1.7",
                       "   DeviceSerial = 007",
                       "   Temp = 30",
                       "power 3 4",
                   }));
}
