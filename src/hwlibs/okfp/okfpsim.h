// Simulated FPGA boards behind our board-access kit (okfrontpanel.h): a process-wide registry
// of boards, each a BoardSpec (what the kit reports about it), a board model of its family
// (registers, wires, pipes, flash, the SPI peripherals) and faults by call kind.
//
// Tests declare boards with Registry::instance().addBoard(spec) and reach the model through
// Board::lock() and Board::model(); processes started by tests get them from the JSON file
// named by ZV_FP_SIM_BOARDS (format in okfrontpanel.h). Families are picked by name;
// Registry::registerFamily adds new ones (a test or a later board family).
//
// Board protocol of the generic model (every family):
//   wire-in 0x00       data periphery select: bits 7-0 peripheral, bit 8 output enable;
//                      pipe-in data go to dataIn(peripheral)
//   wire-out 0x20      firmware word (BoardSpec::firmwareWord)
//   pipe-in 0x80       data blocks; the first PIPEIN SIZE bytes are the data
//   pipe-out 0xA0      the output FIFO; a read succeeds when the FIFO holds more than the
//                      length less one block (the rest of the last block is zeros), else it
//                      fails with OKFP_TIMEOUT
//   0x01000000         PIPEIN SIZE: byte count of the next pipe-in transfer
//   0x02000000         PIPEOUT SIZE: write words to send (resets the sent count); read the
//                      words the pipe has handed out since (whole blocks, fill included),
//                      not the words the board has put into its FIFO
//   0x02000001         read words waiting in the output FIFO; write the output time-out
//   0x02000002         read the output time-out
//   0x03000000/1       SPI STG and SEND: STG bits 23-20 byte count, bit 18 pipe mode, bit 24
//                      bias DAC (SEND bits 31-24 = code), bit 25 ADC (channel from SEND bits
//                      26-24 and 23; STG reads back the 12-bit value in bits 27-16), bit 27
//                      serial flash (command 0x03 READ with a 24-bit address; register
//                      transfers of up to 4 bytes, or pipe transfers through peripheral 3
//                      whose answer is queued in the output FIFO)
//   any other address  a plain 32-bit register
// Family "tpxusb3" (the Timepix USB 3 board) adds its pin word on wire-in 0x01; "mtp" (the
// Elvask MTP board) is a "tpxusb3" board whose acquisition frames are numbered and stamped;
// "tpx2" and "mpx3" are declared in tpx2model.h and mpx3model.h.
#pragma once

#include "okfrontpanel.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#define OKFPSIM_API __attribute__((visibility("default")))

namespace okfpsim {

// The calls a fault can hit. Any hits every call that has a kind (not listing or closing).
enum class FaultKind {
    Open, Configure, Enable, Info, Reset, SetWireIn, UpdateWireIns, UpdateWireOuts, GetWireOut,
    WriteRegister, ReadRegister, WritePipe, ReadPipe, FlashRead, FlashWrite, FlashErase, Any,
};
OKFPSIM_API const char* faultKindName(FaultKind kind);
OKFPSIM_API bool faultKindFromName(const std::string& name, FaultKind* kind);

struct Fault {
    FaultKind kind = FaultKind::Any;
    int code = OKFP_FAILED;   // the call's result (for Enable: IsFrontPanelEnabled gives 0)
    long long count = -1;     // pipes: bytes reported (0 or more) in place of a failure
    int stallMs = 0;          // > 0: wait (capped by the handle's time-out), then OKFP_TIMEOUT
    bool vanish = false;      // the board is unplugged by this call
    int after = 0;            // calls of this kind that pass before the fault hits
    int times = 1;            // calls it hits; -1 for all later ones
};

struct BoardSpec {
    std::string serial;
    std::string deviceId;
    std::string family = "generic";
    int usbSpeed = 3;
    int majorVersion = 1;
    int minorVersion = 0;
    uint32_t firmwareWord = 0;
    bool openable = true;
    bool frontPanelEnabled = true;
    std::map<unsigned, uint32_t> wireOuts;
    std::map<uint32_t, uint32_t> registers;
    std::vector<uint8_t> output;
    long long stuckFifoWords = -1;   // >= 0: the FIFO reports this many words for ever
    size_t flashSize = 1u << 20;
    std::vector<uint8_t> flash;
    size_t spiFlashSize = 1u << 20;
    std::vector<uint8_t> spiFlash;
    std::map<unsigned, uint16_t> adc;
    std::vector<Fault> faults;
};

// Limits of a boards file: memory of one board (flash sizes, hex texts), boards, and the
// memories of all boards together.
constexpr size_t kMaxSimBytes = size_t(64) << 20;
constexpr size_t kMaxSimBoards = 64;
constexpr size_t kMaxSimTotalBytes = size_t(256) << 20;

// The board's behaviour behind the kit. Every hook runs with the board's lock held; results
// are kit codes (OKFP_*), pipe hooks return byte counts.
class OKFPSIM_API BoardModel {
public:
    explicit BoardModel(const BoardSpec& spec);
    virtual ~BoardModel();
    BoardModel(const BoardModel&) = delete;
    BoardModel& operator=(const BoardModel&) = delete;

