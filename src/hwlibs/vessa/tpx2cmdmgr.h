// Command manager of the Timepix2 board (one Timepix2 chip on an FPGA board): the family's
// register map, the four chip control pins, the chip commands framed on the block pipes and
// their answers, the kept operation mode register (OMR), and one operation per chip command.
//
// Register map (peripheral, register): 1 PIPEIN (0 DATASIZE); 2 PIPEOUT (0 DATASIZE, 1 INFIFO);
// 3 SPI (0 STG, 1 SEND); 4 TPX2 (1 PINS: write pin word, read status; 2 ENOUT; 3 MCLK;
// 4 READDATA; 5 data clock-out; 6/7 shutter ticks; 8 start; 9 abort; 10 combined counter read;
// 11 test pulses). Wire-in 1 holds the Daskor version, wire-out 0x20 the firmware word.
//
// A chip command goes out as one frame: the code twice, a zero byte, the data, then zeros up
// to 4 * floor((length + 12) / 4) bytes. Answers come back as a block of the frame's size
// with the answer bytes from byte 8.
//
// Every register, wire, pipe and pin access holds the manager's recursive lock; a chip
// command made of several accesses does not, so callers issue one command at a time.
#pragma once

#include "filelog.h"
#include "threads.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class FPDev;

namespace HwVessa {

struct Tpx2Pins {
    uint8_t pwr = 0;    // chip power, 1 = on
    uint8_t rst = 1;    // reset, active low
    uint8_t enin = 1;   // enable-in, active low
    uint8_t shtr = 1;   // shutter
    // Bit 0 PWR, 1 RST, 2 ENIN, 3 SHTR.
    uint32_t word() const;
};

struct Tpx2OMR {
    uint8_t opm = 0;
    uint8_t pixClkGate = 0;
    uint8_t polar = 0;
    uint8_t aMask = 1;
    uint8_t aGain = 1;
    uint8_t pixProbe = 1;
    uint8_t matrixOcc = 1;
    uint8_t digPix = 1;
    uint8_t sShut = 1;
    uint8_t shutTime = 1;
    uint8_t colParClkGate = 0;
    uint8_t toaOvrflw = 0;
    // The two wire bytes, first byte first.
    void encode(uint8_t out[2]) const;
    void decode(const uint8_t in[2]);
};

class Tpx2CmdMgr {
public:
    enum Peripheral : uint8_t {
        PERIF_PIPEIN = 1,
        PERIF_PIPEOUT = 2,
        PERIF_SPI = 3,
        PERIF_TPX2 = 4,
    };
    enum Tpx2Register : uint32_t {
        REG_PINS = 1,
        REG_ENOUT = 2,
        REG_MCLK = 3,
        REG_READDATA = 4,
        REG_CLOCKOUT = 5,
        REG_SHUTTER_LO = 6,
        REG_SHUTTER_HI = 7,
        REG_START = 8,
        REG_ABORT = 9,
        REG_READ_COUNTERS = 10,
        REG_TEST_PULSES = 11,
    };
    static constexpr unsigned kPipeIn = 0x80;
    static constexpr unsigned kPipeOut = 0xA0;
    static constexpr size_t kBlockSize = 1024;
    static constexpr size_t kPixels = 65536;
    static constexpr int kDacCount = 20;
    static constexpr int kDacOutCount = 26;
    // Shutter length registers: 40 bits of 100.81 MHz ticks.
    static constexpr uint64_t kMaxShutterTicks = (uint64_t(1) << 40) - 1;
    static constexpr double kTickHz = 1.0081e8;
    // Bits per pixel and block size of a counter read (9 header bytes, stream, 3 bytes).
    static size_t counterWidth(int counter) { return counter < 2 ? 10 : 4; }
    static size_t counterBlock(int counter) { return counter < 2 ? 81932 : 32780; }
    // Bytes of the frame that carries `length` data bytes.
    static size_t frameSize(size_t length) { return 4 * ((length + 12) / 4); }

    // Neither pointer is owned; without a log nothing is logged.
    Tpx2CmdMgr(FPDev* board, FileLog* log);
    virtual ~Tpx2CmdMgr();
    Tpx2CmdMgr(const Tpx2CmdMgr&) = delete;
    Tpx2CmdMgr& operator=(const Tpx2CmdMgr&) = delete;

    // Formats, logs (with a log), keeps texts of level above 0 as the last message; `code`.
    int log(int code, LogLevel level, const char* format, ...) __attribute__((format(printf, 4, 5)));

    int writeRegister(uint8_t peripheral, uint32_t reg, uint32_t value, bool logIt);
    // The value, or -1 after "Could not receive register (rc = %d)".
    long readRegister(uint8_t peripheral, uint32_t reg, bool logIt);
    void logRegister(uint8_t peripheral, uint32_t reg, uint32_t value, bool written);
    int switchDataPerif(uint8_t peripheral, bool outputEnable);
    // The length, or a negative code ("Cannot send data"); a board that takes fewer bytes
    // than asked gives -1.
    int sendData(const uint8_t* buffer, size_t length, bool logIt);
    // The length, or a negative code ("Cannot receive data"); a short read gives -1. A
    // failed or short read leaves the rest of its block in the output FIFO, where the next
    // read would take it for its own: the next setOutputDataSize reads it off first.
    long receiveData(uint8_t* buffer, size_t length, bool logIt);
    // Sets the size of the next output block; first empties the output FIFO after a failed
    // read (0, or the failure of that).
    int setOutputDataSize(size_t bytes);
    long inOutputFifo();
    long outputDataSent();
    long readWireOut();
    std::string getFirmwareVersion();
    int setDaskorVersion(uint32_t version);

