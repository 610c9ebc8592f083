#include "qconsole.h"
#include "savefile.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPalette>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <iterator>
#include <limits>

namespace {

// What one turn of the event loop spends on queued output, and how much one batch (one
// edit of the document) takes at most.
constexpr qint64 kDrainTurnMs = 50;
constexpr size_t kBatchItems = 2000;
constexpr qsizetype kBatchChars = qsizetype(1) << 20;

} // namespace

QConsole::QConsole(QWidget* parent, const QString& welcomeText) : QTextEdit(parent)
{
    promptColor = QApplication::palette().color(QPalette::Current, QPalette::Text);
    const bool dark = palette().color(QPalette::Current, QPalette::Base).lightness() <= 127;
    completionColor = dark ? QColor(185, 212, 85) : QColor(Qt::darkGreen);
    outputColors[-1] = QColor(Qt::black);
    outputColors[0] = QColor(Qt::blue);
    outputColors[10] = dark ? QColor(234, 221, 202) : QColor(Qt::gray);
    outputColors[20] = dark ? QColor(110, 160, 255) : QColor(Qt::blue);
    outputColors[30] = dark ? QColor(255, 191, 0) : QColor(Qt::yellow);
    outputColors[40] = dark ? QColor(255, 102, 102) : QColor(Qt::red);
    document()->setUndoRedoEnabled(false);
    // Like a terminal, lines wrap at any character: wrapping a long line without blanks at
    // word boundaries takes time that grows with the square of its length.
    setWordWrapMode(QTextOption::WrapAnywhere);
    reset(welcomeText);
    setTabStopDistance(4 * QFontMetrics(currentFont()).horizontalAdvance(QLatin1Char('a')));
}

bool QConsole::isCommandComplete(const QString&)
{
    return true;
}

QString QConsole::interpretCommand(const QString& command, int* result)
{
    if (result && *result == 0)
        recordedCommands.append(command);
    QString shown = command;
    shown.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    history.append(shown);
    historyIndex = history.size();
    Q_EMIT commandExecuted(shown);
    return QString();
}

QStringList QConsole::suggestCommand(const QString&, QString& prefix)
{
    prefix.clear();
    return QStringList();
}

void QConsole::reset(const QString& welcomeText)
{
    clear();
    // Columns of tables, arrays and formatted numbers line up only in a fixed-pitch font; the
    // system's may be missing, so a monospace family is asked for by its hint as well.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (!QFontInfo(font).fixedPitch()) {
        font.setFamily(QStringLiteral("monospace"));
        font.setStyleHint(QFont::Monospace);
        font.setFixedPitch(true);
    }
    setFont(font);
    setCurrentFont(font);
    appendParagraph(welcomeText, textColor());
    appendParagraph(QString(), textColor());
    historyIndex = 0;
    history.clear();
    recordedCommands.clear();
}

void QConsole::clear()
{
    QTextEdit::clear();
    m_hasTrimNote = false;
    m_droppedLines = 0;
}

void QConsole::setPrompt(const QString& text, bool display)
{
    prompt = text;
    promptLength = text.length();
    if (display)
        displayPrompt();
}

void QConsole::displayPrompt()
{
    document()->setUndoRedoEnabled(false);
    setTextColor(promptColor);
    QTextCursor cursor = textCursor();
    QTextCharFormat format = plainFormat(cursor.charFormat(), promptColor);
    cursor.insertText(prompt, format);
    cursor.movePosition(QTextCursor::EndOfBlock);
    setTextCursor(cursor);
    promptParagraph = cursor.blockNumber();
    document()->setUndoRedoEnabled(true);
}

void QConsole::displayPromptLine()
{
    if (!document()->lastBlock().text().isEmpty())
        appendParagraph(QString(), promptColor);
    moveCursor(QTextCursor::End);
    displayPrompt();
}

QString QConsole::getCurrentCommand()
{
    QTextCursor cursor = textCursor();
    cursor.movePosition(QTextCursor::StartOfBlock);
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    const QString line = cursor.selectedText();
    if (!line.startsWith(prompt))
        return QString();
    return line.mid(promptLength);
}

void QConsole::replaceCurrentCommand(const QString& text)
{
    QTextCursor cursor = textCursor();
    cursor.movePosition(QTextCursor::StartOfBlock);
    cursor.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, promptLength);
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    cursor.insertText(text);
    setTextCursor(cursor);
}

