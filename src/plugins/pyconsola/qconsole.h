// The text console of the scripting host: a QTextEdit in which a command is typed after a
// prompt, run with Return, recalled with Up and Down and completed with Tab, and in which
// output appears coloured by its output type. The widget knows nothing of Python: what a
// command does, whether it is complete and how it completes are the three virtual
// operations a derived console overrides.
//
// Threads: everything runs on the widget's (GUI) thread except addOutput, the stream
// functions (addStreamOutput, showOpenLines, closeOpenLines) and queueAfterOutput, which
// any thread may call. Output of other threads is queued and drawn in batches, a few at each
// turn of the GUI thread's event loop (each addOutput a paragraph of its own, stream output a
// paragraph per line), so that a flood of output neither floods the event queue nor
// keeps the GUI thread from anything else for long.
//
// Bounds: the console keeps the last kMaxLines paragraphs (the oldest go, and a first line
// says how many went so far), so every edit lays out a document of bounded size; and the
// queue keeps at most kMaxPendingLines writes (kMaxPendingChars characters): a writer that
// outpaces the window has the oldest of its waiting writes dropped, and a line in their
// place says how many. The writer is never held up: a script printing its progress goes on
// at its own pace, and what the window shows is its latest output. (Writes beyond the
// scroll-back's bound would go out of it as soon as they were shown.)
#pragma once

#include <QColor>
#include <QMap>
#include <QMutex>
#include <QStringList>
#include <QTextEdit>

#include <deque>
#include <functional>
#include <vector>

class QConsole : public QTextEdit
{
    Q_OBJECT
public:
    explicit QConsole(QWidget* parent = nullptr, const QString& welcomeText = QString());
    ~QConsole() override = default;

    // Always true here.
    virtual bool isCommandComplete(const QString& command);
    // Records the command (history; recorded commands when *result is 0 on entry) and
    // answers the empty text. Derived consoles call it to keep both lists.
    virtual QString interpretCommand(const QString& command, int* result);
    // The candidates for completing the command; prefix is what stays in front of each.
    virtual QStringList suggestCommand(const QString& command, QString& prefix);
    // Ctrl+C without a selection, as a terminal's interrupt: what is typed at the prompt is
    // dropped, "KeyboardInterrupt" shown and a fresh prompt given. Derived consoles drop
    // their open block as well.
    virtual void interruptTyped();
    // A line ended by Return while typed code still runs (the console turns events inside
    // it): a derived console keeps it for that code, as a terminal keeps what is typed ahead,
    // and answers true; the line is then not run, and the derived console says where the next
    // text is typed.
    virtual bool takeLineWhileBusy(const QString& line);

    // Clears the text, history and recorded commands and shows the welcome text; no prompt.
    void reset(const QString& welcomeText);
    // Clears the text only.
    void clear();
    void setPrompt(const QString& prompt, bool display = true);
    QString getCurrentCommand();
    void replaceCurrentCommand(const QString& text);
    // Runs one command (echoed first with writeCommand); true when its result code stayed 0.
    bool execCommand(const QString& command, bool writeCommand, bool showPrompt = true, QString* result = nullptr);

