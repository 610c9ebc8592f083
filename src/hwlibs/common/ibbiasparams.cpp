/*
 * Type defaults are set first and flash values then overwrite them field by field, so
 * readFlashParameters has to run before the conversions for a board's own calibration to count.
 * Both conversions are const and choose their formula on each call by testing which coefficients
 * are nonzero; zero therefore means "not calibrated".
 */
#include "ibbiasparams.h"

#include <cmath>

IBBiasParams::IBBiasParams(const std::string& text, bool fromDeviceName)
{
    // This test comes before the marks, so a name holding both "Elvask" and "WA sn:" is still type
    // "D".
    const bool elvask = fromDeviceName && text.find("Elvask") != std::string::npos;
    const std::string type = !fromDeviceName ? text : (elvask ? std::string("D") : getBiasType(text));
    if (type == "A") {
        maxBias = 100.0;
        biasCoeff = 1.0;
    } else if (type == "B") {
        maxBias = 200.0;
        biasCoeff = 2.0;
    } else if (type == "C" || type == "D") {
        // Zero steers sensedVoltage into its linear branch, which gives 0 while the set
        // coefficients are zero. Any other letter, such as "E", keeps maxBias 0 and biasCoeff 1.
        biasCoeff = 0;
    }
}

std::string IBBiasParams::getBiasType(const std::string& deviceName)
{
    static const struct {
        const char* mark;
        const char* type;
    } kMarks[] = {{"WA sn:", "A"}, {"XA sn:", "A"}, {"WB sn:", "B"},
                  {"WC sn:", "C"}, {"WD sn:", "D"}, {"WE sn:", "E"}};
    for (const auto& m : kMarks)
        if (deviceName.find(m.mark) != std::string::npos)
            return m.type;
    return "D";
}

void IBBiasParams::readFlashParameters(zv::IParamMgr* params)
{
    if (!params)
        return;
    const struct {
        const char* name;
        double* field;
    } kFloats[] = {{"BiasMin", &minBias},         {"BiasMax", &maxBias},         {"BiasCoeff", &biasCoeff},
                   {"BiasSetA", &setCoeffA},      {"BiasSetB", &setCoeffB},      {"BiasVoltA", &voltCoeffA},
                   {"BiasVoltB", &voltCoeffB},    {"BiasCurrA", &currCoeffA},    {"BiasCurrB", &currCoeffB},
                   {"BiasCurrC", &currCoeffC},    {"BiasCurrD", &currCoeffD},    {"BiasCurrCoeff1", &currCoeff1},
                   {"BiasCurrCoeff2", &currCoeff2}, {"BiasCurrCoeff3", &currCoeff3}};
    for (const auto& f : kFloats)
        if (params->hasParam(f.name))
            if (zv::IParam* p = params->get(f.name))
                *f.field = double(p->getFloat());
    if (params->hasParam("BiasVoltChannel"))
        if (zv::IParam* p = params->get("BiasVoltChannel"))
            voltSenseChannel = p->getByte();
    if (params->hasParam("BiasCurChannel"))
        if (zv::IParam* p = params->get("BiasCurChannel"))
            currSenseChannel = p->getByte();
}

double IBBiasParams::sensedVoltage(double x) const
{
    if (voltCoeffA != 0.0 || voltCoeffB != 0.0 || biasCoeff == 0.0)
        return (setCoeffA == 0.0 && setCoeffB == 0.0) ? 0.0 : voltCoeffA * x + voltCoeffB;
    if (senseVariant >= 1 && senseVariant <= 3)
        return x * 34.0;
    // The scale is centred on 2.5 V: with biasCoeff 2, x = 3.8 gives 2 * 1.3 * 100 / 1.3 = 200,
    // the type "B" maximum.
    return std::fabs(biasCoeff) * (x - 2.5) * 100.0 / 1.3;
}

double IBBiasParams::sensedCurrent(double x) const
{
    if (currCoeffA != 0.0 || currCoeffB != 0.0 || currCoeffC != 0.0 || currCoeffD != 0.0) {
        const double y = currCoeffA * x + currCoeffB;
        return currCoeffC * y * std::exp(std::fabs(y) * currCoeffD);
    }
    // Guards the division below.
    if (currCoeff1 == 0.0)
        return 0.0;
    // With currCoeff1 = 1000, x = 3.5 gives y = 1. The exponent takes |y|, so readings equally far
    // either side of 2.5 V differ only in sign.
    const double y = (x - 2.5) * 1000.0 / currCoeff1;
    return currCoeff2 * y * std::exp(std::fabs(y) * currCoeff3);
}
