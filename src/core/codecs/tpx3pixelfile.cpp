/*
 * Converts Timepix3 events between memory and two file forms, tab-separated text rows and fixed
 * 16-byte records. Writing goes through blocks of up to 4096 events: a per-event function fills
 * the block, which is then handed to the stream whole. Reading opens and measures the file, sizes
 * the event buffer from that length, then decodes rows or records with range checks straight into
 * the buffer. Failures in the readers end in one helper that zeroes the count and stores the
 * message, so callers go by the count, not by the buffer size.
 */
#include "tpx3pixelfile.h"

#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "zverrors.h"

namespace tpx3 {

const char kT3paHeader[] = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";

namespace {

// Rows and records are formatted into a block of this many events and handed to the stream
// in one call: a data-driven chunk holds millions of events, and one stream call per row
// would cost more than the formatting.
constexpr size_t kBlockEvents = 4096;

constexpr char kDigitPairs[] = "00010203040506070809"
                               "10111213141516171819"
                               "20212223242526272829"
                               "30313233343536373839"
                               "40414243444546474849"
                               "50515253545556575859"
                               "60616263646566676869"
                               "70717273747576777879"
                               "80818283848586878889"
                               "90919293949596979899";

// Decimal digits of value at out; returns the position after them. The 32-bit columns use
// the 32-bit form, whose divisions are cheaper.
template <typename U>
char* putDecimal(char* out, U value)
{
    // Twenty characters hold the longest 64-bit value, 18446744073709551615. Digits are produced
    // from the right, so they collect at the end of tmp and move to out once their number is
    // known.
    char tmp[20];
    char* end = tmp + sizeof tmp;
    char* s = end;
    // Each turn takes off the two lowest digits: 1234 gives q = 12 and copies the pair for 34, and
    // the remaining 12 is written after the loop.
    while (value >= 100) {
        const U q = value / 100;
        s -= 2;
        std::memcpy(s, kDigitPairs + (value - q * 100) * 2, 2);
        value = q;
    }
    // Below 100 here. A single digit bypasses the pair table, which would give it a leading zero;
    // that branch also writes the value 0 as one digit.
    if (value >= 10) {
        s -= 2;
        std::memcpy(s, kDigitPairs + value * 2, 2);
    } else {
        *--s = char('0' + value);
    }
    const size_t n = size_t(end - s);
    std::memcpy(out, s, n);
    return out + n;
}

bool writeAll(FILE* file, const void* bytes, size_t size)
{
    return size == 0 || std::fwrite(bytes, 1, size, file) == size;
}

} // namespace

size_t formatT3paRow(char* out, uint64_t row, const zv::_RawTpx3Pixel& event)
{
    // Numbering starts again at 0 after row 4294967295. At their largest the fields take 10 + 8 +
    // 20 + 4 + 2 + 1 digits, with 6 separators 51 bytes, which kT3paRowMax covers.
    char* p = putDecimal(out, uint32_t(row));
    *p++ = '\t';
    p = putDecimal(p, uint32_t(event.index));
    *p++ = '\t';
    p = putDecimal(p, uint64_t(event.toa));
    *p++ = '\t';
    p = putDecimal(p, uint32_t(event.tot));
    *p++ = '\t';
    p = putDecimal(p, uint32_t(event.ftoa));
    *p++ = '\t';
    *p++ = char('0' + event.overflow);
    *p++ = '\n';
    return size_t(p - out);
}

void packT3pRecord(uint8_t* out, const zv::_RawTpx3Pixel& event)
{
    if constexpr (std::endian::native == std::endian::little) {
        // Both records are little-endian bit fields: move the fields with two loads and two
        // stores instead of one bit-field access per field, which costs more than the disk.
        const uint8_t* r = reinterpret_cast<const uint8_t*>(&event);
        uint64_t lo;
        uint64_t hi;
        std::memcpy(&lo, r, 8);       // index, ToA bits 0-39
        // Starting at byte 5 makes the 8-byte load end at byte 12, the last one with event bits; a
        // load from byte 8 would run on to byte 15.
        std::memcpy(&hi, r + 5, 8);   // bytes 5-12: ToA bits 40-63 in bytes 8-10, then 11 and 12
        hi >>= 24;                    // now bytes 8-12 from bit 0
        const uint64_t toa = (lo >> 24) | (hi & 0xFFFFFF) << 40;
        const uint64_t b11 = (hi >> 24) & 0xFF;
        // ToT straddles two bytes: its low 2 bits are the top of byte 11, its high 8 bits are byte
        // 12. ToT 5 is stored as 1 and 1, and 1 | 1 << 2 gives 5 again.
        const uint64_t tot = (b11 >> 6) | ((hi >> 32) & 0xFF) << 2;
        const uint64_t first = (lo & 0xFFFFFF) | toa << 32;
        // Bits 0-31 are the upper half of ToA, then overflow lands in byte 12 of the record, FToA
        // in byte 13 and ToT in bytes 14-15. This must match the byte-wise branch below and the
        // offsets in unpackT3pRecord.
        const uint64_t second = toa >> 32 | (b11 & 1) << 32 | ((b11 >> 1) & 0x1F) << 40 | tot << 48;
        std::memcpy(out, &first, 8);
        std::memcpy(out + 8, &second, 8);
        return;
    }
    // On other byte orders the fields are read by name and written byte by byte with shifts, so
    // the record comes out the same whatever the layout of the event in memory.
    const uint32_t index = uint32_t(event.index);
    const uint64_t toa = event.toa;
    const uint16_t tot = uint16_t(event.tot);
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(index >> (8 * i));
    for (int i = 0; i < 8; ++i)
        out[4 + i] = uint8_t(toa >> (8 * i));
    out[12] = uint8_t(event.overflow);
    out[13] = uint8_t(event.ftoa);
    out[14] = uint8_t(tot);
    out[15] = uint8_t(tot >> 8);
}

bool unpackT3pRecord(const uint8_t* in, zv::_RawTpx3Pixel& event)
{
    uint32_t index;
    uint64_t toa;
    uint16_t tot;
    // ToA starts at offset 4 and the input has no promised alignment, so the values are copied out
    // instead of read through a cast pointer.
    std::memcpy(&index, in, 4);
    std::memcpy(&toa, in + 4, 8);
    std::memcpy(&tot, in + 14, 2);
    if constexpr (std::endian::native != std::endian::little) {
        index = __builtin_bswap32(index);
        toa = __builtin_bswap64(toa);
        tot = __builtin_bswap16(tot);
    }
    const uint8_t overflow = in[12], ftoa = in[13];
    // Checked before the first assignment: a bit field would silently drop the excess bits, and a
    // rejected record must leave the event as it was. ToA fills all 64 bits, so every value of it
    // is valid.
    if (index > 0xFFFFFF || overflow > 1 || ftoa > 31 || tot > 1023)
        return false;
    event.index = index;
    event.toa = toa;
    event.overflow = overflow;
    event.ftoa = ftoa;
    event.tot = tot;
    return true;
}

int writeT3paHeader(FILE* file)
{
    // The size leaves out the terminating null, which must not get into the text.
    if (!file || !writeAll(file, kT3paHeader, sizeof kT3paHeader - 1))
        return ZV_ERR_WRITE_FILE;
    return 0;
}

int writeT3paRows(FILE* file, const zv::_RawTpx3Pixel* events, uint64_t count, uint64_t* rowIndex)
{
    // Tested before the pointers, so an empty chunk succeeds even with null arguments.
    if (count == 0)
        return 0;
    if (!file || !events || !rowIndex)
        return ZV_ERR_WRITE_FILE;
    std::unique_ptr<char[]> block(new (std::nothrow) char[kBlockEvents * kT3paRowMax]);
    if (!block)
        return ZV_ERR_NO_MEMORY;
    uint64_t row = *rowIndex;
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = count - done < kBlockEvents ? count - done : kBlockEvents;
        char* p = block.get();
        for (uint64_t i = 0; i < n; ++i)
            p += formatT3paRow(p, row + i, events[done + i]);
        // *rowIndex moves only after a whole block is accepted. With 10000 events and a failure in
        // the third block it has advanced by 8192, though part of that third block may already be
        // in the stream.
        if (!writeAll(file, block.get(), size_t(p - block.get())))
            return ZV_ERR_WRITE_FILE;
        row += n;
        done += n;
        *rowIndex = row;
    }
    return 0;
}

