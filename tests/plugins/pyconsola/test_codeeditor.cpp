// The code editor on its own: the line-number column, indentation keys, highlighting spans,
// the find dialog, atomic saving and the watcher that reloads a file changed on disk.
#include "scriptinghost.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QCheckBox>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <thread>

using namespace pctest;

namespace {

// The foreground colour that the highlighter gives the character at column of line.
QColor colourAt(CodeEditor& editor, int line, int column)
{
    // Stops at the first range that covers the column and sets a foreground. Ranges are half open:
    // start 4 with length 3 covers columns 4 to 6. An invalid colour means that no such range was
    // found.
    const QTextBlock block = editor.document()->findBlockByNumber(line);
    for (const QTextLayout::FormatRange& range : block.layout()->formats())
        if (column >= range.start && column < range.start + range.length && range.format.hasProperty(QTextFormat::ForegroundBrush))
            return range.format.foreground().color();
    return QColor();
}

// Unlike colourAt(), this goes through the whole list and keeps the last match, so a later range
// wins over an earlier one on the same character.
QColor lastColourAt(CodeEditor& editor, int line, int column)
{
    QColor found;
    const QTextBlock block = editor.document()->findBlockByNumber(line);
    for (const QTextLayout::FormatRange& range : block.layout()->formats())
        if (column >= range.start && column < range.start + range.length && range.format.hasProperty(QTextFormat::ForegroundBrush))
            found = range.format.foreground().color();
    return found;
}

} // namespace

