// A text view of a file of any size (a log that keeps growing): it holds only the lines that
// fit, read from a byte offset, and maps a separate scroll bar (0 to 10000) onto the file's
// byte length, so a jump costs one seek and one view of reading whatever the file's size.
#pragma once

#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>
#include <vector>

class QFileTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    // A shown line keeps at most this many bytes; the rest of a longer line is read past.
    static constexpr size_t kMaxLineBytes = 1u << 20;

    explicit QFileTextEdit(QWidget* parent = nullptr);
    QFileTextEdit(const QString& text, QWidget* parent = nullptr);
    ~QFileTextEdit() override;

    // The scroll bar that the view reads and sets (maximum 10000); set before openFile.
    void setScrollbar(QScrollBar* bar);
    QScrollBar* scrollbar() const { return mBar; }
    // The editor's own vertical scroll bar prepared the same way, without being the one the
    // view reads and sets.
    void setupVerticalScrollBar();

    // Opens path (a null path clears the name) and shows its start; false when it cannot be
    // opened, the shown text then stays.
    bool openFile(const QString& path);
    void closeFile();
    // Re-reads the view at the scroll bar's fraction of the file's current size.
    void refreshFile();
    // Reads the file's size afresh: -1 stored when it cannot be measured, 0 returned then.
    int64_t fileSize();
    void updateViewLineCount();
    void updateScrollbarPos();
    void updateLines();
    void setFilePos(int64_t offset);
    void moveByLine(int n);

    QString fileName() const { return mFileName; }
    bool isOpen() const { return mFd >= 0; }
    int64_t viewStart() const { return mViewStart; }
    int viewLineCount() const { return mViewLineCount; }
    bool atEnd() const { return mAtEnd; }
    const QStringList& lines() const { return mLines; }
    const std::vector<uint64_t>& lineStarts() const { return mLineStarts; }
    int64_t storedFileSize() const { return mFileSize; }

public slots:
    void scrollMoved(int value);
    // A step of the scroll bar (arrow, groove click, wheel over it): the text follows.
    void barAction(int action);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct ReadResult {
        QStringList lines;
        std::vector<uint64_t> starts;
        int64_t firstBoundary = 0;  // where whole lines begin (after a dropped partial line)
        bool atEnd = false;
    };
    // Reads up to count lines from the reader's position. stop: as soon as a line ends at or
    // after it and at least a view was read. limit (>= 0): nothing at or after it is read.
    // skipLimit (>= 0): the dropped partial line is only looked for before it (the bytes from
    // there to limit are known to hold no line end); none found there gives no lines.
    ReadResult readLines(int64_t count, uint64_t stop, bool skipFirst, int64_t limit, int64_t skipLimit = -1);
    void readLinesAtPos(int64_t count, uint64_t stop, bool skipFirst);
    void keep(ReadResult&& r);
    void keepLast(int count);

    // Buffered reading on the file's descriptor with the offset of every byte known.
    bool seek(int64_t offset);
    // One line up to "\n" (without it) into line, at most kMaxLineBytes kept; false at the
    // end of the file (nothing read) or on a read error. limit as in readLines.
    bool readLine(std::string* line, int64_t limit, bool* sawEnd = nullptr);
    bool fill();

    QString mFileName;
    int mFd = -1;
    std::vector<char> mBuf;
    size_t mBufPos = 0, mBufLen = 0;
    int64_t mBufOffset = 0;  // file offset of mBuf[0]

    int64_t mViewStart = 0;
    QStringList mLines;
    std::vector<uint64_t> mLineStarts;
    int mViewLineCount = 20;
    int64_t mFileSize = 0;
    bool mAtEnd = false;
    QPointer<QScrollBar> mBar;
};
