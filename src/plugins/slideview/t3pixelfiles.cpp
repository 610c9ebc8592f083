/*
 * Reads Timepix3 pixels from text rows, fixed binary records or raw packets, and copies the two
 * binary forms to text rows. T3Converter drives a copy: it opens reader and writer, writes the
 * header, seeks to the start, moves one pixel at a time from getPixel() to writePixel(), and
 * commits only a complete result. The readers share BlockInput, which keeps one buffer and its
 * place in the file; the writer gathers rows in a block before they go to a SaveFile. T3Controller
 * carries a stop or a time limit into the getPixel() calls.
 */
#include "t3pixelfiles.h"

#include "t3parows.h"
#include "tpx3packet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

namespace Slideview {

namespace {

constexpr size_t kInputBlock = 256 * 1024;
constexpr size_t kOutputBlock = 256 * 1024;
// Raw events decoded ahead of the caller, and raw bytes handed to the decoder at once.
constexpr size_t kEventBatch = 4096;

// Runs on the monotonic clock: only the difference of two calls means anything, and a change of
// the system time neither triggers nor delays a time limit.
double wallSeconds()
{
    using namespace std::chrono;
    return double(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count()) / 1e6;
}

inline uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t le64(const uint8_t* p)
{
    return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
}

inline bool isScanSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One unsigned decimal field of plain digits; false for anything else (a sign, no digits,
// more digits than 64 bits surely hold), which the caller hands to the C library instead.
inline bool plainField(const char*& p, uint64_t& value)
{
    while (isScanSpace(*p))
        ++p;
    const char* start = p;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + uint64_t(*p - '0');
        ++p;
    }
    const ptrdiff_t digits = p - start;
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64 (about 1.8e19). A
    // longer run may have wrapped v, so it is refused before value is touched.
    if (digits == 0 || digits > 19)
        return false;
    value = v;
    return true;
}

// A line of nothing but white space, which holds no row and ends nothing.
inline bool blankLine(const char* line)
{
    while (isScanSpace(*line))
        ++line;
    return *line == '\0';
}

} // namespace

// ---- controller

T3Controller::T3Controller(QObject* parent)
    : QObject(parent)
{
}

// Restarts the time limit but leaves mAborted alone, so an abort() that comes before the
// conversion begins still stops it.
void T3Controller::start()
{
    mStartTime = wallSeconds();
    mTimedOut = false;
    mAsked = 0;
}

void T3Controller::abort()
{
    mAborted.store(true, std::memory_order_relaxed);
}

bool T3Controller::isAborted() const
{
    if (mAborted.load(std::memory_order_relaxed))
        return true;
    if (mTimeOut <= 0)
        return false;
    // Readers ask once per event: the clock is read on every 256th question only.
    if (mTimedOut)
        return true;
    // start() sets mAsked to 0, so the first question reads the clock. Of 1000 questions, numbers
    // 0, 256, 512 and 768 read it; a passed limit is noticed up to 255 questions late.
    if ((mAsked++ & 0xFF) != 0)
        return false;
    // Latched, so that convert(), asking again after its loop, gets the same answer that made
    // getPixel() stop.
    mTimedOut = wallSeconds() > mStartTime + mTimeOut;
    return mTimedOut;
}

void T3Controller::setTimeOut(double seconds)
{
    mTimeOut = seconds;
}

// Gives -1 for a path that cannot be opened, is a directory or cannot be seeked. The directory
// test is needed because fopen() with "rb" can succeed on a directory.
int64_t measureFileSize(const QByteArray& path)
{
    FILE* f = std::fopen(path.constData(), "rb");
    if (!f)
        return -1;
    struct stat st;
    int64_t size = -1;
    if (fstat(fileno(f), &st) == 0 && !S_ISDIR(st.st_mode) && fseeko(f, 0, SEEK_END) == 0)
        size = int64_t(ftello(f));
    std::fclose(f);
    return size;
}

// ---- block input

BlockInput::BlockInput() = default;

BlockInput::~BlockInput()
{
    close();
}

bool BlockInput::open(const char* path)
{
    close();
    mFile = std::fopen(path, "rb");
    if (!mFile)
        return false;
    struct stat st;
    if (fstat(fileno(mFile), &st) != 0 || S_ISDIR(st.st_mode)) {
        std::fclose(mFile);
        mFile = nullptr;
        return false;
    }
    // The class reads in large blocks of its own, so a stdio buffer would only add a second copy.
    // The call must come before the first read.
    std::setvbuf(mFile, nullptr, _IONBF, 0);
    mBuf.resize(kInputBlock);
    mPos = mFill = 0;
    mBase = 0;
    clear();
    return true;
}

bool BlockInput::close()
{
    if (!mFile)
        return true;
    const bool ok = std::fclose(mFile) == 0;
    mFile = nullptr;
    mPos = mFill = 0;
    if (!ok)
        mFailed = true;
    return ok;
}

bool BlockInput::seek(uint64_t offset)
{
    if (!mFile)
        return false;
    mPos = mFill = 0;
    // off_t is signed: an offset above INT64_MAX would turn negative in the cast.
    if (offset > uint64_t(INT64_MAX) || fseeko(mFile, off_t(offset), SEEK_SET) != 0) {
        mFailed = true;
        return false;
    }
    mBase = offset;
    return true;
}

// Moves the unread tail to the front and reads once into the room behind it; keep must be exactly
// mFill - mPos. mBase is the file offset of mBuf[0] and grows by what is dropped. With mPos 262140
// and mFill 262144, 4 bytes move, mBase grows by 262140 and up to 262140 new bytes follow.
// Pointers into the buffer from before the call no longer fit.
bool BlockInput::refill(size_t keep)
{
    if (!mFile || mFailed)
        return false;
    // Keep the unconsumed bytes at the front of the buffer.
    if (mPos > 0) {
        if (keep)
            std::memmove(mBuf.data(), mBuf.data() + mPos, keep);
        mBase += mPos;
        mPos = 0;
        mFill = keep;
    }
    // Nothing is consumed and the block is full: the caller wants more than the buffer can hold.
    // No flag is set, as neither the file's end nor an error was met.
    if (mFill == mBuf.size())
        return false;
    const size_t got = std::fread(mBuf.data() + mFill, 1, mBuf.size() - mFill, mFile);
    if (got == 0) {
        if (std::ferror(mFile))
            mFailed = true;
        else
            mEof = true;
        return false;
    }
    mFill += got;
    return true;
}

// All or nothing: when fewer than n bytes are left, out is untouched and the bytes stay unread.
bool BlockInput::read(void* out, size_t n)
{
    while (mFill - mPos < n)
        if (!refill(mFill - mPos))
            return false;
    std::memcpy(out, mBuf.data() + mPos, n);
    mPos += n;
    return true;
}

// Copies one line without its newline; out needs room for maxChars + 1 bytes. The search covers
// maxChars + 1 bytes too, so a line of exactly maxChars characters is still found by its newline.
// An overlong line sets mBad and is not consumed.
bool BlockInput::getLine(char* out, size_t maxChars)
{
    if (!good())
        return false;
    for (;;) {
        const size_t available = mFill - mPos;
        const size_t look = available < maxChars + 1 ? available : maxChars + 1;
        const uint8_t* start = mBuf.data() + mPos;
        if (const void* nl = std::memchr(start, '\n', look)) {
            const size_t len = size_t(static_cast<const uint8_t*>(nl) - start);
            std::memcpy(out, start, len);
            out[len] = '\0';
            mPos += len + 1;
            return true;
        }
        if (available >= maxChars + 1) {
            mBad = true; // a line longer than the reader takes
            return false;
        }
        if (!refill(available)) {
            if (mFailed || available == 0)
                return false;
            // The last line of the data, without its newline.
            std::memcpy(out, mBuf.data() + mPos, available);
            out[available] = '\0';
            mPos += available;
            return true;
        }
    }
}

// May return fewer bytes than wanted at the end of the data or after an error, so callers check
// available. The pointer leads into the buffer and holds only until the next refill, seek or
// close.
const uint8_t* BlockInput::peek(size_t want, size_t& available)
{
    while (mFill - mPos < want && refill(mFill - mPos)) {
    }
    available = mFill - mPos;
    return mBuf.data() + mPos;
}

// The offset of the next unread byte, not of the underlying FILE, which is ahead by what is
// buffered.
int64_t BlockInput::pos() const
{
    if (!mFile || mFailed || mBad)
        return -1;
    return int64_t(mBase + mPos);
}

// ---- readers

T3Reader::T3Reader(const QByteArray& path, QObject* parent)
    : QObject(parent)
    , mPath(path)
{
}

bool T3Reader::close()
{
    mInput.close();
    return true;
}

bool T3Reader::openInput()
{
    mSize = measureFileSize(mPath);
    return mInput.open(mPath.constData()) && mInput.good();
}

T3PAReader::T3PAReader(const QByteArray& path, QObject* parent)
    : T3Reader(path, parent)
{
}

T3PAReader::~T3PAReader()
{
    close();
}

bool T3PAReader::open()
{
    if (mInput.isOpen())
        return true;
    return openInput();
}

// Drops the line the offset lands in: the header when reading from 0, elsewhere what remains of a
// row that may be cut in two. mFromStart records which case it was, because only then can mRows
// serve as a row number.
bool T3PAReader::seekTo(uint64_t position)
{
    mInput.clear();
    mFromStart = position == 0;
    mRows = 0;
    mBadAt = -1;
    mNoRows = false;
    if (!mInput.seek(position))
        return false;
    char line[kMaxLine + 1];
    mInput.getLine(line, kMaxLine);
    if (mInput.good())
        return true;
    // A line too long for a row where the reading would start; from the start, a header line
    // that long, or a file that ends in its header line, holds no rows.
    if (mInput.failed())
        return false;
    if (mFromStart)
        mNoRows = true;
    else if (mInput.lineTooLong())
        mBadAt = int64_t(position);
    return false;
}

QString T3PAReader::endReason() const
{
    if (mBadAt >= 0) {
        // From the start, mRows counts the good rows already handed out, so after 41 of them the
        // bad one is row 42. After a seek into the middle that count is unknown and the file is
        // read again up to the bad offset.
        const uint64_t row = mFromStart ? mRows + 1 : rowAt(mPath, mBadAt);
        if (row > 0)
            return QString::fromStdString(tpx3::t3paBadRowText(row, mPath.constData()));
        return QString::fromStdString(tpx3::t3paNoRowsText(mPath.constData()));
    }
    if (mNoRows)
        return QString::fromStdString(tpx3::t3paNoRowsText(mPath.constData()));
    return QString();
}

// Counts the rows up to and including the one that holds offset; the header and blank lines do not
// count. For "H\na\nb\n" and offset 4, 'a' makes 1, 'b' makes 2, and the newline after 'b' moves
// lineStart to 6, past the offset, which ends the scan with 2. An offset in the header gives 0.
uint64_t T3PAReader::rowAt(const QByteArray& path, int64_t offset)
{
    FILE* f = std::fopen(path.constData(), "rb");
    if (!f)
        return 0;
    std::vector<char> buf(kInputBlock);
    uint64_t rows = 0;
    int64_t at = 0;            // file offset of buf[0]
    int64_t lineStart = 0;
    bool header = true, counted = false;
    for (;;) {
        const size_t got = std::fread(buf.data(), 1, buf.size(), f);
        if (got == 0)
            break;
        for (size_t i = 0; i < got; ++i) {
            const char c = buf[i];
            if (c == '\n') {
                header = false;
                counted = false;
                lineStart = at + int64_t(i) + 1;
                if (lineStart > offset)
                    break;
            } else if (!header && !counted && !isScanSpace(c)) {
                counted = true;
                ++rows;
            }
        }
        at += int64_t(got);
        if (lineStart > offset)
            break;
    }
    std::fclose(f);
    return rows;
}

bool T3PAReader::parseLine(const char* line, uint32_t& matrixIndex, uint64_t& toa, uint16_t& tot, uint8_t& ftoa,
                           uint8_t& overflow)
{
    uint64_t f[6];
    const char* p = line;
    bool plain = true;
    // Stops at the first field that is not plain. The row number in f[0] has to be present but is
    // not passed on.
    for (int k = 0; k < 6 && plain; ++k)
        plain = plainField(p, f[k]);
    if (!plain) {
        // Signs, huge numbers and damaged rows: exactly what the scan form makes of them.
        unsigned index = 0, mi = 0;
        unsigned long long t = 0;
        unsigned short tt = 0;
        unsigned char ft = 0, ov = 0;
        if (std::sscanf(line, "%u%u%llu%hu%hhu%hhu", &index, &mi, &t, &tt, &ft, &ov) != 6)
            return false;
        f[1] = mi;
        f[2] = t;
        f[3] = tt;
        f[4] = ft;
        f[5] = ov;
    }
    // Narrowing keeps the low bits, so a ToT field of 65537 comes out as 1.
    matrixIndex = uint32_t(f[1]);
    toa = f[2];
    tot = uint16_t(f[3]);
    ftoa = uint8_t(f[4]);
    overflow = uint8_t(f[5]);
    return true;
}

bool T3PAReader::getPixel(uint32_t& matrixIndex, uint64_t& toa, uint8_t& overflow, uint8_t& ftoa, uint16_t& tot,
                          T3Controller* controller)
{
    if (controller && controller->isAborted())
        return false;
    mInput.clear();
    char line[kMaxLine + 1];
    for (;;) {
        // Taken before the line is read, so that mBadAt points at the start of a damaged row,
        // where rowAt() can find it.
        const int64_t at = mInput.pos();
        if (!mInput.getLine(line, kMaxLine)) {
            if (mInput.lineTooLong())
                mBadAt = at;
            else if (!mInput.failed() && mFromStart && mRows == 0)
                mNoRows = true;
            return false;
        }
        if (blankLine(line))
            continue;
        if (!parseLine(line, matrixIndex, toa, tot, ftoa, overflow)) {
            mBadAt = at;
            return false;
        }
        ++mRows;
        return true;
    }
}

T3PReader::T3PReader(const QByteArray& path, QObject* parent)
    : T3Reader(path, parent)
{
}

T3PReader::~T3PReader()
{
    close();
}

bool T3PReader::open()
{
    if (mInput.isOpen())
        return true;
    return openInput();
}

bool T3PReader::seekTo(uint64_t position)
{
    mInput.clear();
    // Rounds down to a record boundary; a start inside a record would shift every field that
    // follows.
    mInput.seek(position / kRecordSize * kRecordSize);
    return mInput.good();
}

bool T3PReader::getPixel(uint32_t& matrixIndex, uint64_t& toa, uint8_t& overflow, uint8_t& ftoa, uint16_t& tot,
                         T3Controller* controller)
{
    mInput.clear();
    if (controller && controller->isAborted())
        return false;
    size_t available = 0;
    const uint8_t* r = mInput.peek(kRecordSize, available);
    if (available < kRecordSize)
        return false; // the end, or a record cut short by it
    // Little-endian record: matrix index in bytes 0 to 3, ToA in 4 to 11, overflow in 12, FToA in
    // 13, ToT in 14 and 15. The values are copied out before consume() gives the bytes up.
    matrixIndex = le32(r);
    toa = le64(r + 4);
    overflow = r[12];
    ftoa = r[13];
    tot = uint16_t(r[14] | r[15] << 8);
    mInput.consume(kRecordSize);
    return true;
}

T3RReader::T3RReader(const QByteArray& path, QObject* parent)
    : T3Reader(path, parent)
{
}

T3RReader::~T3RReader()
{
    close();
}

bool T3RReader::open()
{
    if (mInput.isOpen())
        return true;
    if (!openInput())
        return false;
    uint8_t header[kHeaderSize];
    // Only the single-chip layout of 8-byte packets is read; a column-shift selector beyond
    // the five tables would decode every fine time wrongly.
    if (!mInput.read(header, sizeof header) || header[0] != tpx3::kT3rMagic || header[1] != 1 ||
        header[2] != tpx3::kT3rHeaderKind || header[7] >= tpx3::kColShiftTableCount) {
        mInput.close();
        return false;
    }
    mSelector = header[7];
    tpx3::T3rHeader h;
    h.layout = tpx3::T3rLayout::Usb3;
    h.version = 1;
    h.colShiftIndex = mSelector;
    mDecoder = std::make_unique<tpx3::T3rDecoder>(h);
    mEvents.resize(kEventBatch);
    // Empty means nothing to hand out, which makes the first getPixel() decode; the capacity from
    // the resize stays.
    mEvents.clear();
    mNext = 0;
    return true;
}

bool T3RReader::close()
{
    mEvents.clear();
    mNext = 0;
    return T3Reader::close();
}

bool T3RReader::seekTo(uint64_t position)
{
    mInput.clear();
    mEvents.clear();
    mNext = 0;
    // Rounds down to a multiple of four, so 4099 becomes 4096; anything within the header moves to
    // the first byte after it.
    uint64_t start = position / 4 * 4;
    if (start <= kHeaderSize)
        start = kHeaderSize;
    // A fresh decoder carries nothing over from the old place in the file. The new one is built
    // from the old one's header before the old one is released.
    if (mDecoder)
        mDecoder = std::make_unique<tpx3::T3rDecoder>(mDecoder->header());
    mInput.seek(start);
    return mInput.good();
}

// Decodes the next batch into mEvents, first sized to a full batch as output room and then cut to
// the n events found. Each failing exit clears it, otherwise getPixel() would take the unfilled
// slots for pixels.
bool T3RReader::fillEvents(T3Controller* controller)
{
    mEvents.resize(kEventBatch);
    for (;;) {
        size_t available = 0;
        const uint8_t* data = mInput.peek(8, available);
        if (available < 8) {
            mEvents.clear();
            return false; // the end, or a packet cut short by it
        }
        size_t consumed = 0;
        const size_t n = mDecoder->decode(data, available, mEvents.data(), kEventBatch, &consumed);
        mInput.consume(consumed);
        if (n > 0) {
            mEvents.resize(n);
            mNext = 0;
            return true;
        }
        // A run of words without a pixel packet: a long hunt still listens for a stop.
        if (controller && controller->isAborted()) {
            mEvents.clear();
            return false;
        }
    }
}

bool T3RReader::getPixel(uint32_t& matrixIndex, uint64_t& toa, uint8_t& overflow, uint8_t& ftoa, uint16_t& tot,
                         T3Controller* controller)
{
    if (controller && controller->isAborted())
        return false;
    if (!mDecoder)
        return false;
    if (mNext >= mEvents.size()) {
        mInput.clear();
        if (!fillEvents(controller))
            return false;
    }
    const zv::_RawTpx3Pixel& e = mEvents[mNext++];
    matrixIndex = uint32_t(e.index);
    toa = uint64_t(e.toa);
    overflow = 0;
    ftoa = uint8_t(e.ftoa);
    tot = uint16_t(e.tot);
    return true;
}

// Counts the bytes the decoder has consumed, which is ahead of the pixels handed out by up to a
// batch. Progress built on it therefore moves in steps.
int64_t T3RReader::pos() const
{
    return mInput.pos();
}

// ---- writer

const char* const T3PAWriter::kHeader = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";

T3Writer::T3Writer(QObject* parent)
    : QObject(parent)
{
}

T3PAWriter::T3PAWriter(const QByteArray& path, QObject* parent)
    : T3Writer(parent)
    , mPath(path)
{
}

T3PAWriter::~T3PAWriter()
{
    close();
}

bool T3PAWriter::open()
{
    if (mFile)
        return true;
    mError.clear();
    mOut = std::make_unique<zv::SaveFile>(mPath.toStdString());
    if (!mOut->open()) {
        mError = mOut->error();
        mOut.reset();
        return false;
    }
    mFile = mOut->file();
    mBuf.resize(kOutputBlock);
    mFill = 0;
    mFailed = false;
    mRow = 0;
    return true;
}

// The buffer is emptied even when the write fails. mFailed then stays set until the next open(),
// so later puts and rows are refused and commit() cannot succeed.
bool T3PAWriter::flush()
{
    if (mFailed || !mFile)
        return false;
    if (mFill && !mOut->write(mBuf.data(), mFill)) {
        mFailed = true;
        mError = mOut->error();
    }
    mFill = 0;
    return !mFailed;
}

bool T3PAWriter::put(const char* data, size_t n)
{
    if (mFailed || !mFile)
        return false;
    if (mFill + n > mBuf.size() && !flush())
        return false;
    std::memcpy(mBuf.data() + mFill, data, n);
    mFill += n;
    return true;
}

bool T3PAWriter::writeHeader()
{
    return put(kHeader, std::strlen(kHeader));
}

// Columns follow kHeader, not the order of the parameters. Row 0 with index 257, ToA 1000, ToT 25,
// FToA 3 and overflow 0 becomes "0 257 1000 25 3 0" with tabs between.
bool T3PAWriter::writePixel(uint32_t& matrixIndex, uint64_t& toa, uint8_t& overflow, uint8_t& ftoa, uint16_t& tot)
{
    if (mFailed || !mFile)
        return false;
    // The longest row needs 20 + 10 + 20 + 5 + 3 + 3 digits and 6 separators, 67 bytes in all.
    // With 128 free, to_chars() cannot run out of room, which is why its error code is not looked
    // at.
    if (mFill + 128 > mBuf.size() && !flush())
        return false;
    char* p = mBuf.data() + mFill;
    char* const end = mBuf.data() + mBuf.size();
    p = std::to_chars(p, end, mRow).ptr;
    *p++ = '\t';
    p = std::to_chars(p, end, matrixIndex).ptr;
    *p++ = '\t';
    p = std::to_chars(p, end, toa).ptr;
    *p++ = '\t';
    p = std::to_chars(p, end, unsigned(tot)).ptr;
    *p++ = '\t';
    p = std::to_chars(p, end, unsigned(ftoa)).ptr;
    *p++ = '\t';
    p = std::to_chars(p, end, unsigned(overflow)).ptr;
    *p++ = '\n';
    mFill = size_t(p - mBuf.data());
    ++mRow;
    return true;
}

// Flushes first, since the last rows are still in mBuf. Success or not, the writer is closed
// afterwards and a second call returns false.
bool T3PAWriter::commit()
{
    if (!mFile)
        return false;
    const bool ok = flush() && mOut->commit();
    if (!ok && mError.empty())
        mError = mOut->error();
    mOut.reset();
    mFile = nullptr;
    return ok;
}

bool T3PAWriter::close()
{
    // What was written without a commit goes with the temporary.
    mOut.reset();
    mFile = nullptr;
    return true;
}

QString T3PAWriter::failure() const
{
    return QString::fromLocal8Bit(mError.c_str());
}

// ---- converters

FileConverter::FileConverter(QObject* parent)
    : QObject(parent)
{
}

void FileConverter::start()
{
    emit started();
    const bool ok = convert();
    emit finished(ok);
}

void FileConverter::invoke(void* arg)
{
    if (!arg)
        return;
    auto* converter = static_cast<FileConverter*>(arg);
    converter->start();
    // Comes last, after finished() has been emitted: from here on this thread no longer touches
    // the converter. The release order lets a thread that sees true through an acquire load also
    // see all that was written before.
    converter->mReturned.store(true, std::memory_order_release);
}

T3Converter::T3Converter(T3Reader* reader, T3Writer* writer, QObject* parent)
    : FileConverter(parent)
    , mReader(reader)
    , mWriter(writer)
{
}

// The converter owns both; deleting the writer without a commit discards its output.
T3Converter::~T3Converter()
{
    delete mWriter;
    delete mReader;
}

// Returns true only when the whole input was copied and committed. On each failing path the writer
// is closed without a commit, and mFailure may stay empty when there is no reason to give.
bool T3Converter::convert()
{
    mFailure.clear();
    mController.start();
    if (!mReader || !mWriter || !mReader->open())
        return false;
    if (!mWriter->open()) {
        mFailure = mWriter->failure();
        mReader->close();
        return false;
    }
    const int64_t total = mReader->size();
    if (!mWriter->writeHeader() || !mReader->seekTo(0)) {
        mFailure = mReader->endReason();
        mWriter->close();
        mReader->close();
        return false;
    }
    uint32_t index = 0;
    uint64_t toa = 0;
    uint8_t overflow = 0, ftoa = 0;
    uint16_t tot = 0;
    bool ok = true;
    int last = 0;
    if (mReader->getPixel(index, toa, overflow, ftoa, tot, &mController)) {
        for (;;) {
            if (!mWriter->writePixel(index, toa, overflow, ftoa, tot)) {
                ok = false;
                break;
            }
            const int64_t at = mReader->pos();
            // An unknown size or a position of -1 skips the report, which also keeps the division
            // from a zero total.
            if (total > 0 && at > 0) {
                // Rounds down: byte 500 of 2000 is 25. A signal goes out only when the whole
                // percent rises, not for each pixel.
                const int percent = int(at * 100 / total);
                if (percent > last) {
                    last = percent;
                    emit progress(percent);
                }
            }
            if (!mReader->getPixel(index, toa, overflow, ftoa, tot, &mController))
                break;
        }
    }
    // A failed read, a stop or a damaged row is no complete copy.
    mFailure = mReader->endReason();
    // getPixel() returns false for the plain end as well as for a failure, so the cause is sorted
    // out here, before anything is committed.
    if (mReader->readFailed() || mController.isAborted() || !mFailure.isEmpty())
        ok = false;
    if (ok)
        ok = mWriter->commit();
    else
        mWriter->close();
    if (mFailure.isEmpty())
        mFailure = mWriter->failure();
    mReader->close();
    return ok;
}

// Compares device and inode, so links and different spellings of one file are recognised. A target
// that does not exist yet counts as different.
bool T3Converter::isSameFile(const QString& source, const QString& target)
{
    struct stat a, b;
    const QByteArray s = source.toUtf8(), t = target.toUtf8();
    if (::stat(s.constData(), &a) != 0 || ::stat(t.constData(), &b) != 0)
        return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Returns null for a missing, unreadable or empty source and for a target that is the source
// itself. The caller owns the result; no output is opened before convert() runs.
T3Converter* T3Converter::createT3RtoT3PA(const QString& source, const QString& target)
{
    const QByteArray from = source.toUtf8(), to = target.toUtf8();
    if (measureFileSize(from) <= 0 || isSameFile(source, target))
        return nullptr;
    return new T3Converter(new T3RReader(from), new T3PAWriter(to), nullptr);
}

T3Converter* T3Converter::createT3PtoT3PA(const QString& source, const QString& target)
{
    const QByteArray from = source.toUtf8(), to = target.toUtf8();
    if (measureFileSize(from) <= 0 || isSameFile(source, target))
        return nullptr;
    return new T3Converter(new T3PReader(from), new T3PAWriter(to), nullptr);
}

} // namespace Slideview
