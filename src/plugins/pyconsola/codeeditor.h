// The page of one script tab: a plain-text editor for one file with a line-number column, a
// highlighted current line, indentation keys, a find dialog, Python highlighting, atomic
// saving and an optional watcher thread that reloads the file when it changes on disk.
#pragma once

#include "threads.h"

#include <QDateTime>
#include <QDialog>
#include <QFileInfo>
#include <QMutex>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>

#include <atomic>

class QCheckBox;
class QLineEdit;
class QPushButton;
class CodeEditor;

class LineNumberArea : public QWidget
{
public:
    explicit LineNumberArea(CodeEditor* editor);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CodeEditor* codeEditor;
};

class Highlighter : public QSyntaxHighlighter
{
    Q_OBJECT
public:
    Highlighter(QTextDocument* parent, bool dark);

protected:
    void highlightBlock(const QString& text) override;

private:
    struct HighlightingRule
    {
        QRegularExpression pattern;
        QTextCharFormat format;
    };
    QVector<HighlightingRule> highlightingRules;
    QRegularExpression commentStartExpression;
    QRegularExpression commentEndExpression;
    QTextCharFormat keywordFormat;
    QTextCharFormat classFormat;
    QTextCharFormat singleLineCommentFormat;
    QTextCharFormat multiLineCommentFormat;
    QTextCharFormat quotationFormat;
    QTextCharFormat functionFormat;
    QTextCharFormat tabFormat;
};

class FindDialog : public QDialog
{
    Q_OBJECT
public:
    FindDialog(QPlainTextEdit* editor, QWidget* parent);
    QLineEdit* searchEdit() const { return lineEdit; }
    QCheckBox* caseBox() const { return caseCheck; }

public Q_SLOTS:
    void findClicked();

private:
    QPlainTextEdit* editor;
    QLineEdit* lineEdit;
    QPushButton* findButton;
    QCheckBox* caseCheck;
};

class CodeEditor : public QPlainTextEdit
{
    Q_OBJECT
public:
    CodeEditor(QWidget* parent, const QString& path, bool autoReload);
    ~CodeEditor() override;

    void loadFile(const QString& path);
    // Writes the text to path through a temporary file that replaces it only when the whole
    // text was written: false (the old file, the path and the saved text as they were) when
    // that fails.
    bool saveToFile(const QString& path);
    void reloadFile();
    void setAutoReload(bool on);
    bool autoReload() const { return m_autoReload; }
    bool watcherRunning() const { return m_watching.load(); }
    QString selectedText() const;
    QString path() const;
    const QString& savedText() const { return m_savedText; }
    bool isDark() const { return m_dark; }
    FindDialog* findDialog() const { return m_findDialog; }

    int lineNumberAreaWidth();
    void lineNumberAreaPaintEvent(QPaintEvent* event);
    void increaseSelectionIdent(bool increase);
    // Reserved for commenting the selected lines; changes nothing.
    void commentCode();

Q_SIGNALS:
    void reload();

public Q_SLOTS:
    void updateLineNumberAreaWidth(int blockCount);
    void updateLineNumberArea(const QRect& rect, int dy);
    void highlightCurrentLine();
    void onReload();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void watchThread();
    void stopWatcher();
    void recordFileInfo(const QString& path);

    LineNumberArea* m_lineNumberArea;
    bool m_dark = false;
    QString m_path;
    QString m_savedText;
    QFileInfo m_fileInfo;
    bool m_recordedExists = false;
    qint64 m_recordedSize = 0;
    QDateTime m_recordedModified;
    bool m_autoReload = false;
    Event m_stopEvent;
    Event m_finishedEvent;
    FindDialog* m_findDialog;
    std::atomic<bool> m_watching{false};
    mutable QMutex m_mutex;
};
