// The board CPU adaptors of the Brennor Medipix2 boards: the exchange goes through their
// command manager's CPU transfer, the log heading into its log.
#pragma once

#include "brennorcmdmgr.h"
#include "ibcpumgr.h"

namespace HwBrennor {

// The board CPU of the new-firmware Medipix2 boards, over their command manager.
class IBCpuMgrTpx : public IBCpuMgr<CmdMgr> {
public:
    using IBCpuMgr<CmdMgr>::IBCpuMgr;
    int sendReceiveSpi(const unsigned char* request, unsigned char* reply, size_t size, size_t* received) override
    {
        return cmdMgr->sendReceiveSpiCpu(request, reply, size, received);
    }
    void logCommand(const char* text) override { cmdMgr->logCommand(text); }
};

// The same for the row boards; each device class keeps its own adaptor.
class IBCpuMgrTpxRow : public IBCpuMgrTpx {
public:
    using IBCpuMgrTpx::IBCpuMgrTpx;
};

} // namespace HwBrennor
