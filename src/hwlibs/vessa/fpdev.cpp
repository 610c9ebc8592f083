/*
 * Drives one FrontPanel board through the kit's C interface and turns its results into return
 * codes and readable texts. The kit library has to be loaded first, since the other calls go
 * through it. Listing and ID lookup work on short-lived handles of their own, while open() fills
 * mHandle, which the wire, register, pipe and flash calls then share. That handle lives until
 * close() or until checkTransfer drops it after a failed transfer, so holding it is what counts as
 * being connected. Failure texts are left in mLastError, from which transferError builds its
 * explanation.
 */
#include "fpdev.h"

#include "okfrontpanel.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

// Shared by all instances and empty until loadFrontPanelLibrary has succeeded.
std::string FPDev::mLibDate;

namespace {

const char* const kNotConnected = "Device not connected.";

// A kit text of at most `field` bytes that may lack its NUL.
std::string fieldText(const char* field, size_t size)
{
    // strnlen stops at the field's end, so a text that fills the field completely is not read past
    // it.
    return std::string(field, strnlen(field, size));
}

// Whole-block length of a transfer that is not whole blocks: at least one block.
uint64_t wholeBlocks(uint64_t length, uint64_t blockSize)
{
    // Rounds up: with blocks of 1024, 1000 bytes give 2023 / 1024 = 1 block and 1025 bytes give 2
    // blocks, 2048 bytes. The sum must not overflow, which the callers' length check ensures.
    uint64_t blocks = (length + blockSize - 1) / blockSize;
    return (blocks ? blocks : 1) * blockSize;
}

} // namespace

void FPDev::HandleDeleter::operator()(okFrontPanelHandle* handle) const
{
    okFrontPanel_Destruct(handle);
}

FPDev::FPDev() = default;

FPDev::~FPDev() = default;

// The path is ignored; the null argument leaves the kit to find its library by its own default
// search.
int FPDev::loadFrontPanelLibrary(const char* /*path*/)
{
    if (!okFrontPanelDLL_LoadLib(nullptr))
        return ErrLibrary;
    // The extra zeroed byte keeps the text terminated even if the kit fills its whole buffer.
    char date[OKFP_VERSION_BUFFER + 1] = {};
    char time[OKFP_VERSION_BUFFER + 1] = {};
    okFrontPanelDLL_GetVersion(date, time);
    mLibDate = fieldText(date, OKFP_VERSION_BUFFER) + " " + fieldText(time, OKFP_VERSION_BUFFER);
    return 0;
}

std::vector<std::string> FPDev::listDevices()
{
    std::vector<std::string> serials;
    Handle h(okFrontPanel_Construct());
    // Caps the list at kMaxListed; a count of zero or less skips the loop and gives an empty list.
    int count = std::min(okFrontPanel_GetDeviceCount(h.get()), kMaxListed);
    for (int i = 0; i < count; ++i) {
        char serial[OKFP_SERIAL_BUFFER + 1] = {};
        okFrontPanel_GetDeviceListSerial(h.get(), i, serial);
        serials.push_back(fieldText(serial, 10));
    }
    return serials;
}

// The device ID can only be read from an opened board, so each one is opened in turn. A board that
// refuses is left out, and the list can be shorter than that of listDevices.
std::vector<FPDevInfo> FPDev::listDevicesInfo()
{
    std::vector<FPDevInfo> boards;
    Handle h(okFrontPanel_Construct());
    int count = std::min(okFrontPanel_GetDeviceCount(h.get()), kMaxListed);
    for (int i = 0; i < count; ++i) {
        char serial[OKFP_SERIAL_BUFFER + 1] = {};
        okFrontPanel_GetDeviceListSerial(h.get(), i, serial);
        std::string text = fieldText(serial, 10);
        if (okFrontPanel_OpenBySerial(h.get(), text.c_str()) != 0)
            continue;
        okTDeviceInfo info{};
        okFrontPanel_GetDeviceInfoWithSize(h.get(), &info, sizeof info);
        // The same handle opens the next board, so this one is closed first.
        okFrontPanel_Close(h.get());
        boards.push_back({text, fieldText(info.deviceID, sizeof info.deviceID)});
    }
    return boards;
}

