/*
 * Moves bytes between callers and an FTDI chip through libftdi, after finding the chip on the USB
 * bus. A listing fills the static map from description to VID:PID, and openDevice looks its own
 * description up there, so a listing should come first unless the caller passes the VID:PID or the
 * default fits. Opening and the FtdiBitMode switch share configure, which puts the chip into a
 * known state. Every read goes through readSome, so libftdi's failures reach the callers in one
 * form, with the text in mLastError. The read methods differ in when they stop: at a count, at
 * silence, at a pattern or at a line end.
 */
#include "ftdidev.h"

#include <ftdi.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

// Listing order is search order. The list only grows, so values added by an owner survive every
// listing.
std::vector<uint32_t> FtdiDev::mVidPids;
// Keyed by description alone: when two attached devices share one, the device listed last decides
// the VID:PID.
std::map<std::string, uint32_t> FtdiDev::mNameToVidPid;

namespace {

constexpr int kChunkSize = 65536;
// An FTDI chip holds back a partly filled USB packet until this timer expires, so a small value
// keeps short replies quick.
constexpr unsigned char kLatencyMs = 2;
constexpr int kFlowRtsCts = 0x100;
constexpr uint32_t kDefaultVidPid = 0x04036010u;
constexpr uint32_t kDefaultVidPids[] = {0x04036010u, 0x04036001u, 0x04036014u, 0x04036015u};
constexpr size_t kStringSize = 128;

// Deadlines run on the monotonic clock: a change of the time of day must neither cut a
// transfer short nor stretch it.
double monoSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// libftdi takes and returns int counts. A longer block is cut to INT_MAX here, and send's loop
// passes the rest in later rounds.
int clampToInt(size_t n)
{
    return n > size_t(INT_MAX) ? INT_MAX : int(n);
}

// Ties the libftdi context to the scope, so each early return of a listing releases it. The
// release is skipped when ftdi_init failed.
struct ListContext {
    ftdi_context ctx{};
    bool ok = false;
    ListContext() { ok = ftdi_init(&ctx) >= 0; }
    ~ListContext()
    {
        if (ok)
            ftdi_deinit(&ctx);
    }
};

bool readStrings(ftdi_context* ctx, libusb_device* dev, char* manufacturer, char* description, char* serial)
{
    manufacturer[0] = description[0] = serial[0] = 0;
    if (ftdi_usb_get_strings(ctx, dev, manufacturer, kStringSize, description, kStringSize, serial, kStringSize) < 0)
        return false;
    // Guarantees an end for strlen and strstr even when a string fills its whole array.
    manufacturer[kStringSize - 1] = description[kStringSize - 1] = serial[kStringSize - 1] = 0;
    return true;
}

// Looks at the last character only and needs at least two: "X B" is a second channel, a lone "B"
// is not.
bool isSecondChannel(const char* description)
{
    const size_t n = strlen(description);
    return n >= 2 && description[n - 1] == 'B';
}

bool matchesAnyName(const char* description, const char* const* names, size_t nameCount)
{
    if (nameCount == 0)
        return true;
    // A case-sensitive substring test, so a short name also matches longer descriptions that
    // contain it. Null entries are skipped.
    for (size_t i = 0; i < nameCount; ++i)
        if (names[i] && strstr(description, names[i]))
            return true;
    return false;
}

} // namespace

// This is the wall clock, which can jump when the time is set. The time-outs in this class use
// monoSeconds instead.
double getPreciseTime()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

int FtdiDev::addVidPid(uint32_t vidPid)
{
    if (std::find(mVidPids.begin(), mVidPids.end(), vidPid) == mVidPids.end())
        mVidPids.push_back(vidPid);
    return 0;
}

int FtdiDev::addVidPid(uint16_t vid, uint16_t pid)
{
    // Vendor in the upper half, product in the lower: 0x0403 and 0x6010 give 0x04036010.
    // openDevice and the listings split it again with the same shift and mask.
    return addVidPid(uint32_t(vid) << 16 | pid);
}