void QConsole::appendParagraph(const QString& text, const QColor& color)
{
    m_openParagraph = false;
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    const QTextCharFormat format = plainFormat(currentCharFormat(), color);
    // Like QTextEdit::append: the first paragraph of an empty document takes the text.
    if (!document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(text, format);
}

bool QConsole::execCommand(const QString& command, bool writeCommand, bool showPrompt, QString* resultText)
{
    QString corrected = command;
    if (corrected.contains(QStringLiteral(":\\")))
        corrected.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (writeCommand) {
        if (!getCurrentCommand().isEmpty()) {
            appendParagraph(QString(), promptColor);
            moveCursor(QTextCursor::End);
            displayPrompt();
        }
        textCursor().insertText(corrected);
    }
    int code = 0;
    QString result = interpretCommand(corrected, &code);
    const QColor color = getColor(code != 0 ? 40 : 0);
    setTextColor(color);
    if (resultText)
        *resultText = result;
    if (!result.isEmpty() && !result.endsWith(QLatin1Char('\n')))
        result += QLatin1Char('\n');
    appendParagraph(result, color);
    trimScrollBack();
    moveCursor(QTextCursor::End);
    if (showPrompt)
        displayPrompt();
    return code == 0;
}

void QConsole::addOutput(const QString& text, int type)
{
    Q_EMIT newOutput(text, type);
    PendingOutput item;
    item.text = shownText(text);
    item.type = type;
    queueItem(std::move(item));
}

void QConsole::queueAfterOutput(std::function<void()> action)
{
    if (!action)
        return;
    PendingOutput item;
    item.action = std::move(action);
    queueItem(std::move(item));
}

QString QConsole::shownText(const QString& text)
{
    if (text.size() <= kMaxParagraphChars)
        return text;
    return text.left(kMaxParagraphChars) +
           QStringLiteral(" [%1 characters left out]").arg(text.size() - kMaxParagraphChars);
}

void QConsole::queueItem(PendingOutput item)
{
    if (QThread::currentThread() == thread()) {
        // In order after what other threads queued.
        flushOutput();
        std::deque<PendingOutput> one;
        one.push_back(std::move(item));
        showBatch(one);
        return;
    }
    bool post = false;
    {
        QMutexLocker lock(&pendingMutex);
        post = enqueueLocked(std::move(item));
    }
    afterEnqueue(post);
}

bool QConsole::enqueueLocked(PendingOutput item)
{
    // A line shown again before its last state was drawn: only the latest state is drawn
    // (a progress line rewritten and flushed without end is one item, not a flood).
    if (!item.action && item.joins && !pending.empty()) {
        PendingOutput& last = pending.back();
        if (!last.action && last.open && last.type == item.type && last.lineId == item.lineId) {
            pendingChars += item.text.size() - last.text.size();
            item.joins = last.joins;
            last = std::move(item);
            return false;
        }
    }
    pendingChars += item.text.size();
    pending.push_back(std::move(item));
    // Over the bound: the oldest waiting writes go (never an action, which something waits
    // for); the next batch says how many. Lines go whole: every item of a line holds all of
    // it so far, so a state of a line that goes is replaced by a later one; only an ended
    // line that goes is a dropped line.
    auto it = pending.begin();
    while ((pending.size() > kMaxPendingLines || pendingChars > kMaxPendingChars) && it != pending.end() &&
           std::next(it) != pending.end()) {
        if (it->action) {
            ++it;
            continue;
        }
        pendingChars -= it->text.size();
        if (!it->open)
            ++droppedPendingWrites;
        it = pending.erase(it);
    }
    const bool post = !drainPosted;
    drainPosted = true;
    return post;
}

void QConsole::afterEnqueue(bool post)
{
    // On the GUI thread what fits in one turn at once (the rest in later turns): another
    // thread may be writing without end.
    if (QThread::currentThread() == thread())
        drainOutput(false);
    else if (post)
        QMetaObject::invokeMethod(this, [this] { drainOutput(false); }, Qt::QueuedConnection);
}

namespace {

// The line as shown: its kept text, with the note of the characters beyond the bound.
QString keptLine(const QString& text, qsizetype leftOut)
{
    if (leftOut == 0)
        return text;
    return text + QStringLiteral(" [%1 characters left out]").arg(leftOut);
}

// An escape sequence longer than this is not one a terminal acts on: the rest of it is
// passed over without being kept.
constexpr qsizetype kMaxEscapeChars = 256;
// A window title, a link or a clipboard text is far shorter: a string sequence left open
// longer than this ends there, so what a program prints after it shows again.
constexpr qsizetype kMaxEscapeStringChars = qsizetype(1) << 16;

using TextStyle = QConsole::TextStyle;
using StyleRun = QConsole::StyleRun;

// The style at a character position of the runs (the stream's own with no run there).
TextStyle styleAt(const std::vector<StyleRun>& runs, qsizetype position)
{
    auto after = std::upper_bound(runs.begin(), runs.end(), position,
                                  [](qsizetype p, const StyleRun& run) { return p < run.start; });
    return after == runs.begin() ? TextStyle{} : std::prev(after)->style;
}

// Gives the characters [from, to) of a line of size characters the style.
void styleRange(std::vector<StyleRun>& runs, qsizetype from, qsizetype to, qsizetype size, const TextStyle& style)
{
    if (from >= to || (runs.empty() && style == TextStyle{}))
        return;
    const TextStyle next = styleAt(runs, to);
    auto first = std::lower_bound(runs.begin(), runs.end(), from,
                                  [](const StyleRun& run, qsizetype p) { return run.start < p; });
    auto last = std::upper_bound(first, runs.end(), to, [](qsizetype p, const StyleRun& run) { return p < run.start; });
    first = runs.erase(first, last);
    first = runs.insert(first, StyleRun{from, style});
    if (to < size)
        runs.insert(std::next(first), StyleRun{to, next});
    // Neighbours of one style are one run; a first run of the stream's style is none.
    std::vector<StyleRun> merged;
    merged.reserve(runs.size());
    for (const StyleRun& run : runs)
        if (!(merged.empty() ? run.style == TextStyle{} : merged.back().style == run.style))
            merged.push_back(run);
    if (!merged.empty() && merged.front().start > 0)
        merged.insert(merged.begin(), StyleRun{0, TextStyle{}});
    runs.swap(merged);
}

QRgb paletteColour(int index)
{
    // The sixteen colours as common terminals show them, then the 6x6x6 cube and the greys.
    static const QRgb sixteen[16] = {qRgb(0, 0, 0),       qRgb(205, 0, 0),     qRgb(0, 205, 0),   qRgb(205, 205, 0),
                                     qRgb(0, 0, 238),     qRgb(205, 0, 205),   qRgb(0, 205, 205), qRgb(229, 229, 229),
                                     qRgb(127, 127, 127), qRgb(255, 0, 0),     qRgb(0, 255, 0),   qRgb(255, 255, 0),
                                     qRgb(92, 92, 255),   qRgb(255, 0, 255),   qRgb(0, 255, 255), qRgb(255, 255, 255)};
    if (index < 16)
        return sixteen[index];
    if (index < 232) {
        const int i = index - 16;
        auto level = [](int v) { return v == 0 ? 0 : 55 + 40 * v; };
        return qRgb(level(i / 36), level(i / 6 % 6), level(i % 6));
    }
    const int grey = 8 + 10 * (index - 232);
    return qRgb(grey, grey, grey);
}

// A select graphic rendition sequence's parameters applied to the style.
void applySgr(TextStyle& style, QStringView parameters)
{
    std::vector<int> values;
    for (QStringView part : parameters.split(QLatin1Char(';'))) {
        // Sub-parameters (38:2::r:g:b) read as parameters of their own.
        for (QStringView sub : part.split(QLatin1Char(':'))) {
            bool ok = false;
            const int v = sub.toInt(&ok);
            values.push_back(ok ? v : 0);
        }
    }
    if (values.empty())
        values.push_back(0);
    // 38;2;r;g;b and 38;5;n, their value read from the parameters after the code.
    auto extended = [&](size_t& i, QRgb& colour) {
        if (i + 1 < values.size() && values[i + 1] == 5 && i + 2 < values.size()) {
            colour = paletteColour(std::clamp(values[i + 2], 0, 255));
            i += 2;
            return true;
        }
        if (i + 1 < values.size() && values[i + 1] == 2 && i + 4 < values.size()) {
            colour = qRgb(std::clamp(values[i + 2], 0, 255), std::clamp(values[i + 3], 0, 255),
                          std::clamp(values[i + 4], 0, 255));
            i += 4;
            return true;
        }
        i = values.size();
        return false;
    };
    for (size_t i = 0; i < values.size(); ++i) {
        const int v = values[i];
        if (v == 0) {
            style = TextStyle{};
        } else if (v == 1) {
            style.flags |= TextStyle::Bold;
        } else if (v == 2) {
            style.flags |= TextStyle::Faint;
        } else if (v == 3) {
            style.flags |= TextStyle::Italic;
        } else if (v == 4) {
            style.flags |= TextStyle::Underline;
        } else if (v == 22) {
            style.flags &= ~(TextStyle::Bold | TextStyle::Faint);
        } else if (v == 23) {
            style.flags &= ~TextStyle::Italic;
        } else if (v == 24) {
            style.flags &= ~TextStyle::Underline;
        } else if ((v >= 30 && v <= 37) || (v >= 90 && v <= 97)) {
            style.foreground = paletteColour(v >= 90 ? v - 90 + 8 : v - 30);
            style.flags |= TextStyle::Foreground;
        } else if ((v >= 40 && v <= 47) || (v >= 100 && v <= 107)) {
            style.background = paletteColour(v >= 100 ? v - 100 + 8 : v - 40);
            style.flags |= TextStyle::Background;
        } else if (v == 38) {
            if (extended(i, style.foreground))
                style.flags |= TextStyle::Foreground;
        } else if (v == 48) {
            if (extended(i, style.background))
                style.flags |= TextStyle::Background;
        } else if (v == 39) {
            style.flags &= ~TextStyle::Foreground;
        } else if (v == 49) {
            style.flags &= ~TextStyle::Background;
        }
        // Any other rendition (blinking, inverse, fonts) is passed over.
    }
}

// The first numeric parameter of a sequence, or fallback when it has none (or 0).
qsizetype firstParameter(QStringView parameters, qsizetype fallback)
{
    bool ok = false;
    const qsizetype v = parameters.split(QLatin1Char(';')).front().toLongLong(&ok);
    return ok && v > 0 ? v : fallback;
}

bool control(char16_t u)
{
    return u < 0x20 || (u >= 0x7f && u < 0xa0);
}

// How many characters from the start of text are printed as they are (no control
// character among them). Blocks of characters are tested at once (a form the compiler
// turns into vector code): most output holds none, and a print of megabytes is read here.
qsizetype printableRun(QStringView text)
{
    const char16_t* p = text.utf16();
    const qsizetype size = text.size();
    constexpr qsizetype kBlock = 32;
    qsizetype i = 0;
    for (; i + kBlock <= size; i += kBlock) {
        bool any = false;
        for (qsizetype k = 0; k < kBlock; ++k)
            any |= control(p[i + k]);
        if (any)
            break;
    }
    while (i < size && !control(p[i]))
        ++i;
    return i;
}

} // namespace

void QConsole::putText(OpenLine& line, QStringView piece)
{
    const qsizetype from = line.column;
    const qsizetype to = from + piece.size();
    const qsizetype keptFrom = std::min(from, kMaxParagraphChars);
    const qsizetype keptTo = std::min(to, kMaxParagraphChars);
    if (keptTo > keptFrom) {
        const QStringView kept = piece.left(keptTo - keptFrom);
        if (keptFrom == line.text.size()) {
            line.text += kept;
        } else {
            // Past the end of what stands (a move forward) the gap is blank.
            if (keptFrom > line.text.size())
                line.text += QString(keptFrom - line.text.size(), QLatin1Char(' '));
            line.text.replace(keptFrom, std::min(keptTo, line.text.size()) - keptFrom, kept.data(), kept.size());
        }
        styleRange(line.runs, keptFrom, keptTo, line.text.size(), line.style);
    }
    line.column = to;
    line.length = std::max(line.length, to);
}

void QConsole::escapeSequence(OpenLine& line, QChar final)
{
    const QStringView parameters(line.escapeText);
    switch (final.unicode()) {
    case 'm':
        applySgr(line.style, parameters);
        break;
    case 'K': {
        // Erase in line: from the column to the end (0), from the start to the column (1), all (2).
        const qsizetype mode = parameters.isEmpty() ? 0 : parameters.toLongLong();
        if (mode == 0) {
            if (line.column < line.text.size()) {
                line.text.truncate(line.column);
                line.runs.erase(std::lower_bound(line.runs.begin(), line.runs.end(), line.column,
                                                 [](const StyleRun& run, qsizetype p) { return run.start < p; }),
                                line.runs.end());
            }
            line.length = std::min(line.length, line.column);
        } else if (mode == 1 || mode == 2) {
            const qsizetype end = mode == 2 ? line.text.size() : std::min(line.column + 1, line.text.size());
            line.text.replace(0, end, QString(end, QLatin1Char(' ')));
            styleRange(line.runs, 0, end, line.text.size(), TextStyle{});
        }
        break;
    }
    // A terminal stops the cursor at its last column; here the last column kept.
    case 'G':
        line.column = std::min(firstParameter(parameters, 1) - 1, kMaxParagraphChars);
        break;
    case 'C': {
        const qsizetype from = std::min(line.column, kMaxParagraphChars);
        line.column = from + std::min(firstParameter(parameters, 1), kMaxParagraphChars - from);
        break;
    }
    case 'D':
        line.column = std::max<qsizetype>(0, line.column - firstParameter(parameters, 1));
        break;
    default:
        // Moves to other lines, screen erases, modes: nothing a line of the console shows.
        break;
    }
}

bool QConsole::writeStreamLocked(int type, OpenLine& line, QStringView text, QStringList& finished)
{
    using Escape = OpenLine::Escape;
    bool post = false;
    const qsizetype size = text.size();
    qsizetype i = 0;
    while (i < size) {
        const QChar c = text[i];
        if (line.escape != Escape::None) {
            const char16_t u = c.unicode();
            switch (line.escape) {
            case Escape::Start:
                if (c == QLatin1Char('[')) {
                    line.escape = Escape::Csi;
                } else if (c == QLatin1Char(']') || c == QLatin1Char('P') || c == QLatin1Char('X') ||
                           c == QLatin1Char('^') || c == QLatin1Char('_')) {
                    // Operating system commands, device control and the like: up to BEL or ST.
                    line.escape = Escape::String;
                    line.escapeLength = 0;
                } else if (u >= 0x20 && u <= 0x2f) {
                    line.escape = Escape::Intermediate;
                } else {
                    line.escape = Escape::None;
                }
                break;
            case Escape::Intermediate:
                if (!(u >= 0x20 && u <= 0x2f))
                    line.escape = Escape::None;
                break;
            case Escape::Csi:
                if (u >= 0x40 && u <= 0x7e) {
                    line.escape = Escape::None;
                    if (line.escapeText.size() < kMaxEscapeChars)
                        escapeSequence(line, c);
                    line.escapeText.clear();
                } else if (u >= 0x20 && u <= 0x3f) {
                    if (line.escapeText.size() < kMaxEscapeChars)
                        line.escapeText += c;
                } else if (u == 0x1b) {
                    line.escapeText.clear();
                    line.escape = Escape::Start;
                } else {
                    // A control character inside the sequence ends it unread.
                    line.escapeText.clear();
                    line.escape = Escape::None;
                }
                break;
            case Escape::String:
                // CAN and SUB cancel it, as they cancel any sequence.
                if (u == 0x07 || u == 0x18 || u == 0x1a) {
                    line.escape = Escape::None;
                } else if (++line.escapeLength > kMaxEscapeStringChars) {
                    // This character is the first of the output again.
                    line.escape = Escape::None;
                    continue;
                } else if (u == 0x1b)
                    line.escape = Escape::StringEnd;
                break;
            case Escape::StringEnd:
                line.escape = c == QLatin1Char('\\') ? Escape::None : Escape::String;
                break;
            case Escape::None:
                break;
            }
            ++i;
            continue;
        }
        if (!control(c.unicode())) {
            const qsizetype run = printableRun(text.mid(i));
            putText(line, text.mid(i, run));
            line.dirty = true;
            i += run;
            continue;
        }
        switch (c.unicode()) {
        case '\t':
            putText(line, QStringView(u"\t"));
            line.dirty = true;
            break;
        case '\n':
            post = showOpenLocked(type, line, false) || post;
            finished.push_back(keptLine(line.text, std::max<qsizetype>(0, line.length - line.text.size())));
            line.text.clear();
            line.runs.clear();
            line.length = 0;
            line.column = 0;
            break;
        case '\r':
            line.column = 0;
            break;
        case '\b':
            line.column = std::max<qsizetype>(0, line.column - 1);
            break;
        case 0x1b:
            line.escape = Escape::Start;
            line.escapeText.clear();
            break;
        default:
            // Bells and the other control characters show nothing.
            break;
        }
        ++i;
    }
    return post;
}

void QConsole::addStreamOutput(const QString& text, int type)
{
    if (text.isEmpty())
        return;
    QStringList finished;
    bool post = false;
    bool check = false;
    {
        QMutexLocker lock(&pendingMutex);
        OpenLine& line = openLines[type];
        if (line.lineId == 0)
            line.lineId = ++nextLineId;
        ++line.writes;
        post = writeStreamLocked(type, line, text, finished);
        if (line.begun() && !openCheckPosted) {
            openCheckPosted = true;
            check = true;
        }
    }
    for (const QString& complete : finished)
        Q_EMIT newOutput(complete, type);
    if (check)
        QMetaObject::invokeMethod(
            this, [this] { QTimer::singleShot(kOpenLineMs, this, [this] { checkOpenLines(); }); },
            Qt::QueuedConnection);
    afterEnqueue(post);
}

bool QConsole::showOpenLocked(int type, OpenLine& line, bool open)
{
    if (open && (!line.dirty || !line.begun()))
        return false;
    bool post = false;
    // A line that ends is shown even when nothing of it was written (an empty line); one
    // shown already only when it changed since.
    if (open || !line.shown || line.dirty) {
        const qsizetype leftOut = std::max<qsizetype>(0, line.length - line.text.size());
        PendingOutput item;
        item.type = type;
        item.text = open ? line.text : keptLine(line.text, leftOut);
        item.runs = line.runs;
        if (!open && leftOut > 0 && !item.runs.empty())
            item.runs.push_back(StyleRun{line.text.size(), TextStyle{}});
        item.joins = line.shown;
        item.open = open;
        item.lineId = line.lineId;
        post = enqueueLocked(std::move(item));
    }
    if (open) {
        line.shown = true;
        line.dirty = false;
    } else {
        line.shown = false;
        line.dirty = false;
        line.lineId = ++nextLineId;
    }
    return post;
}

void QConsole::showOpenLines()
{
    bool post = false;
    {
        QMutexLocker lock(&pendingMutex);
        for (auto it = openLines.begin(); it != openLines.end(); ++it)
            post = showOpenLocked(it.key(), it.value(), true) || post;
    }
    afterEnqueue(post);
}

void QConsole::closeOpenLines()
{
    bool post = false;
    QList<QPair<int, QString>> closed;
    {
        QMutexLocker lock(&pendingMutex);
        for (auto it = openLines.begin(); it != openLines.end(); ++it) {
            OpenLine& line = it.value();
            if (line.begun() || line.shown) {
                closed.append({it.key(), keptLine(line.text, std::max<qsizetype>(0, line.length - line.text.size()))});
                post = showOpenLocked(it.key(), line, false) || post;
            }
        }
        // The next run starts with plain streams.
        openLines.clear();
    }
    for (const auto& [type, text] : closed)
        Q_EMIT newOutput(text, type);
    afterEnqueue(post);
}

void QConsole::checkOpenLines()
{
    bool again = false;
    bool post = false;
    {
        QMutexLocker lock(&pendingMutex);
        for (auto it = openLines.begin(); it != openLines.end(); ++it) {
            OpenLine& line = it.value();
            if (line.writes == line.seen && pending.empty()) {
                // No write since the last check and all before it shown: the script waits with
                // its line unfinished.
                post = showOpenLocked(it.key(), line, true) || post;
            } else {
                line.seen = line.writes;
                again = true;
            }
        }
        openCheckPosted = again;
    }
    if (again)
        QTimer::singleShot(kOpenLineMs, this, [this] { checkOpenLines(); });
    afterEnqueue(post);
}

void QConsole::flushOutput()
{
    drainOutput(true);
}

void QConsole::drainOutput(bool all)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        std::deque<PendingOutput> batch;
        {
            QMutexLocker lock(&pendingMutex);
            if (pending.empty()) {
                drainPosted = false;
                return;
            }
            // The rest of a line whose start is shown goes right after it, before any note.
            while (!pending.empty() && pending.front().joins && batch.size() < kBatchItems) {
                pendingChars -= pending.front().text.size();
                batch.push_back(std::move(pending.front()));
                pending.pop_front();
            }
            if (droppedPendingWrites > 0) {
                // In the place of the dropped writes, which were the oldest waiting.
                PendingOutput note;
                note.text = QStringLiteral("[%1 lines of output dropped: they came faster than the console shows them]")
                                .arg(droppedPendingWrites);
                note.type = 10;
                note.dropped = droppedPendingWrites;
                batch.push_back(std::move(note));
                m_droppedPendingTotal += droppedPendingWrites;
                droppedPendingWrites = 0;
            }
            qsizetype chars = 0;
            while (!pending.empty() && batch.size() < kBatchItems && (batch.empty() || chars < kBatchChars)) {
                chars += pending.front().text.size();
                pendingChars -= pending.front().text.size();
                batch.push_back(std::move(pending.front()));
                pending.pop_front();
            }
        }
        showBatch(batch);
        if (!all && timer.elapsed() >= kDrainTurnMs) {
            // The rest in the next turn, after what else waits for the GUI thread.
            QMetaObject::invokeMethod(this, [this] { drainOutput(false); }, Qt::QueuedConnection);
            return;
        }
    }
}