// An empty result means either that the board could not be opened or that its ID is blank.
std::string FPDev::deviceID(const std::string& serial)
{
    Handle h(okFrontPanel_Construct());
    if (okFrontPanel_OpenBySerial(h.get(), serial.c_str()) != 0)
        return {};
    okTDeviceInfo info{};
    okFrontPanel_GetDeviceInfoWithSize(h.get(), &info, sizeof info);
    okFrontPanel_Close(h.get());
    return fieldText(info.deviceID, sizeof info.deviceID);
}

// Pass true only while mHandle is set. After a failed open there is no board to close, so false
// just destroys the handle.
void FPDev::dropHandle(bool closeBoard)
{
    if (closeBoard)
        okFrontPanel_Close(mHandle.get());
    mHandle.reset();
}

// Each failure after the handle is made drops it again, so isOpen() stays false and a later open()
// is not refused as a second one. The identity fields are filled before configuration and keep
// their values if a later step fails.
int FPDev::open(const std::string& serial, const char* bitfile)
{
    if (mHandle) {
        mLastError = "Cannot open: Device alraedy opened.";
        return ErrAlreadyOpen;
    }
    mHandle.reset(okFrontPanel_Construct());
    if (okFrontPanel_OpenBySerial(mHandle.get(), serial.c_str()) != 0) {
        dropHandle(false);
        mLastError = "Device could not be opened.";
        return ErrCannotOpen;
    }
    okTDeviceInfo info{};
    okFrontPanel_GetDeviceInfoWithSize(mHandle.get(), &info, sizeof info);
    mFirmware = "Firmware " + std::to_string(info.deviceMajorVersion) + "." + std::to_string(info.deviceMinorVersion);
    mDeviceId = fieldText(info.deviceID, sizeof info.deviceID);
    mSerial = fieldText(info.serialNumber, sizeof info.serialNumber);
    mUsb3 = info.usbSpeed == 3;
    okFrontPanel_LoadDefaultPLLConfiguration(mHandle.get());
    // A null bitfile skips configuration and keeps the design already in the FPGA.
    if (bitfile && okFrontPanel_ConfigureFPGA(mHandle.get(), bitfile) != 0) {
        dropHandle(true);
        mLastError = "FPG configuration failed.";
        return ErrConfigure;
    }
    // Asked after configuration because the answer depends on the design now running in the FPGA.
    if (okFrontPanel_IsFrontPanelEnabled(mHandle.get()) == 1)
        return 0;
    dropHandle(true);
    mLastError = "FrontPanel support is not enabled.";
    return ErrNoFrontPanel;
}

int FPDev::close()
{
    if (mHandle)
        dropHandle(true);
    return 0;
}

bool FPDev::isOpen() const
{
    return mHandle && okFrontPanel_IsOpen(mHandle.get()) == 1;
}

int FPDev::notConnected()
{
    mLastError = kNotConnected;
    return ErrNotConnected;
}

// Only OKFP_FAILED closes the board, and only with mCloseOnError set; timeouts and argument errors
// leave it open. Afterwards mHandle may be empty, so a caller must test it again before using it.
int64_t FPDev::checkTransfer(int64_t rc)
{
    if (rc == OKFP_FAILED && mCloseOnError && mHandle)
        dropHandle(true);
    return rc;
}

