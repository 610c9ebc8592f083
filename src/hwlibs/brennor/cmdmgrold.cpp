/*
 * Supplies the command names and the two settings that adapt the shared frame code to the old
 * firmware; the exchange itself runs in the base class. The name table is indexed by command code,
 * so code 0x20 is entry 32, "Read Matrix", and inserting or dropping an entry would shift the
 * names after it.
 */
#include "cmdmgrold.h"

namespace HwBrennor {

// clang-format off
const char* const MPX2CMDTABLE[105] = {
    "Test", "Init", "Mpx Status", "TimerH", "TimerL", "ExtDac", "Meas Status", "Bias", "TpxClock ",
    "Signal Delay", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "BSP Threshold",
    "BSP Period", "BSP Read", "Chip Count", "Meas Stg", "Unknown", "CounterH", "CounterL", "Unknown", "Unknown",
    "Trigger Delay", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Read Matrix", "Write Matrix",
    "MEAS START", "MEAS BREAK", "Write FSR", "Unknown", "Reset Medipix", "Erase Matrix", "TP Start", "TP Break",
    "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Dummy Mode", "TP Period", "TP Status",
    "Unknown", "Unknown", "Sys Freq", "Meas Freq", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown",
    "Unknown", "Unknown", "Unknown", "Unknown", "Read AD", "Mpx Power", "Unknown", "SwitchModule",
    "GetSwitchModule", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown",
    "Unknown", "Unknown", "Unknown", "Unknown", "TP Count", "Unknown", "Unknown", "Unknown", "Unknown",
    "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown",
    "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown",
    "SwitchModule",
};
// clang-format on

const unsigned char ZEROPARS[3] = {0, 0, 0};

// The names pointer carries no length, so kNames travels with it: a table passed here needs 105
// entries, the last one for code 0x68 (104).
CmdMgrOld::CmdMgrOld(FtdiDev* transport, FileLog* log, const char* const* names)
    : FrameCmdMgr(transport, log, names, kNames)
{
    // Inherited members cannot stand in this class's initialiser list, so both settings are
    // assigned once the base is built.
    resync = true;
    shortSendCode = -3;
}

} // namespace HwBrennor
