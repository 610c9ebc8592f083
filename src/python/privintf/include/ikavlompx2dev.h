// The private interface of the Kavlo Medipix2 hardware device, which scripts reach through
// the device's privateInterface(): one raw command to the device's command channel.
#pragma once

#include "zv/IObject.h"

#include <cstdint>

class IKavloMpx2Dev : public zv::IObject {
public:
    static constexpr uint32_t OBJECT_ID = 1412157341u;
    // Hands the command, insize bytes of indata to send, the receive buffer of outsize bytes
    // and the time-out in seconds to the device's command channel; its result (0 on success),
    // -1 when the device has no command channel.
    virtual int sendCmdAndWaitForResp(char cmd, char* indata, uint32_t insize, char* outdata, uint32_t outsize,
                                      double timeout) = 0;

protected:
    ~IKavloMpx2Dev() = default;
};
