// A Medipix2/Timepix core device initialised over the simulated hardware device, with its DAC
// delay off and the initial DAC writes forgotten, and what the tests read back from both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "datamgr.h"
#include "devices/devmpx2.h"
#include "simmpx2dev.h"
#include "zv/containers.h"

namespace mpx2test {

struct Rig {
    zv::DataMgr mgr;
    simhw::SimMpx2Dev hw;
    std::unique_ptr<zv::DevMpx2> dev;

    Rig(bool timepix, uint32_t chips = 1) : hw(timepix, chips, &mgr)
    {
        dev = std::make_unique<zv::DevMpx2>(&hw, &mgr);
        dev->initDevice();
        dev->setAfterSetDacDelay(0.0);
        hw.dacWrites.clear();
    }
    ~Rig() { dev->closeDevice(); }

    int dac(unsigned index, int chip) { return dev->dacs()->dac(index, chip); }
    std::string lastError()
    {
        zv::String text;
        dev->lastErrorString(&text);
        return text.str();
    }
    // THL of the chip in the last values handed to the hardware.
    int writtenThl(int chip)
    {
        const auto& v = hw.dacWrites.back().values;
        return v[static_cast<size_t>(chip) * ZV_TPX_DAC_COUNT + ZV_TPX_THLFINE];
    }
};

} // namespace mpx2test
