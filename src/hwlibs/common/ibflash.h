// The parameter block a readout board keeps at the start of its serial flash: named, typed,
// read-only parameters (among them the bias-module calibration) that a device adds to its
// in-device configuration list. IBFlash only reads the block; each board family supplies the
// SPI transfer (flashReadWrite), as IBFlashVessa does for the FPGA boards.
//
// Block (big-endian header and record fields): "IBMD", version u32 (1), block size u32 (bytes
// after the 16-byte header), records size u32; the records; then the value area of values
// longer than 10 bytes. A record: name (25 bytes, NUL-padded), type u8 (_DataType 0-11),
// value size u32, then the value itself (10 bytes or less) or its u32 offset in the value
// area. Value bytes are copied as stored.
//
// Lifetime: every parameter a load creates calls back into the flash object from its change
// function (the first read of a long value fetches the whole block), so the device keeps the
// flash object until it closes. The parameters carry a key, not the object's address: once the
// object is gone a read finds the value as it is, whichever of object and list goes first.
//
// One thread at a time: the device's initialisation, later whichever thread first reads a
// long value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filelog.h"
#include "ibbiasparams.h"
#include "zv/IParam.h"

// Results of loadParameters.
constexpr int IBFLASH_ERR_READ = -1;          // a flash read failed
constexpr int IBFLASH_ERR_NO_BLOCK = -2;      // magic not "IBMD" (an erased flash reads 0xFF)
constexpr int IBFLASH_ERR_VERSION = -3;       // a version other than 1
constexpr int IBFLASH_ERR_INCONSISTENT = -4;  // sizes, places or types that do not fit

// Largest block accepted (the header's block size).
constexpr uint32_t IBFLASH_MAX_BLOCK = 16u << 20;

// One record of a block, with its value's place in the block buffer (header included).
struct IBFlashRecord {
    std::string name;
    uint8_t type = 0;
    uint32_t valueSize = 0;
    // Offset of the value in the block buffer (16 + records size + value offset for long
    // values).
    uint64_t valueAt = 0;
};

// Checks the records area of a block held in `block` (at least 16 + recordsSize bytes; the
// sizes are the header's) and lists its records. 0, or IBFLASH_ERR_INCONSISTENT when the
// records area is larger than the block or the block above IBFLASH_MAX_BLOCK, a record runs
// past the records area, a long value lies outside the value area, or a type is above 11
// (the list is then empty).
int parseIBFlashRecords(const uint8_t* block, uint32_t blockSize, uint32_t recordsSize,
                        std::vector<IBFlashRecord>* records);

// The board-independent part of a flash object: reading, checking and publishing the block.
class IBFlashCore {
public:
    IBFlashCore();
    IBFlashCore(const IBFlashCore&) = delete;
    IBFlashCore& operator=(const IBFlashCore&) = delete;
    virtual ~IBFlashCore();

    // Reads the block and adds its parameters to the list (kept for the later full read):
    // existing names get the new value (setRaw), new names are created read-only with this
    // object's change function. Without readAll only the header and records are read and
    // long values stay zero until the first read of one of them; a block with a long value
    // that lands in a parameter already there (a second load, a name held twice) is read whole
    // at once. 0, or IBFLASH_ERR_* (nothing added, the version stays as it was).
    int loadParameters(zv::IParamMgr* params, bool readAll);
    // Reads count bytes of flash from address in chunks of at most 1024 bytes (one transfer
    // of chunk + 4 bytes each). 0 or the failing transfer's code.
    int flashReadData(unsigned char* destination, uint32_t count, uint32_t address);
    // The change function of the created parameters (user value: userKey()): on the first
    // read of a value of 11 bytes or more before the full read, reads the whole block. 0.
    static int paramReadSetFuncWrapper(zv::IParam* param, bool read, long user);

    // One full-duplex SPI transfer: length bytes out of send, as many into receive. 0 or a
    // negative code; the received length goes to outLength when given.
    virtual int flashReadWrite(const unsigned char* send, unsigned char* receive, uint32_t length,
                               uint32_t* outLength) = 0;

    bool allLoaded() const { return mAllLoaded; }
    int version() const { return mVersion; }
    // "Reading %04X..." during a read, "Read" after it.
    const std::string& statusText() const { return mStatus; }
    // The user value the created parameters carry, unique for the life of the process.
    long userKey() const { return mKey; }

protected:
    zv::IParamMgr* mParams = nullptr;
    bool mAllLoaded = false;
    int mVersion = 0;
    std::string mStatus;
    long mKey = 0;
};

