// A simulated network readout board on 127.0.0.1: the command connection (9-byte register
// commands, 6-byte replies) and the data connection (framed blocks, raw replies) on two
// system-chosen ports, served by one thread. Behind them: the register file, the data
// periphery select, the SPI bridge with its slaves (the ADC, the readout's serial flash), and
// five chip channels of Medipix3 chips whose OMR read-back carries their identifiers.
//
// Faults are queued per connection and hit the next reply (after `skip` good ones): lost,
// cut short, late, corrupted, or followed by closing the connection. Every record and knob
// is guarded by the board's mutex; the accessors copy.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brnsim {

enum class Conn { Command, Data };

struct Fault {
    Conn conn = Conn::Command;
    int skip = 0;           // replies on the connection let through unharmed first
    int keep = -1;          // bytes of the reply that go out (-1 all, 0 none)
    bool close = false;     // close the connection after them
    int delayMs = 0;        // wait before answering
    int corruptIndex = -1;  // byte XOR-ed with corruptXor
    uint8_t corruptXor = 0;
    bool twice = false;     // the reply goes out twice (a board repeating itself)
};

struct RegWrite {
    uint8_t command, perif, reg;
    uint32_t value;
};

struct DataPacket {
    uint8_t command;                  // header byte 9
    uint8_t perif;                    // data periphery selected when it came
    uint32_t channels;                // channel word at that time
    std::vector<uint8_t> raw;         // the whole packet
    std::vector<uint8_t> payload;
};

struct SpiTransfer {
    uint8_t chipSelect;
    uint32_t clock;
    bool block;
    std::vector<uint8_t> tx;
};

struct ChannelSpec {
    int chips = 1;                          // 0: nothing answers (zeros)
    std::array<std::array<uint8_t, 3>, 2> id{{{0x22, 0x80, 0x00}, {0x42, 0x40, 0x00}}};
    bool answerOnes = false;                // read-back of all 0xFF bytes
};

// The board CPU behind chip select 8. Not present: every byte comes back inverted (so tests
// of the bridge can tell each position), which to a CPU manager reads as "no CPU".
struct Cpu {
    bool present = false;
    std::string names;      // reply of 0x03
    std::string values;     // reply of 0x04
    std::string version;    // reply of 0x05
    bool versionInvalid = false; // reply byte 3 with bit 7 set
    std::string statusText; // reply of 0x06
    std::string deviceInfo; // reply of 0x08
    uint8_t status = 0;     // reply byte 2 of 0x02
    int unfinishedPolls = 0; // 0xFF says "not finished" this many times (-1: always)
    bool refuseBias = false;
    uint32_t slot = 0x08040000;
    uint32_t headerStatus = 0xABCD0000;
    int chunkFailures = 0;  // chunk status requests answered without acknowledgement
    bool completeAck = true;
    float senseVolts = 0, senseCurrent = 0;
    // Records.
    std::vector<std::vector<uint8_t>> requests; // every request whole, in order
    std::vector<size_t> chunkLengths;           // length of each 0x12 request
    std::vector<uint32_t> firmwareWords;        // the words of every acknowledged chunk
    std::vector<uint32_t> pendingWords;
    std::vector<int> powerRequests;             // byte 1 of every 0x80 with byte 1 = 3 or 4
    std::vector<int> biasRequests;              // the volts of every 0x20
};

// The bias module of the second generation behind chip select 1 (6-byte frames AA cmd d0-d3;
// an all-zero frame reads the answer for the mode last set), and the first generation's
// converter codes (2-byte transfers).
struct BiasModule {
    bool present = false;
    // Per mode: two 16-bit values (sense, range in tenths of a volt, firmware date,
    // calibration date).
    uint16_t values[5][2] = {{1234, 56}, {0, 2000}, {2021, 0x0C05}, {2019, 0x1F0A}, {0, 0}};
    uint8_t mode = 0;
    std::vector<std::vector<uint8_t>> frames; // every command frame
    std::vector<uint8_t> codes;               // every converter code (first byte)
};

// What the chips hold and how an acquisition behaves. Counter values are counts (the
// readouts send the chips' codes); chip index = position among the answering channels x
// chips per channel + chip.
struct Chips {
    std::vector<std::vector<uint32_t>> counts;  // per chip, 65,536 each; missing chips read 0
    bool neverEnds = false;   // the one-frame exposure never ends
    int hwTriggers = 0;       // triggers waiting to be used by a hardware-triggered start
    int maxExposureMs = 50;   // exposures are cut to this in real time
    // Every frame the board sends (a readout or a board-driven frame, not an erase) adds its
    // number (the frames the board made so far, itself included) to every count, so that
    // each frame differs from the one before; a frame sent twice carries one number.
    bool numbered = false;
    int repeatStreamed = -1;  // the board-driven frame (framesSent) that goes out twice
    int silentAfter = -1;     // board-driven frames sent in all before the board goes silent
    int shortStreamed = -1;   // the board-driven frame (framesSent) cut off halfway, the board then silent
    // A board-driven run stopped before its last frame still sends the frame it had under way,
    // this long after the stop (-1: nothing comes after a stop); the board reads as acquiring
    // until it is out.
    int lateAfterStopMs = -1;
    // A board that does not stop: a board-driven run stopped before its last frame goes on
    // sending a frame per exposure for this long after the stop and reads as acquiring
    // meanwhile (-1: it stops). Looked at before every frame, so lowering it ends the stream.
    int streamAfterStopMs = -1;
    // Records.
    std::vector<uint8_t> omrModes;                     // mode of every OMR sent
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> dacStreams; // channel word, bytes
    std::vector<std::pair<uint8_t, size_t>> counterWrites; // OMR mode, bytes
    std::vector<uint32_t> starts;                      // every ACQ START value
    int aborts = 0;
    int readouts = 0;
    int erases = 0;
    int framesSent = 0;                                // board-driven frames (TDI: blocks)
    int lateFramesSent = 0;                            // of them, frames sent after a stop
};

