// Test pulses and the digital test of Medipix2-family devices.
#include <cstdlib>
#include <ctime>
#include <vector>

#include "datamgr.h"
#include "devices/devmpx2.h"
#include "zv/IMpxFrame.h"
#include "zverrors.h"

namespace zv {

// Sets each bit whose number leaves the same remainder as subIndex when divided by spacing.
// Spacing 4 with subIndex 5 starts at bit 1 and sets 1, 5, 9 up to 29, which is 0x22222222. A
// spacing of 0 or 1 selects all 32 bits, and returning early also avoids a division by zero.
uint32_t DevMpx2::testPulseMask(uint32_t spacing, uint32_t subIndex)
{
    if (spacing <= 1)
        return 0xFFFFFFFFu;
    uint32_t mask = 0;
    for (uint32_t k = subIndex % spacing; k < 32; k += spacing)
        mask |= 1u << k;
    return mask;
}

int DevMpx2::sendTestPulses(const _Mpx2TpParams* params)
{
    if (!params)
        return logError(ZV_ERR_INVALID_ARG, "Test pulse parameters cannot be NULL.");
    // The mask belongs to the current spacing step and travels with the DAC write, so the DACs
    // must be written before the pulses go out.
    uint32_t mask = testPulseMask(acqRecord().spacing, acqRecord().spacingIndex);
    if (hwMpx2->setMpx2Dacs(ownDacs->raw(), ownDacs->count(), -1, 0, 0, MPX2_DACMODE_PLAIN, mask) != 0)
        return logError(ZV_ERR_HW_FAILED, "Could not write DACs: %s", hwLastError().c_str());
    if (hwMpx2->sendTestPulses(params->count, params->period, params->height) != 0)
        return logError(ZV_ERR_HW_FAILED, "Could not send test pulses: %s", hwLastError().c_str());
    return 0;
}

int DevMpx2::doTpAcquisition(const void* specific)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    const auto* params = static_cast<const _Mpx2TpParams*>(specific);
    // The mask is worked out when the callback runs, from the spacing index the acquisition record
    // holds at that moment.
    return runTestPulseAcquisition(params->manualTpBits, [&] { return sendTestPulses(params); });
}

int DevMpx2::doSimpleTestPulseAcquisition(uint32_t count, uint32_t spacing, uint32_t tpCount, double period,
                                          double pulseHeight, uint32_t fileFlags, const char* filePath)
{
    _Mpx2TpParams tp{};
    tp.count = tpCount;
    tp.period = period;
    tp.height = pulseHeight;
    tp.manualTpBits = false;
    return doSimpleTestPulseRequest(count, spacing, fileFlags, filePath, &tp);
}

// Writes random values to the matrix, reads them back and counts the pixels that differ. Differing
// pixels are a result, not an error. All three outputs are optional.
int DevMpx2::doDigitalTest(unsigned* good, unsigned* bad, IMpxFrame** frame)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    const uint32_t count = pixelCnt;
    std::vector<uint16_t> written(count);
    std::vector<uint16_t> read(count);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // Values run from 0 to 11810.
    for (uint16_t& value : written)
        value = static_cast<uint16_t>(std::rand() % 11811);

    int rc = 0;
    if (hwMpx2->writeMatrix(written.data(), count, false) != 0)
        rc = logError(ZV_ERR_HW_FAILED, "Could not write matrix: %s", hwLastError().c_str());
    else if (hwMpx2->readMatrix(read.data(), count, false) != 0)
        rc = logError(ZV_ERR_READ_DATA, "Coud not read matrix: %s", hwLastError().c_str());
    if (rc != 0) {
        // The written test values have replaced the configuration in the chips.
        refreshPixelCfg();
        return rc;
    }

    IMpxFrame* result = dataMgr ? dataMgr->createDeviceFrame(mpxView()) : nullptr;
    unsigned goodCount = 0;
    unsigned badCount = 0;
    // Without a frame the counting still takes place; only the picture of the differences is left
    // out.
    int16_t* pixels = result ? result->dataI16() : nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        bool differs = read[i] != written[i];
        if (pixels && i < result->size())
            pixels[i] = differs ? 1 : 0;
        differs ? ++badCount : ++goodCount;
    }
    // The differences were filled in the order of the matrix readout, so the conversion has to
    // wait until the last pixel is written.
    if (result && chipCnt >= 2)
        result->convertFromChipByChip();
    if (good)
        *good = goodCount;
    if (bad)
        *bad = badCount;
    // The caller takes over the frame, or gets null if none could be made. If nobody asked for it,
    // it is destroyed here.
    if (frame)
        *frame = result;
    else if (result)
        result->destroy();
    // The chips still hold the test values, so the configuration is written back; its result is
    // the result of a completed test.
    return refreshPixelCfg();
}

} // namespace zv
