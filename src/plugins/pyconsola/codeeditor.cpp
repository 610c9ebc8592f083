/*
 * Edits one file as text while a background thread polls that file. Text enters through loadFile
 * and leaves through saveToFile; on success both record the file's size and time, which
 * watchThread compares with the disk and reports by the reload signal. That signal is queued, so
 * the text is replaced on the editor's own thread. The path and the recorded values are shared
 * between the threads under m_mutex; one event asks the watcher to stop, another confirms its end.
 */
#include "codeeditor.h"
#include "savefile.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMutexLocker>
#include <QPainter>
#include <QPushButton>
#include <QStringConverter>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTextStream>
#include <QVBoxLayout>

#include <chrono>
#include <thread>

// ------------------------------------------------------------------ LineNumberArea

LineNumberArea::LineNumberArea(CodeEditor* editor) : QWidget(editor), codeEditor(editor) {}

QSize LineNumberArea::sizeHint() const
{
    return QSize(codeEditor->lineNumberAreaWidth(), 0);
}

// Painting is handed to the editor because block geometry and the scroll offset are protected
// members of QPlainTextEdit that this widget cannot reach.
void LineNumberArea::paintEvent(QPaintEvent* event)
{
    codeEditor->lineNumberAreaPaintEvent(event);
}

// ------------------------------------------------------------------ Highlighter

Highlighter::Highlighter(QTextDocument* parent, bool dark) : QSyntaxHighlighter(parent)
{
    keywordFormat.setForeground(dark ? QColor(94, 148, 224) : QColor(Qt::darkBlue));
    keywordFormat.setFontWeight(QFont::Bold);
    static const char* const keywords[] = {"and",    "del",     "from",  "elif",  "global",   "or",     "with",
                                           "assert", "else",    "if",    "pass",  "yield",    "break",  "except",
                                           "import", "print",   "class", "exec",  "in",       "raise",  "continue",
                                           "finally", "is",     "return", "def",  "for",      "lambda", "try"};
    for (const char* word : keywords) {
        HighlightingRule rule;
        // The word boundaries keep a keyword from matching inside a longer name: "in" is coloured
        // in "x in y" but not in "index".
        rule.pattern = QRegularExpression(QStringLiteral("\\b%1\\b").arg(QLatin1String(word)));
        rule.format = keywordFormat;
        highlightingRules.append(rule);
    }

    classFormat.setFontWeight(QFont::Bold);
    classFormat.setForeground(Qt::darkMagenta);
    highlightingRules.append({QRegularExpression(QStringLiteral("\\bQ[A-Za-z]+\\b")), classFormat});

    singleLineCommentFormat.setForeground(Qt::gray);
    // Rules run in the order they are appended and a later format replaces an earlier one, so the
    // "if" of "# if x" ends up grey.
    highlightingRules.append({QRegularExpression(QStringLiteral("#[^\\n]*")), singleLineCommentFormat});

    quotationFormat.setForeground(dark ? QColor(94, 224, 95) : QColor(Qt::darkGreen));
    highlightingRules.append({QRegularExpression(QStringLiteral("\".*\"")), quotationFormat});

    functionFormat.setFontItalic(true);
    functionFormat.setForeground(dark ? QColor(94, 148, 224) : QColor(Qt::blue));
    // The lookahead leaves the bracket out of the match: in "open(x)" only "open" takes the
    // format.
    highlightingRules.append({QRegularExpression(QStringLiteral("\\b[A-Za-z0-9_]+(?=\\()")), functionFormat});

    multiLineCommentFormat.setForeground(Qt::red);
    tabFormat.setBackground(Qt::gray);
    commentStartExpression = QRegularExpression(QStringLiteral("/\\*"));
    commentEndExpression = QRegularExpression(QStringLiteral("\\*/"));
}