// Fixed texts come first for codes that explain themselves. Otherwise mLastError is used, and if
// that is empty, a missing handle shows that the board was closed.
std::string FPDev::transferError(int64_t rc) const
{
    switch (rc) {
    case OKFP_TIMEOUT:
        return "the board did not answer in time";
    case OKFP_NOT_OPEN:
        return "the board is not open";
    case OKFP_BAD_ARGUMENT:
        return "invalid transfer arguments";
    case OKFP_BAD_ENDPOINT:
        return "invalid endpoint";
    case OKFP_BAD_BLOCK_SIZE:
        return mLastError.empty() ? std::string("invalid block size") : mLastError;
    case ErrNotConnected:
        return "Device not connected";
    default:
        break;
    }
    if (!mLastError.empty())
        return mLastError;
    return mHandle ? "the transfer failed" : "the transfer failed and the board was closed";
}

int FPDev::resetDevice()
{
    if (!mHandle)
        return notConnected();
    return okFrontPanel_ResetFPGA(mHandle.get());
}

int FPDev::setTimeout(unsigned timeoutMs)
{
    if (!mHandle)
        return notConnected();
    // The kit takes a signed int, so larger values are clamped instead of turning negative.
    okFrontPanel_SetTimeout(mHandle.get(), timeoutMs > INT_MAX ? INT_MAX : int(timeoutMs));
    return 0;
}

std::string FPDev::getDeviceID() const
{
    if (!mHandle) {
        // notConnected() is not const, so the text is set here directly.
        mLastError = "Device not connected";
        return {};
    }
    char id[OKFP_DEVICE_ID_BUFFER + 1] = {};
    okFrontPanel_GetDeviceID(mHandle.get(), id);
    return fieldText(id, OKFP_DEVICE_ID_BUFFER);
}

void FPDev::setDeviceID(const std::string& id)
{
    if (!mHandle) {
        mLastError = "Device not connected";
        return;
    }
    okFrontPanel_SetDeviceID(mHandle.get(), id.c_str());
}

// Setting a value only stores it on the host; the update sends the stored wires to the board. With
// update false, several endpoints can be set and then sent together by the last call.
int FPDev::setWireIn(unsigned endpoint, unsigned value, bool update)
{
    if (!mHandle)
        return notConnected();
    int rc = int(checkTransfer(okFrontPanel_SetWireInValue(mHandle.get(), int(endpoint), value, 0xFFFFFFFF)));
    // checkTransfer may just have dropped the handle.
    if (update && mHandle)
        okFrontPanel_UpdateWireIns(mHandle.get());
    return rc;
}

int64_t FPDev::getWireOut(unsigned endpoint, bool update)
{
    if (!mHandle)
        return notConnected();
    if (update)
        okFrontPanel_UpdateWireOuts(mHandle.get());
    return int64_t(okFrontPanel_GetWireOutValue(mHandle.get(), int(endpoint)));
}

int FPDev::writeRegister(unsigned address, unsigned value)
{
    if (!mHandle)
        return notConnected();
    return int(checkTransfer(okFrontPanel_WriteRegister(mHandle.get(), address, value)));
}

int64_t FPDev::readRegister(unsigned address)
{
    if (!mHandle)
        return notConnected();
    uint32_t value = 0;
    int rc = okFrontPanel_ReadRegister(mHandle.get(), address, &value);
    // The 64-bit result keeps a full register value apart from negative codes: 0xFFFFFFFF returns
    // as 4294967295, not -1.
    if (rc == 0)
        return int64_t(value);
    return checkTransfer(rc);
}

