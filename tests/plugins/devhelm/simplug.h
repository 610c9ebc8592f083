// Devices of the simulated hardware library plugged into the core of the test program for one
// test, and unplugged again at its end (the unplug runs on a thread of its own while the GUI
// thread keeps handling events, since the window removes the device's view on it).
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "devhelmhost.h"
#include "simhwlib/simcontrol.h"
#include "zv/IDevMotor.h"
#include "zv/IHwLib.h"

namespace devhelmtest {

// The simulated library the core loaded (the same file is the same object).
inline simhw::ISimHwLib* simLibrary()
{
    static simhw::ISimHwLib* lib = simhw::controlAt(ZV_SIMHW_LIBRARY);
    return lib;
}

// Runs fn on a thread of its own while the GUI thread keeps handling events: an unplug
// waits for the window on the GUI thread.
inline void offGuiThread(const std::function<void()>& fn)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        fn();
        done = true;
    });
    waitUntil([&] { return done.load(); });
    worker.join();
    // The wait may see the end before it ran what fn posted last (a view of a device that came).
    QCoreApplication::sendPostedEvents();
}

// Devices plugged into the core for one test, unplugged again at its end.
class Plugged
{
public:
    ~Plugged()
    {
        for (uint32_t serial : serials)
            unplug(serial);
    }
    // A device plugged in by other means, unplugged at the end like the others.
    void adopt(uint32_t serial) { serials.push_back(serial); }
    simhw::ISimDev* add(int type, const char* name, uint32_t serial)
    {
        simhw::ISimDev* sim = simLibrary()->addDevice(type, name, serial);
        if (sim)
            serials.push_back(serial);
        return sim;
    }
    // A device that the core finds at its next refresh of the devices, made with the
    // hardware type code infoType.
    simhw::ISimDev* addOnRefresh(int type, const char* name, uint32_t serial, uint32_t infoType)
    {
        simhw::ISimDev* sim = simLibrary()->addDeviceOnRefresh(type, name, serial);
        if (!sim)
            return nullptr;
        sim->setInfoType(infoType);
        serials.push_back(serial);
        core()->refreshDevices();
        return sim;
    }
    // A motor named name; its core device.
    zv::IDevMotor* motor(const char* name, uint32_t serial, simhw::ISimDev** sim = nullptr)
    {
        simhw::ISimDev* dev = add(ZV_DEVTYPE_MOTOR, name, serial);
        dev->motorSetup()->name = name;
        if (sim)
            *sim = dev;
        return dynamic_cast<zv::IDevMotor*>(dev->coreDevice());
    }
    void unplug(uint32_t serial)
    {
        auto it = std::find(serials.begin(), serials.end(), serial);
        if (it == serials.end())
            return;
        serials.erase(it);
        offGuiThread([&] { simLibrary()->unplug(serial); });
    }

private:
    std::vector<uint32_t> serials;
};

} // namespace devhelmtest
