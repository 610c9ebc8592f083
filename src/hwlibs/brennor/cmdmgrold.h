// Command layer of the old-firmware Brennor readouts: the 6-byte frames of FrameCmdMgr
// (0x55, command, three argument bytes, XOR check byte), acknowledgement and closing frames
// around the data blocks, with the old firmware's command names. An invalid frame is
// resynchronised at the next 0x55 whose frame validates, and a frame that goes out short is
// reported as -3.
#pragma once

#include <cstdint>

#include "framecmdmgr.h"

namespace HwBrennor {

// Names of the old firmware's commands, one for each code 0x00 to 0x68 ("Unknown" where none).
extern const char* const MPX2CMDTABLE[105];
// The argument block of commands without arguments.
extern const unsigned char ZEROPARS[3];

class CmdMgrOld : public FrameCmdMgr {
public:
    static constexpr size_t kNames = 105;
    static constexpr const unsigned char* ZEROPARS = HwBrennor::ZEROPARS;

    // The old firmware's codes.
    enum Cmd : uint8_t {
        CMD_TEST = 0x00, CMD_TIMERH = 0x03, CMD_TIMERL = 0x04, CMD_EXTDAC = 0x05, CMD_MEAS_STATUS = 0x06,
        CMD_BIAS = 0x07, CMD_TPXCLOCK = 0x08, CMD_CHIP_COUNT = 0x13, CMD_MEAS_STG = 0x14, CMD_READ_MATRIX = 0x20,
        CMD_WRITE_MATRIX = 0x21, CMD_MEAS_START = 0x22, CMD_MEAS_BREAK = 0x23, CMD_WRITE_FSR = 0x24,
        CMD_RESET = 0x26, CMD_ERASE = 0x27, CMD_SYS_FREQ = 0x35, CMD_MEAS_FREQ = 0x36, CMD_READ_AD = 0x40,
        CMD_POWER = 0x41, CMD_SWITCH_MODULE_TAMMET = 0x43, CMD_SWITCH_MODULE = 0x68,
    };

    // Borrows the transport, the log (may be null) and the name table (kNames entries).
    CmdMgrOld(FtdiDev* transport, FileLog* log, const char* const* names);
};

} // namespace HwBrennor
