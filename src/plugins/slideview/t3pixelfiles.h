// Timepix3 pixel events read straight out of the three pixel-file forms (t3pa text, t3p
// binary records, single-chip t3r raw readout data) from any byte position on, the t3pa
// writer, and the converter that copies every event of a reader into a writer on a worker
// thread. The raw packets are decoded by the core's packet codec, so the viewer and every
// other reader of raw files agree on one decoding.
//
// A reader, writer or converter is used by one thread at a time; only the controller's abort
// may come from another thread.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "filesave.h"

namespace tpx3 {
class T3rDecoder;
}
namespace zv {
struct _RawTpx3Pixel;
}

namespace Slideview {

// The stop condition of a read: an abort flag and an optional time-out from start.
class T3Controller : public QObject
{
    Q_OBJECT
public:
    explicit T3Controller(QObject* parent = nullptr);

    void start();
    void abort();
    bool isAborted() const;
    // Seconds; 0 means none.
    void setTimeOut(double seconds);

private:
    std::atomic<bool> mAborted{false};
    double mStartTime = 0;
    double mTimeOut = 0;
    // The worker's own bookkeeping of the time-out.
    mutable bool mTimedOut = false;
    mutable unsigned mAsked = 0;
};

// Size of a file as the readers measure it: -1 when it cannot be opened or measured.
int64_t measureFileSize(const QByteArray& path);

// Sequential byte input through a block buffer of its own: the readers look at most a few
// bytes back, so one buffer serves every form, and the stream position is known exactly.
class BlockInput
{
public:
    BlockInput();
    ~BlockInput();
    BlockInput(const BlockInput&) = delete;
    BlockInput& operator=(const BlockInput&) = delete;

    bool open(const char* path);
    bool isOpen() const { return mFile != nullptr; }
    // False when the close itself failed.
    bool close();
    // Clears the end and failure states.
    void clear() { mEof = mFailed = mBad = false; }
    bool seek(uint64_t offset);
    // Exactly n bytes, or false (end of data or a read error).
    bool read(void* out, size_t n);
    // One line of at most maxChars characters before its newline, which is consumed; false
    // when the line is longer, or at the end of the data with nothing read. The line is
    // zero-terminated in out (maxChars + 1 bytes).
    bool getLine(char* out, size_t maxChars);
    // The next contiguous bytes (at least want unless the data ends), without consuming them.
    const uint8_t* peek(size_t want, size_t& available);
    void consume(size_t n) { mPos += n; }
    bool good() const { return mFile && !mEof && !mFailed && !mBad; }
    bool atEnd() const { return mEof; }
    // The last getLine met a line longer than asked for.
    bool lineTooLong() const { return mBad; }
    // A read of the file failed (not the end of the data).
    bool failed() const { return mFailed; }
    // The position of the next byte, -1 after a failure or when closed.
    int64_t pos() const;

private:
    bool refill(size_t keep);

    FILE* mFile = nullptr;
    std::vector<uint8_t> mBuf;
    size_t mPos = 0;      // next byte in mBuf
    size_t mFill = 0;     // valid bytes in mBuf
    uint64_t mBase = 0;   // file offset of mBuf[0]
    bool mEof = false;
    bool mFailed = false;
    bool mBad = false;    // a line longer than asked for
};

class T3Reader : public QObject
{
    Q_OBJECT
public:
    explicit T3Reader(const QByteArray& path, QObject* parent = nullptr);

    virtual bool open() = 0;
    virtual bool close();
    virtual bool seekTo(uint64_t position) = 0;
    virtual bool getPixel(uint32_t& matrixIndex, uint64_t& toa, uint8_t& overflow, uint8_t& ftoa, uint16_t& tot,
                          T3Controller* controller) = 0;
    virtual int64_t size() const { return mSize; }
    virtual int64_t pos() const { return mInput.pos(); }
    // Whether the last getPixel ended on a failed read of the file rather than the end of
    // the data (or a record that does not parse).
    bool readFailed() const { return mInput.failed(); }
    // Why the last read ended before the end of the data on damaged contents (which file, which
    // row); empty at the end of the data, after a stop or a failed read, and for the forms
    // that have no rows.
    virtual QString endReason() const { return QString(); }

protected:
    bool openInput();

    QByteArray mPath;
    BlockInput mInput;
    int64_t mSize = -1;
};

class T3PAReader : public T3Reader
{
    Q_OBJECT
public:
    explicit T3PAReader(const QByteArray& path, QObject* parent = nullptr);
    ~T3PAReader() override;

    bool open() override;
    bool seekTo(uint64_t position) override;
    bool getPixel(uint32_t& matrixIndex, uint64_t& toa, uint8_t& overflow, uint8_t& ftoa, uint16_t& tot,
                  T3Controller* controller) override;

    // A row that does not hold six numbers or runs too long ends the data with its row number
    // (counted from the header, lines of nothing but white space not counted); so does a file
    // read from its start that holds no row at all.
    QString endReason() const override;