void QConsole::showBatch(std::deque<PendingOutput>& batch)
{
    // One edit of the document for the whole batch: it is laid out once.
    QTextCursor edit(document());
    bool open = false;
    bool shown = false;
    int lastType = -1;
    QColor lastColor, current;
    auto finish = [&] {
        if (open) {
            trimScrollBack();
            edit.endEditBlock();
        }
        open = false;
        if (shown) {
            moveCursor(QTextCursor::End);
            // What is typed next takes no style of the output before it.
            setCurrentCharFormat(plainFormat(currentCharFormat(), lastType != -1 ? promptColor : lastColor));
        }
        shown = false;
    };
    // The format of plain output, made once a batch (and again for another colour).
    QTextCharFormat base, format;
    QColor formatColor;
    for (PendingOutput& item : batch) {
        if (item.action) {
            finish();
            item.action();
            continue;
        }
        if (!open) {
            edit.beginEditBlock();
            open = true;
            current = textColor();
            base = plainFormat(currentCharFormat(), QColor());
            format = base;
            formatColor = QColor();
        }
        lastType = item.type;
        // As one by one: untyped output takes the colour the one before it left.
        lastColor = item.type != -1 ? getColor(item.type) : current;
        current = item.type != -1 ? promptColor : lastColor;
        if (lastColor != formatColor || !formatColor.isValid()) {
            format = base;
            format.setForeground(lastColor);
            formatColor = lastColor;
        }
        const bool redraws = item.joins && m_openParagraph && m_openParagraphType == item.type &&
                             m_openLineId == item.lineId && document()->lastBlock().text() == m_openParagraphText;
        edit.movePosition(QTextCursor::End);
        if (redraws) {
            edit.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
            edit.removeSelectedText();
        } else if (!document()->isEmpty()) {
            // Like QTextEdit::append: the first paragraph of an empty document takes the text.
            edit.insertBlock();
        }
        insertStyled(edit, item.text, item.runs, format);
        m_openParagraph = item.open;
        if (item.open) {
            m_openParagraphType = item.type;
            m_openLineId = item.lineId;
            m_openParagraphText = document()->lastBlock().text();
        }
        if (item.dropped > 0)
            document()->lastBlock().setUserState(int(std::min<qint64>(item.dropped, std::numeric_limits<int>::max())));
        shown = true;
    }
    finish();
}

