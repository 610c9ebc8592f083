// A Medipix3 core device over the in-process simulated hardware, initialised, with the
// device events it fired recorded in order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "datamgr.h"
#include "devices/devmpx3.h"
#include "simmpx3dev.h"

namespace mpx3test {

struct Rig {
    zv::DataMgr mgr;
    simhw::SimMpx3Dev hw;
    std::unique_ptr<zv::DevMpx3> dev;
    std::vector<std::string> events;

    explicit Rig(uint32_t chips = 1) : hw(chips, &mgr)
    {
        dev = std::make_unique<zv::DevMpx3>(&hw, &mgr);
        dev->initDevice();
        for (const char* name : {"OperationModeChanged", "DeviceCfgChanged", "DacsChanged", "PixCfgChanged",
                                 "BiasChanged"})
            listen(name);
    }
    ~Rig()
    {
        dev->closeDevice();
        for (auto& l : listeners)
            dev->unregisterEvent(l->name.c_str(), &Listener::onEvent, reinterpret_cast<long>(l.get()));
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // The events fired since the last call, then forgotten.
    std::vector<std::string> takeEvents()
    {
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
    // The record last sent to the chips.
    zv::_mpx3Config sent() const { return hw.configs.empty() ? zv::_mpx3Config{} : hw.configs.back(); }

private:
    struct Listener {
        Rig* rig;
        std::string name;
        static void onEvent(long, long user)
        {
            auto* self = reinterpret_cast<Listener*>(user);
            self->rig->events.push_back(self->name);
        }
    };
    void listen(const char* name)
    {
        listeners.push_back(std::make_unique<Listener>(Listener{this, name}));
        dev->registerEvent(name, &Listener::onEvent, reinterpret_cast<long>(listeners.back().get()));
    }
    std::vector<std::unique_ptr<Listener>> listeners;
};

// Bytes of a configuration record, for exact comparisons.
inline std::vector<int> bytesOf(const zv::_mpx3Config& c)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&c);
    return std::vector<int>(p, p + sizeof(c));
}

} // namespace mpx3test
