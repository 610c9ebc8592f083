// The byte pipe of every FTDI-based readout and instrument: lists the attached FTDI chips by
// USB product description or by VID:PID, opens one by its description, switches it between
// bit-bang and synchronous FIFO mode and moves bytes with time-outs. A thin layer over
// libftdi; it knows no device protocol.
//
// libftdi is linked dynamically and its ftdi_* functions are called directly; no field of
// ftdi_context is read, so the test-only chip simulator (ftdisim), which exports the same
// functions, can stand in for it unchanged.
//
// No locks: one object is used by one command manager, which serialises its traffic. The
// static VID:PID list and description map belong to the library that compiles this class in;
// listing runs on the library's thread and never together with an openDevice of the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ftdi_context;

// The current time of day in seconds (microsecond resolution).
double getPreciseTime();

// One listed device.
struct FtdiDevInfo {
    std::string description;
    std::string serial; // empty unless the listing was asked for serials
    uint32_t vidPid = 0; // VID << 16 | PID
};

class FtdiDev {
public:
    enum FtdiBitMode {
        FTDI_BITMODE_BITBANG = 0,
        FTDI_BITMODE_SYNCFIFO = 1,
    };

    // direction: 1 sent, 0 received.
    typedef void (*TrafficObserver)(const unsigned char* data, size_t count, int direction, void* user);

    // VID:PIDs searched by listDevicesByName, in order; and the description of each listed
    // device mapped to the VID:PID it was found under (cleared by every listing).
    static std::vector<uint32_t> mVidPids;
    static std::map<std::string, uint32_t> mNameToVidPid;

    // Appends the packed value (or vid << 16 | pid) unless present. 0.
    static int addVidPid(uint32_t vidPid);
    static int addVidPid(uint16_t vid, uint16_t pid);

    // Appends the devices whose description contains one of the names (every device when
    // nameCount is 0), searching the default FTDI VID:PIDs after the ones already added.
    // skipSecondChannel skips descriptions ending in 'B'. 0; -1 libftdi cannot be
    // initialised; -2 a bus scan failed (the devices listed before stay in out).
    static int listDevicesByName(const char* const* names, size_t nameCount, std::vector<FtdiDevInfo>* out,
                                 bool skipSecondChannel, bool withSerial);
    static int listDevicesByNameFast(const char* const* names, size_t nameCount,
                                     std::vector<FtdiDevInfo>* out, bool skipSecondChannel, bool withSerial);
    // Appends every device found under the given VID:PIDs (low 32 bits of each element),
    // serials included, and maps descriptions as listDevicesByName does. 0, -1 (init), -2 (bus scan), -3 (a device's strings unreadable).
    static int listDevicesByVidpid(const uint64_t* vidPids, size_t count, std::vector<FtdiDevInfo>* out,
                                   bool skipSecondChannel);

    // Nothing is opened. flag is kept for the owner and not used here.
    FtdiDev(const std::string& description, bool flag);
    // Releases the context without closing the device: owners call closeDevice first.
    virtual ~FtdiDev();
    FtdiDev(const FtdiDev&) = delete;
    FtdiDev& operator=(const FtdiDev&) = delete;

    // Opens the first device with the description under its listed VID:PID (else vidPid when
    // non-zero, else 0403:6010) and configures it (reset, flush, flow control, 64 KiB chunks,
    // 2 ms latency). 0, or -1 with libftdi's text (or "Cannot initialize ftdi.") as last error.
    // A second call while open closes the first connection first.
    int openDevice(bool flowControl, uint32_t vidPid);
    // 0 when not open, else libftdi's close result (negative: reported in the last error).
    // Harmless twice.
    int closeDevice();
    // Open and the chip answers a latency-timer read.
    bool isConnected();
    bool isOpen() const { return mOpen; }

    // Reset, flush, bit mode reset, then synchronous FIFO (1) or bit-bang (0), flow control,
    // chunk sizes and latency again. 0; libftdi's results are not consulted.
    int setBitMode(FtdiBitMode mode);
    int setBitMode(unsigned char mask, unsigned char mode);
    int setBaudRate(int baud);
    int setLatencyTimer(int milliseconds);
    // libftdi's flush of both directions.
    int clearBuffers();

    // Writes length bytes; the time-out limits inactivity (a write that keeps progressing is
    // never cut off). Bytes written, or negative: libftdi's code with its text, -1 "Timeout",
    // -1 "Device disconnected" (a write reporting more than it was given).
    int send(const unsigned char* data, size_t length, double timeoutSeconds);
    // Reads min(count, bufferSize) bytes straight into buffer; each arriving byte starts the
    // time-out again. Bytes received (short after a time-out, with "Timeout" as last error),
    // or negative (libftdi's code). A 0 byte follows short data when there is room, unless
    // noTerminator. count or bufferSize 0: -1 "Not supported in libFTDI", nothing read.
    int receive(unsigned char* buffer, size_t bufferSize, size_t count, double timeoutSeconds, bool noTerminator);
    // Whatever arrives, at most size bytes in at most maxReads reads of up to 64 KiB, ending
    // early when a read brings nothing after data came; timeout <= 0: no time limit. Bytes
    // received or libftdi's negative code.
    int receiveAll(unsigned char* buffer, size_t size, int maxReads, double timeoutSeconds);
    // Reads until the data end with the pattern, the buffer is full or the (fixed) time-out
    // passes. Bytes received or libftdi's negative code; a time-out sets no error text.
    int receiveAllUntilPattern(unsigned char* buffer, size_t size, const unsigned char* pattern,
                               size_t patternLength, double timeoutSeconds);
    // Discards input until the pattern has passed (it may span reads and overlap itself).
    // Bytes consumed up to the pattern's end; libftdi's negative code; on time-out "Timeout"
    // and minus the bytes read (-1 when none).
    int skipAllUntilPattern(const unsigned char* pattern, size_t patternLength, double timeoutSeconds);
    // One text line up to the terminator; bytes after it wait for the next call. 0, -1 on
    // time-out (line keeps what came), or libftdi's negative code. Text only: bytes after a
    // 0 byte within a read are lost.
    int getLine(std::string* line, char terminator, double timeoutSeconds);

    // Appends '>' (sent) or '<' (received) and the bytes as "%02X " to the trace file.
    void logBuff(const unsigned char* data, size_t length, bool received);

    // What libftdi cannot do on this platform.
    int cyclePort();
    int inQueue();
    int rename(const std::string& name);
    std::string readName();

    const std::string& lastError() const { return mLastError; }
    const std::string& description() const { return mDescription; }
    bool flag() const { return mFlag; }

    // Owners assign these directly: the raw-traffic trace file (empty: no trace), and an
    // observer of every sent and received block.
    std::string mTraceFile;
    TrafficObserver mObserver = nullptr;
    void* mObserverUser = nullptr;

private:
    void configure(bool bitModeOnly, unsigned char mode);
    void setLibError();
    // One libftdi read of at most asked bytes: the count, libftdi's negative code with its
    // text, or -1 "Device disconnected" for a read reporting more than it was given.
    int readSome(unsigned char* at, int asked);

    ftdi_context* mCtx;
    std::string mDescription;
    bool mFlag;
    bool mOpen = false;
    bool mInitialised = false;
    bool mFlowControl = false;
    std::string mLastError;
    std::string mPendingLine;
};
