// Board sequences that the Timepix USB 3 board device (Mpx2Dev) and the modules of the
// multi-board device (Module) share on this board family: the matrix write, the ADC read over
// the SPI peripheral, and the bias code and sensed values of the bias calibration. The caller
// holds its board lock around them.
#pragma once

#include "ibbiasparams.h"
#include "mpx2cmdmgr.h"

#include <cstddef>
#include <cstdint>

namespace HwVessa {

// Serialises count pixels (with convert: counts first turned into counter values) into a
// stream of streamSize bytes and sends it with the chain in write-matrix mode; afterwards the
// chain is in read-matrix mode. The send result (the length or a negative code).
int sendTpxMatrix(Mpx2CmdMgr* cmdMgr, const uint16_t* pixels, size_t count, size_t streamSize, bool convert);

// Reads ADC channel `channel` (one select word, four repeat words). The 12-bit value, or the
// negative result of a failed read.
long readTpxAdc(Mpx2CmdMgr* cmdMgr, uint8_t channel);

// The bias DAC code of `volts` before limiting: from the set coefficients when either is
// given, else from the bias coefficient (not finite when that is 0).
double tpxBiasCode(const IBBiasParams& bias, double volts);

// The name of the calibration value that gives no usable bias code ("BiasSetA" or
// "BiasSetB" not finite; without set coefficients "BiasCoeff" 0 or not finite), its value in
// *value; null when the calibration is usable. A code from such a value would come out as the
// lowest DAC code, the highest bias, whatever was asked for.
const char* tpxBiasCalibrationFault(const IBBiasParams& bias, double* value);

// The sensed bias voltage and current from the ADC voltages u of their channels.
double tpxSensedVolts(const IBBiasParams& bias, double u);
double tpxSensedCurrent(const IBBiasParams& bias, double u);

} // namespace HwVessa
