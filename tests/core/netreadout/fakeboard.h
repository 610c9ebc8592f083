// A network readout board on the loopback interface: a TCP server thread that speaks the
// board's command protocol, with an SPI flash behind SPI channel 2, the FPGA configuration
// handshake on channel 15, a loop-back on every other channel and knobs to misbehave; and an SSDP responder on UDP.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

// One SPI request as the board received it.
struct SpiTransfer
{
    int channel = 0;
    int bits = 0;
    int final = 0;
    uint32_t txWords = 0;
    uint32_t rxWords = 0;
    std::vector<uint8_t> tx;
};

enum class Mode
{
    Normal,
    ShortReply, // sends shortLength bytes of the reply, then nothing more on this connection
    BadEcho,    // reply byte 0 is not the command
    Status1,    // reply byte 1 is 1
    Silent,     // never replies
    Endless,    // answers with bytes that never stop until the client hangs up
};

class Board
{
public:
    // Listens on bindAddress (e.g. "127.0.0.1", or "0.0.0.0" to be reached on every
    // loopback address) and a free port.
    explicit Board(const std::string& bindAddress = "127.0.0.1");
    ~Board();

    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    unsigned short port() const { return mPort; }

    // Everything below is guarded by mu; the board thread holds it while it handles a
    // request, so the test may change it between its own calls without locking.
    std::mutex mu;

    // Misbehaviour, for commands equal to misbehaveCommand (0: every command).
    Mode mode = Mode::Normal;
    uint8_t misbehaveCommand = 0;
    size_t shortLength = 2;

    // Board state.
    uint8_t info[36] = {};
    uint8_t guid[16] = {};
    uint32_t gpio[4] = {};
    int gpioFlag = -1;
    uint16_t registers[128] = {};
    int reboots = 0;
    int interrupts = 0;

    // SPI flash: 1 MiB, erased. Busy for busyReads status reads after an erase or a
    // program; alwaysBusy never finishes.
    std::vector<uint8_t> flash = std::vector<uint8_t>(1 << 20, 0xFF);
    int busyReads = 3;
    bool alwaysBusy = false;
    // Once this many sectors have been erased the flash stays busy (-1: never).
    int busyAfterErases = -1;
    int statusReads = 0;
    std::vector<uint32_t> erasedSectors;

    // FPGA: ready after readyAfterPolls polls of the ready line; reports configured after
    // the final block unless refuseConfig.
    int readyAfterPolls = 2;
    bool refuseConfig = false;
    std::vector<uint8_t> fpgaData;

    // Called with the local address of each accepted connection, under mu, before the
    // first request is read.
    std::function<void(const std::string&)> onAccept;

    // Records.
    std::vector<std::vector<uint8_t>> requests; // every request, whole
    std::vector<SpiTransfer> spi;               // the 0xEE ones, parsed
    std::vector<std::vector<uint32_t>> spiGpio; // the three words of each 0xED
    std::vector<std::string> acceptedOn;        // local address of each connection

    // Copies of the records, taken under the lock.
    std::vector<std::vector<uint8_t>> requestsCopy();
    std::vector<SpiTransfer> spiCopy();
    // Number of connections accepted so far.
    int connections() { return mConnections.load(); }

private:
    void run();
    void serve(int fd);
    // Handles one request; returns the reply bytes (empty when there is none).
    std::vector<uint8_t> handle(const std::vector<uint8_t>& request);
    std::vector<uint8_t> handleSpi(const std::vector<uint8_t>& request);
    uint8_t flashClock(uint8_t mosi);
    void flashEndTransaction();

    int mListen = -1;
    unsigned short mPort = 0;
    std::atomic<bool> mStop{false};
    std::atomic<int> mConnections{0};
    std::thread mThread;

    // Flash transaction in progress (bytes clocked since chip select).
    std::vector<uint8_t> mFlashMosi;
    bool mWriteEnabled = false;
    int mBusyLeft = 0;
    int mReadyPolls = 0;
    bool mFpgaDone = false;
};

// SSDP responder: receives datagrams on a UDP port and answers each with the configured
// datagrams, or floods the sender until stopped.
class SsdpResponder
{
public:
    // Bound to any address and a free port; joins group on the interface with the given
    // address when both are given.
    SsdpResponder(const std::string& group = std::string(), const std::string& interface = std::string());
    ~SsdpResponder();

    unsigned short port() const { return mPort; }
    bool joined() const { return mJoined; }

    // Sets what is sent back for every datagram received; flood keeps sending answers[0] to
    // the last sender. The responder's thread runs from the start: set them through here.
    void setAnswers(std::vector<std::string> texts, bool flooding = false);

    // Guards the answers and the records below.
    std::mutex mu;
    std::vector<std::string> received;
    std::vector<std::string> senders;
    std::atomic<int> floodSent{0};

private:
    void run();

    std::vector<std::string> answers;
    bool flood = false;
    int mFd = -1;
    unsigned short mPort = 0;
    bool mJoined = false;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// Big-endian writers for building expected bytes.
inline void put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline uint32_t get32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

} // namespace fake