QTextCharFormat QConsole::plainFormat(QTextCharFormat format, const QColor& color)
{
    format.clearBackground();
    format.setFontWeight(QFont::Normal);
    format.setFontItalic(false);
    format.setFontUnderline(false);
    format.setForeground(color);
    return format;
}

void QConsole::insertStyled(QTextCursor& cursor, const QString& text, const std::vector<StyleRun>& runs,
                            const QTextCharFormat& base)
{
    if (runs.empty()) {
        cursor.insertText(text, base);
        return;
    }
    for (size_t k = 0; k < runs.size(); ++k) {
        const qsizetype from = runs[k].start;
        const qsizetype to = k + 1 < runs.size() ? runs[k + 1].start : text.size();
        if (from >= to)
            continue;
        const TextStyle& style = runs[k].style;
        QTextCharFormat format = base;
        if (style.flags & TextStyle::Foreground)
            format.setForeground(QColor(style.foreground));
        if (style.flags & TextStyle::Background)
            format.setBackground(QColor(style.background));
        if (style.flags & TextStyle::Bold)
            format.setFontWeight(QFont::Bold);
        if (style.flags & TextStyle::Italic)
            format.setFontItalic(true);
        if (style.flags & TextStyle::Underline)
            format.setFontUnderline(true);
        if (style.flags & TextStyle::Faint) {
            QColor faint = format.foreground().color();
            faint.setAlphaF(0.6f);
            format.setForeground(faint);
        }
        cursor.insertText(text.mid(from, to - from), format);
    }
}

