/*
 * Keeps DAC values, pixel bytes and the configuration in memory; reaching a chip is left to
 * overrides. setDacs passes each value through the virtual setDac, so an override of that one
 * method sees block writes too. The subclass must size savedDacs first, since setDac refuses
 * entries beyond it.
 */
#include "atpx2dev.h"

#include <vector>

namespace {

const ChipDevKind kTpx2Kind = {ZV_DEVTYPE_TPX2, ZV_CHIPTYPE_TPX2, ZV_FRAMETYPE_U32, true,
                               ChipDevKind::ConstructorPath, false, false, false, true};

} // namespace

ATpx2Dev::ATpx2Dev(const char* name, zv::IZarvo* core, const char* logDir, const char* settingsPath)
    : AChipDev(kTpx2Kind, name, core, logDir, settingsPath)
{
}

int ATpx2Dev::devTpx2Info(zv::_devTpx2Info* out)
{
    if (out)
        *out = tpx2Info;
    return 0;
}

int ATpx2Dev::setDacs(const uint16_t* values, uint32_t count, int chip)
{
    if (!values && count)
        return logError(ZV_ERR_INVALID_ARG, "Invalid DAC values (no data for %u values)", count);
    int sum = 0;
    for (uint32_t c = 0; c < chipCount; ++c) {
        if (chip != -1 && static_cast<uint32_t>(chip) != c)
            continue;
        // A refused value does not stop the loop: with one chip and 22 values, indices 20 and 21
        // fail, the first 20 are stored and the sum is -2010.
        for (uint32_t i = 0; i < count; ++i)
            sum += setDac(c, i, values[i]);
    }
    return sum;
}

int ATpx2Dev::setDac(uint32_t chip, uint32_t dacIndex, uint16_t value)
{
    // Chip 1, DAC 3 is entry 23. Widening before the multiplication keeps a huge chip number from
    // wrapping round to a low entry.
    const uint64_t entry = uint64_t(chip) * kDacsPerChip + dacIndex;
    // The index needs its own check: chip 0, DAC 25 would otherwise land on DAC 5 of chip 1.
    if (dacIndex >= kDacsPerChip || entry >= savedDacs.size)
        return logError(ZV_ERR_INVALID_ARG, "Invalid DAC (chip %u, DAC %u): the table holds %u DACs for %llu chips",
                        chip, dacIndex, kDacsPerChip,
                        static_cast<unsigned long long>(savedDacs.size / kDacsPerChip));
    savedDacs.data[entry] = value;
    return 0;
}

int ATpx2Dev::setPixelCfg(const uint8_t* bytes, size_t size)
{
    return keepPixelCfg(bytes, size, "pixel configuration");
}

int ATpx2Dev::setConfig(zv::_tpx2Config value)
{
    config = value;
    return 0;
}

int ATpx2Dev::readFrameMatrix(uint8_t* pixels, uint64_t byteCount)
{
    return readMatrix(reinterpret_cast<uint32_t*>(pixels), byteCount / sizeof(uint32_t), true);
}

int ATpx2Dev::restoreDacs()
{
    // A copy: setDacs writes into the table it would be reading.
    std::vector<uint16_t> values(savedDacs.data, savedDacs.data + savedDacs.size);
    return setDacs(values.data(), static_cast<uint32_t>(values.size()), -1);
}
