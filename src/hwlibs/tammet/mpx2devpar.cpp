/*
 * Drives a single chip through a board that delivers the pixel matrix either as a block of 16-bit
 * counts or, in a compressed series, as a byte stream of pixel lists. startAcquisition brings the
 * link in step, sets pins and timer, erases the matrix and starts the run thread, whose acqFunc
 * picks the compressed, burst or normal loop. The compressed loop collects bytes in streamBuffer,
 * cuts them into frames with findFrames, adds those to pixels and then reports them. Where locks
 * are nested, burstLock is taken before acqCtlLock, and that before devLock.
 */
#include "mpx2devpar.h"

#include "data/tpxpixels.h"
#include "zv/zvcapi.h"
#include "zverrors.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace HwTammet {

namespace {

using C = BrennorCmdMgr;
constexpr uint8_t TPX_DATA = 0, TPX_MUX = 2, TPX_CLKTEST = 3;
constexpr uint8_t ACQ_START = 1, ACQ_STOP = 2;
constexpr size_t kEraseBytes = 114804;
// Upper limit for one read of the compressed loop, which holds devLock meanwhile; a larger value
// makes other users of the device wait longer.
constexpr size_t kReadChunk = 65536;
// With no byte for this long the compressed loop tries a recovery; a read that brings data
// restarts the time.
constexpr double kSilenceSeconds = 2.0;

// Clock time, used to date frames. It can jump when the system clock is set, so timeouts use
// monotonicSeconds instead.
double wallSeconds()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Tests only the three fixed bytes, since bytes 2 to 6 hold the tick count and may have any value.
// Needs 8 readable bytes at q.
inline bool isHeader(const unsigned char* q)
{
    return q[0] == 0x55 && q[1] == 0x05 && q[7] == 0xAA;
}

// Stricter than the mark search, which compares bytes 0, 1 and 7 only: the zeros at 2 and 3 must
// be there too, while bytes 4 to 6 are free.
inline bool isMarker(const unsigned char* q)
{
    return q[0] == 0x55 && q[1] == 0x01 && q[2] == 0x00 && q[3] == 0x00 && q[7] == 0xAA;
}

// The first position q in [from, last] with 0x55, second and 0xAA at q, q + 1 and q + 7 (the
// bytes every mark has), or SIZE_MAX; buffer[last + 7] must be readable. Whole vectors of
// positions are tested at once, so pixel records that merely contain 0x55 cost nothing.
size_t nextMarkScalar(const unsigned char* buffer, size_t from, size_t last, unsigned char second)
{
    for (; from <= last; ++from)
        if (buffer[from] == 0x55 && buffer[from + 1] == second && buffer[from + 7] == 0xAA)
            return from;
    return SIZE_MAX;
}

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
__attribute__((target("avx2"))) size_t nextMarkAvx2(const unsigned char* buffer, size_t from, size_t last,
                                                     unsigned char second)
{
    const __m256i first = _mm256_set1_epi8(0x55), next = _mm256_set1_epi8(char(second));
    const __m256i end = _mm256_set1_epi8(char(0xAA));
    // The load at q + 7 reaches byte from + 38, and from + 31 <= last keeps that within last + 7,
    // the end of what may be read.
    for (; from + 31 <= last; from += 32) {
        const unsigned char* q = buffer + from;
        const __m256i a = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)), first);
        const __m256i c = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 7)), end);
        const __m256i ac = _mm256_and_si256(a, c);
        if (_mm256_testz_si256(ac, ac))
            continue;
        const __m256i b = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1)), next);
        const unsigned mask = unsigned(_mm256_movemask_epi8(_mm256_and_si256(ac, b)));
        // The lowest set bit is the earliest match: mask 0x28 has bits 3 and 5 set, so the result
        // is from + 3.
        if (mask)
            return from + size_t(__builtin_ctz(mask));
    }
    return nextMarkScalar(buffer, from, last, second);
}
#endif

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
// The same, 128 positions a step with AVX-512: two compares into masks per 64 positions and one
// branch per step while no mark is near.
__attribute__((target("avx512bw,avx2"))) size_t nextMarkAvx512(const unsigned char* buffer, size_t from,
                                                                size_t last, unsigned char second)
{
    const __m512i first = _mm512_set1_epi8(0x55), next = _mm512_set1_epi8(char(second));
    const __m512i end = _mm512_set1_epi8(char(0xAA));
    // The farthest load, at q + 71, ends at byte from + 134, which from + 127 <= last keeps within
    // last + 7.
    for (; from + 127 <= last; from += 128) {
        const unsigned char* q = buffer + from;
        const __mmask64 lo = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(q), first) &
                             _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(q + 7), end);
        const __mmask64 hi = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(q + 64), first) &
                             _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(q + 71), end);
        if (!(lo | hi))
            continue;
        // lo is tried before hi so that the earliest position wins; bit 5 of hi stands for from +
        // 69.
        if (const __mmask64 m = lo & _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(q + 1), next))
            return from + size_t(__builtin_ctzll(m));
        if (const __mmask64 m = hi & _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(q + 65), next))
            return from + 64 + size_t(__builtin_ctzll(m));
    }
    return nextMarkAvx2(buffer, from, last, second);
}
#endif

