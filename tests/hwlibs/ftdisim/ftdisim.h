// ftdisim: a test-only shared library that exports libftdi's ftdi_* functions over an
// in-process bus of simulated FTDI chips, so that the FTDI transport and everything above it
// run unchanged. Link it ahead of libftdi1 (or preload it).
//
// A chip has its USB identity (VID, PID, manufacturer, description, serial), a handler that
// sees every byte the host writes, a queue of reply bytes each readable from its own moment
// on, the settings the host made (bit mode, latency, flow control, chunk sizes, baud rate),
// a record of what was written, and fault knobs. Reads behave like libftdi's: they return
// what has arrived, waiting at most the latency timer when nothing has.
//
// Thread-safe: a test thread may queue replies, set faults or unplug a chip while another
// thread reads and writes. Handlers run on the writing thread without the chip's lock, so
// they may call reply().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ftdisim {

class Chip;

// What a chip does with the bytes the host writes (in write order; one block of the host's
// protocol may come split over several writes, or several blocks in one).
class Handler {
public:
    virtual ~Handler() = default;
    virtual void received(Chip& chip, const uint8_t* data, size_t size) = 0;
    // The host flushed the chip's buffers or reset the USB device.
    virtual void flushed(Chip&) {}
};

// Fault knobs of one chip; the defaults inject nothing. Counts of -1 mean "every time".
struct Faults {
    int openError = 0;        // ftdi_usb_open_desc returns this (negative) instead of opening
    int stringsError = 0;     // ftdi_usb_get_strings returns this
    int closeError = 0;       // ftdi_usb_close returns this (the chip is closed all the same)
    int latencyError = 0;     // ftdi_get_latency_timer returns this

    int writeError = 0;       // after writeErrorAfter good writes, writeErrorCount writes
    int writeErrorAfter = 0;  // return writeError
    int writeErrorCount = 0;
    long writeLimit = -1;     // a write takes at most this many bytes (0: takes nothing)
    int writeOverReport = 0;  // a write reports this many bytes more than it was given

    int readError = 0;        // after readErrorAfter reads, readErrorCount reads return it
    int readErrorAfter = 0;
    int readErrorCount = 0;
    long readLimit = -1;      // a read returns at most this many bytes
    int readOverReport = 0;   // a read that returns bytes reports this many more

    bool stalled = false;     // replies are held back (reads return nothing) while set
    double stallMs = 0;       // ... and for this long after the faults are set (then they come late)
    int shortReplies = 0;     // the next this many replies lose their second half
    // The chip drops off the bus and is back at once (a new enumeration): the host's open
    // handle is dead from here on, the chip can be listed and opened anew.
    bool reenumerate = false;
    int dropReplies = 0;      // the next this many replies are lost
    double replyDelayMs = 0;  // added to the delay of every reply
    // The next reply has the byte at corruptOffset XORed with corruptMask (offset -1: none).
    long corruptOffset = -1;
    uint8_t corruptMask = 0xFF;
    int duplicateReplies = 0; // the next this many replies come twice
    // The next foreignReplies replies are each preceded by foreign (a reply to no command the
    // host sent, e.g. another board's packet); garbageBytes bytes of line noise go before the
    // next reply.
    int foreignReplies = 0;
    std::vector<uint8_t> foreign = {0x55, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xAA};
    int garbageBytes = 0;
    // A chip that keeps sending: for chatterMs after setFaults, a read that finds no reply
    // ready waits the latency timer and then gets these bytes (a controller babbling without
    // ever ending its line). Empty or 0 ms: quiet.
    std::string chatter;
    double chatterMs = 0;
};

// Faults of the bus itself.
struct BusFaults {
    int initError = 0;         // ftdi_init returns this
    int findAllError = 0;      // ftdi_usb_find_all returns this ...
    uint32_t findAllVidPid = 0; // ... for this VID:PID only (0: for every one)
};

// What the host set on a chip.
struct ChipSettings {
    std::vector<std::pair<uint8_t, uint8_t>> bitModes; // every ftdi_set_bitmode (mask, mode)
    int latencyMs = 16;
    int flowControl = 0;
    unsigned readChunk = 4096;
    unsigned writeChunk = 4096;
    int baudRate = 0;
    int lineBits = 0, lineStopBits = 0, lineParity = 0;
    int resets = 0;
    int flushes = 0;
    int opens = 0;
    int reads = 0;
    int writes = 0;
};

class Chip : public std::enable_shared_from_this<Chip> {
public:
    Chip(uint16_t vid, uint16_t pid, std::string description, std::string serial = std::string(),
         std::string manufacturer = "FTDI");
    ~Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    uint16_t vid() const { return mVid; }
    uint16_t pid() const { return mPid; }
    const std::string& description() const { return mDescription; }
    const std::string& serial() const { return mSerial; }
    const std::string& manufacturer() const { return mManufacturer; }

    void setHandler(std::shared_ptr<Handler> handler);
    std::shared_ptr<Handler> handler() const;

    // Queues reply bytes that the host can read delayMs (plus the chip's reply delay) from
    // now. The shared form keeps the block without copying it.
    void reply(const void* data, size_t size, double delayMs = 0);
    void reply(const std::vector<uint8_t>& data, double delayMs = 0) { reply(data.data(), data.size(), delayMs); }
    void replyShared(std::shared_ptr<const std::vector<uint8_t>> data, double delayMs = 0);
    // Reply bytes still queued (ready or not).
    size_t pending() const;
    // Drops every queued reply.
    void clearReplies();