void QConsole::trimScrollBack()
{
    QTextDocument* doc = document();
    const int first = m_hasTrimNote ? 1 : 0;
    const int lines = doc->blockCount() - first;
    if (lines <= kMaxLines + kMaxLines / 10)
        return;
    // A tenth at a time, so the rest of the document is laid out again only that often.
    const int drop = lines - kMaxLines;
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    cursor.setPosition(doc->findBlockByNumber(first).position());
    cursor.setPosition(doc->findBlockByNumber(first + drop).position(), QTextCursor::KeepAnchor);
    // A note of dropped writes counts the writes it stood for, any other paragraph itself.
    for (QTextBlock block = doc->findBlockByNumber(first); block.isValid() && block.blockNumber() < first + drop;
         block = block.next())
        m_droppedLines += block.userState() > 0 ? block.userState() : 1;
    cursor.removeSelectedText();
    const QString note = QStringLiteral("[%1 earlier lines dropped from the console]").arg(m_droppedLines);
    const QTextCharFormat format = plainFormat(currentCharFormat(), getColor(10));
    QTextCursor top(doc);
    if (m_hasTrimNote) {
        top.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        top.insertText(note, format);
    } else {
        top.insertText(note, format);
        top.insertBlock();
        m_hasTrimNote = true;
    }
    cursor.endEditBlock();
    // The prompt's paragraph moved up with the rest; when it went, nothing is editable until
    // the next prompt.
    const int shift = drop - (first == 0 ? 1 : 0);
    promptParagraph = promptParagraph - shift >= 1 ? promptParagraph - shift : std::numeric_limits<int>::max();
}

