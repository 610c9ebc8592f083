// The kit's C calls over the simulated boards of okfpsim. Only these calls leave the library
// (okfrontpanel.map).
#include "okfrontpanel.h"
#include "okfpsim.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

using okfpsim::Board;
using okfpsim::Fault;
using okfpsim::FaultKind;
using okfpsim::Registry;

// Serves each board call in the same pattern: a Trace object collects the fields of one trace
// line, gate() checks the handle, locks the board and looks for a scripted fault, and only then is
// the board's model touched. The handle keeps its own copies of the 32 wire-ins and 32 wire-outs,
// which move to or from the model only in the two Update calls. Board and handle point at each
// other: the handle shares ownership of the board, and the board's owner field names the one
// handle that has it open. Pipe and flash calls share one routine each.
struct okFrontPanelHandle {
    std::shared_ptr<Board> board;
    int timeoutMs = 10000;
    uint32_t wireIns[32] = {};
    uint32_t wireOuts[32] = {};
};

namespace {

constexpr size_t kSerialMax = OKFP_SERIAL_BUFFER;
constexpr size_t kDeviceIdMax = OKFP_DEVICE_ID_BUFFER;

// Digits is a minimum width, so endpoint -1, cast to unsigned, prints as 0xFFFFFFFF. The longest
// result needs 11 bytes with its NUL and fits the buffer.
std::string hex(uint32_t v, int digits)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*X", digits, v);
    return b;
}

// One trace line, written when the call returns.
struct Trace {
    const char* call;
    std::string serial = "-", where = "-", value = "-", length = "-", result = "-";
    explicit Trace(const char* c, okFrontPanel_HANDLE h = nullptr)
        : call(c)
    {
        // The serial is copied now because Close and Destruct drop the board before the line is
        // written.
        if (h && h->board)
            serial = h->board->spec().serial;
    }
    // Callers declare the Trace before their Gate or lock. Locals are destroyed in reverse order,
    // so a lock still held is released before the line is written.
    ~Trace()
    {
        Registry& r = Registry::instance();
        if (r.tracing())
            r.trace(std::string(call) + " " + serial + " " + where + " " + value + " " + length + " " + result);
    }
    // Passes rc through unchanged, so a return statement can record and return it in one step.
    // Calls that skip it leave "-" as their result.
    long done(long rc)
    {
        result = std::to_string(rc);
        return rc;
    }
};

// A text into a kit field of `field` bytes: with its NUL when it fits, cut and unterminated
// when it does not.
void putText(char* out, size_t field, const std::string& text)
{
    // With an 11-byte field, a 10-character serial copies 11 bytes including the NUL, while a
    // 12-character one copies its first 11 characters and no NUL. Bytes after a short text's NUL
    // are left as they were.
    size_t n = std::min(field, text.size() + 1);
    std::memcpy(out, text.c_str(), n);
}

// The checks every board call makes first: an open board that has not vanished, then the
// faults of the call's kind. `go` is true when the call reaches the model (lock held);
// otherwise `rc` is the result. A pipe fault with a count sets `count`.
struct Gate {
    // Declared before the lock so that it is destroyed after it: the mutex is released before this
    // reference to the board is dropped.
    std::shared_ptr<Board> board;
    std::unique_lock<std::recursive_mutex> lock;
    long rc = OKFP_NO_ERROR;
    // -1 means no count, because 0 is a valid count (a transfer that moves nothing). Test it with
    // >= 0.
    long long count = -1;
    bool go = false;
};

// Vanish wins over a stall, and a stall wins over the plain code. The first two unlock the
// caller's lock through the reference, so the board is no longer locked when they return.
long applyFault(const Fault& f, const std::shared_ptr<Board>& board, std::unique_lock<std::recursive_mutex>& lock,
                int timeoutMs)
{
    if (f.vanish) {
        lock.unlock();
        Registry::instance().removeBoard(board->spec().serial);
        return OKFP_FAILED;
    }
    if (f.stallMs > 0) {
        // A stall of 200 ms with a time-out of 50 sleeps 50 ms. A time-out of zero or less sets no
        // limit, so the full 200 ms pass.
        int ms = timeoutMs > 0 ? std::min(f.stallMs, timeoutMs) : f.stallMs;
        // Unlocked before sleeping, so other threads can lock the board during the stall.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return OKFP_TIMEOUT;
    }
    return f.code;
}