    // The six columns of one row as the scan form "%u%u%llu%hu%hhu%hhu" reads them.
    static bool parseLine(const char* line, uint32_t& matrixIndex, uint64_t& toa, uint16_t& tot, uint8_t& ftoa,
                          uint8_t& overflow);
    // The number of the row a byte of the file lies in (1 for the first row after the header
    // line, lines of white space not counted); 0 for a byte of the header line, or when the
    // file cannot be read.
    static uint64_t rowAt(const QByteArray& path, int64_t offset);

    static constexpr size_t kMaxLine = 255;

private:
    bool mFromStart = false;  // read from the header on: the rows are counted as read
    uint64_t mRows = 0;       // rows read since the last seekTo
    int64_t mBadAt = -1;      // a byte of the row that ended the data
    bool mNoRows = false;     // read from the start, the data ended before a first row
};

class T3PReader : public T3Reader
{
    Q_OBJECT
public:
    explicit T3PReader(const QByteArray& path, QObject* parent = nullptr);
    ~T3PReader() override;

    bool open() override;
    bool seekTo(uint64_t position) override;
    bool getPixel(uint32_t& matrixIndex, uint64_t& toa, uint8_t& overflow, uint8_t& ftoa, uint16_t& tot,
                  T3Controller* controller) override;

    static constexpr size_t kRecordSize = 16;
};

class T3RReader : public T3Reader
{
    Q_OBJECT
public:
    explicit T3RReader(const QByteArray& path, QObject* parent = nullptr);
    ~T3RReader() override;

    bool open() override;
    bool close() override;
    bool seekTo(uint64_t position) override;
    bool getPixel(uint32_t& matrixIndex, uint64_t& toa, uint8_t& overflow, uint8_t& ftoa, uint16_t& tot,
                  T3Controller* controller) override;
    int64_t pos() const override;

    uint8_t colShiftSelector() const { return mSelector; }

    static constexpr uint64_t kHeaderSize = 16;

private:
    bool fillEvents(T3Controller* controller);

    uint8_t mSelector = 0;
    std::unique_ptr<tpx3::T3rDecoder> mDecoder;
    std::vector<zv::_RawTpx3Pixel> mEvents;
    size_t mNext = 0;
};

class T3Writer : public QObject
{
    Q_OBJECT
public:
    explicit T3Writer(QObject* parent = nullptr);

    virtual bool open() = 0;
    // Ends the output; what was written without a commit is discarded.
    virtual bool close() = 0;
    virtual bool writeHeader() = 0;
    virtual bool writePixel(uint32_t& matrixIndex, uint64_t& toa, uint8_t& overflow, uint8_t& ftoa, uint16_t& tot) = 0;
    // Makes the written output the target file; false when it could not be completed.
    virtual bool commit() = 0;
    // Why the last open, write or commit failed, in words; empty when none did.
    virtual QString failure() const { return QString(); }
};

// Writes under a temporary name beside the target and renames it over the target only on
// commit, so a failed or aborted conversion never leaves half a file or harms an old one.
class T3PAWriter : public T3Writer
{
    Q_OBJECT
public:
    explicit T3PAWriter(const QByteArray& path, QObject* parent = nullptr);
    ~T3PAWriter() override;

    bool open() override;
    bool close() override;
    bool writeHeader() override;
    bool writePixel(uint32_t& matrixIndex, uint64_t& toa, uint8_t& overflow, uint8_t& ftoa, uint16_t& tot) override;
    bool commit() override;
    QString failure() const override;

    static const char* const kHeader;

private:
    bool put(const char* data, size_t n);
    bool flush();

    QByteArray mPath;
    std::unique_ptr<zv::SaveFile> mOut;
    std::string mError;
    FILE* mFile = nullptr;
    std::vector<char> mBuf;
    size_t mFill = 0;
    bool mFailed = false;
    uint64_t mRow = 0;
};

class FileConverter : public QObject
{
    Q_OBJECT
public:
    explicit FileConverter(QObject* parent = nullptr);

    void start();
    // The entry handed to ThreadWrapper: arg is the converter.
    static void invoke(void* arg);
    virtual bool convert() = 0;
    // Stops a running conversion soon; any thread.
    virtual void abort() = 0;
    // Set by invoke as its very last access to the converter: from then on it may be deleted.
    bool hasReturned() const { return mReturned.load(std::memory_order_acquire); }
    // Why the last conversion failed on the source's contents; empty otherwise. Set before
    // finished is emitted.
    QString failure() const { return mFailure; }

signals:
    void started();
    void finished(bool ok);
    void progress(int percent);

protected:
    QString mFailure;

private:
    std::atomic<bool> mReturned{false};
};

class T3Converter : public FileConverter
{
    Q_OBJECT
public:
    // Takes ownership of reader and writer.
    T3Converter(T3Reader* reader, T3Writer* writer, QObject* parent = nullptr);
    ~T3Converter() override;

    bool convert() override;
    void abort() override { mController.abort(); }

    // Null for a missing, unreadable or empty source, and for a target that is the source.
    static T3Converter* createT3RtoT3PA(const QString& source, const QString& target);
    static T3Converter* createT3PtoT3PA(const QString& source, const QString& target);
    // Whether both names lead to one file (the target need not exist).
    static bool isSameFile(const QString& source, const QString& target);

private:
    T3Reader* mReader;
    T3Writer* mWriter;
    T3Controller mController;
};

} // namespace Slideview
