// Command manager of the Tammet readout's Medipix3 firmware, and the Medipix3 operation mode
// register as this readout sends it.
//
// The packets are those of the Brennor-family firmware (BrennorCmdMgr, whose sends and
// packet wait it uses); what differs is the firmware's peripheral, command and pin names in
// the log, that sent and received blocks are logged by their byte count only (no dump), that
// a failed reply read discards pending input in a few short reads, and the packet receive
// (receivePackets, sendRecv) that takes exactly the bytes asked for.
//
// Locks: as BrennorCmdMgr: sends hold `sync`, receives rely on the device lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "brennorcmdmgr.h"
#include "mpx3stream.h"

namespace HwTammet {

// The operation mode register of a Medipix3 chip behind a Tammet readout: the fields, the
// packing and the 10-byte frame of ::OMR; only the default operation mode differs (0, read
// the low counter). A default record packs to 30 00 08 20 00 00 10 00 00 00.
struct OMR : ::OMR {
    OMR() { operationMode = 0; }
    // The record has no reset to the chip-ID mode nor a comparison.
    void clear() = delete;
    bool equals(const ::OMR&) const = delete;
};

class Mpx3CmdMgr : public BrennorCmdMgr {
public:
    enum Mpx3Peripheral : uint8_t {
        PERF_MPX = 1,
    };
    // Commands of "MPX".
    enum : uint8_t {
        MPX_DATA = 0,
        MPX_PINS = 1,
        MPX_START = 2,
        // Chip transfers of the OMR and of chip streams.
        MPX_CHIP = 255,
    };
    // Reads of the input discarded after a failed reply read, their size and time-out.
    static constexpr int kDrainReads = 5;
    static constexpr size_t kDrainChunk = 10000;
    static constexpr double kDrainTimeoutSeconds = 0.5;

    // Borrows the transport and the log (may be null: nothing is logged). Sends nothing.
    Mpx3CmdMgr(FtdiDev* transport, FileLog* log);
    ~Mpx3CmdMgr() override;

    // One command with four data bytes: BrennorCmdMgr::send, logged with this firmware's
    // names (for "MPX" "PINS" the names of the set pins).
    int send(uint8_t peripheral, uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3, uint8_t flags);
    // A command with a data block: BrennorCmdMgr::send; the block is logged by its size.
    int send(uint8_t peripheral, uint8_t command, const unsigned char* data, size_t length, uint8_t flags);
    // Bytes without a header, logged by their count. 0 or the negative failure.
    int sendRaw(const unsigned char* data, size_t length);

    // Reads *length bytes (each arriving byte starts the time-out again): 0 with the count in
    // *length (which may be short: callers that need the whole reply check it), or the
    // transport's negative code ("Could not receive command, error: %d (%s)") after pending
    // input was discarded, with *length 0. asciiColumn is accepted for the flash template
    // and not used.
    int receiveRaw(unsigned char* buffer, size_t* length, double timeoutSeconds, bool asciiColumn = false);
    // Whatever arrives, at most *length bytes, not logged.
    int receiveRawAll(unsigned char* buffer, size_t* length);
    // Whatever arrives, at most *length bytes, dumped under "Received Tpx3 packets:".
    int receiveAllPackets(unsigned char* buffer, size_t* length);
    // Exactly length bytes within the time-out. 0 (also for a short or empty reply, whose
    // count goes to *received when given) or the negative receive code.
    int receivePackets(unsigned char* buffer, size_t length, double timeoutSeconds, size_t* received = nullptr);
    // send with flags, then receivePackets.
    int sendRecv(uint8_t peripheral, uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3,
                 unsigned char* buffer, size_t length, uint8_t flags, double timeoutSeconds,
                 size_t* received = nullptr);
    // Discards pending input in at most kDrainReads reads. 0.
    int getAllRemainingData(bool logIt);

    // The log lines of a four-byte command and of a data command.
    void logCommand(uint8_t flags, uint8_t peripheral, uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2,
                    uint8_t d3);
    void logCommandData(uint8_t flags, uint8_t peripheral, uint8_t command, uint32_t length);

    // This firmware's names: peripherals 1-6 ("???" otherwise), their commands 0-11 ("" for
    // an unnamed number, "???" for 0 of "INF", "CLK", "ACQ", "RST" and beyond 11), and the set
    // pins 0-12 of a PINS value, each followed by a blank.
    static const char* peripheralName(unsigned peripheral);
    static const char* commandName(unsigned peripheral, unsigned command);
    static std::string pinNames(uint32_t value);

private:
    void logByteCount(const char* title, size_t count);
    void drain(bool logIt);
};

} // namespace HwTammet
