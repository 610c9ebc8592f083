/*
 * Converts 16-bit pixel settings into 32-bit chip words and moves matrices through the
 * four-argument readMatrix and writeMatrix, which do nothing until overridden. The configuration
 * stored by setConfig picks the counter for later frame reads. restoreDacs hands savedDacs itself
 * to setDacs, so an override must not resize that table while reading.
 */
#include "ampx3dev.h"

#include <vector>

namespace {

const ChipDevKind kMpx3Kind = {ZV_DEVTYPE_MPX3, ZV_CHIPTYPE_MPX3, ZV_FRAMETYPE_U32, false, ChipDevKind::SettingsDir,
                               true, false, true, false};

} // namespace

AMpx3Dev::AMpx3Dev(const char* name, zv::IZarvo* core, const char* logDir, const char* fourth)
    : AChipDev(kMpx3Kind, name, core, logDir, fourth)
{
    if (core)
        settingsDir = core->appDataDir();
}

int AMpx3Dev::devMpx3Info(zv::_devMpx3Info* out)
{
    if (out)
        *out = mpx3Info;
    return 0;
}

uint32_t AMpx3Dev::pixelWord(uint16_t v)
{
    // Bits 0 and 1 go inverted to 0 and 11, bits 3-7 to 1-5, bits 8-12 to 6-10; the others are
    // dropped. 0x0000 gives 0x801, 0x0108 gives 0x843.
    return (~v & 1u) | ((v >> 3) & 0x1Fu) << 1 | ((v >> 8) & 0x1Fu) << 6 | ((~v >> 1) & 1u) << 11;
}

int AMpx3Dev::setPixelCfg(const uint8_t* bytes, size_t size)
{
    if (int rc = keepPixelCfg(bytes, size, "pixel configuration"))
        return rc;
    if (!connected || noChip)
        return logError(-1, "Device not connected or no chip");
    const size_t count = size / 2;
    std::vector<uint32_t> words(count);
    for (size_t i = 0; i < count; ++i) {
        uint16_t v;
        // The byte pointer may be unaligned for uint16_t, so the value is copied, not cast.
        std::memcpy(&v, bytes + 2 * i, sizeof v);
        words[i] = pixelWord(v);
    }
    return writeMatrix(words.data(), count, 1, false);
}

int AMpx3Dev::setConfig(zv::_mpx3Config value)
{
    config = value;
    return 0;
}

int AMpx3Dev::readFrameMatrix(uint8_t* pixels, uint64_t byteCount)
{
    return readMatrix(reinterpret_cast<uint32_t*>(pixels), byteCount / sizeof(uint32_t), config.counter, true);
}

int AMpx3Dev::restoreDacs()
{
    return setDacs(savedDacs.data, static_cast<uint32_t>(savedDacs.size), -1);
}
