#include "qfiletextedit.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QTextDocument>
#include <QWheelEvent>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
constexpr int kBarMax = 10000;
constexpr int64_t kReadAll = 10000000;
constexpr size_t kBufBytes = 64 * 1024;
} // namespace

QFileTextEdit::QFileTextEdit(QWidget* parent) : QPlainTextEdit(parent), mBuf(kBufBytes)
{
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // One row per line, as the view counts them; a wrapped megabyte line also takes minutes
    // to lay out.
    setLineWrapMode(QPlainTextEdit::NoWrap);
}

QFileTextEdit::QFileTextEdit(const QString& text, QWidget* parent) : QPlainTextEdit(text, parent), mBuf(kBufBytes)
{
    setLineWrapMode(QPlainTextEdit::NoWrap);
}

QFileTextEdit::~QFileTextEdit()
{
    closeFile();
}

void QFileTextEdit::setScrollbar(QScrollBar* bar)
{
    if (mBar)
        disconnect(mBar, nullptr, this, nullptr);
    mBar = bar;
    if (!bar)
        return;
    bar->setMaximum(kBarMax);
    connect(bar, &QScrollBar::sliderMoved, this, &QFileTextEdit::scrollMoved);
    // The arrows, a click in the groove and the wheel over the bar only step the bar's value
    // (never sliderMoved): move the text by lines and pages the way the keys do.
    connect(bar, &QScrollBar::actionTriggered, this, &QFileTextEdit::barAction);
}

void QFileTextEdit::barAction(int action)
{
    int move = 0;
    switch (action) {
    case QAbstractSlider::SliderSingleStepAdd: move = 1; break;
    case QAbstractSlider::SliderSingleStepSub: move = -1; break;
    case QAbstractSlider::SliderPageStepAdd: move = mViewLineCount; break;
    case QAbstractSlider::SliderPageStepSub: move = -mViewLineCount; break;
    case QAbstractSlider::SliderToMinimum: scrollMoved(0); break;
    case QAbstractSlider::SliderToMaximum: scrollMoved(kBarMax); break;
    case QAbstractSlider::SliderMove:
        // A drag is followed through sliderMoved; a move without the handle held is the wheel
        // over the bar, which moves the text as the wheel over the text does (the bar has
        // already taken the new position, its value is still the old one).
        if (mBar && !mBar->isSliderDown() && mBar->sliderPosition() != mBar->value())
            move = mBar->sliderPosition() > mBar->value() ? 1 : -1;
        break;
    default: break;
    }
    if (move) {
        moveByLine(move);
        updateLines();
        // The bar applies its own step after this; pin it to where the text now is, so that a
        // step that could not move the text (the first line already shown) leaves the bar too.
        updateScrollbarPos();
    }
}

void QFileTextEdit::setupVerticalScrollBar()
{
    QScrollBar* own = verticalScrollBar();
    own->disconnect();
    own->setMaximum(kBarMax);
    connect(own, &QScrollBar::sliderMoved, this, &QFileTextEdit::scrollMoved);
}