// Qt calls this for one line at a time. An open comment is carried to the next line through the
// block state, 1 while it is open and 0 otherwise.
void Highlighter::highlightBlock(const QString& text)
{
    for (const HighlightingRule& rule : std::as_const(highlightingRules)) {
        QRegularExpressionMatchIterator it = rule.pattern.globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            setFormat(int(match.capturedStart()), int(match.capturedLength()), rule.format);
        }
    }

    // The block still stores the state of its last pass, so a comment closed since then would go
    // on colouring the lines below without this reset.
    setCurrentBlockState(0);
    int start = 0;
    if (previousBlockState() != 1)
        start = int(text.indexOf(commentStartExpression));
    while (start >= 0) {
        const QRegularExpressionMatch match = commentEndExpression.match(text, start);
        const int end = int(match.capturedStart());
        int length = 0;
        if (end == -1) {
            setCurrentBlockState(1);
            length = int(text.length()) - start;
        } else {
            length = end - start + int(match.capturedLength());
        }
        setFormat(start, length, multiLineCommentFormat);
        start = int(text.indexOf(commentStartExpression, start + length));
    }

    // Tabs are marked last so that their background also shows inside comments and strings.
    for (int i = 0; i < text.size(); ++i)
        if (text.at(i) == QLatin1Char('\t'))
            setFormat(i, 1, tabFormat);
}

// ------------------------------------------------------------------ FindDialog

