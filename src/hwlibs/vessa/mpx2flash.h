// The board flash parameter block of the Timepix USB 3 board, read through its command
// manager: registers without log flags, pipe sends without one, receives with the 1024-byte
// block size.
#pragma once

#include "ibflash.h"
#include "mpx2cmdmgr.h"

template <>
struct IBFlashVessaCalls<HwVessa::Mpx2CmdMgr> {
    using M = HwVessa::Mpx2CmdMgr;
    static void writeRegister(M* m, uint32_t peripheral, uint32_t reg, uint32_t value)
    {
        m->writeRegister(uint8_t(peripheral), reg, value);
    }
    static uint32_t readRegister(M* m, uint32_t peripheral, uint32_t reg)
    {
        return static_cast<uint32_t>(m->readRegister(uint8_t(peripheral), reg));
    }
    static void switchDataPerif(M* m, uint32_t peripheral, bool outputEnable)
    {
        m->switchDataPerif(uint8_t(peripheral), outputEnable);
    }
    static void setOutputDataSize(M* m, uint32_t bytes) { m->setOutputDataSize(bytes); }
    static int sendData(M* m, unsigned char* data, uint32_t bytes) { return m->sendData(data, bytes); }
    static int receiveData(M* m, unsigned char* data, uint32_t bytes)
    {
        return m->receiveData(data, bytes, M::kBlockSize);
    }
};

namespace HwVessa {
using Mpx2Flash = IBFlashVessa<Mpx2CmdMgr>;
}