using MarkSearch = size_t (*)(const unsigned char*, size_t, size_t, unsigned char);

// nextMarkAvx512 leaves its last positions to nextMarkAvx2, so it is chosen only when the
// processor has both features.
MarkSearch fastestMarkSearch()
{
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx2"))
        return nextMarkAvx512;
    if (__builtin_cpu_supports("avx2"))
        return nextMarkAvx2;
#endif
    return nextMarkScalar;
}

const MarkSearch nextMark = fastestMarkSearch();

// The first position q in [from, last] where test(buffer + q) holds, or SIZE_MAX.
template <class Test>
size_t search(const unsigned char* buffer, size_t from, size_t last, unsigned char second, Test test,
              MarkSearch next = nextMark)
{
    while (from <= last) {
        // next compares three bytes only, so a hit that fails test is stepped over by a single
        // byte: a real mark may begin inside the false one.
        const size_t q = next(buffer, from, last, second);
        if (q == SIZE_MAX || test(buffer + q))
            return q;
        from = q + 1;
    }
    return SIZE_MAX;
}

} // namespace

Mpx2DevPar::Mpx2DevPar(const char* desc, zv::IZarvo* core, const char* logDir, const char* settings,
                       const char* chan)
    : Mpx2Dev(desc, core, logDir, settings, chan)
{
    parallel = true;
    testPulseDac = 2;
    acqReplySize = 8;
    // The tick count takes 5 bytes from byte 2 on, the same place where findFramesWith reads it in
    // a stream header.
    tickFirst = 2;
    tickBytes = 5;
    biasParams.senseVariant = 2;
    info.type = ZV_DEVINFO_TYPE_TRELMO;
    mpxInfo.supportedAcqModes = 0x13;
    mpxInfo.dataFormats[0] = ZV_DATAFORMAT_FRAME;
    mpxInfo.dataFormats[1] = ZV_DATAFORMAT_TPX_PIXELS;
}

Mpx2DevPar::~Mpx2DevPar()
{
    // The acquisition thread uses both queued and pixels, so it has to end before either is taken
    // down.
    stopAcqThread();
    queued.stopThreadAndWait();
    if (pixels)
        pixels->destroy();
}

int Mpx2DevPar::getChipCount()
{
    // The base's result is ignored and its count overwritten: this readout handles one chip.
    Mpx2Dev::getChipCount();
    chipCount = 1;
    return 0;
}

int Mpx2DevPar::setupStreamSizes()
{
    SyncHold hold(devLock);
    section("Setup Streams Params");
    const int rc = cmd->send(C::PERF_TPX, TPX_CLKTEST, 0x00, 0x00, 0x70, 0x1C, 0);
    // The pins are set even if the command failed, but the command's error is the one returned.
    const int pinsSent = setPins();
    return rc != 0 ? rc : pinsSent;
}

int Mpx2DevPar::setAcqMode(uint32_t mode)
{
    Mpx2Dev::setAcqMode(mode);
    compressed = (mode & ZV_ACQMODE_COMPRESSED) != 0;
    return 0;
}

// Once a compressed run has begun, this returns the pixel store until the next start clears
// compressedPresent. Only the first call of a run adds a reference; later calls return the same
// pointer without one.
zv::IData* Mpx2DevPar::lastData()
{
    if (compressedPresent && pixels) {
        if (newCompressed.exchange(false))
            pixels->incRefCount();
        return pixels;
    }
    return Mpx2Dev::lastData();
}

int Mpx2DevPar::refuseDuringCompressed(const char* what)
{
    return logError(-1, "Cannot change %s during compressed data measurement.", what);
}

