// A pixel device reduced to what frames ask of it, with public knobs.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "../idledev.h"
#include "devices/devmpx.h"
#include "zv/IDev.h"
#include "idlepixcfg.h"

struct StubPixCfg : IdlePixCfg {
    std::vector<uint8_t> mask; // what maskMatrix hands out
    int result = 0;
    int calls = 0;

    int maskMatrix(zv::IByteBuff* buffer, bool raw) override
    {
        ++calls;
        buffer->resizeByte(mask.size());
        if (!mask.empty())
            std::memcpy(buffer->dataByte(), mask.data(), mask.size());
        return result;
    }
};

// The device operations frames never call.
struct IdleDev : IdleIDev {
    int fullNameStr(zv::IString* name) override
    {
        name->set("stub");
        return 0;
    }
};

struct StubDev : zv::DevMpx, IdleDev {
    explicit StubDev(uint32_t chips)
    {
        chipCnt = chips;
        chipsLayout.fillDefaultTable(chips, 2);
    }

    zv::IMpxPixCfg* pixCfg() override { return withCfg ? &cfg : nullptr; }
    int deviceType() override { return 1; }
    zv::IDev* idev() override { return this; }
    int defaultConfigFileNameString(zv::IString* path) override { return IdleDev::defaultConfigFileNameString(path); }

    zv::MultiChipLayout& layout() { return chipsLayout; }
    uint32_t imageWidth() const { return chipsLayout.width() * 256; }
    uint32_t imageHeight() const { return chipsLayout.height() * 256; }

    StubPixCfg cfg;
    bool withCfg = true;
};

// A device that is not one of the core's pixel devices.
struct PlainDev : IdleDev {
    int deviceType() override { return 11; }
};
