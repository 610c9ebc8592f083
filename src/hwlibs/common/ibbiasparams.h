// The bias-module calibration of a board: defaults by the module's type letter, overridden by
// the parameters of the board's flash block ("BiasMin", "BiasCoeff", ...). A device holds one
// by value; how it turns the fields into a bias setting and sensed values is its own.
#pragma once

#include <cstdint>
#include <string>

#include "zv/IParam.h"

class IBBiasParams {
public:
    // With fromDeviceName the text is the device name and the type letter comes from it
    // (getBiasType; a name containing "Elvask" is type "D"); otherwise the text is the letter.
    IBBiasParams(const std::string& text, bool fromDeviceName);
    virtual ~IBBiasParams() = default;

    // The module type a device name names: the first of "WA sn:", "XA sn:" ("A"), "WB sn:",
    // "WC sn:", "WD sn:", "WE sn:" found in it; "D" when none is.
    static std::string getBiasType(const std::string& deviceName);
    // Takes the flash parameters of the list that exist (floats widened to double, the two
    // channels as bytes); missing ones leave their fields as they are.
    void readFlashParameters(zv::IParamMgr* params);

    // The bias voltage and the sensor current from the sense ADC's volts x: the flash's
    // linear and exponential calibrations when it has them, else the module's defaults (by the
    // sense variant and the legacy coefficients); 0 when neither applies.
    double sensedVoltage(double x) const;
    double sensedCurrent(double x) const;

    double minBias = 0;
    double maxBias = 0;
    double biasCoeff = 1.0;
    double setCoeffA = 0;
    double setCoeffB = 0;
    double voltCoeffA = 0;
    double voltCoeffB = 0;
    double currCoeffA = 0;
    double currCoeffB = 0;
    double currCoeffC = 0;
    double currCoeffD = 0;
    double currCoeff1 = 0;
    double currCoeff2 = 0;
    double currCoeff3 = 0;
    // Set by the owning device after construction.
    int senseVariant = -1;
    uint8_t voltSenseChannel = 14;
    uint8_t currSenseChannel = 15;
};