// Refused while a compressed series runs, because that thread reads whatever arrives on the link
// and would take a reply for stream data. Compressed mode without an active run does not block the
// change.
int Mpx2DevPar::setBias(double volts)
{
    return compressedRunning() ? refuseDuringCompressed("bias") : Mpx2Dev::setBias(volts);
}

int Mpx2DevPar::setTimepixClock(double* clock)
{
    return compressedRunning() ? refuseDuringCompressed("Timepix clock") : Mpx2Dev::setTimepixClock(clock);
}

int Mpx2DevPar::setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int codeChip, int dacCode, int mode,
                            uint32_t testPulseMask)
{
    if (compressedRunning())
        return refuseDuringCompressed("DACs");
    return Mpx2Dev::setMpx2Dacs(values, count, chip, codeChip, dacCode, mode, testPulseMask);
}

// ---------------------------------------------------------------------------------------
// Matrix

int Mpx2DevPar::transferMatrix(uint16_t* values, size_t, bool convert, bool trigger)
{
    int rc = 0;
    // Bytes waiting before the read mean the frame's reply may not have been its own.
    if (bringLinkInStep() != 0)
        return logError(1, "Reading matrix failed (%s)", cmd->lastError().c_str());
    // Without trigger no pin is touched and no command is sent; the code below then only waits for
    // the bytes.
    if (trigger) {
        assignPins({{M1, 0}, {OUTEN, 1}, {COMPRS, 0}, {ACQOVER, 0}, {DESER, 1}, {DERAN, convert ? 1 : 0}, {PS, 1},
                   {ENIN, 0}, {M0, 0}});
        rc = setPins();
        if (rc == 0)
            rc = cmd->send(C::PERF_TPX, TPX_MUX, 0, 0, 0, 0, C::FLAG_O);
    }
    std::vector<unsigned char> block(kMatrixBytes + 8 + 1);
    // The reply is 131,072 matrix bytes and 8 more, 131,080 together. receiveRaw can return 0 for
    // a shorter reply, hence the length test after it.
    size_t got = kMatrixBytes + 8;
    if (rc == 0) {
        rc = cmd->receiveRaw(block.data(), &got, 0.5, false);
        if (rc == 0 && got < kMatrixBytes + 8)
            rc = cmd->logError(-1, LL_ERR, "Matrix too short: %zu of %zu bytes", got, kMatrixBytes + 8);
        if (rc == 0)
            rc = checkReplyEnd("Matrix");
    }
    // The pins are put back after a failed read as well, and rc keeps the first error.
    if (trigger) {
        assignPins({{ENIN, 1}, {OUTEN, 0}, {COMPRS, 0}, {DESER, 1}, {DERAN, 0}, {PS, 0}});
        const int sent = setPins();
        if (rc == 0)
            rc = sent;
    }
    if (rc != 0)
        return logError(1, "Reading matrix failed %d (%s)", rc, cmd->lastError().c_str());
    // Reached only after length and reply end were checked, so values is untouched on failure. The
    // 8 bytes behind the counts are dropped.
    std::memcpy(values, block.data(), kMatrixBytes);
    return 0;
}

int Mpx2DevPar::readMatrix(uint16_t* values, size_t count, bool convert)
{
    if (compressedRunning())
        return logError(-1, "Cannot read matrix during acquisition");
    if (burstRunning) {
        if (int rc = checkBurstRead(values, count))
            return rc;
        {
            // The lock covers both the test and the copy, so the head slot cannot change in
            // between. Its counts start at byte 8, so 131,080 bytes must be present. The slot is
            // marked as read only after the copy.
            SyncHold hold(frames.sync);
            auto& head = frames.head();
            if (!frames.pending() || head.count < 8 + kMatrixBytes)
                return logError(1, "Read matrix: no frame in the buffer");
            std::memcpy(values, head.data + 8, kMatrixBytes);
        }
        frames.setDataRead();
        return 0;
    }
    int rc = readMatrixFromDevice(values, count, convert, true);
    // A bad argument, a null target or a board that is not ready cannot be cured by a recovery, so
    // these errors are returned at once.
    if (rc == 0 || rc == ZV_ERR_INVALID_ARG || !values || !boardReady())
        return rc;
    // One retry: after the recovery a new single acquisition is made and read, so a 0 from here
    // means counts of that acquisition, not of the one first asked for.
    if (recoverDevice() != 0 || doSingleNormalAcq() != 0 || readMatrixFromDevice(values, count, convert, true) != 0)
        return logError(1, "Reading matrix failed. Could not recover the device either.");
    return 0;
}