    int setPins(const Tpx2Pins& pins);
    void logPins(const Tpx2Pins& pins, uint32_t word);
    int setPower(bool on);
    int setEnableIn(uint8_t value);
    int resetTpx2();
    int setMeasClock(bool enable, int divider);
    int setDataClockout(bool clockout, int speed);
    int enableOutput(bool enable);
    // Status bits 1, 3 and 0 of TPX2 PINS, or the failed read's negative result.
    int readReadReady();
    int readAcqRunning();
    int readMatrixCC();

    int sendTpx2Command(uint8_t code, const uint8_t* data, size_t length);
    int sendTpx2CommandAndReceive(uint8_t code, const uint8_t* data, uint8_t* answer, size_t length);
    int receiveTpx2Data(uint8_t code, uint8_t* buffer, size_t bytes);
    int sendTpx2CommandDataAndReceive(uint8_t code, const uint8_t* data, size_t length, uint8_t* output,
                                      size_t outputSize);

    int getOMR(Tpx2OMR& out);
    int setOMR(const Tpx2OMR& omr);
    int sendOMR();
    void testChip();
    void logOMR(const Tpx2OMR& omr);

    int resetCounter(int counter);
    int resetCounters();
    // Decodes one counter (all 65536 pixels); 0, or the read's negative result. Refuses
    // (-1005) a counter outside 0-3 or fewer than 65536 values.
    int readCounter(int counter, uint16_t* out, size_t count, bool derandomize);
    // Mask bit 0 = A ... bit 3 = D; outputs of selected counters need 65536 values.
    int readCounters(uint8_t mask, uint16_t* a, uint16_t* b, uint16_t* c, uint16_t* d, size_t count,
                     bool derandomize, bool start);
    // Bytes of a combined read of the masked counters (229424 for mask 15).
    static size_t counterBlocksSize(uint8_t mask);
    // Decodes the blocks of a combined read (A, B, C, D in this order, each stream 9 bytes
    // in) into the outputs of the masked counters, 65536 values each. 0, or -1005 for a
    // short buffer or a missing output.
    static int decodeCounterBlocks(uint8_t mask, const uint8_t* blocks, size_t size, uint16_t* const outs[4],
                                   bool derandomize);
    int writeCounter(int counter, const uint16_t* values, size_t count);
    int readTrim(uint16_t* out, size_t count);
    int readConf(uint16_t* out, size_t count);
    int setTrim(const uint16_t* values, size_t count);
    int setConf(const uint16_t* values, size_t count);
    int setPixCfg(const uint8_t* bytes, size_t count);
    int readPixCfg(uint8_t* out, size_t count);

    // Index 0-19 (-1005 outside).
    int setDac(int index, uint16_t value);
    int setDefaultDacs();
    // Channel 0-25 (-1005 outside).
    int setDacOut(int channel);
    int setToaDivider(int code);
    int setTestPulseCount(uint32_t count);
    int setTestPulseWidth(uint32_t width);
    int setDigProbesel0(uint8_t value);
    int setDigProbesel1(uint8_t value);
    int setColHitThreshold(uint16_t value);
    int setPreampOut(const uint8_t* bytes32);

    int setShutterTime(double seconds);
    int startAcquisition(double seconds, uint32_t triggerWord);
    int abortAcquisition();
    int doDigitalTestPulses(double seconds);
    int doAnalogTestPulses(double seconds);

    int getChipID(uint8_t* out5);
    std::string readChipID();
    int setChipIDAddress(uint8_t address);
    int getChipIDAddress();
    int burnEFuse();
    // 0; -1 malformed text; -2 a field that is not a number or out of range; -3 an address
    // that does not read back. Nothing is sent before the text is known good.
    int burnChipID(const std::string& id);

    void logWireIn(unsigned wire, unsigned value);
    void logFunction(const std::string& title);

    static const char* peripheralName(unsigned peripheral);
    static const char* registerName(unsigned peripheral, unsigned reg);
    static const char* dacName(int index);
    static uint16_t defaultDac(int index);
    static uint8_t dacOutCode(int channel);

    Tpx2Pins& pins() { return mPins; }
    Tpx2OMR& omr() { return mOMR; }
    const std::string& firmware() const { return mFirmware; }
    const std::string& lastMessage() const { return mLastMessage; }

private:
    int testPulses(double seconds, uint8_t command);
    int writeShutter(double seconds);
    std::vector<uint8_t> frame(uint8_t code, const uint8_t* data, size_t length) const;
    // Reads off and drops what the output FIFO holds (bounded). 0 or a negative code.
    int drainOutput();

    ThreadSyncObject mLock;
    FPDev* mBoard;
    FileLog* mLog;
    Tpx2Pins mPins;
    Tpx2OMR mOMR;
    uint8_t mZero[1000] = {};
    // A read failed or came short since the output FIFO was last emptied.
    std::atomic<bool> mOutputDirty{false};
    std::string mFirmware;
    std::string mLastMessage;
};

} // namespace HwVessa
