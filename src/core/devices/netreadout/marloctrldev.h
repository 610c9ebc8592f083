// Control connection to a network readout board: discovery by an SSDP search, the board
// information record, and one TCP connection that carries the board's command protocol
// (raw data, SPI master transfers, GPIO lines, registers, the 16-byte GUID, reboot,
// interrupt, SPI flash and FPGA configuration from a bitstream file).
//
// A plain class without a lock: one thread uses one object at a time; objects on different
// threads are independent. Every call blocks until its exchanges finish or their time-outs
// pass. Time-outs are seconds. Nothing here produces a message text: failures reach the
// caller only as codes (ZV_ERR_MARLO_* in zverrors.h, and -1 where noted).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TCPSocket;

// What one board told about itself. Starts all zero with empty texts; fields whose
// exchange failed stay so. Numbers of the reply are big-endian on the wire.
struct MarloDevInfo
{
    std::string address;         // the address that was queried; empty when nothing answered
    uint8_t infoByte1 = 0;       // board information byte 1
    uint8_t infoByte2 = 0;       // byte 2
    uint16_t infoHalf4 = 0;      // bytes 4-5
    uint16_t infoHalf6 = 0;      // bytes 6-7
    uint32_t infoWords8[4] = {}; // bytes 8-23
    uint16_t presence = 0;       // bytes 24-25; non-zero for a board that answered
    uint16_t infoHalf26 = 0;     // bytes 26-27
    uint8_t infoBytes28[4] = {}; // bytes 28-31, unchanged
    uint8_t infoBytes32[2] = {}; // bytes 32-33, unchanged
    uint8_t guid[16] = {};       // from the identifier reply
    uint32_t gpioWord = 0;       // word 4 of the GPIO reply
    std::string guidHex;         // guidToHex(guid)
    std::string guidStr;         // guidToStr(guid)
    uint32_t serial = 0;         // GUID bytes 13-15 as a 24-bit big-endian number
};

// The IPv4 address of every entry of the system's interface list, in its order, dotted
// decimal; loopback, interfaces that are down and duplicates included. Empty when the list
// cannot be read.
std::vector<std::string> getLocalIPAddresses();

// The 16 bytes as "%02X " each: 48 characters with a trailing space.
std::string guidToHex(const uint8_t guid[16]);

// The bytes before the first zero (at most 16); ASCII letters and digits as they are, any
// other byte as '?'.
std::string guidToStr(const uint8_t guid[16]);

class MarloCtrlDev
{
public:
    // Called with the progress of a flash operation, between the caller's start and end.
    using ProgressFunc = std::function<void(double)>;
    // Asked before every flash page or chunk; true stops the operation with -1.
    using AbortFunc = std::function<bool()>;

    // Board control port for information queries, and the SSDP search target.
    static constexpr unsigned short INFO_PORT = 20481;
    static constexpr const char* SSDP_GROUP = "239.255.255.250";
    static constexpr unsigned short SSDP_PORT = 1900;

    // logFileName: empty for no log; otherwise each search appends a trace to that file.
    explicit MarloCtrlDev(const std::string& logFileName);
    // Closes a connection the owner left open and drops the loaded bitstream.
    virtual ~MarloCtrlDev();

    MarloCtrlDev(const MarloCtrlDev&) = delete;
    MarloCtrlDev& operator=(const MarloCtrlDev&) = delete;

    // --- Discovery (no connection needed, the open connection is not touched) ---

    // The boards found by a search, as listDevices({}, true).
    std::vector<MarloDevInfo> listDevices();
    // Queries the given addresses, plus those of a search when search is set, each once in
    // ascending text order, on the information port; returns the records of the boards that
    // answered (non-zero presence). Takes at least 1 s per local interface when searching.
    std::vector<MarloDevInfo> listDevices(const std::vector<std::string>& addresses, bool search);
    // SSDP search on every local IPv4 address; the sorted addresses of the boards that
    // answered, each once. At least 1 s per local address, and never much more than 2 s.
    std::vector<std::string> sendBroadcastAndGetDeviceIPs();
    // Connects to address:port and reads the board information, the GUID and the GPIO word.
    // A board that does not answer in full gives a zero record with an empty address.
    MarloDevInfo getDeviceInfo(const std::string& address, int port);

    // --- Connection ---

    // Connects to the host (name or dotted address). 0, or -100; after -100 the unconnected
    // socket stays and the exchanges fail on it until close(). A connection still open is
    // closed first.
    int open(const std::string& address, int port, double timeout);
    // Releases the connection. Always 0; harmless when there is none.
    int close();

    // --- Raw data (neither echo nor status is checked) ---

    // Writes all bytes. The byte count, or -101 (no connection or sending failed).
    int send(const void* data, int length, double timeout);
    // Reads exactly length bytes. The byte count, or -102 (no connection or receiving failed).
    int receive(void* buffer, int length, double timeout);
    // Sends the request, zeroes the reply's first byte and, when wait is set, reads exactly
    // replyLength bytes. Bytes sent (no wait) or received; -101 or -102.
    int sendReceive(const void* request, int requestLength, void* reply, int replyLength, bool wait,
                    double timeout);

    // --- SPI master (command 0xEE) ---

