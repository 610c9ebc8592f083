#include "tpxboard.h"

#include "codecs/mpx2stream.h"

#include <cmath>
#include <vector>

namespace HwVessa {

using P = Mpx2CmdMgr;

int sendTpxMatrix(Mpx2CmdMgr* cmdMgr, const uint16_t* pixels, size_t count, size_t streamSize, bool convert)
{
    std::vector<uint16_t> converted;
    if (convert) {
        converted.assign(pixels, pixels + count);
        convertCountsMpx2(converted.data(), count, false);
        pixels = converted.data();
    }
    std::vector<unsigned char> stream(streamSize);
    serializeMpx2(pixels, count, stream.data(), streamSize, true);
    cmdMgr->switchDataPerif(P::PERIF_TPXSER, false);
    cmdMgr->setTpxModeWriteMatrix();
    cmdMgr->setTpxEnableIn(true);
    cmdMgr->writeRegister(P::PERIF_TPXSER, 0, 0);
    const int rc = cmdMgr->sendData(stream.data(), streamSize);
    cmdMgr->setTpxEnableIn(false);
    cmdMgr->setTpxModeReadMatrix();
    return rc;
}

long readTpxAdc(Mpx2CmdMgr* cmdMgr, uint8_t channel)
{
    const uint32_t c = (channel >> 1) & 7u;
    const uint32_t w = ((uint32_t(channel << 7) & 0xFFu) + 0x40u) << 16;
    long last = 0;
    for (int i = 0; i < 5; ++i) {
        cmdMgr->writeRegister(P::PERIF_SPI, 0, 0x02200014);
        cmdMgr->writeRegister(P::PERIF_SPI, 1, (i == 0 ? c + 24 : c | 16) << 24 | w);
        cmdMgr->writeRegister(P::PERIF_SPI, 0, 0x00200014);
        last = cmdMgr->readRegister(P::PERIF_SPI, 0);
    }
    return last < 0 ? last : long((uint32_t(last) >> 16) & 0xFFF);
}

double tpxBiasCode(const IBBiasParams& b, double volts)
{
    if (b.setCoeffA != 0.0 || b.setCoeffB != 0.0)
        return std::trunc(b.setCoeffB + b.setCoeffA * volts + 0.5);
    return std::trunc(volts * -2.244 / b.biasCoeff + 258.0);
}

const char* tpxBiasCalibrationFault(const IBBiasParams& b, double* value)
{
    struct Coefficient {
        const char* name;
        double v;
    };
    const bool setCoefficients = b.setCoeffA != 0.0 || b.setCoeffB != 0.0;
    const Coefficient checks[] = {{"BiasSetA", b.setCoeffA}, {"BiasSetB", b.setCoeffB}};
    for (const Coefficient& c : checks)
        if (!std::isfinite(c.v)) {
            *value = c.v;
            return c.name;
        }
    if (!setCoefficients && (!std::isfinite(b.biasCoeff) || b.biasCoeff == 0.0)) {
        *value = b.biasCoeff;
        return "BiasCoeff";
    }
    return nullptr;
}

double tpxSensedVolts(const IBBiasParams& b, double u)
{
    return b.sensedVoltage(u);
}

double tpxSensedCurrent(const IBBiasParams& b, double u)
{
    return b.sensedCurrent(u);
}

} // namespace HwVessa