    // A paragraph shown keeps at most this many characters; a note says how many of a
    // longer one were left out.
    static constexpr qsizetype kMaxParagraphChars = qsizetype(1) << 20;
    // The scroll-back: paragraphs kept (the note of the dropped ones not counted); the
    // oldest go in chunks of a tenth once there are more.
    static constexpr int kMaxLines = 10000;
    // Writes of other threads that wait to be shown, and their characters at most.
    static constexpr size_t kMaxPendingLines = 10000;
    static constexpr qsizetype kMaxPendingChars = qsizetype(8) << 20;
    // Lines of output no longer shown above the scroll-back since the last clear (the
    // paragraphs dropped from its top, and the writes that the notes among them stood for),
    // and writes dropped from the queue since the start (GUI thread).
    qint64 droppedLines() const { return m_droppedLines; }
    qint64 droppedPending() const { return m_droppedPendingTotal; }
    // Shows text under an output type as a paragraph of its own; any thread.
    void addOutput(const QString& text, int type);
    // What a script wrote to one of its streams (the type), shown as a terminal shows it:
    // the pieces of each stream joined until a newline, every newline ending a paragraph,
    // spaces and empty lines kept. A carriage return takes the writing back to the start of
    // the line, whose characters the next ones overwrite (a progress line stays one line
    // however often it is rewritten; the bound of a paragraph applies to the line itself),
    // a backspace one character back; colour and style sequences (SGR) colour the text, the
    // line erases, column moves and forward/back moves act on the line, and every other
    // escape sequence and control character is left out, never shown raw. A sequence may be
    // split over writes. A line without its newline yet is shown once its writer has paused
    // for kOpenLineMs (a script that waits), at showOpenLines (a flush) and at closeOpenLines
    // (the run ended, which also ends every style); what is written to it later redraws the
    // same paragraph. newOutput carries each line, as plain text, once it is complete or
    // closed. Any thread.
    void addStreamOutput(const QString& text, int type);
    void showOpenLines();
    void closeOpenLines();
    static constexpr int kOpenLineMs = 150;
    // Runs action on the GUI thread once the output queued before it is shown; any thread
    // (at once, after the queued output, on the GUI thread).
    void queueAfterOutput(std::function<void()> action);
    // Shows all the output queued so far (GUI thread).
    void flushOutput();
    // text, cut to kMaxParagraphChars with the note of what was left out.
    static QString shownText(const QString& text);
    void setColor(int type, const QColor& color);
    QColor getColor(int type) const;

    // 0, or -1 when the file cannot be opened.
    int saveScript(const QString& fileName);
    int loadScript(const QString& fileName);

    bool isInEditionZone() const;
    bool isInEditionZone(int position) const;
    bool isSelectionInEditionZone() const;

    const QStringList& getHistory() const { return history; }
    const QStringList& getRecordedCommands() const { return recordedCommands; }
    const QString& getPrompt() const { return prompt; }
    int getPromptParagraph() const { return promptParagraph; }
    QColor getPromptColor() const { return promptColor; }
    QColor getCompletionColor() const { return completionColor; }

public Q_SLOTS:
    void cut();
    void del();
    void displayPrompt();
    // The prompt on a new line at the end (in the last line when that is empty).
    void displayPromptLine();
    void onNewOutput(const QString& text, int type);

Q_SIGNALS:
    void commandExecuted(const QString& command);
    void newOutput(const QString& text, int type);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;

