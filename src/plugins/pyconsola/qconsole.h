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
    // spaces and empty lines kept. A line without its newline yet is shown once its writer
    // has paused for kOpenLineMs (a script that waits), at showOpenLines (a flush) and at
    // closeOpenLines (the run ended); the rest of its line, once written, continues the same
    // paragraph. newOutput carries each line once it is complete or closed. Any thread.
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
    void handleTabKeyPress();
    void handleHistoryUp();
    void handleHistoryDown();
    void setHome(bool select);
    // Appends one paragraph of plain text (never read as rich text) in the colour.
    void appendParagraph(const QString& text, const QColor& color);

private:
    struct PendingOutput {
        QString text;
        int type = -1;
        std::function<void()> action;
        // For the note of writes dropped from the queue: how many (kept in its paragraph's
        // user state, so the scroll-back's note counts them when the note itself goes).
        qint64 dropped = 0;
        // Stream output: the text continues the open line shown last (when that is still
        // the last paragraph), and the line stays open after it.
        bool joins = false;
        bool open = false;
    };
    // A stream's line being written: its text so far (at most kMaxParagraphChars, the
    // characters beyond counted), how much of it is shown, and its writes (seen: as many
    // as at the last pause check).
    struct OpenLine {
        QString text;
        qsizetype leftOut = 0;
        qsizetype shown = 0;
        quint64 writes = 0;
        quint64 seen = 0;
    };
    void queueItem(PendingOutput item);
    // Adds the item to the queue (pendingMutex held); true when a drain must be posted.
    bool enqueueLocked(PendingOutput item);
    // Queues the part of the line not shown yet (pendingMutex held); true as enqueueLocked.
    bool showOpenLocked(int type, OpenLine& line, bool open);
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
    bool openCheckPosted = false;
    // The last paragraph shown is the open line of this stream with this text (GUI thread).
    int m_openParagraphType = 0;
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
