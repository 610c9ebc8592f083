// A Timepix2 core device initialised over the simulated Timepix2 hardware device, and what
// the tests read back from both.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datamgr.h"
#include "devices/devtpx2.h"
#include "simtpx2dev.h"
#include "zv/IMpxFrame.h"

namespace tpx2test {

// Counts the device events by name.
struct EventCounter {
    std::map<std::string, int> fired;
    struct Hook {
        EventCounter* counter;
        std::string name;
    };
    std::vector<std::unique_ptr<Hook>> hooks;

    static void onEvent(long, long user)
    {
        auto* hook = reinterpret_cast<Hook*>(user);
        hook->counter->fired[hook->name] += 1;
    }
    void watch(zv::IDev* dev, const char* name)
    {
        hooks.push_back(std::make_unique<Hook>(Hook{this, name}));
        dev->registerEvent(name, &EventCounter::onEvent, reinterpret_cast<long>(hooks.back().get()));
    }
    void unwatch(zv::IDev* dev)
    {
        for (auto& hook : hooks)
            dev->unregisterEvent(hook->name.c_str(), &EventCounter::onEvent, reinterpret_cast<long>(hook.get()));
        hooks.clear();
    }
};

struct Rig {
    zv::DataMgr mgr;
    simhw::SimTpx2Dev hw;
    std::unique_ptr<zv::DevTpx2> dev;

    explicit Rig(uint32_t chips = 1, uint32_t devInfoType = 0) : hw(chips, &mgr)
    {
        hw.devInfoType = devInfoType;
        dev = std::make_unique<zv::DevTpx2>(&hw, &mgr);
        dev->initDevice();
    }
    ~Rig()
    {
        dev->deleteAcqData();
        dev->closeDevice();
    }

    zv::IDevTpx2* iface() { return dev.get(); }
    std::string lastError() { return dev->idev()->lastError(); }
    // The chip DAC writes since the records were last cleared, as (chip, DAC index, value).
    std::vector<std::vector<int>> dacWrites() const
    {
        std::vector<std::vector<int>> out;
        for (const auto& call : hw.callsOf("setDac"))
            out.push_back({int(call.args[0]), int(call.args[1]), int(call.args[2])});
        return out;
    }
    // The bytes of the last configuration word the hardware received.
    std::vector<uint8_t> lastConfig() const
    {
        if (hw.configs.empty())
            return {};
        const auto* bytes = reinterpret_cast<const uint8_t*>(&hw.configs.back());
        return std::vector<uint8_t>(bytes, bytes + sizeof(zv::_tpx2Config));
    }
    // One frame of the given pixel words through a normal acquisition; the device's last
    // frame with a new reference (the caller releases it), or null.
    zv::IMpxFrame* acquire(const std::vector<uint32_t>& words)
    {
        hw.queuedFrames.push_back(words);
        if (dev->doSimpleAcquisition(1, 0.01, 0, nullptr) != 0)
            return nullptr;
        return dev->lastAcqFrameRefInc();
    }
};

// The sub-frame of a frame with the given name, or null.
inline zv::IMpxFrame* subFrame(zv::IMpxFrame* frame, const std::string& name)
{
    zv::PtrList<zv::IMpxFrame*> parts;
    frame->subFrameList(&parts);
    for (uint32_t i = 0; i < parts.size(); ++i)
        if (parts.get(i)->frameName() == name)
            return parts.get(i);
    return nullptr;
}

inline std::vector<std::string> subFrameNames(zv::IMpxFrame* frame)
{
    zv::PtrList<zv::IMpxFrame*> parts;
    frame->subFrameList(&parts);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < parts.size(); ++i)
        names.push_back(parts.get(i)->frameName());
    return names;
}

struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        char pattern[] = "/tmp/zv-tpx2dev-XXXXXX";
        const char* made = mkdtemp(pattern);
        path = made ? made : "/tmp";
    }
    ~ScratchDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

} // namespace tpx2test