// Sends the same command as transferMatrix, but with DESER off, and throws the answer away.
// startAcquisition calls this while it holds devLock, so that lock must be recursive.
int Mpx2DevPar::eraseMatrix()
{
    int rc = 0;
    if (!checkReady(true, &rc))
        return rc;
    SyncHold hold(devLock);
    section("Erase matrix");
    assignPins({{M1, 0}, {OUTEN, 1}, {COMPRS, 0}, {DESER, 0}, {DERAN, 0}, {PS, 1}, {ENIN, 0}, {M0, 0}});
    // Only a negative result counts as failure here, while transferMatrix refuses any nonzero one:
    // this answer is discarded, so its content does not matter.
    if (bringLinkInStep() < 0)
        rc = -1;
    if (rc == 0)
        rc = setPins();
    std::vector<unsigned char> scratch(kEraseBytes + 1);
    if (rc == 0) {
        // Held over command and answer together, so the whole exchange falls inside the section
        // shared between devices.
        InterDevHold sync(interDevSync);
        rc = cmd->send(C::PERF_TPX, TPX_MUX, 0, 0, 0, 0, C::FLAG_O);
        size_t got = kEraseBytes;
        if (rc == 0) {
            rc = cmd->receiveRaw(scratch.data(), &got, 0.5, false);
            if (rc == 0 && got < kEraseBytes)
                rc = cmd->logError(-1, LL_ERR, "Erase answer too short: %zu of %zu bytes", got, kEraseBytes);
            if (rc == 0)
                rc = checkReplyEnd("Erase answer");
        }
    }
    assignPins({{ENIN, 1}, {OUTEN, 0}, {COMPRS, 0}, {DESER, 0}, {DERAN, 0}, {PS, 0}});
    const int sent = setPins();
    if (rc != 0)
        return logError(rc, "Cannot erase matrix (%s)", cmd->lastError().c_str());
    return sent;
}

// ---------------------------------------------------------------------------------------
// Acquisitions

int Mpx2DevPar::startAcquisition(uint32_t count, double time)
{
    int rc = checkAcqStart(time);
    if (rc != 0)
        return rc;
    // The start command has three bytes for the frame count, so 16,777,215 is the largest series
    // it can express.
    if (compressed && count > 0xFFFFFF)
        return logError(ZV_ERR_INVALID_ARG, "Too many frames for a compressed series (%u, at most %u)", count,
                        0xFFFFFFu);
    SyncHold burst(burstLock);
    // Waits before acqCtlLock is taken, so stopAcquisition, which needs that lock, is not blocked
    // meanwhile.
    if (!waitThreadEnd(false))
        return logError(-1, "The previous acquisition is still running");
    SyncHold control(acqCtlLock);
    SyncHold hold(devLock);
    frames.clear();
    // What the last run or a fault left on the link goes before anything of this run.
    if ((rc = bringLinkInStep()) < 0)
        return rc;
    beginRun(count, time);
    burstRunning = false;
    compressedPresent = false;
    assignPins({{DESER, 1}, {DERAN, 0}, {COMPRS, 0}});
    if ((rc = setPins()))
        return logError(rc, "Cannot start acquisition (%s)", cmd->lastError().c_str());
    if (setTimer(time) != 0)
        return -1;
    // Allocated at the first compressed start and kept for later ones. After a failure pixels is
    // null again, so the next start tries anew.
    if (compressed && !pixels) {
        try {
            streamBuffer.resize(kCompressedBuffer);
        } catch (const std::bad_alloc&) {
            streamBuffer.resize(0);
        }
        pixels = new (std::nothrow) TpxPixels(0, core);
        if (!pixels || streamBuffer.size != kCompressedBuffer || pixels->init(0) != 0) {
            if (pixels)
                pixels->destroy();
            pixels = nullptr;
            return logError(ZV_ERR_BUFFER_SMALL, "Cannot allocate memory for compressed data.");
        }
    }
    eraseMatrix();
    return startRunThread();
}

int Mpx2DevPar::stopAcquisition()
{
    // Keeps a stop from falling into the middle of the setup in startAcquisition, which holds the
    // same lock.
    SyncHold control(acqCtlLock);
    return Mpx2Dev::stopAcquisition();
}

void Mpx2DevPar::acqFunc()
{
    running = true;
    setAcqTriggerStg();
    // Compressed mode goes before the exposure time: a series with acqTime under 0.1 still takes
    // the compressed loop, not the burst one.
    if (compressed)
        compressedAcq();
    else if (useBurst())
        burstAcqFunc();
    else
        normalAcqLoop();
    if (abortFlag)
        sendStopFromRun();
    finishRun();
}