int writeT3pRecords(FILE* file, const zv::_RawTpx3Pixel* events, uint64_t count)
{
    if (count == 0)
        return 0;
    if (!file || !events)
        return ZV_ERR_WRITE_FILE;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kBlockEvents * kT3pRecordSize]);
    if (!block)
        return ZV_ERR_NO_MEMORY;
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = count - done < kBlockEvents ? count - done : kBlockEvents;
        // Records have a fixed size, so each position follows from i; text rows vary in length and
        // need a running pointer.
        for (uint64_t i = 0; i < n; ++i)
            packT3pRecord(block.get() + i * kT3pRecordSize, events[done + i]);
        if (!writeAll(file, block.get(), size_t(n * kT3pRecordSize)))
            return ZV_ERR_WRITE_FILE;
        done += n;
    }
    return 0;
}

namespace {

// The shortest ".t3pa" row, "0\t0\t0\t0\t0\t0\n": no file of n bytes holds more rows than n / 12.
constexpr uint64_t kShortestRow = 12;

struct FileCloser {
    FILE* file;
    ~FileCloser()
    {
        if (file)
            std::fclose(file);
    }
};

// The reason is taken from errno as it stands at the call.
std::string describe(const char* what, const char* path)
{
    return std::string(what) + " " + path + " (" + std::strerror(errno) + ")";
}

// One decimal field at p, ended by a tab (or, for the last one, the end of the line): its
// value, and p moved past the tab. False for anything else (signs, blanks, overflow).
bool field(const char*& p, bool last, unsigned long long& value)
{
    // strtoull would skip leading blanks and accept a sign, turning -1 into a huge number, so the
    // first character has to be a digit.
    if (*p < '0' || *p > '9')
        return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success. The returned maximum alone
    // proves nothing, as it is also a legal ToA.
    errno = 0;
    value = std::strtoull(p, &end, 10);
    if (errno == ERANGE)
        return false;
    p = end;
    if (last)
        return *p == '\0' || *p == '\n' || (*p == '\r' && (p[1] == '\n' || p[1] == '\0'));
    if (*p != '\t')
        return false;
    ++p;
    return true;
}

bool parseRow(const char* line, zv::_RawTpx3Pixel& event)
{
    unsigned long long v[6];
    const char* p = line;
    for (int i = 0; i < 6; ++i)
        if (!field(p, i == 5, v[i]))
            return false;
    // v[0], the row number, has to be a decimal number but is otherwise ignored, so gaps or
    // restarts in the numbering do no harm. The other limits are the widths of the event's bit
    // fields.
    if (v[1] > 0xFFFFFF || v[3] > 1023 || v[4] > 31 || v[5] > 1)
        return false;
    event.index = v[1];
    event.toa = v[2];
    event.tot = v[3];
    event.ftoa = v[4];
    event.overflow = v[5];
    return true;
}

bool isBlankLine(const char* line)
{
    return line[0] == '\0' || line[0] == '\n' || (line[0] == '\r' && (line[1] == '\n' || line[1] == '\0'));
}

int64_t sizeOf(FILE* file)
{
    // Measures the open stream rather than the path, so the size belongs to the file being read.
    // Directories, pipes and devices are refused because their size says nothing about the number
    // of events.
    struct stat st;
    if (::fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return int64_t(st.st_size);
}

// count must not be null here; the readers point it at a local when the caller passes none. The
// event buffer is not touched and may hold events decoded before the failure.
int fail(int code, std::string text, uint64_t* count, std::string* error)
{
    *count = 0;
    if (error)
        *error = std::move(text);
    return code;
}

// Opens the file for reading and measures it. 0, or -1010 with the failure recorded.
int openForReading(const char* path, FileCloser& in, int64_t& size, uint64_t* count, std::string* error)
{
    if (!path)
        return fail(ZV_ERR_OPEN_FILE, "Cannot open file (no path)", count, error);
    in.file = std::fopen(path, "rb");
    if (!in.file)
        return fail(ZV_ERR_OPEN_FILE, describe("Cannot open file", path), count, error);
    size = sizeOf(in.file);
    if (size < 0)
        return fail(ZV_ERR_OPEN_FILE, std::string("Cannot open file ") + path + " (not a regular file)", count, error);
    return 0;
}

// Opens the file and makes room for `rowsFor(size)` events; the readers' common start.
template <class RowsFor>
int openWithRoom(const char* path, FileCloser& in, Buffer<zv::_RawTpx3Pixel>& events, RowsFor rowsFor,
                 uint64_t* count, std::string* error)
{
    int64_t size = 0;
    if (int rc = openForReading(path, in, size, count, error))
        return rc;
    // Turns a failed allocation into an error code, so it reaches the caller like the other
    // failures.
    try {
        events.resize(rowsFor(uint64_t(size)));
    } catch (const std::bad_alloc&) {
        return fail(ZV_ERR_NO_MEMORY, std::string("Cannot allocate memory for the events of file ") + path, count,
                    error);
    }
    return 0;
}

} // namespace

int readT3paFile(const char* path, Buffer<zv::_RawTpx3Pixel>& events, uint64_t* count, std::string* error)
{
    uint64_t ignored = 0;
    if (!count)
        count = &ignored;
    FileCloser in{nullptr};
    // Room for the most rows the file can hold; only the part the rows fill is touched.
    if (int rc = openWithRoom(path, in, events, [](uint64_t size) { return size / kShortestRow + 1; }, count, error))
        return rc;
    char* line = nullptr;
    size_t room = 0;
    uint64_t n = 0;
    uint64_t lineNumber = 0;
    int rc = 0;
    std::string message;
    ssize_t length;
    while ((length = ::getline(&line, &room, in.file)) >= 0) {
        ++lineNumber;
        // The parsing below stops at a null character, so without this test whatever followed one
        // in the line would be dropped unnoticed.
        if (std::memchr(line, '\0', size_t(length)) != nullptr) {
            rc = ZV_ERR_FILE_FORMAT;
            message = "Invalid row " + std::to_string(lineNumber) + " in file " + path + " (not text)";
            break;
        }
        // The header is skipped only on the first line and is not required: a file that starts
        // with a row is read from that row.
        if (lineNumber == 1 && std::strncmp(line, "Index", 5) == 0)
            continue;
        if (isBlankLine(line))
            continue;
        // The room was computed from the size at opening; the bound keeps a file that has grown
        // since then from writing past the buffer.
        if (n >= events.size || !parseRow(line, events.data[n])) {
            rc = ZV_ERR_FILE_FORMAT;
            message = "Invalid row " + std::to_string(lineNumber) + " in file " + path;
            break;
        }
        ++n;
    }
    // getline returns -1 both at the end of the file and on a read error, and ferror tells them
    // apart. The line buffer belongs to getline's malloc, so it is freed before either error
    // return.
    const bool readFailed = rc == 0 && std::ferror(in.file) != 0;
    std::free(line);
    if (readFailed)
        return fail(ZV_ERR_READ_FILE, describe("Cannot read file", path), count, error);
    if (rc != 0)
        return fail(rc, message, count, error);
    // Cuts the buffer from the upper estimate down to the rows found, as blank lines, the header
    // and longer rows leave part of it unused.
    events.resize(n);
    *count = n;
    return 0;
}

int readT3pFile(const char* path, Buffer<zv::_RawTpx3Pixel>& events, uint64_t* count, std::string* error)
{
    uint64_t ignored = 0;
    if (!count)
        count = &ignored;
    FileCloser in{nullptr};
    // The division drops a partial record at the end: a file of 40 bytes gives 2 records and its
    // last 8 bytes are not read.
    if (int rc = openWithRoom(path, in, events, [](uint64_t size) { return size / kT3pRecordSize; }, count, error))
        return rc;
    const uint64_t records = events.size;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kBlockEvents * kT3pRecordSize]);
    if (!block)
        return fail(ZV_ERR_NO_MEMORY, std::string("Cannot allocate memory for the events of file ") + path, count,
                    error);
    for (uint64_t done = 0; done < records;) {
        const uint64_t n = records - done < kBlockEvents ? records - done : kBlockEvents;
        // Only whole records counted at opening are requested, so a short read means an error or a
        // file that has shrunk since.
        if (std::fread(block.get(), kT3pRecordSize, size_t(n), in.file) != n)
            return fail(ZV_ERR_READ_FILE, describe("Cannot read file", path), count, error);
        for (uint64_t i = 0; i < n; ++i) {
            // Record numbers in the message start at 1: the first record of the second block is
            // reported as 4097.
            if (!unpackT3pRecord(block.get() + i * kT3pRecordSize, events.data[done + i]))
                return fail(ZV_ERR_FILE_FORMAT,
                            "Invalid record " + std::to_string(done + i + 1) + " in file " + path, count, error);
        }
        done += n;
    }
    *count = records;
    return 0;
}

} // namespace tpx3