void QConsole::onNewOutput(const QString& text, int type)
{
    const QColor color = type != -1 ? getColor(type) : textColor();
    appendParagraph(text, color);
    trimScrollBack();
    moveCursor(QTextCursor::End);
    setTextColor(type != -1 ? promptColor : color);
}

void QConsole::setColor(int type, const QColor& color)
{
    outputColors[type] = color;
}

QColor QConsole::getColor(int type) const
{
    return outputColors.value(type, QColor(Qt::black));
}

int QConsole::saveScript(const QString& fileName)
{
    QByteArray text;
    for (const QString& command : recordedCommands)
        text += command.toUtf8() + '\n';
    return zv::saveFileData(fileName, text).isEmpty() ? 0 : -1;
}

int QConsole::loadScript(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    QTextStream in(&file);
    in.setEncoding(QStringConverter::Utf8);
    QString line;
    while (in.readLineInto(&line))
        execCommand(line, true, false);
    return 0;
}

bool QConsole::isInEditionZone(int position) const
{
    const QTextBlock block = document()->findBlock(position);
    const int number = block.blockNumber();
    if (number > promptParagraph)
        return true;
    return number == promptParagraph && position - block.position() >= promptLength;
}

bool QConsole::isInEditionZone() const
{
    return isInEditionZone(textCursor().position());
}