    // Sends tx (4 bytes per word, unchanged) and copies the reply's data bytes unchanged
    // into rx; either may be null. 0; -101 no connection, negative word count or sending
    // failed (connection kept); -102 receiving failed (connection kept); -103 bad echo or
    // status (connection closed). Without wait: 0 once the request went out, and the reply
    // is left for the caller to take with receive().
    int spiReadWrite(int channel, const uint8_t* tx, uint8_t* rx, int bitsPerWord, int wordCount, bool final,
                     bool wait, double timeout);
    // The same with 32-bit words in host order (sent and received big-endian), at most
    // 16,381 words so that the request fits in 65,536 bytes. Bytes sent (no wait); 0; -1
    // when the reply is missing, short, late or has a bad echo or status; -101 no
    // connection, too many words or sending failed. Never closes the connection.
    int spiReadWriteOrig(int channel, int bitsPerWord, const uint32_t* tx, uint32_t* rx, int wordCount, int final,
                         bool wait, double timeout);

    // --- Command exchanges: 0; -102 no connection, sending or receiving failed; -103 bad
    //     echo or status. Every failure closes the connection. ---

    // Command 0xED; readBack may be null.
    int spiSetGetGPIO(uint32_t word1, uint32_t word2, uint32_t word3, uint32_t* readBack, double timeout);
    // Command 0xEC read; each word may be null.
    int getGPIO(uint32_t* word1, uint32_t* word2, uint32_t* word3, uint32_t* word4, double timeout);
    // The fourth GPIO word, or the negative code of getGPIO.
    int getGPIOValue(double timeout);
    // Command 0xEC write; flag is sent as 1 when non-zero.
    int setGPIO(uint32_t word1, uint32_t word2, uint32_t word3, int flag, double timeout);
    // Reads the board's 16-byte identifier into guid.
    int getGUID(uint8_t guid[16], double timeout);
    // Writes the board's 16-byte identifier.
    int setGUID(const uint8_t guid[16], double timeout);
    // Register 0-127; -1 for a higher number, before anything is sent.
    int writeRegister(unsigned reg, uint16_t value, double timeout);
    // Register 0-127; -104 for a higher number, before anything is sent. value may be null.
    int readRegister(unsigned reg, uint16_t* value, double timeout);
    int reboot(double timeout);
    int setInterrupt(double timeout);

    // --- SPI flash (channel 2). Each operation switches the GPIO lines to flash access
    //     and back. ---

    // Erases the sector that holds address and waits up to timeout for the flash to finish.
    // 0; -106 when the flash was still busy at the deadline; or the failing step's code.
    int eraseFlashSector(uint32_t address, double timeout);
    // Reads length bytes into buffer, in chunks that do not cross 256-byte pages. Writes
    // exactly length bytes, never more. 0; -1 aborted; -104 no buffer; or the failing
    // transfer's code. progress and abort may be empty.
    int readFlash(uint32_t address, uint8_t* buffer, uint32_t length, double timeout, const ProgressFunc& progress,
                  const AbortFunc& abort, double progressStart, double progressEnd);
    // Programs length bytes (the flash must be erased), page by page without crossing a
    // 256-byte page; a piece whose length is not a multiple of 4 is padded with 0xFF, which
    // leaves erased flash as it is. 0; -1 aborted; -104 no data; -106 a page still busy at
    // its deadline; or the failing transfer's code.
    int writeFlash(uint32_t address, const uint8_t* data, uint32_t length, double timeout,
                   const ProgressFunc& progress, const AbortFunc& abort, double progressStart, double progressEnd);

    // --- FPGA ---

    // Loads the bitstream file and configures the FPGA with it (channel 15). 0; a load
    // error; -106 the FPGA never became ready; -103 it did not report itself configured;
    // or the failing exchange's code.
    int configureFromFile(const std::string& path, double timeout);
    // Reads the bitstream field of the file and keeps it. 0; -1 no bitstream field; -104 no
    // path; -105 cannot reopen; -107 no such file; -108 cannot open or size it, malformed or
    // short. From -105 on (and for -1 and -108 after sizing) the previous bitstream is gone.
    int loadFromFile(const std::string& path);

protected:
    // The search on the given local addresses, to the given group and port; the public
    // search uses the SSDP ones. Takes the log into account like the public search.
    std::vector<std::string> searchDevices(const std::vector<std::string>& localAddresses, const std::string& group,
                                           unsigned short port);
    // Queries every address once, in ascending text order, on the port and keeps the boards
    // that answered.
    std::vector<MarloDevInfo> queryDevices(std::vector<std::string> addresses, int port);
    // The bitstream kept by the last successful load.
    const std::vector<uint8_t>& loadedBitstream() const { return mBitstream; }

private:
    // One command exchange on the connection; see the block comment above.
    int exchange(const uint8_t* request, int requestLength, uint8_t* reply, int replyLength, double timeout);
    // Sets the GPIO lines for flash access; restoreFlashGpio undoes it (result not used).
    int enterFlashGpio();
    void restoreFlashGpio();
    // Polls the flash status until the busy bit clears: 0, -106 at the deadline, or the
    // failing status read's code.
    int waitFlashReady(double timeout);
    // One flash command word of bitsPerWord bits (up to 4 bytes) on the flash channel.
    int flashCommand(const uint8_t* bytes, int bitsPerWord, bool final, double timeout);

    TCPSocket* mSocket = nullptr;
    std::vector<uint8_t> mBitstream;
    std::string mLogFileName;
};