int FtdiDev::listDevicesByName(const char* const* names, size_t nameCount, std::vector<FtdiDevInfo>* out,
                               bool skipSecondChannel, bool withSerial)
{
    ListContext list;
    if (!list.ok)
        return -1;
    // Repeating this on every listing is harmless, because addVidPid ignores values already
    // present.
    for (uint32_t vidPid : kDefaultVidPids)
        addVidPid(vidPid);
    // Cleared before the scan, so after a failed scan the map holds only the devices found up to
    // that point.
    mNameToVidPid.clear();
    // A copy: nothing here appends, but the loop must not depend on that.
    const std::vector<uint32_t> vidPids = mVidPids;
    for (uint32_t vidPid : vidPids) {
        ftdi_device_list* devices = nullptr;
        if (ftdi_usb_find_all(&list.ctx, &devices, int(vidPid >> 16), int(vidPid & 0xFFFF)) < 0) {
            if (devices)
                ftdi_list_free(&devices);
            return -2;
        }
        for (ftdi_device_list* d = devices; d; d = d->next) {
            char manufacturer[kStringSize], description[kStringSize], serial[kStringSize];
            // One unreadable device must not hide the others, so it is passed over;
            // listDevicesByVidpid gives up with -3 instead.
            if (!readStrings(&list.ctx, d->dev, manufacturer, description, serial))
                continue;
            if (skipSecondChannel && isSecondChannel(description))
                continue;
            if (!matchesAnyName(description, names, nameCount))
                continue;
            if (out)
                out->push_back(FtdiDevInfo{description, withSerial ? serial : "", vidPid});
            // Recorded even when out is null, so a listing can serve just to prepare openDevice.
            mNameToVidPid[description] = vidPid;
        }
        ftdi_list_free(&devices);
    }
    return 0;
}

int FtdiDev::listDevicesByNameFast(const char* const* names, size_t nameCount, std::vector<FtdiDevInfo>* out,
                                   bool skipSecondChannel, bool withSerial)
{
    return listDevicesByName(names, nameCount, out, skipSecondChannel, withSerial);
}

int FtdiDev::listDevicesByVidpid(const uint64_t* vidPids, size_t count, std::vector<FtdiDevInfo>* out,
                                 bool skipSecondChannel)
{
    ListContext list;
    if (!list.ok)
        return -1;
    mNameToVidPid.clear();
    // A null array counts as empty: the result is 0 and the map stays cleared.
    for (size_t i = 0; i < count && vidPids; ++i) {
        const uint32_t vidPid = uint32_t(vidPids[i] & 0xFFFFFFFFu);
        ftdi_device_list* devices = nullptr;
        if (ftdi_usb_find_all(&list.ctx, &devices, int(vidPid >> 16), int(vidPid & 0xFFFF)) < 0) {
            if (devices)
                ftdi_list_free(&devices);
            return -2;
        }
        for (ftdi_device_list* d = devices; d; d = d->next) {
            char manufacturer[kStringSize], description[kStringSize], serial[kStringSize];
            if (!readStrings(&list.ctx, d->dev, manufacturer, description, serial)) {
                ftdi_list_free(&devices);
                // The device list is freed first. Entries already appended to out and to the map
                // remain.
                return -3;
            }
            if (skipSecondChannel && isSecondChannel(description))
                continue;
            if (out)
                out->push_back(FtdiDevInfo{description, serial, vidPid});
            mNameToVidPid[description] = vidPid;
        }
        ftdi_list_free(&devices);
    }
    return 0;
}

// The context is only allocated and zeroed here; ftdi_init waits for openDevice, and mInitialised
// records whether a matching ftdi_deinit is due.
FtdiDev::FtdiDev(const std::string& description, bool flag)
    : mCtx(new ftdi_context()), mDescription(description), mFlag(flag)
{
}

FtdiDev::~FtdiDev()
{
    if (mInitialised)
        ftdi_deinit(mCtx);
    delete mCtx;
}

void FtdiDev::setLibError()
{
    const char* text = ftdi_get_error_string(mCtx);
    // The text is copied, so it outlives the context. The null check matters because a std::string
    // cannot be built from a null pointer.
    mLastError = text ? text : "";
}

// Both uses run the whole sequence; bitModeOnly merely adds the switch to mode. The bit mode is
// reset before the new one is set, and the flush discards bytes still waiting, so callers must not
// switch in the middle of a transfer.
void FtdiDev::configure(bool bitModeOnly, unsigned char mode)
{
    ftdi_usb_reset(mCtx);
    ftdi_tcioflush(mCtx);
    ftdi_set_bitmode(mCtx, 0xFF, BITMODE_RESET);
    if (bitModeOnly)
        ftdi_set_bitmode(mCtx, 0xFF, mode);
    ftdi_setflowctrl(mCtx, mFlowControl ? kFlowRtsCts : 0);
    ftdi_read_data_set_chunksize(mCtx, kChunkSize);
    ftdi_write_data_set_chunksize(mCtx, kChunkSize);
    ftdi_set_latency_timer(mCtx, kLatencyMs);
}

