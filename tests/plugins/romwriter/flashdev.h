// A network Medipix3 readout as the flasher sees it through the core's interfaces: its
// hardware type, an optional parameter list, the custom commands it was sent (with results
// to give), the device lock, the "FwFlashProgress" listeners and the firmware reversion.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "params/parammgr.h"
#include "stubdevmpx3.h"
#include "zv/containers.h"

namespace romtest {

class FlashDev : public StubDevMpx3Base {
public:
    explicit FlashDev(int hwType) : hwType(hwType) {}

    int deviceType() override { return ZV_DEVTYPE_MPX3; }
    int deviceInfo(_DevInfo* info) override
    {
        if (info) {
            *info = _DevInfo{};
            info->type = uint32_t(hwType);
        }
        return 0;
    }
    IParamMgr* parameters() override { return withParams ? &params : nullptr; }

    int executeCE(uint16_t command, void** args, void*) override
    {
        int rc = 0;
        {
            std::lock_guard<std::mutex> hold(mu);
            commands.push_back(command);
            if (command == 6 && args && args[0])
                cpuPaths.push_back(static_cast<IString*>(args[0])->get());
            auto& queue = results[command];
            if (!queue.empty()) {
                rc = queue.front();
                if (queue.size() > 1)
                    queue.pop_front();
            }
        }
        if (command == 6) {
            if (cpuFlashMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(cpuFlashMs));
            for (double f : {0.0, 0.25, 0.75}) {
                double fraction = f;
                fire(reinterpret_cast<long>(&fraction));
            }
            fire(0); // a progress event without its value
        }
        return rc;
    }
    void fire(long value)
    {
        std::vector<std::pair<DevEventFunc, long>> now;
        {
            std::lock_guard<std::mutex> hold(mu);
            now = listeners;
        }
        for (auto& l : now)
            l.first(value, l.second);
    }
    int registerEvent(const char* name, DevEventFunc listener, long user) override
    {
        if (std::string(name) != "FwFlashProgress")
            return -1002;
        std::lock_guard<std::mutex> hold(mu);
        listeners.emplace_back(listener, user);
        return int(listeners.size());
    }
    int unregisterEvent(const char* name, DevEventFunc listener, long user) override
    {
        std::lock_guard<std::mutex> hold(mu);
        for (auto it = listeners.begin(); it != listeners.end(); ++it)
            if (std::string(name) == "FwFlashProgress" && it->first == listener && it->second == user) {
                listeners.erase(it);
                return 0;
            }
        return -1003;
    }
    int lockDevice() override
    {
        ++lockCalls;
        if (refuseLock)
            return -1024;
        ++locked;
        return 0;
    }
    int unlockDevice(bool) override
    {
        if (locked > 0)
            --locked;
        return 0;
    }
    // Another thread holds the lock when refused.
    bool isDeviceLocked() override { return refuseLock || locked > 0; }
    bool isFWReverted() override { return reverted; }
    int confirmFWReversion(bool confirm) override
    {
        confirmations.push_back(confirm);
        return 0;
    }

    std::vector<uint16_t> commandsCopy()
    {
        std::lock_guard<std::mutex> hold(mu);
        return commands;
    }
    size_t listenerCount()
    {
        std::lock_guard<std::mutex> hold(mu);
        return listeners.size();
    }

    int hwType;
    bool withParams = true;
    zv::ParamMgr params;
    std::mutex mu;
    std::vector<uint16_t> commands;
    std::vector<std::string> cpuPaths;
    std::map<uint16_t, std::deque<int>> results; // the last one repeats
    std::vector<std::pair<DevEventFunc, long>> listeners;
    std::atomic<int> cpuFlashMs{0};
    std::atomic<bool> refuseLock{false};
    std::atomic<int> locked{0};
    std::atomic<int> lockCalls{0};
    bool reverted = false;
    std::vector<bool> confirmations;
};

} // namespace romtest