struct Options {
    bool listenData = true; // false: the data port refuses connections
};

class Board {
public:
    // True while a board-driven run (or what it sends after its stop) goes on; with mu held.
    bool streaming() const { return mStreamJob; }
    static constexpr size_t FLASH_SIZE = 8u << 20;

    explicit Board(Options options = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    uint16_t commandPort() const { return mCommandPort; }
    uint16_t dataPort() const { return mDataPort; }

    void addFault(const Fault& fault);
    // Shuts the accepted connection down (the board thread closes it).
    void closeCommand();
    void closeData();

    // Waits (bounded) until count command packets have been handled.
    bool waitCommands(size_t count, int timeoutMs);

    std::vector<RegWrite> writes();
    std::vector<DataPacket> packets();
    std::vector<SpiTransfer> spi();
    std::vector<uint8_t> adcControls(); // first control byte of each ADC transfer
    int commandAccepts();
    int commandCloses();
    void clearRecords();

    // Knobs and state, under mu.
    std::mutex mu;
    uint32_t firmware = 0x12150321;
    uint32_t gpioRead = 0;
    uint32_t regs[8][16] = {};
    std::array<ChannelSpec, 5> channels{};
    std::array<uint16_t, 16> adc{};
    std::vector<uint8_t> flash;
    std::array<uint8_t, 3> jedec{{0x20, 0xBB, 0x17}};
    int eraseBusyPolls = 3;
    int pageBusyPolls = 1;
    bool stuckBusy = false;
    int resets = 0;
    std::vector<uint32_t> erasedSectors;
    Cpu cpu;
    BiasModule biasModule;
    Chips chips;
    // Releases one hardware-triggered start.
    void trigger();
    std::vector<uint8_t> paramFlash; // the calibration flash (chip select 4); 0xFF beyond it

private:
    std::vector<uint8_t> cpuExchange(const std::vector<uint8_t>& tx);
    std::vector<uint8_t> biasExchange(const std::vector<uint8_t>& tx);
    // Under mu.
    std::vector<uint8_t> readoutStream(bool erase);
    std::vector<uint8_t> frameBytes(uint64_t size, bool deser, bool tdi, uint32_t counter, bool crw);
    // One frame sent after a stop (with mu held as hold; let go while it is sent).
    void sendLateFrame(std::unique_lock<std::mutex>& hold, uint64_t size, bool deser, bool tdi);
    void startAcquisition(uint32_t value);
    void streamer();
    double exposureSeconds() const;
    std::thread mStreamer;
    std::condition_variable mStreamWake;
    bool mStreamJob = false;
    uint64_t mStreamStarts = 0; // board-driven starts so far: a start during a job's end is kept
    uint32_t mStreamFrames = 0;
    bool mStreamTrigger = false;
    std::atomic<bool> mStreamAbort{false};
    std::chrono::steady_clock::time_point mExposureEnd{};
    bool mExposureWaitsTrigger = false;
    uint8_t mOmrMode = 7;
    uint32_t mFrameNumber = 0; // of the frame being made, with chips.numbered
    void run();
    void handleCommand(const uint8_t* p);
    void handleData(const uint8_t* header, const uint8_t* payload, size_t n);
    std::vector<uint8_t> spiExchange(uint8_t cs, const std::vector<uint8_t>& tx);
    std::vector<uint8_t> readBack(size_t n);
    void reply(Conn conn, std::vector<uint8_t> bytes);
    void closeFd(int& fd, bool command);

    Options mOptions;
    int mCommandListen = -1;
    int mDataListen = -1;
    int mCommandFd = -1;
    int mDataFd = -1;
    int mWake[2] = {-1, -1};
    uint16_t mCommandPort = 0;
    uint16_t mDataPort = 0;
    std::atomic<bool> mStop{false};
    std::thread mThread;

    // Under mu.
    std::deque<Fault> mFaults;
    std::vector<RegWrite> mWrites;
    std::vector<DataPacket> mPackets;
    std::vector<SpiTransfer> mSpi;
    std::vector<uint8_t> mAdcControls;
    std::vector<uint8_t> mHistory;    // every byte the SPI slaves answered, in order
    size_t mCommandCount = 0;
    int mCommandAccepts = 0;
    int mCommandCloses = 0;
    uint8_t mDataPerif = 1;
    uint32_t mSpiSettings = 0;
    uint32_t mSpiWord1 = 0;
    int mAdcPrevChannel = 0;
    bool mWriteEnabled = false;
    bool mResetEnabled = false;
    int mBusyPolls = 0;
    std::vector<uint8_t> mCommandBuf;
    std::vector<uint8_t> mDataBuf;
};

// A CPU with a version, one value and a third-generation bias range; channels from 'first'
// on answer nothing. The caller holds no lock.
inline void seedBoard(brnsim::Board& board, int first, bool master)
{
    std::lock_guard<std::mutex> hold(board.mu);
    board.gpioRead = master ? 1 : 0;
    board.cpu.present = true;
    board.cpu.version = "CPU 1.7";
    board.cpu.names = "Temp";
    board.cpu.values = "30";
    board.cpu.deviceInfo = "biasVer=CDBM v1.0;biasMinV=0;biasMaxV=150";
    for (int c = first; c < 5; ++c)
        board.channels[size_t(c)].chips = 0;
}

} // namespace brnsim