// Callers check endpoints, lengths and buffers only after this, so a fault that is due takes
// precedence over a bad argument. A closed handle or a vanished board returns before any fault is
// taken.
Gate gate(okFrontPanel_HANDLE h, FaultKind kind)
{
    Gate g;
    if (!h || !h->board) {
        g.rc = OKFP_NOT_OPEN;
        return g;
    }
    g.board = h->board;
    g.lock = g.board->lock();
    if (g.board->vanished()) {
        g.rc = OKFP_FAILED;
        return g;
    }
    if (const Fault* f = g.board->takeFault(kind)) {
        bool pipe = kind == FaultKind::ReadPipe || kind == FaultKind::WritePipe || kind == FaultKind::Any;
        // A count takes effect only without vanish or stall. For kinds other than pipes it is
        // ignored and applyFault decides the result.
        if (pipe && f->count >= 0 && !f->vanish && f->stallMs <= 0) {
            g.count = f->count;
            return g;
        }
        g.rc = applyFault(*f, g.board, g.lock, h->timeoutMs);
        return g;
    }
    g.go = true;
    return g;
}

void release(okFrontPanel_HANDLE h)
{
    if (!h || !h->board)
        return;
    {
        auto lock = h->board->lock();
        // Only the handle that owns the board may clear the field; otherwise another handle's
        // claim would be lost.
        if (h->board->owner == h)
            h->board->owner = nullptr;
    }
    // Done after the inner block has released the lock, since this may drop the last reference to
    // the board.
    h->board.reset();
}

// A separate flag marks the override, so an ID set to an empty text still replaces the one from
// the spec.
std::string deviceIdOf(Board& b)
{
    return b.deviceIdSet ? b.deviceIdOverride : b.spec().deviceId;
}

long pipeCall(okFrontPanel_HANDLE h, bool in, int endpoint, int blockSize, long length, unsigned char* data)
{
    Trace t(in ? "WriteToBlockPipeIn" : "ReadFromBlockPipeOut", h);
    t.where = hex(uint32_t(endpoint), 2);
    t.length = std::to_string(length);
    Gate g = gate(h, in ? FaultKind::WritePipe : FaultKind::ReadPipe);
    if (g.count >= 0) {
        // The count is capped by the requested length: a count of 512 gives 512 for a length of
        // 1024 but 256 for a length of 256. A negative length gives 0. The model is not touched on
        // this path, and a read gets zero bytes.
        long n = long(std::min<long long>(g.count, std::max(0L, length)));
        if (!in && data)
            std::memset(data, 0, size_t(n));
        return t.done(n);
    }
    if (!g.go)
        return t.done(g.rc);
    // Each direction has 32 endpoints: 0x80 to 0x9F for writing, 0xA0 to 0xBF for reading.
    int first = in ? 0x80 : 0xA0;
    if (endpoint < first || endpoint > first + 0x1F)
        return t.done(OKFP_BAD_ENDPOINT);
    // The blockSize test must come first, as it keeps the remainder from dividing by zero. A
    // length of 1000 with blocks of 16 leaves 8 and is refused; a length of 0 passes, even with a
    // null buffer.
    if (blockSize <= 0 || length < 0 || length % blockSize != 0)
        return t.done(OKFP_BAD_BLOCK_SIZE);
    if (length > 0 && !data)
        return t.done(OKFP_BAD_ARGUMENT);
    okfpsim::BoardModel& m = g.board->model();
    long rc = in ? m.pipeIn(unsigned(endpoint), data, size_t(length))
                 : m.pipeOut(unsigned(endpoint), data, size_t(length), size_t(blockSize));
    return t.done(rc);
}