bool QConsole::isSelectionInEditionZone() const
{
    const QTextCursor cursor = textCursor();
    if (!cursor.hasSelection())
        return isInEditionZone(cursor.position());
    return isInEditionZone(cursor.selectionStart()) && isInEditionZone(cursor.selectionEnd());
}

void QConsole::cut()
{
    if (isInEditionZone())
        QTextEdit::cut();
    else
        copy();
}

void QConsole::del()
{
    if (!isInEditionZone())
        return;
    QTextCursor cursor = textCursor();
    if (cursor.hasSelection())
        cursor.removeSelectedText();
    else
        cursor.deleteChar();
    setTextCursor(cursor);
}

void QConsole::handleReturnKeyPress()
{
    // A pasted text stands at the prompt as several paragraphs: each of its lines is read as a
    // terminal reads it, one after the other as if typed, each ending with its Return.
    QTextCursor zone(document());
    zone.setPosition(document()->findBlockByNumber(promptParagraph).position() + promptLength);
    zone.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    QString typed = zone.selectedText();
    typed.replace(QChar::LineSeparator, QChar::ParagraphSeparator);
    const QStringList lines = typed.split(QChar::ParagraphSeparator);
    if (lines.size() <= 1) {
        returnLine(getCurrentCommand());
        return;
    }
    QTextCursor rest(document()->findBlockByNumber(promptParagraph));
    rest.movePosition(QTextCursor::EndOfBlock);
    rest.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    rest.removeSelectedText();
    moveCursor(QTextCursor::End);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0)
            replaceCurrentCommand(lines.at(i));
        returnLine(lines.at(i));
    }
}

void QConsole::interruptTyped()
{
    moveCursor(QTextCursor::End);
    appendParagraph(QStringLiteral("KeyboardInterrupt"), getColor(40));
    appendParagraph(QString(), promptColor);
    moveCursor(QTextCursor::End);
    displayPrompt();
}

bool QConsole::takeLineWhileBusy(const QString&)
{
    return false;
}

void QConsole::returnLine(const QString& command)
{
    if (takeLineWhileBusy(command))
        return;
    if (isCommandComplete(command)) {
        execCommand(command, false, true);
    } else {
        appendParagraph(QString(), promptColor);
        moveCursor(QTextCursor::End);
    }
}

void QConsole::handleTabKeyPress()
{
    const QString command = getCurrentCommand();
    QString prefix;
    const QStringList candidates = suggestCommand(command, prefix);
    if (candidates.size() == 1) {
        replaceCurrentCommand(prefix + candidates.first());
    } else if (candidates.size() > 1) {
        qsizetype shortest = candidates.first().size();
        for (const QString& candidate : candidates)
            shortest = std::min(shortest, candidate.size());
        qsizetype common = 0;
        for (; common < shortest; ++common) {
            const QChar c = candidates.first().at(common);
            bool same = true;
            for (const QString& candidate : candidates)
                if (candidate.at(common) != c) {
                    same = false;
                    break;
                }
            if (!same)
                break;
        }
        setTextColor(completionColor);
        appendParagraph(candidates.join(QStringLiteral(", ")) + QLatin1Char('\n'), completionColor);
        moveCursor(QTextCursor::End);
        setTextColor(promptColor);
        displayPrompt();
        textCursor().insertText(prefix + candidates.first().left(common));
    } else {
        textCursor().insertText(QStringLiteral("\t"));
    }
}

