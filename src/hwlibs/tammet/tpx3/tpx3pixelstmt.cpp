/*
 * Decodes the raw byte stream of the chip into pixel hits stored as packed 13-byte records, and
 * keeps per-pixel sums and latest values for a preview. The reader appends bytes where dataToWrite
 * points, processRawData turns whole units into hits and board records into time, overflow and
 * temperature state, and the next dataToWrite moves the undecoded tail to the front. Raw bytes
 * must be saved before that move, since consumed bytes are overwritten. Time extension, overflow
 * flag and last ToA survive between calls, and reinit clears them for a new run.
 */
#include "tpx3pixelstmt.h"
#include "cnumbers.h"

#include <cmath>
#include <cstring>
#include <new>

#include "zv/IDevTpx3.h"
#include "zverrors.h"

namespace HwTammet {

namespace {

constexpr int kMaxRepliesInARow = 21;
// Sixteen units of 9 bytes ahead of the one being decoded.
constexpr size_t kPrefetchBytes = 9 * 16;

// Reads u[3] to u[5], so the caller must have at least 6 bytes left at u.
bool isBoardRecord(const uint8_t* u)
{
    return u[3] == 0x55 && u[4] <= 7 && u[5] == 0xAA;
}

double adcVolts(unsigned counts)
{
    return double(counts) / 4095.0 * 2.5;
}

// Writes one 13-byte raw record: index (24 bits), ToA (64), overflow (1), FToA (5), ToT (10),
// numbered from the least significant bit of the first byte. Two overlapping 8-byte stores.
inline void storeRecord(uint8_t* at, uint32_t index, uint64_t toa, uint32_t overflow, uint32_t ftoa, uint32_t tot)
{
    // The shift drops ToA bits 40-63 here; the second store, starting at record bit 40, supplies
    // ToA from bit 16 up. Bytes 5-7 are written twice with the same ToA bits 16-39. This layout
    // relies on a little-endian host.
    const uint64_t low = uint64_t(index & 0xFFFFFF) | toa << 24;
    const uint64_t high = (toa >> 16) | uint64_t(overflow & 1) << 48 | uint64_t(ftoa & 0x1F) << 49 |
                          uint64_t(tot & 0x3FF) << 54;
    std::memcpy(at, &low, 8);
    std::memcpy(at + 5, &high, 8);
}

} // namespace

Tpx3PixelsTmt::Tpx3PixelsTmt(zv::IZarvo* core) : Tpx3Pixels(core) {}

Tpx3PixelsTmt::~Tpx3PixelsTmt() = default;

// Holds dataSync throughout, so a processRawData call cannot run on half-reset buffers.
int Tpx3PixelsTmt::reinit(size_t pixelCapacity, size_t newRawSize)
{
    SyncHold hold(dataSync);
    try {
        // Swapping with a new vector returns the old memory, which a resize to a smaller size
        // would keep.
        if (raw.size() != newRawSize)
            std::vector<uint8_t>(newRawSize).swap(raw);
    } catch (const std::bad_alloc&) {
        raw.clear();
        rawSize = 0;
        return logError(ZV_ERR_NO_MEMORY, "Cannot allocate %zu bytes for the received data", newRawSize);
    }
    rawSize = raw.size();
    // Buffers of the right size are reused and just cleared; otherwise setPixDataSize sets them up
    // and its error ends the call.
    if (pixBuff.size != pixelCapacity || sumCells.size == 0) {
        const int rc = setPixDataSize(pixelCapacity);
        if (rc)
            return rc;
    } else {
        resetAccumulators();
        pixCount = 0;
        chunkTaken = false;
        announcingTaken = false;
    }
    pixCount = 0;
    totalPixCount = 0;
    savedCount = 0;
    nextRowIndex = 0;
    lastToa = 0;
    previousLastToa = 0;
    // Zero marks an empty slot, so averaging starts afresh.
    tempHistory[0] = tempHistory[1] = tempHistory[2] = 0;
    rawHeld = rawConsumed = rawSaved = 0;
    recordOverflow = 0;
    markerCount = 0;
    timeExt = tpx3::TamtTimeExt();
    // Overwrites any earlier choice, so a different shift table has to be selected after reinit.
    colShiftIndex = 4;
    removeAllMetaData();
    return 0;
}

// The returned place follows the kept tail, and bytes written there must be added to rawHeld
// before they can be decoded. With 100 bytes held and saved and 99 consumed, one byte moves to the
// front and both rawHeld and rawSaved become 1.
uint8_t* Tpx3PixelsTmt::dataToWrite()
{
    const size_t consumed = rawConsumed < rawHeld ? rawConsumed : rawHeld;
    const size_t rest = rawHeld - consumed;
    if (consumed && rest)
        std::memmove(raw.data(), raw.data() + consumed, rest);
    rawSaved = rawSaved > consumed ? rawSaved - consumed : 0;
    rawHeld = rest;
    rawConsumed = 0;
    return raw.data() + rawHeld;
}

// The two 12-bit scale readings sit around the marker in u[3] to u[5]. A difference of 164 counts
// is about 0.100 V, giving 0.100 * -607.3 + 88.75, or about 27.9 degrees. The first two readings
// are reported as they are, and from the third on the mean of the last three is.
double Tpx3PixelsTmt::parseTemperatureFromPacketData(const uint8_t* u)
{
    const unsigned first = unsigned(u[2]) << 8 | u[6];
    const unsigned second = unsigned(u[7]) << 8 | u[8];
    const double t = (adcVolts(second) - adcVolts(first)) * -607.3 + 88.75;
    tempHistory[0] = tempHistory[1];
    tempHistory[1] = tempHistory[2];
    tempHistory[2] = t;
    if (tempHistory[0] == 0 || tempHistory[1] == 0)
        reportedTemperature = t;
    else
        reportedTemperature = (tempHistory[0] + tempHistory[1] + tempHistory[2]) / 3.0;
    return reportedTemperature;
}

int Tpx3PixelsTmt::processRawData(bool& endSeen, bool& overflow)
{
    SyncHold hold(dataSync);
    // A chunk the core took (saved or read) is replaced by the new hits.
    if (chunkTaken) {
        pixCount = 0;
        savedCount = 0;
        chunkTaken = false;
    }
    if (sumCells.size == 0)
        resetAccumulators();
    const uint64_t cells = sumCells.size < fadeCells.size ? sumCells.size : fadeCells.size;
    Tpx3PreviewCell* sums = sumCells.data;
    Tpx3PreviewCell* latest = fadeCells.data;
    uint8_t* records = reinterpret_cast<uint8_t*>(pixBuff.data);
    const uint64_t capacity = pixBuff.size;
    uint64_t count = pixCount;
    const uint64_t countBefore = count;
    const uint8_t* data = raw.data();
    const size_t held = rawHeld;
    const uint32_t shiftIndex = correctColShift ? colShiftIndex : 0;
    const uint8_t* shifts = shiftIndex < tpx3::kColShiftTableCount ? tpx3::LUT_COLSHIFTS[shiftIndex].data()
                                                                   : tpx3::LUT_COLSHIFTS[0].data();
    const uint16_t* toaTable = tpx3::LUT_TOA.data();
    const uint16_t* totTable = tpx3::LUT_TOT.data();
    uint64_t last = lastToa;
    bool full = false;
    int state = 0;
    int replies = 0;
    // The flag hits carry follows the board's records; what the caller learns is whether
    // anything was lost during the call, so a later clean record cannot hide it.
    bool over = recordOverflow != 0;
    bool lost = false;
    size_t at = 0;
    while (held - at >= kUnitSize) {
        // Checked before the unit is consumed, so the unit that found no room stays in the raw
        // buffer for a later call.
        if (count >= capacity) {
            full = true;
            break;
        }
        const uint8_t* u = data + at;
        // The accumulator cells of a hit some units ahead are fetched early: hits land all
        // over the matrix, and waiting for each cell in turn would cost more than decoding.
        if (held - at >= kPrefetchBytes + kUnitSize && cells >= 65536) {
            const uint8_t* ahead = u + kPrefetchBytes;
            // Same index as the decoding below, built straight from the bytes. The unit ahead may
            // not be a hit; the mask keeps the address inside the arrays, so a wrong guess costs
            // just a useless fetch.
            const uint32_t i = (uint32_t(ahead[4] & 0x1F) << 11 | uint32_t(ahead[5] & 0x80) << 3 |
                                uint32_t(ahead[5] & 0x30) << 4) |
                               (uint32_t(ahead[3] & 0x0F) << 4 | uint32_t(ahead[4] >> 5) << 1 | ((ahead[5] >> 6) & 1u));
            __builtin_prefetch(sums + (i & 0xFFFF), 1);
            __builtin_prefetch(latest + (i & 0xFFFF), 1);
        }
        const uint8_t kind = u[3];
        // Once an end reply has set state 1, a unit that is neither a board record nor a 0x71
        // reply is taken as a hit whatever its first nibble.
        if ((kind >> 4) == 0xB || (state == 1 && !(kind == 0x55 && isBoardRecord(u)) && kind != 0x71)) {
            // W = u3..u8: double column 43-37, super pixel 36-31, pixel 30-28, ToA 27-14,
            // ToT 13-4, FToA 3-0.
            const uint32_t hi = uint32_t(u[3]) << 8 | u[4];
            const uint32_t lo = uint32_t(u[5]) << 24 | uint32_t(u[6]) << 16 | uint32_t(u[7]) << 8 | u[8];
            // For example, u[3] to u[5] of B0 21 D0 give double column 1, super pixel 3 and pixel
            // 5: column 2 + 1 = 3, row 8 + 4 + 1 = 13, index 13 * 256 + 3 = 3331.
            const uint32_t pix = (lo >> 28) & 7;
            const uint32_t column = ((hi >> 4) & 0xFE) | (pix >> 2);
            const uint32_t row = ((hi & 0x1F) << 3 | (lo >> 29 & 4)) | (pix & 3);
            const uint32_t rawTot = (lo >> 4) & 0x3FF;
            // A raw ToT of 0 bypasses the table and is stored as 1023, the largest value of the
            // 10-bit field.
            const uint32_t tot = rawTot ? (totTable[rawTot] & 0x3FFu) : 1023u;
            const uint32_t toa14 = toaTable[(lo >> 14) & 0x3FFF];
            const uint32_t ftoa = ((lo & 0xF) + shifts[column]) & 0x1F;
            const uint32_t t24 = uint32_t(u[0]) << 16 | uint32_t(u[1]) << 8 | u[2];
            // timeExt is advanced by the board records, so units must be decoded in stream order.
            const uint64_t toa = timeExt.toa(t24, toa14);
            const uint32_t index = row << 8 | column;
            storeRecord(records + count * sizeof(zv::_RawTpx3Pixel), index, toa, over ? 1u : 0u, ftoa, tot);
            ++count;
            // Without accumulators the hit is still recorded, just not summed.
            if (index < cells) {
                Tpx3PreviewCell& s = sums[index];
                s.toa += toa;
                s.tot += tot;
                s.ftoa += ftoa;
                ++s.count;
                Tpx3PreviewCell& l = latest[index];
                l.toa = toa;
                l.tot = tot;
                l.ftoa = ftoa;
                ++l.count;
            }
            last = toa;
            replies = 0;
            at += kUnitSize;
            continue;
        }
        if (isBoardRecord(u)) {
            const uint8_t flags = u[4];
            over = (flags & 1) != 0;
            lost = lost || over;
            // A temperature record reuses the bytes around the marker for its readings, so it must
            // not reach timeExt.
            if (flags & 4)
                parseTemperatureFromPacketData(u);
            else
                timeExt.marker(u);
            if (flags & 2)
                ++markerCount;
            at += kUnitSize;
            if (state != 1)
                state = 0;
            continue;
        }
        // Board records do not restart this count; a hit or a resynchronisation does. The 22nd
        // reply is treated as lost step, so a stream of false replies cannot go on unnoticed.
        if (kind == 0x71 && replies < kMaxRepliesInARow) {
            if ((u[4] == 0x0F || u[4] == 0xB0) && u[5] == 0 && u[6] == 0)
                state = 1;
            ++replies;
            at += kUnitSize;
            continue;
        }
        // Out of step: resume at the next board record.
        over = true;
        lost = true;
        // Stepping one byte first guarantees progress. If no record is found, the last 5 bytes
        // stay unconsumed, because a record's marker may be completed by the next read.
        ++at;
        while (held - at >= 6 && !isBoardRecord(data + at))
            ++at;
        if (held - at >= 6) {
            state = 0;
            replies = 0;
            continue;
        }
        state = 2;
        break;
    }
    rawConsumed = at;
    overflow = overflow || lost;
    recordOverflow = over ? 1 : 0;
    pixCount = count;
    totalPixCount += count - countBefore;

    // The latest hits fade: a clock that went back clears them, and hits older than the
    // fade window go.
    if (cells) {
        // Without new hits last equals previousLastToa, so an idle call does not clear the
        // preview.
        if (last < previousLastToa)
            std::memset(static_cast<void*>(latest), 0, cells * sizeof(Tpx3PreviewCell));
        // Converts seconds to 25 ns ticks: 1 s is 40,000,000. A window of zero or less keeps just
        // hits not older than the last one, and while the clock is still within the window the
        // threshold is 0 and nothing fades.
        const double window = std::trunc(fadeWindow / 25.0 * 1e9);
        const uint64_t threshold = window <= 0 ? last : (double(last) > window ? last - uint64_t(window) : 0);
        if (threshold)
            for (uint64_t i = 0; i < cells; ++i)
                if (latest[i].toa != 0 && latest[i].toa < threshold)
                    latest[i] = Tpx3PreviewCell{};
    }
    previousLastToa = last;
    lastToa = last;
    endSeen = state == 1;
    if (full)
        return logError(ZV_ERR_BUFFER_FULL, "Memmory for Timepix3 pixels is full.");
    return 0;
}

int Tpx3PixelsTmt::save(const char* path, uint32_t fileType, uint32_t flags)
{
    // The result is that of the base save; a failure to note the temperature does not change it.
    const int rc = Tpx3Pixels::save(path, fileType, flags);
    saveTemperatureIntoInfoFile(path, size_t(totalPixCount));
    return rc;
}

int Tpx3PixelsTmt::saveTemperatureIntoInfoFile(const char* path, size_t pixelIndex)
{
    const cnum::Scope numbers;
    if (!tpx3Dev || !path)
        return 0;
    const double degrees = tpx3Dev->temperature();
    // A block is appended just when the temperature differs from the last reported one, and its
    // pixel index tells from which hit on it applies.
    if (degrees == reportedTemperature)
        return 0;
    const std::string infoPath = std::string(path) + ".info";
    FILE* file = std::fopen(infoPath.c_str(), "a");
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, "Cannot save data to info file %s", infoPath.c_str());
    std::fprintf(file, "[PixelInfo %u]\n", unsigned(pixelIndex));
    std::fprintf(file, "\"Temperature\" (\"Temperature\"):\ndouble[1]\n%f\n\n", degrees);
    const bool closed = std::fclose(file) == 0;
    reportedTemperature = degrees;
    if (!closed)
        return logError(ZV_ERR_WRITE_FILE, "Cannot save data to info file %s", infoPath.c_str());
    return 0;
}

int Tpx3PixelsTmt::saveRawDataHeader(FILE* file)
{
    // Raw units are saved as received, without the column shift added in decoding, so the header
    // carries the table index.
    return tpx3::writeT3rHeader(file, tpx3::T3rLayout::Tamt, uint8_t(colShiftIndex), 0);
}

int Tpx3PixelsTmt::saveRawDataToFile(FILE* file, bool)
{
    // Bytes an earlier save wrote (a unit cut by the end of a read) are not written again.
    if (rawSaved >= rawHeld)
        return 0;
    // Includes bytes not decoded yet; rawSaved moves on after a complete write.
    const size_t n = rawHeld - rawSaved;
    if (std::fwrite(raw.data() + rawSaved, 1, n, file) != n)
        return ZV_ERR_WRITE_FILE;
    rawSaved = rawHeld;
    return 0;
}

} // namespace HwTammet