int Mpx2DevPar::prepareBurstAcq()
{
    SyncHold hold(devLock);
    section("Prepare Burst Acquisition");
    assignPins({{OUTEN, 1}, {COMPRS, 0}, {ACQOVER, 1}, {DESER, 1}, {DERAN, 1}, {PS, 1}});
    return setPins();
}

int Mpx2DevPar::startCompressAcq(uint32_t frameCount)
{
    SyncHold hold(devLock);
    assignPins({{M0, 0}, {M1, 0}, {PS, 1}, {DERAN, 1}, {OUTEN, 1}, {COMPRS, 1}, {ACQOVER, 1}, {DESER, 1}});
    int rc = setPins();
    const int m = trgMode;
    // Bit 0 is set in every mode, bit 1 for modes 1 and 3, bit 2 for modes 2 and 3: modes 0, 1, 2,
    // 3 give 1, 3, 5, 7. The frame count follows with its high byte first, so 70,000 goes out as
    // 01 11 70.
    const uint8_t b0 = uint8_t(((m == 2 || m == 3) ? 1u : 0u) << 2 | ((m == 1 || m == 3) ? 3u : 1u));
    if (rc == 0)
        rc = cmd->send(C::PERF_ACQ, ACQ_START, b0, uint8_t(frameCount >> 16), uint8_t(frameCount >> 8),
                       uint8_t(frameCount), C::FLAG_O);
    if (rc != 0)
        logError(rc, "Cannot start compressed acquisition (%s)", cmd->lastError().c_str());
    return rc;
}

size_t Mpx2DevPar::firstHeader(const unsigned char* buffer, size_t length)
{
    // Fewer than 8 bytes cannot rule out a header, so all are kept. From 100 bytes without one the
    // result is 93, which keeps the 7 that could be its beginning.
    if (length < 8)
        return 0;
    const size_t q = search(buffer, 0, length - 8, 0x05, isHeader);
    return q != SIZE_MAX ? q : length - 7;
}

namespace {

int findFramesWith(MarkSearch next, const unsigned char* buffer, size_t* length, TpxPixelFrameInfo* infos,
                   size_t* count)
{
    const size_t avail = *length;
    const size_t capacity = std::max<size_t>(*count, 1);
    *length = 0;
    *count = 0;
    // A header and an end marker take 8 bytes each, so nothing shorter can hold a frame.
    if (avail < 16)
        return 0;
    const double now = wallSeconds();
    const size_t last = avail - 8;
    size_t p = 0;
    while (p <= last) {
        // Frames usually follow one another directly, so the position is tested before a search is
        // started.
        const size_t h = isHeader(buffer + p) ? p : search(buffer, p, last, 0x05, isHeader, next);
        if (h == SIZE_MAX || h + 8 > last)
            return 0;
        const size_t e = search(buffer, h + 8, last, 0x01, isMarker, next);
        if (e == SIZE_MAX)
            return 0;
        // Another complete frame is there but has no entry. *length still marks the end of the
        // last stored one, so the caller can parse the rest later.
        if (*count == capacity)
            return -1;
        uint64_t ticks = 0;
        // Builds the number from the high byte down: 00 00 01 00 00 gives 65,536 ticks.
        for (int i = 2; i < 7; ++i)
            ticks = ticks << 8 | buffer[h + size_t(i)];
        TpxPixelFrameInfo& f = infos[*count];
        f.acqTime = double(ticks) / Mpx2DevPar::kBoardClock;
        // The stream has no date, so the start is reckoned back from the time of parsing; frames
        // found in one call share the same now.
        f.startTime = now - f.acqTime;
        f.begin = h + 8;
        // Cuts to whole 4-byte records: 10 bytes between header and marker give a range of 8.
        f.end = h + 8 + (e - h - 8) / 4 * 4;
        ++*count;
        p = e + 8;
        *length = p;
    }
    return 0;
}

} // namespace

int Mpx2DevPar::findFrames(const unsigned char* buffer, size_t* length, TpxPixelFrameInfo* infos, size_t* count)
{
    return findFramesWith(nextMark, buffer, length, infos, count);
}

int Mpx2DevPar::findFramesPlain(const unsigned char* buffer, size_t* length, TpxPixelFrameInfo* infos,
                                size_t* count)
{
    return findFramesWith(nextMarkScalar, buffer, length, infos, count);
}