    // ResetFPGA and a successful ConfigureFPGA: registers, FIFO and SPI state back to what the board's BoardSpec declares.
    virtual void reset();
    // UpdateWireIns delivered new values (wireIn() holds them).
    virtual void wireInsUpdated();
    virtual uint32_t wireOut(unsigned endpoint);
    virtual int writeRegister(uint32_t address, uint32_t value);
    virtual int readRegister(uint32_t address, uint32_t* value);
    virtual long pipeIn(unsigned endpoint, const uint8_t* data, size_t length);
    virtual long pipeOut(unsigned endpoint, uint8_t* data, size_t length, size_t blockSize);
    // The data of one pipe-in transfer (PIPEIN SIZE bytes) for the selected peripheral.
    virtual void dataIn(unsigned peripheral, const uint8_t* data, size_t length);
    // One serial-flash exchange: the answer to `mosi`, byte for byte.
    virtual std::vector<uint8_t> spiFlashExchange(const std::vector<uint8_t>& mosi);

    // State, for tests (hold Board::lock() while another thread drives the board).
    uint32_t wireIn(unsigned endpoint) const;
    void setWireIn(unsigned endpoint, uint32_t value);
    void setWireOut(unsigned endpoint, uint32_t value);
    uint32_t reg(uint32_t address) const;
    void setReg(uint32_t address, uint32_t value);
    void pushOutput(const uint8_t* data, size_t length);
    void pushOutputWords(size_t words, uint8_t fill);
    size_t outputBytes() const { return mOutput.size(); }
    void setStuckFifoWords(long long words) { mStuckFifoWords = words; }
    const std::vector<uint8_t>& lastPipeIn() const { return mLastPipeIn; }
    size_t pipeInCount() const { return mPipeInCount; }
    std::vector<uint8_t>& flash() { return mFlash; }
    std::vector<uint8_t>& spiFlash() { return mSpiFlash; }
    void setAdc(unsigned channel, uint16_t value) { mAdc[channel] = value; }
    int biasDacCode() const { return mBiasDacCode; }
    uint32_t outputTimeout() const { return mOutputTimeout; }
    uint32_t outputWords() const { return mOutputWords; }
    unsigned selectedPeripheral() const { return mWireIns[0] & 0xFF; }

protected:
    const BoardSpec mSpec;
    uint32_t mWireIns[32] = {};
    std::map<unsigned, uint32_t> mWireOuts;
    std::map<uint32_t, uint32_t> mRegs;
    std::deque<uint8_t> mOutput;
    long long mStuckFifoWords = -1;
    uint32_t mPipeInSize = 0;
    uint32_t mOutputWords = 0;
    uint64_t mSentWords = 0;
    uint32_t mOutputTimeout = 0;
    uint32_t mSpiStg = 0;
    uint32_t mSpiRx = 0;
    int mBiasDacCode = -1;
    std::map<unsigned, uint16_t> mAdc;
    std::vector<uint8_t> mFlash;
    std::vector<uint8_t> mSpiFlash;
    std::vector<uint8_t> mLastPipeIn;
    size_t mPipeInCount = 0;
};

// The Timepix USB 3 board: the generic protocol, the Timepix pin word on wire-in 1 and a
// chain of Timepix chips behind its serial and parallel peripherals:
//   TPXSER (4)   register 0 STG. Data sent with STG 0 fill the chain (with the output
//                disabled: a matrix stream, kept in lastMatrixStream). With STG 1 and the
//                output enabled the chain answers as many bytes as it was sent: to 12 bytes
//                one 0xFF per chip and zeros (no chain: twelve 0xFF); to a DAC stream (kept
//                in lastDacStream) one byte, then a byte per chip, then each chip's 32-byte
//                block with its three fuse bytes at 5-7.
//   TPXPAR (5)   register 0 STG (3 frame blocks, 7 sparse stream), 2 READOUT: a write
//                queues one frame block.
//   ACQ (6)      register 1 START queues ACQCNT (register 6) frames of the TPXPAR STG's
//                kind and sets the status (register 0) to 12 (frames) or 0 (sparse); with
//                holdStart the status stays 4 (waiting for a trigger) and nothing is queued
//                until trigger(). Register 2 STOP sets the status to 0.
// A frame block is 131,088 bytes: an 8-byte head, 65,536 little-endian counts (pixel(x, y,
// frame), x + y by default), an 8-byte tail. A sparse frame is a start mark 55 01 02 .. AA,
// sparseHits records (count = sparse frame number mod 50 + 1 at the even pixel indexes 0,
// 2, 4, ...; little-endian 16 bits each) and an end mark 55 BB .. AA.
class OKFPSIM_API TpxUsb3Model : public BoardModel {
public:
    using BoardModel::BoardModel;
    uint32_t pinWord() const { return wireIn(1); }
    // Pin n of the word (0 PWR, 1 RST, 2 ENIN, 3 M0, 4 M1, 5 SHTR, 6 PS, 7 POL, 8 ENTP,
    // 9 SEREN at bit 16, 10 PAREN at bit 17).
    bool pin(unsigned index) const;