bool QFileTextEdit::openFile(const QString& path)
{
    closeFile();
    mFileName = path;
    if (mBar)
        mBar->setValue(0);
    if (!path.isEmpty()) {
        const QByteArray local = path.toLocal8Bit();
        mFd = ::open(local.constData(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        // A folder opens but cannot be read as lines.
        if (mFd >= 0 && (fstat(mFd, &st) != 0 || S_ISDIR(st.st_mode)))
            closeFile();
    }
    if (mFd < 0) {
        mFileName.clear();
        return false;
    }
    updateViewLineCount();
    fileSize();
    setFilePos(0);
    updateLines();
    return true;
}

void QFileTextEdit::closeFile()
{
    if (mFd >= 0)
        ::close(mFd);
    mFd = -1;
    mBufPos = mBufLen = 0;
}

void QFileTextEdit::refreshFile()
{
    if (mFileName.isEmpty())
        return;
    // A rotated log is a new file under the same name: read what the name holds now.
    const int fresh = ::open(mFileName.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (fresh >= 0) {
        closeFile();
        mFd = fresh;
    }
    scrollMoved(mBar ? mBar->value() : 0);
}

void QFileTextEdit::scrollMoved(int value)
{
    if (mFileName.isEmpty())
        return;
    const int64_t size = fileSize();
    setFilePos(size * std::clamp(value, 0, kBarMax) / kBarMax);
    updateLines();
}

int64_t QFileTextEdit::fileSize()
{
    mFileSize = -1;
    if (std::FILE* f = std::fopen(mFileName.toLocal8Bit().constData(), "rb")) {
        if (fseeko(f, 0, SEEK_END) == 0)
            mFileSize = ftello(f);
        std::fclose(f);
    }
    return mFileSize < 0 ? 0 : mFileSize;
}

void QFileTextEdit::updateViewLineCount()
{
    const double h = height();
    const double m = document()->documentMargin();
    const double f = frameWidth();
    const QMargins c = contentsMargins();
    const double s = QFontMetricsF(document()->defaultFont()).lineSpacing();
    const double lines = (h - 2 * (m - f) - c.top() - c.bottom()) / s - 2;
    // At least one line, so that every read makes progress in a widget squeezed to nothing.
    mViewLineCount = std::max(1, int(lines));
}

void QFileTextEdit::updateScrollbarPos()
{
    if (!mBar)
        return;
    int value = 0;
    if (mFileSize > 0)
        value = int(std::clamp<int64_t>(int64_t(double(mViewStart) / double(mFileSize) * kBarMax), 0, kBarMax));
    const bool blocked = mBar->blockSignals(true);
    mBar->setValue(value);
    mBar->blockSignals(blocked);
}

void QFileTextEdit::updateLines()
{
    QString text;
    for (const QString& line : mLines) {
        text += line;
        text += '\n';
    }
    setPlainText(text);
}

// --- reading ---------------------------------------------------------------------------------

bool QFileTextEdit::seek(int64_t offset)
{
    mBufOffset = std::max<int64_t>(0, offset);
    mBufPos = mBufLen = 0;
    return mFd >= 0;
}

bool QFileTextEdit::fill()
{
    mBufOffset += int64_t(mBufLen);
    mBufPos = mBufLen = 0;
    if (mFd < 0)
        return false;
    ssize_t got;
    do
        got = ::pread(mFd, mBuf.data(), mBuf.size(), mBufOffset);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return false;
    mBufLen = size_t(got);
    return true;
}

bool QFileTextEdit::readLine(std::string* line, int64_t limit, bool* sawEnd)
{
    line->clear();
    bool any = false;
    if (sawEnd)
        *sawEnd = false;
    for (;;) {
        const int64_t at = mBufOffset + int64_t(mBufPos);
        if (limit >= 0 && at >= limit)
            return any;
        if (mBufPos == mBufLen && !fill())
            return any;
        size_t avail = mBufLen - mBufPos;
        if (limit >= 0)
            avail = std::min<size_t>(avail, size_t(limit - (mBufOffset + int64_t(mBufPos))));
        const char* from = mBuf.data() + mBufPos;
        const char* nl = static_cast<const char*>(std::memchr(from, '\n', avail));
        const size_t take = nl ? size_t(nl - from) : avail;
        if (line->size() < kMaxLineBytes)
            line->append(from, std::min(take, kMaxLineBytes - line->size()));
        any = true;
        mBufPos += take + (nl ? 1 : 0);
        if (nl) {
            if (sawEnd)
                *sawEnd = true;
            return true;
        }
    }
}

QFileTextEdit::ReadResult QFileTextEdit::readLines(int64_t count, uint64_t stop, bool skipFirst, int64_t limit,
                                                  int64_t skipLimit)
{
    ReadResult r;
    std::string line;
    const int64_t start = mBufOffset + int64_t(mBufPos);
    // The line the position falls in may be partial: it is dropped.
    if (start > 0 || skipFirst) {
        bool sawEnd = false;
        const bool got = readLine(&line, skipLimit >= 0 ? skipLimit : limit, &sawEnd);
        if (!got || (skipLimit >= 0 && !sawEnd)) {
            r.atEnd = !got && limit < 0;
            r.firstBoundary = skipLimit >= 0 ? limit : mBufOffset + int64_t(mBufPos);
            return r;
        }
    }
    r.firstBoundary = mBufOffset + int64_t(mBufPos);
    for (int64_t i = 0; i < count; ++i) {
        const int64_t lineStart = mBufOffset + int64_t(mBufPos);
        if (!readLine(&line, limit)) {
            r.atEnd = limit < 0 || lineStart < limit;
            break;
        }
        // Shown up to the first NUL byte, as UTF-8.
        const size_t shown = strnlen(line.data(), line.size());
        r.lines << QString::fromUtf8(line.data(), qsizetype(shown));
        r.starts.push_back(uint64_t(lineStart));
        const int64_t after = mBufOffset + int64_t(mBufPos);
        if (after == mFileSize)
            r.atEnd = true;
        if (stop != 0 && after > 0 && uint64_t(after) >= stop && r.lines.size() >= mViewLineCount)
            break;
    }
    return r;
}

void QFileTextEdit::keep(ReadResult&& r)
{
    mLines = std::move(r.lines);
    mLineStarts = std::move(r.starts);
    mAtEnd = r.atEnd;
}

void QFileTextEdit::readLinesAtPos(int64_t count, uint64_t stop, bool skipFirst)
{
    mViewStart = mBufOffset + int64_t(mBufPos);
    keep(readLines(count, stop, skipFirst, -1));
}

void QFileTextEdit::keepLast(int count)
{
    const qsizetype surplus = mLines.size() - count;
    if (surplus <= 0)
        return;
    mLines.erase(mLines.begin(), mLines.begin() + surplus);
    mLineStarts.erase(mLineStarts.begin(), mLineStarts.begin() + surplus);
}

void QFileTextEdit::setFilePos(int64_t offset)
{
    if (mFd < 0)
        return;
    int64_t from = std::max<int64_t>(0, offset);
    seek(from);
    mViewStart = from;
    ReadResult r = readLines(mViewLineCount, 0, false, -1);
    int64_t boundary = r.firstBoundary;
    keep(std::move(r));
    if (mLines.size() < mViewLineCount) {
        // Too close to the end for a full view: step back until one fits. Each pass reads only
        // up to where the whole lines of the passes before began, and the step doubles, so a
        // long tail (or one huge line) is read about once, not once per step.
        int64_t step = int64_t(mViewLineCount) * 120;
        while (from > 0 && mLines.size() < mViewLineCount) {
            const int64_t clean = from;
            from = from - step < 1 ? 0 : from - step;
            step *= 2;
            seek(from);
            ReadResult back = readLines(kReadAll, 0, false, boundary, clean);
            if (back.firstBoundary < boundary) {
                boundary = back.firstBoundary;
                back.lines += mLines;
                back.starts.insert(back.starts.end(), mLineStarts.begin(), mLineStarts.end());
                mLines = std::move(back.lines);
                mLineStarts = std::move(back.starts);
            }
        }
        mAtEnd = true;
        keepLast(mViewLineCount);
    }
    // The view starts at its first whole line, so that the next line move counts from it.
    mViewStart = mLineStarts.empty() ? from : int64_t(mLineStarts.front());
}

void QFileTextEdit::moveByLine(int n)
{
    if (mFd < 0 || n == 0 || (n < 0 && mLines.isEmpty())) {
        updateScrollbarPos();
        return;
    }
    if (n < 0) {
        if (mViewStart == 0)
            return;
        const int64_t want = -int64_t(n);
        const uint64_t oldFirst = mLineStarts.front();
        const qsizetype index = qsizetype(n) + mLines.size();
        const uint64_t stop = mLineStarts[size_t(index < 0 ? 0 : index)];
        const int64_t viewStart = mViewStart;
        // About 500 bytes a line; lines much longer than that step further back until the view
        // has moved by the lines asked (or the file's start is reached).
        for (int64_t back = 500 * want;; back *= 2) {
            const int64_t from = std::max<int64_t>(0, viewStart - back);
            seek(from);
            readLinesAtPos(kReadAll, stop, false);
            keepLast(mViewLineCount);
            const int64_t moved = std::count_if(mLineStarts.begin(), mLineStarts.end(), [&](uint64_t s) { return s < oldFirst; });
            if (from == 0 || moved >= want)
                break;
        }
    } else {
        if (mAtEnd) {
            updateScrollbarPos();
            return;
        }
        const int64_t viewStart = mViewStart;
        seek(viewStart);
        readLinesAtPos(int64_t(mViewLineCount) + n - 1, 0, true);
        if (mLines.size() < mViewLineCount) {
            // Not a whole view further on: the view stays where it was. One byte back is the end
            // of the line before, so the dropped partial line is exactly that line end.
            seek(viewStart - 1);
            readLinesAtPos(mViewLineCount, 0, viewStart > 0);
        }
        keepLast(mViewLineCount);
    }
    mViewStart = mLineStarts.empty() ? 0 : int64_t(mLineStarts.front());
    updateScrollbarPos();
}

// --- events ----------------------------------------------------------------------------------

void QFileTextEdit::keyPressEvent(QKeyEvent* event)
{
    int move = 0;
    switch (event->key()) {
    case Qt::Key_Up: move = -1; break;
    case Qt::Key_Down: move = 1; break;
    case Qt::Key_PageDown: move = mViewLineCount; break;
    case Qt::Key_PageUp: move = -mViewLineCount; break;
    default: break;
    }
    if (move) {
        moveByLine(move);
        updateLines();
    }
    QPlainTextEdit::keyPressEvent(event);
}

void QFileTextEdit::keyReleaseEvent(QKeyEvent* event)
{
    QPlainTextEdit::keyReleaseEvent(event);
}

void QFileTextEdit::wheelEvent(QWheelEvent* event)
{
    const int dy = event->angleDelta().y();
    if (dy == 0)
        return;
    moveByLine(dy < 0 ? 1 : -1);
    updateLines();
    event->accept();
}

void QFileTextEdit::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    updateViewLineCount();
    if (!mFileName.isEmpty())
        scrollMoved(mBar ? mBar->value() : 0);
}