void Mpx2DevPar::compressedAcq()
{
    SyncHold burst(burstLock);
    section("Compressed Acquisition");
    pixels->clear();
    compressedPresent = true;
    newCompressed = true;
    lastAcqTimeSec = acqTime;
    setBusy(true);
    bool failed = false;
    // Setting abortFlag ends the loop and lets acqFunc send the stop; failed skips the draining
    // meant for a run aborted from outside.
    const auto giveUp = [&]() {
        abortFlag = true;
        failed = true;
        queued.stopThreadAndWait();
        failRun(-1);
    };
    if (startCompressAcq(acqCount) != 0) {
        failed = true;
        failRun(-1);
    } else {
        queued.startThread();
        const size_t capacity = kCompressedBuffer / 48;
        std::vector<TpxPixelFrameInfo> infos(capacity);
        unsigned char* buffer = streamBuffer.data;
        size_t kept = 0;
        uint32_t counted = 0;
        // A recovery is tried once per frame: a second silence before a new frame gives up.
        long recoveredAt = -1;
        double deadline = monotonicSeconds() + kSilenceSeconds;
        while (counted < acqCount && !abortFlag) {
            size_t found = 0;
            bool recover = false;
            {
                // devLock is released after each pass, so other threads can reach the device
                // between two reads and frames are reported without it.
                SyncHold hold(devLock);
                if (monotonicSeconds() > deadline) {
                    logError(1, "Reading matrix failed, timeout.");
                    // Only noted here; silence and a failed read share the recovery below.
                    recover = true;
                } else if (kept == kCompressedBuffer) {
                    logError(1, "Reading matrix failed, the buffer holds no complete frame.");
                    giveUp();
                    break;
                } else {
                    size_t got = std::min(kCompressedBuffer - kept, kReadChunk);
                    if (cmd->receiveRawAll(buffer + kept, &got) != 0) {
                        logError(1, "Reading matrix failed (%s)", cmd->lastError().c_str());
                        recover = true;
                    } else if (got > 0) {
                        const size_t total = kept + got;
                        // findFrames changes consumed from the bytes present to the end of the
                        // last complete frame. If the entries run out, the frames beyond them stay
                        // in the buffer for a later pass.
                        size_t consumed = total;
                        found = capacity;
                        findFrames(buffer, &consumed, infos.data(), &found);
                        if (found > 0 && pixels->addPixels(buffer, consumed, infos.data(), found) != 0) {
                            giveUp();
                            break;
                        }
                        // Bytes before the first header belong to no frame.
                        if (found == 0)
                            consumed = firstHeader(buffer, total);
                        kept = total - consumed;
                        // The unfinished frame moves to the front, where the next read appends to
                        // it. The ranges may overlap, hence memmove.
                        if (kept && consumed)
                            std::memmove(buffer, buffer + consumed, kept);
                        deadline = monotonicSeconds() + kSilenceSeconds;
                    }
                }
                if (recover) {
                    // While this is false compressedRunning() is false too, so the setters above
                    // are not refused during recoverDevice.
                    running = false;
                    if (recoveredAt == long(counted) || recoverDevice() != 0 ||
                        startCompressAcq(acqCount - counted) != 0) {
                        giveUp();
                        break;
                    }
                    recoveredAt = long(counted);
                    running = true;
                    // The partial frame of the broken series has no continuation in the new one,
                    // so it is dropped.
                    kept = 0;
                    deadline = monotonicSeconds() + kSilenceSeconds;
                }
            }
            // The second condition holds the reports to acqCount even if the stream brought more
            // frames.
            for (size_t f = 0; f < found && counted < acqCount; ++f, ++counted)
                reportQueuedFrame(counted);
        }
        if (abortFlag && !failed) {
            // Bytes of the aborted series are removed, so the next exchange does not take them for
            // its reply.
            SyncHold hold(devLock);
            if (cmd)
                cmd->getAllRemainingData(false);
        }
    }
    {
        SyncHold hold(devLock);
        if (cmd) {
            assignPins({{PS, 0}, {OUTEN, 0}, {COMPRS, 0}, {ACQOVER, 0}});
            setPins();
            cmd->send(C::PERF_TPX, TPX_DATA, 0, 0, 0, 0, C::FLAG_O);
        }
    }
    // Waits without devLock, so a report that needs that lock can still finish. This also runs
    // after giveUp, which has already stopped the thread.
    queued.stopThreadAndWait();
    (void)failed;
}

} // namespace HwTammet