    int writeRegister(uint32_t address, uint32_t value) override;
    void dataIn(unsigned peripheral, const uint8_t* data, size_t length) override;
    // Queues the frames of a held start and sets the status to done.
    void trigger();
    // One frame block / one sparse frame as the board sends it.
    std::vector<uint8_t> frameBlock(unsigned frame) const;
    std::vector<uint8_t> sparseFrame(unsigned frame) const;

    // Fuse bytes (as read back) of each chip in the chain; empty: no chain.
    std::vector<std::vector<uint8_t>> chips{{0x84, 0x34, 0x90}};
    std::function<uint16_t(unsigned x, unsigned y, unsigned frame)> pixel;
    unsigned sparseHits = 300;
    bool holdStart = false;
    unsigned framesSent = 0;   // frames queued since construction
    unsigned sparseSent = 0;   // sparse frames among them (numbers the sparse frames)
    unsigned starts = 0;       // ACQ START writes
    std::vector<uint8_t> lastDacStream;
    std::vector<uint8_t> lastMatrixStream;

private:
    void queueFrames(unsigned count);
    unsigned mPending = 0;
};

// The Elvask MTP board: a Timepix USB 3 board whose acquisition frames are numbered per board
// and served straight from one prepared block (no per-frame work beyond two stamped pixels),
// so that several boards can stream at memory speed. Frame k queued by ACQ START is the
// TpxUsb3Model block of x + y counts with pixel 0 = `stamp` and pixel 1 = k & 0xFFFF; k counts
// the frames queued by START since construction (a reset keeps it). Knobs:
//   holdStart        as TpxUsb3Model: the status stays 4 until trigger() (or for ever)
//   triggerTimesOut  a start delivers its frames with status 12 | bit 30 (trigger time-out)
//   startDelayMs     every START waits this long first (a slow board)
// ACQ STOP drops held frames only; frames already queued stay in the FIFO.
class OKFPSIM_API MtpModel : public TpxUsb3Model {
public:
    explicit MtpModel(const BoardSpec& spec);
    void reset() override;
    int writeRegister(uint32_t address, uint32_t value) override;
    int readRegister(uint32_t address, uint32_t* value) override;
    long pipeOut(unsigned endpoint, uint8_t* data, size_t length, size_t blockSize) override;
    void triggerHeld();