// Exactly one of readTo and writeFrom is meant to be set for a transfer, and it selects the
// direction. An erase uses neither, nor the length.
int flashCall(okFrontPanel_HANDLE h, const char* name, FaultKind kind, uint32_t address, uint32_t length,
              unsigned char* readTo, const unsigned char* writeFrom)
{
    Trace t(name, h);
    t.where = hex(address, 8);
    if (kind != FaultKind::FlashErase)
        t.length = std::to_string(length);
    Gate g = gate(h, kind);
    if (!g.go)
        return int(t.done(g.rc));
    std::vector<uint8_t>& flash = g.board->model().flash();
    if (kind == FaultKind::FlashErase) {
        // Any address within a sector selects all of it: 0x00012345 is rounded down to 0x00010000.
        size_t sector = address & ~uint32_t(0xFFFF);
        if (sector >= flash.size())
            return int(t.done(OKFP_BAD_ARGUMENT));
        // The fill is cut at the end of the memory, for a flash whose size is not a multiple of 64
        // KiB.
        std::fill_n(flash.begin() + long(sector), std::min<size_t>(0x10000, flash.size() - sector), 0xFF);
        return int(t.done(OKFP_NO_ERROR));
    }
    // The sum is taken in 64 bits. In 32 bits, address 0xFFFFFFFF with length 2 would wrap to 1
    // and pass the range check.
    if ((length > 0 && !readTo && !writeFrom) || uint64_t(address) + length > flash.size())
        return int(t.done(OKFP_BAD_ARGUMENT));
    if (readTo)
        std::copy_n(flash.begin() + address, length, readTo);
    else
        std::copy_n(writeFrom, length, flash.begin() + address);
    return int(t.done(OKFP_NO_ERROR));
}

} // namespace