// The expected width is 3 pixels plus one digit width for each digit of the block count: nine
// lines need one digit, the tenth a second. An empty document still has one block, hence one
// digit.
TEST(CodeEditor, LineNumberColumnGrowsAtTenLines)
{
    CodeEditor editor(nullptr, QString(), false);
    const int digit = editor.fontMetrics().horizontalAdvance(QLatin1Char('9'));
    EXPECT_EQ(editor.lineNumberAreaWidth(), 3 + digit);
    editor.setPlainText(QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n9"));
    EXPECT_EQ(editor.blockCount(), 9);
    EXPECT_EQ(editor.lineNumberAreaWidth(), 3 + digit);
    editor.appendPlainText(QStringLiteral("10"));
    EXPECT_EQ(editor.lineNumberAreaWidth(), 3 + 2 * digit);
}

TEST(CodeEditor, IndentationKeys)
{
    CodeEditor editor(nullptr, QString(), false);
    editor.show();
    struct Case
    {
        const char* text;
        // Blanks go in whole groups of four: six leave two, eight leave none, and three are too
        // few, so they stay.
        const char* after;
    } cases[] = {{"      x = 1", "  x = 1"}, {"   x = 1", "   x = 1"}, {"        x", "x"}, {"x", "x"}};
    for (const Case& c : cases) {
        editor.setPlainText(QString::fromLatin1(c.text));
        QTextCursor cursor = editor.textCursor();
        // In the indented texts position 2 lies within the leading blanks, so the check for the
        // end of the line below also shows that the key moves the cursor, even where no blank is
        // removed.
        cursor.setPosition(2);
        editor.setTextCursor(cursor);
        QTest::keyClick(&editor, Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(editor.toPlainText(), QString::fromLatin1(c.after)) << c.text;
        EXPECT_EQ(editor.textCursor().position(), int(strlen(c.after))) << "the cursor ends at the end of the line";
        EXPECT_FALSE(editor.textCursor().hasSelection());
    }

    // Tab without a selection inserts four blanks; with one it indents every line it
    // touches, also the line where it ends at the very start.
    editor.setPlainText(QStringLiteral("a\nb\nc"));
    QTest::keyClick(&editor, Qt::Key_Tab);
    EXPECT_EQ(editor.toPlainText(), QStringLiteral("    a\nb\nc"));
    editor.setPlainText(QStringLiteral("a\nb\nc"));
    QTextCursor cursor = editor.textCursor();
    cursor.setPosition(0);
    // Each line break counts as one position, so 4 is the start of the third line: the selection
    // covers none of the c, and that line must still be indented.
    cursor.setPosition(4, QTextCursor::KeepAnchor);
    editor.setTextCursor(cursor);
    QTest::keyClick(&editor, Qt::Key_Tab);
    EXPECT_EQ(editor.toPlainText(), QStringLiteral("    a\n    b\n    c"));
    // Three lines of five characters and two line separators make 17, so the selection has grown
    // to cover the inserted blanks as well.
    EXPECT_EQ(editor.textCursor().selectedText().size(), 17);
    editor.undo();
    EXPECT_EQ(editor.toPlainText(), QStringLiteral("a\nb\nc")) << "one undo step";

    // Backtab on a long, wrapped line removes only its leading blanks.
    editor.resize(200, 200);
    const QString longLine = QStringLiteral("      ") + QString(200, QLatin1Char('w'));
    editor.setPlainText(longLine);
    QTest::keyClick(&editor, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(editor.toPlainText(), QStringLiteral("  ") + QString(200, QLatin1Char('w')));

    // Ctrl+/ is taken and changes nothing.
    editor.setPlainText(QStringLiteral("x"));
    QTest::keyClick(&editor, Qt::Key_Slash, Qt::ControlModifier);
    EXPECT_EQ(editor.toPlainText(), QStringLiteral("x"));
}

TEST(CodeEditor, HighlightingSpans)
{
    CodeEditor editor(nullptr, QString(), false);
    // The colours expected below are those of the light scheme, so the test ends here if the
    // editor is dark.
    ASSERT_FALSE(editor.isDark());
    editor.setPlainText(QStringLiteral("x = \"a # b\" + \"c\" # rest\n"
                                       "y = 'single'\n"
                                       "z /* start\n"
                                       "inside\n"
                                       "more\n"
                                       "end */ w\n"
                                       "after /* open\n"
                                       "to the end"));
    const QColor green(Qt::darkGreen), grey(Qt::gray), red(Qt::red);
    EXPECT_EQ(lastColourAt(editor, 0, 6), green) << "a # inside a string is string";
    EXPECT_EQ(lastColourAt(editor, 0, 12), green) << "two strings on a line are one span";
    EXPECT_EQ(lastColourAt(editor, 0, 22), grey) << "the comment after the last quote";
    EXPECT_FALSE(lastColourAt(editor, 1, 6).isValid()) << "single quotes are not coloured";
    for (int line = 2; line <= 5; ++line)
        EXPECT_EQ(lastColourAt(editor, line, line == 2 ? 3 : 1), red) << line;
    // Column 7 is the w behind the closing mark, which takes up columns 4 and 5.
    EXPECT_NE(lastColourAt(editor, 5, 7), red) << "the comment ends at */";
    EXPECT_EQ(lastColourAt(editor, 7, 2), red) << "an open comment runs to the end";
    (void)colourAt;
}

TEST(CodeEditor, FindWrapsAndReportsMissingText)
{
    // The counts below cover every recorded box, so those of earlier tests have to go first.
    boxes().clear();
    CodeEditor editor(nullptr, QString(), false);
    editor.setPlainText(QStringLiteral("Alpha beta\nGamma"));
    FindDialog* find = editor.findDialog();
    EXPECT_EQ(find->windowTitle(), QStringLiteral("Find Text"));
    QTextCursor cursor = editor.textCursor();
    cursor.movePosition(QTextCursor::End);
    // From the end of the text nothing lies ahead of the cursor, so the match at the start can
    // only be found by wrapping.
    editor.setTextCursor(cursor);
    find->searchEdit()->setText(QStringLiteral("alpha"));
    find->findClicked();
    EXPECT_EQ(editor.textCursor().selectedText(), QStringLiteral("Alpha")) << "wraps to the start, any case";
    // The document holds only Alpha with a capital, so with case respected the same search text
    // has no match, even after wrapping.
    find->caseBox()->setChecked(true);
    find->findClicked();
    spin(50);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, QStringLiteral("Not Found"));
    EXPECT_EQ(boxes()[0].text, QStringLiteral("'alpha' not found."));
    find->searchEdit()->clear();
    find->findClicked();
    // The count is still 1, the box from the search before: neither a second message nor an error
    // appears.
    EXPECT_EQ(boxes().size(), 1u) << "an empty text does nothing";
}

TEST(CodeEditor, LoadSaveAndAutoReload)
{
    const QString dir = caseDir();
    const QString path = dir + QStringLiteral("/w.py");
    writeFile(path, "one\n");
    CodeEditor editor(nullptr, path, true);
    int changes = 0;
    // Connected before loadFile() so that a signal sent during loading would be counted.
    QObject::connect(&editor, &QPlainTextEdit::textChanged, [&] { ++changes; });
    editor.loadFile(path);
    EXPECT_EQ(editor.toPlainText(), QStringLiteral("one\n"));
    EXPECT_EQ(changes, 0) << "loading emits no textChanged";
    EXPECT_TRUE(editor.watcherRunning());

    // This edit makes the text differ from the file, so the reload has something to overwrite.
    editor.insertPlainText(QStringLiteral("unsaved "));
    // The file changes on disk (other size): the editor's text follows within about half a
    // second, unsaved edits included.
    writeFile(path, "two lines\nchanged\n");
    EXPECT_TRUE(waitUntil([&] { return editor.toPlainText() == QStringLiteral("two lines\nchanged\n"); }, 5000));
    // A reload also renews the saved text; otherwise the editor would count as edited, by the
    // comparison that closeEditor() makes.
    EXPECT_EQ(editor.savedText(), editor.toPlainText());

    // A vanishing file leaves the text as it is.
    QFile::remove(path);
    // The wait is longer than the reload delay of about half a second, so the watcher has time to
    // meet the missing file.
    spin(1200);
    EXPECT_EQ(editor.toPlainText(), QStringLiteral("two lines\nchanged\n"));

    // Saving replaces the file whole; a path that cannot take a file changes nothing.
    editor.setPlainText(QStringLiteral("saved"));
    // The file was removed above, so this save has to create it and not just overwrite it.
    EXPECT_TRUE(editor.saveToFile(path));
    EXPECT_EQ(readFile(path), QByteArray("saved"));
    editor.setPlainText(QStringLiteral("lost"));
    // The parent folder does not exist. The failed save must keep both the path and the saved
    // text, so the text "lost" still counts as unsaved.
    EXPECT_FALSE(editor.saveToFile(dir + QStringLiteral("/nofolder/x.py")));
    EXPECT_EQ(editor.path(), path);
    EXPECT_EQ(editor.savedText(), QStringLiteral("saved"));
    editor.setAutoReload(false);
    EXPECT_FALSE(editor.watcherRunning());
    editor.setAutoReload(true);
    EXPECT_TRUE(editor.watcherRunning());
}