FindDialog::FindDialog(QPlainTextEdit* edit, QWidget* parent) : QDialog(parent), editor(edit)
{
    setWindowTitle(QStringLiteral("Find Text"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Search for:"), this));
    lineEdit = new QLineEdit(this);
    layout->addWidget(lineEdit);
    caseCheck = new QCheckBox(QStringLiteral("Case Sensitive"), this);
    layout->addWidget(caseCheck);
    findButton = new QPushButton(QStringLiteral("Find"), this);
    layout->addWidget(findButton);
    connect(findButton, &QPushButton::clicked, this, &FindDialog::findClicked);
}

// A hit is left selected, so the next click goes on behind it. A miss moves the cursor to the
// start and searches once more before the message appears, which makes the search wrap around.
void FindDialog::findClicked()
{
    const QString text = lineEdit->text();
    if (text.isEmpty())
        return;
    QTextDocument::FindFlags flags;
    if (caseCheck->isChecked())
        flags |= QTextDocument::FindCaseSensitively;
    if (editor->find(text, flags))
        return;
    QTextCursor cursor = editor->textCursor();
    cursor.movePosition(QTextCursor::Start);
    editor->setTextCursor(cursor);
    if (!editor->find(text, flags))
        QMessageBox::information(this, QStringLiteral("Not Found"), QStringLiteral("'%1' not found.").arg(text));
}

// ------------------------------------------------------------------ CodeEditor

CodeEditor::CodeEditor(QWidget* parent, const QString& path, bool autoReload)
    : QPlainTextEdit(parent), m_autoReload(autoReload)
{
    recordFileInfo(path);
    m_findDialog = new FindDialog(this, this);
    m_lineNumberArea = new LineNumberArea(this);

    connect(this, &CodeEditor::blockCountChanged, this, &CodeEditor::updateLineNumberAreaWidth);
    connect(this, &CodeEditor::updateRequest, this, &CodeEditor::updateLineNumberArea);
    connect(this, &CodeEditor::cursorPositionChanged, this, &CodeEditor::highlightCurrentLine);
    // Queued because the watcher thread emits this signal: onReload then runs from the event loop
    // of the editor's thread, where widgets may be touched.
    connect(this, &CodeEditor::reload, this, &CodeEditor::onReload, Qt::QueuedConnection);

    // Lightness runs from 0 to 255. The result must be known before highlightCurrentLine and the
    // Highlighter choose their colours from it.
    m_dark = palette().color(QPalette::Window).lightness() < 128;
    updateLineNumberAreaWidth(0);
    highlightCurrentLine();

    // The document is the parent and deletes the highlighter, so no pointer is kept.
    new Highlighter(document(), m_dark);

    QFont font(QStringLiteral("Courier"));
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPointSize(12);
    setFont(font);
    setTabStopDistance(4 * QFontMetricsF(font).horizontalAdvance(QLatin1Char(' ')));
    setAutoReload(autoReload);
}

CodeEditor::~CodeEditor()
{
    // The thread is detached and works on this object's members, so it must have ended before they
    // are destroyed.
    stopWatcher();
}

QString CodeEditor::path() const
{
    QMutexLocker lock(&m_mutex);
    return m_path;
}

// The path is taken over even when the file cannot be opened; the text, the saved text and the
// recorded values then stay as they were.
void CodeEditor::loadFile(const QString& path)
{
    {
        QMutexLocker lock(&m_mutex);
        m_path = path;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    QTextStream in(&file);
    in.setEncoding(QStringConverter::Utf8);
    const QString text = in.readAll();
    const bool blocked = blockSignals(true);
    setPlainText(text);
    recordFileInfo(path);
    // Read back from the document, which normalises line ends, so that it equals a later
    // toPlainText until something is edited.
    m_savedText = toPlainText();
    blockSignals(blocked);
    // The signals were off while the text changed: the column and the line follow here.
    updateLineNumberAreaWidth(0);
    highlightCurrentLine();
}

bool CodeEditor::saveToFile(const QString& path)
{
    const QString text = toPlainText();
    if (!zv::saveFileData(path, text.toUtf8()).isEmpty())
        return false;
    {
        QMutexLocker lock(&m_mutex);
        m_path = path;
    }
    recordFileInfo(path);
    m_savedText = text;
    return true;
}

// The disk is queried before the lock is taken, and the values are then stored under one lock, so
// the watcher never compares with a mixture of old and new.
void CodeEditor::recordFileInfo(const QString& path)
{
    QFileInfo info(path);
    info.refresh();
    // Read now: a file information reads its values lazily, which would take them from the
    // changed file the watcher is to compare with.
    const bool exists = info.exists();
    const qint64 size = info.size();
    const QDateTime modified = info.lastModified();
    QMutexLocker lock(&m_mutex);
    m_fileInfo = info;
    m_recordedExists = exists;
    m_recordedSize = size;
    m_recordedModified = modified;
}

void CodeEditor::reloadFile()
{
    Q_EMIT reload();
}

void CodeEditor::onReload()
{
    loadFile(path());
}

// Switching on twice keeps the one running thread; switching off blocks the caller until the
// thread has ended.
void CodeEditor::setAutoReload(bool on)
{
    m_autoReload = on;
    if (!on) {
        stopWatcher();
        return;
    }
    m_stopEvent.reset();
    if (m_watching)
        return;
    m_watching = true;
    // A signal left by the previous thread would let stopWatcher return while the new one still
    // runs.
    m_finishedEvent.reset();
    try {
        std::thread(&CodeEditor::watchThread, this).detach();
    } catch (const std::exception&) {
        // No thread was created, so stopWatcher would otherwise wait for an end that never comes.
        m_watching = false;
    }
}

void CodeEditor::stopWatcher()
{
    if (!m_watching)
        return;
    m_stopEvent.set();
    // There is no time limit here. The watcher's queued signals need no answer from this thread,
    // so the two cannot wait for each other.
    while (!m_finishedEvent.wait(100)) {
    }
    m_watching = false;
}

// Polls about twice a second: 100 ms of sleep, then up to 400 ms in a wait that a stop request
// cuts short. A change is reported in each round until new values are recorded.
void CodeEditor::watchThread()
{
    if (!m_stopEvent.wait(400)) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            bool changed = false;
            {
                QMutexLocker lock(&m_mutex);
                // A file that was absent when recorded is not compared. One that vanishes later
                // counts as changed, but loadFile then fails to open it and keeps the text.
                if (m_recordedExists) {
                    QFileInfo fresh(m_path);
                    fresh.refresh();
                    changed = fresh.size() != m_recordedSize || fresh.lastModified() != m_recordedModified;
                }
            }
            // Emitted after the lock is released, since a directly connected slot calling path()
            // would block on the same mutex.
            if (changed)
                Q_EMIT reload();
            if (m_stopEvent.wait(400))
                break;
        }
    }
    // This is the thread's last use of the editor, which may be destroyed from here on.
    m_finishedEvent.set();
}

QString CodeEditor::selectedText() const
{
    // The fragment separates lines by newlines, where QTextCursor::selectedText would give U+2029.
    return textCursor().selection().toPlainText();
}

int CodeEditor::lineNumberAreaWidth()
{
    // With 120 lines max goes 120, 12, 1 and digits ends at 3, so the width is 3 pixels plus three
    // times that of "9".
    int digits = 1;
    int max = qMax(1, blockCount());
    while (max >= 10) {
        max /= 10;
        ++digits;
    }
    return 3 + fontMetrics().horizontalAdvance(QLatin1Char('9')) * digits;
}

void CodeEditor::updateLineNumberAreaWidth(int)
{
    setViewportMargins(lineNumberAreaWidth(), 0, 0, 0);
}

void CodeEditor::updateLineNumberArea(const QRect& rect, int dy)
{
    // A scroll by dy moves the painted numbers along with the text; otherwise just the damaged
    // rows are repainted.
    if (dy)
        m_lineNumberArea->scroll(0, dy);
    else
        m_lineNumberArea->update(0, rect.y(), m_lineNumberArea->width(), rect.height());
    if (rect.contains(viewport()->rect()))
        updateLineNumberAreaWidth(0);
}

void CodeEditor::resizeEvent(QResizeEvent* e)
{
    QPlainTextEdit::resizeEvent(e);
    const QRect cr = contentsRect();
    // No layout manages the column, so it is placed by hand over the left margin that
    // updateLineNumberAreaWidth reserves.
    m_lineNumberArea->setGeometry(QRect(cr.left(), cr.top(), lineNumberAreaWidth(), cr.height()));
}

void CodeEditor::highlightCurrentLine()
{
    QList<QTextEdit::ExtraSelection> extraSelections;
    if (!isReadOnly()) {
        QTextEdit::ExtraSelection selection;
        const QColor lineColor = m_dark ? QColor(53, 53, 53) : QColor(Qt::yellow).lighter(160);
        selection.format.setBackground(lineColor);
        selection.format.setProperty(QTextFormat::FullWidthSelection, true);
        selection.cursor = textCursor();
        selection.cursor.clearSelection();
        extraSelections.append(selection);
    }
    // The new list replaces the old one, which removes the colour from the line the cursor left;
    // for a read-only editor it is empty.
    setExtraSelections(extraSelections);
}

void CodeEditor::lineNumberAreaPaintEvent(QPaintEvent* event)
{
    QPainter painter(m_lineNumberArea);
    painter.fillRect(event->rect(), m_dark ? palette().color(QPalette::Base).lighter(120) : QColor(Qt::lightGray));
    QTextBlock block = firstVisibleBlock();
    int blockNumber = block.blockNumber();
    // Block geometry is in content coordinates; the content offset turns it into viewport ones.
    // Further blocks are stacked by adding heights, so a wrapped line gets one number, at its top.
    int top = qRound(blockBoundingGeometry(block).translated(contentOffset()).top());
    int bottom = top + qRound(blockBoundingRect(block).height());
    while (block.isValid() && top <= event->rect().bottom()) {
        if (block.isVisible() && bottom >= event->rect().top()) {
            painter.setPen(m_dark ? QColor(Qt::lightGray) : QColor(Qt::black));
            painter.drawText(0, top, m_lineNumberArea->width(), fontMetrics().height(), Qt::AlignRight,
                             QString::number(blockNumber + 1));
        }
        block = block.next();
        top = bottom;
        bottom = top + qRound(blockBoundingRect(block).height());
        ++blockNumber;
    }
}

void CodeEditor::keyPressEvent(QKeyEvent* e)
{
    const Qt::KeyboardModifiers mods = e->modifiers();
    if (e->key() == Qt::Key_F && (mods & Qt::ControlModifier)) {
        m_findDialog->show();
        m_findDialog->raise();
        m_findDialog->activateWindow();
        e->accept();
        return;
    }
    if (e->key() == Qt::Key_Slash && (mods & Qt::ControlModifier)) {
        commentCode();
        e->accept();
        return;
    }
    // Shift+Tab arrives as Key_Backtab and is handled below; with Ctrl or Alt the key goes to the
    // base class.
    if (e->key() == Qt::Key_Tab && !(mods & (Qt::ControlModifier | Qt::AltModifier))) {
        if (textCursor().hasSelection())
            increaseSelectionIdent(true);
        else
            insertPlainText(QStringLiteral("    "));
        e->accept();
        return;
    }
    if (e->key() == Qt::Key_Backtab) {
        if (textCursor().hasSelection()) {
            increaseSelectionIdent(false);
        } else {
            QTextCursor cursor = textCursor();
            // The line is selected just to be unindented; afterwards the selection is dropped and
            // the cursor stands at the line's end.
            cursor.movePosition(QTextCursor::StartOfBlock);
            cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            setTextCursor(cursor);
            increaseSelectionIdent(false);
            cursor = textCursor();
            cursor.setPosition(cursor.selectionEnd());
            setTextCursor(cursor);
        }
        e->accept();
        return;
    }
    if (e->key() == Qt::Key_Home || e->key() == Qt::Key_End) {
        QTextCursor cursor = textCursor();
        const QTextCursor::MoveMode mode =
            (mods & Qt::ShiftModifier) ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor;
        cursor.movePosition(e->key() == Qt::Key_Home ? QTextCursor::StartOfLine : QTextCursor::EndOfLine, mode);
        setTextCursor(cursor);
        e->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(e);
}

void CodeEditor::increaseSelectionIdent(bool increase)
{
    QTextCursor cursor = textCursor();
    if (!cursor.hasSelection())
        return;
    // Taken before the loop, which moves this same cursor. The edits add and remove no line
    // breaks, so the block numbers stay valid while positions shift.
    const int startPos = cursor.selectionStart();
    const int endPos = cursor.selectionEnd();
    const int first = document()->findBlock(startPos).blockNumber();
    const int last = document()->findBlock(endPos).blockNumber();
    // The changes to all the lines form one undo step.
    cursor.beginEditBlock();
    for (int n = first; n <= last; ++n) {
        const QTextBlock block = document()->findBlockByNumber(n);
        QTextCursor& line = cursor;
        line.setPosition(block.position());
        if (increase) {
            line.insertText(QStringLiteral("    "));
            continue;
        }
        const QString text = block.text();
        int blanks = 0;
        while (blanks < text.size() && text.at(blanks) == QLatin1Char(' '))
            ++blanks;
        const int remove = blanks - blanks % 4;
        if (remove > 0) {
            line.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor, remove);
            line.removeSelectedText();
        }
    }
    cursor.endEditBlock();
    QTextCursor selection(document()->findBlockByNumber(first));
    selection.movePosition(QTextCursor::StartOfBlock);
    const QTextBlock lastBlock = document()->findBlockByNumber(last);
    // A block's length counts its separator, so one is taken off to end the selection behind the
    // last visible character.
    selection.setPosition(lastBlock.position() + lastBlock.length() - 1, QTextCursor::KeepAnchor);
    setTextCursor(selection);
}

void CodeEditor::commentCode() {}
