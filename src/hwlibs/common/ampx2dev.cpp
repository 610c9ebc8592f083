/*
 * Turns a byte-per-pixel configuration into 16-bit chip words and keeps DAC values and the clock
 * in memory. Matrix transfers run through virtual calls: setPixelCfg ends in writeMatrix and
 * readFrameMatrix in readMatrix, and both do nothing here until a subclass overrides them. Values
 * from setDacs and restoreDacs meet in setMpx2Dacs, so one override catches both.
 */
#include "ampx2dev.h"

#include <vector>

namespace {

const ChipDevKind kMpx2Kind = {ZV_DEVTYPE_MPX2, ZV_CHIPTYPE_TPX, ZV_FRAMETYPE_I16, false, ChipDevKind::AppDataDir,
                               false, false, false, false};

inline uint16_t bit(uint8_t b, int from, int to)
{
    return static_cast<uint16_t>(((b >> from) & 1u) << to);
}

} // namespace

AMpx2Dev::AMpx2Dev(const char* name, zv::IZarvo* core, const char* logDir, const char* fourth)
    : AChipDev(kMpx2Kind, name, core, logDir, fourth)
{
}

int AMpx2Dev::devMpx2Info(zv::_devMpx2Info* out)
{
    if (out)
        *out = mpx2Info;
    return 0;
}

int AMpx2Dev::setDacs(const uint16_t* values, uint32_t count, int chip)
{
    return setMpx2Dacs(values, count, chip, 0, 0, 0, 0);
}

int AMpx2Dev::setMpx2Dacs(const uint16_t* values, uint32_t count, int, int, int, int, uint32_t)
{
    if (!values && count)
        return logError(ZV_ERR_INVALID_ARG, "Invalid DAC values (no data for %u values)", count);
    savedDacs.resize(count);
    // A null array is accepted with count 0, and memcpy must not get a null pointer even for zero
    // bytes.
    if (count)
        std::memcpy(savedDacs.data, values, count * sizeof(uint16_t));
    return 0;
}

uint16_t AMpx2Dev::pixelWord(uint8_t b, bool timepix)
{
    // Source bit 1 is inverted in both layouts: byte 0x00 gives 0x2000 here and 0x0200 below, byte
    // 0x01 gives 0x2080 and 0x0201.
    if (timepix)
        return static_cast<uint16_t>(bit(b, 7, 6) | bit(b, 0, 7) | bit(b, 2, 8) | bit(b, 6, 9) | bit(b, 4, 10) |
                                     bit(b, 5, 11) | bit(b, 3, 12) | bit(static_cast<uint8_t>(~b), 1, 13));
    return static_cast<uint16_t>(bit(b, 0, 0) | bit(b, 3, 6) | bit(b, 2, 7) | bit(b, 4, 8) |
                                 bit(static_cast<uint8_t>(~b), 1, 9) | bit(b, 6, 10) | bit(b, 7, 11) | bit(b, 5, 12));
}

int AMpx2Dev::setPixelCfg(const uint8_t* bytes, size_t size)
{
    if (int rc = keepPixelCfg(bytes, size, "pixel configuration"))
        return rc;
    if (!connected || noChip)
        return logError(-1, "Device not connected or no chip");
    std::vector<uint16_t> words(size);
    for (size_t i = 0; i < size; ++i)
        words[i] = pixelWord(bytes[i], timepix);
    return writeMatrix(words.data(), words.size(), false);
}

int AMpx2Dev::setTimepixClock(double* clock)
{
    if (clock)
        timepixClock = *clock;
    return 0;
}

int AMpx2Dev::readFrameMatrix(uint8_t* pixels, uint64_t byteCount)
{
    // readMatrix counts words: 5 bytes ask for 2 pixels, the odd byte is left out.
    return readMatrix(reinterpret_cast<uint16_t*>(pixels), byteCount / sizeof(uint16_t), true);
}

int AMpx2Dev::restoreDacs()
{
    return setMpx2Dacs(savedDacs.data, static_cast<uint32_t>(savedDacs.size), -1, 0, 0, 0, 0);
}

int AMpx2Dev::restoreExtra()
{
    // The setter takes a writable pointer; through the local, an override cannot alter the member
    // unnoticed.
    double clock = timepixClock;
    return setTimepixClock(&clock);
}
