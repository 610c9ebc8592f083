#include "qconsole.h"
#include "savefile.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QFile>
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
    QFont font(QStringLiteral("Monaco"));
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
    QTextCharFormat format = cursor.charFormat();
    format.setForeground(promptColor);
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
    QTextCharFormat format = currentCharFormat();
    format.setForeground(color);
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
    queueItem({shownText(text), type, {}});
}

void QConsole::queueAfterOutput(std::function<void()> action)
{
    if (action)
        queueItem({QString(), -1, std::move(action)});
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
    pendingChars += item.text.size();
    pending.push_back(std::move(item));
    // Over the bound: the oldest waiting writes go (never an action, which something waits
    // for); the next batch says how many. Lines go whole: the rest of a line whose start was
    // shown stays, and the start of a line whose rest is queued goes into that rest.
    auto it = pending.begin();
    while ((pending.size() > kMaxPendingLines || pendingChars > kMaxPendingChars) && it != pending.end() &&
           std::next(it) != pending.end()) {
        if (it->action || it->joins) {
            ++it;
            continue;
        }
        if (it->open) {
            auto rest = std::find_if(std::next(it), pending.end(),
                                     [&](const PendingOutput& p) { return !p.action && p.type == it->type && p.joins; });
            if (rest == pending.end()) {
                ++it;
                continue;
            }
            rest->text.prepend(it->text);
            rest->joins = false;
            it = pending.erase(it);
            continue;
        }
        pendingChars -= it->text.size();
        it = pending.erase(it);
        ++droppedPendingWrites;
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

} // namespace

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
        ++line.writes;
        auto append = [&line](QStringView piece) {
            const qsizetype room = std::max<qsizetype>(0, kMaxParagraphChars - line.text.size());
            line.text += piece.left(room);
            line.leftOut += std::max<qsizetype>(0, piece.size() - room);
        };
        qsizetype from = 0;
        for (qsizetype end = text.indexOf(QLatin1Char('\n')); end >= 0; end = text.indexOf(QLatin1Char('\n'), from)) {
            append(QStringView(text).mid(from, end - from));
            post = showOpenLocked(type, line, false) || post;
            finished.push_back(keptLine(line.text, line.leftOut));
            line.text.clear();
            line.leftOut = 0;
            line.shown = 0;
            from = end + 1;
        }
        append(QStringView(text).mid(from));
        if (line.text.isEmpty()) {
            openLines.remove(type);
        } else if (!openCheckPosted) {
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
    const QString kept = open ? line.text : keptLine(line.text, line.leftOut);
    // A line ends in a paragraph even when nothing of it is left to show (an empty line).
    if (open && line.shown >= kept.size())
        return false;
    if (!open && line.shown > 0 && line.shown >= kept.size()) {
        line.shown = 0;
        return false;
    }
    const bool joins = line.shown > 0;
    PendingOutput item{kept.mid(line.shown), type, {}};
    item.joins = joins;
    item.open = open;
    line.shown = open ? kept.size() : 0;
    return enqueueLocked(std::move(item));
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
            closed.append({it.key(), keptLine(it->text, it->leftOut)});
            post = showOpenLocked(it.key(), it.value(), false) || post;
        }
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
                batch.push_back({QStringLiteral("[%1 lines of output dropped: they came faster than the console "
                                                "shows them]")
                                     .arg(droppedPendingWrites),
                                 10,
                                 {},
                                 droppedPendingWrites});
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
            setTextColor(lastType != -1 ? promptColor : lastColor);
        }
        shown = false;
    };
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
        }
        lastType = item.type;
        // As one by one: untyped output takes the colour the one before it left.
        lastColor = item.type != -1 ? getColor(item.type) : current;
        current = item.type != -1 ? promptColor : lastColor;
        const bool continues = item.joins && m_openParagraph && m_openParagraphType == item.type &&
                               document()->lastBlock().text() == m_openParagraphText;
        if (continues) {
            QTextCursor end(document());
            end.movePosition(QTextCursor::End);
            QTextCharFormat format = currentCharFormat();
            format.setForeground(lastColor);
            end.insertText(item.text, format);
        } else {
            appendParagraph(item.text, lastColor);
        }
        m_openParagraph = item.open;
        if (item.open) {
            m_openParagraphType = item.type;
            m_openParagraphText = document()->lastBlock().text();
        }
        if (item.dropped > 0)
            document()->lastBlock().setUserState(int(std::min<qint64>(item.dropped, std::numeric_limits<int>::max())));
        shown = true;
    }
    finish();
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
    QTextCharFormat format = currentCharFormat();
    format.setForeground(getColor(10));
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
    const QString command = getCurrentCommand();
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
        if (isSelectionInEditionZone())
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