void QConsole::handleHistoryUp()
{
    if (history.isEmpty())
        return;
    const QString command = getCurrentCommand();
    historyIndex = std::min<int>(historyIndex, history.size());
    do {
        if (historyIndex == 0)
            break;
        --historyIndex;
    } while (history.at(historyIndex) == command);
    replaceCurrentCommand(history.at(std::min<int>(historyIndex, history.size() - 1)));
}

void QConsole::handleHistoryDown()
{
    if (history.isEmpty())
        return;
    const QString command = getCurrentCommand();
    while (true) {
        ++historyIndex;
        if (historyIndex >= history.size()) {
            historyIndex = history.size() - 1;
            break;
        }
        if (history.at(historyIndex) != command)
            break;
    }
    replaceCurrentCommand(history.at(historyIndex));
}

void QConsole::setHome(bool select)
{
    QTextCursor cursor = textCursor();
    const QTextCursor::MoveMode mode = select ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor;
    cursor.movePosition(QTextCursor::StartOfBlock, mode);
    if (cursor.blockNumber() == promptParagraph)
        cursor.movePosition(QTextCursor::Right, mode, promptLength);
    setTextCursor(cursor);
}

void QConsole::keyPressEvent(QKeyEvent* event)
{
    QTextCursor cursor = textCursor();
    if (cursor.hasSelection() && event->modifiers() == Qt::ControlModifier) {
        if (event->matches(QKeySequence::Cut)) {
            event->accept();
            cut();
            return;
        }
        if (event->matches(QKeySequence::Copy)) {
            event->accept();
            copy();
        } else {
            QTextEdit::keyPressEvent(event);
            return;
        }
    }
    if ((event->modifiers() & Qt::ControlModifier) && event->key() == Qt::Key_C) {
        if (!cursor.hasSelection())
            interruptTyped();
        else if (isSelectionInEditionZone())
            copy();
        else
            QTextEdit::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Tab:
        if (isSelectionInEditionZone())
            handleTabKeyPress();
        return;
    case Qt::Key_Backspace:
        if (cursor.blockNumber() == promptParagraph && cursor.positionInBlock() == promptLength && !cursor.hasSelection())
            return;
        if (isSelectionInEditionZone())
            QTextEdit::keyPressEvent(event);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (isSelectionInEditionZone())
            handleReturnKeyPress();
        return;
    case Qt::Key_Home:
        setHome(event->modifiers() & Qt::ShiftModifier);
        return;
    case Qt::Key_End:
    case Qt::Key_Left:
    case Qt::Key_Right:
        QTextEdit::keyPressEvent(event);
        return;
    case Qt::Key_Up:
        if (isInEditionZone())
            handleHistoryUp();
        return;
    case Qt::Key_Down:
        if (isInEditionZone())
            handleHistoryDown();
        return;
    default:
        if (!isSelectionInEditionZone())
            moveCursor(QTextCursor::End);
        QTextEdit::keyPressEvent(event);
        return;
    }
}

void QConsole::mousePressEvent(QMouseEvent* event)
{
    savedPosition = textCursor().position();
    if (event->button() == Qt::MiddleButton) {
        copy();
        setTextCursor(cursorForPosition(event->position().toPoint()));
        paste();
        return;
    }
    QTextEdit::mousePressEvent(event);
}

void QConsole::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    menu.addAction(tr("Undo"), QKeySequence(tr("Ctrl+Z")), this, &QTextEdit::undo);
    menu.addAction(tr("Redo"), QKeySequence(tr("Ctrl+Y")), this, &QTextEdit::redo);
    menu.addSeparator();
    menu.addAction(tr("Cut"), QKeySequence(tr("Ctrl+X")), this, &QConsole::cut);
    menu.addAction(tr("Copy"), QKeySequence(tr("Ctrl+Ins")), this, &QTextEdit::copy);
    menu.addAction(tr("Paste"), QKeySequence(tr("Ctrl+V")), this, &QTextEdit::paste);
    menu.addAction(tr("Delete"), QKeySequence(tr("Del")), this, &QConsole::del);
    menu.addSeparator();
    menu.addAction(tr("Select All"), QKeySequence(tr("Ctrl+A")), this, &QTextEdit::selectAll);
    menu.exec(event->globalPos());
}

void QConsole::dragMoveEvent(QDragMoveEvent* event)
{
    const QTextCursor at = cursorForPosition(event->position().toPoint());
    if (isInEditionZone(at.position()))
        event->accept(cursorRect(at));
    else
        event->ignore();
}

void QConsole::dropEvent(QDropEvent* event)
{
    if (!isInEditionZone()) {
        QTextCursor cursor = textCursor();
        cursor.setPosition(std::min(savedPosition, document()->characterCount() - 1));
        setTextCursor(cursor);
    }
    QTextEdit::dropEvent(event);
}

void QConsole::insertFromMimeData(const QMimeData* source)
{
    if (isSelectionInEditionZone())
        QTextEdit::insertFromMimeData(source);
}