int FPDev::writePipe(unsigned endpoint, const unsigned char* data, uint64_t length, uint64_t blockSize)
{
    if (!mHandle)
        return notConnected();
    // The last test keeps length plus one block within LONG_MAX, so neither the rounding in
    // wholeBlocks nor the casts to long can overflow. The subtraction cannot wrap, as blockSize is
    // at most INT_MAX by then.
    if (blockSize == 0 || blockSize > INT_MAX || length > uint64_t(LONG_MAX) - blockSize) {
        mLastError = "Invalid pipe transfer (length " + std::to_string(length) + ", block size " +
                     std::to_string(blockSize) + ")";
        return OKFP_BAD_BLOCK_SIZE;
    }
    if (length % blockSize == 0) {
        long rc = okFrontPanel_WriteToBlockPipeIn(mHandle.get(), int(endpoint), int(blockSize), long(length), data);
        return int(checkTransfer(rc));
    }
    uint64_t whole = wholeBlocks(length, blockSize);
    // The trailing parentheses zero the buffer, so the padding goes out as zeros: 1000 bytes in
    // blocks of 1024 are followed by 24 of them.
    unsigned char* blocks = new (std::nothrow) unsigned char[whole]();
    if (!blocks) {
        mLastError = "Cannot allocate " + std::to_string(whole) + " bytes for a pipe transfer";
        return OKFP_FAILED;
    }
    std::memcpy(blocks, data, length);
    long rc = okFrontPanel_WriteToBlockPipeIn(mHandle.get(), int(endpoint), int(blockSize), long(whole), blocks);
    delete[] blocks;
    return int(checkTransfer(rc));
}

int64_t FPDev::readPipe(unsigned endpoint, unsigned char* data, uint64_t length, uint64_t blockSize)
{
    if (!mHandle)
        return notConnected();
    // transferError tells this transfer's reason, never an older one.
    mLastError.clear();
    if (blockSize == 0 || blockSize > INT_MAX || length > uint64_t(LONG_MAX) - blockSize) {
        mLastError = "Invalid pipe transfer (length " + std::to_string(length) + ", block size " +
                     std::to_string(blockSize) + ")";
        return OKFP_BAD_BLOCK_SIZE;
    }
    if (length % blockSize == 0)
        return checkTransfer(okFrontPanel_ReadFromBlockPipeOut(mHandle.get(), int(endpoint), int(blockSize),
                                                               long(length), data));
    // The pipe moves whole blocks only, so the surplus is read into a temporary buffer and
    // discarded; it is not kept for the next call.
    uint64_t whole = wholeBlocks(length, blockSize);
    unsigned char* blocks = new (std::nothrow) unsigned char[whole];
    if (!blocks) {
        mLastError = "Cannot allocate " + std::to_string(whole) + " bytes for a pipe transfer";
        return OKFP_FAILED;
    }
    long rc = okFrontPanel_ReadFromBlockPipeOut(mHandle.get(), int(endpoint), int(blockSize), long(whole), blocks);
    int64_t result = rc;
    // Only a complete read reaches the caller's buffer, and the count returned is the length asked
    // for, without the surplus.
    if (rc == long(whole)) {
        std::memcpy(data, blocks, length);
        result = int64_t(length);
    } else if (rc >= 0) {
        mLastError = "Pipe transfer moved " + std::to_string(rc) + " of " + std::to_string(whole) + " bytes";
        result = OKFP_FAILED;
    }
    delete[] blocks;
    // Only the kit's own negative codes go through checkTransfer, so a short read reports
    // OKFP_FAILED but leaves the board open.
    return rc < 0 ? checkTransfer(rc) : result;
}

int FPDev::flashRead(unsigned address, unsigned char* data, uint64_t length)
{
    if (!mHandle)
        return notConnected();
    // The kit's length is 32 bits wide; a larger one would be cut silently by the cast.
    if (length > UINT32_MAX)
        return OKFP_BAD_ARGUMENT;
    // The flash calls return the kit's code directly, without checkTransfer, so a failure here
    // never closes the board.
    return okFrontPanel_FlashRead(mHandle.get(), address, uint32_t(length), data);
}

int FPDev::flashWrite(unsigned address, const unsigned char* data, uint64_t length)
{
    if (!mHandle)
        return notConnected();
    if (length > UINT32_MAX)
        return OKFP_BAD_ARGUMENT;
    return okFrontPanel_FlashWrite(mHandle.get(), address, uint32_t(length), data);
}

int FPDev::flashEraseSector(unsigned address)
{
    if (!mHandle)
        return notConnected();
    return okFrontPanel_FlashEraseSector(mHandle.get(), address);
}
