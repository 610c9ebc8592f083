// Command manager of the Brennor boards with Medipix3 chips: the 9-byte commands and data
// commands of the Brennor-family firmware (BrennorCmdMgr frames and sends them), logged with
// this firmware's peripheral, command and pin names; a receive that drains the input after a
// transport error so that the next command starts on a clean line; the exchanges with the
// board CPU and the board flash over the SPI peripheral.
//
// Locks: the four-byte send and sendRaw hold `sync` (recursive); the data-command send, the
// receives and the packet wait rely on the device lock that every exchange of the device holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "brennorcmdmgr.h"
#include "ibcpumgr.h"
#include "ibflashtmt.h"

namespace HwBrennor {

class CmdMgrMpx3 : public BrennorCmdMgr {
public:
    enum : uint8_t {
        PERF_MPX = 1,
        MPX_DATA = 0,
        MPX_PINS = 1,
        MPX_START = 2,
        MPX_CHAN = 3,
        MPX_READCFG = 4,
        MPX_OMR0_HIGH = 5,
        MPX_OMR0_LOW = 6,
        MPX_OMR4_HIGH = 7,
        MPX_OMR4_LOW = 8,
        MPX_CRW = 9,
        MPX_TWOCHIPS = 10,
        MPX_CHIP = 255,
        ACQ_START = 1,
        ACQ_STOP = 2,
        ACQ_CNTLOW = 3,
        ACQ_CNTHIGH = 4,
        ACQ_TRGSTG = 5,
    };
    static constexpr size_t kDrainChunk = 10000;
    static constexpr int kDrainReads = 5;
    static constexpr double kSpiReplySeconds = 2.0;

    // Borrows the transport and the log (may be null: nothing is logged). Sends nothing.
    CmdMgrMpx3(FtdiDev* transport, FileLog* log);
    ~CmdMgrMpx3() override;

    // One command: 0 or the transport's negative result ("Sending of command failed...").
    int send(uint8_t peripheral, uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3, uint8_t flags);
    // A data command and its payload: 0 or the failing transfer's result.
    int send(uint8_t peripheral, uint8_t command, const unsigned char* data, size_t length, uint8_t flags);
    // Reads *length bytes, the time-out counted from the last byte. 0 with the count in
    // *length (short counts are the caller's to judge); after a transport error the input is
    // drained, *length is left as it was and the negative result returned.
    int receiveRaw(unsigned char* buffer, size_t* length, double timeoutSeconds, bool asciiColumn = false);
    // send, then exactly length bytes (a short count is not reported). The send's failure, or
    // the negative receive result ("Could not receive data, error: %d (%s)").
    int sendRecv(uint8_t peripheral, uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3,
                 unsigned char* buffer, size_t length, uint8_t flags, double timeoutSeconds,
                 size_t* received = nullptr);
    // Drains the input like a failed receive. 0.
    int getAllRemainingData(bool logIt);
    // The six-step exchange with the board CPU (chip select 7); the reply waits 2 s.
    int sendReceiveSpiCpu(const unsigned char* request, unsigned char* reply, size_t size, size_t* received);
    using BrennorCmdMgr::logCommand;

    // This firmware's names: peripherals 0-7, commands 0-11 of peripherals 1-5, pins 0-12.
    static const char* peripheralName(unsigned peripheral);
    static const char* commandName(unsigned peripheral, unsigned command);
    static std::string pinNames(uint32_t value);
    // The log lines of a command and of a data command.
    std::string commandLine(uint8_t flags, uint8_t peripheral, uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2,
                            uint8_t d3) const;

private:
    void drain();
};

// The board flash over the Medipix3 command manager (2 s reply time-out).
using IBFlashTmtMpx3 = IBFlashTmt<CmdMgrMpx3>;

// The board CPU of the Medipix3 boards.
class IBCpuMgrMpx3 : public IBCpuMgr<CmdMgrMpx3> {
public:
    using IBCpuMgr<CmdMgrMpx3>::IBCpuMgr;
    int sendReceiveSpi(const unsigned char* request, unsigned char* reply, size_t size, size_t* received) override
    {
        return cmdMgr->sendReceiveSpiCpu(request, reply, size, received);
    }
    void logCommand(const char* text) override { cmdMgr->logCommand(text); }
};

} // namespace HwBrennor