extern "C" {

int okFrontPanelDLL_LoadLib(const char* /*path*/)
{
    Trace t("DLL_LoadLib");
    return int(t.done(Registry::instance().libraryLoads() ? 1 : 0));
}

void okFrontPanelDLL_GetVersion(char* date, char* time)
{
    Trace t("DLL_GetVersion");
    if (date)
        putText(date, OKFP_VERSION_BUFFER, __DATE__);
    if (time)
        putText(time, OKFP_VERSION_BUFFER, __TIME__);
}

// The new handle holds no board, so gated calls return OKFP_NOT_OPEN until OpenBySerial succeeds.
okFrontPanel_HANDLE okFrontPanel_Construct(void)
{
    Trace t("Construct");
    Registry::instance();
    return new okFrontPanelHandle();
}

void okFrontPanel_Destruct(okFrontPanel_HANDLE handle)
{
    Trace t("Destruct", handle);
    // Must precede the delete, or the board's owner would keep pointing at a freed handle and
    // later opens would fail. A null handle passes through both steps harmlessly.
    release(handle);
    delete handle;
}

int okFrontPanel_GetDeviceCount(okFrontPanel_HANDLE /*handle*/)
{
    Trace t("GetDeviceCount");
    return int(t.done(Registry::instance().deviceCount()));
}

void okFrontPanel_GetDeviceListSerial(okFrontPanel_HANDLE /*handle*/, int index, char* serial)
{
    Trace t("GetDeviceListSerial");
    t.where = std::to_string(index);
    if (!serial)
        return;
    // A local copy of the list, so the range check and the lookups below use the same set of
    // boards.
    auto boards = Registry::instance().boards();
    if (index < 0 || size_t(index) >= boards.size()) {
        serial[0] = 0;
        return;
    }
    t.serial = boards[size_t(index)]->spec().serial;
    putText(serial, kSerialMax, boards[size_t(index)]->spec().serial);
}

int okFrontPanel_OpenBySerial(okFrontPanel_HANDLE handle, const char* serial)
{
    Trace t("OpenBySerial");
    if (serial)
        t.serial = serial;
    if (!handle || !serial)
        return int(t.done(OKFP_BAD_ARGUMENT));
    // The handle's old board is given up before the new one is looked up, so a failed open leaves
    // the handle closed. It also lets a handle reopen the board it already holds, since the owner
    // is cleared by then.
    release(handle);
    std::shared_ptr<Board> board = Registry::instance().board(serial);
    if (!board)
        return int(t.done(OKFP_FAILED));
    auto lock = board->lock();
    // Checked under the board's lock, so two threads cannot both find the owner empty and claim
    // the board. A refusal here uses up no Open fault.
    if (board->vanished() || !board->spec().openable || board->owner)
        return int(t.done(OKFP_FAILED));
    if (const Fault* f = board->takeFault(FaultKind::Open))
        return int(t.done(applyFault(*f, board, lock, handle->timeoutMs)));
    board->owner = handle;
    handle->board = board;
    // UpdateWireIns sends all 32 wires, so the handle's copy starts from the board's present
    // values. Starting from zeros would clear wires the caller never set.
    for (unsigned ep = 0; ep < 32; ++ep)
        handle->wireIns[ep] = board->model().wireIn(ep);
    std::fill(std::begin(handle->wireOuts), std::end(handle->wireOuts), 0u);
    return int(t.done(OKFP_NO_ERROR));
}

int okFrontPanel_GetDeviceInfoWithSize(okFrontPanel_HANDLE handle, okTDeviceInfo* info, unsigned size)
{
    Trace t("GetDeviceInfoWithSize", handle);
    t.length = std::to_string(size);
    Gate g = gate(handle, FaultKind::Info);
    if (!g.go)
        return int(t.done(g.count >= 0 ? OKFP_FAILED : g.rc));
    // A larger size is accepted, but only sizeof(okTDeviceInfo) bytes are written.
    if (!info || size < sizeof(okTDeviceInfo))
        return int(t.done(OKFP_BAD_ARGUMENT));
    std::memset(info, 0, sizeof(okTDeviceInfo));
    const okfpsim::BoardSpec& s = g.board->spec();
    putText(info->deviceID, kDeviceIdMax, deviceIdOf(*g.board));
    putText(info->serialNumber, kSerialMax, s.serial);
    info->usbSpeed = s.usbSpeed;
    info->deviceMajorVersion = s.majorVersion;
    info->deviceMinorVersion = s.minorVersion;
    info->wireWidth = 32;
    info->blockSizeMin = 16;
    info->blockSizeMax = 16384;
    return int(t.done(OKFP_NO_ERROR));
}

void okFrontPanel_Close(okFrontPanel_HANDLE handle)
{
    Trace t("Close", handle);
    release(handle);
}

int okFrontPanel_IsOpen(okFrontPanel_HANDLE handle)
{
    Trace t("IsOpen", handle);
    // A vanished board stays attached to the handle until Close, Destruct or another open; only
    // the answer changes to 0.
    if (!handle || !handle->board)
        return int(t.done(0));
    auto lock = handle->board->lock();
    return int(t.done(handle->board->vanished() ? 0 : 1));
}

int okFrontPanel_LoadDefaultPLLConfiguration(okFrontPanel_HANDLE handle)
{
    Trace t("LoadDefaultPLLConfiguration", handle);
    if (!handle || !handle->board)
        return int(t.done(OKFP_NOT_OPEN));
    return int(t.done(handle->board->vanished() ? OKFP_FAILED : OKFP_NO_ERROR));
}

int okFrontPanel_ConfigureFPGA(okFrontPanel_HANDLE handle, const char* bitfile)
{
    Trace t("ConfigureFPGA", handle);
    if (bitfile)
        t.where = bitfile;
    Gate g = gate(handle, FaultKind::Configure);
    if (!g.go)
        return int(t.done(g.count >= 0 ? OKFP_FAILED : g.rc));
    struct stat st {};
    // The regular-file test turns away directories and devices, and the fopen below proves read
    // permission. The content is never read; only the size matters.
    if (!bitfile || ::stat(bitfile, &st) != 0 || !S_ISREG(st.st_mode))
        return int(t.done(OKFP_FILE_ERROR));
    FILE* f = std::fopen(bitfile, "rb");
    if (!f)
        return int(t.done(OKFP_FILE_ERROR));
    std::fclose(f);
    if (st.st_size == 0) {
        // An empty bitfile leaves the FPGA without a working design, whereas a missing or
        // unreadable one leaves the earlier state as it was.
        g.board->frontPanelEnabled = false;
        return int(t.done(OKFP_BAD_BITFILE));
    }
    g.board->model().reset();
    g.board->frontPanelEnabled = true;
    return int(t.done(OKFP_NO_ERROR));
}

int okFrontPanel_IsFrontPanelEnabled(okFrontPanel_HANDLE handle)
{
    Trace t("IsFrontPanelEnabled", handle);
    Gate g = gate(handle, FaultKind::Enable);
    // Failures must become 0 here, because a negative code would read as true to the caller.
    if (!g.go)
        return int(t.done(0));
    return int(t.done(g.board->frontPanelEnabled ? 1 : 0));
}

int okFrontPanel_ResetFPGA(okFrontPanel_HANDLE handle)
{
    Trace t("ResetFPGA", handle);
    Gate g = gate(handle, FaultKind::Reset);
    if (!g.go)
        return int(t.done(g.count >= 0 ? OKFP_FAILED : g.rc));
    // The handle's wire-in copy is not reset, so the next UpdateWireIns sends the earlier values
    // again.
    g.board->model().reset();
    return int(t.done(OKFP_NO_ERROR));
}

// The value belongs to the handle, works without an open board and survives reopening. It only
// limits stalls in applyFault.
void okFrontPanel_SetTimeout(okFrontPanel_HANDLE handle, int timeoutMs)
{
    Trace t("SetTimeout", handle);
    t.value = std::to_string(timeoutMs);
    if (handle)
        handle->timeoutMs = timeoutMs;
}

void okFrontPanel_GetDeviceID(okFrontPanel_HANDLE handle, char* deviceId)
{
    Trace t("GetDeviceID", handle);
    if (!deviceId)
        return;
    // Emptied first, so a closed handle or a vanished board yields an empty text rather than old
    // buffer contents.
    deviceId[0] = 0;
    if (!handle || !handle->board)
        return;
    auto lock = handle->board->lock();
    if (!handle->board->vanished())
        putText(deviceId, kDeviceIdMax, deviceIdOf(*handle->board));
}

void okFrontPanel_SetDeviceID(okFrontPanel_HANDLE handle, const char* deviceId)
{
    Trace t("SetDeviceID", handle);
    if (!handle || !handle->board || !deviceId)
        return;
    auto lock = handle->board->lock();
    if (handle->board->vanished())
        return;
    // Cut to 32 characters so that the text and its NUL fit the 33-byte field. The override is
    // stored on the board, so it outlasts this handle.
    handle->board->deviceIdOverride = std::string(deviceId, strnlen(deviceId, kDeviceIdMax - 1));
    handle->board->deviceIdSet = true;
}

int okFrontPanel_SetWireInValue(okFrontPanel_HANDLE handle, int endpoint, uint32_t value, uint32_t mask)
{
    Trace t("SetWireInValue", handle);
    t.where = hex(uint32_t(endpoint), 2);
    t.value = hex(value, 8) + "/" + hex(mask, 8);
    Gate g = gate(handle, FaultKind::SetWireIn);
    if (!g.go)
        return int(t.done(g.count >= 0 ? OKFP_FAILED : g.rc));
    if (endpoint < 0 || endpoint > 0x1F)
        return int(t.done(OKFP_BAD_ENDPOINT));
    uint32_t& w = handle->wireIns[endpoint];
    // Only bits set in the mask change: 0x000000FF with value 0x00001200 and mask 0x0000FF00
    // becomes 0x000012FF.
    w = (w & ~mask) | (value & mask);
    return int(t.done(OKFP_NO_ERROR));
}

int okFrontPanel_UpdateWireIns(okFrontPanel_HANDLE handle)
{
    Trace t("UpdateWireIns", handle);
    Gate g = gate(handle, FaultKind::UpdateWireIns);
    if (!g.go)
        return int(t.done(g.count >= 0 ? OKFP_FAILED : g.rc));
    okfpsim::BoardModel& m = g.board->model();
    for (unsigned ep = 0; ep < 32; ++ep)
        m.setWireIn(ep, handle->wireIns[ep]);
    // Called after all 32 wires are stored, so the model reacts to the complete set.
    m.wireInsUpdated();
    return int(t.done(OKFP_NO_ERROR));
}

int okFrontPanel_UpdateWireOuts(okFrontPanel_HANDLE handle)
{
    Trace t("UpdateWireOuts", handle);
    Gate g = gate(handle, FaultKind::UpdateWireOuts);
    if (!g.go)
        return int(t.done(g.count >= 0 ? OKFP_FAILED : g.rc));
    // When the gate refuses the call, this loop is not reached and the previous snapshot stays
    // readable.
    for (unsigned ep = 0; ep < 32; ++ep)
        handle->wireOuts[ep] = g.board->model().wireOut(0x20 + ep);
    return int(t.done(OKFP_NO_ERROR));
}

uint32_t okFrontPanel_GetWireOutValue(okFrontPanel_HANDLE handle, int endpoint)
{
    Trace t("GetWireOutValue", handle);
    t.where = hex(uint32_t(endpoint), 2);
    Gate g = gate(handle, FaultKind::GetWireOut);
    // Errors return 0, which a caller cannot tell from a wire that reads 0. Endpoint 0x25 maps to
    // index 5 of the snapshot.
    if (!g.go || endpoint < 0x20 || endpoint > 0x3F) {
        t.value = hex(0, 8);
        return 0;
    }
    uint32_t v = handle->wireOuts[endpoint - 0x20];
    t.value = hex(v, 8);
    return v;
}

int okFrontPanel_WriteRegister(okFrontPanel_HANDLE handle, uint32_t address, uint32_t value)
{
    Trace t("WriteRegister", handle);
    t.where = hex(address, 8);
    t.value = hex(value, 8);
    Gate g = gate(handle, FaultKind::WriteRegister);
    if (!g.go)
        return int(t.done(g.count >= 0 ? OKFP_FAILED : g.rc));
    return int(t.done(g.board->model().writeRegister(address, value)));
}

int okFrontPanel_ReadRegister(okFrontPanel_HANDLE handle, uint32_t address, uint32_t* value)
{
    Trace t("ReadRegister", handle);
    t.where = hex(address, 8);
    Gate g = gate(handle, FaultKind::ReadRegister);
    if (!g.go)
        return int(t.done(g.count >= 0 ? OKFP_FAILED : g.rc));
    if (!value)
        return int(t.done(OKFP_BAD_ARGUMENT));
    // The model's own result is passed on. On the earlier returns, *value is left unwritten.
    int rc = g.board->model().readRegister(address, value);
    t.value = hex(*value, 8);
    return int(t.done(rc));
}

long okFrontPanel_WriteToBlockPipeIn(okFrontPanel_HANDLE handle, int endpoint, int blockSize, long length,
                                     const unsigned char* data)
{
    // The const_cast only serves the shared signature; pipeCall itself fills the buffer on reads
    // alone.
    return pipeCall(handle, true, endpoint, blockSize, length, const_cast<unsigned char*>(data));
}

long okFrontPanel_ReadFromBlockPipeOut(okFrontPanel_HANDLE handle, int endpoint, int blockSize, long length,
                                       unsigned char* data)
{
    return pipeCall(handle, false, endpoint, blockSize, length, data);
}

int okFrontPanel_FlashRead(okFrontPanel_HANDLE handle, uint32_t address, uint32_t length, unsigned char* data)
{
    return flashCall(handle, "FlashRead", FaultKind::FlashRead, address, length, data, nullptr);
}

int okFrontPanel_FlashWrite(okFrontPanel_HANDLE handle, uint32_t address, uint32_t length,
                            const unsigned char* data)
{
    return flashCall(handle, "FlashWrite", FaultKind::FlashWrite, address, length, nullptr, data);
}

int okFrontPanel_FlashEraseSector(okFrontPanel_HANDLE handle, uint32_t address)
{
    return flashCall(handle, "FlashEraseSector", FaultKind::FlashErase, address, 0, nullptr, nullptr);
}

} // extern "C"