    // Everything the host wrote (when recording, the default), and clearing it.
    std::vector<uint8_t> written() const;
    void clearWritten();
    void setRecordWrites(bool record);

    Faults faults() const;
    void setFaults(const Faults& faults);
    // Sets the faults when the host next writes a block holding trigger (e.g. a board's
    // start command), before the chip handles that block: a fault at a run's first frame.
    // With skip, the first skip such blocks pass and the faults come at the one after them
    // (a fault mid-run).
    void armFaults(std::vector<uint8_t> trigger, const Faults& faults, int skip = 0);
    // The armed faults have been set.
    bool faultsFired() const;
    ChipSettings settings() const;
    bool isOpen() const;
    // An unplugged chip fails every transfer of the host that still has it open.
    bool unplugged() const;

    // Used by the exported functions.
    struct Impl;
    Impl* impl() const { return mImpl.get(); }

private:
    uint16_t mVid, mPid;
    std::string mDescription, mSerial, mManufacturer;
    std::unique_ptr<Impl> mImpl;
};

// The bus: chips in plug-in order (ftdi_usb_find_all lists them in that order).
void plug(std::shared_ptr<Chip> chip);
// Unplugs a chip: it is no longer listed, and an open handle fails its transfers.
void unplug(const std::shared_ptr<Chip>& chip);
// Unplugs every chip and clears the bus faults.
void reset();
std::vector<std::shared_ptr<Chip>> chips();
void setBusFaults(const BusFaults& faults);

// A serial flash behind a chip select: 0x03 READ (address 24 bits), 0x05 status (bit 0
// busy, bit 1 write enabled), 0x06/0x04 write enable/disable, 0x02 page program (within the
// 256-byte page), 0xD8 sector erase (64 KiB), 0xC7 chip erase. Erased bytes read 0xFF.
class SpiFlash {
public:
    explicit SpiFlash(size_t size = 1u << 20);
    // One full-duplex transfer: as many bytes back as went out.
    std::vector<uint8_t> transfer(const std::vector<uint8_t>& out);
    void load(size_t address, const std::vector<uint8_t>& bytes);
    void erase();
    std::vector<uint8_t> read(size_t address, size_t size) const;
    // Status reads that still report busy after an erase or program (-1: busy for ever).
    int busyPolls = 2;
    size_t size() const { return mMemory.size(); }

private:
    std::vector<uint8_t> mMemory;
    int mBusyLeft = 0;
    bool mWriteEnabled = false;
};

// One 9-byte command of the Brennor-family firmware (0x55, flags, peripheral, command,
// d0..d3, 0xAA) with its data block when flag D (bit 0) is set.
struct Packet {
    uint8_t flags = 0, peripheral = 0, command = 0;
    uint8_t d[4] = {0, 0, 0, 0};
    std::vector<uint8_t> block;
    uint32_t value() const { return uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3]; }
};

// A board that speaks the 9-byte command packets: parses packets and their data blocks from
// the byte stream (bytes outside a packet are counted and skipped), records every command,
// answers with scripted replies, echoes when asked, and serves SPI transfers (SPI DATA)
// through the device selected with SPI CS: the flash on chip select 3, other selects through
// spiDevice. Board models of each family derive from it and override onCommand.
class PacketBoard : public Handler {
public:
    void received(Chip& chip, const uint8_t* data, size_t size) override;
    void flushed(Chip&) override;

    // Called for every complete command (with its block). The base serves scripts, echo and
    // SPI; overrides call it for what they do not handle.
    virtual void onCommand(Chip& chip, const Packet& packet);
    // An SPI transfer to a chip select other than the flash's: zeros by default.
    virtual std::vector<uint8_t> spiDevice(uint8_t chipSelect, const std::vector<uint8_t>& out);

    // The reply sent after each of the next `times` commands (peripheral, command) (-1: every
    // one), delayMs after the command.
    void script(uint8_t peripheral, uint8_t command, std::vector<uint8_t> reply, int times = -1, double delayMs = 0);
    // Every command is sent back as its 9 bytes.
    void setEcho(bool echo);

    std::vector<Packet> commands() const;
    void clearCommands();
    // The lock under which commands are handled: a test holds it to read a board model's
    // record (its starts, its registers) while the host's thread may still be writing.
    std::unique_lock<std::recursive_mutex> hold() const { return std::unique_lock<std::recursive_mutex>(mMutex); }
    size_t garbageBytes() const;
    uint8_t chipSelect() const;
    SpiFlash& flash() { return mFlash; }

    static constexpr uint8_t kFlashSelect = 3;

private:
    struct Script {
        uint8_t peripheral, command;
        std::vector<uint8_t> reply;
        int times;
        double delayMs;
    };
    mutable std::recursive_mutex mMutex;
    std::vector<uint8_t> mPending; // bytes of an incomplete packet or block
    std::vector<Packet> mCommands;
    std::vector<Script> mScripts;
    bool mEcho = false;
    size_t mGarbage = 0;
    uint8_t mChipSelect = 0;
    SpiFlash mFlash;
};

} // namespace ftdisim