    void handleReturnKeyPress();
    // One line at the prompt ended by Return.
    void returnLine(const QString& command);
    void handleTabKeyPress();
    void handleHistoryUp();
    void handleHistoryDown();
    void setHome(bool select);
    // Appends one paragraph of plain text (never read as rich text) in the colour.
    void appendParagraph(const QString& text, const QColor& color);

public:
    // The style that colour and style sequences give a stretch of stream text; with no flag
    // set, the text has its stream's colour.
    struct TextStyle {
        enum Flag : quint8 { Foreground = 1, Background = 2, Bold = 4, Faint = 8, Italic = 16, Underline = 32 };
        QRgb foreground = 0;
        QRgb background = 0;
        quint8 flags = 0;
        bool operator==(const TextStyle& other) const = default;
    };
    // A style from a character position of a paragraph to the next run's start.
    struct StyleRun {
        qsizetype start = 0;
        TextStyle style;
    };

private:
    struct PendingOutput {
        QString text;
        int type = -1;
        std::function<void()> action;
        // For the note of writes dropped from the queue: how many (kept in its paragraph's
        // user state, so the scroll-back's note counts them when the note itself goes).
        qint64 dropped = 0;
        // Stream output: the text is the whole line lineId of its stream so far and replaces
        // the paragraph that showed the line before (when that is still the last paragraph);
        // open: the line goes on after it.
        bool joins = false;
        bool open = false;
        quint64 lineId = 0;
        // Styled stretches of the text; empty: all of it in the type's colour.
        std::vector<StyleRun> runs;
    };
    // A stream as a terminal keeps it: the line being written (its characters, at most
    // kMaxParagraphChars of them, the rest counted in length; its styles; the column the
    // next character goes to), the style in force, an escape sequence not ended yet, and
    // its writes (seen: as many as at the last pause check).
    struct OpenLine {
        enum class Escape : quint8 { None, Start, Intermediate, Csi, String, StringEnd };
        QString text;
        std::vector<StyleRun> runs;
        qsizetype length = 0;
        qsizetype column = 0;
        TextStyle style;
        Escape escape = Escape::None;
        QString escapeText;
        // Characters of an operating system command (or the like) read so far.
        qsizetype escapeLength = 0;
        // Something of the line is queued (shown or to be shown), and it changed since.
        bool shown = false;
        bool dirty = false;
        quint64 lineId = 0;
        quint64 writes = 0;
        quint64 seen = 0;
        // A character was written since the line began (a carriage return alone starts none).
        bool begun() const { return length > 0 || column > 0; }
    };
    // The text of a stream written into its line (pendingMutex held): finished lines are
    // queued and their plain texts appended to finished; true as enqueueLocked.
    bool writeStreamLocked(int type, OpenLine& line, QStringView text, QStringList& finished);
    void putText(OpenLine& line, QStringView text);
    void escapeSequence(OpenLine& line, QChar final);
    void queueItem(PendingOutput item);
    // Adds the item to the queue (pendingMutex held); true when a drain must be posted.
    bool enqueueLocked(PendingOutput item);
    // Queues the line as it is now: open (it goes on) or ended, which also starts the next
    // line (pendingMutex held); true as enqueueLocked.
    bool showOpenLocked(int type, OpenLine& line, bool open);
    // The format with the colour and none of the styles that stream output may carry.
    static QTextCharFormat plainFormat(QTextCharFormat format, const QColor& color);
    // Inserts the text at the cursor in the base format with its styles over it.
    void insertStyled(QTextCursor& cursor, const QString& text, const std::vector<StyleRun>& runs,
                      const QTextCharFormat& base);
    // Posts the drain, or on the GUI thread shows the queue (a turn's share of it) at once.
    void afterEnqueue(bool post);
    // The pause check of the open lines (GUI thread).
    void checkOpenLines();
    // Shows queued output: all of it, or what fits in one turn's share of time (the rest
    // in the next turn).
    void drainOutput(bool all);
    void showBatch(std::deque<PendingOutput>& batch);
    // Drops the oldest paragraphs beyond kMaxLines and updates the first line's note.
    void trimScrollBack();

    QMutex pendingMutex;
    std::deque<PendingOutput> pending;
    qsizetype pendingChars = 0;
    // Writes dropped from the queue since the last batch was taken (under the mutex).
    qint64 droppedPendingWrites = 0;
    bool drainPosted = false;
    // The streams' unfinished lines and whether a pause check is on its way (under the mutex).
    QMap<int, OpenLine> openLines;
    quint64 nextLineId = 0;
    bool openCheckPosted = false;
    // The last paragraph shown is the open line lineId of this stream with this text (GUI
    // thread).
    int m_openParagraphType = 0;
    quint64 m_openLineId = 0;
    bool m_openParagraph = false;
    QString m_openParagraphText;
    qint64 m_droppedPendingTotal = 0;
    // The note line at the top of the document, once paragraphs were dropped.
    bool m_hasTrimNote = false;
    qint64 m_droppedLines = 0;

protected:
    QColor promptColor;
    QColor completionColor;
    QMap<int, QColor> outputColors;
    int savedPosition = 0;
    int promptLength = 0;
    QString prompt;
    QStringList history;
    QStringList recordedCommands;
    int historyIndex = 0;
    int promptParagraph = 0;
};
