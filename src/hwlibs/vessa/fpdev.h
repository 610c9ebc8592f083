// One FPGA board reached through the board-access kit (okfrontpanel.h): listing the attached
// boards, opening one by serial with FPGA configuration from a bitfile, wire-ins and
// wire-outs, the 32-bit register bridge, block pipes and the board flash. It is the only
// caller of the kit in the library.
//
// Board protocol shared by every command manager: wire-in 0x00 selects the peripheral whose
// data go through the pipes (bits 7-0, bit 8 output enable); wire-in 0x01-0x03 are family
// words; wire-out 0x20 holds the firmware version word and 0x21 the status word; data go in on
// block pipe 0x80 and out on 0xA0 in 1024-byte blocks; a register address is
// (peripheral << 24) | register. Common registers: 0x01000000 byte count of the next pipe-in
// transfer, 0x02000000 words the board is to send out, 0x02000001 words waiting in the output
// FIFO.
//
// Results: 0 or the kit's result; without an open board every board operation gives -105 and
// "Device not connected." in mLastError. No lock: one command manager drives one board and
// serialises its calls. The static listing operations use handles of their own and may run
// while other boards are open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct okFrontPanelHandle;

// A listed board.
struct FPDevInfo {
    std::string serial;    // at most 10 characters
    std::string deviceID;  // the maker's model text, e.g. "Elvask TPW: 0042"
};

class FPDev {
public:
    enum Error {
        ErrLibrary = -100,        // the kit cannot be loaded
        ErrAlreadyOpen = -101,
        ErrCannotOpen = -102,
        ErrConfigure = -103,
        ErrNoFrontPanel = -104,
        ErrNotConnected = -105,
    };

    FPDev();
    // Releases the texts and, should the owner not have closed the board, the kit handle.
    virtual ~FPDev();
    FPDev(const FPDev&) = delete;
    FPDev& operator=(const FPDev&) = delete;

    // Loads the kit (the path is not used) and keeps its build date in mLibDate. 0 or -100.
    static int loadFrontPanelLibrary(const char* path);
    // Most boards a listing walks, whatever count the kit reports.
    static constexpr int kMaxListed = 1024;

    // Serials of the attached boards in the kit's order.
    static std::vector<std::string> listDevices();
    // Serial and device-ID text of every attached board the kit opens; others are left out.
    static std::vector<FPDevInfo> listDevicesInfo();
    // Device-ID text of a board; empty when it cannot be opened.
    static std::string deviceID(const std::string& serial);

    // Opens the board and, with a bitfile, configures its FPGA. 0, or -101..-104 with the
    // reason in mLastError; every failure leaves no board open.
    int open(const std::string& serial, const char* bitfile);
    // Closes the board. 0; harmless without one.
    int close();
    bool isOpen() const;
    int resetDevice();
    // Kit time-out for transfers. 0.
    int setTimeout(unsigned timeoutMs);
    std::string getDeviceID() const;
    void setDeviceID(const std::string& id);

    // Sets a wire-in (and, with update, pushes all wire-ins). The kit's result, -1 on a failed
    // transfer, -105 without a board.
    int setWireIn(unsigned endpoint, unsigned value, bool update);
    // The wire-out value zero-extended (after a refresh when update is set), or -105.
    int64_t getWireOut(unsigned endpoint, bool update);
    int writeRegister(unsigned address, unsigned value);
    // The register value zero-extended, or the kit's negative code.
    int64_t readRegister(unsigned address);
    // Block pipes. A length that is whole blocks goes straight between the kit and the
    // caller's buffer, and the kit's count is the result. Any other length goes through a
    // temporary buffer of whole blocks (at least one): writePipe sends zeros beyond the data
    // and gives the kit's count for the whole-block transfer; readPipe gives the requested
    // length with the data in place, or a negative code (-1 when the kit moved anything but
    // the whole blocks). Callers treat a count below what they asked for as a failure.
    int writePipe(unsigned endpoint, const unsigned char* data, uint64_t length, uint64_t blockSize);
    int64_t readPipe(unsigned endpoint, unsigned char* data, uint64_t length, uint64_t blockSize);
    int flashRead(unsigned address, unsigned char* data, uint64_t length);
    // Why a register, wire or pipe call failed with rc: the kit's reason, or the text this
    // object kept for the failure (a short transfer, a missing board).
    std::string transferError(int64_t rc) const;
    int flashWrite(unsigned address, const unsigned char* data, uint64_t length);
    int flashEraseSector(unsigned address);

    struct HandleDeleter {
        void operator()(okFrontPanelHandle* handle) const;
    };
    using Handle = std::unique_ptr<okFrontPanelHandle, HandleDeleter>;

    Handle mHandle;               // null while no board is open
    std::string mFirmware;        // "Firmware <major>.<minor>" of the open board
    std::string mSerial;
    std::string mDeviceId;
    bool mUsb3 = false;           // the board runs at USB 3 super speed
    bool mCloseOnError = false;   // a -1 from a register, wire-in or pipe call closes the board
    mutable std::string mLastError;

    static std::string mLibDate;

private:
    int notConnected();
    // Applies the close-on-error rule to a kit result; returns it.
    int64_t checkTransfer(int64_t rc);
    void dropHandle(bool closeBoard);
};