int FtdiDev::openDevice(bool flowControl, uint32_t vidPid)
{
    if (mOpen)
        closeDevice();
    if (mInitialised) {
        ftdi_deinit(mCtx);
        mInitialised = false;
    }
    mFlowControl = flowControl;
    if (ftdi_init(mCtx) < 0) {
        mLastError = "Cannot initialize ftdi.";
        return -1;
    }
    mInitialised = true;
    // The listed VID:PID wins over the argument: a device listed under 0403:6014 is opened there
    // even when vidPid says 0403:6001.
    uint32_t chosen = kDefaultVidPid;
    auto listed = mNameToVidPid.find(mDescription);
    if (listed != mNameToVidPid.end())
        chosen = listed->second;
    else if (vidPid != 0)
        chosen = vidPid;
    if (ftdi_usb_open_desc(mCtx, int(chosen >> 16), int(chosen & 0xFFFF), mDescription.c_str(), nullptr) < 0) {
        // Fetch the text before ftdi_deinit, while the context it comes from is still valid.
        setLibError();
        ftdi_deinit(mCtx);
        mInitialised = false;
        return -1;
    }
    mOpen = true;
    configure(false, 0);
    return 0;
}

int FtdiDev::closeDevice()
{
    if (!mOpen)
        return 0;
    // The result is kept, but the state below is cleared whatever it is, so a failed close does
    // not block a later openDevice.
    const int result = ftdi_usb_close(mCtx);
    if (result < 0)
        setLibError();
    ftdi_deinit(mCtx);
    mInitialised = false;
    mOpen = false;
    // Leftover text belongs to the old connection and must not begin the first line of the next
    // one.
    mPendingLine.clear();
    return result;
}

bool FtdiDev::isConnected()
{
    if (!mOpen)
        return false;
    // Asks the chip itself, since mOpen stays true when the cable is pulled. The latency value is
    // not used.
    unsigned char latency = 0;
    return ftdi_get_latency_timer(mCtx, &latency) >= 0;
}

int FtdiDev::setBitMode(FtdiBitMode mode)
{
    // Anything other than SYNCFIFO selects bit-bang. The flow control chosen at openDevice is
    // applied again.
    configure(true, mode == FTDI_BITMODE_SYNCFIFO ? BITMODE_SYNCFF : BITMODE_BITBANG);
    return 0;
}

int FtdiDev::setBitMode(unsigned char mask, unsigned char mode)
{
    // The raw variant: no reset, flush or renewed settings, so pending input is left alone.
    ftdi_set_bitmode(mCtx, mask, mode);
    return 0;
}

int FtdiDev::setBaudRate(int baud)
{
    // Leaves any bit-bang or FIFO mode first, as the baud rate and the 8N1 format concern the
    // serial mode.
    ftdi_set_bitmode(mCtx, 0x01, BITMODE_RESET);
    ftdi_set_line_property(mCtx, BITS_8, STOP_BIT_1, NONE);
    ftdi_set_baudrate(mCtx, baud);
    return 0;
}

int FtdiDev::setLatencyTimer(int milliseconds)
{
    // The timer is one byte wide, so only the low byte is passed on: 300 becomes 44.
    ftdi_set_latency_timer(mCtx, static_cast<unsigned char>(milliseconds & 0xFF));
    return 0;
}

int FtdiDev::clearBuffers()
{
    const int result = ftdi_tcioflush(mCtx);
    if (result < 0)
        setLibError();
    return result;
}

// A result of 0 is not an error but means that nothing has arrived yet; each caller decides how
// long to go on. The upper bound on the count lets callers add it to their offsets without passing
// their buffer's end.
int FtdiDev::readSome(unsigned char* at, int asked)
{
    const int result = ftdi_read_data(mCtx, at, asked);
    if (result < 0) {
        setLibError();
        return result;
    }
    if (result > asked) {
        mLastError = "Device disconnected";
        return -1;
    }
    return result;
}