    uint16_t stamp = 0;
    bool triggerTimesOut = false;
    int startDelayMs = 0;
    uint64_t acqFrames = 0;      // frames queued by START since construction
    uint64_t acqBytesRead = 0;   // frame bytes the pipe has handed out

private:
    uint64_t queuedBytes() const;
    std::vector<uint8_t> mBlock;
    uint64_t mFirst = 0;     // number of the first queued frame
    uint64_t mCount = 0;     // frames queued
    uint64_t mOffset = 0;    // bytes of the first frame already read
    unsigned mHeld = 0;
};

using ModelFactory = std::function<std::unique_ptr<BoardModel>(const BoardSpec&)>;

// One simulated board. Shared between the registry and the handles that hold it open, so a
// board that vanishes stays valid for the handles until they close.
class OKFPSIM_API Board {
public:
    Board(const BoardSpec& spec, std::unique_ptr<BoardModel> model);

    const BoardSpec& spec() const { return mSpec; }
    // The model; hold lock() while another thread may drive the board.
    BoardModel& model() { return *mModel; }
    template <class M> M& modelAs() { return dynamic_cast<M&>(*mModel); }
    std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mMutex); }

    void addFault(const Fault& fault);
    void clearFaults();
    // The first fault of this kind (or Any) that hits now; counts the call for every fault of
    // the kind. Null when none hits.
    const Fault* takeFault(FaultKind kind);

    bool vanished() const { return mVanished; }
    void setVanished() { mVanished = true; }
    // Which handle holds the board open (null when none); kept by the kit.
    const void* owner = nullptr;
    std::string deviceIdOverride;   // set by SetDeviceID
    bool deviceIdSet = false;
    bool frontPanelEnabled = true;  // the design in the FPGA answers the protocol

private:
    struct FaultState {
        Fault fault;
        int seen = 0;
        int hits = 0;
    };
    BoardSpec mSpec;
    std::unique_ptr<BoardModel> mModel;
    std::recursive_mutex mMutex;
    std::vector<FaultState> mFaults;
    bool mVanished = false;
};

class OKFPSIM_API Registry {
public:
    // The process-wide registry; the first call reads ZV_FP_SIM_BOARDS and ZV_FP_SIM_TRACE.
    static Registry& instance();

    // Adds a board (after the others). Null, with lastError set, for an empty or duplicate
    // serial or an unknown family.
    std::shared_ptr<Board> addBoard(const BoardSpec& spec);
    // Unplugs a board: it leaves the list, and handles that hold it see every call fail.
    void removeBoard(const std::string& serial);
    // Unplugs every board and restores the defaults (library loads, no trace file).
    void clear();
    std::vector<std::shared_ptr<Board>> boards();
    std::shared_ptr<Board> board(const std::string& serial);

    // Replaces every board by those of a boards file. 0, or -1 with lastError set and the
    // boards unchanged.
    int loadFile(const std::string& path);
    int loadText(const std::string& text);
    // Parses a boards file without touching the registry (fuzzing, tests). 0 or -1 with the
    // reason in `error`.
    static int parseBoards(const std::string& text, std::vector<BoardSpec>* boards,
                           bool* libraryLoads, std::string* error);

    void setLibraryLoads(bool loads);
    bool libraryLoads();
    // GetDeviceCount answers `count` whatever boards there are (a faulty kit); reset by clear().
    void setDeviceCountOverride(int count);
    // The count GetDeviceCount answers.
    int deviceCount();
    // Appends one line per kit call to this file; an empty path stops tracing.
    int setTraceFile(const std::string& path);
    void trace(const std::string& line);
    bool tracing() const { return mTracing.load(std::memory_order_relaxed); }
    std::string lastError();

    static void registerFamily(const std::string& name, ModelFactory factory);
    static bool hasFamily(const std::string& name);

private:
    Registry();
    std::mutex mMutex;
    std::vector<std::shared_ptr<Board>> mBoards;
    bool mLibraryLoads = true;
    bool mCountOverridden = false;
    int mCountOverride = 0;
    std::string mLastError;
    std::mutex mTraceMutex;
    FILE* mTrace = nullptr;
    std::atomic<bool> mTracing{false};
};

} // namespace okfpsim
