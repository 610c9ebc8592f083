// The board CPU and the calibration flash of the network readout, over its command manager's
// SPI bridge: the CPU on chip select 8 (clock setting 50), the flash with the parameter block
// on chip select 4 (clock setting 25), both with the data periphery switched and no delay.
#pragma once

#include "brncmdmgr.h"
#include "ibcpumgr.h"
#include "ibflash.h"

namespace HwMarlo {

class IBCpuMgrMpx3 : public IBCpuMgr<BrnCmdMgr> {
public:
    static constexpr uint32_t kClock = 50;
    using IBCpuMgr<BrnCmdMgr>::IBCpuMgr;
    int sendReceiveSpi(const unsigned char* request, unsigned char* reply, size_t size, size_t* received) override
    {
        return cmdMgr->spiReadWrite(request, reply, size, received, SPI_CS_CPU, kClock, true, 0.0);
    }
    void logCommand(const char* text) override { cmdMgr->logFunction(text, true); }
};

class IBFlashMarlo : public IBFlash<BrnCmdMgr> {
public:
    static constexpr uint32_t kClock = 25;
    using IBFlash<BrnCmdMgr>::IBFlash;
    int flashReadWrite(const unsigned char* send, unsigned char* receive, uint32_t length,
                       uint32_t* outLength) override
    {
        size_t received = 0;
        const int rc = cmdMgr->spiReadWrite(send, receive, length, &received, SPI_CS_PARAMFLASH, kClock, true, 0.0);
        if (outLength)
            *outLength = uint32_t(received);
        return rc;
    }
};

} // namespace HwMarlo
