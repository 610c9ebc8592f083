// The private interface of the Tammet readout's ostrel-firmware Medipix2 devices, which
// scripts reach through the device's privateInterface(): the readout's ADC channels and raw
// firmware commands. Calls on one device are serialised by its command lock.
#pragma once

#include "zv/IObject.h"

#include <cstddef>
#include <cstdint>

namespace HwTammet {

// The private interface of the ostrel-firmware Medipix2 devices.
class ITmtMpx2Dev : public zv::IObject {
public:
    static constexpr uint32_t kObjectId = 1412157301;
    // ADC channel raw, or in volts when scaled.
    virtual double getADCValue(uint32_t channel, bool scaled) = 0;
    // One raw firmware command (UCmdMgr::sendCmd).
    virtual int sendTammetCommand(uint8_t command, const unsigned char data[3], const unsigned char* out,
                                  size_t outLength, unsigned char* ack, unsigned char* in, size_t inLength,
                                  unsigned char* completion, double timeoutSeconds) = 0;

protected:
    ~ITmtMpx2Dev() = default;
};

} // namespace HwTammet