// The flash object of a board family whose command manager is T (not owned).
template <class T>
class IBFlash : public IBFlashCore {
public:
    explicit IBFlash(T* commandManager) : cmdMgr(commandManager) {}
    T* commandManager() const { return cmdMgr; }

protected:
    T* cmdMgr;
};

// How IBFlashVessa calls its command manager. The default passes the log flags (false for
// registers, true for pipes); a family whose manager differs (block size in place of the log
// flag, no flags) specialises it.
template <class T>
struct IBFlashVessaCalls {
    static void writeRegister(T* m, uint32_t peripheral, uint32_t reg, uint32_t value)
    {
        m->writeRegister(peripheral, reg, value, false);
    }
    static uint32_t readRegister(T* m, uint32_t peripheral, uint32_t reg)
    {
        return static_cast<uint32_t>(m->readRegister(peripheral, reg, false));
    }
    static void switchDataPerif(T* m, uint32_t peripheral, bool outputEnable)
    {
        m->switchDataPerif(peripheral, outputEnable);
    }
    static void setOutputDataSize(T* m, uint32_t bytes) { m->setOutputDataSize(bytes); }
    static int sendData(T* m, unsigned char* data, uint32_t bytes) { return int(m->sendData(data, bytes, true)); }
    static int receiveData(T* m, unsigned char* data, uint32_t bytes)
    {
        return int(m->receiveData(data, bytes, true));
    }
};

// The FPGA boards: the flash hangs on the SPI peripheral 3 (register 0 setting STG, reads
// return the received word; register 1 SEND); transfers of 5 bytes or more go through the
// data pipes.
template <class T>
class IBFlashVessa : public IBFlash<T> {
public:
    using IBFlash<T>::IBFlash;

    int flashReadWrite(const unsigned char* send, unsigned char* receive, uint32_t length,
                       uint32_t* outLength) override
    {
        using Calls = IBFlashVessaCalls<T>;
        constexpr uint32_t kSpi = 3;
        T* m = this->cmdMgr;
        if (length <= 4) {
            uint32_t word = 0;
            for (uint32_t i = 0; i < length; ++i)
                word |= uint32_t(send[i]) << (24 - 8 * i);
            Calls::writeRegister(m, kSpi, 0, 0x08000014u | (length << 20));
            Calls::writeRegister(m, kSpi, 1, word);
            Calls::writeRegister(m, kSpi, 0, 0x00000014u | (length << 20));
            const uint32_t received = Calls::readRegister(m, kSpi, 0);
            for (uint32_t i = 0; i < length; ++i)
                receive[i] = static_cast<unsigned char>(received >> (8 * (length - 1 - i)));
            if (outLength)
                *outLength = length;
            return 0;
        }
        const uint32_t size = (length + 3) / 4 * 4;
        std::vector<unsigned char> buffer(size, 0);
        std::copy(send, send + length, buffer.begin());
        Calls::writeRegister(m, kSpi, 0, 0x08040014u);
        Calls::switchDataPerif(m, kSpi, true);
        Calls::setOutputDataSize(m, size);
        Calls::sendData(m, buffer.data(), size);
        std::fill(buffer.begin(), buffer.end(), 0);
        const int rc = Calls::receiveData(m, buffer.data(), size);
        std::copy(buffer.begin(), buffer.begin() + length, receive);
        Calls::writeRegister(m, kSpi, 0, 0x00040014u);
        if (outLength && rc == 0)
            *outLength = length;
        return rc < 0 ? rc : 0;
    }
};

// The second half of a board device's flash reading: lists every parameter of the list to
// the log ("Param[%s] = %s", "<BIGDATA>" for values longer than 10 bytes, which stay unread),
// takes the bias calibration from it, and logs "No parameters in IB Flash." for an empty
// list. log and bias may be null; lines, when given, receives the parameter lines as logged.
void reportFlashParameters(zv::IParamMgr* params, IBBiasParams* bias, FileLog* log,
                           std::vector<std::string>* lines = nullptr);

// A board device's flash reading while it initialises: loads the block into params without
// the long values (a board without a block keeps no flash parameters and the bias defaults),
// reports it, and hands back the flash object, which the device keeps until it closes so
// that a long value can still be fetched on its first read.
template <class T>
std::unique_ptr<IBFlashVessa<T>> readBoardFlash(T* commandManager, zv::IParamMgr* params, IBBiasParams* bias,
                                                FileLog* log)
{
    auto flash = std::make_unique<IBFlashVessa<T>>(commandManager);
    flash->loadParameters(params, false);
    reportFlashParameters(params, bias, log);
    return flash;
}