int FtdiDev::send(const unsigned char* data, size_t length, double timeoutSeconds)
{
    // Traced before writing, so the trace shows what was meant to go out even if the write fails.
    // The observer below hears only of complete blocks.
    if (!mTraceFile.empty())
        logBuff(data, length, false);
    double lastProgress = monoSeconds();
    size_t written = 0;
    while (written < length) {
        const int asked = clampToInt(length - written);
        const int result = ftdi_write_data(mCtx, data + written, asked);
        if (result < 0) {
            setLibError();
            return result;
        }
        if (result > asked) {
            mLastError = "Device disconnected";
            return -1;
        }
        const double now = monoSeconds();
        if (result == 0) {
            if (now - lastProgress > timeoutSeconds) {
                mLastError = "Timeout";
                return -1;
            }
            // The chip takes nothing just now: give it a moment rather than spin.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        // Each accepted part restarts the inactivity limit. With a limit of 1 s, a long block may
        // take many seconds as long as no gap exceeds 1 s.
        lastProgress = now;
        written += size_t(result);
    }
    if (mObserver)
        mObserver(data, written, 1, mObserverUser);
    return clampToInt(written);
}

int FtdiDev::receive(unsigned char* buffer, size_t bufferSize, size_t count, double timeoutSeconds,
                     bool noTerminator)
{
    // With count 100 and bufferSize 64, 64 bytes are wanted, and a full buffer leaves no room for
    // the closing 0 byte.
    const size_t wanted = std::min({count, bufferSize, size_t(INT_MAX)});
    if (wanted == 0 || !buffer) {
        mLastError = "Not supported in libFTDI";
        return -1;
    }
    double deadline = monoSeconds() + timeoutSeconds;
    size_t received = 0;
    // A time-out of 0 or less ends the loop before any read, which gives 0 bytes and "Timeout".
    while (monoSeconds() < deadline) {
        const int result = readSome(buffer + received, int(wanted - received));
        if (result < 0) {
            // The partial data go to the trace, but the caller gets just the error code and not
            // their count.
            if (!mTraceFile.empty())
                logBuff(buffer, received, true);
            return result;
        }
        received += size_t(result);
        if (received == wanted)
            break;
        if (result > 0)
            deadline = monoSeconds() + timeoutSeconds;
    }
    if (received < bufferSize && !noTerminator)
        buffer[received] = 0;
    if (mObserver)
        mObserver(buffer, received, 0, mObserverUser);
    // Only the text marks the time-out. The return value is the short count, so callers must
    // compare it with what they asked for.
    if (received < wanted)
        mLastError = "Timeout";
    if (!mTraceFile.empty())
        logBuff(buffer, received, true);
    return int(received);
}

int FtdiDev::receiveAll(unsigned char* buffer, size_t size, int maxReads, double timeoutSeconds)
{
    if (!buffer || size == 0)
        return 0;
    size = std::min(size, size_t(INT_MAX));
    const double start = monoSeconds();
    size_t received = 0;
    for (int i = 0; i < maxReads; ++i) {
        const int result = readSome(buffer + received, int(std::min(size - received, size_t(kChunkSize))));
        if (result < 0)
            return result;
        // Taken before the new bytes are added, so empty reads at the start do not end the loop
        // but do use up maxReads. Reads of 0, 0, 12 and 0 bytes end at the fourth with 12.
        const bool hadData = received > 0;
        received += size_t(result);
        // Tested after the bytes are counted, so data of the read that overran the limit are still
        // returned.
        if (timeoutSeconds > 0 && monoSeconds() - start > timeoutSeconds)
            break;
        if (received == size)
            break;
        if (result == 0 && hadData)
            break;
    }
    return int(received);
}

int FtdiDev::receiveAllUntilPattern(unsigned char* buffer, size_t size, const unsigned char* pattern,
                                    size_t patternLength, double timeoutSeconds)
{
    if (!buffer)
        return 0;
    size = std::min(size, size_t(INT_MAX));
    // Fixed, unlike the deadline in receive: a board that keeps sending cannot hold the caller
    // past it, apart from the read in progress.
    const double deadline = monoSeconds() + timeoutSeconds;
    size_t received = 0;
    while (monoSeconds() < deadline && received < size) {
        const int result = readSome(buffer + received, int(size - received));
        if (result < 0) {
            if (!mTraceFile.empty())
                logBuff(buffer, received, true);
            return result;
        }
        received += size_t(result);
        // Without a pattern a single read is made, even if it brings nothing.
        if (patternLength == 0 || !pattern)
            break;
        // Compares the end of everything received, so a pattern split over two reads is found. One
        // followed by more bytes in the same read does not stop the loop. The result looks alike
        // for pattern, full buffer and time-out; callers must check the tail themselves.
        if (received >= patternLength && memcmp(buffer + received - patternLength, pattern, patternLength) == 0)
            break;
    }
    if (mObserver)
        mObserver(buffer, received, 0, mObserverUser);
    if (!mTraceFile.empty())
        logBuff(buffer, received, true);
    return int(received);
}

int FtdiDev::skipAllUntilPattern(const unsigned char* pattern, size_t patternLength, double timeoutSeconds)
{
    if (!pattern || patternLength == 0)
        return 0;
    // Prefix function of the pattern: after a mismatch the match goes on from the longest
    // border of what matched, so a pattern that overlaps itself (AA AA BB inside
    // AA AA AA BB) is still found, also across reads.
    std::vector<size_t> border(patternLength, 0);
    // border[i] is the length of the longest proper prefix that also ends at i. For AA AA BB it
    // becomes 0, 1, 0.
    for (size_t i = 1, k = 0; i < patternLength; ++i) {
        while (k > 0 && pattern[i] != pattern[k])
            k = border[k - 1];
        if (pattern[i] == pattern[k])
            ++k;
        border[i] = k;
    }
    unsigned char chunk[4096];
    const double deadline = monoSeconds() + timeoutSeconds;
    size_t total = 0;
    // Lives outside the read loop so that a match can continue in the next chunk.
    size_t matched = 0;
    while (monoSeconds() < deadline) {
        const int result = readSome(chunk, int(sizeof chunk));
        if (result < 0)
            return result;
        const size_t got = size_t(result);
        for (size_t i = 0; i < got; ++i) {
            // For the input AA AA AA BB, the third AA meets the expected BB with matched 2; it
            // falls back to 1, matches again to 2, and BB completes the pattern. The result is 4
            // bytes consumed.
            while (matched > 0 && chunk[i] != pattern[matched])
                matched = border[matched - 1];
            if (chunk[i] == pattern[matched])
                ++matched;
            if (matched == patternLength)
                return clampToInt(total + i + 1);
        }
        total += got;
    }
    mLastError = "Timeout";
    // After 300 bytes without the pattern the result is -300, so callers should test the sign
    // rather than compare with -1.
    return total ? -clampToInt(total) : -1;
}

int FtdiDev::getLine(std::string* line, char terminator, double timeoutSeconds)
{
    // A complete line left over from an earlier read is served without touching the device, so
    // several lines from one read come out one call at a time.
    const size_t at = mPendingLine.find(terminator);
    if (at != std::string::npos) {
        *line = mPendingLine.substr(0, at);
        mPendingLine.erase(0, at + 1);
        return 0;
    }
    *line = mPendingLine;
    // The unfinished rest now belongs to the caller's line. After a time-out the caller must keep
    // that text, since the next call does not repeat it.
    mPendingLine.clear();
    const double deadline = monoSeconds() + timeoutSeconds;
    if (timeoutSeconds <= 0)
        return -1;
    char chunk[1024];
    while (true) {
        // One byte less than the array, leaving room for the closing 0.
        const int result = readSome(reinterpret_cast<unsigned char*>(chunk), 1023);
        if (result < 0)
            return result;
        const size_t got = size_t(result);
        chunk[got] = 0;
        const char* end = static_cast<const char*>(memchr(chunk, terminator, got));
        if (end) {
            const size_t i = size_t(end - chunk);
            line->append(chunk, strnlen(chunk, i));
            // With '\n' as terminator, "OK\nAB" yields "OK" and keeps "AB", which starts the next
            // line.
            if (i + 1 < got)
                mPendingLine.assign(chunk + i + 1, strnlen(chunk + i + 1, got - i - 1));
            return 0;
        }
        line->append(chunk, strnlen(chunk, got));
        // Tested after the read, so a positive time-out gets at least one read.
        if (monoSeconds() >= deadline)
            return -1;
    }
}

void FtdiDev::logBuff(const unsigned char* data, size_t length, bool received)
{
    if (mTraceFile.empty())
        return;
    // Opened and closed for each block, so finished lines are in the file even if the program dies
    // later. A file that cannot be opened is ignored, because tracing must not disturb the
    // traffic.
    FILE* file = fopen(mTraceFile.c_str(), "a");
    if (!file)
        return;
    fputc(received ? '<' : '>', file);
    for (size_t i = 0; i < length; ++i)
        fprintf(file, "%02X ", data[i]);
    fputc('\n', file);
    fclose(file);
}

int FtdiDev::cyclePort()
{
    // The port is left as it was. The result is 0, so only the last error tells; inQueue and
    // rename return -1.
    mLastError = "cyclePort not supported on Linux/Mac";
    return 0;
}

int FtdiDev::inQueue()
{
    mLastError = "Not supported in libFTDI";
    return -1;
}

int FtdiDev::rename(const std::string&)
{
    mLastError = "Not supported in libFTDI";
    return -1;
}

std::string FtdiDev::readName()
{
    mLastError = "Not supported in libFTDI";
    return std::string();
}
